// The lead map in the real window: the Leads screen switched to its map, tiles fetched by the app
// through the test web proxy from a loopback tile stub, a marker's pop-up opening its lead, the
// attribution link handed to the desktop's browser, and the map view kept across a restart.

import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { openPage } from '../js/page';
import { type TileStub, startTileStub } from '../js/tileStub';
import { type Session, WebDriver, appCapabilities, appFolders } from './webdriver';
import { type OwnProxy, anyWebProxy, hostPort, proxyEnv, routeHosts } from './webproxy';

const TILE_HOST = 'tile.openstreetmap.org';
const MARKUP = '<img src=x onerror="document.title=1">Rye & "Co"';
const AUDIT = {
  stage: 'established',
  findings: [],
  quickWin: '',
  summary: 'Fine.',
  shootIdea: '',
  shotIdeas: [],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
};

let home: string;
let tiles: TileStub;
let proxy: OwnProxy | undefined;
let driver: WebDriver | undefined;
let session: Session;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Home at the middle of the placed leads, so the fitted map has the middle lead at its centre.
async function seed(folder: string): Promise<void> {
  const page = await openPage(folder);
  await page.settings.saveSettings({
    setupDone: { claude: true, home: true, sending: true, domain: true },
    homeLat: 40,
    homeLng: -75,
    homeLabel: 'Springfield, PA',
    homeState: 'PA',
    radiusKm: 5,
  });
  const db = await page.db.db();
  const at = new Date().toISOString();
  const lead = (id: string, name: string, lat: number | null, lng: number | null, score: number, audited: boolean, tags: unknown[] = []) =>
    db.execute(
      `INSERT INTO leads (id, name, lat, lng, industry, score, audit, tags, status, created_at, updated_at)
       VALUES ($1, $2, $3, $4, 'Bakery', $5, $6, $7, 'audited', $8, $8)`,
      [id, name, lat, lng, score, audited ? JSON.stringify(AUDIT) : null, JSON.stringify(tags), at],
    );
  await lead('middle', MARKUP, 40, -75, 82, true, [{ group: 'signal', value: 'New owner', trigger: true }]);
  await lead('north', 'North Florist', 40.03, -75.04, 50, true);
  await lead('south', 'South Studio', 39.97, -74.96, 30, false);
  await lead('nowhere', 'Nowhere Cafe', null, null, 60, true);
  page.close();
}

// A web browser for the desktop that writes down the address it was given.
function browser(): string {
  const opened = join(home, 'opened.txt');
  const script = join(home, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  const apps = join(home, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n',
  );
  return opened;
}

async function launch(): Promise<void> {
  driver = await WebDriver.start({ env: { ...appFolders(home), ...proxyEnv(proxy!) } });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 30_000 });
}

async function quit(): Promise<void> {
  await session?.delete().catch(() => {});
  await driver?.stop();
  driver = undefined;
}

beforeAll(async () => {
  tiles = await startTileStub();
  proxy = await anyWebProxy();
  await routeHosts(proxy, { [TILE_HOST]: hostPort(tiles.url) });
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-map-'));
  mkdirSync(join(home, 'config'), { recursive: true });
  await seed(join(home, 'config', 'com.vistrel.desktop'));
  await launch();
});

afterAll(async () => {
  await quit();
  if (proxy) await routeHosts(proxy, { [TILE_HOST]: null }).catch(() => {});
  proxy?.stop();
  await tiles?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function until<T>(read: () => Promise<T>, ok: (v: T) => boolean, ms = 15_000): Promise<T> {
  const end = Date.now() + ms;
  let v = await read();
  while (!ok(v) && Date.now() < end) {
    await sleep(100);
    v = await read();
  }
  return v;
}

// Clicks a button by its text the way a script would; the side bar's entries start with theirs.
const press = (selector: string, text: string) =>
  session.execute<boolean>(
    `const [selector, text] = arguments;
     const b = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim().startsWith(text));
     if (b) b.click();
     return !!b;`,
    selector,
    text,
  );

// What the screen says, for a failure's message.
const screen = () => session.execute<string>('return (document.querySelector("main") ?? document.body).innerText.slice(0, 400)');

// The start screen is chosen once the settings have loaded; go to Leads after that.
async function openLeads(): Promise<boolean> {
  const title = () => session.execute<string | null>('return document.querySelector("main h1")?.textContent ?? null');
  const attempt = async () => {
    if ((await title()) === 'Leads') return true;
    await press('nav.side button', 'Leads');
    await sleep(300);
    return (await title()) === 'Leads';
  };
  return until(attempt, (v) => v);
}

const mapShown = () => session.execute<boolean>('return !!document.querySelector(".lead-map .leaflet-container")');

// Whether the Leads screen's view is in the local storage files under the app's data folder
// (keys in UTF-8, values in UTF-16).
function storedView(view: string): boolean {
  const dir = join(home, 'data', 'com.vistrel.desktop', 'webkit');
  if (!existsSync(dir)) return false;
  return readdirSync(dir, { recursive: true, encoding: 'utf8' }).some((name) => {
    try {
      const file = join(dir, name);
      if (!statSync(file).isFile()) return false;
      const bytes = readFileSync(file);
      return bytes.includes('vistrel.leadsView') && bytes.includes(Buffer.from(view, 'utf16le'));
    } catch {
      return false; // a journal gone since the listing
    }
  });
}

it('shows the leads on the map over tiles the app fetched, and opens a lead from its pop-up', async () => {
  const opened = browser();
  expect(await openLeads(), await screen()).toBe(true);
  expect(await until(() => press('button[aria-pressed]', 'Map'), (v) => v), await screen()).toBe(true);
  expect(await until(mapShown, (v) => v), await screen()).toBe(true);
  expect(await session.execute('return [...document.querySelectorAll(".lead-map-legend li")].map((li) => li.textContent)')).toEqual([
    '70+',
    '45–69',
    'under 45',
    'not audited',
  ]);
  expect(await session.execute('return document.querySelector(".leads-map .hint").textContent')).toBe(
    '3 of 4 shown leads have a location. Filters above apply here too.',
  );

  // Tiles through the HTTP bridge: the stub sees the app's own user agent, the view blob URLs.
  await until(async () => tiles.requests.length, (n) => n > 0);
  expect(new Set(tiles.requests.map((r) => r.headers['user-agent']))).toEqual(new Set(['VISTREL/1.0 (lead map; https://vistrel.app/contact)']));
  expect(tiles.requests.every((r) => /^1[34]\/\d+\/\d+$/.test(r.key))).toBe(true);
  const srcs = await until(
    () => session.execute<string[]>('return [...document.querySelectorAll(".lead-map img.leaflet-tile-loaded")].map((i) => i.src)'),
    (s) => s.length > 0,
  );
  expect(srcs.every((s) => s.startsWith('blob:'))).toBe(true);

  // The middle lead sits at the map's centre: a pointer click there opens its pop-up.
  await session.click(await session.findElement('.lead-map-view'));
  const pop = await until(
    () =>
      session.execute<{ name: string; line: string; tags: string; markup: number } | null>(
        `const p = document.querySelector('.lead-map .map-pop');
         return p && { name: p.querySelector('strong').textContent, line: p.querySelector('.map-pop-line').textContent,
                       tags: p.querySelector('.map-pop-tags').textContent, markup: p.querySelectorAll('img').length };`,
      ),
    (p) => p !== null,
  );
  expect(pop).toEqual({ name: MARKUP, line: 'Bakery · score 82', tags: 'New owner', markup: 0 });

  // The attribution link goes to the desktop's browser; the window stays on the app.
  const start = await session.url();
  await session.click(await session.findElement('.leaflet-control-attribution a'));
  await until(async () => existsSync(opened), (v) => v);
  expect(readFileSync(opened, 'utf8')).toBe('https://www.openstreetmap.org/copyright\n');
  expect(await session.url()).toBe(start);

  await session.click(await session.findElement('.lead-map .map-pop button'));
  const heading = await until(() => session.execute<string | null>('return document.querySelector(".lead-page h1")?.textContent ?? null'), (h) => h !== null);
  expect(heading).toBe(MARKUP);
  expect(await session.title()).not.toBe('1');
});

it('opens the Leads screen on its map again after a restart', async () => {
  expect(await openLeads()).toBe(true);
  expect(await until(mapShown, (v) => v)).toBe(true);
  // Local storage reaches the disk on its own schedule: quit once WebKit's files hold the choice.
  expect(await until(async () => storedView('map'), (v) => v)).toBe(true);
  await quit();
  await launch();
  expect(await openLeads()).toBe(true);
  expect(await until(mapShown, (v) => v), await screen()).toBe(true);
  expect(await session.execute('return document.querySelector("button[aria-pressed=true]").textContent')).toBe('Map');
});
