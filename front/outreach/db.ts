// Outreach's SQL, one named function per query. Values are always bound.

import { type Db, withValues } from '../core/data/db';

// ---- drafts ----

// Bodies of the n most recently sent drafts to leads other than `leadId`, newest first.
export async function selectRecentSentBodies(db: Db, leadId: string, n: number): Promise<string[]> {
  const rows = await db.select<{ body: string }>(
    "SELECT body FROM drafts WHERE status = 'sent' AND lead_id != $1 ORDER BY sent_at DESC, rowid DESC LIMIT $2",
    [leadId, n],
  );
  return rows.map((r) => r.body);
}

// ---- voice edits ----

export interface VoiceEdit {
  before_text: string;
  after_text: string;
}

export async function insertVoiceEdit(db: Db, row: VoiceEdit & { id: string; created_at: string }): Promise<void> {
  await db.execute('INSERT INTO voice_edits (id, before_text, after_text, created_at) VALUES ($1, $2, $3, $4)', [
    row.id,
    row.before_text,
    row.after_text,
    row.created_at,
  ]);
}

// Newest first; rows of one instant keep the order they were added in.
export async function newestVoiceEdits(db: Db, n: number): Promise<VoiceEdit[]> {
  return db.select<VoiceEdit>('SELECT before_text, after_text FROM voice_edits ORDER BY created_at DESC, rowid DESC LIMIT $1', [
    Math.max(0, Math.floor(n)),
  ]);
}

export async function deleteVoiceEdits(db: Db): Promise<void> {
  await db.execute('DELETE FROM voice_edits');
}

interface PitchDraftRow {
  id: string;
  lead_id: string;
  subject: string;
  body: string;
  created_at: string;
  grade: string;
  grade_notes: string;
  reader: string;
}

// Whether an e-mail already went to the lead, and whether a draft of it waits in the queue.
export async function selectThreadState(db: Db, leadId: string): Promise<{ sent: boolean; waiting: boolean }> {
  const rows = await db.select<{ sent: number; waiting: number }>(
    `SELECT EXISTS (SELECT 1 FROM sends WHERE lead_id = $1) AS sent,
            EXISTS (SELECT 1 FROM drafts WHERE lead_id = $1 AND status = 'pending') AS waiting`,
    [leadId],
  );
  return { sent: !!rows[0]?.sent, waiting: !!rows[0]?.waiting };
}

// A new first pitch, and the lead's other pending drafts withdrawn, together; only while nothing
// was sent to the lead (a pitch that went out meanwhile keeps its thread). Answers whether it went in.
export async function insertPitchDraft(db: Db, d: PitchDraftRow): Promise<boolean> {
  const values = [d.id, d.lead_id, d.subject, d.body, d.created_at, d.grade, d.grade_notes, d.reader];
  const [, inserted] = await db.batch(
    withValues(
      [
        `UPDATE drafts SET status = 'rejected'
          WHERE lead_id = $2 AND status = 'pending' AND NOT EXISTS (SELECT 1 FROM sends WHERE lead_id = $2)`,
        `INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, error, created_at, step, grade, grade_notes, reader)
         SELECT $1, $2, $3, $4, $3, $4, 'pending', '', $5, 0, $6, $7, $8
          WHERE NOT EXISTS (SELECT 1 FROM sends WHERE lead_id = $2)`,
      ],
      values,
    ),
  );
  return (inserted?.rowsAffected ?? 0) > 0;
}

export async function setDraftStatus(db: Db, id: string, status: string): Promise<void> {
  await db.execute('UPDATE drafts SET status = $2 WHERE id = $1', [id, status]);
}

// What a rewrite around his edits reads of a draft.
interface RevisableDraftRow {
  lead_id: string;
  original_subject: string;
  original_body: string;
  step: number | null;
  reader: string | null;
  status: string | null;
}

export async function selectRevisableDraft(db: Db, id: string): Promise<RevisableDraftRow | null> {
  const rows = await db.select<RevisableDraftRow>(
    'SELECT lead_id, original_subject, original_body, step, reader, status FROM drafts WHERE id = $1',
    [id],
  );
  return rows[0] ?? null;
}

// The rewritten text becomes both the draft and its new original, while the draft is still
// pending (a send that took it meanwhile wins); answers whether it was written.
export async function storeRevisedDraft(
  db: Db,
  d: { id: string; subject: string; body: string; grade: string; grade_notes: string },
): Promise<boolean> {
  const done = await db.execute(
    `UPDATE drafts SET subject = $2, body = $3, original_subject = $2, original_body = $3, grade = $4, grade_notes = $5
      WHERE id = $1 AND status = 'pending'`,
    [d.id, d.subject, d.body, d.grade, d.grade_notes],
  );
  return done.rowsAffected > 0;
}

interface SendingDraftRow {
  lead_id: string;
  body: string;
  step: number | null;
  status: string;
  message_id: string | null;
}

export async function selectSendingDraft(db: Db, id: string): Promise<SendingDraftRow | null> {
  const rows = await db.select<SendingDraftRow>('SELECT lead_id, body, step, status, message_id FROM drafts WHERE id = $1', [id]);
  return rows[0] ?? null;
}

// Takes the draft for sending only while it is pending, so two sends of one draft can't both go
// out; answers whether this caller has it. A Message-ID it already has is kept.
export async function claimDraft(
  db: Db,
  d: { id: string; subject: string; body: string; message_id: string },
): Promise<boolean> {
  const done = await db.execute(
    `UPDATE drafts SET subject = $2, body = $3, status = 'approved', error = '',
            message_id = CASE WHEN coalesce(message_id, '') = '' THEN $4 ELSE message_id END
      WHERE id = $1 AND status = 'pending'`,
    [d.id, d.subject, d.body, d.message_id],
  );
  return done.rowsAffected > 0;
}

export async function selectDraftMessageId(db: Db, id: string): Promise<string> {
  const rows = await db.select<{ message_id: string | null }>('SELECT message_id FROM drafts WHERE id = $1', [id]);
  return rows[0]?.message_id ?? '';
}

// Back to the queue with the reason, from approved only.
export async function releaseDraft(db: Db, id: string, error: string): Promise<void> {
  await db.execute("UPDATE drafts SET status = 'pending', error = $2 WHERE id = $1 AND status = 'approved'", [id, error]);
}

// Drafts a send left approved when the app stopped mid-way go back to the queue with a warning.
export async function releaseInterruptedDrafts(db: Db, error: string): Promise<number> {
  return (await db.execute("UPDATE drafts SET status = 'pending', error = $1 WHERE status = 'approved'", [error])).rowsAffected;
}

// ---- sends ----

interface SendRow {
  subject: string;
  sent_at: string;
  message_id: string | null;
}

export async function selectSendsOf(db: Db, leadId: string): Promise<SendRow[]> {
  return db.select<SendRow>('SELECT subject, sent_at, message_id FROM sends WHERE lead_id = $1 ORDER BY sent_at, rowid', [leadId]);
}

export async function countSendsSince(db: Db, since: string): Promise<number> {
  const rows = await db.select<{ n: number }>('SELECT count(*) AS n FROM sends WHERE sent_at >= $1', [since]);
  return rows[0]?.n ?? 0;
}

export async function selectReplyTimes(db: Db, leadId: string): Promise<{ kind: string; received_at: string | null }[]> {
  return db.select('SELECT kind, received_at FROM replies WHERE lead_id = $1', [leadId]);
}

interface RecordedSend {
  id: string;
  draft_id: string;
  lead_id: string;
  to_email: string;
  subject: string;
  sent_at: string;
  result: string;
  message_id: string;
  // First pitches move the lead to sent.
  first: boolean;
  // Do-not-contact entries: [value, kind], all with `reason`.
  entries: [string, string][];
  reason: string;
}

// Everything a send that went out leaves behind, in one transaction: the sends row, the draft
// marked sent, the lead marked sent, and the do-not-contact entries (an existing entry keeps its
// reason).
export async function recordSend(db: Db, r: RecordedSend): Promise<void> {
  const values: unknown[] = [r.id, r.lead_id, r.to_email, r.subject, r.sent_at, r.result, r.message_id, r.draft_id, r.first, r.reason];
  const entries = r.entries.map(([value, kind]) => {
    values.push(value, kind);
    const n = values.length;
    return `INSERT INTO suppression (value, kind, reason, created_at) VALUES ($${n - 1}, $${n}, $10, $5) ON CONFLICT(value) DO NOTHING`;
  });
  await db.batch(
    withValues(
      [
        'INSERT INTO sends (id, lead_id, to_email, subject, sent_at, result, message_id) VALUES ($1, $2, $3, $4, $5, $6, $7)',
        "UPDATE drafts SET status = 'sent', sent_at = $5, error = '' WHERE id = $8",
        "UPDATE leads SET status = 'sent', sent_at = $5, updated_at = $5 WHERE id = $2 AND $9",
        ...entries,
      ],
      values,
    ),
  );
}
