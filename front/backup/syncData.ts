// What the sync engine keeps in the database and in the shared folder: the four sync tables,
// their state keys, column lists, times and the folder's file names and formats. Every file in
// the folder is outside input (another computer, a cloud client, a person): it is parsed here
// and shaped before anything reaches SQL.

import type { Db } from '../core/data/db';

// Rows are entries' versions; times are UTC text with milliseconds and compare as text.
export const ZERO_TIME = '1970-01-01T00:00:00.000Z';
// Before every real time: the version of a row no one edited (a first-run seed), so that a value
// stored on any other computer beats it.
export const UNSET_TIME = '0000-01-01T00:00:00.000Z';
export const SQL_NOW = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
export const TIME_GLOB = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'";

const SYNC_CREATE: readonly string[] = [
  'CREATE TABLE IF NOT EXISTS _sync_state (k TEXT PRIMARY KEY, v TEXT NOT NULL)',
  `CREATE TABLE IF NOT EXISTS _sync_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    ts TEXT NOT NULL
  )`,
  // One change row per record: edits made while sync is off wait here without piling up.
  'CREATE UNIQUE INDEX IF NOT EXISTS _sync_changes_row ON _sync_changes (tbl, pk)',
  `CREATE TABLE IF NOT EXISTS _sync_row (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    ts TEXT NOT NULL,
    dev TEXT NOT NULL,
    del INTEGER NOT NULL DEFAULT 0,
    echo INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (tbl, pk)
  )`,
  `CREATE TABLE IF NOT EXISTS _sync_alias (
    tbl TEXT NOT NULL,
    loser TEXT NOT NULL,
    winner TEXT NOT NULL,
    PRIMARY KEY (tbl, loser)
  )`,
  // The version of each column edited since its row was made, for tables merged column by column.
  // dev '' marks a local edit not yet sent: it is dated when it goes out.
  `CREATE TABLE IF NOT EXISTS _sync_col (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    col TEXT NOT NULL,
    ts TEXT NOT NULL,
    dev TEXT NOT NULL,
    PRIMARY KEY (tbl, pk, col)
  )`,
  // Items taken out of a list merged as a set (a photo id whose files are off the site): they
  // leave every computer's list, wherever the list still holds them.
  `CREATE TABLE IF NOT EXISTS _sync_gone (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    col TEXT NOT NULL,
    item TEXT NOT NULL,
    PRIMARY KEY (tbl, pk, col, item)
  )`,
  // Columns of other computers' rows that this database's table lacks (a newer build's), with
  // their versions: they go out with the row, and fill the column once an update adds it.
  `CREATE TABLE IF NOT EXISTS _sync_extra (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    col TEXT NOT NULL,
    value,
    ts TEXT NOT NULL,
    dev TEXT NOT NULL,
    PRIMARY KEY (tbl, pk, col)
  )`,
  // Other computers' entries that failed here, the newest of each row, tried again every pass.
  `CREATE TABLE IF NOT EXISTS _sync_retry (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    entry TEXT NOT NULL,
    PRIMARY KEY (tbl, pk)
  )`,
  // A pass that ended between setting and clearing an echo flag must not keep that row from
  // syncing for good.
  'UPDATE _sync_row SET echo = 0 WHERE echo <> 0',
];

export async function createSyncTables(db: Db): Promise<void> {
  await db.execute(SYNC_CREATE.join(';\n'));
}

// A name from the catalogue or from PRAGMA table_info, quoted all the same.
export function ident(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

export function literal(text: string): string {
  return `'${text.replaceAll("'", "''")}'`;
}

// An SQL expression as a JSON list for json_each: anything but a list (empty, not JSON) is none.
export function listOf(expr: string): string {
  return `CASE WHEN json_valid(${expr}) THEN CASE WHEN json_type(${expr}) = 'array' THEN ${expr} ELSE '[]' END ELSE '[]' END`;
}

// A settings row outside the settings (never loaded, never synced) that a restore leaves: the
// device id this computer synced as before it. The next pass retires that id for the restored
// database, which then goes on as this computer, main role and all.
export const RESTORED_OVER = 'syncRestoredOver';

// ---- state ---------------------------------------------------------------------------------

export async function readState(db: Db, key: string): Promise<string | null> {
  const rows = await db.select<{ v: string }>('SELECT v FROM _sync_state WHERE k = $1', [key]);
  return rows[0]?.v ?? null;
}

export async function readNumber(db: Db, key: string): Promise<number | null> {
  const v = await readState(db, key);
  if (v === null) return null;
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : null;
}

// Stores a state key; `value` is SQL (a parameter), for use inside a longer text.
export function setStateSql(key: string, value: string): string {
  return `INSERT INTO _sync_state (k, v) VALUES (${literal(key)}, ${value}) ON CONFLICT (k) DO UPDATE SET v = excluded.v`;
}

export async function writeState(db: Db, key: string, value: string | number): Promise<void> {
  await db.execute('INSERT INTO _sync_state (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = excluded.v', [
    key,
    String(value),
  ]);
}

export async function clearState(db: Db, key: string): Promise<void> {
  await db.execute('DELETE FROM _sync_state WHERE k = $1', [key]);
}

// ---- columns -------------------------------------------------------------------------------

const columnsByHandle = new WeakMap<Db, Map<string, Promise<string[]>>>();

// The table's columns, read once per table and handle (the schema changes only while opening).
// Empty for a table this database does not have.
export function tableColumns(db: Db, table: string): Promise<string[]> {
  let tables = columnsByHandle.get(db);
  if (!tables) columnsByHandle.set(db, (tables = new Map()));
  let columns = tables.get(table);
  if (!columns) {
    columns = db
      .select<{ name: string }>('SELECT name FROM pragma_table_info($1) ORDER BY cid', [table])
      .then((rows) => rows.map((r) => r.name));
    columns.catch(() => tables.delete(table));
    tables.set(table, columns);
  }
  return columns;
}

// ---- versions and times -------------------------------------------------------------------

export interface Version {
  ts: string;
  dev: string;
}

// The one order of the engine: the later time, then the greater device id.
export function isNewer(a: Version, b: Version): boolean {
  return a.ts > b.ts || (a.ts === b.ts && a.dev > b.dev);
}

export function isTime(v: unknown): v is string {
  return typeof v === 'string' && TIME.test(v);
}

// A change is dated after the version it replaces, so a computer whose clock is behind never
// stamps its edit older than what it last applied.
export function changeTime(ts: string, replaces: string | null): string {
  if (replaces === null || !isTime(replaces)) return ts;
  const after = new Date(Date.parse(replaces) + 1).toISOString();
  return after > ts ? after : ts;
}

// ---- the shared folder ---------------------------------------------------------------------

export const DEVICES = 'devices';
export const MAIN_FILE = 'main.json';
export const META_FILE = 'meta.json';
export const SNAPSHOT_FILE = 'snapshot.json';
const SEGMENT = /^seg-(\d+)\.json$/;

export const deviceFile = (device: string, name: string) => `${DEVICES}/${device}/${name}`;
export const segmentName = (n: number) => `seg-${String(n).padStart(8, '0')}.json`;

// The segment numbers among a device folder's names, ascending; conflicted copies and other
// names do not count.
export function segmentNumbers(names: string[]): number[] {
  const numbers: number[] = [];
  for (const name of names) {
    const m = SEGMENT.exec(name);
    const n = m ? Number(m[1]) : NaN;
    if (Number.isSafeInteger(n)) numbers.push(n);
  }
  return numbers.sort((a, b) => a - b);
}

export type SqlValue = string | number | null;

export interface SyncEntry {
  t: string;
  pk: string;
  ts: string;
  dev: string;
  row: Record<string, SqlValue> | null;
  // Tables merged column by column: the version of each column edited since the row was made.
  cv?: Record<string, [string, string]>;
  // Columns merged as sets: the items taken out of each on any computer this one heard from.
  gone?: Record<string, string[]>;
}

export interface DeviceMeta {
  id: string;
  name: string;
  seen: string;
  app: string;
  snap: number;
}

// Segments and snapshots: {v, dev, n, entries}; entries are checked one by one when applied.
interface SyncFile {
  n: number;
  entries: unknown[];
}

// A JSON object from the folder; anything else (missing, cut off, not JSON, an array) is null.
export function parseObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// null for a file that is not a segment or snapshot (truncated, not JSON, the wrong shape).
export function parseSyncFile(text: string | null): SyncFile | null {
  const v = parseObject(text);
  if (!v || !Array.isArray(v.entries)) return null;
  const n = v.n;
  return { n: typeof n === 'number' && Number.isSafeInteger(n) && n >= 0 ? n : -1, entries: v.entries };
}

// null unless it names a device with texts for its name and time.
export function parseMeta(text: string | null): DeviceMeta | null {
  const v = parseObject(text);
  if (!v || typeof v.id !== 'string' || typeof v.name !== 'string' || typeof v.seen !== 'string') return null;
  const snap = typeof v.snap === 'number' && Number.isSafeInteger(v.snap) && v.snap > 0 ? v.snap : 0;
  return { id: v.id, name: v.name, seen: v.seen, app: typeof v.app === 'string' ? v.app : '', snap };
}

// Compact JSON with the keys in the order the other computers expect.
export function segmentText(dev: string, n: number, entries: SyncEntry[]): string {
  return JSON.stringify({ v: 1, dev, n, entries });
}
