// Pay links and the payment poll against the Stripe stand-in, on real SQLite, with the invoice
// pages published through a recorded transfer.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { STRIPE_LIVE_KEY, STRIPE_TEST_KEY, stripeError, useStripeStub } from '../../../tests/js/stripeStub';

vi.mock('../../core/settings/config', async (original) =>
  (await import('../../../tests/js/stripeStub')).onStripeStub(await original<object>()),
);

type Args = Record<string, unknown>;
let published: { path: string; text: string }[] = [];
// The invoice page as last published; the project's own page goes up beside it.
const invoicePage = () => published.filter((f) => /\/invoice-[^/]+\/index\.html$/.test(f.path)).at(-1)?.text ?? '';

const current = usePage({
  commands: {
    sftp_publish: async (a: Args) => {
      const files = (a.files as { path: string; base64: string }[]).map((f) => ({
        path: f.path,
        text: Buffer.from(f.base64, 'base64').toString('utf8'),
      }));
      published.push(...files);
      return files.length;
    },
  },
});
const stub = useStripeStub();

const AT = '2026-06-01T10:00:00.000Z';
const SECOND_PAYMENT = 'A second payment of $900 came in for Retainer on invoice VT-1001. Refund it in Stripe.';
const READY = { ...CLIENT_SITE_READY, timezone: 'America/New_York' };

beforeEach(() => {
  published = [];
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

async function setUp(key: string | null = STRIPE_TEST_KEY) {
  const { page } = current;
  await page.settings.saveSettings(READY);
  if (key) await page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: key });
  const db = await page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'proposal', created_at: AT, updated_at: AT });
  const invoices = await import('./invoices');
  const payLinks = await import('./payLinks');
  const { publishInvoice } = await import('./invoicePage');
  // A retainer and a balance, as the form makes them.
  const invoiceId = await invoices.createInvoice({
    projectId: 'p1',
    items: [{ name: 'Wedding day', description: '', qty: 1, unitCents: 300_000 }],
    schedule: [
      { label: 'Retainer', amountCents: 90_000, dueDate: '2026-06-01' },
      { label: 'Balance', amountCents: 210_000, dueDate: '2026-09-01' },
    ],
  });
  const rows = () =>
    db.select<Record<string, string | number | null>>('SELECT * FROM installments WHERE invoice_id = $1 ORDER BY sort', [invoiceId]);
  const [retainer, balance] = (await rows()).map((r) => String(r.id)) as [string, string];
  const activity = () =>
    db.select<{ text: string }>("SELECT text FROM activity WHERE kind = 'payment' ORDER BY rowid").then((r) => r.map((a) => a.text));
  const linkOf = async (id: string) => String((await rows()).find((r) => r.id === id)?.stripe_link_id ?? '');
  const posts = (path: string) => stub.stripe.requests.filter((r) => r.method === 'POST' && r.path === path);
  return { page, db, invoices, payLinks, publishInvoice, invoiceId, retainer, balance, rows, activity, linkOf, posts };
}

type Setup = Awaited<ReturnType<typeof setUp>>;

describe('ensurePayLinks', () => {
  it('makes one payable link per unpaid installment, named and returning to the project page', async () => {
    const s = await setUp();
    const url = await s.publishInvoice(s.invoiceId);
    expect(url).toMatch(/^https:\/\/mysite\.com\/clients\/lin\/invoice-[a-z0-9]{12}\/$/);
    const links = [...stub.stripe.links.values()];
    expect(links.map((l) => l.params['payment_intent_data[description]'])).toEqual([
      'Lin wedding: Retainer (invoice VT-1001)',
      'Lin wedding: Balance (invoice VT-1001)',
    ]);
    expect(links[0]?.params['after_completion[redirect][url]']).toBe('https://mysite.com/clients/lin/?paid=1');
    expect((await s.rows()).map((r) => [r.stripe_link_id, r.stripe_link_url])).toEqual(links.map((l) => [l.id, l.url]));
    // Published again: nothing new.
    await s.publishInvoice(s.invoiceId);
    expect(s.posts('/payment_links')).toHaveLength(2);
    expect(await s.invoices.getInvoice(s.invoiceId)).toMatchObject({ status: 'sent', url });
  });

  it('makes no link without a key, and fails the publish with Stripe\'s message', async () => {
    const s = await setUp(null);
    await s.publishInvoice(s.invoiceId);
    expect(stub.stripe.requests).toEqual([]);
    expect(invoicePage()).toContain('<span class="pill">Due</span>');

    await s.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_TEST_KEY });
    stub.stripe.reply({ status: 400, json: stripeError('Amount must be at least $0.50 usd') });
    await expect(s.publishInvoice(s.invoiceId)).rejects.toThrow('Stripe: Amount must be at least $0.50 usd');
  });

  it('makes one set of links for two publishes at once', async () => {
    const s = await setUp();
    await Promise.all([s.payLinks.ensurePayLinks(s.invoiceId), s.payLinks.ensurePayLinks(s.invoiceId)]);
    expect(stub.stripe.links.size).toBe(2);
    // One run: a price and a link each, not a replayed second set.
    expect(stub.stripe.requests.filter((r) => r.method === 'POST')).toHaveLength(4);
  });

  it('stores the link a lost answer made when the publish is tried again', async () => {
    const s = await setUp();
    stub.stripe.dropAnswer('/payment_links');
    await expect(s.payLinks.ensurePayLinks(s.invoiceId)).rejects.toThrow(/^Stripe: /);
    const [made] = [...stub.stripe.links.keys()];
    await s.payLinks.ensurePayLinks(s.invoiceId);
    expect(stub.stripe.links.size).toBe(2);
    expect(await s.linkOf(s.retainer)).toBe(made);
  });

  it('switches off its own link when another computer stored one first', async () => {
    const s = await setUp();
    stub.stripe.before('/payment_links', () =>
      s.db.execute("UPDATE installments SET stripe_link_id = 'plink_other', stripe_link_url = 'https://buy.stripe.com/other' WHERE id = $1", [s.retainer]),
    );
    await s.payLinks.ensurePayLinks(s.invoiceId);
    expect(await s.linkOf(s.retainer)).toBe('plink_other');
    const [mine] = [...stub.stripe.links.values()];
    expect(mine?.active).toBe(false);
  });
});

async function published1(s: Setup) {
  await s.publishInvoice(s.invoiceId);
  return { retainerLink: await s.linkOf(s.retainer), balanceLink: await s.linkOf(s.balance) };
}

describe('checkPayments', () => {
  it('records a card payment once, from Stripe\'s amount, and books the project', async () => {
    const s = await setUp();
    const { retainerLink } = await published1(s);
    stub.stripe.pay(retainerLink, 'card');
    const [a, b] = await Promise.all([s.payLinks.checkPayments(), s.payLinks.checkPayments()]);
    expect([a, b]).toEqual([1, 1]);
    expect((await s.rows())[0]).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000 });
    expect(stub.stripe.links.get(retainerLink)?.active).toBe(false);
    expect(await s.activity()).toEqual(['Retainer of $900 paid through Stripe.']);
    expect(await s.invoices.getInvoice(s.invoiceId)).toMatchObject({ status: 'partial' });
    expect((await s.db.select<{ status: string }>("SELECT status FROM projects WHERE id = 'p1'"))[0]?.status).toBe('booked');
    // The page shows it paid, the balance still payable.
    const page = invoicePage();
    expect(page).toContain('<span class="pill paid">Paid</span>');
    expect(page).toContain(`href="${stub.stripe.links.get(await s.linkOf(s.balance))?.url}"`);
    expect(await s.payLinks.checkPayments()).toBe(0);
  });

  it('counts a checkout with nothing to pay as paid', async () => {
    const s = await setUp();
    const { balanceLink } = await published1(s);
    stub.stripe.pay(balanceLink, 'free');
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect((await s.rows())[1]).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 210_000 });
  });

  it('keeps the card timer and "Mark paid" to one payment', async () => {
    const s = await setUp();
    const { retainerLink } = await published1(s);
    stub.stripe.pay(retainerLink, 'card');
    await Promise.all([s.payLinks.checkPayments(), s.invoices.recordPayment(s.retainer, { method: 'cash' })]);
    // Recorded once; when the hand payment got there first, the card money is told for a refund.
    const lines = await s.activity();
    expect(lines.filter((l) => l.startsWith('Retainer of $900 paid'))).toHaveLength(1);
    expect(lines.slice(1)).toEqual(lines[0]?.endsWith('(cash).') ? [SECOND_PAYMENT] : []);
  });

  it('waits on a clearing transfer, then records it or puts a new link on the invoice', async () => {
    const s = await setUp();
    const { retainerLink, balanceLink } = await published1(s);
    const cleared = stub.stripe.pay(retainerLink, 'transfer');
    const bounced = stub.stripe.pay(balanceLink, 'transfer');
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect((await s.rows()).map((r) => [r.status, r.stripe_session_id])).toEqual([
      ['processing', cleared],
      ['processing', bounced],
    ]);

    stub.stripe.settleTransfer(cleared);
    stub.stripe.failTransfer(bounced);
    expect(await s.payLinks.checkPayments()).toBe(1);
    const [retainer, balance] = await s.rows();
    expect(retainer).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000 });
    expect(balance).toMatchObject({ status: 'due', stripe_session_id: '' });
    expect(balance?.stripe_link_id).not.toBe(balanceLink);
    expect(stub.stripe.links.get(String(balance?.stripe_link_id))?.active).toBe(true);
    expect(await s.activity()).toEqual([
      'Retainer of $900 paid through Stripe.',
      "The bank transfer for Balance didn't go through, so a new pay link is on the invoice.",
    ]);
    expect(invoicePage()).toContain(`href="${balance?.stripe_link_url}"`);
  });

  it('tries a failed switch-off again, and tells once of a second payment made meanwhile', async () => {
    const s = await setUp();
    const { retainerLink } = await published1(s);
    // The app's window, where the note goes.
    const notes: string[] = [];
    const events = new EventTarget();
    events.addEventListener('vl-job-done', (e) => notes.push((e as CustomEvent).detail.message));
    vi.stubGlobal('window', events);
    try {
      stub.stripe.reply({ status: 500, json: stripeError('An unknown error occurred', 'api_error') });
      await s.invoices.recordPayment(s.retainer, { method: 'cash' });
      expect(stub.stripe.links.get(retainerLink)?.active).toBe(true);
      expect(await toClose(s)).toEqual([{ linkId: retainerLink, installmentId: s.retainer }]);

      stub.stripe.pay(retainerLink, 'card');
      expect(await s.payLinks.checkPayments()).toBe(0);
      expect(await s.payLinks.checkPayments()).toBe(0);
      const note = 'A second payment of $900 came in for Retainer on invoice VT-1001. Refund it in Stripe.';
      expect(notes).toEqual([note]);
      expect(await s.activity()).toEqual(['Retainer of $900 paid (cash).', note]);
      expect(stub.stripe.links.get(retainerLink)?.active).toBe(false);
      expect(await toClose(s)).toEqual([]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("fails with Stripe's error when Stripe refused every read, and stays quiet while others go through", async () => {
    const s = await setUp();
    const { retainerLink, balanceLink } = await published1(s);
    stub.stripe.pay(retainerLink, 'card');
    // The key was rolled in Stripe's dashboard: the one stored is refused.
    await s.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: 'sk_test_rolled0000000000' });
    await expect(s.payLinks.checkPayments()).rejects.toThrow(/^Stripe: Invalid API Key provided: sk_test_\*+0000$/);

    await s.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_TEST_KEY });
    stub.stripe.pay(balanceLink, 'card');
    // One read fails; the other payment is recorded, and the failed one at the next check.
    stub.stripe.reply(down());
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect((await s.rows()).map((r) => r.status)).toEqual(['paid', 'paid']);
  });

  it('moves open invoices to new links when the test key gives way to the live one', async () => {
    const s = await setUp();
    const { retainerLink, balanceLink } = await published1(s);
    stub.stripe.pay(retainerLink, 'card');
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect((await s.page.settings.loadSettings()).stripeLinksMode).toBe('test');

    await s.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_LIVE_KEY });
    expect(await s.payLinks.checkPayments()).toBe(0);
    const [retainer, balance] = await s.rows();
    // The paid one keeps its link; the balance has a live one on the page.
    expect(retainer?.stripe_link_id).toBe(retainerLink);
    expect(balance?.stripe_link_id).not.toBe(balanceLink);
    const made = s.posts('/payment_links').at(-1);
    expect(made?.authorization).toBe(`Bearer ${STRIPE_LIVE_KEY}`);
    expect(invoicePage()).toContain(`href="${balance?.stripe_link_url}"`);
    expect((await s.page.settings.loadSettings()).stripeLinksMode).toBe('live');
  });
});

describe('undoing a payment made by hand', () => {
  it('switches the same link back on, or makes a new one when Stripe refuses', async () => {
    const s = await setUp();
    const { retainerLink } = await published1(s);
    await s.invoices.recordPayment(s.retainer, { method: 'check' });
    expect(stub.stripe.links.get(retainerLink)?.active).toBe(false);
    await s.invoices.markUnpaid(s.retainer);
    expect(stub.stripe.links.get(retainerLink)?.active).toBe(true);
    expect((await s.rows())[0]).toMatchObject({ status: 'due', stripe_link_id: retainerLink, stripe_link_url: stub.stripe.links.get(retainerLink)?.url });

    await s.invoices.recordPayment(s.retainer, { method: 'check' });
    stub.stripe.reply({ status: 500, json: stripeError('An unknown error occurred', 'api_error') });
    await s.invoices.markUnpaid(s.retainer);
    const [retainer] = await s.rows();
    expect(retainer?.stripe_link_id).not.toBe(retainerLink);
    expect(stub.stripe.links.get(String(retainer?.stripe_link_id))?.active).toBe(true);
    expect(invoicePage()).toContain(`href="${retainer?.stripe_link_url}"`);
  });
});

// The notes the app's window shows, for the rest of the test.
function watchNotes(): string[] {
  const notes: string[] = [];
  const events = new EventTarget();
  events.addEventListener('vl-job-done', (e) => notes.push((e as CustomEvent).detail.message));
  vi.stubGlobal('window', events);
  return notes;
}

// The links waiting to go off, with what is still to learn about each.
async function toClose(s: Setup): Promise<Record<string, unknown>[]> {
  const rows = await s.db.select<Record<string, string | number>>(
    'SELECT link_id, installment_id, off, session_id, key_entry FROM pay_links_to_close ORDER BY listed_at, link_id',
  );
  return rows.map((r) => ({
    linkId: r.link_id,
    installmentId: r.installment_id,
    ...(r.off ? { off: true } : {}),
    ...(r.session_id ? { sessionId: r.session_id } : {}),
    ...(r.key_entry ? { keyEntry: r.key_entry } : {}),
  }));
}
const down = () => ({ status: 500, json: stripeError('An unknown error occurred', 'api_error') });

describe('money on a link as it goes off', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('keeps a card payment made just before one by hand as money to refund, told once', async () => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    stub.stripe.pay(retainerLink, 'card');
    await s.invoices.recordPayment(s.retainer, { method: 'cash' });
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(stub.stripe.links.get(retainerLink)?.active).toBe(false);
    expect(await s.activity()).toEqual(['Retainer of $900 paid (cash).', SECOND_PAYMENT]);
    expect(notes).toEqual([SECOND_PAYMENT]);
    expect((await s.invoices.getInstallment(s.retainer))?.extraCents).toBe(90_000);
    expect(await toClose(s)).toEqual([]);

    // The cash was never paid after all: the card payment is the payment.
    await s.invoices.markUnpaid(s.retainer);
    expect((await s.rows())[0]).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000, extra_cents: 0 });
    expect((await s.activity()).at(-1)).toBe('Retainer of $900 paid through Stripe.');
  });

  it('watches a transfer made just before a payment by hand until it clears', async () => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    const transfer = stub.stripe.pay(retainerLink, 'transfer');
    await s.invoices.recordPayment(s.retainer, { method: 'check' });
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await toClose(s)).toEqual([{ linkId: retainerLink, installmentId: s.retainer, off: true, sessionId: transfer }]);
    expect(notes).toEqual([]);

    stub.stripe.settleTransfer(transfer);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(notes).toEqual([SECOND_PAYMENT]);
    expect(await toClose(s)).toEqual([]);
  });

  it.each([
    { outcome: 'settles', settles: true },
    { outcome: 'bounces', settles: false },
  ])('watches a transfer clearing on a voided invoice until it $outcome', async ({ settles }) => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    const transfer = stub.stripe.pay(retainerLink, 'transfer');
    expect(await s.payLinks.checkPayments()).toBe(0);
    await s.invoices.voidInvoice(s.invoiceId);
    expect((await s.rows()).map((r) => r.status)).toEqual(['processing', 'void']);
    const made = stub.stripe.links.size;

    if (settles) stub.stripe.settleTransfer(transfer);
    else stub.stripe.failTransfer(transfer);
    expect(await s.payLinks.checkPayments()).toBe(settles ? 1 : 0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    const note = "A payment of $900 came in for Retainer on invoice VT-1001 after it was voided. Refund it in Stripe if it isn't owed.";
    expect((await s.rows())[0]).toMatchObject(settles ? { status: 'paid', method: 'stripe', paid_cents: 90_000 } : { status: 'void' });
    expect(await s.activity()).toEqual(settles ? ['Retainer of $900 paid through Stripe.', note] : []);
    expect(notes).toEqual(settles ? [note] : []);
    // A void invoice gets no new link.
    expect(stub.stripe.links.size).toBe(made);
    expect(await s.invoices.getInvoice(s.invoiceId)).toMatchObject({ status: 'void' });
  });

  it("switches a removed project's links off, and tells its client of a payment that still comes in", async () => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink, balanceLink } = await published1(s);
    const clients = await import('../clients/clients');
    stub.stripe.reply(down());
    await clients.removeProject('p1');
    expect(await s.rows()).toEqual([]);
    expect([stub.stripe.links.get(retainerLink)?.active, stub.stripe.links.get(balanceLink)?.active]).toEqual([true, false]);

    stub.stripe.pay(retainerLink, 'card');
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    const note = 'A payment of $900 came in for Retainer on invoice VT-1001 of "Lin wedding", a project you removed. Refund it in Stripe.';
    expect(notes).toEqual([note]);
    expect((await clients.getClient('c1'))?.notes).toMatch(new RegExp(`^[A-Z][a-z]+ \\d{1,2}, \\d{4}: ${note.replace(/[$.]/g, '\\$&')}$`));
    expect(stub.stripe.links.get(retainerLink)?.active).toBe(false);
    expect(await toClose(s)).toEqual([]);
  });

  it.each([
    { outcome: 'settles', settles: true },
    { outcome: 'bounces', settles: false },
  ])('watches a transfer clearing on a project removed meanwhile until it $outcome', async ({ settles }) => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    const transfer = stub.stripe.pay(retainerLink, 'transfer');
    expect(await s.payLinks.checkPayments()).toBe(0);
    const clients = await import('../clients/clients');
    await clients.removeProject('p1');
    expect(await s.rows()).toEqual([]);
    expect(await toClose(s)).toEqual([{ linkId: retainerLink, installmentId: s.retainer, off: true, sessionId: transfer }]);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await toClose(s)).toHaveLength(1);

    if (settles) stub.stripe.settleTransfer(transfer);
    else stub.stripe.failTransfer(transfer);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    const note = 'A payment of $900 came in for Retainer on invoice VT-1001 of "Lin wedding", a project you removed. Refund it in Stripe.';
    expect(notes).toEqual(settles ? [note] : []);
    expect((await clients.getClient('c1'))?.notes ?? '').toSatisfy((n: string) => n.endsWith(note) === settles);
    expect(await toClose(s)).toEqual([]);
  });
});

describe('replacing the key with one of the other mode', () => {
  const secret = (s: Setup, key: string) => s.page.transport.invoke('secret_get', { key });

  it('switches off the links the old key made, with that key, before the new one makes its own', async () => {
    const s = await setUp(STRIPE_LIVE_KEY);
    const { retainerLink, balanceLink } = await published1(s);
    expect(await s.payLinks.replaceStripeKey(STRIPE_TEST_KEY)).toBe(0);
    expect([stub.stripe.links.get(retainerLink)?.active, stub.stripe.links.get(balanceLink)?.active]).toEqual([false, false]);
    expect(s.posts(`/payment_links/${retainerLink}`).map((r) => r.authorization)).toEqual([`Bearer ${STRIPE_LIVE_KEY}`]);
    expect(await secret(s, 'stripe_secret_key')).toBe(STRIPE_TEST_KEY);
    expect(() => stub.stripe.pay(retainerLink, 'card')).toThrow();
    expect(await s.payLinks.checkPayments()).toBe(0);
    // The page offers the test key's links at once.
    const [retainer] = await s.rows();
    expect(retainer?.stripe_link_url).toMatch(/^https:\/\/buy\.stripe\.com\/test_/);
    expect(invoicePage()).toContain(`href="${retainer?.stripe_link_url}"`);
    expect(await toClose(s)).toEqual([]);
  });

  it('keeps the old key, out of the settings, for links Stripe did not confirm off, and records a payment on one', async () => {
    const s = await setUp(STRIPE_LIVE_KEY);
    const { retainerLink, balanceLink } = await published1(s);
    stub.stripe.reply(down(), down());
    expect(await s.payLinks.replaceStripeKey(STRIPE_TEST_KEY)).toBe(2);
    expect(await s.payLinks.earlierKeyLinksOn()).toBe(2);
    const listed = await toClose(s);
    const keyEntry = String(listed[0]?.keyEntry);
    expect(listed.map((l) => [l.linkId, l.keyEntry])).toEqual([
      [retainerLink, keyEntry],
      [balanceLink, keyEntry],
    ]);
    expect(await secret(s, keyEntry)).toBe(STRIPE_LIVE_KEY);
    expect(JSON.stringify(await s.page.settings.loadSettings())).not.toContain(STRIPE_LIVE_KEY);
    const testLink = await s.linkOf(s.retainer);

    // The client pays the old link before Stripe is back.
    stub.stripe.pay(retainerLink, 'card');
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect((await s.rows())[0]).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000 });
    expect(await s.activity()).toEqual(['Retainer of $900 paid through Stripe.']);
    expect([retainerLink, balanceLink, testLink].map((l) => stub.stripe.links.get(l)?.active)).toEqual([false, false, false]);
    expect(await toClose(s)).toEqual([]);
    expect(await secret(s, keyEntry)).toBeNull();
  });
});

describe('money that a switch-off or a key change must not lose', () => {
  afterEach(() => vi.unstubAllGlobals());
  const secret = (s: Setup, key: string) => s.page.transport.invoke('secret_get', { key });
  const active = (linkId: string) => stub.stripe.links.get(linkId)?.active;

  it('removes the key only after its links are off; one Stripe does not confirm stays watched with it, through a key of the other mode', async () => {
    const s = await setUp(STRIPE_LIVE_KEY);
    const { retainerLink, balanceLink } = await published1(s);
    stub.stripe.reply(down());
    expect(await s.payLinks.replaceStripeKey('')).toBe(1);
    expect(await secret(s, 'stripe_secret_key')).toBeNull();
    expect(await s.payLinks.earlierKeyLinksOn()).toBe(1);
    expect([active(retainerLink), active(balanceLink)]).toEqual([true, false]);
    // The page offers no link that is off, and a check with no key still tries the one left on.
    expect(invoicePage()).not.toContain('href="https://buy.stripe.com');
    const tried = stub.stripe.requests.length;
    stub.stripe.reply(down());
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(stub.stripe.requests.slice(tried).map((r) => [r.path, r.authorization])).toEqual([[`/payment_links/${retainerLink}`, `Bearer ${STRIPE_LIVE_KEY}`]]);
    const [left] = await toClose(s);
    expect(left).toMatchObject({ linkId: retainerLink, installmentId: s.retainer });
    expect(await secret(s, String(left?.keyEntry))).toBe(STRIPE_LIVE_KEY);

    // A test key saved afterwards makes its own links; the client pays the live one from her first mail.
    expect(await s.payLinks.replaceStripeKey(STRIPE_TEST_KEY)).toBe(0);
    const testLinks = (await s.rows()).map((r) => String(r.stripe_link_url));
    expect(testLinks.every((u) => u.startsWith('https://buy.stripe.com/test_'))).toBe(true);
    expect(invoicePage()).toContain(`href="${testLinks[0]}"`);
    stub.stripe.pay(retainerLink, 'card');
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect(await s.payLinks.checkPayments()).toBe(0);
    const [retainer, balance] = await s.rows();
    expect(retainer).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000 });
    expect([active(retainerLink), active(String(retainer?.stripe_link_id)), active(String(balance?.stripe_link_id))]).toEqual([false, false, true]);
    expect(await toClose(s)).toEqual([]);
    expect(await secret(s, String(left?.keyEntry))).toBeNull();
  });

  it("tells the client of money on a link whose switch-off had failed before its project was removed", async () => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    stub.stripe.reply(down());
    await s.invoices.recordPayment(s.retainer, { method: 'cash' });
    stub.stripe.reply(down(), down());
    await (await import('../clients/clients')).removeProject('p1');

    stub.stripe.pay(retainerLink, 'card');
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    const note = 'A payment of $900 came in for Retainer on invoice VT-1001 of "Lin wedding", a project you removed. Refund it in Stripe.';
    expect(notes).toEqual([note]);
    expect((await (await import('../clients/clients')).getClient('c1'))?.notes).toContain(note);
    expect(await toClose(s)).toEqual([]);
  });

  it('keeps a transfer seen clearing, then paid another way, as money to refund when it settles', async () => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    const transfer = stub.stripe.pay(retainerLink, 'transfer');
    expect(await s.payLinks.checkPayments()).toBe(0);
    await s.invoices.recordPayment(s.retainer, { method: 'check' });
    stub.stripe.settleTransfer(transfer);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(notes).toEqual([SECOND_PAYMENT]);
    expect(await s.activity()).toEqual(['Retainer of $900 paid (check).', SECOND_PAYMENT]);
    expect(await toClose(s)).toEqual([]);

    // The check bounced after all: the transfer is the payment.
    await s.invoices.markUnpaid(s.retainer);
    expect((await s.rows())[0]).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000, stripe_session_id: transfer });
  });

  it('moves a list an earlier build kept in the settings into rows, and reads it', async () => {
    const s = await setUp();
    const notes = watchNotes();
    const { retainerLink } = await published1(s);
    await s.invoices.recordPayment(s.retainer, { method: 'cash' });
    stub.stripe.links.get(retainerLink)!.active = true;
    stub.stripe.pay(retainerLink, 'card');
    await s.page.settings.saveSettings({ payLinksToClose: [{ linkId: retainerLink, installmentId: s.retainer }] });
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(notes).toEqual([SECOND_PAYMENT]);
    expect((await s.page.settings.loadSettings()).payLinksToClose).toEqual([]);
    expect(await toClose(s)).toEqual([]);
  });

  it('makes the links of an invoice published during a change of key with the new key only', async () => {
    const s = await setUp(STRIPE_LIVE_KEY);
    const { retainerLink } = await published1(s);
    const extra = await s.invoices.createInvoice({ projectId: 'p1', items: [{ name: 'Prints', description: '', qty: 1, unitCents: 20_000 }] });
    // Published while the swap switches off the old key's links.
    stub.stripe.before(`/payment_links/${retainerLink}`, () => s.publishInvoice(extra));
    expect(await s.payLinks.replaceStripeKey(STRIPE_TEST_KEY)).toBe(0);
    const [prints] = await s.invoices.installmentsFor(extra);
    expect(stub.stripe.links.get(String(prints?.stripeLinkId))?.mode).toBe('test');
    // No link of the retired key is left payable.
    expect([...stub.stripe.links.values()].filter((l) => l.mode === 'live' && l.active)).toEqual([]);
  });

  it('runs a payment check that starts during a change of key after it, with the new key', async () => {
    const s = await setUp(STRIPE_LIVE_KEY);
    const { balanceLink } = await published1(s);
    let during: Promise<number> | undefined;
    stub.stripe.before(`/payment_links/${balanceLink}`, async () => {
      during = s.payLinks.checkPayments();
      await new Promise((r) => setTimeout(r, 100));
    });
    await s.payLinks.replaceStripeKey(STRIPE_TEST_KEY);
    expect(await during).toBe(0);
    // The swap read each old link once with the old key, and nothing else did.
    const liveReads = stub.stripe.requests.filter((r) => r.method === 'GET' && r.authorization === `Bearer ${STRIPE_LIVE_KEY}`);
    expect(liveReads).toHaveLength(2);
    const links = (await s.rows()).map((r) => String(r.stripe_link_id));
    expect(links.map((l) => [stub.stripe.links.get(l)?.mode, active(l)])).toEqual([
      ['test', true],
      ['test', true],
    ]);
    expect([...stub.stripe.links.values()].filter((l) => l.active).map((l) => l.id).sort()).toEqual([...links].sort());
    // The client pays the retainer on the page's new link.
    stub.stripe.pay(links[0] as string, 'card');
    expect(await s.payLinks.checkPayments()).toBe(1);
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect((await s.rows())[0]).toMatchObject({ status: 'paid', method: 'stripe', paid_cents: 90_000 });
  });
});
