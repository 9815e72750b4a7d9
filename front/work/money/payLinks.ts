// Pay links for invoices and the poll that finds what came in through them. Nothing reaches a
// desktop app from Stripe, so every payment is read back here: a link with a paid checkout is
// recorded, one still clearing waits as processing, a transfer that bounced gets a new link.
// Links that must not be paid (a payment recorded by hand, a void invoice, a removed project, a
// key of the other mode saved) are switched off, a switch-off that failed is tried again on every
// poll until Stripe confirms it, and what was paid on a link before it went off is still read.

import { jobQueue, runPool, sequential, single } from '../../core/lib/async';
import { announceJobDone } from '../../core/ui/jobDone';
import { logActivity } from '../../core/data/activity';
import { db, now, uid } from '../../core/data/db';
import { SECRET_STORE_NAME } from '../../core/ui/platform';
import { deleteSecret, getSecret, setSecret } from '../../core/settings/secrets';
import { type Settings, loadSettings, saveSettings } from '../../core/settings/settings';
import { plural } from '../../core/lib/words';
import { clientSiteBase } from '../../pages/clientSite';
import { getClient, getProject, updateClient } from '../clients';
import { INVOICE_STEPS, type Installment, getInvoice, localToday, monthDay, recordPayment } from './invoices';
import * as sql from './invoicesDb';
import * as listed from './payLinksDb';
import { formatMoney } from '../shared/money';
import {
  type PayLinkState,
  type SessionState,
  STRIPE_KEY_ENTRY,
  createPayLink,
  deactivatePayLink,
  hasStripeKey,
  keyMode,
  payLinkState,
  reactivatePayLink,
  readSession,
  stripeKey,
} from './stripe';

const transferFailedText = (label: string): string =>
  `The bank transfer for ${label} didn't go through, so a new pay link is on the invoice.`;
const secondPaymentText = (cents: number, label: string, number: string): string =>
  `A second payment of ${formatMoney(cents)} came in for ${label} on invoice ${number}. Refund it in Stripe.`;

// Where the client lands after paying: the project's page, which thanks them.
export function projectBase(s: Parameters<typeof clientSiteBase>[0], slug: string): string {
  const { baseUrl } = clientSiteBase(s);
  return baseUrl && slug ? `${baseUrl}/${slug}` : '';
}

const linkName = (title: string, label: string, number: string) => `${title || 'Photography'}: ${label} (invoice ${number})`;

// ---- the key's mode ----

// The stored key, read once for a run; empty without one (a keyring that can't be read counts as
// none, as for every "is it set up?" check).
const storedKey = (): Promise<string> => stripeKey().catch(() => '');

// Links belong to the account and mode of the key that made them. When the key changes mode (the
// test key swapped for the live one, or a key saved after one was removed), the unpaid links go
// and the open invoices are published again with new ones. Only the call that made the change
// answers the invoices. The key is read here, not taken from the caller: a caller that read it
// before a swap must not adopt the old key's mode after it.
let adopting: Promise<string[]> | null = null;

async function adoptKeyMode(): Promise<string[]> {
  if (adopting) {
    await adopting.catch(() => undefined);
    return [];
  }
  const run = (async () => {
    const key = await storedKey();
    if (!key) return [];
    const mode = keyMode(key);
    const settings = await loadSettings();
    const stored = String(settings.stripeLinksMode ?? '');
    if (stored === mode) return [];
    const handle = await db();
    // The first key: links made before the mode was kept are this key's.
    if (stored) await sql.dropUnpaidLinks(handle);
    await saveSettings({ stripeLinksMode: mode });
    return sql.selectOpenUnlinked(handle);
  })();
  adopting = run;
  try {
    return await run;
  } finally {
    adopting = null;
  }
}

async function republishAll(ids: readonly string[], except = ''): Promise<void> {
  for (const id of ids) {
    if (id === except) continue;
    try {
      await INVOICE_STEPS.publish?.(id);
    } catch (e) {
      console.warn('Publishing the invoice again for the new Stripe key failed:', e);
    }
  }
}

// ---- making links ----

async function makeLink(
  n: sql.InstallmentRow,
  invoice: { number: string; projectId: string },
  names: { title: string; returnUrl: string },
): Promise<void> {
  const replaced = n.stripe_link_id ?? '';
  const link = await createPayLink({
    name: linkName(names.title, n.label, invoice.number),
    amountCents: n.amount_cents,
    installmentId: n.id,
    invoiceNumber: invoice.number,
    returnUrl: names.returnUrl,
    replacing: replaced,
  });
  const handle = await db();
  if (await sql.storeLink(handle, n.id, replaced, link)) return;
  // Another run stored a link first. The same key gives the same link; any other is switched off
  // so the client can't pay twice.
  const now = await sql.selectInstallment(handle, n.id);
  if (now?.stripe_link_id !== link.linkId) await closeLink({ linkId: link.linkId, installmentId: n.id }, await storedKey());
}

async function makeLinks(invoiceId: string): Promise<void> {
  if (!(await storedKey())) return;
  const invoice = await getInvoice(invoiceId);
  if (!invoice) return;
  await republishAll(await adoptKeyMode(), invoiceId);
  const needing = await sql.selectNeedingLinks(await db(), invoiceId);
  if (!needing.length) return;
  const [settings, project] = await Promise.all([loadSettings(), getProject(invoice.projectId)]);
  const names = {
    title: project?.title ?? '',
    returnUrl: project ? `${projectBase(settings, project.slug)}/?paid=1` : '',
  };
  for (const n of needing) await makeLink(n, invoice, names);
}

const making = new Map<string, Promise<void>>();

// No link is made with a key being retired: a change of key waits for the links being made, and
// links asked for while it retires the old key wait for it. Making links may make others (a
// payment's publish), which join the work in flight rather than wait behind the change.
let linkWork = 0;
let retiring: Promise<void> | null = null;
const drained: (() => void)[] = [];

async function withLinkKey<T>(work: () => Promise<T>): Promise<T> {
  while (retiring && linkWork === 0) await retiring;
  linkWork++;
  try {
    return await work();
  } finally {
    if (--linkWork === 0) for (const go of drained.splice(0)) go();
  }
}

async function retiringKey<T>(work: () => Promise<T>): Promise<T> {
  let done = () => undefined as void;
  retiring = new Promise<void>((resolve) => (done = resolve));
  try {
    while (linkWork > 0) await new Promise<void>((resolve) => drained.push(resolve));
    return await work();
  } finally {
    retiring = null;
    done();
  }
}

// A payable link for every unpaid installment of the invoice, when a Stripe key is stored. Two
// publishes of one invoice share the run in flight; a Stripe error fails the caller.
export function ensurePayLinks(invoiceId: string): Promise<void> {
  let run = making.get(invoiceId);
  if (!run) {
    run = withLinkKey(() => makeLinks(invoiceId)).finally(() => making.delete(invoiceId));
    making.set(invoiceId, run);
  }
  return run;
}

// ---- switching links off ----

// A link on its way off, and what to do with money found on it once it is: a payment the
// installment still waits for is recorded; one on top of a payment, or after its invoice was
// voided, is kept as extra money and told, for a refund; one whose installment is gone (its
// project removed) is told on its client. Listed (a synced row each) while Stripe can't be
// reached, a payment on it still clears, or the computer that let it go has no key.
interface ToClose {
  linkId: string;
  installmentId: string;
  // The money on it has been told (lists written before the extra money was kept).
  noted?: boolean;
  // Stripe confirmed it off; listed still while a payment on it clears.
  off?: boolean;
  // The checkout on it still clearing.
  sessionId?: string;
  // The keyring entry of the earlier key that made it, when the Stripe key has been replaced or
  // removed since: only that key reaches it.
  keyEntry?: string;
  // Whom money on it concerns once its installment is gone, and what the note names: written
  // when it is listed.
  clientId?: string;
  label?: string;
  number?: string;
  title?: string;
}

const TEXT_FIELDS = ['sessionId', 'keyEntry', 'clientId', 'label', 'number', 'title'] as const;

// An entry as an earlier build kept it in the settings.
function entryOf(e: unknown): ToClose[] {
  const r = (e ?? {}) as Record<string, unknown>;
  if (typeof r.linkId !== 'string' || !r.linkId) return [];
  const entry: ToClose = { linkId: r.linkId, installmentId: String(r.installmentId ?? '') };
  if (r.noted) entry.noted = true;
  if (r.off) entry.off = true;
  for (const f of TEXT_FIELDS) if (typeof r[f] === 'string' && r[f]) entry[f] = r[f];
  return [entry];
}

function fromRow(r: listed.ToCloseRow): ToClose {
  return entryOf({
    linkId: r.link_id,
    installmentId: r.installment_id,
    noted: !!r.noted,
    off: !!r.off,
    sessionId: r.session_id,
    keyEntry: r.key_entry,
    clientId: r.client_id,
    label: r.label,
    number: r.number,
    title: r.title,
  })[0] as ToClose;
}

function toRow(e: ToClose): Omit<listed.ToCloseRow, 'listed_at'> {
  return {
    link_id: e.linkId,
    installment_id: e.installmentId,
    noted: e.noted ? 1 : 0,
    off: e.off ? 1 : 0,
    session_id: e.sessionId ?? '',
    key_entry: e.keyEntry ?? '',
    client_id: e.clientId ?? '',
    label: e.label ?? '',
    number: e.number ?? '',
    title: e.title ?? '',
  };
}

// The list an earlier build kept in the settings (one value, which two computers overwrote) moves
// into rows the first time it is read, and again if an older build on another computer writes it.
// Its entries learn whom to tell while their installments are there.
async function adoptSettingList(): Promise<void> {
  const old = (await loadSettings()).payLinksToClose;
  if (!Array.isArray(old) || !old.length) return;
  const handle = await db();
  await listed.adoptListed(handle, old.flatMap(entryOf).map(toRow), now());
  await listed.describeListed(handle);
  await saveSettings({ payLinksToClose: [] });
}

async function closeList(): Promise<ToClose[]> {
  await adoptSettingList();
  return (await listed.selectToClose(await db())).map(fromRow);
}

// The entry as it now stands (null: done with). An earlier key no entry needs any more leaves the
// keyring. One edit at a time on this page.
const keep = sequential(async (entry: ToClose, next: ToClose | null): Promise<void> => {
  const handle = await db();
  if (next) {
    await listed.storeToClose(handle, toRow(next), now());
    // Whom to tell, while the installment is there to say.
    if (!next.clientId) await listed.describeListed(handle);
    return;
  }
  const used = await listed.deleteToClose(handle, entry.linkId, entry.keyEntry ?? '');
  if (entry.keyEntry && !used) {
    await deleteSecret(entry.keyEntry).catch((e: unknown) => console.warn('Forgetting the earlier Stripe key failed:', e));
  }
});

const voidPaymentText = (cents: number, label: string, number: string): string =>
  `A payment of ${formatMoney(cents)} came in for ${label} on invoice ${number} after it was voided. Refund it in Stripe if it isn't owed.`;
const removedPaymentText = (cents: number, label: string, number: string, title: string): string =>
  `A payment of ${formatMoney(cents)} came in for ${label} on invoice ${number} of "${title}", a project you removed. Refund it in Stripe.`;

// The project is gone: the note goes on its client, under the day.
async function tellClient(e: ToClose, cents: number): Promise<void> {
  const note = removedPaymentText(cents, e.label ?? '', e.number ?? '', e.title ?? '');
  const client = e.clientId ? await getClient(e.clientId) : null;
  if (client) {
    const line = `${monthDay(localToday(await loadSettings()), true)}: ${note}`;
    await updateClient(client.id, { notes: client.notes.trim() ? `${client.notes.trimEnd()}\n\n${line}` : line });
  }
  announceJobDone(note);
}

// Money that came in on a link that is off; true when it was the installment's payment.
async function moneyIn(e: ToClose, paid: { sessionId: string; amountCents: number }): Promise<boolean> {
  const handle = await db();
  const n = await sql.selectInstallment(handle, e.installmentId);
  if (!n) {
    if (e.clientId) await tellClient(e, paid.amountCents);
    else console.warn(`A payment came in on pay link ${e.linkId}, whose installment is gone.`);
    return false;
  }
  const status = n.status ?? 'due';
  if (status === 'due' || status === 'processing') {
    const recorded = await recordCardPayment(n, paid);
    // Paid through a link it no longer carries (an earlier key's): the one it carries goes off.
    const current = n.stripe_link_id ?? '';
    if (current && current !== e.linkId) await closeLink({ linkId: current, installmentId: n.id }, await storedKey());
    return recorded;
  }
  if (!(await sql.claimExtra(handle, n.id, paid.amountCents, paid.sessionId))) return false;
  const invoice = await getInvoice(n.invoice_id);
  const number = invoice?.number ?? '';
  const note =
    status === 'void'
      ? voidPaymentText(paid.amountCents, n.label, number)
      : secondPaymentText(paid.amountCents, n.label, number);
  if (invoice) await logActivity(invoice.projectId, 'payment', note);
  announceJobDone(note);
  return false;
}

// A completed checkout still clearing on a link that is off; true while it needs watching here.
// One for an installment still owed is the installment's, which the payment check watches, unless
// an earlier key made the link (only the list reads with that key) or the installment is `going`
// with its project.
async function clearing(e: ToClose, sessionId: string, going: boolean): Promise<boolean> {
  if (going) return true;
  const handle = await db();
  const n = await sql.selectInstallment(handle, e.installmentId);
  if (!n) return true;
  const status = n ? (n.status ?? 'due') : '';
  if (n && status === 'due' && (await sql.markProcessing(handle, n.id, e.linkId, sessionId))) return !!e.keyEntry;
  if (n && status === 'processing' && n.stripe_session_id === sessionId) return !!e.keyEntry;
  return true;
}

interface Settled {
  // The entry as it now stands, or null when it is done with.
  next: ToClose | null;
  // The installment's own payment was recorded.
  recorded: boolean;
}

// Switches the link off unless Stripe confirmed that already, then reads what was paid on it. A
// Stripe failure throws and leaves the entry for the next check.
async function settle(entry: ToClose, key: string, going = false): Promise<Settled> {
  const e = { ...entry };
  if (!e.off) {
    await deactivatePayLink(e.linkId, true, key);
    e.off = true;
  }
  if (e.noted) return { next: null, recorded: false };
  const state = e.sessionId ? await readSession(e.sessionId, key) : await payLinkState(e.linkId, key);
  if (state.state === 'paid') return { next: null, recorded: await moneyIn(e, state) };
  if (state.state === 'processing' && (await clearing(e, state.sessionId, going))) {
    return { next: { ...e, sessionId: state.sessionId }, recorded: false };
  }
  if (state.state === 'failed') {
    const n = await sql.selectInstallment(await db(), e.installmentId);
    if (n) await transferFailed(n, state.sessionId);
  }
  return { next: null, recorded: false };
}

// The link goes off now, or is listed and tried again on every check until Stripe confirms it.
// Without a key here (keys stay on each computer) it is listed for the computer that has the key,
// which switches it off and watches it. `going`: its installment is about to go with its project,
// so a payment still clearing on it is watched from the list.
async function closeLink(entry: ToClose, key: string, going = false): Promise<void> {
  let next: ToClose | null = entry;
  if (key) {
    try {
      ({ next } = await settle(entry, key, going));
    } catch (e) {
      console.warn('Switching off a pay link failed; it is tried again on the next check:', e);
    }
  }
  await keep(entry, next);
}

INVOICE_STEPS.closeLink = async (n: Installment) => {
  if (n.stripeLinkId) await closeLink({ linkId: n.stripeLinkId, installmentId: n.id }, await storedKey());
};

INVOICE_STEPS.reopenLink = async (n: Installment) => {
  if (!n.stripeLinkId || !(await hasStripeKey())) return;
  // Waiting to be switched off no more.
  await keep({ linkId: n.stripeLinkId, installmentId: n.id }, null);
  let url: string;
  try {
    url = await reactivatePayLink(n.stripeLinkId);
  } catch {
    // Left without an address: the next publish replaces it.
    return;
  }
  await sql.restoreLinkUrl(await db(), n.id, n.stripeLinkId, url);
};

// A removed project's links go off before its rows go (or are listed for the computer with the
// key), and stay watched: money that still comes in on one is told on its client.
export async function closeProjectLinks(projectId: string): Promise<void> {
  const key = await storedKey();
  const handle = await db();
  const rows = await sql.selectLinked(handle, projectId);
  // Links listed already (a switch-off that failed, by a build that didn't say whom to tell) learn
  // it while the rows are there.
  await listed.describeListed(handle);
  for (const r of rows) {
    const about = { clientId: r.client_id ?? '', label: r.label, number: r.invoice_number, title: r.project_title ?? '' };
    await closeLink({ linkId: r.stripe_link_id, installmentId: r.id, ...about }, key, true);
  }
}

// The links whose switch-off failed or whose payment still clears, each with the key that made it
// (an earlier key's stay for another computer, which has that key). Answers how many
// installments' payments it recorded.
async function retryClosing(key: string): Promise<number> {
  let count = 0;
  for (const entry of await closeList()) {
    const made = entry.keyEntry ? await getSecret(entry.keyEntry).then((k) => k?.trim() ?? '', () => '') : key;
    if (!made) continue;
    try {
      const { next, recorded } = await settle(entry, made);
      await keep(entry, next);
      if (recorded) count++;
    } catch (e) {
      console.warn('A pay link is still not switched off:', e);
    }
  }
  return count;
}

// ---- replacing the key ----

const OLD_KEY_ENTRY_PREFIX = 'stripe_secret_key_earlier_';

// A change of key and the payment checks, one after another: a check that read the old key must
// not make or drop links while the key changes under it.
const inKeyOrder = jobQueue();

// Saves a new Stripe key, or with an empty one removes it. A key of the other mode can't reach
// the links the old one made, and without a key nothing can: those go off first, with the old
// key; any Stripe doesn't confirm stay listed with the old key kept in the keyring, and are tried
// again on every check. Answers how many are still on.
export function replaceStripeKey(value: string): Promise<number> {
  return inKeyOrder(() => swapKey(value.trim()));
}

interface Retired {
  old: string;
  // The old key's links can't be reached with the new key (or without one): they go off.
  modeChanges: boolean;
  // The keyring entry the old key is kept under while its links go off; empty when none need it.
  keyEntry: string;
  entries: ToClose[];
  // Invoices to publish again with the new key's links, when adopting it found them.
  open: string[];
}

async function swapKey(next: string): Promise<number> {
  const { old, modeChanges, keyEntry, entries, open } = await retiringKey(() => retire(next));
  let left = 0;
  if (keyEntry) {
    // Links made from here on are the new key's; the old ones go off with the old key.
    for (const entry of entries) await closeLink(entry, old);
    const after = (await closeList()).filter((l) => l.keyEntry === keyEntry);
    left = after.filter((l) => !l.off).length;
    if (!after.length) await deleteSecret(keyEntry).catch(() => undefined);
  }
  if (!modeChanges) {
    // The open invoices get links of the new key now rather than at the next check.
    await republishAll(open);
    return left;
  }
  // The pages stop offering the old key's links; the new key, if any, makes new ones.
  const handle = await db();
  await sql.dropUnpaidLinks(handle, entries.map((e) => e.linkId));
  await republishAll(await sql.selectOpenUnlinked(handle));
  return left;
}

// What no link may be made during: the old key's links are listed to go off, with the old key kept
// in the keyring for them, and the new key is stored (or the key removed) with its mode.
async function retire(next: string): Promise<Retired> {
  const old = await storedKey();
  const handle = await db();
  const modeChanges = !!old && (!next || keyMode(old) !== keyMode(next));
  const retired: Retired = { old, modeChanges, keyEntry: '', entries: [], open: [] };
  if (modeChanges) {
    const rows = await sql.selectLinked(handle, null);
    const unkeyed = (await closeList()).filter((l) => !l.keyEntry);
    if (rows.length || unkeyed.length) {
      const keyEntry = `${OLD_KEY_ENTRY_PREFIX}${uid()}`;
      await setSecret(keyEntry, old);
      await listed.assignKeyEntry(handle, keyEntry);
      const unlisted = rows.filter((r) => !unkeyed.some((l) => l.linkId === r.stripe_link_id));
      const added = unlisted.map((r) => ({ linkId: r.stripe_link_id, installmentId: r.id, keyEntry }));
      // Listed before the key changes: a quit from here on leaves them to the payment checks.
      for (const entry of added) await keep(entry, entry);
      retired.keyEntry = keyEntry;
      retired.entries = [...unkeyed.map((l) => ({ ...l, keyEntry })), ...added];
    }
  }
  if (next) {
    await setSecret(STRIPE_KEY_ENTRY, next);
    if (modeChanges) await saveSettings({ stripeLinksMode: keyMode(next) });
    else retired.open = await adoptKeyMode().catch(() => []);
    return retired;
  }
  await deleteSecret(STRIPE_KEY_ENTRY);
  if (old) await saveSettings({ stripeLinksMode: '' });
  return retired;
}

// How many links an earlier key made are still on, waiting to be switched off.
export async function earlierKeyLinksOn(): Promise<number> {
  return (await closeList()).filter((l) => l.keyEntry && !l.off).length;
}

export const earlierLinksOnText = (n: number): string =>
  `Couldn't switch off ${plural(n, 'pay link')} made with your earlier Stripe key, so ${n === 1 ? 'it' : 'they'} can still be paid. ` +
  `VISTREL keeps that key in your ${SECRET_STORE_NAME} and tries again at every payment check until ${n === 1 ? "it's" : "they're"} off.`;

// ---- the poll ----

// What Stripe says about one open installment: its clearing session, or its link.
type Reading = { session: SessionState } | { link: PayLinkState };

const read = (n: sql.PayCandidateRow, key: string): Promise<Reading> =>
  n.status === 'processing' && n.stripe_session_id
    ? readSession(n.stripe_session_id, key).then((session) => ({ session }))
    : payLinkState(n.stripe_link_id ?? '', key).then((link) => ({ link }));

// A payment through Stripe that the installment waited for. One on an invoice voided while it
// cleared is told as well: it may be owed back.
async function recordCardPayment(n: sql.InstallmentRow, paid: { sessionId: string; amountCents: number }): Promise<boolean> {
  if (!(await recordPayment(n.id, { method: 'stripe', cents: paid.amountCents, sessionId: paid.sessionId }))) return false;
  const invoice = await getInvoice(n.invoice_id);
  if (invoice?.status === 'void') {
    const note = voidPaymentText(paid.amountCents, n.label, invoice.number);
    await logActivity(invoice.projectId, 'payment', note);
    announceJobDone(note);
  }
  return true;
}

// A bank transfer that bounced: the installment is due again with a new link, or void when its
// invoice was voided while it cleared.
async function transferFailed(n: sql.InstallmentRow, sessionId: string): Promise<void> {
  const reopened = await sql.reopenFailedTransfer(await db(), n.id, sessionId);
  if (reopened?.status !== 'due') return;
  const invoice = await getInvoice(n.invoice_id);
  if (invoice) await logActivity(invoice.projectId, 'payment', transferFailedText(n.label));
  await ensurePayLinks(n.invoice_id);
  await INVOICE_STEPS.publish?.(n.invoice_id);
}

// Acts on one reading; true when it recorded a payment.
async function apply(n: sql.PayCandidateRow, reading: Reading): Promise<boolean> {
  const handle = await db();
  const linkId = n.stripe_link_id ?? '';
  if ('session' in reading) {
    const s = reading.session;
    if (s.state === 'paid') return recordCardPayment(n, s);
    if (s.state === 'failed') await transferFailed(n, s.sessionId);
    return false;
  }
  const state = reading.link;
  if (state.state === 'paid') {
    const recorded = await recordCardPayment(n, state);
    await deactivatePayLink(linkId);
    return recorded;
  }
  if (state.state === 'processing') await sql.markProcessing(handle, n.id, linkId, state.sessionId);
  return false;
}

// Reads that run at once: Stripe answers one in a few hundred milliseconds, and a book of open
// invoices has to be read well within the minute between checks (and under Stripe's rate limit).
const READERS = 4;

async function check(): Promise<number> {
  const key = await storedKey();
  if (key) {
    try {
      await republishAll(await adoptKeyMode());
    } catch (e) {
      console.warn('Adopting the Stripe key failed:', e);
    }
  }
  // Links an earlier key made are read with it, with no key stored as well.
  let count = await retryClosing(key);
  if (!key) return count;
  // A link still listed to go off is read there, with the key that made it.
  const closing = new Set((await closeList()).map((l) => l.linkId));
  const candidates = (await sql.selectPayCandidates(await db())).filter((n) => !closing.has(n.stripe_link_id ?? ''));
  // Read together, acted on one by one in order: the payments, pages and links they touch are
  // changed by one step at a time.
  const readings = new Array<Reading | Error>(candidates.length);
  await runPool(candidates, READERS, async (n, i) => {
    readings[i] = await read(n, key).catch((e: unknown) => (e instanceof Error ? e : new Error(String(e))));
  });
  // Stripe refused every read (a revoked or rolled key): "No new payments" would not be true.
  const refused = readings.length && readings.every((r) => r instanceof Error) ? readings[0] : null;
  if (refused instanceof Error && !count) throw refused;
  for (const [i, n] of candidates.entries()) {
    const reading = readings[i] as Reading | Error;
    try {
      if (reading instanceof Error) throw reading;
      if (await apply(n, reading)) count++;
    } catch (e) {
      console.warn(`Checking the pay link of installment ${n.id} failed:`, e);
    }
  }
  return count;
}

// The number of payments this run recorded. One run at a time: the timers and "Check Stripe now"
// share the run in flight, which never overlaps a change of key.
export const checkPayments: () => Promise<number> = single(() => inKeyOrder(check));
