import { describe, expect, it, vi } from 'vitest';
import { type MapReply, PLACES_PATH, placesError, useMapStub } from '../../../tests/js/mapStub';
import { NO_PLACES_KEY_TEXT } from './places';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

const stub = useMapStub();

async function places({ key = 'AIza-test' as string | null } = {}) {
  if (key !== null) await stub.page.transport.invoke('secret_set', { key: 'google_api_key', value: key });
  return import('./places');
}

// A place of the places service (New) as the field mask asks for it.
function gPlace(id: string, { country = 'US', status = 'OPERATIONAL' } = {}) {
  return {
    id,
    displayName: { text: `Cafe ${id}`, languageCode: 'en' },
    formattedAddress: `1 Main St, Philadelphia, PA 19106, ${country === 'US' ? 'USA' : country}`,
    location: { latitude: 39.95, longitude: -75.16 },
    nationalPhoneNumber: '(215) 555-0100',
    websiteUri: `https://${id}.example.com/`,
    rating: 4.6,
    userRatingCount: 120,
    priceLevel: 'PRICE_LEVEL_MODERATE',
    types: ['cafe', 'food', 'point_of_interest', 'establishment'],
    businessStatus: status,
    googleMapsUri: `https://maps.google.com/?cid=${id}`,
    addressComponents: [
      { longText: 'Philadelphia', shortText: 'Philadelphia', types: ['locality', 'political'], languageCode: 'en' },
      { longText: country, shortText: country, types: ['country', 'political'], languageCode: 'en' },
    ],
  };
}

const page = (ids: string[], nextPageToken?: string, extra: ReturnType<typeof gPlace>[] = []): MapReply => ({
  json: { places: [...ids.map((id) => gPlace(id)), ...extra], ...(nextPageToken ? { nextPageToken } : {}) },
});
const ids = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const sentBodies = () => stub.map.requests.map((r) => JSON.parse(r.body) as Record<string, unknown>);

describe('searchPlaces', () => {
  it('reads at most three pages, each biased to the circle, and keeps open places in the US', async () => {
    const { searchPlaces } = await places();
    stub.map.reply(
      PLACES_PATH,
      page(ids('a', 18), 'token-2', [gPlace('closed', { status: 'CLOSED_PERMANENTLY' }), gPlace('ca', { country: 'CA' })]),
      page(ids('b', 20), 'token-3'),
      page(ids('c', 20), 'token-4'),
    );

    const found = await searchPlaces({ query: 'cafe', center: { lat: 39.95, lng: -75.16 }, radiusKm: 80, count: 100 });

    expect(found).toHaveLength(58);
    expect(found.map((p) => p.id)).not.toContain('closed');
    expect(found.map((p) => p.id)).not.toContain('ca');
    expect(found[0]).toEqual({ ...gPlace('a0'), source: 'google' });
    const [first, second, third] = sentBodies();
    expect(first).toEqual({
      textQuery: 'cafe',
      pageSize: 20,
      regionCode: 'US',
      locationBias: { circle: { center: { latitude: 39.95, longitude: -75.16 }, radius: 50_000 } },
    });
    expect(second).toEqual({ ...first, pageToken: 'token-2' });
    expect(third).toEqual({ ...first, pageToken: 'token-3' });
    expect(stub.map.requests[0]).toMatchObject({ method: 'POST', path: PLACES_PATH });
    expect(stub.map.requests[0]?.headers).toMatchObject({
      'content-type': 'application/json',
      'x-goog-api-key': 'AIza-test',
      'x-goog-fieldmask':
        'places.id,places.displayName,places.formattedAddress,places.location,places.websiteUri,' +
        'places.nationalPhoneNumber,places.rating,places.userRatingCount,places.priceLevel,places.types,' +
        'places.businessStatus,places.googleMapsUri,places.addressComponents,nextPageToken',
    });
  });

  it.each([
    { name: 'the wanted count is reached', replies: [page(ids('a', 20), 'token-2')], count: 5, found: 5 },
    { name: 'no next page comes back', replies: [page(ids('a', 7))], count: 20, found: 7 },
    { name: 'the service has no results (an empty answer)', replies: [{ json: {} }], count: 20, found: 0 },
  ])('stops after one page when $name', async ({ replies, count, found }) => {
    const { searchPlaces } = await places();
    stub.map.reply(PLACES_PATH, ...replies);
    const got = await searchPlaces({ query: 'cafe', center: { lat: 39.95, lng: -75.16 }, radiusKm: 12.5, count });
    expect(got).toHaveLength(found);
    expect(stub.map.requests).toHaveLength(1);
    expect(sentBodies()[0]).toMatchObject({ locationBias: { circle: { radius: 12_500 } } });
  });
});

describe('failures', () => {
  it.each([
    {
      name: "the service's own message",
      reply: {
        status: 403,
        json: placesError(403, 'Places API (New) has not been used in project 1 before or it is disabled.', 'PERMISSION_DENIED'),
      },
      text: 'Places API (New) has not been used in project 1 before or it is disabled.',
    },
    {
      name: 'the status when the answer has no message',
      reply: { status: 502, raw: '<html><body>502 Bad Gateway</body></html>' },
      text: 'Google Places error 502',
    },
    {
      name: 'that an answer it could not read came back',
      reply: { raw: '<html><body>Sign in to continue</body></html>' },
      text: "Google Places sent an answer that couldn't be read.",
    },
  ])('a refused search throws $name', async ({ reply, text }) => {
    const { searchPlaces, testPlacesKey } = await places();
    stub.map.reply(PLACES_PATH, reply, reply);
    await expect(searchPlaces({ query: 'cafe', center: { lat: 0, lng: 0 }, radiusKm: 5, count: 5 })).rejects.toThrow(text);
    await expect(testPlacesKey()).rejects.toThrow(text);
  });

  it.each([
    { name: 'no key saved', key: null },
    { name: 'an empty key', key: '' },
  ])('$name asks for one and sends nothing', async ({ key }) => {
    const { searchPlaces, testPlacesKey } = await places({ key });
    await expect(searchPlaces({ query: 'cafe', center: { lat: 0, lng: 0 }, radiusKm: 5, count: 5 })).rejects.toThrow(
      NO_PLACES_KEY_TEXT,
    );
    await expect(testPlacesKey()).rejects.toThrow(NO_PLACES_KEY_TEXT);
    expect(stub.map.requests).toEqual([]);
  });
});

describe('testPlacesKey', () => {
  it.each([
    { name: 'a named place', reply: { json: { places: [{ displayName: { text: 'La Colombe' } }] } }, text: 'Places API is working.' },
    { name: 'no places', reply: { json: {} }, text: 'Connected, but no results came back.' },
  ])('asks for one coffee place and says so for $name', async ({ reply, text }) => {
    const { testPlacesKey } = await places();
    stub.map.reply(PLACES_PATH, reply);
    expect(await testPlacesKey()).toBe(text);
    expect(sentBodies()).toEqual([{ textQuery: 'coffee in Philadelphia, PA', pageSize: 1 }]);
    expect(stub.map.requests[0]?.headers['x-goog-fieldmask']).toBe('places.displayName');
  });
});
