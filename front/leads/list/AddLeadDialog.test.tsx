import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, expect, it, vi } from 'vitest';
import { type LinkSites, startLinkSites } from '../../../tests/js/linkSites';
import { usePage } from '../../../tests/js/page';

let sites: LinkSites;
beforeAll(async () => {
  sites = await startLinkSites();
});
afterAll(() => sites.close());

usePage(() => ({ reachable: [`127.0.0.1:${sites.port}`] }));
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { AddLeadDialog } = await import('./AddLeadDialog');
  const onSaved = vi.fn();
  const onClose = vi.fn();
  render(
    <ToastProvider>
      <AddLeadDialog open onClose={onClose} onSaved={onSaved} />
    </ToastProvider>,
  );
  return { onSaved, onClose };
}

const input = (label: RegExp | string) => screen.getByLabelText(label) as HTMLInputElement;
const linkBox = () => input(/Paste a link/);
const paste = (text: string) => fireEvent.paste(linkBox(), { clipboardData: { getData: () => text } });

it('reads a pasted link at once and says what it filled', async () => {
  await show();
  paste(`  ${sites.site('og-only.html')} `);
  expect(screen.getByRole('button', { name: 'Reading…' })).toBeTruthy();
  await screen.findByText('Filled 6 fields from the page itself. Check them before saving.');
  expect(input('Business or person').value).toBe('Fern & Fig Studio');
  expect(input('Email').value).toBe('hello@fernfig.com');
  expect(input('Website').value).toBe(sites.site());
  expect(input('Instagram').value).toBe('https://www.instagram.com/fernfigstudio');
  expect((screen.getByLabelText('Notes') as HTMLTextAreaElement).value).toBe(
    `Portrait studio in Portland.\nFrom ${sites.site('og-only.html')}`,
  );
  expect(screen.getByRole('button', { name: 'Fill in' })).toBeTruthy();
});

it('leaves pasted text that is no link to the box', async () => {
  await show();
  paste('Fern and Fig');
  expect(screen.queryByRole('button', { name: 'Reading…' })).toBeNull();
});

it('keeps the kind of a form whose name is typed, even for an event page', async () => {
  await show();
  fireEvent.change(input('Business or person'), { target: { value: 'Harbor Arts Council' } });
  fireEvent.change(linkBox(), { target: { value: sites.site('event.html') } });
  fireEvent.keyDown(linkBox(), { key: 'Enter' });
  await screen.findByText(/^Filled \d+ fields from the page's event details and the page itself\./);
  expect(input('Business or person').value).toBe('Harbor Arts Council');
  expect(screen.queryByLabelText('Date')).toBeNull();
  expect(screen.getByRole('button', { name: 'Business or person' }).getAttribute('aria-pressed')).toBe('true');
});

it('takes an event page as an event in an untouched form', async () => {
  await show();
  paste(sites.site('event-own-site.html'));
  await screen.findByText(/^Filled \d+ fields from the page's event details/);
  expect(input('Event name').value).toBe('Harbor Lights Night');
  expect(input('Date').value).toBe('2027-06-12');
  expect(input('Venue').value).toBe('Pier 9');
  expect(input(/Organizer/).value).toBe('Harbor Arts Council');
});

it('saves into an existing lead, says so, and opens it', async () => {
  const store = await import('../store/store');
  const { lead: existing } = await store.upsertFromPlace({ id: 'g1', displayName: { text: 'Oak Room' }, websiteUri: 'https://oakroom.com/' });
  const { onSaved } = await show();
  const save = screen.getByRole('button', { name: 'Save and open' }) as HTMLButtonElement;
  expect(save.disabled).toBe(true);
  fireEvent.change(input('Business or person'), { target: { value: 'Oak Room Bar' } });
  fireEvent.change(input('Website'), { target: { value: 'oakroom.com' } });
  fireEvent.change(input('Email'), { target: { value: 'bookings@oakroom.com' } });
  fireEvent.click(save);
  await screen.findByText('Oak Room was already saved, so I added what was new to it.');
  expect(onSaved).toHaveBeenCalledWith(existing?.id);
  expect((await store.getLead(existing?.id ?? ''))?.email).toBe('bookings@oakroom.com');
});

it('shows a refusal from the save', async () => {
  await show();
  fireEvent.click(screen.getByRole('button', { name: 'Event' }));
  fireEvent.change(input('Event name'), { target: { value: 'Harbor Lights Night' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save and open' }));
  await screen.findByText("Add the event's date.");
  expect(screen.getByText('With a website or Instagram, you can run the photo audit from the lead page like any other lead.')).toBeTruthy();
});
