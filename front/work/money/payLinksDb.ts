// The pay links on their way off: one row a link, so an edit on one computer never drops an entry
// another computer listed.

import type { Db } from '../../core/data/db';

export interface ToCloseRow {
  link_id: string;
  installment_id: string;
  noted: number;
  off: number;
  session_id: string;
  key_entry: string;
  client_id: string;
  label: string;
  number: string;
  title: string;
  listed_at: string;
}

const COLUMNS = ['installment_id', 'noted', 'off', 'session_id', 'key_entry', 'client_id', 'label', 'number', 'title'] as const;

export async function selectToClose(db: Db): Promise<ToCloseRow[]> {
  return db.select<ToCloseRow>(
    `SELECT link_id, COALESCE(installment_id, '') AS installment_id, COALESCE(noted, 0) AS noted, COALESCE(off, 0) AS off,
            COALESCE(session_id, '') AS session_id, COALESCE(key_entry, '') AS key_entry, COALESCE(client_id, '') AS client_id,
            COALESCE(label, '') AS label, COALESCE(number, '') AS number, COALESCE(title, '') AS title, listed_at
       FROM pay_links_to_close ORDER BY listed_at, link_id`,
  );
}

// Lists the link, or brings its row up to date; a row that would not change is not written, so a
// check that learns nothing new sends nothing to the other computers.
export async function storeToClose(db: Db, row: Omit<ToCloseRow, 'listed_at'>, at: string): Promise<void> {
  const values = COLUMNS.map((c) => row[c]);
  await db.execute(
    `INSERT INTO pay_links_to_close (link_id, ${COLUMNS.join(', ')}, listed_at)
       VALUES ($1, ${COLUMNS.map((_, i) => `$${i + 2}`).join(', ')}, $${COLUMNS.length + 2})
     ON CONFLICT (link_id) DO UPDATE SET ${COLUMNS.map((c) => `${c} = excluded.${c}`).join(', ')}
      WHERE ${COLUMNS.map((c) => `${c} IS NOT excluded.${c}`).join(' OR ')}`,
    [row.link_id, ...values, at],
  );
}

// Done with the link; answers whether another entry still needs the earlier key it named.
export async function deleteToClose(db: Db, linkId: string, keyEntry: string): Promise<boolean> {
  const [, used] = await db.batch([
    { query: 'DELETE FROM pay_links_to_close WHERE link_id = $1', values: [linkId] },
    { query: 'SELECT 1 AS used FROM pay_links_to_close WHERE key_entry = $1 AND $1 <> \'\' LIMIT 1', values: [keyEntry] },
  ]);
  return (used?.rows.length ?? 0) > 0;
}

// Entries no earlier key made are the current key's: a key of the other mode saved (or the key
// removed) hands them the earlier key's keyring entry.
export async function assignKeyEntry(db: Db, keyEntry: string): Promise<void> {
  await db.execute(`UPDATE pay_links_to_close SET key_entry = $1 WHERE COALESCE(key_entry, '') = ''`, [keyEntry]);
}

// Whom money on a listed link concerns, from its installment while that is there: its client,
// invoice number, label and project, so a project removed later still has someone to tell.
export async function describeListed(db: Db): Promise<void> {
  const about = (column: string) =>
    `(SELECT ${column} FROM installments n JOIN invoices i ON i.id = n.invoice_id JOIN projects p ON p.id = i.project_id
       WHERE n.id = pay_links_to_close.installment_id)`;
  await db.execute(
    `UPDATE pay_links_to_close
        SET client_id = ${about('p.client_id')}, label = ${about('n.label')}, number = ${about('i.number')},
            title = ${about("COALESCE(p.title, '')")}
      WHERE COALESCE(client_id, '') = '' AND ${about('1')} IS NOT NULL`,
  );
}

// Lists written by an earlier build (a synced setting), moved into rows once; a link listed
// already keeps its row.
export async function adoptListed(db: Db, rows: Omit<ToCloseRow, 'listed_at'>[], at: string): Promise<void> {
  await db.batch(
    rows.map((row) => ({
      query: `INSERT OR IGNORE INTO pay_links_to_close (link_id, ${COLUMNS.join(', ')}, listed_at)
                VALUES ($1, ${COLUMNS.map((_, i) => `$${i + 2}`).join(', ')}, $${COLUMNS.length + 2})`,
      values: [row.link_id, ...COLUMNS.map((c) => row[c]), at],
    })),
  );
}
