// Rows written straight into a test's database, for fixtures the app's own code has no writer for.

import type { Db } from '../../front/core/data/db';

export type Row = Record<string, unknown>;

// Table and column names come from the test's own fixtures; values are bound.
export async function insertRow(db: Db, table: string, row: Row): Promise<void> {
  const columns = Object.keys(row);
  await db.execute(
    `INSERT INTO ${table} (${columns.join(', ')}) VALUES (${columns.map((_, i) => `$${i + 1}`).join(', ')})`,
    Object.values(row),
  );
}
