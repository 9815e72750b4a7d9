// The booking invitation: its lines, escaping and folding, hostile page input, and two real
// readers: python3-icalendar, and Radicale taking it by PUT. scripts/test names its Radicale in
// VISTREL_RADICALE; without it this file starts its own, and skips when Radicale isn't installed.

import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type IcsBooking, type IcsSettings, icsFor } from './ics';

const AT = Date.parse('2026-03-01T12:00:00Z');

const BOOKING: IcsBooking = {
  id: 'b7Kx2',
  title: 'Portrait session',
  start: '2026-03-15T10:00:00.000-04:00',
  end: '2026-03-15T11:30:00.000-04:00',
  sequence: 0,
  name: 'Dana Reyes',
  email: 'dana@example.com',
  notes: 'Two kids, one dog.',
  location: 'Zoom: https://zoom.us/j/123?pwd=abc.',
};
const SETTINGS: IcsSettings = { businessName: 'Lumen Studio', fromName: 'Ola Berg', fromEmail: 'ola@lumen.studio' };

const ics = (b: Partial<IcsBooking> = {}, s: Partial<IcsSettings> = {}) => icsFor({ ...BOOKING, ...b }, { ...SETTINGS, ...s }, AT);
// The logical lines, folds joined.
const unfolded = (text: string) => text.replace(/\r\n[ \t]/g, '').split('\r\n');
const line = (text: string, name: string) => unfolded(text).find((l) => l.startsWith(`${name}:`) || l.startsWith(`${name};`));
// Each logical line's name: what a reader takes for a property.
const names = (text: string) => unfolded(text).map((l) => /^[^:;]*/.exec(l)![0]);

const FULL_NAMES = ['BEGIN', 'VERSION', 'PRODID', 'METHOD', 'BEGIN', 'UID', 'SEQUENCE', 'DTSTAMP', 'DTSTART', 'DTEND', 'SUMMARY', 'LOCATION', 'URL', 'DESCRIPTION', 'ORGANIZER', 'ATTENDEE', 'STATUS', 'END', 'END'];

describe('icsFor', () => {
  it('writes every line in order, in UTC basic form', () => {
    expect(unfolded(ics())).toEqual([
      'BEGIN:VCALENDAR',
      'VERSION:2.0',
      'PRODID:-//VISTREL//Bookings//EN',
      'METHOD:REQUEST',
      'BEGIN:VEVENT',
      'UID:b7Kx2@vistrel',
      'SEQUENCE:0',
      'DTSTAMP:20260301T120000Z',
      'DTSTART:20260315T140000Z',
      'DTEND:20260315T153000Z',
      'SUMMARY:Portrait session with Lumen Studio',
      'LOCATION:Zoom: https://zoom.us/j/123?pwd=abc.',
      'URL:https://zoom.us/j/123?pwd=abc',
      'DESCRIPTION:Two kids\\, one dog.',
      'ORGANIZER;CN=Lumen Studio:mailto:ola@lumen.studio',
      'ATTENDEE;CN=Dana Reyes;ROLE=REQ-PARTICIPANT;RSVP=FALSE:mailto:dana@example.com',
      'STATUS:CONFIRMED',
      'END:VEVENT',
      'END:VCALENDAR',
    ]);
  });

  it('keeps the UID across a move and raises only the sequence', () => {
    const first = ics();
    const moved = ics({ sequence: 1, start: '2026-03-16T14:00:00Z', end: '2026-03-16T15:30:00Z' });
    expect(line(moved, 'UID')).toBe(line(first, 'UID'));
    expect([line(first, 'SEQUENCE'), line(moved, 'SEQUENCE')]).toEqual(['SEQUENCE:0', 'SEQUENCE:1']);
    expect(line(moved, 'DTSTART')).toBe('DTSTART:20260316T140000Z');
  });

  it.each([
    { name: 'no location: no LOCATION, no URL', b: { location: ' ' }, s: {}, gone: ['LOCATION', 'URL'] },
    { name: 'a location without a web address: no URL', b: { location: 'Studio, 4 Pier St' }, s: {}, gone: ['URL'] },
    { name: 'no notes', b: { notes: '\n ' }, s: {}, gone: ['DESCRIPTION'] },
    { name: 'no sender address', b: {}, s: { fromEmail: '' }, gone: ['ORGANIZER'] },
    { name: 'no booker address', b: { email: '' }, s: {}, gone: ['ATTENDEE'] },
    // An address that would name a second recipient or break the line is no address at all.
    { name: 'a booker address with a line break', b: { email: 'dana@example.com\r\nATTENDEE:mailto:x@evil.test' }, s: {}, gone: ['ATTENDEE'] },
    { name: 'two sender addresses', b: {}, s: { fromEmail: 'ola@lumen.studio, boss@lumen.studio' }, gone: ['ORGANIZER'] },
  ])('leaves out what is empty: $name', ({ b, s, gone }) => {
    const text = ics(b, s);
    expect(names(text)).toEqual(FULL_NAMES.filter((n) => !gone.includes(n)));
  });

  it.each([
    { s: { businessName: '' }, summary: 'SUMMARY:Portrait session with Ola Berg', organizer: 'ORGANIZER;CN=Ola Berg:mailto:ola@lumen.studio' },
    { s: { businessName: '', fromName: '' }, summary: 'SUMMARY:Portrait session', organizer: 'ORGANIZER:mailto:ola@lumen.studio' },
  ])('names the sender from name when there is no business name ($summary)', ({ s, summary, organizer }) => {
    const text = ics({}, s);
    expect([line(text, 'SUMMARY'), line(text, 'ORGANIZER')]).toEqual([summary, organizer]);
  });

  it('names the booker by address when the name is empty or nothing but controls', () => {
    for (const name of ['', '\u0000\u001b']) expect(line(ics({ name }), 'ATTENDEE')).toMatch(/^ATTENDEE;CN=dana@example\.com;ROLE=/);
  });

  it.each([
    ['backslash, semicolon, comma', 'a\\b;c,d', 'a\\\\b\\;c\\,d'],
    ['every kind of line break', 'one\r\ntwo\nthree\rfour\u2028five\u0085six', 'one\\ntwo\\nthree\\nfour\\nfive\\nsix'],
    ['controls dropped, tab kept', 'bell\u0007 esc\u001b del\u007f\ttab', 'bell esc del\ttab'],
    ['a property smuggled in', 'Hi\r\nATTENDEE:mailto:x@evil.test', 'Hi\\nATTENDEE:mailto:x@evil.test'],
  ])('escapes text values: %s', (_, notes, written) => {
    const text = ics({ notes });
    expect(line(text, 'DESCRIPTION')).toBe(`DESCRIPTION:${written}`);
    expect(names(text)).toEqual(FULL_NAMES);
  });

  it('ends the URL at a control character and writes it percent-encoded', () => {
    const text = ics({ location: 'Meet: https://meet.example/a\u001cURL:x\u00e9' });
    expect(line(text, 'URL')).toBe('URL:https://meet.example/a');
    expect(line(ics({ location: 'Meet: https://meet.example/caf\u00e9' }), 'URL')).toBe('URL:https://meet.example/caf%C3%A9');
    expect(names(text)).toEqual(FULL_NAMES);
  });

  // Names typed on a booking page, and the CN each must become: never a DQUOTE or a control, and
  // quoted whenever ";", ":" or "," could end the parameter or the name.
  const HOSTILE_NAMES = [
    { name: 'Ann; ROLE=CHAIR', cn: '"Ann; ROLE=CHAIR"' },
    { name: 'Ann:mailto:x@evil.test', cn: '"Ann:mailto:x@evil.test"' },
    { name: 'Reyes, Dana', cn: '"Reyes, Dana"' },
    { name: 'Ann\r\nATTENDEE:mailto:x@evil.test', cn: '"Ann ATTENDEE:mailto:x@evil.test"' },
    { name: 'Ann\nBEGIN:VALARM', cn: '"Ann BEGIN:VALARM"' },
    { name: 'Ann "the boss" Lee', cn: 'Ann the boss Lee' },
    { name: '"x";RSVP=TRUE:mailto:x@evil.test', cn: '"x;RSVP=TRUE:mailto:x@evil.test"' },
    { name: 'Zoë 😀 Reyes', cn: 'Zoë 😀 Reyes' },
  ];

  it.each(HOSTILE_NAMES)('quotes the booker name $name safely', ({ name, cn }) => {
    const text = ics({ name });
    expect(line(text, 'ATTENDEE')).toBe(`ATTENDEE;CN=${cn};ROLE=REQ-PARTICIPANT;RSVP=FALSE:mailto:dana@example.com`);
    expect(names(text)).toEqual(FULL_NAMES);
  });

  describe('folding', () => {
    // A summary line ("SUMMARY:" and the title, no business) of the given length.
    const summaryOf = (title: string) => line(ics({ title }, { businessName: '', fromName: '' }), 'SUMMARY');
    // The SUMMARY line as written: its first piece and the continuations after it.
    const physical = (title: string) => {
      const lines = ics({ title }, { businessName: '', fromName: '' }).split('\r\n');
      const at = lines.findIndex((l) => l.startsWith('SUMMARY:'));
      const end = lines.findIndex((l, i) => i > at && !l.startsWith(' '));
      return lines.slice(at, end);
    };

    it('folds a 75-character line into 74 and a blank with the last one', () => {
      const title = 'x'.repeat(75 - 'SUMMARY:'.length);
      expect(physical(title)).toEqual([`SUMMARY:${'x'.repeat(66)}`, ' x']);
      expect(physical(title.slice(1))).toEqual([`SUMMARY:${'x'.repeat(66)}`]);
    });

    it('goes on in pieces of 73 after the blank', () => {
      const title = 'ab'.repeat(100);
      const pieces = physical(title);
      expect(pieces.map((p) => p.length)).toEqual([74, 74, 62]);
      expect(pieces.slice(1).every((p) => p.startsWith(' '))).toBe(true);
      expect(summaryOf(title)).toBe(`SUMMARY:${title}`);
    });

    // 😀 is two UTF-16 units; placed so a plain cut at 74 (or at 74 + 73) would split it.
    it.each([
      ['across the first cut', 'x'.repeat(65) + '😀tail', [73, 7]],
      ['across the second cut', `${'x'.repeat(66)}${'y'.repeat(72)}😀tail`, [74, 73, 7]],
      ['ending exactly at the first cut', 'x'.repeat(64) + '😀tail', [74, 5]],
    ])('never splits a surrogate pair: %s', (_, title, lengths) => {
      const pieces = physical(title);
      expect(pieces.map((p) => p.length)).toEqual(lengths);
      for (const piece of pieces) {
        expect(piece).not.toMatch(/[\ud800-\udbff]$/);
        expect(piece).not.toMatch(/^ ?[\udc00-\udfff]/);
      }
      expect(summaryOf(title)).toBe(`SUMMARY:${title}`);
    });

    it('writes a lone surrogate as U+FFFD', () => {
      expect(summaryOf('a\ud800b\udc00c')).toBe('SUMMARY:a\ufffdb\ufffdc');
    });
  });

  it('fails on a booking time that cannot be read', () => {
    expect(() => ics({ end: 'soon' })).toThrow(RangeError);
  });
});

// ---- real readers ----

const PYTHON = '/usr/bin/python3';
const hasModule = (name: string) => spawnSync(PYTHON, ['-c', `import ${name}`]).status === 0;
const hasIcalendar = hasModule('icalendar');

// What python3-icalendar reads from the text: the components, and the one event's properties.
const READ = String.raw`
import json, sys, icalendar
cal = icalendar.Calendar.from_ical(sys.stdin.buffer.read().decode('utf-8'))
events = cal.walk('VEVENT')
def people(v):
    return [{'cn': str(p.params.get('CN', '')), 'address': str(p)} for p in (v if isinstance(v, list) else [v] if v is not None else [])]
e = events[0] if events else {}
print(json.dumps({
    'components': [c.name for c in cal.walk()],
    'calendar': sorted(cal.keys()),
    'event': sorted(e.keys()),
    'uid': str(e.get('UID')),
    'sequence': int(e.get('SEQUENCE', -1)),
    'start': e.decoded('DTSTART').isoformat() if events else '',
    'summary': str(e.get('SUMMARY')),
    'location': str(e.get('LOCATION')),
    'description': str(e.get('DESCRIPTION')),
    'attendees': people(e.get('ATTENDEE')),
    'organizers': people(e.get('ORGANIZER')),
}))
`;
interface Read {
  components: string[];
  calendar: string[];
  event: string[];
  uid: string;
  sequence: number;
  start: string;
  summary: string;
  location: string;
  description: string;
  attendees: { cn: string; address: string }[];
  organizers: { cn: string; address: string }[];
}
const readIcs = (text: string): Read => JSON.parse(execFileSync(PYTHON, ['-c', READ], { input: text, encoding: 'utf8' }));

const EVENT_PROPERTIES = ['ATTENDEE', 'DESCRIPTION', 'DTEND', 'DTSTAMP', 'DTSTART', 'LOCATION', 'ORGANIZER', 'SEQUENCE', 'STATUS', 'SUMMARY', 'UID', 'URL'];

// Page text as hostile as it comes, in every field a booker fills, and the CN each name becomes.
const QUOTED = { name: 'Ann; ROLE=CHAIR', cn: 'Ann; ROLE=CHAIR', notes: 'a;b,c\\d', location: 'Pier 17; gate, B' };
const BROKEN = { name: 'Ann\r\nATTENDEE:mailto:x@evil.test', cn: 'Ann ATTENDEE:mailto:x@evil.test', notes: 'Hi\r\nATTENDEE:mailto:x@evil.test\r\nEND:VEVENT', location: 'x\nBEGIN:VALARM' };
const HOSTILE = [
  QUOTED,
  BROKEN,
  { name: '"x";RSVP=TRUE:mailto:x@evil.test', cn: 'x;RSVP=TRUE:mailto:x@evil.test', notes: '"quoted" \u2028 next', location: 'Room "A", 2nd floor' },
  { name: `${'Z'.repeat(40)}😀, Reyes`, cn: `${'Z'.repeat(40)}😀, Reyes`, notes: `${'n'.repeat(61)}😀${'m'.repeat(71)}😀`, location: 'Zoë 🏖️ beach' },
];

describe.skipIf(!hasIcalendar)('read by python3-icalendar', () => {
  it.each(HOSTILE)('finds one event with the values as typed: $name', ({ name, cn, notes, location }) => {
    const title = `Mini, session; ${name}`;
    const read = readIcs(ics({ name, notes, location, title }));
    expect(read.components).toEqual(['VCALENDAR', 'VEVENT']);
    expect(read.calendar).toEqual(['METHOD', 'PRODID', 'VERSION']);
    expect(read.event).toEqual(EVENT_PROPERTIES.filter((p) => p !== 'URL'));
    expect(read).toMatchObject({
      uid: 'b7Kx2@vistrel',
      start: '2026-03-15T14:00:00+00:00',
      summary: `${title} with Lumen Studio`.replace(/\r\n/g, '\n'),
      location,
      // A Unicode line separator is a line break in the text, like any other.
      description: notes.replace(/\r\n|\u2028/g, '\n'),
      attendees: [{ cn, address: 'mailto:dana@example.com' }],
      organizers: [{ cn: 'Lumen Studio', address: 'mailto:ola@lumen.studio' }],
    });
  });
});

// ---- Radicale ----

const ROOT = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../..');
const RADICALE_SH = join(ROOT, 'tests/peers/radicale.sh');
const givenRadicale = process.env.VISTREL_RADICALE;
const canRun = Boolean(givenRadicale) || hasModule('radicale');

describe.skipIf(!canRun || !hasIcalendar)('put into Radicale', () => {
  let origin = '';
  let own = '';
  let collection = '';

  beforeAll(async () => {
    if (givenRadicale) {
      origin = `http://${givenRadicale}`;
    } else {
      own = mkdtempSync(join(tmpdir(), 'vistrel-peer-'));
      let failure = '';
      for (let attempt = 0; attempt < 5 && !origin; attempt++) {
        const port = 20_000 + Math.floor(Math.random() * 5000);
        try {
          execFileSync(RADICALE_SH, ['start', own, String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
          origin = `http://127.0.0.1:${port}`;
        } catch (e) {
          failure = String((e as { stderr?: Buffer }).stderr ?? e);
        }
      }
      if (!origin) throw new Error(`radicale.sh did not start: ${failure}`);
    }
    // A calendar of this file's own, so the peer's fixture calendar stays as other files expect it.
    collection = `${origin}/vtest/invites-${Math.random().toString(36).slice(2)}/`;
    const made = await fetch(collection, { method: 'MKCALENDAR' });
    expect(made.status).toBe(201);
  }, 30_000);

  afterAll(async () => {
    if (collection) await fetch(collection, { method: 'DELETE' }).catch(() => undefined);
    if (own) {
      execFileSync(RADICALE_SH, ['stop', own]);
      rmSync(own, { recursive: true, force: true });
    }
  });

  const put = (text: string) =>
    fetch(`${collection}b7Kx2.ics`, { method: 'PUT', headers: { 'Content-Type': 'text/calendar; charset=utf-8' }, body: text });

  it('takes the invitation with hostile page text and gives back the same event; a move replaces it', async () => {
    const { name, cn, notes, location } = BROKEN;
    const first = await put(ics({ name, notes, location }));
    expect([200, 201, 204], await first.text()).toContain(first.status);

    const moved = await put(ics({ name, notes, location, sequence: 1, start: '2026-03-16T14:00:00Z', end: '2026-03-16T15:30:00Z' }));
    expect([200, 201, 204]).toContain(moved.status);

    // The collection's own export: every event it holds.
    const stored = await fetch(collection);
    expect(stored.status).toBe(200);
    const read = readIcs(await stored.text());
    expect(read.components.filter((c) => c === 'VEVENT')).toHaveLength(1);
    expect(read.event).toEqual(EVENT_PROPERTIES.filter((p) => p !== 'URL'));
    expect(read).toMatchObject({
      uid: 'b7Kx2@vistrel',
      sequence: 1,
      start: '2026-03-16T14:00:00+00:00',
      location,
      description: notes.replace(/\r\n/g, '\n'),
      attendees: [{ cn, address: 'mailto:dana@example.com' }],
    });
  });

  it('finds it by its UID in a calendar query', async () => {
    expect((await put(ics({ name: QUOTED.name }))).status).toBeLessThan(300);
    const answer = await fetch(collection, {
      method: 'REPORT',
      headers: { Depth: '1', 'Content-Type': 'application/xml; charset=utf-8' },
      body: `<?xml version="1.0" encoding="utf-8"?>
<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
  <D:prop><C:calendar-data/></D:prop>
  <C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT">
    <C:prop-filter name="UID"><C:text-match collation="i;octet">b7Kx2@vistrel</C:text-match></C:prop-filter>
  </C:comp-filter></C:comp-filter></C:filter>
</C:calendar-query>`,
    });
    expect(answer.status).toBe(207);
    const body = await answer.text();
    const data = /<(?:\w+:)?calendar-data[^>]*>([\s\S]*?)<\/(?:\w+:)?calendar-data>/.exec(body)?.[1] ?? '';
    const text = data.replace(/&#13;/g, '\r').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
    expect(readIcs(text).attendees).toEqual([{ cn: QUOTED.cn, address: 'mailto:dana@example.com' }]);
  });
});
