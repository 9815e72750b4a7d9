import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, expect, it, vi } from 'vitest';
import { type Page, openPage, removeFolders } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';

// The seams the screen hands work to: the half-price submit and the hosting take-down.
const submitted = vi.hoisted(() => ({ leads: [] as { id: string; name: string }[][] }));
const takenDown = vi.hoisted(() => ({ calls: [] as string[][] }));

vi.mock('../pages/snapshot', () => ({
  snapshotPages: {
    removeSnapshots: async (slugs: string[]) => {
      takenDown.calls.push(slugs);
    },
  },
}));

// The test DOM has no layout: the table's scroll box gets a window's size, so rows are drawn.
beforeAll(() => {
  for (const [prop, size] of [['clientHeight', 720], ['clientWidth', 1000]] as const) {
    Object.defineProperty(HTMLElement.prototype, prop, {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains('leads-scroll') ? size : 0;
      },
    });
  }
});

let page: Page;

beforeEach(async () => {
  page = await openPage();
  // After the page's reset, so the rest of the module reads this page's database.
  vi.doMock('./batches', async (original) => ({
    ...(await original<object>()),
    submitAuditBatch: async (leads: { id: string; name: string }[]) => {
      submitted.leads.push(leads);
      return { queued: leads.length, finished: 0, errors: [] };
    },
  }));
  submitted.leads = [];
  takenDown.calls = [];
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  page.close();
  removeFolders();
});

const AT = '2026-12-01T10:00:00.000Z';

async function addLead(id: string, row: Row = {}): Promise<void> {
  await insertRow(await page.db.db(), 'leads', { id, name: id, status: 'new', score: 50, created_at: AT, updated_at: AT, ...row });
}

async function show() {
  const { ToastProvider } = await import('../core/toast');
  const { LeadsPage } = await import('./LeadsPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <LeadsPage go={go} />
    </ToastProvider>,
  );
  await screen.findByText(/ saved\./);
  return go;
}

const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
const stored = async (id: string) =>
  (await (await page.db.db()).select<{ status: string }>('SELECT status FROM leads WHERE id = $1', [id]))[0];

it('queues at half price only the chosen leads not already waiting in a batch', async () => {
  for (const id of ['Alpha', 'Bravo', 'Charlie']) await addLead(id);
  const db = await page.db.db();
  await insertRow(db, 'batch_jobs', { id: 'b1', kind: 'audit', created_at: AT, total: 1, status: 'in_progress' });
  await insertRow(db, 'batch_items', { id: 'i1', batch_id: 'b1', lead_id: 'Bravo', facts: '{}', emails: '[]' });
  await show();

  expect(screen.getByText(/^1 audit running at half price, sent /)).toBeTruthy();
  const bravo = box('Bravo').closest('tr') as HTMLElement;
  expect(within(bravo).getByText('auditing…')).toBeTruthy();

  fireEvent.click(box('Select all'));
  fireEvent.click(screen.getByRole('button', { name: 'Audit at half price' }));
  await screen.findByText('2 queued at half price. Results usually arrive within an hour.');
  expect(submitted.leads).toEqual([
    [
      { id: 'Alpha', name: 'Alpha' },
      { id: 'Charlie', name: 'Charlie' },
    ],
  ]);
  // The selection is cleared and the keyboard is back on the heading.
  await waitFor(() => expect(box('Alpha').checked).toBe(false));
  expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Leads' }));
});

it('deletes the chosen leads in one go and takes all their pages down in one call', async () => {
  await addLead('Alpha', { snapshot_slug: 'alpha-page' });
  await addLead('Bravo', { snapshot_slug: 'bravo-page' });
  await addLead('Charlie');
  await show();

  fireEvent.click(box('Alpha'));
  fireEvent.click(box('Bravo'));
  const del = screen.getByRole('button', { name: 'Delete' });
  fireEvent.click(del);
  fireEvent.click(screen.getByRole('button', { name: 'Click to delete 2' }));

  await screen.findByText('Deleted 2 leads.');
  expect(takenDown.calls).toEqual([['alpha-page', 'bravo-page']]);
  expect(await stored('Alpha')).toBeUndefined();
  expect(await stored('Charlie')).toEqual({ status: 'new' });
  await waitFor(() => expect(screen.queryByRole('checkbox', { name: 'Alpha' })).toBeNull());
});

it('"Select all" takes the shown leads only, and Close acts on them', async () => {
  await addLead('Rosie Bakes', { industry: 'Bakery' });
  await addLead('Crumb Bakery');
  await addLead('Iron Gym', { industry: 'Gym' });
  await show();

  fireEvent.change(screen.getByRole('searchbox', { name: 'Search leads' }), { target: { value: 'bak' } });
  await waitFor(() => expect(screen.queryByRole('checkbox', { name: 'Iron Gym' })).toBeNull());
  fireEvent.click(box('Select all'));
  expect(screen.getByText('2 selected')).toBeTruthy();

  fireEvent.click(screen.getByRole('button', { name: 'Close' }));
  await waitFor(async () => expect(await stored('Rosie Bakes')).toEqual({ status: 'closed' }));
  expect(await stored('Crumb Bakery')).toEqual({ status: 'closed' });
  expect(await stored('Iron Gym')).toEqual({ status: 'new' });
});

it('shows markup in a name or a tag as text, and opens the lead from its name', async () => {
  const name = '<img src=x onerror="window.hit=1">Bad Cafe';
  const tags = JSON.stringify([{ group: 'signal', value: '<b>Hiring</b>', trigger: true }]);
  await addLead('x1', { name, tags });
  const go = await show();

  const opener = screen.getByRole('button', { name });
  expect(screen.getByText('<b>Hiring</b>')).toBeTruthy();
  const table = screen.getByRole('table');
  expect(table.querySelector('img')).toBeNull();
  expect(table.querySelector('tbody b')).toBeNull();

  fireEvent.click(opener);
  expect(go).toHaveBeenCalledWith({ page: 'lead', id: 'x1' });
});

it('sorts by a header button, says so with aria-sort and keeps the choice', async () => {
  await addLead('Bravo', { score: 90 });
  await addLead('Alpha', { score: 10 });
  await show();

  const names = () => screen.getAllByRole('checkbox').slice(1).map((c) => c.getAttribute('aria-label'));
  expect(names()).toEqual(['Bravo', 'Alpha']);
  fireEvent.click(screen.getByRole('button', { name: /^Name/ }));
  expect(names()).toEqual(['Alpha', 'Bravo']);
  expect(screen.getByRole('columnheader', { name: /^Name/ }).getAttribute('aria-sort')).toBe('ascending');
  expect(localStorage.getItem('vistrel.leadsSort')).toBe('name');
  expect(localStorage.getItem('vistrel.leadsSortDir')).toBe('1');
});
