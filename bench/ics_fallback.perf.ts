// Calendar feeds ical.js refuses whole, at the page size cap, read event by event by parseIcs:
// one whose events are never closed (each one's end looked for afresh would be quadratic, minutes
// here), and one where every tenth event has a repeat rule ical.js refuses. Each against ical.js's
// parse of the same size of text, which the reader pays first in any case. Goal: at most 2× for
// the first, 3× for the second (the whole parse tried, then each event's).

import ICAL from 'ical.js';
import { expect, it } from 'vitest';
import { parseIcs } from '../front/leads/events/calendars';
import { PAGE_MAX_BYTES } from '../front/leads/shared/webPage';
import { median, report } from './figures';

const RUNS = 7;
const UNCLOSED_GOAL = 2;
const RULES_GOAL = 3;
const FEED_URL = 'https://events.example.org/calendar.ics';

const ms = (x: number) => `${x.toFixed(0)} ms`;

// A feed of `event(i)` up to the cap.
function feedOf(event: (i: number) => string): { text: string; events: number } {
  const parts = ['BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Feed//EN\r\n'];
  let size = parts[0]!.length;
  let events = 0;
  while (size < PAGE_MAX_BYTES - 1024) {
    const e = event(events++);
    parts.push(e);
    size += e.length;
  }
  parts.push('END:VCALENDAR\r\n');
  return { text: parts.join(''), events };
}

const day = (i: number) => `2026${String(1 + (i % 12)).padStart(2, '0')}${String(1 + (i % 28)).padStart(2, '0')}`;
const lines = (i: number, rule: string) =>
  `BEGIN:VEVENT\r\nUID:e${i}@events.example.org\r\nSUMMARY:Riverside Event ${i}\r\nDTSTART:${day(i)}T190000\r\n` +
  `${rule}LOCATION:Harbor Hall\\, 12 Dock St\r\n`;

const peerParse = (text: string) => {
  try {
    ICAL.parse(text);
  } catch {
    // The refusal is what makes the reader go event by event.
  }
};

function measure(text: string, peerText: string): { ours: number; peer: number; found: number } {
  for (let i = 0; i < 2; i++) {
    peerParse(peerText);
    parseIcs(text, FEED_URL, 'UTC');
  }
  const ours: number[] = [];
  const peer: number[] = [];
  let found = 0;
  for (let r = 0; r < RUNS; r++) {
    const t0 = performance.now();
    peerParse(peerText);
    const t1 = performance.now();
    found = parseIcs(text, FEED_URL, 'UTC').length;
    ours.push(performance.now() - t1);
    peer.push(t1 - t0);
  }
  return { ours: median(ours), peer: median(peer), found };
}

it('reads feeds refused whole at the size cap event by event, in time linear in the feed', () => {
  // One closed event, then events never closed up to the cap.
  const unclosed = feedOf((i) => (i === 0 ? `${lines(i, '')}END:VEVENT\r\n` : lines(i, '')));
  const open = measure(unclosed.text, unclosed.text);
  expect(open.found).toBe(1);

  // Every tenth event with an Exchange rule ical.js refuses; the peer parses the same feed with
  // the rule written as ical.js reads it.
  const rule = (i: number, days: string) => (i % 10 ? '' : `RRULE:FREQ=WEEKLY;BYDAY=${days}\r\n`);
  const refused = feedOf((i) => `${lines(i, rule(i, 'MO, TU, WE'))}END:VEVENT\r\n`);
  const accepted = feedOf((i) => `${lines(i, rule(i, 'MO,TU,WE'))}END:VEVENT\r\n`);
  const rules = measure(refused.text, accepted.text);
  expect(rules.found).toBe(refused.events);

  const mb = (text: string) => (text.length / 1024 / 1024).toFixed(1);
  const n = (x: number) => x.toLocaleString('en-US');
  const verdict = (ok: boolean) => (ok ? 'met' : 'missed');
  const row = (what: string, goal: number, r: typeof open, peer: string) =>
    `| ${what} | ≤ ${goal}× the peer | ${ms(r.ours)} (×${(r.ours / r.peer).toFixed(2)}) | ${verdict(r.ours <= goal * r.peer)} | ${peer}: ${ms(r.peer)} |`;
  const section = [
    '',
    '## Calendar feeds read event by event',
    '',
    `Generated iCalendar feeds at the page size cap (${mb(unclosed.text)} MiB) that ical.js refuses whole, so \`parseIcs\` splits ` +
      `them into events in one pass over the lines and parses each alone. Median of ${RUNS} runs in turn with the peer, in Node.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    row(`${n(unclosed.events - 1)} events never closed after one closed`, UNCLOSED_GOAL, open, 'ical.js 2.2.1 `ICAL.parse` of the same text (refused)'),
    row(
      `${n(refused.events)} events, every tenth with \`BYDAY=MO, TU, WE\`, all read`,
      RULES_GOAL,
      rules,
      'ical.js 2.2.1 `ICAL.parse` of the same feed with `BYDAY=MO,TU,WE` (accepted)',
    ),
    '',
  ].join('\n');
  report(section);
});
