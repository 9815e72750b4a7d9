// The one way a search becomes leads: the area, then an ordered list of steps (map searches,
// event sources, web signals and filings) run one after another, every place handed to the lead
// store, and one search_runs row.

import { sleep } from '../../core/lib/async';
import { LEAD_CATEGORIES, NICHES, SIGNALS, industry as industryOf } from '../../core/settings/catalogs';
import { db, now, uid } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { hasSecret } from '../../core/settings/secrets';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { withHttpScheme } from '../../core/lib/values';
import { plural } from '../../core/lib/words';
import { readCalendar } from '../events';
import { EVENT_DEFAULTS, EVENT_PLATFORMS, EVENT_TYPES, type EventContext, type EventOptions, searchEventKind, searchPlatform } from '../events';
import { findFilings } from './filings';
import { KM_TO_MILES, type Point, distanceKm, geocodeArea } from '../shared/geocode';
import {
  searchEventbrite,
  searchGoogleEvents,
  searchParkEvents,
  searchRunSignup,
  searchSeatGeek,
  searchTicketmaster,
  searchVenueCalendars,
} from './listings';
import { type OsmEntry, searchOsm } from './osm';
import { searchPermits } from './permits';
import { searchPlaces } from './places';
import { insertSearchRun } from './searchDb';
import { runSignal } from './signals';
import { type Place, beginImport, endImport, upsertFromPlace } from '../store';
import { runTrademarks } from './trademarks';
import type { DiscoveryResult, SearchContext } from '../shared/types';

// The Find form's state and a saved search's query.
export interface SearchInput {
  area: string;
  radiusKm: number;
  perQuery: number;
  mapSearch: boolean;
  onlyFewReviews: boolean;
  onlyNoWebsite: boolean;
  industries: string[];
  customIndustries: string[];
  signals: string[];
  customSignals: string[];
  events: Partial<EventOptions>;
  categories?: string[];
  genres?: string[];
  findPlaces?: boolean;
  findEvents?: boolean;
  // Inputs saved before categories existed.
  mode?: 'events' | 'places';
}

export interface SearchPlan {
  industries: string[];
  eventKinds: string[];
  findPlaces: boolean;
  findEvents: boolean;
}

export interface SearchProgress {
  done: number;
  total: number;
  found: number;
  added: number;
  // The running step's label, or a line it reports.
  current: string;
}

export interface SearchResult {
  added: number;
  found: number;
  notes: string[];
  mapFailed: number;
  mapTotal: number;
}

// Map and signal searches look no further than this; event sources take the whole radius.
export const MAX_MAP_RADIUS_KM = 150 / KM_TO_MILES;
// Between open-map queries, so the public query service isn't pressed.
const OSM_SPACING_MS = 1200;
// Open-map industries asked in one query.
const OSM_GROUP = 3;
// The places service answers 20 a page.
const PLACES_PAGE = 20;
// A places-service result with this many reviews or more isn't "few".
const FEW_REVIEWS = 10;

const SIGNAL_IDS = new Set(SIGNALS.filter((s) => s.kind !== 'map').map((s) => s.id as string));
const CATEGORY_IDS = new Set(LEAD_CATEGORIES.map((c) => c.id as string));

// The Find form as it opens: the user's own choices from the settings.
export function searchDefaults(s: Settings): SearchInput {
  const industries = [...(s.industries ?? [])];
  return {
    area: '',
    radiusKm: 30 / KM_TO_MILES,
    perQuery: 20,
    mapSearch: true,
    onlyFewReviews: false,
    onlyNoWebsite: false,
    industries,
    customIndustries: [...(s.customIndustries ?? [])],
    signals: (s.signals ?? []).filter((id) => SIGNAL_IDS.has(id)),
    customSignals: [...(s.customSignals ?? [])],
    events: { ...EVENT_DEFAULTS },
    categories: industries.filter((id) => CATEGORY_IDS.has(id)),
    genres: [],
    findPlaces: true,
    findEvents: false,
  };
}

export function searchPlan(input: SearchInput): SearchPlan {
  if (input.categories) {
    const chosen = input.categories.flatMap((id) => LEAD_CATEGORIES.find((c) => c.id === id) ?? []);
    return {
      industries: chosen.flatMap((c) => ('industry' in c && c.industry ? [c.industry as string] : [])),
      eventKinds: chosen.flatMap((c) => ('event' in c && c.event ? [c.event as string] : [])),
      findPlaces: input.findPlaces ?? true,
      findEvents: input.findEvents ?? false,
    };
  }
  if (input.mode === 'events') {
    return { industries: [], eventKinds: [...(input.events?.types ?? [])], findPlaces: false, findEvents: true };
  }
  return { industries: [...(input.industries ?? [])], eventKinds: [], findPlaces: true, findEvents: false };
}

export function estimatePlacesCalls(input: SearchInput): number {
  const plan = searchPlan(input);
  if (!plan.findPlaces) return 0;
  const queries = plan.industries.reduce((n, id) => n + (industryOf(id)?.queries.length ?? 0), 0);
  return (input.customIndustries.length + queries) * Math.ceil(input.perQuery / PLACES_PAGE);
}

// ---- steps ----

interface MapStep {
  label: string;
  osm: boolean;
  // Each place with the industry it was searched for.
  run(): Promise<{ place: Place; industry: string }[]>;
}

interface OtherStep {
  label: string;
  run(progress: (line: string) => void): Promise<DiscoveryResult>;
}

interface Area {
  label: string;
  point: Point;
  state: string;
}

async function startPoint(input: SearchInput, s: Settings): Promise<Area> {
  const typed = (input.area ?? '').trim();
  if (typed) {
    const a = await geocodeArea({ text: typed });
    return { label: a.label, point: { lat: a.lat, lng: a.lng }, state: a.state };
  }
  if (s.homeLat != null && s.homeLng != null) {
    return { label: s.homeLabel || 'home', point: { lat: s.homeLat, lng: s.homeLng }, state: s.homeState ?? '' };
  }
  throw new Error('Set a home location in Settings, or type an area to search.');
}

function mapSteps(input: SearchInput, plan: SearchPlan, area: Area, radiusKm: number, s: Settings, places: boolean): MapStep[] {
  const custom = input.customIndustries.map((t) => t.trim()).filter(Boolean);
  const known = plan.industries.flatMap((id) => industryOf(id) ?? []);
  const entries: OsmEntry[] = [
    ...known.map((i) => ({ label: i.label, industry: i.id })),
    ...custom.map((text) => ({ label: text, keyword: text })),
  ];
  const steps: MapStep[] = [];
  for (let i = 0; i < entries.length; i += OSM_GROUP) {
    const group = entries.slice(i, i + OSM_GROUP);
    steps.push({
      label: `${group.map((e) => e.label).join(', ')} (OpenStreetMap)`,
      osm: true,
      run: async () => {
        const found = await searchOsm({
          entries: group,
          center: area.point,
          radiusKm,
          count: input.perQuery,
          state: area.state,
          fromEmail: s.fromEmail,
        });
        return found.flatMap((f) => {
          const entry = group.find((e) => e.label === f.label);
          const industry = entry?.industry ?? entry?.keyword ?? '';
          return f.places.map((place) => ({ place, industry }));
        });
      },
    });
  }
  if (!places) return steps;
  const placesStep = (query: string, label: string, industry: string): MapStep => ({
    label,
    osm: false,
    run: async () =>
      (await searchPlaces({ query: `${query} near ${area.label}`, center: area.point, radiusKm, count: input.perQuery })).map(
        (place) => ({ place, industry }),
      ),
  });
  for (const i of known) for (const q of i.queries) steps.push(placesStep(q, `${q} (Google)`, i.id));
  for (const text of custom) steps.push(placesStep(text, text, text));
  return steps;
}

async function eventSteps(
  input: SearchInput,
  plan: SearchPlan,
  area: Area,
  s: Settings,
  onNewLead?: (leadId: string) => void,
): Promise<OtherStep[]> {
  const opts: EventOptions = { ...EVENT_DEFAULTS, ...input.events, types: plan.eventKinds };
  const focus = (input.genres ?? []).flatMap((id) => NICHES.find((n) => n.id === id)?.focus ?? []).join(', ');
  const ctx: EventContext = {
    areaLabel: area.label,
    lat: area.point.lat,
    lng: area.point.lng,
    state: area.state,
    radiusKm: input.radiusKm,
    max: s.eventMaxPerSearch,
    focus,
    onNewLead,
  };
  const weeks = opts.weeksAhead;
  const kinds = opts.types;
  const customKinds = opts.customTypes.map((t) => t.trim()).filter(Boolean);
  const on = (source: string) => opts.sources.includes(source);
  const chosenPlatforms = on('platforms') ? opts.platforms : [];
  const steps: OtherStep[] = [];
  const add = (label: string, run: OtherStep['run']) => steps.push({ label, run });

  if (on('web')) {
    for (const kind of kinds) {
      const type = EVENT_TYPES.find((t) => t.id === kind);
      add(`Event listings: ${(type?.label ?? kind).toLowerCase()}`, () => searchEventKind(kind, false, ctx, weeks));
    }
    for (const text of customKinds) add(`Event listings: ${text}`, () => searchEventKind(text, true, ctx, weeks));
  }
  for (const id of chosenPlatforms) {
    const platform = EVENT_PLATFORMS.find((p) => p.id === id);
    if (platform) add(`${platform.label} listings`, () => searchPlatform(id, kinds, customKinds, ctx, weeks));
  }
  if (on('eventbrite')) add('Eventbrite listings', (progress) => searchEventbrite(kinds, ctx, weeks, progress));
  if (on('venues')) add('Venue calendars', (progress) => searchVenueCalendars(kinds, ctx, weeks, progress));

  // A keyed listing service, else one AI search of its site unless that site is already searched.
  const keyed = async (key: string, label: string, platformId: string, search: () => Promise<DiscoveryResult>) => {
    if (await hasSecret(key)) return add(label, search);
    const platform = EVENT_PLATFORMS.find((p) => p.id === platformId);
    if (platform && !chosenPlatforms.includes(platformId)) {
      add(`${platform.label} (searched by Claude, no key)`, () => searchPlatform(platformId, kinds, customKinds, ctx, weeks));
    }
  };
  if (on('ticketmaster')) {
    await keyed('ticketmaster_api_key', 'Ticketmaster listings', 'ticketmaster', () => searchTicketmaster(kinds, ctx, weeks));
  }
  if (on('seatgeek')) await keyed('seatgeek_client_id', 'SeatGeek listings', 'seatgeek', () => searchSeatGeek(kinds, ctx, weeks));
  if (on('google')) await keyed('serpapi_api_key', 'Google Events', 'google', () => searchGoogleEvents(kinds, ctx, weeks));
  if (on('runsignup') && kinds.some((k) => k === 'races' || k === 'outdoor')) {
    add('RunSignup races', () => searchRunSignup(ctx, weeks));
  }
  if (on('nps') && kinds.some((k) => k === 'outdoor' || k === 'festivals')) {
    add('National Park Service events', () => searchParkEvents(ctx, weeks));
  }
  if (on('permits')) add('City event permits', () => searchPermits(ctx, weeks));
  if (on('calendar')) {
    for (const link of opts.calendarUrls.map((l) => l.trim()).filter(Boolean)) {
      add(`Calendar page: ${link}`, () => readCalendar(withHttpScheme(link), ctx, weeks));
    }
  }
  return steps;
}

function signalSteps(input: SearchInput, ctx: SearchContext, s: Settings): OtherStep[] {
  const steps: OtherStep[] = [];
  for (const id of input.signals) {
    const signal = SIGNALS.find((x) => x.id === id);
    if (signal?.kind === 'web') {
      steps.push({
        label: `Searching the web: ${signal.label.toLowerCase()}`,
        run: () => runSignal(id, ctx, s.signalMaxPerSearch),
      });
    } else if (id === 'trademark') {
      steps.push({ label: 'USPTO trademark filings', run: (progress) => runTrademarks(ctx, progress) });
    } else if (id === 'registration') {
      steps.push({ label: 'New business filings and licenses', run: (progress) => findFilings(ctx, progress) });
    }
  }
  for (const text of input.customSignals.map((t) => t.trim()).filter(Boolean)) {
    steps.push({ label: `Searching the web: ${text}`, run: () => runSignal(text, ctx, s.signalMaxPerSearch) });
  }
  return steps;
}

// Whether a map find is kept under the form's filters.
function kept(input: SearchInput, place: Place): boolean {
  if (input.onlyFewReviews && place.source === 'google' && (place.userRatingCount ?? 0) >= FEW_REVIEWS) return false;
  if (input.onlyNoWebsite && place.websiteUri) return false;
  return true;
}

function positionOf(place: Place): Point | null {
  const l = place.location;
  return l && Number.isFinite(l.latitude) && Number.isFinite(l.longitude) ? { lat: l.latitude, lng: l.longitude } : null;
}

// `onNewLead` hears the id of each lead this run makes, and of no other.
export async function findLeads(
  input: SearchInput,
  onProgress: (p: SearchProgress) => void = () => {},
  searchId: string | null = null,
  onNewLead?: (leadId: string) => void,
): Promise<SearchResult> {
  const s = await loadSettings();
  const plan = searchPlan(input);
  const area = await startPoint(input, s);
  const home = s.homeLat != null && s.homeLng != null ? { lat: s.homeLat, lng: s.homeLng } : null;
  const placesAllowed = !!s.useGooglePlaces && (await hasSecret('google_api_key'));
  const radiusKm = Math.min(input.radiusKm, MAX_MAP_RADIUS_KM);

  const maps = input.mapSearch && plan.findPlaces ? mapSteps(input, plan, area, radiusKm, s, placesAllowed) : [];
  const ctx: SearchContext = {
    areaLabel: area.label,
    lat: area.point.lat,
    lng: area.point.lng,
    state: area.state || (s.homeState ?? ''),
    radiusKm,
    industries: plan.industries,
    customIndustries: input.customIndustries.map((t) => t.trim()).filter(Boolean),
    onNewLead,
  };
  const others: OtherStep[] = [];
  if (plan.findEvents) {
    others.push(...(await eventSteps(input, plan, { ...area, state: ctx.state }, s, onNewLead)));
    if (!others.length && !plan.findPlaces) {
      throw new Error('Pick something with events in it, and at least one place to look (or paste a calendar link).');
    }
  }
  if (plan.findPlaces) others.push(...signalSteps(input, ctx, s));

  if (!plan.findPlaces && !plan.findEvents) throw new Error('Turn on businesses, events, or both.');
  if (plan.findPlaces && input.mapSearch && !maps.length && !others.length) throw new Error('Pick at least one kind of client.');
  if (plan.findPlaces && !input.mapSearch && !others.length) {
    throw new Error('Pick at least one signal, or turn the map search back on.');
  }

  const total = maps.length + others.length;
  let done = 0;
  let found = 0;
  let added = 0;
  const report = (current: string) => onProgress({ done, total, found, added, current });
  const notes: string[] = [];
  let mapFailed = 0;
  let lastMapError = '';
  let osmDown = false;
  let unsaved = 0;
  let firstUnsaved = '';

  const save = async (finds: readonly { place: Place; industry: string }[]) => {
    for (const { place, industry } of finds) {
      if (!kept(input, place)) continue;
      found++;
      const at = positionOf(place);
      const distance = at && home ? distanceKm(home, at) : null;
      try {
        const { isNew } = await upsertFromPlace(place, { industry, distanceKm: distance, onNewLead });
        if (isNew) added++;
      } catch (e) {
        unsaved++;
        firstUnsaved ||= errorText(e);
      }
    }
  };
  let saving: Promise<void> = Promise.resolve();

  beginImport();
  try {
    for (const [i, step] of maps.entries()) {
      report(step.label);
      let finds: { place: Place; industry: string }[] | null = null;
      if (step.osm && osmDown) {
        mapFailed++;
      } else {
        try {
          finds = await step.run();
        } catch (e) {
          mapFailed++;
          lastMapError = errorText(e);
          if (step.osm) osmDown = true;
        }
      }
      // A step's places are saved while the next step's request is out; one save at a time,
      // in step order.
      await saving;
      saving = save(finds ?? []);
      done++;
      if (step.osm && finds && i < maps.length - 1) await sleep(OSM_SPACING_MS);
    }
    await saving;
    for (const step of others) {
      report(step.label);
      try {
        const r = await step.run((line) => report(line));
        found += r.found;
        added += r.added;
        if (r.note) notes.push(r.note);
      } catch (e) {
        notes.push(`${step.label}: ${errorText(e)}`);
      }
      done++;
    }
  } finally {
    // A save still running when the search stops part-way finishes inside the import.
    await saving;
    endImport();
  }
  report('');

  const lead: string[] = [];
  if (mapFailed) {
    lead.push(
      mapFailed === maps.length
        ? `The map search was skipped: ${lastMapError}`
        : `${mapFailed} of ${maps.length} map searches didn't finish: ${lastMapError}`,
    );
  }
  if (unsaved) lead.push(`${plural(unsaved, 'place')} couldn't be saved: ${firstUnsaved}`);
  const result: SearchResult = { added, found, notes: [...lead, ...notes], mapFailed, mapTotal: maps.length };

  await insertSearchRun(await db(), { id: uid(), search_id: searchId, at: now(), found, added });
  return result;
}

