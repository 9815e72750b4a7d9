// What a lead's own web page shows, measured before the AI reviews its photography: whether it
// loads, what it is built with, Google PageSpeed scores and screenshots, the photos on it and on
// the map listing, and the addresses and profiles it shows. Never throws: what can't be measured
// stays empty.
//
// The page is outside input: it is fetched with the public-only option and a size cap, and read
// as an inert document (DOMParser), never as a live page.

import { fetch } from '../../../framework/js/http';
import { sequential, withTimeout } from '../../core/lib/async';
import { charsText } from '../../core/lib/values';
import { PAGESPEED_API_BASE, PLACES_API_BASE } from '../../core/settings/config';
import { MAX_PIXELS, readImageSize, scaleImage } from '../../core/lib/imageScale';
import { getSecret } from '../../core/settings/secrets';
import { loadSettings } from '../../core/settings/settings';
import { socialsFromHtml } from '../shared/social';
import type { Lead } from '../store';
import type { PhotoFacts, SiteFacts } from '../shared/types';
import { PAGE_MAX_BYTES, SAFARI_AGENT, decodeBody } from '../shared/webPage';

// ---- tables ----

interface SiteBuilder {
  name: string;
  // Any of these in the HTML, ignoring case.
  markers: readonly string[];
}

// Tested in this order; the first whose marker is in the HTML names the platform.
const SITE_BUILDERS: readonly SiteBuilder[] = [
  { name: 'Wix', markers: ['static.wixstatic.com', 'static.parastorage.com', '_wixCssImports'] },
  { name: 'Squarespace', markers: ['squarespace'] },
  { name: 'GoDaddy Website Builder', markers: ['img1.wsimg.com', 'GoDaddy Website Builder'] },
  { name: 'Shopify', markers: ['cdn.shopify.com', 'Shopify.theme'] },
  { name: 'Weebly', markers: ['weebly', 'editmysite.com'] },
  { name: 'Webflow', markers: ['webflow'] },
  { name: 'Duda', markers: ['irp-cdn.multiscreensite.com', 'lirp.cdn-website.com'] },
  { name: 'WordPress', markers: ['wp-content', 'wp-includes'] },
  { name: 'Toast (restaurant builder)', markers: ['toasttab.com'] },
  { name: 'BentoBox (restaurant builder)', markers: ['getbento.com'] },
  { name: 'Popmenu (restaurant builder)', markers: ['popmenu.com', 'popmenucloud.com'] },
  // Its asset host only: a link to a linktr.ee page is common on sites built elsewhere.
  { name: 'Linktree', markers: ['assets.production.linktr.ee'] },
];

interface StockSource {
  name: string;
  // Seen in the HTML or a photo's URL.
  marker: RegExp;
}

const STOCK_SOURCES: readonly StockSource[] = [
  { name: 'Unsplash', marker: /unsplash/i },
  { name: 'Pexels', marker: /pexels/i },
  { name: 'Pixabay', marker: /pixabay/i },
  { name: 'Shutterstock', marker: /shutterstock/i },
  { name: 'iStock', marker: /istockphoto/i },
  { name: 'Getty Images', marker: /gettyimages/i },
  { name: 'Adobe Stock', marker: /stock\.adobe\.com|ftcdn\.net|AdobeStock_/i },
  { name: 'Depositphotos', marker: /depositphotos/i },
  { name: 'Dreamstime', marker: /dreamstime/i },
  { name: '123RF', marker: /123rf/i },
  { name: 'Freepik', marker: /freepik/i },
  { name: 'Canva', marker: /canva\.com\/design|media(?:-public)?\.canva\.com/i },
  { name: 'Envato', marker: /envato/i },
  { name: 'Squarespace stock', marker: /(?:static\d*\.squarespace\.com|images\.squarespace-cdn\.com)\/[^"'\s)]*stock/i },
  { name: 'Wix stock', marker: /static\.wixstatic\.com\/media\/(?:11062b_|nsplsh_)/i },
];

// A path segment straight off a camera or phone: IMG_1234, DSC-0042, PXL20240101…
const CAMERA_FILE_NAME = /(?:^|[/_-])(?:IMG|DSCN|DSCF|DSC|PXL|MVIMG|GOPR|DJI)[_-]?\d{3,}/i;

// Images that are never photos of the business: logos, icons, badges, trackers, spacers, flags.
const JUNK_IMAGE =
  /logo|icon|favicon|sprite|badge|avatar|emoji|spinner|loader|pixel|spacer|blank\.|placeholder|tracking|payment|visa|mastercard|paypal|apple-pay|google-pay|\/flags?\//i;

// Links to a page of photos.
const GALLERY_LINK = /gallery|photos|portfolio|the-space|our-space|lookbook|venue-tour/i;

// Addresses that are never the business's own: error trackers, site-builder internals, placeholders.
const DROPPED_EMAIL_DOMAINS: readonly string[] = [
  'sentry.io',
  'sentry-next.wixpress.com',
  'wixpress.com',
  'parastorage.com',
  'bugsnag.com',
  'rollbar.com',
  'squarespace.com',
  'shopify.com',
  'godaddy.com',
  'weebly.com',
  'webflow.io',
  'example.com',
  'example.org',
  'example.net',
  'domain.com',
  'yourdomain.com',
  'email.com',
  'yoursite.com',
  'yourwebsite.com',
  'website.com',
  'company.com',
  'mysite.com',
  'test.com',
];

// ---- texts ----

export const PAGESPEED_KEY_LIMIT_TEXT = 'Your PageSpeed key hit its daily limit.';
export const PAGESPEED_SHARED_QUOTA_TEXT =
  "Google's shared free quota for screenshots is used up. Add a free PageSpeed key in Settings → Integrations.";

const pageSpeedFailed = (status: number, withKey: boolean) =>
  `Google PageSpeed answered ${status}${withKey ? ' with your key' : ''}.`;

// ---- limits ----

const PHOTO_MAX_BYTES = 25_000_000;
const PHOTO_MIN_BYTES = 4000;
// PageSpeed answers carry screenshots and thumbnails; a few megabytes is usual.
const PAGESPEED_MAX_BYTES = 32 * 1024 * 1024;
const PLACES_MAX_BYTES = 4 * 1024 * 1024;
const PAGE = { connectTimeout: 15_000, timeout: 30_000 };
const PHOTO = { connectTimeout: 10_000, timeout: 20_000 };
const PLACES = { connectTimeout: 10_000, timeout: 20_000 };
const PAGESPEED = { connectTimeout: 20_000, timeout: 70_000 };
// All tries of one PageSpeed strategy together.
const PAGESPEED_TOTAL_MS = 80_000;
// Beyond a request's own time-out, for the bridge's answer to come back.
const SLACK_MS = 5_000;
const DECODE_MS = 20_000;

const MAX_CANDIDATES = 40;
const DOWNLOADS = 6;
const SAMPLES = 4;
const MIN_LONG_SIDE = 300;
const LOW_RES_BELOW = 1000;
const MIN_TAG_SIDE = 80;
const MAX_FONTS = 12;
const TEXT_CHARS = 7000;

// ---- empty records ----

function emptyPhotos(): PhotoFacts {
  return {
    imageCount: 0,
    stockSources: [],
    measuredCount: 0,
    lowResCount: 0,
    maxLongSide: null,
    cameraFileNames: [],
    missingAlt: 0,
    hasGallery: false,
    listingPhotoCount: null,
    listingOwnerPhotoCount: null,
  };
}

// The facts of a lead without a site: nothing reachable, nothing measured.
export function emptyFacts(): SiteFacts {
  return {
    requestedUrl: '',
    finalUrl: null,
    reachable: false,
    https: false,
    status: null,
    platform: null,
    hasFavicon: false,
    copyrightYear: null,
    logoIsSvg: null,
    logoFound: false,
    fontFamilies: [],
    colorCount: 0,
    socials: {},
    emails: [],
    title: '',
    metaDescription: '',
    mobileScore: null,
    desktopScore: null,
    photos: emptyPhotos(),
    text: '',
    screenshotDesktop: null,
    screenshotMobile: null,
    sampleImages: [],
  };
}

// ---- requests ----

// Runs `run` under an overall limit; its requests are cancelled once the limit passes.
async function limited<T>(ms: number, label: string, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  try {
    return await withTimeout(run(controller.signal), ms, label);
  } finally {
    controller.abort();
  }
}

interface FetchedPage {
  html: string;
  finalUrl: string;
  status: number;
}

// The page as a browser on a desktop would ask for it; null on any failure.
async function fetchPage(url: string): Promise<FetchedPage | null> {
  try {
    return await limited(PAGE.timeout + SLACK_MS, 'The page', async (signal) => {
      const res = await fetch(url, {
        headers: { 'User-Agent': SAFARI_AGENT, Accept: 'text/html,*/*' },
        ...PAGE,
        maxBytes: PAGE_MAX_BYTES,
        publicOnly: true,
        signal,
      });
      const bytes = new Uint8Array(await res.arrayBuffer());
      const type = res.headers.get('content-type') ?? '';
      // A PDF or a picture at the address has no page to read.
      const readable = !type || /html|xml|^text\//i.test(type);
      return { html: readable ? decodeBody(bytes, type) : '', finalUrl: res.url || url, status: res.status };
    });
  } catch {
    return null;
  }
}

// ---- PageSpeed ----

let lastPageSpeedProblem: string | null = null;

// The last PageSpeed problem, for the Settings and lead pages; null after a success.
export function pageSpeedProblem(): string | null {
  return lastPageSpeedProblem;
}

interface PageSpeedRun {
  score: number | null;
  screenshot: string | null;
}

// The user's PageSpeed key, then their Google key, then none (Google's shared quota).
async function pageSpeedKeys(): Promise<(string | null)[]> {
  const keys: (string | null)[] = [];
  for (const entry of ['pagespeed_api_key', 'google_api_key']) {
    let key = '';
    try {
      key = (await getSecret(entry))?.trim() ?? '';
    } catch {
      // A keyring that fails counts as no key.
    }
    // The same key saved twice would only hit the same limit again.
    if (key && !keys.includes(key)) keys.push(key);
  }
  keys.push(null);
  return keys;
}

function readPageSpeed(body: unknown): PageSpeedRun {
  const result = (body as { lighthouseResult?: Record<string, unknown> } | null)?.lighthouseResult;
  const performance = (result?.categories as { performance?: { score?: unknown } } | undefined)?.performance;
  const shot = (result?.audits as Record<string, { details?: { data?: unknown } }> | undefined)?.['final-screenshot'];
  const score = typeof performance?.score === 'number' ? Math.round(performance.score * 100) : null;
  const data = shot?.details?.data;
  // Only a picture: the screenshot goes into AI requests and img tags.
  const screenshot = typeof data === 'string' && /^data:image\/(?!svg)/i.test(data) ? data : null;
  return { score, screenshot };
}

async function runPageSpeed(url: string, strategy: 'mobile' | 'desktop', keys: (string | null)[]): Promise<PageSpeedRun> {
  const none: PageSpeedRun = { score: null, screenshot: null };
  try {
    return await limited(PAGESPEED_TOTAL_MS, 'PageSpeed', async (signal) => {
      for (const key of keys) {
        if (signal.aborted) break;
        const query = new URLSearchParams({ url, strategy, category: 'performance' });
        if (key) query.set('key', key);
        let body: unknown;
        try {
          const res = await fetch(`${PAGESPEED_API_BASE}?${query}`, { ...PAGESPEED, maxBytes: PAGESPEED_MAX_BYTES, signal });
          if (!res.ok) {
            lastPageSpeedProblem =
              res.status === 429 ? (key ? PAGESPEED_KEY_LIMIT_TEXT : PAGESPEED_SHARED_QUOTA_TEXT) : pageSpeedFailed(res.status, !!key);
            continue;
          }
          body = await res.json();
        } catch {
          continue; // a failed request or an unreadable answer: the next key, the text unchanged
        }
        lastPageSpeedProblem = null;
        return readPageSpeed(body);
      }
      return none;
    });
  } catch {
    return none;
  }
}

// ---- listing photos ----

interface ListingCounts {
  total: number;
  owner: number;
}

const reduced = (name: string) => name.toLowerCase().replace(/[^a-z0-9]/g, '');

// Photos on the lead's map listing, and of those the ones the business posted itself (the
// author's name and the business's name contain one another). Only for places-service leads.
async function listingPhotos(lead: Lead): Promise<ListingCounts | null> {
  const id = lead.placeId ?? '';
  // Other sources' keys hold a colon; leads added by hand have no listing.
  if (!id || id.includes(':') || id.startsWith('manual-')) return null;
  try {
    if (!(await loadSettings()).useGooglePlaces) return null;
    const key = (await getSecret('google_api_key'))?.trim();
    if (!key) return null;
    return await limited(PLACES.timeout + SLACK_MS, 'The map listing', async (signal) => {
      const res = await fetch(`${PLACES_API_BASE}/${encodeURIComponent(id)}`, {
        headers: { 'X-Goog-Api-Key': key, 'X-Goog-FieldMask': 'photos' },
        ...PLACES,
        maxBytes: PLACES_MAX_BYTES,
        signal,
      });
      if (!res.ok) return null;
      const body = (await res.json()) as { photos?: unknown } | null;
      if (typeof body !== 'object' || body === null) return null;
      const photos = Array.isArray(body.photos) ? body.photos : [];
      const business = reduced(lead.name);
      const byOwner = (photo: unknown) => {
        const authors = (photo as { authorAttributions?: unknown } | null)?.authorAttributions;
        return (Array.isArray(authors) ? authors : []).some((a: { displayName?: unknown } | null) => {
          if (typeof a?.displayName !== 'string') return false;
          const author = reduced(a.displayName);
          // An empty business name would be contained in every author's.
          return author.length > 3 && business !== '' && (business.includes(author) || author.includes(business));
        });
      };
      return { total: photos.length, owner: photos.filter(byOwner).length };
    });
  } catch {
    return null;
  }
}

// ---- reading the page ----

const lower = (s: string) => s.toLowerCase();

export function detectPlatform(html: string, doc: Document): string | null {
  const text = lower(html);
  const builder = SITE_BUILDERS.find((b) => b.markers.some((m) => text.includes(lower(m))));
  if (builder) return builder.name;
  const generator = [...doc.querySelectorAll('meta[name]')].find((m) => lower(m.getAttribute('name') ?? '') === 'generator');
  return generator?.getAttribute('content')?.trim() || null;
}

const SPACE = '(?:\\s|&nbsp;|&#160;)*';
const DASH = '(?:-|\u2013|&ndash;|&#8211;)';
const COPYRIGHT = new RegExp(`(?:©|&copy;|&#169;|&#xa9;|copyright)${SPACE}(?:\\d{4}${SPACE}${DASH}${SPACE})?(\\d{4})(?!\\d)`, 'gi');

// The latest year of a rights notice: "© 2019–2024" gives 2024.
export function copyrightYear(html: string): number | null {
  let year: number | null = null;
  for (const m of html.matchAll(COPYRIGHT)) {
    const y = Number(m[1]);
    if (year === null || y > year) year = y;
  }
  return year;
}

// Six-digit hex colours, not the numeric character references "&#123456;".
const HEX_COLOUR = /(?<![&\w])#([0-9a-f]{6})(?![0-9a-f])/gi;

export function colorCount(html: string): number {
  return new Set([...html.matchAll(HEX_COLOUR)].map((m) => lower(m[1] ?? ''))).size;
}

// Keywords and families that say nothing about the site's own type.
const NOT_A_FONT = new Set([
  'inherit',
  'initial',
  'unset',
  'revert',
  'revert-layer',
  'serif',
  'sans-serif',
  'monospace',
  'cursive',
  'fantasy',
  'math',
  'emoji',
  'fangsong',
  'system-ui',
  'ui-serif',
  'ui-sans-serif',
  'ui-monospace',
  'ui-rounded',
  '-apple-system',
  'blinkmacsystemfont',
  'segoe ui',
  'system',
]);

const FONT_FAMILY = /font-family\s*:\s*([^;{}<>]+)/gi;
const FIRST_FAMILY = /^\s*(?:"([^"]*)"|'([^']*)'|([^,"']+))/;

export function fontFamilies(html: string, doc: Document, pageUrl: string): string[] {
  const names: string[] = [];
  const add = (name: string) => {
    const clean = name.replace(/!important/i, '').trim();
    if (!clean || clean.startsWith('var(') || NOT_A_FONT.has(lower(clean))) return;
    if (!names.some((n) => lower(n) === lower(clean))) names.push(clean);
  };
  for (const link of doc.querySelectorAll('link[href]')) {
    const href = link.getAttribute('href') ?? '';
    if (!/fonts\.googleapis\.com/i.test(href)) continue;
    let url: URL;
    try {
      url = new URL(href, pageUrl);
    } catch {
      continue;
    }
    // css2 repeats family=; the older css joins families with "|". Weights follow a colon.
    for (const family of url.searchParams.getAll('family')) {
      for (const part of family.split('|')) add(part.split(':')[0] ?? '');
    }
  }
  // Quotes inside style attributes come as references; read them as quotes first.
  const css = html.replace(/&quot;/gi, '"').replace(/&#0?39;|&apos;/gi, "'");
  for (const m of css.matchAll(FONT_FAMILY)) {
    const value = m[1] ?? '';
    const first = FIRST_FAMILY.exec(value);
    if (first) add(first[1] ?? first[2] ?? first[3] ?? '');
  }
  return names.slice(0, MAX_FONTS);
}

function hasFavicon(doc: Document): boolean {
  return [...doc.querySelectorAll('link[rel]')].some((l) =>
    lower(l.getAttribute('rel') ?? '')
      .split(/\s+/)
      .some((token) => token.includes('icon')),
  );
}

// Whether the page shows a logo and whether the first one is a vector drawing.
function findLogo(doc: Document): { found: boolean; svg: boolean | null } {
  for (const el of doc.querySelectorAll('img, svg')) {
    if (lower(el.tagName) === 'img') {
      if (!/logo/i.test(el.outerHTML)) continue;
      const src = el.getAttribute('src') ?? '';
      return { found: true, svg: /\.svg(?:[?#]|$)/i.test(src.trim()) };
    }
    const named = ['class', 'id', 'aria-label'].some((a) => /logo/i.test(el.getAttribute(a) ?? ''));
    if (named) return { found: true, svg: true };
  }
  return { found: false, svg: null };
}

function metaDescription(doc: Document): string {
  const meta = [...doc.querySelectorAll('meta[name]')].find((m) => lower(m.getAttribute('name') ?? '') === 'description');
  return meta?.getAttribute('content')?.trim() ?? '';
}

// The page as plain text for the AI: no scripts or styles, tags as blanks, white space collapsed,
// cut on whole characters (half an emoji makes the AI refuse the request).
export function pageText(html: string): string {
  const text = html
    .replace(/<!--[\s\S]*?-->/g, ' ')
    .replace(/<(script|style|noscript)\b[\s\S]*?<\/\1\s*>/gi, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;|&#160;/gi, ' ')
    .replace(/&#0?39;|&#x27;|&apos;|&rsquo;|&#8217;/gi, "'")
    .replace(/&quot;/gi, '"')
    .replace(/&amp;/gi, '&')
    .replace(/\s+/g, ' ')
    .trim();
  return charsText(text, TEXT_CHARS);
}

// ---- e-mail addresses ----

// Bounded parts, starting only where a run of address characters starts, so a long run
// without an at sign costs one pass, not one per character.
const EMAIL_SHAPE = /(?<![a-z0-9._+-])[a-z0-9._+-]{1,64}@[a-z0-9-]{1,63}(?:\.[a-z0-9-]{1,63}){0,8}\.[a-z]{2,24}(?![a-z0-9-])/gi;
const WHOLE_EMAIL = /^[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}$/;
const MAILTO = /mailto:([^"'\s<>?#]+)/gi;
// "logo@2x.png" has the shape of an address.
const IMAGE_NAME = /\.(?:png|jpe?g|gif|webp|svg)$/;

function keptEmail(email: string): boolean {
  if (!WHOLE_EMAIL.test(email) || IMAGE_NAME.test(email)) return false;
  const domain = email.slice(email.lastIndexOf('@') + 1);
  return !DROPPED_EMAIL_DOMAINS.some((d) => domain === d || domain.endsWith(`.${d}`));
}

// Mailto addresses first, then any address-shaped text; lower-cased, each once.
export function emailsFromHtml(html: string): string[] {
  const found: string[] = [];
  const add = (raw: string) => {
    const email = lower(raw.trim());
    if (keptEmail(email) && !found.includes(email)) found.push(email);
  };
  for (const m of html.matchAll(MAILTO)) {
    let target = m[1] ?? '';
    try {
      target = decodeURIComponent(target);
    } catch {
      // Broken escapes: read it as it stands.
    }
    for (const part of target.split(',')) add(part);
  }
  // Escapes glue their code to the address: "\u003ehello@…" in page JSON, "%20info@…" in links.
  const plain = html.replace(/\\u00[0-9a-f]{2}|%[0-9a-f]{2}/gi, ' ');
  for (const m of plain.matchAll(EMAIL_SHAPE)) add(m[0]);
  return found;
}

// ---- photos ----

interface Candidate {
  url: string;
  // 0 for the og:image, then counting up in page order.
  priority: number;
  // An image tag's alt text ('' when missing); null for the og:image and CSS backgrounds.
  alt: string | null;
}

const SOURCE_ATTRIBUTES = new Set(['src', 'srcset', 'data-src', 'data-srcset', 'data-lazy-src']);

// The widest entry of a srcset: w descriptors by width, x descriptors as 1000 × the factor.
function widestSrcset(srcset: string | null): string | null {
  if (!srcset) return null;
  let best: string | null = null;
  let bestWidth = -1;
  let i = 0;
  while (i < srcset.length) {
    while (i < srcset.length && /[\s,]/.test(srcset[i] ?? '')) i++;
    if (i >= srcset.length) break;
    const start = i;
    while (i < srcset.length && !/\s/.test(srcset[i] ?? '')) i++;
    let url = srcset.slice(start, i);
    let descriptor = '';
    if (url.endsWith(',')) {
      url = url.replace(/,+$/, '');
    } else {
      const rest = i;
      while (i < srcset.length && srcset[i] !== ',') i++;
      descriptor = srcset.slice(rest, i).trim();
    }
    const w = /^(\d+(?:\.\d+)?)w$/i.exec(descriptor);
    const x = /^(\d+(?:\.\d+)?)x$/i.exec(descriptor);
    const width = w ? Number(w[1]) : x ? Number(x[1]) * 1000 : 1000;
    if (url && width > bestWidth) {
      best = url;
      bestWidth = width;
    }
  }
  return best;
}

function tagSource(img: Element): string | null {
  const attr = (name: string) => img.getAttribute(name)?.trim() || null;
  return (
    widestSrcset(attr('srcset')) ?? widestSrcset(attr('data-srcset')) ?? attr('data-src') ?? attr('data-lazy-src') ?? attr('src')
  );
}

// The tag as markup without the attributes that hold its address.
function tagWithoutSources(img: Element): string {
  const attrs = [...img.attributes].filter((a) => !SOURCE_ATTRIBUTES.has(lower(a.name)));
  return `<img ${attrs.map((a) => `${a.name}="${a.value}"`).join(' ')}>`;
}

function tooSmallTag(img: Element): boolean {
  return ['width', 'height'].some((a) => {
    const v = Number.parseFloat(img.getAttribute(a) ?? '');
    return Number.isFinite(v) && v < MIN_TAG_SIDE;
  });
}

const CSS_BACKGROUND = /background(?:-image)?\s*:[^;{}<>]*?url\(\s*(?:"|'|&quot;)?([^"')]+?)(?:"|'|&quot;)?\s*\)/gi;

// The photos a visitor sees, in priority order, at most MAX_CANDIDATES.
export function photoCandidates(html: string, doc: Document, pageUrl: string): Candidate[] {
  const pageHost = (() => {
    try {
      return new URL(pageUrl).host;
    } catch {
      return '';
    }
  })();
  const out: Candidate[] = [];
  const seen = new Set<string>();
  let next = 1;
  const add = (raw: string | null | undefined, alt: string | null, og = false) => {
    if (!raw || out.length >= MAX_CANDIDATES) return;
    let url: URL;
    try {
      url = new URL(raw.trim(), pageUrl);
    } catch {
      return;
    }
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return; // data:, blob:, javascript:
    // The site's own host name says nothing about one picture ("bluepixel.co").
    const judged = url.host === pageHost ? url.pathname + url.search : url.href;
    if (JUNK_IMAGE.test(judged) || /\.(?:svg|gif)$/i.test(url.pathname)) return;
    if (seen.has(url.href)) return;
    seen.add(url.href);
    out.push({ url: url.href, priority: og ? 0 : next++, alt });
  };

  const og = [...doc.querySelectorAll('meta')].find((m) => lower(m.getAttribute('property') ?? m.getAttribute('name') ?? '') === 'og:image');
  add(og?.getAttribute('content'), null, true);
  for (const img of doc.querySelectorAll('img')) {
    if (JUNK_IMAGE.test(tagWithoutSources(img)) || tooSmallTag(img)) continue;
    add(tagSource(img), img.getAttribute('alt') ?? '');
  }
  for (const m of html.matchAll(CSS_BACKGROUND)) add((m[1] ?? '').replace(/&amp;/gi, '&'), null);
  return out;
}

export function cameraFileNames(urls: readonly string[]): string[] {
  return urls.filter((u) => {
    try {
      return CAMERA_FILE_NAME.test(decodeURIComponent(new URL(u).pathname));
    } catch {
      return CAMERA_FILE_NAME.test(u);
    }
  });
}

export function stockSources(text: string): string[] {
  return STOCK_SOURCES.filter((s) => s.marker.test(text)).map((s) => s.name);
}

interface Download {
  bytes: Uint8Array;
  type: string;
  width: number;
  height: number;
}

// One photo, checked before anything decodes it: a picture type, a sane file size and a header
// within the pixel limit. null when it fails any of these.
async function downloadPhoto(url: string): Promise<Download | null> {
  try {
    return await limited(PHOTO.timeout + SLACK_MS, 'The photo', async (signal) => {
      const res = await fetch(url, {
        headers: { 'User-Agent': SAFARI_AGENT, Accept: 'image/*,*/*;q=0.8' },
        ...PHOTO,
        maxBytes: PHOTO_MAX_BYTES,
        publicOnly: true,
        signal,
      });
      if (!res.ok) return null;
      const type = lower(res.headers.get('content-type') ?? '').trim();
      if (!type.startsWith('image/') || type.includes('svg')) return null;
      const bytes = new Uint8Array(await res.arrayBuffer());
      if (bytes.length < PHOTO_MIN_BYTES || bytes.length > PHOTO_MAX_BYTES) return null;
      const size = readImageSize(bytes);
      if (!size || size.width * size.height > MAX_PIXELS) return null;
      return { bytes, type, ...size };
    });
  } catch {
    return null;
  }
}

interface MeasuredPhotos {
  measuredCount: number;
  lowResCount: number;
  maxLongSide: number | null;
  samples: string[];
}

// One site's samples are drawn at a time, in the order asked. The drawing runs on the page's one
// thread: shared evenly, the leads of a batch all finished drawing late together and then waited
// on the AI together (30 leads on three workers: ×2.5 of one worker's speed; one at a time, ×2.75).
const drawingTurn = sequential((draw: () => Promise<void>) => draw());

// Downloads the first photos at once and measures them from their headers; the first kept ones
// are scaled down as samples, and one that can't be decoded is dropped.
async function measurePhotos(candidates: readonly Candidate[]): Promise<MeasuredPhotos> {
  const downloads = await Promise.all(candidates.slice(0, DOWNLOADS).map((c) => downloadPhoto(c.url)));
  const samples: string[] = [];
  const longSides: number[] = [];
  await drawingTurn(async () => {
    for (const photo of downloads) {
      if (!photo) continue;
      const longSide = Math.max(photo.width, photo.height);
      if (longSide < MIN_LONG_SIDE) continue;
      if (samples.length < SAMPLES) {
        try {
          samples.push(await withTimeout(scaleImage(photo.bytes, photo.type), DECODE_MS, 'The photo'));
        } catch {
          continue;
        }
      }
      longSides.push(longSide);
    }
  });
  return {
    measuredCount: longSides.length,
    lowResCount: longSides.filter((s) => s < LOW_RES_BELOW).length,
    maxLongSide: longSides.length ? Math.max(...longSides) : null,
    samples,
  };
}

async function photoFacts(html: string, doc: Document, pageUrl: string): Promise<{ photos: PhotoFacts; samples: string[] }> {
  const candidates = photoCandidates(html, doc, pageUrl);
  const urls = candidates.map((c) => c.url);
  const measured = await measurePhotos(candidates);
  const photos: PhotoFacts = {
    ...emptyPhotos(),
    imageCount: candidates.length,
    stockSources: stockSources([html, ...urls].join('\n')),
    measuredCount: measured.measuredCount,
    lowResCount: measured.lowResCount,
    maxLongSide: measured.maxLongSide,
    cameraFileNames: cameraFileNames(urls),
    missingAlt: candidates.filter((c) => c.alt !== null && c.alt.trim() === '').length,
    hasGallery: [...doc.querySelectorAll('a[href]')].some((a) => GALLERY_LINK.test(a.getAttribute('href') ?? '')),
  };
  return { photos, samples: measured.samples };
}

// The addresses on the same site's /contact page, when it answers.
async function contactPageEmails(pageUrl: string): Promise<string[]> {
  let url: string;
  try {
    url = new URL('/contact', pageUrl).href;
  } catch {
    return [];
  }
  const page = await fetchPage(url);
  return page && page.status < 400 ? emailsFromHtml(page.html) : [];
}

// ---- the whole ----

function withScheme(url: string): string {
  const text = url.trim();
  if (!text) return '';
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text.replace(/^\/+/, '')}`;
}

const isHttps = (url: string | null) => !!url && /^https:/i.test(url);

type PagePart = Omit<SiteFacts, 'mobileScore' | 'desktopScore' | 'screenshotDesktop' | 'screenshotMobile'>;

async function readPage(requestedUrl: string, withPhotos: boolean): Promise<PagePart> {
  const base: PagePart = { ...emptyFacts(), requestedUrl, https: isHttps(requestedUrl) };
  const page = await fetchPage(requestedUrl);
  if (!page) return base;
  const { html, finalUrl, status } = page;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const logo = findLogo(doc);
  const found = emailsFromHtml(html);
  const [photos, emails] = await Promise.all([
    withPhotos && html ? photoFacts(html, doc, finalUrl) : null,
    found.length ? found : contactPageEmails(finalUrl),
  ]);
  return {
    ...base,
    finalUrl,
    reachable: status < 400,
    https: isHttps(finalUrl),
    status,
    platform: detectPlatform(html, doc),
    hasFavicon: hasFavicon(doc),
    copyrightYear: copyrightYear(html),
    logoIsSvg: logo.svg,
    logoFound: logo.found,
    fontFamilies: fontFamilies(html, doc, finalUrl),
    colorCount: colorCount(html),
    socials: socialsFromHtml(html),
    emails,
    title: doc.querySelector('title')?.textContent?.trim() ?? '',
    metaDescription: metaDescription(doc),
    photos: photos?.photos ?? emptyPhotos(),
    text: pageText(html),
    sampleImages: photos?.samples ?? [],
  };
}

// The facts of one page. With the lead, its photos are measured and (when Google Places is on)
// its listing's photos counted. The page, both PageSpeed runs and the listing run at once.
export async function collectSiteFacts(url: string, lead?: Lead): Promise<SiteFacts> {
  const requestedUrl = withScheme(url);
  const fallback = { ...emptyFacts(), requestedUrl, https: isHttps(requestedUrl) };
  if (!requestedUrl) return fallback;
  try {
    const keys = pageSpeedKeys();
    const [page, mobile, desktop, listing] = await Promise.all([
      readPage(requestedUrl, !!lead),
      keys.then((k) => runPageSpeed(requestedUrl, 'mobile', k)),
      keys.then((k) => runPageSpeed(requestedUrl, 'desktop', k)),
      lead ? listingPhotos(lead) : null,
    ]);
    return {
      ...page,
      photos: {
        ...page.photos,
        listingPhotoCount: listing?.total ?? null,
        listingOwnerPhotoCount: listing?.owner ?? null,
      },
      mobileScore: mobile.score,
      desktopScore: desktop.score,
      screenshotMobile: mobile.screenshot,
      screenshotDesktop: desktop.screenshot,
    };
  } catch {
    // Not expected (every step answers empty values), but the promise never fails.
    return fallback;
  }
}
