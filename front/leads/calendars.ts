// Calendar pages as event sources: iCalendar feeds, the WordPress events-calendar and Localist
// interfaces and schema.org event data in pages, read from data and never run; the reading of
// a calendar link the user pasted, with an AI read of the page when it publishes no event data.
// The small helpers here (dates, text, fetches, the place of a point) serve the listing services too.

import { fetch } from '../../framework/js/http';
import { GEOCODER_BASE } from '../core/config';
import { loadSettings } from '../core/settings';
import { floatingTimeIn } from './socrata';

// ---- dates ----

const pad = (n: number) => String(n).padStart(2, '0');

// "YYYYMMDD", "YYYYMMDDTHHMM[SS][Z]" (iCalendar's basic form).
const BASIC = /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(?:\d{2})?(Z)?)?$/i;
// "YYYY-MM-DD", optionally a blank or T and "HH:MM", seconds, fractions and an offset.
const EXTENDED =
  /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}):(\d{2})(?::\d{2}(?:[.,]\d+)?)?\s*(Z|[+-]\d{2}:?\d{2})?)?$/i;
// A stated zone at the end of free text: GMT, UTC, Z, or a numeric offset (after GMT/UTC or not).
const FREE_ZONE = /(?:\b(?:GMT|UTC)|\dZ)\s*(?:([+-])(\d{2}):?(\d{2}))?\s*$|\s([+-])(\d{2}):?(\d{2})\s*$/i;

function validDay(y: number, m: number, d: number): boolean {
  const at = new Date(Date.UTC(y, m - 1, d));
  return at.getUTCFullYear() === y && at.getUTCMonth() === m - 1 && at.getUTCDate() === d;
}

// "YYYY-MM-DDTHH:MM" of a UTC moment on the wall clock of `timeZone`.
function utcToWall(ms: number, timeZone: string): string {
  return floatingTimeIn(new Date(ms), timeZone).slice(0, 16);
}

function wallOf(y: number, mo: number, d: number, h?: number, mi?: number): string {
  if (!validDay(y, mo, d)) return '';
  const day = `${y}-${pad(mo)}-${pad(d)}`;
  if (h === undefined || mi === undefined) return day;
  if (h > 23 || mi > 59) return '';
  return `${day}T${pad(h)}:${pad(mi)}`;
}

// An event time as the event's own wall clock: "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM", local, no
// offset ('' when the text is no date). A stated offset is dropped, since the organiser's clock
// is the one they mean; a UTC time (Z, +00:00, GMT) becomes the wall clock of `timeZone` (the
// `timezone` setting; '' for this computer's), as a listing in UTC is only a UTC view of a local
// event. A date without a time stays a date.
export function eventDate(value: unknown, timeZone = ''): string {
  const text = typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '';
  if (!text) return '';

  const basic = BASIC.exec(text);
  if (basic) {
    const [, y, mo, d, h, mi, z] = basic;
    if (h === undefined) return wallOf(+y!, +mo!, +d!);
    if (!z) return wallOf(+y!, +mo!, +d!, +h, +mi!);
    const ms = Date.UTC(+y!, +mo! - 1, +d!, +h, +mi!);
    return wallOf(+y!, +mo!, +d!, +h, +mi!) ? utcToWall(ms, timeZone) : '';
  }

  const ext = EXTENDED.exec(text);
  if (ext) {
    const [, day = '', h, mi, zone] = ext;
    const [y, mo, d] = day.split('-').map(Number) as [number, number, number];
    if (h === undefined) return wallOf(y, mo, d);
    const wall = wallOf(y, mo, d, +h, +mi!);
    if (!wall || !zone || !isUtc(zone)) return wall;
    return utcToWall(Date.UTC(y, mo - 1, d, +h, +mi!), timeZone);
  }

  // Free text ("June 1, 2025 7:00 PM"): the engine's parser is lenient enough to find a date in
  // nearly anything ("Event 5" is May 2001), so a four-digit year is required.
  if (!/\b(?:19|20)\d{2}\b/.test(text)) return '';
  const ms = Date.parse(text);
  if (!Number.isFinite(ms)) return '';
  const at = new Date(ms);
  const hasTime = /\d:\d{2}|\d\s*[ap]\.?m\b/i.test(text);
  const zone = FREE_ZONE.exec(text);
  if (zone && hasTime) {
    const sign = zone[1] ?? zone[4];
    const offset = sign ? (sign === '-' ? -1 : 1) * (+(zone[2] ?? zone[5]!) * 60 + +(zone[3] ?? zone[6]!)) : 0;
    if (offset === 0) return utcToWall(ms, timeZone);
    const wall = new Date(ms + offset * 60_000);
    return wallOf(wall.getUTCFullYear(), wall.getUTCMonth() + 1, wall.getUTCDate(), wall.getUTCHours(), wall.getUTCMinutes());
  }
  // Without a zone the parser read the text as this computer's local time: its local fields are
  // the clock as written.
  const y = at.getFullYear();
  const mo = at.getMonth() + 1;
  const d = at.getDate();
  return hasTime ? wallOf(y, mo, d, at.getHours(), at.getMinutes()) : wallOf(y, mo, d);
}

function isUtc(zone: string): boolean {
  return /^(?:Z|[+-]00:?00)$/i.test(zone) && !zone.startsWith('-');
}

// ---- text ----

const NAMED: Readonly<Record<string, string>> = {
  amp: '&',
  rsquo: '\u2019',
  lsquo: '\u2018',
  ndash: '-',
  nbsp: ' ',
  quot: '"',
  apos: "'",
  lt: '<',
  gt: '>',
};

function numericEntity(code: number): string {
  if (code === 8211) return '-';
  if (code === 160) return ' ';
  if (!Number.isInteger(code) || code <= 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '';
  return String.fromCodePoint(code);
}

// HTML to one line of plain text: tags as blanks, the common entities decoded (an en dash as a
// hyphen), white space collapsed.
export function cleanText(html: unknown): string {
  if (typeof html !== 'string') return '';
  return html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] === '#') {
        const hex = name[1] === 'x' || name[1] === 'X';
        return numericEntity(Number.parseInt(name.slice(hex ? 2 : 1), hex ? 16 : 10));
      }
      return NAMED[name.toLowerCase()] ?? whole;
    })
    .replace(/[\s\u00a0]+/g, ' ')
    .trim();
}

// ---- fetching ----

const SAFARI_AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15';
const PAGE_ACCEPT = 'text/html,application/json,text/calendar,*/*';
// A page larger than this counts as not fetched.
export const PAGE_MAX_BYTES = 8 * 1024 * 1024;

export interface FetchedPage {
  text: string;
  status: number;
  // After redirects.
  url: string;
}

export interface FetchOptions {
  // Milliseconds for the whole request.
  timeout?: number;
  // For addresses that came from outside (a link in a page, a venue's site): only public
  // internet addresses may be reached.
  publicOnly?: boolean;
}

function charsetOf(contentType: string | null): string {
  return /charset\s*=\s*["']?([\w.:-]+)/i.exec(contentType ?? '')?.[1] ?? '';
}

// The body as text in the charset it declares: the header's, else a meta tag's, else UTF-8.
function decodeBody(bytes: Uint8Array, contentType: string | null): string {
  const decode = (label: string) => {
    try {
      return new TextDecoder(label || 'utf-8').decode(bytes);
    } catch {
      return null;
    }
  };
  const declared = charsetOf(contentType);
  if (declared) {
    const text = decode(declared);
    if (text !== null) return text;
  }
  // Meta tags are ASCII in every charset a page may use, so a first look as Latin-1 finds them.
  const head = new TextDecoder('latin1').decode(bytes.subarray(0, 4096));
  const meta = /<meta[^>]+charset\s*=\s*["']?([\w.:-]+)/i.exec(head)?.[1];
  return (meta ? decode(meta) : null) ?? decode('utf-8') ?? '';
}

// GET of a page, feed or JSON document; nothing on any failure (network, time-out, too large).
export async function fetchPage(url: string, { timeout = 25_000, publicOnly = false }: FetchOptions = {}): Promise<FetchedPage | null> {
  try {
    const res = await fetch(url, {
      headers: { 'User-Agent': SAFARI_AGENT, Accept: PAGE_ACCEPT },
      connectTimeout: 12_000,
      timeout,
      maxBytes: PAGE_MAX_BYTES,
      publicOnly,
    });
    const bytes = new Uint8Array(await res.arrayBuffer());
    return { text: decodeBody(bytes, res.headers.get('content-type')), status: res.status, url: res.url || url };
  } catch {
    return null;
  }
}

export interface FetchedJson {
  // 0 when the request failed.
  status: number;
  // null when the body is not JSON.
  json: unknown;
}

// GET of a JSON interface; status 0 and null on any failure.
export async function fetchJson(
  url: string,
  { headers = {}, publicOnly = false }: { headers?: Record<string, string>; publicOnly?: boolean } = {},
): Promise<FetchedJson> {
  let res: Response;
  try {
    res = await fetch(url, { headers, connectTimeout: 15_000, timeout: 30_000, maxBytes: PAGE_MAX_BYTES, publicOnly });
  } catch {
    return { status: 0, json: null };
  }
  let text: string;
  try {
    text = await res.text();
  } catch {
    return { status: 0, json: null };
  }
  try {
    return { status: res.status, json: JSON.parse(text) };
  } catch {
    return { status: res.status, json: null };
  }
}

// ---- the place of a point ----

export interface PointPlace {
  // Five digits.
  zip: string | null;
  city: string | null;
  // Two letters.
  state: string | null;
}

const placeCache = new Map<string, PointPlace>();

// The ZIP, town and state at a point, from the geocoder's reverse look-up; each null when unknown
// (all null when the look-up failed, which is not remembered).
export async function placeOfPoint(lat: number, lng: number): Promise<PointPlace> {
  const key = `${lat.toFixed(3)},${lng.toFixed(3)}`;
  const cached = placeCache.get(key);
  if (cached) return cached;
  const none: PointPlace = { zip: null, city: null, state: null };
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) return none;
  const { fromEmail } = await loadSettings();
  const agent = `VISTREL/1.1 (event finder${fromEmail ? `; ${fromEmail}` : ''})`;
  const params = new URLSearchParams({ format: 'jsonv2', lat: String(lat), lon: String(lng), zoom: '12', addressdetails: '1' });
  const { status, json } = await fetchJson(`${GEOCODER_BASE}/reverse?${params}`, {
    headers: { 'User-Agent': agent, 'Accept-Language': 'en' },
  });
  if (status !== 200 || !json || typeof json !== 'object') return none;
  const address = (json as { address?: Record<string, unknown> }).address;
  if (!address || typeof address !== 'object') return none;
  const text = (k: string) => (typeof address[k] === 'string' ? (address[k] as string).trim() : '');
  const zip = text('postcode').slice(0, 5);
  const city = text('city') || text('town') || text('village') || text('hamlet');
  const state = /^US-([A-Z]{2})$/.exec(text('ISO3166-2-lvl4'))?.[1] ?? '';
  const place: PointPlace = { zip: zip || null, city: city || null, state: state || null };
  placeCache.set(key, place);
  return place;
}
