// The SQL of a lead's people and its logged calls and notes, one named function per query.
// Values are always bound.

import type { Db } from '../../core/data/db';

// ---- lead_contacts ----

export interface ContactRow {
  id: string;
  lead_id: string;
  name: string | null;
  role: string | null;
  email: string | null;
  phone: string | null;
  source: string | null;
  created_at: string;
}

// Oldest first; rowid breaks a tie between two saved in one millisecond.
export async function selectContacts(db: Db, leadId: string): Promise<ContactRow[]> {
  return db.select<ContactRow>('SELECT * FROM lead_contacts WHERE lead_id = $1 ORDER BY created_at, rowid', [
    leadId,
  ]);
}

export async function selectContact(db: Db, id: string): Promise<ContactRow | null> {
  const rows = await db.select<ContactRow>('SELECT * FROM lead_contacts WHERE id = $1', [id]);
  return rows[0] ?? null;
}

export async function insertContact(db: Db, row: ContactRow): Promise<void> {
  await db.execute(
    'INSERT INTO lead_contacts (id, lead_id, name, role, email, phone, source, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)',
    [row.id, row.lead_id, row.name, row.role, row.email, row.phone, row.source, row.created_at],
  );
}

interface ContactFields {
  name: string;
  role: string;
  email: string;
  phone: string;
}

export async function updateContactRow(db: Db, id: string, f: ContactFields): Promise<void> {
  await db.execute('UPDATE lead_contacts SET name = $2, role = $3, email = $4, phone = $5 WHERE id = $1', [
    id,
    f.name,
    f.role,
    f.email,
    f.phone,
  ]);
}

export async function deleteContact(db: Db, id: string): Promise<void> {
  await db.execute('DELETE FROM lead_contacts WHERE id = $1', [id]);
}

interface ContactEmailRow {
  email: string;
  lead_id: string;
}

export async function selectContactEmails(db: Db): Promise<ContactEmailRow[]> {
  return db.select<ContactEmailRow>(
    "SELECT lower(trim(email)) AS email, lead_id FROM lead_contacts WHERE trim(coalesce(email, '')) <> '' ORDER BY rowid",
  );
}

// ---- replies read for people ----

export interface ReplyPeopleRow {
  from_email: string | null;
  from_name: string | null;
  body: string | null;
  people: string | null;
}

// The lead's latest replies from a person: bounces and automatic replies name nobody to deal with.
export async function selectRepliesForPeople(db: Db, leadId: string, limit: number): Promise<ReplyPeopleRow[]> {
  return db.select<ReplyPeopleRow>(
    `SELECT from_email, from_name, body, people FROM replies
      WHERE lead_id = $1 AND kind NOT IN ($2, $3)
      ORDER BY received_at DESC, rowid DESC LIMIT $4`,
    [leadId, 'bounce', 'out_of_office', limit],
  );
}

// Projects made from the lead, by client work.
export async function countProjectsOfLead(db: Db, leadId: string): Promise<number> {
  const rows = await db.select<{ n: number }>('SELECT count(*) AS n FROM projects WHERE lead_id = $1', [leadId]);
  return Number(rows[0]?.n ?? 0);
}

export async function countUnhandledReplies(db: Db, leadId: string): Promise<number> {
  const rows = await db.select<{ n: number }>('SELECT count(*) AS n FROM replies WHERE lead_id = $1 AND handled = 0', [
    leadId,
  ]);
  return Number(rows[0]?.n ?? 0);
}

// Marks the lead's open replies handled and drops the answers drafted for them; answers how many.
export async function markRepliesHandled(db: Db, leadId: string): Promise<number> {
  const rows = await db.select<{ id: string }>(
    `UPDATE replies SET handled = 1, draft_subject = '', draft_body = ''
      WHERE lead_id = $1 AND handled = 0 RETURNING id`,
    [leadId],
  );
  return rows.length;
}

// Withdraws the lead's queued drafts with the reason shown in the queue; answers how many.
export async function withdrawPendingDrafts(db: Db, leadId: string, reason: string): Promise<number> {
  const rows = await db.select<{ id: string }>(
    'UPDATE drafts SET status = $1, error = $2 WHERE lead_id = $3 AND status = $4 RETURNING id',
    ['rejected', reason, leadId, 'pending'],
  );
  return rows.length;
}

// ---- lead_notes ----

export interface NoteRow {
  id: string;
  lead_id: string | null;
  project_id: string | null;
  kind: string | null;
  at: string;
  body: string;
  summary: string | null;
  parsed: string | null;
  applied: string | null;
  created_at: string;
}

// Newest first: by when it happened, then by when it was logged.
export async function selectNotesOfLead(db: Db, leadId: string): Promise<NoteRow[]> {
  return db.select<NoteRow>('SELECT * FROM lead_notes WHERE lead_id = $1 ORDER BY at DESC, created_at DESC, rowid DESC', [
    leadId,
  ]);
}

export async function selectNotesOfProject(db: Db, projectId: string): Promise<NoteRow[]> {
  return db.select<NoteRow>(
    'SELECT * FROM lead_notes WHERE project_id = $1 ORDER BY at DESC, created_at DESC, rowid DESC',
    [projectId],
  );
}

export async function selectNote(db: Db, id: string): Promise<NoteRow | null> {
  const rows = await db.select<NoteRow>('SELECT * FROM lead_notes WHERE id = $1', [id]);
  return rows[0] ?? null;
}

export async function insertNote(db: Db, row: NoteRow): Promise<void> {
  await db.execute(
    `INSERT INTO lead_notes (id, lead_id, project_id, kind, at, body, summary, parsed, applied, created_at)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)`,
    [row.id, row.lead_id, row.project_id, row.kind, row.at, row.body, row.summary, row.parsed, row.applied, row.created_at],
  );
}

export async function updateNoteReading(db: Db, id: string, summary: string, parsed: string): Promise<void> {
  await db.execute('UPDATE lead_notes SET summary = $2, parsed = $3 WHERE id = $1', [id, summary, parsed]);
}

// What applying did, and the project it made (kept when it made none).
export async function updateNoteApplied(db: Db, id: string, applied: string, projectId: string | null): Promise<void> {
  await db.execute('UPDATE lead_notes SET applied = $2, project_id = COALESCE($3, project_id) WHERE id = $1', [
    id,
    applied,
    projectId,
  ]);
}

export async function deleteNote(db: Db, id: string): Promise<void> {
  await db.execute('DELETE FROM lead_notes WHERE id = $1', [id]);
}
