// Public filings: new business registrations of some states and new business licences of some
// cities, read from their open-data portals. A business registered or licensed in the last weeks
// will soon need photographs; holding and property entities are dropped, the rest placed on the
// map by their coordinates or their town and, within the search radius, added as leads.

import { OPEN_DATA_HOSTS } from '../../core/settings/config';
import { errorText } from '../../core/lib/errors';
import { loadSettings } from '../../core/settings/settings';
import { KM_TO_MILES, type Point, distanceKm, geocodeCached } from '../shared/geocode';
import {
  type SoqlRow,
  datasetPage,
  floatingTimeIn,
  readRows,
  soqlBetween,
  soqlFloating,
  soqlLiteral,
  soqlQuery,
} from '../shared/socrata';
import { type Place, type PlaceMeta, upsertFromPlace } from '../store';
import { titleCase } from './trademarks';
import type { DiscoveryResult, SearchContext } from '../shared/types';

// One filing or licence as the feeds' rows are read into it; '' where the feed has nothing.
interface Filing {
  key: string;
  name: string;
  address: string;
  city: string;
  state: string;
  zip: string;
  lat: number | null;
  lng: number | null;
  // A place text to geocode instead of the town (New York's county).
  locate: string;
  phone: string;
  email: string;
  owner: string;
  kind: string;
  industry: string;
  // YYYY-MM-DD.
  date: string;
}

export interface FilingFeed {
  id: string;
  label: string;
  // filing: a statewide registry; license: a city's licences.
  type: 'filing' | 'license';
  state: string;
  // City feeds only.
  centre?: Point;
  dataset: string;
  dateField: string;
  // A fixed clause of this table, added to the date range.
  where?: string;
  // ymd: the date field is text of eight digits.
  dateFormat?: 'ymd';
  note?: string;
  map: (row: SoqlRow) => Filing;
}

// ---- reading rows ----

// Trimmed text of a value; numbers as text; anything else ''.
function text(value: unknown): string {
  if (typeof value === 'string') return value.trim();
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

const first = (row: SoqlRow, ...fields: string[]): string => {
  for (const f of fields) {
    const v = text(row[f]);
    if (v) return v;
  }
  return '';
};

const joined = (row: SoqlRow, ...fields: string[]): string =>
  fields
    .map((f) => text(row[f]))
    .filter(Boolean)
    .join(' ');

function coordinate(value: unknown): number | null {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
}

// A latitude of 0 or one that isn't a number is no position.
function position(lat: unknown, lng: unknown): Pick<Filing, 'lat' | 'lng'> {
  const la = coordinate(lat);
  const ln = coordinate(lng);
  return la && ln !== null ? { lat: la, lng: ln } : { lat: null, lng: null };
}

// A GeoJSON point (longitude first) or an object with latitude and longitude.
function positionOf(value: unknown): Pick<Filing, 'lat' | 'lng'> {
  if (typeof value !== 'object' || value === null) return { lat: null, lng: null };
  const v = value as { coordinates?: unknown; latitude?: unknown; longitude?: unknown };
  if (Array.isArray(v.coordinates)) return position(v.coordinates[1], v.coordinates[0]);
  return position(v.latitude, v.longitude);
}

const dateOf = (row: SoqlRow, field: string) => text(row[field]).slice(0, 10);

// A filing of the feed's state unless the row names another.
function filing(state: string, parts: Partial<Filing>): Filing {
  return {
    key: '',
    name: '',
    address: '',
    city: '',
    zip: '',
    lat: null,
    lng: null,
    locate: '',
    phone: '',
    email: '',
    owner: '',
    kind: '',
    industry: '',
    date: '',
    ...parts,
    state: parts.state || state,
  };
}

// ---- the feeds ----

export const FILING_FEEDS: readonly FilingFeed[] = [
  {
    id: 'co',
    label: 'Colorado Secretary of State filings',
    type: 'filing',
    state: 'CO',
    dataset: '4ykn-tg5h',
    dateField: 'entityformdate',
    where: "principalstate='CO'",
    map: (r) =>
      filing('CO', {
        key: first(r, 'entityid'),
        name: first(r, 'entityname'),
        address: first(r, 'principaladdress1'),
        city: first(r, 'principalcity'),
        zip: first(r, 'principalzipcode'),
        kind: first(r, 'entitytype'),
        date: dateOf(r, 'entityformdate'),
      }),
  },
  {
    id: 'ny',
    label: 'New York Department of State filings',
    type: 'filing',
    state: 'NY',
    dataset: 'n9v6-gdp6',
    dateField: 'initial_dos_filing_date',
    note: "New York lists the filing agent's address, so these are placed by county.",
    map: (r) => {
      const county = first(r, 'county');
      return filing('NY', {
        key: first(r, 'dos_id'),
        name: first(r, 'current_entity_name'),
        locate: county ? `${county} County, NY` : '',
        kind: first(r, 'entity_type'),
        date: dateOf(r, 'initial_dos_filing_date'),
      });
    },
  },
  {
    id: 'ct',
    label: 'Connecticut business registry',
    type: 'filing',
    state: 'CT',
    dataset: 'n7gp-d28j',
    dateField: 'date_registration',
    where: "billingstate='CT'",
    map: (r) =>
      filing('CT', {
        key: first(r, 'accountnumber', 'id'),
        name: first(r, 'name'),
        address: first(r, 'billingstreet'),
        city: first(r, 'billingcity'),
        zip: first(r, 'billingpostalcode'),
        email: first(r, 'business_email_address').toLowerCase(),
        kind: first(r, 'business_type'),
        industry: first(r, 'naics_code').replace(/\s*\(\d+\)$/, ''),
        date: dateOf(r, 'date_registration'),
      }),
  },
  {
    id: 'or',
    label: 'Oregon business registry',
    type: 'filing',
    state: 'OR',
    dataset: 'tckn-sxa6',
    dateField: 'registry_date',
    where: "associated_name_type='PRINCIPAL PLACE OF BUSINESS'",
    map: (r) =>
      filing('OR', {
        key: first(r, 'registry_number'),
        name: first(r, 'business_name'),
        address: first(r, 'address'),
        city: first(r, 'city'),
        state: first(r, 'state'),
        zip: first(r, 'zip'),
        kind: first(r, 'entity_type'),
        date: dateOf(r, 'registry_date'),
      }),
  },
  {
    id: 'pa',
    label: 'Pennsylvania business filings',
    type: 'filing',
    state: 'PA',
    dataset: 'xvd7-5r2c',
    dateField: 'creationdate',
    note: "Pennsylvania's feed usually runs a week or two behind.",
    map: (r) =>
      filing('PA', {
        key: first(r, 'filing_number'),
        name: first(r, 'business_name'),
        address: joined(r, 'address_line1', 'address_line2'),
        city: first(r, 'city'),
        state: first(r, 'state'),
        zip: first(r, 'zip'),
        ...positionOf(r.georeferenced_latitude__longitude),
        kind: first(r, 'typeofbusinessregistration'),
        date: dateOf(r, 'creationdate'),
      }),
  },
  {
    id: 'mesa',
    label: 'Mesa, AZ business licenses',
    type: 'license',
    state: 'AZ',
    centre: { lat: 33.4152, lng: -111.8315 },
    dataset: 'rg88-ausd',
    dateField: 'business_start_date_in_mesa',
    map: (r) =>
      filing('AZ', {
        key: first(r, 'record_id'),
        name: first(r, 'business_dba_name'),
        address: first(r, 'new_business_address'),
        zip: first(r, 'zip_code'),
        ...positionOf(r.new_location),
        phone: first(r, 'business_phone_number'),
        industry: first(r, 'naicscodesanddescriptions__2022_naics_title'),
        kind: first(r, 'business_type'),
        date: dateOf(r, 'business_start_date_in_mesa'),
      }),
  },
  {
    id: 'chicago',
    label: 'Chicago new business licenses',
    type: 'license',
    state: 'IL',
    centre: { lat: 41.8781, lng: -87.6298 },
    dataset: 'r5kz-chrr',
    dateField: 'license_start_date',
    where: "application_type='ISSUE'",
    map: (r) =>
      filing('IL', {
        key: first(r, 'account_number', 'license_id'),
        name: first(r, 'doing_business_as_name', 'legal_name'),
        address: first(r, 'address'),
        city: first(r, 'city'),
        state: first(r, 'state'),
        zip: first(r, 'zip_code'),
        ...position(r.latitude, r.longitude),
        industry: (first(r, 'business_activity').split('|')[0] ?? '').trim() || first(r, 'license_description'),
        date: dateOf(r, 'license_start_date'),
      }),
  },
  {
    id: 'la',
    label: 'Los Angeles new business locations',
    type: 'license',
    state: 'CA',
    centre: { lat: 34.0522, lng: -118.2437 },
    dataset: '6rrh-rzua',
    dateField: 'location_start_date',
    map: (r) =>
      filing('CA', {
        key: first(r, 'location_account'),
        name: first(r, 'dba_name', 'business_name'),
        address: first(r, 'street_address'),
        city: first(r, 'city'),
        zip: first(r, 'zip_code'),
        ...positionOf(r.location_1),
        industry: first(r, 'primary_naics_description'),
        date: dateOf(r, 'location_start_date'),
      }),
  },
  {
    id: 'seattle',
    label: 'Seattle business licenses',
    type: 'license',
    state: 'WA',
    centre: { lat: 47.6062, lng: -122.3321 },
    dataset: 'wnbq-64tb',
    dateField: 'license_start_date',
    dateFormat: 'ymd',
    map: (r) => {
      const ymd = /^(\d{4})(\d{2})(\d{2})$/.exec(first(r, 'license_start_date'));
      return filing('WA', {
        key: first(r, 'city_account_number', 'ubi'),
        name: first(r, 'trade_name', 'business_legal_name'),
        address: first(r, 'street_address'),
        city: first(r, 'city'),
        state: first(r, 'state'),
        zip: first(r, 'zip'),
        phone: first(r, 'business_phone'),
        industry: first(r, 'naics_description'),
        date: ymd ? `${ymd[1]}-${ymd[2]}-${ymd[3]}` : '',
      });
    },
  },
  {
    id: 'nola',
    label: 'New Orleans business licenses',
    type: 'license',
    state: 'LA',
    centre: { lat: 29.9511, lng: -90.0715 },
    dataset: 'hjcd-grvu',
    dateField: 'businessstartdate',
    map: (r) =>
      filing('LA', {
        key: first(r, 'businesslicensenumber'),
        name: first(r, 'businessname'),
        address: joined(r, 'address', 'suite'),
        city: first(r, 'city'),
        state: first(r, 'state'),
        zip: first(r, 'zip'),
        ...position(r.latitude, r.longitude),
        phone: first(r, 'phonenumber'),
        owner: first(r, 'ownername'),
        industry: first(r, 'businesstype'),
        date: dateOf(r, 'businessstartdate'),
      }),
  },
  {
    id: 'norfolk',
    label: 'Norfolk, VA new businesses',
    type: 'license',
    state: 'VA',
    centre: { lat: 36.8508, lng: -76.2859 },
    dataset: 'dpi6-sct5',
    dateField: 'business_opened_date',
    map: (r) =>
      filing('VA', {
        key: joined(r, 'trading_as_name', 'location_address'),
        name: first(r, 'trading_as_name'),
        address: first(r, 'location_address'),
        ...position(r.latitude, r.longitude),
        owner: first(r, 'primary_owner'),
        industry: first(r, 'naics'),
        date: dateOf(r, 'business_opened_date'),
      }),
  },
];

// ---- names ----

// Entities that hold property or money rather than run a business someone photographs.
const HOLDING_NAMES: readonly RegExp[] = [
  /\bholdings?\b/i,
  /\bpropert(?:y|ies)\b/i,
  /\binvestments?\b/i,
  /\binvestors?\b/i,
  /\bcapital\b/i,
  /\btrust\b/i,
  /\brealty\b/i,
  /\breal estate holdings\b/i,
  /\bacquisitions?\b/i,
  /\bventures?\s+\d+/i,
  /\bseries\s+[a-z0-9]+\b/i,
  /\bhomeowners\b/i,
  /\bhoa\b/i,
  /\bcondominium\b/i,
  /\bapartments?\s+owners?\b/i,
  /\bland\b/i,
  /\bleasing\b/i,
  /\bequipment\b/i,
  /\bparking\b/i,
  /\bfund(?:\s+[ivxlc]+)?\b/i,
  /\bspv\b/i,
  /\breit\b/i,
  /\d{4,}/,
  /^company\s*\d/i,
];

// An owner named with one of these is a company, not a person to address.
const COMPANY_WORDS: readonly string[] = [
  'llc',
  'inc',
  'corp',
  'co.',
  'company',
  'l.l.c',
  'ltd',
  'lp',
  'pllc',
  'pc',
  'group',
  'partners',
  'trust',
];

const COMPANY_WORD = new RegExp(
  `(?:^|[^a-z0-9])(?:${COMPANY_WORDS.map((w) => w.replace(/[.]/g, '\\.')).join('|')})(?![a-z0-9])`,
  'i',
);

export function isHoldingName(name: string): boolean {
  return HOLDING_NAMES.some((re) => re.test(name.trim()));
}

export function isCompanyName(name: string): boolean {
  return COMPANY_WORD.test(name);
}

const allCapitals = (value: string) => /[A-Z]/.test(value) && !/[a-z]/.test(value);

// ---- coverage ----

interface FilingsCoverage {
  // Two-letter states of the statewide feeds.
  states: string[];
  // Short names of the city feeds.
  cities: string[];
}

// The feeds that reach a point: a city feed whose centre lies within the radius plus 25 km, a
// statewide feed of the given state.
export function filingsFor(point: Point, state: string, radiusKm: number): FilingFeed[] {
  const wanted = state.trim().toUpperCase();
  return FILING_FEEDS.filter((feed) =>
    feed.centre ? distanceKm(point, feed.centre) <= radiusKm + 25 : !!wanted && feed.state === wanted,
  );
}

export function filingsCoverage(): FilingsCoverage {
  return {
    states: FILING_FEEDS.filter((f) => !f.centre).map((f) => f.state),
    cities: FILING_FEEDS.filter((f) => f.centre).map((f) => f.label.replace(/\s+(?:new\s+)?business(?:es)?(?:\s+\S+)?$/i, '')),
  };
}

// ---- reading a feed ----

const FEED_TIMEOUT_MS = 60_000;
const ROWS_PER_FEED = 3000;
// Places geocoded per feed, the most frequent first.
const MOST_PLACES = 100;

// Today and `start` (YYYY-MM-DD) are dates of the `timezone` setting; the range ends with today.
export async function queryFeed(feed: FilingFeed, start: string, limit: number): Promise<SoqlRow[]> {
  const { timezone } = await loadSettings();
  const today = floatingTimeIn(new Date(), String(timezone ?? '')).slice(0, 10);
  const range =
    feed.dateFormat === 'ymd'
      ? soqlBetween(feed.dateField, soqlLiteral(start.replaceAll('-', '')), soqlLiteral(today.replaceAll('-', '')))
      : soqlBetween(feed.dateField, soqlFloating(start), soqlFloating(`${today}T23:59:59`));
  const url = soqlQuery({
    host: OPEN_DATA_HOSTS[feed.id] ?? '',
    dataset: feed.dataset,
    where: feed.where ? [range, feed.where] : [range],
    order: { field: feed.dateField, desc: true },
    limit,
  });
  return readRows(url, {
    timeoutMs: FEED_TIMEOUT_MS,
    failed: (status) => `${feed.label} answered ${status}.`,
    unreadable: `${feed.label} sent an answer that couldn't be read.`,
  });
}

// ---- the search ----

function clamp(value: unknown, low: number, high: number, fallback: number): number {
  const n = Number(value);
  return Number.isFinite(n) ? Math.min(high, Math.max(low, Math.round(n))) : fallback;
}

// Where to geocode a filing that has no position: its locate text, else its town, else its ZIP.
function placeText(f: Filing): string {
  if (f.locate) return f.locate;
  if (f.city) return `${titleCase(f.city)}, ${f.state}`;
  if (f.zip) return `${f.zip}, ${f.state}`;
  return '';
}

function usableFilings(feed: FilingFeed, rows: readonly SoqlRow[]): Filing[] {
  const seen = new Set<string>();
  const out: Filing[] = [];
  for (const row of rows) {
    const f = feed.map(row);
    if (!f.name || !f.key || seen.has(f.key) || isHoldingName(f.name)) continue;
    seen.add(f.key);
    out.push(f);
  }
  return out;
}

// The points of the most frequent places among the filings without a position.
async function placePoints(
  feed: FilingFeed,
  filings: readonly Filing[],
  progress: (line: string) => void,
): Promise<Map<string, Point>> {
  const counts = new Map<string, number>();
  for (const f of filings) {
    if (f.lat !== null && f.lng !== null) continue;
    const where = placeText(f);
    if (where) counts.set(where, (counts.get(where) ?? 0) + 1);
  }
  const places = [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, MOST_PLACES)
    .map(([where]) => where);
  const points = new Map<string, Point>();
  for (const [i, where] of places.entries()) {
    if (i % 10 === 0) progress(`${feed.label}: placing towns on the map (${i + 1} of ${places.length})`);
    const point = await geocodeCached({ text: where });
    if (point) points.set(where, point);
  }
  return points;
}

function placeOf(feed: FilingFeed, f: Filing, at: Point, page: string): Place {
  const address = [titleCase(f.address), titleCase(f.city), `${f.state} ${f.zip}`.trim()].filter(Boolean).join(', ');
  const place: Place = {
    id: `reg:${feed.id}:${f.key}`,
    displayName: { text: allCapitals(f.name) ? titleCase(f.name) : f.name },
    formattedAddress: `${address}, USA`,
    location: { latitude: at.lat, longitude: at.lng },
    types: [f.industry, f.kind].filter(Boolean),
    googleMapsUri: page,
    startDate: f.date,
    source: 'registry',
  };
  if (f.phone) place.nationalPhoneNumber = f.phone;
  if (f.email) place.email = f.email;
  return place;
}

function metaOf(feed: FilingFeed, f: Filing, distance: number | null, page: string): PlaceMeta {
  const filed = feed.type === 'filing';
  const kind = f.kind ? `, ${f.kind.toLowerCase()}` : '';
  return {
    industry: f.industry ? titleCase(f.industry) : filed ? 'New business filing' : 'New business license',
    distanceKm: distance,
    stage: 'new',
    tags: [{ group: 'signal', value: filed ? 'New filing' : 'New license', trigger: true }],
    contactName: f.owner && !isCompanyName(f.owner) ? titleCase(f.owner) : '',
    note: [`${filed ? 'Registered' : 'Licensed'} ${f.date} (${feed.label}${kind}).`, feed.note, page]
      .filter(Boolean)
      .join(' '),
  };
}

function noFeedNote(areaLabel: string): string {
  const { states, cities } = filingsCoverage();
  return (
    `New business filings: no free feed covers ${areaLabel || 'this area'} yet. ` +
    `Covered now: ${states.join(', ')} statewide, plus ${cities.join(', ')}.`
  );
}

export async function findFilings(
  ctx: SearchContext,
  progress: (line: string) => void = () => {},
): Promise<DiscoveryResult> {
  const centre = { lat: ctx.lat, lng: ctx.lng };
  const feeds = filingsFor(centre, ctx.state, ctx.radiusKm);
  if (!feeds.length) return { found: 0, added: 0, note: noFeedNote(ctx.areaLabel) };

  const settings = await loadSettings();
  const lookback = clamp(settings.registryLookbackDays, 1, 60, 14);
  const max = clamp(settings.registryMaxPerSearch, 5, Number.MAX_SAFE_INTEGER, 25);
  const start = floatingTimeIn(new Date(Date.now() - lookback * 86_400_000), String(settings.timezone ?? '')).slice(0, 10);
  const { homeLat, homeLng } = settings;
  const home = homeLat != null && homeLng != null ? { lat: homeLat, lng: homeLng } : null;

  let found = 0;
  let added = 0;
  const notes: string[] = [];
  for (const feed of feeds) {
    progress(`Reading ${feed.label}`);
    let rows: SoqlRow[];
    try {
      rows = await queryFeed(feed, start, ROWS_PER_FEED);
    } catch (e) {
      notes.push(`${feed.label}: ${errorText(e)}`);
      continue;
    }
    const filings = usableFilings(feed, rows);
    const points = await placePoints(feed, filings, progress);
    const page = datasetPage(OPEN_DATA_HOSTS[feed.id] ?? '', feed.dataset);

    let taken = 0;
    for (const f of filings) {
      if (taken >= max) break;
      const at = f.lat !== null && f.lng !== null ? { lat: f.lat, lng: f.lng } : points.get(placeText(f));
      if (!at || distanceKm(centre, at) > ctx.radiusKm) continue;
      taken++;
      const distance = home ? distanceKm(home, at) : null;
      const meta = { ...metaOf(feed, f, distance, page), onNewLead: ctx.onNewLead };
      const { isNew } = await upsertFromPlace(placeOf(feed, f, at, page), meta);
      if (isNew) added++;
    }
    found += taken;
    if (!taken) {
      notes.push(
        `${feed.label}: nothing new within ${Math.round(ctx.radiusKm * KM_TO_MILES)} miles in the last ${lookback} days.`,
      );
    }
  }
  return notes.length ? { found, added, note: notes.join(' ') } : { found, added };
}
