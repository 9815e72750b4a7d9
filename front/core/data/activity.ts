// A project's history. Every subsystem that touches a project writes here: the inbox files a
// client's mail, a logged note or a moved event leaves its line, client work records the rest.

import { db, now, uid } from './db';

export async function logActivity(projectId: string, kind: string, sentence: string): Promise<void> {
  await (await db()).execute('INSERT INTO activity (id, project_id, at, kind, text) VALUES ($1, $2, $3, $4, $5)', [
    uid(),
    projectId,
    now(),
    kind,
    sentence,
  ]);
}
