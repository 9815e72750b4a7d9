// The intake's SQL. Values are always bound.

import { type Db, withValues } from '../../core/data/db';
import type { ProjectRow } from '../shared/db';

export interface NewActivity {
  id: string;
  kind: string;
  text: string;
}

// The project an "inquiry" row already files the request under, else null. instr() with a bound
// needle: the ref is the visitor's text, and LIKE would read its "%" and "_" as wildcards.
export async function selectInquiryProjectFor(db: Db, needle: string): Promise<string | null> {
  const rows = await db.select<{ project_id: string }>(
    "SELECT project_id FROM activity WHERE kind = 'inquiry' AND instr(text, $1) > 0 LIMIT 1",
    [needle],
  );
  return rows[0]?.project_id ?? null;
}

const PROJECT_COLUMNS =
  'id, client_id, lead_id, title, genre, status, shoot_start, shoot_end, location, notes, slug, portal_url, created_at, updated_at';

// The project and its history rows in one transaction: a quit part-way leaves neither, so the
// request is filed again whole on the next read rather than half and then twice.
export async function insertProjectWithActivity(db: Db, row: ProjectRow, activity: readonly NewActivity[]): Promise<void> {
  const values: unknown[] = [
    row.id, row.client_id, row.lead_id, row.title, row.genre, row.status, row.shoot_start, row.shoot_end,
    row.location, row.notes, row.slug, row.portal_url, row.created_at, row.updated_at,
  ];
  const statements = [`INSERT INTO projects (${PROJECT_COLUMNS}) VALUES (${values.map((_, i) => `$${i + 1}`).join(', ')})`];
  for (const a of activity) {
    const n = values.length;
    statements.push(`INSERT INTO activity (id, project_id, at, kind, text) VALUES ($${n + 1}, $1, $13, $${n + 2}, $${n + 3})`);
    values.push(a.id, a.kind, a.text);
  }
  await db.batch(withValues(statements, values));
}
