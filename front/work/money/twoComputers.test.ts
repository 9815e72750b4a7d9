// Money on two computers that sync through one folder: the studio's, which has the Stripe key, and
// a laptop without it (keys stay in each computer's keyring). One computer runs at a time, each on
// its own profile and database, as the photographer moves from one to the other.

import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { type Page, newFolder, openPage, removeFolders } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { STRIPE_TEST_KEY, useStripeStub } from '../../../tests/js/stripeStub';
import { syncFolderCommands } from '../../../tests/js/syncFolder';

vi.mock('../../core/settings/config', async (original) =>
  (await import('../../../tests/js/stripeStub')).onStripeStub(await original<object>()),
);

vi.setConfig({ testTimeout: 30_000 });

const stub = useStripeStub();
const AT = '2026-06-01T10:00:00.000Z';

interface Computer {
  name: string;
  dir: string;
  key: string | null;
}

// A computer as it runs: its page and the modules loaded on it.
async function on(c: Computer) {
  running?.close();
  const page: Page = await openPage(c.dir, {
    commands: {
      ...syncFolderCommands(),
      sync_computer_name: () => c.name,
      sync_default_folder: () => '~/Dropbox/VISTREL Sync',
      sftp_publish: (a: Record<string, unknown>) => (a.files as unknown[]).length,
    },
    machineKey: `key-${c.name}`.padEnd(64, '0'),
  });
  running = page;
  if (c.key) await page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: c.key });
  const db = await page.db.db();
  return {
    page,
    db,
    invoices: await import('./invoices'),
    payLinks: await import('./payLinks'),
    invoicePage: await import('./invoicePage'),
    clients: await import('../clients/clients'),
    runs: await import('../../backup/syncRuns'),
    rows: (invoiceId: string) =>
      db.select<{ id: string; status: string; stripe_link_id: string }>('SELECT * FROM installments WHERE invoice_id = $1 ORDER BY sort', [invoiceId]),
  };
}

let running: Page | undefined;
let cloud: string;
let studio: Computer;
let laptop: Computer;
let notes: string[];

beforeEach(() => {
  cloud = newFolder();
  studio = { name: 'Studio', dir: newFolder(), key: STRIPE_TEST_KEY };
  laptop = { name: 'Laptop', dir: newFolder(), key: null };
  // The notes the app's window shows.
  notes = [];
  const events = new EventTarget();
  events.addEventListener('vl-job-done', (e) => notes.push((e as CustomEvent).detail.message));
  vi.stubGlobal('window', events);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  running?.close();
  running = undefined;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  removeFolders();
});

// The studio's client, project and published invoice of a retainer and a balance, with their pay
// links, synced to the laptop.
async function invoiced() {
  const s = await on(studio);
  await s.page.settings.saveSettings({ ...CLIENT_SITE_READY, timezone: 'America/New_York' });
  await insertRow(s.db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(s.db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT });
  await s.runs.enableSync(cloud);
  const invoiceId = await s.invoices.createInvoice({
    projectId: 'p1',
    items: [{ name: 'Wedding day', description: '', qty: 1, unitCents: 300_000 }],
    schedule: [
      { label: 'Retainer', amountCents: 90_000, dueDate: '2026-06-01' },
      { label: 'Balance', amountCents: 210_000 },
    ],
  });
  await s.invoicePage.publishInvoice(invoiceId);
  const [retainer, balance] = await s.rows(invoiceId);
  const number = (await s.invoices.getInvoice(invoiceId))?.number ?? '';
  await s.runs.runSync();
  const l = await on(laptop);
  await l.runs.enableSync(cloud);
  return { invoiceId, number, retainer: retainer!, balance: balance! };
}

describe('pay links left live by a computer without the Stripe key', () => {
  it.each([
    {
      action: 'Paid another way',
      act: (l: Awaited<ReturnType<typeof on>>, i: Awaited<ReturnType<typeof invoiced>>) => l.invoices.recordPayment(i.retainer.id, { method: 'cash' }),
      off: ['retainer'],
      note: (number: string) => `A second payment of $900 came in for Retainer on invoice ${number}. Refund it in Stripe.`,
    },
    {
      action: 'Void',
      act: (l: Awaited<ReturnType<typeof on>>, i: Awaited<ReturnType<typeof invoiced>>) => l.invoices.voidInvoice(i.invoiceId),
      off: ['retainer', 'balance'],
      note: (number: string) => `A payment of $900 came in for Retainer on invoice ${number} after it was voided. Refund it in Stripe if it isn't owed.`,
    },
    {
      action: 'Remove project',
      act: (l: Awaited<ReturnType<typeof on>>) => l.clients.removeProject('p1'),
      off: ['retainer', 'balance'],
      note: (number: string) => `A payment of $900 came in for Retainer on invoice ${number} of "Lin wedding", a project you removed. Refund it in Stripe.`,
    },
  ])('are switched off and watched by the studio after $action on the laptop', async ({ act, off, note }) => {
    const invoice = await invoiced();
    const links = { retainer: invoice.retainer.stripe_link_id, balance: invoice.balance.stripe_link_id };
    const l = await on(laptop);
    await act(l, invoice);
    await l.runs.runSync();
    // The client pays from her first mail before the studio's next check.
    stub.stripe.pay(links.retainer, 'card');

    const s = await on(studio);
    await s.runs.runSync();
    expect(await s.payLinks.checkPayments()).toBe(0);
    expect(await s.payLinks.checkPayments()).toBe(0);
    for (const which of off) expect(stub.stripe.links.get(links[which as keyof typeof links])?.active).toBe(false);
    expect(notes).toEqual([note(invoice.number)]);
    if (off.length === 1) expect(stub.stripe.links.get(links.balance)?.active).toBe(true);
    expect(await s.db.select('SELECT link_id FROM pay_links_to_close')).toEqual([]);
  });
});

describe('invoice numbers on two computers', () => {
  const make = (c: Awaited<ReturnType<typeof on>>) =>
    c.invoices.createInvoice({ projectId: 'p1', items: [{ name: 'Prints', description: '', qty: 1, unitCents: 20_000 }] });
  const numbers = async (c: Awaited<ReturnType<typeof on>>) =>
    Object.fromEntries((await c.db.select<{ id: string; number: string }>('SELECT id, number FROM invoices')).map((r) => [r.id, r.number]));

  it('never gives two invoices one number, whichever computer made them between passes, and never changes one', async () => {
    let s = await on(studio);
    await s.page.settings.saveSettings({ ...CLIENT_SITE_READY });
    await insertRow(s.db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
    await insertRow(s.db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT });
    // One computer alone numbers plainly.
    const first = await make(s);
    await s.runs.enableSync(cloud);
    let l = await on(laptop);
    await l.runs.enableSync(cloud);

    // Each makes an invoice before it has seen the other's, and sends it out.
    const onLaptop = await make(l);
    await l.invoicePage.publishInvoice(onLaptop);
    const sent = await numbers(l);
    await l.runs.runSync();
    s = await on(studio);
    const onStudio = await make(s);
    await s.invoicePage.publishInvoice(onStudio);
    Object.assign(sent, await numbers(s));
    await s.runs.runSync();
    l = await on(laptop);
    await l.runs.runSync();

    expect(sent[first]).toBe('VT-1001');
    expect([sent[onLaptop], sent[onStudio]]).toEqual([expect.stringMatching(/^VT-1002-[A-Z2-9]{4}$/), expect.stringMatching(/^VT-1002-[A-Z2-9]{4}$/)]);
    expect(new Set(Object.values(sent)).size).toBe(3);
    expect(await numbers(l)).toEqual(sent);
    // The next one on either computer comes after both.
    expect((await l.invoices.getInvoice(await make(l)))?.number).toMatch(/^VT-1003-/);
    s = await on(studio);
    expect(await numbers(s)).toEqual(sent);
  });

  it("never numbers in the series of the computer a database was copied from", async () => {
    const s = await on(studio);
    await s.page.settings.saveSettings({ ...CLIENT_SITE_READY });
    await insertRow(s.db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
    await insertRow(s.db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT });
    await s.runs.enableSync(cloud);
    const studioSeries = (await s.invoices.getInvoice(await make(s)))?.number.slice(-5);
    running?.close();
    // The studio's database restored onto a spare computer, which makes an invoice before syncing.
    const spare: Computer = { name: 'Spare', dir: newFolder(), key: null };
    copyFileSync(join(studio.dir, 'vistrel.db'), join(spare.dir, 'vistrel.db'));
    let c = await on(spare);
    const before = (await c.invoices.getInvoice(await make(c)))?.number;
    await c.runs.runSync();
    const after = (await c.invoices.getInvoice(await make(c)))?.number;
    expect(studioSeries).toMatch(/^-[A-Z2-9]{4}$/);
    expect([before, after?.slice(0, -5)]).toEqual(['VT-1002', 'VT-1003']);
    expect(after?.slice(-5)).toMatch(/^-[A-Z2-9]{4}$/);
    expect(after?.slice(-5)).not.toBe(studioSeries);
  });
});
