import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

async function show(which: 'SetupPage' | 'SettingsPage', settings: Record<string, unknown> = {}) {
  await ctx.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const Screen = (await import(`./${which}`))[which];
  const go = vi.fn();
  render(
    <ToastProvider>
      <Screen go={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { level: 1 });
  return go;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const stepList = () => within(document.querySelector('nav.settings-list') as HTMLElement);
const stepTitle = () => screen.getByRole('heading', { level: 2 }).textContent;

it('the set-up intro names the client steps only while the app shows some', async () => {
  const { setupIntro } = await import('./SetupPage');
  const { CLIENTS_GROUP, SETUP_STEPS } = await import('./setupSteps');
  expect(setupIntro(SETUP_STEPS)).toBe(
    'Steps 1 to 4 are all you need before your first search. The rest can wait. Steps 10 to 15 get you ready to take on clients: proposals, payments, booking and galleries. You can come back here any time from Settings.',
  );
  expect(setupIntro(SETUP_STEPS.filter((s) => s.group !== CLIENTS_GROUP || s.id === 'webform'))).toBe(
    'Steps 1 to 4 are all you need before your first search. The rest can wait. Step 10 gets you ready to take on clients: proposals, payments, booking and galleries. You can come back here any time from Settings.',
  );
  expect(setupIntro(SETUP_STEPS.slice(0, 9))).toBe(
    'Steps 1 to 4 are all you need before your first search. The rest can wait. You can come back here any time from Settings.',
  );
});

it.each([
  { done: {}, main: 'Finish steps 1 to 4', enabled: false, ticks: 0 },
  { done: { claude: true, home: true, sending: true, inbox: true }, main: 'Finish steps 1 to 4', enabled: false, ticks: 4 },
  { done: { claude: true, home: true, sending: true, domain: true }, main: 'Start finding leads', enabled: true, ticks: 4 },
])('with $done done: "$main", $ticks of 15 ticked', async ({ done, main, enabled, ticks }) => {
  await show('SetupPage', { setupDone: done });
  expect(button(main).disabled).toBe(!enabled);
  expect(Number(screen.getByRole('progressbar', { name: 'Set-up progress' }).getAttribute('aria-valuenow'))).toBeCloseTo(
    (ticks / 15) * 100,
  );
  expect(stepList().queryAllByText('✓')).toHaveLength(ticks);
  expect(stepList().getAllByRole('button')).toHaveLength(15);
});

it('walks the steps: Back and forward at the ends, Skip for now on an optional step until it is done', async () => {
  await show('SetupPage');
  expect(stepTitle()).toBe('1. AI Assistance');
  expect(button('Back').disabled).toBe(true);
  expect(button('Next').disabled).toBe(false);
  // The guide box starts open here.
  expect((screen.getByText('How to set this up').closest('details') as HTMLDetailsElement).open).toBe(true);

  fireEvent.click(stepList().getByRole('button', { name: /Replies inbox · optional/ }));
  expect(stepTitle()).toBe('5. Replies inbox');
  fireEvent.click(button('Skip for now'));
  expect(stepTitle()).toBe('6. Your voice');
  await ctx.page.settings.markStep('voice');
  await waitFor(() => expect(button('Next')).toBeTruthy());

  fireEvent.click(stepList().getByRole('button', { name: /Website form · optional/ }));
  expect(stepTitle()).toBe('14. Website form');
  fireEvent.click(button('Skip for now'));
  expect(stepTitle()).toBe('15. Backups');
  expect(button('Skip for now').disabled).toBe(true);
});

it('"Start finding leads" remembers the set-up was left and opens Today', async () => {
  const go = await show('SetupPage', { setupDone: { claude: true, home: true, sending: true, domain: true } });
  fireEvent.click(button('Start finding leads'));
  await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'dashboard' }));
  expect((await ctx.page.settings.loadSettings()).setupDismissed).toBe(true);
});

it('Settings lists the pages by group, opens each with its guide closed, and runs the set-up again', async () => {
  const go = await show('SettingsPage', { setupDismissed: true });
  const list = document.querySelector('nav.settings-list') as HTMLElement;
  expect([...list.querySelectorAll('h3, button')].map((e) => e.textContent)).toEqual([
    'The basics', 'AI Assistance', 'Home and area', 'Hosting', 'Integrations', 'Digest and schedules', 'Backups',
    'Sync computers', 'Notifications', 'Theme',
    'Finding leads', 'Industries and signals', 'Scoring weights',
    'Pitching', 'Your voice', 'Sending', 'Email design', 'Inbox', 'Domain health', 'Newsletter', 'Do-not-contact',
    'Clients and jobs', 'Business and payments', 'Website form', 'Services and pricing', 'Pricing profile', 'Contracts',
    'Scheduling', 'Galleries', 'Client emails',
  ]);
  expect(screen.getByText(/^Keys live in your keyring\. Everything else stays in a local database on this computer\.$/)).toBeTruthy();
  expect(stepTitle()).toBe('AI Assistance');
  fireEvent.click(within(list).getByRole('button', { name: 'Do-not-contact' }));
  expect(stepTitle()).toBe('Do-not-contact');
  expect((screen.getByText('How to set this up').closest('details') as HTMLDetailsElement).open).toBe(false);

  fireEvent.click(button('Run setup guide again'));
  await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'setup' }));
  expect((await ctx.page.settings.loadSettings()).setupDismissed).toBe(false);
});
