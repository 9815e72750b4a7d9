// The real window driven through WebKitWebDriver: shell, IPC, keychain, page boundaries, SQL, the
// database at start and desktop notifications.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { peerEnv } from './peers';
import { type Session, WebDriver, appCapabilities, appFolders } from './webdriver';

const START_PAGE = 'app://vistrel/index.html';
const MASK = '\u2022'.repeat(8);

let home: string;
let driver: WebDriver;
let session: Session;
const outside = { url: '', hits: 0, server: createServer() };

type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown; type: string; isError: boolean };

// Settles window.vistrel.invoke in the page and reports how, so rejections arrive unaltered.
function invoke(name: string, args?: unknown): Promise<Outcome> {
  return session.executeAsync<Outcome>(
    `const [name, args, done] = arguments;
     window.vistrel.invoke(name, args === null ? undefined : args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error, isError: error instanceof Error }));`,
    name,
    args ?? null,
  );
}

async function call(name: string, args?: unknown): Promise<unknown> {
  const r = await invoke(name, args);
  if (!r.ok) throw new Error(`${name} rejected: ${String(r.error)}`);
  return r.value;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

beforeAll(async () => {
  // Fresh config and data folders; the driver's environment is inherited by the app.
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-'));
  const env = appFolders(home);
  outside.server.on('request', (_req, res) => {
    outside.hits++;
    res.setHeader('content-type', 'text/html');
    res.end('<!doctype html><title>outside</title>');
  });
  await new Promise<void>((r) => outside.server.listen(0, '127.0.0.1', r));
  outside.url = `http://127.0.0.1:${(outside.server.address() as { port: number }).port}/`;
  driver = await WebDriver.start({ env });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 20_000 });
});

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  outside.server.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('window', () => {
  it('opens titled VISTREL at 1280×820 on the start page', async () => {
    expect(await session.title()).toBe('VISTREL');
    expect(await session.url()).toBe(START_PAGE);
    const rect = await session.windowRect();
    expect([rect.width, rect.height]).toEqual([1280, 820]);
    expect(await session.execute('return [window.innerWidth, window.innerHeight]')).toEqual([1280, 820]);
  });

  it('cannot be made smaller than 980×640', async () => {
    const rect = await session.setWindowRect({ width: 600, height: 400 });
    expect(rect.width).toBeGreaterThanOrEqual(980);
    expect(rect.height).toBeGreaterThanOrEqual(640);
    await session.setWindowRect({ width: 1280, height: 820 });
  });

  it('serves an English document with the #root mount point', async () => {
    const [lang, root, origin] = await session.execute<[string, boolean, string]>(
      'return [document.documentElement.lang, document.getElementById("root") instanceof HTMLElement, location.origin]',
    );
    expect(lang).toBe('en');
    expect(root).toBe(true);
    expect(origin).toBe('app://vistrel');
  });

  it('boots a fresh profile to the Set-up screen', async () => {
    const heading = () => session.execute<string>('return document.querySelector("main h1")?.textContent ?? ""');
    for (let i = 0; i < 100 && (await heading()) !== 'Set up VISTREL'; i++) await sleep(100);
    expect(await heading()).toBe('Set up VISTREL');
    const entries = await session.execute<string[]>(
      'return [...document.querySelectorAll("nav.side button")].map((b) => b.textContent)',
    );
    expect(entries).toEqual(expect.arrayContaining(['Today', 'Approval queue', 'Galleries', 'Setup']));
    expect(await session.execute('return document.querySelector("nav.side .foot span").textContent')).toBe(
      'US only · v1.0',
    );
  });
});

describe('keychain through window.vistrel.invoke', () => {
  it('sets, reads and deletes an entry, keeping the exact text', async () => {
    const key = 'e2e_token';
    const value = 'pa ss\u00e9 \u2713 "quoted" \\ \n';
    expect(await call('secret_get', { key })).toBeNull();
    expect(await call('secret_set', { key, value })).toBeNull();
    expect(await call('secret_get', { key })).toBe(value);
    expect(await call('secret_delete', { key })).toBeNull();
    expect(await call('secret_get', { key })).toBeNull();
  });

  it('answers the mask for a saved core entry, never its value', async () => {
    // The keyring is shared with the C++ tests, which may leave this entry saved.
    await call('secret_delete', { key: 'smtp_password' });
    expect(await call('secret_get', { key: 'smtp_password' })).toBeNull();
    await call('secret_set', { key: 'smtp_password', value: 'hunter2' });
    try {
      expect(await call('secret_get', { key: 'smtp_password' })).toBe(MASK);
    } finally {
      await call('secret_delete', { key: 'smtp_password' });
    }
    expect(await call('secret_get', { key: 'smtp_password' })).toBeNull();
  });
});

describe('rejections reach the page as bare strings', () => {
  it.each([
    ['an unknown command', 'no_such_command', { key: 'x' }, 'unknown command no_such_command'],
    ['an unknown bridge operation', 'plugin:sql|drop_everything', {}, 'unknown command plugin:sql|drop_everything'],
    [
      'a missing argument',
      'secret_get',
      {},
      'invalid args `key` for command `secret_get`: missing required key `key`',
    ],
    [
      'a mistyped argument',
      'secret_get',
      { key: 5 },
      'invalid args `key` for command `secret_get`: expected text, found a number',
    ],
    [
      'no arguments at all',
      'secret_set',
      undefined,
      'invalid args `key` for command `secret_set`: missing required key `key`',
    ],
  ])('%s', async (_, name, args, text) => {
    expect(await invoke(name, args)).toEqual({ ok: false, error: text, type: 'string', isError: false });
  });
});

describe('page boundaries', () => {
  it('does not run an inline script injected into the page', async () => {
    // A script let through runs as it is inserted; a refused one is reported by an event that
    // comes later, sooner or later on a busy machine.
    const seen = await session.executeAsync<{ ran: boolean; directive: string | null }>(`
      const done = arguments[0];
      let directive = null;
      const seen = (e) => {
        directive = e.effectiveDirective;
        if (directive.startsWith('script-src')) answer();
      };
      const answer = () => {
        document.removeEventListener('securitypolicyviolation', seen);
        done({ ran: window.__inlineRan === true, directive });
      };
      document.addEventListener('securitypolicyviolation', seen);
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      if (window.__inlineRan === true) answer();
      else setTimeout(answer, 10_000);`);
    expect(seen.ran).toBe(false);
    // The policy, not some other failure, is what stopped it.
    expect(seen.directive).toMatch(/^script-src/);
  });

  // A closed port, and a live server that would serve a page (and count the attempt).
  it.each([
    ['a closed loopback port', () => 'http://127.0.0.1:9/'],
    ['a live loopback server', () => outside.url],
  ])('refuses a navigation to %s and keeps the page', async (_, target) => {
    await session.execute('window.__kept = "yes"; location.href = arguments[0];', target());
    // A refused navigation leaves no trace; give the policy decision time to land.
    for (let i = 0; i < 10; i++) {
      await sleep(100);
      expect(await session.url()).toBe(START_PAGE);
    }
    expect(outside.hits).toBe(0);
    expect(await session.execute('return window.__kept')).toBe('yes');
    expect(await call('secret_get', { key: 'e2e_after_navigation' })).toBeNull();
  });

  it('lets the same kind of navigation within the app go through', async () => {
    await session.execute('window.__kept = "yes"; location.href = "app://vistrel/index.html?moved";');
    let url = '';
    for (let i = 0; i < 20 && !url.endsWith('?moved'); i++) {
      await sleep(100);
      url = await session.url();
    }
    expect(url).toBe(`${START_PAGE}?moved`);
    await session.navigate(START_PAGE);
    expect(await session.execute('return [location.href, window.__kept]')).toEqual([START_PAGE, null]);
    expect(await call('secret_get', { key: 'e2e_after_navigation' })).toBeNull();
  });

  it('refuses a message posted without the page\'s token', async () => {
    const r = await session.executeAsync(`
      const done = arguments[0];
      const forged = JSON.stringify({ t: 'guess', n: 'secret_get', a: { key: 'smtp_password' } });
      window.webkit.messageHandlers.vistrel.postMessage(forged).then(
        (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message ? e.message : e) }));`);
    expect(r).toEqual({ ok: false, e: "Refused: the call didn't come from the application's page." });
  });

  it('answers calls from the new page after a reload', async () => {
    await session.execute('window.__kept = "old page"');
    await session.refresh();
    expect(await session.url()).toBe(START_PAGE);
    expect(await session.execute('return window.__kept === undefined && typeof window.vistrel.invoke')).toBe(
      'function',
    );
    await call('secret_set', { key: 'e2e_reload', value: 'v' });
    expect(await call('secret_get', { key: 'e2e_reload' })).toBe('v');
    await call('secret_delete', { key: 'e2e_reload' });
    expect(await invoke('no_such_command')).toMatchObject({ ok: false, error: 'unknown command no_such_command' });
  });
});

describe('SQL bridge through the window', () => {
  const db = 'sqlite:e2e.db';

  it('binds $N by number, not by order of appearance, and stores under the config folder', async () => {
    expect(await call('plugin:sql|load', { db })).toBe(db);
    await call('plugin:sql|execute', {
      db,
      query: 'CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL)',
      values: [],
    });
    const inserted = await call('plugin:sql|execute', {
      db,
      query: 'INSERT INTO people (name, city, score) VALUES ($2, $1, $3)',
      values: ['Lyon', 'Ada', 2.5],
    });
    expect(inserted).toEqual({ rowsAffected: 1, lastInsertId: 1 });
    await call('plugin:sql|execute', {
      db,
      query: 'INSERT INTO people (name, city, score) VALUES ($1, $2, NULL)',
      values: ['Bo \u00e9\u2713', 'Oslo'],
    });

    // $1 appears twice and after $2: both occurrences take values[0].
    const rows = await call('plugin:sql|select', {
      db,
      query: 'SELECT id, name, city, score FROM people WHERE city = $2 OR name = $1 OR name = $1 ORDER BY id',
      values: ['Bo \u00e9\u2713', 'Lyon'],
    });
    expect(rows).toEqual([
      { id: 1, name: 'Ada', city: 'Lyon', score: 2.5 },
      { id: 2, name: 'Bo \u00e9\u2713', city: 'Oslo', score: null },
    ]);
    expect(existsSync(join(home, 'config', 'com.vistrel.desktop', 'e2e.db'))).toBe(true);
  });

  it('rejects a parameter without a value with a plain message', async () => {
    const r = await invoke('plugin:sql|select', { db, query: 'SELECT $1, $2', values: [1] });
    expect(r).toMatchObject({ ok: false, type: 'string' });
    expect(String((r as { error: unknown }).error)).toContain('$2');
  });
});

describe('the database at start', () => {
  const db = 'sqlite:vistrel.db';
  const select = (query: string) => call('plugin:sql|select', { db, query, values: [] }) as Promise<Record<string, unknown>[]>;
  const master = () => select("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");

  // The page opens the database on its own after it loads; wait until a row it writes is there.
  async function rowAppears(key: string): Promise<void> {
    for (let i = 0; i < 100; i++) {
      await call('plugin:sql|load', { db });
      if ((await select(`SELECT 1 FROM settings WHERE key = '${key}'`).catch(() => [])).length) return;
      await sleep(100);
    }
    throw new Error(`the page never wrote the settings row ${key}`);
  }

  it('creates the schema in WAL mode and seeds the settings', async () => {
    await rowAppears('themeSeeded');
    expect(await select('PRAGMA journal_mode')).toEqual([{ journal_mode: 'wal' }]);
    const objects = await master();
    expect(objects.filter((o) => o.type === 'table')).toHaveLength(41);
    expect(objects.filter((o) => o.type === 'index')).toHaveLength(25);
    expect(await select("SELECT key, value FROM settings WHERE key IN ('brandColor', 'themeSeeded') ORDER BY key")).toEqual([
      { key: 'brandColor', value: '"#000000"' },
      { key: 'themeSeeded', value: 'true' },
    ]);
    expect(existsSync(join(home, 'config', 'com.vistrel.desktop', 'vistrel.db'))).toBe(true);
  });

  it('changes nothing when a reloaded page opens it again', async () => {
    await rowAppears('textRepaired');
    const before = await master();
    // The reloaded page's opening writes the flag again, which shows it has run.
    await call('plugin:sql|execute', { db, query: "DELETE FROM settings WHERE key = 'textRepaired'", values: [] });
    await session.refresh();
    await rowAppears('textRepaired');
    expect(await master()).toEqual(before);
  });
});

describe('desktop notifications from the window', () => {
  // The test command starts a notification service that logs what it is asked to show.
  const log = peerEnv('VISTREL_NOTIFY_LOG')?.VISTREL_NOTIFY_LOG;
  it.skipIf(!log)('reaches the notification service on the session bus', async () => {
    const body = `Notifications are working. ${Date.now()}`;
    expect(await call('plugin:notification|notify', { title: 'VISTREL', body })).toBeNull();
    for (let i = 0; i < 50 && !readFileSync(log!, 'utf8').includes(body); i++) await sleep(100);
    expect(readFileSync(log!, 'utf8')).toContain(body);
    expect(await call('plugin:notification|set_badge', { count: 2 })).toBeNull();
    expect(await call('plugin:notification|set_badge', { count: 0 })).toBeNull();
  });
});
