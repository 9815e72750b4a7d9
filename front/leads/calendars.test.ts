import { describe, expect, it } from 'vitest';
import { cleanText, eventDate } from './calendars';

const NY = 'America/New_York';

describe('event times keep the wall clock', () => {
  it.each([
    { name: 'UTC basic form into the time zone', text: '20250602T010000Z', want: '2025-06-01T21:00' },
    { name: 'UTC extended form', text: '2025-06-02T01:00:00Z', want: '2025-06-01T21:00' },
    { name: '+00:00 is UTC', text: '2025-06-02T01:00:00+00:00', want: '2025-06-01T21:00' },
    { name: 'a stated offset is dropped', text: '2025-06-01T21:00:00-06:00', want: '2025-06-01T21:00' },
    { name: 'basic form without a zone (TZID, floating)', text: '20250601T210000', want: '2025-06-01T21:00' },
    { name: 'basic date', text: '20250601', want: '2025-06-01' },
    { name: 'blank between date and time', text: '2025-06-01 19:30', want: '2025-06-01T19:30' },
    { name: 'a date stays a date', text: '2025-06-01', want: '2025-06-01' },
    { name: 'free text date', text: 'June 1, 2025', want: '2025-06-01' },
    { name: 'free text with a time', text: 'June 1,  2025 7:00 PM', want: '2025-06-01T19:00' },
    { name: 'free text in GMT', text: 'Mon, 02 Jun 2025 01:00:00 GMT', want: '2025-06-01T21:00' },
    { name: 'free text with an offset', text: 'Sun, 01 Jun 2025 21:00:00 -0600', want: '2025-06-01T21:00' },
    { name: 'no such day', text: '2025-02-30', want: '' },
    { name: 'no such hour', text: '20250601T250000', want: '' },
    { name: 'a number is no date', text: 'Event 5', want: '' },
    { name: 'garbage', text: 'soon!', want: '' },
    { name: 'not text', text: 42, want: '' },
  ])('$name', ({ text, want }) => {
    expect(eventDate(text, NY)).toBe(want);
  });
});

describe('cleanText', () => {
  it('drops tags, decodes the common entities and collapses white space', () => {
    expect(cleanText('<p>Tom&rsquo;s &amp; Jerry&#8217;s</p>\n<b>Gala</b> 7&ndash;9&#8211;10&nbsp;pm &quot;live&quot;')).toBe(
      'Tom\u2019s & Jerry\u2019s Gala 7-9-10 pm "live"',
    );
  });
});
