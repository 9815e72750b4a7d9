// The pricing assistant's SQL. Values are always bound.

import type { Db } from '../../core/data/db';

interface PriceQuoteRow {
  id: string;
  createdAt: string;
  label: string;
  serviceId: string | null;
  projectId: string | null;
  // The job and the quote, as JSON.
  input: string;
  result: string;
  costUsd: number;
}

export async function insertPriceQuote(db: Db, row: PriceQuoteRow): Promise<void> {
  await db.execute(
    'INSERT INTO price_quotes (id, created_at, label, service_id, project_id, input, result, cost_usd) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)',
    [row.id, row.createdAt, row.label, row.serviceId, row.projectId, row.input, row.result, row.costUsd],
  );
}
