import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  NPS_OVER_LIMIT,
  SEATGEEK_BAD_ID,
  SERPAPI_BAD_KEY,
  TICKETMASTER_BAD_KEY,
  eventbritePage,
  googleEvents,
  listingHost,
  npsEvents,
  pointServiceAt,
  runsignupRaces,
  seatgeekEvents,
  ticketmasterEvents,
  useListingStub,
} from '../../../tests/js/listingStub';
import { MIRROR_PATHS, closedPortUrl, nominatimResult, onStubClock, overpassAnswer, sentQuery, useMapServer } from '../../../tests/js/mapStub';
import { usePage } from '../../../tests/js/page';
import type { EventContext } from '../events/events';

vi.mock('../../core/settings/config', async (original) => {
  const { onMapStub } = await import('../../../tests/js/mapStub');
  const { onListingStub } = await import('../../../tests/js/listingStub');
  return onListingStub(onMapStub(await original<object>()));
});

// Loopback sites: venues' own pages, and one that public-only reads may not reach.
interface Site {
  server: Server;
  url: string;
  hits: string[];
  pages: Map<string, string>;
}
async function startSite(): Promise<Site> {
  const hits: string[] = [];
  const pages = new Map<string, string>();
  const server = createServer((req, res) => {
    hits.push(req.url ?? '/');
    const html = pages.get(req.url ?? '/');
    res.writeHead(html === undefined ? 404 : 200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(html ?? 'Not found');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, hits, pages };
}

const listing = useListingStub();
const map = useMapServer();
let venueSite: Site;
let outsideSite: Site;
beforeAll(async () => {
  venueSite = await startSite();
  outsideSite = await startSite();
});
afterAll(async () => {
  for (const site of [venueSite, outsideSite]) {
    site.server.closeAllConnections();
    await new Promise((resolve) => site.server.close(resolve));
  }
});
// Eventbrite's event pages and venue sites are read public-only: these two loopback servers are
// allowed, the outside site is not.
const pages = usePage(() => ({ reachable: [listingHost(), new URL(venueSite.url).host] }));

const CENTRE = { lat: 40, lng: -75 };
const DAY_MS = 24 * 3600 * 1000;

const context = (extra: Partial<EventContext> = {}): EventContext => ({
  areaLabel: 'Springfield, PA, United States',
  ...CENTRE,
  state: 'PA',
  radiusKm: 25,
  max: 5,
  focus: '',
  ...extra,
});

const pad = (n: number) => String(n).padStart(2, '0');
const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const day = (n: number) => localDate(new Date(Date.now() + n * DAY_MS));

const KEYS = {
  ticketmaster_api_key: 'tm-secret-4242',
  seatgeek_client_id: 'sg-secret-4242',
  serpapi_api_key: 'serp-secret-4242',
  nps_api_key: 'nps-secret-4242',
};

async function listings(keys: Partial<typeof KEYS> = KEYS) {
  for (const [key, value] of Object.entries(keys)) await pages.page.transport.invoke('secret_set', { key, value });
  return { ...(await import('./listings')), store: await import('../store/store') };
}

const noKeyIn = (note: string | undefined) => {
  for (const key of Object.values(KEYS)) expect(note ?? '').not.toContain(key);
};

// ---- Ticketmaster ----

const tmEvent = (name: string, extra: Record<string, unknown> = {}) => ({
  name,
  type: 'event',
  id: `vv${name.replace(/\W/g, '')}`,
  url: `https://www.ticketmaster.com/${name.replace(/\W/g, '-').toLowerCase()}/event/1`,
  dates: { start: { localDate: day(10), localTime: '19:30:00', dateTime: '2030-01-01T00:30:00Z' } },
  classifications: [{ primary: true, segment: { name: 'Music' }, genre: { name: 'Jazz' }, subGenre: { name: 'Undefined' } }],
  promoter: { id: '494', name: 'PROMOTED BY VENUE' },
  _embedded: {
    venues: [
      {
        name: 'The Foundry',
        city: { name: 'Springfield' },
        state: { name: 'Pennsylvania', stateCode: 'PA' },
        address: { line1: '29 E Allen St' },
        location: { longitude: '-75.01', latitude: '40.01' },
      },
    ],
  },
  ...extra,
});

describe('searchTicketmaster', () => {
  it('asks once per kind with its classification or keyword and saves the events it keeps', async () => {
    const { searchTicketmaster, store } = await listings();
    listing.stub.reply(
      'ticketmaster',
      {
        json: ticketmasterEvents([
          tmEvent('Riverside Jazz Night'),
          tmEvent('Stadium Tour', { promoter: { name: 'Live Nation Music' } }),
          tmEvent('Undated Show', { dates: { start: { dateTBA: true } } }),
        ]),
      },
      // The same show listed again under festivals is kept once.
        {
        json: ticketmasterEvents([
          tmEvent('RIVERSIDE JAZZ NIGHT!'),
          tmEvent('Harvest Festival', { promoter: undefined, url: undefined }),
        ]),
      },
    );

    const result = await searchTicketmaster(['music', 'galas', 'festivals'], context(), 12);
    expect(result).toEqual({ found: 2, added: 2 });

    const sent = listing.stub.to('ticketmaster');
    expect(sent.map((r) => r.path)).toEqual(['/events.json', '/events.json']);
    expect(sent[0]?.query).toEqual({
      apikey: KEYS.ticketmaster_api_key,
      latlong: '40,-75',
      radius: '16',
      unit: 'miles',
      startDateTime: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/),
      endDateTime: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/),
      countryCode: 'US',
      size: '15',
      sort: 'date,asc',
      classificationName: 'music',
    });
    expect(sent[1]?.query).toMatchObject({ keyword: 'festival' });
    expect(sent[1]?.query).not.toHaveProperty('classificationName');

    const leads = await store.listLeads();
    const jazz = leads.find((l) => l.name === 'Riverside Jazz Night');
    expect(jazz?.event).toMatchObject({
      start: `${day(10)}T19:30`,
      type: 'music',
      venue: 'The Foundry',
      organizer: 'PROMOTED BY VENUE',
      url: 'https://www.ticketmaster.com/riverside-jazz-night/event/1',
      source: 'ticketmaster',
    });
    expect(jazz?.notes).toContain('Music, Jazz');
    const harvest = leads.find((l) => l.name === 'Harvest Festival');
    // Without a promoter the venue organises; without a url the service's page by id.
    expect(harvest?.event).toMatchObject({
      type: 'festivals',
      organizer: 'The Foundry',
      url: expect.stringMatching(/\/event\/vvHarvestFestival$/),
    });
  });

  it("keeps the first kind's events when the key is rejected on the second", async () => {
    const { searchTicketmaster, store } = await listings();
    listing.stub.reply(
      'ticketmaster',
      { json: ticketmasterEvents([tmEvent('Riverside Jazz Night')]) },
      { status: 401, json: TICKETMASTER_BAD_KEY },
      { json: ticketmasterEvents([tmEvent('Never Asked')]) },
    );
    const result = await searchTicketmaster(['music', 'nightlife', 'races'], context(), 12);
    expect(result).toEqual({
      found: 1,
      added: 1,
      note: 'Ticketmaster rejected the key. Check it in Settings → Integrations.',
    });
    expect(listing.stub.to('ticketmaster')).toHaveLength(2);
    expect((await store.listLeads()).map((l) => l.name)).toEqual(['Riverside Jazz Night']);
  });

  it("notes a service it can't reach without the request's key", async () => {
    const { searchTicketmaster } = await listings();
    pointServiceAt('ticketmaster', await closedPortUrl());
    const { note } = await searchTicketmaster(['music'], context(), 12);
    expect(note).toMatch(/^Ticketmaster: \S/);
    noKeyIn(note);
    expect(note).not.toContain('127.0.0.1');
  });

  it('notes a failing kind and goes on', async () => {
    const { searchTicketmaster } = await listings();
    listing.stub.reply('ticketmaster', { status: 500, json: {} }, { json: ticketmasterEvents([tmEvent('Riverside Jazz Night')]) });
    const result = await searchTicketmaster(['music', 'festivals'], context(), 12);
    expect(result).toEqual({ found: 1, added: 1, note: 'Ticketmaster answered 500 for concerts and music festivals.' });
  });
});

// ---- SeatGeek ----

const sgEvent = (title: string, capacity: number | null) => ({
  id: 6101,
  title,
  url: `https://seatgeek.com/${title.replace(/\W/g, '-').toLowerCase()}-tickets/6101`,
  datetime_local: `${day(12)}T20:00:00`,
  datetime_utc: `${day(13)}T01:00:00`,
  type: 'concert',
  venue: {
    name: 'Union Transfer',
    address: '1026 Spring Garden St',
    city: 'Springfield',
    state: 'PA',
    capacity,
    location: { lat: 40.02, lon: -75.02 },
  },
  taxonomies: [{ id: 2000000, name: 'concert' }],
});

describe('searchSeatGeek', () => {
  it('asks once per kind and taxonomy, skips big rooms and maps the events', async () => {
    const { searchSeatGeek, store } = await listings();
    listing.stub.reply('seatgeek', {
      json: seatgeekEvents([sgEvent('Arena Show', 20_000), sgEvent('Small Room Show', 0), sgEvent('Mid Room Show', 1200)]),
    });
    const result = await searchSeatGeek(['festivals', 'music'], context(), 12);
    expect(result).toEqual({ found: 2, added: 2 });

    const sent = listing.stub.to('seatgeek');
    expect(sent.map((r) => r.query['taxonomies.name'])).toEqual(['concert', 'music_festival']);
    expect(sent[0]).toMatchObject({ path: '/events' });
    expect(sent[0]?.query).toEqual({
      client_id: KEYS.seatgeek_client_id,
      lat: '40',
      lon: '-75',
      range: '16mi',
      'datetime_utc.gte': expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/),
      'datetime_utc.lte': expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/),
      'taxonomies.name': 'concert',
      per_page: '15',
      sort: 'datetime_utc.asc',
    });

    const leads = await store.listLeads();
    expect(leads.map((l) => l.name).sort()).toEqual(['Mid Room Show', 'Small Room Show']);
    expect(leads.find((l) => l.name === 'Small Room Show')?.event).toMatchObject({
      start: `${day(12)}T20:00`,
      type: 'music',
      venue: 'Union Transfer',
      organizer: 'Union Transfer',
      source: 'seatgeek',
    });
  });

  it('ends at a rejected client ID', async () => {
    const { searchSeatGeek } = await listings();
    listing.stub.reply('seatgeek', { status: 403, json: SEATGEEK_BAD_ID });
    const result = await searchSeatGeek(['music', 'festivals'], context(), 12);
    expect(result).toEqual({ found: 0, added: 0, note: 'SeatGeek rejected the client ID. Check it in Settings → Integrations.' });
    expect(listing.stub.to('seatgeek')).toHaveLength(1);
  });
});

// ---- RunSignup ----

const reverse = (postcode: string | null) =>
  map.map.reply('/nominatim/reverse', {
    json: {
      ...nominatimResult(),
      address: {
        city: 'Springfield',
        'ISO3166-2-lvl4': 'US-PA',
        ...(postcode ? { postcode } : {}),
        country_code: 'us',
      },
    },
  });

describe('searchRunSignup', () => {
  it('asks around the ZIP of the centre with at least 5 miles and maps the races', async () => {
    const { searchRunSignup, store } = await listings();
    reverse('19064-1234');
    const [y, m, d] = day(20).split('-');
    listing.stub.reply('runsignup', {
      json: runsignupRaces([
        {
          race_id: 101,
          name: '12th Annual Turkey Trot',
          next_date: `${m}/${d}/${y}`,
          next_end_date: `${m}/${d}/${y}`,
          address: { street: '', city: '', state: '', zipcode: '19064', country_code: 'US' },
          url: 'https://runsignup.com/Race/PA/Springfield/TurkeyTrot',
          external_race_url: 'https://springfieldtrot.org/',
          is_registration_open: 'T',
        },
      ]),
    });
    const result = await searchRunSignup(context({ radiusKm: 3.2 }), 12);
    expect(result).toEqual({ found: 1, added: 1 });
    expect(listing.stub.to('runsignup')[0]).toMatchObject({
      path: '/races',
      query: {
        format: 'json',
        zipcode: '19064',
        radius: '5',
        start_date: day(2),
        end_date: expect.stringMatching(/^\d{4}-\d\d-\d\d$/),
        results_per_page: '15',
        sort: 'date ASC',
        events: 'F',
      },
    });
    const [lead] = await store.listLeads();
    expect(lead).toMatchObject({ name: '12th Annual Turkey Trot', website: 'https://springfieldtrot.org/' });
    expect(lead?.event).toMatchObject({ start: day(20), type: 'races', source: 'runsignup', recurring: true });
  });

  it.each([
    { name: 'no ZIP at the centre', zip: null, reply: undefined, note: "RunSignup: couldn't find a ZIP code for the search area." },
    { name: 'an answer without races', zip: '19064', reply: { status: 500, json: { error: { error_code: 1 } } }, note: 'RunSignup answered 500.' },
  ])('$name', async ({ zip, reply, note }) => {
    const { searchRunSignup } = await listings();
    reverse(zip);
    if (reply) listing.stub.reply('runsignup', reply);
    expect(await searchRunSignup(context(), 12)).toEqual({ found: 0, added: 0, note });
  });
});

// ---- National Park Service ----

const npsEvent = (title: string, extra: Record<string, unknown> = {}) => ({
  eventid: 'E1',
  title,
  date: day(15),
  datestart: day(15),
  dateend: day(15),
  location: 'Visitor Center Lawn',
  parkfullname: 'Valley Forge National Historical Park',
  organizationname: '',
  contactemailaddress: 'ranger@example.org',
  infourl: '',
  isrecurring: 'true',
  latitude: '40.05',
  longitude: '-75.05',
  description: '<p>Walk the winter camp &amp; hear its story.</p>',
  ...extra,
});

describe('searchParkEvents', () => {
  it("asks with the state and the public demo key when none is saved, one event per title", async () => {
    const { searchParkEvents, store } = await listings({});
    listing.stub.reply('nps', { json: npsEvents([npsEvent('Winter Encampment Walk'), npsEvent('winter encampment walk')]) });
    expect(await searchParkEvents(context(), 12)).toEqual({ found: 1, added: 1 });
    expect(listing.stub.to('nps')[0]).toMatchObject({
      path: '/events',
      query: { stateCode: 'PA', dateStart: day(2), pageSize: '200', api_key: 'DEMO_KEY' },
    });
    const [lead] = await store.listLeads();
    expect(lead).toMatchObject({ email: 'ranger@example.org', contactName: 'Valley Forge National Historical Park' });
    expect(lead?.event).toMatchObject({
      type: 'outdoor',
      source: 'nps',
      venue: 'Visitor Center Lawn',
      recurring: true,
      url: expect.stringMatching(/event-details\.htm\?id=E1$/),
    });
    expect(lead?.notes).toContain('Walk the winter camp & hear its story.');
  });

  it.each([
    { name: 'no state', state: '', reply: undefined, note: 'Park events: set a home state or type a city and state.' },
    {
      name: 'the demo key used up',
      state: 'PA',
      reply: { status: 429, json: NPS_OVER_LIMIT },
      note: 'Park events: the shared demo key is used up for now. Add a free key in Settings → Integrations.',
    },
    { name: 'no data', state: 'PA', reply: { status: 502, html: 'Bad gateway' }, note: 'National Park Service answered 502.' },
  ])('$name', async ({ state, reply, note }) => {
    const { searchParkEvents } = await listings();
    if (reply) listing.stub.reply('nps', reply);
    expect(await searchParkEvents(context({ state }), 12)).toEqual({ found: 0, added: 0, note });
  });
});

// ---- Google Events ----

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const monthDay = (n: number) => {
  const d = new Date(Date.now() + n * DAY_MS);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}`;
};

const gEvent = (title: string, extra: Record<string, unknown> = {}) => ({
  title,
  date: { start_date: monthDay(9), when: 'Sat, 7 – 11 PM' },
  address: ['Ardmore Music Hall, 23 E Lancaster Ave', 'Ardmore, PA'],
  link: `https://www.example-tickets.com/${title.replace(/\W/g, '')}`,
  description: 'A night of local bands.',
  ticket_info: [{ source: 'Example', link: 'https://tickets.example.org/x', link_type: 'tickets' }],
  venue: { name: 'Ardmore Music Hall', rating: 4.6, reviews: 912 },
  ...extra,
});

describe('searchGoogleEvents', () => {
  it('asks two pages per kind in the area, stops at a short page, and saves events with a link and a date', async () => {
    const { searchGoogleEvents, store } = await listings();
    const full = Array.from({ length: 10 }, (_, i) => gEvent(`Show ${String.fromCharCode(65 + i)}`, { venue: undefined, address: [] }));
    listing.stub.reply(
      'serpapi',
      { json: googleEvents(full) },
      { json: googleEvents([gEvent('Late Listing', { link: undefined }), gEvent('No Date', { date: { when: 'soon' } })]) },
      { json: googleEvents([gEvent('Drag Brunch Extravaganza')]) },
    );
    // The venues placed on the map are spaced as the geocoder asks: seconds, on the stub's clock.
    const { outcome } = await onStubClock(() => searchGoogleEvents(['music', 'drag brunches'], context({ max: 40 }), 12));
    const result = await outcome;

    const sent = listing.stub.to('serpapi');
    expect(sent.map((r) => [r.query.q, r.query.start])).toEqual([
      ['concerts and music festivals in Springfield, PA', '0'],
      ['concerts and music festivals in Springfield, PA', '10'],
      ['drag brunches in Springfield, PA', '0'],
    ]);
    expect(sent[0]).toMatchObject({
      path: '/search.json',
      query: { engine: 'google_events', hl: 'en', gl: 'us', api_key: KEYS.serpapi_api_key },
    });
    expect(result).toEqual({ found: 12, added: 12 });

    const leads = await store.listLeads();
    expect(leads.find((l) => l.name === 'Late Listing')?.event).toMatchObject({
      start: day(9),
      type: 'music',
      url: 'https://tickets.example.org/x',
      venue: 'Ardmore Music Hall',
      source: 'google-events',
    });
    expect(leads.some((l) => l.name === 'No Date')).toBe(false);
    // A custom kind is classified by the event's own words.
    expect(leads.find((l) => l.name === 'Drag Brunch Extravaganza')?.event?.type).toBe('music');
  });

  it("ends at the service's error without the key in the note", async () => {
    const { searchGoogleEvents } = await listings();
    listing.stub.reply('serpapi', { status: 401, json: { error: `${SERPAPI_BAD_KEY.error} (got ${KEYS.serpapi_api_key})` } });
    const result = await searchGoogleEvents(['music', 'festivals'], context(), 12);
    expect(result.note).toMatch(/^Google Events: Invalid API key\./);
    noKeyIn(result.note);
    expect(listing.stub.to('serpapi')).toHaveLength(1);
  });

  it.each([
    { name: 'upcoming this year', text: 'Dec 20', today: new Date(2026, 11, 14), want: '2026-12-20' },
    { name: 'two weeks ago stays this year', text: 'Nov 30', today: new Date(2026, 11, 14), want: '2026-11-30' },
    { name: 'two weeks and a day ago is next year', text: 'Nov 29', today: new Date(2026, 11, 14), want: '2027-11-29' },
    { name: 'early next year', text: 'Jan 3', today: new Date(2026, 11, 14), want: '2027-01-03' },
    { name: 'unreadable', text: 'This weekend', today: new Date(2026, 11, 14), want: '' },
  ])('reads a listed date: $name', async ({ text, today, want }) => {
    const { googleEventDate } = await listings({});
    expect(googleEventDate(text, today)).toBe(want);
  });
});

// ---- keys ----

describe('without a key', () => {
  it.each([
    { name: 'Ticketmaster', run: 'searchTicketmaster', note: 'Ticketmaster: add a free key in Settings → Integrations.' },
    { name: 'SeatGeek', run: 'searchSeatGeek', note: 'SeatGeek: add a client ID in Settings → Integrations.' },
    { name: 'Google Events', run: 'searchGoogleEvents', note: 'Google Events: add a SerpApi key in Settings → Integrations.' },
  ] as const)('$name asks for one and sends nothing', async ({ run, note }) => {
    const mod = await listings({});
    expect(await mod[run](['music'], context(), 12)).toEqual({ found: 0, added: 0, note });
    expect(listing.stub.requests).toEqual([]);
  });

  it.each([
    { name: 'Ticketmaster', run: 'searchTicketmaster', note: 'Ticketmaster: pick concerts, raves and club nights, races, or festivals to use it.' },
    { name: 'SeatGeek', run: 'searchSeatGeek', note: 'SeatGeek covers concerts and music festivals; pick music, nightlife or festivals to use it.' },
  ] as const)('$name says which kinds it covers', async ({ run, note }) => {
    const mod = await listings();
    expect(await mod[run](['galas'], context(), 12)).toEqual({ found: 0, added: 0, note });
  });
});

// ---- Eventbrite ----

const ldEvent = (name: string, url: string, extra: Record<string, unknown> = {}) => ({
  '@context': 'https://schema.org',
  '@type': 'Event',
  name,
  url,
  startDate: `${day(10)}T19:00:00-05:00`,
  location: { '@type': 'Place', name: 'Johnny Brenda’s', geo: { latitude: 40.01, longitude: -75.01 } },
  ...extra,
});

const eventPage = (event: unknown) =>
  `<html><head><script type="application/ld+json">${JSON.stringify(event)}</script></head><body></body></html>`;

describe('searchEventbrite', () => {
  it("reads the city's category pages and fetches the organiser from event pages that need it", async () => {
    const { searchEventbrite, store } = await listings({});
    reverse('19064');
    const jazz = `${listing.stub.url}/eventbrite/e/jazz-night-101`;
    const brunch = `${listing.stub.url}/eventbrite/e/drag-brunch-202`;
    listing.stub.reply(
      'eventbrite',
      {
        path: '/d/pa--springfield/music--events/',
        html: eventbritePage([
          ldEvent('Jazz Night', jazz),
          ldEvent('Brass Band Brunch', `${jazz}-2`, { organizer: { '@type': 'Organization', name: 'Brass Collective', url: 'https://brass.example.org' } }),
        ]),
      },
      {
        path: '/e/jazz-night-101',
        html: eventPage(ldEvent('Jazz Night', jazz, { organizer: { '@type': 'Organization', name: 'Night Owl Presents', url: 'https://nightowl.example.org/' } })),
      },
      { path: '/d/pa--springfield/drag-brunches/', html: eventbritePage([ldEvent('Sunday Drag Brunch', brunch, { organizer: { name: 'Queens Co' } })]) },
    );
    const said: string[] = [];
    const result = await searchEventbrite(['music', 'galas', 'drag brunches'], context(), 12, (t) => said.push(t));

    expect(said).toEqual([
      'Eventbrite: music in Springfield',
      'Eventbrite: charity and causes in Springfield',
      'Eventbrite: drag brunches in Springfield',
    ]);
    const sent = listing.stub.to('eventbrite').map((r) => `${r.path}${r.query.page ? `?page=${r.query.page}` : ''}`);
    expect(sent).toEqual([
      '/d/pa--springfield/music--events/',
      '/d/pa--springfield/music--events/?page=2',
      '/e/jazz-night-101',
      '/d/pa--springfield/charity-and-causes--events/',
      '/d/pa--springfield/drag-brunches/',
      '/d/pa--springfield/drag-brunches/?page=2',
    ]);
    expect(result).toEqual({ found: 3, added: 3 });

    const leads = await store.listLeads();
    const night = leads.find((l) => l.name === 'Jazz Night');
    expect(night).toMatchObject({ website: 'https://nightowl.example.org/', contactName: 'Night Owl Presents' });
    expect(night?.event).toMatchObject({ start: `${day(10)}T19:00`, type: 'music', source: 'eventbrite', url: jazz });
    expect(leads.find((l) => l.name === 'Sunday Drag Brunch')?.event?.type).toBe('festivals');
  });

  it('needs the city of the search area', async () => {
    const { searchEventbrite } = await listings({});
    expect(await searchEventbrite(['music'], context({ state: '' }), 12)).toEqual({
      found: 0,
      added: 0,
      note: "Eventbrite: couldn't work out the city for the search area.",
    });
    expect(listing.stub.requests).toEqual([]);
  });
});

// ---- venue calendars ----

const venueNode = (id: number, name: string, website: string, amenity = 'music_venue') => ({
  type: 'node',
  id,
  lat: 40.01,
  lon: -75.01,
  tags: { amenity, name, website },
});

describe('searchVenueCalendars', () => {
  it("follows a venue's events link and refuses one to an address outside the allowance", async () => {
    const { searchVenueCalendars, store } = await listings({});
    venueSite.pages.set('/a/', '<html><body><a href="#top">Top</a><a href="events">What’s on</a></body></html>');
    venueSite.pages.set('/a/events', eventPage(ldEvent('Open Mic Night', `${venueSite.url}/a/events#open-mic`, { location: undefined })));
    venueSite.pages.set('/b/', `<html><body><a href="${outsideSite.url}/events">Events</a></body></html>`);
    outsideSite.pages.set('/events', eventPage(ldEvent('Private Party', `${outsideSite.url}/events`)));
    map.map.reply(MIRROR_PATHS[0] as string, {
      json: overpassAnswer([
        venueNode(1, 'The Foundry', `${venueSite.url}/a/`),
        venueNode(2, 'Backroom', `${venueSite.url}/b/`, 'nightclub'),
        venueNode(3, 'No Site Hall', ''),
      ]),
    });
    const said: string[] = [];
    // Placing the events on the map is spaced as the geocoder asks: seconds, on the stub's clock.
    const { outcome } = await onStubClock(() => searchVenueCalendars(['music', 'nightlife', 'races'], context(), 12, (t) => said.push(t)));
    const result = await outcome;

    expect(result).toEqual({
      found: 1,
      added: 1,
      note: 'Venue calendars: read 1 of 2 venue sites that publish their events in a standard way.',
    });
    expect(said).toEqual(['Finding venues on the map', 'Reading venue calendars (1 of 2)', 'Reading venue calendars (2 of 2)']);
    expect(sentQuery(map.map.requests[0]!)).toMatch(/music_venue/);
    expect(outsideSite.hits).toEqual([]);

    const [lead] = await store.listLeads();
    expect(lead).toMatchObject({ name: 'Open Mic Night', website: `${venueSite.url}/a/`, contactName: 'The Foundry' });
    expect(lead?.event).toMatchObject({ type: 'music', venue: 'The Foundry', source: 'venue' });
  });

  it.each([
    {
      name: 'no kind with venues',
      kinds: ['races'],
      mirrors: [],
      note: 'Venue calendars: pick music, nightlife, festivals, galas, conferences, outdoor or fashion to use it.',
    },
    {
      name: 'no venue with a website',
      kinds: ['galas'],
      mirrors: [{ json: overpassAnswer([venueNode(3, 'No Site Hall', '', 'events_venue')]) }],
      note: 'Venue calendars: no venues with websites in the area.',
    },
  ])('$name', async ({ kinds, mirrors, note }) => {
    const { searchVenueCalendars } = await listings({});
    mirrors.forEach((reply, i) => map.map.reply(MIRROR_PATHS[i] as string, reply));
    expect(await searchVenueCalendars(kinds, context(), 12)).toEqual({ found: 0, added: 0, note });
  });

  it('says why when the map search fails on every mirror', async () => {
    const { searchVenueCalendars } = await listings({});
    const { OSM_BUSY_TEXT } = await import('./osm');
    for (const i of [0, 1, 2, 3, 0]) map.map.reply(MIRROR_PATHS[i] as string, { status: 429, raw: 'Too Many Requests' });
    const run = await onStubClock(() => searchVenueCalendars(['music'], context(), 12));
    await expect(run.outcome).resolves.toEqual({
      found: 0,
      added: 0,
      note: `Venue calendars: the map search didn't finish (${OSM_BUSY_TEXT.replace(/\.$/, '')}).`,
    });
  });
});
