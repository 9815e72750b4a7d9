import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';

// One signal whose source is not wired in yet.
vi.mock('./catalogs', async (original) => {
  const real = await original<typeof import('./catalogs')>();
  return { ...real, SIGNALS: [...real.SIGNALS, { id: 'permits', label: 'Building permits', kind: 'later', cost: 'free' }] };
});

const ctx = usePage();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../ui/toast');
  const { TargetsSection } = await import('./TargetsSection');
  render(
    <ToastProvider>
      <TargetsSection />
    </ToastProvider>,
  );
  await screen.findByRole('checkbox', { name: 'Restaurants, cafes and bars' });
}

const box = (name: RegExp | string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

it('saves the picks and ticks off the step', async () => {
  await ctx.page.settings.saveSettings({ industries: ['restaurants'], signals: ['no-website', 'permits'] });
  await show();
  expect(box(/^No website · free$/).checked).toBe(true);
  expect(box('Building permits · coming later').disabled).toBe(true);
  expect(box('Building permits · coming later').checked).toBe(false);

  fireEvent.click(box('Restaurants, cafes and bars'));
  fireEvent.click(box('Event and wedding venues'));
  fireEvent.click(box(/^Ownership change · about 5¢ a search$/));
  fireEvent.change(screen.getByRole('combobox', { name: 'Results per signal search' }), { target: { value: '20' } });
  fireEvent.change(screen.getByRole('combobox', { name: 'Trademark lookback' }), { target: { value: '30' } });
  const custom = screen.getAllByRole('textbox')[0]!;
  fireEvent.change(custom, { target: { value: '  climbing gyms ' } });
  fireEvent.keyDown(custom, { key: 'Enter' });

  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');
  expect(await ctx.page.settings.loadSettings()).toMatchObject({
    industries: ['venues'],
    signals: ['no-website', 'permits', 'ownership'],
    signalMaxPerSearch: 20,
    usptoLookbackDays: 30,
    customIndustries: ['climbing gyms'],
    setupDone: { targets: true },
  });
});
