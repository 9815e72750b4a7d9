import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Page, newFolder, openPage, removeFolders } from '../../tests/js/page';
import { backupCommands } from '../../tests/js/backupCommands';
import { folderGoneText, syncFolderCommands } from '../../tests/js/syncFolder';
import type { SyncFolder } from './folder';

type Runs = typeof import('./syncRuns');

// One computer: a page on its own profile, its name and identifier, and the modules loaded on it.
interface Computer {
  page: Page;
  runs: Runs;
  backup: typeof import('./backup');
  calls: string[];
}

let computers: Computer[];
let cloud: string;
// The default backup folder, the same on every computer (in the cloud, as Dropbox makes it).
let backups: string;

// A computer on profile `dir` (a new one when omitted); `failing` makes a folder command fail.
async function computer(
  name: string,
  { dir, key = name, failing = {} }: { dir?: string; key?: string; failing?: Record<string, string> } = {},
): Promise<Computer> {
  const calls: string[] = [];
  const configDir = dir ?? newFolder();
  const page = await openPage(configDir, {
    commands: {
      ...syncFolderCommands(calls, failing),
      ...backupCommands(configDir, backups),
      sync_computer_name: () => {
        calls.push('sync_computer_name');
        return name;
      },
      sync_default_folder: () => '~/Dropbox/VISTREL Sync',
    },
    machineKey: `key-${key}`.padEnd(64, '0'),
  });
  const c = { page, runs: await import('./syncRuns'), backup: await import('./backup'), calls };
  computers.push(c);
  return c;
}

async function turnedOn(name: string, options?: Parameters<typeof computer>[1]): Promise<Computer> {
  const c = await computer(name, options);
  await c.runs.enableSync(`${cloud}//`);
  return c;
}

const readJson = (path: string) => JSON.parse(readFileSync(join(cloud, path), 'utf8')) as Record<string, unknown>;
const writeJson = (path: string, value: unknown) => {
  mkdirSync(dirname(join(cloud, path)), { recursive: true });
  writeFileSync(join(cloud, path), typeof value === 'string' ? value : JSON.stringify(value));
};

async function device(c: Computer): Promise<string | null> {
  const rows = await (await c.page.db.db()).select<{ v: string }>("SELECT v FROM _sync_state WHERE k = 'device'");
  return rows[0]?.v ?? null;
}

// The profile's database as a backup holds it.
function backUp(c: Computer): string {
  const file = join(newFolder(), 'backup.db');
  const handle = new BetterSqlite(c.page.dbFile);
  try {
    handle.exec(`VACUUM INTO '${file}'`);
  } finally {
    handle.close();
  }
  return file;
}

// The backup swapped in for the profile's database, and the app started again on it.
async function restored(c: Computer, name: string, backup: string): Promise<Computer> {
  c.page.close();
  for (const end of ['-wal', '-shm']) rmSync(c.page.dbFile + end, { force: true });
  copyFileSync(backup, c.page.dbFile);
  return computer(name, { dir: c.page.configDir });
}

// A copy restored as the Backups page restores it (an undo copy first, the database closed, the
// swap), then the app started again on it, with the computer's name and key.
async function restoredThroughApp(c: Computer, name: string, copy: string): Promise<Computer> {
  await c.backup.restoreBackup(copy);
  expect(c.page.transport.updater.restarts).toBe(1);
  c.page.close();
  return computer(name, { dir: c.page.configDir });
}

function storedSettings(c: Computer): Record<string, string> {
  const file = new BetterSqlite(c.page.dbFile, { readonly: true });
  try {
    const rows = file.prepare('SELECT key, value FROM settings').all() as { key: string; value: string }[];
    return Object.fromEntries(rows.map((r) => [r.key, r.value]));
  } finally {
    file.close();
  }
}

// The window events a pass fires, in order, each with its detail when it has one.
function windowEvents(): string[] {
  const seen: string[] = [];
  const target = new EventTarget();
  const dispatch = target.dispatchEvent.bind(target);
  target.dispatchEvent = (e: Event) => {
    const detail = (e as CustomEvent).detail as unknown;
    seen.push(detail === undefined || detail === null ? e.type : `${e.type} ${String(detail)}`);
    return dispatch(e);
  };
  vi.stubGlobal('window', target);
  return seen;
}

beforeEach(() => {
  computers = [];
  cloud = newFolder();
  backups = newFolder();
});

afterEach(() => {
  vi.unstubAllGlobals();
  for (const c of computers) c.page.close();
  removeFolders();
});

describe('a pass', () => {
  it.each([
    { name: 'sync off', patch: { syncEnabled: false, syncFolder: '/somewhere' } },
    { name: 'sync on without a folder', patch: { syncEnabled: true, syncFolder: '' } },
  ])('answers null and changes no setting with $name', async ({ patch }) => {
    const a = await computer('Studio');
    await a.page.settings.saveSettings(patch);
    const before = storedSettings(a);
    expect(await a.runs.runSync()).toBeNull();
    expect(storedSettings(a)).toEqual(before);
    expect(a.calls).toEqual([]);
  });

  it('makes the first computer main, and a second one joins as another', async () => {
    const a = await turnedOn('Studio');
    const idA = await device(a);
    expect(readJson('main.json')).toMatchObject({ id: idA, name: 'Studio' });
    expect(await a.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncFolder: cloud, syncMain: true, syncError: '' });
    expect((await a.page.settings.loadSettings()).syncLast).toMatch(/^\d{4}-\d\d-\d\dT.*Z$/);

    const b = await turnedOn('Laptop');
    expect(await b.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncMain: false });
    expect(readJson('main.json').id).toBe(idA);
    expect(b.page.settings.runsBackgroundJobs(await b.page.settings.loadSettings())).toBe(false);
  });

  it('shares a running pass between its callers', async () => {
    const a = await turnedOn('Studio');
    const names = a.calls.length;
    const [first, second] = await Promise.all([a.runs.runSync(), a.runs.runSync()]);
    expect(second).toBe(first);
    // One pass: one meta.json written.
    expect(a.calls.slice(names).filter((n) => n === 'sync_computer_name')).toHaveLength(1);
    // A call after it ends starts a pass of its own.
    expect(await a.runs.runSync()).not.toBe(first);
  });

  it('reloads the settings and announces itself only when it applied something', async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    await a.runs.runSync();
    const events = windowEvents();

    // A row written behind the cache shows only after a reload.
    await (await a.page.db.db()).execute(`INSERT OR REPLACE INTO settings (key, value) VALUES ('backupError', '"behind"')`);
    const quiet = await a.runs.runSync();
    expect(quiet?.applied).toBe(0);
    expect(events).toEqual([]);
    expect((await a.page.settings.loadSettings()).backupError).toBe('');

    await b.page.settings.saveSettings({ dailySendCap: 12 });
    await b.runs.runSync();
    const busy = await a.runs.runSync();
    expect(busy?.applied).toBeGreaterThan(0);
    expect(events).toEqual(['app:counts-changed', 'app:synced']);
    expect(await a.page.settings.loadSettings()).toMatchObject({ dailySendCap: 12, backupError: 'behind' });
  });

  it('tells the screens that reload on their own events what it changed', async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    await a.runs.runSync();
    const events = windowEvents();
    const at = '2026-01-01T00:00:00.000Z';
    const db = await b.page.db.db();
    await db.execute("INSERT INTO session_types (id, name, slug, created_at) VALUES ('t1', 'Call', 'call', $1)", [at]);
    await db.execute("INSERT INTO bookings (id, session_type_id, start, end, created_at) VALUES ('b1', 't1', $1, $1, $1)", [at]);
    await db.execute("INSERT INTO project_briefs (project_id, data, submitted_at) VALUES ('p1', '{}', $1), ('p2', '{}', $1)", [at]);
    await b.runs.runSync();
    await a.runs.runSync();
    expect(events).toEqual([
      'app:counts-changed',
      'studio:session-types-changed',
      'studio:bookings-changed',
      'work:brief-changed p1',
      'work:brief-changed p2',
      'app:synced',
    ]);
  });

  it.each([
    { name: 'one entry', count: 1, text: /^1 item couldn't be applied \(leads: .+\)$/ },
    { name: 'two entries', count: 2, text: /^2 items couldn't be applied \(leads: .+\)$/ },
  ])("sums up entries that couldn't be applied: $name", async ({ count, text }) => {
    const a = await turnedOn('Studio');
    // Entries whose row key isn't their own fail.
    const entries = Array.from({ length: count }, (_, i) => ({
      t: 'leads',
      pk: `lead${i}`,
      ts: '2030-01-01T00:00:00.000Z',
      dev: 'zzzzzzzzzzzz',
      row: { id: `other${i}`, name: 'Crooked' },
    }));
    writeJson('devices/zzzzzzzzzzzz/snapshot.json', { v: 1, dev: 'zzzzzzzzzzzz', n: 1, entries });
    const result = await a.runs.runSync();
    expect(result?.failed).toBe(count);
    expect((await a.page.settings.loadSettings()).syncError).toMatch(text);

    await a.runs.runSync();
    expect((await a.page.settings.loadSettings()).syncError).toBe('');
  });

  it('keeps the failure of a pass in syncError and passes it on', async () => {
    const b = await computer('Laptop', { failing: { sync_write: "Couldn't write it: disk full" } });
    await b.page.settings.saveSettings({ syncEnabled: true, syncFolder: cloud });
    await expect(b.runs.runSync()).rejects.toBe("Couldn't write it: disk full");
    expect(await b.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncError: "Couldn't write it: disk full" });
  });
});

describe('turning sync on and off', () => {
  it('makes the folder it is turned on through', async () => {
    const a = await computer('Studio');
    const folder = join(cloud, 'Dropbox', 'VISTREL Sync');
    await a.runs.enableSync(`${folder}/`);
    expect(readJson('Dropbox/VISTREL Sync/main.json').id).toBe(await device(a));
    expect(await a.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncFolder: folder, syncMain: true, syncError: '' });
  });

  it('turns sync back off when the first pass fails, so a lone computer keeps its jobs', async () => {
    const a = await computer('Studio', { failing: { sync_list: "Couldn't read the folder" } });
    await expect(a.runs.enableSync(cloud)).rejects.toBe("Couldn't read the folder");
    const s = await a.page.settings.loadSettings();
    expect(s).toMatchObject({ syncEnabled: false, syncMain: true, syncError: '' });
    expect(a.page.settings.runsBackgroundJobs(s)).toBe(true);
  });

  it('runs every job again once off, and keeps recording edits for when it is back on', async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    await b.runs.disableSync();
    const s = await b.page.settings.loadSettings();
    expect(s).toMatchObject({ syncEnabled: false, syncMain: true, syncError: '' });
    expect(b.page.settings.runsBackgroundJobs(s)).toBe(true);

    // Made while off, it reaches the other computer once sync is back on.
    await b.page.settings.saveSettings({ dailySendCap: 17 });
    expect(await b.runs.runSync()).toBeNull();
    await b.runs.enableSync(cloud);
    expect(await b.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncMain: false });
    await a.runs.runSync();
    expect((await a.page.settings.loadSettings()).dailySendCap).toBe(17);
  });
});

describe('a computer joining', () => {
  // Turns sync on with a device id of one repeated letter: "aaaa…" sorts after "9999…".
  async function joined(c: Computer, letter: 0 | 31): Promise<void> {
    const ids = vi.spyOn(crypto, 'getRandomValues').mockImplementation((a: ArrayBufferView) => {
      if (a instanceof Uint8Array) a.fill(letter);
      return a;
    });
    try {
      await c.runs.enableSync(cloud);
    } finally {
      ids.mockRestore();
    }
  }

  it.each([
    { name: "the studio's device id the greater", studio: 0, laptop: 31 },
    { name: "the laptop's device id the greater", studio: 31, laptop: 0 },
  ] as const)("keeps the studio's look over a new computer's first-run seed, and the new computer's own later settings: $name", async (ids) => {
    const studio = await computer('Studio');
    const look = { brandColor: '#aa0000', snapshotAccent: '#0000aa', theme: { accent: '#aa0000', font: 'serif' } };
    await studio.page.settings.saveSettings({ ...look, dailySendCap: 40 });
    await joined(studio, ids.studio);

    const laptop = await computer('Laptop');
    // The first start seeds the black-and-white look; the photographer then sets a cap here.
    expect(await laptop.page.settings.loadSettings()).toMatchObject({ brandColor: '#000000' });
    await new Promise((r) => setTimeout(r, 5));
    await laptop.page.settings.saveSettings({ dailySendCap: 12 });
    await joined(laptop, ids.laptop);
    for (const c of [studio, laptop, studio, laptop]) await c.runs.runSync();

    for (const c of [studio, laptop]) {
      expect(await c.page.settings.loadSettings()).toMatchObject({ ...look, dailySendCap: 12 });
    }
  });
});

describe('the main computer', () => {
  it("can't be claimed before a pass ran here", async () => {
    const a = await computer('Studio');
    await a.page.settings.saveSettings({ syncEnabled: true, syncFolder: cloud });
    await expect(a.runs.makeMainComputer()).rejects.toThrow("Sync hasn't run on this computer yet.");
  });

  it('moves to the computer that claims it; the old one learns at its next pass', async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    await b.runs.makeMainComputer();
    expect(readJson('main.json')).toMatchObject({ id: await device(b), name: 'Laptop' });
    expect((await b.page.settings.loadSettings()).syncMain).toBe(true);
    expect((await a.page.settings.loadSettings()).syncMain).toBe(true);
    await a.runs.runSync();
    expect((await a.page.settings.loadSettings()).syncMain).toBe(false);
    await b.runs.runSync();
    expect((await b.page.settings.loadSettings()).syncMain).toBe(true);
  });

  it('stops the jobs of the old main computer at once when another claims it, before its next pass', async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    await b.runs.makeMainComputer();
    // Its pass hasn't run: the stored role is stale, "main.json" is not.
    expect((await a.page.settings.loadSettings()).syncMain).toBe(true);
    expect(await a.runs.isMainComputer()).toBe(false);
    expect(await b.runs.isMainComputer()).toBe(true);
  });

  it.each([
    { name: 'sync off', settings: { syncEnabled: false, syncMain: false }, main: [true, true] },
    { name: 'sync on without a folder', settings: { syncFolder: '' }, main: [true, false] },
    { name: 'main.json missing', file: null, main: [true, false] },
    { name: 'main.json not JSON', file: '{"id":', main: [true, false] },
    { name: 'the folder gone', folder: 'gone', main: [true, false] },
    { name: 'main.json unreadable', failing: { sync_read: "Couldn't read main.json: bad UTF-8" }, main: [true, false] },
  ])('keeps the role of the last pass when main.json names none: $name', async ({ settings, file, folder, failing, main }) => {
    // Read when a command is called: failures can be added once sync is on.
    const failures = [{}, {}] as Record<string, string>[];
    const a = await turnedOn('Studio', { failing: failures[0] });
    const b = await turnedOn('Laptop', { failing: failures[1] });
    if (file === null) rmSync(join(cloud, 'main.json'));
    else if (file !== undefined) writeJson('main.json', file);
    for (const [i, c] of [a, b].entries()) {
      if (folder) await c.page.settings.saveSettings({ syncFolder: join(cloud, folder) });
      if (settings) await c.page.settings.saveSettings(settings);
      Object.assign(failures[i] as object, failing);
    }
    expect([await a.runs.isMainComputer(), await b.runs.isMainComputer()]).toEqual(main);
  });

  it('stays with this database when it becomes a new device (a moved or restored profile)', async () => {
    const a = await turnedOn('Studio');
    const old = await device(a);
    a.page.close();
    const moved = await computer('Studio', { dir: a.page.configDir, key: 'New desk' });
    await moved.runs.runSync();
    const now = await device(moved);
    expect(now).not.toBe(old);
    expect(readJson('main.json').id).toBe(now);
    expect((await moved.page.settings.loadSettings()).syncMain).toBe(true);
    const prev = await (await moved.page.db.db()).select("SELECT v FROM _sync_state WHERE k = 'prev'");
    expect(prev).toEqual([]);
  });

  it('stays here when a restore is undone by restoring the copy made before it', async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    const old = backUp(a);
    await a.runs.runSync();
    const before = backUp(a); // the restore's safety copy
    const r = await restored(a, 'Studio', old);
    await r.runs.runSync();
    expect(readJson('main.json').id).toBe(await device(r));

    const u = await restored(r, 'Studio', before);
    await u.runs.runSync();
    await b.runs.runSync();
    expect(readJson('main.json')).toMatchObject({ id: await device(u), name: 'Studio' });
    expect((await u.page.settings.loadSettings()).syncMain).toBe(true);
    expect((await b.page.settings.loadSettings()).syncMain).toBe(false);
    // The database the undo set aside is listed no more.
    expect((await b.runs.listSyncDevices()).map((d) => [d.name, d.main, d.me])).toEqual([
      ['Laptop', false, true],
      ['Studio', true, false],
    ]);
  });

  it.each([
    { name: 'one built-in rule deleted', deleted: ['rule-tpl-unlocked'] },
    { name: 'every rule deleted', deleted: null },
  ])('seeds the e-mail rules once for the business: $name stays deleted when another computer becomes main', async ({ deleted }) => {
    const a = await computer('Studio');
    const rulesA = await import('../work/mail/templates');
    await a.runs.enableSync(cloud);
    await rulesA.seedTemplates();
    const dbA = await a.page.db.db();
    if (deleted) for (const id of deleted) await rulesA.deleteAutomation(id);
    else await dbA.execute('DELETE FROM automations');
    const left = await dbA.select('SELECT id FROM automations ORDER BY id');
    await a.runs.runSync();

    const b = await computer('Laptop');
    const rulesB = await import('../work/mail/templates');
    await b.runs.enableSync(cloud);
    await b.runs.makeMainComputer();
    await rulesB.seedTemplates();
    const dbB = await b.page.db.db();
    expect(await dbB.select('SELECT id FROM automations ORDER BY id')).toEqual(left);
    await b.runs.runSync();
    await a.runs.runSync();
    expect(await dbA.select('SELECT id FROM automations ORDER BY id')).toEqual(left);
  });

  it('replaces a main.json that is not JSON', async () => {
    writeJson('main.json', '{"id": ');
    const a = await turnedOn('Studio');
    expect(readJson('main.json').id).toBe(await device(a));
  });

  it("is never claimed by a pass whose folder isn't there, and edits made meanwhile stay on both", async () => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    const [dbA, dbB] = [await a.page.db.db(), await b.page.db.db()];
    await dbA.execute("INSERT INTO leads (id, name, created_at, updated_at) VALUES ('l1', 'first', $1, $1)", ['2026-12-01T10:00:00.000Z']);
    await a.runs.runSync();
    await b.runs.runSync();
    const idB = await device(b);

    // The laptop's cloud app stops; the studio goes on editing.
    renameSync(cloud, `${cloud} (away)`);
    await expect(b.runs.runSync()).rejects.toBe(folderGoneText(cloud));
    expect(existsSync(cloud)).toBe(false);
    expect(await b.page.settings.loadSettings()).toMatchObject({ syncMain: false, syncError: folderGoneText(cloud) });
    await dbA.execute("UPDATE leads SET name = 'edited in the studio' WHERE id = 'l1'");
    // Back in place of anything made there meanwhile.
    rmSync(cloud, { recursive: true, force: true });
    renameSync(`${cloud} (away)`, cloud);

    for (const c of [a, b, a]) await c.runs.runSync();
    expect(readJson('main.json').id).toBe(await device(a));
    expect(await device(b)).toBe(idB);
    expect(await a.page.settings.loadSettings()).toMatchObject({ syncMain: true, syncError: '' });
    expect(await b.page.settings.loadSettings()).toMatchObject({ syncMain: false, syncError: '' });
    for (const handle of [dbA, dbB]) {
      expect(await handle.select('SELECT id, name FROM leads')).toEqual([{ id: 'l1', name: 'edited in the studio' }]);
    }
  });

  it("isn't claimed by a pass that can't read main.json", async () => {
    const a = await turnedOn('Studio');
    const failing: Record<string, string> = {};
    const b = await turnedOn('Laptop', { failing });
    const unreadable = "Couldn't read main.json: Input/output error";
    failing['sync_read main.json'] = unreadable;
    await expect(b.runs.runSync()).rejects.toBe(unreadable);
    expect(readJson('main.json').id).toBe(await device(a));
    expect(await b.page.settings.loadSettings()).toMatchObject({ syncMain: false, syncError: unreadable });
  });
});

describe('a restore on a computer that syncs', () => {
  // Which computer passes first after the restore.
  const orders = [
    { name: 'the restored computer first', restoredFirst: true },
    { name: 'the other computer first', restoredFirst: false },
  ];
  const passes = async (r: Computer, other: Computer, restoredFirst: boolean) => {
    for (const c of restoredFirst ? [r, other, r] : [other, r, other, r]) await c.runs.runSync();
  };

  it.each(orders)('keeps the main computer main after it restores a copy the other computer made: $name', async ({ restoredFirst }) => {
    const a = await turnedOn('Studio');
    const b = await turnedOn('Laptop');
    const theirs = await b.backup.backUpNow();
    await a.runs.runSync();
    expect(theirs).toMatch(/\(Laptop\)\.db$/);

    const r = await restoredThroughApp(a, 'Studio', theirs);
    expect(await r.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncFolder: cloud, syncMain: true });
    await passes(r, b, restoredFirst);
    expect(readJson('main.json')).toMatchObject({ id: await device(r), name: 'Studio' });
    expect([await r.runs.isMainComputer(), await b.runs.isMainComputer()]).toEqual([true, false]);
    expect((await r.page.settings.loadSettings()).syncMain).toBe(true);
    expect((await b.page.settings.loadSettings()).syncMain).toBe(false);
    // The laptop goes on as itself; the studio's former id is listed no more.
    expect((await b.runs.listSyncDevices()).map((d) => [d.name, d.main, d.me]).sort()).toEqual([
      ['Laptop', false, true],
      ['Studio', true, false],
    ]);
  });

  it.each(orders)('keeps sync on and the main role after a restore of a backup from before sync was on: $name', async ({ restoredFirst }) => {
    const a = await computer('Studio');
    await a.page.settings.saveSettings({ dailySendCap: 20 });
    const early = await a.backup.backUpNow();
    await a.runs.enableSync(cloud);
    const b = await turnedOn('Laptop');

    const r = await restoredThroughApp(a, 'Studio', early);
    const s = await r.page.settings.loadSettings();
    expect(s).toMatchObject({ syncEnabled: true, syncFolder: cloud, syncMain: true, dailySendCap: 20 });
    expect(r.page.settings.runsBackgroundJobs(s)).toBe(true);
    await passes(r, b, restoredFirst);
    expect(readJson('main.json').id).toBe(await device(r));
    expect([await r.runs.isMainComputer(), await b.runs.isMainComputer()]).toEqual([true, false]);
    // Its edits go on syncing.
    await r.page.settings.saveSettings({ dailySendCap: 25 });
    await r.runs.runSync();
    await b.runs.runSync();
    expect((await b.page.settings.loadSettings()).dailySendCap).toBe(25);
  });
});

describe('readMainComputer', () => {
  const folderWith = (read: () => Promise<string | null>): SyncFolder => ({
    list: async () => [],
    read,
    write: async () => undefined,
    remove: async () => undefined,
  });

  it.each([
    { name: 'missing', read: async () => null },
    { name: 'unreadable', read: () => Promise.reject("Couldn't read main.json: bad UTF-8") },
    { name: 'not JSON', read: async () => '{"id":' },
    { name: 'a list', read: async () => '["abc"]' },
    { name: 'null', read: async () => 'null' },
    { name: 'an id that is no text', read: async () => '{"id":12}' },
  ])('answers null when the file is $name', async ({ read }) => {
    const { readMainComputer } = await import('./syncRuns');
    expect(await readMainComputer(folderWith(read))).toBeNull();
  });

  it('answers the named device, with missing texts empty', async () => {
    const { readMainComputer } = await import('./syncRuns');
    expect(await readMainComputer(folderWith(async () => '{"id":"abc","name":"Studio","at":"2026-01-02T03:04:05.000Z"}'))).toEqual({
      id: 'abc',
      name: 'Studio',
      at: '2026-01-02T03:04:05.000Z',
    });
    expect(await readMainComputer(folderWith(async () => '{"id":"abc","name":7}'))).toEqual({ id: 'abc', name: '', at: '' });
  });
});

describe('listSyncDevices', () => {
  it('answers an empty list without a folder', async () => {
    const a = await computer('Studio');
    expect(await a.runs.listSyncDevices()).toEqual([]);
    expect(a.calls).toEqual([]);
  });

  it('lists the readable devices, latest seen first, marking the main one and this one', async () => {
    const a = await turnedOn('Studio');
    const me = (await device(a)) as string;
    const seenHere = readJson(`devices/${me}/meta.json`).seen as string;
    writeJson('devices/older/meta.json', { id: 'older', name: 'Old laptop', seen: '2020-05-01T10:00:00.000Z', app: '1.0.0', snap: 0 });
    writeJson('devices/newer/meta.json', { id: 'newer', name: 'Desk', seen: '2999-01-01T00:00:00.000Z', app: '1.0.0', snap: 0 });
    writeJson('devices/broken/meta.json', '{"name":');
    writeJson('devices/listy/meta.json', '[1]');
    mkdirSync(join(cloud, 'devices/empty'), { recursive: true });
    writeJson('main.json', { id: 'older', name: 'Old laptop', at: '2020-05-01T10:00:00.000Z' });

    expect(await a.runs.listSyncDevices()).toEqual([
      { id: 'newer', name: 'Desk', seen: '2999-01-01T00:00:00.000Z', main: false, me: false },
      { id: me, name: 'Studio', seen: seenHere, main: false, me: true },
      { id: 'older', name: 'Old laptop', seen: '2020-05-01T10:00:00.000Z', main: true, me: false },
    ]);
  });

  it('lists the folder with no device marked as this one before any pass here', async () => {
    const a = await computer('Studio');
    await a.page.settings.saveSettings({ syncFolder: cloud });
    writeJson('devices/desk/meta.json', { id: 'desk', name: 'Desk', seen: '2026-01-01T00:00:00.000Z' });
    expect(await a.runs.listSyncDevices()).toEqual([
      { id: 'desk', name: 'Desk', seen: '2026-01-01T00:00:00.000Z', main: false, me: false },
    ]);
  });
});
