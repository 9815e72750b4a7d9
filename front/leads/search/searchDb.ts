// The SQL of lead searches: their runs and the saved searches.

import type { Db } from '../../core/data/db';

interface SearchRunRow {
  id: string;
  search_id: string | null;
  at: string;
  found: number;
  added: number;
}

export async function insertSearchRun(db: Db, r: SearchRunRow): Promise<void> {
  await db.execute('INSERT INTO search_runs (id, search_id, at, found, added) VALUES ($1, $2, $3, $4, $5)', [
    r.id,
    r.search_id,
    r.at,
    r.found,
    r.added,
  ]);
}

export interface SavedSearchRow {
  id: string;
  name: string;
  query: string;
  schedule: string | null;
  auto_audit: number | null;
  last_run_at: string | null;
  next_run_at: string | null;
  last_note: string | null;
  // The added count of its latest run.
  last_added: number | null;
}

const SAVED_COLUMNS = `s.id, s.name, s.query, s.schedule, s.auto_audit, s.last_run_at, s.next_run_at, s.last_note,
  (SELECT r.added FROM search_runs r WHERE r.search_id = s.id ORDER BY r.at DESC LIMIT 1) AS last_added`;

export async function selectSavedSearches(db: Db): Promise<SavedSearchRow[]> {
  return db.select<SavedSearchRow>(`SELECT ${SAVED_COLUMNS} FROM searches s WHERE s.saved = 1 ORDER BY s.created_at, s.rowid`);
}

export async function insertSavedSearch(db: Db, r: { id: string; name: string; query: string; created_at: string }): Promise<void> {
  await db.execute(
    `INSERT INTO searches (id, name, query, created_at, saved, schedule, auto_audit, next_run_at, last_note)
     VALUES ($1, $2, $3, $4, 1, 'off', 0, NULL, '')`,
    [r.id, r.name, r.query, r.created_at],
  );
}

// The columns a patch may write; the names come from this list, never from the caller.
const SEARCH_PATCH_COLUMNS = ['name', 'query', 'auto_audit', 'schedule', 'next_run_at', 'last_run_at', 'last_note'] as const;
export type SearchPatchColumn = (typeof SEARCH_PATCH_COLUMNS)[number];

export async function updateSearchColumns(
  db: Db,
  id: string,
  patch: Partial<Record<SearchPatchColumn, string | number | null>>,
): Promise<void> {
  const columns = SEARCH_PATCH_COLUMNS.filter((c) => patch[c] !== undefined);
  if (!columns.length) return;
  const sets = columns.map((c, i) => `${c} = $${i + 2}`).join(', ');
  await db.execute(`UPDATE searches SET ${sets} WHERE id = $1`, [id, ...columns.map((c) => patch[c])]);
}

export async function deleteSearch(db: Db, id: string): Promise<void> {
  await db.execute('DELETE FROM searches WHERE id = $1', [id]);
}

// Those of the leads `ids` that are still new, oldest first.
export async function selectNewLeadsAmong(db: Db, ids: readonly string[]): Promise<{ id: string; name: string }[]> {
  return db.select<{ id: string; name: string }>(
    "SELECT id, name FROM leads WHERE status = 'new' AND id IN (SELECT value FROM json_each($1)) ORDER BY created_at, rowid",
    [JSON.stringify(ids)],
  );
}

// Per saved search, what its runs since `since` added; only searches that added something.
export async function selectAddsSince(db: Db, since: string): Promise<{ name: string; added: number }[]> {
  return db.select<{ name: string; added: number }>(
    `SELECT s.name AS name, SUM(r.added) AS added
       FROM search_runs r JOIN searches s ON s.id = r.search_id
      WHERE r.at >= $1 AND s.saved = 1
      GROUP BY s.id
     HAVING SUM(r.added) > 0
      ORDER BY s.created_at, s.rowid`,
    [since],
  );
}
