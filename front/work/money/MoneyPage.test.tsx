import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { STRIPE_LIVE_KEY, STRIPE_TEST_KEY } from '../../../tests/js/stripeStub';

const t = usePage();

// The poll of Stripe is its own module's; here it answers what a test says, or fails.
const poll = vi.hoisted(() => ({ run: null as (() => Promise<number>) | null, calls: 0 }));

beforeEach(() => {
  poll.run = null;
  poll.calls = 0;
  vi.doMock('./payLinks', async (original) => ({
    ...(await original<object>()),
    checkPayments: async () => {
      poll.calls++;
      return poll.run ? poll.run() : 0;
    },
  }));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const AT = '2026-01-05T10:00:00.000Z';
// 22:30 on June 30 in Los Angeles is already July 1 in UTC.
const NOW = '2026-07-01T05:30:00.000Z';

async function seed(): Promise<void> {
  await t.page.settings.saveSettings({ timezone: 'America/Los_Angeles' });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'clients', { id: 'c2', name: 'Ravi Shah', email: 'ravi@example.com', created_at: AT, updated_at: AT });
  for (const [id, client, title] of [['p1', 'c1', 'Lin wedding'], ['p2', 'c2', 'Shah headshots']]) {
    await insertRow(db, 'projects', { id, client_id: client, title, slug: id, status: 'booked', created_at: AT, updated_at: AT });
  }
}

async function seedInvoice(id: string, projectId: string, status: string, steps: readonly Row[]): Promise<void> {
  const db = await t.page.db.db();
  await insertRow(db, 'invoices', { id, project_id: projectId, number: `VT-${id}`, status, items: '[]', slug: `s-${id}`, created_at: AT });
  for (const [i, n] of steps.entries()) {
    await insertRow(db, 'installments', { id: `${id}-${i}`, invoice_id: id, label: `Step ${i}`, amount_cents: 10_000, status: 'due', sort: i, ...n });
  }
}

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { MoneyPage } = await import('./MoneyPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <MoneyPage go={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'Money' });
  return go;
}

const figure = (label: string) => screen.getByText(label).nextElementSibling?.textContent;
const card = (title: string) => within(screen.getByRole('heading', { name: title }).closest('section') as HTMLElement);
const cells = (row: HTMLElement) => within(row).getAllByRole('cell').map((c) => c.textContent);
const said = (role: 'status' | 'alert', text: string) => waitFor(() => expect(screen.getByRole(role).textContent).toBe(text));

it("sums and badges by the studio's own day, late in the evening when UTC has moved on", async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  await seed();
  await seedInvoice('a', 'p1', 'partial', [
    { label: 'Retainer', due_date: '2026-06-29', amount_cents: 30_000 },
    // Due today where the studio is: not overdue, though its day is past in UTC.
    { label: 'Balance', due_date: '2026-06-30', amount_cents: 70_000 },
    // Paid this month here (June 30, 7 PM), though July in UTC.
    { label: 'Prints', status: 'paid', method: 'cash', paid_at: '2026-07-01T02:00:00.000Z', amount_cents: 5_000 },
    { label: 'Void one', status: 'void', amount_cents: 999_000 },
  ]);
  await seedInvoice('b', 'p2', 'sent', [
    // Clearing: owed still, never overdue.
    { label: 'Payment', status: 'processing', due_date: '2026-06-01', amount_cents: 20_000 },
    { label: 'Extra', amount_cents: 1_050 },
    // A paid amount counts over the scheduled one.
    { label: 'Session', status: 'paid', method: 'stripe', paid_at: '2026-06-15T12:00:00.000Z', paid_cents: 12_345, amount_cents: 20_000 },
    // May 31 here, June 1 in UTC: this year only.
    { label: 'Deposit', status: 'paid', method: 'Zelle', paid_at: '2026-06-01T03:00:00.000Z', amount_cents: 40_000 },
    // New Year's Eve here: last year's.
    { label: 'Old', status: 'paid', method: 'check', paid_at: '2026-01-01T07:00:00.000Z', amount_cents: 80_000 },
  ]);
  await seedInvoice('v', 'p2', 'void', [{ label: 'Voided', due_date: '2026-01-01', amount_cents: 500_000 }]);
  const go = await show();

  await screen.findByText('Outstanding');
  expect(figure('Outstanding')).toBe('$1,210.50');
  expect(figure('Overdue')).toBe('$300');
  expect(figure('Paid this month')).toBe('$173.45');
  expect(figure('Paid this year')).toBe('$573.45');
  expect(screen.getByText("What's owed and what's come in.")).toBeTruthy();

  const waiting = card('Waiting on').getAllByRole('row').slice(1);
  expect(waiting.map(cells)).toEqual([
    ['Ravi Shah', 'Shah headshots', 'VT-b · Payment', 'June 1, 2026', 'clearing', '$200'],
    ['Maya Lin', 'Lin wedding', 'VT-a · Retainer', 'June 29, 2026', 'overdue', '$300'],
    ['Maya Lin', 'Lin wedding', 'VT-a · Balance', 'June 30, 2026', 'due', '$700'],
    ['Ravi Shah', 'Shah headshots', 'VT-b · Extra', 'on receipt', 'due', '$10.50'],
  ]);
  const received = card('Received').getAllByRole('row').slice(1);
  expect(received.map(cells)).toEqual([
    ['June 30, 2026', 'Maya Lin', 'Lin wedding', 'VT-a · Prints', 'cash', '$50'],
    ['June 15, 2026', 'Ravi Shah', 'Shah headshots', 'VT-b · Session', 'Stripe', '$123.45'],
    ['May 31, 2026', 'Ravi Shah', 'Shah headshots', 'VT-b · Deposit', 'Zelle', '$400'],
    ['December 31, 2025', 'Ravi Shah', 'Shah headshots', 'VT-b · Old', 'check', '$800'],
  ]);

  // A row opens its project, by the mouse anywhere on it or the keyboard on its project.
  fireEvent.click(waiting[1]!.querySelectorAll('td')[3]!);
  expect(go).toHaveBeenLastCalledWith({ page: 'project', id: 'p1' });
  fireEvent.click(within(received[1]!).getByRole('button', { name: 'Shah headshots' }));
  expect(go).toHaveBeenLastCalledWith({ page: 'project', id: 'p2' });
  expect(go).toHaveBeenCalledTimes(2);
});

it.each([
  // December: the month ends where the next year begins.
  { paidAt: '2027-01-01T07:30:00.000Z', month: true, year: true, day: '2026-12-31' },
  { paidAt: '2026-12-01T07:59:00.000Z', month: false, year: true, day: '2026-11-30' },
  { paidAt: '2026-01-01T08:00:00.000Z', month: false, year: true, day: '2026-01-01' },
  { paidAt: '2026-01-01T07:59:00.000Z', month: false, year: false, day: '2025-12-31' },
  // Written by a computer whose clock runs ahead: not yet this month.
  { paidAt: '2027-01-01T08:00:00.000Z', month: false, year: false, day: '2027-01-01' },
  { paidAt: 'not a time', month: false, year: false, day: '' },
])('counts a payment at $paidAt by the studio day $day', async ({ paidAt, month, year, day }) => {
  const { moneySummary } = await import('./MoneyPage');
  const n = {
    id: 'n', invoiceId: 'i', label: 'Payment', amountCents: 100, dueDate: null, status: 'paid' as const, method: 'cash', paidAt,
    paidCents: 0, stripePriceId: '', stripeLinkId: '', stripeLinkUrl: '', stripeSessionId: '', sort: 0, extraCents: 0, invoiceNumber: 'VT-1',
    invoiceCreatedAt: AT, projectId: 'p1', projectTitle: 'Lin wedding', clientName: 'Maya Lin', clientEmail: '',
  };
  const s = moneySummary([n], '2026-12-31', 'America/Los_Angeles');
  expect([s.paidThisMonth, s.paidThisYear]).toEqual([month ? 100 : 0, year ? 100 : 0]);
  expect(s.received.map((r) => r.paidDay)).toEqual([day]);
});

it('lists only the 50 newest payments', async () => {
  await seed();
  const steps = Array.from({ length: 55 }, (_, i) => ({
    label: `Part ${i}`, status: 'paid', method: 'cash', paid_at: new Date(Date.parse('2026-03-01T12:00:00.000Z') + i * 86_400_000).toISOString(),
  }));
  await seedInvoice('a', 'p1', 'paid', steps);
  await show();
  const rows = (await card('Received').findAllByRole('row')).slice(1);
  expect(rows).toHaveLength(50);
  expect(cells(rows[0]!)[3]).toBe('VT-a · Part 54');
  expect(cells(rows[49]!)[3]).toBe('VT-a · Part 5');
  expect(card('Waiting on').getByText('Nothing outstanding.')).toBeTruthy();
});

it('keeps only the rows owed in view of their box, and follows its scroll', async () => {
  await seed();
  const day = (i: number) => new Date(Date.UTC(2027, 0, 1 + i)).toISOString().slice(0, 10);
  await seedInvoice('a', 'p1', 'sent', Array.from({ length: 300 }, (_, i) => ({ label: `Step ${i}`, due_date: day(i) })));
  await show();
  const box = (await screen.findByText('VT-a · Step 0')).closest('.money-scroll') as HTMLElement;
  const shown = () => within(box).getAllByRole('row').slice(1).map((r) => cells(r)[2]);
  // The spacers stand in for the rest, at 36 px a row, so the box scrolls the whole list.
  const spacers = () => [...box.querySelectorAll<HTMLElement>('tr.money-spacer')].map((r) => parseInt(r.style.height, 10));
  const first = shown();
  expect(first[0]).toBe('VT-a · Step 0');
  expect(first.length).toBeLessThan(60);
  expect(spacers()).toEqual([(300 - first.length) * 36]);

  // Scrolled to row 200: it and its neighbours are drawn, the top of the list is not.
  box.scrollTop = 32 + 200 * 36;
  fireEvent.scroll(box);
  const middle = shown();
  expect(middle).toContain('VT-a · Step 200');
  expect(middle).not.toContain('VT-a · Step 0');
  expect(spacers().reduce((a, b) => a + b, 0) + middle.length * 36).toBe(300 * 36);

  box.scrollTop = 32 + 300 * 36;
  fireEvent.scroll(box);
  expect(shown().at(-1)).toBe('VT-a · Step 299');
});

it('opens again at once on what it read last, then shows what changed since', async () => {
  await seed();
  await seedInvoice('a', 'p1', 'sent', [{ label: 'Retainer', amount_cents: 30_000 }]);
  await show();
  await waitFor(() => expect(figure('Outstanding')).toBe('$300'));
  cleanup();

  // Undone elsewhere, with nothing announced: the second visit draws the old figures in its first
  // render and corrects them when its own read lands.
  await (await t.page.db.db()).execute("UPDATE installments SET amount_cents = 45000 WHERE id = 'a-0'");
  const { ToastProvider } = await import('../../core/ui/toast');
  const { MoneyPage } = await import('./MoneyPage');
  render(
    <ToastProvider>
      <MoneyPage go={vi.fn()} />
    </ToastProvider>,
  );
  expect(figure('Outstanding')).toBe('$300');
  expect(card('Waiting on').getByText('VT-a · Retainer')).toBeTruthy();
  await waitFor(() => expect(figure('Outstanding')).toBe('$450'));
});

it('says what is empty, and without a key asks for one and checks nothing', async () => {
  await seed();
  await show();
  expect(await screen.findByText('Nothing outstanding.')).toBeTruthy();
  expect(screen.getByText('No payments yet.')).toBeTruthy();
  expect(figure('Outstanding')).toBe('$0');
  await screen.findByText('Add your Stripe key in Settings → Business and payments to take card and bank payments.');
  expect((screen.getByRole('button', { name: 'Check Stripe now' }) as HTMLButtonElement).disabled).toBe(true);
  expect(screen.queryByText(/test mode/)).toBeNull();
});

it('checks Stripe on demand, counts what came in, lists it, and reports a failure', async () => {
  await seed();
  await seedInvoice('a', 'p1', 'sent', [{ label: 'Retainer', due_date: '2026-06-01' }]);
  await t.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_TEST_KEY });
  await show();
  await screen.findByText('Stripe is in test mode, so no real money moves yet.');
  const check = screen.getByRole('button', { name: 'Check Stripe now' }) as HTMLButtonElement;
  await waitFor(() => expect(check.disabled).toBe(false));
  await card('Waiting on').findByText('VT-a · Retainer');

  // The poll records one payment, as the real one does, and the lists follow.
  poll.run = async () => {
    await (await import('./invoices')).recordPayment('a-0', { method: 'stripe', cents: 10_000, sessionId: 'cs_1' });
    return 1;
  };
  fireEvent.click(check);
  await said('status', '1 new payment recorded.');
  await card('Received').findByText('VT-a · Retainer');
  expect(card('Waiting on').getByText('Nothing outstanding.')).toBeTruthy();

  for (const [count, text] of [
    [3, '3 new payments recorded.'],
    [0, 'No new payments.'],
  ] as const) {
    poll.run = async () => count;
    await waitFor(() => expect(check.disabled).toBe(false));
    fireEvent.click(check);
    await said('status', text);
  }
  expect(poll.calls).toBe(3);

  poll.run = async () => {
    throw new Error('Stripe: Invalid API Key provided.');
  };
  await waitFor(() => expect(check.disabled).toBe(false));
  fireEvent.click(check);
  await said('alert', 'Stripe: Invalid API Key provided.');
});

it('says nothing of the mode with a live key', async () => {
  await seed();
  await t.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_LIVE_KEY });
  await show();
  const check = screen.getByRole('button', { name: 'Check Stripe now' }) as HTMLButtonElement;
  await waitFor(() => expect(check.disabled).toBe(false));
  expect(screen.queryByText(/test mode|Add your Stripe key/)).toBeNull();
});
