import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Grouping, ListRow, SortColumn } from './leadsList';
import type { LeadSummary } from '../shared/types';
import { type Page, openPage, removeFolders } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';

// The seams the screen hands work to: the half-price submit and the hosting take-down.
const submitted = vi.hoisted(() => ({ leads: [] as { id: string; name: string }[][] }));
const takenDown = vi.hoisted(() => ({ calls: [] as string[][] }));

vi.mock('../../pages/snapshot', () => ({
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
  vi.doMock('../research/batches', async (original) => ({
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
  const { ToastProvider } = await import('../../core/ui/toast');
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

it('draws only the rows in view, and the others as it scrolls', async () => {
  for (let i = 0; i < 120; i++) await addLead(`Lead ${String(i).padStart(3, '0')}`, { score: 1000 - i });
  await show();
  const drawn = () => screen.getAllByRole('checkbox').slice(1).map((c) => c.getAttribute('aria-label'));
  const spacers = () =>
    [...document.querySelectorAll<HTMLElement>('.leads-spacer-row')].reduce((sum, r) => sum + parseFloat(r.style.height), 0);
  const first = drawn();
  expect(first[0]).toBe('Lead 000');
  expect(first.length).toBeLessThan(40);
  // Below the group header and the rows drawn, a spacer as tall as the rows not drawn.
  expect(spacers()).toBe((120 - first.length) * 52);

  const box = document.querySelector('.leads-scroll') as HTMLElement;
  box.scrollTop = 60 * 52;
  fireEvent.scroll(box);
  expect(drawn()).toContain('Lead 060');
  expect(drawn()).not.toContain('Lead 000');
  expect(spacers()).toBe((120 - drawn().length) * 52 + 38);
  box.scrollTop = 120 * 52;
  fireEvent.scroll(box);
  expect(drawn()).toContain('Lead 119');
});

it('keeps the list between visits and brings it up to date with the leads written since', async () => {
  await addLead('Alpha', { score: 90 });
  await addLead('Bravo', { score: 50 });
  await addLead('Charlie', { score: 10 });
  const queries: string[] = [];
  const invoke = page.transport.invoke.bind(page.transport);
  vi.spyOn(page.transport, 'invoke').mockImplementation((name, args) => {
    if (name === 'plugin:sql|select') queries.push(String(args?.query));
    return invoke(name, args);
  });
  const names = () => screen.getAllByRole('checkbox').slice(1).map((c) => c.getAttribute('aria-label'));
  const wholeReads = () => queries.filter((q) => q.includes('$1 IS NULL OR status IN') && q.includes('group_concat(row')).length;
  const changeReads = () => queries.filter((q) => q.includes('updated_at >= $1')).length;

  await show();
  expect(names()).toEqual(['Alpha', 'Bravo', 'Charlie']);
  expect([wholeReads(), changeReads()]).toEqual([1, 0]);
  cleanup();

  // Nothing written: the kept list, not read again.
  await show();
  expect(names()).toEqual(['Alpha', 'Bravo', 'Charlie']);
  expect([wholeReads(), changeReads()]).toEqual([1, 0]);
  cleanup();

  const store = await import('../store/store');
  await store.updateLead('Charlie', { score: 95, status: 'closed' });
  await addLead('Delta', { score: 60 });
  await store.deleteLeads(['Bravo']);
  await show();
  expect(names()).toEqual(['Charlie', 'Alpha', 'Delta']);
  const charlie = box('Charlie').closest('tr') as HTMLElement;
  expect(within(charlie).getByText('closed')).toBeTruthy();
  expect(wholeReads()).toBe(1);
  expect(changeReads()).toBeGreaterThan(0);
});

it.each([
  { name: 'success', answer: async () => '/home/ana/Downloads/VISTREL export', toast: 'status', text: 'Exported to your Downloads folder.' },
  { name: 'failure', answer: async () => Promise.reject("Couldn't find your home folder."), toast: 'alert', text: "Couldn't find your home folder." },
])('Export hands the records to the export and toasts its $name', async ({ answer, toast, text }) => {
  const { LEAD_HOOKS } = await import('../shared/hooks');
  const exportLeads = vi.fn(answer);
  LEAD_HOOKS.exportLeads = exportLeads;
  await show();
  const button = screen.getByRole('button', { name: 'Export' });
  expect(button.title).toBe('Leads, sends, replies and your do-not-contact list as spreadsheets in Downloads');
  fireEvent.click(button);
  expect((await screen.findByRole(toast)).textContent).toBe(text);
  expect(exportLeads).toHaveBeenCalledTimes(1);
});

describe('the first screenful', () => {
  const dayFrom = (offset: number) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  };
  const event = (start: string, venue = '', end: string | null = null) =>
    JSON.stringify({ start, end, type: 'concert', venue, organizer: '', url: '', source: 'manual', pastPhotosUrl: null, recurring: false });

  // Events in every "when" band, past ones, one still running, venues with several events (one
  // written two ways, one with a venue lead), statuses, ties of score, missing distances.
  async function seed() {
    const db = await page.db.db();
    const add = (id: string, row: Row) =>
      insertRow(db, 'leads', { id, name: id, status: 'new', score: 50, created_at: AT, updated_at: AT, ...row });
    const statuses = ['new', 'audited', 'drafted', 'sent', 'replied', 'closed', 'odd'];
    const kinds = ['Bakery', 'florist', ' Gym ', ''];
    for (let i = 0; i < 24; i++) {
      await add(`biz ${String.fromCharCode(97 + i)}`, {
        score: (i * 37) % 100,
        status: statuses[i % statuses.length],
        industry: kinds[i % kinds.length],
        distance_km: i % 5 ? (i * 13) % 60 : null,
        created_at: `2026-11-${String(1 + (i % 9)).padStart(2, '0')}T10:00:00.000Z`,
      });
    }
    const offsets = [0, 3, 6, 7, 15, 20, 21, 30, 44, 45, 90, -1, -5];
    for (const [i, offset] of offsets.entries()) {
      await add(`show ${String.fromCharCode(97 + i)}`, {
        score: (i * 53) % 100,
        status: statuses[(i + 2) % statuses.length],
        distance_km: i % 4 ? i * 3 : null,
        event: event(`${dayFrom(offset)}T19:00`, i % 3 === 0 ? 'Blue Hall' : i % 3 === 1 ? ' blue hall' : 'Fox Room'),
      });
    }
    await add('still on', { score: 99, event: event(`${dayFrom(-3)}T10:00`, 'Fair Grounds', dayFrom(2)) });
    await add('Fox Room', { score: 10, industry: 'Venue', shows: JSON.stringify([{ leadId: 'show c', name: 'show c', start: dayFrom(6), url: '' }]) });
    await add('broken', { score: 75, event: '{not json', tags: '[oops' });
  }

  // A row as the screen draws it, but for the group counts, which come with the whole list.
  const shape = (r: ListRow) =>
    r.kind === 'group'
      ? `# ${r.label}`
      : r.kind === 'venue'
        ? `venue ${r.venue.venue}: ${r.venue.events.map((e) => e.lead.id).join(',')} ${r.venue.venueLead?.id ?? ''}`
        : `${r.kind} ${r.entry.lead.id}`;

  it('is the whole list’s first rows, in every grouping but by town and every sort', async () => {
    await seed();
    const { listFirstLeadSummaries, listLeadSummaries } = await import('../store/store');
    const { WHEN_DAYS, buildRows, filterEntries, localDay, prepareEntries, sortEntries } = await import('./leadsList');
    const { LEAD_STATUSES } = await import('../shared/types');
    const { venueGroups } = await import('../events/venues');
    const all = await listLeadSummaries();
    const rows = (leads: LeadSummary[], group: Grouping, sort: SortColumn, dir: 1 | -1) => {
      const entries = sortEntries(prepareEntries(leads, venueGroups(leads)), sort, dir);
      const shown = filterEntries(entries, { status: '', minScore: 0, search: '', showPast: false });
      return buildRows(shown, { grouping: group, collapsed: new Set(), expanded: new Set() }).rows.map(shape);
    };
    for (const group of ['when', 'status', 'kind', 'none'] as const) {
      for (const sort of ['score', 'name', 'when', 'distance', 'status'] as const) {
        for (const dir of [1, -1] as const) {
          const order = { group: group === 'none' ? null : group, sort, dir, today: localDay(), whenDays: WHEN_DAYS, statuses: LEAD_STATUSES };
          const first = await listFirstLeadSummaries(order, 8);
          expect(first.length).toBeLessThan(all.length);
          const expected = rows(all, group, sort, dir).slice(0, 8);
          expect([group, sort, dir, rows(first, group, sort, dir).slice(0, 8)]).toEqual([group, sort, dir, expected]);
        }
      }
    }
  });
});
