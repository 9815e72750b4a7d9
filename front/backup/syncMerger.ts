// Applies other computers' entries to this database, the later version of each row winning.
//
// Entries are checked in JavaScript first (cheap skips against the versions loaded at the start),
// then sent many per bridge call: each batch checks every entry again in SQL against `_sync_row`
// and `_sync_changes` and writes the versions, the echo flags and the rows inside one SAVEPOINT,
// so an edit the page makes while a pass runs is never overwritten by an older entry. A batch
// that fails is tried again entry by entry to find and count the one that fails; its SAVEPOINT
// is rolled back whole, echo flags included. An entry that fails in the database is kept in
// `_sync_retry` and tried again at the next pass: what stopped it (a constraint, a busy moment)
// may be gone by then, and nothing else would bring the row again until it is next edited.

import { errorText } from '../core/lib/errors';
import type { Db } from '../core/data/db';
import { SQL_NOW, type SqlValue, type Version, ZERO_TIME, ident, isNewer, isTime, listOf, literal, tableColumns } from './syncData';
import { SYNC_TABLES, type SyncTable, UNSYNCED_REFERENCES, versionedColumns } from './syncTables';

// Entries per bridge call: big enough that a call costs little per entry, small enough that a
// failing batch is cheap to try again entry by entry.
const BATCH = 400;

// The batch's scratch tables, on the page's own connection: its entries, and for a table merged
// by column the columns each entry brings (n: the column's place in the entry's row).
const SYNC_SCRATCH = `CREATE TEMP TABLE IF NOT EXISTS _sync_in (
  i INTEGER PRIMARY KEY,
  pk TEXT NOT NULL,
  ts TEXT NOT NULL,
  dev TEXT NOT NULL,
  del INTEGER NOT NULL,
  row TEXT,
  redo INTEGER NOT NULL DEFAULT 0,
  go INTEGER NOT NULL DEFAULT 0,
  cv TEXT,
  here INTEGER NOT NULL DEFAULT 0,
  gone TEXT,
  was TEXT,
  extra TEXT
);
CREATE TEMP TABLE IF NOT EXISTS _sync_take (
  i INTEGER NOT NULL,
  n INTEGER NOT NULL,
  col TEXT NOT NULL,
  ts TEXT NOT NULL,
  dev TEXT NOT NULL,
  PRIMARY KEY (i, n)
)`;

interface Prepared {
  // The entry as it came, kept to be tried again if it fails.
  entry: Record<string, unknown>;
  table: SyncTable;
  pk: string;
  ts: string;
  dev: string;
  // null for a deletion; the columns the local table has, without the key and local-only ones.
  row: Map<string, SqlValue> | null;
  // The row's own key value, else the entry's key text.
  key: SqlValue;
  // A table merged by column: the versions of the row's edited columns (none from an older build,
  // whose whole row carries the entry's version).
  cv?: Map<string, [string, string]>;
  // Columns merged as sets: the items the sender knows were taken out.
  gone?: Record<string, string[]>;
  // Columns the local table lacks: column → [value, time, device].
  extra?: Record<string, [SqlValue, string, string]>;
  // The key was merged into another row here: the entry is not written, and the others are told
  // the row is gone (they may never meet the row it was merged into to merge it themselves).
  lost?: boolean;
  // A reference in the row was pointed at a merge's winner: the row as written here differs
  // from the sender's, so it goes out again as a change of this computer's.
  redo?: boolean;
}

type Outcome = 'skip' | { error: string } | Prepared;

// A merge made with an entry: `keepEntry` when the entry's key is the winner; `update`, the
// columns of the local winner that take the entry's values (rows combined column by column).
interface Merge {
  loser: string;
  winner: string;
  keepEntry: boolean;
  update?: Map<string, SqlValue>;
}

const rowKey = (table: string, pk: string) => `${table}\u0000${pk}`;

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

// Values stay SQLite scalars: booleans from other writers become 1/0; objects and lists fail.
function scalar(v: unknown): SqlValue | undefined {
  if (v === null || typeof v === 'string') return v;
  if (typeof v === 'number') return Number.isFinite(v) ? v : undefined;
  if (typeof v === 'boolean') return v ? 1 : 0;
  return undefined;
}

const filled = (v: SqlValue | undefined) => v !== null && v !== undefined && v !== '';

// A column name another build may have: kept aside when this build's table lacks it.
const COLUMN_NAME = /^[A-Za-z_][A-Za-z0-9_]{0,62}$/;

// Two rows of one thing, column by column: a value beats an empty one, of two values the newer
// row's wins, and a joined text keeps the older one with the newer's lines it lacks.
function combineRows(
  how: NonNullable<SyncTable['combine']>,
  older: Map<string, SqlValue>,
  newer: Map<string, SqlValue>,
): Map<string, SqlValue> {
  const empty = (col: string, v: SqlValue | undefined) => !filled(v) || !!how.blank[col]?.includes(v as string | number);
  const out = new Map(older);
  for (const [col, v] of newer) {
    const was = older.get(col);
    if (empty(col, was)) out.set(col, v);
    else if (empty(col, v)) continue;
    else if (how.joined.includes(col) && typeof was === 'string' && typeof v === 'string') out.set(col, joinLines(was, v));
    else out.set(col, v);
  }
  return out;
}

function joinLines(first: string, second: string): string {
  const have = new Set(first.split('\n'));
  const more = second.split('\n').filter((line) => line.trim() && !have.has(line));
  return [first, ...more].join('\n');
}

// The merge of `loser` into `winner` (SQL parameters): the alias row, and every reference to
// `table` in the catalogue rewritten, each only when `when` (an SQL condition, or '') holds.
function aliasStatements(
  tables: readonly SyncTable[],
  columns: Map<string, string[]>,
  names: { table: string; tableParam: string; loser: string; winner: string },
  when: string,
): string[] {
  const { table, tableParam, loser, winner } = names;
  const only = when ? ` AND ${when}` : '';
  const out = [`INSERT OR REPLACE INTO _sync_alias (tbl, loser, winner) SELECT ${tableParam}, ${loser}, ${winner} WHERE 1${only}`];
  for (const t of [...tables, ...UNSYNCED_REFERENCES]) {
    const have = columns.get(t.name) ?? [];
    for (const [col, target] of Object.entries(t.refs)) {
      if (target !== table || !have.includes(col)) continue;
      out.push(`UPDATE ${ident(t.name)} SET ${ident(col)} = ${winner} WHERE ${ident(col)} = ${loser}${only}`);
    }
  }
  return out;
}

async function catalogueColumns(db: Db, tables: readonly SyncTable[]): Promise<Map<string, string[]>> {
  const columns = new Map<string, string[]>();
  for (const t of [...tables, ...UNSYNCED_REFERENCES]) columns.set(t.name, await tableColumns(db, t.name));
  return columns;
}

// Records `winner` as the row that `loser` of `table` was merged into and points every
// reference to the loser at the winner. The rewrites are local edits: the triggers record them.
export async function makeAlias(
  db: Db,
  table: string,
  loser: string,
  winner: string,
  tables: readonly SyncTable[] = SYNC_TABLES,
): Promise<void> {
  const columns = await catalogueColumns(db, tables);
  const names = { table, tableParam: '$1', loser: '$2', winner: '$3' };
  const statements = aliasStatements(tables, columns, names, '');
  await db.execute(['SAVEPOINT sync_alias', ...statements, 'RELEASE sync_alias'].join(';\n'), [table, loser, winner]);
}

export class SyncMerger {
  applied = 0;
  skipped = 0;
  failed = 0;
  firstError = '';
  // The keys of the rows each table took, for the screens that show them.
  readonly changed = new Map<string, Set<string>>();

  private readonly versions = new Map<string, Version>();
  // Rows whose entry failed in the database this pass.
  private readonly failedRows = new Set<string>();
  private readonly pending = new Map<string, string>();
  // table → loser → winner
  private readonly alias = new Map<string, Map<string, string>>();
  private columns = new Map<string, string[]>();
  private readonly byName: Map<string, SyncTable>;
  private readonly onlyKeys: Map<string, Set<string>>;

  constructor(
    private readonly db: Db,
    private readonly device: string,
    private readonly tables: readonly SyncTable[] = SYNC_TABLES,
  ) {
    this.byName = new Map(tables.map((t) => [t.name, t]));
    this.onlyKeys = new Map(tables.filter((t) => t.only).map((t) => [t.name, new Set(t.only)]));
  }

  async load(): Promise<void> {
    await this.db.execute(SYNC_SCRATCH);
    this.columns = await catalogueColumns(this.db, this.tables);
    const versions = await this.db.select<{ tbl: string; pk: string; ts: string; dev: string }>(
      'SELECT tbl, pk, ts, dev FROM _sync_row',
    );
    for (const v of versions) this.versions.set(rowKey(v.tbl, v.pk), { ts: v.ts, dev: v.dev });
    const pending = await this.db.select<{ tbl: string; pk: string; ts: string }>(
      'SELECT tbl, pk, max(ts) AS ts FROM _sync_changes GROUP BY tbl, pk',
    );
    for (const p of pending) this.pending.set(rowKey(p.tbl, p.pk), p.ts);
    const aliases = await this.db.select<{ tbl: string; loser: string; winner: string }>(
      'SELECT tbl, loser, winner FROM _sync_alias',
    );
    for (const a of aliases) this.remember(a.tbl, a.loser, a.winner);
  }

  // Applies entries in their order; each counts as applied, skipped or failed.
  async apply(entries: readonly unknown[]): Promise<void> {
    let batch: Prepared[] = [];
    let keys = new Set<string>();
    // The batch's first row (not deletion): every row of a batch has its columns.
    let shape: Prepared | undefined;
    for (const entry of entries) {
      const p = this.prepare(entry);
      if (p === 'skip') {
        this.skipped++;
        continue;
      }
      if ('error' in p) {
        this.fail(p.error);
        continue;
      }
      const first = batch[0];
      if (p.lost) {
        if (first) await this.flush(batch);
        batch = [];
        keys = new Set();
        shape = undefined;
        await this.runLost(p);
        continue;
      }
      if (first && (first.table !== p.table || keys.has(p.pk) || batch.length >= BATCH || !sameColumns(shape, p))) {
        await this.flush(batch);
        batch = [];
        keys = new Set();
        shape = undefined;
      }
      batch.push(p);
      keys.add(p.pk);
      if (p.row) shape ??= p;
    }
    if (batch.length) await this.flush(batch);
  }

  private fail(message: string): void {
    this.failed++;
    this.firstError ||= message;
  }

  // Shapes one entry from the folder, or says why it is skipped or fails.
  private prepare(entry: unknown): Outcome {
    if (!isPlainObject(entry)) return { error: "An entry isn't an object." };
    const { t, pk, ts, dev, row } = entry;
    const table = typeof t === 'string' ? this.byName.get(t) : undefined;
    if (!table || typeof pk !== 'string') return 'skip';
    if (this.onlyKeys.get(table.name)?.has(pk) === false) return 'skip';
    const fail = (message: string) => ({ error: `${table.name}: ${message}` });
    if (!isTime(ts) || typeof dev !== 'string' || !dev) return fail("The entry's time or device isn't valid.");
    const version = { ts, dev };
    // An older row may still bring a newer column: the database decides, column by column.
    if (!table.columnwise) {
      const known = this.versions.get(rowKey(table.name, pk));
      if (known && !isNewer(version, known)) return 'skip';
      const pending = this.pending.get(rowKey(table.name, pk));
      if (pending !== undefined && !isNewer(version, { ts: pending, dev: this.device })) return 'skip';
    }
    if (row === null) return { entry, table, pk, ts, dev, row: null, key: pk };
    if (!isPlainObject(row)) return fail("The entry's row isn't an object.");
    if (this.loserOf(table.name, pk) !== undefined) return { entry, table, pk, ts, dev, row: null, key: pk, lost: true };

    const have = this.columns.get(table.name) ?? [];
    const values = new Map<string, SqlValue>();
    let key: SqlValue = pk;
    for (const col of have) {
      if (!(col in row) || col in table.local) continue;
      const v = scalar(row[col]);
      if (v === undefined) return fail(`The value of ${col} isn't a plain value.`);
      if (col !== table.pk) values.set(col, v);
      else if (v !== null) {
        if (String(v) !== pk) return fail("The row's key isn't the entry's key.");
        key = v;
      }
    }
    // Columns this table lacks (a newer build's) are kept aside, never named in SQL text.
    const more = new Map<string, SqlValue>();
    for (const [col, raw] of have.length ? Object.entries(row) : []) {
      if (have.includes(col) || col in table.local || col === table.pk || !COLUMN_NAME.test(col)) continue;
      const v = scalar(raw);
      if (v === undefined) return fail(`The value of ${col} isn't a plain value.`);
      more.set(col, v);
    }
    let gone: Record<string, string[]> | undefined;
    if (table.sets?.length && 'gone' in entry) {
      const items = goneItemsOf(entry.gone, table.sets);
      if (!items) return fail("The entry's items taken out aren't valid.");
      gone = items;
    }
    let cv: Map<string, [string, string]> | undefined;
    if (table.columnwise && 'cv' in entry) {
      const versions = columnVersionsOf(entry.cv);
      if (!versions) return fail("The entry's column versions aren't valid.");
      cv = versions;
    }
    // Each kept column with its version: its own in a table merged by column, else the row's.
    const extra = more.size
      ? Object.fromEntries(
          [...more].map(([col, v]): [string, [SqlValue, string, string]] => {
            const [at, by] = cv ? (cv.get(col) ?? [ZERO_TIME, '']) : [ts, dev];
            return [col, [v, at, by]];
          }),
        )
      : undefined;
    return { entry, table, pk, ts, dev, row: values, key, cv, gone, extra };
  }

  private loserOf(table: string, key: string): string | undefined {
    return this.alias.get(table)?.get(key);
  }

  private remember(table: string, loser: string, winner: string): void {
    let losers = this.alias.get(table);
    if (!losers) this.alias.set(table, (losers = new Map()));
    losers.set(loser, winner);
  }

  // The winner a key was merged into, following merges of merges.
  private winnerOf(table: string, key: string): string {
    let k = key;
    for (let hops = 0; hops < 16; hops++) {
      const next = this.loserOf(table, k);
      if (next === undefined || next === k) break;
      k = next;
    }
    return k;
  }

  // References to merged rows point at their winners; done when the batch goes out, since an
  // earlier entry of the same segment may have made the merge.
  private rewriteRefs(p: Prepared): void {
    if (!p.row) return;
    for (const [col, target] of Object.entries(p.table.refs)) {
      const v = p.row.get(col);
      if (typeof v !== 'string') continue;
      const winner = this.winnerOf(target, v);
      if (winner === v) continue;
      p.row.set(col, winner);
      p.redo = true;
    }
  }

  private naturalValues(p: Prepared): SqlValue[] | null {
    const natural = p.table.natural;
    if (!p.row || !natural.length) return null;
    const values = natural.map((c) => p.row?.get(c));
    return values.every(filled) ? (values as SqlValue[]) : null;
  }

  private async flush(batch: Prepared[]): Promise<void> {
    let rest = batch;
    while (rest.length) {
      for (const p of rest) this.rewriteRefs(p);
      const cut = await this.firstNaturalMatch(rest);
      if (cut > 0) await this.runBatch(rest.slice(0, cut));
      if (cut < rest.length) await this.runMatched(rest[cut] as Prepared);
      rest = rest.slice(cut + 1);
    }
  }

  // The index of the first entry whose natural key matches another row (here, or earlier in the
  // batch), or the batch's length.
  private async firstNaturalMatch(batch: Prepared[]): Promise<number> {
    const table = batch[0]?.table;
    if (!table?.natural.length) return batch.length;
    const probes: { at: number; values: SqlValue[] }[] = [];
    batch.forEach((p, at) => {
      const values = this.naturalValues(p);
      if (values) probes.push({ at, values });
    });
    if (!probes.length) return batch.length;
    const on = table.natural.map((c, i) => `t.${ident(c)} = json_extract(j.value, '$[${i}]')`).join(' AND ');
    const found = await this.db.select<{ at: number; k: string }>(
      `SELECT CAST(j.key AS INTEGER) AS at, CAST(t.${ident(table.pk)} AS TEXT) AS k
       FROM json_each($1) j JOIN ${ident(table.name)} t ON ${on}`,
      [JSON.stringify(probes.map((p) => p.values))],
    );
    const matchAt = new Set<number>();
    for (const f of found) {
      const probe = probes[f.at];
      if (probe && f.k !== batch[probe.at]?.pk) matchAt.add(probe.at);
    }
    // Two entries of one batch for the same thing under different keys.
    const seen = new Map<string, string>();
    for (const { at, values } of probes) {
      const natural = JSON.stringify(values);
      const other = seen.get(natural);
      if (other !== undefined && other !== batch[at]?.pk) matchAt.add(at);
      if (other === undefined) seen.set(natural, batch[at]?.pk ?? '');
    }
    return matchAt.size ? Math.min(...matchAt) : batch.length;
  }

  // One call: the checks, then (for the entries that pass) versions with echo on, deletions,
  // upserts, the pending local changes they beat, echo off. Answers the entries that passed.
  private batchSql(batch: Prepared[], merge?: Merge): { sql: string; values: unknown[] } {
    const table = batch[0]?.table as SyncTable;
    const have = this.columns.get(table.name) ?? [];
    const cols = [...(batch.find((p) => p.row)?.row?.keys() ?? [])];
    const local = Object.entries(table.local).filter(([c]) => have.includes(c));
    // Each entry as [pk, ts, dev, del, row values in the order of cols, the key first].
    const rowOf = (p: Prepared) => p.row && [p.key, ...cols.map((c) => p.row?.get(c) ?? null)];
    // [time, device] or null for each of cols; null for the whole entry without column versions.
    const cvOf = (p: Prepared) => p.cv && cols.map((c) => p.cv?.get(c) ?? null);
    const values: unknown[] = [
      JSON.stringify(
        batch.map((p) => [p.pk, p.ts, p.dev, p.row ? 0 : 1, rowOf(p), p.redo ? 1 : 0, cvOf(p), p.gone ?? null, p.extra ?? null]),
      ),
      table.name,
      this.device,
    ];
    const bind = (v: unknown) => `$${values.push(v)}`;
    const t = ident(table.name);
    const pk = ident(table.pk);
    const passed = 'EXISTS (SELECT 1 FROM temp._sync_in WHERE go)';
    const statements = [
      'SAVEPOINT sync_apply',
      'DELETE FROM temp._sync_in',
      `INSERT INTO temp._sync_in (i, pk, ts, dev, del, row, redo, cv, gone, extra)
       SELECT CAST(key AS INTEGER), json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'),
         json_extract(value, '$[3]'), json_extract(value, '$[4]'), json_extract(value, '$[5]'), json_extract(value, '$[6]'),
         json_extract(value, '$[7]'), json_extract(value, '$[8]')
       FROM json_each($1)`,
      `UPDATE temp._sync_in SET go = 1
       WHERE NOT EXISTS (SELECT 1 FROM _sync_row r WHERE r.tbl = $2 AND r.pk = _sync_in.pk
           AND (r.ts > _sync_in.ts OR (r.ts = _sync_in.ts AND r.dev >= _sync_in.dev)))
         AND NOT EXISTS (SELECT 1 FROM _sync_changes c WHERE c.tbl = $2 AND c.pk = _sync_in.pk
           AND (c.ts > _sync_in.ts OR (c.ts = _sync_in.ts AND $3 >= _sync_in.dev)))`,
    ];
    if (merge) {
      const loser = bind(merge.loser);
      const winner = bind(merge.winner);
      const names = { table: table.name, tableParam: '$2', loser, winner };
      statements.push(...aliasStatements(this.tables, this.columns, names, passed));
      if (merge.keepEntry) statements.push(`DELETE FROM ${t} WHERE ${pk} = ${loser} AND ${passed}`);
      // A local edit of the winner: the triggers record it, so it goes out to the others.
      const sets = [...(merge.update ?? [])].map(([c, v]) => `${ident(c)} = ${bind(v)}`);
      if (sets.length) statements.push(`UPDATE ${t} SET ${sets.join(', ')} WHERE ${pk} = ${winner} AND ${passed}`);
    }
    // The entries' rows put in, local-only columns with this computer's fills; and their versions.
    const insertRows = (where: string, onConflict: string) => {
      const insertCols = [table.pk, ...cols, ...local.map(([c]) => c)].map(ident).join(', ');
      const picks = ['$[0]', ...cols.map((_, i) => `$[${i + 1}]`)].map((p) => `json_extract(row, '${p}')`);
      const fills = local.map(([, fill]) => bind(fill));
      return `INSERT INTO ${t} (${insertCols}) SELECT ${[...picks, ...fills].join(', ')} FROM temp._sync_in
        WHERE ${where} ORDER BY i ON CONFLICT (${pk}) DO ${onConflict}`;
    };
    const takeVersions = `INSERT INTO _sync_row (tbl, pk, ts, dev, del, echo) SELECT $2, pk, ts, dev, del, 1 FROM temp._sync_in
       WHERE go ON CONFLICT (tbl, pk) DO UPDATE SET ts = excluded.ts, dev = excluded.dev, del = excluded.del, echo = 1`;
    if (table.columnwise && !merge && !batch[0]?.lost) {
      statements.push(...this.columnwiseSql(table, cols, bind, insertRows, takeVersions));
    } else if (batch[0]?.lost || (merge && !merge.keepEntry)) {
      // A deletion of the merged-away key, dated after the entry it answers.
      statements.push(
        `INSERT INTO _sync_row (tbl, pk, ts, dev, del) SELECT $2, pk, ts, dev, 1 FROM temp._sync_in WHERE go
         ON CONFLICT (tbl, pk) DO UPDATE SET ts = excluded.ts, dev = excluded.dev, del = 1`,
        'DELETE FROM _sync_changes WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go)',
        `INSERT INTO _sync_changes (tbl, pk, ts) SELECT $2, pk, ${SQL_NOW} FROM temp._sync_in WHERE go`,
      );
    } else {
      const sets = cols.map((c) => `${ident(c)} = excluded.${ident(c)}`).join(', ');
      statements.push(takeVersions, `DELETE FROM ${t} WHERE ${pk} IN (SELECT pk FROM temp._sync_in WHERE go AND del)`);
      if (batch.some((p) => p.row)) statements.push(insertRows('go AND NOT del', sets ? `UPDATE SET ${sets}` : 'NOTHING'));
      // A row merged by column that a merge wrote whole: its column versions are the entry's, and
      // edits here not yet sent went into the merge.
      if (table.columnwise) statements.push(...entryColumnVersions(cols, bind));
      statements.push(
        'DELETE FROM _sync_changes WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go)',
        'UPDATE _sync_row SET echo = 0 WHERE echo = 1 AND tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go)',
        `INSERT INTO _sync_changes (tbl, pk, ts) SELECT $2, pk, ${SQL_NOW} FROM temp._sync_in WHERE go AND redo`,
      );
    }
    if (batch.some((p) => p.extra)) statements.push(keptColumnsSql(table));
    if (batch.some((p) => !p.row)) {
      statements.push('DELETE FROM _sync_extra WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go AND del)');
    }
    statements.push('RELEASE sync_apply', 'SELECT i FROM temp._sync_in WHERE go');
    return { sql: statements.join(';\n'), values };
  }

  // A table merged by column. An entry for a row this computer has brings each column whose version
  // is newer than the one here: when the entry's row is the newer, every column but those edited
  // here later; otherwise only its columns edited later than here (none from an older build). A
  // row new here, or gone, goes as a whole, as in other tables. Local edits not yet sent date from
  // their pending change; one that stays keeps that change waiting to go out.
  private columnwiseSql(
    table: SyncTable,
    cols: string[],
    bind: (v: unknown) => string,
    insertRows: (where: string, onConflict: string) => string,
    takeVersions: string,
  ): string[] {
    const t = ident(table.name);
    const pk = ident(table.pk);
    const zero = bind(ZERO_TIME);
    const names = bind(JSON.stringify(cols));
    const taken = 'i IN (SELECT i FROM temp._sync_take)';
    const newer = (a: string, b: string) => `(${a}ts > ${b}ts OR (${a}ts = ${b}ts AND ${a}dev > ${b}dev))`;
    // A column's version here (joined as l): an edit not yet sent dates from its pending change.
    const here = (key: string) => ({
      ts: `CASE WHEN l.dev = '' THEN coalesce((SELECT max(ts) FROM _sync_changes WHERE tbl = $2 AND pk = ${key}), l.ts)
             ELSE coalesce(l.ts, ${zero}) END`,
      dev: `CASE WHEN l.dev = '' THEN $3 ELSE coalesce(l.dev, '') END`,
    });
    // The entry's version of column c.key (joined as c): its own, or the whole row's from an older build.
    const theirs = (s: string) => ({
      ts: `CASE WHEN ${s}.cv IS NULL THEN ${s}.ts ELSE coalesce(json_extract(${s}.cv, '$[' || c.key || '][0]'), ${zero}) END`,
      dev: `CASE WHEN ${s}.cv IS NULL THEN ${s}.dev ELSE coalesce(json_extract(${s}.cv, '$[' || c.key || '][1]'), '') END`,
    });
    const pick = (c: string, n: number) =>
      `${ident(c)} = CASE WHEN EXISTS (SELECT 1 FROM temp._sync_take k WHERE k.i = s.i AND k.n = ${n}) ` +
      `THEN json_extract(s.row, '$[${n + 1}]') ELSE ${t}.${ident(c)} END`;
    const sets = (table.sets ?? []).filter((c) => this.columns.get(table.name)?.includes(c));
    const statements = [`UPDATE temp._sync_in SET here = EXISTS (SELECT 1 FROM ${t} WHERE ${pk} = _sync_in.pk)`];
    if (table.removalWins) statements.push(...this.removalSql(table, names, here('_sync_in.pk'), theirs('_sync_in'), bind));
    if (sets.length) {
      const was = sets.map((c) => `${literal(c)}, ${ident(c)}`).join(', ');
      statements.push(`UPDATE temp._sync_in SET was = (SELECT json_object(${was}) FROM ${t} WHERE ${pk} = _sync_in.pk) WHERE here`);
    }
    const l = here('s.pk');
    const e = theirs('s');
    statements.push(
      'DELETE FROM temp._sync_take',
      `INSERT INTO temp._sync_take (i, n, col, ts, dev)
       SELECT i, n, col, ets, edev FROM (
         SELECT s.i, s.go, s.here, s.cv IS NOT NULL AS versioned, CAST(c.key AS INTEGER) AS n, c.value AS col,
           ${e.ts} AS ets, ${e.dev} AS edev, ${l.ts} AS lts, ${l.dev} AS ldev
         FROM temp._sync_in s JOIN json_each(${names}) c
           LEFT JOIN _sync_col l ON l.tbl = $2 AND l.pk = s.pk AND l.col = c.value
         WHERE NOT s.del)
       WHERE CASE WHEN NOT here THEN go AND ets <> ${zero} WHEN go THEN NOT ${newer('l', 'e')} ELSE versioned AND ${newer('e', 'l')} END`,
      takeVersions,
      `INSERT INTO _sync_row (tbl, pk, ts, dev, del, echo) SELECT $2, pk, ts, dev, 0, 1 FROM temp._sync_in
       WHERE NOT go AND ${taken} ON CONFLICT (tbl, pk) DO UPDATE SET echo = 1`,
      // A row that goes, or comes anew, starts without column versions.
      `DELETE FROM _sync_col WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go AND (del OR NOT here))`,
      `DELETE FROM ${t} WHERE ${pk} IN (SELECT pk FROM temp._sync_in WHERE go AND del)`,
    );
    if (sets.length) statements.push('DELETE FROM _sync_gone WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go AND del)');
    if (cols.length) {
      statements.push(
        `UPDATE ${t} SET ${cols.map(pick).join(', ')} FROM temp._sync_in AS s
         WHERE ${t}.${pk} = s.pk AND s.here AND s.${taken}`,
      );
    }
    statements.push(
      insertRows('go AND NOT del AND NOT here', 'NOTHING'),
      `INSERT INTO _sync_col (tbl, pk, col, ts, dev)
       SELECT $2, s.pk, k.col, k.ts, k.dev FROM temp._sync_take k JOIN temp._sync_in s ON s.i = k.i WHERE k.ts <> ${zero}
       ON CONFLICT (tbl, pk, col) DO UPDATE SET ts = excluded.ts, dev = excluded.dev`,
      `DELETE FROM _sync_changes WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go)
         AND NOT EXISTS (SELECT 1 FROM _sync_col l WHERE l.tbl = $2 AND l.pk = _sync_changes.pk AND l.dev = '')`,
    );
    if (sets.length) statements.push(...this.setsSql(table, sets, cols));
    const echoed = sets.length ? 'true' : `go OR ${taken}`;
    statements.push(
      `UPDATE _sync_row SET echo = 0 WHERE echo = 1 AND tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE ${echoed})`,
      `INSERT INTO _sync_changes (tbl, pk, ts) SELECT $2, pk, ${SQL_NOW} FROM temp._sync_in WHERE redo AND (go OR ${taken})
       ON CONFLICT (tbl, pk) DO NOTHING`,
      `UPDATE temp._sync_in SET go = 1 WHERE ${taken}`,
    );
    return statements;
  }

  // A removal beats edits of other columns made meanwhile: one takes the row here unless every
  // column of it is newer than the removal; a row removed here, or whose removal is still to go
  // out, comes back only with every column newer (a restore dates them all). An older build's
  // whole row, without column versions, comes back as in other tables.
  private removalSql(
    table: SyncTable,
    names: string,
    l: { ts: string; dev: string },
    e: { ts: string; dev: string },
    bind: (v: unknown) => string,
  ): string[] {
    const all = bind(JSON.stringify(versionedColumns(table, this.columns.get(table.name) ?? [])));
    return [
      `UPDATE temp._sync_in SET go = 1 WHERE del AND here AND NOT go AND EXISTS (
         SELECT 1 FROM json_each(${all}) c LEFT JOIN _sync_col l ON l.tbl = $2 AND l.pk = _sync_in.pk AND l.col = c.value
         WHERE NOT (${l.ts} > _sync_in.ts OR (${l.ts} = _sync_in.ts AND ${l.dev} > _sync_in.dev)))`,
      `UPDATE temp._sync_in SET go = 0 WHERE go AND NOT del AND NOT here AND cv IS NOT NULL AND EXISTS (
         SELECT 1 FROM (SELECT ts, $3 AS dev FROM _sync_changes WHERE tbl = $2 AND pk = _sync_in.pk
             UNION ALL SELECT ts, dev FROM _sync_row WHERE tbl = $2 AND pk = _sync_in.pk AND del = 1) AS r,
           json_each(${names}) c
         WHERE NOT (${e.ts} > r.ts OR (${e.ts} = r.ts AND ${e.dev} > r.dev)))`,
    ];
  }

  // Columns merged as sets, after the columns' own merge: what the row held before this batch and
  // what the entry brings, less every item taken out on any computer this one heard from, in one
  // order on every computer. Written (as the engine's own) only when that is another set of items
  // than the row holds now, so the text of a list whose items agree stays as it came.
  private setsSql(table: SyncTable, sets: string[], cols: string[]): string[] {
    const t = ident(table.name);
    const pk = ident(table.pk);
    const items = (list: string) => `SELECT value FROM json_each(${listOf(list)}) WHERE type = 'text'`;
    const statements = [
      `INSERT OR IGNORE INTO _sync_gone (tbl, pk, col, item)
       SELECT $2, s.pk, g.key, i.value FROM temp._sync_in s, json_each(s.gone) g, json_each(g.value) i
       WHERE NOT s.del AND i.type = 'text' AND EXISTS (SELECT 1 FROM ${t} WHERE ${pk} = s.pk)`,
      `UPDATE _sync_row SET echo = 1 WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE NOT del)`,
    ];
    for (const c of sets) {
      const n = cols.indexOf(c);
      const brought = n < 0 ? 'NULL' : `json_extract(s.row, '$[${n + 1}]')`;
      const gone = `SELECT item FROM _sync_gone WHERE tbl = $2 AND pk = s.pk AND col = ${literal(c)}`;
      const merged = `(SELECT json_group_array(value) FROM (${items(`json_extract(s.was, ${literal(`$.${c}`)})`)}
           UNION ${items(brought)} EXCEPT ${gone} ORDER BY 1))`;
      statements.push(
        `UPDATE ${t} SET ${ident(c)} = m.v FROM (SELECT s.pk, ${merged} AS v FROM temp._sync_in s WHERE NOT s.del) AS m
         WHERE ${t}.${pk} = m.pk
           AND (SELECT json_group_array(value) FROM (${items(`${t}.${ident(c)}`)} UNION ${items('NULL')} ORDER BY 1)) IS NOT m.v`,
      );
    }
    return statements;
  }

  private async run(batch: Prepared[], merge?: Merge): Promise<Set<number>> {
    const { sql, values } = this.batchSql(batch, merge);
    const rows = await this.db.select<{ i: number }>(sql, values);
    return new Set(rows.map((r) => r.i));
  }

  private async runBatch(batch: Prepared[]): Promise<void> {
    let passed: Set<number>;
    try {
      passed = await this.run(batch);
    } catch (e) {
      if (batch.length > 1) {
        for (const p of batch) await this.flush([p]);
        return;
      }
      await this.failedEntry(batch[0] as Prepared, e);
      return;
    }
    batch.forEach((p, i) => {
      if (passed.has(i)) this.recordApplied(p);
      else this.skipped++;
    });
  }

  // An entry whose natural key matches another local row: the lower key survives on every
  // computer, the other becomes its alias.
  private async runMatched(p: Prepared): Promise<void> {
    const values = this.naturalValues(p);
    const table = p.table;
    const key = `CAST(${ident(table.pk)} AS TEXT)`;
    const where = table.natural.map((c, i) => `${ident(c)} = $${i + 2}`).join(' AND ');
    const other = values
      ? await this.db.select<{ k: string }>(
          `SELECT ${key} AS k FROM ${ident(table.name)} WHERE ${where} AND ${key} <> $1 ORDER BY k LIMIT 1`,
          [p.pk, ...values],
        )
      : [];
    const k = other[0]?.k;
    if (k === undefined) return this.runBatch([p]);
    const keepEntry = k > p.pk;
    const merge: Merge = keepEntry ? { loser: k, winner: p.pk, keepEntry } : { loser: p.pk, winner: k, keepEntry };
    try {
      await this.combine(p, k, merge);
      const passed = await this.run([p], merge);
      if (passed.has(0)) this.remember(table.name, merge.loser, merge.winner);
      if (passed.has(0) && keepEntry) this.recordApplied(p);
      else this.skipped++;
    } catch (e) {
      await this.failedEntry(p, e);
    }
  }

  // For a table that combines its merged rows: the survivor takes what the other row knew, as the
  // entry's row when the entry's key survives, else as an update of the local row.
  private async combine(p: Prepared, local: string, merge: Merge): Promise<void> {
    const how = p.table.combine;
    if (!how || !p.row) return;
    const t = p.table;
    const rows = await this.db.select<Record<string, SqlValue>>(
      `SELECT * FROM ${ident(t.name)} WHERE CAST(${ident(t.pk)} AS TEXT) = $1`,
      [local],
    );
    if (!rows[0]) return;
    const here = new Map(Object.entries(rows[0]).filter(([c]) => c !== t.pk && !(c in t.local)));
    const entryNewer = isNewer({ ts: p.ts, dev: p.dev }, await this.localVersion(t.name, local));
    const merged = entryNewer ? combineRows(how, here, p.row) : combineRows(how, p.row, here);
    const differing = (row: Map<string, SqlValue>) => [...merged].filter(([c, v]) => row.get(c) !== v);
    if (merge.keepEntry) {
      // Written here as it differs from the sender's row, so it goes out again.
      p.redo ||= differing(p.row).length > 0;
      p.row = merged;
    } else merge.update = new Map(differing(here));
  }

  // A local row's version as it is now: its change waiting to go out (this computer's), else the
  // last one recorded.
  private async localVersion(table: string, pk: string): Promise<Version> {
    const rows = await this.db.select<{ ts: string | null; dev: string }>(
      `SELECT ts, dev FROM _sync_row WHERE tbl = $1 AND pk = $2
       UNION ALL SELECT max(ts), $3 FROM _sync_changes WHERE tbl = $1 AND pk = $2`,
      [table, pk, this.device],
    );
    let newest: Version = { ts: ZERO_TIME, dev: '' };
    for (const { ts, dev } of rows) if (ts !== null && isNewer({ ts, dev }, newest)) newest = { ts, dev };
    return newest;
  }

  private async runLost(p: Prepared): Promise<void> {
    try {
      await this.run([p]);
      this.skipped++;
    } catch (e) {
      await this.failedEntry(p, e);
    }
  }

  private recordApplied(p: Prepared): void {
    this.applied++;
    let keys = this.changed.get(p.table.name);
    if (!keys) this.changed.set(p.table.name, (keys = new Set()));
    keys.add(p.pk);
    if (p.table.columnwise) return; // their versions are read in the database
    const key = rowKey(p.table.name, p.pk);
    this.versions.set(key, { ts: p.ts, dev: p.dev });
    this.pending.delete(key);
  }

  private async failedEntry(p: Prepared, e: unknown): Promise<void> {
    this.fail(`${p.table.name}: ${errorText(e)}`);
    this.failedRows.add(rowKey(p.table.name, p.pk));
    // The newest failed entry of a row is the one kept. A failure to keep it ends the pass before
    // the cursor passes its file, so the file is read again instead.
    await this.db.execute('INSERT OR REPLACE INTO _sync_retry (tbl, pk, entry) VALUES ($1, $2, $3)', [
      p.table.name,
      p.pk,
      JSON.stringify(p.entry),
    ]);
  }

  // The entries that failed at earlier passes, before anything new: a later entry of the same row
  // then wins as usual, and one that is no longer newer is skipped. Those that fail again stay.
  async retryFailed(): Promise<void> {
    const kept = await this.db.select<{ tbl: string; pk: string; entry: string }>('SELECT tbl, pk, entry FROM _sync_retry');
    if (!kept.length) return;
    const entries = kept.map((k) => {
      try {
        return JSON.parse(k.entry) as unknown;
      } catch {
        return null; // counted as failed, and dropped
      }
    });
    await this.apply(entries);
    const done = kept.filter((k) => !this.failedRows.has(rowKey(k.tbl, k.pk))).map((k) => [k.tbl, k.pk]);
    await this.db.execute(
      `DELETE FROM _sync_retry WHERE (tbl, pk) IN
         (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each($1))`,
      [JSON.stringify(done)],
    );
  }
}

// Columns the local table lacks, kept with their versions: an entry's with its row when the row
// passes; in a table merged by column, each that is newer than the one kept, or the first, while
// the row is here.
function keptColumnsSql(table: SyncTable): string {
  const into = `INSERT INTO _sync_extra (tbl, pk, col, value, ts, dev)
    SELECT $2, s.pk, x.key, json_extract(x.value, '$[0]'), json_extract(x.value, '$[1]'), json_extract(x.value, '$[2]')
    FROM temp._sync_in s, json_each(s.extra) x`;
  const replace = 'ON CONFLICT (tbl, pk, col) DO UPDATE SET value = excluded.value, ts = excluded.ts, dev = excluded.dev';
  if (!table.columnwise) return `${into} WHERE s.go AND NOT s.del ${replace}`;
  return `${into} WHERE NOT s.del AND EXISTS (SELECT 1 FROM ${ident(table.name)} WHERE ${ident(table.pk)} = s.pk)
    ${replace} WHERE excluded.ts > _sync_extra.ts OR (excluded.ts = _sync_extra.ts AND excluded.dev > _sync_extra.dev)`;
}

// For the entries that passed: their column versions (of `cols`, in the batch's order) in place of
// those of their rows here.
function entryColumnVersions(cols: string[], bind: (v: unknown) => string): string[] {
  const names = bind(JSON.stringify(cols));
  const at = (tail: string) => `json_extract(s.cv, '$[' || c.key || ']${tail}')`;
  return [
    'DELETE FROM _sync_col WHERE tbl = $2 AND pk IN (SELECT pk FROM temp._sync_in WHERE go)',
    `INSERT INTO _sync_col (tbl, pk, col, ts, dev)
     SELECT $2, s.pk, c.value, ${at('[0]')}, ${at('[1]')} FROM temp._sync_in s JOIN json_each(${names}) c
     WHERE s.go AND NOT s.del AND ${at('')} IS NOT NULL`,
  ];
}

// Set column → the items taken out of it, from an entry, for the table's set columns; null when it
// isn't that shape.
function goneItemsOf(v: unknown, sets: readonly string[]): Record<string, string[]> | null {
  if (!isPlainObject(v)) return null;
  const out: Record<string, string[]> = {};
  for (const col of sets) {
    const items = v[col];
    if (items === undefined) continue;
    if (!Array.isArray(items) || !items.every((i) => typeof i === 'string')) return null;
    out[col] = items;
  }
  return out;
}

// Column → [time, device] from an entry; null when it isn't that shape.
function columnVersionsOf(v: unknown): Map<string, [string, string]> | null {
  if (!isPlainObject(v)) return null;
  const out = new Map<string, [string, string]>();
  for (const [col, version] of Object.entries(v)) {
    if (!Array.isArray(version) || !isTime(version[0]) || typeof version[1] !== 'string' || !version[1]) return null;
    out.set(col, [version[0], version[1]]);
  }
  return out;
}

function sameColumns(a: Prepared | undefined, b: Prepared): boolean {
  if (!a?.row || !b.row) return true;
  if (a.row.size !== b.row.size) return false;
  for (const c of a.row.keys()) if (!b.row.has(c)) return false;
  return true;
}
