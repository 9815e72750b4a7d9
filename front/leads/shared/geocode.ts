// Place names and addresses to coordinates through OpenStreetMap's geocoder, and distances.
// The geocoder's usage rules ask for one request a second at most: every request of this app
// waits its turn in one queue, started at least 1.1 s after the one before.

import { fetch } from '../../../framework/js/http';
import { sequential, sleep } from '../../core/lib/async';
import { GEOCODER_BASE } from '../../core/settings/config';
import { db, now } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { loadSettings } from '../../core/settings/settings';
import { type GeocacheRow, readGeocache, readGeocacheMany, writeGeocache } from './db';

export const NOT_FOUND_TEXT = "Couldn't find that place in the US. Try a city and state, or a ZIP.";

export const KM_TO_MILES = 0.621371;
const EARTH_RADIUS_KM = 6371;

const SPACING_MS = 1100;
const CONNECT_TIMEOUT_MS = 10_000;
const TIMEOUT_MS = 20_000;
// A failure that may pass (network, server, time-out) is not stored, but the same text is not
// asked again for this long.
const FAILURE_MEMORY_MS = 10 * 60_000;

export interface Point {
  lat: number;
  lng: number;
}

interface GeocodeAnswer {
  label: string;
  lat: number;
  lng: number;
  // Two letters for a US state, else the geocoder's state name, else ''.
  state: string;
}

interface NominatimResult {
  lat?: string;
  lon?: string;
  display_name?: string;
  address?: Record<string, string | undefined>;
}

// Great-circle distance in km (haversine).
export function distanceKm(a: Point, b: Point): number {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLng = (b.lng - a.lng) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLng / 2) ** 2;
  return 2 * EARTH_RADIUS_KM * Math.asin(Math.min(1, Math.sqrt(h)));
}

// What OpenStreetMap's services are told about the caller; their rules ask for a contact.
export function userAgent(fromEmail = ''): string {
  return `VISTREL/1.0 (photography lead finder${fromEmail ? `; ${fromEmail}` : ''})`;
}

// ---- the geocoder's one queue ----

let lastRequestAt = Number.NEGATIVE_INFINITY;
const queue = sequential((job: () => Promise<unknown>) => job());

function onTurn<T>(job: () => Promise<T>): Promise<T> {
  return queue(job) as Promise<T>;
}

async function spaced<T>(request: () => Promise<T>): Promise<T> {
  const wait = lastRequestAt + SPACING_MS - Date.now();
  if (wait > 0) await sleep(wait);
  lastRequestAt = Date.now();
  return request();
}

// ---- one search ----

function toAnswer(r: NominatimResult): GeocodeAnswer {
  const lat = Number(r.lat);
  const lng = Number(r.lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) throw new Error(NOT_FOUND_TEXT);
  const iso = /^US-([A-Z]{2})$/.exec(r.address?.['ISO3166-2-lvl4'] ?? '');
  return {
    label: (r.display_name ?? '').split(',').slice(0, 3).join(',').trim(),
    lat,
    lng,
    state: iso?.[1] ?? r.address?.state ?? '',
  };
}

async function searchOnce(q: string, fromEmail: string): Promise<GeocodeAnswer> {
  const params = new URLSearchParams({ format: 'jsonv2', addressdetails: '1', limit: '1', countrycodes: 'us', q });
  let res: Response;
  try {
    res = await fetch(`${GEOCODER_BASE}/search?${params}`, {
      headers: { 'User-Agent': userAgent(fromEmail), 'Accept-Language': 'en' },
      connectTimeout: CONNECT_TIMEOUT_MS,
      timeout: TIMEOUT_MS,
    });
  } catch (e) {
    throw new Error(errorText(e));
  }
  const failed = new Error(`OpenStreetMap address search failed (${res.status}).`);
  if (!res.ok) throw failed;
  let results: unknown;
  try {
    results = JSON.parse(await res.text());
  } catch {
    throw failed;
  }
  const first = Array.isArray(results) ? (results[0] as NominatimResult | undefined) : undefined;
  if (!first) throw new Error(NOT_FOUND_TEXT);
  return toAnswer(first);
}

// The whole text, then without its first part, its first two, … (one try without commas):
// "12 Main St, Springfield, IL" is also tried as "Springfield, IL".
function candidatesOf(text: string): string[] {
  const parts = text
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean);
  const out = [text];
  for (let i = 1; i < parts.length - 1; i++) out.push(parts.slice(i).join(', '));
  return out;
}

// Asks each candidate on its own turn until one is found. `onItsTurn` runs the request (`ask`)
// on the turn, so what it reads and writes around it happens before the next caller's turn.
async function lookUp<R>(
  text: string,
  fromEmail: string,
  onItsTurn: (ask: () => Promise<GeocodeAnswer>, last: boolean) => Promise<R>,
): Promise<R> {
  const candidates = candidatesOf(text);
  for (const [i, candidate] of candidates.entries()) {
    const last = i === candidates.length - 1;
    try {
      return await onTurn(() => onItsTurn(() => spaced(() => searchOnce(candidate, fromEmail)), last));
    } catch (e) {
      if (last || errorText(e) !== NOT_FOUND_TEXT) throw e;
    }
  }
  throw new Error(NOT_FOUND_TEXT);
}

// ---- public ----

// Runs another request to the geocoder (a reverse look-up, say) in the one queue, spaced like
// the searches, as the service's rules ask of every request.
export function onGeocoderTurn<T>(request: () => Promise<T>): Promise<T> {
  return onTurn(() => spaced(request));
}

export async function geocodePlace({ text, fromEmail = '' }: { text: string; fromEmail?: string }): Promise<GeocodeAnswer> {
  return lookUp(text, fromEmail, (ask) => ask());
}

// The typed search area.
export async function geocodeArea({ text }: { text: string }): Promise<GeocodeAnswer> {
  const { fromEmail } = await loadSettings();
  return geocodePlace({ text, fromEmail });
}

// Texts whose last lookup failed in a way that may pass, and when.
const failedAt = new Map<string, number>();

function failedRecently(key: string): boolean {
  const at = failedAt.get(key);
  return at !== undefined && Date.now() - at < FAILURE_MEMORY_MS;
}

const keyOf = (text: string) => text.trim().toLowerCase();

// What the cache says about key given its row: a point, null (not found, or failed lately), or
// undefined when it must be asked.
function knownFrom(key: string, row: GeocacheRow | null | undefined): Point | null | undefined {
  if (row) return row.lat === null || row.lng === null ? null : { lat: row.lat, lng: row.lng };
  return failedRecently(key) ? null : undefined;
}

async function known(key: string): Promise<Point | null | undefined> {
  return knownFrom(key, await readGeocache(await db(), key));
}

// What the cache already says about each of these texts, read in one call, by the text as
// given; a text it must ask about is left out (geocodeCached asks). For many places at once:
// a call per place cost more than the work of placing them.
export async function cachedPoints(texts: readonly string[]): Promise<Map<string, Point | null>> {
  const keys = [...new Set(texts.map(keyOf).filter(Boolean))];
  const rows = new Map<string, GeocacheRow>(keys.length ? (await readGeocacheMany(await db(), keys)).map((r) => [r.q, r]) : []);
  const out = new Map<string, Point | null>();
  for (const text of texts) {
    const key = keyOf(text);
    const point = key ? knownFrom(key, rows.get(key)) : null;
    if (point !== undefined) out.set(text, point);
  }
  return out;
}

// Coordinates of a town or address, asked once ever: a place the geocoder does not know is
// remembered as such; other failures answer null and are asked again after a while.
export async function geocodeCached({ text }: { text: string }): Promise<Point | null> {
  const key = keyOf(text);
  if (!key) return null;
  try {
    const cached = await known(key);
    if (cached !== undefined) return cached;
    const { fromEmail } = await loadSettings();
    return await lookUp(text.trim(), fromEmail, async (ask, last) => {
      // Another caller may have asked for the same text while this one waited.
      const meanwhile = await known(key);
      if (meanwhile !== undefined) return meanwhile;
      let point: Point;
      try {
        const answer = await ask();
        point = { lat: answer.lat, lng: answer.lng };
      } catch (e) {
        if (last && errorText(e) === NOT_FOUND_TEXT) await writeGeocache(await db(), key, { lat: null, lng: null }, now());
        throw e;
      }
      await writeGeocache(await db(), key, point, now());
      return point;
    });
  } catch (e) {
    if (errorText(e) !== NOT_FOUND_TEXT) failedAt.set(key, Date.now());
    return null;
  }
}
