// A loopback stand-in for the part of Stripe's REST interface the app uses, under "/v1" as the
// real one is (so the test web proxy can hand it api.stripe.com as is):
//   GET  /account
//   POST /prices                          currency, unit_amount, product_data[name]
//   POST /payment_links                   line_items[0][price], [quantity], restrictions, ...
//   POST /payment_links/{id}              active
//   GET  /payment_links/{id}
//   GET  /checkout/sessions               payment_link, limit; newest first
//   GET  /checkout/sessions/{id}          expand[]=payment_intent (or expand[0]) expands the intent
// Requests must carry "Authorization: Bearer" with an accepted key and the pinned Stripe-Version;
// POST bodies are form-encoded. As in Stripe, prices, links and their sessions belong to the mode
// of the key that made them: the other mode's key is told there is no such object. Errors are {error: {message, type}}. A POST with an
// Idempotency-Key seen before gets the first answer again (Idempotent-Replayed: true), or an
// idempotency_error when its parameters differ. Clients "pay" links through the helpers.

import { type Server, createServer } from 'node:http';
import { closeServer, listenOnLoopback, sharedState, withGetter } from './loopback';
import { useStub } from './page';

const STRIPE_PATH = '/v1';
export const STRIPE_TEST_KEY = 'sk_test_51VistrelStubKey0123456789abcdef';
export const STRIPE_LIVE_KEY = 'sk_live_51VistrelStubKey0123456789abcdef';
const STRIPE_STUB_VERSION = '2024-06-20';

interface StripeRequest {
  method: string;
  // After STRIPE_PATH, without the query.
  path: string;
  // GET: the query's pairs; POST: the body's, decoded, in order.
  params: [string, string][];
  authorization: string;
  contentType: string;
  version: string;
  idempotencyKey: string;
}

export interface StripeReply {
  status?: number;
  json?: unknown;
  raw?: string;
}

export type PayKind = 'card' | 'transfer' | 'free';

type Mode = 'live' | 'test';

interface Link {
  id: string;
  url: string;
  mode: Mode;
  active: boolean;
  price: string;
  limit: number | null;
  params: Record<string, string>;
}

interface Session {
  id: string;
  link: string;
  created: number;
  amount: number;
  paymentStatus: 'paid' | 'unpaid' | 'no_payment_required';
  intent: { id: string; status: string } | null;
}

export interface StripeStub {
  url: string;
  requests: StripeRequest[];
  account: Record<string, unknown>;
  prices: Map<string, { id: string; unit_amount: number; currency: string; name: string; mode: Mode }>;
  links: Map<string, Link>;
  // Queued replies answer the next requests instead, in order.
  reply(...replies: StripeReply[]): void;
  // The next request to `path` (e.g. "/payment_links") is performed, but its answer is lost.
  dropAnswer(path: string): void;
  // The next request to `path` waits for `work` before it is handled (another computer's write).
  before(path: string, work: () => Promise<unknown>): void;
  // A client completes a checkout on the link: by card (paid), by bank transfer (left
  // processing) or with nothing to pay. Answers the session id; throws when the link can't be paid.
  pay(linkId: string, kind?: PayKind): string;
  settleTransfer(sessionId: string): void;
  failTransfer(sessionId: string): void;
  reset(): void;
  close(): Promise<void>;
}

export const stripeError = (message: string, type = 'invalid_request_error') => ({ error: { message, type } });

// Form pairs by their full bracketed key ("line_items[0][price]"); a later repeat wins.
function flat(pairs: [string, string][]): Record<string, string> {
  return Object.fromEntries(pairs);
}

export async function startStripeStub(): Promise<StripeStub> {
  const requests: StripeRequest[] = [];
  const queued: StripeReply[] = [];
  const drops: string[] = [];
  const befores: { path: string; work: () => Promise<unknown> }[] = [];
  const remembered = new Map<string, { fingerprint: string; reply: StripeReply }>();
  const prices: StripeStub['prices'] = new Map();
  const links = new Map<string, Link>();
  const sessions = new Map<string, Session>();
  let account: Record<string, unknown> = {};
  let serial = 0;
  const id = (prefix: string) => `${prefix}_stub${String(++serial).padStart(6, '0')}`;

  const linkJson = (l: Link) => ({
    id: l.id,
    object: 'payment_link',
    active: l.active,
    url: l.url,
    livemode: false,
    inactive_message: l.params.inactive_message ?? null,
    submit_type: l.params.submit_type ?? 'auto',
    metadata: {
      installment: l.params['metadata[installment]'],
      invoice: l.params['metadata[invoice]'],
    },
    after_completion:
      l.params['after_completion[type]'] === 'redirect'
        ? { type: 'redirect', redirect: { url: l.params['after_completion[redirect][url]'] } }
        : { type: 'hosted_confirmation' },
    restrictions: l.limit === null ? null : { completed_sessions: { count: completedOn(l.id), limit: l.limit } },
  });
  const completedOn = (link: string) => [...sessions.values()].filter((s) => s.link === link).length;

  const sessionJson = (s: Session, expand: boolean) => ({
    id: s.id,
    object: 'checkout.session',
    status: 'complete',
    payment_status: s.paymentStatus,
    payment_link: s.link,
    amount_total: s.amount,
    currency: 'usd',
    created: s.created,
    customer_details: { email: 'client@example.com', name: 'Client' },
    payment_intent: !s.intent
      ? null
      : expand
        ? { id: s.intent.id, object: 'payment_intent', status: s.intent.status }
        : s.intent.id,
  });

  const notFound = (what: string, given: string) => ({
    status: 404,
    json: stripeError(`No such ${what}: '${given}'`),
  });

  function answer(req: StripeRequest): StripeReply {
    const key = /^Bearer (.*)$/.exec(req.authorization)?.[1] ?? '';
    if (key !== STRIPE_TEST_KEY && key !== STRIPE_LIVE_KEY) {
      const shown = key ? `${key.slice(0, 8)}${'*'.repeat(Math.max(0, key.length - 12))}${key.slice(-4)}` : '';
      return { status: 401, json: stripeError(`Invalid API Key provided: ${shown}`) };
    }
    if (req.version !== STRIPE_STUB_VERSION) {
      return { status: 400, json: stripeError(`Invalid Stripe API version: ${req.version || '(none)'}`) };
    }
    if (req.method === 'POST' && req.contentType.split(';')[0]?.trim() !== 'application/x-www-form-urlencoded') {
      return { status: 400, json: stripeError('Invalid request: the body must be form-encoded.') };
    }
    const mode: Mode = key === STRIPE_LIVE_KEY ? 'live' : 'test';
    const p = flat(req.params);
    const path = req.path;
    if (req.method === 'GET' && path === '/account') {
      return { json: { id: 'acct_stub', object: 'account', ...account } };
    }
    if (req.method === 'POST' && path === '/prices') {
      const amount = Number(p.unit_amount);
      if (p.currency !== 'usd' || !Number.isSafeInteger(amount) || amount < 0 || !p['product_data[name]']) {
        const message = 'Invalid price: currency, unit_amount and product_data[name] are required.';
        return { status: 400, json: stripeError(message) };
      }
      const price = { id: id('price'), unit_amount: amount, currency: 'usd', name: p['product_data[name]'], mode };
      prices.set(price.id, price);
      const product = id('prod');
      return { json: { id: price.id, object: 'price', active: true, currency: 'usd', unit_amount: amount, product } };
    }
    if (req.method === 'POST' && path === '/payment_links') {
      const price = p['line_items[0][price]'] ?? '';
      if (prices.get(price)?.mode !== mode) return notFound('price', price);
      if (p['line_items[0][quantity]'] !== '1') return { status: 400, json: stripeError('Invalid quantity.') };
      const limit = p['restrictions[completed_sessions][limit]'];
      const linkId = id('plink');
      const link: Link = {
        id: linkId,
        url: `https://buy.stripe.com/${mode === 'test' ? 'test_' : ''}${linkId}`,
        mode,
        active: true,
        price,
        limit: limit === undefined ? null : Number(limit),
        params: p,
      };
      links.set(link.id, link);
      return { json: linkJson(link) };
    }
    const linkPath = /^\/payment_links\/([^/]+)$/.exec(path);
    if (linkPath) {
      const link = links.get(decodeURIComponent(linkPath[1] ?? ''));
      if (link?.mode !== mode) return notFound('payment_link', decodeURIComponent(linkPath[1] ?? ''));
      if (req.method === 'POST' && p.active !== undefined) link.active = p.active === 'true';
      return { json: linkJson(link) };
    }
    if (req.method === 'GET' && path === '/checkout/sessions') {
      const filtered = p.payment_link ? links.get(p.payment_link) : undefined;
      if (filtered && filtered.mode !== mode) return notFound('payment_link', filtered.id);
      const limit = Math.min(100, Math.max(1, Number(p.limit ?? 10) || 10));
      const all = [...sessions.values()]
        .filter((s) => links.get(s.link)?.mode === mode && (!p.payment_link || s.link === p.payment_link))
        .sort((a, b) => b.created - a.created);
      const expand = req.params.some(([k, v]) => /^expand\[\d*\]$/.test(k) && v === 'data.payment_intent');
      return {
        json: {
          object: 'list',
          url: '/v1/checkout/sessions',
          has_more: all.length > limit,
          data: all.slice(0, limit).map((s) => sessionJson(s, expand)),
        },
      };
    }
    const sessionPath = /^\/checkout\/sessions\/([^/]+)$/.exec(path);
    if (req.method === 'GET' && sessionPath) {
      const s = sessions.get(decodeURIComponent(sessionPath[1] ?? ''));
      if (!s || links.get(s.link)?.mode !== mode) return notFound('checkout.session', decodeURIComponent(sessionPath[1] ?? ''));
      const expand = req.params.some(([k, v]) => /^expand\[\d*\]$/.test(k) && v === 'payment_intent');
      return { json: sessionJson(s, expand) };
    }
    return { status: 404, json: stripeError(`Unrecognized request URL (${req.method}: /v1${path}).`) };
  }

  // Idempotent replay for POSTs with a key, as Stripe does for every answer the endpoint gave.
  function respond(req: StripeRequest): { reply: StripeReply; replayed: boolean } {
    if (req.method !== 'POST' || !req.idempotencyKey) return { reply: answer(req), replayed: false };
    const fingerprint = JSON.stringify([req.path, req.params]);
    const seen = remembered.get(req.idempotencyKey);
    if (seen) {
      if (seen.fingerprint === fingerprint) return { reply: seen.reply, replayed: true };
      const message =
        'Keys for idempotent requests can only be used with the same parameters they were first used with. ' +
        `Try using a key other than '${req.idempotencyKey}' if you meant to execute a different request.`;
      return { reply: { status: 400, json: stripeError(message, 'idempotency_error') }, replayed: false };
    }
    const reply = answer(req);
    if ((reply.status ?? 200) !== 401) remembered.set(req.idempotencyKey, { fingerprint, reply });
    return { reply, replayed: false };
  }

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://stub');
      const waiting = befores.findIndex((b) => url.pathname === `${STRIPE_PATH}${b.path}`);
      if (waiting >= 0) await befores.splice(waiting, 1)[0]?.work();
      const body = Buffer.concat(chunks).toString('utf8');
      const header = (name: string) => {
        const v = req.headers[name];
        return Array.isArray(v) ? v.join(', ') : (v ?? '');
      };
      const request: StripeRequest = {
        method: req.method ?? 'GET',
        path: url.pathname.slice(STRIPE_PATH.length),
        params: [...new URLSearchParams(req.method === 'POST' ? body : url.search)],
        authorization: header('authorization'),
        contentType: header('content-type'),
        version: header('stripe-version'),
        idempotencyKey: header('idempotency-key'),
      };
      requests.push(request);
      let reply: StripeReply;
      let replayed = false;
      if (!url.pathname.startsWith(`${STRIPE_PATH}/`)) {
        reply = { status: 404, json: stripeError('Unrecognized request URL.') };
      } else if (queued.length) {
        reply = queued.shift() as StripeReply;
      } else {
        ({ reply, replayed } = respond(request));
      }
      const drop = drops.indexOf(request.path);
      if (drop >= 0) {
        drops.splice(drop, 1);
        res.socket?.destroy();
        return;
      }
      const headers: Record<string, string> = { 'content-type': 'application/json', connection: 'close' };
      if (replayed) headers['idempotent-replayed'] = 'true';
      res.writeHead(reply.status ?? 200, headers);
      res.end(reply.raw ?? JSON.stringify(reply.json ?? {}));
    });
  });
  const url = await listenOnLoopback(server);

  function session(sessionId: string): Session {
    const s = sessions.get(sessionId);
    if (!s) throw new Error(`No session ${sessionId}`);
    return s;
  }

  return {
    url,
    requests,
    get account() {
      return account;
    },
    set account(value) {
      account = value;
    },
    prices,
    links,
    reply(...replies) {
      queued.push(...replies);
    },
    dropAnswer(path) {
      drops.push(path);
    },
    before(path, work) {
      befores.push({ path, work });
    },
    pay(linkId, kind = 'card') {
      const link = links.get(linkId);
      if (!link) throw new Error(`No link ${linkId}`);
      if (!link.active || (link.limit !== null && completedOn(linkId) >= link.limit)) {
        throw new Error(link.params.inactive_message || 'This link is no longer active.');
      }
      const s: Session = {
        id: id('cs_test'),
        link: linkId,
        created: ++serial,
        amount: kind === 'free' ? 0 : (prices.get(link.price)?.unit_amount ?? 0),
        paymentStatus: kind === 'card' ? 'paid' : kind === 'free' ? 'no_payment_required' : 'unpaid',
        intent: kind === 'free' ? null : { id: id('pi'), status: kind === 'card' ? 'succeeded' : 'processing' },
      };
      sessions.set(s.id, s);
      return s.id;
    },
    settleTransfer(sessionId) {
      const s = session(sessionId);
      s.paymentStatus = 'paid';
      if (s.intent) s.intent.status = 'succeeded';
    },
    failTransfer(sessionId) {
      const s = session(sessionId);
      if (s.intent) s.intent.status = 'requires_payment_method';
    },
    reset() {
      requests.length = 0;
      queued.length = 0;
      drops.length = 0;
      befores.length = 0;
      remembered.clear();
      prices.clear();
      links.clear();
      sessions.clear();
      account = {};
    },
    close: () => closeServer(server),
  };
}

const hosts = sharedState('stripeStub', { url: '' });

// The config module with Stripe on the stub; composes with the other stubs' getters:
//   vi.mock('../core/config', async (original) =>
//     (await import('../../tests/js/stripeStub')).onStripeStub(await original()));
export function onStripeStub<T extends object>(config: T): T {
  return withGetter(config, 'STRIPE_API_BASE', () => `${hosts.url}${STRIPE_PATH}`);
}

// Starts the stub for a test file and forgets each test's requests and objects; pair it with a page.
export function useStripeStub(): { readonly stripe: StripeStub } {
  return useStub(startStripeStub, { hosts, as: 'stripe' });
}
