// Event listing services read directly: Ticketmaster, SeatGeek, RunSignup, the National Park
// Service, Google Events through SerpApi, Eventbrite's city pages and the calendars of venues on
// the map. Each answers a DiscoveryResult with a note instead of throwing.
//
// Keys travel in query strings, so no request URL ever goes into a note, and any text a service
// sends back has the key taken out before it is shown.

import { fetch } from '../../../framework/js/http';
import { runPool } from '../../core/lib/async';
import {
  EVENTBRITE_BASE,
  NPS_API_BASE,
  NPS_DEMO_KEY,
  NPS_EVENT_BASE,
  RUNSIGNUP_API_BASE,
  SEATGEEK_API_BASE,
  SERPAPI_BASE,
  TICKETMASTER_API_BASE,
  TICKETMASTER_EVENT_BASE,
} from '../../core/settings/config';
import { errorText } from '../../core/lib/errors';
import { getSecret } from '../../core/settings/secrets';
import { loadSettings } from '../../core/settings/settings';
import { charsText, numberOf as num, recordOf, textOrNumber as str } from '../../core/lib/values';
import { type CalendarPage, cleanText, eventDate, placeOfPoint, readCalendarPage } from '../events';
import { PAGE_MAX_BYTES } from '../shared/webPage';
import {
  EVENT_TYPES,
  type EventContext,
  type EventWindow,
  type FoundEvent,
  classifyEventType,
  eventWindow,
  localDate,
  outsideUrl,
  saveEvents,
  wallClock,
} from '../events';
import { KM_TO_MILES } from '../shared/geocode';
import { type OsmEntry, type OsmFilter, type OsmFound, searchOsm } from './osm';
import { normName } from '../store';
import type { DiscoveryResult } from '../shared/types';

// ---- shared ----

const CONNECT_MS = 15_000;
const TIMEOUT_MS = 30_000;
const EVIDENCE_CHARS = 160;

type Json = Record<string, unknown>;

const obj = (v: unknown): Json => recordOf(v) ?? {};
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const pad = (n: number) => String(n).padStart(2, '0');


const radiusMiles = (ctx: EventContext) => ctx.radiusKm * KM_TO_MILES;

const NONE: DiscoveryResult = { found: 0, added: 0 };

function add(total: DiscoveryResult, more: DiscoveryResult): DiscoveryResult {
  return { found: total.found + more.found, added: total.added + more.added };
}

function withNotes(total: DiscoveryResult, notes: readonly string[]): DiscoveryResult {
  const note = notes.filter(Boolean).join(' ');
  return note ? { ...total, note } : { found: total.found, added: total.added };
}

// A service's own words with the key taken out, in case it echoes the request.
function scrub(text: string, key: string): string {
  return key ? text.split(key).join('…') : text;
}

// The keyring's entry, trimmed; '' when missing or when the keyring fails.
async function keyOf(name: string): Promise<string> {
  try {
    return (await getSecret(name))?.trim() ?? '';
  } catch {
    return '';
  }
}

interface Answer {
  status: number;
  // null when the body is not JSON.
  json: unknown;
}

// GET of one of our configured services (so not limited to public addresses); throws the
// transport's own text, which never holds the URL.
async function askService(url: string): Promise<Answer> {
  const res = await fetch(url, {
    headers: { Accept: 'application/json' },
    connectTimeout: CONNECT_MS,
    timeout: TIMEOUT_MS,
    maxBytes: PAGE_MAX_BYTES,
  });
  const text = await res.text();
  try {
    return { status: res.status, json: JSON.parse(text) };
  } catch {
    return { status: res.status, json: null };
  }
}

// Keeps the first event of each normalised name across every search of a source.
function firstOfName(seen: Set<string>, name: string): boolean {
  const key = normName(name);
  if (!key || seen.has(key)) return false;
  seen.add(key);
  return true;
}

const kindLabel = (id: string) => EVENT_TYPES.find((t) => t.id === id)?.label ?? id;
const isKnownKind = (kind: string) => EVENT_TYPES.some((t) => t.id === kind);
const classify = (e: FoundEvent) => classifyEventType(`${e.name} ${e.evidence ?? ''}`);

// ---- Ticketmaster ----

const BIG_PROMOTERS =
  /\b(?:live nation|aeg|ticketmaster|msg entertainment|nfl|nba|mlb|nhl|mls|ncaa|wwe|ufc|feld|disney)\b/i;

// ISO without milliseconds, in UTC.
const isoSeconds = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');

function ticketmasterEvent(e: Json): FoundEvent {
  const dates = obj(e.dates);
  const start = obj(dates.start);
  const day = str(start.localDate);
  const time = str(start.localTime).slice(0, 5);
  const venue = obj(list(obj(e._embedded).venues)[0]);
  const where = obj(venue.location);
  const lat = num(where.latitude);
  const lng = num(where.longitude);
  const promoter = str(obj(e.promoter).name);
  const classification = obj(list(e.classifications)[0]);
  const evidence = [obj(classification.segment).name, obj(classification.genre).name]
    .map(str)
    .filter((n) => n && n !== 'Undefined')
    .join(', ');
  const id = str(e.id);
  return {
    name: str(e.name),
    start: day && /^\d{2}:\d{2}$/.test(time) ? `${day}T${time}` : day,
    end: str(obj(dates.end).localDate) || null,
    venue: str(venue.name),
    address: str(obj(venue.address).line1),
    city: str(obj(venue.city).name),
    state: str(obj(venue.state).stateCode),
    lat: lat !== null && lng !== null ? lat : null,
    lng: lat !== null && lng !== null ? lng : null,
    organizer: promoter || str(venue.name),
    url: outsideUrl(e.url) || (id ? `${TICKETMASTER_EVENT_BASE}${encodeURIComponent(id)}` : ''),
    evidence,
  };
}

export async function searchTicketmaster(kinds: readonly string[], ctx: EventContext, weeks: number): Promise<DiscoveryResult> {
  const key = await keyOf('ticketmaster_api_key');
  if (!key) return { ...NONE, note: 'Ticketmaster: add a free key in Settings → Integrations.' };
  // The classified kinds first, then festivals by keyword.
  const chosen = EVENT_TYPES.filter((t) => t.ticket && kinds.includes(t.id));
  const searches = [...chosen.filter((t) => t.ticket?.classification), ...chosen.filter((t) => !t.ticket?.classification)];
  if (!searches.length) return { ...NONE, note: 'Ticketmaster: pick concerts, raves and club nights, races, or festivals to use it.' };

  const window = eventWindow(weeks);
  const { skipBigPromoters } = await loadSettings();
  const seen = new Set<string>();
  const notes: string[] = [];
  let total = NONE;
  for (const kind of searches) {
    const params = new URLSearchParams({
      apikey: key,
      latlong: `${ctx.lat},${ctx.lng}`,
      radius: String(Math.max(1, Math.round(radiusMiles(ctx)))),
      unit: 'miles',
      startDateTime: isoSeconds(window.from),
      endDateTime: isoSeconds(window.to),
      countryCode: 'US',
      size: String(Math.min(100, 3 * ctx.max)),
      sort: 'date,asc',
    });
    if (kind.ticket?.classification) params.set('classificationName', kind.ticket.classification);
    else if (kind.ticket?.keyword) params.set('keyword', kind.ticket.keyword);
    let answer: Answer;
    try {
      answer = await askService(`${TICKETMASTER_API_BASE}/events.json?${params}`);
    } catch (e) {
      notes.push(`Ticketmaster: ${scrub(errorText(e), key)}`);
      continue;
    }
    if (answer.status === 401) {
      notes.push('Ticketmaster rejected the key. Check it in Settings → Integrations.');
      break;
    }
    if (answer.status !== 200) {
      notes.push(`Ticketmaster answered ${answer.status} for ${kind.label.toLowerCase()}.`);
      continue;
    }
    const events = list(obj(obj(answer.json)._embedded).events)
      .map(obj)
      .filter((e) => !(skipBigPromoters && BIG_PROMOTERS.test(str(obj(e.promoter).name))))
      .map(ticketmasterEvent)
      .filter((e) => firstOfName(seen, e.name));
    total = add(total, await saveEvents(events, () => kind.id, 'ticketmaster', ctx, window));
  }
  return withNotes(total, notes);
}

// ---- SeatGeek ----

const SEATGEEK_TAXONOMIES: readonly [string, string][] = [
  ['music', 'concert'],
  ['festivals', 'music_festival'],
  ['nightlife', 'concert'],
];
const MAX_CAPACITY = 6000;

const utcSeconds = (d: Date) => d.toISOString().slice(0, 19);

function seatgeekEvent(e: Json, taxonomy: string): FoundEvent {
  const venue = obj(e.venue);
  const where = obj(venue.location);
  return {
    name: str(e.title),
    start: eventDate(str(e.datetime_local)),
    venue: str(venue.name),
    address: str(venue.address),
    city: str(venue.city),
    state: str(venue.state),
    lat: num(where.lat),
    lng: num(where.lon),
    organizer: str(venue.name),
    url: outsideUrl(e.url),
    evidence: `${taxonomy.replace(/_/g, ' ')} on SeatGeek.`,
  };
}

export async function searchSeatGeek(kinds: readonly string[], ctx: EventContext, weeks: number): Promise<DiscoveryResult> {
  const id = await keyOf('seatgeek_client_id');
  if (!id) return { ...NONE, note: 'SeatGeek: add a client ID in Settings → Integrations.' };
  const searches = SEATGEEK_TAXONOMIES.filter(([kind]) => kinds.includes(kind));
  if (!searches.length) {
    return { ...NONE, note: 'SeatGeek covers concerts and music festivals; pick music, nightlife or festivals to use it.' };
  }

  const window = eventWindow(weeks);
  const seen = new Set<string>();
  const notes: string[] = [];
  let total = NONE;
  for (const [kind, taxonomy] of searches) {
    const params = new URLSearchParams({
      client_id: id,
      lat: String(ctx.lat),
      lon: String(ctx.lng),
      range: `${Math.max(1, Math.round(radiusMiles(ctx)))}mi`,
      'datetime_utc.gte': utcSeconds(window.from),
      'datetime_utc.lte': utcSeconds(window.to),
      'taxonomies.name': taxonomy,
      per_page: String(Math.min(100, 3 * ctx.max)),
      sort: 'datetime_utc.asc',
    });
    let answer: Answer;
    try {
      answer = await askService(`${SEATGEEK_API_BASE}/events?${params}`);
    } catch (e) {
      notes.push(`SeatGeek: ${scrub(errorText(e), id)}`);
      continue;
    }
    if (answer.status === 401 || answer.status === 403) {
      notes.push('SeatGeek rejected the client ID. Check it in Settings → Integrations.');
      break;
    }
    if (answer.status !== 200) {
      notes.push(`SeatGeek answered ${answer.status} for ${kindLabel(kind).toLowerCase()}.`);
      continue;
    }
    const events = list(obj(answer.json).events)
      .map(obj)
      .filter((e) => (num(obj(e.venue).capacity) ?? 0) <= MAX_CAPACITY)
      .map((e) => seatgeekEvent(e, taxonomy))
      .filter((e) => firstOfName(seen, e.name));
    total = add(total, await saveEvents(events, () => kind, 'seatgeek', ctx, window));
  }
  return withNotes(total, notes);
}

// ---- RunSignup ----

// "MM/DD/YYYY" as "YYYY-MM-DD"; other text as the wall clock it starts with.
function usDate(text: unknown): string {
  const m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec(str(text));
  return m ? `${m[3]}-${pad(Number(m[1]))}-${pad(Number(m[2]))}` : wallClock(text);
}

function raceEvent(race: Json): FoundEvent {
  const address = obj(race.address);
  const name = str(race.name);
  return {
    name,
    start: usDate(race.next_date),
    end: usDate(race.next_end_date) || null,
    address: str(address.street),
    city: str(address.city),
    state: str(address.state),
    organizerWebsite: outsideUrl(race.external_race_url),
    url: outsideUrl(race.url),
    recurring: /annual/i.test(name),
    evidence: 'Race listed on RunSignup.',
  };
}

export async function searchRunSignup(ctx: EventContext, weeks: number): Promise<DiscoveryResult> {
  const { zip } = await placeOfPoint(ctx.lat, ctx.lng);
  if (!zip) return { ...NONE, note: "RunSignup: couldn't find a ZIP code for the search area." };
  const window = eventWindow(weeks);
  const params = new URLSearchParams({
    format: 'json',
    zipcode: zip,
    radius: String(Math.min(250, Math.max(5, Math.round(radiusMiles(ctx))))),
    start_date: localDate(window.from),
    end_date: localDate(window.to),
    results_per_page: String(Math.min(200, 3 * ctx.max)),
    sort: 'date ASC',
    events: 'F',
  });
  let answer: Answer = { status: 0, json: null };
  try {
    answer = await askService(`${RUNSIGNUP_API_BASE}/races?${params}`);
  } catch {
    // Reported below as an answer without races.
  }
  const races = obj(answer.json).races;
  if (!Array.isArray(races)) return { ...NONE, note: `RunSignup answered${answer.status ? ` ${answer.status}` : ''}.` };
  const events = races.map((r) => raceEvent(obj(obj(r).race)));
  return saveEvents(events, () => 'races', 'runsignup', ctx, window);
}

// ---- National Park Service ----

function parkEvent(e: Json): FoundEvent {
  const park = str(e.parkfullname);
  const info = outsideUrl(e.infourl);
  const id = str(e.eventid);
  return {
    name: cleanText(str(e.title)),
    start: wallClock(str(e.date) || str(e.datestart)),
    end: wallClock(e.dateend) || null,
    venue: str(e.location) || park,
    lat: num(e.latitude),
    lng: num(e.longitude),
    organizer: str(e.organizationname) || park,
    organizerEmail: str(e.contactemailaddress),
    organizerWebsite: info,
    url: info || (id ? `${NPS_EVENT_BASE}${encodeURIComponent(id)}` : ''),
    recurring: str(e.isrecurring) === 'true',
    evidence: cleanText(str(e.description), EVIDENCE_CHARS),
  };
}

export async function searchParkEvents(ctx: EventContext, weeks: number): Promise<DiscoveryResult> {
  const state = str(ctx.state).toUpperCase();
  if (!state) return { ...NONE, note: 'Park events: set a home state or type a city and state.' };
  const key = (await keyOf('nps_api_key')) || NPS_DEMO_KEY;
  const window = eventWindow(weeks);
  const params = new URLSearchParams({
    stateCode: state,
    dateStart: localDate(window.from),
    dateEnd: localDate(window.to),
    pageSize: '200',
    api_key: key,
  });
  let answer: Answer = { status: 0, json: null };
  try {
    answer = await askService(`${NPS_API_BASE}/events?${params}`);
  } catch {
    // Reported below as an answer without data.
  }
  if (answer.status === 429) {
    return { ...NONE, note: 'Park events: the shared demo key is used up for now. Add a free key in Settings → Integrations.' };
  }
  const data = obj(answer.json).data;
  if (!Array.isArray(data)) {
    return { ...NONE, note: `National Park Service answered${answer.status ? ` ${answer.status}` : ''}.` };
  }
  const seen = new Set<string>();
  const events = data.map((e) => parkEvent(obj(e))).filter((e) => firstOfName(seen, e.name));
  return saveEvents(events, () => 'outdoor', 'nps', ctx, window);
}

// ---- Google Events through SerpApi ----

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const PAST_GRACE_DAYS = 14;
const GOOGLE_PAGE = 10;
// SerpApi reports an empty page as an error; it only means there is nothing more.
const NO_RESULTS = /hasn't returned any results/i;

// "Dec 7" (a three-letter month and a day) as this year's date, or next year's when this year's
// is more than two weeks gone; '' when unreadable.
export function googleEventDate(text: unknown, today = new Date()): string {
  const m = /^([a-z]{3})[a-z]*\.?\s+(\d{1,2})\b/i.exec(str(text));
  const month = m ? MONTHS.indexOf((m[1] as string).toLowerCase()) : -1;
  const day = m ? Number(m[2]) : 0;
  if (month < 0 || day < 1 || day > 31) return '';
  const midnight = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  let year = today.getFullYear();
  const grace = new Date(midnight);
  grace.setDate(grace.getDate() - PAST_GRACE_DAYS);
  if (new Date(year, month, day) < grace) year++;
  const date = new Date(year, month, day);
  if (date.getMonth() !== month) return '';
  return `${year}-${pad(month + 1)}-${pad(day)}`;
}

function googleEvent(e: Json): FoundEvent {
  const date = obj(e.date);
  const address = list(e.address).map(str).filter(Boolean);
  const firstTicket = list(e.ticket_info).map((t) => outsideUrl(obj(t).link)).find(Boolean) ?? '';
  const description = charsText(str(e.description), EVIDENCE_CHARS);
  return {
    name: str(e.title),
    start: googleEventDate(date.start_date),
    venue: str(obj(e.venue).name) || (address[0] ?? ''),
    address: address.join(', '),
    url: outsideUrl(e.link) || firstTicket,
    evidence: description || str(date.when),
  };
}

export async function searchGoogleEvents(kinds: readonly string[], ctx: EventContext, weeks: number): Promise<DiscoveryResult> {
  const key = await keyOf('serpapi_api_key');
  if (!key) return { ...NONE, note: 'Google Events: add a SerpApi key in Settings → Integrations.' };
  const area = ctx.areaLabel
    .split(',')
    .slice(0, 2)
    .map((p) => p.trim())
    .filter(Boolean)
    .join(', ');
  const items = kinds
    .map(str)
    .filter(Boolean)
    .map((kind) => (isKnownKind(kind) ? { kind, words: kindLabel(kind).toLowerCase() } : { kind, words: kind }));

  const window = eventWindow(weeks);
  let total = NONE;
  for (const item of items) {
    const events: FoundEvent[] = [];
    for (let start = 0; start <= GOOGLE_PAGE && events.length < ctx.max; start += GOOGLE_PAGE) {
      const params = new URLSearchParams({
        engine: 'google_events',
        q: `${item.words} in ${area}`,
        hl: 'en',
        gl: 'us',
        api_key: key,
        start: String(start),
      });
      let answer: Answer;
      try {
        answer = await askService(`${SERPAPI_BASE}/search.json?${params}`);
      } catch (e) {
        return { ...total, note: `Google Events: ${scrub(errorText(e), key)}` };
      }
      const body = obj(answer.json);
      const error = str(body.error);
      if (error && !NO_RESULTS.test(error)) return { ...total, note: `Google Events: ${scrub(error, key)}` };
      if (!error && answer.status !== 200) return { ...total, note: `Google Events: SerpApi answered ${answer.status}.` };
      const page = list(body.events_results);
      events.push(...page.map((e) => googleEvent(obj(e))));
      if (page.length < GOOGLE_PAGE) break;
    }
    const kept = events.filter((e) => e.url && e.start);
    const kindOf = isKnownKind(item.kind) ? () => item.kind : classify;
    total = add(total, await saveEvents(kept, kindOf, 'google-events', ctx, window));
  }
  return total;
}

// ---- Eventbrite city pages ----

// Category paths of the city listings by kind.
const EVENTBRITE_PATHS: Readonly<Record<string, readonly string[]>> = {
  music: ['music--events'],
  nightlife: ['nightlife--events'],
  fashion: ['fashion--events'],
  galas: ['charity-and-causes--events'],
  conferences: ['business--events'],
  races: ['sports-and-fitness--events'],
  outdoor: ['travel-and-outdoor--events'],
  festivals: ['food-and-drink--events', 'community--events'],
  conventions: ['comic-con', 'cosplay', 'anime'],
  popups: ['pop-up', 'brand-activation', 'product-launch'],
};
const EVENTBRITE_PAGES = 2;
const PAGE_WORKERS = 4;

// Lower case, runs of anything but letters and digits as one hyphen, no hyphen at either end.
const slug = (text: string) =>
  text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');

// The organiser an event page names in its event data.
async function organizerOfPage(url: string, window: EventWindow): Promise<FoundEvent | null> {
  const page = url ? await readCalendarPage(url, window) : null;
  return page?.how === 'event data on the page' ? (page.events[0] ?? null) : null;
}

export async function searchEventbrite(
  kinds: readonly string[],
  ctx: EventContext,
  weeks: number,
  progress: (text: string) => void = () => {},
): Promise<DiscoveryResult> {
  const place = await placeOfPoint(ctx.lat, ctx.lng);
  const city = place.city ?? '';
  const state = place.state ?? str(ctx.state);
  if (!city || !state || !slug(city)) return { ...NONE, note: "Eventbrite: couldn't work out the city for the search area." };
  const base = `${EVENTBRITE_BASE}/d/${state.toLowerCase()}--${slug(city)}/`;

  // Each path once, with the first kind that asked for it.
  const paths = new Map<string, string>();
  for (const kind of kinds.map(str).filter(Boolean)) {
    for (const path of EVENTBRITE_PATHS[kind] ?? (isKnownKind(kind) ? [] : [slug(kind)])) {
      if (path && !paths.has(path)) paths.set(path, kind);
    }
  }

  const window = eventWindow(weeks);
  let total = NONE;
  for (const [path, kind] of paths) {
    progress(`Eventbrite: ${path.replace(/--events$/, '').replace(/-/g, ' ')} in ${city}`);
    const events: FoundEvent[] = [];
    for (let n = 1; n <= EVENTBRITE_PAGES && events.length < ctx.max; n++) {
      // The city listings are the service's own pages at its configured address.
      const page = await readCalendarPage(`${base}${path}/${n > 1 ? `?page=${n}` : ''}`, window, { publicOnly: false });
      if (!page?.events.length) break;
      events.push(...page.events);
    }
    const kept = events.slice(0, Math.max(0, ctx.max));
    await runPool(
      kept.filter((e) => !str(e.organizer)),
      PAGE_WORKERS,
      async (e) => {
        const found = await organizerOfPage(outsideUrl(e.url), window);
        if (found?.organizer) e.organizer = found.organizer;
        if (found?.organizerWebsite) e.organizerWebsite = found.organizerWebsite;
      },
    );
    const kindOf = isKnownKind(kind) ? () => kind : classify;
    total = add(total, await saveEvents(kept, kindOf, 'eventbrite', ctx, window));
  }
  return total;
}

// ---- venue calendars ----

const is = (key: string, value: string): OsmFilter => ({ key, op: '=', value });
const oneOf = (key: string, ...words: string[]): OsmFilter => ({ key, op: '~', value: `^(${words.join('|')})$` });

// Venues whose calendars may hold events of a kind.
const VENUE_FILTERS: Readonly<Record<string, readonly OsmFilter[]>> = {
  music: [oneOf('amenity', 'music_venue', 'theatre', 'arts_centre', 'concert_hall')],
  nightlife: [is('amenity', 'nightclub')],
  festivals: [is('amenity', 'events_venue'), is('amenity', 'community_centre')],
  galas: [is('amenity', 'events_venue'), is('tourism', 'museum')],
  conferences: [oneOf('amenity', 'conference_centre', 'exhibition_centre')],
  conventions: [oneOf('amenity', 'conference_centre', 'exhibition_centre')],
  popups: [is('amenity', 'events_venue')],
  fashion: [is('amenity', 'events_venue')],
  outdoor: [is('tourism', 'visitor_centre'), is('craft', 'winery')],
};
const VENUE_RADIUS_KM = 50;
const VENUES_PER_KIND = 40;
const MOST_VENUES = 30;
// A link to the page of a site where its events are listed.
const EVENTS_LINK = /\/(?:events?|calendar|shows?|whats-?on|upcoming|concerts|lineup|schedule)(?![a-z])/i;
const HREF = /<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+))/gi;

// The first link of a page to where its events are listed; '' when none.
function eventsLink(html: string, pageUrl: string): string {
  for (const m of html.matchAll(HREF)) {
    const href = (m[1] ?? m[2] ?? m[3] ?? '').replace(/&amp;/g, '&').trim();
    if (!href || href.includes('#')) continue;
    const url = outsideUrl(href, pageUrl);
    if (url && EVENTS_LINK.test(new URL(url).pathname)) return url;
  }
  return '';
}

// A venue's calendar: its site, else the page its site links to for events.
async function readVenue(site: string, window: EventWindow): Promise<CalendarPage | null> {
  const page = await readCalendarPage(site, window);
  if (!page || page.events.length || !page.html) return page;
  const link = eventsLink(page.html, site);
  return link ? readCalendarPage(link, window) : page;
}

export async function searchVenueCalendars(
  kinds: readonly string[],
  ctx: EventContext,
  weeks: number,
  progress: (text: string) => void = () => {},
): Promise<DiscoveryResult> {
  const groups: OsmEntry[] = kinds.flatMap((kind) => {
    const filters = VENUE_FILTERS[kind];
    return filters ? [{ label: kind, filters }] : [];
  });
  if (!groups.length) {
    return {
      ...NONE,
      note: 'Venue calendars: pick music, nightlife, festivals, galas, conferences, outdoor or fashion to use it.',
    };
  }

  progress('Finding venues on the map');
  let found: OsmFound[];
  try {
    found = await searchOsm({
      entries: groups,
      center: { lat: ctx.lat, lng: ctx.lng },
      radiusKm: Math.min(ctx.radiusKm, VENUE_RADIUS_KM),
      count: VENUES_PER_KIND,
      state: ctx.state,
      fromEmail: (await loadSettings()).fromEmail,
    });
  } catch (e) {
    return { ...NONE, note: `Venue calendars: the map search didn't finish (${errorText(e).replace(/\.$/, '')}).` };
  }
  const sites = new Set<string>();
  const venues: { name: string; site: string; kind: string }[] = [];
  for (const { label, places } of found) {
    for (const p of places) {
      const raw = str(p.websiteUri);
      const site = outsideUrl(/^[a-z][a-z0-9+.-]*:/i.test(raw) ? raw : `https://${raw}`);
      if (!site || sites.has(site)) continue;
      sites.add(site);
      venues.push({ name: str(p.displayName?.text), site, kind: label });
    }
  }
  venues.splice(MOST_VENUES);
  if (!venues.length) return { ...NONE, note: 'Venue calendars: no venues with websites in the area.' };

  const window = eventWindow(weeks);
  let total = NONE;
  let read = 0;
  let done = 0;
  await runPool(venues, PAGE_WORKERS, async (venue) => {
    progress(`Reading venue calendars (${++done} of ${venues.length})`);
    const page = await readVenue(venue.site, window);
    if (!page?.events.length) return;
    read++;
    const events = page.events.map((e) => ({
      ...e,
      venue: str(e.venue) || venue.name,
      organizer: str(e.organizer) || venue.name,
      organizerWebsite: str(e.organizerWebsite) || venue.site,
    }));
    const own = venue.kind === 'music' || venue.kind === 'nightlife' ? venue.kind : '';
    // Read after the save: the other workers add theirs meanwhile.
    const saved = await saveEvents(events, own ? () => own : classify, 'venue', ctx, window);
    total = add(total, saved);
  });
  return {
    ...total,
    note: `Venue calendars: read ${read} of ${venues.length} venue sites that publish their events in a standard way.`,
  };
}
