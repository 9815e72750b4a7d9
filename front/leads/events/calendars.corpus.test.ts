// The feed reader over files real calendar programs wrote (collective/icalendar's test
// calendars, kept in ../shared/corpus beside the repository, never copied in), beside Python's
// icalendar as the peer (tests/peers/ics_events.py). What is compared is parseIcs, before the
// search window drops past events (every event here is past), with the time-zone setting UTC so a
// UTC time keeps the digits the peer reads; a TZID or floating time is its own wall clock in both.
// The reader's own choices, which the comparison allows for: an event needs a SUMMARY and a
// DTSTART it can read (the peer's VEVENTs without them are left out), and repeats are not
// expanded (an event counts at its DTSTART, as the peer's VEVENT does).

import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { parseIcs } from './calendars';

const ROOT = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../..');
const CORPUS = join(ROOT, '../shared/corpus/icalendar-feeds');
const FILES = existsSync(CORPUS) ? readdirSync(CORPUS).filter((f) => f.endsWith('.ics')).sort() : [];
// The Debian package's interpreter: the one on PATH may be another without icalendar.
const PYTHON = '/usr/bin/python3';
const HAS_PEER = spawnSync(PYTHON, ['-c', 'import icalendar'], { stdio: 'ignore' }).status === 0;

const FEED_URL = 'https://calendar.example.org/feed.ics';

type Read = [name: string, start: string][];

const readerOf = (file: string): Read =>
  parseIcs(readFileSync(join(CORPUS, file), 'utf8'), FEED_URL, 'UTC').map((e) => [e.name, e.start]);

const none = (why: string) => ({ reader: [] as Read, why });

// The files where the reader and the peer differ, each read checked by hand against the file.
const DIFFERENCES: Record<string, { reader: Read; why: string }> = {
  'broken_ical.ics': {
    reader: [['An Event with too many semicolons', '2014-04-09T09:30']],
    why: 'DTSTART;;VALUE=DATE-TIME: ical.js passes over the empty parameter, the peer reads no start',
  },
  'pacific_fiji.ics': {
    reader: [['an event with a custom tz name', '2014-08-29T08:00']],
    why: 'two DTSTART lines: the reader takes the first, the peer reads none',
  },
  // The peer refuses these whole, over a part outside the events: the reader, whose per-event
  // reading takes over when ical.js refuses a feed, reads their events all the same.
  'america_new_york.ics': {
    reader: [['an event with a custom tz name', '2014-08-29T08:00']],
    why: "peer refuses: the VTIMEZONE's RRULE UNTIL is UTC while its DTSTART has a zone",
  },
  'america_new_york_forward_reference.ics': {
    reader: [['an event with a custom tz name', '2014-08-29T08:00']],
    why: "peer refuses: as america_new_york.ics; two DTSTART lines, the reader takes the first",
  },
  'issue_104_broken_calendar.ics': {
    reader: [['Broken Eevnt', '2014-04-01T00:00']],
    why: 'peer refuses: a line "X" after the event',
  },
  'issue_218_bad_tzid.ics': {
    reader: [['TESTIN', '2017-02-28T23:00']],
    why: 'peer refuses: a VTIMEZONE whose DTSTART is a date; the event keeps its TZID wall clock',
  },
  'issue_348_exception_parsing_value.ics': {
    reader: [['Sixt : détails de votre réservation', '2019-06-24T06:30']],
    why: 'peer refuses: an ORGANIZER without a value in the VFREEBUSY',
  },
  'issue_350.ics': {
    reader: [['Termin 4353 und"so"', '2022-02-22T18:30']],
    why: 'peer refuses: an X-COMMENT after END:VCALENDAR',
  },
  'issue_351_whitespace_in_property_and_params.ics': {
    reader: [['Waste Pickup', '2026-03-19T09:00']],
    why: 'peer refuses: "REFRESH - INTERVAL; VALUE = DURATION" with blanks in its names',
  },
  // Refused whole by the peer too, and without events.
  'bom_calendar.ics': none('peer refuses the byte-order mark; an empty calendar'),
  'empty_RDATE.ics': none('peer refuses empty RDATEs; a DAYLIGHT rule, no event'),
  'fuzz_testcase_invalid_month.ics': none('peer refuses the RRULE; no event'),
  'fuzz_testcase_vtimezone_lone_cr.ics': none('peer refuses lone CR line breaks; no event'),
  'issue_1081_freebusy_comma_separated.ics': none('peer refuses the FREEBUSY periods; no event'),
  'issue_1633_freebusy_with_dates.ics': none('peer refuses FREEBUSY dates; no event'),
  'issue_27_multiple_periods_in_freebusy_one_freebusy.ics': none('peer refuses the FREEBUSY periods; no event'),
  'issue_798_freebusy.ics': none('peer refuses the FREEBUSY periods; no event'),
  'parsing_error_in_UTC_offset.ics': none('peer refuses the offset +5744; no event'),
};

const WALL_CLOCK = /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])(T([01]\d|2[0-3]):[0-5]\d)?$/;

describe.skipIf(FILES.length === 0)('the iCalendar corpus', () => {
  it('is read whole: no file throws, every event has a name and a real start, the differences as checked by hand', () => {
    expect(Object.keys(DIFFERENCES).filter((f) => !FILES.includes(f))).toEqual([]);
    for (const file of FILES) {
      const read = readerOf(file);
      for (const [name, start] of read) {
        expect(name, file).not.toBe('');
        expect(start, `${file}: ${name}`).toMatch(WALL_CLOCK);
      }
      if (DIFFERENCES[file]) expect(read, `${file}: ${DIFFERENCES[file].why}`).toEqual(DIFFERENCES[file].reader);
    }
  });

  it.skipIf(!HAS_PEER)('loses no event the peer reads, and reads the same events wherever no difference is listed', () => {
    const run = spawnSync(PYTHON, [join(ROOT, 'tests/peers/ics_events.py'), CORPUS], { encoding: 'utf8', maxBuffer: 64 << 20 });
    expect(run.status, run.stderr).toBe(0);
    const peer = JSON.parse(run.stdout) as {
      version: string;
      files: Record<string, { error?: string; events?: { summary: string | null; start: string | null }[] }>;
    };
    const collapsed = (s: string) => s.replace(/\s+/g, ' ').trim();
    const unlike: string[] = [];
    for (const file of FILES) {
      const theirs = peer.files[file];
      if (!theirs?.events) {
        if (!DIFFERENCES[file]) unlike.push(`${file}: icalendar ${peer.version} refuses it (${theirs?.error}), and no read is listed`);
        continue;
      }
      const read = readerOf(file);
      const want: Read = theirs.events.flatMap((e) => (e.summary && collapsed(e.summary) && e.start ? [[collapsed(e.summary), e.start]] : []));
      const shown = (events: Read) => events.map((e) => e.join(' @ '));
      const lost = shown(want).filter((w) => !shown(read).includes(w));
      if (lost.length) unlike.push(`${file}: lost ${lost.join('; ')}`);
      else if (!DIFFERENCES[file] && shown(read).join('\n') !== shown(want).join('\n')) {
        unlike.push(`${file}: read ${shown(read).join('; ')}, the peer ${shown(want).join('; ')}`);
      }
    }
    expect(unlike).toEqual([]);
  });
});
