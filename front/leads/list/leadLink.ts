// A lead from a pasted link: the page's schema.org data, its metadata, its contact links and
// social links, the site's contact or about page when no e-mail turned up, and the AI for what
// is still missing.
//
// Everything here is outside input. Only http(s) links are read, always with the public-only
// option and a size cap, and the page is parsed as an inert document (DOMParser), never run.
// The page text handed to the AI is fenced and declared data, so instructions in it are not obeyed.

import { fetch } from '../../../framework/js/http';
import { callClaude, extractJson } from '../../core/ai/claude';
import { fence, fenceRule } from '../../core/ai/fence';
import { charsText, firstOf, recordOf, textOrNumber, trimmedText } from '../../core/lib/values';
import { cleanText, eventDate } from '../events';
import { webAddress } from '../shared/platforms';
import { SOCIAL_HOSTS, SOCIAL_KINDS, mergeSocials, normalizeSocial, socialsFromHtml } from '../shared/social';
import type { Socials } from '../shared/types';
import { SAFARI_AGENT, decodeBody } from '../shared/webPage';

export { SOCIAL_HOSTS };

export type LinkKind = 'business' | 'event';

export interface LinkEvent {
  // YYYY-MM-DD, or ''.
  start: string;
  end: string;
  venue: string;
  organizer: string;
  url: string;
  recurring: boolean;
}

export interface LinkFill {
  kind: LinkKind | null;
  name: string;
  // One of the category labels offered, or ''.
  category: string;
  website: string;
  email: string;
  phone: string;
  address: string;
  contactName: string;
  socials: Socials;
  description: string;
  event: LinkEvent | null;
  // Where the data came from, in order.
  how: string[];
  costUsd: number;
}

interface LinkOptions {
  link: string;
  // The category labels the AI may choose from.
  categories?: readonly string[];
  // Whether the AI may be asked (aiReady).
  useAi?: boolean;
  // Whether an event is a possible answer at all.
  events?: boolean;
  // The kind the user chose in the form.
  kind?: LinkKind | null;
}

const HOW_EVENT_DATA = "the page's event details";
const HOW_BUSINESS_DATA = "the page's business details";
const HOW_LISTING = 'the listing';
const HOW_PAGE = 'the page itself';
const HOW_AI = 'Claude';

// Listing and ticketing services; an entry with a path matches only below that path (Facebook's
// event pages, while the rest of Facebook is a social profile).
const LISTING_HOSTS: readonly string[] = [
  'eventbrite.com', 'eventbrite.co.uk', 'eventbrite.ca', 'eventbrite.com.au', 'eventbrite.ie', 'eventbrite.de',
  'ticketmaster.com', 'ticketmaster.ca', 'ticketmaster.co.uk', 'livenation.com', 'posh.vip', 'dice.fm', 'ra.co',
  'residentadvisor.net', 'allevents.in', 'meetup.com', 'seetickets.us', 'seetickets.com', 'etix.com', 'tixr.com',
  'universe.com', 'axs.com', 'songkick.com', 'bandsintown.com', 'partiful.com', 'lu.ma', 'luma.com',
  'facebook.com/events', 'fb.com/events', 'fb.me/e',
];

// Senders nobody reads and addresses of error trackers, site builders' internals and examples.
const UNUSABLE_EMAIL =
  /^(?:noreply|no-reply|donotreply|privacy|abuse|webmaster|postmaster|example)@|@(?:sentry|wixpress|example)/i;

// A link's page is asked for as a browser would; a body past the cap counts as no page.
const LINK_MAX_BYTES = 5 * 1024 * 1024;
const PAGE_LIMITS = { connectTimeout: 12_000, timeout: 20_000 };
const CONTACT_LIMITS = { connectTimeout: 8_000, timeout: 12_000 };
const CONTACT_PATHS = ['contact', 'contact-us', 'about'];
const DESCRIPTION_MAX = 400;
const PAGE_TEXT_MAX = 12_000;

// ---- hosts ----

function onHost(host: string, entry: string): boolean {
  return host === entry || host.endsWith(`.${entry}`);
}

function parsedUrl(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

export function isListingLink(url: string): boolean {
  const parsed = parsedUrl(webAddress(url));
  if (!parsed) return false;
  const host = parsed.hostname.toLowerCase().replace(/\.$/, '');
  const path = parsed.pathname.toLowerCase();
  return LISTING_HOSTS.some((entry) => {
    const slash = entry.indexOf('/');
    if (slash < 0) return onHost(host, entry);
    const prefix = entry.slice(slash);
    return onHost(host, entry.slice(0, slash)) && (path === prefix || path.startsWith(`${prefix}/`));
  });
}

function isSocialLink(url: string): boolean {
  const host = parsedUrl(webAddress(url))?.hostname.toLowerCase().replace(/\.$/, '') ?? '';
  return !!host && SOCIAL_HOSTS.some((h) => onHost(host, h));
}

// An absolute http(s) address, or ''.
const absoluteWeb = (v: unknown): string => webAddress(trimmedText(v), false);

// The address when it can be the business's or organiser's own site.
function ownSite(v: unknown): string {
  const url = absoluteWeb(v);
  return url && !isListingLink(url) && !isSocialLink(url) ? url : '';
}

// Lower-cased when it is an address someone reads; '' otherwise.
export function usableEmail(v: unknown): string {
  const email = trimmedText(v).replace(/^mailto:/i, '').replace(/\?.*$/s, '').trim().toLowerCase();
  return email.includes('@') && !/\s/.test(email) && !UNUSABLE_EMAIL.test(email) ? email : '';
}

// ---- the fill ----

export function emptyFill(): LinkFill {
  return {
    kind: null,
    name: '',
    category: '',
    website: '',
    email: '',
    phone: '',
    address: '',
    contactName: '',
    socials: {},
    description: '',
    event: null,
    how: [],
    costUsd: 0,
  };
}

const emptyEvent = (): LinkEvent => ({ start: '', end: '', venue: '', organizer: '', url: '', recurring: false });

function addHow(fill: LinkFill, how: string): void {
  if (!fill.how.includes(how)) fill.how.push(how);
}

// Sets fill[key] to value when it is empty and value is not; answers whether it did.
function fillEmpty<K extends 'name' | 'website' | 'email' | 'phone' | 'address' | 'contactName' | 'description'>(
  fill: LinkFill,
  key: K,
  value: string,
): boolean {
  if (fill[key] || !value) return false;
  fill[key] = value;
  return true;
}

const day = (v: unknown): string => eventDate(v).slice(0, 10);

// ---- schema.org data ----

// Every JSON-LD object of the page, the members of graph lists included, in page order.
function jsonLdObjects(doc: Document): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  const visit = (v: unknown, depth: number) => {
    if (depth > 4) return;
    if (Array.isArray(v)) {
      for (const item of v) visit(item, depth + 1);
      return;
    }
    const o = recordOf(v);
    if (!o) return;
    out.push(o);
    if (Array.isArray(o['@graph'])) visit(o['@graph'], depth + 1);
  };
  for (const script of doc.querySelectorAll('script[type="application/ld+json" i]')) {
    try {
      visit(JSON.parse(script.textContent ?? ''), 0);
    } catch {
      // A broken block says nothing; the others still count.
    }
  }
  return out;
}

function typesOf(o: Record<string, unknown>): string[] {
  const t = o['@type'];
  return (Array.isArray(t) ? t : [t]).filter((x): x is string => typeof x === 'string');
}

const BUSINESS_TYPES = [
  'LocalBusiness', 'Organization', 'Restaurant', 'Store', 'Hotel', 'LodgingBusiness', 'FoodEstablishment',
  'Corporation', 'ProfessionalService', 'NGO', 'MusicVenue', 'NightClub', 'BarOrPub', 'CafeOrCoffeeShop', 'Winery',
  'Brewery', 'BeautySalon', 'HealthAndBeautyBusiness', 'SportsActivityLocation', 'EntertainmentBusiness', 'Person',
];

const isEventObject = (o: Record<string, unknown>) => typesOf(o).some((t) => t.endsWith('Event'));
const isBusinessObject = (o: Record<string, unknown>) => typesOf(o).some((t) => BUSINESS_TYPES.some((b) => t.endsWith(b)));

// A three- or four-digit ZIP lost its leading zeros on the way (a number in someone's data).
function postcode(v: unknown): string {
  const code = textOrNumber(v);
  return /^\d{3,4}$/.test(code) ? code.padStart(5, '0') : code;
}

function postalAddress(v: unknown): string {
  const value = firstOf(v);
  if (typeof value === 'string') return cleanText(value);
  const a = recordOf(value);
  if (!a) return '';
  const street = cleanText(textOrNumber(a.streetAddress));
  const locality = cleanText(textOrNumber(a.addressLocality));
  if (street && locality && street.toLowerCase().includes(locality.toLowerCase())) return street;
  const regionLine = [cleanText(textOrNumber(a.addressRegion)), postcode(a.postalCode)].filter(Boolean).join(' ');
  return [street, locality, regionLine].filter(Boolean).join(', ');
}

const nameOf = (v: unknown): string => {
  const value = firstOf(v);
  return cleanText(typeof value === 'string' ? value : textOrNumber(recordOf(value)?.name));
};

function readSchema(doc: Document, fill: LinkFill, link: string, listing: boolean): void {
  const objects = jsonLdObjects(doc);

  const event = objects.find(isEventObject);
  if (event) {
    fill.kind = 'event';
    fillEmpty(fill, 'name', nameOf(event.name));
    fillEmpty(fill, 'description', cleanText(event.description, DESCRIPTION_MAX));
    const location = recordOf(firstOf(event.location));
    fillEmpty(fill, 'address', postalAddress(location?.address));
    const e = (fill.event ??= emptyEvent());
    const start = day(event.startDate);
    const end = day(event.endDate);
    e.start ||= start;
    if (!e.end && end && end !== start) e.end = end;
    e.venue ||= nameOf(location?.name);
    const organizer = recordOf(firstOf(event.organizer));
    e.organizer ||= nameOf(organizer?.name ?? event.organizer);
    e.url ||= link;
    if (event.eventSchedule || event.superEvent) e.recurring = true;
    const site = absoluteWeb(organizer?.url);
    if (site && !isListingLink(site)) fill.website = site;
    fillEmpty(fill, 'email', usableEmail(organizer?.email));
    fillEmpty(fill, 'phone', cleanText(textOrNumber(organizer?.telephone)));
    addHow(fill, HOW_EVENT_DATA);
  }
  if (listing) return;

  const business = objects.find(isBusinessObject);
  if (!business) return;
  fill.kind ??= 'business';
  if (fill.kind === 'business') {
    fillEmpty(fill, 'name', nameOf(business.name));
    fillEmpty(fill, 'description', cleanText(business.description, DESCRIPTION_MAX));
    fillEmpty(fill, 'website', ownSite(business.url));
  }
  fillEmpty(fill, 'email', usableEmail(business.email));
  fillEmpty(fill, 'phone', cleanText(textOrNumber(business.telephone)));
  fillEmpty(fill, 'address', postalAddress(business.address));
  const sameAs = (Array.isArray(business.sameAs) ? business.sameAs : [business.sameAs]).filter((s) => typeof s === 'string');
  for (const link of sameAs) {
    const found: Socials = {};
    for (const kind of SOCIAL_KINDS) {
      const url = normalizeSocial(kind, link);
      if (url && !found[kind]) found[kind] = url;
    }
    fill.socials = mergeSocials(fill.socials, found);
  }
  fillEmpty(fill, 'contactName', nameOf(business.founder));
  addHow(fill, HOW_BUSINESS_DATA);
}

// ---- metadata ----

function metaContent(doc: Document, key: string): string {
  for (const m of doc.querySelectorAll('meta')) {
    const name = (m.getAttribute('property') ?? m.getAttribute('name') ?? '').toLowerCase();
    if (name === key) return cleanText(m.getAttribute('content') ?? '');
  }
  return '';
}

// The title up to its first separator ("Name | Site", "Name – City"), without a ticket phrase.
function nameFromTitle(title: string): string {
  const head = title.split(/\s+[|\u2013\-\u2022\u00b7]\s+/)[0] ?? '';
  return head.replace(/\s+tickets?(?:\s*[,:(].*)?$/i, '').trim();
}

// Answers whether anything was filled.
function readMeta(doc: Document, html: string, fill: LinkFill, listing: boolean): boolean {
  const title = listing
    ? metaContent(doc, 'og:title')
    : metaContent(doc, 'og:site_name') || metaContent(doc, 'og:title') || cleanText(doc.title);
  let filled = fillEmpty(fill, 'name', nameFromTitle(title));
  const description = metaContent(doc, 'og:description') || metaContent(doc, 'description');
  filled = fillEmpty(fill, 'description', charsText(description, DESCRIPTION_MAX)) || filled;
  if (listing) return filled;

  for (const a of doc.querySelectorAll('a[href^="mailto:" i]')) {
    let address = a.getAttribute('href') ?? '';
    try {
      address = decodeURIComponent(address);
    } catch {
      // Kept as written.
    }
    const email = usableEmail(address);
    if (email) {
      filled = fillEmpty(fill, 'email', email) || filled;
      break;
    }
  }
  const tel = doc.querySelector('a[href^="tel:" i]')?.getAttribute('href') ?? '';
  filled = fillEmpty(fill, 'phone', cleanText(tel.replace(/^tel:/i, ''))) || filled;
  const socials = mergeSocials(fill.socials, socialsFromHtml(html));
  if (Object.keys(socials).length > Object.keys(fill.socials).length) {
    fill.socials = socials;
    filled = true;
  }
  return filled;
}

// ---- fetching ----

async function readPage(url: string, limits: { connectTimeout: number; timeout: number }): Promise<string | null> {
  try {
    const res = await fetch(url, {
      headers: { 'User-Agent': SAFARI_AGENT, Accept: 'text/html,*/*' },
      ...limits,
      maxBytes: LINK_MAX_BYTES,
      publicOnly: true,
    });
    const bytes = new Uint8Array(await res.arrayBuffer());
    return res.ok ? decodeBody(bytes, res.headers.get('content-type')) : null;
  } catch {
    return null;
  }
}

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');

// ---- the page's text for the AI ----

const ENTITIES: Readonly<Record<string, string>> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

// Cut on whole characters: half an emoji makes the AI refuse the request.
export function pageText(html: string): string {
  const text = html
    .replace(/<(script|style|noscript|svg|iframe)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, ' ')
    .replace(/<br\s*\/?>|<\/(?:p|div|li|h[1-6]|tr|section)\s*>/gi, '\n')
    .replace(/<[^<>]*>/g, ' ')
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] !== '#') return ENTITIES[name.toLowerCase()] ?? whole;
      const hex = name[1] === 'x' || name[1] === 'X';
      const code = Number.parseInt(name.slice(hex ? 2 : 1), hex ? 16 : 10);
      return code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? String.fromCodePoint(code) : ' ';
    })
    .replace(/[ \t\f\v\u00a0]+/g, ' ')
    .replace(/ ?\n ?/g, '\n')
    .replace(/\n{2,}/g, '\n')
    .trim();
  return charsText(text, PAGE_TEXT_MAX);
}

// ---- the AI ----

const PAGE_FENCE = 'page_text';
const FOUND_FENCE = 'found_on_page';

const SYSTEM = `You fill in a lead form for a creative freelancer from a link they pasted. Reply with JSON only, in this shape:
{"kind":"business or event","name":"","category":"","website":"","email":"","phone":"","address":"","contact_name":"","instagram":"","description":"","event":{"start":"YYYY-MM-DD","end":"YYYY-MM-DD","venue":"","organizer":"","recurring":false}}
Rules:
- Use only facts seen on the page or in search results. Leave a field you can't find empty. Never guess an email address.
- website is the business's or the organizer's own site, never a ticketing or listing site.
- email is a real contact address; search for one when the page shows none.
- category is one of the given choices, or empty.
- For a business, event is null. For an event, name is the event's name and contact_name is a person at the organizer.
- description is one plain sentence, without marketing language.
- ${fenceRule(PAGE_FENCE, "the page's text from the web")}
- ${fenceRule(FOUND_FENCE, 'what the page and its site gave so far')}`;

interface AiFill {
  kind?: unknown;
  name?: unknown;
  category?: unknown;
  website?: unknown;
  email?: unknown;
  phone?: unknown;
  address?: unknown;
  contact_name?: unknown;
  instagram?: unknown;
  description?: unknown;
  event?: unknown;
}

function missingItems(fill: LinkFill, pageBusiness: string): string[] {
  const missing: string[] = [];
  if (pageBusiness) {
    // The business's name is the page's: it stays in the fenced "Already found" data.
    missing.push("the event's own name (the page's business, the name already found, is the organizer)");
  } else if (!fill.name) {
    missing.push('name');
  }
  if (!fill.kind) missing.push("whether it's a business or an event");
  if (!fill.email) missing.push('a contact email');
  const e = fill.event;
  if (fill.kind === 'event' && (!e?.start || !e.venue || !e.organizer)) missing.push("the event's date, venue and organizer");
  if (!fill.category) missing.push('category');
  return missing;
}

function aiContent(
  link: string,
  fill: LinkFill,
  missing: string[],
  text: string,
  { categories, events, forcedEvent }: { categories: readonly string[]; events: boolean; forcedEvent: boolean },
): string {
  const lines = [`Link: ${link}`];
  if (events && forcedEvent) {
    lines.push('This is an event (the page may be an announcement or press release about it): find its date, venue and organizer.');
  }
  if (!events) lines.push('This is always a business, never an event.');
  lines.push(`Category choices: ${categories.join('; ')}`);
  const { kind, name, website, email, phone, address, socials, event } = fill;
  lines.push(`Already found:\n${fence(FOUND_FENCE, JSON.stringify({ kind, name, website, email, phone, address, socials, event }))}`);
  lines.push(`Still missing: ${missing.join(', ')}`);
  lines.push('');
  if (text) {
    lines.push('Page text:', fence(PAGE_FENCE, text));
  } else {
    lines.push("The page couldn't be loaded directly (a social profile or a site that blocks apps). Search for it.");
  }
  return lines.join('\n');
}

function mergeAi(
  fill: LinkFill,
  answer: AiFill,
  { categories, events, pageBusiness }: { categories: readonly string[]; events: boolean; pageBusiness: string },
): void {
  const aiKind = answer.kind === 'business' || answer.kind === 'event' ? answer.kind : null;
  if (!events) fill.kind = 'business';
  else fill.kind ??= aiKind;

  const aiName = cleanText(trimmedText(answer.name));
  if (pageBusiness && aiName && aiName !== fill.name) {
    fill.name = aiName;
    const e = (fill.event ??= emptyEvent());
    e.organizer ||= pageBusiness;
  }
  fillEmpty(fill, 'name', aiName);
  const category = trimmedText(answer.category);
  if (!fill.category && categories.includes(category)) fill.category = category;
  fillEmpty(fill, 'website', ownSite(answer.website));
  fillEmpty(fill, 'email', usableEmail(answer.email));
  fillEmpty(fill, 'phone', cleanText(textOrNumber(answer.phone)));
  fillEmpty(fill, 'address', cleanText(trimmedText(answer.address)));
  fillEmpty(fill, 'contactName', cleanText(trimmedText(answer.contact_name)));
  fillEmpty(fill, 'description', cleanText(trimmedText(answer.description), DESCRIPTION_MAX));
  if (!fill.socials.instagram) {
    const instagram = normalizeSocial('instagram', answer.instagram);
    if (instagram) fill.socials = { ...fill.socials, instagram };
  }
  const ai = recordOf(answer.event);
  if (fill.kind === 'event' && ai) {
    const e = (fill.event ??= emptyEvent());
    e.start ||= day(ai.start);
    e.end ||= day(ai.end) === e.start ? '' : day(ai.end);
    e.venue ||= cleanText(trimmedText(ai.venue));
    e.organizer ||= cleanText(trimmedText(ai.organizer));
    if (ai.recurring === true) e.recurring = true;
  }
  addHow(fill, HOW_AI);
}

// ---- the whole read ----

const SCHEME = /^[a-z][a-z0-9+.-]*:(?!\d)/i;

export async function leadFromLink({
  link: given,
  categories = [],
  useAi = false,
  events = true,
  kind: forced = null,
}: LinkOptions): Promise<LinkFill> {
  const trimmed = (given ?? '').trim();
  if (!trimmed) throw new Error('Paste a link first.');
  const withScheme = SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
  const url = parsedUrl(withScheme);
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) {
    throw new Error("That doesn't look like a link.");
  }
  const link = withScheme;

  const fill = emptyFill();
  const listing = isListingLink(link);
  const social = isSocialLink(link) && !listing;
  if (social) {
    for (const kind of SOCIAL_KINDS) {
      const profile = normalizeSocial(kind, link);
      if (profile) fill.socials[kind] = profile;
    }
  } else if (!listing) {
    fill.website = `${url.origin}/`;
  }
  if (listing && events) fill.event = { ...emptyEvent(), url: link };

  const html = social ? null : await readPage(link, PAGE_LIMITS);
  if (html !== null) {
    const doc = parse(html);
    readSchema(doc, fill, link, listing);
    if (readMeta(doc, html, fill, listing)) addHow(fill, listing ? HOW_LISTING : HOW_PAGE);
    if (!fill.email && fill.website && !listing) {
      const origin = new URL(fill.website).origin;
      for (const path of CONTACT_PATHS) {
        const page = await readPage(`${origin}/${path}`, CONTACT_LIMITS);
        if (page !== null && readMeta(parse(page), page, fill, false)) addHow(fill, HOW_PAGE);
        if (fill.email) break;
      }
    }
  }

  let pageBusiness = '';
  if (forced) {
    if (forced === 'event' && fill.kind === 'business' && fill.name) pageBusiness = fill.name;
    fill.kind = forced;
    if (forced === 'business') fill.event = null;
    else fill.event ??= emptyEvent();
  }

  const missing = missingItems(fill, pageBusiness);
  if (useAi && missing.length) {
    const text = html === null ? '' : pageText(html);
    try {
      const answer = await callClaude({
        kind: 'leadlink',
        system: SYSTEM,
        content: aiContent(link, fill, missing, text, { categories, events, forcedEvent: forced === 'event' }),
        maxTokens: 1200,
        webSearches: text && !missing.includes('a contact email') ? 1 : 3,
      });
      fill.costUsd += answer.costUsd;
      mergeAi(fill, extractJson<AiFill>(answer.text), { categories, events, pageBusiness });
    } catch {
      // The fill stands on what the page gave.
    }
  }

  if (fill.event && !fill.event.url) fill.event.url = link;
  return fill;
}
