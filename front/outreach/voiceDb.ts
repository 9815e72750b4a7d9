// The voice profile's SQL: the hand edits. Values are always bound.

import type { Db } from '../core/db';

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
