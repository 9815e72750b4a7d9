// Newsletter sync: who joined and who left the photographer's list since the last sync, read with
// his own key from his e-mail marketing service. A leaver goes on the do-not-contact list; a lead
// who joined gets a fresh buying signal.

import { fetch } from '../../framework/js/http';
import { single } from '../core/lib/async';
import { NEWSLETTER_API_BASE } from '../core/settings/config';
import { getSecret } from '../core/settings/secrets';
import { type Settings, loadSettings, saveSettings } from '../core/settings/settings';
import { type LeadAddress, type LeadPatch, isSharedValue, leadsByEmailOrDomain, suppressMany, updateLeads } from '../leads/store';
import type { LeadTag } from '../leads/shared/types';

type NewsletterId = keyof typeof NEWSLETTER_API_BASE;

interface NewsletterProvider {
  id: NewsletterId;
  name: string;
  // The keyring entry of the service's API key.
  secret: string;
  listLabel: string;
  listNeeded: boolean;
  tip: string;
  home: string;
  // What a hosted form's address looks like there.
  formExample: string;
}

export const DEFAULT_NEWSLETTER: NewsletterId = 'emailoctopus';

export const NEWSLETTER_PROVIDERS: Readonly<Record<NewsletterId, NewsletterProvider>> = {
  emailoctopus: {
    id: 'emailoctopus',
    name: 'EmailOctopus',
    secret: 'emailoctopus_api_key',
    listLabel: 'List ID',
    listNeeded: true,
    tip: 'Turn on double opt-in for the list, then open Forms and copy the link to a hosted form. The list ID is in the list\'s settings, and API keys are under Integrations & API.',
    home: 'https://emailoctopus.com',
    formExample: 'https://eocampaign1.com/form/your-form-id',
  },
  mailchimp: {
    id: 'mailchimp',
    name: 'Mailchimp',
    secret: 'mailchimp_api_key',
    listLabel: 'Audience ID',
    listNeeded: true,
    tip: "Turn on double opt-in in your audience's settings, then copy the link to its hosted signup form. The audience ID is in the audience's settings, and API keys are under your profile → Extras → API keys.",
    home: 'https://mailchimp.com',
    formExample: 'https://eepurl.com/yourform',
  },
  kit: {
    id: 'kit',
    name: 'Kit',
    secret: 'kit_api_key',
    listLabel: 'Form ID (optional)',
    listNeeded: false,
    tip: "Make a form, keep its confirmation (incentive) email on, and copy the form's share link. Leave Form ID blank to watch your whole list. Create a v4 API key under Settings → Developer.",
    home: 'https://kit.com',
    formExample: 'https://yourname.kit.com/yourform',
  },
  mailerlite: {
    id: 'mailerlite',
    name: 'MailerLite',
    secret: 'mailerlite_api_key',
    listLabel: 'Group ID (optional)',
    listNeeded: false,
    tip: "Turn on double opt-in, then copy your form's hosted link. Leave Group ID blank to watch everyone. Make an API token under Integrations → MailerLite API.",
    home: 'https://www.mailerlite.com',
    formExample: 'https://subscribepage.io/yourform',
  },
  flodesk: {
    id: 'flodesk',
    name: 'Flodesk',
    secret: 'flodesk_api_key',
    listLabel: 'Segment ID (optional)',
    listNeeded: false,
    tip: 'Turn on double opt-in for your form and copy its full-page link. Leave Segment ID blank to watch everyone. Make an API key under Integrations → API.',
    home: 'https://flodesk.com',
    formExample: 'https://view.flodesk.com/pages/yourform',
  },
};

// The chosen service; an id this build doesn't know counts as the default.
export function newsletterProvider(id: string): NewsletterProvider {
  return Object.hasOwn(NEWSLETTER_PROVIDERS, id) ? NEWSLETTER_PROVIDERS[id as NewsletterId] : NEWSLETTER_PROVIDERS[DEFAULT_NEWSLETTER];
}

interface NewsletterChanges {
  joined: string[];
  // at: when they left, as the service wrote it; '' when it doesn't say.
  left: { email: string; at: string }[];
}

type Fields = Record<string, unknown>;

export function newsletterBoxReady(s: Pick<Settings, 'newsletterProvider' | 'newsletterFormUrl' | 'newsletterListId'>): boolean {
  if (!s.newsletterFormUrl?.trim()) return false;
  return !newsletterProvider(s.newsletterProvider).listNeeded || !!s.newsletterListId?.trim();
}

// ---- requests ----

const CONNECT_MS = 15_000;
const TIMEOUT_MS = 60_000;
// A page of 1000 subscribers with every field is well under this.
const MAX_BYTES = 16 * 1024 * 1024;
// How many pages one list read goes to, at most (Flodesk's pages are smaller: 50 of 100).
const PAGE_CAP = 20;

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const fields = (v: unknown): Fields => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Fields) : {});
const records = (v: unknown): Fields[] => (Array.isArray(v) ? v.filter((r) => typeof r === 'object' && r !== null) : []);

// The service's own words for a failure, in the order the five services put them.
function serviceMessage(body: Fields): string {
  const errors = Array.isArray(body.errors)
    ? body.errors.map((e) => text(e) || text(fields(e).message)).filter(Boolean).join(', ')
    : '';
  return text(body.detail) || text(body.title) || text(body.message) || text(fields(body.error).message) || errors;
}

// The answer's JSON object; an unreadable body counts as an empty one. Only services the user
// chose, at the configured hosts, are asked, and never an address on his own network.
export async function newsletterGet(url: string, headers: Record<string, string>, name: string): Promise<Fields> {
  const res = await fetch(url, {
    headers: { Accept: 'application/json', ...headers },
    connectTimeout: CONNECT_MS,
    timeout: TIMEOUT_MS,
    maxBytes: MAX_BYTES,
    publicOnly: true,
  });
  let body: Fields = {};
  try {
    body = fields(JSON.parse(await res.text()));
  } catch {
    // Counted as empty: the status decides.
  }
  if (!res.ok) throw new Error(serviceMessage(body) || `${name} answered ${res.status}. Check the API key.`);
  return body;
}

function address(base: string, path: string, query: Record<string, string | undefined> = {}): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined) q.set(k, v);
  const tail = q.toString();
  return `${base}${path}${tail ? `?${tail}` : ''}`;
}

const segment = (id: string) => encodeURIComponent(id);

// The records of up to PAGE_CAP pages, each page asked with the cursor the one before gave.
async function cursorPages(
  pageUrl: (cursor: string) => string,
  headers: Record<string, string>,
  name: string,
  read: (body: Fields) => { items: Fields[]; next: string },
): Promise<Fields[]> {
  const out: Fields[] = [];
  let cursor = '';
  for (let page = 0; page < PAGE_CAP; page++) {
    const { items, next } = read(await newsletterGet(pageUrl(cursor), headers, name));
    out.push(...items);
    if (!next) break;
    cursor = next;
  }
  return out;
}

// A service time as milliseconds; MailerLite writes "2026-03-01 14:22:08" in UTC. NaN when unreadable.
function timeOf(value: unknown): number {
  const t = text(value);
  return Date.parse(/^\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?$/.test(t) ? `${t.replace(' ', 'T')}Z` : t);
}

const atOrAfter = (value: unknown, since: string) => timeOf(value) >= Date.parse(since);

const MAILCHIMP_KEY_TEXT = "That doesn't look like a Mailchimp API key. It should end in something like -us21.";
const DATA_CENTRE = /^[a-z]+[0-9]+$/;

// The API address a Mailchimp key belongs to. Only a data centre's plain name goes into the host,
// so no key can send itself anywhere but Mailchimp.
function mailchimpBase(key: string): string {
  const hyphen = key.lastIndexOf('-');
  const dc = hyphen < 0 ? '' : key.slice(hyphen + 1);
  if (!DATA_CENTRE.test(dc)) throw new Error(MAILCHIMP_KEY_TEXT);
  return NEWSLETTER_API_BASE.mailchimp.replace('{dc}', dc);
}

interface Service {
  changes(list: string, since: string): Promise<NewsletterChanges>;
  test(list: string): Promise<string>;
}

const basic = (text: string) => `Basic ${btoa(text)}`;
const emails = (items: Fields[], key: string) => items.map((r) => text(r[key])).filter(Boolean);

function emailOctopus(key: string): Service {
  const name = NEWSLETTER_PROVIDERS.emailoctopus.name;
  const base = NEWSLETTER_API_BASE.emailoctopus;
  const headers = { Authorization: `Bearer ${key}` };
  const contacts = (list: string, status: string, sinceKey: string, since: string) =>
    cursorPages(
      (cursor) =>
        address(base, `/lists/${segment(list)}/contacts`, {
          status,
          limit: '100',
          [sinceKey]: since,
          starting_after: cursor || undefined,
        }),
      headers,
      name,
      (body) => ({ items: records(body.data), next: text(fields(fields(body.paging).next).starting_after) }),
    );
  return {
    async changes(list, since) {
      const [joined, left] = await Promise.all([
        contacts(list, 'subscribed', 'created_at.gte', since),
        contacts(list, 'unsubscribed', 'last_updated_at.gte', since),
      ]);
      return {
        joined: emails(joined, 'email_address'),
        left: left.map((r) => ({ email: text(r.email_address), at: text(r.last_updated_at) })),
      };
    },
    async test(list) {
      const body = await newsletterGet(address(base, `/lists/${segment(list)}`), headers, name);
      return `Connected to "${text(body.name) || 'your list'}".`;
    },
  };
}

const MAILCHIMP_PAGE = 1000;
const MAILCHIMP_MEMBERS_CAP = 20_000;

function mailchimp(key: string): Service {
  const name = NEWSLETTER_PROVIDERS.mailchimp.name;
  const base = mailchimpBase(key);
  const headers = { Authorization: basic(`vistrel:${key}`) };
  const members = async (list: string, status: string, sinceKey: string, since: string) => {
    const out: Fields[] = [];
    for (let offset = 0; offset < MAILCHIMP_MEMBERS_CAP; offset += MAILCHIMP_PAGE) {
      const url = address(base, `/lists/${segment(list)}/members`, {
        status,
        count: String(MAILCHIMP_PAGE),
        offset: String(offset),
        fields: 'members.email_address,members.last_changed,total_items',
        [sinceKey]: since,
      });
      const page = records((await newsletterGet(url, headers, name)).members);
      out.push(...page);
      if (page.length < MAILCHIMP_PAGE) break;
    }
    return out;
  };
  return {
    async changes(list, since) {
      const [joined, left] = await Promise.all([
        members(list, 'subscribed', 'since_timestamp_opt', since),
        members(list, 'unsubscribed', 'since_last_changed', since),
      ]);
      return {
        joined: emails(joined, 'email_address'),
        left: left.map((r) => ({ email: text(r.email_address), at: text(r.last_changed) })),
      };
    },
    async test(list) {
      const body = await newsletterGet(address(base, `/lists/${segment(list)}`, { fields: 'name' }), headers, name);
      return `Connected to Mailchimp audience "${text(body.name) || list}".`;
    },
  };
}

function kit(key: string): Service {
  const name = NEWSLETTER_PROVIDERS.kit.name;
  const base = NEWSLETTER_API_BASE.kit;
  const headers = { 'X-Kit-Api-Key': key };
  const subscribers = (path: string, query: Record<string, string>) =>
    cursorPages(
      (cursor) => address(base, path, { ...query, per_page: '1000', after: cursor || undefined }),
      headers,
      name,
      (body) => {
        const paging = fields(body.pagination);
        return { items: records(body.subscribers), next: paging.has_next_page === false ? '' : text(paging.end_cursor) };
      },
    );
  return {
    async changes(list, since) {
      const [joined, left] = await Promise.all([
        list
          ? subscribers(`/forms/${segment(list)}/subscribers`, { status: 'active', added_after: since })
          : subscribers('/subscribers', { status: 'active', created_after: since }),
        subscribers('/subscribers', { status: 'cancelled', updated_after: since, include: 'canceled_at' }),
      ]);
      return {
        joined: emails(joined, 'email_address'),
        left: left.map((r) => ({ email: text(r.email_address), at: text(r.canceled_at) })),
      };
    },
    async test(list) {
      const account = await newsletterGet(address(base, '/account'), headers, name);
      if (list) await newsletterGet(address(base, `/forms/${segment(list)}/subscribers`, { per_page: '1' }), headers, name);
      const accountName = text(fields(account.account).name);
      return `Connected to Kit${accountName ? ` (${accountName})` : ''}${list ? ', watching that form' : ''}.`;
    },
  };
}

function mailerLite(key: string): Service {
  const name = NEWSLETTER_PROVIDERS.mailerlite.name;
  const base = NEWSLETTER_API_BASE.mailerlite;
  const headers = { Authorization: `Bearer ${key}` };
  const path = (list: string) => (list ? `/groups/${segment(list)}/subscribers` : '/subscribers');
  const subscribers = (list: string, status: string) =>
    cursorPages(
      (cursor) => address(base, path(list), { 'filter[status]': status, limit: '1000', cursor: cursor || undefined }),
      headers,
      name,
      (body) => ({ items: records(body.data), next: text(fields(body.meta).next_cursor) }),
    );
  return {
    async changes(list, since) {
      const [joined, left] = await Promise.all([subscribers(list, 'active'), subscribers(list, 'unsubscribed')]);
      return {
        joined: emails(
          joined.filter((r) => atOrAfter(r.subscribed_at, since)),
          'email',
        ),
        // A leaver whose time can't be read is listed all the same: keeping one leaver off the
        // pitches matters more than a duplicate entry, which the list ignores.
        left: left
          .filter((r) => {
            const t = timeOf(text(r.unsubscribed_at) || r.updated_at);
            return Number.isNaN(t) || t >= Date.parse(since);
          })
          .map((r) => ({ email: text(r.email), at: text(r.unsubscribed_at) })),
      };
    },
    async test(list) {
      await newsletterGet(address(base, path(list), { limit: '1' }), headers, name);
      return `Connected to MailerLite${list ? ', watching that group' : ''}.`;
    },
  };
}

const FLODESK_PAGE = 100;
const FLODESK_PAGE_CAP = 50;

function flodesk(key: string): Service {
  const name = NEWSLETTER_PROVIDERS.flodesk.name;
  const base = NEWSLETTER_API_BASE.flodesk;
  const headers = { Authorization: basic(`${key}:`) };
  const subscribers = async (list: string, status: string) => {
    const out: Fields[] = [];
    for (let page = 1; page <= FLODESK_PAGE_CAP; page++) {
      const url = address(base, '/subscribers', { status, per_page: String(FLODESK_PAGE), page: String(page) });
      const body = await newsletterGet(url, headers, name);
      const items = records(body.data);
      out.push(...(list ? items.filter((r) => records(r.segments).some((s) => String(s.id ?? '') === list)) : items));
      const total = Number(fields(body.meta).total_pages);
      if (!items.length || (Number.isFinite(total) && page >= total)) break;
    }
    return out;
  };
  return {
    async changes(list, since) {
      const [joined, left] = await Promise.all([subscribers(list, 'active'), subscribers(list, 'unsubscribed')]);
      return {
        joined: emails(
          joined.filter((r) => atOrAfter(text(r.optin_timestamp) || r.created_at, since)),
          'email',
        ),
        left: left.map((r) => ({ email: text(r.email), at: '' })),
      };
    },
    async test() {
      await newsletterGet(address(base, '/subscribers', { per_page: '1' }), headers, name);
      return 'Connected to Flodesk.';
    },
  };
}

const SERVICES: Record<NewsletterId, (key: string) => Service> = {
  emailoctopus: emailOctopus,
  mailchimp,
  kit,
  mailerlite: mailerLite,
  flodesk,
};

// Who joined and who left the chosen service's list since `since` (ISO text); the two lists are
// read at the same time.
export async function newsletterChanges(
  s: Pick<Settings, 'newsletterProvider' | 'newsletterListId'>,
  key: string,
  since: string,
): Promise<NewsletterChanges> {
  const provider = newsletterProvider(s.newsletterProvider);
  return SERVICES[provider.id](key).changes(s.newsletterListId.trim(), since);
}

// ---- the sync ----

const JOINED_TAG: LeadTag = { group: 'signal', value: 'Joined newsletter', trigger: true };
const HOUR_MS = 3_600_000;
const FIRST_LOOK_BACK_MS = 30 * 24 * HOUR_MS;

// ISO text in UTC without milliseconds.
const isoSeconds = (ms: number) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

// Where a sync starts reading: the last sync (or 30 days back), less an hour of overlap.
function syncSince(lastSync: string, started: Date): string {
  const last = lastSync ? Date.parse(lastSync) : NaN;
  return isoSeconds((Number.isNaN(last) ? started.getTime() - FIRST_LOOK_BACK_MS : last) - HOUR_MS);
}

async function keyOf(provider: NewsletterProvider): Promise<string> {
  return ((await getSecret(provider.secret)) ?? '').trim();
}

// Tags the leads the joined addresses match, by e-mail first, else by domain (a shared mail or
// platform domain matches no one); answers the names of those newly tagged.
async function tagJoined(joined: readonly string[]): Promise<string[]> {
  const addresses = [...new Set(joined.map((a) => a.trim().toLowerCase()).filter(Boolean))];
  if (!addresses.length) return [];
  const domainOf = (a: string) => a.slice(a.lastIndexOf('@') + 1);
  const domains = [...new Set(addresses.map(domainOf).filter((d) => d && !isSharedValue(d)))];
  const byEmail = new Map<string, LeadAddress>();
  const byDomain = new Map<string, LeadAddress>();
  for (const lead of await leadsByEmailOrDomain(addresses, domains)) {
    const email = (lead.email ?? '').trim().toLowerCase();
    const domain = (lead.domain ?? '').trim().toLowerCase();
    if (email && !byEmail.has(email)) byEmail.set(email, lead);
    if (domain && !isSharedValue(domain) && !byDomain.has(domain)) byDomain.set(domain, lead);
  }
  const tagged = new Map<string, LeadPatch>();
  const names: string[] = [];
  for (const a of addresses) {
    const lead = byEmail.get(a) ?? byDomain.get(domainOf(a));
    if (!lead || tagged.has(lead.id)) continue;
    if (lead.tags.some((t) => t.group === JOINED_TAG.group && t.value === JOINED_TAG.value)) continue;
    tagged.set(lead.id, { tags: [...lead.tags, JOINED_TAG] });
    names.push(lead.name);
  }
  await updateLeads(tagged);
  return names;
}

async function runSync(): Promise<string[]> {
  const s = await loadSettings();
  if (!newsletterBoxReady(s)) return [];
  const provider = newsletterProvider(s.newsletterProvider);
  const key = await keyOf(provider);
  if (!key) return [];
  const started = new Date();
  const changes = await newsletterChanges(s, key, syncSince(s.newsletterLastSync, started));

  const startedDay = started.toISOString().slice(0, 10);
  await suppressMany(
    changes.left
      .filter((l) => l.email)
      .map((l) => ({
        value: l.email,
        kind: 'email',
        reason: `Unsubscribed from ${provider.name} newsletter ${(l.at || startedDay).slice(0, 10)}`,
      })),
  );
  const names = await tagJoined(changes.joined);

  // A run that read a service or list changed meanwhile says nothing of where the new one starts.
  const now = await loadSettings();
  if (now.newsletterProvider === s.newsletterProvider && now.newsletterListId.trim() === s.newsletterListId.trim()) {
    await saveSettings({ newsletterLastSync: started.toISOString() });
  }
  return names;
}

// One run at a time: the timer and "Sync now" share the running one, so a lead is never tagged
// twice and the last sync time never moves back.
export const syncNewsletter = single(runSync);

// Checks the key and the list; answers what it is connected to.
export async function testNewsletter(settings?: Settings): Promise<string> {
  const s = settings ?? (await loadSettings());
  const provider = newsletterProvider(s.newsletterProvider);
  const key = await keyOf(provider);
  if (!key) throw new Error(`Add your ${provider.name} API key first.`);
  const list = s.newsletterListId.trim();
  if (provider.listNeeded && !list) throw new Error(`Add the ${provider.listLabel} first.`);
  return SERVICES[provider.id](key).test(list);
}
