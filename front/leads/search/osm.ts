// OpenStreetMap's map query service (Overpass): the lead finder's free map source. Up to three
// industries or keywords go in one query; the public mirrors are tried in turn, and one that
// timed out is tried last for a while.

import { fetch, timedOutOrCancelled } from '../../../framework/js/http';
import { sleep } from '../../core/lib/async';
import { OSM_ELEMENT_BASE, OVERPASS_MIRRORS } from '../../core/settings/config';
import { errorText } from '../../core/lib/errors';
import { KM_TO_MILES, type Point, userAgent } from '../shared/geocode';
import { mergeSocials } from '../shared/social';
import type { Place } from '../store';

export const OSM_BUSY_TEXT = "OpenStreetMap's search server is busy right now. Try again in a minute.";
export const OSM_TIMED_OUT_TEXT = 'OpenStreetMap timed out on that search. Try a smaller radius.';
export const OSM_NO_ANSWER_TEXT =
  "OpenStreetMap's servers didn't answer in time. Their public servers are overloaded right now; try again in a few minutes, or turn on Google places in Settings.";
const OSM_LATE_TEXT = "OpenStreetMap's servers didn't answer in time.";
const OSM_FAILED_TEXT = 'OpenStreetMap search failed.';

const failedText = (status: number) => `OpenStreetMap search failed (${status}).`;

// ---- filters ----

// One tag test: the exact value (=) or a pattern (~), the pattern case-insensitive when ci.
export interface OsmFilter {
  key: string;
  op: '=' | '~';
  value: string;
  ci?: boolean;
}

const is = (key: string, value: string): OsmFilter => ({ key, op: '=', value });
// The whole value is one of the words.
const oneOf = (key: string, ...words: string[]): OsmFilter => ({ key, op: '~', value: `^(${words.join('|')})$` });

// By industry id (the catalog's).
export const INDUSTRY_FILTERS: Readonly<Record<string, readonly OsmFilter[]>> = {
  restaurants: [oneOf('amenity', 'restaurant', 'bar', 'cafe', 'pub', 'biergarten', 'ice_cream')],
  hospitality: [oneOf('tourism', 'hotel', 'guest_house', 'chalet', 'apartment', 'motel')],
  venues: [is('amenity', 'events_venue'), is('craft', 'winery'), is('tourism', 'wine_cellar')],
  realestate: [
    oneOf('office', 'estate_agent', 'architect'),
    oneOf('shop', 'interior_decoration', 'kitchen', 'bathroom_furnishing'),
    is('craft', 'builder'),
  ],
  retail: [
    oneOf('shop', 'boutique', 'jewelry', 'clothes', 'furniture', 'cosmetics', 'perfumery', 'art', 'bag', 'shoes', 'gift', 'florist'),
  ],
  products: [
    oneOf('craft', 'brewery', 'distillery', 'winery', 'confectionery', 'caterer'),
    oneOf('shop', 'bakery', 'coffee', 'chocolate', 'deli', 'wine', 'cheese'),
  ],
  wellness: [
    oneOf('shop', 'hairdresser', 'beauty', 'massage', 'tattoo', 'cosmetics'),
    oneOf('leisure', 'fitness_centre', 'sports_centre'),
  ],
  professional: [
    oneOf('office', 'lawyer', 'accountant', 'insurance', 'financial', 'estate_agent', 'consulting'),
    oneOf('amenity', 'dentist', 'clinic'),
  ],
  music: [oneOf('amenity', 'music_venue', 'theatre', 'arts_centre', 'concert_hall'), oneOf('studio', 'audio', 'recording')],
  nightlife: [is('amenity', 'nightclub')],
  fashion: [
    oneOf('shop', 'boutique', 'fashion', 'fashion_accessories'),
    oneOf('craft', 'dressmaker', 'tailor'),
    oneOf('office', 'talent_agent', 'model_agency', 'modelling_agency'),
  ],
  portraits: [is('leisure', 'dance'), oneOf('amenity', 'theatre', 'music_school', 'dancing_school', 'arts_centre')],
  tourism: [
    is('information', 'office'),
    is('leisure', 'nature_reserve'),
    is('boundary', 'protected_area'),
    is('tourism', 'attraction'),
  ],
  views: [
    oneOf('tourism', 'resort', 'chalet', 'camp_site', 'alpine_hut'),
    is('leisure', 'golf_course'),
    is('craft', 'winery'),
    is('tourism', 'wine_cellar'),
  ],
  publications: [
    oneOf('office', 'publisher', 'newspaper', 'advertising_agency'),
    oneOf('shop', 'outdoor', 'sports', 'bicycle', 'ski', 'surf'),
  ],
};

const KEYWORD_TAGS = ['name', 'cuisine', 'shop', 'craft', 'amenity'];

// Dropped from every QL string: a line break would end the statement.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;

// A typed keyword as a pattern: "Florists" finds "florist" anywhere in a name, a shop or a craft.
// Control characters go here too, so the pattern tried on the answer is the one that was sent.
function keywordFilters(keyword: string): OsmFilter[] {
  const word = keyword
    .trim()
    .toLowerCase()
    .replace(/s$/, '')
    .replace(/[.*+?^${}()|[\]\\]/g, '')
    .replace(CONTROLS, '')
    .trim();
  return word ? KEYWORD_TAGS.map((key) => ({ key, op: '~', value: word, ci: true })) : [];
}

// ---- the query ----

// A QL string literal: backslash and quote escaped, control characters (line breaks too) dropped,
// so no text can end the literal or the statement.
export function qlString(text: string): string {
  return `"${text.replace(CONTROLS, '').replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

function filterQl(f: OsmFilter): string {
  return `[${qlString(f.key)}${f.op}${qlString(f.value)}${f.ci ? ',i' : ''}]`;
}

const MAX_RADIUS_KM = 150 / KM_TO_MILES;

// The server's own time-out and our limit per request, in seconds: more for a wide area and
// for each extra entry.
function overpassLimits(radiusKm: number, entries: number): { timeoutS: number; limitS: number } {
  const extra = radiusKm > 50 ? 60 : 0;
  const more = 15 * (entries - 1);
  return { timeoutS: Math.min(60 + extra + more, 210), limitS: Math.min(45 + extra + more, 180) };
}

// One named set per entry (g0, g1, …), each a union of its filters around the centre.
function overpassQuery({
  groups,
  center,
  radiusKm,
  count,
}: {
  groups: readonly (readonly OsmFilter[])[];
  center: Point;
  radiusKm: number;
  count: number;
}): string {
  const radiusM = Math.round(Math.min(radiusKm, MAX_RADIUS_KM) * 1000);
  const cap = Math.max(3 * count, 60);
  const around = `(around:${radiusM},${center.lat},${center.lng});`;
  const named = `[${qlString('name')}]`;
  const lines = [`[out:json][timeout:${overpassLimits(radiusKm, groups.length).timeoutS}];`];
  groups.forEach((filters, i) => {
    lines.push('(');
    for (const f of filters) lines.push(`  nwr${filterQl(f)}${named}${around}`);
    lines.push(`)->.g${i};`, `.g${i} out center tags ${cap};`);
  });
  return lines.join('\n');
}

// ---- the sender ----

const SET_ASIDE_MS = 10 * 60_000;
const CONNECT_TIMEOUT_MS = 20_000;
const BUSY = /too busy|timeout|rate_limited/i;
const RAN_OUT = /timed out|out of memory/i;

// Mirrors that did not answer in time, and until when they go last. Shared by every search.
const asideUntil = new Map<string, number>();

export interface OsmElement {
  type: string;
  id: number;
  lat?: number;
  lon?: number;
  center?: { lat: number; lon: number };
  tags?: Record<string, string>;
}

// The elements of an answer; a server that gave up on the query answers with a remark only.
function readOverpassAnswer(text: string): OsmElement[] {
  const answer = JSON.parse(text) as { elements?: OsmElement[]; remark?: string };
  const elements = Array.isArray(answer.elements) ? answer.elements : [];
  if (!elements.length && typeof answer.remark === 'string' && RAN_OUT.test(answer.remark)) {
    throw new Error(OSM_TIMED_OUT_TEXT);
  }
  return elements;
}

function mirrorOrder(): string[] {
  const mirrors = [...OVERPASS_MIRRORS];
  const nowMs = Date.now();
  const aside = (m: string) => (asideUntil.get(m) ?? 0) > nowMs;
  const order = [...mirrors.filter((m) => !aside(m)), ...mirrors.filter(aside)];
  return order.length ? [...order, order[0] as string] : [];
}

// Tries the mirrors until one answers; the last failure's text when none does.
async function sendOverpass({
  query,
  limitS,
  fromEmail = '',
}: {
  query: string;
  limitS: number;
  fromEmail?: string;
}): Promise<OsmElement[]> {
  let lastError = '';
  let timedOut = false;
  for (const [k, mirror] of mirrorOrder().entries()) {
    if (k > 0) await sleep(1500 * Math.min(k, 3));
    let res: Response;
    let text: string;
    try {
      res = await fetch(mirror, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded', 'User-Agent': userAgent(fromEmail) },
        body: `data=${encodeURIComponent(query)}`,
        connectTimeout: CONNECT_TIMEOUT_MS,
        timeout: limitS * 1000,
      });
      text = await res.text();
    } catch (e) {
      if (timedOutOrCancelled(e)) {
        timedOut = true;
        asideUntil.set(mirror, Date.now() + SET_ASIDE_MS);
        lastError = OSM_NO_ANSWER_TEXT;
      } else {
        lastError = errorText(e);
      }
      continue;
    }
    if (!res.ok || !text.trimStart().startsWith('{')) {
      lastError = BUSY.test(text) || res.status === 429 || res.status === 504 ? OSM_BUSY_TEXT : failedText(res.status);
      continue;
    }
    try {
      return readOverpassAnswer(text);
    } catch (e) {
      lastError = e instanceof SyntaxError ? failedText(res.status) : errorText(e);
    }
  }
  throw new Error(lastError || (timedOut ? OSM_LATE_TEXT : OSM_FAILED_TEXT));
}

// ---- elements to places ----
//
// A wide search answers with thousands of elements, each with a tag object of its own shape, and
// reading tags by name from such objects is slow. So each element's tags are walked once, into a
// reused object, to match and judge it; the rest is read, in a second walk, only for the places
// kept.

type Tags = Record<string, string | undefined>;

// A filter's test on its tag's value, and the group it belongs to.
interface TagTest {
  group: number;
  test: (value: string) => boolean;
}

function testsByTag(groups: readonly OsmGroup[]): Map<string, TagTest[]> {
  const byTag = new Map<string, TagTest[]>();
  groups.forEach(({ filters }, group) => {
    for (const f of filters) {
      const re = f.op === '~' ? new RegExp(f.value, f.ci ? 'i' : '') : null;
      const test = re ? (value: string) => re.test(value) : (value: string) => value === f.value;
      byTag.set(f.key, [...(byTag.get(f.key) ?? []), { group, test }]);
    }
  });
  return byTag;
}

// What judging an element needs: the first group it matches, its name, whether it is closed,
// its address parts and its website.
class Scan {
  group = -1;
  name = '';
  disused = false;
  hours = '';
  housenumber = '';
  street = '';
  city = '';
  state = '';
  postcode = '';
  website = '';
  contactWebsite = '';
  url = '';

  clear(): this {
    this.group = -1;
    this.disused = false;
    this.name = this.hours = this.housenumber = this.street = this.city = this.state = this.postcode = '';
    this.website = this.contactWebsite = this.url = '';
    return this;
  }
}

function scan(tags: Tags | undefined, byTag: Map<string, TagTest[]> | null, s: Scan): Scan {
  for (const key in tags) {
    const value = tags[key];
    if (value === undefined) continue;
    const tests = byTag?.get(key);
    if (tests) {
      for (const t of tests) if ((s.group < 0 || t.group < s.group) && t.test(value)) s.group = t.group;
    }
    // prettier-ignore
    switch (key) {
      case 'name': s.name = value; break;
      case 'disused:shop': case 'disused:amenity': s.disused = true; break;
      case 'opening_hours': s.hours = value; break;
      case 'addr:housenumber': s.housenumber = value; break;
      case 'addr:street': s.street = value; break;
      case 'addr:city': s.city = value; break;
      case 'addr:state': s.state = value; break;
      case 'addr:postcode': s.postcode = value; break;
      case 'website': s.website = value; break;
      case 'contact:website': s.contactWebsite = value; break;
      case 'url': s.url = value; break;
    }
  }
  return s;
}

const CLOSED = /^\s*closed\s*$/i;
const WEB_SCHEME = /^https?:\/\//i;

// The first of a tag's ;-separated values.
function firstValue(value: string | undefined): string {
  if (!value) return '';
  const cut = value.indexOf(';');
  return (cut < 0 ? value : value.slice(0, cut)).trim();
}

function joined(a: string, b: string): string {
  return a && b ? `${a} ${b}` : a || b;
}

// An element that may become a place: what choosing among them needs. A class, so a kept place
// is told from a bare element whatever the answer's elements hold.
class Candidate {
  constructor(
    readonly el: OsmElement,
    readonly name: string,
    // Made once wanted: by a repeat of the name, or for the place's record.
    public address: string | undefined,
    // Its first website, as tagged.
    readonly site: string,
  ) {}
}

// Whether a scanned element may become a place: it has a name and is neither disused nor closed.
function usable(s: Scan): boolean {
  return !!s.name.trim() && !s.disused && !(s.hours && CLOSED.test(s.hours));
}

// Street, city, and state with postcode, joined by ", " and followed by ", USA". `state` stands
// in for an address without its own.
function addressOf(s: Scan, state: string): string {
  let address = joined(s.housenumber, s.street);
  if (s.city) address = address ? `${address}, ${s.city}` : s.city;
  const region = joined(s.state || state, s.postcode);
  if (region) address = address ? `${address}, ${region}` : region;
  return address ? `${address}, USA` : '';
}

// A place kept in its group: listed, or only the element of one past its list's room.
type Kept = Candidate | OsmElement;

// Null for an element without a name, or disused, or closed.
function candidateOf(el: OsmElement, s: Scan, state: string): Candidate | null {
  if (!usable(s)) return null;
  return new Candidate(el, s.name.trim(), addressOf(s, state), firstValue(s.website || s.contactWebsite || s.url));
}

const PRIMARY_TAGS = ['amenity', 'shop', 'tourism', 'leisure', 'craft', 'office'];

const SOCIAL_TAGS = new Set([
  'contact:instagram',
  'instagram',
  'contact:facebook',
  'facebook',
  'contact:tiktok',
  'tiktok',
  'contact:linkedin',
  'contact:twitter',
  'contact:x',
  'twitter',
  'contact:youtube',
  'contact:pinterest',
  'contact:yelp',
]);

function socialsOf(t: Tags): Record<string, string> | undefined {
  const socials = mergeSocials(
    {},
    {
      instagram: t['contact:instagram'] ?? t.instagram,
      facebook: t['contact:facebook'] ?? t.facebook,
      tiktok: t['contact:tiktok'] ?? t.tiktok,
      linkedin: t['contact:linkedin'],
      x: t['contact:twitter'] ?? t['contact:x'] ?? t.twitter,
      youtube: t['contact:youtube'],
      pinterest: t['contact:pinterest'],
      yelp: t['contact:yelp'],
    },
  ) as Record<string, string>;
  return Object.keys(socials).length ? socials : undefined;
}

// The record of a kept element; the rest of its tags are read here.
function placeOf(c: Candidate): Place {
  const { el } = c;
  let primary = '';
  let primaryRank = PRIMARY_TAGS.length;
  let cuisine, phone, contactPhone, email, contactEmail, startDate, openingDate: string | undefined;
  let socials: Tags | undefined;
  const tags: Tags | undefined = el.tags;
  for (const key in tags) {
    const value = tags[key];
    if (!value) continue;
    // prettier-ignore
    switch (key) {
      case 'amenity': case 'shop': case 'tourism': case 'leisure': case 'craft': case 'office': {
        const rank = PRIMARY_TAGS.indexOf(key);
        if (rank < primaryRank) {
          primary = value;
          primaryRank = rank;
        }
        break;
      }
      case 'cuisine': cuisine = value; break;
      case 'phone': phone = value; break;
      case 'contact:phone': contactPhone = value; break;
      case 'email': email = value; break;
      case 'contact:email': contactEmail = value; break;
      case 'start_date': startDate = value; break;
      case 'opening_date': openingDate = value; break;
      default:
        if (SOCIAL_TAGS.has(key)) (socials ??= {})[key] = value;
    }
  }
  const place: Place = {
    id: `osm:${el.type}/${el.id}`,
    source: 'osm',
    displayName: { text: c.name },
    formattedAddress: c.address ?? '',
    googleMapsUri: `${OSM_ELEMENT_BASE}${el.type}/${el.id}`,
  };
  const lat = el.lat ?? el.center?.lat;
  const lng = el.lon ?? el.center?.lon;
  if (lat !== undefined && lng !== undefined) place.location = { latitude: lat, longitude: lng };
  if (c.site) place.websiteUri = WEB_SCHEME.test(c.site) ? c.site : `https://${c.site}`;
  const tel = firstValue(phone || contactPhone);
  if (tel) place.nationalPhoneNumber = tel;
  if (primary || cuisine) place.types = primary && cuisine ? [primary, cuisine] : [(primary || cuisine) as string];
  const mail = firstValue(email || contactEmail).toLowerCase();
  if (mail) place.email = mail;
  const start = startDate || openingDate;
  if (start) place.startDate = start;
  const profiles = socials && socialsOf(socials);
  if (profiles) place.socials = profiles;
  return place;
}

// The discovery record of one element; null for one without a name, or disused, or closed.
// `state` stands in for an address without its own.
export function osmPlace(el: OsmElement, state = ''): Place | null {
  const c = candidateOf(el, scan(el.tags, null, new Scan()), state);
  return c && placeOf(c);
}

export interface OsmGroup {
  label: string;
  filters: readonly OsmFilter[];
}

export interface OsmFound {
  label: string;
  places: Place[];
}

// Each element to the first group it matches; within a group one place per name (in any case)
// and address; places with a website first; at most `count` per group. An element listed again
// (it matches two groups) goes to the same first group with the same name and address, so it is
// dropped there as a repeat.
//
// Most of the time here went to the collector, so each element makes as little as it can: its
// name's lower case, which keys the places kept so far; the address, which completes the key,
// only for a place listed or when its name comes again; a record only for a place listed, and
// only while its list has room.
function groupPlaces(
  elements: readonly OsmElement[],
  groups: readonly OsmGroup[],
  { count, state = '' }: { count: number; state?: string },
): OsmFound[] {
  const byTag = testsByTag(groups);
  // What each group kept, by lower-cased name: a listed place, or the element of one kept past
  // its list's room (its address made again if that name comes again).
  const byName = groups.map(() => new Map<string, Kept | Kept[]>());
  const withSite: Candidate[][] = groups.map(() => []);
  const without: Candidate[][] = groups.map(() => []);
  const s = new Scan();
  const again = new Scan();
  const addressOfKept = (k: Kept) => {
    if (!(k instanceof Candidate)) return addressOf(scan(k.tags, null, again.clear()), state);
    return (k.address ??= addressOf(scan(k.el.tags, null, again.clear()), state));
  };
  for (const el of elements) {
    const g = scan(el.tags, byTag, s.clear()).group;
    // A group whose places with a website fill its count is done: nothing after can be listed.
    if (g < 0 || (withSite[g] as Candidate[]).length >= count || !usable(s)) continue;
    const name = s.name.trim();
    const lower = name.toLowerCase();
    const names = byName[g] as Map<string, Kept | Kept[]>;
    const same = names.get(lower);
    let address: string | undefined;
    if (same) {
      address = addressOf(s, state);
      const repeat = Array.isArray(same) ? same.some((k) => addressOfKept(k) === address) : addressOfKept(same) === address;
      if (repeat) continue;
    }
    const site = firstValue(s.website || s.contactWebsite || s.url);
    const sites = withSite[g] as Candidate[];
    const list = site ? sites : (without[g] as Candidate[]);
    let kept: Kept = el;
    // Those without a website need only the room the others leave.
    if (list.length < (site ? count : count - sites.length)) {
      const c = new Candidate(el, name, address, site);
      list.push(c);
      kept = c;
    }
    if (!same) names.set(lower, kept);
    else if (Array.isArray(same)) same.push(kept);
    else names.set(lower, [same, kept]);
  }
  return groups.map((group, g) => ({
    label: group.label,
    places: [...(withSite[g] as Candidate[]), ...(without[g] as Candidate[])].slice(0, count).map((c) => {
      addressOfKept(c);
      return placeOf(c);
    }),
  }));
}

// An answer's text to the places of each group: what a search does once a mirror answered.
export function placesFromAnswer(
  text: string,
  groups: readonly OsmGroup[],
  options: { count: number; state?: string },
): OsmFound[] {
  return groupPlaces(readOverpassAnswer(text), groups, options);
}

// ---- the search ----

// An industry (its catalog id and label), a typed keyword, or filters of the caller's own (the
// venue kinds of the event finder); the filters win.
export interface OsmEntry {
  label: string;
  industry?: string;
  keyword?: string;
  filters?: readonly OsmFilter[];
}

// Up to three entries in one query; answers, for each entry that has filters, its places.
export async function searchOsm({
  entries,
  center,
  radiusKm,
  count,
  state = '',
  fromEmail = '',
}: {
  entries: readonly OsmEntry[];
  center: Point;
  radiusKm: number;
  count: number;
  state?: string;
  fromEmail?: string;
}): Promise<OsmFound[]> {
  const groups: OsmGroup[] = [];
  for (const e of entries) {
    const filters = e.filters ?? ((e.industry && INDUSTRY_FILTERS[e.industry]) || keywordFilters(e.keyword ?? ''));
    if (filters.length) groups.push({ label: e.label, filters: [...filters] });
  }
  if (!groups.length) return [];
  const query = overpassQuery({ groups: groups.map((g) => g.filters), center, radiusKm, count });
  const { limitS } = overpassLimits(radiusKm, groups.length);
  const elements = await sendOverpass({ query, limitS, fromEmail });
  return groupPlaces(elements, groups, { count, state });
}
