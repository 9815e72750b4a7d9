import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ScoringSection } = await import('./ScoringSection');
  render(
    <ToastProvider>
      <ScoringSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('spinbutton', { name: /Keep leads that score at least/ })) as HTMLInputElement;
}

async function saveAndLoad() {
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');
  return ctx.page.settings.loadSettings();
}

it.each([
  { typed: '97', stored: 95 },
  { typed: 'x', stored: 0 },
  { typed: '', stored: 0 },
  { typed: '-5', stored: 0 },
  { typed: '35', stored: 35 },
])('keeps the minimum score typed as "$typed" at $stored', async ({ typed, stored }) => {
  await ctx.page.settings.saveSettings({ minLeadScore: 50 });
  const field = await show();
  fireEvent.change(field, { target: { value: typed } });
  expect((await saveAndLoad()).minLeadScore).toBe(stored);
});

it('shows a tuned weight above 2 as it is and keeps it unless its slider moves', async () => {
  await ctx.page.settings.saveSettings({ weightGap: 2.6, weightStage: 1, weightDistance: 0.5 });
  const field = await show();
  expect(screen.getByText('× 2.6')).toBeTruthy();
  expect(screen.getByText('× 0.5')).toBeTruthy();

  fireEvent.change(screen.getByRole('slider', { name: /Stage/ }), { target: { value: '1.3' } });
  fireEvent.change(field, { target: { value: '20' } });
  expect(await saveAndLoad()).toMatchObject({ weightGap: 2.6, weightStage: 1.3, weightDistance: 0.5, minLeadScore: 20 });
  expect(screen.getByText('× 2.6')).toBeTruthy();

  fireEvent.change(screen.getByRole('slider', { name: /Gap size/ }), { target: { value: '1.8' } });
  expect((await saveAndLoad()).weightGap).toBe(1.8);
});

it('tells what a minimum would have closed among the reviewed leads', async () => {
  const { upsertFromPlace, updateLead } = await import('./store');
  const audit = { summary: 'Read.' };
  const leads: [string, Record<string, unknown>][] = [
    ['Low pitched', { audit, score: 20, sentAt: '2026-03-01T10:00:00Z', status: 'closed' }],
    ['Low replied', { audit, score: 30, status: 'replied' }],
    ['Low new', { audit, score: 35 }],
    ['High', { audit, score: 80 }],
    ['Not reviewed', { score: 5 }],
  ];
  for (const [name, patch] of leads) {
    const { lead } = await upsertFromPlace({ id: `g:${name}`, displayName: { text: name } });
    await updateLead(lead!.id, patch);
  }
  const field = await show();
  // No line while the minimum is 0.
  expect(screen.queryByText(/reviewed leads would have been closed/)).toBeNull();

  fireEvent.change(field, { target: { value: '40' } });
  expect(
    await screen.findByText(
      'At 40, 3 of your 4 reviewed leads would have been closed, including 2 you pitched. It only applies to new reviews from here on.',
    ),
  ).toBeTruthy();
  fireEvent.change(field, { target: { value: '25' } });
  await waitFor(() =>
    expect(
      screen.getByText(
        'At 25, 1 of your 4 reviewed leads would have been closed, including 1 you pitched. It only applies to new reviews from here on.',
      ),
    ).toBeTruthy(),
  );
  fireEvent.change(field, { target: { value: '10' } });
  expect(
    screen.getByText('At 10, 0 of your 4 reviewed leads would have been closed. It only applies to new reviews from here on.'),
  ).toBeTruthy();
  expect(screen.getByText('New weights apply the next time a lead is audited.')).toBeTruthy();
});
