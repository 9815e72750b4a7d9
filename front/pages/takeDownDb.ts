// SQL of the page folders still to come off the hosting: those of removed leads and projects
// whose take-down the host refused or couldn't be reached for.

import type { Db } from '../core/data/db';

// The Snapshot site (leads' pages) or the clients site (projects' pages).
export type PageSite = 'snapshots' | 'clients';

export interface ListedPage {
  id: string;
  site: PageSite;
  folder: string;
}

export async function listPages(db: Db, site: PageSite, folders: readonly string[], at: string): Promise<void> {
  await db.execute(
    `INSERT OR IGNORE INTO pages_to_take_down (id, site, folder, listed_at)
      SELECT $1 || ':' || value, $1, value, $3 FROM json_each($2)`,
    [site, JSON.stringify(folders), at],
  );
}

// A folder a lead or project owns again (a restore or a sync brought it back) is no leftover: its
// row goes, and what is listed else is answered. Nothing is written while nothing is listed.
export async function selectListedPages(db: Db): Promise<ListedPage[]> {
  if (!(await db.select('SELECT 1 FROM pages_to_take_down LIMIT 1')).length) return [];
  await db.execute(
    `DELETE FROM pages_to_take_down WHERE folder IN (
      SELECT snapshot_slug FROM leads WHERE COALESCE(snapshot_slug, '') <> '' UNION SELECT slug FROM projects WHERE COALESCE(slug, '') <> '')`,
  );
  return db.select<ListedPage>('SELECT id, site, folder FROM pages_to_take_down ORDER BY listed_at, id');
}

export async function unlistPages(db: Db, ids: readonly string[]): Promise<void> {
  await db.execute('DELETE FROM pages_to_take_down WHERE id IN (SELECT value FROM json_each($1))', [JSON.stringify(ids)]);
}
