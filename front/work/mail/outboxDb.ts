// The client outbox's SQL, one named function per query. Values are always bound.

import { type Db, withValues } from '../../core/data/db';
import { CONTEXT_PROJECT, type ContextProjectRow } from './automationsDb';

export interface OutboxRow {
  id: string;
  project_id: string | null;
  client_id: string | null;
  automation_id: string | null;
  dedupe: string | null;
  to_email: string;
  subject: string;
  body: string;
  attach_ics: string | null;
  status: string | null;
  error: string | null;
  created_at: string;
  sent_at: string | null;
  message_id: string | null;
  sending_at: string | null;
}

const COLUMNS = `id, project_id, client_id, automation_id, dedupe, to_email, subject, body, attach_ics, status, error,
  created_at, sent_at, message_id, sending_at`;

export async function selectOutboxRow(db: Db, id: string): Promise<OutboxRow | null> {
  return (await db.select<OutboxRow>(`SELECT ${COLUMNS} FROM outbox WHERE id = $1`, [id]))[0] ?? null;
}

export async function selectOutboxByDedupe(db: Db, dedupe: string): Promise<OutboxRow | null> {
  return (await db.select<OutboxRow>(`SELECT ${COLUMNS} FROM outbox WHERE dedupe = $1`, [dedupe]))[0] ?? null;
}

// Newest first.
export async function selectOutboxByDedupes(db: Db, dedupes: readonly string[]): Promise<OutboxRow[]> {
  return db.select<OutboxRow>(
    `SELECT ${COLUMNS} FROM outbox WHERE dedupe IN (SELECT value FROM json_each($1)) ORDER BY created_at DESC, rowid DESC`,
    [JSON.stringify(dedupes)],
  );
}

// The newest `limit`, newest first; a null filter matches every row.
export async function selectOutbox(db: Db, status: string | null, projectId: string | null, limit: number): Promise<OutboxRow[]> {
  return db.select<OutboxRow>(
    `SELECT ${COLUMNS} FROM outbox
      WHERE ($1 IS NULL OR status = $1) AND ($2 IS NULL OR project_id = $2)
      ORDER BY created_at DESC, rowid DESC LIMIT $3`,
    [status, projectId, limit],
  );
}

interface QueueCheck {
  // A row with the dedupe key is there already.
  queued: number;
  // The template's texts; null when there is no such template.
  subject: string | null;
  body: string | null;
  // What the tokens read of the project; null when it is gone.
  project: ContextProjectRow | null;
}

// Everything queueing needs first, in one read: a mail is a round trip to the core per read.
export async function selectQueueCheck(
  db: Db,
  dedupe: string,
  templateId: string,
  projectId: string,
  galleryId: string | null,
): Promise<QueueCheck> {
  type Row = ContextProjectRow & { queued: number; template_subject: string | null; template_body: string | null };
  const rows = await db.select<Row>(
    `SELECT EXISTS (SELECT 1 FROM outbox WHERE dedupe = $3) AS queued, t.subject AS template_subject,
            t.body AS template_body, p.*
       FROM (SELECT 1) LEFT JOIN email_templates t ON t.id = $4 LEFT JOIN (${CONTEXT_PROJECT}) p ON true`,
    [projectId, galleryId, dedupe, templateId],
  );
  const row = rows[0];
  if (!row) return { queued: 0, subject: null, body: null, project: null };
  const { queued, template_subject, template_body, ...project } = row;
  return { queued, subject: template_subject, body: template_body, project: project.id ? project : null };
}

type NewOutboxRow = Omit<OutboxRow, 'error' | 'sent_at'>;

// The dedupe key decides: false when a row with it is there already.
export async function insertOutboxRow(db: Db, r: NewOutboxRow): Promise<boolean> {
  const done = await db.execute(
    `INSERT INTO outbox (id, project_id, client_id, automation_id, dedupe, to_email, subject, body, attach_ics, status,
                         error, created_at, message_id, sending_at)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, '', $11, $12, $13)
     ON CONFLICT(dedupe) DO NOTHING`,
    [
      r.id, r.project_id, r.client_id, r.automation_id, r.dedupe, r.to_email, r.subject, r.body, r.attach_ics ?? '',
      r.status, r.created_at, r.message_id ?? '', r.sending_at,
    ],
  );
  return done.rowsAffected > 0;
}

// Takes a waiting or failed row for one send, with what is to go out; answers the row's
// Message-ID, or null when the row was not there to take. A row keeps the Message-ID of its
// first attempt, so a resend is the same message to the client's server.
export async function claimOutboxRow(
  db: Db,
  c: { id: string; subject: string; body: string; message_id: string; at: string },
): Promise<string | null> {
  const rows = await db.select<{ message_id: string }>(
    `UPDATE outbox SET status = 'sending', subject = $2, body = $3, error = '', sending_at = $5,
            message_id = CASE WHEN coalesce(message_id, '') = '' THEN $4 ELSE message_id END
      WHERE id = $1 AND status IN ('pending', 'failed')
      RETURNING message_id`,
    [c.id, c.subject, c.body, c.message_id, c.at],
  );
  return rows[0]?.message_id ?? null;
}

// Only a row still sending: one that was recorded, released or skipped meanwhile stays so.
export async function failOutboxRow(db: Db, id: string, error: string): Promise<void> {
  await db.execute("UPDATE outbox SET status = 'failed', error = $2 WHERE id = $1 AND status = 'sending'", [id, error]);
}

// Accepted by the server: the row is sent whatever a release on another computer wrote meanwhile,
// and the project's history says so, both or neither.
export async function recordOutboxSent(
  db: Db,
  r: { id: string; at: string; activity_id: string; project_id: string | null; text: string },
): Promise<void> {
  const values = [r.id, r.at, r.activity_id, r.project_id, r.text];
  await db.batch(
    withValues(
      [
        "UPDATE outbox SET status = 'sent', sent_at = $2, error = '' WHERE id = $1",
        "INSERT INTO activity (id, project_id, at, kind, text) SELECT $3, $4, $2, 'email', $5 WHERE $4 IS NOT NULL",
      ],
      values,
    ),
  );
}

// A bounced row is skipped once he has seen it: it leaves the waiting list, its reason stays.
export async function skipOutboxRow(db: Db, id: string): Promise<boolean> {
  const done = await db.execute("UPDATE outbox SET status = 'skipped' WHERE id = $1 AND status IN ('pending', 'failed', 'bounced')", [id]);
  return done.rowsAffected > 0;
}

// Rows left sending whose send began before `before` (rows from before sends were stamped count
// from their creation), except those this page is sending now. Null `before`: all of them.
export async function failSendingRows(db: Db, before: string | null, busy: readonly string[], error: string): Promise<number> {
  const done = await db.execute(
    `UPDATE outbox SET status = 'failed', error = $1
      WHERE status = 'sending'
        AND ($2 IS NULL OR coalesce(sending_at, created_at) < $2)
        AND id NOT IN (SELECT value FROM json_each($3))`,
    [error, before, JSON.stringify(busy)],
  );
  return done.rowsAffected;
}
