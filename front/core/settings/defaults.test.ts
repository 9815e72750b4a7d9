import { isDeepStrictEqual } from 'node:util';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_IMAP_HOST, DEFAULT_SMTP_HOST, SAMPLE_SFTP_BASE_PATH } from './config';
import { DEFAULTS, systemTimeZone } from './defaults';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('the set of keys', () => {
  // A duplicate key in the literal is a compile error, so the count alone pins the set's size.
  it('has exactly 177 keys', () => {
    expect(Object.keys(DEFAULTS)).toHaveLength(177);
  });

  it('every default comes back unchanged from its stored JSON text', () => {
    // Each key is stored as its own row; undefined, NaN, -0, dates or functions would not survive.
    const changed = Object.entries(DEFAULTS)
      .filter(([, value]) => {
        const text = JSON.stringify(value) as string | undefined;
        return text === undefined || !isDeepStrictEqual(JSON.parse(text), value);
      })
      .map(([key]) => key);
    expect(changed).toEqual([]);
  });
});

describe('the time zone', () => {
  const reporting = (timeZone: unknown) =>
    vi
      .spyOn(Intl, 'DateTimeFormat')
      .mockImplementation(() => ({ resolvedOptions: () => ({ timeZone }) }) as unknown as Intl.DateTimeFormat);

  it.each([
    { name: 'a reported zone is kept', reported: 'Europe/Berlin', expected: 'Europe/Berlin' },
    { name: 'UTC is a real answer, not a missing one', reported: 'UTC', expected: 'UTC' },
    { name: 'an empty text falls back', reported: '', expected: 'America/Phoenix' },
    { name: 'no zone at all falls back', reported: undefined, expected: 'America/Phoenix' },
  ])('$name', ({ reported, expected }) => {
    reporting(reported);
    expect(systemTimeZone()).toBe(expected);
  });

  it('falls back when the runtime throws', () => {
    vi.spyOn(Intl, 'DateTimeFormat').mockImplementation(() => {
      throw new RangeError('no time-zone data');
    });
    expect(systemTimeZone()).toBe('America/Phoenix');
  });

  it('the default is the zone of the runtime that loaded it', () => {
    expect(DEFAULTS.timezone).toBe(systemTimeZone());
  });
});

describe('computed defaults', () => {
  it('the week is Sunday to Saturday, weekdays open 09:00 to 17:00, each day its own object', () => {
    const week = DEFAULTS.availability;
    expect(week.map((d) => d.day)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(week.filter((d) => d.on).map((d) => d.day)).toEqual([1, 2, 3, 4, 5]);
    expect(week.every((d) => d.start === '09:00' && d.end === '17:00')).toBe(true);
    // Shared entries would make editing one day edit all of them.
    expect(new Set(week).size).toBe(7);
  });

  it.each([
    { name: 'smtpHost', value: DEFAULTS.smtpHost, config: DEFAULT_SMTP_HOST },
    { name: 'imapHost', value: DEFAULTS.imapHost, config: DEFAULT_IMAP_HOST },
    { name: 'sftpBasePath', value: DEFAULTS.sftpBasePath, config: SAMPLE_SFTP_BASE_PATH },
  ])('$name comes from the build configuration', ({ value, config }) => {
    expect(value).toBe(config);
  });
});
