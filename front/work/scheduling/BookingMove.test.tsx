// The move control on a real database, with this computer in Auckland while the studio works in
// New York: the times it offers and reads are the studio's, the clash line follows the typed time,
// and the move (or its refusal) happens in place.

import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { SENDING_READY, useSmtpServer } from '../../../tests/js/sending';
import { useTimeZone } from '../../../tests/js/timeZone';

// The calendar answers with nothing busy, or can't be read.
const calendar = vi.hoisted(() => ({ unreadable: false }));
vi.mock('./calendars', async (original) => ({
  ...(await original<object>()),
  busyTimes: async () => {
    if (calendar.unreadable) throw new Error('Google said no');
    return [];
  },
}));

useTimeZone('Pacific/Auckland');
const smtp = useSmtpServer('250 Ok');
const t = usePage({ commands: { smtp_send: smtp.send } });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  calendar.unreadable = false;
});

const NY = 'America/New_York';
const AT = '2026-05-01T10:00:00.000Z';

const booking = (id: string, start: string, end: string, extra: Row = {}): Row => ({
  id, project_id: null, title: `Session ${id}`, start, end, status: 'confirmed', source: 'manual', sequence: 0,
  token: `tok-${id}-0123456789`, created_at: AT, ...extra,
});

async function seed(rows: readonly Row[]) {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-06-01T12:00:00.000Z'));
  await t.page.settings.saveSettings({ timezone: NY });
  const db = await t.page.db.db();
  for (const row of rows) await insertRow(db, 'bookings', row);
  return { db, rows: (sql: string) => db.select<Row>(sql) };
}

async function show(id: string) {
  const { getBooking } = await import('./bookings');
  const { BookingMove } = await import('./BookingMove');
  const b = (await getBooking(id))!;
  render(<BookingMove booking={b} zone={NY} />);
  fireEvent.click(screen.getByRole('button', { name: 'Move' }));
  return within(screen.getByRole('group', { name: 'Move' }));
}

const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const CLASH = 'Something else is on your calendar then.';
const UNCHECKED = "Your calendar couldn't be checked, so something else may be on it then.";
const ANYWAY = 'Click again to move it anyway';

describe('the move control', () => {
  it('offers the studio time, warns while the typed time clashes, and moves', async () => {
    // 2 to 3 PM and 4 to 5 PM in New York on June 10.
    const c = await seed([
      booking('a', '2026-06-10T18:00:00.000Z', '2026-06-10T19:00:00.000Z'),
      booking('b', '2026-06-10T20:00:00.000Z', '2026-06-10T21:00:00.000Z'),
    ]);
    const move = await show('a');
    const date = move.getByLabelText('New date') as HTMLInputElement;
    const time = move.getByLabelText('New time') as HTMLInputElement;
    expect([date.value, time.value]).toEqual(['2026-06-10', '14:00']);

    // 3:30 to 4:30 runs into the other session; 5 PM only touches its end.
    type(time, '15:30');
    await move.findByText(CLASH);
    type(time, '17:00');
    await waitFor(() => expect(move.queryByText(CLASH)).toBeNull());
    // Half typed: no time to move to.
    type(date, '');
    expect((move.getByRole('button', { name: 'Move and email them' }) as HTMLButtonElement).disabled).toBe(true);
    type(date, '2026-06-10');

    fireEvent.click(move.getByRole('button', { name: 'Move and email them' }));
    await screen.findByRole('button', { name: 'Move' });
    expect(await c.rows("SELECT start, \"end\", sequence, status FROM bookings WHERE id = 'a'")).toEqual([
      { start: '2026-06-10T21:00:00.000Z', end: '2026-06-10T22:00:00.000Z', sequence: 1, status: 'confirmed' },
    ]);
  });

  it.each([
    ['the booking was cancelled meanwhile', "UPDATE bookings SET status = 'cancelled' WHERE id = 'a'", '2026-06-10', 'That booking is gone or cancelled.'],
    // 7 AM in New York on June 1 is an hour gone.
    ['the time typed has passed', null, '2026-06-01', 'That time has already passed. Pick a later one.'],
  ])('keeps itself open with the reason when %s', async (_, change, day, reason) => {
    const c = await seed([booking('a', '2026-06-10T18:00:00.000Z', '2026-06-10T19:00:00.000Z')]);
    const move = await show('a');
    if (change) await c.db.execute(change);
    type(move.getByLabelText('New date'), day);
    type(move.getByLabelText('New time'), day === '2026-06-01' ? '07:00' : '09:00');
    fireEvent.click(move.getByRole('button', { name: 'Move and email them' }));
    expect((await move.findByRole('alert')).textContent).toBe(reason);
    expect((await c.rows("SELECT start FROM bookings WHERE id = 'a'"))[0]?.start).toBe('2026-06-10T18:00:00.000Z');
    fireEvent.click(move.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Move' })).toBeTruthy();
  });

  it("moves, and says beside it when the client's invite didn't go out", async () => {
    const c = await seed([]);
    await t.page.settings.saveSettings(SENDING_READY);
    await insertRow(c.db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
    await insertRow(c.db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin headshots', slug: 'linshots', status: 'booked', created_at: AT, updated_at: AT });
    await insertRow(c.db, 'bookings', booking('a', '2026-06-10T18:00:00.000Z', '2026-06-10T19:00:00.000Z', { project_id: 'p1', client_id: 'c1', email: 'maya@example.com' }));
    smtp.refuse = 'The server refused the recipient: 550 5.1.1 <maya@example.com>: Recipient address rejected: User unknown';
    const move = await show('a');
    type(move.getByLabelText('New time'), '17:00');
    fireEvent.click(move.getByRole('button', { name: 'Move and email them' }));
    await screen.findByRole('button', { name: 'Move' });
    expect(screen.getByRole('alert').textContent).toBe(`Moved, but the new invite didn't go out: ${smtp.refuse}`);
    expect((await c.rows("SELECT start, sequence FROM bookings WHERE id = 'a'"))[0]).toEqual({ start: '2026-06-10T21:00:00.000Z', sequence: 1 });
    // Opened again, it starts afresh.
    fireEvent.click(screen.getByRole('button', { name: 'Move' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('the check at the move', () => {
  const startOf = async (c: Awaited<ReturnType<typeof seed>>) => (await c.rows("SELECT start, sequence FROM bookings WHERE id = 'a'"))[0];

  it("says the calendar couldn't be read, and moves only when clicked again", async () => {
    const c = await seed([booking('a', '2026-06-10T18:00:00.000Z', '2026-06-10T19:00:00.000Z')]);
    calendar.unreadable = true;
    const move = await show('a');
    type(move.getByLabelText('New time'), '17:00');
    await move.findByText(UNCHECKED);
    fireEvent.click(move.getByRole('button', { name: 'Move and email them' }));
    move.getByRole('button', { name: ANYWAY });
    expect(await startOf(c)).toEqual({ start: '2026-06-10T18:00:00.000Z', sequence: 0 });
    fireEvent.click(move.getByRole('button', { name: ANYWAY }));
    await screen.findByRole('button', { name: 'Move' });
    expect(await startOf(c)).toEqual({ start: '2026-06-10T21:00:00.000Z', sequence: 1 });
  });

  it('stops at a clash that came up after the time was typed, until he moves it anyway', async () => {
    const c = await seed([booking('a', '2026-06-10T18:00:00.000Z', '2026-06-10T19:00:00.000Z')]);
    const move = await show('a');
    type(move.getByLabelText('New time'), '17:00');
    await waitFor(() => expect(move.queryByText(CLASH)).toBeNull());
    // 5 PM is taken meanwhile.
    await insertRow(c.db, 'bookings', booking('b', '2026-06-10T21:00:00.000Z', '2026-06-10T22:00:00.000Z'));
    fireEvent.click(move.getByRole('button', { name: 'Move and email them' }));
    await move.findByText(CLASH);
    expect(await startOf(c)).toEqual({ start: '2026-06-10T18:00:00.000Z', sequence: 0 });
    fireEvent.click(move.getByRole('button', { name: 'Move and email them' }));
    fireEvent.click(move.getByRole('button', { name: ANYWAY }));
    await screen.findByRole('button', { name: 'Move' });
    expect(await startOf(c)).toEqual({ start: '2026-06-10T21:00:00.000Z', sequence: 1 });
  });
});

describe('studio clock', () => {
  it.each([
    // The first hour after the spring change, and an evening already the next day in UTC.
    { date: '2026-03-08', time: '03:30', instant: '2026-03-08T07:30:00.000Z' },
    { date: '2026-06-01', time: '23:30', instant: '2026-06-02T03:30:00.000Z' },
    // The repeated hour of the autumn change reads back as the time typed.
    { date: '2026-11-01', time: '01:30', instant: '2026-11-01T05:30:00.000Z' },
  ])('$date $time in New York is $instant and back', async ({ date, time, instant }) => {
    const { typedInstant, wallClock } = await import('./BookingMove');
    expect(typedInstant(date, time, NY)).toBe(instant);
    expect(wallClock(instant, NY)).toEqual({ date, time });
  });

  it.each([
    ['2026-02-30', '10:00'],
    ['2026-06-10', '24:00'],
    ['2026-06-10', ''],
    ['', '10:00'],
    ['10/06/2026', '10:00'],
  ])('%s %s is no time yet', async (date, time) => {
    const { typedInstant } = await import('./BookingMove');
    expect(typedInstant(date, time, NY)).toBeNull();
  });
});
