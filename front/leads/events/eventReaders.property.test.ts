// Properties of the readers of outside event data: whatever a feed, page or AI answer holds,
// they never throw, and what they hand on keeps the shape the rest of the app relies on.

import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import type { FoundEvent } from './events';

// One fixed seed (the test command's), so a failure shows again on the next run.
const SEED = (() => {
  const n = Number(process.env.VISTREL_PROPERTY_SEED);
  return process.env.VISTREL_PROPERTY_SEED?.trim() && Number.isSafeInteger(n) ? n : 20261214;
})();
fc.configureGlobal({ seed: SEED, numRuns: 150 });

// Hundreds of generated cases a test: seconds each on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

// The pages and feeds a calendar page leads to, by path; everything else is a 404.
const web = vi.hoisted(() => ({ routes: new Map<string, { body: string | Uint8Array; type: string }>() }));

vi.mock('../../../framework/js/http', async (original) => ({
  ...(await original<object>()),
  fetch: async (url: string) => {
    let route: { body: string | Uint8Array; type: string } | undefined;
    try {
      route = web.routes.get(new URL(url).pathname);
    } catch {
      route = undefined;
    }
    return route
      ? new Response(route.body as BodyInit, { status: 200, headers: { 'content-type': route.type } })
      : new Response('<h1>Not found</h1>', { status: 404, headers: { 'content-type': 'text/html' } });
  },
}));
vi.mock('../../core/settings/settings', async (original) => ({
  ...(await original<object>()),
  loadSettings: async () => ({ timezone: 'America/New_York' }),
}));

const { cleanText, eventDate, parseIcs, readCalendarPage } = await import('./calendars');
const { normalizeEventChange } = await import('./venues');
const { outsideUrl } = await import('./events');

const FIXTURES = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../../tests/fixtures/calendars');
const fixture = (name: string) => readFileSync(join(FIXTURES, name), 'latin1');

// Whole, half and quarter hours, both ends of the offsets, and a name no engine knows.
const ZONES = ['', 'UTC', 'America/New_York', 'Asia/Kolkata', 'Pacific/Chatham', 'Pacific/Kiritimati', 'Pacific/Pago_Pago', 'No/Such_Zone'];
const zone = fc.constantFrom(...ZONES);

// ---- what every reader must hand on ----

const pad = (n: number, width = 2) => String(n).padStart(width, '0');
const WALL = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/;

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" naming a real day and time.
function isWallClock(text: string): boolean {
  const m = WALL.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const at = new Date(0);
  at.setUTCFullYear(y, mo - 1, d);
  if (at.getUTCFullYear() !== y || at.getUTCMonth() !== mo - 1 || at.getUTCDate() !== d) return false;
  return m[4] === undefined || (Number(m[4]) < 24 && Number(m[5]) < 60);
}

function expectWallOrEmpty(value: unknown): void {
  expect(typeof value).toBe('string');
  if (value !== '') expect(isWallClock(value as string), `"${String(value)}" is no wall clock`).toBe(true);
}

function isWebAddress(text: string): boolean {
  try {
    const { protocol } = new URL(text);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

function expectSoundEvent(e: FoundEvent): void {
  expect(typeof e.name).toBe('string');
  expect(e.name.trim(), 'a name').not.toBe('');
  expect(isWallClock(e.start), `start "${e.start}"`).toBe(true);
  if (e.end != null) expect(isWallClock(e.end), `end "${e.end}"`).toBe(true);
  expect(isWebAddress(e.url), `url "${e.url}"`).toBe(true);
  for (const link of [e.organizerWebsite, e.pastPhotosUrl]) {
    if (link) expect(isWebAddress(link), `link "${link}"`).toBe(true);
  }
  for (const n of [e.lat, e.lng]) if (n != null) expect(Number.isFinite(n)).toBe(true);
}

// ---- generated times ----

const yearAny = fc.oneof(fc.integer({ min: 0, max: 9999 }), fc.constantFrom(0, 99, 100, 999, 1000, 9999));
// Four-digit years a zone's offset cannot carry out of four digits.
const yearKnown = fc.integer({ min: 1001, max: 9998 });
const monthAny = fc.integer({ min: 0, max: 19 });
const dayAny = fc.integer({ min: 0, max: 39 });
const hourAny = fc.integer({ min: 0, max: 29 });
const minuteAny = fc.integer({ min: 0, max: 69 });

interface Stated {
  y: number;
  mo: number;
  d: number;
  time: { h: number; mi: number } | null;
}

const stated = (year: fc.Arbitrary<number>) =>
  fc.record({
    y: year,
    mo: monthAny,
    d: dayAny,
    time: fc.option(fc.record({ h: hourAny, mi: minuteAny }), { nil: null }),
  });

// The wall clock the text states, or '' when it names no real day or time.
function statedWall({ y, mo, d, time }: Stated): string {
  const wall = `${pad(y, 4)}-${pad(mo)}-${pad(d)}${time ? `T${pad(time.h)}:${pad(time.mi)}` : ''}`;
  return isWallClock(wall) ? wall : '';
}

// iCalendar's basic form, with or without seconds and Z.
const basicText = (year: fc.Arbitrary<number>) =>
  fc.record({ at: stated(year), seconds: fc.boolean(), z: fc.constantFrom('', 'Z', 'z') }).map(({ at, seconds, z }) => ({
    at,
    utc: !!at.time && z !== '',
    text:
      `${pad(at.y, 4)}${pad(at.mo)}${pad(at.d)}` +
      (at.time ? `T${pad(at.time.h)}${pad(at.time.mi)}${seconds ? '00' : ''}${z}` : ''),
  }));

// ISO 8601 with a T or a blank, seconds, fractions and an offset.
const UTC_OFFSETS = ['Z', 'z', '+00:00', '+0000'];
const OTHER_OFFSETS = ['', '-06:00', '+0530', '-00:00', '+14:00', '-1200'];
const extendedText = (year: fc.Arbitrary<number>) =>
  fc
    .record({
      at: stated(year),
      sep: fc.constantFrom('T', ' ', 't'),
      seconds: fc.constantFrom('', ':00', ':59', ':30.125', ':07,5'),
      gap: fc.constantFrom('', ' '),
      offset: fc.constantFrom(...UTC_OFFSETS, ...OTHER_OFFSETS),
    })
    .map(({ at, sep, seconds, gap, offset }) => ({
      at,
      utc: !!at.time && UTC_OFFSETS.includes(offset),
      text:
        `${pad(at.y, 4)}-${pad(at.mo)}-${pad(at.d)}` +
        (at.time ? `${sep}${pad(at.time.h)}:${pad(at.time.mi)}${seconds}${gap}${offset}` : ''),
    }));

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const DAYS_IN = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// "June 1, 2025 7:00 PM PDT" and the like, on real days (the engine's parser rolls "June 31"
// over to July).
const freeText = fc
  .record({
    y: fc.integer({ min: 1900, max: 2099 }),
    mo: fc.integer({ min: 1, max: 12 }),
    dayPick: fc.nat(),
    short: fc.boolean(),
    time: fc.option(
      fc.record({ h: fc.integer({ min: 0, max: 23 }), mi: fc.integer({ min: 0, max: 59 }), twelve: fc.boolean() }),
      { nil: null },
    ),
    zone: fc.constantFrom('', 'PDT', 'EST', '(CST)', '-0600', '+05:30', 'GMT-0500', 'UTC', 'GMT'),
  })
  .map(({ y, mo, dayPick, short, time, zone: z }) => {
    const days = mo === 2 && (y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0)) ? 29 : (DAYS_IN[mo - 1] as number);
    const d = (dayPick % days) + 1;
    const month = MONTHS[mo - 1] as string;
    let clock = '';
    if (time) {
      clock = time.twelve
        ? ` ${time.h % 12 || 12}:${pad(time.mi)} ${time.h < 12 ? 'AM' : 'PM'}`
        : ` ${pad(time.h)}:${pad(time.mi)}`;
    }
    return {
      at: { y, mo, d, time: time ? { h: time.h, mi: time.mi } : null },
      // A zone without a time would be only more text.
      text: `${short ? month.slice(0, 3) : month} ${d}, ${y}${clock}${time && z ? ` ${z}` : ''}`,
    };
  });

// Fragments of dates run together: the free-text path sees them all. `years` adds ones outside
// four digits.
const dateShards = (years: string[] = []) =>
  fc
    .array(
      fc.constantFrom(
        ...years,
        '2025', '1999', '2000', 'June', 'Feb', '31', '1,', '29', 'T', 'Z', '+05:00', '-0000', '12:30', '25:61',
        'PM', 'am', 'GMT', 'UTC', '(EST)', 'PDT', '-', '/', '.', ':', 'Sun,', 'noon', '\u00a0', '\t', '0', '7',
      ),
      { maxLength: 8 },
    )
    .chain((parts) => fc.constantFrom(' ', '', '-', '/').map((sep) => parts.join(sep)));

const wallMs = (wall: string) => {
  const m = WALL.exec(wall);
  if (!m) return Number.NaN;
  const at = new Date(0);
  at.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return at.getTime() + (Number(m[4] ?? 0) * 60 + Number(m[5] ?? 0)) * 60_000;
};
const HOUR_MS = 3_600_000;

describe('eventDate', () => {
  it('answers "" or a real wall clock for any value at all', () => {
    fc.assert(
      fc.property(
        fc.oneof(
          fc.anything(),
          fc.string(),
          fc.string({ unit: 'binary' }),
          dateShards(),
          basicText(yearKnown).map((g) => g.text),
          extendedText(yearKnown).map((g) => g.text),
          freeText.map((g) => g.text),
        ),
        zone,
        (value, timeZone) => {
          expectWallOrEmpty(eventDate(value, timeZone));
        },
      ),
      { numRuns: 1000 },
    );
  });

  // Years outside 1000-9999 ("01000101", "PM-275760-1999", "10000101T0000Z" moved into New York)
  // once came back as malformed times.
  it('answers "" or a real wall clock for times in any year', () => {
    fc.assert(
      fc.property(
        fc.oneof(
          basicText(yearAny).map((g) => g.text),
          extendedText(yearAny).map((g) => g.text),
          dateShards(['0100', '0999', '99999', '275760', '+010000']),
        ),
        zone,
        (text, timeZone) => {
          expectWallOrEmpty(eventDate(text, timeZone));
        },
      ),
      { numRuns: 500 },
    );
  });

  it('keeps the wall clock a basic or extended time states; a UTC one moves by at most a zone offset', () => {
    fc.assert(
      fc.property(fc.oneof(basicText(yearKnown), extendedText(yearKnown)), zone, ({ at, utc, text }, timeZone) => {
        const got = eventDate(text, timeZone);
        const want = statedWall(at);
        if (!utc || timeZone === 'UTC') {
          expect(got).toBe(want);
          return;
        }
        expect(got === '').toBe(want === '');
        if (want) expect(Math.abs(wallMs(got) - wallMs(want))).toBeLessThanOrEqual(14 * HOUR_MS);
      }),
      { numRuns: 500 },
    );
  });

  it('keeps the wall clock of free text, a stated zone dropped', () => {
    fc.assert(
      // In UTC a time stated in UTC stays as written too.
      fc.property(freeText, fc.constantFrom('', ' ', '  \n'), ({ at, text }, blank) => {
        expect(eventDate(`${blank}${text}${blank}`, 'UTC')).toBe(statedWall(at));
      }),
      { numRuns: 300 },
    );
  });
});

// ---- iCalendar feeds ----

const FEED_URL = 'https://harborarts.org/cal.ics';
const FEEDS = [fixture('broken-event.ics'), fixture('upcoming.ics').replaceAll('{{day+10}}', '20250611')];

// Text as iCalendar writes it: backslashes, commas, semicolons and line breaks escaped.
const icalEscape = (t: string) => t.replace(/[\\,;]/g, (c) => `\\${c}`).replace(/\r?\n/g, '\\n');

const LINKS = [
  'https://example.org/e/1',
  'http://example.org/e?id=2#x',
  'HTTPS://EXAMPLE.ORG/A',
  '/events/jazz',
  '//cdn.example.org/x',
  '?ical=1',
  'javascript:alert(1)',
  'JaVaScRiPt:alert(1)',
  ' javascript:alert(1)',
  'data:text/html,<b>x</b>',
  'mailto:a@example.org',
  'ftp://example.org/x',
  'http://localhost/x',
  'http://[::1]/x',
  'http://exa mple.org/',
  '',
];
const link = fc.oneof(fc.constantFrom(...LINKS), fc.string(), fc.webUrl());

// Any property line, some well formed, some not.
const icalLine = (year: fc.Arbitrary<number>) => fc.oneof(
  fc.record({ name: fc.constantFrom('SUMMARY', 'LOCATION', 'DESCRIPTION', 'URL', 'UID', 'X-JUNK'), value: fc.string() }).map(
    ({ name, value }) => `${name}:${value}`,
  ),
  basicText(year).map((g) => `DTSTART:${g.text}`),
  basicText(year).map((g) => `DTEND:${g.text}`),
  basicText(year).map((g) => `DTSTART;VALUE=DATE:${g.text.slice(0, 8)}`),
  basicText(year).map((g) => `DTSTART;TZID=Nowhere/Land:${g.text}`),
  fc.string().map((v) => `DTSTART:${v}`),
  fc.string().map((v) => `DTSTART;VALUE=PERIOD:${v}`),
  fc.tuple(fc.string(), link).map(([cn, to]) => `ORGANIZER;CN="${cn}":${to}`),
  link.map((to) => `URL:${to}`),
  fc.string(),
);

type Edit =
  | { kind: 'delete' | 'duplicate' | 'fold' | 'truncate'; at: number }
  | { kind: 'flip'; at: number; char: string }
  | { kind: 'line'; at: number; line: string }
  | { kind: 'value'; at: number; value: string }
  | { kind: 'nest'; at: number; depth: number; name: string; closed: boolean };

const edit = (year: fc.Arbitrary<number>): fc.Arbitrary<Edit> => fc.oneof(
  fc.record({ kind: fc.constantFrom('delete', 'duplicate', 'fold', 'truncate'), at: fc.nat() }),
  fc.record({ kind: fc.constant('flip'), at: fc.nat(), char: fc.string({ unit: 'binary', minLength: 1, maxLength: 1 }) }),
  fc.record({ kind: fc.constant('line'), at: fc.nat(), line: icalLine(year) }),
  fc.record({ kind: fc.constant('value'), at: fc.nat(), value: fc.string() }),
  fc.record({
    kind: fc.constant('nest'),
    at: fc.nat(),
    depth: fc.integer({ min: 1, max: 3000 }),
    name: fc.constantFrom('VEVENT', 'VCALENDAR', 'VALARM', 'X-DEEP'),
    closed: fc.boolean(),
  }),
);

// Line edits on the feed; a flip or a truncation lands anywhere in its text.
function applyEdits(text: string, edits: readonly Edit[], lineBreak = '\r\n'): string {
  let lines = text.split(/\r?\n/);
  for (const e of edits) {
    const i = e.at % Math.max(lines.length, 1);
    const line = lines[i] ?? '';
    switch (e.kind) {
      case 'delete':
        lines.splice(i, 1);
        break;
      case 'duplicate':
        lines.splice(i, 0, line);
        break;
      case 'fold': {
        const cut = e.at % (line.length + 1);
        lines.splice(i, 1, line.slice(0, cut), ` ${line.slice(cut)}`);
        break;
      }
      case 'truncate': {
        const whole = lines.join(lineBreak);
        lines = whole.slice(0, e.at % (whole.length + 1)).split(lineBreak);
        break;
      }
      case 'flip': {
        const whole = lines.join(lineBreak);
        const at = e.at % (whole.length + 1);
        lines = (whole.slice(0, at) + e.char + whole.slice(at + 1)).split(lineBreak);
        break;
      }
      case 'line':
        lines.splice(i, 0, e.line);
        break;
      case 'value': {
        const colon = line.indexOf(':');
        lines[i] = `${colon < 0 ? line : line.slice(0, colon)}:${e.value}`;
        break;
      }
      case 'nest': {
        const open = Array.from({ length: e.depth }, () => `BEGIN:${e.name}`);
        const close = e.closed ? Array.from({ length: e.depth }, () => `END:${e.name}`) : [];
        lines.splice(i, 0, ...open, 'SUMMARY:Deep', 'DTSTART:20250601T190000', ...close);
        break;
      }
    }
  }
  return lines.join(lineBreak);
}

// As iCalendar writes it: a date with VALUE=DATE, a time with seconds (ical.js refuses either
// otherwise, and the whole event with it).
const timeLine = (name: string, g: { at: Stated; text: string }) =>
  g.at.time
    ? `${name}:${g.text.replace(/T(\d{4})(z?)$/i, 'T$100$2')}`
    : `${name.replace(/;TZID=.*/, '')};VALUE=DATE:${g.text}`;

// A generated event of a feed, with the start it states (null when it states none that is sure)
// and whether its end is readable.
const vevent = (year: fc.Arbitrary<number>) => fc
  .record({
    name: fc.oneof(
      fc.stringMatching(/^[A-Za-z0-9][A-Za-z0-9 ,;.&'\u00e9\u00fc-]{0,40}$/),
      fc.constantFrom('', '   ', 'Caf\u00e9\tNight\\nLate'),
      fc.string(),
    ),
    start: fc.oneof(
      basicText(year).map((g) => ({ line: timeLine('DTSTART', g), g })),
      basicText(year).map((g) => {
        const floating = { ...g, utc: false, text: g.text.replace(/z$/i, '') };
        return { line: timeLine('DTSTART;TZID=America/Chicago', floating), g: floating };
      }),
      fc.string().map((v) => ({ line: `DTSTART:${v}`, g: null })),
      fc.constant({ line: '', g: null }),
    ),
    end: fc.option(basicText(year), { nil: null }),
    url: fc.option(link.map((to) => `URL:${to}`), { nil: '' }),
    organizer: fc.option(fc.tuple(fc.string(), link).map(([cn, to]) => `ORGANIZER;CN=${JSON.stringify(cn)}:${to}`), { nil: '' }),
    location: fc.option(fc.string().map((v) => `LOCATION:${icalEscape(v)}`), { nil: '' }),
  })
  .map(({ name, start, end, url, organizer, location }) => {
    const text = [
      'BEGIN:VEVENT',
      `SUMMARY:${icalEscape(name)}`,
      start.line,
      end ? timeLine('DTEND', end) : '',
      url,
      organizer,
      location,
      'END:VEVENT',
    ].filter(Boolean);
    // ical.js refuses a date-time of no real day, and with it the whole event.
    return { text, name, start: start.g, endReadable: !end || !!statedWall(end.at) };
  });

const feedOf = (events: { text: string[] }[], lineBreak: string) =>
  ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Test//Feed//EN', ...events.flatMap((e) => e.text), 'END:VCALENDAR', ''].join(
    lineBreak,
  );

describe('parseIcs', () => {
  it('reads edited fixture feeds without throwing, every event sound', () => {
    fc.assert(
      fc.property(fc.constantFrom(...FEEDS), fc.array(edit(yearKnown), { maxLength: 8 }), zone, (feed, edits, timeZone) => {
        for (const e of parseIcs(applyEdits(feed, edits), FEED_URL, timeZone)) expectSoundEvent(e);
      }),
      { numRuns: 300 },
    );
  });

  it('reads generated feeds: the events with a name and a readable start, on their stated wall clocks', () => {
    fc.assert(
      fc.property(
        fc.array(vevent(yearKnown), { maxLength: 6 }),
        fc.constantFrom('\r\n', '\n'),
        fc.array(edit(yearKnown), { maxLength: 2 }),
        (events, lineBreak, edits) => {
          const feed = feedOf(events, lineBreak);
          const got = parseIcs(feed, FEED_URL, 'UTC');
          got.forEach(expectSoundEvent);
          // Whole feeds of well-formed events are read whole, in order.
          const sure = events.every((e) => /^[A-Za-z0-9]/.test(e.name) && e.start && statedWall(e.start.at) && e.endReadable);
          if (sure) {
            expect(got.map((e) => [e.name, e.start])).toEqual(
              events.map((e) => [e.name.replace(/\s+/g, ' ').trim(), statedWall(e.start!.at)]),
            );
          }
          for (const e of parseIcs(applyEdits(feed, edits, lineBreak), FEED_URL, 'UTC')) expectSoundEvent(e);
        },
      ),
      { numRuns: 200 },
    );
  });

  // ical.js reads "DTEND:00000000T000000" as year -1.
  it('hands on sound events whatever year a feed states', () => {
    fc.assert(
      fc.property(
        fc.constantFrom(...FEEDS),
        fc.array(edit(yearAny), { maxLength: 8 }),
        fc.array(vevent(yearAny), { maxLength: 4 }),
        (feed, edits, events) => {
          for (const e of parseIcs(applyEdits(feed, edits), FEED_URL, 'UTC')) expectSoundEvent(e);
          for (const e of parseIcs(feedOf(events, '\r\n'), FEED_URL, 'UTC')) expectSoundEvent(e);
        },
      ),
      { numRuns: 300 },
    );
  });

  // ical.js rolls a start of no real day over ("DTSTART:20250230T190000" as 2025-03-02T19:00).
  it('leaves out an event whose start names no real day or time', () => {
    fc.assert(
      fc.property(basicText(yearKnown), ({ at, text }) => {
        const feed = feedOf([{ text: ['BEGIN:VEVENT', 'SUMMARY:Gala', `DTSTART:${text}`, 'END:VEVENT'] }], '\r\n');
        expect(parseIcs(feed, FEED_URL, 'UTC').map((e) => e.start)).toEqual(statedWall(at) ? [statedWall(at)] : []);
      }),
    );
  });

  // ical.js refuses a whole event over a rule it can't read; repeats are never expanded here.
  it('reads an event at its DTSTART whatever repeat rules it states, folded or not', () => {
    const ruleValue = fc.oneof(
      fc.string(),
      fc.constantFrom('FREQ=WEEKLY;BYDAY=MO, TU, WE', 'RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=13', 'FREQ=FORTNIGHTLY', 'FREQ=DAILY;COUNT=x'),
    );
    const rule = fc.tuple(fc.constantFrom('RRULE', 'EXRULE', 'rrule', 'RRULE;X-A=1'), ruleValue, fc.nat()).map(([name, value, cut]) => {
      const line = `${name}:${value}`;
      const at = cut % (line.length + 1);
      return at ? `${line.slice(0, at)}\r\n ${line.slice(at)}` : line;
    });
    fc.assert(
      fc.property(fc.array(rule, { maxLength: 3 }), fc.array(rule, { maxLength: 2 }), (rules, others) => {
        const event = (name: string, day: string, lines: string[]) => ({
          text: ['BEGIN:VEVENT', `SUMMARY:${name}`, ...lines, `DTSTART:${day}T190000`, 'END:VEVENT'],
        });
        const feed = feedOf([event('Gala', '20250601', rules), event('Fair', '20250602', others)], '\r\n');
        expect(parseIcs(feed, FEED_URL, 'UTC').map((e) => [e.name, e.start])).toEqual([
          ['Gala', '2025-06-01T19:00'],
          ['Fair', '2025-06-02T19:00'],
        ]);
      }),
    );
  });
});

// ---- pages: schema.org event data in HTML ----

const SITE = 'https://events.example.org';
// Every day a reader can name is in it, so the window hides nothing.
const ALL_TIME = { from: new Date(-5000, 0, 1), to: new Date(99_999, 11, 31) };
const PAGES = [fixture('wordpress-jsonld.html'), fixture('wordpress-feed.html')];

// Schema.org event data as pages write it, and as they get it wrong.
const { ld } = fc.letrec<{ ld: unknown; event: unknown; holder: unknown }>((tie) => ({
  ld: fc.oneof({ depthSize: 'small' }, fc.jsonValue({ maxDepth: 2 }), tie('event'), tie('holder'), fc.array(tie('ld'), { maxLength: 3 })),
  event: fc.record(
    {
      '@type': fc.oneof(fc.constantFrom('Event', 'MusicEvent', 'Place', 'event', 7), fc.array(fc.constantFrom('Event', 'Thing', null))),
      name: fc.oneof(fc.string(), fc.constantFrom('<b>Gala</b> &amp; Ball', '<<<', '&#0;', '&#x110000; Night'), fc.integer(), tie('ld')),
      startDate: fc.oneof(
        basicText(yearKnown).map((g) => g.text),
        extendedText(yearKnown).map((g) => g.text),
        freeText.map((g) => g.text),
        fc.anything({ maxDepth: 1 }),
      ),
      endDate: fc.oneof(extendedText(yearKnown).map((g) => g.text), fc.jsonValue({ maxDepth: 1 })),
      url: fc.oneof(link, fc.array(link, { maxLength: 2 }), fc.jsonValue({ maxDepth: 1 })),
      location: fc.oneof(
        fc.record({
          name: fc.string(),
          address: fc.oneof(fc.string(), fc.record({ streetAddress: fc.string(), addressLocality: fc.jsonValue({ maxDepth: 1 }) })),
          geo: fc.record({ latitude: fc.oneof(fc.double(), fc.constantFrom('NaN', 'Infinity', '40.1', '')), longitude: fc.jsonValue({ maxDepth: 1 }) }),
        }),
        tie('ld'),
      ),
      organizer: fc.oneof(fc.record({ name: fc.string(), url: fc.oneof(link, fc.array(link)), email: fc.string() }), tie('ld')),
      description: fc.oneof(fc.string(), fc.integer()),
      subEvent: tie('ld'),
    },
    { requiredKeys: ['@type'] },
  ),
  holder: fc.record(
    { '@context': fc.constant('https://schema.org'), '@graph': tie('ld'), itemListElement: tie('ld'), item: tie('ld') },
    { requiredKeys: [] },
  ),
}));

const EVENT_JSON = '{"@type": "Event", "name": "Deep", "startDate": "2025-06-01T19:00", "url": "javascript:alert(1)"}';

// Event data nested without end, written as text: building the value itself would take the
// stack the reader must not.
const deepLd = fc
  .record({ depth: fc.integer({ min: 9, max: 20_000 }), wrap: fc.constantFrom('array', 'graph', 'subEvent', 'item') })
  .map(({ depth, wrap }) => {
    const [open, close] = {
      array: ['[', ']'],
      graph: ['{"@graph": [', ']}'],
      subEvent: ['{"@type": "Event", "name": "Outer", "startDate": "2025-06-02", "subEvent": ', '}'],
      item: ['{"item": ', '}'],
    }[wrap] as [string, string];
    return open.repeat(depth) + EVENT_JSON + close.repeat(depth);
  });

// A long text of many tags, entities or blanks.
const hugeText = fc
  .tuple(fc.constantFrom('<b>', '&amp;', '&#', '&#x', ' \u00a0', 'x>'), fc.integer({ min: 1_000, max: 20_000 }))
  .map(([piece, n]) => piece.repeat(n));

const script = (json: string) => `<script type="application/ld+json">${json}</script>`;

type PageEdit = { kind: 'delete' | 'duplicate' | 'truncate'; at: number; length: number } | { kind: 'insert'; at: number; text: string };

const pageEdit: fc.Arbitrary<PageEdit> = fc.oneof(
  fc.record({ kind: fc.constantFrom('delete', 'duplicate', 'truncate'), at: fc.nat(), length: fc.integer({ min: 1, max: 200 }) }),
  fc.record({
    kind: fc.constant('insert'),
    at: fc.nat(),
    text: fc.oneof(
      fc.string({ unit: 'binary', maxLength: 3 }),
      fc.constantFrom('<script type="application/ld+json">', '</script>', '<!--', '<a href="', '"', '{', ']', '<style>', '<noscript>'),
      ld.map((v) => script(JSON.stringify(v))),
      fc.tuple(link, fc.string()).map(([to, t]) => `<a href="${to}">${t}</a>`),
    ),
  }),
);

function applyPageEdits(page: string, edits: readonly PageEdit[]): string {
  let text = page;
  for (const e of edits) {
    const at = e.at % (text.length + 1);
    if (e.kind === 'insert') text = text.slice(0, at) + e.text + text.slice(at);
    else if (e.kind === 'delete') text = text.slice(0, at) + text.slice(at + e.length);
    else if (e.kind === 'duplicate') text = text.slice(0, at + e.length) + text.slice(at);
    else text = text.slice(0, at);
  }
  return text;
}

async function readPage(html: string, feed = '') {
  web.routes.clear();
  web.routes.set('/calendar', { body: Buffer.from(html, 'utf8'), type: 'text/html' });
  if (feed) web.routes.set('/events/', { body: feed, type: 'text/calendar' });
  const page = await readCalendarPage(`${SITE}/calendar`, ALL_TIME);
  expect(page).not.toBeNull();
  expect(['calendar feed', 'event data on the page', '']).toContain(page?.how);
  page?.events.forEach(expectSoundEvent);
  return page;
}

describe('shortcuts', () => {
  // The reader skips URL for addresses it can tell are already in URL's form: it must answer
  // exactly what URL would.
  it('reads an address as URL does', () => {
    const byUrl = (text: string, page: string) => {
      // Nothing stated is no address, not the page's.
      if (!text.trim()) return '';
      try {
        const url = new URL(text.trim(), page);
        return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname.includes('.') ? url.href : '';
      } catch {
        return '';
      }
    };
    const part = (chars: string, maxLength: number) => fc.string({ unit: fc.constantFrom(...chars), maxLength });
    const address = fc
      .tuple(
        fc.constantFrom('https://', 'http://', 'HTTPS://', 'ftp://', '//', ''),
        fc.array(part('abz09-_AX', 5), { minLength: 1, maxLength: 4 }),
        fc.constantFrom('', ':443', ':8080', '.', 'xn--', 'xn--zz'),
        part('/./.a%2eE\\@:?#\'" x\u00e9~!$&()*+,;=', 24),
      )
      .map(([scheme, labels, after, path]) => `${scheme}${labels.join('.')}${after}${path}`);
    fc.assert(
      fc.property(address, (text) => {
        expect(outsideUrl(text, 'https://example.org/calendar/')).toBe(byUrl(text, 'https://example.org/calendar/'));
      }),
      { numRuns: 3000 },
    );
  });

  it('cuts clean text as cutting the whole of it would', () => {
    const units = ['a', 'b', ' ', ' ', '\t', '\u00a0', '<', '>', '<b>', '&', '&amp;', '&#233;', '&nbsp;'];
    fc.assert(
      // The cut anywhere, or near the end, where white space or markup may be all that follows.
      fc.property(fc.string({ unit: fc.constantFrom(...units), maxLength: 40 }), fc.integer({ min: 0, max: 60 }), fc.boolean(), (html, n, fromEnd) => {
        const max = fromEnd ? Math.max(0, html.length - (n % 8)) : n;
        expect(cleanText(html, max)).toBe(cleanText(html).slice(0, max));
      }),
      { numRuns: 5000 },
    );
  });

  // Descriptions are cut after collapsing their white space, reading no further than needed.
  it("keeps a description's first 160 characters of collapsed text", () => {
    const unit = fc.constantFrom('a', 'b', ' ', ' ', '\t', '\u00a0', '\u3000', '\u2029');
    // Half of them reach just past the cut and end in white space, where a blank kept or dropped shows.
    const nearCut = fc
      .tuple(
        fc.array(fc.stringMatching(/^[ab]{1,5}$/), { minLength: 60, maxLength: 60 }),
        fc.integer({ min: 155, max: 162 }),
        fc.string({ unit: fc.constantFrom(' ', '\t', '\u00a0'), maxLength: 4 }),
      )
      .map(([words, at, tail]) => words.join(' ').slice(0, at) + tail);
    const text = fc.oneof(fc.string({ unit, maxLength: 400 }), nearCut);
    fc.assert(
      fc.property(text, (description) => {
        const feed = ['BEGIN:VCALENDAR', 'BEGIN:VEVENT', 'SUMMARY:Gala', 'DTSTART:20250601T190000', `DESCRIPTION:${description}`, 'END:VEVENT', 'END:VCALENDAR'];
        const [event] = parseIcs(feed.join('\r\n'), 'https://example.org/cal.ics', 'UTC');
        expect(event?.evidence).toBe(description.replace(/\s+/g, ' ').trim().slice(0, 160));
      }),
      { numRuns: 1000 },
    );
  });
});

describe('calendar pages', () => {
  it('reads edited fixture pages, and the feed one links, without throwing, every event sound', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom(...PAGES),
        fc.array(pageEdit, { maxLength: 6 }),
        fc.constantFrom(...FEEDS),
        fc.array(edit(yearKnown), { maxLength: 4 }),
        async (page, edits, feed, feedEdits) => {
          await readPage(applyPageEdits(page, edits), applyEdits(feed, feedEdits));
        },
      ),
      { numRuns: 150 },
    );
  });

  it('reads generated event data, huge texts and links of every kind, every event sound', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(ld, { minLength: 1, maxLength: 3 }), fc.option(hugeText, { nil: '' }), async (blocks, huge) => {
        const data = huge ? [...blocks, { '@type': 'Event', name: huge, startDate: '2025-06-01', description: huge }] : blocks;
        await readPage(`<html><head>${data.map((b) => script(JSON.stringify(b))).join('')}</head><body>${huge}</body></html>`);
      }),
      { numRuns: 150 },
    );
  });

  // A tag pattern that scans to the end from every "<" took minutes over a name of 200,000 of
  // them; such a reader runs past the test's time-out.
  it('reads a long run of "<" in a name', async () => {
    await fc.assert(
      fc.asyncProperty(fc.integer({ min: 100_000, max: 200_000 }), async (n) => {
        const page = await readPage(script(JSON.stringify({ '@type': 'Event', name: `Gala ${'<'.repeat(n)}`, startDate: '2025-06-01' })));
        expect(page?.events.map((e) => e.name.slice(0, 6))).toEqual(['Gala <']);
      }),
      { numRuns: 3 },
    );
  }, 30_000);

  it('reads event data nested without end, finding what is near the top', async () => {
    await fc.assert(
      fc.asyncProperty(deepLd, fc.integer({ min: 0, max: 3 }), async (deep, shallow) => {
        const near = '[{"@graph": '.repeat(shallow) + EVENT_JSON + '}]'.repeat(shallow);
        const page = await readPage(`<html><head>${script(deep)}${script(near)}</head></html>`);
        // The javascript: link gives way to the page's own address.
        expect(page?.events).toContainEqual(expect.objectContaining({ name: 'Deep', start: '2025-06-01T19:00', url: `${SITE}/calendar` }));
      }),
      { numRuns: 40 },
    );
  });
});

// ---- event changes ----

const DAY_RE = /^\d{4}-\d{2}-\d{2}$/;
const CLOCK_RE = /^([01]\d|2[0-3]):[0-5]\d$/;

const nearChange = fc.record(
  {
    date: fc.oneof(
      extendedText(yearAny).map((g) => g.text.slice(0, 10)),
      fc.constantFrom(' 2025-06-01 ', '2024-02-29', '2025-02-29', '2025-6-1', '20250601', '0000-01-01', '2025-06-01T19:00'),
      fc.anything({ maxDepth: 1 }),
    ),
    start: fc.oneof(
      fc.tuple(hourAny, minuteAny, fc.boolean()).map(([h, m, padded]) => `${padded ? pad(h) : h}:${pad(m)}`),
      fc.constantFrom(' 7:05 ', '24:00', '23:60', '7:5', '19:00:00', '007:30', '-1:30'),
      fc.anything({ maxDepth: 1 }),
    ),
    end: fc.oneof(fc.constantFrom('23:59', '0:00', '12:3', ''), fc.anything({ maxDepth: 1 })),
    venue: fc.oneof(fc.string({ maxLength: 300 }), fc.constantFrom('   ', `${'V'.repeat(159)}  x`), fc.anything({ maxDepth: 1 })),
    address: fc.oneof(fc.string({ maxLength: 300 }), fc.constant(` ${'a'.repeat(250)}`), fc.anything({ maxDepth: 1 })),
  },
  { requiredKeys: [] },
);

describe('normalizeEventChange', () => {
  it('answers null or a change within its own rules, whatever it is given', () => {
    fc.assert(
      fc.property(fc.oneof(fc.anything({ withNullPrototype: true, withMap: true, withDate: true }), nearChange), (value) => {
        const change = normalizeEventChange(value);
        if (change === null) return;
        expect(Object.keys(change).sort()).toEqual(['address', 'date', 'end', 'start', 'venue']);
        if (change.date) {
          expect(change.date).toMatch(DAY_RE);
          expect(isWallClock(change.date)).toBe(true);
        }
        for (const t of [change.start, change.end]) if (t) expect(t).toMatch(CLOCK_RE);
        // Counted in characters; a cut never leaves half of one.
        expect(Array.from(change.venue).length).toBeLessThanOrEqual(160);
        expect(Array.from(change.address).length).toBeLessThanOrEqual(200);
        for (const t of [change.venue, change.address]) {
          expect(t).toBe(t.trim());
          expect(t).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
        }
        // An end alone says nothing to move.
        expect(change.date || change.start || change.venue || change.address).not.toBe('');
      }),
      { numRuns: 1000 },
    );
  });

  it('keeps what is stated: a trimmed real day, a clock padded to HH:MM', () => {
    fc.assert(
      fc.property(stated(yearKnown), fc.constantFrom('', ' '), fc.boolean(), (at, blank, padded) => {
        const h = at.time?.h ?? 7;
        const mi = at.time?.mi ?? 5;
        const change = normalizeEventChange({
          date: `${blank}${pad(at.y, 4)}-${pad(at.mo)}-${pad(at.d)}${blank}`,
          start: `${blank}${padded ? pad(h) : h}:${pad(mi)}`,
        });
        const day = statedWall({ ...at, time: null });
        const clock = h < 24 && mi < 60 ? `${pad(h)}:${pad(mi)}` : '';
        expect(change).toEqual(day || clock ? { date: day, start: clock, end: '', venue: '', address: '' } : null);
      }),
      { numRuns: 300 },
    );
  });
});
