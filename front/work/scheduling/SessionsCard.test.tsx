// The project page's Sessions card on a real database, with this computer in Auckland while the
// studio works in New York: the add form's start and end rules, a session added by hand, what a
// confirmation says became of the client's mail, and the booking links that carry the project.

import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { SENDING_READY } from '../../../tests/js/sending';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { SessionTimes } from './SessionsCard';

useTimeZone('Pacific/Auckland');

// Mails handed to the server.
let sent = 0;
const t = usePage({
  commands: {
    smtp_send: async () => {
      sent++;
      return 'OK id=Q001';
    },
    sftp_publish: async (a: Record<string, unknown>) => (a.files as unknown[]).length,
  },
});

let copied: string[] = [];

beforeEach(() => {
  sent = 0;
  copied = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void copied.push(s) } });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const NY = 'America/New_York';
const AT = '2026-05-01T10:00:00.000Z';

const SENDING = { ...SENDING_READY, businessName: 'Harbor Light' };

async function seed({ settings = {} as Row, project = {} as Row, types = [] as Row[], bookings = [] as Row[] } = {}) {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-06-01T12:00:00.000Z'));
  await t.page.settings.saveSettings({ timezone: NY, ...settings });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'linwed01', status: 'booked', location: 'Pier 9', portal_url: '',
    created_at: AT, updated_at: AT, ...project,
  });
  for (const type of types) {
    await insertRow(db, 'session_types', { duration_min: 60, buffer_min: 0, location: '', public: 0, active: 1, kind: 'meeting', created_at: AT, ...type });
  }
  for (const b of bookings) {
    await insertRow(db, 'bookings', {
      project_id: 'p1', client_id: 'c1', status: 'confirmed', name: 'Maya Lin', email: 'maya@example.com', source: 'page',
      sequence: 0, token: `tok-${String(b.id)}-0123456789`, created_at: AT, ...b,
    });
  }
  return { db, rows: (sql: string) => db.select<Row>(sql) };
}

async function show() {
  const { ToastProvider } = await import('../../core/ui/toast');
  const { SessionsCard } = await import('./SessionsCard');
  const { getProject } = await import('../clients/clients');
  const project = (await getProject('p1'))!;
  render(
    <ToastProvider>
      <SessionsCard project={project} />
    </ToastProvider>,
  );
  await screen.findByRole('button', { name: 'Add a session' });
  await waitFor(() => expect((screen.getByRole('button', { name: 'Add a session' }) as HTMLButtonElement).disabled).toBe(false));
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = (label: string | RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const said = (role: 'status' | 'alert', text: string) => waitFor(() => expect(screen.getByRole(role).textContent).toBe(text));

describe('the times of a session added by hand', () => {
  const day = (patch: Partial<SessionTimes>): SessionTimes => ({
    date: '2026-06-10', start: '10:00', end: '', multi: false, last: '', minutes: 45, ...patch,
  });
  const PICK = 'Pick a date and a start time.';
  const AFTER = 'The end has to come after the start.';

  it.each([
    { name: 'a blank end is the length on', f: day({}), is: ['2026-06-10T14:00:00.000Z', '2026-06-10T14:45:00.000Z'] },
    { name: 'an end after the start', f: day({ end: '12:30' }), is: ['2026-06-10T14:00:00.000Z', '2026-06-10T16:30:00.000Z'] },
    { name: 'an end before the start is the next morning', f: day({ start: '23:00', end: '02:00' }), is: ['2026-06-11T03:00:00.000Z', '2026-06-11T06:00:00.000Z'] },
    { name: 'an end at the start is a whole day on', f: day({ end: '10:00' }), is: ['2026-06-10T14:00:00.000Z', '2026-06-11T14:00:00.000Z'] },
    // 10 PM in winter time to 3 AM in summer time: four real hours.
    { name: 'a night across the spring change', f: day({ date: '2026-03-07', start: '22:00', end: '03:00' }), is: ['2026-03-08T03:00:00.000Z', '2026-03-08T07:00:00.000Z'] },
    { name: 'several days end on the last', f: day({ multi: true, last: '2026-06-12', end: '18:00' }), is: ['2026-06-10T14:00:00.000Z', '2026-06-12T22:00:00.000Z'] },
    { name: 'several days with a blank end run the length on the last', f: day({ multi: true, last: '2026-06-12', minutes: 240 }), is: ['2026-06-10T14:00:00.000Z', '2026-06-12T18:00:00.000Z'] },
    { name: 'several days without a last day are one', f: day({ multi: true, start: '20:00', end: '01:00' }), is: ['2026-06-11T00:00:00.000Z', '2026-06-11T05:00:00.000Z'] },
    { name: 'a last day that is the first keeps the end on it', f: day({ multi: true, last: '2026-06-10', end: '09:00' }), is: AFTER },
    { name: 'a last day before the first', f: day({ multi: true, last: '2026-06-09', end: '18:00' }), is: AFTER },
    { name: 'no date', f: day({ date: '' }), is: PICK },
    { name: 'no start', f: day({ start: '', end: '12:00' }), is: PICK },
  ])('$name', async ({ f, is }) => {
    const { sessionSpan } = await import('./SessionsCard');
    const span = sessionSpan(f, NY);
    expect(typeof span === 'string' ? span : [span.start, span.end]).toEqual(is);
  });

  it.each([
    [45, 'blank = 45 min'],
    [90, 'blank = 90 min'],
    [120, 'blank = 2 hours'],
    [270, 'blank = 4.5 hours'],
  ])('%i minutes: "%s"', async (minutes, text) => {
    const { blankEndText } = await import('./SessionsCard');
    expect(blankEndText(minutes)).toBe(text);
  });
});

describe('the card', () => {
  it('adds a session from a type, on the studio clock, and lists it', async () => {
    const c = await seed({ types: [{ id: 'st1', name: 'Portrait', slug: 'portrait-ab12', duration_min: 90, location: 'Studio 2' }] });
    await show();
    expect(screen.getByText(/^No sessions yet\./).textContent).toBe(
      'No sessions yet. Add one yourself, or let the client pick a time from the booking links below.',
    );
    fireEvent.click(button('Add a session'));
    expect(field('Location').value).toBe('Pier 9');
    expect(field('Title').placeholder).toBe('Engagement shoot');
    fireEvent.click(button('Add session'));
    await said('alert', 'Pick a date and a start time.');

    type(screen.getByRole('combobox', { name: 'Type' }), 'st1');
    expect([field('Title').value, field('Location').value]).toEqual(['Portrait', 'Studio 2']);
    expect(screen.getByText('blank = 90 min, past midnight is fine')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: 'It runs more than one day' }));
    expect(screen.getByText('on the last day')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: 'It runs more than one day' }));
    expect(screen.queryByLabelText('Last day')).toBeNull();

    type(field('Date'), '2026-06-10');
    type(field(/^Start/), '23:00');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Email the client an invite' }));
    fireEvent.click(button('Add session'));
    await said('status', 'Session added.');

    expect(await c.rows('SELECT project_id, session_type_id, title, start, "end", location, status, source FROM bookings')).toEqual([
      {
        project_id: 'p1', session_type_id: 'st1', title: 'Portrait', start: '2026-06-11T03:00:00.000Z', end: '2026-06-11T04:30:00.000Z',
        location: 'Studio 2', status: 'confirmed', source: 'manual',
      },
    ]);
    const row = within(await screen.findByRole('listitem', { name: 'Portrait' }));
    expect(row.getByText('Wed, Jun 10, 11:00 PM to 12:30 AM')).toBeTruthy();
    expect(row.getByText('confirmed')).toBeTruthy();
    expect(screen.queryByRole('form', { name: 'Add a session' })).toBeNull();
  });

  it.each([
    { name: 'once the invitation went', on: 1, text: 'Confirmed and the client is emailed.', mails: 1 },
    { name: 'with the invitation rule off', on: 0, text: 'Confirmed. No email went to the client.', mails: 0 },
  ])('says what became of the mail on Confirm, $name', async ({ on, text, mails }) => {
    const c = await seed({
      settings: SENDING,
      bookings: [{ id: 'b1', title: 'Consult', status: 'requested', start: '2026-06-10T14:00:00.000Z', end: '2026-06-10T15:00:00.000Z' }],
    });
    await (await import('../mail/templates')).seedTemplates();
    await c.db.execute("UPDATE automations SET enabled = $1 WHERE trigger = 'booking_confirmed'", [on]);
    await show();
    const row = within(await screen.findByRole('listitem', { name: 'Consult' }));
    expect(row.getByText('requested')).toBeTruthy();
    fireEvent.click(row.getByRole('button', { name: 'Confirm' }));
    await said('status', text);
    expect(sent).toBe(mails);
    expect((await c.rows("SELECT status FROM bookings WHERE id = 'b1'"))[0]?.status).toBe('confirmed');
    await waitFor(() => expect(within(screen.getByRole('listitem', { name: 'Consult' })).queryByRole('button', { name: 'Confirm' })).toBeNull());
  });

  it.each([
    { name: 'carry the project once its page is up', portal: 'https://mysite.com/clients/linwed01/' },
    { name: 'wait for the project page', portal: '' },
  ])('booking links $name', async ({ portal }) => {
    await seed({
      settings: CLIENT_SITE_READY,
      project: { portal_url: portal },
      types: [
        { id: 'st1', name: 'Portrait', slug: 'portrait-ab12' },
        { id: 'st2', name: 'Wedding day', slug: 'wedding-day-cd34', kind: 'shoot', public: 1 },
      ],
    });
    await show();
    await screen.findByText('Booking links for this client');
    if (!portal) {
      expect(screen.getByText(/^Publish the project page first/).textContent).toBe(
        'Publish the project page first; these links carry the project so bookings land here.',
      );
      expect(screen.queryByRole('button', { name: 'Copy link' })).toBeNull();
      return;
    }
    const links = screen.getAllByRole('listitem').map((li) => li.querySelector('.inv-sub')?.textContent);
    expect(links).toEqual([
      'https://mysite.com/clients/book/portrait-ab12/?p=linwed01',
      'https://mysite.com/clients/book/wedding-day-cd34/?p=linwed01',
    ]);
    fireEvent.click(within(screen.getByRole('listitem', { name: 'Wedding day' })).getByRole('button', { name: 'Copy link' }));
    await said('status', 'Link copied.');
    expect(copied).toEqual(['https://mysite.com/clients/book/wedding-day-cd34/?p=linwed01']);
  });

  it('offers no booking links before the clients site is set up', async () => {
    await seed({ project: { portal_url: 'https://mysite.com/clients/linwed01/' }, types: [{ id: 'st1', name: 'Portrait', slug: 'portrait-ab12' }] });
    await show();
    await screen.findByText(/^No sessions yet\./);
    expect(screen.queryByText('Booking links for this client')).toBeNull();
  });
});
