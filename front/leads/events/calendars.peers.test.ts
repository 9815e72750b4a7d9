// The event readers against real servers: lighttpd serving the event fixture site (real
// redirects, gzip, charset headers, and an access log of what was asked) and Radicale's own
// iCalendar export of a CalDAV calendar. scripts/test starts both and names them in
// VISTREL_LIGHTTPD (+ VISTREL_LIGHTTPD_DIR) and VISTREL_RADICALE; without those, this file
// starts its own in a temporary folder.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { MIRROR_PATHS, overpassAnswer, useMapServer } from '../../../tests/js/mapStub';
import { usePage } from '../../../tests/js/page';
import type { EventContext, EventWindow } from './events';

vi.mock('../../core/settings/config', async (original) => {
  const { onMapStub } = await import('../../../tests/js/mapStub');
  return onMapStub(await original<object>());
});

const ROOT = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../..');
const peerScript = (name: string) => join(ROOT, 'tests/peers', name);

const DAY_MS = 24 * 3600 * 1000;
const pad = (n: number) => String(n).padStart(2, '0');
const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const day = (n: number) => localDate(new Date(Date.now() + n * DAY_MS));

const NY = 'America/New_York';
const YEAR_2025: EventWindow = { from: new Date(2025, 0, 1), to: new Date(2025, 11, 31) };
const comingWeeks = (days: number): EventWindow => ({
  from: new Date(Date.now() + 2 * DAY_MS),
  to: new Date(Date.now() + days * DAY_MS),
});

// ---- the peers ----

interface Peer {
  // "127.0.0.1:PORT"
  host: string;
  origin: string;
  // The folder the peer's script was given.
  dir: string;
  // Set when this file started the peer.
  stop?: () => void;
}

// The peer scripts/test started, else one of this file's own on a random free port.
function peer(script: string, address: string | undefined, dir: string | undefined, ports: number): Peer {
  if (address) return { host: address, origin: `http://${address}`, dir: dir ?? '' };
  const own = mkdtempSync(join(tmpdir(), 'vistrel-peer-'));
  let failure = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = 20_000 + ports * Math.floor(Math.random() * 5000);
    try {
      execFileSync(peerScript(script), ['start', own, String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
      const stop = () => {
        execFileSync(peerScript(script), ['stop', own]);
        rmSync(own, { recursive: true, force: true });
      };
      return { host: `127.0.0.1:${port}`, origin: `http://127.0.0.1:${port}`, dir: own, stop };
    } catch (e) {
      failure = String((e as { stderr?: Buffer }).stderr ?? e);
    }
  }
  rmSync(own, { recursive: true, force: true });
  throw new Error(`${script} did not start: ${failure}`);
}

let lighttpd: Peer;
let radicale: Peer;
// The second port of lighttpd, left out of the allowance.
let privatePort: number;

beforeAll(() => {
  const env = process.env;
  lighttpd = peer('lighttpd.sh', env.VISTREL_LIGHTTPD_DIR && env.VISTREL_LIGHTTPD, env.VISTREL_LIGHTTPD_DIR, 2);
  radicale = peer('radicale.sh', env.VISTREL_RADICALE, undefined, 1);
  privatePort = Number(readFileSync(join(lighttpd.dir, 'lighttpd.private'), 'utf8'));
  // Today's dates in the site, however long ago the server started.
  execFileSync(peerScript('lighttpd.sh'), ['render', lighttpd.dir]);
}, 30_000);
afterAll(() => {
  lighttpd?.stop?.();
  radicale?.stop?.();
});

const pages = usePage(() => ({ reachable: [lighttpd.host, radicale.host] }));
const map = useMapServer();

const site = (path: string) => `${lighttpd.origin}${path}`;
const served = (path: string) => join(lighttpd.dir, 'lighttpd-site', path);

// ---- the access log ----

interface Logged {
  port: number;
  status: number;
  bytes: number;
  // The request line's method and target, query included.
  request: string;
}

const LOG_LINE = /^(\d+) (\d+) (\d+|-) "(.*) HTTP\/[\d.]+"$/;
const logFile = () => join(lighttpd.dir, 'lighttpd-access.log');

// Where the log ends now.
const logMark = () => statSync(logFile()).size;

// The requests logged since `mark`, known complete once a request sent after them shows up.
async function loggedSince(mark: number): Promise<Logged[]> {
  const probe = `/log-probe/${Math.random().toString(36).slice(2)}`;
  await (await fetch(site(probe))).arrayBuffer();
  // A line reaches the log a few tenths of a second after its request, later on a busy machine.
  for (const until = Date.now() + 10_000; Date.now() < until; ) {
    const lines = readFileSync(logFile()).subarray(mark).toString('utf8').split('\n').filter(Boolean);
    const at = lines.findIndex((l) => l.includes(` ${probe} `));
    if (at >= 0) {
      return lines.slice(0, at).map((line) => {
        const [, port, status, bytes, request] = LOG_LINE.exec(line) ?? [];
        return { port: Number(port), status: Number(status), bytes: Number(bytes) || 0, request: request ?? line };
      });
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('the access log never showed the probe');
}

const asked = (logged: Logged[]) => logged.map((l) => `${l.port === privatePort ? 'private ' : ''}${l.status} ${l.request}`);

// ---- the readers ----

async function calendars() {
  await pages.page.settings.saveSettings({ timezone: NY });
  return import('./calendars');
}

const HARBOR_FEED = [
  ['Riverside Jazz Night', '2025-06-01T21:00', '2025-06-02T00:00'],
  ['Harvest Fair', '2025-06-14', '2025-06-15'],
  ['Gallery Opening', '2025-06-20T18:00', '2025-06-20T21:00'],
];

describe('lighttpd', () => {
  it.each([
    { name: 'as served', path: '/feed.ics', log: ['200 GET /feed.ics'] },
    { name: 'through a redirect', path: '/subscribe.ics', log: ['301 GET /subscribe.ics', '200 GET /feed.ics'] },
    { name: 'gzip-encoded', path: '/gz/feed.ics', log: ['200 GET /gz/feed.ics'] },
  ])('reads a feed $name on its wall clocks, without the broken event or last year', async ({ path, log }) => {
    const { readCalendarPage } = await calendars();
    const mark = logMark();
    const page = await readCalendarPage(site(path), YEAR_2025);
    const logged = await loggedSince(mark);

    expect(page?.how).toBe('calendar feed');
    expect(page?.events.map((e) => [e.name, e.start, e.end])).toEqual(HARBOR_FEED);
    expect(page?.events[0]).toMatchObject({
      venue: 'Harbor Hall',
      address: 'Harbor Hall, 12 Dock St, Springfield, PA',
      organizer: 'Harbor Arts: Events Team',
      organizerEmail: 'events@harborarts.org',
      url: 'https://harborarts.org/events/jazz-night',
    });
    expect(asked(logged)).toEqual(log);
    // What crossed the wire: the compressed bytes, not the feed.
    const sent = logged.at(-1)?.bytes;
    expect(sent).toBe(statSync(served(path.startsWith('/gz/') ? 'gz/feed.ics' : 'feed.ics')).size);
    if (path.startsWith('/gz/')) expect(sent).toBeLessThan(statSync(served('feed.ics')).size);
  });

  it("falls from a missing WordPress interface past JSON-LD without dates to the page's export", async () => {
    const { readCalendarPage } = await calendars();
    const mark = logMark();
    const page = await readCalendarPage(site('/wp/'), YEAR_2025);
    const logged = await loggedSince(mark);

    expect(page?.how).toBe('calendar feed');
    expect(page?.events.map((e) => [e.name, e.start, e.url])).toEqual([
      ['Spring Gala & Auction', '2025-06-01T19:00', site('/wp/?ical=1')],
      ["Members' Night", '2025-07-08T18:00', site('/wp/?ical=1')],
    ]);
    expect(asked(logged)).toEqual([
      '200 GET /wp/',
      '404 GET /wp-json/tribe/events/v1/events?start_date=2025-01-01&end_date=2025-12-31&per_page=50',
      '200 GET /wp/?ical=1',
    ]);
  });

  it('reads a pasted export address as the feed it answers', async () => {
    const { readCalendarPage } = await calendars();
    const page = await readCalendarPage(site('/wp/?ical=1'), YEAR_2025, { publicOnly: false });
    expect(page?.how).toBe('calendar feed');
    expect(page?.events.map((e) => e.name)).toEqual(['Spring Gala & Auction', "Members' Night"]);
  });

  it('asks a Localist calendar for the days left in the window and keeps the events inside it', async () => {
    const { readCalendarPage } = await calendars();
    const mark = logMark();
    const page = await readCalendarPage(site('/campus/'), comingWeeks(30));
    const logged = await loggedSince(mark);

    expect(page?.how).toBe('Localist calendar');
    expect(page?.events).toMatchObject([
      {
        name: 'Spring Concert',
        start: `${day(9)}T19:00`,
        end: `${day(9)}T21:00`,
        venue: 'Recital Hall',
        city: 'Springfield',
        url: 'https://events.example.edu/event/spring_concert',
      },
    ]);
    expect(asked(logged)).toEqual(['200 GET /campus/', '200 GET /api/2/events?days=30&pp=100']);
  });

  it("decodes a page in the charset its Content-Type names, over its meta tag's", async () => {
    const { readCalendarPage } = await calendars();
    const page = await readCalendarPage(site('/noel/'), YEAR_2025);
    expect(page?.events).toMatchObject([{ name: 'Café Noël', start: '2025-12-20T18:00', venue: 'Théâtre du Port' }]);
    // Node's decoder reads 0x80-0x9F as Latin-1 (the en dash 0x96 comes out as U+0096); WebKit's
    // does not, and the window test checks that byte.
    expect(page?.events[0]?.evidence).toMatch(/^Chants de Noël . entrée libre$/);
  });

  it("follows a venue's events link through the server's redirect and saves its events", async () => {
    const { searchVenueCalendars } = await calendars().then(() => import('../search/listings'));
    const store = await import('../store/store');
    map.map.reply(MIRROR_PATHS[0] as string, {
      json: overpassAnswer([
        { type: 'node', id: 1, lat: 40.01, lon: -75.01, tags: { amenity: 'music_venue', name: 'The Foundry', website: site('/venue/') } },
      ]),
    });
    const ctx: EventContext = { areaLabel: 'Springfield, PA', lat: 40, lng: -75, state: 'PA', radiusKm: 25, max: 10, focus: '' };
    const mark = logMark();
    const result = await searchVenueCalendars(['music'], ctx, 4);
    const logged = await loggedSince(mark);

    expect(result).toMatchObject({ found: 3, added: 3 });
    expect(asked(logged)).toEqual(['200 GET /venue/', '301 GET /events', '200 GET /events/']);
    // Relative links resolve against the page the redirect ended on.
    const leads = (await store.listLeads()).map((l) => [l.name, l.event?.start, l.event?.url, l.event?.venue, l.event?.type]);
    expect(leads.sort()).toEqual([
      ['Foundry Summer Series', day(10), site('/events/series'), 'The Foundry', 'music'],
      ['Late Jazz Set', `${day(12)}T22:00`, site('/events/late-jazz'), 'Back Room', 'music'],
      ['Open Mic Night', `${day(10)}T19:30`, site('/events/open-mic'), 'The Foundry', 'music'],
    ]);
  });

  it('never reaches a loopback port outside the allowance, by link or by redirect', async () => {
    const { readCalendarPage } = await calendars();
    let mark = logMark();
    expect(await readCalendarPage(site('/elsewhere/'), YEAR_2025)).toMatchObject({ events: [], how: '' });
    expect(await readCalendarPage(site('/away.ics'), YEAR_2025)).toBeNull();
    expect(asked(await loggedSince(mark))).toEqual(['200 GET /elsewhere/', '301 GET /away.ics']);

    // The port does answer: a link the user pasted may go there.
    mark = logMark();
    const pasted = await readCalendarPage(site('/away.ics'), YEAR_2025, { publicOnly: false });
    expect(pasted?.events.map((e) => e.name)).toEqual(HARBOR_FEED.map(([name]) => name));
    expect(asked(await loggedSince(mark))).toEqual(['301 GET /away.ics', 'private 200 GET /feed.ics']);
  });
});

describe('Radicale', () => {
  // A collection's address says nothing of iCalendar once it ends in a slash: the text does.
  it.each(['/vtest/events.ics', '/vtest/events.ics/'])("reads a CalDAV calendar's export (%s): the VTIMEZONE event on its own clock, UTC on the setting's", async (path) => {
    const { readCalendarPage } = await calendars();
    const feed = `${radicale.origin}${path}`;
    const page = await readCalendarPage(feed, YEAR_2025);
    expect(page?.how).toBe('calendar feed');
    expect([...(page?.events ?? [])].sort((a, b) => a.start.localeCompare(b.start))).toEqual([
      {
        name: 'Harbor Fireworks Cruise',
        start: '2025-07-04T21:30',
        end: '2025-07-05T00:30',
        venue: 'Pier 17',
        address: 'Pier 17, 89 South St, New York, NY',
        organizer: 'Harbor Arts: Events Team',
        organizerEmail: 'events@harborarts.org',
        url: feed,
        // Radicale folds the line inside "crêpes" and escapes the semicolon.
        evidence:
          'Fireworks over the harbour from the deck — café bar, crêpes and a brass band; boarding from 21:00 at Pier 17. Bring a coat: it is cold on the water after dark.',
      },
      expect.objectContaining({ name: 'Harbor Regatta', start: '2025-07-12T10:00', end: '2025-07-12T16:00', url: feed }),
      expect.objectContaining({ name: 'Waterfront Market', start: '2025-07-19', end: '2025-07-20' }),
    ]);
  });
});
