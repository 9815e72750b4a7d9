// The Calendar screen on a real database, with this computer in Auckland while the studio works in
// New York: what the heading asks for by calendar set-up, the requests and the sessions of the
// next 90 days, the refresh of the open times, and the session type form and list.

import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { SENDING_READY } from '../../../tests/js/sending';
import { useTimeZone } from '../../../tests/js/timeZone';

useTimeZone('Pacific/Auckland');

// The paths of every upload, in order, the text of each upload by path, and the mails handed to
// the server.
let published: string[] = [];
let uploads: [string, string][] = [];
let mails = 0;
const t = usePage({
  commands: {
    smtp_send: async () => {
      mails++;
      return 'OK id=Q001';
    },
    sftp_publish: async (a: Record<string, unknown>) => {
      published.push(...(a.files as { path: string }[]).map((f) => f.path));
      for (const f of a.files as { path: string; base64: string }[]) uploads.push([f.path, Buffer.from(f.base64, 'base64').toString('utf8')]);
      return (a.files as unknown[]).length;
    },
  },
});

let copied: string[] = [];

beforeEach(() => {
  published = [];
  uploads = [];
  mails = 0;
  copied = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void copied.push(s) } });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const NY = 'America/New_York';
const AT = '2026-05-01T10:00:00.000Z';
// 8 AM in New York.
const NOW = '2026-06-01T12:00:00.000Z';
const INTRO = 'Sessions booked through your pages and the ones you add yourself.';

const booking = (id: string, start: string, end: string, extra: Row = {}): Row => ({
  id, project_id: null, client_id: null, title: 'Consult', start, end, status: 'confirmed', name: '', email: '', location: '',
  source: 'page', sequence: 0, token: `tok-${id}-0123456789`, created_at: AT, ...extra,
});

async function seed({ settings = {} as Row, bookings = [] as Row[], types = [] as Row[] } = {}) {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  await t.page.settings.saveSettings({ timezone: NY, ...settings });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'linwed01', status: 'booked', created_at: AT, updated_at: AT });
  for (const b of bookings) await insertRow(db, 'bookings', b);
  for (const type of types) {
    await insertRow(db, 'session_types', { duration_min: 60, buffer_min: 0, location: '', public: 0, active: 1, kind: 'meeting', created_at: AT, ...type });
  }
  return { db, rows: (sql: string) => db.select<Row>(sql) };
}

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { CalendarPage } = await import('./CalendarPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <CalendarPage go={go} />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { name: 'Session types' });
  return go;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const card = (title: string) => within(screen.getByRole('heading', { name: title }).closest('section') as HTMLElement);
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const said = (role: 'status' | 'alert', text: string) => waitFor(() => expect(screen.getByRole(role).textContent).toBe(text));
const intro = () => screen.getByText(/^Sessions booked/).textContent;
const FINISH = 'Finish connecting your calendar in Settings → Scheduling.';

describe('the heading', () => {
  it.each([
    { platform: { isMac: true, isLinux: false }, text: 'Connect Google or Apple Calendar in Settings → Scheduling so open times skip your busy hours.' },
    {
      platform: { isMac: false, isLinux: true },
      text: "Connect Google Calendar or this computer's calendar in Settings → Scheduling so open times skip your busy hours.",
    },
    { platform: { isMac: false, isLinux: false }, text: 'Connect Google Calendar in Settings → Scheduling so open times skip your busy hours.' },
  ])('names the calendars of $platform', async ({ platform, text }) => {
    const { connectCalendarText } = await import('./CalendarPage');
    expect(connectCalendarText(platform)).toBe(text);
  });

  it.each([
    { name: 'no calendar', settings: { calendarProvider: 'none' }, connect: true, finish: false },
    { name: 'Google without a client', settings: { calendarProvider: 'google', googleClientId: '' }, connect: false, finish: true },
    { name: 'a desktop calendar without a name', settings: { calendarProvider: 'apple', appleCalendarName: '' }, connect: false, finish: true },
    { name: 'a desktop calendar named', settings: { calendarProvider: 'apple', appleCalendarName: 'Work' }, connect: false, finish: false },
  ])('with $name', async ({ settings, connect, finish }) => {
    await seed({ settings });
    await show();
    const { connectCalendarText } = await import('./CalendarPage');
    const { isLinux, isMac } = await import('../../core/ui/platform');
    expect(intro()).toBe(connect ? `${INTRO} ${connectCalendarText({ isMac, isLinux })}` : INTRO);
    expect(screen.queryByText(FINISH) !== null).toBe(finish);
  });

  it.each([
    { n: 1, text: 'Open times refreshed for 1 session type.' },
    { n: 2, text: 'Open times refreshed for 2 session types.' },
  ])('refreshes the open times of $n types once the clients site is up', async ({ n, text }) => {
    const types = [
      { id: 'st1', name: 'Intro call', slug: 'intro-call-ab12', public: 1 },
      { id: 'st2', name: 'Wedding day', slug: 'wedding-day-cd34', kind: 'shoot', duration_min: 480 },
    ].slice(0, n);
    await seed({ types });
    await show();
    expect(button('Refresh open times').disabled).toBe(true);
    cleanup();
    await t.page.settings.saveSettings(CLIENT_SITE_READY);
    await show();
    fireEvent.click(button('Refresh open times'));
    await said('status', text);
    expect(published.filter((p) => p.endsWith('/slots.json'))).toEqual(types.map((x) => `book/${x.slug}/slots.json`));
    expect(await screen.findByText(/^Open times last published/)).toHaveProperty(
      'textContent',
      'Open times last published June 1, 2026, 8:00 AM. They refresh every hour while VISTREL is open, and after every booking.',
    );
  });
});

describe('the bookings', () => {
  // June 10, 10 to 11 AM in New York.
  const TEN = ['2026-06-10T14:00:00.000Z', '2026-06-10T15:00:00.000Z'] as const;

  it('lists requests and the next 90 days, and opens a session’s project', async () => {
    await seed({
      bookings: [
        booking('r1', ...TEN, { status: 'requested', name: 'Ravi Shah', title: 'Wedding day' }),
        booking('c1', ...TEN, { project_id: 'p1', name: 'Maya Lin', location: 'Zoom: https://zoom.us/j/1' }),
        booking('c2', '2026-06-12T23:00:00.000Z', '2026-06-13T01:00:00.000Z', { title: 'Scouting' }),
        booking('x1', ...TEN, { status: 'cancelled', title: 'Gone' }),
        booking('far', '2026-09-15T14:00:00.000Z', '2026-09-15T15:00:00.000Z', { title: 'Far off' }),
      ],
    });
    const go = await show();
    expect(
      card('Needs a look').getByText(/^Shoot requests always wait here/).textContent,
    ).toBe(
      "Shoot requests always wait here for your yes. Calls land here only when something else took the spot or your calendar couldn't be checked. Confirm if it works, or cancel and offer another time.",
    );
    const request = within(screen.getByRole('listitem', { name: 'Wedding day for Ravi Shah' }));
    expect(request.getByText('Wed, Jun 10, 10:00 AM to 11:00 AM')).toBeTruthy();

    const coming = card('Coming up');
    expect(coming.getAllByRole('listitem').map((li) => li.getAttribute('aria-label'))).toEqual(['Consult', 'Scouting']);
    const first = within(coming.getByRole('listitem', { name: 'Consult' }));
    expect(first.getByText('Consult · Maya Lin')).toBeTruthy();
    expect(first.getByText('Zoom: https://zoom.us/j/1')).toBeTruthy();
    // 7 to 9 PM on the 12th in New York, already the 13th in UTC.
    expect(coming.getByText('Fri, Jun 12, 7:00 PM to 9:00 PM')).toBeTruthy();

    // The move control stays on this screen; the project's name opens it.
    fireEvent.click(first.getByRole('button', { name: 'Move' }));
    expect(go).not.toHaveBeenCalled();
    fireEvent.click(first.getByRole('button', { name: 'Lin wedding' }));
    expect(go).toHaveBeenCalledWith({ page: 'project', id: 'p1' });
    // A session without a project goes nowhere.
    fireEvent.click(coming.getByText('Scouting'));
    expect(go).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: 'says no more once the invitation went', on: 1, text: 'Confirmed.' },
    { name: 'says no mail went with the invitation rule off', on: 0, text: 'Confirmed. No email went to the client.' },
  ])('confirms a request and $name', async ({ on, text }) => {
    const c = await seed({
      settings: SENDING_READY,
      bookings: [booking('r1', ...TEN, { status: 'requested', project_id: 'p1', client_id: 'c1', name: 'Maya Lin', email: 'maya@example.com', title: 'Wedding day' })],
    });
    await (await import('../mail/templates')).seedTemplates();
    await c.db.execute("UPDATE automations SET enabled = $1 WHERE trigger = 'booking_confirmed'", [on]);
    await show();
    expect(card('Coming up').getByText('Nothing booked in the next 90 days.')).toBeTruthy();

    fireEvent.click(within(screen.getByRole('listitem', { name: 'Wedding day for Maya Lin' })).getByRole('button', { name: 'Confirm' }));
    await said('status', text);
    expect(mails).toBe(on);
    await waitFor(() => expect(card('Coming up').getByRole('listitem', { name: 'Wedding day' })).toBeTruthy());
    expect(screen.queryByRole('heading', { name: 'Needs a look' })).toBeNull();
  });

  it('cancels a request on the second click', async () => {
    const c = await seed({
      bookings: [booking('r2', ...TEN, { status: 'requested', name: 'Ana Ruiz', title: 'Portrait' })],
    });
    await show();
    const request = within(screen.getByRole('listitem', { name: 'Portrait for Ana Ruiz' }));
    fireEvent.click(request.getByRole('button', { name: 'Cancel' }));
    expect((await c.rows("SELECT status FROM bookings WHERE id = 'r2'"))[0]?.status).toBe('requested');
    fireEvent.click(request.getByRole('button', { name: 'Click again to cancel' }));
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'Needs a look' })).toBeNull());
    expect(await c.rows('SELECT status FROM bookings')).toEqual([{ status: 'cancelled' }]);
  });
});

describe('session types', () => {
  it.each([
    { from: 'meeting', length: '60', to: 'shoot', is: '4' },
    { from: 'meeting', length: '119', to: 'shoot', is: '4' },
    { from: 'meeting', length: '120', to: 'shoot', is: '2' },
    { from: 'meeting', length: '150', to: 'shoot', is: '2.5' },
    { from: 'meeting', length: '', to: 'shoot', is: '4' },
    { from: 'shoot', length: '3', to: 'meeting', is: '180' },
    { from: 'shoot', length: 'abc', to: 'meeting', is: '240' },
  ] as const)('$from of "$length" switched to $to is "$is"', async ({ from, length, to, is }) => {
    const { switchKind } = await import('./CalendarPage');
    const form = { id: undefined, kind: from, name: '', length, buffer: '30', location: '', description: '', public: false };
    expect(switchKind(form, to)).toEqual({ ...form, kind: to, length: is });
  });

  it('makes a type from the form, lists it with its link, edits and removes it', async () => {
    const c = await seed({ settings: CLIENT_SITE_READY });
    await show();
    const types = card('Session types');
    fireEvent.click(button('New session type'));
    expect(types.getByText(/^The client picks an open time/)).toBeTruthy();
    const name = types.getByLabelText('Name') as HTMLInputElement;
    expect(name.placeholder).toBe('Portrait session');
    expect((types.getByLabelText(/^Length/) as HTMLInputElement).value).toBe('60');
    expect((types.getByLabelText(/^Gap around it/) as HTMLInputElement).value).toBe('30');

    // A name is needed.
    fireEvent.click(button('Save'));
    await said('alert', 'Give the session a name.');
    expect(await c.rows('SELECT id FROM session_types')).toEqual([]);

    // A call's hour becomes a shoot's four hours.
    fireEvent.click(button('Shoot or event'));
    expect((types.getByLabelText(/^Usual length/) as HTMLInputElement).value).toBe('4');
    expect(types.getByText(/^The client picks a date, a start and an end/)).toBeTruthy();
    type(name, 'Wedding day');
    type(types.getByLabelText('Where'), 'Your venue');
    fireEvent.click(types.getByRole('checkbox', { name: 'Anyone with the link can book (for your website)' }));
    fireEvent.click(button('Save'));
    await said('status', 'Saved.');
    await waitFor(() => expect(published.some((p) => p.endsWith('/slots.json'))).toBe(true));

    const [row] = await c.rows('SELECT id, name, slug, kind, duration_min, buffer_min, location, public, active FROM session_types');
    expect(row).toMatchObject({ name: 'Wedding day', kind: 'shoot', duration_min: 240, buffer_min: 30, location: 'Your venue', public: 1, active: 1 });
    const item = within(await types.findByRole('listitem', { name: 'Wedding day' }));
    expect(item.getByText('shoot · about 4 hr')).toBeTruthy();
    expect(item.getByText('public')).toBeTruthy();
    fireEvent.click(item.getByRole('button', { name: 'Copy link' }));
    await waitFor(() => expect(copied).toEqual([`https://mysite.com/clients/book/${String(row?.slug)}/`]));

    // Editing keeps the type and its page.
    fireEvent.click(item.getByRole('button', { name: 'Edit' }));
    expect((types.getByLabelText('Name') as HTMLInputElement).value).toBe('Wedding day');
    fireEvent.click(button('Call or meeting'));
    type(types.getByLabelText(/^Length/), '90');
    fireEvent.click(types.getByRole('checkbox', { name: 'Anyone with the link can book (for your website)' }));
    fireEvent.click(button('Save'));
    await waitFor(() => expect(within(types.getByRole('listitem', { name: 'Wedding day' })).queryByText('clients only')).toBeTruthy());
    expect(await c.rows('SELECT id, slug, kind, duration_min, public FROM session_types')).toEqual([
      { id: row?.id, slug: row?.slug, kind: 'meeting', duration_min: 90, public: 0 },
    ]);
    expect(within(types.getByRole('listitem', { name: 'Wedding day' })).getByText('90 min')).toBeTruthy();

    fireEvent.click(within(types.getByRole('listitem', { name: 'Wedding day' })).getByRole('button', { name: 'Remove' }));
    fireEvent.click(button('Click again to remove'));
    await waitFor(() => expect(types.queryByRole('listitem', { name: 'Wedding day' })).toBeNull());
    expect(await c.rows('SELECT active FROM session_types')).toEqual([{ active: 0 }]);
  });
});

describe('the project pages', () => {
  it('go up again when a clients-only type is saved or removed, offering it while it is there', async () => {
    const c = await seed({ settings: CLIENT_SITE_READY });
    await c.db.execute("UPDATE projects SET portal_url = 'https://mysite.com/clients/linwed01/' WHERE id = 'p1'");
    await show();
    const portal = () => uploads.filter(([path]) => path === 'linwed01/index.html').map(([, html]) => html);
    const types = card('Session types');
    fireEvent.click(button('New session type'));
    type(types.getByLabelText('Name'), 'Planning call');
    fireEvent.click(button('Save'));
    await said('status', 'Saved.');
    await waitFor(() => expect(portal().at(-1)).toContain('Book: Planning call'));

    fireEvent.click(within(types.getByRole('listitem', { name: 'Planning call' })).getByRole('button', { name: 'Remove' }));
    fireEvent.click(button('Click again to remove'));
    await waitFor(() => expect(portal()).toHaveLength(2));
    expect(portal()[1]).not.toContain('Book: Planning call');
  });
});
