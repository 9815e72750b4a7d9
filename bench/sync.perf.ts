// The sync engine carrying 10,000 changes from one profile to another: 10,000 leads added on A
// since its last pass; A's pass writes them out (export) and B's pass reads them in (apply), both
// with `syncOnce` on the Node transport (real SQLite behind the JSON wire) over a shared folder on
// disk. The peer, same run: copying the same files into a folder, then the sqlite3 shell upserting
// their rows into a copy of B's database with json_each over the segment, in one transaction.

import { copyFileSync, cpSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterAll, expect, it } from 'vitest';
import { type SyncResult, syncOnce } from '../front/backup/syncEngine';
import type { Db } from '../front/core/data/db';
import { newFolder, openPage, removeFolders } from '../tests/js/page';
import { fsFolder } from '../tests/js/syncDevices';
import { copyOf } from './database';
import { cpusAndLoad, median, ms1, report } from './figures';
import { SQLITE3, commandLauncher, toolVersion } from './launcher';

const CHANGES = 10_000;
const RUNS = 5;
const GOAL = 5;
const AT = '2026-12-14T09:00:00.000Z';

afterAll(() => {
  launcher.stop();
  removeFolders();
});

const ids = { a: 0, b: 0 };
const pass = (db: Db, root: string, who: 'a' | 'b'): Promise<SyncResult> =>
  syncOnce({
    db,
    folder: fsFolder(root),
    deviceName: `Profile ${who}`,
    machineKey: `bench-${who}`,
    appVersion: '1.0.0',
    uid: () => `${who}bench${String(++ids[who]).padStart(6, '0')}`,
  });

// A and B after a first pass each on an empty folder, then A's 10,000 new leads (recorded by its
// triggers, as the page's inserts would be).
async function template(): Promise<{ dir: string; root: string }> {
  const dir = newFolder();
  const root = newFolder();
  const page = await openPage(dir);
  const a = await page.db.openDatabase('sqlite:a.db');
  const b = await page.db.openDatabase('sqlite:b.db');
  await pass(a, root, 'a');
  await pass(b, root, 'b');
  page.close();
  const c = new BetterSqlite(join(dir, 'a.db'));
  const insert = c.prepare(
    `INSERT INTO leads (id, place_id, name, address, lat, lng, phone, website, domain, rating, review_count, types,
       industry, status, score, tags, notes, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'bakery', 'new', ?, ?, ?, ?, ?)`,
  );
  c.transaction(() => {
    for (let i = 0; i < CHANGES; i++) {
      insert.run(
        `lead${String(i).padStart(6, '0')}`, `g:place${i}`, `Bakery ${i}`, `${i} Main St, Springfield, IL 62701`,
        39.78 + i / 1e5, -89.65 - i / 1e5, `(217) 555-${String(i % 10_000).padStart(4, '0')}`, `https://bakery${i}.example`,
        `bakery${i}.example`, 3.5 + (i % 15) / 10, i % 400, '["bakery","store"]', i % 100,
        JSON.stringify([{ group: 'industry', value: 'bakery' }]), `Found in search "bakeries" on day ${i % 30}.`, AT, AT,
      );
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
  const b2 = new BetterSqlite(join(dir, 'b.db'));
  b2.pragma('wal_checkpoint(TRUNCATE)');
  b2.close();
  return { dir, root };
}

interface Digest {
  leads: number;
  text: number;
  numbers: number;
}

function digestOf(file: string): Digest {
  const c = new BetterSqlite(file, { readonly: true });
  const d = c
    .prepare(
      `SELECT count(*) AS leads, sum(length(name) + length(address) + length(phone) + length(website) + length(tags) + length(notes)) AS text,
         round(sum(lat + lng + rating + review_count + score), 6) AS numbers FROM leads`,
    )
    .get() as Digest;
  c.close();
  return d;
}

// ---- ours ----

interface OursRun {
  ms: number;
  exportMs: number;
  applyMs: number;
  calls: number;
  digest: Digest;
  files: string[];
}

async function oursRun(t: { dir: string; root: string }): Promise<OursRun> {
  const dir = newFolder();
  const root = newFolder();
  for (const f of ['a.db', 'b.db']) copyFileSync(join(t.dir, f), join(dir, f));
  cpSync(t.root, root, { recursive: true });
  const page = await openPage(dir);
  // Both databases opened before the clock starts, as in the app, where passes run long after.
  const a = await page.db.openDatabase('sqlite:a.db');
  const b = await page.db.openDatabase('sqlite:b.db');
  let calls = 0;
  const invoke = page.transport.invoke.bind(page.transport);
  page.transport.invoke = (name, args) => {
    if (name.startsWith('plugin:sql|')) calls++;
    return invoke(name, args);
  };
  const t0 = performance.now();
  const out = await pass(a, root, 'a');
  const t1 = performance.now();
  const into = await pass(b, root, 'b');
  const t2 = performance.now();
  page.close();
  expect(out.exported).toBe(CHANGES);
  expect(into).toMatchObject({ applied: CHANGES, failed: 0 });
  const devA = join(root, 'devices', out.device);
  const files = readdirSync(devA)
    .filter((f) => f.startsWith('seg-'))
    .map((f) => join(devA, f));
  return { ms: t2 - t0, exportMs: t1 - t0, applyMs: t2 - t1, calls, digest: digestOf(join(dir, 'b.db')), files };
}

// ---- the peer ----

// cp and the shell are started, and timed, by a process of their own (launcher.ts says why).
const launcher = commandLauncher();

const COLUMNS = (file: string) => {
  const c = new BetterSqlite(file, { readonly: true });
  const names = (c.prepare("SELECT name FROM pragma_table_info('leads')").all() as { name: string }[]).map((r) => r.name);
  c.close();
  return names;
};

// Every row of the copied segments upserted by key, in one transaction.
function peerScript(folder: string, files: string[], columns: string[]): string {
  const cols = columns.join(', ');
  const picks = columns.map((c) => `json_extract(e.value, '$.row.${c}')`).join(', ');
  const sets = columns.filter((c) => c !== 'id').map((c) => `${c} = excluded.${c}`).join(', ');
  return [
    'BEGIN IMMEDIATE;',
    ...files.map(
      (f) =>
        `INSERT INTO leads (${cols}) SELECT ${picks} FROM json_each(readfile('${join(folder, f)}'), '$.entries') e ` +
        `WHERE true ON CONFLICT(id) DO UPDATE SET ${sets};`,
    ),
    'COMMIT;',
    '',
  ].join('\n');
}

interface PeerRun {
  ms: number;
  copyMs: number;
  applyMs: number;
  digest: Digest;
}

async function peerRun(t: { dir: string }, files: string[], columns: string[]): Promise<PeerRun> {
  const db = copyOf(join(t.dir, 'b.db'), 'peer.db');
  const into = newFolder();
  const script = join(dirname(db), 'apply.sql');
  writeFileSync(script, peerScript(into, files.map((f) => f.replace(/^.*\//, '')), columns));
  const [{ ms: copyMs }, { ms: applyMs }] = await launcher.run([
    { file: 'cp', args: [...files, into] },
    { file: SQLITE3, args: [db, `.read ${script}`], options: { stdio: ['ignore', 'ignore', 'inherit'] } },
  ]);
  return { ms: copyMs + applyMs, copyMs, applyMs, digest: digestOf(db) };
}

// ---- the figures ----

it(`carries ${CHANGES.toLocaleString('en-US')} changes from A to B within ${GOAL}× cp and sqlite3`, async () => {
  const t = await template();
  const columns = COLUMNS(join(t.dir, 'b.db'));

  // Warm-up of both: modules loaded and compiled, the launcher started, the programs cached.
  const warm = await oursRun(t);
  expect(warm.digest.leads).toBe(CHANGES);
  await peerRun(t, warm.files, columns);

  const ours: OursRun[] = [];
  const peer: PeerRun[] = [];
  // In turn, ours first on even runs: a busy machine drifts, and a pair shares its moment.
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      const p = await peerRun(t, warm.files, columns);
      ours.push(await oursRun(t));
      peer.push(p);
    } else {
      const o = await oursRun(t);
      ours.push(o);
      peer.push(await peerRun(t, o.files, columns));
    }
  }
  for (const [i, o] of ours.entries()) expect(o.digest).toEqual(peer[i]?.digest);

  const ratio = median(ours.map((o, i) => o.ms / (peer[i] as PeerRun).ms));
  const oursMs = median(ours.map((o) => o.ms));
  const p = median(peer.map((x) => x.ms));
  const segBytes = warm.files.reduce((n, f) => n + statSync(f).size, 0);

  const section = [
    '',
    '## Sync engine',
    '',
    `\`syncOnce\` on the Node transport (better-sqlite3 behind the JSON wire), two profiles on one shared folder on ` +
      `disk (\`node:fs\` in the place of the core's sync_* commands): ${CHANGES.toLocaleString('en-US')} leads added on A ` +
      `since its last pass (recorded by its triggers); A's pass writes them out as one segment ` +
      `(${(segBytes / 1e6).toFixed(2)} MB) and B's pass applies them (each entry checked against B's versions and ` +
      `pending changes in SQL, 400 to a call). The peer, same run: \`cp\` copying the same segment into a folder, then ` +
      `the sqlite3 shell ${SQLITE_VERSION} upserting its rows into a copy of B's database with \`json_each\` over the ` +
      `file (\`readfile\`), in one transaction; both processes started by a helper process, inside the peer's time. ` +
      `Each run on fresh copies of both databases and the folder, ours with its modules loaded and its databases opened ` +
      `before the clock starts; medians of ${RUNS} runs after a warm-up, the two in turn; the ratio is the median of ` +
      `each run's pair. Both end with the same rows (count and sums of text lengths and numbers compared).`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${CHANGES.toLocaleString('en-US')} changes, A to B (export and apply) | ≤ ${GOAL}× the peer | ${ms1(oursMs)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | cp + sqlite3: ${ms1(p)} |`,
    `| Of which: A's pass (export) | | ${ms1(median(ours.map((o) => o.exportMs)))} | | cp: ${ms1(median(peer.map((x) => x.copyMs)))} |`,
    `| Of which: B's pass (apply) | | ${ms1(median(ours.map((o) => o.applyMs)))} | | sqlite3: ${ms1(median(peer.map((x) => x.applyMs)))} |`,
    '',
    `- SQL calls of both passes: ${median(ours.map((o) => o.calls))}.`,
    `- Runs: ours ${ours.map((o) => ms1(o.ms)).join(', ')}; the peer ${peer.map((x) => ms1(x.ms)).join(', ')}. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});

const SQLITE_VERSION = toolVersion(SQLITE3, ['--version'], /^(\S+)/);
