// Invoices against a real database: numbering under overlap, schedules in whole cents, the
// studio's calendar day, and the status moves that follow payments, undo and void.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';

vi.setConfig({ testTimeout: 20_000 });

// The process runs on the studio's zone, so a UTC date slips a day late in the evening.
useTimeZone('America/Los_Angeles');

const pages = usePage();

afterEach(() => {
  vi.useRealTimers();
});

const AT = '2026-06-01T10:00:00.000Z';

async function setUp(project: Record<string, unknown> = {}, settings: Record<string, unknown> = {}) {
  const { page } = pages;
  await page.settings.saveSettings({ timezone: 'America/Los_Angeles', ...settings });
  const db = await page.db.db();
  const invoices = await import('./invoices');
  const { WORK_HOOKS } = await import('../shared/hooks');
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT, ...project });
  // Side steps owned elsewhere, recorded.
  const steps = { publish: [] as string[], closeLink: [] as string[], reopen: [] as string[], unlock: [] as string[], refresh: [] as string[], portal: [] as string[] };
  invoices.INVOICE_STEPS.publish = async (id) => void steps.publish.push(id);
  invoices.INVOICE_STEPS.closeLink = async (n) => void steps.closeLink.push(n.id);
  invoices.INVOICE_STEPS.reopenLink = async (n) => void steps.reopen.push(n.id);
  WORK_HOOKS.unlockGalleries = async (id) => void steps.unlock.push(id);
  WORK_HOOKS.refreshProofPages = async (id) => void steps.refresh.push(id);
  WORK_HOOKS.publishPortal = async (id) => {
    steps.portal.push(id);
    return '';
  };
  const installment = (id: string) =>
    db.select<Record<string, unknown>>('SELECT * FROM installments WHERE id = $1', [id]).then((r) => r[0]);
  const invoiceStatus = async (id: string) =>
    (await db.select<{ status: string | null }>('SELECT status FROM invoices WHERE id = $1', [id]))[0]?.status;
  const activity = (kind: string) =>
    db.select<{ text: string }>('SELECT text FROM activity WHERE kind = $1 ORDER BY rowid', [kind]).then((r) => r.map((a) => a.text));
  return { page, db, invoices, WORK_HOOKS, steps, installment, invoiceStatus, activity };
}

type Setup = Awaited<ReturnType<typeof setUp>>;

// An invoice in a given state with its installments, written straight to the tables.
async function seedInvoice(
  { db }: Setup,
  status: string | null,
  installments: readonly Record<string, unknown>[],
  id = 'inv1',
): Promise<string[]> {
  await insertRow(db, 'invoices', {
    id, project_id: 'p1', number: 'VT-1001', status, items: '[]', total_cents: 100_000, slug: `s-${id}`, created_at: AT,
  });
  const ids: string[] = [];
  for (const [i, n] of installments.entries()) {
    const nid = `${id}-n${i}`;
    ids.push(nid);
    await insertRow(db, 'installments', { id: nid, invoice_id: id, label: `Step ${i}`, amount_cents: 50_000, sort: i, ...n });
  }
  return ids;
}

// Rules that queue a row for the trigger (the built-in ones kept out of the way).
async function automations({ db }: Setup): Promise<(trigger: string) => Promise<number>> {
  await (await import('../mail/templates')).listAutomations();
  await db.execute('UPDATE automations SET enabled = 0');
  await insertRow(db, 'email_templates', { id: 'tpl-t', name: 'T', subject: 'Thanks', body: 'Thanks', updated_at: AT });
  for (const trigger of ['payment_received', 'paid_in_full']) {
    await insertRow(db, 'automations', { id: `r-${trigger}`, trigger, offset_days: 0, template_id: 'tpl-t', mode: 'ask', enabled: 1, sort: 50 });
  }
  return async (trigger) =>
    (await db.select<{ n: number }>('SELECT count(*) AS n FROM outbox WHERE automation_id = $1', [`r-${trigger}`]))[0]?.n ?? 0;
}

describe('createInvoice', () => {
  it.each([
    { name: 'the last installment absorbs what the amounts leave', schedule: [333, 333], unit: 1000, amounts: [333, 667] },
    { name: 'an overbilled schedule gives the excess back on the last', schedule: [700, 700], unit: 1000, amounts: [700, 300] },
    { name: 'no schedule is one payment of the total, due on receipt', schedule: [], unit: 1000, amounts: [1000] },
    { name: 'taxed lines', schedule: [], unit: 1999, tax: 8.875, amounts: [2176] },
  ])('$name', async ({ schedule, unit, tax, amounts }) => {
    const s = await setUp();
    const id = await s.invoices.createInvoice({
      projectId: 'p1',
      items: [{ name: 'Coverage', qty: 1, unitCents: unit }],
      taxRate: tax ?? 0,
      schedule: schedule.map((amountCents, i) => ({ label: `P${i}`, amountCents, dueDate: '2026-07-01' })),
    });
    const invoice = await s.invoices.getInvoice(id);
    const rows = await s.invoices.installmentsFor(id);
    expect(rows.map((n) => n.amountCents)).toEqual(amounts);
    expect(rows.reduce((sum, n) => sum + n.amountCents, 0)).toBe(invoice?.totalCents);
    expect(rows.map((n) => n.sort)).toEqual(amounts.map((_, i) => i));
    expect(rows.every((n) => n.status === 'due')).toBe(true);
    if (!schedule.length) expect(rows[0]).toMatchObject({ label: 'Payment', dueDate: null });
    expect(invoice).toMatchObject({ number: 'VT-1001', status: 'draft', url: '' });
    expect(invoice?.slug).toHaveLength(12);
    expect(await s.activity('invoice')).toEqual([`Invoice created for ${(await import('../shared/money')).formatMoney(invoice?.totalCents ?? 0)}.`]);
  });

  it('hands out distinct numbers to overlapping calls, and a counter set back never reuses one', async () => {
    const s = await setUp();
    const make = () => s.invoices.createInvoice({ projectId: 'p1', items: [{ name: 'Prints', qty: 1, unitCents: 500 }] });
    const number = async (id: string) => (await s.invoices.getInvoice(id))?.number;
    const [a, b, taken, c] = await Promise.all([make(), make(), s.invoices.takeInvoiceNumber(), make()]);
    expect([await number(a), await number(b), taken, await number(c)]).toEqual(['VT-1001', 'VT-1002', 'VT-1003', 'VT-1004']);

    // Settings put the counter back below what is used: the highest number still wins.
    await s.page.settings.saveSettings({ nextInvoiceNumber: 1001 });
    expect(await number(await make())).toBe('VT-1005');
    // Set ahead, the counter wins; a new prefix starts from the counter, not other prefixes' numbers.
    await s.page.settings.saveSettings({ nextInvoiceNumber: 2000 });
    expect(await number(await make())).toBe('VT-2000');
    await s.page.settings.saveSettings({ invoicePrefix: 'HL-', nextInvoiceNumber: 7 });
    expect(await number(await make())).toBe('HL-7');
    expect((await s.page.settings.loadSettings()).nextInvoiceNumber).toBe(8);
  });

  it('takes no number and leaves no invoice when the schedule cannot be stored', async () => {
    const s = await setUp();
    const make = () => s.invoices.createInvoice({ projectId: 'p1', items: [{ name: 'Prints', qty: 1, unitCents: 500 }] });
    await s.db.execute("CREATE TRIGGER refuse BEFORE INSERT ON installments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    await expect(make()).rejects.toThrow(/disk full/);
    expect(await s.db.select('SELECT id FROM invoices')).toEqual([]);
    await s.db.execute('DROP TRIGGER refuse');
    expect((await s.invoices.getInvoice(await make()))?.number).toBe('VT-1001');
  });
});

describe('getInvoice', () => {
  it.each([
    { items: 'not json', status: null, want: [] },
    { items: '{"name":"x"}', status: 'bogus', want: [] },
    { items: '[{"name":"Album","qty":"2","unitCents":500},{"name":"Prints","qty":null,"unitCents":1.5},null]', status: 'sent', want: [['Album', 2, 500], ['Prints', 1, 0]] },
  ])('reads items $items with status $status', async ({ items, status, want }) => {
    const s = await setUp();
    await seedInvoice(s, status, [{ status: null }]);
    await s.db.execute("UPDATE invoices SET items = $1 WHERE id = 'inv1'", [items]);
    const invoice = await s.invoices.getInvoice('inv1');
    expect(invoice?.items.map((l) => [l.name, l.qty, l.unitCents])).toEqual(want);
    expect(invoice?.status).toBe(status === 'sent' ? 'sent' : 'draft');
    expect((await s.invoices.installmentsFor('inv1'))[0]?.status).toBe('due');
  });
});

describe('invoiceFromProposal', () => {
  // 23:30 on June 10 in Los Angeles, already June 11 in UTC.
  const NOW = '2026-06-11T06:30:00.000Z';
  const offer = {
    packages: [{ id: 'pk1', name: 'Full day', description: 'Eight hours', priceCents: 300_000 }, { id: 'pk2', name: 'Half day', priceCents: 150_000 }],
    addons: [{ id: 'a1', name: 'Album', priceCents: 50_000 }, { id: 'a2', name: 'Prints', priceCents: 10_000 }],
  };

  it.each([
    { name: 'shoot far ahead: the balance is due the set days before', shoot: '2026-07-20', pct: 30, due: [['Retainer', 105_000, '2026-06-10'], ['Balance', 245_000, '2026-07-13']] },
    { name: 'shoot 3 days away: the balance is due today', shoot: '2026-06-13T18:00:00-07:00', pct: 30, due: [['Retainer', 105_000, '2026-06-10'], ['Balance', 245_000, '2026-06-10']] },
    { name: 'shoot in the past: two weeks from today', shoot: '2026-05-01', pct: 30, due: [['Retainer', 105_000, '2026-06-10'], ['Balance', 245_000, '2026-06-24']] },
    { name: 'no shoot: two weeks from today', shoot: null, pct: 30, due: [['Retainer', 105_000, '2026-06-10'], ['Balance', 245_000, '2026-06-24']] },
    { name: 'all up front', shoot: '2026-07-20', pct: 100, due: [['Payment in full', 350_000, '2026-06-10']] },
    { name: 'nothing up front', shoot: '2026-07-20', pct: 0, due: [['Payment in full', 350_000, '2026-07-13']] },
  ])('$name', async ({ shoot, pct, due }) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(NOW));
    const s = await setUp({ shoot_start: shoot });
    const id = await s.invoices.invoiceFromProposal({
      projectId: 'p1',
      offer,
      accepted: { packageId: 'pk1', addonIds: ['a1'], totalCents: 350_000 },
      depositPct: pct,
      balanceDaysBefore: 7,
      taxRate: 0,
    });
    const invoice = await s.invoices.getInvoice(id);
    expect(invoice?.items.map((l) => [l.name, l.qty, l.unitCents])).toEqual([['Full day', 1, 300_000], ['Album', 1, 50_000]]);
    expect(invoice?.totalCents).toBe(350_000);
    expect((await s.invoices.installmentsFor(id)).map((n) => [n.label, n.amountCents, n.dueDate])).toEqual(due);
  });

  it('leaves out a package no longer offered', async () => {
    const s = await setUp();
    const id = await s.invoices.invoiceFromProposal({
      projectId: 'p1', offer, accepted: { packageId: 'gone', addonIds: ['a2'], totalCents: 10_000 }, depositPct: 30, balanceDaysBefore: 7, taxRate: 0,
    });
    expect((await s.invoices.getInvoice(id))?.items.map((l) => l.name)).toEqual(['Prints']);
  });

  it('makes the invoice a signature named once, void or not', async () => {
    const s = await setUp();
    const signed = {
      invoiceId: 'inv-signed', projectId: 'p1', offer, accepted: { packageId: 'pk2', addonIds: [], totalCents: 150_000 }, depositPct: 30, balanceDaysBefore: 7, taxRate: 0,
    };
    expect(await s.invoices.invoiceFromProposal(signed)).toBe('inv-signed');
    await s.invoices.voidInvoice('inv-signed');
    expect(await s.invoices.invoiceFromProposal(signed)).toBe('inv-signed');
    expect((await s.invoices.invoicesFor('p1')).map((i) => [i.id, i.number, i.status, i.totalCents])).toEqual([['inv-signed', 'VT-1001', 'void', 150_000]]);
    expect(await s.activity('invoice')).toEqual(['Invoice created for $1,500.', 'Invoice VT-1001 voided.']);
  });
});

describe('recomputeInvoiceStatus', () => {
  const paid = { status: 'paid', paid_cents: 50_000 };
  it.each([
    { from: 'sent', parts: [paid, {}], to: 'partial', unlock: 0, refresh: 2 },
    { from: 'sent', parts: [paid, paid], to: 'paid', unlock: 1, refresh: 1 },
    { from: 'partial', parts: [paid, { status: 'void' }], to: 'paid', unlock: 1, refresh: 1 },
    { from: 'paid', parts: [paid, paid], to: 'paid', unlock: 0, refresh: 2 },
    { from: 'paid', parts: [paid, { status: 'due' }], to: 'partial', unlock: 0, refresh: 2 },
    { from: 'partial', parts: [{ status: 'processing' }, { status: null }], to: 'sent', unlock: 0, refresh: 0 },
    { from: 'sent', parts: [{ status: 'void' }], to: 'sent', unlock: 0, refresh: 0 },
    { from: 'draft', parts: [paid, paid], to: 'draft', unlock: 0, refresh: 0 },
    { from: null, parts: [paid], to: null, unlock: 0, refresh: 0 },
    { from: 'void', parts: [paid, {}], to: 'void', unlock: 0, refresh: 0 },
  ])('$from with $parts.length installments → $to', async ({ from, parts, to, unlock, refresh }) => {
    const s = await setUp();
    const count = await automations(s);
    await seedInvoice(s, from, parts);
    await s.invoices.recomputeInvoiceStatus('inv1');
    await s.invoices.recomputeInvoiceStatus('inv1');
    expect(await s.invoiceStatus('inv1')).toBe(to);
    // Run twice: only the move to paid tells the client and opens the galleries, and only once;
    // any other run with a payment refreshes the proof pages.
    expect([s.steps.unlock.length, await count('paid_in_full')]).toEqual([unlock, unlock]);
    expect(s.steps.refresh.length).toBe(refresh);
  });

  it('ignores a missing invoice and a failing gallery step', async () => {
    const s = await setUp();
    await s.invoices.recomputeInvoiceStatus('nope');
    s.WORK_HOOKS.unlockGalleries = async () => {
      throw new Error('offline');
    };
    await seedInvoice(s, 'sent', [{ status: 'paid' }]);
    await s.invoices.recomputeInvoiceStatus('inv1');
    expect(await s.invoiceStatus('inv1')).toBe('paid');
  });
});

describe('recordPayment', () => {
  it.each([
    { name: 'by hand, full amount', pay: { method: 'Venmo' }, paidCents: 50_000, text: 'Step 0 of $500 paid (Venmo).', closed: 1 },
    { name: 'by card, amount from the session', pay: { method: 'stripe', cents: 49_950, sessionId: 'cs_1' }, paidCents: 49_950, text: 'Step 0 of $499.50 paid through Stripe.', closed: 0 },
  ])('$name', async ({ pay, paidCents, text, closed }) => {
    const s = await setUp({ status: 'proposal' });
    const count = await automations(s);
    const [first] = await seedInvoice(s, 'sent', [{ stripe_link_id: 'plink_1', stripe_session_id: 'cs_old' }, {}]);
    expect(await s.invoices.recordPayment(first as string, pay)).toBe(true);
    expect(await s.installment(first as string)).toMatchObject({
      status: 'paid', method: pay.method, paid_cents: paidCents, stripe_session_id: pay.sessionId ?? '',
    });
    expect(await s.activity('payment')).toEqual([text]);
    expect(s.steps.closeLink.length).toBe(closed);
    expect(await s.invoiceStatus('inv1')).toBe('partial');
    expect((await s.db.select<{ status: string }>("SELECT status FROM projects WHERE id = 'p1'"))[0]?.status).toBe('booked');
    expect(await count('payment_received')).toBe(1);
    expect(s.steps.publish).toEqual(['inv1']);
  });

  it('records an installment once when the timer and "Mark paid" meet', async () => {
    const s = await setUp();
    const count = await automations(s);
    const [only] = (await seedInvoice(s, 'sent', [{ status: 'processing', stripe_session_id: 'cs_9' }])) as [string];
    const results = await Promise.all([
      s.invoices.recordPayment(only, { method: 'stripe', cents: 50_000, sessionId: 'cs_9' }),
      s.invoices.recordPayment(only, { method: 'cash' }),
    ]);
    expect(results.filter(Boolean)).toHaveLength(1);
    const winner = results[0] ? 'stripe' : 'cash';
    expect((await s.installment(only))?.method).toBe(winner);
    expect(await s.activity('payment')).toHaveLength(1);
    expect([await count('payment_received'), await count('paid_in_full'), s.steps.unlock.length]).toEqual([1, 1, 1]);
    // Already paid: nothing more.
    expect(await s.invoices.recordPayment(only, { method: 'check' })).toBe(false);
    expect(await s.invoices.recordPayment('missing', { method: 'check' })).toBe(false);
    expect(await s.activity('payment')).toHaveLength(1);
  });

  it('tells the client "paid in full" once when the last two installments are paid at once', async () => {
    const s = await setUp();
    const count = await automations(s);
    const [a, b] = (await seedInvoice(s, 'partial', [{}, {}])) as [string, string];
    await Promise.all([s.invoices.recordPayment(a, { method: 'cash' }), s.invoices.recordPayment(b, { method: 'check' })]);
    expect(await s.invoiceStatus('inv1')).toBe('paid');
    expect([await count('paid_in_full'), s.steps.unlock.length, await count('payment_received')]).toEqual([1, 1, 2]);
  });

  it.each(['booked', 'shot', 'lost'])('leaves a project at %s where it is', async (status) => {
    const s = await setUp({ status });
    const [first] = (await seedInvoice(s, 'sent', [{}])) as [string];
    await s.invoices.recordPayment(first, { method: 'cash' });
    expect((await s.db.select<{ status: string }>("SELECT status FROM projects WHERE id = 'p1'"))[0]?.status).toBe(status);
  });

  it('keeps the payment when switching off the link or publishing fails', async () => {
    const s = await setUp();
    s.invoices.INVOICE_STEPS.closeLink = async () => {
      throw new Error('Stripe: down');
    };
    s.invoices.INVOICE_STEPS.publish = async () => {
      throw new Error('no site');
    };
    const [first] = (await seedInvoice(s, 'sent', [{ stripe_link_id: 'plink_1' }])) as [string];
    expect(await s.invoices.recordPayment(first, { method: 'cash' })).toBe(true);
    expect(await s.invoiceStatus('inv1')).toBe('paid');
  });
});

describe('markUnpaid', () => {
  const handPaid = { status: 'paid', method: 'cash', paid_at: AT, paid_cents: 50_000, stripe_price_id: 'price_1', stripe_link_id: 'plink_1', stripe_link_url: 'https://buy.stripe.com/x', stripe_session_id: 'cs_1' };
  it.each([
    { name: 'on a partial invoice', invoice: 'partial', parts: [handPaid, {}], after: 'due', invoiceAfter: 'sent' },
    { name: 'on a paid invoice', invoice: 'paid', parts: [handPaid, { ...handPaid, stripe_link_id: '' }], after: 'due', invoiceAfter: 'partial' },
    { name: 'on a void invoice it goes back to void', invoice: 'void', parts: [handPaid], after: 'void', invoiceAfter: 'void' },
    { name: 'a draft stays a draft', invoice: 'draft', parts: [handPaid], after: 'due', invoiceAfter: 'draft' },
  ])('$name', async ({ invoice, parts, after, invoiceAfter }) => {
    const s = await setUp();
    const [first] = (await seedInvoice(s, invoice, parts)) as [string];
    await s.invoices.markUnpaid(first);
    expect(await s.installment(first)).toMatchObject({
      // The switched-off link's id stays as the one a new link replaces.
      status: after, method: '', paid_at: null, paid_cents: 0, stripe_link_url: '', stripe_session_id: '',
    });
    expect(await s.invoiceStatus('inv1')).toBe(invoiceAfter);
    expect(s.steps.publish).toEqual(['inv1']);
    // Only a payable installment gets its link back on.
    expect(s.steps.reopen).toEqual(after === 'due' ? [first] : []);
  });

  it('leaves a card payment and an unpaid installment alone', async () => {
    const s = await setUp();
    const [card, due] = (await seedInvoice(s, 'partial', [{ ...handPaid, method: 'stripe' }, {}])) as [string, string];
    await s.invoices.markUnpaid(card);
    await s.invoices.markUnpaid(due);
    expect(await s.installment(card)).toMatchObject({ status: 'paid', stripe_link_id: 'plink_1' });
    expect(await s.invoiceStatus('inv1')).toBe('partial');
    expect(s.steps.publish).toEqual([]);
  });
});

describe('a stop between a payment and its invoice status', () => {
  // The status step fails after the claim, as a stop of the app there would leave it.
  const STOP = "CREATE TEMP TRIGGER stopped BEFORE UPDATE OF status ON invoices BEGIN SELECT RAISE(ABORT, 'stopped'); END";

  it.each([
    { name: 'a payment', invoice: 'sent', part: {}, after: ['paid', 'paid'], move: (s: Setup, id: string) => s.invoices.recordPayment(id, { method: 'cash' }) },
    { name: 'an undone payment', invoice: 'paid', part: { status: 'paid', method: 'cash', paid_cents: 50_000 }, after: ['due', 'sent'], move: (s: Setup, id: string) => s.invoices.markUnpaid(id) },
  ])('leaves neither half of $name', async ({ invoice, part, after, move }) => {
    const s = await setUp();
    const [only] = (await seedInvoice(s, invoice, [part])) as [string];
    const before = [(await s.installment(only))?.status ?? 'due', invoice];
    await s.db.execute(STOP);
    await expect(move(s, only)).rejects.toThrow(/stopped/);
    expect([(await s.installment(only))?.status ?? 'due', await s.invoiceStatus('inv1')]).toEqual(before);
    await s.db.execute('DROP TRIGGER temp.stopped');
    await move(s, only);
    expect([(await s.installment(only))?.status, await s.invoiceStatus('inv1')]).toEqual(after);
  });

  it('sets right what an older build left, on the main computer, and its paid-in-full mail goes once', async () => {
    const s = await setUp();
    const count = await automations(s);
    const paid = { status: 'paid', method: 'cash', paid_cents: 50_000, paid_at: new Date(Date.now() - 3_600_000).toISOString() };
    await seedInvoice(s, 'sent', [paid, paid], 'full');
    await seedInvoice(s, 'paid', [paid, {}], 'undone');
    await seedInvoice(s, 'partial', [paid, {}], 'agrees');
    await seedInvoice(s, 'draft', [paid], 'draft');
    await seedInvoice(s, 'void', [paid], 'void');
    const statuses = async () => Promise.all(['full', 'undone', 'agrees', 'draft', 'void'].map((id) => s.invoiceStatus(id)));
    const { runTimedAutomations } = await import('../scheduling/timed');

    await s.page.settings.saveSettings({ syncEnabled: true, syncMain: false });
    expect(await s.invoices.settleInvoiceStatuses()).toBe(0);
    expect(await statuses()).toEqual(['sent', 'paid', 'partial', 'draft', 'void']);

    await s.page.settings.saveSettings({ syncEnabled: false });
    const mails: number[] = [];
    for (const round of [1, 2]) {
      expect(await s.invoices.settleInvoiceStatuses()).toBe(round === 1 ? 2 : 0);
      mails.push(await count('paid_in_full'));
      await runTimedAutomations();
      mails.push(await count('paid_in_full'));
    }
    expect(await statuses()).toEqual(['paid', 'partial', 'partial', 'draft', 'void']);
    // The galleries open with the status; the mail comes from the timed rules' catch-up, once.
    expect(s.steps.unlock).toEqual(['p1']);
    expect(mails).toEqual([0, 1, 1, 1]);
  });
});

describe('voidInvoice', () => {
  it('voids what is unpaid, keeps what is paid, and switches off the open links once', async () => {
    const s = await setUp();
    let failed = 0;
    s.invoices.INVOICE_STEPS.closeLink = async (n) => {
      s.steps.closeLink.push(n.id);
      if (!failed++) throw new Error('Stripe: down');
    };
    s.WORK_HOOKS.publishPortal = async () => {
      throw new Error('no site');
    };
    const [paid, due, clearing] = (await seedInvoice(s, 'partial', [{ status: 'paid', paid_cents: 50_000 }, { stripe_link_id: 'l2' }, { status: 'processing' }])) as [string, string, string];
    await s.invoices.voidInvoice('inv1');
    await s.invoices.voidInvoice('inv1');
    expect(await s.invoiceStatus('inv1')).toBe('void');
    // A transfer clearing stays watched until it settles or fails.
    expect([(await s.installment(paid))?.status, (await s.installment(due))?.status, (await s.installment(clearing))?.status]).toEqual(['paid', 'void', 'processing']);
    expect(s.steps.closeLink).toEqual([due, clearing]);
    expect(await s.activity('invoice')).toEqual(['Invoice VT-1001 voided.']);
    expect(await s.invoices.openInstallments()).toEqual([]);
  });

  it('leaves neither half when stopped between the invoice and its installments', async () => {
    const s = await setUp();
    const dues = (await seedInvoice(s, 'sent', [{}, {}])) as string[];
    const statuses = async () => [await s.invoiceStatus('inv1'), ...(await Promise.all(dues.map(async (id) => (await s.installment(id))?.status ?? 'due')))];
    // The installments' write fails after the invoice's, as a stop of the app there would leave it.
    await s.db.execute("CREATE TEMP TRIGGER stopped BEFORE UPDATE OF status ON installments BEGIN SELECT RAISE(ABORT, 'stopped'); END");
    await expect(s.invoices.voidInvoice('inv1')).rejects.toThrow(/stopped/);
    expect(await statuses()).toEqual(['sent', 'due', 'due']);
    await s.db.execute('DROP TRIGGER temp.stopped');
    await s.invoices.voidInvoice('inv1');
    expect(await statuses()).toEqual(['void', 'void', 'void']);
    expect(await s.activity('invoice')).toEqual(['Invoice VT-1001 voided.']);
  });
});

describe('moveDueDate', () => {
  it('moves an unpaid installment, not a paid one', async () => {
    const s = await setUp();
    const [due, paid] = (await seedInvoice(s, 'sent', [{ label: 'Balance', due_date: '2026-07-01' }, { status: 'paid', due_date: '2026-06-01' }])) as [string, string];
    await s.invoices.moveDueDate(due, '2026-06-14');
    await s.invoices.moveDueDate(paid, '2026-06-14');
    expect([(await s.installment(due))?.due_date, (await s.installment(paid))?.due_date]).toEqual(['2026-06-14', '2026-06-01']);
    expect(await s.activity('payment')).toEqual(['Balance now due June 14.']);
    expect(s.steps.publish).toEqual(['inv1']);
    await expect(s.invoices.moveDueDate(due, '14/06/2026')).rejects.toThrow();
  });
});

describe('balanceDueFromShoot', () => {
  it.each([
    { name: 'no shoot', shoot: null, proposalDays: null, setting: 7, want: null },
    { name: 'the setting', shoot: '2026-07-20', proposalDays: null, setting: 10, want: { date: '2026-07-10', days: 10 } },
    { name: 'the signed proposal before the setting', shoot: '2026-07-20', proposalDays: 3, setting: 10, want: { date: '2026-07-17', days: 3 } },
    { name: 'never before today', shoot: '2026-06-12', proposalDays: 7, setting: 7, want: { date: '2026-06-10', days: 7 } },
    { name: 'an evening shoot stored in UTC is on its local day', shoot: '2026-07-21T02:00:00.000Z', proposalDays: 0, setting: 7, want: { date: '2026-07-20', days: 0 } },
  ])('$name', async ({ shoot, proposalDays, setting, want }) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-06-11T06:30:00.000Z'));
    const s = await setUp({ shoot_start: shoot }, { balanceDaysBefore: setting });
    if (proposalDays !== null) {
      await insertRow(s.db, 'proposals', { id: 'pr1', project_id: 'p1', slug: 'pr', status: 'accepted', balance_days_before: proposalDays, created_at: AT, accepted_at: AT });
      await insertRow(s.db, 'proposals', { id: 'pr0', project_id: 'p1', slug: 'pr0', status: 'draft', balance_days_before: 30, created_at: AT });
    }
    expect(await s.invoices.balanceDueFromShoot({ id: 'p1', shootStart: shoot })).toEqual(want);
  });
});

describe('openInstallments', () => {
  it('lists every installment of invoices not void, dated ones first, with project and client', async () => {
    const s = await setUp();
    await seedInvoice(s, 'draft', [{ due_date: null }, { due_date: '2026-06-20' }], 'a');
    await seedInvoice(s, 'void', [{ due_date: '2026-06-01' }], 'b');
    await seedInvoice(s, 'paid', [{ status: 'paid', due_date: '2026-06-05' }], 'c');
    const rows = await s.invoices.openInstallments();
    expect(rows.map((r) => r.id)).toEqual(['c-n0', 'a-n1', 'a-n0']);
    expect(rows[0]).toMatchObject({ invoiceNumber: 'VT-1001', projectId: 'p1', projectTitle: 'Lin wedding', clientName: 'Maya Lin', clientEmail: 'maya@example.com', status: 'paid' });
  });

  it("reads for the money screen what is owed, this year's payments wherever the studio is, and the newest", async () => {
    const s = await setUp();
    const paid = (paid_at: string, due_date: string) => ({ status: 'paid', paid_at, paid_cents: 50_000, due_date });
    await seedInvoice(s, 'partial', [
      { due_date: '2026-07-01' },
      { status: 'processing', due_date: '2026-08-01' },
      // New Year's Eve in Los Angeles, already 2026 in UTC, read for a studio east of UTC; two days
      // before, last year everywhere; and one long ago.
      paid('2026-01-01T05:00:00.000Z', '2025-12-30'),
      paid('2025-12-30T05:00:00.000Z', '2025-12-29'),
      paid('2024-05-01T12:00:00.000Z', '2024-05-01'),
    ], 'a');
    // A retainer paid on an invoice voided since (to be reissued) came in all the same; what the
    // void invoice no longer asks is not owed.
    await seedInvoice(s, 'void', [paid('2026-03-01T12:00:00.000Z', '2026-03-01'), { status: 'void' }, { status: 'processing' }], 'b');
    const ids = async (newest: number) =>
      (await s.invoices.moneyInstallments(newest, Date.parse('2026-06-15T12:00:00.000Z'))).map((r) => r.id);
    expect(await ids(1)).toEqual(['a-n2', 'b-n0', 'a-n0', 'a-n1']);
    expect(await ids(4)).toEqual(['a-n4', 'a-n3', 'a-n2', 'b-n0', 'a-n0', 'a-n1']);
    // Its rows carry what the lists show.
    expect((await s.invoices.moneyInstallments(1))[0]).toMatchObject({ invoiceNumber: 'VT-1001', projectTitle: 'Lin wedding', clientName: 'Maya Lin', paidCents: 50_000 });
  });
});
