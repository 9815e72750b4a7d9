// A pasted calendar link read in the real window, on New York time: the core fetches the feed
// from lighttpd (events.test, through the test web proxy), follows its redirect and undoes its
// gzip, and the leads land in the app's own database. scripts/test names the peers in
// VISTREL_LIGHTTPD, VISTREL_LIGHTTPD_DIR, VISTREL_WEB_PROXY and VISTREL_WEB_PROXY_DIR; without
// them this file starts its own.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { EventContext, FoundEvent } from '../../front/leads/events/events';
import type { DiscoveryResult } from '../../front/leads/shared/types';
import { bundle, root } from './bundle';
import { type Session, WebDriver, appCapabilities, appFolders, freePort } from './webdriver';
import { type WebProxy, proxyEnv, proxyIn, routeHosts, runWebProxy } from './webproxy';

const HOST = 'events.test';
const NY = 'America/New_York';
const peers = join(root, 'tests/peers');

const DAY_MS = 24 * 3600 * 1000;
const pad = (n: number) => String(n).padStart(2, '0');
// The site's "{{day+N}}", dated where the site was rendered: in this process's time zone.
const day = (n: number) => {
  const d = new Date(Date.now() + n * DAY_MS);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
// A UTC moment on New York's wall clock, "YYYY-MM-DDTHH:MM".
function newYorkWall(ms: number): string {
  const parts = new Intl.DateTimeFormat('en-CA', {
    timeZone: NY,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).formatToParts(ms);
  const part = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
  return `${part('year')}-${part('month')}-${part('day')}T${part('hour')}:${part('minute')}`;
}

let lighttpdHost: string;
let lighttpdDir: string;
let proxy: WebProxy | undefined;
// What this file started itself, undone in afterAll.
const undo: (() => void)[] = [];
let home: string;
let driver: WebDriver;
let session: Session;
let code: string;

function own(dir: string): string {
  const made = mkdtempSync(join(tmpdir(), dir));
  undo.push(() => rmSync(made, { recursive: true, force: true }));
  return made;
}

async function startLighttpd(): Promise<void> {
  const dir = own('vistrel-e2e-lighttpd-');
  let failure = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    // Two ports: the site's, and the next one.
    const port = 20_000 + 2 * Math.floor(Math.random() * 5000);
    try {
      execFileSync(join(peers, 'lighttpd.sh'), ['start', dir, String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
      undo.push(() => execFileSync(join(peers, 'lighttpd.sh'), ['stop', dir]));
      [lighttpdHost, lighttpdDir] = [`127.0.0.1:${port}`, dir];
      return;
    } catch (e) {
      failure = String((e as { stderr?: Buffer }).stderr ?? e);
    }
  }
  throw new Error(`lighttpd did not start: ${failure}`);
}

// Only plain http goes through this proxy, so its CA (which it must have) is trusted nowhere.
async function startProxy(): Promise<WebProxy> {
  const dir = own('vistrel-e2e-proxy-');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.crt'),
    '-days', '1', '-subj', '/CN=Unused CA'], { stdio: 'ignore' });
  const port = await freePort();
  execFileSync(join(peers, 'webproxy.sh'), ['start', dir, String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  undo.push(() => execFileSync(join(peers, 'webproxy.sh'), ['stop', dir]));
  return proxyIn(dir, `127.0.0.1:${port}`);
}

beforeAll(async () => {
  const env = process.env;
  if (env.VISTREL_LIGHTTPD && env.VISTREL_LIGHTTPD_DIR) [lighttpdHost, lighttpdDir] = [env.VISTREL_LIGHTTPD, env.VISTREL_LIGHTTPD_DIR];
  else await startLighttpd();
  proxy = runWebProxy() ?? (await startProxy());
  execFileSync(join(peers, 'lighttpd.sh'), ['render', lighttpdDir]);
  await routeHosts(proxy, { [HOST]: lighttpdHost });

  home = own('vistrel-e2e-calendar-');
  driver = await WebDriver.start({ env: { ...appFolders(home), ...proxyEnv(proxy), TZ: NY } });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  code = await bundle(
    `export { readCalendar, readCalendarPage } from '${root}/front/leads/events/calendars';
     export { listLeads } from '${root}/front/leads/store/store';
     export { saveSettings } from '${root}/front/core/settings/settings';`,
    { name: 'cal' },
  );
});

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) await routeHosts(proxy, { [HOST]: null }).catch(() => {});
  for (const step of undo.reverse()) step();
});

// Requests lighttpd logged since `mark` (a byte offset), complete once a later probe shows up.
async function loggedSince(mark: number): Promise<string[]> {
  const log = join(lighttpdDir, 'lighttpd-access.log');
  const probe = `/log-probe/${Math.random().toString(36).slice(2)}`;
  await (await fetch(`http://${lighttpdHost}${probe}`)).arrayBuffer();
  // A line reaches the log a few tenths of a second after its request, later on a busy machine.
  for (const until = Date.now() + 10_000; Date.now() < until; ) {
    const lines = readFileSync(log).subarray(mark).toString('utf8').split('\n').filter(Boolean);
    const at = lines.findIndex((l) => l.includes(` ${probe} `));
    // "PORT STATUS BYTES "REQUEST"" as "STATUS BYTES REQUEST".
    if (at >= 0) return lines.slice(0, at).map((l) => l.replace(/^\d+ (\d+) (\d+) "(.*) HTTP\/[\d.]+"$/, '$1 $2 $3'));
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('the access log never showed the probe');
}

interface Row {
  name: string;
  start: string;
  end: string | null;
  type: string;
  url: string;
  source: string;
}

interface Outcome {
  zone: string;
  result: DiscoveryResult;
  rows: Row[];
  noel: FoundEvent | null;
}

const context: EventContext = { areaLabel: 'Springfield, PA', lat: 40, lng: -75, state: 'PA', radiusKm: 30, max: 10, focus: '' };

it('saves the events of a redirected, gzip-encoded feed read by the core, on New York time', async () => {
  const mark = statSync(join(lighttpdDir, 'lighttpd-access.log')).size;
  const out = await session.executeAsync<Outcome | { error: string }>(
    `${code}
     const [link, ctx, done] = arguments;
     (async () => {
       await cal.saveSettings({ timezone: 'America/New_York' });
       const result = await cal.readCalendar(link, ctx, 4);
       const rows = (await cal.listLeads()).map((l) => ({
         name: l.name, start: l.event.start, end: l.event.end, type: l.event.type, url: l.event.url, source: l.event.source,
       }));
       const noel = await cal.readCalendarPage('http://${HOST}/noel/', { from: new Date(2025, 0, 1), to: new Date(2025, 11, 31) });
       done({ zone: Intl.DateTimeFormat().resolvedOptions().timeZone, result, rows, noel: noel && noel.events[0] });
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
    `http://${HOST}/later.ics`,
    context,
  );
  if ('error' in out) throw new Error(out.error);

  expect(out.zone).toBe(NY);
  // Of five: one long past, one two months out.
  expect(out.result).toEqual({ found: 3, added: 3 });
  const [y, m, d] = day(12).split('-').map(Number) as [number, number, number];
  const feed = `http://${HOST}/later.ics`;
  const row = (name: string, start: string, end: string | null, type: string, url: string): Row => ({
    name,
    start,
    end,
    type,
    url,
    source: 'calendar',
  });
  expect([...out.rows].sort((a, b) => a.start.localeCompare(b.start))).toEqual([
    row('Charity Gala Dinner', `${day(10)}T19:00`, `${day(10)}T23:00`, 'galas', 'https://town.example.org/gala'),
    // 13:00 UTC, on the wall clock of the time zone setting.
    row('Riverfront 5K', newYorkWall(Date.UTC(y, m - 1, d, 13)), null, 'races', 'https://town.example.org/5k'),
    // All day: the exclusive end is the day before; no link of its own, so the one pasted.
    row('Farm Market Weekend', day(14), day(15), 'outdoor', feed),
  ]);

  // WebKit's decoder reads the page's 0x96 as the en dash Windows-1252 has there.
  expect(out.noel).toMatchObject({ name: 'Café Noël', venue: 'Théâtre du Port', evidence: 'Chants de Noël – entrée libre' });

  // The core itself followed the redirect, and the feed crossed the wire compressed.
  const gz = statSync(join(lighttpdDir, 'lighttpd-site/gz/upcoming.ics')).size;
  expect(await loggedSince(mark)).toEqual([
    '301 0 GET /later.ics',
    `200 ${gz} GET /gz/upcoming.ics`,
    expect.stringMatching(/^200 \d+ GET \/noel\/$/),
  ]);
});
