import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GEOCODER_PATH, nominatimResult, sentQ, useMapStub } from '../../../tests/js/mapStub';
import { point, socrataError, useSocrataStub } from '../../../tests/js/socrataStub';
import type { SearchContext } from '../shared/types';

vi.mock('../../core/settings/config', async (original) => {
  const { onMapStub } = await import('../../../tests/js/mapStub');
  const { onSocrataStub } = await import('../../../tests/js/socrataStub');
  return onMapStub(onSocrataStub(await original<typeof import('../../core/settings/config')>()));
});

const env = useMapStub();
const socrata = useSocrataStub();

// 20:00 on 13 December in Denver.
const NOW = new Date('2026-12-14T03:00:00Z');
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const KM_PER_DEGREE = (6371 * Math.PI) / 180;
const DENVER = { lat: 39.7392, lng: -104.9903 };
const CHICAGO = { lat: 41.8781, lng: -87.6298 };
const NOLA = { lat: 29.9511, lng: -90.0715 };
const PORTLAND = { lat: 45.5152, lng: -122.6784 };
const north = (from: { lat: number; lng: number }, km: number) => ({ lat: from.lat + km / KM_PER_DEGREE, lng: from.lng });

const context = (extra: Partial<SearchContext> = {}): SearchContext => ({
  areaLabel: 'Denver, CO',
  ...DENVER,
  state: 'CO',
  radiusKm: 30,
  industries: [],
  customIndustries: [],
  ...extra,
});

async function filings(settings: Record<string, unknown> = {}) {
  await env.page.settings.saveSettings({ timezone: 'America/Denver', ...settings });
  return { ...(await import('./filings')), store: await import('../store/store') };
}

const geocodesTo = (...points: { lat: number; lng: number }[]) =>
  env.map.reply(
    GEOCODER_PATH,
    ...points.map((p) => ({ json: [nominatimResult({ lat: String(p.lat), lon: String(p.lng) })] })),
  );

const feedOf = async (id: string) => (await import('./filings')).FILING_FEEDS.find((f) => f.id === id)!;

describe('which feeds reach an area', () => {
  it.each([
    { name: 'Colorado reads only its statewide feed', at: DENVER, state: 'CO', radius: 30, feeds: ['co'] },
    { name: '20 km outside Chicago with 10 km reaches Chicago', at: north(CHICAGO, 20), state: 'IL', radius: 10, feeds: ['chicago'] },
    { name: '40 km outside Chicago with 10 km reaches nothing: no Illinois feed', at: north(CHICAGO, 40), state: 'IL', radius: 10, feeds: [] },
    { name: 'Portland with 250 km reaches Oregon and Seattle', at: PORTLAND, state: 'OR', radius: 250, feeds: ['or', 'seattle'] },
    { name: 'a state in lower case', at: { lat: 42.65, lng: -73.75 }, state: 'ny', radius: 20, feeds: ['ny'] },
    { name: 'no state', at: DENVER, state: '', radius: 30, feeds: [] },
  ])('$name', async ({ at, state, radius, feeds }) => {
    const { filingsFor } = await import('./filings');
    expect(filingsFor(at, state, radius).map((f) => f.id)).toEqual(feeds);
  });

  it('names the statewide states and the cities by their short names', async () => {
    const { filingsCoverage } = await import('./filings');
    expect(filingsCoverage()).toEqual({
      states: ['CO', 'NY', 'CT', 'OR', 'PA'],
      cities: ['Mesa, AZ', 'Chicago', 'Los Angeles', 'Seattle', 'New Orleans', 'Norfolk, VA'],
    });
  });
});

describe('queryFeed', () => {
  it.each([
    {
      name: 'a timestamp field with its extra clause, today in Denver',
      feed: 'co',
      timezone: 'America/Denver',
      where: "entityformdate between '2026-11-29T00:00:00' and '2026-12-13T23:59:59' AND principalstate='CO'",
      order: 'entityformdate DESC',
    },
    {
      name: 'eight-digit dates, today in Tokyo',
      feed: 'seattle',
      timezone: 'Asia/Tokyo',
      where: "license_start_date between '20261129' and '20261214'",
      order: 'license_start_date DESC',
    },
  ])('$name', async ({ feed, timezone, where, order }) => {
    const { queryFeed } = await filings({ timezone });
    const rows = [{ entityid: '1' }, { entityid: '2' }, { entityid: '3' }];
    socrata.stub.reply((await feedOf(feed)).dataset, { rows });
    expect(await queryFeed(await feedOf(feed), '2026-11-29', 2)).toEqual(rows.slice(0, 2));
    expect(socrata.stub.requests).toMatchObject([{ method: 'GET', where, order, limit: '2', select: null }]);
    expect(socrata.stub.requests[0]?.headers.accept).toBe('application/json');
  });

  it.each([
    { name: 'an error status', reply: { status: 400, raw: JSON.stringify(socrataError()) }, text: 'Chicago new business licenses answered 400.' },
    { name: 'an answer that is no list', reply: { raw: '{"rows": []}' }, text: "Chicago new business licenses sent an answer that couldn't be read." },
  ])('fails on $name', async ({ reply, text }) => {
    const { queryFeed } = await filings();
    const chicago = await feedOf('chicago');
    socrata.stub.reply(chicago.dataset, reply);
    await expect(queryFeed(chicago, '2026-12-01', 10)).rejects.toThrow(text);
  });
});

const coloradoRow = (id: string, name: string, city: string, extra: Record<string, unknown> = {}) => ({
  entityid: id,
  entityname: name,
  principaladdress1: '',
  principalcity: city,
  principalstate: 'CO',
  principalzipcode: '',
  entitytype: 'DLLC',
  entityformdate: '2026-12-10T00:00:00.000',
  ...extra,
});

describe('findFilings', () => {
  it('drops holding entities and repeats, places the rest by town and keeps those within the radius', async () => {
    const { findFilings, store } = await filings({ homeLat: DENVER.lat, homeLng: DENVER.lng });
    const page = `${socrata.stub.url}/d/4ykn-tg5h`;
    socrata.stub.reply('4ykn-tg5h', {
      rows: [
        coloradoRow('1', 'MILE HIGH TACOS LLC', 'DENVER', { principaladdress1: '1550 BLAKE ST', principalzipcode: '80202' }),
        coloradoRow('2', 'Front Range Holdings LLC', 'Denver'),
        coloradoRow('3', 'Lot 55021 LLC', 'Denver'),
        coloradoRow('4', 'Peak Yoga Studio, LLC', 'Boulder'),
        coloradoRow('1', 'MILE HIGH TACOS LLC', 'DENVER'),
        coloradoRow('6', 'bluebird bakery', 'denver', { entitytype: '', entityformdate: '2026-12-09T00:00:00.000' }),
        coloradoRow('7', '', 'Denver'),
        coloradoRow('8', 'Nowhere Goods LLC', ''),
      ],
    });
    // Denver (two filings) is asked first, then Boulder, 40 km out.
    geocodesTo(north(DENVER, 1), north(DENVER, 40));
    const lines: string[] = [];

    expect(await findFilings(context(), (line) => lines.push(line))).toEqual({ found: 2, added: 2 });
    expect(env.map.requests.map(sentQ)).toEqual(['Denver, CO', 'Boulder, CO']);
    expect(lines).toEqual([
      'Reading Colorado Secretary of State filings',
      'Colorado Secretary of State filings: placing towns on the map (1 of 2)',
    ]);

    const leads = await store.listLeads();
    expect(leads.map((l) => l.name).sort()).toEqual(['Mile High Tacos LLC', 'bluebird bakery']);
    const tacos = leads.find((l) => l.placeId === 'reg:co:1');
    expect(tacos).toMatchObject({
      address: '1550 Blake St, Denver, CO 80202, USA',
      mapsUrl: page,
      types: ['DLLC'],
      industry: 'New business filing',
      stage: 'new',
      tags: [{ group: 'signal', value: 'New filing', trigger: true }],
      contactName: '',
      notes: `Registered 2026-12-10 (Colorado Secretary of State filings, dllc). ${page}`,
    });
    expect(tacos?.distanceKm).toBeCloseTo(1, 1);
    expect(leads.find((l) => l.placeId === 'reg:co:6')?.notes).toBe(
      `Registered 2026-12-09 (Colorado Secretary of State filings). ${page}`,
    );
  });

  it('places by coordinates, else by town; phones and people as owners, not companies', async () => {
    const { findFilings, store } = await filings();
    const row = (key: string, at: { lat: number; lng: number } | { lat: string; lng: string }, extra: Record<string, unknown>) => ({
      businesslicensenumber: key,
      businessname: `Shop ${key}`,
      address: '',
      city: 'NEW ORLEANS',
      state: 'LA',
      zip: '70130',
      latitude: String(at.lat),
      longitude: String(at.lng),
      businessstartdate: '2026-12-09T00:00:00.000',
      ...extra,
    });
    socrata.stub.reply('hjcd-grvu', {
      rows: [
        row('A', north(NOLA, 2), {
          address: '812 MAGAZINE ST',
          suite: 'STE 2',
          ownername: 'JANE DOE',
          phonenumber: '(504) 555-0100',
          businesstype: 'RESTAURANT',
        }),
        // Baton Rouge.
        row('B', { lat: 30.4515, lng: -91.1871 }, {}),
        // No position: placed by its town.
        row('C', { lat: '0', lng: '0' }, { ownername: 'CRESCENT GROUP LLC' }),
      ],
    });
    geocodesTo(north(NOLA, 3));
    const nola = context({ areaLabel: 'New Orleans, LA', ...NOLA, state: 'LA', radiusKm: 10 });

    expect(await findFilings(nola)).toEqual({ found: 2, added: 2 });
    expect(env.map.requests.map(sentQ)).toEqual(['New Orleans, LA']);
    const leads = await store.listLeads();
    expect(leads.find((l) => l.placeId === 'reg:nola:A')).toMatchObject({
      name: 'Shop A',
      address: '812 Magazine St Ste 2, New Orleans, LA 70130, USA',
      phone: '(504) 555-0100',
      industry: 'Restaurant',
      contactName: 'Jane Doe',
      tags: [{ group: 'signal', value: 'New license', trigger: true }],
      notes: `Licensed 2026-12-09 (New Orleans business licenses). ${socrata.stub.url}/d/hjcd-grvu`,
    });
    const c = leads.find((l) => l.placeId === 'reg:nola:C');
    expect(c?.contactName).toBe('');
    expect(c?.lat).toBeCloseTo(north(NOLA, 3).lat, 5);

    // Found again, they merge: found, not added.
    socrata.stub.reply('hjcd-grvu', { rows: [row('A', north(NOLA, 2), {})] });
    expect(await findFilings(nola)).toEqual({ found: 1, added: 0 });
  });

  it.each([
    { name: 'the default maximum of 25', max: undefined, found: 25 },
    { name: 'a maximum below 5 held at 5', max: 2, found: 5 },
  ])('takes the newest filings within the radius up to $name', async ({ max, found }) => {
    const { findFilings, store } = await filings(max === undefined ? {} : { registryMaxPerSearch: max });
    const at = north(CHICAGO, 1);
    const row = (i: number, where = at) => ({
      account_number: String(i),
      legal_name: `Corner Store ${i}`,
      application_type: 'ISSUE',
      business_activity: 'Retail Sales of Perishable Foods | Sale of food',
      latitude: where.lat,
      longitude: where.lng,
      license_start_date: '2026-12-10T00:00:00.000',
    });
    // The first is outside the radius and does not count.
    const rows = [row(0, north(CHICAGO, 50)), ...Array.from({ length: 40 }, (_, i) => row(i + 1))];
    socrata.stub.reply('r5kz-chrr', { rows });

    const chicago = context({ areaLabel: 'Chicago, IL', ...CHICAGO, state: 'IL', radiusKm: 10 });
    expect(await findFilings(chicago)).toEqual({ found, added: found });
    const leads = await store.listLeads();
    expect(leads.map((l) => l.placeId).sort()).toEqual(
      Array.from({ length: found }, (_, i) => `reg:chicago:${i + 1}`).sort(),
    );
    expect(leads[0]?.industry).toBe('Retail Sales Of Perishable Foods');
    expect(env.map.requests).toEqual([]);
  });

  it('notes a feed that fails and reads the others', async () => {
    const { findFilings, store } = await filings();
    socrata.stub.reply('tckn-sxa6', { status: 503, raw: JSON.stringify(socrataError('Service unavailable', 'internal')) });
    socrata.stub.reply('wnbq-64tb', {
      rows: [
        {
          city_account_number: '601',
          business_legal_name: 'RAINY DAY COFFEE LLC',
          street_address: '400 PINE ST',
          city: 'SEATTLE',
          zip: '98101',
          naics_description: 'Coffee Shops',
          license_start_date: '20261208',
        },
      ],
    });
    geocodesTo({ lat: 47.6062, lng: -122.3321 });

    const portland = context({ areaLabel: 'Portland, OR', ...PORTLAND, state: 'OR', radiusKm: 250 });
    expect(await findFilings(portland)).toEqual({
      found: 1,
      added: 1,
      note: 'Oregon business registry: Oregon business registry answered 503.',
    });
    expect(socrata.stub.requests.map((r) => r.dataset)).toEqual(['tckn-sxa6', 'wnbq-64tb']);
    expect((await store.listLeads())[0]).toMatchObject({
      name: 'Rainy Day Coffee LLC',
      address: '400 Pine St, Seattle, WA 98101, USA',
      industry: 'Coffee Shops',
    });
  });

  it('looks back the held number of days and notes a feed with nothing new', async () => {
    const { findFilings } = await filings({ registryLookbackDays: 90 });
    expect(await findFilings(context())).toEqual({
      found: 0,
      added: 0,
      note: 'Colorado Secretary of State filings: nothing new within 19 miles in the last 60 days.',
    });
    expect(socrata.stub.requests[0]?.where).toBe(
      "entityformdate between '2026-10-14T00:00:00' and '2026-12-13T23:59:59' AND principalstate='CO'",
    );
    expect(socrata.stub.requests[0]?.limit).toBe('3000');
  });

  it.each([
    { name: 'the area', label: 'Wichita, KS', shown: 'Wichita, KS' },
    { name: 'this area when unnamed', label: '', shown: 'this area' },
  ])('says which feeds exist when none reaches $name', async ({ label, shown }) => {
    const { findFilings } = await filings();
    const kansas = context({ areaLabel: label, lat: 37.6872, lng: -97.3301, state: 'KS' });
    expect(await findFilings(kansas)).toEqual({
      found: 0,
      added: 0,
      note:
        `New business filings: no free feed covers ${shown} yet. Covered now: CO, NY, CT, OR, PA statewide, ` +
        'plus Mesa, AZ, Chicago, Los Angeles, Seattle, New Orleans, Norfolk, VA.',
    });
    expect(socrata.stub.requests).toEqual([]);
  });
});

describe('names', () => {
  it.each([
    ['Front Range Holdings LLC', true],
    ['Blue Sky Property Management', true],
    ['Pine Street Investors', true],
    ['Ventures 2 LLC', true],
    ['Acme Series B Holdings', true],
    ['Oak Hills HOA', true],
    ['Fund IV GP', true],
    ['Lot 55021 LLC', true],
    ['Company 12 LLC', true],
    ['Mile High Tacos LLC', false],
    ['Landmark Bakery', false],
    ['Trustworthy Plumbing', false],
    ['Studio 54 Dance', false],
  ])('%s is a holding entity: %s', async (name, holding) => {
    const { isHoldingName } = await import('./filings');
    expect(isHoldingName(name)).toBe(holding);
  });

  it.each([
    ['JANE DOE', false],
    ['Smith & Co.', true],
    ['ACME L.L.C.', true],
    ['Doe Family Trust', true],
    ['Corbin Lopez', false],
  ])('%s is a company: %s', async (name, company) => {
    const { isCompanyName } = await import('./filings');
    expect(isCompanyName(name)).toBe(company);
  });
});
