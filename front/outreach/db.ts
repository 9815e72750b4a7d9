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
