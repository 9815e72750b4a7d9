import { describe, expect, it } from 'vitest';
import { systemTimeZone } from '../settings/defaults';
import { clockText, dateInZone, instantOf, knownZone, localDay, midnightInZone, spanLabel, storedTime, tzOffsetMinutes, zoned } from './zones';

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

  it('shows a wall-clock time given as text on the zone clock', () => {
    expect(spanLabel('2027-03-14T18:00', '2027-03-14T22:00', NY)).toBe('Sun, Mar 14, 6:00 PM to 10:00 PM');
  });
});
