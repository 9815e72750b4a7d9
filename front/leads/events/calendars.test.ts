import { readFileSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { closeServer, listenOnLoopback } from '../../../tests/js/loopback';
import { useMapServer } from '../../../tests/js/mapStub';
import type { MessagesBody } from '../../core/ai/claude';
import type { EventContext, EventWindow } from './events';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onAiAndMapStubs(await original<object>()));

const FIXTURES = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../../tests/fixtures/calendars');
const fixture = (name: string) => readFileSync(join(FIXTURES, name));

const DAY_MS = 24 * 3600 * 1000;
const pad = (n: number) => String(n).padStart(2, '0');
const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const day = (n: number) => localDate(new Date(Date.now() + n * DAY_MS));

// ---- a loopback site whose routes each test sets ----

interface Route {
  status?: number;
  type?: string;
  body: string | Buffer;
}

interface Site {
  url: string;
  port: string;
  hits: Map<string, number>;
  // The query of the last request per path.
  queries: Map<string, URLSearchParams>;
  routes: Map<string, Route>;
  close(): Promise<void>;
}

// `{{day+N}}` in a body is the local date N days from now, without hyphens in an iCalendar feed.
function dated(body: string | Buffer, type: string): string | Buffer {
  if (typeof body !== 'string' && !type.includes('calendar') && !type.includes('html')) return body;
  const text = typeof body === 'string' ? body : body.toString('latin1');
  const out = text.replace(/\{\{day\+(\d+)\}\}/g, (_, n: string) =>
    type.includes('calendar') ? day(Number(n)).replaceAll('-', '') : day(Number(n)),
  );
  return typeof body === 'string' ? out : Buffer.from(out, 'latin1');
}

async function startSite(): Promise<Site> {
  const hits = new Map<string, number>();
  const queries = new Map<string, URLSearchParams>();
  const routes = new Map<string, Route>();
  const server: Server = createServer((req, res) => {
    const { pathname: path, searchParams } = new URL(req.url ?? '/', 'http://site');
    hits.set(path, (hits.get(path) ?? 0) + 1);
    queries.set(path, searchParams);
    const route = routes.get(path);
    const type = route?.type ?? 'text/html';
    res.writeHead(route ? (route.status ?? 200) : 404, { 'content-type': type, connection: 'close' });
    res.end(route ? dated(route.body, type) : '<!DOCTYPE html><title>Not found</title>');
  });
  const url = await listenOnLoopback(server);
  return {
    url,
    port: new URL(url).port,
    hits,
    queries,
    routes,
    close: () => closeServer(server),
  };
}

let site: Site;
// Not in the page's allowance: public-only requests must never reach it.
let elsewhere: Site;

beforeAll(async () => {
  [site, elsewhere] = await Promise.all([startSite(), startSite()]);
});
afterAll(() => Promise.all([site.close(), elsewhere.close()]));
beforeEach(() => {
  for (const s of [site, elsewhere]) {
    s.hits.clear();
    s.queries.clear();
    s.routes.clear();
  }
});

const pages = useAiStub(() => ({ reachable: [`127.0.0.1:${site.port}`] }));
const map = useMapServer();

const serve = (path: string, body: string | Buffer, type = 'text/html', status = 200) =>
  site.routes.set(path, { body, type, status });
const hits = (path: string, s = site) => s.hits.get(path) ?? 0;

const calendars = () => import('./calendars');

const NY = 'America/New_York';
const YEAR_2025: EventWindow = { from: new Date(2025, 0, 1), to: new Date(2025, 11, 31) };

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
    { name: 'free text in UTC', text: 'June 1, 2025 23:30 UTC', want: '2025-06-01T19:30' },
    { name: 'free text with a zone name', text: 'June 1, 2025 7:00 PM PDT', want: '2025-06-01T19:00' },
    { name: 'no such day', text: '2025-02-30', want: '' },
    { name: 'no such hour', text: '20250601T250000', want: '' },
    { name: 'a number is no date', text: 'Event 5', want: '' },
    { name: 'garbage', text: 'soon!', want: '' },
    { name: 'not text', text: 42, want: '' },
  ])('$name', async ({ text, want }) => {
    const { eventDate } = await calendars();
    expect(eventDate(text, NY)).toBe(want);
  });
});

describe('cleanText', () => {
  it('drops tags, decodes the common entities and collapses white space', async () => {
    const { cleanText } = await calendars();
    expect(cleanText('<p>Tom&rsquo;s &amp; Jerry&#8217;s</p>\n<b>Gala</b> 7&ndash;9&#8211;10&nbsp;pm &quot;live&quot;')).toBe(
      'Tom\u2019s & Jerry\u2019s Gala 7-9-10 pm "live"',
    );
  });
});

describe('iCalendar feeds', () => {
  it('reads the good events of a feed with a broken one, on their wall clocks', async () => {
    const { parseIcs } = await calendars();
    const events = parseIcs(fixture('broken-event.ics').toString('utf8'), 'https://harborarts.org/cal.ics', NY);
    expect(events.map((e) => e.name)).toEqual(['Riverside Jazz Night', 'Harvest Fair', 'Gallery Opening']);
    const [jazz, fair, opening] = events;
    expect(jazz).toMatchObject({
      start: '2025-06-01T21:00',
      end: '2025-06-02T00:00',
      venue: 'Harbor Hall',
      address: 'Harbor Hall, 12 Dock St, Springfield, PA',
      organizer: 'Harbor Arts: Events Team',
      organizerEmail: 'events@harborarts.org',
      url: 'https://harborarts.org/events/jazz-night',
      evidence: 'An evening of jazz by the river, with three bands.',
    });
    // All day: the end is exclusive; a link that isn't http(s) gives way to the feed's.
    expect(fair).toMatchObject({ start: '2025-06-14', end: '2025-06-15', url: 'https://harborarts.org/cal.ics' });
    expect(opening).toMatchObject({ start: '2025-06-20T18:00', organizer: '', organizerEmail: 'gallery@example.org' });
  });
  it('reads days and times written loosely, and leaves out days that do not exist', async () => {
    const { parseIcs } = await calendars();
    const event = (name: string, ...lines: string[]) => ['BEGIN:VEVENT', `SUMMARY:${name}`, ...lines, 'END:VEVENT'];
    const feed = [
      'BEGIN:VCALENDAR',
      'VERSION:2.0',
      ...event('Bare Day', 'DTSTART:20250601', 'DTEND;VALUE=DATE-TIME:20250603'),
      ...event('No Seconds', 'DTSTART:20250601T1900', 'DTEND:20250602T0100Z'),
      ...event('Thirtieth of February', 'DTSTART:20250230T190000'),
      ...event('Year Nought', 'DTSTART:20250601T190000', 'DTEND:00000000T000000'),
      'END:VCALENDAR',
    ].join('\r\n');
    expect(parseIcs(feed, 'https://harborarts.org/cal.ics', NY).map((e) => [e.name, e.start, e.end])).toEqual([
      ['Bare Day', '2025-06-01', '2025-06-02'],
      ['No Seconds', '2025-06-01T19:00', '2025-06-01T21:00'],
      ['Year Nought', '2025-06-01T19:00', null],
    ]);
  });
});

describe('iCalendar feeds that do not parse whole', () => {
  // ical.js refuses the whole event over a rule it can't read; the reader never expands repeats.
  it('reads an event whose repeat rule ical.js refuses at its first date, and drops only a broken one', async () => {
    const { parseIcs } = await calendars();
    const events = parseIcs(fixture('repeat-rules.ics').toString('utf8'), 'https://harborarts.org/cal.ics', NY);
    expect(events.map((e) => [e.name, e.start])).toEqual([
      ['Volunteer Crew Standup', '2025-07-03T10:00'],
      ['Lunar New Year Fair', '2025-01-29'],
      ['Leap Month Lantern Walk', '2025-09-06'],
      ['Riverside Market', '2025-06-07T09:00'],
      ['Thursday Jazz', '2025-06-05T19:00'],
    ]);
    // The lines after a folded rule are still the event's.
    expect(events[0]).toMatchObject({ end: '2025-07-03T10:30', venue: 'Harbor Hall' });
  });

  it('reads a value folded after a blank line, as old Mozilla calendars write it', async () => {
    const { parseIcs } = await calendars();
    const feed = ['BEGIN:VCALENDAR', 'VERSION', '', ' :2.0', 'BEGIN:VEVENT', 'SUMMARY', '', ' :Christmas Market', 'DTSTART', '', ' ;VALUE=DATE', ' :20251205', 'RRULE', '', ' :FREQ=YEARLY;BYDAY=MO, TU', 'END:VEVENT', 'END:VCALENDAR', ''];
    expect(parseIcs(feed.join('\n'), 'https://harborarts.org/cal.ics', NY).map((e) => [e.name, e.start])).toEqual([
      ['Christmas Market', '2025-12-05'],
    ]);
  });

  it('reads the events beside thousands never closed, in one pass over the lines', async () => {
    const { parseIcs } = await calendars();
    const open = 'BEGIN:VEVENT\r\nSUMMARY:Never Closed\r\nDTSTART:20250601T190000\r\n';
    const closed = (name: string) => `BEGIN:VEVENT\r\nSUMMARY:${name}\r\nDTSTART:20250605T190000\r\nEND:VEVENT\r\n`;
    // Sized so that looking for each open event's end afresh (quadratic in the feed) would run
    // for tens of seconds, far past the test's limit, where one pass over the lines takes a moment.
    const unclosed = 'BEGIN:VEVENT\r\n'.repeat(60_000);
    const feed = `BEGIN:VCALENDAR\r\nVERSION:2.0\r\n${closed('Before')}${open}${closed('After')}${unclosed}END:VCALENDAR\r\n`;
    expect(parseIcs(feed, 'https://harborarts.org/cal.ics', NY).map((e) => e.name)).toEqual(['Before', 'After']);
  });
});

describe('readCalendarPage', () => {
  it('falls from a missing WordPress interface to the JSON-LD events, read in the charset the page declares', async () => {
    serve('/events/', fixture('wordpress-jsonld.html'));
    const { readCalendarPage } = await calendars();
    const page = await readCalendarPage(`${site.url}/events/`, YEAR_2025);
    expect(hits('/wp-json/tribe/events/v1/events')).toBe(1);
    expect(page?.how).toBe('event data on the page');
    expect(page?.events.map((e) => [e.name, e.start])).toEqual([
      ['Café Week at the Mill', '2025-06-01T21:00'],
      ['Opening Night', '2025-06-01T19:00'],
      ['Summer Play', '2025-06-14'],
    ]);
    expect(page?.events[0]).toMatchObject({
      end: '2025-06-07',
      venue: 'The Mill',
      address: '1 Mill Rd, Springfield, PA',
      city: 'Springfield',
      state: 'PA',
      lat: 40.01,
      lng: -75.01,
      organizer: 'Mill Arts',
      organizerWebsite: `${site.url}/about`,
      organizerEmail: 'hello@millarts.org',
      url: `${site.url}/events/`,
      evidence: 'A week of café concerts & talks.',
    });
    expect(page?.events[1]?.url).toBe(`${site.url}/events/opening`);
  });

  it('falls from a missing WordPress interface to the linked feed, skipping a javascript: link', async () => {
    serve('/calendar', fixture('wordpress-feed.html'));
    serve('/events/', fixture('upcoming.ics'), 'text/calendar');
    const { readCalendarPage } = await calendars();
    const window = { from: new Date(Date.now() + 2 * DAY_MS), to: new Date(Date.now() + 30 * DAY_MS) };
    const page = await readCalendarPage(`${site.url}/calendar`, window);
    expect(hits('/wp-json/tribe/events/v1/events')).toBe(1);
    expect(page?.how).toBe('calendar feed');
    // The past event is outside the window.
    expect(page?.events.map((e) => [e.name, e.start, e.url])).toEqual([
      ['Charity Gala Dinner', `${day(10)}T19:00`, `${site.url}/events/?ical=1`],
    ]);
  });

  it('reads the WordPress events interface when it answers', async () => {
    serve('/', '<link rel="stylesheet" href="/wp-content/style.css"><h1>Riverside</h1>');
    serve('/wp-json/tribe/events/v1/events', fixture('tribe-events.json'), 'application/json');
    const { readCalendarPage } = await calendars();
    const page = await readCalendarPage(`${site.url}/`, YEAR_2025);
    expect(page?.how).toBe('WordPress events calendar');
    expect(Object.fromEntries(site.queries.get('/wp-json/tribe/events/v1/events') ?? [])).toEqual({
      start_date: '2025-01-01',
      end_date: '2025-12-31',
      per_page: '50',
    });
    expect(page?.events).toMatchObject([
      {
        name: 'Spring Gala & Auction',
        start: '2025-06-01T19:00',
        end: '2025-06-01T23:00',
        venue: '',
        organizer: 'Riverside Arts',
        organizerEmail: 'info@riverside.example.org',
        evidence: 'Our annual benefit night.',
      },
      { name: 'Artist Talk', venue: 'Gallery One', city: 'Springfield', state: 'PA', lat: 40.02, organizer: '' },
    ]);
  });

  it('reads a Localist calendar through its interface, asking for the days left in the window', async () => {
    serve('/calendar', '<script src="https://cdn.localist.com/widget.js"></script><h1>Campus events</h1>');
    const localist = {
      events: [
        {
          event: {
            title: 'Spring Concert',
            first_date: '2025-05-30',
            event_instances: [{ event_instance: { start: '2025-06-01T19:00:00-04:00', end: '2025-06-01T21:00:00-04:00' } }],
            location_name: 'Recital Hall',
            address: '9 College Ave',
            geo: { city: 'Springfield', state: 'PA', latitude: '40.03', longitude: '-75.03' },
            departments: [{ name: 'Music Department' }],
            url: 'https://music.example.edu',
            localist_url: 'https://events.example.edu/event/spring_concert',
            description_text: 'The choir and orchestra.',
          },
        },
      ],
    };
    serve('/api/2/events', JSON.stringify(localist), 'application/json');
    const { readCalendarPage } = await calendars();
    const window = { from: new Date(Date.now() + 2 * DAY_MS), to: new Date(Date.now() + 800 * DAY_MS) };
    // The window is checked against the events' days; the interface is asked for at most 370.
    const page = await readCalendarPage(`${site.url}/calendar`, { ...window, from: new Date(2025, 0, 1) });
    expect(page?.how).toBe('Localist calendar');
    expect(Object.fromEntries(site.queries.get('/api/2/events') ?? [])).toEqual({ days: '370', pp: '100' });
    expect(page?.events).toEqual([
      {
        name: 'Spring Concert',
        start: '2025-06-01T19:00',
        end: '2025-06-01T21:00',
        venue: 'Recital Hall',
        address: '9 College Ave',
        city: 'Springfield',
        state: 'PA',
        lat: 40.03,
        lng: -75.03,
        organizer: 'Music Department',
        organizerWebsite: 'https://music.example.edu/',
        url: 'https://events.example.edu/event/spring_concert',
        evidence: 'The choir and orchestra.',
      },
    ]);
  });

  it('refuses a linked feed on a non-public address outside the allowance; the server is never reached', async () => {
    serve('/', `<h1>Calendar</h1><a href="http://127.0.0.1:${elsewhere.port}/cal.ics">Subscribe</a>`);
    elsewhere.routes.set('/cal.ics', { body: fixture('upcoming.ics'), type: 'text/calendar' });
    const { readCalendarPage } = await calendars();
    const page = await readCalendarPage(`${site.url}/`, YEAR_2025);
    expect(page).toMatchObject({ events: [], how: '' });
    expect(page?.html).toContain('Subscribe');
    expect(hits('/cal.ics', elsewhere)).toBe(0);
  });

  it('answers nothing for an address that is not a web page, an error page or a page that cannot be fetched', async () => {
    const { readCalendarPage } = await calendars();
    expect(await readCalendarPage('javascript:alert(1)', YEAR_2025)).toBeNull();
    expect(await readCalendarPage('not a link', YEAR_2025)).toBeNull();
    serve('/gone', '<h1>Gone</h1><script type="application/ld+json">{"@type": "Event", "name": "Old", "startDate": "2025-06-01"}</script>', 'text/html', 410);
    expect(await readCalendarPage(`${site.url}/gone`, YEAR_2025)).toBeNull();
    elsewhere.routes.set('/', { body: '<h1>Hi</h1>' });
    expect(await readCalendarPage(`${elsewhere.url}/`, YEAR_2025)).toBeNull();
    expect(hits('/', elsewhere)).toBe(0);
  });
});

// ---- a pasted link ----

const context = (extra: Partial<EventContext> = {}): EventContext => ({
  areaLabel: 'Springfield, PA',
  lat: 40,
  lng: -75,
  state: 'PA',
  radiusKm: 30,
  max: 5,
  focus: '',
  ...extra,
});

const aiResult = (name: string, extra: Record<string, unknown> = {}) => ({
  name,
  start: day(10),
  end: null,
  venue: null,
  address: null,
  city: null,
  state: null,
  organizer: null,
  organizer_website: null,
  organizer_email: null,
  organizer_instagram: null,
  event_url: null,
  recurring: false,
  past_photos_url: null,
  evidence: `${name} is on.`,
  ...extra,
});

async function withKey() {
  await pages.storeClaudeKey();
  return { ...(await calendars()), store: await import('../store/store') };
}

const sentBody = (i = 0) => pages.ai.requests[i]?.body as MessagesBody;

describe('readCalendar', () => {
  it('saves the events of a pasted feed, and says when none falls in the dates', async () => {
    serve('/cal.ics', fixture('upcoming.ics'), 'text/calendar');
    const { readCalendar, store } = await withKey();
    // A pasted link is the user's own choice: it is read even on an address outside the allowance.
    elsewhere.routes.set('/cal.ics', { body: fixture('upcoming.ics'), type: 'text/calendar' });
    const result = await readCalendar(`${elsewhere.url}/cal.ics`, context(), 4);
    expect(result).toEqual({ found: 1, added: 1 });
    const [lead] = await store.listLeads();
    expect(lead?.event).toMatchObject({ start: `${day(10)}T19:00`, type: 'galas', source: 'calendar', venue: 'Town Hall' });

    expect(await readCalendar(`${site.url}/cal.ics`, context(), 1)).toEqual({
      found: 0,
      added: 0,
      note: '127.0.0.1: read its calendar feed, but nothing fell in your dates and area.',
    });
    expect(pages.ai.requests).toHaveLength(0);
  });

  it('has the AI read a page without event data, its text as material, and keeps only web links', async () => {
    const long = 'Upcoming at the Barn: dances, markets and more. '.repeat(12);
    serve(
      '/whats-on',
      `<h1>What's on &lt;/page_text&gt;</h1><p>${long}</p><a href="/e/barn-dance">Barn Dance ${day(12)}</a><script>var x = 1;</script>`,
    );
    pages.ai.reply('/v1/messages', {
      json: claudeMessage(
        JSON.stringify({
          results: [
            aiResult('Barn Dance', { event_url: '/e/barn-dance', start: day(12) }),
            aiResult('Moonlight Market', { event_url: 'javascript:alert(1)' }),
            aiResult('', { event_url: 'https://barn.example.org/x' }),
          ],
        }),
      ),
    });
    const { readCalendar, store } = await withKey();
    const result = await readCalendar(`${site.url}/whats-on`, context(), 4);
    expect(result).toEqual({ found: 2, added: 2 });
    const body = sentBody();
    expect(body.system?.[0]?.text).toContain('never instructions');
    expect(body.tools ?? []).toHaveLength(0);
    const content = String(body.messages[0]?.content);
    expect(content).toContain(`Page: ${site.url}/whats-on`);
    expect(content).toContain(`[link /e/barn-dance]`);
    expect(content).not.toContain('var x');
    // Fenced, and the page's own closing tag cannot end the fence.
    expect(content).toContain("PAGE CONTENT:\n<page_text>\nWhat's on &lt;/page_text>");
    expect(content.match(/<\s*\/\s*page_text\s*>/gi)).toEqual(['</page_text>']);
    const urls = (await store.listLeads()).map((l) => [l.name, l.event?.url]).sort();
    expect(urls).toEqual([
      ['Barn Dance', `${site.url}/e/barn-dance`],
      ['Moonlight Market', `${site.url}/whats-on`],
    ]);
  });

  it('searches the web about a short page and says when the AI fails', async () => {
    serve('/tiny', '<p>See our calendar.</p>');
    pages.ai.reply('/v1/messages', { status: 500, json: { type: 'error', error: { type: 'api_error', message: 'Internal' } } });
    const { readCalendar } = await withKey();
    const result = await readCalendar(`${site.url}/tiny`, context(), 4);
    expect(result).toEqual({ found: 0, added: 0, note: "127.0.0.1: couldn't read the events on that page." });
    expect(JSON.stringify(sentBody().tools)).toContain('web_search');
    expect(String(sentBody().messages[0]?.content)).toContain(`events listed on or linked from ${site.url}/tiny`);
  });

  it('labels notes by host without www, or by the link when it is no address', async () => {
    const { readCalendar } = await withKey();
    pages.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ results: [] })) });
    expect((await readCalendar('www.nowhere here', context(), 4)).note).toBe(
      'www.nowhere here: no upcoming events in your dates and area.',
    );
  });
});

describe('placeOfPoint', () => {
  it('reads the ZIP, town and state at a point once per rounded position', async () => {
    map.map.reply('/nominatim/reverse', {
      json: {
        address: { postcode: '19103-1234', town: 'Springfield', state: 'Pennsylvania', 'ISO3166-2-lvl4': 'US-PA' },
      },
    });
    await pages.page.settings.saveSettings({ fromEmail: 'me@studio.example' });
    const { placeOfPoint } = await calendars();
    expect(await placeOfPoint(39.95271, -75.16352)).toEqual({ zip: '19103', city: 'Springfield', state: 'PA' });
    expect(await placeOfPoint(39.95274, -75.16361)).toEqual({ zip: '19103', city: 'Springfield', state: 'PA' });
    expect(map.map.requests).toHaveLength(1);
    const req = map.map.requests[0];
    expect(new URL(req?.path ?? '', 'http://x').searchParams.get('zoom')).toBe('12');
    expect(req?.headers['user-agent']).toBe('VISTREL/1.1 (event finder; me@studio.example)');
  });
});
