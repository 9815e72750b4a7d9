import { describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { useListingStub } from '../../../tests/js/listingStub';
import {
  GEOCODER_PATH,
  MIRROR_PATHS,
  OVERPASS_BAD_QUERY_PAGE,
  PLACES_PATH,
  nominatimResult,
  onStubClock,
  overpassAnswer,
  sentQuery,
  useMapServer,
} from '../../../tests/js/mapStub';
import type { MessagesBody } from '../../core/ai/claude';
import { searchInput as input } from '../../../tests/js/searchInput';
import type { SearchProgress } from './search';

// The first test loads everything a search runs on cold: seconds on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

vi.mock('../../core/settings/config', async (original) => {
  const { onStub } = await import('../../../tests/js/aiStub');
  const { onMapStub } = await import('../../../tests/js/mapStub');
  const { onListingStub } = await import('../../../tests/js/listingStub');
  return onListingStub(onMapStub(onStub(await original<object>())));
});

const stub = useAiStub();
const server = useMapServer();
useListingStub();

const HOME = { lat: 40, lng: -75 };


async function finder(settings: Record<string, unknown> = {}) {
  await stub.storeClaudeKey();
  await stub.page.settings.saveSettings({ homeLat: HOME.lat, homeLng: HOME.lng, homeLabel: 'Springfield, PA', homeState: 'PA', ...settings });
  return { ...(await import('./search')), store: await import('../store/store'), db: await stub.page.db.db() };
}

// The label of each step, in the order the steps started.
function stepLabels(progress: SearchProgress[]): string[] {
  const labels: string[] = [];
  let done = -1;
  for (const p of progress) {
    if (p.done !== done && p.current) {
      labels.push(p.current);
      done = p.done;
    }
  }
  return labels;
}

const node = (id: number, name: string, tags: Record<string, string> = {}) => ({
  type: 'node',
  id,
  lat: 40.01,
  lon: -75.01,
  tags: { name, amenity: 'restaurant', ...tags },
});

const osmRequests = () => server.map.requests.filter((r) => MIRROR_PATHS.some((p) => r.path.startsWith(p)));

describe('the plan', () => {
  it.each([
    ['categories pick industries and event kinds', { categories: ['music', 'galas', 'retail'], findEvents: true }, { industries: ['music', 'retail'], eventKinds: ['music', 'galas'], findPlaces: true, findEvents: true }],
    ['an input without categories finds places', { categories: undefined, industries: ['restaurants'] }, { industries: ['restaurants'], eventKinds: [], findPlaces: true, findEvents: false }],
    ['an older events input finds only events', { categories: undefined, mode: 'events' as const, events: { types: ['races'] } }, { industries: [], eventKinds: ['races'], findPlaces: false, findEvents: true }],
  ])('%s', async (_, extra, plan) => {
    const { searchPlan } = await import('./search');
    expect(searchPlan(input(extra))).toMatchObject(plan);
  });

  it.each([
    [{ categories: ['restaurants'], perQuery: 20 }, 3],
    [{ categories: ['restaurants'], customIndustries: ['tattoo'], perQuery: 45 }, 12],
    [{ categories: ['restaurants'], findPlaces: false }, 0],
  ])('estimates places calls for %j as %i', async (extra, calls) => {
    const { estimatePlacesCalls } = await import('./search');
    expect(estimatePlacesCalls(input(extra))).toBe(calls);
  });

  it('fills the form from the settings', async () => {
    const { searchDefaults } = await finder();
    const s = await stub.page.settings.saveSettings({ industries: ['restaurants', 'bakeries'], signals: ['few-reviews', 'opening', 'trademark'] });
    expect(searchDefaults(s)).toMatchObject({
      radiusKm: 30 / 0.621371,
      perQuery: 20,
      categories: ['restaurants'],
      signals: ['opening', 'trademark'],
      events: { types: ['festivals', 'nightlife', 'galas'], weeksAhead: 12 },
      findPlaces: true,
      findEvents: false,
    });
  });
});

describe('findLeads', () => {
  it.each([
    {
      name: 'open map data only without the places service, three industries to a step',
      settings: {},
      key: false,
      extra: { categories: ['restaurants', 'hospitality', 'venues', 'views'], customIndustries: ['tattoo'] },
      labels: [
        'Restaurants, cafes and bars, Hotels, inns and short-term rentals, Event and wedding venues (OpenStreetMap)',
        'Places that sell a view, tattoo (OpenStreetMap)',
      ],
      maps: 2,
    },
    {
      name: 'places steps after the open-map steps when the service is on and keyed',
      settings: { useGooglePlaces: true },
      key: true,
      extra: { categories: ['restaurants'], customIndustries: ['tattoo'], perQuery: 5 },
      labels: [
        'Restaurants, cafes and bars, tattoo (OpenStreetMap)',
        'restaurant (Google)',
        'cafe (Google)',
        'cocktail bar (Google)',
        'tattoo',
      ],
      maps: 5,
    },
    {
      name: 'signals in the input order, custom ones last',
      settings: {},
      key: false,
      extra: { categories: [], mapSearch: false, signals: ['jobpost', 'opening'], customSignals: ['new patio'] },
      labels: [
        'Searching the web: hiring for social media or content',
        'Searching the web: grand opening or coming soon',
        'Searching the web: new patio',
      ],
      maps: 0,
    },
    {
      name: 'no signals without finding places; keyless listings searched by Claude unless already a chosen platform',
      settings: {},
      key: false,
      extra: {
        categories: ['galas', 'races'],
        findPlaces: false,
        findEvents: true,
        signals: ['opening'],
        events: {
          sources: ['web', 'platforms', 'ticketmaster', 'seatgeek', 'runsignup', 'nps', 'calendar'],
          platforms: ['seatgeek'],
          customTypes: ['car meets'],
          calendarUrls: ['127.0.0.1:9/events'],
        },
      },
      labels: [
        'Event listings: galas and nonprofit benefits',
        'Event listings: races and sports',
        'Event listings: car meets',
        'SeatGeek listings',
        'Ticketmaster (searched by Claude, no key)',
        'RunSignup races',
        'Calendar page: 127.0.0.1:9/events',
      ],
      maps: 0,
    },
  ])('steps: $name', async ({ settings, key, extra, labels, maps }) => {
    const { findLeads } = await finder(settings);
    if (key) await stub.page.transport.invoke('secret_set', { key: 'google_api_key', value: 'g-key' });
    const progress: SearchProgress[] = [];
    const { outcome } = await onStubClock(() => findLeads(input(extra), (p) => progress.push({ ...p })));
    const result = await outcome;
    expect(stepLabels(progress)).toEqual(labels);
    expect(progress.at(-1)).toMatchObject({ done: labels.length, total: labels.length });
    expect(result.mapTotal).toBe(maps);
  });

  it.each([
    [{ findPlaces: false, findEvents: false }, 'Turn on businesses, events, or both.'],
    [{ categories: [] }, 'Pick at least one kind of client.'],
    [{ categories: [], mapSearch: false }, 'Pick at least one signal, or turn the map search back on.'],
    [
      { categories: [], findPlaces: false, findEvents: true, events: { sources: ['web'] } },
      'Pick something with events in it, and at least one place to look (or paste a calendar link).',
    ],
  ])('refuses %j: %s', async (extra, message) => {
    const { findLeads } = await finder();
    await expect(findLeads(input(extra))).rejects.toThrow(message);
    expect(await stub.page.db.db().then((d) => d.select('SELECT * FROM search_runs'))).toEqual([]);
  });

  it('needs a home or a typed area', async () => {
    const { findLeads } = await finder({ homeLat: null, homeLng: null });
    await expect(findLeads(input({ categories: ['restaurants'] }))).rejects.toThrow(
      'Set a home location in Settings, or type an area to search.',
    );
  });

  it('maps and signals stop at 150 miles, event sources take the whole radius', async () => {
    const { findLeads } = await finder();
    await onStubClock(() =>
      findLeads(
        input({
          radiusKm: 400 / 0.621371,
          categories: ['restaurants', 'galas'],
          findEvents: true,
          signals: ['opening'],
          events: { sources: ['web'] },
        }),
      ),
    ).then((r) => r.outcome);
    expect(sentQuery(osmRequests()[0] ?? server.map.requests[0]!)).toContain('around:241402,');
    const contents = stub.ai.requests.map((r) => String((r.body as MessagesBody).messages[0]?.content));
    expect(contents.filter((c) => c.includes('within about 150 miles'))).toHaveLength(1);
    expect(contents.filter((c) => c.includes('within about 400 miles'))).toHaveLength(1);
  });

  it('searches a typed area instead of home, with its state', async () => {
    const { findLeads } = await finder();
    server.map.reply(GEOCODER_PATH, {
      json: [nominatimResult({ display: 'Trenton, Mercer County, New Jersey, United States', lat: '40.2', lon: '-74.7', address: { city: 'Trenton', state: 'New Jersey', 'ISO3166-2-lvl4': 'US-NJ' } })],
    });
    stub.ai.reply('/v1/messages', { json: claudeMessage('{"results":[]}') });
    await findLeads(input({ area: ' Trenton ', categories: [], mapSearch: false, signals: ['opening'] }));
    const content = String((stub.ai.requests[0]?.body as MessagesBody).messages[0]?.content);
    expect(content).toContain('miles of Trenton, Mercer County, New Jersey (US).');
  });

  it('counts map finds, keeps filters, saves what it can and records the run', async () => {
    const { findLeads, store, db } = await finder({ useGooglePlaces: true });
    await stub.page.transport.invoke('secret_set', { key: 'google_api_key', value: 'g-key' });
    await store.suppress(store.normName('Listed Bistro'), 'name', 'Asked not to be contacted');
    await db.execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON leads WHEN NEW.name = 'Broken Cafe' BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
    );
    server.map.reply(MIRROR_PATHS[0]!, {
      json: overpassAnswer([
        node(1, 'Corner Diner'),
        node(2, 'Listed Bistro'),
        node(3, 'Broken Cafe'),
        node(4, 'Site Grill', { website: 'https://sitegrill.example' }),
      ]),
    });
    const place = (id: string, name: string, reviews: number) => ({
      id,
      displayName: { text: name },
      formattedAddress: '1 Main St, Springfield, PA 19064, USA',
      location: { latitude: 40.02, longitude: -75.02 },
      userRatingCount: reviews,
      addressComponents: [{ shortText: 'US', types: ['country'] }],
    });
    server.map.reply(PLACES_PATH, { json: { places: [place('g1', 'Busy Spot', 250), place('g2', 'New Spot', 3)] } });
    const { outcome } = await onStubClock(() =>
      findLeads(input({ categories: ['restaurants'], perQuery: 5, onlyFewReviews: true, onlyNoWebsite: true }), undefined, 'saved-1'),
    );
    const result = await outcome;
    // Site Grill has a website, Busy Spot too many reviews; the listed one is found, not added.
    expect(result).toMatchObject({ found: 4, added: 2, mapFailed: 0, mapTotal: 4 });
    expect(result.notes).toEqual(["1 place couldn't be saved: disk says no"]);
    const names = (await db.select<{ name: string; distance_km: number }>('SELECT name, distance_km FROM leads ORDER BY name')).map((r) => r.name);
    expect(names).toEqual(['Corner Diner', 'New Spot']);
    expect(await db.select('SELECT search_id, found, added FROM search_runs')).toEqual([{ search_id: 'saved-1', found: 4, added: 2 }]);
  });

  it('spaces open-map steps 1.2 s apart, and after a failure skips the rest at once', async () => {
    const { findLeads } = await finder();
    const categories = ['restaurants', 'hospitality', 'venues', 'realestate', 'retail', 'products', 'wellness', 'portraits', 'views'];
    const { outcome } = await onStubClock(() => findLeads(input({ categories })));
    await outcome;
    const at = osmRequests().map((r) => r.at);
    expect(at).toHaveLength(3);
    expect(at[1]! - at[0]!).toBeGreaterThanOrEqual(1200);
    expect(at[2]! - at[1]!).toBeGreaterThanOrEqual(1200);

    server.map.reset();
    // Every mirror, and the first again, refuses.
    for (const path of [...MIRROR_PATHS, MIRROR_PATHS[0]!]) server.map.reply(path, { status: 400, raw: OVERPASS_BAD_QUERY_PAGE });
    stub.ai.reply('/v1/messages', { json: claudeMessage('{"results":[]}') });
    const failing = await onStubClock(() => findLeads(input({ categories, signals: ['opening'] })));
    const result = await failing.outcome;
    // One step tried every mirror; the other two never asked.
    expect(osmRequests()).toHaveLength(MIRROR_PATHS.length + 1);
    expect(result).toMatchObject({ mapFailed: 3, mapTotal: 3 });
    expect(result.notes[0]).toMatch(/^The map search was skipped: /);
    expect(stub.ai.requests).toHaveLength(1);
  });

  it('names the share of map searches that failed', async () => {
    const { findLeads } = await finder({ useGooglePlaces: true });
    await stub.page.transport.invoke('secret_set', { key: 'google_api_key', value: 'g-key' });
    server.map.reply(PLACES_PATH, { status: 403, json: { error: { code: 403, message: 'API key not valid.', status: 'PERMISSION_DENIED' } } });
    const { outcome } = await onStubClock(() => findLeads(input({ categories: ['restaurants'], perQuery: 1 })));
    const result = await outcome;
    expect(result.notes[0]).toMatch(/^1 of 4 map searches didn't finish: /);
  });

  it('closes its import even when it stops part-way', async () => {
    const { findLeads, store, db } = await finder();
    server.map.reply(MIRROR_PATHS[0]!, { json: overpassAnswer([node(1, 'Corner Diner', { phone: '215-555-0101' })]) });
    let calls = 0;
    const stop = () => {
      if (++calls === 2) throw new Error('screen went away');
    };
    await expect(findLeads(input({ categories: ['restaurants'] }), stop)).rejects.toThrow('screen went away');
    // A lead written by hand since: a fresh duplicate index sees it; one kept open would not.
    await db.execute(
      "INSERT INTO leads (id, place_id, name, phone, status, created_at, updated_at) VALUES ('x', 'other', 'Corner Diner Two', '(215) 555-0199', 'new', '2026-01-01', '2026-01-01')",
    );
    const again = await store.upsertFromPlace({ id: 'p-2', displayName: { text: 'Corner Diner Two' }, nationalPhoneNumber: '215-555-0199' });
    expect(again.isNew).toBe(false);
  });
});
