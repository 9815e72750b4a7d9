// @vitest-environment jsdom
// The invoice page read back as a document, and e-mailing an invoice through the outbox.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { DEFAULTS, type Settings } from '../../core/settings/settings';
import type { Installment, Invoice } from './invoices';

vi.setConfig({ testTimeout: 20_000 });

let sent: { email: { to: string; subject: string; text: string } }[] = [];
let published: string[] = [];
// While set, the mail server refuses each message with this text, as the core answers.
let refusal: string | null = null;

const current = usePage({
  commands: {
    sftp_publish: async (a: Record<string, unknown>) => {
      published.push(...(a.files as { path: string }[]).map((f) => f.path));
      return 1;
    },
    smtp_send: async (a: Record<string, unknown>) => {
      if (refusal) throw refusal;
      sent.push(a as (typeof sent)[number]);
      return 'OK id=Q001';
    },
  },
});

beforeEach(() => {
  sent = [];
  published = [];
  refusal = null;
});

const HOSTILE = '</script><img src=x onerror="alert(1)"> "Quoted" & Co';

const invoice = (patch: Partial<Invoice> = {}): Invoice => ({
  id: 'inv1',
  projectId: 'p1',
  number: 'VT-1001',
  status: 'sent',
  items: [
    { name: HOSTILE, description: 'Eight hours, <b>two</b> shooters', qty: 2, unitCents: 100_050 },
    { name: 'Album', description: '', qty: 1, unitCents: 39_900 },
  ],
  taxRate: 8.875,
  subtotalCents: 240_000,
  taxCents: 21_300,
  totalCents: 261_300,
  notes: 'Thank you!\n\nSee you <soon>.',
  slug: 'abcdefabcdef',
  url: '',
  // 04:30 UTC on June 2 is still June 1 in New York.
  createdAt: '2027-06-02T03:30:00.000Z',
  sentAt: null,
  ...patch,
});

const installment = (patch: Partial<Installment>): Installment => ({
  id: 'n1',
  invoiceId: 'inv1',
  label: 'Retainer',
  amountCents: 78_390,
  dueDate: '2027-06-01',
  status: 'due',
  method: '',
  paidAt: null,
  paidCents: 0,
  stripePriceId: '',
  stripeLinkId: '',
  stripeLinkUrl: '',
  stripeSessionId: '',
  sort: 0,
  extraCents: 0,
  ...patch,
});

const settings = { ...DEFAULTS, timezone: 'America/New_York', businessName: 'Harbor Light', paymentNote: 'Checks to Harbor Light LLC.' } as Settings;

async function page(installments: Installment[], patch: Partial<Invoice> = {}) {
  const { invoicePageHtml } = await import('./invoicePage');
  const html = invoicePageHtml(settings, {
    invoice: invoice(patch),
    installments,
    project: { title: `Lin wedding ${HOSTILE}` },
    client: { name: HOSTILE, company: 'Lin & Sons', email: 'maya@example.com' },
    portalUrl: 'https://mysite.com/clients/lin/',
  });
  return new DOMParser().parseFromString(html, 'text/html');
}

const texts = (doc: ParentNode, selector: string) => [...doc.querySelectorAll(selector)].map((e) => e.textContent?.trim());

describe('invoicePageHtml', () => {
  it('keeps every name as text, with the sums, tax and issue day on the studio calendar', async () => {
    const doc = await page([installment({})]);
    expect(doc.querySelectorAll('img, script:not(:last-of-type)')).toHaveLength(0);
    expect(doc.querySelectorAll('[onerror]')).toHaveLength(0);
    expect(doc.title).toBe('Invoice VT-1001 · Harbor Light');
    expect(doc.querySelector('h1')?.textContent).toBe('Invoice VT-1001');
    expect(doc.querySelector('h1 + p')?.textContent).toBe(`Lin wedding ${HOSTILE} · Issued June 1, 2027`);
    expect(doc.querySelector('.card p')?.innerHTML.split('<br>').length).toBe(3);
    expect(doc.querySelector('.card strong')?.textContent).toBe(HOSTILE);
    expect(texts(doc.querySelector('table') as HTMLTableElement, 'tbody tr:first-child td')).toEqual([`${HOSTILE}Eight hours, <b>two</b> shooters`, '2', '$2,001']);
    expect(texts(doc, 'tfoot tr')).toEqual(['Subtotal$2,400', 'Tax (8.875%)$213', 'Total$2,613']);
    expect(texts(doc, 'main > p')).toEqual([`Lin wedding ${HOSTILE} · Issued June 1, 2027`, 'Thank you!', 'See you <soon>.', 'Checks to Harbor Light LLC.']);
    expect(doc.querySelector<HTMLAnchorElement>('.actions a')?.href).toBe('https://mysite.com/clients/lin/');
    // One script, the print button's.
    expect(texts(doc, 'script')).toHaveLength(1);
  });

  it.each([
    { name: 'a Stripe link', n: { stripeLinkUrl: 'https://buy.stripe.com/test_1' }, state: 'Pay', due: 'RetainerDue June 1, 2027' },
    { name: 'a plain http link', n: { stripeLinkUrl: 'http://buy.stripe.com/test_1' }, state: 'Due', due: 'RetainerDue June 1, 2027' },
    { name: 'a script link', n: { stripeLinkUrl: 'javascript:alert(1)' }, state: 'Due', due: 'RetainerDue June 1, 2027' },
    { name: 'clearing', n: { status: 'processing' as const }, state: 'Processing', due: 'RetainerDue June 1, 2027' },
    { name: 'paid', n: { status: 'paid' as const, stripeLinkUrl: 'https://buy.stripe.com/test_1' }, state: 'Paid', due: 'Retainer' },
  ])('shows $name as "$state"', async ({ n, state, due }) => {
    const doc = await page([installment(n), installment({ id: 'n2', label: 'Balance', dueDate: null, sort: 1 })]);
    const [first, second] = [...doc.querySelectorAll('h2 + table tr')];
    expect(first?.querySelector('td')?.textContent).toBe(due);
    expect(first?.querySelector('td.state')?.textContent).toBe(state);
    expect(first?.querySelector('td.state a')?.getAttribute('href') ?? null).toBe(state === 'Pay' ? 'https://buy.stripe.com/test_1' : null);
    // No due date: nothing about when.
    expect(second?.querySelector('td')?.textContent).toBe('Balance');
  });

  it('says "Paid in full" only when every installment is settled, and no tax line without tax', async () => {
    const paid = installment({ status: 'paid' });
    expect(texts(await page([paid, installment({ id: 'n2', status: 'void' })]), 'h1 .pill')).toEqual(['Paid in full']);
    expect(texts(await page([paid, installment({ id: 'n2' })]), 'h1 .pill')).toEqual([]);
    expect(texts(await page([]), 'h1 .pill')).toEqual([]);
    expect(texts(await page([paid], { taxCents: 0, taxRate: 0, totalCents: 240_000 }), 'tfoot tr')).toEqual(['Subtotal$2,400', 'Total$2,400']);
  });
});

describe('emailInvoice', () => {
  const AT = '2026-06-01T10:00:00.000Z';

  async function setUp() {
    const { page } = current;
    await page.settings.saveSettings({
      ...CLIENT_SITE_READY,
      smtpHost: 'smtp.example',
      smtpUsername: 'arlo',
      fromEmail: 'arlo@harborlight.photo',
      fromName: 'Arlo Reyes',
      postalAddress: '12 Pier St',
    });
    const db = await page.db.db();
    await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT });
    const invoices = await import('./invoices');
    const { emailInvoice } = await import('./invoicePage');
    const id = await invoices.createInvoice({
      projectId: 'p1',
      items: [{ name: 'Wedding day', description: '', qty: 1, unitCents: 300_000 }],
      schedule: [
        { label: 'Retainer', amountCents: 90_000, dueDate: '2026-06-01' },
        { label: 'Balance', amountCents: 210_000, dueDate: '2026-09-01' },
      ],
    });
    const activity = () =>
      db.select<{ text: string }>("SELECT text FROM activity WHERE kind = 'invoice' ORDER BY rowid").then((r) => r.map((a) => a.text));
    return { db, invoices, emailInvoice, id, activity };
  }

  it('publishes a new invoice, then mails the first open payment each time it is asked', async () => {
    const s = await setUp();
    await s.emailInvoice(s.id);
    await s.emailInvoice(s.id);
    expect(published.filter((path) => path.includes('/invoice-'))).toHaveLength(1);
    // No project page yet: an empty one goes with the invoice, so the project's folder never lists
    // its pages; the portal follows.
    expect(published.slice(0, 3)).toEqual([expect.stringMatching(/^lin\/invoice-\w+\/index\.html$/), 'lin/index.html', 'lin/me.json']);
    expect(sent.map((m) => m.email.to)).toEqual(['maya@example.com', 'maya@example.com']);
    const url = (await s.invoices.getInvoice(s.id))?.url;
    expect(sent[0]?.email.text).toContain('The retainer of $900 is due');
    expect(sent[0]?.email.text).toContain(url);
    expect(await s.activity()).toEqual(['Invoice created for $3,000.', 'Emailed invoice VT-1001.', 'Emailed invoice VT-1001.']);

    const [retainer, balance] = await s.invoices.installmentsFor(s.id);
    await s.invoices.recordPayment(String(retainer?.id), { method: 'cash' });
    await s.invoices.recordPayment(String(balance?.id), { method: 'cash' });
    await expect(s.emailInvoice(s.id)).rejects.toThrow('Nothing is left to pay on this invoice.');
  });

  it.each([
    [
      'the server refuses the mistyped address',
      {},
      'The server refused the recipient: 550 5.1.1 <maya@exmaple.com>: Recipient address rejected: User unknown',
      "The invoice email didn't go out: The server refused the recipient: 550 5.1.1 <maya@exmaple.com>: Recipient address rejected: User unknown",
    ],
    ['sending is not set up', { postalAddress: '' }, null, "The invoice email didn't go out: Add your business postal address"],
  ])('fails with the reason and writes no "Emailed" line when %s', async (_, settings, refused, reason) => {
    const s = await setUp();
    await current.page.settings.saveSettings(settings);
    refusal = refused;
    await expect(s.emailInvoice(s.id)).rejects.toThrow(reason);
    expect(await s.activity()).toEqual(['Invoice created for $3,000.']);
    expect(await s.db.select('SELECT status FROM outbox')).toEqual([{ status: 'failed' }]);
    refusal = null;
    await current.page.settings.saveSettings({ postalAddress: '12 Pier St' });
    await expect(s.emailInvoice(s.id)).resolves.toBe('sent');
    expect(await s.activity()).toEqual(['Invoice created for $3,000.', 'Emailed invoice VT-1001.']);
  });
});
