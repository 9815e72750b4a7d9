// The photographer's kit, learnt from the EXIF data of the photos on his own gallery pages, and
// the readers the style profile shares: photo URLs on a page, a page's title, EXIF fields, small
// thumbnails and a summary of the camera data.
//
// Pages are read as text with regular expressions; fetched HTML never becomes a document. Photo
// URLs come from outside, so they are fetched public-only unless they sit on one of his own
// gallery hosts (a photographer may well test his site on a machine at home).

import { type ClientOptions, fetch } from '../../framework/js/http';
import { runPool } from '../core/lib/async';
import { type GearEntry, gearList, namedGear } from '../core/settings/cameraKit';
import { uid } from '../core/data/db';
import { MAX_PIXELS, readImageSize, scaleImage } from '../core/lib/imageScale';
import { type Settings, loadSettings, updateSettings } from '../core/settings/settings';
import { withHttpScheme } from '../core/lib/values';
import { PAGE_MAX_BYTES, SAFARI_AGENT, decodeBody } from '../leads/shared/webPage';
import { galleryLinks } from '../pages/portfolio';

const NO_GEAR_LINK_TEXT = 'Add a gallery link first, so there are photos to read.';

// ---- limits ----

const CONNECT_MS = 15_000;
const TIMEOUT_MS = 30_000;
// The EXIF block sits at the start of a JPEG; a server that ignores Range is cut off here too.
const GEAR_READ_BYTES = 196_608;
const PHOTO_MAX_BYTES = 25_000_000;
const GEAR_PER_GALLERY = 15;
const GEAR_MAX_PHOTOS = 120;
const GEAR_WORKERS = 6;
const THUMB_LONG_SIDE = 768;
const THUMB_QUALITY = 0.82;
const THUMB_MIN_BYTES = 15_000;
const THUMB_MIN_SIDE = 300;

// ---- links and downloads ----

function hostOf(url: string): string {
  try {
    return new URL(url).host.toLowerCase();
  } catch {
    return '';
  }
}

// Hosts of his gallery links: photos there may be on a private address.
function galleryHosts(settings: Settings): Set<string> {
  const links = galleryLinks(settings);
  return new Set(links.map((l) => hostOf(withHttpScheme(l))).filter(Boolean));
}

function photoOptions(url: string, hosts: ReadonlySet<string>): ClientOptions {
  return { connectTimeout: CONNECT_MS, timeout: TIMEOUT_MS, publicOnly: !hosts.has(hostOf(url)) };
}

export interface FetchedPage {
  html: string;
  // After redirects: relative photo URLs resolve against it.
  url: string;
}

// One of his own gallery pages. Fails with "{url} answered {status}" on a failed status.
export async function fetchGalleryPage(link: string): Promise<FetchedPage> {
  const url = withHttpScheme(link);
  const res = await fetch(url, {
    headers: { 'User-Agent': SAFARI_AGENT, Accept: 'text/html,application/xhtml+xml,*/*;q=0.8' },
    connectTimeout: CONNECT_MS,
    timeout: TIMEOUT_MS,
    maxBytes: PAGE_MAX_BYTES,
  });
  if (!res.ok) throw new Error(`${url} answered ${res.status}`);
  const html = decodeBody(new Uint8Array(await res.arrayBuffer()), res.headers.get('content-type'));
  return { html, url: res.url || url };
}

// ---- photo URLs on a page ----

const URL_ATTRS =
  'src|data-src|data-lazy-src|data-original|data-full|data-full-url|data-large-file|data-orig-file|data-thumbnail|data-image|data-bg|data-href|href|content';
const ATTR = new RegExp(`(?<![\\w-])(?:${URL_ATTRS})\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, 'gi');
const SRCSET = /(?<![\w-])(?:srcset|data-srcset|data-lazy-srcset)\s*=\s*(?:"([^"]*)"|'([^']*)')/gi;
// Absolute photo URLs anywhere, JSON's escaped slashes included; the query stops at an escaped quote.
const TEXT_URL =
  /https?:(?:\\?\/){2}(?:[^\s"'<>()\\]|\\\/)+?\.(?:jpe?g|png|webp)(?:\?(?:[^\s"'<>\\&]|&(?!quot;|#0?34;|#x22;))*)?(?![\w.\/-])/gi;

const PHOTO_EXT = /\.(?:jpe?g|png|webp)$/i;
const SKIP_WORDS = [
  'logo', 'icon', 'favicon', 'avatar', 'sprite', 'placeholder', 'loader', 'loading', 'spinner',
  'badge', 'emoji', 'gravatar', 'banner-ad', 'pixel', 'blank', 'spacer',
];
const SKIP_FOLDERS = new Set(['plugins', 'themes', 'emoji', 'gravatar']);
const WP_PROXY = /^i\d\.wp\.com$/i;

function cleanCandidate(raw: string): string {
  return raw
    .replace(/&amp;|&#0?38;/gi, '&')
    .replace(/\\\/|\\u002f/gi, '/')
    .trim();
}

// The candidate as a photo URL worth fetching, or null.
function photoUrl(raw: string, pageUrl: string): string | null {
  const text = cleanCandidate(raw);
  if (!text || /^data:/i.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text, pageUrl);
    // Photon serves the original under its own host: ask the original.
    if (WP_PROXY.test(url.hostname)) url = new URL(`https://${url.pathname.replace(/^\/+/, '')}`);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const path = url.pathname;
  if (!PHOTO_EXT.test(path)) return null;
  const lower = path.toLowerCase();
  if (SKIP_WORDS.some((w) => lower.includes(w))) return null;
  if (lower.split('/').slice(0, -1).some((folder) => SKIP_FOLDERS.has(folder))) return null;
  return url.href;
}

const SIZE_SUFFIX = /-(\d{2,5})x(\d{2,5})$/;

function imageKey(url: string): string {
  const path = new URL(url).pathname;
  const name = (path.split('/').pop() ?? '').toLowerCase().replace(/\.[^.]*$/, '');
  return name
    .replace(SIZE_SUFFIX, '')
    .replace(/-(?:scaled|large|medium|small|thumb|thumbnail)$/, '')
    .replace(/@\dx$/, '');
}

function sizeScore(url: string): number {
  const parsed = new URL(url);
  const name = (parsed.pathname.split('/').pop() ?? '').replace(/\.[^.]*$/, '');
  const suffix = SIZE_SUFFIX.exec(name);
  let size: number | null = suffix ? Math.max(Number(suffix[1]), Number(suffix[2])) : null;
  if (size === null) {
    for (const param of ['fit', 'resize', 'w', 'width']) {
      const value = /^(\d{2,5})(?!\d)/.exec(parsed.searchParams.get(param) ?? '');
      if (value) {
        size = Number(value[1]);
        break;
      }
    }
  }
  if (size === null) return 2;
  if (size > 2000) return 1.5;
  if (size >= 700) return 3;
  return size / 1000;
}

// Photo URLs on the page, one per image (its best size), in the order the images appear.
export function imageUrlsFromHtml(html: string, pageUrl: string): string[] {
  const found: { at: number; raw: string }[] = [];
  for (const m of html.matchAll(ATTR)) found.push({ at: m.index, raw: m[1] ?? m[2] ?? '' });
  for (const m of html.matchAll(SRCSET)) {
    for (const part of (m[1] ?? m[2] ?? '').split(',')) {
      const first = part.trim().split(/\s+/)[0];
      if (first) found.push({ at: m.index, raw: first });
    }
  }
  for (const m of html.matchAll(TEXT_URL)) found.push({ at: m.index, raw: m[0] });
  found.sort((a, b) => a.at - b.at);

  const best = new Map<string, { url: string; score: number }>();
  for (const { raw } of found) {
    const url = photoUrl(raw, pageUrl);
    if (!url) continue;
    const key = imageKey(url);
    const score = sizeScore(url);
    const held = best.get(key);
    if (!held || score > held.score) best.set(key, { url, score });
  }
  return [...best.values()].map((b) => b.url);
}

// ---- page title ----

function textOf(html: string): string {
  return html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(?:#\d+|#x[0-9a-f]+|[a-z][a-z0-9]*);/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

// The page's own name: its title up to the site name's separator, else its first heading.
export function pageTitle(html: string, fallback: string): string {
  const title = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(html);
  if (title) {
    const text = textOf(title[1] ?? '').split(/\s[|–—\-✰·•:]\s/)[0]?.trim() ?? '';
    if (text) return text;
  }
  const h1 = /<h1(?:\s[^>]*)?>([\s\S]*?)<\/h1>/i.exec(html);
  const heading = h1 ? textOf(h1[1] ?? '') : '';
  return heading || fallback;
}

// ---- EXIF ----

export interface Exif {
  model?: string;
  lens?: string;
  focal?: number;
  fNumber?: number;
  iso?: number;
}

const TAG_MODEL = 272;
const TAG_EXIF_IFD = 34665;
const TAG_F_NUMBER = 33437;
const TAG_FOCAL = 37386;
const TAG_ISO = 34855;
const TAG_LENS = 42036;
// Bytes per value of the TIFF types read here.
const TYPE_SIZE: Record<number, number> = { 2: 1, 3: 2, 4: 4, 5: 8, 9: 4, 10: 8 };

// Camera fields from a JPEG's EXIF block; the start of the file is enough. Never throws: a broken
// or cut-off block gives the fields read before the break.
export function readExif(bytes: Uint8Array): Exif {
  const out: Exif = {};
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return out;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  try {
    let tiff = -1;
    for (let pos = 2; pos + 4 <= bytes.length; ) {
      if (bytes[pos] !== 0xff) break;
      const marker = bytes[pos + 1];
      const length = view.getUint16(pos + 2);
      if (marker === 0xe1 && String.fromCharCode(...bytes.subarray(pos + 4, pos + 8)) === 'Exif') {
        tiff = pos + 10;
        break;
      }
      // A length under 2 would not move the walk on.
      if (length < 2) break;
      pos += 2 + length;
    }
    if (tiff < 0) return out;

    const little = bytes[tiff] === 0x49 && bytes[tiff + 1] === 0x49;
    const u16 = (at: number) => view.getUint16(at, little);
    const u32 = (at: number) => view.getUint32(at, little);
    // Where an entry's values are: in the entry itself when they fit in four bytes.
    const valueAt = (entry: number, type: number, count: number) =>
      count * (TYPE_SIZE[type] ?? 1) <= 4 ? entry + 8 : tiff + u32(entry + 8);
    const ascii = (entry: number, count: number) => {
      const at = valueAt(entry, 2, count);
      if (at + count > bytes.length) throw new RangeError('cut off');
      const text = new TextDecoder().decode(bytes.subarray(at, at + count));
      // Cameras pad with NULs, blanks or both.
      return text.replace(/[\0\s]+$/, '').trim();
    };
    const rational = (entry: number) => {
      const at = valueAt(entry, 5, 1);
      const den = u32(at + 4);
      return den === 0 ? undefined : u32(at) / den;
    };
    const entries = function* (ifd: number) {
      const n = u16(ifd);
      for (let i = 0; i < n; i++) {
        const entry = ifd + 2 + i * 12;
        yield { entry, tag: u16(entry), type: u16(entry + 2), count: u32(entry + 4) };
      }
    };

    let exifIfd = -1;
    for (const { entry, tag, count } of entries(tiff + u32(tiff + 4))) {
      if (tag === TAG_MODEL) {
        const model = ascii(entry, count);
        if (model) out.model = model;
      } else if (tag === TAG_EXIF_IFD) {
        exifIfd = tiff + u32(entry + 8);
      }
    }
    if (exifIfd < 0) return out;
    for (const { entry, tag, type, count } of entries(exifIfd)) {
      if (tag === TAG_F_NUMBER) {
        const f = rational(entry);
        if (f !== undefined) out.fNumber = f;
      } else if (tag === TAG_FOCAL) {
        const focal = rational(entry);
        if (focal !== undefined) out.focal = focal;
      } else if (tag === TAG_ISO) {
        const at = valueAt(entry, type, count);
        out.iso = type === 4 ? u32(at) : u16(at);
      } else if (tag === TAG_LENS) {
        const lens = ascii(entry, count);
        if (lens) out.lens = lens;
      }
    }
  } catch {
    // Cut off or broken: what was read stands.
  }
  return out;
}

// ---- names ----

// "ILCE-7M3" → "Sony A7M3", "NIKON Z 6_2" → "Nikon Z 6II".
export function normalizeModel(model: string): string {
  return model
    .trim()
    .replace(/_2\b/g, 'II')
    .replace(/_3\b/g, 'III')
    .replace(/^NIKON/, 'Nikon')
    .replace(/^canon/i, 'Canon')
    .replace(/^ILCE-/, 'Sony A')
    .replace(/\s+/g, ' ')
    .trim();
}

// "24-70.0 mm f/2.8" → "24-70mm f/2.8".
export function cleanLens(lens: string): string {
  return lens
    .replace(/(?<![\d.])(\d+)\.0(?=\D)/g, '$1')
    .replace(/(\d)\s+mm/gi, '$1mm')
    .replace(/\s+/g, ' ')
    .trim();
}

const shortest = (n: string) => String(Number(n));

// One key for the names a lens goes by: its focal range and widest aperture when the name gives
// them, else its letters and digits.
export function lensKey(name: string): string {
  const m = /(\d+(?:\.\d+)?)(?:\s*-\s*(\d+(?:\.\d+)?))?\s*mm.*?f\s*\/?\s*(\d+(?:\.\d+)?)/i.exec(name);
  if (m) {
    const a = Number(m[1]);
    const b = m[2] === undefined ? a : Number(m[2]);
    const range = a === b ? shortest(String(a)) : `${Math.min(a, b)}-${Math.max(a, b)}`;
    return `${range}mm f${shortest(m[3] ?? '')}`;
  }
  return name.toLowerCase().replace(/[^a-z0-9]/g, '');
}

function nameScore(name: string): number {
  const words = (name.match(/[a-z]{3,}/gi) ?? []).filter((w) => w.toLowerCase() !== 'mm');
  return (words.length ? 10 : 0) - (/\.0 ?mm|\.0-/i.test(name) ? 5 : 0) + name.length / 100;
}

// Of two names of one lens, the one that says more; the existing one on a tie.
export function betterName(existing: string, other: string): string {
  return nameScore(other) > nameScore(existing) ? other : existing;
}

const NO_LENS = /^(?:-+|[0.]+)$/;

// ---- thumbnails ----

export interface PhotoThumb {
  dataUrl: string;
  portrait: boolean;
  exif: Exif;
}

// A small upright JPEG of the photo for the AI, with its EXIF; null when it can't be had or is
// too small to judge. The header's size is checked before anything decodes it.
export async function photoThumb(url: string): Promise<PhotoThumb | null> {
  try {
    const hosts = galleryHosts(await loadSettings());
    const res = await fetch(url, {
      headers: { 'User-Agent': SAFARI_AGENT, Accept: 'image/*,*/*;q=0.8' },
      ...photoOptions(url, hosts),
      maxBytes: PHOTO_MAX_BYTES,
    });
    if (!res.ok) return null;
    const bytes = new Uint8Array(await res.arrayBuffer());
    if (bytes.length < THUMB_MIN_BYTES) return null;
    const exif = readExif(bytes);
    const size = readImageSize(bytes);
    if (!size || size.width * size.height > MAX_PIXELS) return null;
    if (Math.min(size.width, size.height) < THUMB_MIN_SIDE) return null;
    const type = (res.headers.get('content-type') ?? '').trim().toLowerCase();
    const dataUrl = await scaleImage(bytes, type.startsWith('image/') ? type : '', THUMB_LONG_SIDE, THUMB_QUALITY);
    return { dataUrl, portrait: size.height > size.width, exif };
  } catch {
    return null;
  }
}

// ---- camera summary ----

function countsOf(values: readonly string[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const v of values) counts.set(v, (counts.get(v) ?? 0) + 1);
  // Stable: ties keep the order first seen.
  return [...counts].sort((a, b) => b[1] - a[1]);
}

const topFive = (values: readonly string[], unit = '') =>
  countsOf(values)
    .slice(0, 5)
    .map(([v, n]) => `${v}${unit} (${n})`)
    .join(', ');

const middleOf = (sorted: readonly number[]) => sorted[Math.floor(sorted.length / 2)];

// What the AI is told about the photos' camera data.
export function cameraSummary(photos: readonly { portrait: boolean; exif: Exif }[]): string {
  const sentences = [`${photos.filter((p) => p.portrait).length} of ${photos.length} photos are vertical.`];
  const withData = photos.filter((p) => p.exif.focal !== undefined || p.exif.fNumber !== undefined);
  if (withData.length) {
    sentences.push(`Camera data on ${withData.length} photos.`);
    const focals = photos.flatMap((p) => (p.exif.focal === undefined ? [] : [String(Math.round(p.exif.focal))]));
    if (focals.length) sentences.push(`Focal lengths: ${topFive(focals, 'mm')}.`);
    const apertures = photos.flatMap((p) => (p.exif.fNumber === undefined ? [] : [p.exif.fNumber])).sort((a, b) => a - b);
    if (apertures.length) {
      sentences.push(`Apertures: f/${apertures[0]} to f/${apertures.at(-1)}, middle f/${middleOf(apertures)}.`);
    }
    const isos = photos.flatMap((p) => (p.exif.iso === undefined ? [] : [p.exif.iso])).sort((a, b) => a - b);
    if (isos.length) sentences.push(`ISO: middle ${middleOf(isos)}, highest ${isos.at(-1)}.`);
    const models = photos.flatMap((p) => (p.exif.model ? [normalizeModel(p.exif.model)] : []));
    if (models.length) sentences.push(`Cameras: ${topFive(models)}.`);
    const lenses = photos.flatMap((p) => (p.exif.lens ? [cleanLens(p.exif.lens)] : []));
    if (lenses.length) sentences.push(`Lenses: ${topFive(lenses)}.`);
  }
  return sentences.join(' ');
}

// ---- gear from photos ----

interface GearReading {
  added: string[];
  // Photos that had a camera model or a lens.
  photos: number;
}

interface Seen {
  kind: 'body' | 'lens';
  name: string;
  key: string;
  count: number;
}

// The start of one photo; null when it fails.
async function photoStart(url: string, hosts: ReadonlySet<string>): Promise<Uint8Array | null> {
  try {
    const res = await fetch(url, {
      headers: { 'User-Agent': SAFARI_AGENT, Accept: 'image/*,*/*;q=0.8', Range: `bytes=0-${GEAR_READ_BYTES - 1}` },
      ...photoOptions(url, hosts),
      // A server that ignores Range sends the whole file: its start is all that is read.
      maxBytes: GEAR_READ_BYTES,
      truncate: true,
    });
    if (!res.ok) return null;
    return new Uint8Array(await res.arrayBuffer());
  } catch {
    return null;
  }
}

// Counts the camera bodies and lenses in the EXIF data of his gallery photos and adds the new
// ones to his gear list.
export async function gearFromPhotos(onProgress?: (done: number, total: number) => void): Promise<GearReading> {
  const settings = await loadSettings();
  const links = galleryLinks(settings);
  if (!links.length) throw new Error(NO_GEAR_LINK_TEXT);
  const hosts = galleryHosts(settings);

  const urls: string[] = [];
  for (const link of links) {
    try {
      const page = await fetchGalleryPage(link);
      urls.push(...imageUrlsFromHtml(page.html, page.url).slice(0, GEAR_PER_GALLERY));
    } catch {
      // A gallery that fails adds nothing.
    }
  }
  // A photo shown in two galleries is one photo.
  const todo = [...new Set(urls)].slice(0, GEAR_MAX_PHOTOS);

  const bodies: Seen[] = [];
  const lenses: Seen[] = [];
  let photos = 0;
  let done = 0;
  await runPool(todo, GEAR_WORKERS, async (url) => {
    const bytes = await photoStart(url, hosts);
    if (bytes) {
      const exif = readExif(bytes);
      const model = exif.model ? normalizeModel(exif.model) : '';
      const lens = exif.lens ? cleanLens(exif.lens) : '';
      if (model) {
        const body = bodies.find((b) => b.name === model);
        if (body) body.count++;
        else bodies.push({ kind: 'body', name: model, key: lensKey(model), count: 1 });
      }
      if (lens && !NO_LENS.test(lens)) {
        const key = lensKey(lens);
        const held = lenses.find((l) => l.key === key);
        if (held) {
          held.count++;
          held.name = betterName(held.name, lens);
        } else {
          lenses.push({ kind: 'lens', name: lens, key, count: 1 });
        }
        photos++;
      } else if (model) {
        photos++;
      }
    }
    onProgress?.(++done, todo.length);
  });

  // Merged into the list as it stands when the save's turn comes: an entry added meanwhile stays.
  let added: GearEntry[] = [];
  await updateSettings((current) => {
    const gear = gearList(current).map((e) => ({ ...e }));
    const shotsByKey = new Map<string, number>();
    for (const s of [...bodies, ...lenses]) shotsByKey.set(s.key, (shotsByKey.get(s.key) ?? 0) + s.count);
    for (const entry of gear) {
      const shots = shotsByKey.get(lensKey(entry.name));
      if (entry.source === 'photos' && shots !== undefined) entry.shots = shots;
    }
    const taken = new Set(gear.map((e) => lensKey(e.name)));
    const byCount = (list: Seen[]) => [...list].sort((a, b) => b.count - a.count);
    added = [];
    for (const s of [...byCount(bodies), ...byCount(lenses)]) {
      if (taken.has(s.key)) continue;
      taken.add(s.key);
      added.push({ id: uid(8), kind: s.kind, name: s.name, source: 'photos', shots: s.count });
    }
    return { gear: [...gear, ...added] };
  });
  return { added: added.map((e) => e.name), photos };
}

// ---- gear in prompts and e-mails ----

const BRANDS = new Set([
  'nikon', 'canon', 'sony', 'fujifilm', 'fuji', 'leica', 'panasonic', 'lumix', 'sigma', 'tamron',
  'viltrox', 'samyang', 'rokinon', 'godox', 'profoto', 'dji', 'zhiyun', 'manfrotto', 'olympus',
  'hasselblad', 'ttartisan', 'laowa', 'tokina', 'westcott', 'elinchrom', 'nikkor',
]);

// Brand and model words of his gear, lower-cased: none of them may reach a client.
export function gearWords(settings: Settings): string[] {
  const words = new Set<string>();
  for (const entry of namedGear(settings)) {
    const parts = entry.name.split(/\s+/).filter(Boolean);
    const first = parts[0]?.toLowerCase();
    if (first && BRANDS.has(first)) words.add(first);
    for (const part of parts) if (/\d/.test(part) && part.length >= 3) words.add(part.toLowerCase());
  }
  return [...words];
}
