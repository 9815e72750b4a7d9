import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useAiStub } from '../../../tests/js/aiStub';
import { MIRROR_PATHS, overpassAnswer, useMapServer } from '../../../tests/js/mapStub';
import { insertRow } from '../../../tests/js/rows';
import { searchInput } from '../../../tests/js/searchInput';
import type { SettingsPatch } from '../../core/settings/settings';
import { KM_TO_MILES } from '../shared/geocode';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onAiAndMapStubs(await original<object>()));

const current = useAiStub();
const server = useMapServer();
afterEach(cleanup);

async function show(settings: SettingsPatch = {}) {
  await current.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../../core/ui/toast');
  const { FindPage } = await import('./FindPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <FindPage go={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'What to look for' });
  return go;
}

const box = (name: RegExp | string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

it('with only the map filters and no signal kind chosen, signals are not listed in the form defaults', async () => {
  await show({ signals: ['few-reviews', 'no-website'] });
  const signals = screen.getByRole('heading', { name: 'Signals' }).parentElement as HTMLElement;
  const checked = within(signals)
    .getAllByRole('checkbox')
    .filter((b) => (b as HTMLInputElement).checked);
  expect(checked).toHaveLength(0);
  expect(box(/^New business filings and licenses · free, select states and cities$/).checked).toBe(false);
  // The map filters start off, and the Google one is offered only with the places service on.
  expect(box('Only businesses with no website').checked).toBe(false);
  expect(screen.queryByRole('checkbox', { name: 'Only Google results with under 10 reviews' })).toBeNull();
  expect(screen.getByText('Map search is free.')).toBeTruthy();
});

it('starts from the settings: their categories and signals, home as the area hint', async () => {
  await show({ industries: ['venues'], signals: ['opening', 'no-website'], homeLabel: 'Springfield, PA, USA', useGooglePlaces: true });
  expect(box(/^Event and wedding venues/).checked).toBe(true);
  expect(box(/^Restaurants, cafes and bars/).checked).toBe(false);
  expect(box(/^Grand opening or coming soon/).checked).toBe(true);
  expect(box('Only Google results with under 10 reviews').checked).toBe(false);
  expect((screen.getByLabelText('Area') as HTMLInputElement).placeholder).toBe('Springfield, PA');
  expect(screen.getByText('Map search is free. 1 signal search, about 5¢ of Claude usage.')).toBeTruthy();
});

it('with no event kind chosen and no custom kind, the event warning shows', async () => {
  await show({ industries: ['restaurants'] });
  const warning = 'Nothing picked has events yet. Pick one marked "events", type your own below, or paste a calendar page.';
  expect(screen.queryByText(warning)).toBeNull();
  fireEvent.click(box('Upcoming events (the organizer gets the pitch)'));
  expect(screen.getByText(warning)).toBeTruthy();
  expect(screen.getByRole('heading', { name: 'Upcoming events' })).toBeTruthy();
  fireEvent.click(box(/^Festivals and fairs · events$/));
  expect(screen.queryByText(warning)).toBeNull();
  // Only events picked, businesses still wanted.
  fireEvent.click(box(/^Restaurants, cafes and bars · places$/));
  expect(screen.getByText('Nothing picked has businesses to search; only the event listings will run.')).toBeTruthy();
  expect(screen.getByText(/^1 event search, about 5¢ of Claude usage\. Eventbrite listings and venue calendars are free\./)).toBeTruthy();
});

it('genre buttons add what a genre brings and take it back', async () => {
  await show({ industries: [] });
  const concerts = screen.getByRole('button', { name: 'Live concerts and music' });
  fireEvent.click(concerts);
  expect(concerts.getAttribute('aria-pressed')).toBe('true');
  expect(box(/^Music: venues, concerts and festivals · places \+ events$/).checked).toBe(true);
  expect(screen.getByRole('button', { name: 'Remove record label' })).toBeTruthy();
  fireEvent.click(concerts);
  expect(box(/^Music: venues, concerts and festivals/).checked).toBe(false);
  expect(screen.queryByRole('button', { name: 'Remove record label' })).toBeNull();
});

it('holds a typed radius of 400 at 150 miles and saves the search under its area', async () => {
  await show();
  const radius = screen.getByLabelText('Radius (miles)') as HTMLInputElement;
  expect(radius.value).toBe('30');
  fireEvent.change(radius, { target: { value: '400' } });
  fireEvent.blur(radius);
  expect(radius.value).toBe('150');

  fireEvent.click(screen.getByRole('button', { name: 'Save this search' }));
  expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Near home');
  fireEvent.click(screen.getByRole('button', { name: 'Save this search' }));
  fireEvent.change(screen.getByLabelText('Area'), { target: { value: 'Denver, CO' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save this search' }));
  expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Denver, CO');
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  expect(await screen.findByText('Saved. Pick a schedule for it under Saved searches.')).toBeTruthy();
  expect(await screen.findByText(/· Denver, CO · 150 miles$/)).toBeTruthy();

  const { listSavedSearches } = await import('./savedSearches');
  const [saved] = await listSavedSearches();
  expect(saved?.name).toBe('Denver, CO');
  expect(saved?.input.radiusKm).toBeCloseTo(150 / KM_TO_MILES, 6);

  // Empty counts as 30.
  fireEvent.change(radius, { target: { value: '' } });
  fireEvent.blur(radius);
  expect(radius.value).toBe('30');
});

it('lists saved searches with their schedule, last note, loading and deleting', async () => {
  const { saveSearch } = await import('./savedSearches');
  const id = await saveSearch('Weekly venues', searchInput({ area: 'Boise, ID', categories: ['venues'] }));
  const db = await current.page.db.db();
  await db.execute('UPDATE searches SET last_note = $1 WHERE id = $2', ['Failed: Open map data is busy.', id]);
  await show({ scheduleHour: 7 });

  const row = (await screen.findByText('Weekly venues')).closest('li') as HTMLElement;
  expect(within(row).getByText('businesses: Event and wedding venues · Boise, ID · 19 miles')).toBeTruthy();
  expect(within(row).getByText('Not run yet')).toBeTruthy();
  expect(within(row).getByText('Failed: Open map data is busy.').className).toContain('error');

  fireEvent.change(within(row).getByRole('combobox', { name: 'Schedule of Weekly venues' }), { target: { value: 'weekly-1' } });
  await waitFor(() => expect(within(row).getByText(/^Not run yet · next Mon 7 AM$/)).toBeTruthy());
  fireEvent.click(within(row).getByRole('checkbox', { name: 'Audit new leads at half price' }));
  await waitFor(() => expect((within(row).getByRole('checkbox', { name: 'Audit new leads at half price' }) as HTMLInputElement).checked).toBe(true));

  fireEvent.click(within(row).getByRole('button', { name: 'Load into the form' }));
  expect((screen.getByLabelText('Area') as HTMLInputElement).value).toBe('Boise, ID');
  expect(box(/^Event and wedding venues/).checked).toBe(true);

  fireEvent.click(within(row).getByRole('button', { name: 'Delete' }));
  fireEvent.click(within(row).getByRole('button', { name: 'Click again to delete' }));
  await waitFor(() => expect(screen.queryByText('Weekly venues')).toBeNull());
  expect(document.activeElement?.textContent).toBe('Find leads');
});

it('shows a search that stopped, and clears it', async () => {
  // No home and no area: the search stops at once.
  await show({ industries: ['restaurants'] });
  fireEvent.click(screen.getByRole('button', { name: 'Search' }));
  expect(await screen.findByText('The search stopped')).toBeTruthy();
  expect(screen.getByText('Set a home location in Settings, or type an area to search.')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
  expect(screen.queryByText('The search stopped')).toBeNull();
  expect(document.activeElement?.textContent).toBe('Find leads');
});

it('reads the saved searches again once a sync pass brought changes', async () => {
  const { saveSearch } = await import('./savedSearches');
  const id = await saveSearch('Weekly venues', searchInput({ area: 'Boise, ID', categories: ['venues'] }));
  await show();
  await screen.findByText('Weekly venues');
  // Another computer renamed this one and saved one more; the pass writes them, then tells the screens.
  const db = await current.page.db.db();
  await db.execute("UPDATE searches SET name = 'Venues, Boise' WHERE id = $1", [id]);
  await saveSearch('Cafes', searchInput({ area: 'Denver, CO', categories: ['restaurants'] }));
  window.dispatchEvent(new Event(current.page.db.COUNTS_EVENT));
  expect(await screen.findByText('Venues, Boise', undefined, { timeout: 3000 })).toBeTruthy();
  expect(screen.getByText('Cafes')).toBeTruthy();
});

it('"Audit at half price" leaves out the leads "Audit new leads now" is still auditing', async () => {
  const place = (id: number, name: string) => ({ type: 'node', id, lat: 40.01, lon: -75.01, tags: { name, amenity: 'restaurant' } });
  server.map.reply(MIRROR_PATHS[0]!, { json: overpassAnswer([place(1, 'Corner Diner'), place(2, 'Side Bistro')]) });
  await show({ homeLat: 40, homeLng: -75, homeLabel: 'Springfield, PA', industries: ['restaurants'] });
  fireEvent.click(screen.getByRole('button', { name: 'Search' }));
  expect(await screen.findByText('Search finished', undefined, { timeout: 5000 })).toBeTruthy();
  // Both audits wait on the AI (looking for each diner's website) until the test lets them go.
  await current.storeClaudeKey();
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  current.ai.reply('/v1/messages', { until: held }, { until: held });
  const asked = () => current.ai.requests.filter((r) => r.path.startsWith('/v1/messages')).map((r) => r.path);

  fireEvent.click(screen.getByRole('button', { name: 'Audit new leads now' }));
  await waitFor(() => expect(asked()).toContain('/v1/messages'));
  fireEvent.click(screen.getByRole('button', { name: 'Audit at half price' }));
  expect(await screen.findByText('No new leads to audit.')).toBeTruthy();
  expect(asked().filter((p) => p !== '/v1/messages')).toEqual([]);
  release();
  expect(await screen.findByText('Audits finished', undefined, { timeout: 10_000 })).toBeTruthy();
});

it('"Audit new leads now" audits this search\'s new leads, never one waiting in a half-price batch', async () => {
  const db = await current.page.db.db();
  const AT = '2026-01-01T00:00:00.000Z';
  await insertRow(db, 'leads', { id: 'older', name: 'Older Cafe', status: 'new', created_at: AT, updated_at: AT });
  const place = (id: number, name: string) => ({ type: 'node', id, lat: 40.01, lon: -75.01, tags: { name, amenity: 'restaurant' } });
  server.map.reply(MIRROR_PATHS[0]!, { json: overpassAnswer([place(1, 'Corner Diner'), place(2, 'Side Bistro')]) });
  await show({ homeLat: 40, homeLng: -75, homeLabel: 'Springfield, PA', industries: ['restaurants'] });
  fireEvent.click(screen.getByRole('button', { name: 'Search' }));
  expect(await screen.findByText('Search finished', undefined, { timeout: 5000 })).toBeTruthy();
  // One of its leads went to a half-price batch meanwhile, from the Leads screen.
  const [side] = await db.select<{ id: string }>("SELECT id FROM leads WHERE name = 'Side Bistro'");
  await insertRow(db, 'batch_jobs', { id: 'msgbatch_1', kind: 'audit', created_at: AT, total: 1, status: 'in_progress' });
  await insertRow(db, 'batch_items', { id: 'item1', batch_id: 'msgbatch_1', lead_id: side!.id, facts: '{}', emails: '[]' });

  fireEvent.click(screen.getByRole('button', { name: 'Audit new leads now' }));
  expect(await screen.findByText('Audits finished', undefined, { timeout: 5000 })).toBeTruthy();
  // Not even handed to the audits, to be refused there.
  expect(screen.queryByText(/Side Bistro/)).toBeNull();
  const statuses = await db.select<{ name: string; status: string }>('SELECT name, status FROM leads ORDER BY name');
  expect(statuses).toEqual([
    { name: 'Corner Diner', status: 'audited' },
    { name: 'Older Cafe', status: 'new' },
    { name: 'Side Bistro', status: 'new' },
  ]);
  fireEvent.click(screen.getByRole('button', { name: 'Audit at half price' }));
  expect(await screen.findByText('No new leads to audit.')).toBeTruthy();
});
