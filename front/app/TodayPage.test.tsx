import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';

const current = usePage();
afterEach(cleanup);

const NOW = Date.now();
const ago = (days: number) => new Date(NOW - days * 86_400_000).toISOString();

async function rows(table: string, list: Record<string, unknown>[]): Promise<void> {
  const db = await current.page.db.db();
  for (const row of list) await insertRow(db, table, row);
}

const lead = (id: string, name: string, status: string, score: number, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  status,
  score,
  audit: status === 'new' ? null : '{"findings":[]}',
  industry: 'Restaurants',
  address: '12 Main St, SPRINGFIELD, PA 19064, USA',
  created_at: ago(3),
  updated_at: ago(3),
  ...extra,
});

// A working week: pitchable leads around a new and a sent one, two drafts waiting, three sends
// (two today), spend this month and last, and one Snapshot read this week.
async function week(): Promise<void> {
  await current.page.settings.saveSettings({
    homeLabel: 'Springfield, PA, USA',
    dailySendCap: 20,
    claudeMonthlyCapUsd: 40,
    aiProvider: 'openai',
  });
  await rows('leads', [
    lead('sent', 'Already Pitched', 'sent', 99, { snapshot_slug: 'slug-sent' }),
    lead('new1', 'Fresh Find', 'new', 95),
    lead('new2', 'Another Find', 'new', 10),
    lead('a90', '<b>Bold & Co</b>', 'audited', 90),
    lead('a80', 'Harbor Cafe', 'drafted', 80),
    lead('a70', 'Mill Bakery', 'audited', 70, { address: '' }),
    lead('a60', 'Rose Inn', 'audited', 60),
    lead('a50', 'Sun Studio', 'drafted', 50),
    lead('a40', 'Oak Hall', 'audited', 40),
    lead('a30', 'Pine Bar', 'audited', 30),
  ]);
  const draft = (id: string, status: string) => ({
    id,
    lead_id: 'a80',
    subject: 's',
    body: 'b',
    original_subject: 's',
    original_body: 'b',
    status,
    created_at: ago(1),
  });
  await rows('drafts', [draft('d1', 'pending'), draft('d2', 'pending'), draft('d3', 'sent')]);
  const send = (id: string, at: string) => ({ id, lead_id: 'sent', to_email: 'a@b.example', subject: 's', sent_at: at });
  await rows('sends', [send('s1', new Date(NOW).toISOString()), send('s2', new Date(NOW).toISOString()), send('s3', ago(40))]);
  await rows('usage', [
    { id: 'u1', at: new Date(NOW).toISOString(), kind: 'audit', cost_usd: 1.234 },
    { id: 'u2', at: ago(45), kind: 'audit', cost_usd: 5 },
  ]);
  // Log times are PHP's "c" format.
  await rows('snapshot_views', [
    { slug: 'slug-sent', opens: 3, seconds: 125, first_at: '2026-01-01T10:00:00+00:00', last_at: ago(1).slice(0, 19) + '+00:00' },
  ]);
}

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { TodayPage } = await import('./TodayPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <TodayPage go={go} />
    </ToastProvider>,
  );
  return go;
}

const figure = (label: string) => screen.getByText(label).closest('.today-figure') as HTMLElement;

it('shows the day in figures, who read their Snapshot, and the best six to pitch in list order', async () => {
  await week();
  const go = await show();
  expect(await screen.findByText('Home: Springfield, PA, USA')).toBeTruthy();
  await screen.findByText('Waiting for approval');

  expect(within(figure('Waiting for approval')).getByText('2')).toBeTruthy();
  expect(within(figure('New, not audited')).getByText('2')).toBeTruthy();
  expect(within(figure('Sent today')).getByText('2 / 20')).toBeTruthy();
  expect(within(figure('Sent today')).getByText('3 sent all time')).toBeTruthy();
  const spend = figure('OpenAI this month');
  expect(within(spend).getByText('$1.23')).toBeTruthy();
  expect(within(spend).getByText('cap $40')).toBeTruthy();

  expect(screen.getByText('3 views, about 2m 5s on the page')).toBeTruthy();
  const viewRow = screen.getByRole('button', { name: /^Already Pitched/ });
  expect(viewRow.textContent).toContain('sent');

  const best = screen.getByRole('heading', { name: 'Best leads to pitch next' }).closest('.card') as HTMLElement;
  const names = [...best.querySelectorAll('.today-row-name')].map((n) => n.textContent);
  expect(names).toEqual(['<b>Bold & Co</b>', 'Harbor Cafe', 'Mill Bakery', 'Rose Inn', 'Sun Studio', 'Oak Hall']);
  // Markup in a name is text, never elements.
  expect(best.querySelector('b')).toBeNull();
  expect(within(best).getAllByText('Restaurants · Springfield')).toHaveLength(5);
  expect(within(best).getByText('Restaurants')).toBeTruthy();

  // Rows are buttons: a click (or Enter) opens the lead.
  fireEvent.click(screen.getByRole('button', { name: /Harbor Cafe/ }));
  expect(go).toHaveBeenLastCalledWith({ page: 'lead', id: 'a80' });
  fireEvent.click(viewRow);
  expect(go).toHaveBeenLastCalledWith({ page: 'lead', id: 'sent' });
  fireEvent.click(screen.getByRole('button', { name: 'Open queue' }));
  expect(go).toHaveBeenLastCalledWith({ page: 'queue' });
});

it('says what to do on a fresh profile', async () => {
  const go = await show();
  expect(await screen.findByText('Audited leads show up here, highest Photo Gap Score first.')).toBeTruthy();
  expect(screen.getByText('Set a home location to rank local leads first.')).toBeTruthy();
  expect((screen.getByRole('button', { name: 'Open queue' }) as HTMLButtonElement).disabled).toBe(true);
  expect(within(figure('Sent today')).getByText('0 / 30')).toBeTruthy();
  expect(within(figure('Claude this month')).getByText('$0.00')).toBeTruthy();
  expect(screen.queryByText('Looked at their Snapshot this week')).toBeNull();
  fireEvent.click(screen.getByRole('button', { name: 'Find leads' }));
  expect(go).toHaveBeenCalledWith({ page: 'discover' });
});

it('lists the set-up steps still open, the required ones as needed', async () => {
  await current.page.settings.saveSettings({ setupDone: { claude: true, home: true, voice: true } });
  const go = await show();
  const items = (await screen.findByText('Finish setting up')).closest('section')?.querySelectorAll('li') ?? [];
  expect([...items].map((li) => li.textContent)).toEqual([
    'Sending mailbox · needed',
    'Domain health · needed',
    'Replies inbox',
    'Industries and signals',
    'Hosting',
    'Integrations',
    'Business and payments',
    'Services and pricing',
    'Scheduling',
    'Galleries',
    'Website form',
    'Backups',
  ]);
  fireEvent.click(screen.getByRole('button', { name: 'Open setup' }));
  expect(go).toHaveBeenCalledWith({ page: 'setup' });
});
