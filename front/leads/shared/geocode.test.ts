import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  GEOCODER_PATH,
  type MapReply,
  closedPortUrl,
  nominatimResult,
  onStubClock,
  pointGeocoderAt,
  sentQ,
  useMapStub,
} from '../../../tests/js/mapStub';
import { KM_TO_MILES, NOT_FOUND_TEXT, distanceKm } from './geocode';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

const stub = useMapStub();

afterEach(() => {
  vi.useRealTimers();
});

async function geocoder({ fromEmail = '' } = {}) {
  await stub.page.settings.saveSettings({ fromEmail });
  return import('./geocode');
}

async function cacheRows() {
  return (await stub.page.db.db()).select('SELECT q, lat, lng FROM geocache ORDER BY q');
}

const found = (display: string, lat = '40.0', lon = '-75.0') => ({ json: [nominatimResult({ display, lat, lon })] });
const notFound: MapReply = { json: [] };
// When each geocoder request arrived, from the first.
const arrivals = () => stub.map.requests.map((r) => r.at - (stub.map.requests[0]?.at ?? 0));

describe('distance', () => {
  it('is the great-circle distance on a 6371 km sphere', () => {
    const philadelphia = { lat: 39.9526, lng: -75.1652 };
    expect(distanceKm(philadelphia, { lat: 40.7128, lng: -74.006 })).toBeCloseTo(129.6128, 3);
    expect(distanceKm(philadelphia, philadelphia)).toBe(0);
    expect(KM_TO_MILES).toBe(0.621371);
  });
});

describe('geocodePlace', () => {
  it.each([
    { name: 'without a sender address', fromEmail: '', agent: 'VISTREL/1.0 (photography lead finder)' },
    {
      name: 'with the sender address',
      fromEmail: 'me@studio.com',
      agent: 'VISTREL/1.0 (photography lead finder; me@studio.com)',
    },
  ])('asks one US result in jsonv2 with address details, $name', async ({ fromEmail, agent }) => {
    const { geocodePlace } = await geocoder();
    stub.map.reply(GEOCODER_PATH, found('Philadelphia, Philadelphia County, Pennsylvania, United States'));
    await geocodePlace({ text: 'Philadelphia, PA', fromEmail });
    const [sent] = stub.map.requests;
    const params = Object.fromEntries(new URL(sent?.path ?? '', 'http://stub').searchParams);
    expect(params).toEqual({
      format: 'jsonv2',
      addressdetails: '1',
      limit: '1',
      countrycodes: 'us',
      q: 'Philadelphia, PA',
    });
    expect(sent?.headers).toMatchObject({ 'user-agent': agent, 'accept-language': 'en' });
  });

  it("geocodeArea sends the settings' sender address", async () => {
    const { geocodeArea } = await geocoder({ fromEmail: 'studio@example.com' });
    stub.map.reply(GEOCODER_PATH, found('Camden, Camden County, New Jersey, United States'));
    expect(await geocodeArea({ text: 'Camden, NJ' })).toMatchObject({ label: 'Camden, Camden County, New Jersey' });
    expect(stub.map.requests[0]?.headers['user-agent']).toBe('VISTREL/1.0 (photography lead finder; studio@example.com)');
  });

  it.each([
    {
      name: 'a US state: the letters of its subdivision code',
      result: nominatimResult(),
      answer: { label: 'Philadelphia, Philadelphia County, Pennsylvania', lat: 39.9527237, lng: -75.1635262, state: 'PA' },
    },
    {
      name: 'no US code: the state name',
      result: nominatimResult({
        display: 'San Juan, Puerto Rico, United States',
        lat: '18.4655',
        lon: '-66.1057',
        address: { city: 'San Juan', state: 'Puerto Rico', 'ISO3166-2-lvl4': 'PR-SJ' },
      }),
      answer: { label: 'San Juan, Puerto Rico, United States', lat: 18.4655, lng: -66.1057, state: 'Puerto Rico' },
    },
    {
      name: 'neither: empty',
      result: nominatimResult({ display: ' Washington ', lat: '38.9', lon: '-77.03', address: {} }),
      answer: { label: 'Washington', lat: 38.9, lng: -77.03, state: '' },
    },
  ])('answers the label, the point and $name', async ({ result, answer }) => {
    const { geocodePlace } = await geocoder();
    stub.map.reply(GEOCODER_PATH, { json: [result] });
    expect(await geocodePlace({ text: 'x' })).toEqual(answer);
  });

  it.each([
    {
      name: 'an address not found whole is asked as town and state 1.1 s later',
      text: '12 Main St, Springfield, IL',
      replies: [notFound, found('Springfield, Sangamon County, Illinois, United States')],
      asked: ['12 Main St, Springfield, IL', 'Springfield, IL'],
      arrivals: [0, 1100],
      outcome: { label: 'Springfield, Sangamon County, Illinois' },
    },
    {
      name: 'each shorter tail in turn, then the last failure',
      text: 'Suite 4, 12 Main St, Nowhere, ZZ',
      replies: [notFound, notFound, notFound],
      asked: ['Suite 4, 12 Main St, Nowhere, ZZ', '12 Main St, Nowhere, ZZ', 'Nowhere, ZZ'],
      arrivals: [0, 1100, 2200],
      error: NOT_FOUND_TEXT,
    },
    {
      name: 'a text without commas is asked once',
      text: 'Atlantis',
      replies: [notFound],
      asked: ['Atlantis'],
      arrivals: [0],
      error: NOT_FOUND_TEXT,
    },
    {
      name: 'a server error ends the search at once',
      text: '12 Main St, Springfield, IL',
      replies: [{ status: 500, raw: '<html>Internal Server Error</html>' }],
      asked: ['12 Main St, Springfield, IL'],
      arrivals: [0],
      error: 'OpenStreetMap address search failed (500).',
    },
  ])('$name', async ({ text, replies, asked, arrivals: times, outcome, error }) => {
    const { geocodePlace } = await geocoder();
    stub.map.reply(GEOCODER_PATH, ...replies);
    const run = await onStubClock(() => geocodePlace({ text }));
    if (error) await expect(run.outcome).rejects.toThrow(error);
    else await expect(run.outcome).resolves.toMatchObject(outcome ?? {});
    expect(stub.map.requests.map(sentQ)).toEqual(asked);
    expect(arrivals()).toEqual(times);
  });
});

describe('geocodeCached', () => {
  it('asks once ever for a text, whatever its case and spaces, and remembers a place not found', async () => {
    const { geocodeCached } = await geocoder();
    stub.map.reply(GEOCODER_PATH, found('Camden, Camden County, New Jersey, United States', '39.94', '-75.11'), notFound);

    const texts = [' Camden, NJ ', 'camden, nj', 'Atlantis', 'ATLANTIS', '   '];
    const run = await onStubClock(async () => {
      const answers = [];
      for (const text of texts) answers.push(await geocodeCached({ text }));
      return answers;
    });

    expect(await run.outcome).toEqual([{ lat: 39.94, lng: -75.11 }, { lat: 39.94, lng: -75.11 }, null, null, null]);

    expect(stub.map.requests.map(sentQ)).toEqual(['Camden, NJ', 'Atlantis']);
    expect(await cacheRows()).toEqual([
      { q: 'atlantis', lat: null, lng: null },
      { q: 'camden, nj', lat: 39.94, lng: -75.11 },
    ]);
  });

  it('cachedPoints answers in one read what the cache and the failure memory say, leaving out what must be asked', async () => {
    const { cachedPoints, geocodeCached } = await geocoder();
    stub.map.reply(
      GEOCODER_PATH,
      found('Camden, Camden County, New Jersey, United States', '39.94', '-75.11'),
      notFound,
      { status: 500, raw: 'Internal Server Error' },
    );
    const asked = await onStubClock(async () => {
      for (const text of ['Camden, NJ', 'Atlantis', 'Reno, NV']) await geocodeCached({ text });
    });
    await asked.outcome;
    const requests = stub.map.requests.length;

    const texts = [' Camden, NJ ', 'CAMDEN, NJ', 'Atlantis', 'Reno, NV', 'Boise, ID', '  '];
    const points = await cachedPoints(texts);
    expect([...points]).toEqual([
      [' Camden, NJ ', { lat: 39.94, lng: -75.11 }],
      ['CAMDEN, NJ', { lat: 39.94, lng: -75.11 }],
      ['Atlantis', null],
      ['Reno, NV', null],
      ['  ', null],
    ]);
    for (const [text, point] of points) expect(await geocodeCached({ text })).toEqual(point);
    expect(stub.map.requests).toHaveLength(requests);
  });

  it.each([
    { name: 'a server error', reply: { status: 500, raw: 'Internal Server Error' } as MapReply },
    { name: 'a closed port', closed: true },
    { name: 'a time-out', reply: { hang: 'head' } as MapReply },
  ])('$name answers null and stores nothing; the text is asked again after 10 minutes', async ({ reply, closed }) => {
    const { geocodeCached } = await geocoder();
    const camden = found('Camden, Camden County, New Jersey, United States', '39.94', '-75.11');
    if (closed) pointGeocoderAt(await closedPortUrl());
    else stub.map.reply(GEOCODER_PATH, reply as MapReply);

    const first = await onStubClock(() => geocodeCached({ text: 'Camden, NJ' }));
    expect(await first.outcome).toBeNull();
    const asked = stub.map.requests.length;
    pointGeocoderAt('');
    stub.map.reply(GEOCODER_PATH, camden);
    expect(await geocodeCached({ text: 'Camden, NJ' })).toBeNull();
    expect(stub.map.requests).toHaveLength(asked);
    expect(await cacheRows()).toEqual([]);

    vi.useFakeTimers({ toFake: ['Date'], now: Date.now() + 11 * 60_000 });
    expect(await geocodeCached({ text: 'Camden, NJ' })).toEqual({ lat: 39.94, lng: -75.11 });
    expect(await cacheRows()).toEqual([{ q: 'camden, nj', lat: 39.94, lng: -75.11 }]);
  });

  it('spaces every caller 1.1 s apart, start to start, and asks a text waiting its turn from the cache', async () => {
    const { geocodeArea, geocodeCached } = await geocoder({ fromEmail: 'me@studio.com' });
    stub.map.reply(
      GEOCODER_PATH,
      found('Camden, Camden County, New Jersey, United States', '39.94', '-75.11'),
      found('Trenton, Mercer County, New Jersey, United States', '40.22', '-74.76'),
    );
    const run = await onStubClock(() =>
      Promise.all([
        geocodeArea({ text: 'Camden, NJ' }),
        geocodeCached({ text: 'Trenton, NJ' }),
        geocodeCached({ text: 'trenton, nj' }),
      ]),
    );
    expect(await run.outcome).toEqual([
      expect.objectContaining({ label: 'Camden, Camden County, New Jersey' }),
      { lat: 40.22, lng: -74.76 },
      { lat: 40.22, lng: -74.76 },
    ]);
    expect(stub.map.requests.map(sentQ)).toEqual(['Camden, NJ', 'Trenton, NJ']);
    expect(arrivals()).toEqual([0, 1100]);
    expect(stub.map.requests.map((r) => r.headers['user-agent'])).toEqual([
      'VISTREL/1.0 (photography lead finder; me@studio.com)',
      'VISTREL/1.0 (photography lead finder; me@studio.com)',
    ]);
  });
});
