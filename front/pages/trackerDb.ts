// SQL of the Snapshot tracker: the view rows per slug, the filed brief answers, and the leads
// the logs name by their slug.

import { type Db, withValues } from '../core/data/db';
import type { LeadRow } from '../leads/shared/db';

interface ViewRow {
  slug: string;
  opens: number;
  seconds: number;
  first_at: string | null;
  last_at: string | null;
}

export async function selectViewRows(db: Db, slugs: readonly string[]): Promise<ViewRow[]> {
  return db.select<ViewRow>(
    'SELECT slug, opens, seconds, first_at, last_at FROM snapshot_views WHERE slug IN (SELECT value FROM json_each($1))',
    [JSON.stringify(slugs)],
  );
}

export async function selectLeadsBySlugs(db: Db, slugs: readonly string[]): Promise<LeadRow[]> {
  return db.select<LeadRow>(
    "SELECT * FROM leads WHERE snapshot_slug != '' AND snapshot_slug IN (SELECT value FROM json_each($1)) ORDER BY rowid",
    [JSON.stringify(slugs)],
  );
}

export interface ViewTotals {
  slug: string;
  opens: number;
  seconds: number;
  first: string | null;
  last: string | null;
}

// One transaction: the totals ($1, a JSON list of ViewTotals) added to their rows, and the views
// log's offset ($2) and check time ($3) as settings rows (values as JSON), so a failure leaves
// both as they were and the same lines are never counted twice.
const FOLD_VIEWS = [
  `INSERT INTO snapshot_views (slug, opens, seconds, first_at, last_at)
   SELECT json_extract(value, '$.slug'), json_extract(value, '$.opens'), json_extract(value, '$.seconds'),
          json_extract(value, '$.first'), json_extract(value, '$.last')
     FROM json_each($1) WHERE true
   ON CONFLICT(slug) DO UPDATE SET
     opens = coalesce(opens, 0) + excluded.opens,
     seconds = coalesce(seconds, 0) + excluded.seconds,
     first_at = CASE WHEN first_at IS NULL OR excluded.first_at < first_at THEN excluded.first_at ELSE first_at END,
     last_at = CASE WHEN last_at IS NULL OR excluded.last_at > last_at THEN excluded.last_at ELSE last_at END`,
  `INSERT INTO settings (key, value) VALUES ('viewsLogOffset', $2), ('viewsLastCheck', $3)
   ON CONFLICT(key) DO UPDATE SET value = excluded.value`,
];

export async function foldViews(db: Db, totals: readonly ViewTotals[], offset: number, checkedAt: string): Promise<void> {
  const values = [JSON.stringify(totals), JSON.stringify(offset), JSON.stringify(checkedAt)];
  await db.batch(withValues(FOLD_VIEWS, values));
}

// "lead id" + LF + submitted_at of every filed answer of these leads.
export async function selectFiledAnswers(db: Db, leadIds: readonly string[]): Promise<Set<string>> {
  const rows = await db.select<{ lead_id: string; submitted_at: string }>(
    'SELECT lead_id, submitted_at FROM brandy_answers WHERE lead_id IN (SELECT value FROM json_each($1))',
    [JSON.stringify(leadIds)],
  );
  return new Set(rows.map((r) => `${r.lead_id}\n${r.submitted_at}`));
}

export async function insertAnswers(
  db: Db,
  row: { id: string; leadId: string; submittedAt: string; data: string; read: string | null },
): Promise<void> {
  await db.execute('INSERT INTO brandy_answers (id, lead_id, submitted_at, data, read) VALUES ($1, $2, $3, $4, $5)', [
    row.id,
    row.leadId,
    row.submittedAt,
    row.data,
    row.read,
  ]);
}

export interface AnswersRow {
  id: string;
  lead_id: string;
  submitted_at: string;
  data: string | null;
  read: string | null;
}

// A lead's filed briefs, newest first.
export async function selectAnswersOf(db: Db, leadId: string): Promise<AnswersRow[]> {
  return db.select<AnswersRow>(
    'SELECT id, lead_id, submitted_at, data, read FROM brandy_answers WHERE lead_id = $1 ORDER BY submitted_at DESC',
    [leadId],
  );
}

export async function updateAnswersReading(db: Db, id: string, read: string): Promise<void> {
  await db.execute('UPDATE brandy_answers SET read = $1 WHERE id = $2', [read, id]);
}

export interface RecentViewRow {
  leadId: string;
  name: string;
  opens: number;
  seconds: number;
  lastAt: string;
  status: string;
}

// Log times are PHP's "c" format (…+00:00); `since` is compared as text, so it is given to the
// second without a zone ("YYYY-MM-DDTHH:MM:SS").
export async function selectRecentViews(db: Db, since: string): Promise<RecentViewRow[]> {
  return db.select<RecentViewRow>(
    `SELECT l.id AS leadId, l.name AS name, v.opens AS opens, v.seconds AS seconds, v.last_at AS lastAt,
            coalesce(l.status, 'new') AS status
       FROM snapshot_views v JOIN leads l ON l.snapshot_slug = v.slug
      WHERE v.last_at >= $1
      ORDER BY v.last_at DESC`,
    [since],
  );
}
