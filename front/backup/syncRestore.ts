// A database put back on a computer that syncs: a restored backup, or a copy put in place by
// hand. It holds the device id, cursors and segment numbers of the day it was copied, and its
// rows, unchanged since, would never go out; left alone it would settle apart from the others,
// or take back their rows when they compact. Each pass therefore notes, in the database, the
// `seen` time it writes into its device's "meta.json"; a database whose device's file holds
// another time is an older copy of that device, and starts again as a new one.

import { type Db, now } from '../core/data/db';
import type { SyncFolder } from './folder';
import {
  DEVICES,
  type DeviceMeta,
  META_FILE,
  RESTORED_OVER,
  SNAPSHOT_FILE,
  changeTime,
  deviceFile,
  ident,
  isTime,
  literal,
  parseObject,
  parseSyncFile,
  readState,
  segmentName,
  segmentNumbers,
  setStateSql,
  tableColumns,
} from './syncData';
import { type SyncTable, versionedColumns } from './syncTables';

// The `seen` of the last "meta.json" written, and of the one being written.
const SEEN = 'seen';
const SEEN_NEXT = 'seenNext';

// This database's device id when the database is an older copy of that device, else null. It
// can't tell before its first marked pass; an unreadable "meta.json" of its own ends the pass,
// since going on would write a new one and hide the copy for good.
export async function olderCopyOf(db: Db, folder: SyncFolder): Promise<string | null> {
  const rows = await db.select<{ k: string; v: string }>(
    "SELECT k, v FROM _sync_state WHERE k IN ('device', 'seen', 'seenNext')",
  );
  const state = new Map(rows.map((r) => [r.k, r.v]));
  const device = state.get('device');
  const marks = [state.get(SEEN), state.get(SEEN_NEXT)].filter((v) => v !== undefined);
  if (!device || !marks.length) return null;
  const meta = parseObject(await folder.read(deviceFile(device, META_FILE)));
  // Missing (a new or emptied folder) or no JSON object: this database writes it again as itself.
  if (!meta) return null;
  if (!marks.includes(meta.seen as string)) return device;
  // A pass cut off after writing the file: that time is the one the folder has.
  if (meta.seen === state.get(SEEN_NEXT)) await db.execute(setStateSql(SEEN, '$1'), [meta.seen]);
  return null;
}

// Writes this device's "meta.json", noting its time first as the one being written.
export async function writeDeviceMeta(db: Db, folder: SyncFolder, meta: DeviceMeta): Promise<void> {
  await db.execute(setStateSql(SEEN_NEXT, '$1'), [meta.seen]);
  await folder.write(deviceFile(meta.id, META_FILE), JSON.stringify(meta));
  await db.execute(`${setStateSql(SEEN, '$1')};\nDELETE FROM _sync_state WHERE k = 'seenNext'`, [meta.seen]);
}

// The latest version time in this database or in any device's files in the folder. Files that
// can't be read are left out; the pass reports them when it reads them.
async function latestTime(db: Db, folder: SyncFolder): Promise<string> {
  const [top] = await db.select<{ ts: string | null }>('SELECT max(ts) AS ts FROM _sync_row');
  let latest = top?.ts ?? '';
  const names = (dir: string) => folder.list(dir).catch(() => [] as string[]);
  for (const id of await names(DEVICES)) {
    const files = await names(`${DEVICES}/${id}`);
    const wanted = [...(files.includes(SNAPSHOT_FILE) ? [SNAPSHOT_FILE] : []), ...segmentNumbers(files).map(segmentName)];
    for (const name of wanted) {
      const file = parseSyncFile(await folder.read(deviceFile(id, name)).catch(() => null));
      for (const entry of file?.entries ?? []) {
        const ts = (entry as { ts?: unknown } | null)?.ts;
        if (isTime(ts) && ts > latest) latest = ts;
      }
    }
  }
  return latest;
}

// A retired id's "meta.json" names the id that took its place.
const REPLACED_BY = 'replacedBy';
const DEVICE_ID = /^[A-Za-z0-9]+$/;

// The id that took the place of a retired one, from the text of its "meta.json"; null for any
// other (or no) file.
export function replacedBy(metaText: string | null): string | null {
  const next = parseObject(metaText)?.[REPLACED_BY];
  return typeof next === 'string' && DEVICE_ID.test(next) ? next : null;
}

// The ids that took the place of `id` one after another, oldest first: the databases this
// computer went on with after restores. A "meta.json" that is missing, unreadable or names none
// ends the line.
export async function successorsOf(folder: SyncFolder, id: string): Promise<string[]> {
  const line: string[] = [];
  for (let at = id; ; ) {
    const next = replacedBy(await folder.read(deviceFile(at, META_FILE)).catch(() => null));
    if (next === null || next === id || line.includes(next)) return line;
    line.push(next);
    at = next;
  }
}

// The retired ids whose line (retired id → the id that took its place, as the folder says) leads
// to `device`: the ids this computer synced as before.
export function retiredInto(successors: ReadonlyMap<string, string>, device: string): string[] {
  return [...successors.keys()].filter((id) => {
    const seen = new Set([id]);
    for (let at = successors.get(id); at !== undefined && !seen.has(at); at = successors.get(at)) {
      if (at === device) return true;
      seen.add(at);
    }
    return false;
  });
}

// The device id this computer synced as before a restore, as the restore noted it (a settings row
// the app puts back into the restored database); null for a database not restored so.
export async function restoredOver(db: Db): Promise<string | null> {
  const rows = await db.select<{ value: string }>('SELECT value FROM settings WHERE key = $1', [RESTORED_OVER]);
  let id: unknown = null;
  try {
    id = JSON.parse(rows[0]?.value ?? 'null');
  } catch {
    // Not JSON: no note.
  }
  return typeof id === 'string' && DEVICE_ID.test(id) ? id : null;
}

// The note of a restore that changed no device (a copy of this very state).
export async function forgetRestoredOver(db: Db): Promise<void> {
  await db.execute('DELETE FROM settings WHERE key = $1', [RESTORED_OVER]);
}

// Makes a restored database (the copy of `former`, or of none: a copy from before sync was on) a
// new device that reads every other one from the start (its former id included), so rows made
// elsewhere since the copy come in; and stamps every row it holds, and every change it had not
// sent, as its own, dated after anything in the folder, so what it holds wins on every computer:
// the photographer chose to go back. That brings back rows deleted elsewhere since the copy, and
// never deletes one the copy didn't know.
// The id this computer synced as before the restore (`mine`, as the restore noted it; else the
// copy's own id when it was made on this computer) is retired: its "meta.json" names no computer
// (so none lists it) but the id that took its place, and a copy of it put back later is an older
// copy too. An id retired before (a restore being undone) leads to the ids that followed it here,
// the last being the database this restore set aside: that one is retired, so every earlier id
// leads to this database, and the main role with them. Another computer's id, its copy restored
// here, goes on as that computer.
export async function startOver(
  db: Db,
  folder: SyncFolder,
  { former, mine }: { former: string | null; mine: string | null },
  machineKey: string,
  uid: () => string,
  tables: readonly SyncTable[],
): Promise<void> {
  const id = uid();
  const here = (await readState(db, 'machineKey')) === machineKey;
  const own = mine ?? (here ? former : null);
  if (own) {
    const last = (await successorsOf(folder, own)).at(-1) ?? own;
    await folder.write(deviceFile(last, META_FILE), JSON.stringify({ id: last, [REPLACED_BY]: id }));
  }
  const at = changeTime(now(), await latestTime(db, folder));

  const values: unknown[] = [id, machineKey, at];
  const statements = [
    'SAVEPOINT sync_restart',
    // The triggers' fingerprint stays: they are the same whatever the device.
    "DELETE FROM _sync_state WHERE k <> 'triggers'",
    setStateSql('device', '$1'),
    setStateSql('machineKey', '$2'),
    setStateSql('seeded', "'1'"),
  ];
  // A "main.json" naming the former id names this database (read by the sync runs).
  if (own) statements.push(setStateSql('prev', `$${values.push(own)}`));
  statements.push(`DELETE FROM settings WHERE key = $${values.push(RESTORED_OVER)}`);
  for (const table of tables) {
    if (!(await tableColumns(db, table.name)).length) continue;
    const pk = ident(table.pk);
    const only = table.only ? ` WHERE ${pk} IN (SELECT value FROM json_each($${values.push(JSON.stringify(table.only))}))` : ' WHERE true';
    statements.push(
      `INSERT INTO _sync_row (tbl, pk, ts, dev, del)
       SELECT ${literal(table.name)}, CAST(${pk} AS TEXT), $3, $1, 0 FROM ${ident(table.name)}${only}
       ON CONFLICT (tbl, pk) DO UPDATE SET ts = excluded.ts, dev = excluded.dev, del = 0`,
    );
    // Every column of a table merged by column wins too, not only those edited since it was made.
    if (table.columnwise) {
      const columns = versionedColumns(table, await tableColumns(db, table.name));
      statements.push(
        `DELETE FROM _sync_col WHERE tbl = ${literal(table.name)}`,
        `INSERT INTO _sync_col (tbl, pk, col, ts, dev)
         SELECT ${literal(table.name)}, CAST(t.${pk} AS TEXT), c.value, $3, $1
         FROM ${ident(table.name)} AS t, json_each($${values.push(JSON.stringify(columns))}) AS c`,
      );
    }
  }
  statements.push('UPDATE _sync_changes SET ts = $3', 'RELEASE sync_restart');
  await db.execute(statements.join(';\n'), values);
}
