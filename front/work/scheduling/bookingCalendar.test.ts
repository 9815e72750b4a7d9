// Bookings against a desktop calendar that lists what they put on it: a move onto a time something
// else took, and a cancel that lands while a calendar entry is being written. Real SQLite, the
// core's calendar command and SMTP server stood in for; the studio works in New York.

import { beforeEach, afterEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { SENDING_READY, useSmtpServer } from '../../../tests/js/sending';
import type { StudioEvent } from '../../pages/clientSite';

interface Entry {
  uid: string;
  calendar: string;
  start: string;
  end: string;
}

// The Calendar application as the core's command reaches it: events by calendar name, busy
// answered from them, and an add that can be held open until a test lets it finish.
const desk = {
  events: [] as Entry[],
  made: 0,
  hold: null as Promise<void> | null,
  onAdd: () => {},
};

async function appleCalendar(a: Record<string, unknown>): Promise<unknown> {
  const args = a.args as Record<string, unknown>;
  if (args.action === 'busy') {
    const names = args.calendars as string[];
    const [from, to] = [Date.parse(String(args.from)), Date.parse(String(args.to))];
    return desk.events
      .filter((e) => names.includes(e.calendar) && Date.parse(e.start) < to && Date.parse(e.end) > from)
      .map((e) => ({ start: e.start, end: e.end, allDay: false }));
  }
  if (args.action === 'add') {
    const uid = `UID-${++desk.made}`;
    desk.onAdd();
    if (desk.hold) await desk.hold;
    desk.events.push({ uid, calendar: String(args.calendar), start: String(args.start), end: String(args.end) });
    return { id: uid };
  }
  if (args.action === 'remove') {
    const before = desk.events.length;
    desk.events = desk.events.filter((e) => !(e.calendar === args.calendar && e.uid === args.id));
    return { removed: before - desk.events.length };
  }
  throw new Error('Unknown action');
}

const smtp = useSmtpServer<{ to: string; subject: string }>('OK id=Q001');
const current = usePage({
  commands: {
    apple_calendar: appleCalendar,
    smtp_send: smtp.send,
    sftp_publish: async (a: Record<string, unknown>) => (a.files as unknown[]).length,
  },
});

// Monday 1 March 2027, 07:00 in New York; Tuesday 2 March at 10:00, 10:30 and 11:00 there.
const NOW = '2027-03-01T12:00:00.000Z';
const AT = '2027-02-20T12:00:00.000Z';
const TEN = '2027-03-02T15:00:00.000Z';
const TEN_THIRTY = '2027-03-02T15:30:00.000Z';
const ELEVEN = '2027-03-02T16:00:00.000Z';
const CALL_SLUG = 'intro-call-ab12';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  Object.assign(desk, { events: [], made: 0, hold: null, onAdd: () => {} });
  const { page } = current;
  await page.settings.saveSettings({
    ...CLIENT_SITE_READY,
    ...SENDING_READY,
    timezone: 'America/New_York',
    calendarProvider: 'apple',
    appleCalendarName: 'Work',
    availability: Array.from({ length: 7 }, (_, day) => ({ day, on: true, start: '09:00', end: '17:00' })),
    bookingNoticeHours: 2,
    bookingDaysAhead: 30,
    slotStepMin: 30,
    videoZoom: 'https://zoom.us/j/123',
  });
  const db = await page.db.db();
  await insertRow(db, 'session_types', {
    id: 't-call', slug: CALL_SLUG, name: 'Intro call', duration_min: 30, buffer_min: 15, location: '', public: 1, active: 1, kind: 'meeting', created_at: AT,
  });
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin launch party', slug: 'linparty', status: 'booked', created_at: AT, updated_at: AT });
});

afterEach(() => {
  vi.useRealTimers();
});

const bookings = () => import('./bookings');

const request = (data: Record<string, unknown>): StudioEvent => ({
  at: NOW,
  s: CALL_SLUG,
  k: 'book',
  d: { start: TEN, name: 'Dana Cole', email: 'dana@bakery.example', way: 'zoom', p: 'linparty', ...data },
  ip: '203.0.113.9',
  ua: 'Mozilla/5.0',
  replay: false,
});

// The newest booking as stored.
async function newest() {
  const rows = await (await current.page.db.db()).select<{ id: string; token: string; status: string; start: string; calendar_event_id: string }>(
    'SELECT * FROM bookings ORDER BY rowid DESC LIMIT 1',
  );
  return rows[0]!;
}

// A call from the page at 10:00, confirmed and on the calendar when the time was free, held when
// something had taken it.
async function callAtTen(who: { name: string; email: string }) {
  const { handleBookingRequest } = await bookings();
  await handleBookingRequest(request(who));
  return newest();
}

describe('a move onto 10:30, where the 15 minutes around the call meet 10:00 to 10:30', () => {
  // What has 10:00 to 10:30, and whether the call moved to 10:30 then meets something else.
  const TAKERS = [
    {
      name: "another booking, which took the held call's slot",
      arrange: async () => {
        await callAtTen({ name: 'Dana Cole', email: 'dana@bakery.example' });
        return callAtTen({ name: 'Eve Park', email: 'eve@park.example' });
      },
      clash: true,
    },
    {
      name: "an appointment on the calendar, which took the held call's slot",
      arrange: async () => {
        desk.events.push({ uid: 'dentist', calendar: 'Work', start: TEN, end: TEN_THIRTY });
        return callAtTen({ name: 'Eve Park', email: 'eve@park.example' });
      },
      clash: true,
    },
    {
      name: 'the call itself, with its own calendar entry',
      arrange: () => callAtTen({ name: 'Dana Cole', email: 'dana@bakery.example' }),
      clash: false,
    },
  ];

  it.each(TAKERS)('by hand: $name', async ({ arrange, clash }) => {
    const { moveClashes, rescheduleBooking, getBooking } = await bookings();
    const b = await arrange();
    smtp.mails = [];
    expect(await moveClashes(b.id, TEN_THIRTY)).toBe(clash);
    const outcome = await rescheduleBooking(b.id, TEN_THIRTY);
    if (clash) {
      expect(outcome).toBe('clash');
      expect(await getBooking(b.id)).toMatchObject({ start: TEN, status: 'requested', sequence: 0 });
      expect(smtp.mails).toEqual([]);
    } else {
      expect(outcome).toEqual({ status: 'sent', error: '' });
      expect(await getBooking(b.id)).toMatchObject({ start: TEN_THIRTY, status: 'confirmed', sequence: 1 });
      expect(desk.events.map((e) => e.start)).toEqual([TEN_THIRTY]);
    }
  });

  it.each(TAKERS)('from the booking page: $name', async ({ arrange, clash }) => {
    const { handleBookingRequest, getBooking } = await bookings();
    const b = await arrange();
    smtp.mails = [];
    const note = await handleBookingRequest(request({ name: 'Dana Cole', r: b.id, k: b.token, start: TEN_THIRTY }));
    if (clash) {
      expect(note).toBe('Dana Cole asked to move to Tue, Mar 2, 10:30 AM to 11:00 AM (needs a look).');
      expect(await getBooking(b.id)).toMatchObject({ start: TEN, status: 'requested', sequence: 0 });
      expect(smtp.mails).toEqual([]);
    } else {
      expect(note).toBe('Dana Cole moved Intro call to Tue, Mar 2, 10:30 AM to 11:00 AM.');
      expect(await getBooking(b.id)).toMatchObject({ start: TEN_THIRTY, sequence: 1 });
    }
  });
});

describe('a cancel while a calendar entry is being written', () => {
  // The calendar's next add waits; `reached` settles once the write has begun.
  function holdAdds() {
    let release = () => {};
    desk.hold = new Promise<void>((r) => (release = r));
    const reached = new Promise<void>((r) => (desk.onAdd = r));
    return { reached, release };
  }

  it("takes a move's new entry off again and sends no move mail", async () => {
    const { rescheduleBooking, cancelBooking, getBooking } = await bookings();
    const b = await callAtTen({ name: 'Dana Cole', email: 'dana@bakery.example' });
    smtp.mails = [];
    const gate = holdAdds();
    const moving = rescheduleBooking(b.id, ELEVEN);
    await gate.reached;
    await cancelBooking(b.id);
    gate.release();
    expect(await moving).toEqual({ status: 'none', error: '' });
    expect(await getBooking(b.id)).toMatchObject({ status: 'cancelled', calendar: '', calendarEventId: '' });
    expect(desk.events).toEqual([]);
    expect(smtp.mails).toEqual([]);
  });

  it("takes a page booking's first entry off again and sends no invitation", async () => {
    const { handleBookingRequest, cancelBooking, getBooking } = await bookings();
    const gate = holdAdds();
    const booking = handleBookingRequest(request({}));
    await gate.reached;
    const { id } = await newest();
    await cancelBooking(id);
    gate.release();
    await booking;
    expect(await getBooking(id)).toMatchObject({ status: 'cancelled', calendar: '', calendarEventId: '' });
    expect(desk.events).toEqual([]);
    expect(smtp.mails).toEqual([]);
  });
});
