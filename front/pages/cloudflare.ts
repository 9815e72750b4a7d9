// Clearing Cloudflare's cached copies of client pages the app has replaced or removed, by
// prefix (host and folder), through Cloudflare's API with the photographer's token. Without a
// token nothing is purged and nothing fails; callers that publish log a failed purge and go on.

import { fetch } from '../../framework/js/http';
import { CLOUDFLARE_API_BASE } from '../core/settings/config';
import { getSecret } from '../core/settings/secrets';
import { loadSettings, saveSettings } from '../core/settings/settings';

export const CLOUDFLARE_TOKEN_ENTRY = 'cloudflare_api_token';
const NO_CLOUDFLARE_TOKEN_TEXT = 'Add a Cloudflare API token first.';
// Cloudflare takes at most this many prefixes in one purge request.
const PURGE_BATCH = 100;
// What testCloudflare purges: a folder no page lives in, so the test clears nothing real.
const PURGE_TEST_PATH = '/__vistrel-purge-test/';

const CONNECT_TIMEOUT_MS = 10_000;
const TIMEOUT_MS = 30_000;

const zoneNotFound = (host: string) =>
  `Couldn't find a Cloudflare zone for ${host}. Paste the Zone ID from the domain's Overview page.`;

interface CloudflareAnswer {
  success?: unknown;
  errors?: unknown;
  result?: unknown;
}

// A keyring that can't be read counts as no token: the purge is optional.
async function readToken(): Promise<string> {
  try {
    return (await getSecret(CLOUDFLARE_TOKEN_ENTRY))?.trim() ?? '';
  } catch {
    return '';
  }
}

function firstErrorMessage(errors: unknown): string {
  if (!Array.isArray(errors)) return '';
  const first: unknown = errors[0];
  if (typeof first !== 'object' || first === null || !('message' in first)) return '';
  return typeof first.message === 'string' ? first.message.trim() : '';
}

// Answers the answer's `result`. Every Cloudflare answer says `success`; one that doesn't (a
// proxy's page with status 200) is a failure too, so a purge is never counted that didn't happen.
export async function cloudflareRequest(path: string, method = 'GET', body?: unknown): Promise<unknown> {
  const token = await readToken();
  if (!token) throw new Error(NO_CLOUDFLARE_TOKEN_TEXT);
  const res = await fetch(`${CLOUDFLARE_API_BASE}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    connectTimeout: CONNECT_TIMEOUT_MS,
    timeout: TIMEOUT_MS,
  });
  let answer: CloudflareAnswer = {};
  try {
    const parsed: unknown = JSON.parse(await res.text());
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) answer = parsed;
  } catch {
    // Not JSON: the status speaks for it.
  }
  if (!res.ok || answer.success !== true) {
    throw new Error(firstErrorMessage(answer.errors) || `Cloudflare error ${res.status}`);
  }
  return answer.result;
}

// The zone to purge in: the saved Zone ID, else the first zone Cloudflare finds for the host or
// one of its parent domains, longest name first, which is then saved for every host.
export async function cloudflareZone(host: string): Promise<string> {
  const saved = String((await loadSettings()).cloudflareZoneId ?? '').trim();
  if (saved) return saved;
  const labels = host.toLowerCase().replace(/\.$/, '').split('.');
  for (let i = 0; i + 2 <= labels.length; i++) {
    const name = labels.slice(i).join('.');
    const zones = await cloudflareRequest(`/zones?name=${encodeURIComponent(name)}`);
    const first: unknown = Array.isArray(zones) ? zones[0] : undefined;
    const id = typeof first === 'object' && first !== null && 'id' in first ? first.id : undefined;
    if (typeof id === 'string' && id.trim()) {
      await saveSettings({ cloudflareZoneId: id.trim() });
      return id.trim();
    }
  }
  throw new Error(zoneNotFound(host));
}

// The host and Cloudflare's purge prefix (host and path, no scheme, port or query) of a web
// address, a folder's index page standing for its folder; null for anything else.
function purgePrefix(address: string): { host: string; prefix: string } | null {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return null;
  }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || !url.hostname) return null;
  const path = url.pathname.endsWith('/index.html') ? url.pathname.slice(0, -'index.html'.length) : url.pathname;
  return { host: url.hostname, prefix: url.hostname + path };
}

async function purgePrefixes(zone: string, prefixes: readonly string[]): Promise<void> {
  await cloudflareRequest(`/zones/${encodeURIComponent(zone)}/purge_cache`, 'POST', { prefixes });
}

// Purges the pages' and folders' addresses; answers how many prefixes were purged. The first
// failing request ends the purge with its error.
export async function purgeCloudflare(addresses: readonly string[]): Promise<number> {
  if (!addresses.length || !(await readToken())) return 0;
  const byHost = new Map<string, Set<string>>();
  for (const address of addresses) {
    const p = purgePrefix(address);
    if (!p) continue;
    let prefixes = byHost.get(p.host);
    if (!prefixes) byHost.set(p.host, (prefixes = new Set()));
    prefixes.add(p.prefix);
  }
  let purged = 0;
  for (const [host, set] of byHost) {
    const zone = await cloudflareZone(host);
    const prefixes = [...set];
    for (let i = 0; i < prefixes.length; i += PURGE_BATCH) {
      const batch = prefixes.slice(i, i + PURGE_BATCH);
      await purgePrefixes(zone, batch);
      purged += batch.length;
    }
  }
  return purged;
}

// Checks the token, the zone of the clients site's host and the right to purge in it, in that
// order; fails with the first failing step's message.
export async function testCloudflare(baseUrl: string): Promise<string> {
  await cloudflareRequest('/user/tokens/verify');
  const host = purgePrefix(baseUrl)?.host;
  if (!host) throw new Error(zoneNotFound(baseUrl.trim()));
  const zone = await cloudflareZone(host);
  await purgePrefixes(zone, [host + PURGE_TEST_PATH]);
  return `Connected. Updated client pages on ${host} will be cleared from Cloudflare's cache as they publish.`;
}
