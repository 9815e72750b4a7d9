// The contract templates' SQL. Values are always bound.

import type { Db } from '../../core/data/db';

export interface ContractTemplateRow {
  id: string;
  name: string;
  genre: string | null;
  body: string;
  builtin: number | null;
  updated_at: string;
}

const COLUMNS = 'id, name, genre, body, builtin, updated_at';

// Built-ins first, then by name as a person reads a list.
export async function selectContractTemplates(db: Db): Promise<ContractTemplateRow[]> {
  return db.select<ContractTemplateRow>(
    `SELECT ${COLUMNS} FROM contract_templates ORDER BY builtin DESC, name COLLATE NOCASE, id`,
  );
}

export async function selectContractTemplate(db: Db, id: string): Promise<ContractTemplateRow | null> {
  const rows = await db.select<ContractTemplateRow>(`SELECT ${COLUMNS} FROM contract_templates WHERE id = $1`, [id]);
  return rows[0] ?? null;
}

// A row that is already there, edited or not, stays as it is.
export async function insertContractTemplateIfAbsent(db: Db, row: ContractTemplateRow): Promise<void> {
  await db.execute(
    `INSERT INTO contract_templates (${COLUMNS}) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(id) DO NOTHING`,
    [row.id, row.name, row.genre, row.body, row.builtin, row.updated_at],
  );
}

// Answers whether a row had that id.
export async function updateContractTemplate(
  db: Db,
  id: string,
  fields: { name: string; genre: string; body: string; updatedAt: string },
): Promise<boolean> {
  const result = await db.execute(
    'UPDATE contract_templates SET name = $1, genre = $2, body = $3, updated_at = $4 WHERE id = $5',
    [fields.name, fields.genre, fields.body, fields.updatedAt, id],
  );
  return result.rowsAffected > 0;
}

// The built-in wording back, over whatever edits were made; the row is made again when missing.
export async function restoreContractTemplate(db: Db, row: ContractTemplateRow): Promise<void> {
  await db.execute(
    `INSERT INTO contract_templates (${COLUMNS}) VALUES ($1, $2, $3, $4, $5, $6)
     ON CONFLICT(id) DO UPDATE SET name = excluded.name, body = excluded.body, builtin = 1, updated_at = excluded.updated_at`,
    [row.id, row.name, row.genre, row.body, row.builtin, row.updated_at],
  );
}

// Only one's own: a built-in template is never deleted.
export async function deleteOwnContractTemplate(db: Db, id: string): Promise<void> {
  await db.execute('DELETE FROM contract_templates WHERE id = $1 AND COALESCE(builtin, 0) = 0', [id]);
}
