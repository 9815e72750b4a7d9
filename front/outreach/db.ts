// Outreach's SQL, one named function per query. Values are always bound.

import type { Db } from '../core/db';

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
