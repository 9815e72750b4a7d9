// A backup restored on a computer that syncs: what it holds goes out as the newest edits, what
// the others made since it was taken stays, and both computers end with the same rows.

import { existsSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterEach, expect, it } from 'vitest';
import { newFolder, removeFolders } from '../../tests/js/page';
import { type Device, closeDevices, devicesPage, fsFolder, openDevice, quiesce } from '../../tests/js/syncDevices';
import { folderGoneText } from '../../tests/js/syncFolder';

afterEach(() => {
  closeDevices();
  removeFolders();
});

const T = '2026-12-01T10:00:00.000Z';
const HOUR = 3_600_000;

const addLead = (d: Device, id: string, name: string) =>
  d.run('INSERT INTO leads (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)', [id, name, T]);
const rename = (d: Device, id: string, name: string) => d.run('UPDATE leads SET name = $1 WHERE id = $2', [name, id]);
const leads = async (d: Device) =>
  Object.fromEntries((await d.db.select<{ id: string; name: string }>('SELECT id, name FROM leads')).map((r) => [r.id, r.name]));

// The database file as a backup holds it.
async function backUp(d: Device, name: string): Promise<string> {
  const dir = (await devicesPage()).configDir;
  new BetterSqlite(join(dir, d.file)).exec(`VACUUM INTO '${join(dir, name)}'`).close();
  return name;
}

// The backup swapped in on the computer that made `d`: the same machine, a new process.
const restore = (d: Device, file: string, name: string) =>
  openDevice(name, d.folder, { file, machineKey: d.machineKey });

async function expectSame(x: Device, y: Device): Promise<void> {
  expect(await y.dump()).toEqual(await x.dump());
  for (const d of [x, y]) expect(await d.db.select('SELECT 1 FROM _sync_changes')).toEqual([]);
}

it('sends what the backup holds as the newest edits and keeps what the other computer made since, also after it compacts', async () => {
  const folder = fsFolder(newFolder());
  const a = await openDevice('a', folder);
  // b's clock is an hour ahead: its edits since the backup still lose to the restore.
  const b = await openDevice('b', folder, { offset: HOUR });
  for (const [id, name] of [['l1', 'one'], ['l2', 'two'], ['l3', 'three'], ['l6', 'six']]) await addLead(a, id as string, name as string);
  // A gallery, merged column by column: its message edited before the backup and on b since.
  await a.run("INSERT INTO galleries (id, project_id, slug, title, created_at) VALUES ('g1', 'p1', 's', 'G', $1)", [T]);
  await quiesce([a, b]);
  await a.run("UPDATE galleries SET message = 'in the backup'");
  await quiesce([a, b]);
  const backup = await backUp(a, 'backup.db');

  await rename(a, 'l1', 'a, after the backup');
  await a.run("DELETE FROM leads WHERE id = 'l6'");
  await addLead(a, 'l4', 'made on a after the backup');
  await rename(b, 'l2', 'b, after the backup');
  await b.run("UPDATE galleries SET message = 'b, after the backup'");
  await b.run("DELETE FROM leads WHERE id = 'l3'");
  await addLead(b, 'l5', 'made on b after the backup');
  await quiesce([a, b]);

  const r = await restore(a, backup, 'r');
  const first = await r.pass();
  await quiesce([r, b]);
  await b.pass({ compactAfter: 1 });
  expect((await folder.list('devices/b00000000001')).filter((n) => n.startsWith('seg-'))).toEqual([]);
  await quiesce([r, b]);

  await expectSame(r, b);
  expect(await leads(b)).toEqual({
    // The backup's versions, whichever computer changed or deleted them since.
    l1: 'one',
    l2: 'two',
    l3: 'three',
    l6: 'six',
    // Rows the backup never saw stay.
    l4: 'made on a after the backup',
    l5: 'made on b after the backup',
  });
  expect(await b.db.select('SELECT message FROM galleries')).toEqual([{ message: 'in the backup' }]);
  // The database the backup replaced is listed as a computer no more.
  expect(first.others.map((o) => o.name)).toEqual(['Computer b']);
  expect((await b.pass()).others.map((o) => o.name)).toEqual(['Computer r']);
});

it('undoing the restore by restoring the copy made before it brings that back everywhere', async () => {
  const folder = fsFolder(newFolder());
  const a = await openDevice('a', folder);
  const b = await openDevice('b', folder);
  await addLead(a, 'l1', 'old');
  await quiesce([a, b]);
  const old = await backUp(a, 'old.db');
  await rename(a, 'l1', 'new');
  await quiesce([a, b]);
  const before = await backUp(a, 'before-restore.db'); // the restore's safety copy

  const r = await restore(a, old, 'r');
  await quiesce([r, b]);
  expect(await leads(b)).toEqual({ l1: 'old' });

  const u = await restore(r, before, 'u');
  await quiesce([u, b]);
  await expectSame(u, b);
  expect(await leads(b)).toEqual({ l1: 'new' });
});

it.each([
  { name: 'the undone computer first', undoneFirst: true },
  { name: 'the other computer first', undoneFirst: false },
])('keeps a gallery made between a restore and its undo at home on the undone computer: $name', async ({ undoneFirst }) => {
  const folder = fsFolder(newFolder());
  const a = await openDevice('a', folder);
  const b = await openDevice('b', folder);
  const gallery = (d: Device, id: string, home: string) =>
    d.run("INSERT INTO galleries (id, project_id, slug, title, created_at, home) VALUES ($1, 'p1', $1, 'G', $2, $3)", [id, T, home]);
  const { device: first } = await a.pass();
  await gallery(a, 'g-before', first);
  await quiesce([a, b]);
  const old = await backUp(a, 'old.db');
  await a.pass();
  const before = await backUp(a, 'before-restore.db'); // the restore's safety copy

  const r = await restore(a, old, 'r');
  const { device: restored } = await r.pass();
  await gallery(r, 'g-between', restored);
  await quiesce([r, b]);

  const u = await restore(r, before, 'u');
  await quiesce(undoneFirst ? [u, b] : [b, u]);
  const { device: undone } = await u.pass();
  expect([first, restored]).not.toContain(undone);
  for (const d of [u, b]) {
    expect(await d.db.select('SELECT id, home FROM galleries ORDER BY id')).toEqual([
      { id: 'g-before', home: undone },
      { id: 'g-between', home: undone },
    ]);
  }
  await expectSame(u, b);
});

it("fails a pass while the folder isn't there, so the other computer's edits stay once it is back", async () => {
  const root = join(newFolder(), 'Sync');
  mkdirSync(root);
  const folder = fsFolder(root);
  const a = await openDevice('a', folder);
  const b = await openDevice('b', folder);
  await addLead(a, 'l1', 'first');
  await quiesce([a, b]);
  const { device } = await b.pass();

  // b's cloud app stops: the folder is away while a goes on editing.
  renameSync(root, `${root} (away)`);
  await expect(b.pass()).rejects.toBe(folderGoneText(root));
  expect(existsSync(root)).toBe(false);
  await rename(a, 'l1', 'edited on a meanwhile');
  // Back in place of anything made there meanwhile.
  rmSync(root, { recursive: true, force: true });
  renameSync(`${root} (away)`, root);

  await quiesce([a, b]);
  expect((await b.pass()).device).toBe(device);
  await expectSame(a, b);
  for (const d of [a, b]) expect(await leads(d)).toEqual({ l1: 'edited on a meanwhile' });
});

it.each([
  { name: 'after writing its meta.json', marks: (written: string) => ['2000-01-01T00:00:00.000Z', written] },
  { name: 'before writing it', marks: (written: string) => [written, '2099-01-01T00:00:00.000Z'] },
])('takes a pass cut off $name for no restore', async ({ marks }) => {
  const folder = fsFolder(newFolder());
  const a = await openDevice('a', folder);
  const { device } = await a.pass();
  const written = JSON.parse((await folder.read(`devices/${device}/meta.json`)) as string).seen as string;
  const [seen, next] = marks(written);
  await a.db.execute("UPDATE _sync_state SET v = $1 WHERE k = 'seen'", [seen]);
  await a.db.execute("INSERT INTO _sync_state (k, v) VALUES ('seenNext', $1)", [next]);
  expect((await a.pass()).device).toBe(device);
  expect((await a.pass()).device).toBe(device);
});

it("keeps the galleries whose photos are on the restored computer at home there, on every computer", async () => {
  const folder = fsFolder(newFolder());
  const a = await openDevice('a', folder);
  const b = await openDevice('b', folder);
  const { device: before } = await a.pass();
  await a.run("INSERT INTO galleries (id, project_id, slug, title, created_at, home) VALUES ('g1', 'p1', 's', 'G', $1, $2)", [T, before]);
  await quiesce([a, b]);
  const backup = await backUp(a, 'backup.db');
  await a.pass();

  const r = await restore(a, backup, 'r');
  const { device: after } = await r.pass();
  await quiesce([r, b]);
  expect(after).not.toBe(before);
  for (const d of [r, b]) expect(await d.db.select('SELECT home FROM galleries')).toEqual([{ home: after }]);
  await expectSame(r, b);
});
