// Session types and open times on real SQLite, with this computer in Auckland while the studio
// works in New York, London or Lord Howe: the slot arithmetic around clock changes, the busy read
// (calendar stubbed, bookings real), publication to a recorded host, and its refresh rules.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import { DEFAULTS, type Settings } from '../../core/settings/settings';
import type { Interval } from './sessions';

// The calendar's busy read; each test sets what it answers.
const calendar = vi.hoisted(() => ({ busyTimes: vi.fn<(from: string, to: string, s?: unknown) => Promise<Interval[]>>() }));
vi.mock('./calendars', async (original) => ({ ...(await original<object>()), busyTimes: calendar.busyTimes }));
// The pages' own text is another module's; here only which builder made which file matters.
vi.mock('./bookingPages', async (original) => ({
  ...(await original<object>()),
  bookingPage: (_s: unknown, t: { slug: string }) => `call page ${t.slug}`,
  shootPage: (_s: unknown, t: { slug: string }) => `shoot page ${t.slug}`,
}));

useTimeZone('Pacific/Auckland');

interface Published {
  path: string;
  text: string;
}
// Every sftp_publish, in order, with what happened around it.
let published: Published[][] = [];
let log: string[] = [];
// Set to keep the next uploads waiting until it resolves.
let hold: Promise<void> | null = null;
const current = usePage({
  commands: {
    sftp_publish: async (a) => {
      const files = (a.files as { path: string; base64: string }[]).map((f) => ({
        path: f.path,
        text: Buffer.from(f.base64, 'base64').toString('utf8'),
      }));
      published.push(files);
      log.push('publish');
      if (hold) await hold;
      log.push('sent');
      return files.length;
    },
  },
});

let sessions: typeof import('./sessions');

beforeEach(async () => {
  sessions = await import('./sessions');
  calendar.busyTimes.mockReset();
  calendar.busyTimes.mockImplementation(async () => {
    log.push('busy');
    return [];
  });
});

afterEach(() => {
  published = [];
  log = [];
  hold = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const NY = 'America/New_York';
const everyDay = (start: string, end: string) => Array.from({ length: 7 }, (_, day) => ({ day, on: true, start, end }));
const slotSettings = (patch: Partial<Settings> = {}): Settings =>
  ({ ...DEFAULTS, timezone: NY, bookingNoticeHours: 0, bookingDaysAhead: 0, slotStepMin: 30, ...patch }) as Settings;
const hour = { durationMin: 60, bufferMin: 0 };
const at = (iso: string) => Date.parse(iso);

function fixClock(iso: string): void {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(iso));
}

async function setUp(patch: Partial<Settings> = {}): Promise<void> {
  await current.page.settings.saveSettings({
    ...CLIENT_SITE_READY,
    timezone: NY,
    bookingNoticeHours: 0,
    bookingDaysAhead: 0,
    slotStepMin: 60,
    ...patch,
  });
}

const insert = async (table: string, row: Row) => insertRow(await current.page.db.db(), table, row);
const slotsFile = (batch: Published[] | undefined, slug: string) =>
  JSON.parse(batch!.find((f) => f.path === `book/${slug}/slots.json`)!.text) as {
    generated: string;
    slots?: string[];
    busyDays?: string[];
  };

describe('openSlots', () => {
  it('keeps the buffer around busy times: a touch is free, an overlap is not; unreadable busy times are dropped', () => {
    // Monday 15 June 2026; busy 11:00-12:00 EDT blocks 10:30-12:30 for a 60-minute type with 30 around it.
    const busy = [
      { start: '2026-06-15T15:00:00Z', end: '2026-06-15T16:00:00Z' },
      { start: 'soon', end: '2026-06-15T20:00:00Z' },
    ];
    const s = slotSettings({ bookingDaysAhead: 1 });
    const slots = sessions.openSlots({ durationMin: 60, bufferMin: 30 }, s, busy, at('2026-06-14T12:00:00Z'));
    const local = slots.map((s) => new Date(s).toLocaleTimeString('en-GB', { timeZone: NY, hour: '2-digit', minute: '2-digit' }));
    expect(local).toEqual(['09:00', '09:30', '12:30', '13:00', '13:30', '14:00', '14:30', '15:00', '15:30', '16:00']);
    expect(slots[0]).toBe('2026-06-15T13:00:00.000Z');
  });

  it.each([
    { step: 1, gaps: 10 },
    { step: 5, gaps: 10 },
    { step: 10, gaps: 10 },
    { step: 15, gaps: 15 },
    { step: 0, gaps: 30 },
    { step: null, gaps: 30 },
    { step: 60, gaps: 60 },
  ])('a step of $step minutes places starts $gaps minutes apart', ({ step, gaps }) => {
    const s = slotSettings({ slotStepMin: step as number, availability: everyDay('09:00', '11:00') });
    const slots = sessions.openSlots(hour, s, [], at('2026-06-15T04:00:00Z'));
    expect(slots[0]).toBe('2026-06-15T13:00:00.000Z');
    expect(slots).toHaveLength(60 / gaps + 1);
    expect(at(slots[1] ?? slots[0]!) - at(slots[0]!)).toBe(slots.length > 1 ? gaps * 60_000 : 0);
  });

  it.each([
    { what: 'the notice pushes the first start', notice: 2, want: ['2026-06-15T14:00:00.000Z', '2026-06-15T15:00:00.000Z'] },
    {
      what: 'no notice set: from now',
      notice: null,
      want: ['2026-06-15T13:00:00.000Z', '2026-06-15T14:00:00.000Z', '2026-06-15T15:00:00.000Z'],
    },
  ])('$what', ({ notice, want }) => {
    // 08:00 EDT; office hours 09:00-12:00.
    const s = slotSettings({ bookingNoticeHours: notice as number, slotStepMin: 60, availability: everyDay('09:00', '12:00') });
    expect(sessions.openSlots(hour, s, [], at('2026-06-15T12:00:00Z'))).toEqual(want);
  });

  it('stops at 800 starts however far ahead it may look', () => {
    const s = slotSettings({ bookingDaysAhead: 100_000, slotStepMin: 10, availability: everyDay('00:00', '23:50') });
    const slots = sessions.openSlots({ durationMin: 10, bufferMin: 0 }, s, [], at('2026-06-14T04:00:00Z'));
    expect(slots).toHaveLength(800);
    // 143 starts a day: the 800th is the 85th of the sixth day, 14:00 EDT on 19 June.
    expect(slots.at(-1)).toBe('2026-06-19T18:00:00.000Z');
    expect(new Set(slots).size).toBe(800);
  });

  it.each([
    {
      zone: 'America/New_York',
      now: '2026-03-07T05:00:00Z',
      want: ['2026-03-07T14:00:00.000Z', '2026-03-08T13:00:00.000Z', '2026-03-09T13:00:00.000Z'],
    },
    {
      zone: 'America/New_York',
      now: '2026-10-31T04:00:00Z',
      want: ['2026-10-31T13:00:00.000Z', '2026-11-01T14:00:00.000Z', '2026-11-02T14:00:00.000Z'],
    },
    {
      zone: 'Europe/London',
      now: '2026-03-28T00:00:00Z',
      want: ['2026-03-28T09:00:00.000Z', '2026-03-29T08:00:00.000Z', '2026-03-30T08:00:00.000Z'],
    },
    {
      zone: 'Europe/London',
      now: '2026-10-24T00:00:00Z',
      want: ['2026-10-24T08:00:00.000Z', '2026-10-25T09:00:00.000Z', '2026-10-26T09:00:00.000Z'],
    },
    // Lord Howe moves by half an hour: +10:30 in winter, +11 in summer.
    {
      zone: 'Australia/Lord_Howe',
      now: '2026-10-02T14:00:00Z',
      want: ['2026-10-02T22:30:00.000Z', '2026-10-03T22:00:00.000Z', '2026-10-04T22:00:00.000Z'],
    },
    {
      zone: 'Australia/Lord_Howe',
      now: '2026-04-03T14:00:00Z',
      want: ['2026-04-03T22:00:00.000Z', '2026-04-04T22:30:00.000Z', '2026-04-05T22:30:00.000Z'],
    },
  ])('09:00 stays 09:00 in $zone across the change after $now', ({ zone, now, want }) => {
    const s = slotSettings({ timezone: zone, bookingDaysAhead: 2, slotStepMin: 60, availability: everyDay('09:00', '10:00') });
    expect(sessions.openSlots(hour, s, [], at(now))).toEqual(want);
  });

  it('counts real minutes in office hours that span the change: the missing hour gives no starts', () => {
    // Sunday 8 March 2026, 00:00-04:00 in New York is three hours long.
    const s = slotSettings({ availability: [{ day: 0, on: true, start: '00:00', end: '04:00' }] });
    expect(sessions.openSlots(hour, s, [], at('2026-03-08T05:00:00Z'))).toEqual([
      '2026-03-08T05:00:00.000Z',
      '2026-03-08T05:30:00.000Z',
      '2026-03-08T06:00:00.000Z',
      '2026-03-08T06:30:00.000Z',
      '2026-03-08T07:00:00.000Z',
    ]);
  });

  it('skips days that are off or half set, and fails on a zone it does not know rather than using UTC', () => {
    const days = [
      { day: 1, on: false, start: '09:00', end: '10:00' },
      { day: 2, on: true, start: '', end: '10:00' },
      { day: 3, on: true, start: '09:00', end: '10:00' },
    ];
    const s = slotSettings({ bookingDaysAhead: 6, availability: days });
    expect(sessions.openSlots(hour, s, [], at('2026-06-15T04:00:00Z'))).toEqual(['2026-06-17T13:00:00.000Z']);
    expect(() => sessions.openSlots(hour, { ...s, timezone: 'Mars/Olympus' }, [], at('2026-06-15T04:00:00Z'))).toThrow(
      "Your time zone Mars/Olympus isn't one I know. Fix it in Settings → Scheduling.",
    );
    // No zone set: this computer's (Auckland).
    expect(sessions.openSlots(hour, { ...s, timezone: '' }, [], at('2026-06-15T04:00:00Z'))).toEqual(
      sessions.openSlots(hour, { ...s, timezone: 'Pacific/Auckland' }, [], at('2026-06-15T04:00:00Z')),
    );
  });
});

describe('busyDays', () => {
  // Friday 6 March 2026, noon in New York; the clocks go forward early on Sunday the 8th.
  const NOW = at('2026-03-06T17:00:00Z');
  it.each([
    { what: 'a night past midnight', busy: [['2026-03-07T03:00:00Z', '2026-03-07T07:00:00Z']], want: ['2026-03-06', '2026-03-07'] },
    { what: 'an end at midnight', busy: [['2026-03-07T03:00:00Z', '2026-03-07T05:00:00Z']], want: ['2026-03-06'] },
    { what: 'no length', busy: [['2026-03-06T15:00:00Z', '2026-03-06T15:00:00Z']], want: ['2026-03-06'] },
    {
      what: 'days before today',
      busy: [['2026-03-05T15:00:00Z', '2026-03-05T16:00:00Z'], ['2026-03-06T03:00:00Z', '2026-03-06T07:00:00Z']],
      want: ['2026-03-06'],
    },
    {
      what: 'the short Sunday inside a longer span',
      busy: [['2026-03-08T04:50:00Z', '2026-03-10T14:00:00Z']],
      want: ['2026-03-07', '2026-03-08', '2026-03-09', '2026-03-10'],
    },
    {
      what: 'repeats merged, unreadable dropped, sorted',
      busy: [
        ['2026-03-12T15:00:00Z', '2026-03-12T16:00:00Z'],
        ['x', 'y'],
        ['2026-03-09T15:00:00Z', '2026-03-09T16:00:00Z'],
        ['2026-03-12T18:00:00Z', '2026-03-12T19:00:00Z'],
      ],
      want: ['2026-03-09', '2026-03-12'],
    },
  ])('$what', ({ busy, want }) => {
    expect(sessions.busyDays(busy.map(([start, end]) => ({ start: start!, end: end! })), NY, NOW)).toEqual(want);
  });
});

describe('call ways and links', () => {
  const ways = (patch: Partial<Settings>) => ({ callPhone: true, videoZoom: '', videoMeet: '', videoFaceTime: '', ...patch });

  it.each([
    { s: ways({}), key: '2:phone' },
    { s: ways({ callPhone: false }), key: '2:' },
    {
      s: ways({ videoFaceTime: 'https://facetime.apple.com/join#v=1', videoZoom: ' https://zoom.us/j/1 ', videoMeet: '  ' }),
      key: '2:phone,zoom,facetime',
    },
    { s: ways({ callPhone: false, videoMeet: 'https://meet.google.com/abc' }), key: '2:meet' },
  ])('callWaysKey $key', ({ s, key }) => {
    expect(sessions.callWaysKey(s)).toBe(key);
  });

  it.each([
    { way: 'phone', phone: ' 555 0100 ', want: "Phone: I'll call you at 555 0100" },
    { way: 'phone', phone: '', want: 'Phone' },
    { way: 'zoom', phone: '555', want: 'Zoom: https://zoom.us/j/1' },
    { way: 'meet', phone: '', want: 'Google Meet: https://meet.google.com/abc' },
    { way: 'facetime', phone: '', want: 'Studio' },
    { way: 'carrier pigeon', phone: '', want: 'Studio' },
  ])('wayLocation $way', ({ way, phone, want }) => {
    const s = ways({ videoZoom: 'https://zoom.us/j/1', videoMeet: 'https://meet.google.com/abc' });
    expect(sessions.wayLocation(s, way, phone, 'Studio')).toBe(want);
  });

  it.each([
    { location: 'Zoom: https://zoom.us/j/1?pwd=x.', want: 'https://zoom.us/j/1?pwd=x' },
    { location: 'Pier 4 (https://maps.example/p4), then http://second.example', want: 'https://maps.example/p4' },
    { location: "Phone: I'll call you at 555 0100", want: '' },
    { location: 'javascript:alert(1) https://', want: '' },
  ])('locationLink of "$location"', ({ location, want }) => {
    expect(sessions.locationLink(location)).toBe(want);
  });
});

describe('session types', () => {
  it.each([
    { name: 'Portrait Session!', base: 'portrait-session' },
    { name: '  Café  Crème ', base: 'cafe-creme' },
    { name: '!!!', base: 'session' },
    { name: '', base: 'session' },
    // The cut lands on a hyphen, which goes too.
    { name: 'Thirty one letters in this name x', base: 'thirty-one-letters-in-this-name' },
    { name: 'a'.repeat(40), base: 'a'.repeat(32) },
  ])('the slug of "$name" is $base and 4 more', ({ name, base }) => {
    const slug = sessions.sessionSlug(name);
    expect(slug).toMatch(/^[a-z0-9-]+-[a-z2-9]{4}$/);
    expect(slug.slice(0, -5)).toBe(base);
  });

  it('adds with the defaults, edits in place, removes by clearing, and tells the window each time', async () => {
    vi.stubGlobal('window', new EventTarget());
    let changes = 0;
    window.addEventListener(sessions.SESSION_TYPES_CHANGED, () => changes++);
    fixClock('2026-06-01T10:00:00Z');
    const call = await sessions.saveSessionType({ ...sessions.NEW_SESSION_TYPE, name: 'Intro call' });
    vi.setSystemTime(new Date('2026-06-02T10:00:00Z'));
    const shoot = await sessions.saveSessionType({ name: 'Event', kind: 'shoot', durationMin: 240, public: true });
    const added = await sessions.listSessionTypes();
    expect(added.map((t) => [t.name, t.durationMin, t.bufferMin, t.public, t.active, t.kind])).toEqual([
      ['Intro call', 60, 30, false, true, 'meeting'],
      ['Event', 240, 30, true, true, 'shoot'],
    ]);
    const slug = added[0]!.slug;
    expect(slug).toMatch(/^intro-call-[a-z2-9]{4}$/);

    await sessions.saveSessionType({ ...added[0]!, name: 'Discovery call', durationMin: 45, public: true });
    await sessions.deleteSessionType(shoot);
    expect((await sessions.listSessionTypes()).map((t) => [t.id, t.name, t.slug, t.durationMin, t.public])).toEqual([
      [call, 'Discovery call', slug, 45, true],
    ]);
    expect((await sessions.listSessionTypes(true)).map((t) => [t.id, t.active])).toEqual([
      [call, true],
      [shoot, false],
    ]);
    expect(changes).toBe(4);
  });

  it('reads missing or odd columns with their defaults', async () => {
    const row = (id: string, fields: Row) => insert('session_types', { id, name: id, slug: id.toLowerCase(), ...fields });
    await row('T1', { duration_min: 0, buffer_min: null, kind: null, created_at: '2025-01-01T00:00:00Z' });
    await row('T2', { duration_min: 30, buffer_min: 15, kind: 'webinar', created_at: '2025-01-02T00:00:00Z' });
    expect((await sessions.listSessionTypes()).map((t) => [t.id, t.durationMin, t.bufferMin, t.kind, t.public])).toEqual([
      ['T1', 60, 0, 'meeting', false],
      ['T2', 30, 15, 'meeting', false],
    ]);
  });
});

describe('callType and callLink', () => {
  it('offers the public call type of a ready clients site, else his own link', async () => {
    await setUp({ callUrl: 'calendly.com/me' });
    const s = () => current.page.settings.loadSettings();
    await sessions.saveSessionType({ name: 'Event', kind: 'shoot', public: true });
    await sessions.saveSessionType({ name: 'Private call' });
    expect(await sessions.callType()).toBeNull();
    expect(await sessions.callLink(await s(), 'lead-1')).toBe('https://calendly.com/me');

    const id = await sessions.saveSessionType({ name: 'Intro call', public: true });
    const type = await sessions.callType();
    expect(type?.id).toBe(id);
    const page = `https://mysite.com/clients/book/${type!.slug}/`;
    expect(sessions.bookingUrl(await s(), type!)).toBe(page);
    expect(await sessions.callLink(await s())).toBe(page);
    expect(await sessions.callLink(await s(), 'Joe & Co/1')).toBe(`${page}?l=Joe%20%26%20Co%2F1`);

    // No hosting: the booking page can't exist.
    await current.page.settings.saveSettings({ sftpHost: '' });
    expect(await sessions.callLink(await s(), 'lead-1')).toBe('https://calendly.com/me');
    await current.page.settings.saveSettings({ callUrl: 'javascript:alert(1)' });
    expect(await sessions.callLink(await s())).toBe('');
  });
});

describe('ensureCallBookable', () => {
  it.each([
    { what: 'only private calls: the oldest becomes public', types: ['shoot', 'call', 'call'], made: [false, true, false] },
    { what: 'a public call already', types: ['call', 'public call'], made: [false, true] },
    { what: 'shoots only', types: ['shoot'], made: [false] },
  ])('$what', async ({ types, made }) => {
    await current.page.settings.saveSettings({ slotsPublishedAt: '2026-06-01T00:00:00.000Z' });
    fixClock('2026-06-01T10:00:00Z');
    for (const [i, kind] of types.entries()) {
      vi.setSystemTime(new Date(Date.parse('2026-06-01T10:00:00Z') + i * 1000));
      await sessions.saveSessionType({ name: `T${i}`, kind: kind === 'shoot' ? 'shoot' : 'meeting', public: kind === 'public call' });
    }
    const changed = types.includes('call') && !types.includes('public call');
    expect(await sessions.ensureCallBookable()).toBe(changed);
    expect((await sessions.listSessionTypes()).map((t) => t.public)).toEqual(made);
    const s = await current.page.settings.reloadSettings();
    expect(s.callTypeChecked).toBe(true);
    expect(s.slotsPublishedAt).toBe(changed ? '' : '2026-06-01T00:00:00.000Z');
  });

  it('runs once: a call type he makes private again stays private', async () => {
    const id = await sessions.saveSessionType({ name: 'Call' });
    expect(await sessions.ensureCallBookable()).toBe(true);
    await sessions.saveSessionType({ id, public: false });
    expect(await sessions.ensureCallBookable()).toBe(false);
    expect((await sessions.listSessionTypes())[0]!.public).toBe(false);
  });
});

describe('busyFor', () => {
  it('gives the calendar first, then the live bookings overlapping the window, compared as instants', async () => {
    const s = await current.page.settings.loadSettings();
    calendar.busyTimes.mockResolvedValue([{ start: '2026-03-10T17:30:00Z', end: '2026-03-10T18:00:00Z' }]);
    const booking = (id: string, start: string, end: string, status: string | null = 'confirmed') =>
      insert('bookings', { id, start, end, status, created_at: '2026-03-01T00:00:00Z' });
    await booking('inside', '2026-03-10T14:00:00-04:00', '2026-03-10T15:00:00-04:00');
    await booking('cancelled', '2026-03-10T18:00:00Z', '2026-03-10T19:00:00Z', 'cancelled');
    await booking('requested', '2026-03-10T19:30:00Z', '2026-03-10T21:00:00Z', 'requested');
    await booking('no status', '2026-03-10T19:00:00.000Z', '2026-03-10T19:15:00.000Z', null);
    await booking('ends at the start', '2026-03-10T16:00:00Z', '2026-03-10T17:00:00Z');
    await booking('starts at the end', '2026-03-10T20:00:00Z', '2026-03-10T20:30:00Z');
    // As text it sorts after the window's end; as an instant it is 16:00-17:30 UTC.
    await booking('east', '2026-03-10T21:00:00+05:00', '2026-03-10T22:30:00+05:00');

    const busy = await sessions.busyFor(s, Date.parse('2026-03-10T17:00:00Z'), '2026-03-10T20:00:00Z');
    expect(calendar.busyTimes).toHaveBeenCalledWith('2026-03-10T17:00:00.000Z', '2026-03-10T20:00:00.000Z', s);
    expect(busy.map((b) => b.start)).toEqual([
      '2026-03-10T17:30:00Z',
      '2026-03-10T21:00:00+05:00',
      '2026-03-10T14:00:00-04:00',
      '2026-03-10T19:00:00.000Z',
      '2026-03-10T19:30:00Z',
    ]);
  });

  it('fails when the calendar cannot be read, never answering the bookings alone', async () => {
    await insert('bookings', { id: 'B1', start: '2026-03-10T18:00:00Z', end: '2026-03-10T19:00:00Z', created_at: '2026-03-01T00:00:00Z' });
    calendar.busyTimes.mockRejectedValue(new Error('invalid_grant'));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const s = await current.page.settings.loadSettings();
    await expect(sessions.busyFor(s, '2026-03-10T17:00:00Z', '2026-03-10T20:00:00Z')).rejects.toThrow(
      "Couldn't read your calendar, so open times weren't updated.",
    );
  });
});

describe('publishSlots', () => {
  // Monday 15 June 2026, 08:00 in New York.
  const NOW = '2026-06-15T12:00:00.000Z';

  it('publishes each active type: open starts for a call, busy days for a shoot', async () => {
    fixClock(NOW);
    await setUp();
    await sessions.saveSessionType({ name: 'Intro call', bufferMin: 0, public: true });
    const shoot = await sessions.saveSessionType({ name: 'Event', kind: 'shoot' });
    await sessions.deleteSessionType(await sessions.saveSessionType({ name: 'Gone' }));
    const [callSlug, shootSlug] = (await sessions.listSessionTypes()).map((t) => t.slug);
    calendar.busyTimes.mockResolvedValue([
      { start: '2026-06-15T14:00:00Z', end: '2026-06-15T15:00:00Z' },
      { start: '2026-06-17T03:00:00Z', end: '2026-06-17T05:00:00Z' },
    ]);

    expect(await sessions.publishSlots()).toBe(2);
    // A shoot may be asked for half a year ahead.
    expect(calendar.busyTimes.mock.calls[0]!.slice(0, 2)).toEqual([NOW, '2026-12-12T12:00:00.000Z']);
    expect(published).toHaveLength(1);
    // The pages go up after the open times they read; the folder above them lists nothing.
    expect(published[0]!.map((f) => f.path)).toEqual([
      `book/${callSlug}/slots.json`,
      `book/${shootSlug}/slots.json`,
      `book/${callSlug}/index.html`,
      `book/${shootSlug}/index.html`,
      'book/index.html',
    ]);
    expect(published[0]![4]!.text).toBe('<!doctype html><meta name=robots content=noindex><title></title>');
    expect(published[0]![2]!.text).toBe(`call page ${callSlug}`);
    expect(published[0]![3]!.text).toBe(`shoot page ${shootSlug}`);
    expect(slotsFile(published[0], callSlug!)).toEqual({
      generated: NOW,
      slots: ['13', '15', '16', '17', '18', '19', '20'].map((h) => `2026-06-15T${h}:00:00.000Z`),
    });
    expect(slotsFile(published[0], shootSlug!)).toEqual({ generated: NOW, busyDays: ['2026-06-15', '2026-06-16', '2026-06-17'] });
    const s = await current.page.settings.reloadSettings();
    expect([s.slotsPublishedAt, s.slotsWaysKey]).toEqual([NOW, '2:phone']);

    // Calls only: the open-times window and two days over.
    await sessions.deleteSessionType(shoot);
    await sessions.publishSlots();
    expect(calendar.busyTimes.mock.calls[1]!.slice(0, 2)).toEqual([NOW, '2026-06-17T12:00:00.000Z']);
    expect(published[1]!.map((f) => f.path)).toEqual([`book/${callSlug}/slots.json`, `book/${callSlug}/index.html`, 'book/index.html']);
  });

  it.each([
    { what: 'hosting not set up', patch: { sftpHost: '' }, types: 1, error: 'Set up hosting first (Settings → Hosting).' },
    { what: 'no active types', patch: {}, types: 0, answer: 0 },
    {
      what: 'a zone it does not know',
      patch: { timezone: 'Mars/Olympus' },
      types: 1,
      error: "Your time zone Mars/Olympus isn't one I know. Fix it in Settings → Scheduling.",
    },
    {
      what: 'an unreadable calendar',
      patch: {},
      types: 1,
      calendarFails: true,
      error: "Couldn't read your calendar, so open times weren't updated.",
    },
  ])('$what: nothing goes out', async ({ patch, types, error, answer, calendarFails }) => {
    await setUp({ ...patch, slotsPublishedAt: '2026-06-01T00:00:00.000Z' } as Partial<Settings>);
    if (types) await sessions.saveSessionType({ name: 'Call' });
    if (calendarFails) calendar.busyTimes.mockRejectedValue(new Error('offline'));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    if (error) await expect(sessions.publishSlots()).rejects.toThrow(error);
    else expect(await sessions.publishSlots()).toBe(answer);
    expect(published).toEqual([]);
    if (!calendarFails) expect(calendar.busyTimes).not.toHaveBeenCalled();
    expect((await current.page.settings.reloadSettings()).slotsPublishedAt).toBe('2026-06-01T00:00:00.000Z');
  });

  it('runs one at a time, and a call meanwhile publishes again after it with what changed', async () => {
    fixClock(NOW);
    await setUp({ availability: everyDay('09:00', '11:00') });
    await sessions.saveSessionType({ name: 'Call', bufferMin: 0 });
    const slug = (await sessions.listSessionTypes())[0]!.slug;
    let release: () => void = () => undefined;
    hold = new Promise<void>((resolve) => (release = resolve));

    const first = sessions.publishSlots();
    await vi.waitFor(() => expect(log).toEqual(['busy', 'publish']));
    // A booking lands while the first list is on its way up.
    await insert('bookings', { id: 'B1', start: '2026-06-15T13:00:00Z', end: '2026-06-15T14:00:00Z', created_at: NOW });
    const second = sessions.publishSlots();
    const third = sessions.publishSlots();
    expect(third).toBe(second);
    hold = null;
    release();
    expect(await Promise.all([first, second, third])).toEqual([1, 1, 1]);

    // The second read starts only once the first upload is done, and its list goes up last.
    expect(log).toEqual(['busy', 'publish', 'sent', 'busy', 'publish', 'sent']);
    expect(slotsFile(published[0], slug).slots).toEqual(['2026-06-15T13:00:00.000Z', '2026-06-15T14:00:00.000Z']);
    expect(slotsFile(published[1], slug).slots).toEqual(['2026-06-15T14:00:00.000Z']);
  });

  it('goes on after a failed run', async () => {
    await setUp();
    await sessions.saveSessionType({ name: 'Call' });
    let fail: (e: Error) => void = () => undefined;
    calendar.busyTimes.mockImplementationOnce(() => new Promise((_, reject) => (fail = reject)));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const first = sessions.publishSlots();
    await vi.waitFor(() => expect(calendar.busyTimes).toHaveBeenCalledTimes(1));
    const second = sessions.publishSlots();
    fail(new Error('offline'));
    await expect(first).rejects.toThrow("Couldn't read your calendar");
    expect(await second).toBe(1);
    expect(await sessions.publishSlots()).toBe(1);
    expect(published).toHaveLength(2);
  });
});

describe('refreshSlotsIfStale', () => {
  const NOW = '2026-06-15T12:00:00.000Z';
  const minutesAgo = (n: number) => new Date(Date.parse(NOW) - n * 60_000).toISOString();

  it.each([
    { what: 'never published', patch: { slotsPublishedAt: '' }, goes: true },
    { what: 'published 59 minutes ago', patch: { slotsPublishedAt: minutesAgo(59) }, goes: false },
    { what: 'published an hour ago', patch: { slotsPublishedAt: minutesAgo(60) }, goes: true },
    { what: 'an unreadable time', patch: { slotsPublishedAt: 'yesterday' }, goes: true },
    { what: 'other call ways since', patch: { slotsPublishedAt: minutesAgo(5), videoZoom: 'https://zoom.us/j/1' }, goes: true },
    { what: 'stale without hosting', patch: { slotsPublishedAt: '', sftpHost: '' }, goes: false },
    { what: 'stale without types', patch: { slotsPublishedAt: '' }, types: 0, goes: false },
  ])('$what: publishes $goes', async ({ patch, types = 1, goes }) => {
    fixClock(NOW);
    await setUp({ slotsWaysKey: '2:phone', ...patch });
    if (types) await sessions.saveSessionType({ name: 'Call' });
    expect(await sessions.refreshSlotsIfStale()).toBe(goes ? 1 : 0);
    expect(published).toHaveLength(goes ? 1 : 0);
  });
});

describe('watchCallWays', () => {
  it('publishes 1.5 s after the last save that changed the ways, and not after other saves', async () => {
    await setUp();
    await sessions.saveSessionType({ name: 'Call' });
    const { saveSettings, loadSettings } = current.page.settings;
    await loadSettings();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const stop = sessions.watchCallWays();
    await vi.advanceTimersByTimeAsync(0);

    await saveSettings({ businessName: 'Night Owl Photo' });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(published).toEqual([]);

    await saveSettings({ videoZoom: 'https://zoom.us/j/1' });
    await vi.advanceTimersByTimeAsync(1_000);
    // Another link for the same way changes nothing the pages offer.
    await saveSettings({ videoZoom: 'https://zoom.us/j/2' });
    await saveSettings({ videoMeet: 'https://meet.google.com/abc' });
    await vi.advanceTimersByTimeAsync(1_499);
    expect(published).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(published).toHaveLength(1));
    await vi.waitFor(async () => expect((await current.page.settings.reloadSettings()).slotsWaysKey).toBe('2:phone,zoom,meet'));

    stop();
    await saveSettings({ callPhone: false });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(published).toHaveLength(1);
  });

  it('waits for hosting: a change without a clients site publishes nothing', async () => {
    await setUp({ sftpHost: '' });
    await sessions.saveSessionType({ name: 'Call' });
    await current.page.settings.loadSettings();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const stop = sessions.watchCallWays();
    await vi.advanceTimersByTimeAsync(0);
    await current.page.settings.saveSettings({ videoZoom: 'https://zoom.us/j/1' });
    await vi.advanceTimersByTimeAsync(5_000);
    stop();
    expect(published).toEqual([]);
  });
});
