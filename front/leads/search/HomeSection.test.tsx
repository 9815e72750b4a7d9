import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { GEOCODER_PATH, nominatimResult, useMapStub } from '../../../tests/js/mapStub';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

const ctx = useMapStub();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { HomeSection } = await import('./HomeSection');
  render(
    <ToastProvider>
      <HomeSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('textbox', { name: /Home town or ZIP/ })) as HTMLInputElement;
}

const radius = () => screen.getByRole('spinbutton', { name: /Local radius \(miles\)/ }) as HTMLInputElement;
const findButton = () => screen.getByRole('button', { name: 'Find' }) as HTMLButtonElement;

it('Find stores the found home, ticks the step off and clears the field', async () => {
  ctx.map.reply(GEOCODER_PATH, { json: [nominatimResult()] });
  const field = await show();
  expect(findButton().disabled).toBe(true);
  fireEvent.change(field, { target: { value: 'Philadelphia' } });
  fireEvent.keyDown(field, { key: 'Enter' });

  expect(await screen.findByText('Home set to Philadelphia, Philadelphia County, Pennsylvania')).toBeTruthy();
  expect(field.value).toBe('');
  expect(screen.getByText('Current: Philadelphia, Philadelphia County, Pennsylvania')).toBeTruthy();
  expect(await ctx.page.settings.loadSettings()).toMatchObject({
    homeLabel: 'Philadelphia, Philadelphia County, Pennsylvania',
    homeLat: 39.9527237,
    homeLng: -75.1635262,
    homeState: 'PA',
    setupDone: { home: true },
  });
});

it('a place the geocoder does not know keeps the text and the step open', async () => {
  const field = await show();
  fireEvent.change(field, { target: { value: 'Nowhere' } });
  fireEvent.click(findButton());
  expect((await screen.findByRole('alert')).textContent).toBe(
    "Couldn't find that place in the US. Try a city and state, or a ZIP.",
  );
  expect(field.value).toBe('Nowhere');
  expect((await ctx.page.settings.loadSettings()).setupDone).toEqual({});
});

it('shows the default 40 km as 25 miles', async () => {
  await show();
  expect(radius().value).toBe('25');
});

it.each([
  { name: '25 miles', typed: '25', km: 40.2336, shown: '25' },
  { name: 'empty, as 25 miles', typed: '', km: 40.2336, shown: '25' },
  { name: 'above 120', typed: '300', km: 120 / 0.621371, shown: '120' },
  { name: 'zero, as 1 mile', typed: '0', km: 1 / 0.621371, shown: '1' },
])('a radius typed as $name is stored in km', async ({ typed, km, shown }) => {
  await ctx.page.settings.saveSettings({ radiusKm: 80 });
  await show();
  fireEvent.change(radius(), { target: { value: typed } });
  fireEvent.blur(radius());
  expect(radius().value).toBe(shown);
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');
  await waitFor(async () => expect((await ctx.page.settings.loadSettings()).radiusKm).toBeCloseTo(km, 4));
});
