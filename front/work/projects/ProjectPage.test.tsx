// The project screen on a real database, with this computer in Tokyo while the studio works in
// Phoenix (no daylight saving, seven hours behind UTC): the details form's shoot times and what a
// save sets off, the stage picker and the client's page, the figures, deleting, the history, the
// order of the cards and the refresh.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { UNREACHABLE } from '../../../tests/js/host';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { SENDING_READY } from '../../../tests/js/sending';
import { useTimeZone } from '../../../tests/js/timeZone';

useTimeZone('Asia/Tokyo');
vi.setConfig({ testTimeout: 20_000 });

// Publishing the client's page is its own module's; here it records the call and, like the real
// one, stores the address.
const portal = vi.hoisted(() => ({ calls: [] as string[], fail: false }));

let mails: { to: string; subject: string }[] = [];
const t = usePage({
  commands: {
    smtp_send: async (a: Record<string, unknown>) => {
      mails.push(a.email as (typeof mails)[number]);
      return 'OK id=Q001';
    },
    sftp_publish: async (a: Record<string, unknown>) => (a.files as unknown[]).length,
    // The hosting is out of reach for a removal, as the core's connect answers.
    sftp_delete: async () => {
      throw UNREACHABLE;
    },
  },
});

const PHOENIX = 'America/Phoenix';
const AT = '2027-01-05T10:00:00.000Z';
const SENDING = { ...SENDING_READY, businessName: 'Harbor Light' };

const db = () => t.page.db.db();
const one = async (sql: string) => (await (await db()).select<Row>(sql))[0];

beforeEach(async () => {
  mails = [];
  Object.assign(portal, { calls: [], fail: false });
  vi.doMock('../portal/portal', async (original) => ({
    ...(await original<object>()),
    publishPortal: async (projectId: string) => {
      portal.calls.push(projectId);
      if (portal.fail) throw new Error('The host is down.');
      const url = `https://mysite.com/clients/p/${projectId}/`;
      await (await db()).execute('UPDATE projects SET portal_url = $1 WHERE id = $2', [url, projectId]);
      return url;
    },
  }));
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => undefined } });
  await t.page.settings.saveSettings({ timezone: PHOENIX, ...SENDING });
  await insertRow(await db(), 'clients', {
    id: 'c1', name: 'Maya Lin', email: 'maya@example.com', phone: '555-0100', company: 'Lin & Co', created_at: AT, updated_at: AT,
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.doUnmock('../portal/portal');
});

async function seed(project: Row = {}, settings: Row = {}): Promise<void> {
  await t.page.settings.saveSettings(settings);
  await insertRow(await db(), 'projects', {
    id: 'p1', client_id: 'c1', title: 'Lin launch party', slug: 'linparty', status: 'booked', location: 'Pier 9', portal_url: '',
    created_at: AT, updated_at: AT, ...project,
  });
}

// A signed proposal for a four-hour package: a save with a shoot time books the shoot.
async function signedPackage(): Promise<void> {
  const handle = await db();
  await insertRow(handle, 'services', { id: 's1', kind: 'package', name: 'Four hours', price_cents: 100, hours: 4, created_at: AT });
  await insertRow(handle, 'proposals', {
    id: 'pr1', project_id: 'p1', slug: 'prop1', status: 'accepted', offer: '{}',
    accepted: JSON.stringify({ packageId: 's1', addonIds: [] }), created_at: AT, accepted_at: AT,
  });
}

async function show(id = 'p1') {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { ProjectPage } = await import('./ProjectPage');
  const go = vi.fn();
  const view = render(
    <ToastProvider>
      <ProjectPage go={go} id={id} />
    </ToastProvider>,
  );
  return { go, view };
}

const loaded = () => screen.findByRole('heading', { name: 'History' });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const details = () => within(screen.getByRole('form', { name: 'Details' }));
const input = (label: string | RegExp) => details().getByLabelText(label) as HTMLInputElement;
const type = (label: string | RegExp, value: string) => fireEvent.change(input(label), { target: { value } });
const said = (text: string) => waitFor(() => expect(screen.getByText(text, { selector: '.toast' })).toBeTruthy());
const figure = (label: string) => screen.getByText(label, { selector: '.money-figure-label' }).nextElementSibling as HTMLElement;

async function edit(times: Record<string, string>) {
  await loaded();
  fireEvent.click(button('Edit details'));
  for (const [label, value] of Object.entries(times)) type(label === 'Shoot date' ? label : new RegExp(`^${label}`), value);
  fireEvent.click(details().getByRole('button', { name: 'Save' }));
  await said('Saved.');
}

describe('the shoot times a save stores', () => {
  it.each([
    ['a date alone is that day, with no end and no booking', { date: '2027-03-14', start: '', end: '' }, '2027-03-14', null, null],
    [
      'an end at or before the start is the next morning',
      { date: '2027-03-14', start: '20:00', end: '01:00' },
      '2027-03-15T03:00:00.000Z',
      '2027-03-15T08:00:00.000Z',
      '2027-03-15T08:00:00.000Z',
    ],
    // The signed package's four hours make the end.
    ['a start alone books the package length', { date: '2027-03-14', start: '20:00', end: '' }, '2027-03-15T03:00:00.000Z', '2027-03-15T07:00:00.000Z', '2027-03-15T07:00:00.000Z'],
    ['an end without a start is dropped', { date: '2027-03-14', start: '', end: '22:00' }, '2027-03-14', null, null],
  ] as const)('%s', async (_case, f, start, end, bookingEnd) => {
    await seed();
    await signedPackage();
    await show();
    await edit({ 'Shoot date': f.date, Starts: f.start, Ends: f.end });
    await waitFor(async () => expect(await one('SELECT shoot_start, shoot_end FROM projects')).toEqual({ shoot_start: start, shoot_end: end }));
    const bookings = await (await db()).select<Row>('SELECT start, end FROM bookings');
    expect(bookings).toEqual(bookingEnd ? [{ start, end: bookingEnd }] : []);
  });

  it('shows the stored times on the studio clock, and a save that leaves them alone keeps them to the second', async () => {
    await seed({ shoot_start: '2027-03-15T03:00:30.000Z', shoot_end: '2027-03-15T08:00:00.000Z', notes: 'Bring the long lens.' });
    await show();
    await loaded();
    expect(screen.getByText('Maya Lin · maya@example.com · Sun, Mar 14, 8:00 PM · Pier 9')).toBeTruthy();
    fireEvent.click(button('Edit details'));
    expect([input('Shoot date').value, input(/^Starts/).value, input(/^Ends/).value]).toEqual(['2027-03-14', '20:00', '01:00']);
    expect([input('Project title').value, input('Name').value, input('Company').value]).toEqual(['Lin launch party', 'Maya Lin', 'Lin & Co']);

    // Blank title and name keep the old ones.
    type('Project title', '  ');
    type('Name', '');
    type('Email', ' maya@lin.example ');
    type('Phone', '555-0199');
    type(/^Notes/, 'Bring both bodies.');
    fireEvent.click(details().getByRole('button', { name: 'Save' }));
    await said('Saved.');
    expect(await one('SELECT title, shoot_start, shoot_end, notes FROM projects')).toEqual({
      title: 'Lin launch party', shoot_start: '2027-03-15T03:00:30.000Z', shoot_end: '2027-03-15T08:00:00.000Z', notes: 'Bring both bodies.',
    });
    expect(await one('SELECT name, email, phone, company FROM clients')).toEqual({ name: 'Maya Lin', email: 'maya@lin.example', phone: '555-0199', company: 'Lin & Co' });
    // The form closes and the page reads again.
    await waitFor(() => expect(screen.queryByRole('form', { name: 'Details' })).toBeNull());
    expect(screen.getByText('Maya Lin · maya@lin.example · Sun, Mar 14, 8:00 PM · Pier 9')).toBeTruthy();
    expect(within(screen.getByRole('heading', { name: 'Notes' }).closest('section')!).getByText('Bring both bodies.').tagName).toBe('PRE');
  });

  it('moves the shoot booking to a new start time and e-mails the client', async () => {
    // 10:00 to 14:00 in Phoenix.
    await seed({ shoot_start: '2027-03-14T17:00:00.000Z', shoot_end: '2027-03-14T21:00:00.000Z' });
    await insertRow(await db(), 'bookings', {
      id: 'b1', project_id: 'p1', client_id: 'c1', title: 'Launch party', status: 'confirmed', name: 'Maya Lin', email: 'maya@example.com',
      source: 'manual', sequence: 0, token: 'tok-b1-0123456789', start: '2027-03-14T17:00:00.000Z', end: '2027-03-14T21:00:00.000Z', created_at: AT,
    });
    await show();
    await edit({ Starts: '11:00', Ends: '15:00' });
    await waitFor(async () => expect(await one('SELECT start, end, sequence FROM bookings')).toEqual({
      start: '2027-03-14T18:00:00.000Z', end: '2027-03-14T22:00:00.000Z', sequence: 1,
    }));
    await waitFor(() => expect(mails.map((m) => m.to)).toEqual(['maya@example.com']));
    expect(mails[0]!.subject).toMatch(/^Moved: /);
  });

  // Stored times in Phoenix: a Sunday 10:00 to 14:00, a Sunday 20:00 to 01:00, and Friday 10:00
  // to Sunday 18:00.
  const ONE_DAY = ['2027-03-14T17:00:00.000Z', '2027-03-14T21:00:00.000Z'];
  const NIGHT = ['2027-03-15T03:00:00.000Z', '2027-03-15T08:00:00.000Z'];
  const THREE_DAYS = ['2027-03-12T17:00:00.000Z', '2027-03-15T01:00:00.000Z'];
  it.each([
    ['one day, a later start', ONE_DAY, { Starts: '11:00' }, ['2027-03-14T18:00:00.000Z', '2027-03-14T21:00:00.000Z']],
    ['one day, a week on', ONE_DAY, { 'Shoot date': '2027-03-21' }, ['2027-03-21T17:00:00.000Z', '2027-03-21T21:00:00.000Z']],
    ['past midnight, a later start', NIGHT, { Starts: '21:00' }, ['2027-03-15T04:00:00.000Z', '2027-03-15T08:00:00.000Z']],
    ['three days, a later start', THREE_DAYS, { Starts: '11:00' }, ['2027-03-12T18:00:00.000Z', '2027-03-15T01:00:00.000Z']],
    ['three days, a later end', THREE_DAYS, { Ends: '20:00' }, ['2027-03-12T17:00:00.000Z', '2027-03-15T03:00:00.000Z']],
    ['three days, a week on', THREE_DAYS, { 'Shoot date': '2027-03-19' }, ['2027-03-19T17:00:00.000Z', '2027-03-22T01:00:00.000Z']],
  ])('keeps the days a shoot spans when its times or first day change: %s', async (_case, [start, end], changes, [newStart, newEnd]) => {
    await seed({ shoot_start: start, shoot_end: end });
    await insertRow(await db(), 'bookings', {
      id: 'b1', project_id: 'p1', client_id: 'c1', title: 'Launch party', status: 'confirmed', name: 'Maya Lin', email: 'maya@example.com',
      source: 'manual', sequence: 0, token: 'tok-b1-0123456789', start, end, created_at: AT,
    });
    await show();
    await edit(changes);
    await waitFor(async () => expect(await one('SELECT start, end, sequence FROM bookings')).toEqual({ start: newStart, end: newEnd, sequence: 1 }));
    expect(await one('SELECT shoot_start, shoot_end FROM projects')).toEqual({ shoot_start: newStart, shoot_end: newEnd });
    await waitFor(() => expect(mails.map((m) => m.subject)).toEqual([expect.stringMatching(/^Moved: /)]));
  });

  it('publishes a published page again after a save, and only then', async () => {
    await seed({ portal_url: 'https://mysite.com/clients/p/p1/' }, CLIENT_SITE_READY);
    await show();
    await edit({ Location: 'Pier 10' });
    await waitFor(() => expect(portal.calls).toEqual(['p1']));
    cleanup();
    await (await db()).execute("UPDATE projects SET portal_url = ''");
    portal.calls = [];
    await show();
    await edit({ Location: 'Pier 11' });
    expect(portal.calls).toEqual([]);
  });
});

describe('the stage picker', () => {
  it.each([
    ['publishes a published page again', 'https://mysite.com/clients/p/p1/', CLIENT_SITE_READY, ['p1']],
    ['leaves an unpublished page alone', '', CLIENT_SITE_READY, []],
    ['leaves the page alone without the clients site', 'https://mysite.com/clients/p/p1/', {}, []],
  ] as const)('%s', async (_case, portalUrl, settings, calls) => {
    await seed({ portal_url: portalUrl }, settings);
    await show();
    await loaded();
    const picker = screen.getByRole('combobox', { name: 'Stage' }) as HTMLSelectElement;
    expect([...picker.options].map((o) => o.textContent)).toEqual([
      'Inquiry', 'Proposal sent', 'Booked', 'Scheduled', 'Shot', 'Editing', 'Delivered', 'Complete', 'Lost',
    ]);
    fireEvent.change(picker, { target: { value: 'delivered' } });
    await waitFor(async () => expect(await one('SELECT status FROM projects')).toEqual({ status: 'delivered' }));
    await screen.findByText('Moved to delivered.');
    await waitFor(() => expect(portal.calls).toEqual(calls));
  });

  it('keeps the new stage when publishing fails', async () => {
    await seed({ portal_url: 'https://mysite.com/clients/p/p1/' }, CLIENT_SITE_READY);
    portal.fail = true;
    await show();
    await loaded();
    fireEvent.change(screen.getByRole('combobox', { name: 'Stage' }), { target: { value: 'editing' } });
    await screen.findByText('Moved to editing.');
    expect(await one('SELECT status FROM projects')).toEqual({ status: 'editing' });
    expect(screen.queryByText('The host is down.')).toBeNull();
  });
});

describe('the figures and the client page', () => {
  it('sums the invoices, and asks for the clients site before publishing', async () => {
    await seed();
    const handle = await db();
    await insertRow(handle, 'invoices', { id: 'i1', project_id: 'p1', number: 'VT-1', status: 'partial', items: '[]', slug: 'i1', created_at: AT });
    await insertRow(handle, 'installments', { id: 'n1', invoice_id: 'i1', label: 'Retainer', amount_cents: 30_000, status: 'paid', paid_at: AT, sort: 0 });
    await insertRow(handle, 'installments', { id: 'n2', invoice_id: 'i1', label: 'Balance', amount_cents: 70_050, status: 'due', sort: 1 });
    await show();
    await loaded();
    expect([figure('Booked value'), figure('Paid'), figure('Still due')].map((f) => f.textContent)).toEqual(['$1,000.50', '$300', '$700.50']);
    expect(screen.getByText('Client pages publish to your web host. Fill in Settings → Hosting first, then come back.')).toBeTruthy();
    expect(within(figure('Project page')).getByText('Not published yet')).toBeTruthy();
    expect(button('Publish').disabled).toBe(true);
  });

  it('publishes, then offers the link and an update', async () => {
    await seed({}, CLIENT_SITE_READY);
    await show();
    await loaded();
    expect(screen.queryByText(/Fill in Settings → Hosting first/)).toBeNull();
    fireEvent.click(button('Publish'));
    await said('Project page updated.');
    expect(portal.calls).toEqual(['p1']);
    await waitFor(() => expect(within(figure('Project page')).getByRole('button', { name: 'Update' })).toBeTruthy());
    fireEvent.click(within(figure('Project page')).getByRole('button', { name: 'Copy link' }));
    await said('Link copied.');
  });
});

describe('the rest of the page', () => {
  it('places the cards in order, and shows notes only when there are some', async () => {
    // Booked with its page out: the brief card asks for the client's answers.
    await seed({ notes: 'Side door after 6.', portal_url: 'https://mysite.com/clients/p/p1/' });
    await show();
    await loaded();
    await screen.findByRole('heading', { name: 'Shoot brief' });
    await screen.findByRole('heading', { name: 'Galleries' });
    expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual([
      'Proposal and contract', 'Invoices and payments', 'Sessions', 'Galleries', 'Shoot brief', 'Notes', 'History',
    ]);
    cleanup();
    await (await db()).execute("UPDATE projects SET notes = '  '");
    await show();
    await loaded();
    expect(screen.queryByRole('heading', { name: 'Notes' })).toBeNull();
  });

  it('logs a call or note to the history', async () => {
    await seed();
    await show();
    await loaded();
    const history = () => within(screen.getByRole('heading', { name: 'History' }).closest('section')!);
    fireEvent.click(button('Log a call or note'));
    const kind = history().getByLabelText('Kind') as HTMLSelectElement;
    expect(kind.value).toBe('call');
    expect([...kind.options].map((o) => o.textContent)).toEqual(['Phone call', 'Text', 'In person', 'Note']);
    fireEvent.click(history().getByRole('button', { name: 'Save' }));
    await said('Write what was said first.');

    fireEvent.change(kind, { target: { value: 'text' } });
    fireEvent.change(history().getByLabelText('What was said'), { target: { value: 'She wants the rooftop too.' } });
    fireEvent.click(history().getByRole('button', { name: 'Save' }));
    await history().findByText('Text: She wants the rooftop too.');
    expect(history().queryByLabelText('What was said')).toBeNull();
    expect(await one("SELECT project_id, kind, body FROM lead_notes")).toEqual({ project_id: 'p1', kind: 'text', body: 'She wants the rooftop too.' });
  });

  it('deletes the project on the second click and goes back to the list', async () => {
    await seed();
    const { go } = await show();
    await loaded();
    fireEvent.click(button('Edit details'));
    fireEvent.click(details().getByRole('button', { name: 'Delete project' }));
    expect(await one('SELECT id FROM projects')).toEqual({ id: 'p1' });
    fireEvent.click(details().getByRole('button', { name: 'Click again: also takes its pages and calendar entries down' }));
    await waitFor(() => expect(go).toHaveBeenCalledWith({ page: 'clients' }));
    expect(await one('SELECT id FROM projects')).toBeUndefined();
  });

  it('says the pages stay online when the host can’t be reached to take them down', async () => {
    await seed({}, CLIENT_SITE_READY);
    const { go } = await show();
    await loaded();
    fireEvent.click(button('Edit details'));
    fireEvent.click(details().getByRole('button', { name: 'Delete project' }));
    fireEvent.click(details().getByRole('button', { name: 'Click again: also takes its pages and calendar entries down' }));
    await said(
      "Project removed. The pages couldn't come off your site (Couldn't reach ssh.example.net on port 65002: Connection timed out), so they stay online until VISTREL next reaches your hosting and takes them down.",
    );
    expect(go).toHaveBeenCalledWith({ page: 'clients' });
    expect(await one('SELECT folder FROM pages_to_take_down')).toEqual({ folder: 'linparty' });
  });

  it('says when the project is gone, with the way back', async () => {
    const { go } = await show('nope');
    await screen.findByText('Project not found.');
    fireEvent.click(button('← Clients'));
    expect(go).toHaveBeenCalledWith({ page: 'clients' });
  });
});

describe('reading again', () => {
  it('follows a new history row written elsewhere, and leaves no timer behind', async () => {
    await seed();
    const { view } = await show();
    await loaded();
    const { logActivity } = await import('../../core/data/activity');
    await logActivity('p1', 'payment', 'Maya Lin paid $300.');
    await screen.findByText('Maya Lin paid $300.', undefined, { timeout: 5000 });

    // A write schedules the check; leaving the screen cancels it.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { COUNTS_EVENT } = await import('../../core/data/db');
    act(() => void window.dispatchEvent(new Event(COUNTS_EVENT)));
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('follows an edit of the project itself from another computer, but never under the open details form', async () => {
    await seed();
    await show();
    await loaded();
    const handle = await db();
    const synced = async (title: string, at: string) => {
      // A sync pass writes the row with the other computer's stamp, then tells the screens.
      await handle.execute('UPDATE projects SET title = $1, status = $2, updated_at = $3 WHERE id = $4', [title, 'shot', at, 'p1']);
      window.dispatchEvent(new Event(t.page.db.COUNTS_EVENT));
    };
    await synced('Lin rooftop party', '2027-01-06T00:00:00.000Z');
    await screen.findByRole('heading', { name: 'Lin rooftop party' }, { timeout: 3000 });
    expect((screen.getByRole('combobox', { name: 'Stage' }) as HTMLSelectElement).value).toBe('shot');

    fireEvent.click(button('Edit details'));
    type('Project title', 'My own title');
    await synced('Later title', '2027-01-07T00:00:00.000Z');
    await new Promise((settled) => setTimeout(settled, 1500));
    expect(input('Project title').value).toBe('My own title');
    expect(screen.getByRole('heading', { name: 'Lin rooftop party' })).toBeTruthy();
  });
});
