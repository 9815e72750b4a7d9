import { describe, expect, it, vi } from 'vitest';
import {
  MIRROR_PATHS,
  type MapReply,
  OVERPASS_BAD_QUERY_PAGE,
  OVERPASS_BUSY_PAGE,
  QUERY_TIMED_OUT_REMARK,
  onStubClock,
  overpassAnswer,
  sentQuery,
  useMapStub,
} from '../../../tests/js/mapStub';
import { INDUSTRIES } from '../../core/settings/catalogs';
import { INDUSTRY_FILTERS, OSM_BUSY_TEXT, OSM_NO_ANSWER_TEXT, OSM_TIMED_OUT_TEXT, osmPlace, qlString } from './osm';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

const stub = useMapStub();

async function osm({ fromEmail = '' } = {}) {
  await stub.page.settings.saveSettings({ fromEmail });
  return import('./osm');
}

const PHILADELPHIA = { lat: 39.9526, lng: -75.1652 };
const RESTAURANTS = { label: 'Restaurants, cafes and bars', industry: 'restaurants' };
const PRODUCTS = { label: 'Food, drink and product makers', industry: 'products' };
const VENUES = { label: 'Event and wedding venues', industry: 'venues' };

const [M1, M2, M3, M4] = MIRROR_PATHS as [string, string, string, string];
const mirrorOf = (path: string) => MIRROR_PATHS.indexOf(path) + 1;
const arrivals = (from = 0) => {
  const reqs = stub.map.requests.slice(from);
  return reqs.map((r) => r.at - (reqs[0]?.at ?? 0));
};

describe('the query', () => {
  it('puts each entry in its own named set, drops entries without filters and posts it as a form', async () => {
    const { searchOsm } = await osm();
    await searchOsm({
      entries: [RESTAURANTS, { label: 'Nothing', industry: 'unknown' }, { label: 'Florists', keyword: ' Florists ' }],
      center: PHILADELPHIA,
      radiusKm: 30,
      count: 10,
      fromEmail: 'me@studio.com',
    });

    const around = '["name"](around:30000,39.9526,-75.1652);';
    const expected = [
      '[out:json][timeout:75];',
      '(',
      `  nwr["amenity"~"^(restaurant|bar|cafe|pub|biergarten|ice_cream)$"]${around}`,
      ')->.g0;',
      '.g0 out center tags 60;',
      '(',
      `  nwr["name"~"florist",i]${around}`,
      `  nwr["cuisine"~"florist",i]${around}`,
      `  nwr["shop"~"florist",i]${around}`,
      `  nwr["craft"~"florist",i]${around}`,
      `  nwr["amenity"~"florist",i]${around}`,
      ')->.g1;',
      '.g1 out center tags 60;',
    ].join('\n');
    const [sent] = stub.map.requests;
    expect(stub.map.requests).toHaveLength(1);
    expect(sent).toMatchObject({ method: 'POST', path: M1, body: `data=${encodeURIComponent(expected)}` });
    expect(sent?.headers).toMatchObject({
      'content-type': 'application/x-www-form-urlencoded',
      'user-agent': 'VISTREL/1.0 (photography lead finder; me@studio.com)',
    });
  });

  it('asks for nothing when no entry has filters', async () => {
    const { searchOsm } = await osm();
    const entries = [
      { label: 'Unknown', industry: 'unknown' },
      { label: 'Symbols', keyword: ' *?[] ' },
      { label: 'Empty', keyword: '' },
    ];
    expect(await searchOsm({ entries, center: PHILADELPHIA, radiusKm: 5, count: 5 })).toEqual([]);
    expect(stub.map.requests).toEqual([]);
  });

  it('has filters for every industry of the catalog', () => {
    expect(INDUSTRIES.filter((i) => !INDUSTRY_FILTERS[i.id]?.length)).toEqual([]);
  });

  it.each([
    { name: '30 km, one industry', radiusKm: 30, entries: [RESTAURANTS], around: 30000, timeout: 60, limit: 45, count: 10, cap: 60 },
    {
      name: '80 km, three industries',
      radiusKm: 80,
      entries: [RESTAURANTS, PRODUCTS, VENUES],
      around: 80000,
      timeout: 150,
      limit: 135,
      count: 25,
      cap: 75,
    },
    { name: '300 km, cut to 150 miles', radiusKm: 300, entries: [RESTAURANTS], around: 241402, timeout: 120, limit: 105, count: 21, cap: 63 },
  ])('$name: server time-out $timeout s, our limit $limit s', async ({ radiusKm, entries, around, timeout, limit, count, cap }) => {
    const { searchOsm } = await osm();
    stub.map.reply(M1, { hang: 'trickle' });
    const run = await onStubClock(() => searchOsm({ entries, center: PHILADELPHIA, radiusKm, count }));
    await expect(run.outcome).resolves.toHaveLength(entries.length);

    const query = sentQuery(stub.map.requests[0]!);
    expect(query.startsWith(`[out:json][timeout:${timeout}];\n`)).toBe(true);
    expect(query).toContain(`(around:${around},39.9526,-75.1652);`);
    expect(query).toContain(`out center tags ${cap};`);
    // The first mirror sent half an answer and then a byte now and then: the next is asked once
    // the limit and the wait have passed.
    expect(stub.map.requests.map((r) => mirrorOf(r.path))).toEqual([1, 2]);
    expect(arrivals()).toEqual([0, limit * 1000 + 1500]);
  });

  it('keeps a typed keyword inside its string: quote, backslash, bracket, semicolon and line break', async () => {
    const { searchOsm } = await osm();
    const keyword = 'Joe\'s "Grill"\\]; \nBars';
    const grill = { type: 'node', id: 7, lat: 40, lon: -75, tags: { name: 'JOE\'S "GRILL"; BAR' } };
    stub.map.reply(M1, { json: overpassAnswer([grill]) });

    const found = await searchOsm({ entries: [{ label: keyword, keyword }], center: { lat: 40, lng: -75 }, radiusKm: 5, count: 5 });

    const lines = sentQuery(stub.map.requests[0]!).split('\n');
    expect(lines).toHaveLength(9);
    expect(lines[2]).toBe('  nwr["name"~"joe\'s \\"grill\\"; bar",i]["name"](around:5000,40,-75);');
    expect(found[0]?.places.map((p) => p.id)).toEqual(['osm:node/7']);
  });

  it.each([
    { name: 'a quote', text: 'say "hi"', ql: '"say \\"hi\\""' },
    { name: 'a backslash before a quote', text: 'a\\"', ql: '"a\\\\\\""' },
    { name: 'control characters and line breaks', text: 'a\nb\r\tc\u0000d\u007fe\u0085f', ql: '"abcdef"' },
  ])('a QL string escapes $name', ({ text, ql }) => {
    expect(qlString(text)).toBe(ql);
  });
});

// One answer for every rule: set g0 (restaurants) and then set g1 (products), as a mirror sends them.
const CAFE = {
  name: 'Joe’s Cafe',
  amenity: 'cafe',
  'addr:housenumber': '12',
  'addr:street': 'Market Street',
  'addr:city': 'Philadelphia',
  'addr:state': 'PA',
  'addr:postcode': '19106',
};
const BREW_BAR = {
  type: 'relation',
  id: 4,
  center: { lat: 39.97, lon: -75.14 },
  tags: { name: 'Brew Bar', amenity: 'bar', craft: 'brewery', url: 'https://brewbar.example/', 'contact:twitter': '@brewbar', 'contact:x': 'other' },
};
const FIXTURE = [
  {
    type: 'node',
    id: 1,
    lat: 39.95,
    lon: -75.16,
    tags: {
      ...CAFE,
      cuisine: 'coffee_shop',
      website: 'joescafe.com',
      url: 'https://ignored.example/',
      phone: '+1 215-555-0100',
      'contact:phone': '215-555-0199',
      email: 'Hello@JoesCafe.com',
      'contact:email': 'ignored@example.com',
      start_date: '2019-05',
      opening_date: '2020',
      'contact:instagram': 'joescafe',
      instagram: 'ignored',
      facebook: 'https://www.facebook.com/joescafe',
      tiktok: '@joescafe',
      twitter: '@joescafe',
    },
  },
  {
    type: 'way',
    id: 2,
    center: { lat: 39.96, lon: -75.17 },
    tags: {
      name: 'Night Owl',
      amenity: 'bar',
      'addr:city': 'Philadelphia',
      'addr:postcode': '19107',
      'contact:website': 'http://nightowl.example/',
      'contact:phone': '215-555-0101;215-555-0102',
      'contact:email': 'BOOK@nightowl.example',
      opening_date: '2024',
      instagram: 'nightowlbar',
      'contact:facebook': 'nightowlphl',
      'contact:tiktok': '@nightowl',
      'contact:linkedin': 'https://www.linkedin.com/company/nightowl',
      'contact:x': 'nightowlx',
      'contact:youtube': 'https://www.youtube.com/@nightowl',
      'contact:pinterest': 'nightowl',
      'contact:yelp': 'https://www.yelp.com/biz/night-owl-philadelphia',
    },
  },
  // Kept, but without a website it goes after those with one, past the wanted count.
  { type: 'node', id: 3, lat: 39.94, lon: -75.15, tags: { name: 'Plain Diner', amenity: 'restaurant' } },
  BREW_BAR,
  { type: 'node', id: 5, lat: 39.9, lon: -75.1, tags: { amenity: 'cafe' } },
  { type: 'node', id: 6, lat: 39.9, lon: -75.1, tags: { name: 'Gone Cafe', amenity: 'cafe', 'disused:shop': 'bakery' } },
  { type: 'node', id: 7, lat: 39.9, lon: -75.1, tags: { name: 'Old Pub', amenity: 'pub', 'disused:amenity': 'pub' } },
  { type: 'node', id: 8, lat: 39.9, lon: -75.1, tags: { name: 'Shut Cafe', amenity: 'cafe', opening_hours: ' Closed ' } },
  // The same name and address as node 1, under another id.
  { type: 'node', id: 9, lat: 39.95, lon: -75.16, tags: { ...CAFE, name: 'JOE’S CAFE', website: 'https://dup.example/' } },
  { type: 'node', id: 10, lat: 39.9, lon: -75.1, tags: { name: 'Lot', amenity: 'parking' } },
  // Set g1: the brew bar again (a restaurant already), and a bakery.
  BREW_BAR,
  { type: 'node', id: 11, lat: 39.93, lon: -75.13, tags: { name: 'Rise Bakery', shop: 'bakery', 'addr:street': 'Pine St' } },
];

describe('answers to places', () => {
  it('converts each element once, for the first entry it matches, without repeats, websites first', async () => {
    const { searchOsm } = await osm();
    stub.map.reply(M1, { json: overpassAnswer(FIXTURE) });

    const found = await searchOsm({ entries: [RESTAURANTS, PRODUCTS], center: PHILADELPHIA, radiusKm: 10, count: 3, state: 'PA' });

    expect(found).toEqual([
      {
        label: RESTAURANTS.label,
        places: [
          {
            id: 'osm:node/1',
            source: 'osm',
            displayName: { text: 'Joe’s Cafe' },
            formattedAddress: '12 Market Street, Philadelphia, PA 19106, USA',
            location: { latitude: 39.95, longitude: -75.16 },
            websiteUri: 'https://joescafe.com',
            nationalPhoneNumber: '+1 215-555-0100',
            types: ['cafe', 'coffee_shop'],
            googleMapsUri: 'https://www.openstreetmap.org/node/1',
            email: 'hello@joescafe.com',
            startDate: '2019-05',
            socials: {
              instagram: 'https://www.instagram.com/joescafe/',
              facebook: 'https://www.facebook.com/joescafe',
              tiktok: 'https://www.tiktok.com/@joescafe',
              x: 'https://x.com/joescafe',
            },
          },
          {
            id: 'osm:way/2',
            source: 'osm',
            displayName: { text: 'Night Owl' },
            formattedAddress: 'Philadelphia, PA 19107, USA',
            location: { latitude: 39.96, longitude: -75.17 },
            websiteUri: 'http://nightowl.example/',
            nationalPhoneNumber: '215-555-0101',
            types: ['bar'],
            googleMapsUri: 'https://www.openstreetmap.org/way/2',
            email: 'book@nightowl.example',
            startDate: '2024',
            socials: {
              instagram: 'https://www.instagram.com/nightowlbar/',
              facebook: 'https://www.facebook.com/nightowlphl',
              tiktok: 'https://www.tiktok.com/@nightowl',
              linkedin: 'https://www.linkedin.com/company/nightowl',
              x: 'https://x.com/nightowlx',
              youtube: 'https://www.youtube.com/@nightowl',
              pinterest: 'https://www.pinterest.com/nightowl/',
              yelp: 'https://www.yelp.com/biz/night-owl-philadelphia',
            },
          },
          {
            id: 'osm:relation/4',
            source: 'osm',
            displayName: { text: 'Brew Bar' },
            formattedAddress: 'PA, USA',
            location: { latitude: 39.97, longitude: -75.14 },
            websiteUri: 'https://brewbar.example/',
            types: ['bar'],
            googleMapsUri: 'https://www.openstreetmap.org/relation/4',
            socials: { x: 'https://x.com/brewbar' },
          },
        ],
      },
      {
        label: PRODUCTS.label,
        places: [
          {
            id: 'osm:node/11',
            source: 'osm',
            displayName: { text: 'Rise Bakery' },
            formattedAddress: 'Pine St, PA, USA',
            location: { latitude: 39.93, longitude: -75.13 },
            types: ['bakery'],
            googleMapsUri: 'https://www.openstreetmap.org/node/11',
          },
        ],
      },
    ]);
  });

  it.each([
    {
      name: 'a repeat whose first came past its list’s room (the search’s state in both addresses)',
      count: 2,
      elements: [
        ['A', true, '1 Elm'],
        ['Corner', false, '2 Elm'],
        ['Dock', false, '3 Elm'], // no room left: 2 less the one with a website
        ['DOCK', true, '3 Elm'], // its repeat, not listed
        ['Dock', true, '4 Elm'], // the same name elsewhere
      ],
      kept: [['A', '1 Elm'], ['Dock', '4 Elm']],
    },
    {
      name: 'those without a website after the others, in answer order',
      count: 3,
      elements: [
        ['X', false, '1 Elm'],
        ['Y', false, '2 Elm'],
        ['Z', true, '3 Elm'],
        ['x', false, '1 Elm'], // a repeat without a website
        ['W', true, '4 Elm'],
        ['V', false, '5 Elm'],
      ],
      kept: [['Z', '3 Elm'], ['W', '4 Elm'], ['X', '1 Elm']],
    },
  ] as { name: string; count: number; elements: [string, boolean, string][]; kept: [string, string][] }[])(
    'keeps one place per name and address: $name',
    async ({ count, elements, kept }) => {
      const { placesFromAnswer } = await osm();
      const text = JSON.stringify({
        elements: elements.map(([name, site, street], i) => ({
          type: 'node',
          id: i + 1,
          tags: { name, amenity: 'cafe', 'addr:street': street, ...(site ? { website: `https://${i}.example` } : {}) },
        })),
      });
      const [found] = placesFromAnswer(text, [{ label: 'Cafes', filters: INDUSTRY_FILTERS.restaurants! }], { count, state: 'PA' });
      expect(found!.places.map((p) => [p.displayName?.text, p.formattedAddress])).toEqual(
        kept.map(([name, street]) => [name, `${street}, PA, USA`]),
      );
    },
  );

  it('leaves the address empty when neither the element nor the search has one', () => {
    expect(osmPlace({ type: 'node', id: 1, tags: { name: 'Somewhere', amenity: 'cafe' } })).toMatchObject({
      formattedAddress: '',
    });
  });
});

describe('mirrors', () => {
  const busy = { status: 200, raw: OVERPASS_BUSY_PAGE };
  const tooMany = { status: 429, raw: '<html><body>Too Many Requests</body></html>' };
  const gateway = { status: 504, raw: '<html><body><h1>504 Gateway Time-out</h1></body></html>' };
  const badQuery = { status: 400, raw: OVERPASS_BAD_QUERY_PAGE };
  const ranOut = { json: overpassAnswer([], { remark: QUERY_TIMED_OUT_REMARK }) };
  const hang: MapReply = { hang: 'head' };
  const five = (reply: MapReply) => [reply, reply, reply, reply, reply];
  const STEADY = [0, 1500, 4500, 9000, 13500];

  it.each([
    { name: 'a busy page', replies: five(busy), text: OSM_BUSY_TEXT, times: STEADY },
    { name: '429', replies: five(tooMany), text: OSM_BUSY_TEXT, times: STEADY },
    { name: '504', replies: five(gateway), text: OSM_BUSY_TEXT, times: STEADY },
    { name: '400', replies: five(badQuery), text: 'OpenStreetMap search failed (400).', times: STEADY },
    { name: 'the timed-out remark', replies: five(ranOut), text: OSM_TIMED_OUT_TEXT, times: STEADY },
    {
      name: 'no answer: the transfer stalls',
      replies: five(hang),
      text: OSM_NO_ANSWER_TEXT,
      times: [0, 31_500, 64_500, 99_000, 133_500],
    },
    {
      name: 'each a different failure (the last one counts)',
      replies: [hang, tooMany, ranOut, busy, badQuery],
      text: 'OpenStreetMap search failed (400).',
      times: [0, 31_500, 34_500, 39_000, 43_500],
    },
  ])('$name: all four mirrors and the first again, then its text', async ({ replies, text, times }) => {
    const { searchOsm } = await osm();
    replies.forEach((reply, i) => stub.map.reply(MIRROR_PATHS[i % 4]!, reply));
    const run = await onStubClock(() => searchOsm({ entries: [RESTAURANTS], center: PHILADELPHIA, radiusKm: 10, count: 5 }));
    await expect(run.outcome).rejects.toThrow(text);
    expect(stub.map.requests.map((r) => mirrorOf(r.path))).toEqual([1, 2, 3, 4, 1]);
    expect(arrivals()).toEqual(times);
    expect(new Set(stub.map.requests.map((r) => r.body)).size).toBe(1);
  });

  it('tries a mirror that did not answer in time last for the next 10 minutes', async () => {
    const { searchOsm } = await osm();
    const search = () => searchOsm({ entries: [RESTAURANTS], center: PHILADELPHIA, radiusKm: 10, count: 5 });
    const mirrorsAsked = (from: number) => stub.map.requests.slice(from).map((r) => mirrorOf(r.path));

    stub.map.reply(M1, { hang: 'head' });
    stub.map.reply(M2, { json: overpassAnswer([FIXTURE[2]]) });
    const first = await onStubClock(search);
    expect((await first.outcome)[0]?.places.map((p) => p.id)).toEqual(['osm:node/3']);
    expect(mirrorsAsked(0)).toEqual([1, 2]);

    for (const path of [M2, M3, M4, M1, M2]) stub.map.reply(path, { status: 400, raw: OVERPASS_BAD_QUERY_PAGE });
    const second = await onStubClock(search);
    await expect(second.outcome).rejects.toThrow('OpenStreetMap search failed (400).');
    expect(mirrorsAsked(2)).toEqual([2, 3, 4, 1, 2]);

    const later = await onStubClock(async () => {
      vi.setSystemTime(Date.now() + 11 * 60_000);
      return search();
    });
    await expect(later.outcome).resolves.toEqual([{ label: RESTAURANTS.label, places: [] }]);
    expect(mirrorsAsked(7)).toEqual([1]);
  });
});
