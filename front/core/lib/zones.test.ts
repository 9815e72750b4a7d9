import { describe, expect, it } from 'vitest';
import { systemTimeZone } from '../settings/defaults';
import { clockText, dateInZone, instantOf, knownZone, localDay, midnightInZone, spanLabel, storedMoment, storedTime, tzOffsetMinutes, wallClock, zoned } from './zones';

const iso = (ms: number) => new Date(ms).toISOString();

describe('zoned', () => {
  it.each([
    // The spring change in New York: 09:00 that Sunday is already daylight time.
    { date: [2026, 3, 8], time: '09:00', zone: 'America/New_York', utc: '2026-03-08T13:00:00.000Z' },
    { date: [2026, 3, 7], time: '09:00', zone: 'America/New_York', utc: '2026-03-07T14:00:00.000Z' },
    // The autumn change: 01:30 happens twice; the first one (daylight time) is taken.
    { date: [2026, 11, 1], time: '01:30', zone: 'America/New_York', utc: '2026-11-01T05:30:00.000Z' },
    { date: [2026, 6, 14], time: '09:00', zone: 'America/Phoenix', utc: '2026-06-14T16:00:00.000Z' },
    // Auckland is ahead of UTC: its morning is the previous UTC day.
    { date: [2026, 6, 14], time: '09:00', zone: 'Pacific/Auckland', utc: '2026-06-13T21:00:00.000Z' },
    { date: [2026, 12, 31], time: '23:59', zone: 'Asia/Kolkata', utc: '2026-12-31T18:29:00.000Z' },
    { date: [2026, 1, 1], time: '00:00', zone: 'UTC', utc: '2026-01-01T00:00:00.000Z' },
  ] as { date: [number, number, number]; time: string; zone: string; utc: string }[])('$time on $date in $zone is $utc', ({ date: [y, m, d], time, zone, utc }) => {
    expect(iso(zoned(y, m, d, time, zone))).toBe(utc);
  });

  // The booking page carries wallClock as text: built from its text alone, it must place these too.
  const fromText = (new Function(`return (${wallClock.toString()})();`) as () => ReturnType<typeof wallClock>)();

  // A time that the spring change skips is placed after the gap; one that the autumn change
  // repeats is its first occurrence, as calendars read both.
  it.each([
    { date: [2026, 3, 8], time: '02:30', zone: 'America/New_York', utc: '2026-03-08T07:30:00.000Z', local: '3:30 AM' },
    { date: [2026, 11, 1], time: '01:30', zone: 'America/New_York', utc: '2026-11-01T05:30:00.000Z', local: '1:30 AM' },
    { date: [2026, 3, 8], time: '02:30', zone: 'America/Phoenix', utc: '2026-03-08T09:30:00.000Z', local: '2:30 AM' },
    { date: [2026, 11, 1], time: '01:30', zone: 'America/Phoenix', utc: '2026-11-01T08:30:00.000Z', local: '1:30 AM' },
    { date: [2026, 3, 29], time: '01:30', zone: 'Europe/London', utc: '2026-03-29T01:30:00.000Z', local: '2:30 AM' },
    { date: [2026, 10, 25], time: '01:30', zone: 'Europe/London', utc: '2026-10-25T00:30:00.000Z', local: '1:30 AM' },
    // Half an hour of daylight time.
    { date: [2026, 10, 4], time: '02:15', zone: 'Australia/Lord_Howe', utc: '2026-10-03T15:45:00.000Z', local: '2:45 AM' },
    { date: [2026, 4, 5], time: '01:45', zone: 'Australia/Lord_Howe', utc: '2026-04-04T14:45:00.000Z', local: '1:45 AM' },
    { date: [2026, 9, 27], time: '02:30', zone: 'Pacific/Auckland', utc: '2026-09-26T14:30:00.000Z', local: '3:30 AM' },
    { date: [2026, 4, 5], time: '02:30', zone: 'Pacific/Auckland', utc: '2026-04-04T13:30:00.000Z', local: '2:30 AM' },
    // The hours on either side of a change keep their own offset.
    { date: [2026, 3, 8], time: '01:59', zone: 'America/New_York', utc: '2026-03-08T06:59:00.000Z', local: '1:59 AM' },
    { date: [2026, 3, 8], time: '03:00', zone: 'America/New_York', utc: '2026-03-08T07:00:00.000Z', local: '3:00 AM' },
    { date: [2026, 11, 1], time: '02:00', zone: 'America/New_York', utc: '2026-11-01T07:00:00.000Z', local: '2:00 AM' },
    { date: [2026, 10, 25], time: '00:59', zone: 'Europe/London', utc: '2026-10-24T23:59:00.000Z', local: '12:59 AM' },
  ] as { date: [number, number, number]; time: string; zone: string; utc: string; local: string }[])(
    '$time on $date in $zone, a night the clocks change, is $local there',
    ({ date: [y, m, d], time, zone, utc, local }) => {
      for (const at of [zoned(y, m, d, time, zone), fromText.zoned(y, m, d, time, zone)]) {
        expect(iso(at)).toBe(utc);
        expect(clockText(new Date(at), zone)).toBe(local);
      }
    },
  );
});

describe('tzOffsetMinutes and localDay', () => {
  it('reads the offset and the calendar day in the zone', () => {
    const at = Date.parse('2026-06-13T21:30:45.900Z');
    expect(tzOffsetMinutes(at, 'Pacific/Auckland')).toBe(720);
    expect(tzOffsetMinutes(at, 'America/Phoenix')).toBe(-420);
    expect(tzOffsetMinutes(at, 'Asia/Kathmandu')).toBe(345);
    expect(localDay(at, 'Pacific/Auckland')).toEqual({ year: 2026, month: 6, day: 14, weekday: 0 });
    expect(localDay(at, 'America/Phoenix')).toEqual({ year: 2026, month: 6, day: 13, weekday: 6 });
  });

  it('gives the calendar day and its midnight in the zone', () => {
    const at = Date.parse('2026-03-08T06:30:00.000Z');
    expect(dateInZone(at, 'America/New_York')).toBe('2026-03-08');
    expect(dateInZone(at, 'America/Los_Angeles')).toBe('2026-03-07');
    expect(new Date(midnightInZone(at, 'America/New_York')).toISOString()).toBe('2026-03-08T05:00:00.000Z');
  });

  it('writes the clock time with a plain blank', () => {
    expect(clockText(new Date('2026-06-14T02:05:00Z'), 'America/Phoenix')).toBe('7:05 PM');
  });

  it('falls back to the system zone for a name the engine does not know', () => {
    expect(knownZone(' Europe/Paris ')).toBe('Europe/Paris');
    expect(knownZone('Mars/Olympus')).toBe(systemTimeZone());
    expect(knownZone('')).toBe(systemTimeZone());
  });
});

describe('spanLabel', () => {
  it.each([
    { start: '2026-06-14T13:00:00Z', end: '2026-06-14T14:00:00Z', zone: 'America/New_York', text: 'Sun, Jun 14, 9:00 AM to 10:00 AM' },
    // Past midnight but within 14 hours: one evening.
    { start: '2026-06-15T02:00:00Z', end: '2026-06-15T06:00:00Z', zone: 'America/New_York', text: 'Sun, Jun 14, 10:00 PM to 2:00 AM' },
    { start: '2026-06-14T13:00:00Z', end: '2026-06-16T14:00:00Z', zone: 'America/New_York', text: 'Sun, Jun 14, 9:00 AM to Tue, Jun 16, 10:00 AM' },
    // Same instants, another zone: the days are the zone's.
    { start: '2026-06-14T13:00:00Z', end: '2026-06-14T14:00:00Z', zone: 'Pacific/Auckland', text: 'Mon, Jun 15, 1:00 AM to 2:00 AM' },
  ])('$start to $end in $zone', ({ start, end, zone, text }) => {
    expect(spanLabel(start, end, zone)).toBe(text);
  });
});

describe('storedTime', () => {
  const NY = 'America/New_York';
  it.each([
    { value: '2027-03-14', read: { day: '2027-03-14' } },
    // A wall-clock time is the studio's, on either side of its spring change.
    { value: '2027-03-13T18:00', read: { at: '2027-03-13T23:00:00.000Z' } },
    { value: '2027-03-14T18:00:30', read: { at: '2027-03-14T22:00:30.000Z' } },
    { value: ' 2027-03-14T22:00:00.000Z ', read: { at: '2027-03-14T22:00:00.000Z' } },
    { value: '2027-03-14T18:00:00-04:00', read: { at: '2027-03-14T22:00:00.000Z' } },
    { value: '2027-03-14T23:00:00+0100', read: { at: '2027-03-14T22:00:00.000Z' } },
    { value: '2027-02-30', read: null },
    { value: '2027-02-30T10:00:00Z', read: null },
    { value: '2027-03-14T24:00', read: null },
    { value: 'March 14, 2027 6:00 PM', read: null },
    { value: '', read: null },
  ])('$value', ({ value, read }) => {
    const t = storedTime(value, NY);
    expect(t && 'at' in t ? { at: new Date(t.at).toISOString() } : t).toEqual(read);
    expect(Number.isNaN(instantOf(value, NY))).toBe(!read || 'day' in read);
  });

  // Seconds or not, a time without an offset is on the given zone's clock, not this computer's.
  it.each([
    { zone: 'America/New_York', at: '2026-06-20T22:00:30.000Z', gap: '2026-03-08T02:30:15', after: '2026-03-08T07:30:15.000Z' },
    { zone: 'America/Phoenix', at: '2026-06-21T01:00:30.000Z', gap: '2026-03-08T02:30:15', after: '2026-03-08T09:30:15.000Z' },
    { zone: 'Europe/London', at: '2026-06-20T17:00:30.000Z', gap: '2026-03-29T01:30:15', after: '2026-03-29T01:30:15.000Z' },
    { zone: 'Australia/Lord_Howe', at: '2026-06-20T07:30:30.000Z', gap: '2026-10-04T02:15:15', after: '2026-10-03T15:45:15.000Z' },
    { zone: 'Pacific/Auckland', at: '2026-06-20T06:00:30.000Z', gap: '2026-09-27T02:30:15', after: '2026-09-26T14:30:15.000Z' },
  ])('reads a wall-clock time with seconds in $zone', ({ zone, at, gap, after }) => {
    expect(iso(instantOf('2026-06-20T18:00:30', zone))).toBe(at);
    expect(iso(instantOf('2026-06-20T18:00:30.000', zone))).toBe(at);
    expect(iso(instantOf(gap, zone))).toBe(after);
  });

  it('takes a day without a time as 09:00 on the zone clock where a moment is needed', () => {
    expect(iso(storedMoment('2027-03-14', NY))).toBe('2027-03-14T13:00:00.000Z');
    expect(iso(storedMoment('2027-03-14', 'Pacific/Auckland'))).toBe('2027-03-13T20:00:00.000Z');
    expect(iso(storedMoment('2027-03-14T18:00', NY))).toBe('2027-03-14T22:00:00.000Z');
    expect(storedMoment('2027-02-30', NY)).toBeNaN();
  });

  it('shows a wall-clock time given as text on the zone clock', () => {
    expect(spanLabel('2027-03-14T18:00', '2027-03-14T22:00', NY)).toBe('Sun, Mar 14, 6:00 PM to 10:00 PM');
  });
});
