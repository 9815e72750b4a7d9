// One sync pass: this computer's changes go out to its own folder in the shared folder as
// numbered segments (and now and then a snapshot), and the other computers' files come in
// through the merger. Triggers record every local change of a synced row; they stay installed
// while sync is off, so edits made meanwhile go out when it comes back on.

import { type Db, now } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import {
  DEVICES,
  META_FILE,
  SNAPSHOT_FILE,
  SQL_NOW,
  TIME_GLOB,
  UNSET_TIME,
  type SqlValue,
  type SyncEntry,
  ZERO_TIME,
  changeTime,
  createSyncTables,
  deviceFile,
  ident,
  listOf,
  literal,
  parseMeta,
  parseSyncFile,
  readNumber,
  readState,
  segmentName,
  segmentNumbers,
  segmentText,
  setStateSql,
  tableColumns,
  writeState,
} from './syncData';
import type { SyncFolder } from './folder';
import { SyncMerger } from './syncMerger';
import {
  forgetRestoredOver,
  olderCopyOf,
  replacedBy,
  restoredOver,
  retiredInto,
  startOver,
  writeDeviceMeta,
} from './syncRestore';
import { SYNC_TABLES, type SyncTable, versionedColumns } from './syncTables';

export { SyncMerger, makeAlias } from './syncMerger';

interface SyncContext {
  db: Db;
  folder: SyncFolder;
  tables?: readonly SyncTable[];
  // This computer's name, as the others list it.
  deviceName: string;
  // Stable for this computer and different on every other; never stored in the folder.
  machineKey: string;
  appVersion: string;
  // A maker of 12-character ids.
  uid: () => string;
  // Segments between snapshots.
  compactAfter?: number;
}

export interface SyncResult {
  exported: number;
  applied: number;
  skipped: number;
  failed: number;
  firstError: string;
  device: string;
  others: { id: string; name: string; seen: string }[];
  // Table → the keys of its rows that took an entry.
  changed: ReadonlyMap<string, ReadonlySet<string>>;
}

// ---- triggers ------------------------------------------------------------------------------

interface Trigger {
  name: string;
  sql: string;
}

function triggersOf(table: SyncTable, columns: string[]): Trigger[] {
  const t = ident(table.name);
  const tbl = literal(table.name);
  const only = table.only && `IN (${table.only.map(literal).join(', ')})`;
  const kinds = [
    { suffix: 'i', event: 'INSERT', ref: 'NEW' },
    { suffix: 'u', event: 'UPDATE', ref: 'NEW' },
    { suffix: 'd', event: 'DELETE', ref: 'OLD' },
  ];
  return kinds.map(({ suffix, event, ref }) => {
    const key = `CAST(${ref}.${ident(table.pk)} AS TEXT)`;
    // Not while the engine itself writes the row (its version row has echo set).
    const when = [`NOT EXISTS (SELECT 1 FROM _sync_row WHERE tbl = ${tbl} AND pk = ${key} AND echo = 1)`];
    if (only) when.push(`${ref}.${ident(table.pk)} ${only}`);
    if (event === 'UPDATE') {
      const synced = columns.filter((c) => !(c in table.local)).map(ident);
      when.push(`(${synced.map((c) => `NEW.${c} IS NOT OLD.${c}`).join(' OR ')})`);
    }
    const name = `_sync_${table.name}_${suffix}`;
    // Delete, then insert: one change row per record with a new seq, whatever conflict policy
    // the page's own statement carries (an outer OR IGNORE would override one in the trigger).
    const sql =
      `CREATE TRIGGER ${ident(name)} AFTER ${event} ON ${t} WHEN ${when.join(' AND ')} BEGIN ` +
      `DELETE FROM _sync_changes WHERE tbl = ${tbl} AND pk = ${key}; ` +
      `INSERT INTO _sync_changes (tbl, pk, ts) VALUES (${tbl}, ${key}, ${SQL_NOW}); ` +
      (table.columnwise ? columnMarks(table, columns, event, key) : '') +
      'END';
    return { name, sql };
  });
}

// A table merged by column notes which columns an update changed (to be dated when they go out),
// and the items an update took out of a list merged as a set; a deleted row's marks go with it.
function columnMarks(table: SyncTable, columns: string[], event: string, key: string): string {
  const tbl = literal(table.name);
  if (event === 'DELETE') {
    const gone = table.sets?.length ? `DELETE FROM _sync_gone WHERE tbl = ${tbl} AND pk = ${key}; ` : '';
    return `DELETE FROM _sync_col WHERE tbl = ${tbl} AND pk = ${key}; ${gone}`;
  }
  if (event !== 'UPDATE') return '';
  const marks = versionedColumns(table, columns).map(
    (c) =>
      `INSERT INTO _sync_col (tbl, pk, col, ts, dev) SELECT ${tbl}, ${key}, ${literal(c)}, ${SQL_NOW}, '' ` +
      `WHERE NEW.${ident(c)} IS NOT OLD.${ident(c)} ON CONFLICT (tbl, pk, col) DO UPDATE SET ts = excluded.ts, dev = ''; `,
  );
  const taken = (table.sets ?? []).filter((c) => columns.includes(c)).map(
    (c) =>
      `INSERT OR IGNORE INTO _sync_gone (tbl, pk, col, item) SELECT ${tbl}, ${key}, ${literal(c)}, value ` +
      `FROM json_each(${listOf(`OLD.${ident(c)}`)}) WHERE type = 'text' ` +
      `AND value NOT IN (SELECT value FROM json_each(${listOf(`NEW.${ident(c)}`)})); `,
  );
  return [...marks, ...taken].join('');
}

async function buildTriggers(db: Db, tables: readonly SyncTable[]): Promise<Trigger[]> {
  const triggers: Trigger[] = [];
  for (const table of tables) {
    const columns = await tableColumns(db, table.name);
    if (columns.length) triggers.push(...triggersOf(table, columns));
  }
  return triggers;
}

// Changes with the columns or the list of synced settings, so either rebuilds the triggers.
function fingerprint(triggers: Trigger[]): string {
  let h = 7;
  for (const { name, sql } of triggers) {
    const text = name + sql;
    for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  }
  return `${h}:${triggers.length}`;
}

export async function installSyncTriggers(db: Db, tables: readonly SyncTable[] = SYNC_TABLES): Promise<void> {
  const triggers = await buildTriggers(db, tables);
  const print = fingerprint(triggers);
  const [stored, present] = await Promise.all([
    readState(db, 'triggers'),
    db.select<{ n: number }>(
      "SELECT count(*) AS n FROM sqlite_master WHERE type = 'trigger' AND name LIKE '\\_sync\\_%' ESCAPE '\\'",
    ),
  ]);
  if (stored === print && (present[0]?.n ?? 0) >= triggers.length) return;
  const statements = triggers.flatMap(({ name, sql }) => [`DROP TRIGGER IF EXISTS ${ident(name)}`, sql]);
  await db.execute(['SAVEPOINT sync_triggers', ...statements, 'RELEASE sync_triggers'].join(';\n'));
  await writeState(db, 'triggers', print);
}

// ---- device --------------------------------------------------------------------------------

// This database's device id, or null before its first pass.
export async function readSyncDevice(db: Db): Promise<string | null> {
  const table = await db.select("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_sync_state'");
  return table.length ? readState(db, 'device') : null;
}

// The stored id while the database stays on the computer that made it. A database copied or
// restored onto another computer becomes a new device that reads every other one afresh; the
// id it had is kept under "prev" (a "main.json" naming it is then rewritten).
async function syncDeviceId(db: Db, machineKey: string, uid: () => string): Promise<string> {
  const rows = await db.select<{ k: string; v: string }>("SELECT k, v FROM _sync_state WHERE k IN ('device', 'machineKey')");
  const stored = new Map(rows.map((r) => [r.k, r.v]));
  const device = stored.get('device');
  if (device && stored.get('machineKey') === machineKey) return device;
  const id = uid();
  // The triggers' fingerprint stays: they are the same whatever the device.
  const statements = [
    'SAVEPOINT sync_device',
    "DELETE FROM _sync_state WHERE k <> 'triggers'",
    setStateSql('device', '$1'),
    setStateSql('machineKey', '$2'),
  ];
  if (device) statements.push(setStateSql('prev', '$3'));
  statements.push('RELEASE sync_device');
  await db.execute(statements.join(';\n'), device ? [id, machineKey, device] : [id, machineKey]);
  return id;
}

// Rows that name an id this computer synced as before (each id a restore here retired, and the
// one kept as "prev" until the sync runs settle the main computer) name its current one, whether
// they were here already or came in with this pass (a gallery made between a restore and its
// undo); the change goes out with the next pass.
async function renameRetired(db: Db, device: string, ids: string[], tables: readonly SyncTable[]): Promise<void> {
  const former = ids.filter((id) => id !== device);
  if (!former.length) return;
  const statements: string[] = [];
  for (const table of tables.filter((t) => t.devices?.length)) {
    const columns = await tableColumns(db, table.name);
    for (const c of table.devices ?? []) {
      if (!columns.includes(c)) continue;
      statements.push(`UPDATE ${ident(table.name)} SET ${ident(c)} = $1 WHERE ${ident(c)} IN (SELECT value FROM json_each($2))`);
    }
  }
  if (statements.length) await db.execute(statements.join(';\n'), [device, JSON.stringify(former)]);
}

// ---- first versions ------------------------------------------------------------------------

// Rows that exist before the first pass get versions (dated by their tsCol, else 1970; an empty
// tsCol marks a row no one edited, dated before every real time) and no change records: the first
// snapshot carries them.
async function seedSyncRows(db: Db, device: string, tables: readonly SyncTable[] = SYNC_TABLES): Promise<void> {
  if ((await readState(db, 'seeded')) === '1') return;
  const statements = ['SAVEPOINT sync_seed'];
  const values: unknown[] = [device, ZERO_TIME, UNSET_TIME];
  for (const table of tables) {
    const columns = await tableColumns(db, table.name);
    if (!columns.length) continue;
    const pk = ident(table.pk);
    // A date in the engine's own form, else 1970: other forms would not compare as times.
    const dated = table.tsCol && columns.includes(table.tsCol) ? ident(table.tsCol) : null;
    const ts = dated ? `CASE WHEN ${dated} GLOB ${TIME_GLOB} THEN ${dated} WHEN ${dated} = '' THEN $3 ELSE $2 END` : '$2';
    let where = '';
    if (table.only) where = ` WHERE ${pk} IN (SELECT value FROM json_each($${values.push(JSON.stringify(table.only))}))`;
    statements.push(
      `INSERT OR IGNORE INTO _sync_row (tbl, pk, ts, dev)
       SELECT ${literal(table.name)}, CAST(${pk} AS TEXT), ${ts}, $1 FROM ${ident(table.name)}${where}`,
    );
  }
  statements.push(setStateSql('seeded', "'1'"), 'RELEASE sync_seed');
  await db.execute(statements.join(';\n'), values);
}

// ---- this device's files -------------------------------------------------------------------

// The row as it travels: without the table's local-only columns.
function travelling(table: SyncTable, row: Record<string, unknown>): Record<string, SqlValue> {
  const out: Record<string, SqlValue> = {};
  for (const [k, v] of Object.entries(row)) if (!(k in table.local)) out[k] = v as SqlValue;
  return out;
}

async function readRows(db: Db, table: SyncTable, keys: string[] | null): Promise<Record<string, unknown>[]> {
  const t = ident(table.name);
  const pk = ident(table.pk);
  const only = keys ?? table.only;
  if (!only) return db.select(`SELECT * FROM ${t}`);
  return db.select(`SELECT * FROM ${t} WHERE ${pk} IN (SELECT value FROM json_each($1))`, [JSON.stringify(only)]);
}

// Column → its version; dev '' for a local edit not yet sent.
type ColumnVersions = Map<string, Record<string, { ts: string; dev: string }>>;

// The column versions of a table's rows (those of `keys`, else all), by key.
async function columnVersions(db: Db, table: SyncTable, keys: string[] | null): Promise<ColumnVersions> {
  const rows = await db.select<{ pk: string; col: string; ts: string; dev: string }>(
    keys
      ? 'SELECT pk, col, ts, dev FROM _sync_col WHERE tbl = $1 AND pk IN (SELECT value FROM json_each($2))'
      : 'SELECT pk, col, ts, dev FROM _sync_col WHERE tbl = $1',
    keys ? [table.name, JSON.stringify(keys)] : [table.name],
  );
  const out: ColumnVersions = new Map();
  for (const { pk, col, ts, dev } of rows) {
    let row = out.get(pk);
    if (!row) out.set(pk, (row = {}));
    row[col] = { ts, dev };
  }
  return out;
}

// What travels with rows besides their own columns: the items taken out of their set columns, and
// the columns of other computers' rows that this database's tables lack, with their versions.
interface Attached {
  gone?: Record<string, string[]>;
  extra?: Record<string, { value: SqlValue; ts: string; dev: string }>;
}

const rowKey = (table: string, pk: string) => `${table}\u0000${pk}`;

// By table and key, for the rows of `only` ([table, key] pairs), else all.
async function attachments(db: Db, only: [string, string][] | null): Promise<Map<string, Attached>> {
  const where = only
    ? " WHERE (tbl, pk) IN (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each($1))"
    : '';
  const values = only ? [JSON.stringify(only)] : [];
  const gone = await db.select<{ tbl: string; pk: string; col: string; item: string }>(
    `SELECT tbl, pk, col, item FROM _sync_gone${where} ORDER BY item`,
    values,
  );
  const extra = await db.select<{ tbl: string; pk: string; col: string; value: SqlValue; ts: string; dev: string }>(
    `SELECT tbl, pk, col, value, ts, dev FROM _sync_extra${where}`,
    values,
  );
  const out = new Map<string, Attached>();
  const of = (tbl: string, pk: string) => {
    let a = out.get(rowKey(tbl, pk));
    if (!a) out.set(rowKey(tbl, pk), (a = {}));
    return a;
  };
  for (const { tbl, pk, col, item } of gone) ((of(tbl, pk).gone ??= {})[col] ??= []).push(item);
  for (const { tbl, pk, col, value, ts, dev } of extra) (of(tbl, pk).extra ??= {})[col] = { value, ts, dev };
  return out;
}

// A row's entry with what travels with it; a kept column goes in the row, with its version among
// the row's column versions.
function attach(entry: SyncEntry, more: Attached | undefined): void {
  if (!more || !entry.row) return;
  if (more.gone) entry.gone = more.gone;
  for (const [col, x] of Object.entries(more.extra ?? {})) {
    if (col in entry.row) continue;
    entry.row[col] = x.value;
    if (entry.cv && x.ts !== ZERO_TIME) entry.cv[col] = [x.ts, x.dev];
  }
}

// Columns an update added take the values other computers' rows had in them (kept aside while
// this build lacked them), as the engine's own writes, before anything goes out: sent as the
// column's default, they would undo the other computer's value. An edit of the column made here
// since stays.
async function fillAddedColumns(db: Db, tables: readonly SyncTable[]): Promise<void> {
  const kept = await db.select<{ tbl: string; col: string }>('SELECT DISTINCT tbl, col FROM _sync_extra');
  if (!kept.length) return;
  const statements = ['SAVEPOINT sync_fill'];
  const values: unknown[] = [ZERO_TIME];
  for (const table of tables) {
    const cols = kept.filter((k) => k.tbl === table.name).map((k) => k.col);
    if (!cols.length) continue;
    const columns = await tableColumns(db, table.name);
    const t = ident(table.name);
    const pk = ident(table.pk);
    const tbl = `$${values.push(table.name)}`;
    // Rows gone since have nothing to fill.
    statements.push(`DELETE FROM _sync_extra WHERE tbl = ${tbl} AND pk NOT IN (SELECT CAST(${pk} AS TEXT) FROM ${t})`);
    for (const col of cols.filter((c) => columns.includes(c) && c !== table.pk && !(c in table.local))) {
      const c = `$${values.push(col)}`;
      const rows = `(SELECT pk FROM _sync_extra WHERE tbl = ${tbl} AND col = ${c})`;
      const editedHere = table.columnwise
        ? ' AND NOT EXISTS (SELECT 1 FROM _sync_col l WHERE l.tbl = x.tbl AND l.pk = x.pk AND l.col = x.col)'
        : '';
      statements.push(
        `UPDATE _sync_row SET echo = 1 WHERE tbl = ${tbl} AND pk IN ${rows}`,
        `UPDATE ${t} SET ${ident(col)} = x.value FROM _sync_extra x
         WHERE x.tbl = ${tbl} AND x.col = ${c} AND x.pk = CAST(${t}.${pk} AS TEXT)${editedHere}`,
      );
      if (table.columnwise) {
        statements.push(
          `INSERT INTO _sync_col (tbl, pk, col, ts, dev) SELECT tbl, pk, col, ts, dev FROM _sync_extra
           WHERE tbl = ${tbl} AND col = ${c} AND ts <> $1 ON CONFLICT (tbl, pk, col) DO NOTHING`,
        );
      }
      statements.push(
        `UPDATE _sync_row SET echo = 0 WHERE tbl = ${tbl} AND pk IN ${rows}`,
        `DELETE FROM _sync_extra WHERE tbl = ${tbl} AND col = ${c}`,
      );
    }
  }
  statements.push('RELEASE sync_fill');
  await db.execute(statements.join(';\n'), values);
}

// Writes the local changes not yet written as this device's next segment; answers how many
// entries it holds. A failed write leaves the changes to be written again by the next pass.
async function exportSyncChanges(
  db: Db,
  folder: SyncFolder,
  device: string,
  tables: readonly SyncTable[] = SYNC_TABLES,
): Promise<number> {
  const done = (await readNumber(db, 'exported')) ?? 0;
  const [top] = await db.select<{ m: number }>('SELECT coalesce(max(seq), 0) AS m FROM _sync_changes');
  const last = top?.m ?? 0;
  if (last <= done) return 0;

  const changes = await db.select<{ tbl: string; pk: string; ts: string; vts: string | null }>(
    `SELECT c.tbl, c.pk, max(c.ts) AS ts, r.ts AS vts FROM _sync_changes c
     LEFT JOIN _sync_row r ON r.tbl = c.tbl AND r.pk = c.pk
     WHERE c.seq > $1 AND c.seq <= $2 GROUP BY c.tbl, c.pk ORDER BY max(c.seq)`,
    [done, last],
  );
  const byName = new Map(tables.map((t) => [t.name, t]));
  const keysOf = new Map<SyncTable, string[]>();
  const kept: { table: SyncTable; change: (typeof changes)[number] }[] = [];
  for (const c of changes) {
    const table = byName.get(c.tbl);
    if (!table || (table.only && !table.only.includes(c.pk))) continue; // dropped: not synced here
    let keys = keysOf.get(table);
    if (!keys) keysOf.set(table, (keys = []));
    keys.push(c.pk);
    kept.push({ table, change: c });
  }
  // Column edits made from here on are in no row read below: they go out with the next segment.
  const [{ at: readAt } = { at: '' }] = await db.select<{ at: string }>(`SELECT ${SQL_NOW} AS at`);
  // Each changed row read once, however often it changed.
  const rowsOf = new Map<string, Record<string, unknown>>();
  const columnsOf = new Map<string, ColumnVersions>();
  for (const [table, keys] of keysOf) {
    for (const row of await readRows(db, table, keys)) rowsOf.set(rowKey(table.name, String(row[table.pk])), row);
    if (table.columnwise) columnsOf.set(table.name, await columnVersions(db, table, keys));
  }
  const attached = await attachments(db, kept.map(({ change: c }) => [c.tbl, c.pk]));
  const entries: SyncEntry[] = [];
  for (const { table, change: c } of kept) {
    const row = rowsOf.get(rowKey(c.tbl, c.pk));
    const entry: SyncEntry = { t: c.tbl, pk: c.pk, ts: changeTime(c.ts, c.vts), dev: device, row: row ? travelling(table, row) : null };
    if (row && table.columnwise) {
      // This change dates the columns it made.
      const cv = Object.entries(columnsOf.get(c.tbl)?.get(c.pk) ?? {}).flatMap(([col, v]): [string, [string, string]][] => {
        if (v.dev) return [[col, [v.ts, v.dev]]];
        return v.ts <= readAt ? [[col, [entry.ts, device]]] : [];
      });
      entry.cv = Object.fromEntries(cv);
    }
    attach(entry, attached.get(rowKey(c.tbl, c.pk)));
    entries.push(entry);
  }

  const statements = ['SAVEPOINT sync_export'];
  const values: unknown[] = [last];
  if (entries.length) {
    const n = await nextSegment(db, folder, device);
    await folder.write(deviceFile(device, segmentName(n)), segmentText(device, n, entries));
    values.push(JSON.stringify(entries.map((e) => [e.t, e.pk, e.ts, e.row ? 0 : 1])), n, device, readAt);
    statements.push(
      `INSERT INTO _sync_row (tbl, pk, ts, dev, del)
       SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), $4,
         json_extract(value, '$[3]')
       FROM json_each($2) WHERE true
       ON CONFLICT (tbl, pk) DO UPDATE SET ts = excluded.ts, dev = excluded.dev, del = excluded.del`,
      `UPDATE _sync_col SET ts = json_extract(j.value, '$[2]'), dev = $4 FROM json_each($2) AS j
       WHERE _sync_col.dev = '' AND _sync_col.ts <= $5
         AND _sync_col.tbl = json_extract(j.value, '$[0]') AND _sync_col.pk = json_extract(j.value, '$[1]')`,
      setStateSql('segN', '$3'),
    );
  }
  statements.push(setStateSql('exported', '$1'), 'DELETE FROM _sync_changes WHERE seq <= $1', 'RELEASE sync_export');
  await db.execute(statements.join(';\n'), values);
  return entries.length;
}

// Past every number this device's folder holds as well as the stored one: a segment written
// before a crash (or by this database before a restore) is never written over with other changes.
async function nextSegment(db: Db, folder: SyncFolder, device: string): Promise<number> {
  const stored = (await readNumber(db, 'segN')) ?? 0;
  const present = segmentNumbers(await folder.list(`${DEVICES}/${device}`));
  return Math.max(stored, ...present) + 1;
}

// The whole synced state of this database, whichever computer made each version, as this
// device's snapshot; then the segments it covers go.
async function writeSyncSnapshot(
  db: Db,
  folder: SyncFolder,
  device: string,
  tables: readonly SyncTable[] = SYNC_TABLES,
): Promise<void> {
  const n = (await readNumber(db, 'segN')) ?? 0;
  const versions = await db.select<{ tbl: string; pk: string; ts: string; dev: string; del: number }>(
    'SELECT tbl, pk, ts, dev, del FROM _sync_row',
  );
  const byTable = new Map<string, Map<string, { ts: string; dev: string; del: number }>>();
  for (const v of versions) {
    let rows = byTable.get(v.tbl);
    if (!rows) byTable.set(v.tbl, (rows = new Map()));
    rows.set(v.pk, v);
  }
  const attached = await attachments(db, null);
  const entries: SyncEntry[] = [];
  for (const table of tables) {
    const known = byTable.get(table.name);
    if (!known || !(await tableColumns(db, table.name)).length) continue;
    const present = new Set<string>();
    const columns = table.columnwise ? await columnVersions(db, table, null) : null;
    for (const row of await readRows(db, table, null)) {
      const pk = String(row[table.pk]);
      const v = known.get(pk);
      if (!v) continue;
      present.add(pk);
      const entry: SyncEntry = { t: table.name, pk, ts: v.ts, dev: v.dev, row: travelling(table, row) };
      // Edits not sent yet go out dated with their own segment.
      const cv = Object.entries(columns?.get(pk) ?? {}).filter(([, c]) => c.dev);
      if (columns) entry.cv = Object.fromEntries(cv.map(([col, c]) => [col, [c.ts, c.dev]]));
      attach(entry, attached.get(rowKey(table.name, pk)));
      entries.push(entry);
    }
    for (const [pk, v] of known) {
      if (v.del === 1 && !present.has(pk)) entries.push({ t: table.name, pk, ts: v.ts, dev: v.dev, row: null });
    }
  }
  await folder.write(deviceFile(device, SNAPSHOT_FILE), segmentText(device, n, entries));
  await writeState(db, 'snapN', n);
  for (const s of segmentNumbers(await folder.list(`${DEVICES}/${device}`))) {
    if (s > n) continue;
    try {
      await folder.remove(deviceFile(device, segmentName(s)));
    } catch {
      // Left for the next compaction; readers skip segments the snapshot covers.
    }
  }
}

// ---- one pass ------------------------------------------------------------------------------

// Another computer's file that can't be read (too large, a link, not UTF-8) counts as missing;
// why is kept in `problems`, and the pass goes on with the files it can read.
async function readOrNull(folder: SyncFolder, path: string, problems: string[]): Promise<string | null> {
  try {
    return await folder.read(path);
  } catch (e) {
    problems.push(errorText(e));
    return null;
  }
}

export async function syncOnce(ctx: SyncContext): Promise<SyncResult> {
  const { db, folder, tables = SYNC_TABLES, compactAfter = 30 } = ctx;
  await createSyncTables(db);
  await installSyncTriggers(db, tables);
  await fillAddedColumns(db, tables);
  // A restored backup goes on as a new device whose rows all go out: one this app restored (it
  // noted the id this computer synced as), or a database older than its device's last pass.
  const former = await olderCopyOf(db, folder);
  const over = await restoredOver(db);
  const current = await readState(db, 'device');
  if (former || (over && over !== current)) {
    await startOver(db, folder, { former: former ?? current, mine: over }, ctx.machineKey, ctx.uid, tables);
  } else if (over) await forgetRestoredOver(db);
  const device = await syncDeviceId(db, ctx.machineKey, ctx.uid);
  await seedSyncRows(db, device, tables);

  const hadSnapshot = (await folder.list(`${DEVICES}/${device}`)).includes(SNAPSHOT_FILE);
  const exported = await exportSyncChanges(db, folder, device, tables);
  const segN = (await readNumber(db, 'segN')) ?? 0;
  const snapN = await readNumber(db, 'snapN');
  // A folder without this device's snapshot (new, or emptied) gets one at once.
  if (snapN === null || segN - snapN >= compactAfter || !hadSnapshot) await writeSyncSnapshot(db, folder, device, tables);
  const snap = (await readNumber(db, 'snapN')) ?? 0;
  const meta = { id: device, name: ctx.deviceName, seen: now(), app: ctx.appVersion, snap };
  await writeDeviceMeta(db, folder, meta);

  const merger = new SyncMerger(db, device, tables);
  await merger.load();
  await merger.retryFailed();
  const others: SyncResult['others'] = [];
  // Retired ids and the ones that took their place.
  const successors = new Map<string, string>();
  // Each file of the others' that couldn't be read counts as one failure, so the Sync page names it.
  const problems: string[] = [];
  for (const id of await folder.list(DEVICES)) {
    if (id === device) continue;
    let names: string[];
    try {
      names = await folder.list(`${DEVICES}/${id}`);
    } catch (e) {
      problems.push(errorText(e)); // not a folder, a link, or unreadable: nothing of it is read
      continue;
    }
    const metaText = await readOrNull(folder, deviceFile(id, META_FILE), problems);
    const theirs = parseMeta(metaText);
    if (theirs) others.push({ id, name: theirs.name, seen: theirs.seen });
    const next = replacedBy(metaText);
    if (next) successors.set(id, next);
    await readDevice(db, folder, merger, { id, names, snap: theirs?.snap ?? 0 }, problems);
  }
  const prev = await readState(db, 'prev');
  await renameRetired(db, device, [...retiredInto(successors, device), ...(prev ? [prev] : [])], tables);
  return {
    exported,
    applied: merger.applied,
    skipped: merger.skipped,
    failed: merger.failed + problems.length,
    firstError: merger.firstError || (problems[0] ?? ''),
    device,
    others,
    changed: merger.changed,
  };
}

// Applies what is new from one other device: its snapshot when nothing of it has been read, or
// when the segments that follow what was read are gone; then its segments in order, up to the
// first one missing or unreadable.
async function readDevice(
  db: Db,
  folder: SyncFolder,
  merger: SyncMerger,
  { id, names, snap }: { id: string; names: string[]; snap: number },
  problems: string[],
): Promise<void> {
  const numbers = segmentNumbers(names);
  const cursor = `cur:${id}`;
  let read = (await readNumber(db, cursor)) ?? -1;
  const lowest = numbers[0];
  if (read < 0 || (lowest !== undefined ? lowest > read + 1 : snap > read)) {
    const snapshot = parseSyncFile(await readOrNull(folder, deviceFile(id, SNAPSHOT_FILE), problems));
    if (snapshot && snapshot.n > read) {
      await merger.apply(snapshot.entries);
      read = snapshot.n;
      await writeState(db, cursor, read);
    } else if (read < 0) return;
  }
  for (const s of numbers) {
    if (s <= read) continue;
    if (s !== read + 1) break;
    const segment = parseSyncFile(await readOrNull(folder, deviceFile(id, segmentName(s)), problems));
    if (!segment) break;
    await merger.apply(segment.entries);
    read = s;
    await writeState(db, cursor, read);
  }
}
