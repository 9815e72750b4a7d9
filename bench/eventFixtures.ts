// Generated event sources for the event reader benchmark: an iCalendar feed and a large HTML
// page with JSON-LD events, the same text on every run (a fixed seed), and a bundler that makes
// calendars.ts's page reading callable in the window without a fetch.

import { resolve } from 'node:path';
import type { Plugin } from 'vite';
import { bundle, root } from '../tests/e2e/bundle';
import { pick, random } from './random';


const pad = (n: number) => String(n).padStart(2, '0');

const WORDS = (
  'spring summer autumn winter night market festival fair gala benefit concert recital ' +
  'workshop class tasting tour run walk ride expo showcase open house reception launch ' +
  'meetup jazz folk blues choir quartet orchestra gallery studio garden farmers craft ' +
  'vintage art film dance theatre comedy poetry book reading library community annual ' +
  'charity family kids seniors downtown riverside harbor park hall center museum'
).split(' ');
const VENUES = ['Riverside Hall', 'Maple Street Gallery', 'Old Mill Barn', 'Harbor Pavilion', 'Grand Ballroom',
  'Union Station Atrium', 'Lakeview Park', 'Civic Center', 'St. Anne\'s Church', 'The Foundry'];
const STREETS = ['Main St', 'Oak Ave', 'Elm St', 'Lake Shore Dr', 'Market St', 'Harbor Way', '2nd Ave', 'Mill Rd'];
const CITIES: [string, string][] = [['Springfield', 'IL'], ['Madison', 'WI'], ['Ann Arbor', 'MI'], ['Evanston', 'IL'],
  ['Duluth', 'MN'], ['Peoria', 'IL'], ['Toledo', 'OH'], ['Dayton', 'OH']];

function words(rnd: () => number, n: number): string {
  return Array.from({ length: n }, () => pick(rnd, WORDS)).join(' ');
}
const title = (s: string) => s.replace(/\b\w/g, (c) => c.toUpperCase());

interface GenEvent {
  name: string;
  // Local wall clock of the start, and the event's length.
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  hours: number;
  venue: string;
  street: string;
  city: string;
  state: string;
  url: string;
  description: string;
  organizer: string;
}

function genEvent(rnd: () => number, i: number): GenEvent {
  const [city, state] = pick(rnd, CITIES);
  return {
    name: `${title(words(rnd, 2 + Math.floor(rnd() * 3)))} #${i + 1}`,
    year: 2026 + (rnd() < 0.3 ? 1 : 0),
    month: 1 + Math.floor(rnd() * 12),
    day: 1 + Math.floor(rnd() * 28),
    hour: 8 + Math.floor(rnd() * 12),
    minute: pick(rnd, [0, 0, 15, 30, 45]),
    hours: 1 + Math.floor(rnd() * 4),
    venue: pick(rnd, VENUES),
    street: `${10 + Math.floor(rnd() * 990)} ${pick(rnd, STREETS)}`,
    city,
    state,
    url: `https://events.example.org/e/${i + 1}-${words(rnd, 2).replace(/ /g, '-')}`,
    description: `${title(words(rnd, 1))} ${words(rnd, 30 + Math.floor(rnd() * 60))}. Tickets at the door; doors open 30 minutes early.`,
    organizer: `${title(words(rnd, 2))} Society`,
  };
}

// ---- iCalendar ----

const VTIMEZONE = [
  'BEGIN:VTIMEZONE',
  'TZID:America/New_York',
  'X-LIC-LOCATION:America/New_York',
  'BEGIN:DAYLIGHT',
  'TZOFFSETFROM:-0500',
  'TZOFFSETTO:-0400',
  'TZNAME:EDT',
  'DTSTART:19700308T020000',
  'RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU',
  'END:DAYLIGHT',
  'BEGIN:STANDARD',
  'TZOFFSETFROM:-0400',
  'TZOFFSETTO:-0500',
  'TZNAME:EST',
  'DTSTART:19701101T020000',
  'RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU',
  'END:STANDARD',
  'END:VTIMEZONE',
];

const icsEscape = (s: string) => s.replace(/\\/g, '\\\\').replace(/;/g, '\\;').replace(/,/g, '\\,').replace(/\n/g, '\\n');

// Content lines longer than 75 characters continue on lines starting with a blank.
function fold(line: string): string {
  if (line.length <= 75) return line;
  const parts = [line.slice(0, 75)];
  for (let i = 75; i < line.length; i += 74) parts.push(` ${line.slice(i, i + 74)}`);
  return parts.join('\r\n');
}

const basic = (y: number, mo: number, d: number, h: number, mi: number) => `${y}${pad(mo)}${pad(d)}T${pad(h)}${pad(mi)}00`;

/** A feed of `count` events: 60% on the feed's zone (TZID), 30% in UTC, 10% all-day. */
export function icsFeed(count: number, seed = 20261214): string {
  const rnd = random(seed);
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Community Events//Calendar 3.1//EN', 'CALSCALE:GREGORIAN',
    'METHOD:PUBLISH', 'X-WR-CALNAME:Community events', 'X-WR-TIMEZONE:America/New_York', ...VTIMEZONE];
  for (let i = 0; i < count; i++) {
    const e = genEvent(rnd, i);
    const kind = rnd();
    lines.push('BEGIN:VEVENT', `UID:event-${i + 1}@events.example.org`, 'DTSTAMP:20260101T120000Z');
    if (kind < 0.6) {
      lines.push(`DTSTART;TZID=America/New_York:${basic(e.year, e.month, e.day, e.hour, e.minute)}`);
      lines.push(`DTEND;TZID=America/New_York:${basic(e.year, e.month, e.day, e.hour + e.hours, e.minute)}`);
    } else if (kind < 0.9) {
      // The same clock read as UTC is close enough for a fixture: what matters is the form.
      lines.push(`DTSTART:${basic(e.year, e.month, e.day, e.hour, e.minute)}Z`);
      lines.push(`DTEND:${basic(e.year, e.month, e.day, e.hour + e.hours, e.minute)}Z`);
    } else {
      lines.push(`DTSTART;VALUE=DATE:${e.year}${pad(e.month)}${pad(e.day)}`);
      const next = new Date(Date.UTC(e.year, e.month - 1, e.day + 1));
      lines.push(`DTEND;VALUE=DATE:${next.getUTCFullYear()}${pad(next.getUTCMonth() + 1)}${pad(next.getUTCDate())}`);
    }
    lines.push(
      fold(`SUMMARY:${icsEscape(e.name)}`),
      fold(`LOCATION:${icsEscape(`${e.venue}, ${e.street}, ${e.city}, ${e.state}`)}`),
      fold(`URL:${e.url}`),
      fold(`DESCRIPTION:${icsEscape(`${e.description}\nMore at ${e.url}`)}`),
      fold(`ORGANIZER;CN=${e.organizer}:mailto:info${i % 97}@events.example.org`),
      'STATUS:CONFIRMED',
      'TRANSP:OPAQUE',
      'END:VEVENT',
    );
  }
  lines.push('END:VCALENDAR');
  return `${lines.join('\r\n')}\r\n`;
}

// ---- a page with JSON-LD ----

const htmlEscape = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function jsonLdEvent(e: GenEvent, i: number): Record<string, unknown> {
  const start = `${e.year}-${pad(e.month)}-${pad(e.day)}T${pad(e.hour)}:${pad(e.minute)}:00`;
  const end = `${e.year}-${pad(e.month)}-${pad(e.day)}T${pad(e.hour + e.hours)}:${pad(e.minute)}:00`;
  // Mostly with the organiser's offset, some in UTC, some floating.
  const zone = i % 5 === 0 ? 'Z' : i % 7 === 0 ? '' : '-05:00';
  return {
    '@context': 'https://schema.org',
    '@type': i % 3 === 0 ? 'MusicEvent' : 'Event',
    name: e.name,
    startDate: start + zone,
    endDate: end + zone,
    eventStatus: 'https://schema.org/EventScheduled',
    eventAttendanceMode: 'https://schema.org/OfflineEventAttendanceMode',
    location: {
      '@type': 'Place',
      name: e.venue,
      address: { '@type': 'PostalAddress', streetAddress: e.street, addressLocality: e.city, addressRegion: e.state, postalCode: '60601', addressCountry: 'US' },
      geo: { '@type': 'GeoCoordinates', latitude: 41 + (i % 100) / 100, longitude: -87 - (i % 50) / 100 },
    },
    image: [`https://events.example.org/img/${i + 1}.jpg`],
    description: e.description.slice(0, 160),
    offers: { '@type': 'Offer', url: e.url, price: String(10 + (i % 40)), priceCurrency: 'USD', availability: 'https://schema.org/InStock' },
    organizer: { '@type': 'Organization', name: e.organizer, url: 'https://society.example.org/' },
    url: e.url,
  };
}

function card(e: GenEvent, i: number, rnd: () => number): string {
  const paras = Array.from({ length: 1 }, () => `<p class="ev__text">${htmlEscape(title(words(rnd, 12)))} &amp; ${words(rnd, 8)}&nbsp;&mdash; more&hellip;</p>`).join('\n      ');
  return `
  <article class="ev ev--${i % 4}" id="event-${i + 1}" data-event-id="${i + 1}">
    <div class="ev__media"><a href="${e.url}" tabindex="-1"><img src="/img/${i + 1}-640.jpg" alt="${htmlEscape(e.name)}" loading="lazy" width="640" height="360"></a></div>
    <div class="ev__body">
      <h3 class="ev__title"><a href="${e.url}">${htmlEscape(e.name)}</a></h3>
      <ul class="ev__meta">
        <li class="ev__when"><time datetime="${e.year}-${pad(e.month)}-${pad(e.day)}">${pad(e.month)}/${pad(e.day)}/${e.year} at ${pad(e.hour)}:${pad(e.minute)}</time></li>
        <li class="ev__where"><span class="icon icon--pin" aria-hidden="true"></span>${htmlEscape(e.venue)}, ${htmlEscape(e.street)}, ${e.city}, ${e.state}</li>
        <li class="ev__who">Presented by <a href="https://society.example.org/">${htmlEscape(e.organizer)}</a></li>
      </ul>
      ${paras}
      <div class="ev__actions"><a class="button button--primary" href="${e.url}#tickets">Tickets</a> <a class="button" href="/calendar/add/${i + 1}.ics">Add to calendar</a> <button type="button" class="share" data-share="${e.url}">Share</button></div>
    </div>
  </article>`;
}

const HEAD = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Community events calendar</title>
<link rel="stylesheet" href="/assets/site.css">
<link rel="canonical" href="https://events.example.org/calendar/">
<style>
  .ev { display: grid; grid-template-columns: 1fr 2fr; gap: 1rem; margin: 0 0 2rem; }
  .ev__title a { color: #123; text-decoration: none; }
  .button { padding: .4rem .8rem; border-radius: 4px; border: 1px solid #ccc; }
</style>
<script>window.dataLayer = window.dataLayer || []; function gtag(){dataLayer.push(arguments);} gtag('js', new Date());</script>
<script type="application/ld+json">{"@context":"https://schema.org","@type":"Organization","name":"Community Events","url":"https://events.example.org/","logo":"https://events.example.org/logo.png"}</script>
</head>
<body class="calendar">
<header class="site-header"><nav><ul>${Array.from({ length: 12 }, (_, i) => `<li><a href="/section/${i}/">Section ${i}</a></li>`).join('')}</ul></nav></header>
<main id="main">
<h1>Upcoming events</h1>
`;

/**
 * A page of about `bytes` bytes with `count` events in JSON-LD: of every 10 events, 7 in a
 * script block each and 3 in a shared `@graph` block; each event also as a card of markup,
 * and plain paragraphs filling the rest.
 */
export function eventPage(count: number, bytes: number, seed = 20261215): string {
  const rnd = random(seed);
  const out: string[] = [HEAD];
  let size = HEAD.length;
  const push = (s: string) => {
    out.push(s);
    size += s.length;
  };
  let graph: Record<string, unknown>[] = [];
  const fillerEvery = Math.max(1, Math.floor(count / 100));
  for (let i = 0; i < count; i++) {
    const e = genEvent(rnd, i);
    const ld = jsonLdEvent(e, i);
    push(card(e, i, rnd));
    if (i % 10 < 7) {
      // Some sites print it indented, some in one line.
      const json = i % 4 ? JSON.stringify(ld) : JSON.stringify(ld, null, 2);
      push(`\n  <script type="application/ld+json">\n${json}\n  </script>`);
    } else {
      delete ld['@context'];
      graph.push(ld);
      if (graph.length === 3) {
        push(`\n  <script type="application/ld+json">${JSON.stringify({ '@context': 'https://schema.org', '@graph': graph })}</script>`);
        graph = [];
      }
    }
    if (i % fillerEvery === 0) push(`\n  <aside class="promo"><p>${htmlEscape(title(words(rnd, 40)))}</p><a href="/newsletter">Subscribe</a></aside>`);
  }
  if (graph.length) push(`\n<script type="application/ld+json">${JSON.stringify({ '@context': 'https://schema.org', '@graph': graph })}</script>`);
  const tail = `\n</main>\n<footer><p>&copy; 2026 Community Events &middot; <a href="/privacy">Privacy</a></p></footer>\n<script src="/assets/site.js" defer></script>\n</body>\n</html>\n`;
  // The rest as ordinary page text, before the footer.
  let n = 0;
  while (size + tail.length < bytes) {
    push(`\n<section class="archive" id="archive-${n}"><h2>From the archive ${n}</h2>${Array.from({ length: 4 }, () => `<p>${htmlEscape(title(words(rnd, 60)))} <a href="/archive/${n}/">read more</a> &raquo;</p>`).join('')}</section>`);
    n++;
  }
  push(tail);
  return out.join('');
}

// ---- the reader's inner parts, for the window ----

/**
 * Bundles `entry` as bundle() does, with calendars.ts also exporting its page reading
 * (`readHtml`, `jsonLdEvents`) and its web requests answered by `globalThis.__benchFetch`, so
 * readCalendarPage reads a page held in memory. The reading code itself is the shipped one.
 */
export async function bundleReaders(entry: string, name: string): Promise<string> {
  const calendars = resolve(root, 'front/leads/events/calendars.ts');
  const http = resolve(root, 'framework/js/http.ts');
  const plugin: Plugin = {
    name: 'bench-readers',
    enforce: 'pre',
    async resolveId(source, importer) {
      // The entry lives in a temporary folder: its packages are the checkout's.
      if (importer?.endsWith('/entry.ts') && /^[\w@]/.test(source)) return this.resolve(source, calendars, { skipSelf: true });
      if (importer !== calendars || !source.endsWith('framework/js/http')) return null;
      const target = await this.resolve(source, importer, { skipSelf: true });
      return target?.id === http ? '\0bench-fetch' : null;
    },
    load(id) {
      if (id === '\0bench-fetch') return 'export const fetch = (...a) => globalThis.__benchFetch(...a);';
      return null;
    },
    transform(code, id) {
      if (id !== calendars) return null;
      return { code: `${code}\nexport { readHtml, jsonLdEvents };\n`, map: null };
    },
  };
  return bundle(entry, { name, plugins: [plugin] });
}
