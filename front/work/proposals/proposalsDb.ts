// The SQL of proposals and their signatures.

import { type Db, withValues } from '../../core/data/db';
import { recordIntents } from '../mail';

export interface ProposalRow {
  id: string;
  project_id: string;
  slug: string;
  status: string | null;
  intro: string | null;
  offer: string | null;
  contract_template_id: string | null;
  deposit_pct: number | null;
  balance_days_before: number | null;
  tax_rate: number | null;
  expires_at: string | null;
  accepted: string | null;
  contract_text: string | null;
  contract_hash: string | null;
  url: string | null;
  created_at: string;
  sent_at: string | null;
  viewed_at: string | null;
  accepted_at: string | null;
  // JSON of the edits saved on a sent proposal, in force only once it is sent again.
  pending: string | null;
  // The invoice its signature owes, chosen with the acceptance; null before, or from an older build.
  invoice_id: string | null;
}

export interface SignatureRow {
  id: string;
  proposal_id: string;
  signer: string;
  name: string;
  email: string | null;
  signed_at: string;
  ip: string | null;
  user_agent: string | null;
  doc_hash: string;
  consent: string | null;
}

// A proposal may change only in these states: once accepted it is the signed record.
const CHANGEABLE = "('draft', 'sent', 'viewed', 'declined')";
// The client can sign these as their page shows them.
export const SIGNABLE = "('sent', 'viewed')";
// Nothing here can be signed, so an edit is in force at once.
export const UNSIGNABLE = "('draft', 'declined')";

export async function selectProposal(db: Db, id: string): Promise<ProposalRow | null> {
  return (await db.select<ProposalRow>('SELECT * FROM proposals WHERE id = $1', [id]))[0] ?? null;
}

export async function selectProposalBySlug(db: Db, slug: string): Promise<ProposalRow | null> {
  return (await db.select<ProposalRow>('SELECT * FROM proposals WHERE slug = $1', [slug]))[0] ?? null;
}

export function selectProposalsOf(db: Db, projectId: string): Promise<ProposalRow[]> {
  return db.select<ProposalRow>('SELECT * FROM proposals WHERE project_id = $1 ORDER BY created_at DESC, rowid DESC', [
    projectId,
  ]);
}

export function selectSignatures(db: Db, proposalId: string): Promise<SignatureRow[]> {
  return db.select<SignatureRow>('SELECT * FROM signatures WHERE proposal_id = $1 ORDER BY signed_at, rowid', [proposalId]);
}

export async function insertProposal(
  db: Db,
  r: Pick<ProposalRow, 'id' | 'project_id' | 'slug' | 'offer' | 'contract_template_id' | 'deposit_pct' | 'balance_days_before' | 'tax_rate' | 'created_at'>,
): Promise<void> {
  await db.execute(
    `INSERT INTO proposals (id, project_id, slug, status, intro, offer, contract_template_id, deposit_pct,
       balance_days_before, tax_rate, created_at)
     VALUES ($1, $2, $3, 'draft', '', $4, $5, $6, $7, $8, $9)`,
    [r.id, r.project_id, r.slug, r.offer, r.contract_template_id, r.deposit_pct, r.balance_days_before, r.tax_rate, r.created_at],
  );
}

// The columns are the caller's fixed list, never outside text, and so are the states. Answers
// whether the row changed: false once the proposal is accepted (or gone, or in none of `states`).
export async function updateChangeable(
  db: Db,
  id: string,
  columns: readonly string[],
  values: readonly unknown[],
  states = CHANGEABLE,
): Promise<boolean> {
  if (!columns.length) return true;
  const sets = columns.map((c, i) => `${c} = $${i + 2}`).join(', ');
  const done = await db.execute(`UPDATE proposals SET ${sets} WHERE id = $1 AND status IN ${states}`, [id, ...values]);
  return done.rowsAffected > 0;
}

// After publishing: the address, and a first (or re-) sending. A draft or declined proposal is
// sent again; a viewed one stays viewed.
// A first sending records the client mail it owes with it.
export async function markSent(db: Db, id: string, url: string, at: string): Promise<boolean> {
  const [done] = await db.batch(
    withValues(
      [
        `UPDATE proposals SET url = $2, sent_at = coalesce(sent_at, $3),
           status = CASE WHEN status IN ('draft', 'declined') THEN 'sent' ELSE status END
         WHERE id = $1 AND status IN ${CHANGEABLE}`,
        recordIntents(
          'proposal_sent',
          `SELECT id AS key, project_id, NULL AS installment_id, NULL AS booking_id, NULL AS amount_cents, $3 AS at
             FROM proposals WHERE id = $1 AND sent_at = $3`,
        ),
      ],
      [id, url, at],
    ),
  );
  return (done?.rowsAffected ?? 0) > 0;
}

export async function deleteDraft(db: Db, id: string): Promise<boolean> {
  const done = await db.execute("DELETE FROM proposals WHERE id = $1 AND status = 'draft'", [id]);
  return done.rowsAffected > 0;
}

export async function markDeclined(db: Db, id: string): Promise<boolean> {
  const done = await db.execute("UPDATE proposals SET status = 'declined' WHERE id = $1 AND status IN ('sent', 'viewed')", [id]);
  return done.rowsAffected > 0;
}

// The project's other proposals the client can still sign, declined; answers them.
export function withdrawOthers(db: Db, projectId: string, keptId: string): Promise<ProposalRow[]> {
  return db.select<ProposalRow>(
    `UPDATE proposals SET status = 'declined' WHERE project_id = $1 AND id <> $2 AND status IN ${SIGNABLE} RETURNING *`,
    [projectId, keptId],
  );
}

// Whether another proposal of the project is signed.
export async function otherAccepted(db: Db, projectId: string, id: string): Promise<boolean> {
  const rows = await db.select<{ id: string }>(
    "SELECT id FROM proposals WHERE project_id = $1 AND id <> $2 AND status = 'accepted' LIMIT 1",
    [projectId, id],
  );
  return rows.length > 0;
}

// Signed proposals whose invoice, named at the acceptance, was never made. An invoice voided
// since still counts as made.
export function selectUninvoiced(db: Db): Promise<ProposalRow[]> {
  return db.select<ProposalRow>(
    `SELECT * FROM proposals p
      WHERE status = 'accepted' AND coalesce(invoice_id, '') <> ''
        AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.id = p.invoice_id)
      ORDER BY accepted_at, rowid`,
  );
}

// The first view only.
export async function markViewed(db: Db, id: string, at: string): Promise<boolean> {
  const done = await db.execute(
    `UPDATE proposals SET viewed_at = $2, status = CASE WHEN status = 'sent' THEN 'viewed' ELSE status END
     WHERE id = $1 AND viewed_at IS NULL`,
    [id, at],
  );
  return done.rowsAffected > 0;
}

interface Acceptance {
  proposalId: string;
  projectId: string;
  clientId: string;
  accepted: string;
  at: string;
  text: string;
  hash: string;
  consent: string;
  client: { id: string; name: string; email: string; ip: string; ua: string };
  // Absent when the studio does not countersign.
  studio: { id: string; name: string; email: string; at: string } | null;
  // A plain address for a client who has none; empty to leave the client alone.
  clientEmail: string;
  activity: { id: string; at: string; text: string };
  // The id the invoice the signature owes is to be made under.
  invoiceId?: string;
}

// The whole acceptance or none of it: the proposal (only from sent or viewed, and only while no
// other proposal of the project is signed), the signatures, the client's address and the history
// line. Answers whether this call accepted it.
export async function acceptProposal(db: Db, a: Acceptance): Promise<boolean> {
  const mine = 'EXISTS (SELECT 1 FROM signatures WHERE id = $6)';
  const values = [
    a.proposalId,
    a.accepted,
    a.at,
    a.text,
    a.hash,
    a.client.id,
    a.client.name,
    a.client.email,
    a.client.ip,
    a.client.ua,
    a.consent,
    a.studio?.id ?? '',
    a.studio?.name ?? '',
    a.studio?.email ?? '',
    a.studio?.at ?? '',
    a.clientEmail,
    a.clientId,
    a.activity.at,
    a.activity.id,
    a.projectId,
    a.activity.text,
    a.invoiceId ?? null,
  ];
  const results = await db.batch(
    withValues(
      [
        `UPDATE proposals SET status = 'accepted', accepted = $2, accepted_at = $3, contract_text = $4, contract_hash = $5,
           pending = NULL, invoice_id = $22
         WHERE id = $1 AND status IN ('sent', 'viewed')
           AND NOT EXISTS (SELECT 1 FROM proposals o
                            WHERE o.project_id = proposals.project_id AND o.id <> $1 AND o.status = 'accepted')`,
        `INSERT INTO signatures (id, proposal_id, signer, name, email, signed_at, ip, user_agent, doc_hash, consent)
         SELECT $6, $1, 'client', $7, $8, $3, $9, $10, $5, $11 WHERE changes() = 1`,
        `INSERT INTO signatures (id, proposal_id, signer, name, email, signed_at, ip, user_agent, doc_hash, consent)
         SELECT $12, $1, 'studio', $13, $14, $15, '', 'VISTREL', $5, $11 WHERE $12 <> '' AND ${mine}`,
        `UPDATE clients SET email = $16, updated_at = $18
         WHERE id = $17 AND coalesce(email, '') = '' AND $16 <> '' AND ${mine}`,
        `INSERT INTO activity (id, project_id, at, kind, text)
         SELECT $19, $20, $18, 'contract', $21 WHERE ${mine}`,
        recordIntents(
          'contract_signed',
          `SELECT $1 AS key, $20 AS project_id, NULL AS installment_id, NULL AS booking_id, NULL AS amount_cents, $18 AS at WHERE ${mine}`,
        ),
        `SELECT ${mine} AS accepted`,
      ],
      values,
    ),
  );
  return Boolean(results.at(-1)?.rows[0]?.accepted);
}
