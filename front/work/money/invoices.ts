// Invoices and their payment schedules: numbering, the status that follows payments, and the
// hand-made moves (paid another way, undo, void, a new due date). Money is whole cents through
// money.ts; "today" is the studio's calendar day in the settings time zone.

import { machineKey } from '../../../framework/js/app';
import { jobQueue } from '../../core/lib/async';
import { db, now, uid } from '../../core/data/db';
import { DEFAULTS, loadSettings, reloadSettings, runsBackgroundJobs, type Settings } from '../../core/settings/settings';
import { clockText, dateInZone, knownZone } from '../../core/lib/zones';
import { getProject, logActivity, type Project, updateProject } from '../clients';
import { WORK_HOOKS } from '../shared/hooks';
import { depositSplit, formatMoney, type Line, totals } from '../shared/money';
import { fireTrigger } from '../mail';
import * as sql from './invoicesDb';

// Hand-recorded payments, in the order the choice lists them.
export const PAYMENT_METHODS = ['cash', 'check', 'Venmo', 'Zelle', 'PayPal', 'bank transfer', 'other'] as const;

type InvoiceStatus = 'draft' | 'sent' | 'partial' | 'paid' | 'void';
type InstallmentStatus = 'due' | 'processing' | 'paid' | 'void';

export interface Invoice {
  id: string;
  projectId: string;
  number: string;
  status: InvoiceStatus;
  items: Line[];
  taxRate: number;
  subtotalCents: number;
  taxCents: number;
  totalCents: number;
  notes: string;
  slug: string;
  url: string;
  createdAt: string;
  sentAt: string | null;
}

export interface Installment {
  id: string;
  invoiceId: string;
  label: string;
  amountCents: number;
  // "YYYY-MM-DD", or null for due on receipt.
  dueDate: string | null;
  status: InstallmentStatus;
  // "stripe" for the card link, else one of PAYMENT_METHODS; empty until paid.
  method: string;
  paidAt: string | null;
  paidCents: number;
  stripePriceId: string;
  stripeLinkId: string;
  stripeLinkUrl: string;
  stripeSessionId: string;
  sort: number;
  // Money through Stripe on top of the payment (a link paid just before it was switched off, or
  // after the invoice was voided), for the photographer to refund.
  extraCents: number;
}

export interface OpenInstallment extends Installment {
  invoiceNumber: string;
  invoiceCreatedAt: string;
  projectId: string;
  projectTitle: string;
  clientName: string;
  clientEmail: string;
}

// Steps that belong to the invoice page and the card links, connected by the modules that own
// them. Not connected: skipped. Their failures never undo what the caller recorded.
interface InvoiceSteps {
  // Publishes the invoice's page again; answers its address.
  publish?(invoiceId: string): Promise<unknown>;
  // Switches off the installment's pay link so the client cannot pay it a second time.
  closeLink?(installment: Installment): Promise<void>;
  // Switches an undone payment's link back on, so the page offers it again.
  reopenLink?(installment: Installment): Promise<void>;
}

export const INVOICE_STEPS: InvoiceSteps = {};

// ---- records ----

const text = (v: string | null | undefined): string => v ?? '';
const int = (v: unknown): number => {
  const n = Number(v ?? 0);
  return Number.isSafeInteger(n) ? n : 0;
};

const INVOICE_STATUSES: readonly string[] = ['draft', 'sent', 'partial', 'paid', 'void'];
const INSTALLMENT_STATUSES: readonly string[] = ['due', 'processing', 'paid', 'void'];

// A line as stored or as given: a quantity that is not a number counts as one, a price that is
// not whole cents as nothing.
function cleanLine(l: Partial<Record<keyof Line, unknown>>): Line {
  return {
    name: String(l.name ?? ''),
    description: String(l.description ?? ''),
    qty: l.qty !== null && l.qty !== '' && Number.isFinite(Number(l.qty)) ? Number(l.qty) : 1,
    unitCents: int(l.unitCents),
  };
}

function readItems(json: string | null): Line[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(json ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((l): l is Record<string, unknown> => !!l && typeof l === 'object').map(cleanLine);
}

function rowToInvoice(row: sql.InvoiceRow): Invoice {
  return {
    id: row.id,
    projectId: row.project_id,
    number: row.number,
    status: (INVOICE_STATUSES.includes(row.status ?? '') ? row.status : 'draft') as InvoiceStatus,
    items: readItems(row.items),
    taxRate: Number(row.tax_rate ?? 0) || 0,
    subtotalCents: int(row.subtotal_cents),
    taxCents: int(row.tax_cents),
    totalCents: int(row.total_cents),
    notes: text(row.notes),
    slug: row.slug,
    url: text(row.url),
    createdAt: row.created_at,
    sentAt: row.sent_at ?? null,
  };
}

// A row read with or without the Stripe columns.
function rowToInstallment(
  row: Omit<sql.InstallmentRow, sql.StripeColumns> & Partial<Pick<sql.InstallmentRow, sql.StripeColumns>>,
): Installment {
  return {
    id: row.id,
    invoiceId: row.invoice_id,
    label: text(row.label),
    amountCents: int(row.amount_cents),
    dueDate: row.due_date || null,
    status: (INSTALLMENT_STATUSES.includes(row.status ?? '') ? row.status : 'due') as InstallmentStatus,
    method: text(row.method),
    paidAt: row.paid_at ?? null,
    paidCents: int(row.paid_cents),
    stripePriceId: text(row.stripe_price_id),
    stripeLinkId: text(row.stripe_link_id),
    stripeLinkUrl: text(row.stripe_link_url),
    stripeSessionId: text(row.stripe_session_id),
    sort: int(row.sort),
    extraCents: int(row.extra_cents),
  };
}

// ---- reads ----

export async function getInvoice(id: string): Promise<Invoice | null> {
  const row = await sql.selectInvoice(await db(), id);
  return row ? rowToInvoice(row) : null;
}

// Oldest first.
export async function invoicesFor(projectId: string): Promise<Invoice[]> {
  return (await sql.selectInvoicesOfProject(await db(), projectId)).map(rowToInvoice);
}

// In schedule order.
export async function installmentsFor(invoiceId: string): Promise<Installment[]> {
  return (await sql.selectInstallmentsOf(await db(), invoiceId)).map(rowToInstallment);
}

export async function getInstallment(id: string): Promise<Installment | null> {
  const row = await sql.selectInstallment(await db(), id);
  return row ? rowToInstallment(row) : null;
}

const toOpen = (row: sql.OpenInstallmentRow): OpenInstallment => ({
  ...rowToInstallment(row),
  invoiceNumber: row.invoice_number,
  invoiceCreatedAt: row.invoice_created_at,
  projectId: row.project_id,
  projectTitle: text(row.project_title),
  clientName: text(row.client_name),
  clientEmail: text(row.client_email),
});

// Every installment of the invoices not void, by due date, undated ones last.
export async function openInstallments(): Promise<OpenInstallment[]> {
  return (await sql.selectOpenInstallments(await db())).map(toOpen);
}

// What the money figures and lists are made of: every installment owed, and the payments made
// since a day before this year began anywhere on earth (the studio's year is within it) or among
// the `newest` latest, on void invoices too (the money came in). A book of many years reads only its current year's payments. In the order
// openInstallments gives, without the Stripe fields.
export async function moneyInstallments(newest: number, at = Date.now()): Promise<OpenInstallment[]> {
  const year = new Date(at - 86_400_000).getUTCFullYear();
  const since = new Date(Date.UTC(year, 0, 1) - 86_400_000).toISOString();
  const handle = await db();
  const [rows, invoices] = await Promise.all([sql.selectMoneyInstallments(handle, since, newest), sql.selectMoneyInvoices(handle)]);
  const byId = new Map(invoices.map((i) => [i.id, i]));
  // Each record made once, not copied again to add its invoice's fields or to drop the row order.
  const out: { n: OpenInstallment; order: number }[] = [];
  for (const row of rows) {
    const invoice = byId.get(row.invoice_id);
    if (!invoice) continue;
    const n = Object.assign(rowToInstallment(row), {
      invoiceNumber: invoice.number,
      invoiceCreatedAt: invoice.created_at,
      projectId: invoice.project_id,
      projectTitle: text(invoice.project_title),
      clientName: text(invoice.client_name),
      clientEmail: text(invoice.client_email),
    });
    out.push({ n, order: row.row_order });
  }
  // Dated ones first, by due date, then as the invoices and their schedules run.
  const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  out.sort(
    ({ n: a, order: x }, { n: b, order: y }) =>
      Number(a.dueDate === null) - Number(b.dueDate === null) ||
      cmp(a.dueDate ?? '', b.dueDate ?? '') ||
      cmp(a.invoiceCreatedAt, b.invoiceCreatedAt) ||
      a.sort - b.sort ||
      x - y,
  );
  return out.map((o) => o.n);
}

// ---- days ----

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

// "YYYY-MM-DD" of the studio's calendar at this moment.
export function localToday(settings: Pick<Settings, 'timezone'>): string {
  return dateInZone(Date.now(), knownZone(settings.timezone));
}

export function addDays(day: string, days: number): string {
  const m = DAY.exec(day);
  if (!m) return day;
  const at = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + days));
  return at.toISOString().slice(0, 10);
}

// The shoot's calendar day: an instant (with Z or an offset) is read in the studio's zone, so an
// evening shoot stored in UTC is still that evening's day; a wall-clock time is on its own day.
export function shootDay(start: string | null, zone: string): string | null {
  const value = (start ?? '').trim();
  const day = value.slice(0, 10);
  if (!DAY.test(day)) return null;
  const at = Date.parse(value);
  if (!/\d(Z|[+-]\d{2}:?\d{2})$/i.test(value) || Number.isNaN(at)) return day;
  return dateInZone(at, zone);
}

// Made once: a formatter per call costs about a millisecond, and the Money screen writes a day
// on every row.
const MONTH_DAY = new Intl.DateTimeFormat('en-US', { month: 'long', day: 'numeric', timeZone: 'UTC' });
const MONTH_DAY_YEAR = new Intl.DateTimeFormat('en-US', { month: 'long', day: 'numeric', year: 'numeric', timeZone: 'UTC' });

// "June 14" (or "June 14, 2027") of a "YYYY-MM-DD", the day as written.
export function monthDay(day: string, withYear = false): string {
  const m = DAY.exec(day);
  if (!m) return day;
  return (withYear ? MONTH_DAY_YEAR : MONTH_DAY).format(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
}

// "June 14, 2026, 4:30 PM": an ISO instant on the zone's clock; a text that doesn't read as it is.
export function monthDayTime(iso: string, zone: string): string {
  const at = Date.parse(iso);
  return Number.isNaN(at) ? iso : `${monthDay(dateInZone(at, zone), true)}, ${clockText(new Date(at), zone)}`;
}

// ---- texts ----

const invoiceCreatedText = (totalCents: number): string => `Invoice created for ${formatMoney(totalCents)}.`;
const invoiceVoidedText = (number: string): string => `Invoice ${number} voided.`;
const paymentText = (label: string, cents: number, method: string): string =>
  `${label} of ${formatMoney(cents)} paid${method === 'stripe' ? ' through Stripe' : ` (${method})`}.`;
const dueMovedText = (label: string, day: string): string => `${label} now due ${monthDay(day)}.`;

// ---- side steps ----

async function bestEffort(what: string, work: () => Promise<unknown> | undefined): Promise<void> {
  try {
    await work();
  } catch (e) {
    console.warn(`${what} failed:`, e);
  }
}

const republish = (invoiceId: string) => bestEffort('Publishing the invoice page', () => INVOICE_STEPS.publish?.(invoiceId));

// ---- numbering and creation ----

// One at a time on this page; the transaction below settles it between computers.
const serially = jobQueue();

function counterFallback(settings: Settings): number {
  const n = Number(settings.nextInvoiceNumber);
  return Number.isSafeInteger(n) && n > 0 ? n : DEFAULTS.nextInvoiceNumber;
}

async function refreshSettings(): Promise<void> {
  // The counter was written with SQL; screens showing it read it again.
  await reloadSettings().catch(() => undefined);
}

// This computer's series of invoice numbers: a computer that syncs has its own, after the counter
// ("VT-1002-K3F9"), made of its sync id, so two computers that each make an invoice between
// passes (one offline for a week, say) never give out one number, and none is renumbered once it
// has gone out. A computer that has never synced numbers plainly, and so does a database copied
// from another computer until a pass gives it an id of its own.
export async function invoiceSeries(): Promise<string> {
  const sync = await sql.selectSyncDevice(await db());
  if (!sync) return '';
  const here = await machineKey().catch(() => sync.machineKey);
  return here === sync.machineKey ? `-${sync.device.slice(0, 4).toUpperCase()}` : '';
}

async function numbering(settings: Settings): Promise<{ prefix: string; fallback: number; series: string }> {
  return { prefix: String(settings.invoicePrefix ?? ''), fallback: counterFallback(settings), series: await invoiceSeries() };
}

// The prefix, the next number and this computer's series, never a number already used under the
// prefix.
export function takeInvoiceNumber(): Promise<string> {
  return serially(async () => {
    const { prefix, fallback, series } = await numbering(await loadSettings());
    const n = await sql.bumpInvoiceCounter(await db(), prefix, fallback);
    await refreshSettings();
    return `${prefix}${n}${series}`;
  });
}

export interface ScheduleEntry {
  label: string;
  amountCents: number;
  dueDate?: string | null;
}

interface NewInvoice {
  // The id it is to have, named beforehand (a signature names its invoice's); a uid when absent.
  id?: string | null;
  projectId: string;
  items: readonly Line[];
  taxRate?: number;
  notes?: string;
  schedule?: readonly ScheduleEntry[];
}

// The schedule's rows; the last one takes up whatever the amounts leave of the total, so no cent
// goes unbilled or is billed twice.
function scheduleRows(schedule: readonly ScheduleEntry[], total: number): sql.NewInstallmentRow[] {
  const entries = schedule.length ? schedule : [{ label: 'Payment', amountCents: total, dueDate: null }];
  const rows = entries.map((e, i) => ({
    id: uid(),
    label: String(e.label ?? '') || 'Payment',
    amount_cents: int(e.amountCents),
    due_date: e.dueDate && DAY.test(e.dueDate) ? e.dueDate : null,
    sort: i,
  }));
  const last = rows[rows.length - 1] as sql.NewInstallmentRow;
  last.amount_cents += total - rows.reduce((sum, r) => sum + r.amount_cents, 0);
  return rows;
}

// An invoice named beforehand is made once: a second call finds it (void or not) and makes none.
export function createInvoice(input: NewInvoice): Promise<string> {
  return serially(async () => {
    if (input.id && (await getInvoice(input.id))) return input.id;
    const settings = await loadSettings();
    const items = input.items.map(cleanLine);
    const taxRate = Number(input.taxRate ?? 0) || 0;
    const sums = totals(items, taxRate);
    const invoice: sql.NewInvoiceRow = {
      id: input.id || uid(),
      project_id: input.projectId,
      status: 'draft',
      items: JSON.stringify(items),
      tax_rate: taxRate,
      subtotal_cents: sums.subtotal,
      tax_cents: sums.tax,
      total_cents: sums.total,
      notes: input.notes ?? '',
      slug: uid(12),
      url: '',
      created_at: now(),
      sent_at: null,
    };
    await sql.insertNumberedInvoice(await db(), await numbering(settings), invoice, scheduleRows(input.schedule ?? [], sums.total));
    await refreshSettings();
    await logActivity(input.projectId, 'invoice', invoiceCreatedText(sums.total));
    return invoice.id;
  });
}

// ---- from a signed proposal ----

export interface OfferItem {
  id: string;
  name: string;
  description?: string;
  priceCents: number;
}

interface ProposalForInvoice {
  // The id the acceptance named for its invoice.
  invoiceId?: string | null;
  projectId: string;
  offer: { packages?: readonly OfferItem[]; addons?: readonly OfferItem[] };
  accepted: { packageId?: string | null; addonIds?: readonly string[]; totalCents: number } | null;
  depositPct: number;
  balanceDaysBefore: number;
  taxRate: number;
}

const lineOf = (item: OfferItem): Line => ({
  name: item.name,
  description: item.description ?? '',
  qty: 1,
  unitCents: int(item.priceCents),
});

export async function invoiceFromProposal(proposal: ProposalForInvoice): Promise<string> {
  const settings = await loadSettings();
  const zone = knownZone(settings.timezone);
  const accepted = proposal.accepted;
  const chosen = proposal.offer.packages?.find((p) => p.id === accepted?.packageId);
  const addonIds = new Set(accepted?.addonIds ?? []);
  const items = [...(chosen ? [chosen] : []), ...(proposal.offer.addons ?? []).filter((a) => addonIds.has(a.id))].map(lineOf);

  const today = localToday(settings);
  const project = await getProject(proposal.projectId);
  const shoot = shootDay(project?.shootStart ?? null, zone);
  let balanceDue = shoot ? addDays(shoot, -int(proposal.balanceDaysBefore)) : null;
  if (!shoot || !balanceDue || balanceDue < today) balanceDue = shoot && shoot > today ? today : addDays(today, 14);

  const { deposit, balance } = depositSplit(int(accepted?.totalCents), Number(proposal.depositPct));
  const schedule: ScheduleEntry[] = [];
  if (deposit > 0) schedule.push({ label: balance > 0 ? 'Retainer' : 'Payment in full', amountCents: deposit, dueDate: today });
  if (balance > 0) schedule.push({ label: deposit > 0 ? 'Balance' : 'Payment in full', amountCents: balance, dueDate: balanceDue });
  return createInvoice({ id: proposal.invoiceId, projectId: proposal.projectId, items, taxRate: Number(proposal.taxRate) || 0, schedule });
}

// ---- status ----

// What a payment's status move brings; a draft or void invoice keeps its own. Paying the last
// installment tells the client (unless `tell` is off) and opens the galleries once, whoever
// recorded it. The galleries' work is not waited for: it runs in their own queues, behind any
// upload (an unlock sends every photo again, for minutes), and an unlock marks each gallery
// first, so a failure or a quit leaves it to the studio jobs' next round.
async function afterStatus(invoiceId: string, changed: string | null, tell = true): Promise<void> {
  const invoice = await getInvoice(invoiceId);
  if (!invoice || invoice.status === 'draft' || invoice.status === 'void') return;
  if (changed === 'paid') {
    if (tell) await fireTrigger('paid_in_full', { projectId: invoice.projectId, amountCents: invoice.totalCents }, { key: invoice.id });
    void bestEffort('Unlocking the galleries', () => WORK_HOOKS.unlockGalleries?.(invoice.projectId));
  } else if ((await sql.countPaidOf(await db(), invoiceId)) > 0) {
    void bestEffort('Refreshing the proof pages', () => WORK_HOOKS.refreshProofPages?.(invoice.projectId));
  }
}

// The invoice's status from its payments, and what it brings.
export async function recomputeInvoiceStatus(invoiceId: string): Promise<void> {
  await afterStatus(invoiceId, await sql.updateComputedStatus(await db(), invoiceId));
}

// Invoices whose stored status disagrees with their installments (an older build stored the
// payment and the status apart, and a stop in between left them so) get theirs, and the
// galleries of those now paid open. The paid-in-full mail is recorded as owed with the status and
// left to the timed rules' pass, which keeps to its window of days. Main computer only, in the studio jobs; answers how many.
export async function settleInvoiceStatuses(): Promise<number> {
  if (!runsBackgroundJobs(await loadSettings())) return 0;
  const changed = await sql.updateStaleStatuses(await db());
  for (const c of changed) await afterStatus(c.invoice_id, c.invoice_status, false);
  return changed.length;
}

interface PaymentInput {
  method: string;
  cents?: number | null;
  sessionId?: string | null;
}

const BEFORE_BOOKED: readonly string[] = ['inquiry', 'proposal'];

// Records a payment once: the card timer and "Mark paid" can meet on one installment, and only
// the call that claims it logs, tells the client and moves the invoice. Answers whether this
// call recorded it.
export async function recordPayment(installmentId: string, payment: PaymentInput): Promise<boolean> {
  const cents = int(payment.cents);
  const claim = await sql.claimPaid(await db(), installmentId, payment.method, now(), cents > 0 ? cents : 0, payment.sessionId ?? '');
  if (!claim) return false;
  const paid = rowToInstallment(claim.row);
  const invoice = await getInvoice(paid.invoiceId);
  if (invoice) await logActivity(invoice.projectId, 'payment', paymentText(paid.label, paid.paidCents, paid.method));
  // After the line above: a card payment found on the link as it goes off is told after it.
  if (paid.method !== 'stripe') await bestEffort('Switching off the pay link', () => INVOICE_STEPS.closeLink?.(paid));

  if (invoice) {
    const projectId = invoice.projectId;
    const project = await getProject(projectId);
    if (project && BEFORE_BOOKED.includes(project.status)) await updateProject(projectId, { status: 'booked' });
    await fireTrigger('payment_received', { projectId, installmentId: paid.id, amountCents: paid.paidCents });
    await afterStatus(invoice.id, claim.status);
  }
  await republish(paid.invoiceId);
  return true;
}

// Undoes a payment recorded by hand. A card payment stays: its money really came in, and one that
// came in on top of the undone payment becomes the installment's payment.
export async function markUnpaid(installmentId: string): Promise<void> {
  const claim = await sql.claimUnpaid(await db(), installmentId, now());
  if (!claim) return;
  const undone = rowToInstallment(claim.row);
  if (undone.status === 'due') await bestEffort('Switching the pay link back on', () => INVOICE_STEPS.reopenLink?.(undone));
  if (undone.status === 'paid') {
    const invoice = await getInvoice(undone.invoiceId);
    if (invoice) await logActivity(invoice.projectId, 'payment', paymentText(undone.label, undone.paidCents, undone.method));
  }
  await afterStatus(undone.invoiceId, claim.status);
  await republish(undone.invoiceId);
}

export async function voidInvoice(invoiceId: string): Promise<void> {
  const handle = await db();
  const invoice = await getInvoice(invoiceId);
  if (!invoice || invoice.status === 'void') return;
  // Links first: once void, nothing looks at them again.
  for (const n of await installmentsFor(invoiceId)) {
    if (n.status !== 'paid' && n.status !== 'void') await bestEffort('Switching off the pay link', () => INVOICE_STEPS.closeLink?.(n));
  }
  if (!(await sql.voidInvoiceRows(handle, invoiceId))) return;
  await logActivity(invoice.projectId, 'invoice', invoiceVoidedText(invoice.number));
  await bestEffort('Publishing the client portal', () => WORK_HOOKS.publishPortal?.(invoice.projectId));
}

export async function moveDueDate(installmentId: string, date: string): Promise<void> {
  if (!DAY.test(date) || Number.isNaN(Date.parse(date))) throw new Error('Pick a due date.');
  const row = await sql.updateDueDate(await db(), installmentId, date);
  if (!row) return;
  const invoice = await getInvoice(row.invoice_id);
  if (invoice) await logActivity(invoice.projectId, 'payment', dueMovedText(text(row.label), date));
  await republish(row.invoice_id);
}

export interface BalanceDue {
  date: string;
  days: number;
}

// When the balance falls due by the contract: the shoot day less the signed proposal's days
// (else the setting), never before today.
export async function balanceDueFromShoot(project: Pick<Project, 'id' | 'shootStart'>): Promise<BalanceDue | null> {
  const settings = await loadSettings();
  const shoot = shootDay(project.shootStart, knownZone(settings.timezone));
  if (!shoot) return null;
  const signed = await sql.selectAcceptedBalanceDays(await db(), project.id);
  const setting = Number(settings.balanceDaysBefore);
  const days = signed !== null && Number.isFinite(Number(signed)) ? int(signed) : Number.isFinite(setting) ? int(setting) : 7;
  const today = localToday(settings);
  const date = addDays(shoot, -days);
  return { date: date < today ? today : date, days };
}
