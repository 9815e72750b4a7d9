// Invoices' and installments' SQL. Values are always bound.

import { type Db, withValues } from '../../core/data/db';
import { recordIntents } from '../mail';

export interface InvoiceRow {
  id: string;
  project_id: string;
  number: string;
  status: string | null;
  items: string | null;
  tax_rate: number | null;
  subtotal_cents: number | null;
  tax_cents: number | null;
  total_cents: number | null;
  notes: string | null;
  slug: string;
  url: string | null;
  created_at: string;
  sent_at: string | null;
}

export interface InstallmentRow {
  id: string;
  invoice_id: string;
  label: string;
  amount_cents: number;
  due_date: string | null;
  status: string | null;
  method: string | null;
  paid_at: string | null;
  paid_cents: number | null;
  stripe_price_id: string | null;
  stripe_link_id: string | null;
  stripe_link_url: string | null;
  stripe_session_id: string | null;
  sort: number | null;
  // Money through Stripe on top of the payment, to be refunded, and its checkout.
  extra_cents: number | null;
  extra_session_id: string | null;
}

export interface OpenInstallmentRow extends InstallmentRow {
  invoice_number: string;
  invoice_created_at: string;
  project_id: string;
  project_title: string | null;
  client_name: string | null;
  client_email: string | null;
}

// ---- reads ----

export async function selectInvoice(db: Db, id: string): Promise<InvoiceRow | null> {
  return (await db.select<InvoiceRow>('SELECT * FROM invoices WHERE id = $1', [id]))[0] ?? null;
}

export async function selectInvoicesOfProject(db: Db, projectId: string): Promise<InvoiceRow[]> {
  return db.select<InvoiceRow>('SELECT * FROM invoices WHERE project_id = $1 ORDER BY created_at, rowid', [projectId]);
}

export async function selectInstallment(db: Db, id: string): Promise<InstallmentRow | null> {
  return (await db.select<InstallmentRow>('SELECT * FROM installments WHERE id = $1', [id]))[0] ?? null;
}

export async function selectInstallmentsOf(db: Db, invoiceId: string): Promise<InstallmentRow[]> {
  return db.select<InstallmentRow>('SELECT * FROM installments WHERE invoice_id = $1 ORDER BY sort, rowid', [invoiceId]);
}

// Drafts count: a signed retainer is owed before its page is out.
export async function selectOpenInstallments(db: Db): Promise<OpenInstallmentRow[]> {
  return db.select<OpenInstallmentRow>(
    `SELECT n.*, i.number AS invoice_number, i.created_at AS invoice_created_at, i.project_id AS project_id,
            p.title AS project_title, c.name AS client_name, c.email AS client_email
       FROM installments n
       JOIN invoices i ON i.id = n.invoice_id
       LEFT JOIN projects p ON p.id = i.project_id
       LEFT JOIN clients c ON c.id = p.client_id
      WHERE COALESCE(i.status, 'draft') <> 'void'
      ORDER BY NULLIF(n.due_date, '') IS NULL, n.due_date, i.created_at, n.sort, n.rowid`,
  );
}

// What the Money screen needs, read as two lists joined by the caller: a join row by row looks
// up the invoice, project and client of every installment, which costs more than reading them.
export type StripeColumns =
  | 'stripe_price_id'
  | 'stripe_link_id'
  | 'stripe_link_url'
  | 'stripe_session_id'
  | 'extra_cents'
  | 'extra_session_id';

type MoneyInstallmentRow = Omit<InstallmentRow, StripeColumns> & { row_order: number };

// Every installment still owed on an invoice not void, and of the paid ones those paid since
// `since` and the `newest` latest, whatever became of their invoices (the money came in); none of
// the Stripe fields.
export async function selectMoneyInstallments(db: Db, since: string, newest: number): Promise<MoneyInstallmentRow[]> {
  return db.select<MoneyInstallmentRow>(
    `SELECT id, invoice_id, label, amount_cents, due_date, status, method, paid_at, paid_cents, sort, rowid AS row_order
       FROM installments
      WHERE CASE WHEN status = 'paid'
                 THEN paid_at >= $1 OR id IN (SELECT id FROM installments WHERE status = 'paid' ORDER BY paid_at DESC LIMIT $2)
                 ELSE COALESCE(status, 'due') <> 'void'
                      AND invoice_id NOT IN (SELECT id FROM invoices WHERE status = 'void') END`,
    [since, newest],
  );
}

interface MoneyInvoiceRow {
  id: string;
  number: string;
  created_at: string;
  project_id: string;
  project_title: string | null;
  client_name: string | null;
  client_email: string | null;
}

export async function selectMoneyInvoices(db: Db): Promise<MoneyInvoiceRow[]> {
  return db.select<MoneyInvoiceRow>(
    `SELECT i.id, i.number, i.created_at, i.project_id, p.title AS project_title, c.name AS client_name,
            c.email AS client_email
       FROM invoices i
       LEFT JOIN projects p ON p.id = i.project_id
       LEFT JOIN clients c ON c.id = p.client_id`,
  );
}

// The balance days of the project's signed proposal, newest first; null without one.
export async function selectAcceptedBalanceDays(db: Db, projectId: string): Promise<number | null> {
  const rows = await db.select<{ days: number | null }>(
    `SELECT balance_days_before AS days FROM proposals
      WHERE project_id = $1 AND (status = 'accepted' OR accepted IS NOT NULL)
      ORDER BY accepted_at DESC, created_at DESC LIMIT 1`,
    [projectId],
  );
  return rows[0]?.days ?? null;
}

// ---- the invoice number ----

// The sync id of this database and the computer it was made on, from the sync engine's state;
// null before sync has run here. The engine owns the table; it is read here, as from the layer
// below it.
export async function selectSyncDevice(db: Db): Promise<{ device: string; machineKey: string } | null> {
  const table = await db.select("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_sync_state'");
  if (!table.length) return null;
  const rows = await db.select<{ k: string; v: string }>("SELECT k, v FROM _sync_state WHERE k IN ('device', 'machineKey')");
  const state = new Map(rows.map((r) => [r.k, r.v]));
  const device = state.get('device');
  return device ? { device, machineKey: state.get('machineKey') ?? '' } : null;
}

// The counter becomes one past max(the stored counter, the highest number used under the
// prefix + 1), counting every computer's series: a counter set back in Settings never hands out
// a number twice. Bound: $1 the prefix, $2 the counter when none is stored.
const BUMP_COUNTER = `INSERT INTO settings (key, value) VALUES ('nextInvoiceNumber', CAST(max(
    COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'nextInvoiceNumber'), $2),
    COALESCE((SELECT max(CAST(substr(number, length($1) + 1) AS INTEGER)) FROM invoices
               WHERE substr(number, 1, length($1)) = $1 AND length(number) > length($1)
                 AND substr(number, length($1) + 1) GLOB '[0-9]*'), 0) + 1
  ) + 1 AS TEXT))
  ON CONFLICT(key) DO UPDATE SET value = excluded.value`;

// The number the bump just took, in the series bound as $3.
const TAKEN = `$1 || (SELECT CAST(value AS INTEGER) - 1 FROM settings WHERE key = 'nextInvoiceNumber') || $3`;

// The read goes in the bump's transaction: read after it, another bump could come between.
export async function bumpInvoiceCounter(db: Db, prefix: string, fallback: number): Promise<number> {
  const [, taken] = await db.batch([
    { query: BUMP_COUNTER, values: [prefix, fallback] },
    { query: "SELECT CAST(value AS INTEGER) - 1 AS n FROM settings WHERE key = 'nextInvoiceNumber'" },
  ]);
  return Number(taken?.rows[0]?.n ?? fallback);
}

export type NewInvoiceRow = Omit<InvoiceRow, 'number'>;
export type NewInstallmentRow = Pick<InstallmentRow, 'id' | 'label' | 'amount_cents' | 'due_date' | 'sort'>;

const INVOICE_COLUMNS = [
  'id', 'project_id', 'status', 'items', 'tax_rate', 'subtotal_cents', 'tax_cents', 'total_cents', 'notes', 'slug', 'url',
  'created_at', 'sent_at',
] as const;

// Counter, invoice and schedule in one transaction: a failure part-way leaves none of them. The
// number is the prefix, the counter and this computer's series.
export async function insertNumberedInvoice(
  db: Db,
  number: { prefix: string; fallback: number; series: string },
  invoice: NewInvoiceRow,
  installments: readonly NewInstallmentRow[],
): Promise<void> {
  const values: unknown[] = [number.prefix, number.fallback, number.series];
  const bind = (v: unknown): string => {
    values.push(v);
    return `$${values.length}`;
  };
  const invoiceValues = INVOICE_COLUMNS.map((c) => bind(invoice[c]));
  const statements = [
    BUMP_COUNTER,
    `INSERT INTO invoices (${INVOICE_COLUMNS.join(', ')}, number) VALUES (${invoiceValues.join(', ')}, ${TAKEN})`,
  ];
  const invoiceId = invoiceValues[0];
  for (const n of installments) {
    statements.push(
      `INSERT INTO installments (id, invoice_id, label, amount_cents, due_date, status, sort)
       VALUES (${bind(n.id)}, ${invoiceId}, ${bind(n.label)}, ${bind(n.amount_cents)}, ${bind(n.due_date)}, 'due', ${bind(n.sort)})`,
    );
  }
  // Every statement numbers its values from the one list.
  await db.batch(withValues(statements, values));
}

// ---- status moves ----

// The status the installments of the invoice being updated give.
const COMPUTED_STATUS = `SELECT CASE WHEN live > 0 AND paid = live THEN 'paid' WHEN paid > 0 THEN 'partial' ELSE 'sent' END
    FROM (SELECT count(*) AS live, COALESCE(sum(COALESCE(status, 'due') = 'paid'), 0) AS paid
            FROM installments WHERE invoice_id = invoices.id AND COALESCE(status, 'due') <> 'void')`;

// Stores it on the invoices `where` picks, where it differs; a draft, void or missing invoice is
// left alone. Worked out and written in one statement, so two payments recorded at once cannot
// store an older count over a newer one. Its rows are the invoices it changed.
const storeComputedStatus = (where: string) =>
  `UPDATE invoices SET status = (${COMPUTED_STATUS})
    WHERE ${where} AND COALESCE(status, 'draft') NOT IN ('draft', 'void')
      AND status IS NOT (${COMPUTED_STATUS})
    RETURNING id AS invoice_id, status AS invoice_status`;

interface Claimed {
  row: InstallmentRow;
  // The invoice's status when the claim changed it, else null.
  status: string | null;
}

// A claim and the invoice status it brings, one transaction: a stop in between left an invoice
// paid in full marked sent or partial, its galleries never unlocked. The claim's row comes first.
// Statements in `after` follow in the same transaction, reading the claim's values.
async function claimWithStatus(db: Db, claim: string, values: unknown[], after: readonly string[] = []): Promise<Claimed | null> {
  const [claimed, stored] = await db.batch([
    { query: claim, values },
    // changes() is the claim's: a claim that changed nothing leaves the invoice alone.
    { query: storeComputedStatus('id = (SELECT invoice_id FROM installments WHERE id = $1) AND changes() = 1'), values: [values[0]] },
    ...withValues(after, values),
  ]);
  const row = claimed?.rows[0] as InstallmentRow | undefined;
  const status = stored?.rows[0]?.invoice_status;
  return row ? { row, status: typeof status === 'string' ? status : null } : null;
}

// The payment this claim made ($1 paid at $3), and its invoice when that is now paid in full.
const CLAIMED_PAYMENT = `SELECT n.id AS key, i.project_id, n.id AS installment_id, NULL AS booking_id, n.paid_cents AS amount_cents, $3 AS at
   FROM installments n JOIN invoices i ON i.id = n.invoice_id WHERE n.id = $1 AND n.status = 'paid' AND n.paid_at = $3`;
const PAID_IN_FULL = `SELECT i.id AS key, i.project_id, NULL AS installment_id, NULL AS booking_id, i.total_cents AS amount_cents, $3 AS at
   FROM installments n JOIN invoices i ON i.id = n.invoice_id WHERE n.id = $1 AND n.status = 'paid' AND n.paid_at = $3 AND i.status = 'paid'`;

// Claims an unpaid installment as paid; the row when this call made the change, else null. The
// client mail the payment owes is recorded with it. A payment by hand lets go of a transfer seen
// clearing: if that settles too, it is money on top, kept for a refund.
export function claimPaid(db: Db, id: string, method: string, at: string, cents: number, sessionId: string): Promise<Claimed | null> {
  return claimWithStatus(
    db,
    `UPDATE installments
        SET status = 'paid', method = $2, paid_at = $3,
            paid_cents = CASE WHEN $4 > 0 THEN $4 ELSE amount_cents END,
            stripe_session_id = CASE WHEN $5 <> '' THEN $5 WHEN $2 = 'stripe' THEN stripe_session_id ELSE '' END
      WHERE id = $1 AND COALESCE(status, 'due') IN ('due', 'processing')
      RETURNING *`,
    [id, method, at, cents, sessionId],
    [recordIntents('payment_received', CLAIMED_PAYMENT), recordIntents('paid_in_full', PAID_IN_FULL)],
  );
}

// Undoes a payment made another way than the card link. On a void invoice the installment goes
// back to void. The link was switched off with the payment: its address goes, and its id stays as
// the one a new link replaces, unless switching it back on restores the address. A card payment
// that came in on top of it becomes the payment (paid at $2): that money is real.
export function claimUnpaid(db: Db, id: string, at: string): Promise<Claimed | null> {
  return claimWithStatus(
    db,
    `UPDATE installments
        SET status = CASE WHEN COALESCE(extra_cents, 0) > 0 THEN 'paid'
                          WHEN (SELECT COALESCE(i.status, 'draft') FROM invoices i WHERE i.id = installments.invoice_id) = 'void'
                          THEN 'void' ELSE 'due' END,
            method = CASE WHEN COALESCE(extra_cents, 0) > 0 THEN 'stripe' ELSE '' END,
            paid_at = CASE WHEN COALESCE(extra_cents, 0) > 0 THEN $2 END,
            paid_cents = COALESCE(extra_cents, 0), stripe_link_url = '',
            stripe_session_id = CASE WHEN COALESCE(extra_cents, 0) > 0 THEN COALESCE(extra_session_id, '') ELSE '' END,
            extra_cents = 0, extra_session_id = ''
      WHERE id = $1 AND status = 'paid' AND COALESCE(method, '') <> 'stripe'
      RETURNING *`,
    [id, at],
  );
}

// Money through Stripe that the installment already has a payment for (or that came after it
// was voided), kept once per checkout; the row when this call kept it.
export async function claimExtra(db: Db, id: string, cents: number, sessionId: string): Promise<InstallmentRow | null> {
  const rows = await db.select<InstallmentRow>(
    `UPDATE installments SET extra_cents = COALESCE(extra_cents, 0) + $2, extra_session_id = $3
      WHERE id = $1 AND COALESCE(status, 'due') IN ('paid', 'void')
        AND COALESCE(stripe_session_id, '') <> $3 AND COALESCE(extra_session_id, '') <> $3
      RETURNING *`,
    [id, cents, sessionId],
  );
  return rows[0] ?? null;
}

// Answers the invoice's new status when this call changed it.
export async function updateComputedStatus(db: Db, invoiceId: string): Promise<string | null> {
  const rows = await db.select<{ invoice_status: string }>(storeComputedStatus('id = $1'), [invoiceId]);
  return rows[0]?.invoice_status ?? null;
}

// Every invoice whose stored status is not the one its installments give (an older build stored
// them apart); answers those it changed. One now paid in full records the mail that owes as of its
// last payment, so the timed rules' pass sends it only within its days.
export async function updateStaleStatuses(db: Db): Promise<{ invoice_id: string; invoice_status: string }[]> {
  const [, stored] = await db.batch([
    {
      query: recordIntents(
        'paid_in_full',
        `SELECT id AS key, project_id, NULL AS installment_id, NULL AS booking_id, total_cents AS amount_cents,
                COALESCE((SELECT max(paid_at) FROM installments WHERE invoice_id = invoices.id AND status = 'paid'), '') AS at
           FROM invoices WHERE COALESCE(status, 'draft') NOT IN ('draft', 'void', 'paid') AND (${COMPUTED_STATUS}) = 'paid'`,
      ),
      values: [],
    },
    { query: storeComputedStatus('1'), values: [] },
  ]);
  return (stored?.rows ?? []) as { invoice_id: string; invoice_status: string }[];
}

export async function countPaidOf(db: Db, invoiceId: string): Promise<number> {
  const rows = await db.select<{ n: number }>(
    "SELECT count(*) AS n FROM installments WHERE invoice_id = $1 AND status = 'paid'",
    [invoiceId],
  );
  return Number(rows[0]?.n ?? 0);
}

// The invoice, claimed so only one call voids it, then its installments still payable; paid
// ones stay, and so do transfers clearing, which the payment check watches until they settle or
// fail. One transaction: a stop in between left a void invoice with installments due. False when
// it was void already or is missing.
export async function voidInvoiceRows(db: Db, invoiceId: string): Promise<boolean> {
  const [voided] = await db.batch([
    { query: "UPDATE invoices SET status = 'void' WHERE id = $1 AND COALESCE(status, 'draft') <> 'void' RETURNING id", values: [invoiceId] },
    {
      query: `UPDATE installments SET status = 'void'
        WHERE invoice_id = $1 AND COALESCE(status, 'due') NOT IN ('paid', 'processing') AND changes() = 1`,
      values: [invoiceId],
    },
  ]);
  return (voided?.rows.length ?? 0) > 0;
}

export async function updateDueDate(db: Db, id: string, date: string): Promise<InstallmentRow | null> {
  const rows = await db.select<InstallmentRow>(
    "UPDATE installments SET due_date = $2 WHERE id = $1 AND COALESCE(status, 'due') <> 'paid' RETURNING *",
    [id, date],
  );
  return rows[0] ?? null;
}

// ---- pay links ----

// An installment's link is payable while it has an address; an id without one names a spent or
// switched-off link, which the next link replaces.

// Installments of the invoice waiting for a payable link.
export async function selectNeedingLinks(db: Db, invoiceId: string): Promise<InstallmentRow[]> {
  return db.select<InstallmentRow>(
    `SELECT * FROM installments
      WHERE invoice_id = $1 AND COALESCE(status, 'due') = 'due' AND amount_cents > 0 AND COALESCE(stripe_link_url, '') = ''
      ORDER BY sort, rowid`,
    [invoiceId],
  );
}

// Stores a new link unless another run stored one first; false when it lost.
export async function storeLink(
  db: Db,
  id: string,
  replaced: string,
  link: { priceId: string; linkId: string; url: string },
): Promise<boolean> {
  const rows = await db.select<{ id: string }>(
    `UPDATE installments SET stripe_price_id = $3, stripe_link_id = $4, stripe_link_url = $5, stripe_session_id = ''
      WHERE id = $1 AND COALESCE(status, 'due') = 'due' AND COALESCE(stripe_link_url, '') = '' AND COALESCE(stripe_link_id, '') = $2
      RETURNING id`,
    [id, replaced, link.priceId, link.linkId, link.url],
  );
  return rows.length > 0;
}

// A switched-off link that is on again gets its address back.
export async function restoreLinkUrl(db: Db, id: string, linkId: string, url: string): Promise<boolean> {
  const rows = await db.select<{ id: string }>(
    `UPDATE installments SET stripe_link_url = $3
      WHERE id = $1 AND COALESCE(status, 'due') = 'due' AND stripe_link_id = $2 AND COALESCE(stripe_link_url, '') = ''
      RETURNING id`,
    [id, linkId, url],
  );
  return rows.length > 0;
}

export interface PayCandidateRow extends InstallmentRow {
  invoice_number: string;
  project_id: string;
}

// Open installments with a payable link, on invoices the client has, and transfers still
// clearing on invoices voided since.
export async function selectPayCandidates(db: Db): Promise<PayCandidateRow[]> {
  return db.select<PayCandidateRow>(
    `SELECT n.*, i.number AS invoice_number, i.project_id AS project_id
       FROM installments n JOIN invoices i ON i.id = n.invoice_id
      WHERE COALESCE(n.status, 'due') IN ('due', 'processing') AND COALESCE(n.stripe_link_id, '') <> ''
        AND COALESCE(n.stripe_link_url, '') <> ''
        AND (i.status IN ('sent', 'partial')
             OR (i.status = 'void' AND n.status = 'processing' AND COALESCE(n.stripe_session_id, '') <> ''))
      ORDER BY i.created_at, n.sort`,
  );
}

interface LinkedRow {
  id: string;
  label: string;
  status: string | null;
  stripe_link_id: string;
  invoice_number: string;
  project_title: string | null;
  client_id: string | null;
}

// Installments not settled yet whose link may still be payable or have a payment clearing: of
// one project, or of every project.
export async function selectLinked(db: Db, projectId: string | null): Promise<LinkedRow[]> {
  return db.select<LinkedRow>(
    `SELECT n.id, n.label, n.status, n.stripe_link_id, i.number AS invoice_number, p.title AS project_title,
            p.client_id AS client_id
       FROM installments n JOIN invoices i ON i.id = n.invoice_id LEFT JOIN projects p ON p.id = i.project_id
      WHERE COALESCE(n.status, 'due') IN ('due', 'processing') AND COALESCE(n.stripe_link_id, '') <> ''
        AND ($1 IS NULL OR i.project_id = $1)
      ORDER BY i.created_at, n.sort`,
    [projectId],
  );
}

// A completed checkout that is still clearing, on the link the installment still has.
export async function markProcessing(db: Db, id: string, linkId: string, sessionId: string): Promise<boolean> {
  const rows = await db.select<{ id: string }>(
    `UPDATE installments SET status = 'processing', stripe_session_id = $3
      WHERE id = $1 AND COALESCE(status, 'due') = 'due' AND stripe_link_id = $2
      RETURNING id`,
    [id, linkId, sessionId],
  );
  return rows.length > 0;
}

// A transfer that bounced: the installment is due again and its spent link is to be replaced; on
// an invoice voided meanwhile it is void.
export async function reopenFailedTransfer(db: Db, id: string, sessionId: string): Promise<InstallmentRow | null> {
  const rows = await db.select<InstallmentRow>(
    `UPDATE installments
        SET status = CASE WHEN (SELECT i.status FROM invoices i WHERE i.id = installments.invoice_id) = 'void'
                          THEN 'void' ELSE 'due' END,
            stripe_session_id = '', stripe_link_url = ''
      WHERE id = $1 AND status = 'processing' AND stripe_session_id = $2
      RETURNING *`,
    [id, sessionId],
  );
  return rows[0] ?? null;
}

// Another key's links can't be read or paid into this account: the unpaid ones go (a link still
// on at Stripe stays listed to go off, with the key that made it). `only`: those links alone, so
// links the new key made meanwhile stay.
export async function dropUnpaidLinks(db: Db, only?: readonly string[]): Promise<void> {
  await db.execute(
    `UPDATE installments SET stripe_price_id = '', stripe_link_id = '', stripe_link_url = ''
      WHERE COALESCE(status, 'due') = 'due' AND (COALESCE(stripe_link_id, '') <> '' OR COALESCE(stripe_link_url, '') <> '')
        AND ($1 IS NULL OR stripe_link_id IN (SELECT value FROM json_each($1)))`,
    [only ? JSON.stringify(only) : null],
  );
}

// Published open invoices with an unpaid installment that has no link: a new key makes theirs.
export async function selectOpenUnlinked(db: Db): Promise<string[]> {
  const rows = await db.select<{ id: string }>(
    `SELECT i.id FROM invoices i
      WHERE i.status IN ('sent', 'partial') AND COALESCE(i.url, '') <> ''
        AND EXISTS (SELECT 1 FROM installments n WHERE n.invoice_id = i.id AND COALESCE(n.status, 'due') = 'due'
                      AND n.amount_cents > 0 AND COALESCE(n.stripe_link_id, '') = '')
      ORDER BY i.created_at`,
  );
  return rows.map((r) => r.id);
}

// Publishing: the address, and a draft becomes sent.
export async function markPublished(db: Db, id: string, url: string, at: string): Promise<void> {
  await db.execute(
    `UPDATE invoices SET url = $2,
            sent_at = CASE WHEN COALESCE(status, 'draft') = 'draft' THEN $3 ELSE sent_at END,
            status = CASE WHEN COALESCE(status, 'draft') = 'draft' THEN 'sent' ELSE status END
      WHERE id = $1`,
    [id, url, at],
  );
}
