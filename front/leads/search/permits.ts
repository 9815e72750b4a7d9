// City event permits: the events named in special event, street and park permits. New York City
// publishes its permits as open data, read directly; elsewhere an AI web search looks for them.

import { claudeWhy } from '../../core/ai/claude';
import { OPEN_DATA_HOSTS } from '../../core/settings/config';
import { errorText } from '../../core/lib/errors';
import { trimmedText as text } from '../../core/lib/values';
import {
  type AiEventResult,
  type EventContext,
  type EventWindow,
  type FoundEvent,
  aiEventSearch,
  eventWindow,
  foundFromAi,
  saveEvents,
} from '../events';
import { type Point, distanceKm } from '../shared/geocode';
import { type SoqlRow, datasetPage, floatingTimeIn, readRows, soqlBetween, soqlFloating, soqlIn, soqlQuery } from '../shared/socrata';
import { normName } from '../store';
import type { DiscoveryResult } from '../shared/types';

const SOURCE = 'permits';

// ---- New York City ----

const NYC: Point = { lat: 40.7128, lng: -74.006 };
const NYC_REACH_KM = 60;
const NYC_ZONE = 'America/New_York';
const NYC_DATASET = 'tvpp-9vvx';
const NYC_LIMIT = 2000;
const NYC_CONNECT_MS = 15_000;
const NYC_TIMEOUT_MS = 45_000;

// The permit types read, and the kind of event each stands for.
const NYC_EVENT_KINDS: Readonly<Record<string, string>> = {
  'Street Festival': 'festivals',
  'Single Block Festival': 'festivals',
  'BID Multi-Block': 'festivals',
  'Street Event': 'festivals',
  Parade: 'festivals',
  'Athletic Race / Tour': 'races',
  'Special Event': 'outdoor',
  'Plaza Event': 'outdoor',
  'Plaza Partner Event': 'outdoor',
  'Open Street Partner Event': 'outdoor',
};

const BOROUGH_CENTRES: Readonly<Record<string, Point>> = {
  manhattan: { lat: 40.7831, lng: -73.9712 },
  brooklyn: { lat: 40.6782, lng: -73.9442 },
  queens: { lat: 40.7282, lng: -73.7949 },
  bronx: { lat: 40.8448, lng: -73.8648 },
  'staten island': { lat: 40.5795, lng: -74.1502 },
};


// The window's ends as New York wall-clock times: the dataset's timestamps are New York's own.
function nycPermitsUrl(window: EventWindow): string {
  const from = floatingTimeIn(window.from, NYC_ZONE);
  const to = floatingTimeIn(window.to, NYC_ZONE);
  return soqlQuery({
    host: OPEN_DATA_HOSTS.nyc ?? '',
    dataset: NYC_DATASET,
    where: [soqlIn('event_type', Object.keys(NYC_EVENT_KINDS)), soqlBetween('start_date_time', soqlFloating(from), soqlFloating(to))],
    order: { field: 'start_date_time' },
    limit: NYC_LIMIT,
  });
}

function permitEvent(row: SoqlRow, page: string): FoundEvent {
  const type = text(row.event_type);
  const location = text(row.event_location);
  const borough = text(row.event_borough);
  const at = BOROUGH_CENTRES[borough.toLowerCase()] ?? NYC;
  return {
    name: text(row.event_name),
    start: text(row.start_date_time).slice(0, 16),
    end: text(row.end_date_time).slice(0, 16) || null,
    venue: (location.split(':')[0] ?? '').trim(),
    city: borough ? `${borough}, New York` : 'New York',
    state: 'NY',
    lat: at.lat,
    lng: at.lng,
    url: page,
    evidence: `${type} permit (${text(row.event_agency) || 'city'})${location ? ` at ${location}` : ''}.`,
  };
}

async function nycPermits(ctx: EventContext, window: EventWindow): Promise<DiscoveryResult> {
  let rows: SoqlRow[];
  try {
    rows = await readRows(nycPermitsUrl(window), {
      connectTimeoutMs: NYC_CONNECT_MS,
      timeoutMs: NYC_TIMEOUT_MS,
      failed: (status) => `the city's data service answered ${status}.`,
      unreadable: "the city's data service sent an answer that couldn't be read.",
    });
  } catch (e) {
    return { found: 0, added: 0, note: `NYC permits: ${errorText(e)}` };
  }
  const page = datasetPage(OPEN_DATA_HOSTS.nyc ?? '', NYC_DATASET);
  const seen = new Set<string>();
  const kinds = new Map<FoundEvent, string>();
  for (const row of rows) {
    const key = normName(text(row.event_name));
    if (!key || seen.has(key)) continue;
    seen.add(key);
    kinds.set(permitEvent(row, page), NYC_EVENT_KINDS[text(row.event_type)] ?? 'outdoor');
  }
  return saveEvents([...kinds.keys()], (e) => kinds.get(e) ?? 'outdoor', SOURCE, ctx, window);
}

// ---- elsewhere ----

const PERMITS_WHAT = 'events named in approved or pending special event permits, street closure permits and park event permits';
const PERMITS_WHERE =
  'city special event permit lists and calendars, city council and parks board agendas, police street-closure notices, local news';

async function permitsByWebSearch(ctx: EventContext, window: EventWindow): Promise<DiscoveryResult> {
  let results: AiEventResult[];
  try {
    results = await aiEventSearch({ what: PERMITS_WHAT, where: PERMITS_WHERE, ctx, window, kind: 'events:permits' });
  } catch (e) {
    return { found: 0, added: 0, note: `Event permits: ${claudeWhy(e)}` };
  }
  const events = results.flatMap((r) => foundFromAi(r) ?? []);
  return saveEvents(events, () => 'festivals', SOURCE, ctx, window);
}

export async function searchPermits(ctx: EventContext, weeks: number): Promise<DiscoveryResult> {
  const window = eventWindow(weeks);
  return distanceKm({ lat: ctx.lat, lng: ctx.lng }, NYC) <= NYC_REACH_KM
    ? nycPermits(ctx, window)
    : permitsByWebSearch(ctx, window);
}
