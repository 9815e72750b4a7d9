// The Clients screen on a real database, with this computer in Tokyo while the studio works in
// Phoenix: the list's stages, counts, clash badges and money, the grouped money read against the
// per-project one, a project made by hand, the checks on demand, and the dates.

import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';

useTimeZone('Asia/Tokyo');
vi.setConfig({ testTimeout: 20_000 });

const t = usePage();

afterEach(() => {
  cleanup();
});

const PHOENIX = 'America/Phoenix';
const AT = '2027-01-05T10:00:00.000Z';

const db = () => t.page.db.db();
const rows = async (sql: string) => (await db()).select<Row>(sql);

async function project(id: string, fields: Row = {}): Promise<void> {
  await insertRow(await db(), 'projects', { id, client_id: 'c1', title: id, slug: id, status: 'inquiry', created_at: AT, updated_at: AT, ...fields });
}

// An invoice of the project with these installments.
async function invoice(id: string, projectId: string, status: string, steps: readonly Row[]): Promise<void> {
  const handle = await db();
  await insertRow(handle, 'invoices', { id, project_id: projectId, number: `VT-${id}`, status, items: '[]', slug: `s-${id}`, created_at: AT });
  for (const [i, n] of steps.entries()) {
    await insertRow(handle, 'installments', { id: `${id}-${i}`, invoice_id: id, label: `Step ${i}`, amount_cents: 10_000, status: 'due', sort: i, ...n });
  }
}

beforeEach(async () => {
  await t.page.settings.saveSettings({ timezone: PHOENIX });
  await insertRow(await db(), 'clients', { id: 'c1', name: 'Maya Lin', email: 'Maya.Lin@Example.com', created_at: AT, updated_at: AT });
});

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ClientsPage } = await import('./ClientsPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <ClientsPage go={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'Clients' });
  return go;
}

const projectsCard = () => within(screen.getByRole('heading', { name: 'Projects' }).closest('section') as HTMLElement);
const cells = (row: HTMLElement) => within(row).getAllByRole('cell').map((c) => c.textContent);
const listed = async () => {
  await waitFor(() => expect(projectsCard().queryByRole('table') ?? projectsCard().queryByText('No projects here yet.')).toBeTruthy());
  const table = projectsCard().queryByRole('table');
  return table ? within(table).getAllByRole('row').slice(1) : [];
};
const said = (text: string) => waitFor(() => expect(screen.getByText(text, { selector: '.toast' })).toBeTruthy());

describe('formatDay', () => {
  it.each([
    ['a day is that calendar day wherever the computer is', '2027-06-14', false, 'Mon, Jun 14, 2027'],
    ['a date-time is on the studio clock', '2027-06-15T02:30:00.000Z', false, 'Mon, Jun 14, 7:30 PM'],
    ['only the day, with its year', '2027-06-15T02:30:00.000Z', true, 'Mon, Jun 14, 2027'],
    ['a day asked for its day alone', '2027-01-01', true, 'Fri, Jan 1, 2027'],
    ['none', null, false, ''],
    ['blank', '  ', false, ''],
    ['unreadable text stays as it is', 'next spring', false, 'next spring'],
  ] as const)('%s', async (_case, value, dayOnly, shown) => {
    const { formatDay } = await import('../../core/lib/zones');
    expect(formatDay(value, PHOENIX, dayOnly)).toBe(shown);
  });
});

describe('the projects list', () => {
  it('filters by stage with counts, badges clashes only while the date can move, and opens a row', async () => {
    const clash = { kind: 'clash', text: 'Clashes with the Ortiz wedding.' };
    await project('Gala', { status: 'inquiry', shoot_start: '2027-06-14' });
    await project('Launch', { status: 'proposal', shoot_start: '2027-06-15T02:30:00.000Z' });
    await project('Wedding', { status: 'booked', shoot_start: '2027-05-01' });
    await project('Old job', { status: 'complete', shoot_start: '2026-05-01' });
    await project('Lost one', { status: 'lost' });
    for (const [i, id] of ['Gala', 'Launch', 'Wedding'].entries()) {
      await insertRow(await db(), 'activity', { id: `a${i}`, project_id: id, at: AT, ...clash });
    }
    const go = await show();

    const open = await listed();
    expect(open.map(cells)).toEqual([
      ['Launch', 'Maya Lin', 'Proposal sent Clash', 'Mon, Jun 14, 7:30 PM', '', ''],
      ['Gala', 'Maya Lin', 'Inquiry Clash', 'Mon, Jun 14, 2027', '', ''],
      ['Wedding', 'Maya Lin', 'Booked', 'Sat, May 1, 2027', '', ''],
    ]);
    expect(within(open[0]!).getByText('Clash').title).toBe('Clashes with the Ortiz wedding.');

    const filter = within(screen.getByRole('group', { name: 'Stage' }));
    expect(filter.getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Open',
      'Inquiry (1)',
      'Proposal sent (1)',
      'Booked (1)',
      'Scheduled',
      'Shot',
      'Editing',
      'Delivered',
      'Complete (1)',
      'Lost (1)',
      'All',
    ]);
    fireEvent.click(filter.getByRole('button', { name: 'Complete (1)' }));
    expect((await listed()).map((r) => cells(r)[0])).toEqual(['Old job']);
    fireEvent.click(filter.getByRole('button', { name: 'All' }));
    expect(await listed()).toHaveLength(5);
    fireEvent.click(filter.getByRole('button', { name: 'Shot' }));
    expect(await listed()).toEqual([]);
    expect(projectsCard().getByText('No projects here yet.')).toBeTruthy();

    fireEvent.click(filter.getByRole('button', { name: 'Open' }));
    fireEvent.click((await listed())[2]!.querySelectorAll('td')[3]!);
    expect(go).toHaveBeenLastCalledWith({ page: 'project', id: 'Wedding' });
  });

  it('shows what came in and what is owed, blank where nothing was invoiced', async () => {
    await project('Invoiced', { status: 'booked' });
    await project('Nothing yet', { status: 'booked' });
    await invoice('i1', 'Invoiced', 'partial', [
      { status: 'paid', amount_cents: 30_000, paid_at: AT },
      { amount_cents: 70_050 },
    ]);
    await show();
    const byTitle = Object.fromEntries((await listed()).map((r) => [cells(r)[0], cells(r).slice(4)]));
    expect(byTitle).toEqual({ Invoiced: ['$300', '$700.50'], 'Nothing yet': ['', ''] });
  });

  it('reads again once a write elsewhere has settled', async () => {
    await show();
    expect(await listed()).toEqual([]);
    const { createProject } = await import('./clients');
    await createProject({ clientId: 'c1', title: 'Made elsewhere' });
    await waitFor(async () => expect((await listed()).map((r) => cells(r)[0])).toEqual(['Made elsewhere']), { timeout: 5000 });
  });
});

describe('the grouped money read', () => {
  it("agrees with each project's own figures", async () => {
    const steps: Record<string, Row[]> = {
      // Paid with and without a recorded amount, a void step, one still due.
      a: [
        { status: 'paid', amount_cents: 20_000, paid_cents: 12_345, paid_at: AT },
        { status: 'paid', amount_cents: 15_000, paid_cents: 0, paid_at: AT },
        { status: 'void', amount_cents: 999_999 },
        { amount_cents: 5_050 },
      ],
      b: [{ status: 'processing', amount_cents: 40_000 }],
      // A void invoice counts for nothing.
      v: [{ status: 'paid', amount_cents: 500_000, paid_at: AT }],
    };
    for (const id of ['p1', 'p2', 'p3']) await project(id);
    await invoice('a', 'p1', 'partial', steps.a!);
    await invoice('b', 'p1', 'sent', steps.b!);
    await invoice('v', 'p2', 'void', steps.v!);
    await invoice('c', 'p2', 'draft', [{ amount_cents: 1 }]);

    const { paymentsByProject, projectPayments } = await import('../shared/money');
    const grouped = await paymentsByProject();
    for (const id of ['p1', 'p2', 'p3']) {
      expect(grouped.get(id) ?? { total: 0, paid: 0, due: 0 }).toEqual(await projectPayments(id));
    }
    expect(grouped.get('p1')).toEqual({ total: 80_050, paid: 27_345, due: 52_705 });
    expect(grouped.has('p3')).toBe(false);
  });
});

describe('a new project', () => {
  const fill = (fields: Record<string, string>) => {
    const form = within(screen.getByRole('form', { name: 'New project' }));
    for (const [label, value] of Object.entries(fields)) fireEvent.change(form.getByLabelText(label, { exact: false }), { target: { value } });
    fireEvent.click(form.getByRole('button', { name: 'Create project' }));
  };

  it.each([
    ['joins the client with that e-mail in any letter case', 'maya.lin@EXAMPLE.com ', 'c1', 1],
    ['makes a new client for a new e-mail', 'dana@bakery.example', null, 2],
    ['makes a new client without an e-mail', '', null, 2],
  ] as const)('%s', async (_case, email, clientId, clients) => {
    const go = await show();
    fireEvent.click(screen.getByRole('button', { name: 'New project' }));
    expect(screen.getByText("Leads you've pitched can become projects too: open the lead and choose Start project.")).toBeTruthy();
    fill({ 'Client name': 'Dana Cole', 'Client email': email, 'Project title': '  Spring Gala 2027 ', 'Kind of shoot': 'events', 'Shoot date': '2027-06-14', Location: 'Pier 9' });
    await waitFor(() => expect(go).toHaveBeenCalled());

    const [made] = await rows('SELECT * FROM projects');
    expect(made).toMatchObject({ title: 'Spring Gala 2027', status: 'inquiry', genre: 'events', shoot_start: '2027-06-14', shoot_end: null, location: 'Pier 9' });
    expect(go).toHaveBeenLastCalledWith({ page: 'project', id: made!.id });
    const all = await rows('SELECT * FROM clients ORDER BY created_at');
    expect(all).toHaveLength(clients);
    if (clientId) expect(made!.client_id).toBe(clientId);
    else expect(all.find((c) => c.id === made!.client_id)).toMatchObject({ name: 'Dana Cole', email: email.trim() });
    // The form starts empty again.
    expect((within(screen.getByRole('form', { name: 'New project' })).getByLabelText('Project title', { exact: false }) as HTMLInputElement).value).toBe('');
  });

  it.each([
    ['a name', { 'Project title': 'Gala' }],
    ['a title', { 'Client name': 'Dana Cole' }],
    ['more than blanks', { 'Client name': '   ', 'Project title': 'Gala' }],
  ])('needs %s', async (_case, fields) => {
    const go = await show();
    fireEvent.click(screen.getByRole('button', { name: 'New project' }));
    fill(fields);
    await said("Add the client's name and a project title.");
    expect(await rows('SELECT * FROM projects')).toEqual([]);
    expect(go).not.toHaveBeenCalled();
  });
});

describe('Check now', () => {
  it.each([
    ['joins the notes', {}, ['Maya Lin signed.', 'Dana Cole paid $300.'], 'Maya Lin signed. Dana Cole paid $300.', 1],
    ['says when nothing came', {}, [], 'Nothing new from clients.', 1],
    ['leaves the checks to the main computer', { syncEnabled: true, syncMain: false }, ['never shown'], 'Client checks run on your main computer.', 0],
  ] as const)('%s', async (_case, settings, notes, toast, runs) => {
    await t.page.settings.saveSettings(settings);
    const { WORK_HOOKS } = await import('../shared/hooks');
    const jobs = vi.fn(async () => [...notes]);
    WORK_HOOKS.checkStudioNow = jobs;
    await show();
    const button = screen.getByRole('button', { name: 'Check now' });
    expect(button.title).toBe('Look for signatures, bookings, favorites and Stripe payments now instead of waiting for the next automatic check');
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await said(toast);
    expect(jobs).toHaveBeenCalledTimes(runs);
  });

  it('shows "Checking…" while the checks run, and no button before the checks are connected', async () => {
    const { WORK_HOOKS } = await import('../shared/hooks');
    delete WORK_HOOKS.checkStudioNow;
    await show();
    expect(screen.queryByRole('button', { name: 'Check now' })).toBeNull();
    cleanup();

    let finish = (_: string[]) => undefined as void;
    WORK_HOOKS.checkStudioNow = () => new Promise<string[]>((resolve) => (finish = resolve));
    await show();
    const button = screen.getByRole('button', { name: 'Check now' }) as HTMLButtonElement;
    await waitFor(() => expect(button.disabled).toBe(false));
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toBe('Checking…'));
    expect(button.disabled).toBe(true);
    finish([]);
    await said('Nothing new from clients.');
    expect(button.textContent).toBe('Check now');
  });
});
