// The lead store: the `leads` table as `Lead` records, the merge of every find into it without
// duplicates, the do-not-contact list and the small counts other screens need.

import { type Db, type Statement, db, now, uid } from '../../core/data/db';
import { repairMojibake } from '../../core/data/mojibake';
import { archiveOf } from '../analytics';
import * as sql from '../shared/db';
import type { LeadRow } from '../shared/db';
import { LEAD_HOOKS } from '../shared/hooks';
import { SOCIAL_KINDS, mergeSocials, normalizeSocial } from '../shared/social';
import {
  type Audit,
  type AudienceRead,
  type Draft,
  type Lead,
  type LeadEvent,
  type LeadStatus,
  type LeadSummary,
  type LeadTag,
  type Show,
  type Socials,
  type Stage,
} from '../shared/types';

export * from '../shared/types';

// What every lead source builds from a find, named after the places service's fields.
export interface Place {
  // The source's own key, stored as place_id.
  id: string;
  displayName?: { text: string };
  formattedAddress?: string;
  location?: { latitude: number; longitude: number };
  nationalPhoneNumber?: string;
  websiteUri?: string;
  rating?: number;
  userRatingCount?: number;
  priceLevel?: string;
  types?: string[];
  googleMapsUri?: string;
  source?: 'google' | 'osm' | 'registry';
  email?: string;
  socials?: Record<string, string>;
  event?: LeadEvent;
  // A filing's start date: a year or a full date.
  startDate?: string;
  businessStatus?: string;
  addressComponents?: unknown[];
}

// What the finder knows about a find beyond the place itself.
export interface PlaceMeta {
  industry?: string;
  distanceKm?: number | null;
  stage?: Stage | null;
  tags?: LeadTag[];
  note?: string;
  contactName?: string;
  // Told the id when the place becomes a new lead: how a search run knows the leads it made.
  onNewLead?: (leadId: string) => void;
}

interface UpsertResult {
  // null when the place is on the do-not-contact list.
  lead: Lead | null;
  isNew: boolean;
  // The listed value and, in parentheses, its reason.
  blocked?: string;
}

// A page: one business's page on a host many share (facebook.com/joesbakery, a Linktree).
export type SuppressionKind = 'email' | 'domain' | 'page' | 'name';

export interface Suppression {
  value: string;
  kind: SuppressionKind | string;
  reason: string;
  createdAt: string;
}

export interface PendingDraft {
  draft: Draft;
  lead: Lead;
}

export interface Counts {
  leads: number;
  newLeads: number;
  pending: number;
  sentToday: number;
  sentTotal: number;
}

// ---- statuses ----

const STATUS_LABELS: Partial<Record<LeadStatus, string>> = { brandy: 'brief sent', call: 'call booked' };

export function statusLabel(status: LeadStatus | string): string {
  return STATUS_LABELS[status as LeadStatus] ?? status;
}

// ---- names, domains and values that identify nobody ----

// Normalised names that never identify a business.
export const GENERIC_NAMES: readonly string[] = [
  'promotedbyvenue', 'venue', 'thevenue', 'tba', 'tbd', 'unknown', 'various', 'variousartists', 'none',
  'na', 'self', 'private', 'independent', 'eventbrite', 'ticketmaster', 'livenation', 'aegpresents',
];

// Domains many unrelated businesses share: a mail address, a page or a listing there says
// nothing about whose business it is.
export const SHARED_MAIL_DOMAINS: readonly string[] = [
  // Free mail and the internet providers' mail.
  'gmail.com', 'googlemail.com', 'yahoo.com', 'ymail.com', 'hotmail.com', 'outlook.com', 'live.com',
  'msn.com', 'icloud.com', 'me.com', 'mac.com', 'aol.com', 'proton.me', 'protonmail.com', 'gmx.com',
  'zoho.com', 'comcast.net', 'att.net', 'verizon.net', 'sbcglobal.net', 'cox.net',
  // Social networks.
  'facebook.com', 'fb.com', 'instagram.com', 'tiktok.com', 'x.com', 'twitter.com', 'youtube.com', 'yelp.com',
  // Link-in-bio pages, site builders' shared hosts, and Google.
  'linktr.ee', 'carrd.co', 'beacons.ai', 'business.site', 'square.site', 'wixsite.com', 'squarespace.com',
  'godaddysites.com', 'weebly.com', 'wordpress.com', 'blogspot.com', 'google.com',
  // Ticketing and event platforms.
  'eventbrite.com', 'posh.vip', 'tixr.com', 'ticketmaster.com', 'meetup.com', 'allevents.in',
];

const GENERIC = new Set(GENERIC_NAMES);
const SHARED = new Set(SHARED_MAIL_DOMAINS);

export function normName(name: string | null | undefined): string {
  return (name ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');
}

export function isGenericName(name: string | null | undefined): boolean {
  return GENERIC.has(normName(name));
}

export function isSharedValue(value: string | null | undefined): boolean {
  const v = (value ?? '').trim().toLowerCase();
  if (GENERIC.has(v)) return true;
  if (v.includes('@')) return false;
  if (SHARED.has(v)) return true;
  const dot = v.indexOf('.');
  for (let i = dot; i >= 0; i = v.indexOf('.', i + 1)) {
    if (SHARED.has(v.slice(i + 1))) return true;
  }
  return false;
}

const WEB_SCHEME = /^https?:\/\//i;

// Host name of a web address without a leading "www.", lower-case; '' when the text is not one.
// A host without a dot ("n/a", "none") is no address of a business.
export function domainOf(url: string | null | undefined): string {
  const text = (url ?? '').trim();
  if (!text) return '';
  let host: string;
  try {
    host = new URL(WEB_SCHEME.test(text) ? text : `https://${text}`).hostname.toLowerCase();
  } catch {
    return '';
  }
  host = host.replace(/^www\./, '');
  return host.includes('.') ? host : '';
}

// One page's address, compared ignoring scheme, "www.", fragment, trailing slashes and case.
function pageOf(url: string | null | undefined): string {
  return (url ?? '')
    .trim()
    .toLowerCase()
    .replace(/#.*$/s, '')
    .replace(/^[a-z][a-z0-9+.-]*:\/\//, '')
    .replace(/^www\./, '')
    .replace(/\/+$/, '');
}

// A page on a host many businesses share, as the do-not-contact list keeps it: a network's profile
// in its canonical form (a mobile link or a handle link reads as the profile), any other page
// without its query; '' for the host itself.
export function listedPageOf(url: string | null | undefined): string {
  const page = pageOf(url).replace(/\?.*$/s, '').replace(/\/+$/, '');
  if (!page.includes('/')) return '';
  const profile = SOCIAL_KINDS.map((kind) => normalizeSocial(kind, url)).find(Boolean);
  return profile ? pageOf(profile) : page;
}

// The pages on shared hosts that stand for a lead: its website when it is one, its profiles.
function sharedPagesOf(website: string | null | undefined, socials: Socials | null | undefined): string[] {
  const urls = [isSharedValue(domainOf(website)) ? website : '', ...Object.values(socials ?? {})];
  return urls.map((url) => (typeof url === 'string' ? listedPageOf(url) : '')).filter(Boolean);
}

function emailDomain(email: string | null | undefined): string {
  const e = (email ?? '').trim().toLowerCase();
  const at = e.lastIndexOf('@');
  return at >= 0 ? e.slice(at + 1) : '';
}

// ---- place-id keys ----

// djb2 over UTF-16 code units, kept to 32 unsigned bits, in base 36.
export function djb2Key(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (h * 33 + text.charCodeAt(i)) >>> 0;
  return h.toString(36);
}

export function webPlaceId(name: string, city: string): string {
  return `web:${djb2Key(`${name.toLowerCase()}|${city.toLowerCase()}`)}`;
}

// normName drops every letter outside a to z: a name wholly in another script would give ''
// and every such event on one day would share a key.
function eventNameKey(name: string): string {
  return normName(name) || name.toLowerCase().trim();
}

export function eventPlaceId(name: string, start: string): string {
  return `event:${djb2Key(`${eventNameKey(name)}|${start.slice(0, 10)}`)}`;
}

export function venueKey(name: string): string {
  return normName(name.trim().replace(/^the\b/i, ''));
}

export function venuePlaceId(name: string, lat?: number | null, lng?: number | null): string {
  const at = lat != null && lng != null ? `${lat.toFixed(3)},${lng.toFixed(3)}` : '';
  return `venue:${venueKey(name)}:${at}`;
}

// ---- rows to records ----

function parseJson(text: string | null | undefined): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function jsonList<T>(text: string | null | undefined): T[] {
  const v = parseJson(text);
  return Array.isArray(v) ? (v as T[]) : [];
}

function jsonRecord<T>(text: string | null | undefined): T | null {
  const v = parseJson(text);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as T) : null;
}

// The fields a summary shares with the full record, read the same way for both.
function summaryFields(row: LeadRow): Omit<LeadSummary, 'audited'> {
  return {
    id: row.id,
    placeId: row.place_id ?? null,
    name: row.name,
    address: row.address ?? '',
    lat: row.lat ?? null,
    lng: row.lng ?? null,
    industry: row.industry ?? '',
    distanceKm: row.distance_km ?? null,
    status: (row.status ?? 'new') as LeadStatus,
    score: row.score ?? 0,
    tags: jsonList<LeadTag>(row.tags),
    email: row.email ?? '',
    contactName: row.contact_name ?? '',
    snapshotSlug: row.snapshot_slug ?? '',
    createdAt: row.created_at,
    sentAt: row.sent_at ?? null,
    event: jsonRecord<LeadEvent>(row.event),
    shows: jsonList<Show>(row.shows),
  };
}

// The rest added to the summary's object: spreading it into a literal of this many fields took V8
// some 100 µs a lead, Object.assign a few.
export function rowToLead(row: LeadRow): Lead {
  return Object.assign(summaryFields(row), {
    phone: row.phone ?? '',
    website: row.website ?? '',
    domain: row.domain ?? '',
    rating: row.rating ?? null,
    reviewCount: row.review_count ?? null,
    priceLevel: row.price_level ?? '',
    types: jsonList<string>(row.types),
    mapsUrl: row.maps_url ?? '',
    stage: (row.stage ?? null) as Stage | null,
    contactSource: row.contact_source ?? '',
    audit: jsonRecord<Audit>(row.audit),
    snapshotUrl: row.snapshot_url ?? '',
    notes: row.notes ?? '',
    updatedAt: row.updated_at,
    socials: jsonRecord<Socials>(row.socials) ?? {},
    whyMe: row.why_me ?? '',
    pitchGallery: row.pitch_gallery ?? '',
    audienceRead: jsonRecord<AudienceRead>(row.audience_read),
  });
}

function rowToDraft(row: sql.DraftRow): Draft {
  return {
    id: row.id,
    leadId: row.lead_id,
    subject: row.subject,
    body: row.body,
    originalSubject: row.original_subject,
    originalBody: row.original_body,
    status: row.status ?? 'pending',
    error: row.error ?? '',
    step: row.step ?? 0,
    reader: row.reader ?? '',
    createdAt: row.created_at,
    sentAt: row.sent_at ?? null,
  };
}

// ---- reading and writing leads ----

export async function getLead(id: string): Promise<Lead | null> {
  const row = await sql.selectLead(await db(), id);
  return row ? rowToLead(row) : null;
}

export async function listLeads(): Promise<Lead[]> {
  return (await sql.selectLeads(await db())).map(rowToLead);
}

// Every lead in the list order (score, then newest), without the audit's body; only those of
// `statuses` and the first `limit` when given.
export async function listLeadSummaries(
  { statuses = null, limit = -1 }: { statuses?: readonly LeadStatus[] | null; limit?: number } = {},
): Promise<LeadSummary[]> {
  return summariesOf(await sql.selectLeadSummaries(await db(), statuses, limit));
}

// What keeping a copy of the whole list takes: every lead (since null), or only those written at
// `since` or later (an updated_at) with the ids of all of them in list order; with the newest
// updated_at among the leads read.
export async function readLeadList(
  since: string | null,
): Promise<{ leads: LeadSummary[]; latest: string | null; order: string[] | null }> {
  const handle = await db();
  const list = since === null ? await sql.selectLeadSummaries(handle) : await sql.selectLeadSummariesSince(handle, since);
  return { leads: summariesOf(list), latest: list.latest, order: list.order };
}

// The leads the Leads screen's first screenful is drawn from, in list order (see
// selectFirstLeadSummaries): a few dozen, over the bridge in a fraction of the whole list's time.
export async function listFirstLeadSummaries(order: sql.FirstLeadsOrder, count: number): Promise<LeadSummary[]> {
  return summariesOf(await sql.selectFirstLeadSummaries(await db(), order, count));
}

// The query parsed the JSON columns; what isn't a list or a record reads as empty, as in summaryFields.
const listOf = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const recordOf = <T>(v: unknown): T | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as T) : null);

function summariesOf({ rows }: sql.LeadSummaryList): LeadSummary[] {
  return rows.map(summaryOf);
}

function summaryOf(row: sql.LeadSummaryRow): LeadSummary {
  const [id, placeId, name, address, lat, lng, industry, distanceKm, status, score, tags, email, contactName, snapshotSlug,
    createdAt, sentAt, event, shows, audited] = row;
  return {
    id,
    placeId: placeId ?? null,
    name,
    address: address ?? '',
    lat: lat ?? null,
    lng: lng ?? null,
    industry: industry ?? '',
    distanceKm: distanceKm ?? null,
    status: (status ?? 'new') as LeadStatus,
    score: score ?? 0,
    tags: listOf<LeadTag>(tags),
    email: email ?? '',
    contactName: contactName ?? '',
    snapshotSlug: snapshotSlug ?? '',
    createdAt,
    sentAt: sentAt ?? null,
    event: recordOf<LeadEvent>(event),
    shows: listOf<Show>(shows),
    audited: audited === 1,
  };
}

// Patch field → column. Name, industry, position and distance never change after the insert.
const PATCH_COLUMNS: Record<string, sql.LeadPatchColumn> = {
  stage: 'stage',
  address: 'address',
  status: 'status',
  score: 'score',
  tags: 'tags',
  email: 'email',
  contactName: 'contact_name',
  contactSource: 'contact_source',
  audit: 'audit',
  snapshotSlug: 'snapshot_slug',
  snapshotUrl: 'snapshot_url',
  notes: 'notes',
  sentAt: 'sent_at',
  website: 'website',
  domain: 'domain',
  phone: 'phone',
  socials: 'socials',
  event: 'event',
  shows: 'shows',
  whyMe: 'why_me',
  pitchGallery: 'pitch_gallery',
  audienceRead: 'audience_read',
};

export type LeadPatch = Partial<Lead>;

// The known fields of `patch` by column, objects as JSON.
function patchValues(patch: LeadPatch): Map<sql.LeadPatchColumn, unknown> {
  const values = new Map<sql.LeadPatchColumn, unknown>();
  for (const [field, value] of Object.entries(patch)) {
    const column = Object.hasOwn(PATCH_COLUMNS, field) ? PATCH_COLUMNS[field] : undefined;
    if (!column || value === undefined) continue;
    values.set(column, value !== null && typeof value === 'object' ? JSON.stringify(value) : value);
  }
  return values;
}

// Writes the known fields of `patch` and updated_at; answers the time written, or null when
// the patch held no known field and nothing was written.
async function writePatch(id: string, patch: LeadPatch): Promise<string | null> {
  const values = patchValues(patch);
  if (!values.size) return null;
  const at = now();
  await sql.updateLeadColumns(await db(), id, values, at);
  return at;
}

export async function updateLead(id: string, patch: LeadPatch): Promise<void> {
  await writePatch(id, patch);
}

// The same write as a statement, for a caller's batch; null when the patch holds no known field.
export function leadUpdate(id: string, patch: LeadPatch): Statement | null {
  const values = patchValues(patch);
  return values.size ? sql.leadColumnsUpdate(id, values, now()) : null;
}

// Many leads' patches (by lead id) as one call and one transaction: a commit per lead cost more
// than the writes themselves. Leads whose patch holds no known field are left as they are.
export async function updateLeads(patches: ReadonlyMap<string, LeadPatch>): Promise<void> {
  const rows = [...patches].map(([id, patch]) => ({ id, values: patchValues(patch) })).filter((r) => r.values.size);
  if (rows.length) await sql.updateLeadsColumns(await db(), rows, now());
}

// Answers what the screen says of pages the hosting couldn't take down (null once they went).
export async function deleteLead(id: string): Promise<string | null> {
  return deleteLeads([id]);
}

// Many leads in one write, then one take-down of all their pages: a single hosting session however
// many leads go. Answers what the screen says of pages left online (null once they went).
export async function deleteLeads(ids: readonly string[]): Promise<string | null> {
  if (!ids.length) return null;
  const handle = await db();
  const slugs = await sql.selectSnapshotSlugs(handle, ids);
  await sql.deleteLeadRows(handle, ids, ['drafts', 'replies', 'brandy_answers', 'lead_contacts', 'lead_notes']);
  return takeDownPages(slugs);
}

// The deleted leads' published pages go too. A hosting problem never keeps a lead from being
// deleted: pages it leaves online stay listed until a later run takes them down.
async function takeDownPages(slugs: readonly string[]): Promise<string | null> {
  if (!slugs.some(Boolean)) return null;
  return LEAD_HOOKS.takeDownPages(slugs);
}

// ---- the duplicate index ----

// Digits only; a US number written with its country code loses the 1. Exactly ten digits key
// by phone; anything else falls back to the name and address.
function phoneKey(phone: string | null | undefined): string {
  let digits = (phone ?? '').replace(/\D/g, '');
  if (digits.length === 11 && digits.startsWith('1')) digits = digits.slice(1);
  return digits.length === 10 ? digits : '';
}

function nameAddressKey(name: string, address: string | null | undefined): string {
  return `${normName(name)}|${address ?? ''}`;
}

interface DuplicateIndex {
  byPhone: Map<string, string>;
  byNameAddress: Map<string, string>;
  // Event leads by the day of their start: [id, event name key], in table order. Built on the
  // first event of an import.
  events?: Promise<Map<string, [string, string][]>>;
}

function addToIndex(index: DuplicateIndex, id: string, name: string, address: string | null, phone: string | null) {
  const phoneId = phoneKey(phone);
  if (phoneId && !index.byPhone.has(phoneId)) index.byPhone.set(phoneId, id);
  const key = nameAddressKey(name || 'Unnamed business', address);
  if (!index.byNameAddress.has(key)) index.byNameAddress.set(key, id);
}

async function buildIndex(): Promise<DuplicateIndex> {
  const index: DuplicateIndex = { byPhone: new Map(), byNameAddress: new Map() };
  for (const r of await sql.selectDuplicateKeys(await db())) addToIndex(index, r.id, r.name, r.address, r.phone);
  return index;
}

const START_MARK = /"start":"(.{10})/g;

function addEvent(events: Map<string, [string, string][]>, id: string, name: string, eventText: string) {
  for (const [, day] of eventText.matchAll(START_MARK)) {
    const list = events.get(day ?? '') ?? [];
    list.push([id, eventNameKey(name)]);
    events.set(day ?? '', list);
  }
}

async function buildEventIndex(): Promise<Map<string, [string, string][]>> {
  const events = new Map<string, [string, string][]>();
  for (const r of await sql.selectEventKeys(await db())) addEvent(events, r.id, r.name, r.event);
  return events;
}

// Shared by every open import; the last endImport drops it.
let openImports = 0;
let importIndex: Promise<DuplicateIndex> | null = null;

export function beginImport(): void {
  openImports++;
}

export function endImport(): void {
  openImports = Math.max(0, openImports - 1);
  if (openImports === 0) importIndex = null;
}

function duplicateIndex(): Promise<DuplicateIndex> {
  if (openImports === 0) return buildIndex();
  importIndex ??= buildIndex();
  // A failed build is tried again by the next call.
  const building = importIndex;
  building.catch(() => {
    if (importIndex === building) importIndex = null;
  });
  return building;
}

// ---- matching ----

function duplicateId(index: DuplicateIndex, name: string, address: string, phone: string): string {
  const byPhone = phoneKey(phone);
  return (byPhone && index.byPhone.get(byPhone)) || index.byNameAddress.get(nameAddressKey(name, address)) || '';
}

// Rule 2 during an import: the event leads that day whose name is the same, in table order.
async function eventCandidates(name: string, day: string): Promise<string[]> {
  const index = await duplicateIndex();
  const building = (index.events ??= buildEventIndex());
  building.catch(() => {
    if (index.events === building) index.events = undefined;
  });
  const key = eventNameKey(name);
  return ((await building).get(day) ?? []).filter(([, k]) => k === key).map(([id]) => id);
}

// The address without a leading copy of the venue's name and the commas and blanks after it.
// Compared as text: a venue's name may hold any character.
export function addressAfterVenue(address: string, venue: string): string {
  const text = address.trimStart();
  if (!venue || text.slice(0, venue.length).toLowerCase() !== venue.toLowerCase()) return text;
  let i = venue.length;
  while (i < text.length && (text[i] === ',' || /\s/.test(text[i] ?? ''))) i++;
  return text.slice(i);
}

// Where an event is held, as two finds of one name and day are told apart: its venue's key and
// the street line of its address (one with a house number); '' for either when not known.
function eventPlaceOf(event: LeadEvent | null | undefined, address: string | null | undefined): { venue: string; street: string } {
  const venue = venueOf(event).trim();
  const key = venueKey(venue);
  const line = addressAfterVenue(address ?? '', venue).split(',')[0] ?? '';
  return { venue: GENERIC.has(key) ? '' : key, street: /\d/.test(line) ? normName(line) : '' };
}

// One event, unless what both name of their place differs: the same name on one evening at two
// venues is two events, while two sources' finds of one event agree on the venue or the street,
// or leave one of them out.
function samePlace(a: { venue: string; street: string }, b: { venue: string; street: string }): boolean {
  const venues = !!a.venue && !!b.venue;
  const streets = !!a.street && !!b.street;
  return (!venues && !streets) || (venues && a.venue === b.venue) || (streets && a.street === b.street);
}

const samePlaceAs = (row: LeadRow, at: { venue: string; street: string }) =>
  samePlace(eventPlaceOf(jsonRecord<LeadEvent>(row.event), row.address), at);

// An event's own key taken by the same name that day at another place: this one's key names its
// place too.
function placeIdAt(placeId: string, at: { venue: string; street: string }): string {
  return `${placeId}@${djb2Key(at.venue || at.street)}`;
}

// The first hit of the rules in order: place_id; for an event only the same name on the same
// day at the same place; else the same website (on a shared domain such as a Facebook page only
// the same page), then the duplicate index (phone, else name and address). During an import the
// indexes name their candidate up front, so one call answers every rule.
async function findExisting(place: Place, name: string, address: string): Promise<LeadRow | null> {
  const handle = await db();
  const importing = openImports > 0;
  const placeId = place.id || null;

  if (place.event) {
    const day = String(place.event.start ?? '').slice(0, 10);
    const ids = importing ? await eventCandidates(name, day) : null;
    const rows = await sql.selectEventCandidates(handle, placeId, ids, '"start":"' + day);
    const keyed = rows.filter((r) => placeId && r.place_id === placeId);
    const named = rows.filter((r) => !keyed.includes(r) && eventNameKey(r.name) === eventNameKey(name));
    const at = eventPlaceOf(place.event, address);
    return [...keyed, ...named].find((r) => samePlaceAs(r, at)) ?? null;
  }

  const website = place.websiteUri ?? '';
  const domain = domainOf(website);
  const page = domain && isSharedValue(domain) ? pageOf(website) : '';
  const phone = place.nationalPhoneNumber ?? '';
  const indexName = name || 'Unnamed business';
  const id = importing ? duplicateId(await duplicateIndex(), indexName, address, phone) : '';
  const rows = await sql.selectMatchCandidates(handle, { placeId, id: id || null, domain: domain || null, page });
  const hit =
    rows.find((r) => placeId && r.place_id === placeId) ??
    rows.find((r) => domain && r.domain === domain && (!page || pageOf(r.website) === page)) ??
    rows.find((r) => r.id === id);
  if (hit || importing) return hit ?? null;
  // No import open: the index is built for this call alone.
  const found = duplicateId(await buildIndex(), indexName, address, phone);
  return found ? sql.selectLead(handle, found) : null;
}

// Adds to an existing lead what the find brings that it lacks: tags, social profiles, the note.
async function mergeInto(row: LeadRow, place: Place, meta: PlaceMeta): Promise<Lead> {
  const lead = rowToLead(row);
  const have = new Set(lead.tags.map((t) => `${t.group}\u0000${t.value}`));
  const newTags: LeadTag[] = [];
  for (const tag of meta.tags ?? []) {
    const key = `${tag.group}\u0000${tag.value}`;
    if (have.has(key)) continue;
    have.add(key);
    newTags.push(tag);
  }
  const socials = mergeSocials(lead.socials, place.socials);
  const newSocials = Object.keys(socials).length > Object.keys(lead.socials).length;
  const note = meta.note ?? '';
  const newNote = !!note && !lead.notes.includes(note);
  if (!newTags.length && !newSocials && !newNote) return lead;

  const patch: LeadPatch = {
    socials,
    tags: [...lead.tags, ...newTags],
    notes: newNote ? [lead.notes, note].filter(Boolean).join('\n') : lead.notes,
  };
  if (!lead.stage && meta.stage) patch.stage = meta.stage;
  const at = await writePatch(lead.id, patch);
  return { ...lead, ...patch, updatedAt: at ?? lead.updatedAt };
}

// ---- the do-not-contact list ----

function listedHit(row: sql.SuppressionRow): string {
  return `${row.value} (${row.reason || 'do-not-contact'})`;
}

// The value as the list matches it: trimmed and lower-cased; null for one that matches nobody
// (under three characters, or shared).
export function listableValue(value: string | null | undefined): string | null {
  const v = (value ?? '').trim().toLowerCase();
  return v.length < 3 || isSharedValue(v) ? null : v;
}

// Listable, without repeats.
function listableValues(values: readonly (string | null | undefined)[]): string[] {
  const out = new Set<string>();
  for (const value of values) {
    const v = listableValue(value);
    if (v) out.add(v);
  }
  return [...out];
}

// `ties`: what the find shares with others (tiesOf); a name a pitch listed holds only with one of them.
export async function findSuppressed(
  values: readonly (string | null | undefined)[],
  ties: readonly string[] = [],
): Promise<string | null> {
  const wanted = listableValues(values);
  if (!wanted.length) return null;
  const handle = await db();
  const [row] = await holding(handle, await sql.selectSuppressed(handle, wanted), ties);
  return row ? listedHit(row) : null;
}

function organizerOf(event: LeadEvent | null | undefined): string {
  const o = event?.organizer;
  return typeof o === 'string' ? o : '';
}

function venueOf(event: LeadEvent | null | undefined): string {
  const v = event?.venue;
  return typeof v === 'string' ? v : '';
}

// ---- one business under one name ----

// A pitch lists the lead's name, and many businesses share a name ("Open Mic Night"): such an
// entry marks the pitched business only in a lead that also shares something with a lead pitched
// under that name (or organiser). What counts: the website (on a shared host, the page), the
// phone, the street address, an event's organiser or venue. A city alone, or a venue or organiser
// such as "TBA", marks nobody. Older entries read the same: what they need comes from the sends.
type TieSource = Omit<sql.LeadTieRow, 'name'>;

function tiesOf(lead: TieSource): string[] {
  const domain = (lead.domain ?? '').trim().toLowerCase();
  const site = isSharedValue(domain) ? listedPageOf(lead.website) : domain;
  const phone = phoneKey(lead.phone);
  // A house number before the first comma: "Springfield, IL 62701" is a whole town. An event's
  // address starts with its venue's name.
  const address = addressAfterVenue(lead.address ?? '', lead.venue ?? '');
  const street = /\d/.test(address.split(',')[0] ?? '') ? normName(address) : '';
  const organizer = normName(lead.organizer);
  const venue = venueKey(lead.venue ?? '');
  return [
    site && `site:${site}`,
    phone && `phone:${phone}`,
    street && `address:${street}`,
    organizer && !GENERIC.has(organizer) ? `organizer:${organizer}` : '',
    venue && !GENERIC.has(venue) ? `venue:${venue}` : '',
  ].filter(Boolean);
}

function leadTies(lead: Lead): string[] {
  return tiesOf({ ...lead, organizer: organizerOf(lead.event), venue: venueOf(lead.event) });
}

const NAME_VALUE = /^[a-z0-9]+$/;

const isPitchedName = (row: sql.SuppressionRow) => startsWith(row.reason, 'Pitched') && NAME_VALUE.test(row.value);

// Per name of a pitched lead (and per organiser of a pitched event): what those leads share.
async function pitchedTies(handle: Db): Promise<Map<string, Set<string>>> {
  const out = new Map<string, Set<string>>();
  for (const row of await sql.selectPitchedLeadTies(handle)) {
    const ties = tiesOf(row);
    for (const name of new Set([normName(row.name), normName(row.organizer)])) {
      if (!name) continue;
      const set = out.get(name) ?? new Set<string>();
      for (const tie of ties) set.add(tie);
      out.set(name, set);
    }
  }
  return out;
}

const tied = (pitched: ReadonlyMap<string, ReadonlySet<string>>, name: string, ties: readonly string[]) =>
  ties.some((tie) => pitched.get(name)?.has(tie));

// The ties an unsubscribe listed with a name; null for a name alone (or any other entry).
function storedTies(row: sql.SuppressionRow): string[] | null {
  if (row.ties == null || !NAME_VALUE.test(row.value)) return null;
  return jsonList<unknown>(row.ties).filter((t): t is string => typeof t === 'string');
}

// The listed `rows` that hold against a lead or find with these ties, in order: a name an
// unsubscribe listed holds with one of its own ties, one a pitch listed with a tie to a pitched
// lead of that name.
async function holding(handle: Db, rows: sql.SuppressionRow[], ties: readonly string[]): Promise<sql.SuppressionRow[]> {
  const pitched = rows.some((row) => isPitchedName(row) && !storedTies(row)) ? await pitchedTies(handle) : null;
  return rows.filter((row) => {
    const own = storedTies(row);
    if (own) return ties.some((tie) => own.includes(tie));
    return !isPitchedName(row) || (!!pitched && tied(pitched, row.value, ties));
  });
}

// ---- the upsert ----

// Under a year old when it parses; a bare year is read as 1 January.
function recentlyStarted(startDate: string | undefined): boolean {
  if (!startDate) return false;
  const t = startDate.length === 4 ? new Date(Number(startDate), 0, 1).getTime() : Date.parse(startDate);
  if (Number.isNaN(t)) return false;
  const age = Date.now() - t;
  return age < 365 * 24 * 3600 * 1000;
}

function contactSourceOf(place: Place): string {
  if (!place.email) return '';
  if (place.source === 'osm') return 'OpenStreetMap';
  if (place.source === 'registry') return 'State registry';
  if (place.event) return 'Event listing';
  return 'Web';
}

export async function upsertFromPlace(place: Place, meta: PlaceMeta = {}): Promise<UpsertResult> {
  const name = repairMojibake(place.displayName?.text ?? '');
  const address = repairMojibake(place.formattedAddress ?? '');

  const existing = await findExisting(place, name, address);
  if (existing) return { lead: await mergeInto(existing, place, meta), isNew: false };

  const website = place.websiteUri ?? '';
  const domain = domainOf(website);
  const socials = mergeSocials({}, place.socials);
  const organizer = organizerOf(place.event);
  const phone = place.nationalPhoneNumber ?? '';
  const blocked = await findSuppressed(
    [place.email, domain, emailDomain(place.email), ...sharedPagesOf(website, socials), normName(name), normName(organizer)],
    tiesOf({ domain, website, phone, address, organizer, venue: venueOf(place.event) }),
  );
  if (blocked) return { lead: null, isNew: false, blocked };

  const at = now();
  const storedName = name || (place.event ? 'Unnamed event' : 'Unnamed business');
  const row: sql.NewLeadRow = {
    id: uid(),
    place_id: place.id || null,
    name: storedName,
    address,
    lat: place.location?.latitude ?? null,
    lng: place.location?.longitude ?? null,
    phone,
    website,
    domain,
    rating: place.rating ?? null,
    review_count: place.source === 'google' ? (place.userRatingCount ?? 0) : null,
    price_level: place.priceLevel ?? '',
    types: JSON.stringify(place.types ?? []),
    maps_url: place.googleMapsUri ?? '',
    industry: meta.industry ?? '',
    distance_km: meta.distanceKm ?? null,
    status: 'new',
    created_at: at,
    updated_at: at,
    email: place.email ?? '',
    contact_source: contactSourceOf(place),
    stage: meta.stage ?? (recentlyStarted(place.startDate) ? 'new' : null),
    tags: JSON.stringify(meta.tags ?? []),
    notes: meta.note ?? '',
    contact_name: meta.contactName ?? '',
    socials: JSON.stringify(socials),
    event: place.event ? JSON.stringify(place.event) : null,
  };
  const handle = await db();
  let inserted = await sql.insertLeadUnlessPlaced(handle, row);
  let other = inserted || !row.place_id ? null : await sql.selectLeadByPlaceId(handle, row.place_id);
  const where = place.event ? eventPlaceOf(place.event, address) : null;
  if (other && where && !samePlaceAs(other, where)) {
    // The same name that day at another place holds the event's key.
    row.place_id = placeIdAt(other.place_id ?? '', where);
    inserted = await sql.insertLeadUnlessPlaced(handle, row);
    other = inserted ? null : await sql.selectLeadByPlaceId(handle, row.place_id);
  }
  if (!inserted) {
    // Another import inserted this place since the look-up: theirs is the lead.
    if (!other) throw new Error(`The lead for ${storedName} was removed while it was being saved.`);
    return { lead: await mergeInto(other, place, meta), isNew: false };
  }

  // A build that failed is made again, with this lead, by the next look-up.
  const index = openImports > 0 && importIndex ? await importIndex.catch(() => null) : null;
  if (index) {
    addToIndex(index, inserted.id, storedName, address, row.phone);
    const events = row.event && index.events ? await index.events.catch(() => null) : null;
    if (events && row.event) addEvent(events, inserted.id, storedName, row.event);
  }
  meta.onNewLead?.(inserted.id);
  return { lead: rowToLead(inserted), isNew: true };
}

// ---- do-not-contact entries ----

const startsWith = (text: string | null | undefined, prefix: string) =>
  (text ?? '').toLowerCase().startsWith(prefix.toLowerCase());

const REMOVING = ['Unsubscribed', 'Added by hand', 'Imported'];

// What an entry with this reason removes: every matching lead, those never pitched, or none.
function removalOf(reason: string | null | undefined): 'all' | 'unpitched' | null {
  if (REMOVING.some((p) => startsWith(reason, p))) return 'all';
  if (startsWith(reason, 'Pitched')) return 'unpitched';
  return null;
}

// An unsubscribe or a bounce takes over an entry listed for another reason.
const upgradesEntry = (reason: string) => startsWith(reason, 'Unsubscribed') || startsWith(reason, 'Bounced');

export async function suppress(value: string, kind: SuppressionKind | string, reason: string): Promise<void> {
  await suppressMany([{ value, kind, reason }]);
}

// A do-not-contact entry to list. `ties`, on a name only: what the business that asked shares
// with its own leads (tiesOf); the name then stands for that business alone.
export interface ListedEntry {
  value: string;
  kind: SuppressionKind | string;
  reason: string;
  ties?: readonly string[];
}

// Many entries as one write, then one removal of the leads they match: a newsletter's thousands
// of leavers cost a statement and a read of the leads, not one of each per address.
export async function suppressMany(entries: readonly ListedEntry[]): Promise<void> {
  await listEntries(entries);
  await removeListedBy(entries);
}

// The entries listed, removing nothing yet: for a caller that writes what it keeps of the leads
// first, then runs removeListedBy.
export async function listEntries(entries: readonly ListedEntry[]): Promise<void> {
  const at = now();
  const rows = new Map<string, sql.NewSuppression>();
  for (const e of entries) {
    const v = (e.value ?? '').trim().toLowerCase();
    if (v && !rows.has(v)) rows.set(v, { value: v, kind: e.kind, reason: e.reason, created_at: at, ties: e.ties ?? null });
  }
  if (!rows.size) return;
  const all = [...rows.values()];
  const handle = await db();
  await sql.upsertSuppressions(handle, all.filter((r) => upgradesEntry(r.reason ?? '')), true);
  await sql.upsertSuppressions(handle, all.filter((r) => !upgradesEntry(r.reason ?? '')), false);
}

// Removes the leads listed entries match, as listing them does; answers the number removed.
// `asker`: the lead whose unsubscribe they are, as it was before it was closed for it; one that
// was in conversation stays, as it would had the removal come first.
export async function removeListedBy(entries: readonly ListedEntry[], asker?: Pick<Lead, 'id' | 'status'>): Promise<number> {
  const removing = new Map<string, Removal>();
  for (const e of entries) {
    const removal = removalOf(e.reason);
    const v = listableValue(e.value);
    if (removal && v && !removing.has(v)) removing.set(v, { keepPitched: removal === 'unpitched', ties: e.ties ?? null });
  }
  return removeMatching(removing, asker && sql.IN_CONVERSATION.includes(asker.status) ? asker.id : null);
}

// What an unsubscribe lists: the lead's address and the one that asked, its domain, and its name
// tied to what this business shares with its leads, so other businesses of the name stay (a
// business known by its name alone is listed by its name alone). A shared value (free mail, a
// social network, a generic name) would block unrelated leads.
export function unsubscribeEntries(lead: Lead, reason: string, sender = ''): ListedEntry[] {
  const name = normName(lead.name);
  const ties = leadTies(lead);
  return [
    { value: lead.email, kind: 'email', reason },
    { value: sender, kind: 'email', reason },
    ...(lead.domain && !isSharedValue(lead.domain) ? [{ value: lead.domain, kind: 'domain', reason }] : []),
    ...(name && !isSharedValue(name) ? [{ value: name, kind: 'name', reason, ...(ties.length ? { ties } : {}) }] : []),
  ];
}

// A lead as matching an address to it needs it.
export type LeadAddress = Pick<Lead, 'id' | 'name' | 'email' | 'domain' | 'tags'>;

// The leads whose e-mail (any case) is one of `emails` or whose domain is one of `domains`, in
// table order.
export async function leadsByEmailOrDomain(emails: readonly string[], domains: readonly string[]): Promise<LeadAddress[]> {
  if (!emails.length && !domains.length) return [];
  return (await sql.selectLeadsByEmailOrDomain(await db(), emails, domains)).map((row) => ({
    id: row.id,
    name: row.name,
    email: row.email ?? '',
    domain: row.domain ?? '',
    tags: jsonList<LeadTag>(row.tags),
  }));
}

export async function unsuppress(value: string): Promise<void> {
  await sql.deleteSuppression(await db(), (value ?? '').trim().toLowerCase());
}

export async function listSuppression(): Promise<Suppression[]> {
  return (await sql.selectSuppression(await db())).map((r) => ({
    value: r.value,
    kind: r.kind,
    reason: r.reason ?? '',
    createdAt: r.created_at,
  }));
}

// What a listed value removes: with `keepPitched`, only leads never pitched (a name such an
// entry holds needs a tie to a pitched lead as well); with `ties`, a name only in the leads
// sharing one of them.
interface Removal {
  keepPitched: boolean;
  ties: readonly string[] | null;
}

// Removes the leads the entries match (by value). One read of the candidates serves every entry;
// a lead in conversation or holding answers, notes or a project is never one. A pitched lead's
// outcome goes to the analytics' archive in the write that removes it, as the purge keeps it,
// since its sends stay counted.
async function removeMatching(entries: ReadonlyMap<string, Removal>, keep: string | null = null): Promise<number> {
  if (!entries.size) return 0;
  const handle = await db();
  const byPitch = [...entries].some(([value, r]) => r.keepPitched && !r.ties && NAME_VALUE.test(value));
  const pitched = byPitch ? await pitchedTies(handle) : new Map<string, Set<string>>();
  const removed: string[] = [];
  const wasPitched: string[] = [];
  const slugs: string[] = [];
  for (const c of await sql.selectListedCandidates(handle)) {
    if (c.id === keep) continue;
    const email = (c.email ?? '').trim().toLowerCase();
    const pages = sharedPagesOf(c.website, jsonRecord<Socials>(c.socials));
    const keys = [email, c.domain ?? '', emailDomain(email), ...pages, normName(c.name), normName(c.organizer)];
    let ties: string[] | null = null;
    const hit = keys.some((k) => {
      const removal = k ? entries.get(k) : undefined;
      if (!removal || (removal.keepPitched && c.sent)) return false;
      if (!NAME_VALUE.test(k)) return true;
      ties ??= tiesOf(c);
      if (removal.ties) return removal.ties.some((tie) => ties!.includes(tie));
      return !removal.keepPitched || tied(pitched, k, ties);
    });
    if (hit) {
      removed.push(c.id);
      if (c.sent) wasPitched.push(c.id);
      slugs.push(c.snapshot_slug ?? '');
    }
  }
  if (!removed.length) return 0;
  const archive = await archiveOf(wasPitched);
  await sql.deleteLeadRows(handle, removed, ['drafts', 'brandy_answers', 'batch_items', 'lead_contacts', 'lead_notes'], archive);
  await takeDownPages(slugs);
  return removed.length;
}

// `value` may be a list: one read of the candidates serves them all.
export async function removeListedLeads(value: string | readonly string[], keepPitched = false): Promise<number> {
  const entries = new Map<string, Removal>();
  for (const v of (typeof value === 'string' ? [value] : value).map(listableValue)) if (v) entries.set(v, { keepPitched, ties: null });
  return removeMatching(entries);
}

export async function sweepOptedOut(): Promise<number> {
  const entries = new Map<string, Removal>();
  for (const entry of await sql.selectSuppression(await db())) {
    const removal = removalOf(entry.reason);
    const v = listableValue(entry.value);
    if (!removal || !v) continue;
    entries.set(v, { keepPitched: removal === 'unpitched', ties: storedTies(entry) });
  }
  return removeMatching(entries);
}

export const ALREADY_PITCHED_TEXT =
  'Already pitched. VISTREL sends one thread per business; any follow-ups come from the approval queue.';

export async function blockedReason(lead: Lead, followUp = false): Promise<string | null> {
  const pages = sharedPagesOf(lead.website, lead.socials);
  const values = [lead.email, lead.domain, emailDomain(lead.email), ...pages, normName(lead.name), normName(organizerOf(lead.event))]
    .map((v) => (v ?? '').trim().toLowerCase())
    .filter((v) => v && !isSharedValue(v));
  const handle = await db();
  if (values.length) {
    for (const entry of await holding(handle, await sql.selectSuppressed(handle, [...new Set(values)]), leadTies(lead))) {
      if (followUp && startsWith(entry.reason, 'Pitched')) continue;
      return `On the do-not-contact list (${entry.reason || entry.value}).`;
    }
  }
  if (followUp) return null;
  if (await sql.leadHasSend(handle, lead.id)) return ALREADY_PITCHED_TEXT;
  if (lead.domain && !isSharedValue(lead.domain) && (await sql.domainHasSend(handle, lead.domain))) {
    return 'Another lead with this website was already pitched.';
  }
  return null;
}

// ---- drafts and counts ----

export async function draftsFor(leadId: string): Promise<Draft[]> {
  return (await sql.selectDraftsOf(await db(), leadId)).map(rowToDraft);
}

export async function pendingDrafts(): Promise<PendingDraft[]> {
  const handle = await db();
  const drafts = await sql.selectPendingDrafts(handle);
  const leads = new Map((await sql.selectLeadsWithPendingDrafts(handle)).map((r) => [r.id, rowToLead(r)]));
  const out: PendingDraft[] = [];
  for (const d of drafts) {
    const lead = leads.get(d.lead_id);
    if (lead) out.push({ draft: rowToDraft(d), lead });
  }
  return out;
}

// The UTC instant of the last local midnight, as sends store their time.
function startOfToday(): string {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return d.toISOString();
}

export async function counts(): Promise<Counts> {
  const row = await sql.selectCounts(await db(), startOfToday());
  return {
    leads: Number(row.leads),
    newLeads: Number(row.newLeads),
    pending: Number(row.pending),
    sentToday: Number(row.sentToday),
    sentTotal: Number(row.sentTotal),
  };
}

// ---- events and venues that have ended ----

const OPEN_STATUSES: readonly LeadStatus[] = ['new', 'audited', 'drafted', 'approved', 'sent'];

// "Jan 5, 2026".
function shortDate(d: Date): string {
  return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

// An event's start or end: a bare "YYYY-MM-DD" is taken at noon local time, a date and time as
// written, local; null when it does not parse (an impossible day included).
export function eventTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (day) {
    const [y, m, d] = [Number(day[1]), Number(day[2]), Number(day[3])];
    const at = new Date(y, m - 1, d, 12);
    return at.getFullYear() === y && at.getMonth() === m - 1 && at.getDate() === d ? at : null;
  }
  const at = new Date(text);
  return Number.isNaN(at.getTime()) ? null : at;
}

function localDay(d: Date): number {
  return d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate();
}

function withNote(notes: string | null | undefined, line: string): string {
  return notes ? `${notes}\n${line}` : line;
}

// A lead to close: its notes as read, and the line to add to them.
interface Closing {
  notes: string | null | undefined;
  line: string;
}

// The leads closed with a note each, their pending drafts rejected first: one write for all of
// them, since a first start after weeks away may close hundreds.
async function closeLeads(closing: ReadonlyMap<string, Closing>): Promise<void> {
  if (!closing.size) return;
  await sql.rejectPendingDrafts(await db(), [...closing.keys()]);
  await updateLeads(new Map([...closing].map(([id, { notes, line }]) => [id, { status: 'closed', notes: withNote(notes, line) }])));
}

export async function closePastEvents(): Promise<number> {
  const today = new Date();
  const closing = new Map<string, Closing>();
  for (const row of await sql.selectOpenEventLeads(await db(), OPEN_STATUSES)) {
    const event = jsonRecord<LeadEvent>(row.event);
    if (!event) continue;
    const when = eventTime(String(event.end || event.start || ''));
    if (!when || localDay(when) >= localDay(today)) continue;
    let line = `Closed on ${shortDate(today)}: the event (${shortDate(when)}) has passed.`;
    if (event.recurring) line += " It runs every year, so next year's edition may be worth pitching.";
    closing.set(row.id, { notes: row.notes, line });
  }
  await closeLeads(closing);
  return closing.size;
}

// The venue itself said no: it answered "not interested", or asked to unsubscribe by reply or on
// its lead page (which lists it). A venue closed for any other reason (its own audit's score, a
// bounce) says nothing about its events.
async function venueSaidNo(handle: Db, venue: sql.ClosedVenueRow): Promise<boolean> {
  if (venue.said_no) return true;
  const values = listableValues([venue.email, venue.domain, emailDomain(venue.email), normName(venue.name)]);
  if (!values.length) return false;
  const unsubscribed = (await sql.selectSuppressed(handle, values)).filter((entry) => startsWith(entry.reason, 'Unsubscribed'));
  return (await holding(handle, unsubscribed, tiesOf(venue))).length > 0;
}

// The events of venues that said no, unless pitched already: their own thread runs on.
export async function closeEventsOfClosedVenues(): Promise<number> {
  const today = shortDate(new Date());
  const handle = await db();
  const closing = new Map<string, Closing>();
  for (const venue of await sql.selectClosedVenueLeads(handle)) {
    const ids = jsonList<Show>(venue.shows)
      .map((s) => s?.leadId)
      .filter((id): id is string => typeof id === 'string' && !!id);
    if (!ids.length || !(await venueSaidNo(handle, venue))) continue;
    for (const row of await sql.selectUnpitchedLeadsByIds(handle, ids)) {
      if (!OPEN_STATUSES.includes((row.status ?? 'new') as LeadStatus) || closing.has(row.id)) continue;
      closing.set(row.id, {
        notes: row.notes,
        line: `Closed on ${today}: the venue, ${venue.name}, is closed (they passed on the venue pitch).`,
      });
    }
  }
  await closeLeads(closing);
  return closing.size;
}
