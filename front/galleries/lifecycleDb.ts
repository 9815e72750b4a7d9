// The SQL of the galleries' lifecycle that reaches past one gallery: finished projects whose pages
// may come off the site, closing all of a project's galleries at once, the paid projects whose
// unlock a stop left unmarked, and the client's first view.
// Values are always bound; times are compared as instants (julianday).

import { type Db, withValues } from '../core/data/db';

interface OldProjectRow {
  id: string;
  title: string | null;
  slug: string | null;
}

// Complete or lost projects untouched since the cutoff, with nothing live, nothing owed and their
// pages not yet removed. An installment on a void invoice is owed by no one.
const OLD_PROJECTS = `SELECT p.id, p.title, p.slug FROM projects p
  WHERE p.status IN ('complete', 'lost') AND julianday(p.updated_at) < julianday($1)
    AND ($2 IS NULL OR p.id = $2)
    AND NOT EXISTS (SELECT 1 FROM galleries g WHERE g.project_id = p.id AND g.status = 'published')
    AND NOT EXISTS (SELECT 1 FROM activity a WHERE a.project_id = p.id AND a.kind = 'pages_removed')
    AND NOT EXISTS (SELECT 1 FROM installments n JOIN invoices i ON i.id = n.invoice_id
                     WHERE i.project_id = p.id AND COALESCE(i.status, 'draft') <> 'void'
                       AND COALESCE(n.status, 'due') = 'due' AND n.amount_cents > 0)
  ORDER BY p.updated_at`;

// Every such project, or only `projectId` when it still is one.
export function selectOldProjects(db: Db, cutoff: string, projectId: string | null = null): Promise<OldProjectRow[]> {
  return db.select<OldProjectRow>(OLD_PROJECTS, [cutoff, projectId]);
}

// The project's folder is gone: every gallery that was out is closed, and no photo of any of them
// (drafts with a cut-off first publish too) counts as online any more.
export async function closeProjectGalleries(db: Db, projectId: string): Promise<void> {
  await db.batch(
    withValues(
      [
        `UPDATE galleries SET status = CASE WHEN status = 'draft' THEN 'draft' ELSE 'closed' END,
           url = '', zip = '', variant = '' WHERE project_id = $1`,
        'UPDATE gallery_photos SET uploaded = 0 WHERE gallery_id IN (SELECT id FROM galleries WHERE project_id = $1)',
      ],
      [projectId],
    ),
  );
}

// Projects with an invoice paid in full and a published proof gallery that is neither locked by
// hand nor marked as owed its unlock, none of whose payments came in at or after $1.
export async function selectUnmarkedPaidProjects(db: Db, before: string): Promise<string[]> {
  const rows = await db.select<{ id: string }>(
    `SELECT DISTINCT g.project_id AS id FROM galleries g
      WHERE g.status = 'published' AND g.variant LIKE 'proof:%' AND COALESCE(g.lock, '') <> 'locked'
        AND COALESCE(g.unlock_pending, 0) = 0
        AND EXISTS (SELECT 1 FROM invoices i WHERE i.project_id = g.project_id AND i.status = 'paid')
        AND NOT EXISTS (SELECT 1 FROM installments n JOIN invoices i ON i.id = n.invoice_id
                         WHERE i.project_id = g.project_id AND n.status = 'paid' AND julianday(n.paid_at) >= julianday($1))
      ORDER BY g.project_id`,
    [before],
  );
  return rows.map((r) => r.id);
}

export async function hasActivityStarting(db: Db, projectId: string, kind: string, start: string): Promise<boolean> {
  const rows = await db.select<{ one: number }>(
    'SELECT 1 AS one FROM activity WHERE project_id = $1 AND kind = $2 AND substr(text, 1, length($3)) = $3 LIMIT 1',
    [projectId, kind, start],
  );
  return rows.length > 0;
}
