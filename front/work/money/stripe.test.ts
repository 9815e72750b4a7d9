import { describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import {
  STRIPE_LIVE_KEY,
  STRIPE_TEST_KEY,
  type PayKind,
  type StripeReply,
  stripeError,
  useStripeStub,
} from '../../../tests/js/stripeStub';

vi.mock('../../core/settings/config', async (original) =>
  (await import('../../../tests/js/stripeStub')).onStripeStub(await original<object>()),
);

const current = usePage();
const stub = useStripeStub();

type Key = string | null | 'unreadable';

// The module on this test's page, with the key saved as given ("unreadable": the keyring fails).
async function stripe(key: Key = STRIPE_TEST_KEY) {
  const { transport } = current.page;
  if (key === 'unreadable') {
    const invoke = transport.invoke.bind(transport);
    transport.invoke = (name, args) =>
      name === 'secret_get' ? Promise.reject('The keyring is locked.') : invoke(name, args);
  } else if (key !== null) {
    await transport.invoke('secret_set', { key: 'stripe_secret_key', value: key });
  }
  return import('./stripe');
}

const NO_KEY = 'Add your Stripe secret key in Settings → Business and payments.';

const request = {
  name: 'Wedding: Retainer (invoice VT-1001)',
  amountCents: 45_000,
  installmentId: 7,
  invoiceNumber: 'VT-1001',
  returnUrl: 'https://clients.example.com/ana-ben/?paid=1',
};

describe('formEncode', () => {
  it.each<{ name: string; params: Record<string, import('./stripe').FormValue>; text: string }>([
    {
      name: 'nested object, null skipped, space as %20',
      params: { a: { b: 1, c: null }, d: 'x y' },
      text: 'a%5Bb%5D=1&d=x%20y',
    },
    {
      name: 'arrays by index, objects inside',
      params: { line_items: [{ price: 'price_1', quantity: 1 }], expand: ['payment_intent'] },
      text: 'line_items%5B0%5D%5Bprice%5D=price_1&line_items%5B0%5D%5Bquantity%5D=1&expand%5B0%5D=payment_intent',
    },
    { name: 'booleans and zero as text', params: { active: false, on: true, n: 0 }, text: 'active=false&on=true&n=0' },
    { name: 'undefined and empty objects give nothing', params: { a: undefined, b: {}, c: [] }, text: '' },
    {
      name: 'reserved characters in keys and values',
      params: { 'metadata[a&b]': 'x=1&y→z', url: 'https://h/?paid=1' },
      text: 'metadata%5Ba%26b%5D=x%3D1%26y%E2%86%92z&url=https%3A%2F%2Fh%2F%3Fpaid%3D1',
    },
  ])('$name', async ({ params, text }) => {
    const { formEncode } = await stripe(null);
    expect(formEncode(params)).toBe(text);
  });
});

describe('the key', () => {
  it.each<{ key: Key; mode: string | null; has: boolean }>([
    { key: STRIPE_TEST_KEY, mode: 'test', has: true },
    { key: 'rk_test_abc', mode: 'test', has: true },
    { key: STRIPE_LIVE_KEY, mode: 'live', has: true },
    { key: ' rk_live_abc\n', mode: 'live', has: true },
    { key: 'pk_live_abc', mode: 'unknown', has: true },
    { key: 'sk_LIVE_abc', mode: 'unknown', has: true },
    { key: null, mode: null, has: false },
    { key: '  ', mode: null, has: false },
    { key: 'unreadable', mode: null, has: false },
  ])('$key: mode $mode', async ({ key, mode, has }) => {
    const s = await stripe(key);
    expect(await s.stripeMode()).toBe(mode);
    expect(await s.hasStripeKey()).toBe(has);
    if (!has && key !== 'unreadable') await expect(s.stripeKey()).rejects.toThrow(NO_KEY);
  });
});

describe('stripeRequest', () => {
  it('sends the trimmed key, the pinned version and a form body; GET carries the query', async () => {
    const { stripeRequest } = await stripe(` ${STRIPE_TEST_KEY}\n`);
    stub.stripe.account = { email: 'a@example.com' };
    expect(await stripeRequest('GET', '/account')).toMatchObject({ id: 'acct_stub', email: 'a@example.com' });
    await stripeRequest('POST', '/prices', { currency: 'usd', unit_amount: 100, product_data: { name: 'A & B' } });
    await stripeRequest('GET', '/checkout/sessions', { payment_link: 'plink_x', limit: 10 });
    const auth = `Bearer ${STRIPE_TEST_KEY}`;
    const form = 'application/x-www-form-urlencoded';
    for (const r of stub.stripe.requests) {
      expect([r.authorization, r.version, r.contentType]).toEqual([auth, '2024-06-20', form]);
    }
    expect(stub.stripe.requests.map((r) => [r.method, r.path, r.params])).toEqual([
      ['GET', '/account', []],
      ['POST', '/prices', [['currency', 'usd'], ['unit_amount', '100'], ['product_data[name]', 'A & B']]],
      ['GET', '/checkout/sessions', [['payment_link', 'plink_x'], ['limit', '10']]],
    ]);
  });

  // The key must not reach an error text, whoever echoes it.
  it.each<{ name: string; key?: string; reply?: StripeReply; error: string }>([
    {
      name: 'Stripe refuses the key',
      key: 'sk_test_WrongKeyThatIsLong1234',
      error: `Stripe: Invalid API Key provided: sk_test_${'*'.repeat(18)}1234`,
    },
    {
      name: 'Stripe echoes the key',
      reply: { status: 400, json: stripeError(`Bad key ${STRIPE_TEST_KEY}!`) },
      error: 'Stripe: Bad key sk_…!',
    },
    { name: 'a page that is not JSON', reply: { status: 502, raw: `<h1>Bad gateway</h1>` }, error: 'Stripe: HTTP 502' },
    { name: 'an error without a message', reply: { status: 500, json: { error: {} } }, error: 'Stripe: HTTP 500' },
    { name: 'a success that is not an object', reply: { raw: 'null' }, error: 'Stripe: HTTP 200' },
  ])('$name', async ({ key, reply, error }) => {
    const { stripeRequest } = await stripe(key ?? STRIPE_TEST_KEY);
    if (reply) stub.stripe.reply(reply);
    const failure = await stripeRequest('GET', '/account').then(() => null, (e: Error) => e.message);
    expect(failure).toBe(error);
    expect(failure).not.toContain(key ?? STRIPE_TEST_KEY);
    expect(failure).not.toMatch(/[sr]k_(test|live)_[A-Za-z0-9]/);
  });

  it('fails without a key before asking Stripe', async () => {
    const { stripeRequest } = await stripe(null);
    await expect(stripeRequest('GET', '/account')).rejects.toThrow(NO_KEY);
    expect(stub.stripe.requests).toEqual([]);
  });
});

describe('testStripe', () => {
  it.each<{ key: string; account: Record<string, unknown>; text: string }>([
    {
      key: STRIPE_LIVE_KEY,
      account: {
        settings: { dashboard: { display_name: 'Ana Studio' } },
        business_profile: { name: 'Ana LLC' },
        email: 'a@x',
      },
      text: 'Connected to Ana Studio in live mode.',
    },
    {
      key: STRIPE_TEST_KEY,
      account: { settings: { dashboard: { display_name: ' ' } }, business_profile: { name: 'Ana LLC' } },
      text: 'Connected to Ana LLC in test mode.',
    },
    {
      key: STRIPE_TEST_KEY,
      account: { business_profile: { name: null }, email: 'ana@example.com' },
      text: 'Connected to ana@example.com in test mode.',
    },
    { key: STRIPE_TEST_KEY, account: {}, text: 'Connected to your account in test mode.' },
  ])('$text', async ({ key, account, text }) => {
    const { testStripe } = await stripe(key);
    stub.stripe.account = account;
    expect(await testStripe()).toBe(text);
  });
});

describe('createPayLink', () => {
  it('makes a price, then a one-use link that redirects back', async () => {
    const { createPayLink } = await stripe();
    const link = await createPayLink(request);
    const [price, made] = stub.stripe.requests;
    expect(price).toMatchObject({
      method: 'POST',
      path: '/prices',
      idempotencyKey: 'vistrel-test-7-45000-first-price',
      params: [['currency', 'usd'], ['unit_amount', '45000'], ['product_data[name]', request.name]],
    });
    expect(made).toMatchObject({
      method: 'POST',
      path: '/payment_links',
      idempotencyKey: 'vistrel-test-7-45000-first-link',
    });
    expect(Object.fromEntries(made!.params)).toEqual({
      'line_items[0][price]': link.priceId,
      'line_items[0][quantity]': '1',
      'metadata[installment]': '7',
      'metadata[invoice]': 'VT-1001',
      'payment_intent_data[description]': request.name,
      'payment_intent_data[metadata][installment]': '7',
      'payment_intent_data[metadata][invoice]': 'VT-1001',
      'restrictions[completed_sessions][limit]': '1',
      'after_completion[type]': 'redirect',
      'after_completion[redirect][url]': request.returnUrl,
      inactive_message: 'This payment is already complete. Thank you.',
      submit_type: 'pay',
    });
    expect(stub.stripe.links.get(link.linkId)).toMatchObject({ url: link.url, active: true, limit: 1 });
    // The one-session limit: a second checkout is refused with the link's message.
    stub.stripe.pay(link.linkId);
    expect(() => stub.stripe.pay(link.linkId)).toThrow('This payment is already complete. Thank you.');
  });

  it.each<{ name: string; answer: '/prices' | '/payment_links' }>([
    { name: "the price's answer", answer: '/prices' },
    { name: "the link's answer", answer: '/payment_links' },
  ])('a retry after losing $name gets the same price and link', async ({ answer }) => {
    const { createPayLink } = await stripe();
    stub.stripe.dropAnswer(answer);
    await expect(createPayLink(request)).rejects.toThrow(/^Stripe: /);
    const link = await createPayLink(request);
    expect(await createPayLink(request)).toEqual(link);
    expect([...stub.stripe.prices.keys()]).toEqual([link.priceId]);
    expect([...stub.stripe.links.keys()]).toEqual([link.linkId]);
  });

  // A retry whose text changed in between must not make a second payable link behind the first.
  it('a retry with other details after a lost answer is refused, not made twice', async () => {
    const { createPayLink } = await stripe();
    stub.stripe.dropAnswer('/payment_links');
    await expect(createPayLink(request)).rejects.toThrow(/^Stripe: /);
    await expect(createPayLink({ ...request, name: 'Renamed: Retainer (invoice VT-1001)' })).rejects.toThrow(
      /^Stripe: Keys for idempotent requests can only be used with the same parameters/,
    );
    expect(stub.stripe.links.size).toBe(1);
  });

  it('makes new ones for a replacement, another amount or the other mode', async () => {
    const first = await (await stripe()).createPayLink(request);
    const s = await import('./stripe');
    const replaced = await s.createPayLink({ ...request, replacing: first.linkId });
    const moreCents = await s.createPayLink({ ...request, amountCents: 45_001 });
    await current.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_LIVE_KEY });
    const live = await s.createPayLink(request);
    const ids = [first, replaced, moreCents, live].map((l) => l.linkId);
    expect(new Set(ids).size).toBe(4);
    expect(stub.stripe.requests.filter((r) => r.path === '/payment_links').map((r) => r.idempotencyKey)).toEqual([
      'vistrel-test-7-45000-first-link',
      `vistrel-test-7-45000-${first.linkId}-link`,
      'vistrel-test-7-45001-first-link',
      'vistrel-live-7-45000-first-link',
    ]);
  });
});

describe('deactivatePayLink', () => {
  it('switches the link off; failures are ignored unless strict; no id asks nothing', async () => {
    const s = await stripe();
    const link = await s.createPayLink(request);
    await s.deactivatePayLink(link.linkId);
    expect(stub.stripe.links.get(link.linkId)?.active).toBe(false);
    expect(() => stub.stripe.pay(link.linkId)).toThrow();
    expect(stub.stripe.requests.at(-1)).toMatchObject({
      path: `/payment_links/${link.linkId}`,
      params: [['active', 'false']],
    });

    const before = stub.stripe.requests.length;
    await s.deactivatePayLink('');
    expect(stub.stripe.requests.length).toBe(before);
    await expect(s.deactivatePayLink('plink_gone')).resolves.toBeUndefined();
    await expect(s.deactivatePayLink('plink_gone', true)).rejects.toThrow("Stripe: No such payment_link: 'plink_gone'");
  });
});

describe('reading payments', () => {
  it('payLinkState: open, a transfer clearing, then paid', async () => {
    const s = await stripe();
    const link = await s.createPayLink(request);
    expect(await s.payLinkState(link.linkId)).toEqual({ state: 'open' });
    const session = stub.stripe.pay(link.linkId, 'transfer');
    expect(await s.payLinkState(link.linkId)).toEqual({ state: 'processing', sessionId: session, amountCents: 45_000 });
    stub.stripe.settleTransfer(session);
    expect(await s.payLinkState(link.linkId)).toEqual({
      state: 'paid',
      sessionId: session,
      amountCents: 45_000,
      email: 'client@example.com',
    });
    expect(stub.stripe.requests.at(-1)).toMatchObject({
      method: 'GET',
      path: '/checkout/sessions',
      params: [['payment_link', link.linkId], ['limit', '10']],
    });
  });

  it('payLinkState: a paid session wins over an unpaid one on the same link', async () => {
    const s = await stripe();
    const link = await s.createPayLink(request);
    stub.stripe.links.get(link.linkId)!.limit = 2;
    const paid = stub.stripe.pay(link.linkId, 'card');
    stub.stripe.pay(link.linkId, 'transfer');
    expect(await s.payLinkState(link.linkId)).toMatchObject({ state: 'paid', sessionId: paid });
  });

  type Case = { kind: PayKind; then: 'as is' | 'settle' | 'fail'; state: string; paid: boolean; cents: number };
  it.each<Case>([
    { kind: 'card', then: 'as is', state: 'paid', paid: true, cents: 45_000 },
    { kind: 'free', then: 'as is', state: 'paid', paid: true, cents: 0 },
    { kind: 'transfer', then: 'as is', state: 'processing', paid: false, cents: 45_000 },
    { kind: 'transfer', then: 'settle', state: 'paid', paid: true, cents: 45_000 },
    { kind: 'transfer', then: 'fail', state: 'failed', paid: false, cents: 45_000 },
  ])('a $kind session, $then: $state', async ({ kind, then, state, paid, cents }) => {
    const s = await stripe();
    const link = await s.createPayLink(request);
    const session = stub.stripe.pay(link.linkId, kind);
    if (then === 'settle') stub.stripe.settleTransfer(session);
    if (then === 'fail') stub.stripe.failTransfer(session);
    expect(await s.readSession(session)).toMatchObject({ state, sessionId: session, amountCents: cents });
    expect(await s.sessionPaid(session)).toBe(paid);
    expect(stub.stripe.requests.at(-1)).toMatchObject({
      path: `/checkout/sessions/${session}`,
      params: [['expand[0]', 'payment_intent']],
    });
  });

  it('a session Stripe does not know fails with its message', async () => {
    const s = await stripe();
    await expect(s.sessionPaid('cs_gone')).rejects.toThrow("Stripe: No such checkout.session: 'cs_gone'");
  });
});
