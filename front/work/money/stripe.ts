// Card and bank payments through Stripe's REST interface, with the photographer's own secret key:
// one-use payment links per installment and the reads that tell whether one was paid. No webhook
// reaches a desktop app, so callers poll. The key never leaves this module: every failure's text
// is scrubbed of it before it is thrown.

import { fetch } from '../../../framework/js/http';
import { STRIPE_API_BASE } from '../../core/settings/config';
import { getSecret } from '../../core/settings/secrets';

export const STRIPE_KEY_ENTRY = 'stripe_secret_key';
const STRIPE_VERSION = '2024-06-20';
const NO_STRIPE_KEY_TEXT = 'Add your Stripe secret key in Settings → Business and payments.';
const INACTIVE_LINK_TEXT = 'This payment is already complete. Thank you.';

const CONNECT_TIMEOUT_MS = 10_000;
const TIMEOUT_MS = 30_000;

export type StripeMode = 'live' | 'test' | 'unknown';

// Stripe's published key prefixes: secret (sk_) and restricted (rk_) keys, live or test.
export function keyMode(key: string): StripeMode {
  if (/^[sr]k_live_/.test(key)) return 'live';
  if (/^[sr]k_test_/.test(key)) return 'test';
  return 'unknown';
}

async function readKey(): Promise<string> {
  return (await getSecret(STRIPE_KEY_ENTRY))?.trim() ?? '';
}

export async function stripeKey(): Promise<string> {
  const key = await readKey();
  if (!key) throw new Error(NO_STRIPE_KEY_TEXT);
  return key;
}

// A keyring that can't be read counts as no key, as for every "is it set up?" check.
export async function hasStripeKey(): Promise<boolean> {
  try {
    return !!(await readKey());
  } catch {
    return false;
  }
}

// null without a key; "unknown" for a stored key of no published prefix (Stripe will refuse it).
export async function stripeMode(): Promise<StripeMode | null> {
  let key = '';
  try {
    key = await readKey();
  } catch {
    return null;
  }
  return key ? keyMode(key) : null;
}

export type FormValue = string | number | boolean | null | undefined | FormValue[] | { [key: string]: FormValue };

// Stripe's form encoding: nested keys in brackets, arrays by index, null and undefined skipped,
// pairs in insertion order. Keys and values are URI-component encoded (a space is %20).
export function formEncode(params: Record<string, FormValue>): string {
  const pairs: string[] = [];
  const walk = (key: string, value: FormValue): void => {
    if (value === null || value === undefined) return;
    if (Array.isArray(value)) {
      value.forEach((v, i) => walk(`${key}[${i}]`, v));
    } else if (typeof value === 'object') {
      for (const [k, v] of Object.entries(value)) walk(`${key}[${k}]`, v);
    } else {
      pairs.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
    }
  };
  for (const [k, v] of Object.entries(params)) walk(k, v);
  return pairs.join('&');
}

// Any text that might carry the key (an echoing proxy, a bridge error with headers) loses it, and
// anything shaped like a Stripe secret or restricted key with it.
function scrub(text: string, key: string): string {
  let out = key ? text.split(key).join('sk_…') : text;
  out = out.replace(/\b[sr]k_(live|test)_[A-Za-z0-9]+/g, (m) => `${m.slice(0, 3)}…`);
  return out;
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : 'Unknown error';
}

interface RequestOptions {
  // Stripe's Idempotency-Key: a repeat with the same key is answered with the first answer.
  idempotencyKey?: string;
  // The secret key when the caller has read it already: a check of many links reads it once.
  key?: string;
}

// One call of Stripe's interface; answers the parsed JSON. GET carries the parameters in the
// query, POST in the body. Failures read "Stripe: " and Stripe's message, else the HTTP status.
export async function stripeRequest(
  method: 'GET' | 'POST',
  path: string,
  params: Record<string, FormValue> = {},
  options: RequestOptions = {},
): Promise<unknown> {
  const key = options.key || (await stripeKey());
  const encoded = formEncode(params);
  const headers: Record<string, string> = {
    Authorization: `Bearer ${key}`,
    'Content-Type': 'application/x-www-form-urlencoded',
    'Stripe-Version': STRIPE_VERSION,
  };
  if (options.idempotencyKey) headers['Idempotency-Key'] = options.idempotencyKey;
  const url = `${STRIPE_API_BASE}${path}${method === 'GET' && encoded ? `?${encoded}` : ''}`;
  let res: Response;
  let text: string;
  try {
    res = await fetch(url, {
      method,
      headers,
      body: method === 'POST' ? encoded : undefined,
      connectTimeout: CONNECT_TIMEOUT_MS,
      timeout: TIMEOUT_MS,
    });
    text = await res.text();
  } catch (e) {
    throw new Error(`Stripe: ${scrub(errorText(e), key)}`);
  }
  let answer: unknown = null;
  try {
    answer = JSON.parse(text);
  } catch {
    // Not JSON (a proxy's page): the status speaks for it.
  }
  if (!res.ok || answer === null || typeof answer !== 'object') {
    const error = (answer as { error?: { message?: unknown } } | null)?.error;
    const message = typeof error?.message === 'string' && error.message.trim() ? error.message.trim() : '';
    throw new Error(`Stripe: ${scrub(message || `HTTP ${res.status}`, key)}`);
  }
  return answer;
}

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const cents = (v: unknown): number => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : 0);

export async function testStripe(): Promise<string> {
  const mode = await stripeMode();
  const account = obj(await stripeRequest('GET', '/account'));
  const name =
    str(obj(obj(account.settings).dashboard).display_name).trim() ||
    str(obj(account.business_profile).name).trim() ||
    str(account.email).trim() ||
    'your account';
  return `Connected to ${name} in ${mode === 'live' ? 'live' : 'test'} mode.`;
}

interface PayLinkRequest {
  name: string;
  amountCents: number;
  installmentId: string | number;
  invoiceNumber: string;
  returnUrl: string;
  // The link this one replaces (a spent or switched-off one); none for an installment's first.
  replacing?: string;
}

interface PayLink {
  priceId: string;
  linkId: string;
  url: string;
}

// The idempotency key's common part: a retry after a lost answer repeats it and gets the same
// price and link; another amount, key mode or replaced link makes new ones.
function payLinkKey(mode: StripeMode, req: PayLinkRequest): string {
  return `vistrel-${mode}-${req.installmentId}-${req.amountCents}-${req.replacing || 'first'}`;
}

// A price, then a payment link that can be paid once and sends the client to returnUrl.
export async function createPayLink(req: PayLinkRequest): Promise<PayLink> {
  const base = payLinkKey(keyMode(await stripeKey()), req);
  const installment = String(req.installmentId);
  const price = obj(
    await stripeRequest(
      'POST',
      '/prices',
      { currency: 'usd', unit_amount: req.amountCents, product_data: { name: req.name } },
      { idempotencyKey: `${base}-price` },
    ),
  );
  const priceId = str(price.id);
  if (!priceId) throw new Error('Stripe: the price came back without an id.');
  const link = obj(
    await stripeRequest(
      'POST',
      '/payment_links',
      {
        line_items: [{ price: priceId, quantity: 1 }],
        metadata: { installment, invoice: req.invoiceNumber },
        payment_intent_data: { description: req.name, metadata: { installment, invoice: req.invoiceNumber } },
        restrictions: { completed_sessions: { limit: 1 } },
        after_completion: req.returnUrl ? { type: 'redirect', redirect: { url: req.returnUrl } } : undefined,
        inactive_message: INACTIVE_LINK_TEXT,
        submit_type: 'pay',
      },
      { idempotencyKey: `${base}-link` },
    ),
  );
  const linkId = str(link.id);
  const url = str(link.url);
  if (!linkId || !url) throw new Error('Stripe: the payment link came back without an id or address.');
  return { priceId, linkId, url };
}

// Switching a link off so it can't be paid; callers that must know it happened use `strict`. A
// link answers only to a key of the mode that made it, so one made with an earlier key needs that
// key.
export async function deactivatePayLink(linkId: string, strict = false, key?: string): Promise<void> {
  if (!linkId) return;
  try {
    await stripeRequest('POST', `/payment_links/${encodeURIComponent(linkId)}`, { active: false }, { key });
  } catch (e) {
    if (strict) throw e;
  }
}

// Switches a link back on; answers its address.
export async function reactivatePayLink(linkId: string): Promise<string> {
  const link = obj(await stripeRequest('POST', `/payment_links/${encodeURIComponent(linkId)}`, { active: true }));
  const url = str(link.url);
  if (link.active !== true || !url) throw new Error('Stripe: the payment link is still switched off.');
  return url;
}

export type PayLinkState =
  | { state: 'paid'; sessionId: string; amountCents: number; email: string }
  | { state: 'processing'; sessionId: string; amountCents: number }
  | { state: 'open' };

const paidStatus = (s: Json) => s.payment_status === 'paid' || s.payment_status === 'no_payment_required';

// A link's completed checkout sessions: a paid one wins; a complete one not yet paid (a bank
// transfer clearing) is processing; none is open.
export async function payLinkState(linkId: string, key?: string): Promise<PayLinkState> {
  const list = obj(await stripeRequest('GET', '/checkout/sessions', { payment_link: linkId, limit: 10 }, { key }));
  const complete = (Array.isArray(list.data) ? list.data : []).map(obj).filter((s) => s.status === 'complete');
  const paid = complete.find(paidStatus);
  if (paid) {
    return {
      state: 'paid',
      sessionId: str(paid.id),
      amountCents: cents(paid.amount_total),
      email: str(obj(paid.customer_details).email) || str(paid.customer_email),
    };
  }
  const first = complete[0];
  if (first) return { state: 'processing', sessionId: str(first.id), amountCents: cents(first.amount_total) };
  return { state: 'open' };
}

// What a checkout session says about its money, read with its payment intent expanded:
//   {state: "paid", sessionId, amountCents, email}  Stripe says paid or nothing to pay
//   {state: "failed", sessionId, amountCents}       the payment intent needs a new payment method
//                                                   or was canceled (a bank transfer bounced)
//   {state: "processing", sessionId, amountCents}   complete, still clearing
//   {state: "open", sessionId, amountCents}         not completed (open or expired)
export type SessionState =
  | { state: 'paid'; sessionId: string; amountCents: number; email: string }
  | { state: 'failed' | 'processing' | 'open'; sessionId: string; amountCents: number };

export async function readSession(sessionId: string, key?: string): Promise<SessionState> {
  const s = obj(
    await stripeRequest(
      'GET',
      `/checkout/sessions/${encodeURIComponent(sessionId)}`,
      { expand: ['payment_intent'] },
      { key },
    ),
  );
  const amountCents = cents(s.amount_total);
  if (paidStatus(s)) {
    const email = str(obj(s.customer_details).email) || str(s.customer_email);
    return { state: 'paid', sessionId, amountCents, email };
  }
  const intent = str(obj(s.payment_intent).status);
  if (intent === 'requires_payment_method' || intent === 'canceled') return { state: 'failed', sessionId, amountCents };
  return { state: s.status === 'complete' ? 'processing' : 'open', sessionId, amountCents };
}

// Paid only on Stripe's word.
export async function sessionPaid(sessionId: string): Promise<boolean> {
  return (await readSession(sessionId)).state === 'paid';
}
