import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';
import { searchInput } from '../../tests/js/searchInput';

const ctx = usePage();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../core/toast');
  const { AutomationSection } = await import('./AutomationSection');
  render(
    <ToastProvider>
      <AutomationSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('combobox', { name: /Run scheduled searches at/ })) as HTMLSelectElement;
}

it('Save stores the hour and moves each scheduled search to it', async () => {
  const { saveSearch, updateSavedSearch, listSavedSearches } = await import('./savedSearches');
  const daily = await saveSearch('Cafes', searchInput());
  await updateSavedSearch(daily, { schedule: 'daily' });
  await saveSearch('Unscheduled', searchInput());

  const picker = await show();
  expect([picker.value, picker.options.length]).toEqual(['7', 24]);
  fireEvent.change(picker, { target: { value: '22' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');
  expect((await ctx.page.settings.loadSettings()).scheduleHour).toBe(22);
  await waitFor(async () => {
    const next = Object.fromEntries((await listSavedSearches()).map((s) => [s.name, s.nextRunAt]));
    expect(new Date(next.Cafes!).getHours()).toBe(22);
    expect(next.Unscheduled).toBeNull();
  });
});
