// A daily saved search that came due while the app was closed, in the real window: the jobs tick
// runs it against open map data (overpass-api.de, reached through the test web proxy), the leads
// and the run's row appear, and the result is shown as a toast and a desktop notification.

import { readFileSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { openPage } from '../js/page';
import { searchInput } from '../js/searchInput';
import { watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const TOAST = 'Scheduled search "Cafes near home" found 2 new leads.';

let overpass: Server;
let queries = 0;
let app: ProxiedWindow;

const node = (id: number, name: string) => ({
  type: 'node',
  id,
  lat: 40.01,
  lon: -75.01,
  tags: { name, amenity: 'cafe', 'addr:city': 'Springfield', 'addr:state': 'PA' },
});

// The app's database, made by the real schema code before the app starts.
async function seed(home: string): Promise<void> {
  const page = await openPage(join(home, 'config', 'com.vistrel.desktop'));
  await page.settings.saveSettings({
    setupDone: { claude: true, home: true, sending: true, domain: true },
    homeLat: 40,
    homeLng: -75,
    homeLabel: 'Springfield, PA',
    homeState: 'PA',
    notifyOther: true,
    notifyWhenFocused: true,
  });
  const db = await page.db.db();
  const query = searchInput({ radiusKm: 20 });
  const yesterday = new Date(Date.now() - 86_400_000).toISOString();
  await db.execute(
    `INSERT INTO searches (id, name, query, created_at, saved, schedule, auto_audit, next_run_at, last_note)
     VALUES ('cafes', 'Cafes near home', $1, $2, 1, 'daily', 0, $3, '')`,
    [JSON.stringify(query), yesterday, new Date(Date.now() - 3600_000).toISOString()],
  );
  page.close();
}

beforeAll(async () => {
  overpass = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      queries++;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ version: 0.6, elements: [node(1, 'Corner Cafe'), node(2, 'Mill Street Coffee')] }));
    });
  });
  await new Promise<void>((r) => overpass.listen(0, '127.0.0.1', r));
  const port = (overpass.address() as AddressInfo).port;
  app = await windowBehindProxy('vistrel-e2e-search-', { 'overpass-api.de': `127.0.0.1:${port}` }, { prepare: seed, scriptMs: 60_000 });
});

afterAll(async () => {
  await app?.close();
  overpass?.closeAllConnections();
  overpass?.close();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

it('runs a due daily search at the jobs tick, adds its leads and says so', async () => {
  const { session } = app;
  const toastSeen = await watchToasts(session);
  // The five-minute jobs first run 6 s after start.
  expect(await toastSeen(TOAST)).toContain(TOAST);
  expect(queries).toBe(1);

  const select = (query: string) =>
    session.executeAsync<unknown[]>(
      `const [query, done] = arguments;
       window.vistrel.invoke('plugin:sql|select', { db: 'sqlite:vistrel.db', query, values: [] }).then(done, (e) => done(String(e)));`,
      query,
    );
  expect(await select('SELECT name FROM leads ORDER BY name')).toEqual([{ name: 'Corner Cafe' }, { name: 'Mill Street Coffee' }]);
  expect(await select('SELECT search_id, found, added FROM search_runs')).toEqual([{ search_id: 'cafes', found: 2, added: 2 }]);
  const [search] = (await select('SELECT last_run_at, next_run_at FROM searches')) as { last_run_at: string; next_run_at: string }[];
  expect(Date.parse(search!.next_run_at)).toBeGreaterThan(Date.now());
  expect(search!.last_run_at).not.toBeNull();

  const log = process.env.VISTREL_NOTIFY_LOG;
  if (!log) throw new Error('the test command starts a notification service and names its log');
  for (let i = 0; i < 50 && !readFileSync(log, 'utf8').includes(TOAST); i++) await sleep(100);
  expect(readFileSync(log, 'utf8')).toContain(TOAST);
});
