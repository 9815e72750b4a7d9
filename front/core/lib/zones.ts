// Wall-clock times in a named time zone, with only the platform's formatter: the offset of a zone
// at an instant, the instant of a wall-clock time, the calendar day of an instant, and the one
// reading of a stored date or time.

import { systemTimeZone } from '../settings/defaults';

// Whether this engine knows the zone name (an unknown one makes every date call with it throw).
export function isKnownZone(name: string): boolean {
  if (!name) return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

// The name when this engine knows the zone, else the system's.
export function knownZone(name: string | null | undefined): string {
  const zone = String(name ?? '').trim();
  return isKnownZone(zone) ? zone : systemTimeZone();
}

interface WallParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  weekday: number;
}

export interface WallClock {
  parts(instant: number, zone: string): WallParts;
  offset(instant: number, zone: string): number;
  zoned(year: number, month: number, day: number, hhmm: string, zone: string): number;
  dayOf(instant: number, zone: string): string;
}

// The zone arithmetic, keeping one formatter a zone: building one costs far more than using it.
// Plain old JavaScript that needs nothing outside its own text, which the shoot booking page
// carries to run in the visitor's browser.
export function wallClock(): WallClock {
  const formats = new Map<string, Intl.DateTimeFormat>();
  const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

  function parts(instant: number, zone: string): WallParts {
    let f = formats.get(zone);
    if (!f) {
      f = new Intl.DateTimeFormat('en-US', {
        timeZone: zone,
        hourCycle: 'h23',
        year: 'numeric',
        month: 'numeric',
        day: 'numeric',
        hour: 'numeric',
        minute: 'numeric',
        second: 'numeric',
        weekday: 'short',
      });
      formats.set(zone, f);
    }
    const out: WallParts = { year: 0, month: 0, day: 0, hour: 0, minute: 0, second: 0, weekday: 0 };
    f.formatToParts(instant).forEach((p) => {
      if (p.type === 'weekday') out.weekday = WEEKDAYS.indexOf(p.value);
      else if (p.type in out) out[p.type as keyof WallParts] = Number(p.value);
    });
    return out;
  }

  // Minutes the zone's clock is ahead of UTC at that instant. An engine that ignores the hour
  // cycle says 24 at midnight.
  function offset(instant: number, zone: string): number {
    const p = parts(instant, zone);
    const asUtc = Date.UTC(p.year, p.month - 1, p.day, p.hour % 24, p.minute, p.second);
    return Math.round((asUtc - Math.floor(instant / 1000) * 1000) / 60000);
  }

  // The zone's offset at 00:00 UTC of a day (Date.UTC rolls a day past the month's end), kept:
  // a list of stored times reads the same few days over and over.
  const midnights = new Map<string, Map<number, number>>();
  function offsetAtMidnight(year: number, month: number, day: number, zone: string): number {
    const at = Date.UTC(year, month - 1, day);
    let known = midnights.get(zone);
    if (!known || known.size >= 4096) midnights.set(zone, (known = new Map<number, number>()));
    let o = known.get(at);
    if (o === undefined) known.set(at, (o = offset(at, zone)));
    return o;
  }

  // The instant (epoch ms) of "HH:MM" on that day in that zone, read as calendars do: a time that
  // a spring change skips is placed after the gap (02:30 becomes 03:30), and one that an autumn
  // change repeats is its first occurrence. From 00:00 UTC the day before to 00:00 UTC two days
  // after spans every instant the time can be in any zone, so the offsets at those two ends are
  // the ones in force before and after a change near it; they agree on most days of the year.
  function zoned(year: number, month: number, day: number, hhmm: string, zone: string): number {
    const hm = hhmm.split(':').map(Number);
    const wall = Date.UTC(year, month - 1, day, hm[0] || 0, hm[1] || 0);
    const before = offsetAtMidnight(year, month, day - 1, zone);
    const after = offsetAtMidnight(year, month, day + 2, zone);
    const early = wall - before * 60000;
    if (before === after) return early;
    const late = wall - after * 60000;
    const earlyHolds = offset(early, zone) === before;
    const lateHolds = offset(late, zone) === after;
    if (earlyHolds && lateHolds) return Math.min(early, late);
    if (lateHolds) return late;
    // Either only the old offset holds, or neither (the gap): the old offset carries it past.
    return early;
  }

  function pad(n: number): string {
    return (n < 10 ? '0' : '') + n;
  }

  // "YYYY-MM-DD" of the calendar day the instant falls on in the zone.
  function dayOf(instant: number, zone: string): string {
    const p = parts(instant, zone);
    return p.year + '-' + pad(p.month) + '-' + pad(p.day);
  }

  return { parts: parts, offset: offset, zoned: zoned, dayOf: dayOf };
}

const clock = wallClock();

// Minutes the zone's clock is ahead of UTC at that instant.
export function tzOffsetMinutes(instant: number, zone: string): number {
  return clock.offset(instant, zone);
}

// The instant (epoch ms) of "HH:MM" on that day in that zone.
export function zoned(year: number, month: number, day: number, hhmm: string, zone: string): number {
  return clock.zoned(year, month, day, hhmm, zone);
}

interface LocalDay {
  year: number;
  month: number;
  day: number;
  // 0 = Sunday.
  weekday: number;
}

export function localDay(instant: number, zone: string): LocalDay {
  const p = clock.parts(instant, zone);
  return { year: p.year, month: p.month, day: p.day, weekday: p.weekday };
}

// ---- stored times ----

const STORED_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
// A date and time, then an offset ("Z", "-04:00") or none: without one (as event listings give
// it, "2027-04-10T18:00") it is a wall-clock time on the studio's clock, never this computer's.
const STORED_MOMENT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/i;

// A stored time: a calendar day without a time, or a moment (epoch ms).
type StoredTime = { day: string } | { at: number };

// A real calendar day and clock time: the platform would roll February 30 or 24:00 into the next.
function realDay(year: number, month: number, day: number): boolean {
  const d = new Date(Date.UTC(year, month - 1, day));
  return d.getUTCFullYear() === year && d.getUTCMonth() === month - 1 && d.getUTCDate() === day;
}

// The one reading of a stored date or time (a project's shoot, a booking, an event): "YYYY-MM-DD"
// is that day; a date-time without an offset is the wall-clock time in `zone` (the studio's); one
// with an offset or "Z" is that instant. Null for anything else.
export function storedTime(value: string | null | undefined, zone: string): StoredTime | null {
  const text = (value ?? '').trim();
  const day = STORED_DAY.exec(text);
  if (day) return realDay(Number(day[1]), Number(day[2]), Number(day[3])) ? { day: text } : null;
  const m = STORED_MOMENT.exec(text);
  if (!m || !realDay(Number(m[1]), Number(m[2]), Number(m[3])) || Number(m[4]) > 23 || Number(m[5]) > 59 || Number(m[6] ?? 0) > 59) return null;
  const at = m[7] ? Date.parse(text) : zoned(Number(m[1]), Number(m[2]), Number(m[3]), `${m[4]}:${m[5]}`, zone) + Number(m[6] ?? 0) * 1000;
  return Number.isFinite(at) ? { at } : null;
}

// The instant of a stored time (epoch ms); NaN for a day without a time or an unreadable text.
export function instantOf(value: string | null | undefined, zone: string): number {
  const t = storedTime(value, zone);
  return t && 'at' in t ? t.at : Number.NaN;
}

// A stored time as a moment (epoch ms) where one is needed: a day without a time counts from
// 09:00 on the zone's clock. NaN for an unreadable text.
export function storedMoment(value: string | null | undefined, zone: string): number {
  const t = storedTime(value, zone);
  if (!t) return Number.NaN;
  if ('at' in t) return t.at;
  return zoned(Number(t.day.slice(0, 4)), Number(t.day.slice(5, 7)), Number(t.day.slice(8, 10)), '09:00', zone);
}

// "YYYY-MM-DD" of the calendar day the instant falls on in the zone.
export function dateInZone(instant: number, zone: string): string {
  return clock.dayOf(instant, zone);
}

// 00:00 of the day the instant falls on in the zone.
export function midnightInZone(instant: number, zone: string): number {
  const d = localDay(instant, zone);
  return zoned(d.year, d.month, d.day, '00:00', zone);
}

// "7:30 PM" with a plain blank: some engines put a narrow no-break space before the AM or PM.
export function clockText(at: Date, zone: string): string {
  return at.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', timeZone: zone }).replace(/[\u202f\u00a0]/g, ' ');
}

// "Sat, Jun 14". Like clockText, it needs nothing outside its text: the shoot booking page
// carries both.
export function dayText(at: Date, zone: string): string {
  return at.toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric', timeZone: zone });
}

// A moment given as a stored text is read as one (a wall-clock time is the zone's).
const dateOf = (at: Date | string | number, zone: string): Date => new Date(typeof at === 'string' ? instantOf(at, zone) : at);

// "Sat, Jun 14, 9:00 AM": one moment on the zone's clock.
export function momentText(at: Date | string | number, zone: string): string {
  const d = dateOf(at, zone);
  return `${dayText(d, zone)}, ${clockText(d, zone)}`;
}

const sameDay = (a: LocalDay, b: LocalDay): boolean => a.year === b.year && a.month === b.month && a.day === b.day;

// "Sat, Jun 14, 9:00 AM to 10:00 AM". The end gets its own day when it is on another local day
// and more than 14 hours on (a night shoot past midnight still reads as one evening).
export function spanLabel(start: Date | string | number, end: Date | string | number, zone: string): string {
  const from = dateOf(start, zone);
  const to = dateOf(end, zone);
  const head = momentText(from, zone);
  const oneDay = sameDay(localDay(from.getTime(), zone), localDay(to.getTime(), zone)) || to.getTime() - from.getTime() <= 14 * 3_600_000;
  return `${head} to ${oneDay ? '' : `${dayText(to, zone)}, `}${clockText(to, zone)}`;
}

const dayFormatters = new Map<string, Intl.DateTimeFormat>();

function dayFormatter(zone: string, withTime: boolean): Intl.DateTimeFormat {
  const key = `${zone}|${withTime}`;
  let f = dayFormatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      weekday: 'short',
      month: 'short',
      day: 'numeric',
      ...(withTime ? { hour: 'numeric', minute: '2-digit' } : { year: 'numeric' }),
      timeZone: zone,
    });
    dayFormatters.set(key, f);
  }
  return f;
}

const plainBlanks = (text: string): string => text.replace(/[\u202f\u00a0]/g, ' ');

// A day "YYYY-MM-DD" is that calendar day wherever the computer or the studio is: "Sat, Jun 14,
// 2027". A date-time is read in the studio's zone: "Sat, Jun 14, 7:30 PM", or with the year
// instead of the time when only the day matters. Empty for none; unreadable text as it is.
export function formatDay(value: string | null | undefined, zone: string, dayOnly = false): string {
  const text = (value ?? '').trim();
  if (!text) return '';
  const t = storedTime(text, zone);
  if (!t) return text;
  if ('day' in t) return plainBlanks(dayFormatter('UTC', false).format(Date.parse(`${t.day}T12:00:00Z`)));
  return plainBlanks(dayFormatter(zone, !dayOnly).format(t.at));
}
