import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import type { Project } from '../clients/clients';

const t = usePage();

// The invoice page's publishing and e-mail are their own module's; here they answer or fail as
// a test says.
const pageSteps = vi.hoisted(() => ({
  published: [] as string[],
  emailed: [] as string[],
  emailError: null as string | null,
  // What became of the mail: sent, or waiting in the outbox.
  emailOutcome: 'sent' as 'sent' | 'pending',
  publishError: null as string | null,
}));

beforeEach(() => {
  pageSteps.published = [];
  pageSteps.emailed = [];
  pageSteps.emailError = null;
  pageSteps.emailOutcome = 'sent';
  pageSteps.publishError = null;
  vi.doMock('./invoicePage', async (original) => ({
    ...(await original<object>()),
    publishInvoice: async (id: string) => {
      if (pageSteps.publishError) throw new Error(pageSteps.publishError);
      pageSteps.published.push(id);
      return `https://studio.test/clients/lin/invoice-${id}/`;
    },
    emailInvoice: async (id: string) => {
      if (pageSteps.emailError) throw new Error(pageSteps.emailError);
      pageSteps.emailed.push(id);
      return pageSteps.emailOutcome;
    },
  }));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const AT = '2026-05-01T10:00:00.000Z';
const SITE = { sftpHost: 'ftp.studio.test', sftpUsername: 'me', sftpBasePath: '/www/snap', snapshotBaseUrl: 'https://studio.test/snap' };

// 23:30 on June 1 in New York is already June 2 in UTC: the form's "today" is the studio's day.
const NOW = '2026-06-02T03:30:00.000Z';

async function seed(project: Row = {}, settings: Record<string, unknown> = {}): Promise<Project> {
  await t.page.settings.saveSettings({ timezone: 'America/New_York', ...settings });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT, ...project,
  });
  return (await (await import('../clients/clients')).getProject('p1'))!;
}

// An invoice with its installments written straight to the tables.
async function seedInvoice(id: string, status: string, steps: readonly Row[], row: Row = {}): Promise<void> {
  const db = await t.page.db.db();
  await insertRow(db, 'invoices', {
    id, project_id: 'p1', number: `VT-${id}`, status, items: '[]', total_cents: 100_000, slug: `s-${id}`, url: '', created_at: AT, ...row,
  });
  for (const [i, n] of steps.entries()) {
    await insertRow(db, 'installments', { id: `${id}-${i}`, invoice_id: id, label: 'Payment', amount_cents: 50_000, status: 'due', sort: i, ...n });
  }
}

async function show(project: Project) {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { InvoicesCard } = await import('./InvoicesCard');
  const onChanged = vi.fn();
  render(
    <ToastProvider>
      <InvoicesCard project={project} onChanged={onChanged} />
    </ToastProvider>,
  );
  await screen.findByText('Invoices and payments');
  return onChanged;
}

const rows = async (sql: string, values: unknown[] = []) => (await t.page.db.db()).select<Record<string, unknown>>(sql, values);
const input = (label: string | RegExp, i = 0) => screen.getAllByLabelText(label)[i] as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
// The toast on screen once it reads `text` (an earlier one may still be showing).
const said = (role: 'status' | 'alert', text: string) => waitFor(() => expect(screen.getByRole(role).textContent).toBe(text));

describe('the new-invoice form', () => {
  it('counts only named, priced lines, splits the taxed total and stores the schedule with its dates', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(NOW));
    const project = await seed({ shoot_start: '2026-09-12' }, { taxRate: 8.875, depositPct: 25 });
    await show(project);
    expect(screen.getByText(/^The retainer invoice is created for you when the client signs\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'New invoice' }));

    expect(input('Item').value).toBe('Lin wedding');
    expect(input('Qty').value).toBe('1');
    expect(input('Price each').placeholder).toBe('0.00');
    expect(input('Due').value).toBe('2026-06-01');
    expect(input('Sales tax %').value).toBe('8.875');
    const create = () => screen.getByRole('button', { name: /^Create invoice for/ }) as HTMLButtonElement;
    expect(create().textContent).toBe('Create invoice for $0');
    expect(create().disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Remove line 1' }) as HTMLButtonElement).disabled).toBe(true);

    type(input('Qty'), '2');
    type(input('Price each'), '$500');
    // A priced line without a name and a named one without a price count for nothing.
    fireEvent.click(screen.getByRole('button', { name: 'Add a line' }));
    type(input('Price each', 1), '80');
    fireEvent.click(screen.getByRole('button', { name: 'Add a line' }));
    type(input('Item', 2), 'Second shooter');
    // 2 × $500 = $1,000, plus 8.875 % tax.
    expect(create().textContent).toBe('Create invoice for $1,088.75');
    expect(create().disabled).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Retainer, then balance' }));
    expect(screen.queryByLabelText('Due')).toBeNull();
    expect(input('Retainer due').value).toBe('2026-06-01');
    expect(input('Balance due').value).toBe('2026-09-12');
    expect(input('Retainer %').value).toBe('25');
    // 25 % of $1,088.75 in whole dollars.
    expect(screen.getByText('$272 now, $816.75 later')).toBeTruthy();
    // An emptied date means due on receipt.
    type(input('Balance due'), '');
    type(screen.getByLabelText(/^Note on the invoice/), '  Thanks!  ');
    fireEvent.click(create());

    await said('status', 'Invoice created.');
    // Without the clients site nothing is published, and the form closes on the new invoice.
    expect(pageSteps.published).toEqual([]);
    await screen.findByText('VT-1001');
    expect(screen.queryByRole('button', { name: /^Create invoice/ })).toBeNull();
    expect(screen.getByRole('button', { name: 'New invoice' })).toBeTruthy();

    const [invoice] = await rows('SELECT * FROM invoices');
    expect(JSON.parse(String(invoice?.items))).toEqual([{ name: 'Lin wedding', description: '', qty: 2, unitCents: 50_000 }]);
    expect(invoice).toMatchObject({ tax_rate: 8.875, subtotal_cents: 100_000, tax_cents: 8875, total_cents: 108_875, notes: 'Thanks!' });
    expect(await rows('SELECT label, amount_cents, due_date FROM installments ORDER BY sort')).toEqual([
      { label: 'Retainer', amount_cents: 27_200, due_date: '2026-06-01' },
      { label: 'Balance', amount_cents: 81_675, due_date: null },
    ]);
  });

  it.each([
    // Under a whole dollar of retainer: one payment, due when the balance would have been.
    { name: 'no whole-dollar retainer', price: '1', pct: '30', schedule: [{ label: 'Payment', amount_cents: 100, due_date: '2026-09-05' }] },
    // The retainer rounds up to the whole total: one payment, due at once.
    { name: 'nothing left for a balance', price: '1', pct: '99', schedule: [{ label: 'Payment', amount_cents: 100, due_date: '2026-06-01' }] },
    // Out of range percentages are held to 1 … 99.
    { name: 'a retainer typed above 99 %', price: '1000', pct: '150', schedule: [
      { label: 'Retainer', amount_cents: 99_000, due_date: '2026-06-01' },
      { label: 'Balance', amount_cents: 1_000, due_date: '2026-09-05' },
    ] },
  ])('two payments with $name', async ({ price, pct, schedule }) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(NOW));
    await show(await seed());
    fireEvent.click(screen.getByRole('button', { name: 'New invoice' }));
    type(input('Price each'), price);
    fireEvent.click(screen.getByRole('button', { name: 'Retainer, then balance' }));
    // No shoot day: the balance date starts empty.
    expect(input('Balance due').value).toBe('');
    type(input('Balance due'), '2026-09-05');
    type(input('Retainer %'), pct);
    if (schedule.length === 1) expect(screen.queryByText(/ now, .* later$/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /^Create invoice for/ }));
    await said('status', 'Invoice created.');
    expect(await rows('SELECT label, amount_cents, due_date FROM installments ORDER BY sort')).toEqual(schedule);
  });

  it('publishes the new invoice when the clients site is set up, and reports a failed publish', async () => {
    await show(await seed({}, SITE));
    fireEvent.click(screen.getByRole('button', { name: 'New invoice' }));
    type(input('Price each'), '250');
    fireEvent.click(screen.getByRole('button', { name: 'Create invoice for $250' }));
    await said('status', 'Invoice created.');
    const [invoice] = await rows('SELECT id FROM invoices');
    expect(pageSteps.published).toEqual([invoice?.id]);

    // The invoice stays, as a draft to publish again.
    pageSteps.publishError = 'Stripe: Invalid API Key provided.';
    fireEvent.click(screen.getByRole('button', { name: 'New invoice' }));
    type(input('Price each'), '90');
    fireEvent.click(screen.getByRole('button', { name: 'Create invoice for $90' }));
    await said('alert', 'Stripe: Invalid API Key provided.');
    const second = within(await screen.findByRole('listitem', { name: 'Invoice VT-1002' }));
    expect(second.getByText('draft')).toBeTruthy();
    expect((second.getByRole('button', { name: 'Publish' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('an invoice and its payments', () => {
  it('offers the page actions only with the clients site, and shows their results and failures', async () => {
    await seedInvoice('a', 'sent', [{}], { url: 'https://studio.test/clients/lin/invoice-s-a/' });
    // Made late in the evening in New York, already the next day in UTC.
    await seedInvoice('b', 'draft', [{}], { created_at: '2026-05-02T03:00:00.000Z' });
    await seedInvoice('c', 'paid', [{ status: 'paid', method: 'cash', paid_at: AT }]);
    const project = await seed();
    await show(project);
    const invoice = (id: string) => within(screen.getByRole('listitem', { name: `Invoice VT-${id}` }));
    await waitFor(() => expect(invoice('a').getByRole('button', { name: 'Update page' })).toBeTruthy());
    expect((invoice('a').getByRole('button', { name: 'Update page' }) as HTMLButtonElement).disabled).toBe(true);
    expect(invoice('b').getByText('$1,000 · May 1, 2026')).toBeTruthy();
    expect((invoice('b').getByRole('button', { name: 'Publish' }) as HTMLButtonElement).disabled).toBe(true);
    expect((invoice('b').getByRole('button', { name: 'Email it' }) as HTMLButtonElement).disabled).toBe(true);
    expect(invoice('a').getByRole('button', { name: 'Copy link' })).toBeTruthy();
    expect(invoice('b').queryByRole('button', { name: 'Copy link' })).toBeNull();
    // A paid invoice is settled: nothing to publish, e-mail or void.
    expect(invoice('c').queryByRole('button', { name: /Publish|Update page|Email it|Void/ })).toBeNull();

    // The site set up elsewhere reaches the open card.
    await act(() => t.page.settings.saveSettings(SITE));
    await waitFor(() => expect((invoice('b').getByRole('button', { name: 'Publish' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(invoice('b').getByRole('button', { name: 'Publish' }));
    await said('status', 'Invoice page updated.');
    expect(pageSteps.published).toEqual(['b']);

    pageSteps.emailError = 'Nothing is left to pay on this invoice.';
    fireEvent.click(invoice('a').getByRole('button', { name: 'Email it' }));
    await said('alert', 'Nothing is left to pay on this invoice.');
    pageSteps.emailError = null;
    fireEvent.click(invoice('a').getByRole('button', { name: 'Email it' }));
    await said('status', 'Invoice emailed.');
    pageSteps.emailOutcome = 'pending';
    fireEvent.click(invoice('a').getByRole('button', { name: 'Email it' }));
    await said('status', 'The invoice email is waiting in your outbox for you to send.');
    expect(pageSteps.emailed).toEqual(['a', 'a']);
  });

  it('marks a payment paid another way, undoes it, and voids the invoice', async () => {
    await seedInvoice('a', 'sent', [
      { label: 'Retainer', stripe_link_url: 'https://buy.stripe.test/r' },
      { label: 'Balance', status: 'paid', method: 'stripe', paid_at: AT, paid_cents: 50_000 },
      { label: 'Extra', status: 'processing' },
    ]);
    const onChanged = await show(await seed());
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void writes.push(s) } });
    const step = (label: string) => within(screen.getByText(label).closest('li') as HTMLElement);

    await screen.findByText('Retainer');
    // A card payment's money came in: no undo. A clearing one waits on the bank.
    expect(step('Balance').getByText('paid · Stripe')).toBeTruthy();
    expect(step('Balance').queryByRole('button', { name: 'Undo' })).toBeNull();
    expect(step('Extra').getByText('bank transfer clearing')).toBeTruthy();
    expect(step('Extra').queryByRole('button')).toBeNull();

    fireEvent.click(step('Retainer').getByRole('button', { name: 'Copy pay link' }));
    await said('status', 'Link copied.');
    expect(writes).toEqual(['https://buy.stripe.test/r']);

    fireEvent.click(step('Retainer').getByRole('button', { name: 'Paid another way' }));
    const method = step('Retainer').getByLabelText('How Retainer was paid') as HTMLSelectElement;
    expect([...method.options].map((o) => o.value)).toEqual(['cash', 'check', 'Venmo', 'Zelle', 'PayPal', 'bank transfer', 'other']);
    expect(method.value).toBe('cash');
    fireEvent.click(step('Retainer').getByRole('button', { name: 'Cancel' }));
    expect(step('Retainer').queryByLabelText('How Retainer was paid')).toBeNull();
    fireEvent.click(step('Retainer').getByRole('button', { name: 'Paid another way' }));
    type(step('Retainer').getByLabelText('How Retainer was paid'), 'Zelle');
    fireEvent.click(step('Retainer').getByRole('button', { name: 'Mark paid' }));
    await said('status', 'Marked paid.');
    await waitFor(() => expect(step('Retainer').getByText('paid · Zelle')).toBeTruthy());
    expect((await rows("SELECT status, method FROM installments WHERE id = 'a-0'"))[0]).toEqual({ status: 'paid', method: 'Zelle' });
    expect(onChanged).toHaveBeenCalled();

    // Undo asks twice.
    fireEvent.click(step('Retainer').getByRole('button', { name: 'Undo' }));
    fireEvent.click(step('Retainer').getByRole('button', { name: 'Click again to undo' }));
    await waitFor(() => expect(step('Retainer').getByRole('button', { name: 'Paid another way' })).toBeTruthy());
    expect((await rows("SELECT status, method, paid_cents FROM installments WHERE id = 'a-0'"))[0]).toEqual({ status: 'due', method: '', paid_cents: 0 });

    const invoice = screen.getByRole('listitem', { name: 'Invoice VT-a' });
    fireEvent.click(within(invoice).getByRole('button', { name: 'Void' }));
    fireEvent.click(within(invoice).getByRole('button', { name: 'Click again to void' }));
    await waitFor(() => expect(screen.getByRole('listitem', { name: 'Invoice VT-a' }).className).toContain('dim'));
    const voided = within(screen.getByRole('listitem', { name: 'Invoice VT-a' }));
    expect(voided.queryByRole('button', { name: /Void|Publish|Email it|Paid another way|Copy pay link/ })).toBeNull();
    expect(await rows("SELECT id, status FROM installments WHERE invoice_id = 'a' ORDER BY sort")).toEqual([
      { id: 'a-0', status: 'void' },
      { id: 'a-1', status: 'paid' },
      // Still clearing: watched until it settles or fails.
      { id: 'a-2', status: 'processing' },
    ]);
  });

  it('shows money that came in on top of a payment, for a refund', async () => {
    await seedInvoice('a', 'partial', [
      { label: 'Retainer', status: 'paid', method: 'cash', paid_at: AT, paid_cents: 50_000, extra_cents: 50_000 },
      { label: 'Balance' },
    ]);
    await show(await seed());
    const step = async (label: string) => within((await screen.findByText(label)).closest('li') as HTMLElement);
    expect((await step('Retainer')).getByText('$500 more came in through Stripe. Refund it there.')).toBeTruthy();
    expect((await step('Balance')).queryByText(/more came in/)).toBeNull();
  });

  it("offers to move a balance to the contract's date, and only a due balance off it", async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(NOW));
    await seedInvoice('a', 'sent', [
      { label: 'Retainer', due_date: '2026-06-01' },
      { label: 'Balance', due_date: '2026-08-01' },
    ]);
    await seedInvoice('b', 'sent', [{ label: 'Balance', due_date: '2026-09-11' }]);
    await seedInvoice('c', 'sent', [{ label: 'Balance', due_date: '2026-08-01', status: 'paid', method: 'cash', paid_at: AT }]);
    // An evening shoot stored in UTC is still the 12th in New York; a day before it is the 11th.
    await show(await seed({ shoot_start: '2026-09-13T00:30:00Z' }, { balanceDaysBefore: 1 }));
    const move = await screen.findByRole('button', { name: 'Make it September 11 (1 day before the shoot)' });
    expect(move.title).toBe('The contract you both signed set the current date; move it only if the client agrees');
    // One button: the balance already on that day and the paid one are left alone.
    expect(screen.getAllByRole('button', { name: /^Make it/ })).toHaveLength(1);
    expect(within(move.closest('li') as HTMLElement).getByText('due August 1, 2026')).toBeTruthy();
    fireEvent.click(move);
    await said('status', 'Due date moved.');
    await waitFor(() => expect(screen.queryByRole('button', { name: /^Make it/ })).toBeNull());
    expect((await rows("SELECT due_date FROM installments WHERE id = 'a-1'"))[0]?.due_date).toBe('2026-09-11');
  });
});
