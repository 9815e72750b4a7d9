// The follow-ups' SQL, one named function per query. Values are always bound.

import { type Db, withValues } from '../core/data/db';
import type { LeadRow } from '../leads/shared/db';

export async function selectLeadRows(db: Db, leadIds: readonly string[]): Promise<LeadRow[]> {
  return db.select<LeadRow>('SELECT * FROM leads WHERE id IN (SELECT value FROM json_each($1))', [JSON.stringify(leadIds)]);
}

interface ThreadPart {
  part: 'body' | 'reader' | 'reply' | 'send';
  lead_id: string;
  // The body, the reader, the reply's kind or the send's subject.
  a: string | null;
  // When it was sent, written or received.
  b: string | null;
  // A send's Message-ID.
  c: string | null;
}

// The threads of the leads ($1, a JSON list of ids) in one read, a part to a row, each kind in
// its order: their sends and their sent drafts' bodies as they went out, their replies, and the
// readers their first pitches were written for (the newest last). A round trip per part and lead
// was most of the job's calls.
export const THREAD_PARTS_SQL = `WITH ids AS (SELECT value AS id FROM json_each($1))
  SELECT 'send' AS part, lead_id, subject AS a, sent_at AS b, message_id AS c, rowid AS r
    FROM sends WHERE lead_id IN (SELECT id FROM ids)
  UNION ALL
  -- +status: by the lead's index; SQLite would otherwise walk every sent draft of every lead.
  SELECT 'body', lead_id, body, sent_at, NULL, rowid FROM drafts WHERE lead_id IN (SELECT id FROM ids) AND +status = 'sent'
  UNION ALL
  SELECT 'reply', lead_id, kind, received_at, NULL, rowid FROM replies WHERE lead_id IN (SELECT id FROM ids)
  UNION ALL
  SELECT 'reader', lead_id, trim(reader), created_at, NULL, rowid FROM drafts
   WHERE lead_id IN (SELECT id FROM ids) AND coalesce(step, 0) = 0 AND trim(coalesce(reader, '')) != ''
  ORDER BY part, b, r`;

export async function selectThreadParts(db: Db, leadIds: readonly string[]): Promise<ThreadPart[]> {
  return db.select<ThreadPart>(THREAD_PARTS_SQL, [JSON.stringify(leadIds)]);
}

export async function selectPendingFollowUps(db: Db): Promise<{ id: string; lead_id: string }[]> {
  return db.select("SELECT id, lead_id FROM drafts WHERE status = 'pending' AND step > 0 ORDER BY created_at, rowid");
}

// Only while still pending: a draft a send has taken is left to the send.
export async function withdrawDraft(db: Db, id: string, error: string): Promise<boolean> {
  const done = await db.execute("UPDATE drafts SET status = 'rejected', error = $2 WHERE id = $1 AND status = 'pending'", [id, error]);
  return done.rowsAffected > 0;
}

interface DueQuery {
  followUps: number;
  // JSON array of the wait in days before each follow-up; null where the default applies.
  days: string;
  defaultDays: number;
  now: string;
  staleDays: number;
  // Days of leeway at each time bound, so that rounding never hides a due lead from the check
  // that decides.
  slack: number;
}

// Leads that may be due their next follow-up, the longest waiting first: status sent, 1 to `followUps`
// sends, no draft waiting or being sent, no real reply since the first send, the wait after the
// last send (or a later out-of-office) over, and the last send recent enough. The do-not-contact
// list and event dates are left to the full check, which each of these still goes through. Read
// from the sends outward (CROSS JOIN keeps SQLite to that order), not from every sent lead.
export const DUE_LEADS_SQL = `WITH s AS (
   SELECT lead_id, count(*) AS n, min(julianday(sent_at)) AS first_at, max(julianday(sent_at)) AS last_at
     FROM sends GROUP BY lead_id
 )
 SELECT l.id FROM s CROSS JOIN leads l ON l.id = s.lead_id
  WHERE l.status = 'sent' AND s.n <= $1
    AND NOT EXISTS (SELECT 1 FROM drafts d WHERE d.lead_id = l.id AND d.status IN ('pending', 'approved'))
    AND s.last_at >= julianday($4) - $5 - $6
    AND NOT EXISTS (SELECT 1 FROM replies r
                     WHERE r.lead_id = l.id AND r.kind != 'out_of_office' AND julianday(r.received_at) >= s.first_at)
    AND max(s.last_at, coalesce((SELECT max(julianday(r.received_at)) FROM replies r
                                  WHERE r.lead_id = l.id AND julianday(r.received_at) >= s.first_at), 0))
        + coalesce(json_extract($2, '$[' || (s.n - 1) || ']'), $3) <= julianday($4) + $6
  ORDER BY s.last_at, l.id`;

export async function selectDueLeadIds(db: Db, q: DueQuery): Promise<string[]> {
  const rows = await db.select<{ id: string }>(DUE_LEADS_SQL, [q.followUps, q.days, q.defaultDays, q.now, q.staleDays, q.slack]);
  return rows.map((r) => r.id);
}

interface FollowUpDraftRow {
  id: string;
  lead_id: string;
  subject: string;
  body: string;
  created_at: string;
  step: number;
  grade: string;
  grade_notes: string;
}

// Writes the follow-up only if the thread is still as it was drafted for: `step` sends, nothing
// being sent, and (unless `replace`) no draft already waiting; the lead's other pending drafts are
// withdrawn with it, in the same transaction. Answers whether it went in.
export async function insertFollowUpDraft(db: Db, d: FollowUpDraftRow, replace: boolean): Promise<boolean> {
  const values = [d.id, d.lead_id, d.subject, d.body, d.created_at, d.step, d.grade, d.grade_notes, replace];
  const [inserted] = await db.batch(
    withValues(
      [
        `INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, error, created_at, step, grade, grade_notes)
         SELECT $1, $2, $3, $4, $3, $4, 'pending', '', $5, $6, $7, $8
          WHERE (SELECT count(*) FROM sends WHERE lead_id = $2) = $6
            AND NOT EXISTS (SELECT 1 FROM drafts WHERE lead_id = $2 AND (status = 'approved' OR (status = 'pending' AND NOT $9)))`,
        `UPDATE drafts SET status = 'rejected'
          WHERE lead_id = $2 AND status = 'pending' AND id != $1 AND EXISTS (SELECT 1 FROM drafts WHERE id = $1)`,
      ],
      values,
    ),
  );
  return (inserted?.rowsAffected ?? 0) > 0;
}
