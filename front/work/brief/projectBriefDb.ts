// The SQL of shoot briefs: one row per project, its answers, the AI's plan and when it was sent.

import type { Db } from '../../core/data/db';

export interface BriefRow {
  project_id: string;
  data: string;
  plan: string | null;
  submitted_at: string;
}

export async function selectBrief(db: Db, projectId: string): Promise<BriefRow | null> {
  return (await db.select<BriefRow>('SELECT * FROM project_briefs WHERE project_id = $1', [projectId]))[0] ?? null;
}


// New answers empty the plan: it was written from the old ones.
export async function upsertBrief(db: Db, projectId: string, data: string, submittedAt: string): Promise<void> {
  await db.execute(
    `INSERT INTO project_briefs (project_id, data, plan, submitted_at) VALUES ($1, $2, '', $3)
     ON CONFLICT(project_id) DO UPDATE SET data = excluded.data, plan = '', submitted_at = excluded.submitted_at`,
    [projectId, data, submittedAt],
  );
}

// Writes the plan only onto the answers it was written from (two briefs can carry one second);
// answers whether it was written.
export async function updatePlan(db: Db, projectId: string, plan: string, data: string): Promise<boolean> {
  const done = await db.execute('UPDATE project_briefs SET plan = $1 WHERE project_id = $2 AND data = $3', [
    plan,
    projectId,
    data,
  ]);
  return done.rowsAffected > 0;
}
