import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { CLOUDFLARE_TOKEN, useCloudflareStub } from '../../../tests/js/cloudflareStub';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { STRIPE_LIVE_KEY, STRIPE_TEST_KEY, stripeError, useStripeStub } from '../../../tests/js/stripeStub';

vi.mock('../../core/settings/config', async (original) => {
  const config = await original<object>();
  const { onStripeStub } = await import('../../../tests/js/stripeStub');
  const { onCloudflareStub } = await import('../../../tests/js/cloudflareStub');
  return onCloudflareStub(onStripeStub(config));
});

type Args = Record<string, unknown>;
let published: string[][] = [];

const ctx = usePage({
  commands: {
    sftp_publish: (a: Args) => {
      published.push((a.files as { path: string }[]).map((f) => f.path));
      return published.at(-1)!.length;
    },
  },
});
const stripe = useStripeStub();
const cf = useCloudflareStub();

beforeEach(() => {
  published = [];
});
afterEach(cleanup);

async function show(settings: Record<string, unknown> = {}) {
  await ctx.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../../core/ui/toast');
  const { BusinessSection } = await import('./BusinessSection');
  render(
    <ToastProvider>
      <BusinessSection />
    </ToastProvider>,
  );
  await screen.findByText('Proposals and invoices');
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
// The page's own Save, not a key field's.
const pageSave = () => screen.getAllByRole('button', { name: 'Save' }).find((b) => !b.closest('.secret-field'))!;
const keySave = () => screen.getAllByRole('button', { name: 'Save' }).find((b) => b.closest('.secret-field'))!;
const field = (role: 'textbox' | 'spinbutton', name: RegExp) => screen.getByRole(role, { name }) as HTMLInputElement;
const stored = () => ctx.page.settings.loadSettings();
const setSecret = (key: string, value: string) => ctx.page.transport.invoke('secret_set', { key, value });
const toast = async () => (await screen.findByRole('status')).textContent;
const errorToast = async () => (await screen.findByRole('alert')).textContent;

it('stores the floor of each emptied number and the typed texts on Save', async () => {
  await show({ proposalDaysValid: 30, nextInvoiceNumber: 1200, snapshotBrandName: 'Reyes Photo', fromName: 'Ana Reyes' });
  expect(field('textbox', /^Business name/).placeholder).toBe('Reyes Photo');
  expect(field('textbox', /^Your name as signer/).placeholder).toBe('Ana Reyes');

  fireEvent.change(field('spinbutton', /^Proposals stay open/), { target: { value: '' } });
  fireEvent.change(field('spinbutton', /^Next invoice number/), { target: { value: '' } });
  fireEvent.change(field('spinbutton', /^Retainer/), { target: { value: '150' } });
  fireEvent.change(field('spinbutton', /^Sales tax/), { target: { value: '8.875' } });
  fireEvent.change(field('textbox', /^Business name/), { target: { value: 'Reyes Studio' } });
  fireEvent.change(field('textbox', /^Zone ID/), { target: { value: '  abc123  ' } });
  fireEvent.click(pageSave());

  expect(await toast()).toBe('Saved.');
  expect(await stored()).toMatchObject({
    proposalDaysValid: 14,
    nextInvoiceNumber: 1,
    depositPct: 100,
    taxRate: 8.875,
    businessName: 'Reyes Studio',
    cloudflareZoneId: 'abc123',
  });
});

it("shows this computer's series of invoice numbers once it syncs", async () => {
  await show({ nextInvoiceNumber: 1200 });
  expect(screen.queryByText(/this computer's series/)).toBeNull();
  cleanup();
  const db = await ctx.page.db.db();
  const here = String(await ctx.page.transport.invoke('plugin:app|machine_key'));
  await db.execute('CREATE TABLE _sync_state (k TEXT PRIMARY KEY, v TEXT NOT NULL)');
  await db.execute("INSERT INTO _sync_state (k, v) VALUES ('device', 'k3f9x2m8q8zz'), ('machineKey', $1)", [here]);
  await show({ nextInvoiceNumber: 1200 });
  expect(await screen.findByText("this computer's series: VT-1200-K3F9")).toBeTruthy();
});

it('names the governing-law state from the home settings', async () => {
  await show({ homeState: 'NM' });
  expect(screen.getByText(/governed by the law of New Mexico/)).toBeTruthy();
});

describe('Stripe', () => {
  it.each([
    [STRIPE_TEST_KEY, 'Test key saved. Payments are pretend until you swap in the live key.', 'test'],
    [STRIPE_LIVE_KEY, 'Live key saved. Real payments are on.', 'live'],
  ])('says what a saved key does and tests it (%s)', async (key, saved, mode) => {
    stripe.stripe.account = { settings: { dashboard: { display_name: 'Reyes Studio' } } };
    await show();
    expect(button('Test Stripe').disabled).toBe(true);

    fireEvent.change(screen.getByLabelText('Stripe secret key'), { target: { value: key } });
    fireEvent.click(keySave());
    await waitFor(async () => expect(await toast()).toBe(saved));
    expect(await ctx.page.transport.invoke('secret_get', { key: 'stripe_secret_key' })).toBe(key);

    await waitFor(() => expect(button('Test Stripe').disabled).toBe(false));
    fireEvent.click(button('Test Stripe'));
    await waitFor(async () => expect(await toast()).toBe(`Connected to Reyes Studio in ${mode} mode.`));
  });
});

// A live key with one open link, and Stripe failing the next request.
async function liveLinkStripeWontSwitchOff() {
  await setSecret('stripe_secret_key', STRIPE_LIVE_KEY);
  const db = await ctx.page.db.db();
  const at = '2026-06-01T10:00:00.000Z';
  await insertRow(db, 'invoices', { id: 'i1', project_id: 'p1', number: 'VT-1001', status: 'sent', slug: 'abcdefabcdef', created_at: at });
  await insertRow(db, 'installments', { id: 'n1', invoice_id: 'i1', label: 'Retainer', amount_cents: 90_000, status: 'due', stripe_link_id: 'plink_live', stripe_link_url: 'https://buy.stripe.com/plink_live', sort: 0 });
  stripe.stripe.reply({ status: 500, json: stripeError('An unknown error occurred', 'api_error') });
  await show();
}

describe('Stripe key of the other mode', () => {
  it("says when the old key's links could not be switched off, and keeps saying so", async () => {
    await liveLinkStripeWontSwitchOff();

    fireEvent.change(screen.getByLabelText('Stripe secret key'), { target: { value: STRIPE_TEST_KEY } });
    fireEvent.click(keySave());
    const said =
      "Couldn't switch off 1 pay link made with your earlier Stripe key, so it can still be paid. " +
      "VISTREL keeps that key in your keyring and tries again at every payment check until it's off.";
    expect(await screen.findByText(said)).toBeTruthy();
    expect(await ctx.page.transport.invoke('secret_get', { key: 'stripe_secret_key' })).toBe(STRIPE_TEST_KEY);

    cleanup();
    await show();
    expect(await screen.findByText(said)).toBeTruthy();
  });

  it('switches off the links a removed key made, and says which it could not', async () => {
    await liveLinkStripeWontSwitchOff();

    fireEvent.click(await screen.findByRole('button', { name: 'Remove' }));
    expect(
      await screen.findByText(
        "Couldn't switch off 1 pay link made with your earlier Stripe key, so it can still be paid. " +
          "VISTREL keeps that key in your keyring and tries again at every payment check until it's off.",
      ),
    ).toBeTruthy();
    expect(stripe.stripe.requests.map((r) => [r.method, r.path, r.authorization])).toEqual([
      ['POST', '/payment_links/plink_live', `Bearer ${STRIPE_LIVE_KEY}`],
    ]);
    expect(await ctx.page.transport.invoke('secret_get', { key: 'stripe_secret_key' })).toBeNull();
    await waitFor(() => expect(button('Test Stripe').disabled).toBe(true));
  });
});

describe('client pages', () => {
  it('is offered only with hosting, and installs the server scripts with the unsaved folder', async () => {
    await show({ ...CLIENT_SITE_READY, sftpHost: '' });
    expect(button('Set up client pages').disabled).toBe(true);
    cleanup();

    await show(CLIENT_SITE_READY);
    expect(screen.getByText(/^blank uses domains\/mysite\.com\/public_html\/clients/)).toBeTruthy();
    expect(screen.getByText(/^blank uses https:\/\/mysite\.com\/clients/)).toBeTruthy();
    fireEvent.change(field('textbox', /^Folder on the server/), { target: { value: 'public_html/studio' } });
    fireEvent.click(button('Set up client pages'));

    expect(await toast()).toBe('Client pages are set up on your host.');
    expect(published).toEqual([
      ['_studio/logger.php', '_studio/c.php', '_studio/.htaccess', '_studio/index.html', 'robots.txt', '.htaccess', 'index.html'],
    ]);
    expect((await stored()).studioBasePath).toBe('public_html/studio');
  });

  it('refuses to set up pages with no address for them', async () => {
    // Snapshots at the site root leave no folder beside them to derive.
    await show({ ...CLIENT_SITE_READY, snapshotBaseUrl: 'https://mysite.com/' });
    expect(screen.getAllByText(/^a clients folder next to Snapshots/)).toHaveLength(1);
    fireEvent.click(button('Set up client pages'));
    expect(await errorToast()).toBe('Fill in the public URL of the clients folder first.');
    expect(published).toEqual([]);
    expect(button('Clear all client pages').disabled).toBe(true);
    expect(button('Test Cloudflare').disabled).toBe(true);
  });
});

describe('Cloudflare', () => {
  it('asks for a token before clearing anything', async () => {
    await show(CLIENT_SITE_READY);
    fireEvent.click(button('Clear all client pages'));
    expect(await errorToast()).toBe('Add a Cloudflare token first.');
    expect(cf.cloudflare.requests).toEqual([]);
  });

  it('clears the whole clients folder in the saved zone', async () => {
    await setSecret('cloudflare_api_token', CLOUDFLARE_TOKEN);
    cf.cloudflare.addZone('mysite.com', 'zone-9');
    await show(CLIENT_SITE_READY);
    fireEvent.change(field('textbox', /^Zone ID/), { target: { value: 'zone-9' } });
    fireEvent.click(button('Clear all client pages'));

    expect(await toast()).toBe("Cleared all client pages from Cloudflare's cache.");
    expect(cf.cloudflare.requests.map((r) => [r.method, r.path, r.body])).toEqual([
      ['POST', '/zones/zone-9/purge_cache', { prefixes: ['mysite.com/clients/'] }],
    ]);
  });
});
