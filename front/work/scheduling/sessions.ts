// Session types and the open times of their booking pages: the types themselves, the ways a call
// can happen (phone and video links), the slot arithmetic in the photographer's zone, the busy
// read it rests on, and the publication of every type's page with its slots.json under "book/".

import { db, now, uid } from '../../core/data/db';
import { systemTimeZone } from '../../core/settings/defaults';
import { type Settings, loadSettings, onSettings, saveSettings } from '../../core/settings/settings';
import { numberOf, trimmedText, withHttpScheme } from '../../core/lib/values';
import { dateInZone, isKnownZone, localDay, zoned } from '../../core/lib/zones';
import { type ClientFile, clientPagesReady, clientSiteBase, emptyIndex, publishClientFiles } from '../../pages/clientSite';
import { SESSION_TYPES_CHANGED } from '../../pages/inquiryForm';
import { httpLink } from '../../pages/pageParts';
import { type BookingType, type CallWay, WAY_NAMES, bookingPage, callWays, shootPage } from './bookingPages';
import { busyTimes } from './calendars';
import { patch } from '../clients';
import * as sql from './sessionsDb';

// The ways and their names live with the pages that offer them.
export { type CallWay, SESSION_TYPES_CHANGED, WAY_NAMES, callWays };

// ---- session types ----

// `description` is simple Markdown for the booking page; a `public` type may be booked by anyone
// with the link, another only from a client's project link; removing a type only clears
// `active`, so bookings keep their type.
export interface SessionType extends BookingType {
  createdAt: string;
}

export type SessionTypeInput = Partial<SessionType>;

export const NEW_SESSION_TYPE: Readonly<SessionTypeInput> = {
  name: '',
  durationMin: 60,
  bufferMin: 30,
  location: '',
  description: '',
  public: false,
  kind: 'meeting',
};

function rowToSessionType(row: sql.SessionTypeRow): SessionType {
  const duration = numberOf(row.duration_min);
  return {
    id: row.id,
    name: row.name,
    slug: row.slug,
    durationMin: duration !== null && duration > 0 ? duration : 60,
    bufferMin: Math.max(0, numberOf(row.buffer_min) ?? 0),
    location: row.location ?? '',
    description: row.description ?? '',
    public: Boolean(row.public),
    active: Boolean(row.active),
    kind: row.kind === 'shoot' ? 'shoot' : 'meeting',
    createdAt: row.created_at,
  };
}

const isShoot = (t: Pick<SessionType, 'kind'>): boolean => t.kind === 'shoot';

function announceChange(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(SESSION_TYPES_CHANGED));
}

// Active types unless `all`, oldest first.
export async function listSessionTypes(all = false): Promise<SessionType[]> {
  return (await sql.selectSessionTypes(await db(), all)).map(rowToSessionType);
}

// The name in lower case, accents dropped and every other run of characters a hyphen, at most
// 32 characters, then 4 random ones so two types of one name get two pages.
export function sessionSlug(name: string): string {
  const base = name
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 32)
    .replace(/-+$/, '');
  return `${base || 'session'}-${uid(4)}`;
}

// Updates the type with an id (its slug and link stay), else adds it active; answers its id.
export async function saveSessionType(type: SessionTypeInput): Promise<string> {
  const { id, createdAt: _created, ...fields } = type;
  if (id) {
    await patch('session_types', id, fields, false);
    announceChange();
    return id;
  }
  const row: sql.SessionTypeRow = {
    id: uid(),
    name: trimmedText(fields.name),
    slug: sessionSlug(trimmedText(fields.name)),
    duration_min: fields.durationMin ?? 60,
    buffer_min: fields.bufferMin ?? 30,
    location: fields.location ?? '',
    description: fields.description ?? '',
    public: fields.public ? 1 : 0,
    active: 1,
    kind: fields.kind === 'shoot' ? 'shoot' : 'meeting',
    created_at: now(),
  };
  await sql.insertSessionType(await db(), row);
  announceChange();
  return row.id;
}

export async function deleteSessionType(id: string): Promise<void> {
  await patch('session_types', id, { active: false }, false);
  announceChange();
}

// ---- call ways and links ----

type WaySettings = Pick<Settings, 'callPhone' | 'videoZoom' | 'videoMeet' | 'videoFaceTime'>;

const videoLink = (s: WaySettings, way: string): string =>
  trimmedText(way === 'zoom' ? s.videoZoom : way === 'meet' ? s.videoMeet : way === 'facetime' ? s.videoFaceTime : '');

// What the published pages were built with; a different key means they offer the wrong ways.
export function callWaysKey(s: WaySettings): string {
  return `2:${callWays(s).join(',')}`;
}

export function bookingUrl(s: Parameters<typeof clientSiteBase>[0], type: Pick<SessionType, 'slug'>): string {
  return `${clientSiteBase(s).baseUrl}/book/${type.slug}/`;
}

// The first active call or meeting type anyone may book, or null.
export async function callType(): Promise<SessionType | null> {
  return (await listSessionTypes()).find((t) => !isShoot(t) && t.public) ?? null;
}

// The address replies offer for a call: the call type's booking page (carrying the lead, so the
// booking finds it) when the clients site is up, else his own booking link, else ''.
export async function callLink(s: Settings, leadSnapshotSlug?: string): Promise<string> {
  const type = clientPagesReady(s) ? await callType() : null;
  if (type) return bookingUrl(s, type) + (leadSnapshotSlug ? `?l=${encodeURIComponent(leadSnapshotSlug)}` : '');
  const own = trimmedText(s.callUrl);
  return own ? httpLink(withHttpScheme(own)) : '';
}

// Once per database: a reply offers a booked call only through a public call type, so when every
// call type is private the oldest becomes public. Answers whether one did.
export async function ensureCallBookable(): Promise<boolean> {
  const s = await loadSettings();
  if (s.callTypeChecked) return false;
  const calls = (await listSessionTypes()).filter((t) => !isShoot(t));
  const first = calls[0];
  const made = first !== undefined && !calls.some((t) => t.public);
  if (made) {
    await patch('session_types', first.id, { public: true }, false);
    announceChange();
    await saveSettings({ callTypeChecked: true, slotsPublishedAt: '' });
  } else {
    await saveSettings({ callTypeChecked: true });
  }
  return made;
}

// The booking's location for the way the client chose.
export function wayLocation(s: WaySettings, way: string, phone: string, fallback: string): string {
  if (way === 'phone') {
    const number = String(phone ?? '').trim();
    return number ? `Phone: I'll call you at ${number}` : 'Phone';
  }
  const link = videoLink(s, way);
  return link ? `${WAY_NAMES[way as CallWay]}: ${link}` : fallback;
}

// The first web address in a location ("Zoom: https://…"), or ''.
export function locationLink(location: string): string {
  const found = /https?:\/\/[^\s<>"')\]\u0000-\u001f\u007f-\u009f]+/i.exec(location ?? '');
  return found ? httpLink(found[0].replace(/[.,;:!?]+$/, '')) : '';
}

// ---- time zone ----

const unknownZoneText = (zone: string): string =>
  `Your time zone ${zone} isn't one I know. Fix it in Settings → Scheduling.`;

// The zone his office hours are in: the system's when none is set. A name this engine does not
// know is an error, never UTC: every published time would be hours off.
function studioZone(s: Pick<Settings, 'timezone'>): string {
  const zone = trimmedText(s.timezone);
  if (!zone) return systemTimeZone();
  if (!isKnownZone(zone)) throw new Error(unknownZoneText(zone));
  return zone;
}

// ---- open slots ----

export interface Interval {
  start: string;
  end: string;
  // Set on a booking's own interval; a calendar lists its entries by their times alone.
  bookingId?: string;
}

export const MAX_SLOTS = 800;
const MINUTE = 60_000;
const DAY = 86_400_000;
const CLOCK = /^\d{1,2}:\d{2}$/;

type SlotSettings = Pick<Settings, 'availability' | 'bookingNoticeHours' | 'bookingDaysAhead' | 'slotStepMin' | 'timezone'>;

interface OfficeHours {
  on: boolean;
  start: string;
  end: string;
}

// The office hours of a weekday (0 = Sunday), from the entry naming that day.
function hoursOf(availability: unknown, weekday: number): OfficeHours | null {
  if (!Array.isArray(availability)) return null;
  const entry = availability.find((e): e is Record<string, unknown> => Boolean(e) && typeof e === 'object' && Number(e.day) === weekday);
  return entry ? { on: Boolean(entry.on), start: trimmedText(entry.start), end: trimmedText(entry.end) } : null;
}

// The start times (ISO, UTC) a client may pick: inside the office hours of each day from today
// to `bookingDaysAhead` days on, at least the notice after now, on the step, and with the type's
// buffer clear of every busy interval. At most 800.
export function openSlots(
  type: Pick<SessionType, 'durationMin' | 'bufferMin'>,
  s: SlotSettings,
  busy: readonly Interval[],
  at: number | Date = Date.now(),
): string[] {
  const zone = studioZone(s);
  const nowMs = new Date(at).getTime();
  const earliest = nowMs + (numberOf(s.bookingNoticeHours) ?? 0) * 3_600_000;
  const step = Math.max(10, numberOf(s.slotStepMin) || 30) * MINUTE;
  const durationMin = numberOf(type.durationMin);
  const duration = (durationMin !== null && durationMin > 0 ? durationMin : 60) * MINUTE;
  const buffer = Math.max(0, numberOf(type.bufferMin) ?? 0) * MINUTE;
  const daysAhead = numberOf(s.bookingDaysAhead) ?? 45;

  const blocked: [number, number][] = [];
  for (const b of busy) {
    const from = Date.parse(b.start);
    const to = Date.parse(b.end);
    if (Number.isFinite(from) && Number.isFinite(to)) blocked.push([from - buffer, to + buffer]);
  }

  const slots: string[] = [];
  const today = localDay(nowMs, zone);
  for (let offset = 0; offset <= daysAhead; offset++) {
    const date = new Date(Date.UTC(today.year, today.month - 1, today.day + offset));
    const hours = hoursOf(s.availability, date.getUTCDay());
    if (!hours?.on || !CLOCK.test(hours.start) || !CLOCK.test(hours.end)) continue;
    const [y, m, d] = [date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate()];
    const dayStart = zoned(y, m, d, hours.start, zone);
    const dayEnd = zoned(y, m, d, hours.end, zone);
    // Only what reaches into the day can take a start in it: each start is then checked against
    // a few intervals, not a calendar's worth.
    const near = blocked.filter(([from, to]) => from < dayEnd && dayStart < to);
    for (let t = dayStart; t + duration <= dayEnd; t += step) {
      if (t < earliest) continue;
      const end = t + duration;
      if (near.some(([from, to]) => t < to && from < end)) continue;
      slots.push(new Date(t).toISOString());
      if (slots.length >= MAX_SLOTS) return slots;
    }
  }
  return slots;
}

// The days of busy times the open times are built from: from now to two days past the last day
// offered, so a request is judged against the same busy times, and the same cut, as its page.
export const slotsHorizonDays = (s: Pick<Settings, 'bookingDaysAhead'>): number => (numberOf(s.bookingDaysAhead) ?? 45) + 2;

const dayAfter = (date: string, n: number): string => {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(Date.UTC(y ?? 0, (m ?? 1) - 1, (d ?? 1) + n)).toISOString().slice(0, 10);
};

// The local dates ("YYYY-MM-DD") the intervals touch, from today on, sorted. Walks calendar
// dates, not 24-hour steps, so the short day of a clock change is never stepped over.
export function busyDays(intervals: readonly Interval[], zone: string, at: number | Date = Date.now()): string[] {
  const today = dateInZone(new Date(at).getTime(), zone);
  const days = new Set<string>();
  for (const b of intervals) {
    const from = Date.parse(b.start);
    const to = Date.parse(b.end);
    if (!Number.isFinite(from) || !Number.isFinite(to)) continue;
    const first = dateInZone(from, zone);
    const last = dateInZone(Math.max(from, to - 1), zone);
    for (let date = first < today ? today : first; date <= last; date = dayAfter(date, 1)) days.add(date);
  }
  return [...days].sort();
}

// ---- busy times ----

const CALENDAR_UNREADABLE_TEXT = "Couldn't read your calendar, so open times weren't updated.";

const isoOf = (at: number | string | Date): string => new Date(at).toISOString();

// The calendar's busy intervals over [from, to), then the bookings not cancelled in it, by id. A
// calendar that can't be read fails the whole read: the bookings alone would publish as free
// every hour he is busy elsewhere.
export async function busyFor(s: Settings, from: number | string | Date, to: number | string | Date): Promise<Interval[]> {
  const [start, end] = [isoOf(from), isoOf(to)];
  let calendar: Interval[];
  try {
    calendar = await busyTimes(start, end, s);
  } catch (e) {
    console.warn('calendar busy read', e);
    throw new Error(CALENDAR_UNREADABLE_TEXT, { cause: e });
  }
  const booked = await sql.selectBusyBookings(await db(), start, end);
  return [...calendar, ...booked];
}

// ---- publication ----

const HOSTING_FIRST_TEXT = 'Set up hosting first (Settings → Hosting).';
// Shoots may be asked for far ahead, so their busy days look further than the open times.
const SHOOT_HORIZON_DAYS = 180;
const STALE_AFTER_MS = 60 * MINUTE;
const WAYS_QUIET_MS = 1_500;

async function publishOnce(): Promise<number> {
  const s = await loadSettings();
  if (!clientPagesReady(s)) throw new Error(HOSTING_FIRST_TEXT);
  const types = await listSessionTypes();
  if (!types.length) return 0;
  const zone = studioZone(s);
  const at = Date.now();
  const generated = new Date(at).toISOString();
  const days = Math.max(slotsHorizonDays(s), types.some(isShoot) ? SHOOT_HORIZON_DAYS : 0);
  const busy = await busyFor(s, at, at + days * DAY);
  const files: ClientFile[] = [];
  for (const type of types) {
    const folder = `book/${type.slug}`;
    if (isShoot(type)) {
      files.push({ path: `${folder}/index.html`, html: shootPage(s, type) });
      files.push({ path: `${folder}/slots.json`, html: JSON.stringify({ generated, busyDays: busyDays(busy, zone, at) }) });
    } else {
      const slots = { generated, slots: openSlots(type, s, busy, at) };
      files.push({ path: `${folder}/index.html`, html: bookingPage(s, type, slots) });
      files.push({ path: `${folder}/slots.json`, html: JSON.stringify(slots) });
    }
  }
  await publishClientFiles([...files, emptyIndex('book')]);
  await saveSettings({ slotsPublishedAt: generated, slotsWaysKey: callWaysKey(s) });
  return types.length;
}

// One publication at a time. A call while one runs starts one more after it (calls meanwhile
// share that one), so what goes out last was read after the newest change: a booking that lands
// mid-publication is never overwritten by the older list.
let inFlight: Promise<number> | null = null;
let queued: Promise<number> | null = null;

function startPublication(): Promise<number> {
  const run: Promise<number> = publishOnce().finally(() => {
    if (inFlight === run) inFlight = null;
  });
  inFlight = run;
  return run;
}

// Publishes every active type's page and open times; answers how many types went out.
export function publishSlots(): Promise<number> {
  if (queued) return queued;
  if (!inFlight) return startPublication();
  const settled = inFlight.then(
    () => undefined,
    () => undefined,
  );
  queued = settled.then(() => {
    queued = null;
    return startPublication();
  });
  return queued;
}

// Publishes when the open times are an hour old, were never published, or offer other call ways
// than the settings do; answers how many types went out.
export async function refreshSlotsIfStale(): Promise<number> {
  const s = await loadSettings();
  if (!clientPagesReady(s)) return 0;
  const published = Date.parse(trimmedText(s.slotsPublishedAt));
  const stale =
    !Number.isFinite(published) || Date.now() - published >= STALE_AFTER_MS || trimmedText(s.slotsWaysKey) !== callWaysKey(s);
  if (!stale || !(await listSessionTypes()).length) return 0;
  return publishSlots();
}

// Publishes again 1.5 s after the last settings save that changed the call ways, so the pages
// never offer a video link he has just removed. Answers the stopper.
export function watchCallWays(): () => void {
  let key: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  void loadSettings().then(
    (s) => {
      key ??= callWaysKey(s);
    },
    () => undefined,
  );
  const stop = onSettings((s) => {
    const next = callWaysKey(s);
    if (next === key) return;
    key = next;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void (async () => {
        if (clientPagesReady(await loadSettings())) await publishSlots();
      })().catch((e: unknown) => console.error('call ways publication', e));
    }, WAYS_QUIET_MS);
  });
  return () => {
    stop();
    if (timer) clearTimeout(timer);
    timer = null;
  };
}
