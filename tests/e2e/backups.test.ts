// Backups, restore and export in the real window: "Back up now" into the folder set on the page,
// a restore by two clicks that restarts the app on that copy with a safety copy beside it, the
// Leads screen's four spreadsheets in Downloads, and the app killed while it copies 1 GB.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, statSync, statfsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, expect, it } from 'vitest';
import { appScripts } from './bundle';
import {
  ELEMENT,
  type ProfileWindow,
  attachRelaunched,
  checkFile,
  configDir,
  leadNames,
  openProfile,
  openSettings,
  removeProfile,
  retype,
  seedProfile,
  sqliteRows,
} from './profile';
import { appPid, processRunning, until } from './webdriver';

const LEADS = ['Harbor Bakery', 'Juniper Florist'];
// The minute it was made and the computer that made it.
const BACKUP_NAME = /^VISTREL backup \d{4}-\d{2}-\d{2} \d{4} \(.+\)( \d+)?\.db$/;

let home = '';
const windows: ProfileWindow[] = [];

afterEach(async () => {
  for (const w of windows.splice(0)) await w.close().catch(() => {});
  if (home) await removeProfile(home);
  home = '';
});

async function open(): Promise<ProfileWindow> {
  const w = await openProfile(home);
  windows.push(w);
  return w;
}

// A local time as a backup's name holds it.
function minuteName(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}${two(d.getMinutes())}`;
}

// The files of a folder that carry a backup's final name, by name; a missing folder has none.
const backups = (folder: string) => {
  try {
    return readdirSync(folder).filter((n) => BACKUP_NAME.test(n)).sort();
  } catch {
    return [];
  }
};

// The bytes of a folder's files (those `keep` passes); a missing folder holds none.
function bytesIn(dir: string, keep: (name: string) => boolean = () => true): number {
  let names: string[];
  try {
    names = readdirSync(dir).filter(keep);
  } catch {
    return 0;
  }
  return names.reduce((sum, n) => {
    try {
      return sum + statSync(join(dir, n)).size;
    } catch {
      return sum; // gone meanwhile
    }
  }, 0);
}

const leadsIn = (file: string) => sqliteRows<{ name: string }>(file, 'SELECT name FROM leads ORDER BY name').map((r) => r.name);

async function backUpNow(w: ProfileWindow, ms = 60_000) {
  await w.page.click('.settings-card button', 'Back up now');
  expect(await w.toasts('Backed up.', ms)).toContain('Backed up.');
}

it('backs up now into the folder set on the page, then restores that copy by two clicks and restarts on it', async () => {
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-backups-'));
  const folder = join(home, 'cloud', 'Studio Backups');
  await seedProfile(home, LEADS);
  let w = await open();

  // ---- Settings → Backups: the folder typed and saved, then "Back up now" ----
  await openSettings(w, 'Backups');
  await w.page.waitFor('the empty status', async () => (await w.page.textOf('.settings-card')).join(' ').includes('No backups yet.'));
  await retype(w, 'Save backups in', folder);
  await w.page.click('.settings-card button', 'Save');
  expect(await w.toasts('Saved.')).toContain('Saved.');
  const before = new Date();
  await backUpNow(w);
  const after = new Date();
  const [first, ...others] = backups(folder);
  expect(others).toEqual([]);
  expect([minuteName(before), minuteName(after)].map((m) => `VISTREL backup ${m} (`)).toContain(first?.slice(0, 'VISTREL backup YYYY-MM-DD HHMM ('.length));
  const copy = join(folder, first!);
  expect(checkFile(copy, 'quick_check')).toBe('ok');
  expect(leadsIn(copy)).toEqual(LEADS);
  await w.page.waitFor('the status line', async () => (await w.page.textOf('.settings-card')).join(' ').includes('Last backup: '));

  // ---- a lead added after the copy ----
  const { run } = await appScripts(w.session, 'bk');
  await run(
    `await (await bk.db()).execute(
       "INSERT INTO leads (id, place_id, name, created_at, updated_at) VALUES ('added', 'added-place', 'Added Later Studio', $1, $1)",
       [new Date().toISOString()]);`,
  );
  expect(await leadNames(w)).toEqual([...LEADS, 'Added Later Studio'].sort());

  // ---- Restore: the row's button asks once, the second click swaps the copy in ----
  await openSettings(w, 'Backups');
  await w.page.click('.settings-card button', 'Restore');
  await w.page.click('.settings-card button', 'Replace everything with this copy?');
  const pid = appPid(home);
  w = await attachRelaunched(home, windows.pop()!);
  windows.push(w);
  // The same process, started again in place on the restored database.
  expect(appPid(home)).toBe(pid);
  expect(await leadNames(w)).toEqual(LEADS);

  // The restored copy is still there, and beside it the safety copy of what was live, under a
  // name of its own even within the same minute.
  const now = backups(folder);
  expect(now).toHaveLength(2);
  expect(now).toContain(first);
  expect(leadsIn(copy)).toEqual(LEADS);
  const safety = join(folder, now.find((n) => n !== first)!);
  expect(checkFile(safety, 'quick_check')).toBe('ok');
  expect(leadsIn(safety)).toEqual([...LEADS, 'Added Later Studio'].sort());
  expect(checkFile(join(configDir(home), 'vistrel.db'), 'integrity_check')).toBe('ok');

  // The page after the restart lists both copies, each with its Restore button.
  await openSettings(w, 'Backups');
  await w.page.waitFor('both copies listed', async () =>
    (await w.page.textOf('.settings-card button')).filter((t) => t === 'Restore').length === 2,
  );
}, 180_000);

it("writes the Leads screen's four spreadsheets into a new folder in Downloads", async () => {
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-export-'));
  await seedProfile(home, [...LEADS, '=HYPERLINK("http://x.test") Photo']);
  const w = await open();
  await w.page.click('nav.side button', 'Leads');
  const button = await w.page.find('main button', 'Export');
  expect(await w.session.execute('return arguments[0].title', { [ELEMENT]: button })).toBe(
    'Leads, sends, replies and your do-not-contact list as spreadsheets in Downloads',
  );
  await w.session.click(button);
  expect(await w.toasts('Exported to your Downloads folder.')).toContain('Exported to your Downloads folder.');

  const downloads = join(home, 'Downloads');
  const made = readdirSync(downloads);
  expect(made).toHaveLength(1);
  expect(made[0]).toMatch(/^VISTREL export \d{4}-\d{2}-\d{2} at \d{4}$/);
  const folder = join(downloads, made[0]!);
  expect(readdirSync(folder).sort()).toEqual(['do-not-contact.csv', 'leads.csv', 'replies.csv', 'sends.csv']);
  const leads = readFileSync(join(folder, 'leads.csv'), 'utf8');
  const lines = leads.split('\r\n');
  expect(lines[0]).toBe(
    '\uFEFFBusiness,Status,Score,Stage,Industry,Address,Miles from home,Phone,Email,Contact,Email source,Website,' +
      'Social links,Signals and gaps,Snapshot,Snapshot views,Notes,Added,Sent',
  );
  expect(lines).toHaveLength(4);
  expect(leads.endsWith('\n')).toBe(false);
  for (const name of LEADS) expect(lines.some((l) => l.startsWith(`${name},`))).toBe(true);
  // A name from outside never reaches a spreadsheet as a formula.
  expect(lines.some((l) => l.startsWith(`"'=HYPERLINK(""http://x.test"") Photo",`))).toBe(true);
  for (const [file, header] of [
    ['sends.csv', 'Sent,Business,To,Subject'],
    ['replies.csv', 'Received,Business,From,Type,Summary,Answered'],
    ['do-not-contact.csv', 'Value,Type,Reason,Added'],
  ]) {
    expect(readFileSync(join(folder, file!), 'utf8')).toBe(`\uFEFF${header}`);
  }
}, 120_000);

// Room for the database, its copy and the copy after the restart, with some to spare.
const roomy = statfsSync(tmpdir()).bavail * statfsSync(tmpdir()).bsize >= 4 * 2 ** 30;

it.skipIf(!roomy)('keeps the database whole and no cut-off copy when the app is killed while backing up 1 GB', async () => {
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-backup-kill-'));
  const folder = join(home, 'Backups');
  await seedProfile(home, LEADS, { backupFolder: folder });
  const db = join(configDir(home), 'vistrel.db');
  // 1 GB in a table the app never reads, written without the WAL (the app turns it back on).
  execFileSync('sqlite3', [
    db,
    `PRAGMA journal_mode=DELETE; CREATE TABLE ballast(b BLOB);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024)
     INSERT INTO ballast SELECT randomblob(1048576) FROM n;`,
  ]);
  expect(statSync(db).size).toBeGreaterThan(2 ** 30);

  let w = await open();
  await openSettings(w, 'Backups');
  const pid = appPid(home);
  // Killed once a copy is under way: the files beside the database and in the folder have grown.
  const live = new Set(['vistrel.db', 'vistrel.db-wal', 'vistrel.db-shm']);
  const sizes = () => bytesIn(configDir(home), (n) => !live.has(n)) + bytesIn(folder);
  const start = sizes();
  await w.page.click('.settings-card button', 'Back up now');
  await until('the copy under way', async () => sizes() - start > 64 * 2 ** 20, 60_000);
  process.kill(pid, 'SIGKILL');
  await until('the app to end', async () => !processRunning(pid), 10_000);
  await windows.pop()!.close();
  // The kill came before the copy was stored (that takes seconds): no cut-off file has a final name.
  expect(backups(folder)).toEqual([]);

  expect(checkFile(db, 'integrity_check')).toBe('ok');
  expect(sqliteRows(db, 'SELECT count(*) AS n FROM ballast')).toEqual([{ n: 1024 }]);
  expect(leadsIn(db)).toEqual(LEADS);

  // ---- the next window on the profile backs up fine ----
  w = await open();
  await openSettings(w, 'Backups');
  await backUpNow(w, 150_000);
  const stored = backups(folder);
  expect(stored).toHaveLength(1);
  const newest = join(folder, stored[0]!);
  expect(checkFile(newest, 'quick_check')).toBe('ok');
  expect(sqliteRows(newest, 'SELECT count(*) AS n FROM ballast')).toEqual([{ n: 1024 }]);
}, 300_000);
