// What the CSV export reads beyond the lead, reply and do-not-contact lists: the sends with
// their lead's name, and the Snapshot view counts.

import type { Db } from '../core/data/db';

export interface ExportSendRow {
  sent_at: string;
  to_email: string;
  subject: string;
  // Null when the lead is gone.
  lead_id: string | null;
  name: string | null;
}

export async function selectExportSends(db: Db): Promise<ExportSendRow[]> {
  return db.select<ExportSendRow>(
    `SELECT s.sent_at, s.to_email, s.subject, l.id AS lead_id, l.name
       FROM sends s LEFT JOIN leads l ON l.id = s.lead_id
      ORDER BY s.sent_at DESC, s.rowid DESC`,
  );
}

export async function selectViewCounts(db: Db): Promise<{ slug: string; opens: number | null }[]> {
  return db.select('SELECT slug, opens FROM snapshot_views');
}
