// Bookings on real SQLite with the calendar stubbed: the booking pages' requests and moves as the
// studio log hands them over, confirming, moving and cancelling, and the shoot a signed package
// books. This computer is in Auckland while the studio works in New York.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';
import { useSmtpServer } from '../../../tests/js/sending';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { StudioEvent } from '../../pages/clientSite';
import type { Interval } from './sessions';

vi.setConfig({ testTimeout: 20_000 });

const calendar = vi.hoisted(() => ({
  busy: [] as { start: string; end: string }[],
  unreadable: false,
  added: [] as { title: string; start: string; end: string; notes?: string }[],
  removed: [] as string[],
  removeFails: false,
}));
vi.mock('./calendars', async (original) => ({
  ...(await original<object>()),
  busyTimes: async (from: string, to: string) => {
    if (calendar.unreadable) throw new Error('Google said no');
    return calendar.busy.filter((b) => b.start < to && b.end > from);
  },
  addCalendarEvent: async (e: { title: string; start: string; end: string; notes?: string }) => {
    calendar.added.push(e);
    return { calendar: 'apple:Work', id: `ev${calendar.added.length}` };
  },
  removeCalendarEvent: async (_calendar: string, id: string) => {
    if (calendar.removeFails) throw new Error('gone away');
    calendar.removed.push(id);
  },
}));

useTimeZone('Pacific/Auckland');

const smtp = useSmtpServer<{ to: string; subject: string; body: string; attachments?: { base64: string }[] }>('OK id=Q001');
let published: string[] = [];
// The text of each file as it went up last.
const sent = new Map<string, string>();
const current = usePage({
  commands: {
    sftp_publish: async (a: Record<string, unknown>) => {
      for (const f of a.files as { path: string; base64: string }[]) {
        published.push(f.path);
        sent.set(f.path, Buffer.from(f.base64, 'base64').toString('utf8'));
      }
      return 1;
    },
    smtp_send: smtp.send,
  },
});

// Monday 1 March 2027, 07:00 in New York.
const NOW = '2027-03-01T12:00:00.000Z';
const AT = '2027-02-20T12:00:00.000Z';
const NY = 'America/New_York';
const CALL_SLUG = 'intro-call-ab12';
const SHOOT_SLUG = 'event-cd34';
const PRIVATE_SLUG = 'review-ef56';
// Tuesday 2 March, 10:00, 10:30 and 11:00 in New York.
const TEN = '2027-03-02T15:00:00.000Z';
const TEN_THIRTY = '2027-03-02T15:30:00.000Z';
const ELEVEN = '2027-03-02T16:00:00.000Z';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  Object.assign(calendar, { busy: [], unreadable: false, added: [], removed: [], removeFails: false });
  published = [];
  sent.clear();
  const { page } = current;
  await page.settings.saveSettings({
    ...CLIENT_SITE_READY,
    fromEmail: 'arlo@harborlight.photo',
    fromName: 'Arlo Reyes',
    businessName: 'Harbor Light',
    smtpHost: 'smtp.example',
    smtpUsername: 'arlo',
    postalAddress: '1 Pier Road, Brooklyn, NY',
    timezone: NY,
    calendarProvider: 'apple',
    appleCalendarName: 'Work',
    availability: Array.from({ length: 7 }, (_, day) => ({ day, on: true, start: '09:00', end: '17:00' })),
    bookingNoticeHours: 2,
    bookingDaysAhead: 30,
    slotStepMin: 30,
    videoZoom: 'https://zoom.us/j/123',
  });
  const db = await page.db.db();
  const type = (id: string, slug: string, fields: Record<string, unknown>) =>
    insertRow(db, 'session_types', { id, slug, buffer_min: 15, location: 'The studio', active: 1, created_at: AT, ...fields });
  await type('t-call', CALL_SLUG, { name: 'Intro call', duration_min: 30, public: 1, kind: 'meeting' });
  await type('t-shoot', SHOOT_SLUG, { name: 'Event', duration_min: 240, public: 1, kind: 'shoot' });
  await type('t-private', PRIVATE_SLUG, { name: 'Review', duration_min: 30, public: 0, kind: 'meeting' });
  await insertRow(db, 'leads', {
    id: 'L1',
    name: 'Corner Bakery',
    status: 'pitched',
    notes: 'Met at the market.',
    snapshot_slug: 'corner-bakery-k3x9',
    created_at: AT,
    updated_at: AT,
  });
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', {
    id: 'p1',
    client_id: 'c1',
    title: 'Lin launch party',
    slug: 'linparty',
    status: 'booked',
    location: 'Pier 9',
    created_at: AT,
    updated_at: AT,
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const bookings = () => import('./bookings');
const rows = async () =>
  (await current.page.db.db()).select<{ id: string; status: string; start: string; project_id: string; location: string; client_tz: string; sequence: number; token: string }>(
    'SELECT * FROM bookings ORDER BY created_at, rowid',
  );
const activity = async () =>
  (await (await current.page.db.db()).select<{ text: string }>("SELECT text FROM activity WHERE kind = 'booking' ORDER BY rowid")).map((a) => a.text);

// The invitation attached to a mail.
const icsOf = (mail: (typeof smtp.mails)[number]): string => {
  const files = mail.attachments ?? [];
  return files.map((f) => Buffer.from(f.base64, 'base64').toString('utf8')).join('');
};

function book(data: Record<string, unknown>, fields: Partial<StudioEvent> = {}): StudioEvent {
  return {
    at: NOW,
    s: CALL_SLUG,
    k: 'book',
    d: { start: TEN, name: 'Dana Cole', email: 'dana@bakery.example', notes: 'About the menu shoot.', tz: 'Asia/Tokyo', way: 'zoom', ...data },
    ip: '203.0.113.9',
    ua: 'Mozilla/5.0',
    replay: false,
    ...fields,
  };
}

describe('a request from a booking page', () => {
  it('books a free open time itself: a client, an inquiry from the lead, the calendar, the invitation', async () => {
    const { handleBookingRequest } = await bookings();
    expect(await handleBookingRequest(book({ l: 'corner-bakery-k3x9' }))).toBe(
      'Dana Cole booked Intro call for Tue, Mar 2, 10:00 AM to 10:30 AM.',
    );
    const [row] = await rows();
    expect(row).toMatchObject({ status: 'confirmed', location: 'Zoom: https://zoom.us/j/123', client_tz: 'Asia/Tokyo', sequence: 0 });
    const db = await current.page.db.db();
    const [project] = await db.select<{ title: string; status: string; lead_id: string }>('SELECT * FROM projects WHERE id = $1', [row!.project_id]);
    expect(project).toMatchObject({ title: 'Corner Bakery', status: 'inquiry', lead_id: 'L1' });
    const [lead] = await db.select<{ status: string; notes: string }>("SELECT status, notes FROM leads WHERE id = 'L1'");
    expect(lead).toEqual({ status: 'call', notes: 'Met at the market.\nBooked a call on 2027-03-02.' });
    expect(calendar.added).toEqual([
      expect.objectContaining({ title: 'Intro call: Dana Cole', start: TEN, notes: 'dana@bakery.example\n\nAbout the menu shoot.' }),
    ]);
    // The client reads the time as they picked it, in their own zone, named.
    expect(smtp.mails).toHaveLength(1);
    expect(smtp.mails[0]!.to).toBe('dana@bakery.example');
    expect(smtp.mails[0]!.subject).toBe('Booked: Wednesday, March 3 at 12:00 AM (Japan Standard Time)');
    expect(icsOf(smtp.mails[0]!)).toContain('ATTENDEE;CN=Dana Cole;');
    expect(published).toContain(`book/${CALL_SLUG}/slots.json`);
  });

  // Each case: what is posted (or set up) and whether a booking results, and in which state.
  it.each([
    ['an old line read again', {}, { replay: true }, null],
    ['no offset on the start', { start: '2027-03-02T15:00:00' }, {}, null],
    ['an unreadable start', { start: 'tomorrow' }, {}, null],
    ['no name', { name: '  ' }, {}, null],
    ['two addresses', { email: 'dana@bakery.example, eve@evil.example' }, {}, null],
    ['an address in angle brackets', { email: 'Dana <dana@bakery.example>' }, {}, null],
    ['an unknown page', {}, { s: 'nobody-0000' }, null],
    ['a private type without a project', {}, { s: PRIVATE_SLUG }, null],
    ['a private type from the project link', { p: 'linparty' }, { s: PRIVATE_SLUG }, 'confirmed'],
    ['3 a.m.', { start: '2027-03-02T08:00:00.000Z' }, {}, 'requested'],
    ['a start off the half hours', { start: '2027-03-02T15:10:00.000Z' }, {}, 'requested'],
    ['inside the notice from its post', { start: '2027-03-01T14:30:00.000Z' }, { at: '2027-03-01T13:00:00.000Z' }, 'requested'],
    ['beyond the days offered', { start: '2027-05-04T15:00:00.000Z' }, {}, 'requested'],
    ['in the past', { start: '2027-02-26T15:00:00.000Z' }, {}, 'requested'],
  ] as const)('%s', async (_case, data, fields, status) => {
    const { handleBookingRequest } = await bookings();
    const note = await handleBookingRequest(book(data, fields));
    const made = await rows();
    expect(made.map((r) => r.status)).toEqual(status ? [status] : []);
    if (status === null) expect(note).toBeNull();
    if (status === 'requested') {
      expect(note).toMatch(/which needs a look \(Calendar page\)\.$/);
      expect(smtp.mails).toEqual([]);
      expect(calendar.added).toEqual([]);
    }
  });

  it('holds a time the calendar shows busy within the buffer, or cannot read, and sends nothing', async () => {
    const { handleBookingRequest } = await bookings();
    calendar.busy = [{ start: '2027-03-02T15:40:00.000Z', end: '2027-03-02T16:00:00.000Z' }];
    expect(await handleBookingRequest(book({ l: 'corner-bakery-k3x9' }))).toBe(
      'Dana Cole asked for Tue, Mar 2, 10:00 AM to 10:30 AM, which needs a look (Calendar page).',
    );
    calendar.busy = [];
    calendar.unreadable = true;
    await handleBookingRequest(book({ start: '2027-03-03T15:00:00.000Z' }));
    expect((await rows()).map((r) => r.status)).toEqual(['requested', 'requested']);
    expect(await activity()).toEqual([
      'Dana Cole asked for Intro call on Tue, Mar 2, 10:00 AM to 10:30 AM, but that time is no longer free. Confirm it or offer another time.',
      "Dana Cole asked for Intro call on Wed, Mar 3, 10:00 AM to 10:30 AM, but your calendar couldn't be checked. Confirm it or offer another time.",
    ]);
    // The lead still moves on: a call is wanted either way.
    const [lead] = await (await current.page.db.db()).select<{ status: string }>("SELECT status FROM leads WHERE id = 'L1'");
    expect(lead!.status).toBe('call');
    expect(smtp.mails).toEqual([]);
  });

  it("never writes into a known client: their e-mail from a public page waits as an inquiry, and a project link's phone stays on the booking", async () => {
    const { handleBookingRequest } = await bookings();
    const db = await current.page.db.db();
    const maya = async () => (await db.select("SELECT * FROM clients WHERE id = 'c1'"))[0];
    const before = await maya();
    expect(await handleBookingRequest(book({ email: 'Maya@Example.com', name: 'Maya L', phone: '+1 555 010 0222' }))).toBe(
      'Maya L asked for Tue, Mar 2, 10:00 AM to 10:30 AM, which needs a look (Calendar page).',
    );
    expect(smtp.mails).toEqual([]);
    expect(await handleBookingRequest(book({ p: 'linparty', start: ELEVEN, phone: '+1 555 010 0333' }))).toMatch(/ booked Intro call /);
    expect(await maya()).toEqual(before);
    const [held] = await rows();
    expect(held!.status).toBe('requested');
    const [project] = await db.select<{ client_id: string; status: string }>('SELECT * FROM projects WHERE id = $1', [held!.project_id]);
    expect(project).toMatchObject({ client_id: 'c1', status: 'inquiry' });
    expect((await activity())[0]).toBe(
      "Maya L asked for Intro call on Tue, Mar 2, 10:00 AM to 10:30 AM, but that's a client's e-mail and anyone can type it, so it waits for you. Confirm it or offer another time.",
    );
    // A new client is the booking's own, phone and all.
    await handleBookingRequest(book({ email: 'eve@x.example', start: '2027-03-03T15:00:00.000Z', phone: '555 010 0444' }));
    expect(await db.select("SELECT name, phone FROM clients WHERE email = 'eve@x.example'")).toEqual([{ name: 'Dana Cole', phone: '555 010 0444' }]);
  });

  it('confirms a late time the page offered when busy early days pushed its 800 starts on, and holds one past them', async () => {
    const { handleBookingRequest } = await bookings();
    const { publishSlots } = await import('./sessions');
    await current.page.settings.saveSettings({ slotStepMin: 10 });
    // Busy from Monday to Friday in New York.
    calendar.busy = [{ start: '2027-03-01T05:00:00.000Z', end: '2027-03-06T05:00:00.000Z' }];
    await publishSlots();
    const { slots } = JSON.parse(sent.get(`book/${CALL_SLUG}/slots.json`)!) as { slots: string[] };
    expect([slots.length, slots[0]]).toEqual([800, '2027-03-06T14:00:00.000Z']);
    const last = slots.at(-1)!;
    const dayLater = new Date(Date.parse(last) + 86_400_000).toISOString();
    await handleBookingRequest(book({ start: dayLater, email: 'eve@x.example', name: 'Eve' }));
    expect(await handleBookingRequest(book({ start: last }))).toMatch(/^Dana Cole booked Intro call /);
    expect((await rows()).map((r) => [r.start, r.status])).toEqual([
      [dayLater, 'requested'],
      [last, 'confirmed'],
    ]);
  });

  it('drops a repeated post, and takes the time again once its booking was cancelled', async () => {
    const { handleBookingRequest, cancelBooking } = await bookings();
    await handleBookingRequest(book({}));
    expect(await handleBookingRequest(book({ email: 'DANA@bakery.example' }))).toBeNull();
    await cancelBooking((await rows())[0]!.id);
    // The page offers the time again after the cancel: a new post there is a new request (her
    // e-mail is a client's now, so it waits for the photographer).
    expect(await handleBookingRequest(book({}))).toBe('Dana Cole asked for Tue, Mar 2, 10:00 AM to 10:30 AM, which needs a look (Calendar page).');
    expect((await rows()).map((r) => r.status)).toEqual(['cancelled', 'requested']);
    expect(await handleBookingRequest(book({}))).toBeNull();
  });

  it('confirms at most 3 a day from one address and 10 an hour from all', async () => {
    const { handleBookingRequest } = await bookings();
    const starts = ['15:00', '16:00', '17:00', '18:00'].map((t) => `2027-03-02T${t}:00.000Z`);
    // From a project's link: an address already a client's waits for him anyway.
    for (const start of starts) await handleBookingRequest(book({ start, p: 'linparty' }));
    for (let i = 0; i < 7; i++) {
      await handleBookingRequest(book({ start: `2027-03-0${3 + Math.floor(i / 4)}T${15 + (i % 4)}:00:00.000Z`, email: `p${i}@x.example` }));
    }
    const statuses = (await rows()).map((r) => r.status);
    expect(statuses.slice(0, 4)).toEqual(['confirmed', 'confirmed', 'confirmed', 'requested']);
    expect(statuses.slice(4)).toEqual([...Array(6).fill('confirmed'), 'requested']);
  });

  it('takes shoots as requests, up to 14 days long', async () => {
    const { handleBookingRequest } = await bookings();
    const shoot = (end: string) => book({ start: '2027-04-10T22:00:00.000Z', end }, { s: SHOOT_SLUG });
    expect(await handleBookingRequest(shoot('2027-04-24T22:01:00.000Z'))).toBeNull();
    expect(await handleBookingRequest(shoot('2027-04-24T22:00:00.000Z'))).toBe(
      'Dana Cole asked to book Event for Sat, Apr 10, 6:00 PM to Sat, Apr 24, 6:00 PM (Calendar page).',
    );
    expect((await rows()).map((r) => [r.status, r.location])).toEqual([['requested', 'The studio']]);
    expect(smtp.mails).toEqual([]);
  });

  it('two posts for one slot while the open times publish: the second waits for a look', async () => {
    const { handleBookingRequest } = await bookings();
    const { publishSlots } = await import('./sessions');
    const publishing = publishSlots();
    const first = handleBookingRequest(book({}));
    const second = handleBookingRequest(book({ email: 'eve@x.example', name: 'Eve' }));
    await Promise.all([publishing, first, second]);
    expect((await rows()).map((r) => r.status)).toEqual(['confirmed', 'requested']);
  });
});

describe('moves', () => {
  async function booked() {
    const { handleBookingRequest } = await bookings();
    await handleBookingRequest(book({ p: 'linparty' }));
    smtp.mails = [];
    return (await rows())[0]!;
  }

  it("moves by the page only with its token, from its own type's page, to an open time, and re-sends the invitation", async () => {
    const { handleBookingRequest } = await bookings();
    const b = await booked();
    const move = (data: Record<string, unknown>) => handleBookingRequest(book({ r: b.id, k: b.token, ...data }));
    expect(await move({ k: 'wrong', start: TEN_THIRTY })).toBeNull();
    expect(await move({ start: TEN })).toBeNull();
    expect(await handleBookingRequest(book({ r: b.id, k: b.token, start: TEN_THIRTY }, { s: PRIVATE_SLUG }))).toBeNull();
    expect((await rows())[0]).toMatchObject({ start: TEN, sequence: 0 });
    // Its own old time is no clash: moving by half an hour overlaps it.
    expect(await move({ start: TEN_THIRTY })).toBe('Dana Cole moved Intro call to Tue, Mar 2, 10:30 AM to 11:00 AM.');
    const [moved] = await rows();
    expect(moved).toMatchObject({ start: TEN_THIRTY, sequence: 1, status: 'confirmed' });
    expect(calendar.removed).toEqual(['ev1']);
    expect(smtp.mails.map((m) => m.subject)).toEqual(['Moved: Wednesday, March 3 at 12:30 AM (Japan Standard Time)']);
    const ics = icsOf(smtp.mails[0]!);
    expect(ics).toContain(`UID:${b.id}@vistrel`);
    expect(ics).toContain('SEQUENCE:1');
    // An old line read again moves nothing back.
    expect(await handleBookingRequest(book({ r: b.id, k: b.token, start: TEN }, { replay: true }))).toBeNull();
    expect((await rows())[0]!.start).toBe(TEN_THIRTY);
  });

  it('leaves a move off the open times for a look', async () => {
    const { handleBookingRequest } = await bookings();
    const b = await booked();
    expect(await handleBookingRequest(book({ r: b.id, k: b.token, start: '2027-03-02T07:00:00.000Z' }))).toBe(
      'Dana Cole asked to move to Tue, Mar 2, 2:00 AM to 2:30 AM (needs a look).',
    );
    expect((await rows())[0]!.start).toBe(TEN);
    expect((await activity()).at(-1)).toBe(
      "Dana Cole asked to move Intro call to Tue, Mar 2, 2:00 AM to 2:30 AM. That needs a look, so it hasn't moved yet. Move it from the project page.",
    );
  });

  it('reschedules by hand, says when the old entry could not be removed, and carries the shoot time', async () => {
    const { rescheduleBooking, moveClashes, getBooking } = await bookings();
    const b = await booked();
    await (await current.page.db.db()).execute("UPDATE projects SET shoot_start = $1 WHERE id = 'p1'", [TEN]);
    await expect(rescheduleBooking('nope', TEN_THIRTY)).rejects.toThrow('That booking is gone or cancelled.');
    await expect(rescheduleBooking(b.id, 'soon')).rejects.toThrow('Pick a new date and time.');
    calendar.busy = [{ start: '2027-03-02T17:00:00.000Z', end: '2027-03-02T18:00:00.000Z' }];
    expect(await moveClashes(b.id, '2027-03-02T16:30:00.000Z')).toBe(true);
    expect(await moveClashes(b.id, TEN_THIRTY)).toBe(false);
    calendar.removeFails = true;
    expect(await rescheduleBooking(b.id, TEN_THIRTY, false)).toEqual({ status: 'none', error: '' });
    expect(await getBooking(b.id)).toMatchObject({ start: TEN_THIRTY, sequence: 1, calendarEventId: 'ev2' });
    expect((await activity()).slice(-2)).toEqual([
      "Couldn't remove the old calendar entry for Intro call. Delete it by hand.",
      'Moved Intro call from Tue, Mar 2, 10:00 AM to 10:30 AM to Tue, Mar 2, 10:30 AM to 11:00 AM.',
    ]);
    const [project] = await (await current.page.db.db()).select<{ shoot_start: string }>("SELECT shoot_start FROM projects WHERE id = 'p1'");
    expect(project!.shoot_start).toBe(TEN_THIRTY);
    expect(smtp.mails).toEqual([]);
  });

  it('mails every move, one back to an earlier time too', async () => {
    const { rescheduleBooking } = await bookings();
    const b = await booked();
    for (const at of [ELEVEN, TEN_THIRTY, ELEVEN]) await rescheduleBooking(b.id, at);
    expect(smtp.mails.map((m) => icsOf(m).match(/SEQUENCE:\d+|DTSTART:\w+/g))).toEqual([
      ['SEQUENCE:1', 'DTSTART:20270302T160000Z'],
      ['SEQUENCE:2', 'DTSTART:20270302T153000Z'],
      ['SEQUENCE:3', 'DTSTART:20270302T160000Z'],
    ]);
  });

  it('moves by hand onto a clash or past an unread calendar only when told to move anyway', async () => {
    const { rescheduleBooking, getBooking } = await bookings();
    const b = await booked();
    // 11:00 to 11:30 with its 15 minutes around it meets something at 11:40.
    calendar.busy = [{ start: '2027-03-02T16:40:00.000Z', end: '2027-03-02T17:00:00.000Z' }];
    expect(await rescheduleBooking(b.id, ELEVEN)).toBe('clash');
    calendar.busy = [];
    calendar.unreadable = true;
    expect(await rescheduleBooking(b.id, ELEVEN)).toBe('unchecked');
    expect(await getBooking(b.id)).toMatchObject({ start: TEN, sequence: 0, calendarEventId: 'ev1' });
    expect(smtp.mails).toEqual([]);
    expect(await rescheduleBooking(b.id, ELEVEN, true, undefined, true)).toEqual({ status: 'sent', error: '' });
    expect(await getBooking(b.id)).toMatchObject({ start: ELEVEN, sequence: 1 });
    expect(smtp.mails).toHaveLength(1);
  });

  it('refuses a time already past and moves nothing to where it is; a shoot corrected into the past follows untold', async () => {
    const { rescheduleBooking, moveShootBooking, getBooking } = await bookings();
    const b = await booked();
    const past = 'That time has already passed. Pick a later one.';
    // Yesterday, and this very minute.
    await expect(rescheduleBooking(b.id, '2027-02-28T15:00:00.000Z')).rejects.toThrow(past);
    await expect(rescheduleBooking(b.id, NOW, true, undefined, true)).rejects.toThrow(past);
    expect(await rescheduleBooking(b.id, TEN)).toBe('same');
    expect(await getBooking(b.id)).toMatchObject({ start: TEN, sequence: 0 });
    expect(smtp.mails).toEqual([]);
    // He puts the shoot's real time, which was this morning, on the project.
    const db = await current.page.db.db();
    await db.execute("UPDATE projects SET shoot_start = '2027-03-01T11:00:00.000Z', shoot_end = '2027-03-01T11:30:00.000Z' WHERE id = 'p1'");
    expect(await moveShootBooking('p1', TEN, TEN_THIRTY)).toBe(true);
    expect(await getBooking(b.id)).toMatchObject({ start: '2027-03-01T11:00:00.000Z', end: '2027-03-01T11:30:00.000Z', sequence: 1 });
    expect(smtp.mails).toEqual([]);
  });

  describe('says what became of the invite, then and when asked again', () => {
    const REFUSED = 'The server refused the recipient: 550 5.1.1 <dana@bakery.example>: Recipient address rejected: User unknown';
    const rules = (sql: string) => async () => void (await (await current.page.db.db()).execute(sql));

    it.each([
      ['sent', async () => {}, { status: 'sent', error: '' }, 1],
      ['refused by the server', async () => void (smtp.refuse = REFUSED), { status: 'failed', error: REFUSED }, 0],
      ['waiting for his yes', rules("UPDATE automations SET mode = 'ask' WHERE trigger = 'booking_moved'"), { status: 'pending', error: '' }, 0],
      ['not written: the rule is off', rules("UPDATE automations SET enabled = 0 WHERE trigger = 'booking_moved'"), { status: 'off', error: '' }, 0],
      ['not written: there is no rule', rules("DELETE FROM automations WHERE trigger = 'booking_moved'"), { status: 'off', error: '' }, 0],
    ])('%s', async (_, arrange, mail, sent) => {
      const { rescheduleBooking, moveMail } = await bookings();
      const b = await booked();
      await arrange();
      expect(await rescheduleBooking(b.id, ELEVEN)).toEqual(mail);
      expect(smtp.mails).toHaveLength(sent);
      expect(await moveMail(b.id, ELEVEN)).toEqual(mail);
      // Not the time it is at, or moved on since: nothing to say.
      expect(await moveMail(b.id, TEN)).toBeNull();
      smtp.refuse = null;
      await rescheduleBooking(b.id, TEN_THIRTY);
      expect(await moveMail(b.id, ELEVEN)).toBeNull();
    });
  });
});

describe('confirming', () => {
  it('says the client is emailed only when the invitation went out', async () => {
    const { handleBookingRequest, confirmRequested } = await bookings();
    calendar.busy = [
      { start: TEN, end: TEN_THIRTY },
      { start: '2027-03-03T15:00:00.000Z', end: '2027-03-03T15:30:00.000Z' },
    ];
    await handleBookingRequest(book({ p: 'linparty' }));
    await handleBookingRequest(book({ p: 'linparty', start: '2027-03-03T15:00:00.000Z', email: 'x@x.example' }));
    const [first, second] = await rows();
    expect(await confirmRequested(first!.id)).toBe('Confirmed and the client is emailed.');
    await expect(confirmRequested(first!.id)).rejects.toThrow('That booking is gone or cancelled.');
    // With the rule switched to ask first, the invite waits in the outbox.
    await (await current.page.db.db()).execute("UPDATE automations SET mode = 'ask' WHERE trigger = 'booking_confirmed'");
    expect(await confirmRequested(second!.id)).toBe('Confirmed. The invite is waiting in your outbox for you to send.');
  });

  it('a confirmed shoot request sets the project shoot time when it has none', async () => {
    const { handleBookingRequest, confirmRequested } = await bookings();
    await handleBookingRequest(book({ p: 'linparty', start: '2027-04-10T22:00:00.000Z', end: '2027-04-11T03:00:00.000Z' }, { s: SHOOT_SLUG }));
    await confirmRequested((await rows())[0]!.id);
    const [project] = await (await current.page.db.db()).select<{ shoot_start: string; shoot_end: string }>("SELECT * FROM projects WHERE id = 'p1'");
    expect(project).toMatchObject({ shoot_start: '2027-04-10T22:00:00.000Z', shoot_end: '2027-04-11T03:00:00.000Z' });
  });
});

describe('the shoot of a signed package', () => {
  async function signed(shootStart: string | null, hours: number | null) {
    const db = await current.page.db.db();
    await insertRow(db, 'services', { id: 's1', kind: 'package', name: 'Four hours', price_cents: 100, hours, session_type_id: 't-shoot', created_at: AT });
    await insertRow(db, 'proposals', {
      id: 'pr1',
      project_id: 'p1',
      slug: 'prop1',
      status: 'accepted',
      offer: '{}',
      accepted: JSON.stringify({ packageId: 's1', addonIds: [] }),
      created_at: AT,
      accepted_at: AT,
    });
    await db.execute("UPDATE projects SET shoot_start = $1 WHERE id = 'p1'", [shootStart]);
  }

  it.each([
    ['its hours', '2027-04-10T22:00:00.000Z', 4, '2027-04-11T02:00:00.000Z'],
    ["the session type's length", '2027-04-10T22:00:00.000Z', null, '2027-04-11T02:00:00.000Z'],
    ['a date alone', '2027-04-10', 4, null],
  ] as const)('books from %s', async (_case, start, hours, end) => {
    const { bookShootFromPackage, moveShootBooking, getBooking } = await bookings();
    await signed(start, hours);
    const id = await bookShootFromPackage('p1', false);
    if (end === null) return expect(id).toBeNull();
    expect(await getBooking(id!)).toMatchObject({ start, end, title: 'Lin launch party', location: 'Pier 9' });
    expect(await bookShootFromPackage('p1', false)).toBeNull();
    // The project's shoot time moves; its booking follows.
    const db = await current.page.db.db();
    await db.execute("UPDATE projects SET shoot_start = '2027-04-11T22:00:00.000Z', shoot_end = '2027-04-12T02:00:00.000Z' WHERE id = 'p1'");
    // It goes where the shoot now is, whatever else is on the calendar then.
    calendar.busy = [{ start: '2027-04-11T23:00:00.000Z', end: '2027-04-12T00:00:00.000Z' }];
    expect(await moveShootBooking('p1', start, end, false)).toBe(true);
    expect(await getBooking(id!)).toMatchObject({ start: '2027-04-11T22:00:00.000Z', end: '2027-04-12T02:00:00.000Z', sequence: 1 });
  });
});

describe('lists', () => {
  it('upcoming bookings leave out cancelled ones and carry the project title', async () => {
    const { addBooking, cancelBooking, upcomingBookings, bookingsForProject } = await bookings();
    const a = await addBooking({ projectId: 'p1', title: 'Walkthrough', start: TEN, end: TEN_THIRTY, notify: false });
    const b = await addBooking({ projectId: 'p1', title: 'Tasting', start: '2027-03-01T15:00:00.000Z', end: '2027-03-01T16:00:00.000Z', notify: false });
    await addBooking({ projectId: null, title: 'Far off', start: '2027-06-01T15:00:00.000Z', end: '2027-06-01T16:00:00.000Z', notify: false });
    await cancelBooking(a);
    expect((await upcomingBookings(60)).map((x) => [x.title, x.projectTitle])).toEqual([['Tasting', 'Lin launch party']]);
    expect((await bookingsForProject('p1')).map((x) => x.id)).toEqual([b]);
    expect(await activity()).toEqual([
      'Booked Walkthrough for Mar 2, 2027, 10:00 AM.',
      'Booked Tasting for Mar 1, 2027, 10:00 AM.',
      'Cancelled Walkthrough.',
    ]);
  });
});

