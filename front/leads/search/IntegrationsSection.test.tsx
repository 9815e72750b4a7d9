import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { PLACES_PATH, useMapStub } from '../../../tests/js/mapStub';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

const ctx = useMapStub();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { IntegrationsSection } = await import('./IntegrationsSection');
  render(
    <ToastProvider>
      <IntegrationsSection />
    </ToastProvider>,
  );
  await screen.findByRole('table');
}

const box = (name: RegExp) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
const statusOf = (source: string) => within(screen.getByRole('row', { name: new RegExp(`^${source}`) })).getAllByRole('cell')[1]!.textContent;
const PLACES = /^Also search Google Places/;

it('the Google key and its test show only while Places is on, and the table follows the box', async () => {
  await ctx.page.settings.saveSettings({ aiProvider: 'gemini' });
  await show();
  expect(statusOf('Gemini API')).toBe('Required (AI Assistance step)');
  expect(statusOf('Google Places API')).toBe('Off');
  expect(screen.queryByLabelText(/Google API key/)).toBeNull();
  expect(screen.queryByRole('button', { name: 'Test Google key' })).toBeNull();
  expect(screen.queryByLabelText(/Hunter key/)).toBeNull();

  fireEvent.click(box(PLACES));
  fireEvent.click(box(/^Use Hunter/));
  expect(statusOf('Google Places API')).toBe('On');
  expect(screen.getByLabelText(/Google API key/)).toBeTruthy();
  expect(screen.getByLabelText(/Hunter key/)).toBeTruthy();
  expect(screen.getByRole('button', { name: 'Test Google key' })).toBeTruthy();
});

it('Test Google key saves the page first and runs one small search with the stored key', async () => {
  await ctx.page.transport.invoke('secret_set', { key: 'google_api_key', value: 'AIza-test' });
  ctx.map.reply(PLACES_PATH, { json: { places: [{ displayName: { text: 'Good Coffee' } }] } });
  await show();
  fireEvent.click(box(PLACES));
  fireEvent.click(screen.getByRole('button', { name: 'Test Google key' }));
  expect(await screen.findByText('Places API is working.')).toBeTruthy();
  expect(ctx.map.requests[0]?.headers['x-goog-api-key']).toBe('AIza-test');
  expect((await ctx.page.settings.loadSettings()).useGooglePlaces).toBe(true);
  // A test is no save: the step is ticked off by Save alone.
  expect((await ctx.page.settings.loadSettings()).setupDone).toEqual({});
});

it('Save writes the boxes and ticks the step off', async () => {
  await show();
  fireEvent.click(box(/^Skip arena tours/));
  fireEvent.click(screen.getAllByRole('button', { name: 'Save' }).at(-1)!);
  await screen.findByText('Saved.');
  await waitFor(async () =>
    expect(await ctx.page.settings.loadSettings()).toMatchObject({ skipBigPromoters: false, setupDone: { integrations: true } }),
  );
});
