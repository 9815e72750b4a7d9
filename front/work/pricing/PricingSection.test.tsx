import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { PricingSection } = await import('./PricingSection');
  render(
    <ToastProvider>
      <PricingSection />
    </ToastProvider>,
  );
  await screen.findByText(/^Right now an hour/);
}

const notice = () => screen.getByText(/^Right now an hour/).textContent;
const number = (name: string) => screen.getByRole('spinbutton', { name: new RegExp(`^${name.replace(/[$%()]/g, '\\$&')}`) });

async function storedRows() {
  const rows = await (await ctx.page.db.db()).select<{ key: string; value: string }>('SELECT key, value FROM settings ORDER BY key');
  return new Map(rows.map((r) => [r.key, r.value]));
}

it('shows the floor the defaults come to', async () => {
  await show();
  expect(notice()).toBe(
    'Right now an hour of your time has to bring in $115. That covers $660 a month in overhead, 30% for tax and $75,000 a year take-home over 1,000 billable hours.',
  );
  expect(screen.getByText('$660 a month, $7,920 a year')).toBeTruthy();
});

it('edits the profile, follows it in the notice and saves only the pricing setting', async () => {
  // A stored profile from before some fields existed: the rest come from the defaults.
  await ctx.page.settings.saveSettings({ pricing: { taxPct: 25, editRatio: { weddings: 3 } } } as never);
  await show();
  expect(notice()).toContain('25% for tax');
  const before = await storedRows();

  fireEvent.change(number('Set aside for tax %'), { target: { value: '40' } });
  fireEvent.click(screen.getByRole('button', { name: 'Remove Camera and lens replacement' }));
  fireEvent.click(screen.getByRole('button', { name: 'Add a cost' }));
  fireEvent.change(screen.getByRole('textbox', { name: 'Cost 8 name' }), { target: { value: 'Studio rent' } });
  fireEvent.change(number('Cost 8 a month'), { target: { value: '500' } });
  // (75,000 / 0.6 + 12 × 910) / 1,000 = 135.92
  expect(notice()).toBe(
    'Right now an hour of your time has to bring in $136. That covers $910 a month in overhead, 40% for tax and $75,000 a year take-home over 1,000 billable hours.',
  );

  fireEvent.click(screen.getByRole('button', { name: 'Gas price plus wear' }));
  expect(screen.queryByRole('spinbutton', { name: /^Rate per mile/ })).toBeNull();
  fireEvent.change(number('mpg'), { target: { value: '25' } });
  fireEvent.change(number('Model and fashion'), { target: { value: '4' } });

  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');

  const after = await storedRows();
  const changed = [...after.keys()].filter((k) => after.get(k) !== before.get(k));
  expect(changed).toEqual(['pricing']);
  const pricing = JSON.parse(after.get('pricing')!);
  expect(pricing).toMatchObject({ taxPct: 40, vehicleMode: 'actual', mpg: 25, takeHomeGoal: 75000 });
  expect(pricing.editRatio).toMatchObject({ fashion: 4, weddings: 3, default: 2 });
  expect(pricing.overhead).toHaveLength(8);
  expect(pricing.overhead[0].name).toBe('Insurance (liability and gear)');
  expect(pricing.overhead.at(-1)).toEqual({ name: 'Studio rent', monthly: 500 });
});
