// Pay links for invoices and the poll that finds what came in through them. Nothing reaches a
// desktop app from Stripe, so every payment is read back here: a link with a paid checkout is
// recorded, one still clearing waits as processing, a transfer that bounced gets a new link.
// Links that must not be paid (a payment recorded by hand, a void invoice) are switched off, and
// a switch-off that failed is tried again on every poll until Stripe confirms it.

import { runPool, sequential, single } from '../core/async';
import { announceJobDone } from '../core/jobDone';
import { logActivity } from '../core/activity';
import { db } from '../core/db';
import { type Settings, loadSettings, saveSettings } from '../core/settings';
import { clientSiteBase } from '../pages/clientSite';
import { getProject } from './clients';
import { INVOICE_STEPS, type Installment, getInvoice, recordPayment } from './invoices';
import * as sql from './invoicesDb';
import { formatMoney } from './money';
import {
  type PayLinkState,
  type SessionState,
  createPayLink,
  deactivatePayLink,
  hasStripeKey,
  keyMode,
  payLinkState,
  reactivatePayLink,
  readSession,
  stripeKey,
} from './stripe';

export const transferFailedText = (label: string): string =>
  `The bank transfer for ${label} didn't go through, so a new pay link is on the invoice.`;
export const secondPaymentText = (cents: number, label: string, number: string): string =>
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
// test key swapped for the live one), the unpaid links go and the open invoices are published
// again with new ones. Only the call that made the change answers the invoices.
let adopting: Promise<string[]> | null = null;

async function adoptKeyMode(key: string): Promise<string[]> {
  if (adopting) {
    await adopting.catch(() => undefined);
    return [];
  }
  const run = (async () => {
    const mode = keyMode(key);
    const settings = await loadSettings();
    const stored = String(settings.stripeLinksMode ?? '');
    if (stored === mode) return [];
    // The first key: links made before the mode was kept are this key's.
    const republish = stored ? await sql.dropUnpaidLinks(await db()) : [];
    await saveSettings({ stripeLinksMode: mode });
    return republish;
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
  if (now?.stripe_link_id !== link.linkId) await closeLinkId(link.linkId, n.id);
}

async function makeLinks(invoiceId: string): Promise<void> {
  const key = await storedKey();
  if (!key) return;
  const invoice = await getInvoice(invoiceId);
  if (!invoice) return;
  await republishAll(await adoptKeyMode(key), invoiceId);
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

// A payable link for every unpaid installment of the invoice, when a Stripe key is stored. Two
// publishes of one invoice share the run in flight; a Stripe error fails the caller.
export function ensurePayLinks(invoiceId: string): Promise<void> {
  let run = making.get(invoiceId);
  if (!run) {
    run = makeLinks(invoiceId).finally(() => making.delete(invoiceId));
    making.set(invoiceId, run);
  }
  return run;
}

// ---- switching links off ----

interface ToClose {
  linkId: string;
  installmentId: string;
  // The second payment on it has been told.
  noted?: boolean;
}

function closeList(s: Settings): ToClose[] {
  const list = Array.isArray(s.payLinksToClose) ? s.payLinksToClose : [];
  return list.flatMap((e) => {
    const r = (e ?? {}) as Partial<ToClose>;
    return typeof r.linkId === 'string' && r.linkId ? [{ linkId: r.linkId, installmentId: String(r.installmentId ?? ''), noted: !!r.noted }] : [];
  });
}

// Edits of the list, one at a time on this page.
const editList = sequential(async (edit: (list: ToClose[]) => ToClose[]) => {
  const next = edit(closeList(await loadSettings()));
  await saveSettings({ payLinksToClose: next });
});

async function closeLinkId(linkId: string, installmentId: string): Promise<void> {
  try {
    await deactivatePayLink(linkId, true);
  } catch (e) {
    console.warn('Switching off a pay link failed; it is tried again on the next check:', e);
    await editList((list) => (list.some((l) => l.linkId === linkId) ? list : [...list, { linkId, installmentId }]));
  }
}

INVOICE_STEPS.closeLink = async (n: Installment) => {
  if (n.stripeLinkId && (await hasStripeKey())) await closeLinkId(n.stripeLinkId, n.id);
};

INVOICE_STEPS.reopenLink = async (n: Installment) => {
  if (!n.stripeLinkId || !(await hasStripeKey())) return;
  // Waiting to be switched off no more.
  await editList((list) => list.filter((l) => l.linkId !== n.stripeLinkId));
  let url: string;
  try {
    url = await reactivatePayLink(n.stripeLinkId);
  } catch {
    // Left without an address: the next publish replaces it.
    return;
  }
  await sql.restoreLinkUrl(await db(), n.id, n.stripeLinkId, url);
};

// The links whose switch-off failed: a payment on one is the client paying twice, which the
// photographer hears about once; the link leaves the list once Stripe confirms it is off.
async function retryClosing(): Promise<void> {
  for (const entry of closeList(await loadSettings())) {
    try {
      if (!entry.noted) {
        const state = await payLinkState(entry.linkId);
        const n = state.state === 'paid' ? await sql.selectInstallment(await db(), entry.installmentId) : null;
        if (state.state === 'paid' && n && n.stripe_session_id !== state.sessionId) {
          const invoice = await getInvoice(n.invoice_id);
          const note = secondPaymentText(state.amountCents, n.label, invoice?.number ?? '');
          if (invoice) await logActivity(invoice.projectId, 'payment', note);
          announceJobDone(note);
          await editList((list) => list.map((l) => (l.linkId === entry.linkId ? { ...l, noted: true } : l)));
        }
      }
      await deactivatePayLink(entry.linkId, true);
      await editList((list) => list.filter((l) => l.linkId !== entry.linkId));
    } catch (e) {
      console.warn('A pay link is still not switched off:', e);
    }
  }
}

// ---- the poll ----

// What Stripe says about one open installment: its clearing session, or its link.
type Reading = { session: SessionState } | { link: PayLinkState };

const read = (n: sql.PayCandidateRow, key: string): Promise<Reading> =>
  n.status === 'processing' && n.stripe_session_id
    ? readSession(n.stripe_session_id, key).then((session) => ({ session }))
    : payLinkState(n.stripe_link_id ?? '', key).then((link) => ({ link }));

// Acts on one reading; true when it recorded a payment.
async function apply(n: sql.PayCandidateRow, reading: Reading): Promise<boolean> {
  const handle = await db();
  const linkId = n.stripe_link_id ?? '';
  if ('session' in reading) {
    const s = reading.session;
    if (s.state === 'paid') return recordPayment(n.id, { method: 'stripe', cents: s.amountCents, sessionId: s.sessionId });
    if (s.state === 'failed' && (await sql.reopenFailedTransfer(handle, n.id, s.sessionId))) {
      await logActivity(n.project_id, 'payment', transferFailedText(n.label));
      await ensurePayLinks(n.invoice_id);
      await INVOICE_STEPS.publish?.(n.invoice_id);
    }
    return false;
  }
  const state = reading.link;
  if (state.state === 'paid') {
    const recorded = await recordPayment(n.id, { method: 'stripe', cents: state.amountCents, sessionId: state.sessionId });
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
  if (!key) return 0;
  try {
    await republishAll(await adoptKeyMode(key));
  } catch (e) {
    console.warn('Adopting the Stripe key failed:', e);
  }
  await retryClosing();
  const candidates = await sql.selectPayCandidates(await db());
  // Read together, acted on one by one in order: the payments, pages and links they touch are
  // changed by one step at a time.
  const readings = new Array<Reading | Error>(candidates.length);
  await runPool(candidates, READERS, async (n, i) => {
    readings[i] = await read(n, key).catch((e: unknown) => (e instanceof Error ? e : new Error(String(e))));
  });
  let count = 0;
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
// share the run in flight.
export const checkPayments: () => Promise<number> = single(check);
