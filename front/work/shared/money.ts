// Amounts of money as the photographer and the client read them, and the rules every client-work
// module shares: parsing, line amounts, tax and the retainer split. Everything is whole cents,
// worked out in integers (BigInt where a product could pass 2^53), rounding half up; a decimal
// read from text never goes through a binary fraction.

import { db } from '../../core/data/db';

const WHOLE = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 0, maximumFractionDigits: 0 });
const EXACT = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });

// "$1,200" for whole dollars, "$1,200.50" otherwise.
export function formatMoney(cents: number): string {
  const c = Math.round(Number(cents));
  if (!Number.isFinite(c)) return WHOLE.format(0);
  return c % 100 === 0 ? WHOLE.format(c / 100) : EXACT.format(c / 100);
}

// n / d rounded half up (away from zero for halves), for d > 0.
function divRound(n: bigint, d: bigint): bigint {
  const negative = n < 0n;
  const a = negative ? -n : n;
  let q = a / d;
  if ((a % d) * 2n >= d) q += 1n;
  return negative ? -q : q;
}

// A result too large to be exact as a number counts as nothing, like unreadable text.
const toCents = (v: bigint): number => {
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : 0;
};

// A decimal as an integer scaled by 10^places, from its shortest exact text ("8.875" → 8875 at
// 3 places), rounding half up past the last place; NaN when it is not a finite number.
function scaled(value: number | string, places: number): bigint | null {
  const text = typeof value === 'number' ? (Number.isFinite(value) ? String(value) : '') : value;
  const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) {
    // Exponent forms ("1e-7", "1e21") of numbers: go through a fixed text.
    if (typeof value === 'number' && Number.isFinite(value) && /e/i.test(text)) return scaled(value.toFixed(Math.min(places + 1, 100)), places);
    return null;
  }
  const [, sign, whole = '', fraction = ''] = m;
  const kept = (fraction + '0'.repeat(places)).slice(0, places);
  let v = BigInt((whole || '0') + kept);
  if ((fraction[places] ?? '0') >= '5') v += 1n;
  return sign === '-' ? -v : v;
}

// "$1,250.5" → 125050; "1.005" → 101; text with two points, or none of a number, → 0.
export function centsFromText(text: string): number {
  const kept = String(text ?? '').replace(/[^0-9.]/g, '');
  if (!kept || kept === '.' || kept.indexOf('.') !== kept.lastIndexOf('.')) return 0;
  const v = scaled(kept, 2);
  return v === null ? 0 : toCents(v);
}

// qty × unit, rounded: qty may be a fraction (1.5 hours) and is taken to six places.
export function lineCents(qty: number, unitCents: number): number {
  const q = scaled(qty, 6);
  if (q === null || !Number.isSafeInteger(unitCents)) return 0;
  return toCents(divRound(q * BigInt(unitCents), 1_000_000n));
}

// A rate in percent, to 0.001 % (8.875 % is 8875 thousandths).
const rateOf = (rate: number): bigint => scaled(rate, 3) ?? 0n;

export function tax(subtotalCents: number, ratePercent: number): number {
  if (!Number.isSafeInteger(subtotalCents)) return 0;
  return toCents(divRound(BigInt(subtotalCents) * rateOf(ratePercent), 100_000n));
}

interface Split {
  deposit: number;
  balance: number;
}

// The retainer in whole dollars, never more than the total.
export function depositSplit(totalCents: number, percent: number): Split {
  const total = Number.isSafeInteger(totalCents) ? totalCents : 0;
  if (percent >= 100) return { deposit: total, balance: 0 };
  if (!(percent > 0)) return { deposit: 0, balance: total };
  const dollars = divRound(BigInt(total) * rateOf(percent), 100n * 1000n * 100n);
  const deposit = Math.min(toCents(dollars * 100n), total);
  return { deposit, balance: total - deposit };
}

export interface Line {
  name: string;
  description?: string;
  qty: number;
  unitCents: number;
}

interface Totals {
  subtotal: number;
  tax: number;
  total: number;
}

export function totals(items: readonly Pick<Line, 'qty' | 'unitCents'>[], taxRate: number): Totals {
  const subtotal = items.reduce((sum, l) => sum + lineCents(l.qty, l.unitCents), 0);
  const t = tax(subtotal, taxRate);
  return { subtotal, tax: t, total: subtotal + t };
}

export interface ProjectPayments {
  total: number;
  paid: number;
  due: number;
}

// What a project's invoices ask for and what has come in, summed per project; a payment recorded
// without an amount counts as the installment's. Money that came in counts whatever became of its
// invoice since (a retainer's invoice voided to be reissued); otherwise void invoices and void
// installments count for nothing. One text, so the single project and the whole list never disagree.
const PAYMENTS_SQL = `SELECT i.project_id AS project_id, sum(n.amount_cents) AS total,
            sum(CASE WHEN n.status = 'paid' THEN CASE WHEN n.paid_cents > 0 THEN n.paid_cents ELSE n.amount_cents END ELSE 0 END) AS paid
       FROM installments n JOIN invoices i ON i.id = n.invoice_id
      WHERE ($1 IS NULL OR i.project_id = $1)
        AND (n.status = 'paid' OR (COALESCE(i.status, 'draft') <> 'void' AND COALESCE(n.status, 'due') <> 'void'))
      GROUP BY i.project_id`;

interface PaymentsRow {
  project_id: string;
  total: number | null;
  paid: number | null;
}

function paymentsOf(row: PaymentsRow | undefined): ProjectPayments {
  const total = Number(row?.total ?? 0);
  const paid = Number(row?.paid ?? 0);
  return { total, paid, due: total - paid };
}

export async function projectPayments(projectId: string): Promise<ProjectPayments> {
  const [row] = await (await db()).select<PaymentsRow>(PAYMENTS_SQL, [projectId]);
  return paymentsOf(row);
}

// projectPayments of every project that has invoices, in one read; a project missing from the
// map has nothing invoiced.
export async function paymentsByProject(): Promise<Map<string, ProjectPayments>> {
  const rows = await (await db()).select<PaymentsRow>(PAYMENTS_SQL, [null]);
  return new Map(rows.map((row) => [row.project_id, paymentsOf(row)]));
}
