import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { NEWSLETTER_KEYS, newsletterReachable, useNewsletterStub } from '../../tests/js/newsletterStub';
import { usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';

vi.mock('../core/settings/config', async (original) =>
  (await import('../../tests/js/newsletterStub')).onNewsletterStub(await original<typeof import('../core/settings/config')>()),
);

const stub = useNewsletterStub();
const secrets = new Map<string, string>();
const ctx = usePage(() => ({ secrets, reachable: newsletterReachable() }));

beforeEach(() => secrets.clear());
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { NewsletterSection } = await import('./NewsletterSection');
  render(
    <ToastProvider>
      <NewsletterSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('combobox', { name: /^Newsletter service/ })) as HTMLSelectElement;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = (label: RegExp) => screen.getByRole('textbox', { name: label }) as HTMLInputElement;

it('lists the services with the default marked, and a service change clears its list id and last sync', async () => {
  await ctx.page.settings.saveSettings({
    newsletterListId: 'abc123',
    newsletterLastSync: '2026-03-07T15:04:00.000Z',
    timezone: 'America/Chicago',
  });
  const service = await show();
  expect([...service.options].map((o) => o.textContent)).toEqual([
    'EmailOctopus (default)',
    'Mailchimp',
    'Kit',
    'MailerLite',
    'Flodesk',
  ]);
  expect(field(/^List ID/).value).toBe('abc123');
  expect(screen.getByText('Last synced Mar 7, 2026, 9:04 AM.')).toBeTruthy();

  fireEvent.change(service, { target: { value: 'mailchimp' } });
  expect(field(/^Audience ID/).value).toBe('');
  expect(screen.queryByText(/^Last synced/)).toBeNull();
  expect(screen.getByLabelText(/^Mailchimp API key/)).toBeTruthy();
  expect(screen.getByText(/audience ID is in the audience's settings/)).toBeTruthy();

  // The key field has its own Save; the page's comes last.
  fireEvent.click(screen.getAllByRole('button', { name: 'Save' }).at(-1)!);
  await screen.findByText('Saved.');
  expect(await ctx.page.settings.loadSettings()).toMatchObject({
    newsletterProvider: 'mailchimp',
    newsletterListId: '',
    newsletterLastSync: '',
  });
});

it('keeps the key under the chosen service’s own entry', async () => {
  const service = await show();
  fireEvent.change(service, { target: { value: 'kit' } });
  fireEvent.change(screen.getByLabelText(/^Kit API key/), { target: { value: '  kit_v4_key ' } });
  fireEvent.click(screen.getAllByRole('button', { name: 'Save' })[0]!);
  await screen.findByText(/^Saved to your/);
  expect([...secrets]).toEqual([['kit_api_key', 'kit_v4_key']]);
});

it('tests the connection with what is on screen and shows the answer or the failure', async () => {
  secrets.set('mailchimp_api_key', NEWSLETTER_KEYS.mailchimp);
  const service = await show();
  fireEvent.change(service, { target: { value: 'mailchimp' } });
  fireEvent.click(button('Test connection'));
  expect((await screen.findByRole('alert')).textContent).toBe('Add the Audience ID first.');

  fireEvent.change(field(/^Audience ID/), { target: { value: 'a1b2' } });
  await waitFor(() => expect(button('Test connection').disabled).toBe(false));
  fireEvent.click(button('Test connection'));
  await screen.findByText('Connected to Mailchimp audience "Studio friends".');
  expect(stub.newsletter.requests.map((r) => [r.dc, r.path])).toEqual([['us21', '/lists/a1b2']]);
  expect((await ctx.page.settings.loadSettings()).newsletterListId).toBe('a1b2');
});

it('Sync now waits for a form link, asks for the key, then names the leads that joined', async () => {
  await insertRow(await ctx.page.db.db(), 'leads', {
    id: 'rosa',
    name: 'Rosa Bakery',
    email: 'owner@rosa.com',
    created_at: '2026-01-01T00:00:00.000Z',
    updated_at: '2026-01-01T00:00:00.000Z',
  });
  const service = await show();
  fireEvent.change(service, { target: { value: 'flodesk' } });
  expect(button('Sync now').disabled).toBe(true);
  fireEvent.change(field(/^Hosted form link/), { target: { value: 'https://view.flodesk.com/pages/x' } });
  expect(button('Sync now').disabled).toBe(false);

  fireEvent.click(button('Sync now'));
  expect((await screen.findByRole('alert')).textContent).toBe('Add your Flodesk API key first.');
  expect(stub.newsletter.requests).toEqual([]);

  secrets.set('flodesk_api_key', NEWSLETTER_KEYS.flodesk);
  await waitFor(() => expect(button('Sync now').disabled).toBe(false));
  fireEvent.click(button('Sync now'));
  await screen.findByText('Synced. No leads have joined yet.');

  stub.newsletter.people.push({ email: 'owner@rosa.com', joinedAt: new Date().toISOString() });
  await waitFor(() => expect(button('Sync now').disabled).toBe(false));
  fireEvent.click(button('Sync now'));
  await screen.findByText('Rosa Bakery joined your list.');
  expect((await ctx.page.settings.loadSettings()).newsletterFormUrl).toBe('https://view.flodesk.com/pages/x');
});
