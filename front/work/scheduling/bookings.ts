// Bookings: the sessions on the photographer's calendar, from the booking pages (the studio log's
// "book" events), from his own entries on a project, and from a signed package's shoot. Each
// confirmed one goes on his calendar and to the client with an invitation; a move re-sends it with
// a higher sequence so calendars replace the old one.
//
// Every decision that reads the bookings and then writes one (a clash check and its insert, a
// move) runs in one queue, so no other booking lands between the read and the write. The slow
// follow-ups (calendar entries, mail, publishing) run after, outside it; a new entry is stored on
// its booking back in the queue, and taken off again when a cancel came while it was written.

import { logActivity } from '../../core/data/activity';
import { sequential } from '../../core/lib/async';
import { db, now, uid } from '../../core/data/db';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { blockText, lineText, plainEmail, recordOf, trimmedText } from '../../core/lib/values';
import { dateInZone, instantOf, isKnownZone, knownZone, spanLabel } from '../../core/lib/zones';
import { getLead, updateLead } from '../../leads/store';
import { type StudioEvent, onStudioEvent } from '../../pages/clientSite';
import { selectLeadsBySlugs } from '../../pages/trackerDb';
import * as sql from './bookingsDb';
import { addCalendarEvent, removeCalendarEvent } from './calendars';
import { createClient, createProject, findClientByEmail, getClient, getProject, patch, projectBySlug, updateProject } from '../clients';
import { WORK_HOOKS } from '../shared/hooks';
import { icsFor } from './ics';
import { type MailOutcome, type OutboxItem, enabledAutomations, fireTrigger, outcomeOfAll, serverWords } from '../mail';
import {
  type Interval,
  type SessionType,
  MAX_SLOTS,
  busyFor,
  callWays,
  listSessionTypes,
  openSlots,
  publishSlots,
  slotsHorizonDays,
  wayLocation,
} from './sessions';

export { icsFor };

type BookingStatus = 'requested' | 'confirmed' | 'cancelled';

export interface Booking {
  id: string;
  projectId: string | null;
  clientId: string | null;
  sessionTypeId: string | null;
  title: string;
  start: string;
  end: string;
  status: BookingStatus;
  name: string;
  email: string;
  notes: string;
  location: string;
  // "google:{calendar id}", "apple:{calendar name}", or '' when not on a calendar.
  calendar: string;
  calendarEventId: string;
  source: 'manual' | 'page';
  // The invitation's revision: 0 at creation, one more per move.
  sequence: number;
  // Authorises a move from the booking page.
  token: string;
  // The zone the client picked the time in ('' when he booked it himself).
  clientTz: string;
  createdAt: string;
}

export interface UpcomingBooking extends Booking {
  projectTitle: string;
}

// Fired on the window after every booking write, for the screens that list them.
export const BOOKINGS_CHANGED = 'studio:bookings-changed';

const BOOKING_GONE_TEXT = 'That booking is gone or cancelled.';
const PICK_NEW_TIME_TEXT = 'Pick a new date and time.';
const TIME_PASSED_TEXT = 'That time has already passed. Pick a later one.';
const CALENDAR_ADD_FAILED_TEXT = "Couldn't add this booking to your calendar. Add it by hand.";
const removeFailedText = (title: string): string =>
  `Couldn't remove the old calendar entry for ${title}. Delete it by hand.`;

// What the photographer is told after confirming, from what became of the invitation's mail.
export const CONFIRMED_EMAILED_TEXT = 'Confirmed and the client is emailed.';
const CONFIRMED_WAITING_TEXT = 'Confirmed. The invite is waiting in your outbox for you to send.';
const CONFIRMED_NO_MAIL_TEXT = 'Confirmed. No email went to the client.';
const confirmedMailFailedText = (error: string): string =>
  `Confirmed, but the email to the client didn't go out: ${serverWords(error) || 'unknown error'}`;

const MINUTE = 60_000;
const DAY = 86_400_000;
const MAX_SHOOT_MS = 14 * DAY;
const CAPS = { name: 120, email: 160, notes: 1500, phone: 40 };
// A page's automatic confirmations beyond these wait for him: a flood of posts never becomes a
// flood of invitations.
const PER_ADDRESS_DAY = 3;
const PER_HOUR = 10;
// What a page posts as a time: an ISO instant with its offset.
const INSTANT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,3})?)?(?:Z|[+-]\d{2}:\d{2})$/;
const LEAD_SLUG = /^[A-Za-z0-9-]{4,80}$/;

function rowToBooking(row: sql.BookingRow): Booking {
  const status = row.status === 'requested' || row.status === 'cancelled' ? row.status : 'confirmed';
  return {
    id: row.id,
    projectId: row.project_id || null,
    clientId: row.client_id || null,
    sessionTypeId: row.session_type_id || null,
    title: row.title ?? '',
    start: row.start,
    end: row.end,
    status,
    name: row.name ?? '',
    email: row.email ?? '',
    notes: row.notes ?? '',
    location: row.location ?? '',
    calendar: row.calendar ?? '',
    calendarEventId: row.calendar_event_id ?? '',
    source: row.source === 'page' ? 'page' : 'manual',
    sequence: Number(row.sequence) || 0,
    token: row.token ?? '',
    clientTz: row.client_tz ?? '',
    createdAt: row.created_at,
  };
}

function bookingToRow(b: Booking): sql.BookingRow {
  return {
    id: b.id,
    project_id: b.projectId,
    client_id: b.clientId,
    session_type_id: b.sessionTypeId,
    title: b.title,
    start: b.start,
    end: b.end,
    status: b.status,
    name: b.name,
    email: b.email,
    notes: b.notes,
    location: b.location,
    calendar: b.calendar,
    calendar_event_id: b.calendarEventId,
    source: b.source,
    sequence: b.sequence,
    token: b.token,
    client_tz: b.clientTz,
    created_at: b.createdAt,
  };
}

type Moment = string | number | null | undefined;

// The instant of a stored time (a wall-clock one on the studio's clock) or of epoch ms.
const momentOf = (v: Moment, zone: string): number => (typeof v === 'number' ? v : instantOf(v, zone));

// The two moments are less than a minute apart; a day without a time is no moment.
function sameMoment(a: Moment, b: Moment, zone: string): boolean {
  const x = momentOf(a, zone);
  const y = momentOf(b, zone);
  return Number.isFinite(x) && Number.isFinite(y) && Math.abs(x - y) < MINUTE;
}

const iso = (ms: number): string => new Date(ms).toISOString();
const zoneOf = (s: Pick<Settings, 'timezone'>): string => knownZone(s.timezone);

function announce(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(BOOKINGS_CHANGED));
}

// A failure of a follow-up that must not undo the booking: logged, then left.
async function quietly(label: string, job: () => Promise<unknown> | undefined): Promise<void> {
  try {
    await job();
  } catch (e) {
    console.warn(label, e);
  }
}

const republish = () => quietly('Publishing the open times', () => publishSlots());
const republishPortal = (projectId: string | null) =>
  projectId ? quietly('Publishing the client portal', () => WORK_HOOKS.publishPortal?.(projectId)) : Promise.resolve();

const decide = sequential((job: () => Promise<unknown>) => job());
function inOrder<T>(job: () => Promise<T>): Promise<T> {
  return decide(job) as Promise<T>;
}

// ---- reading ----

export async function getBooking(id: string): Promise<Booking | null> {
  const row = await sql.selectBooking(await db(), id);
  return row ? rowToBooking(row) : null;
}

// Bookings not cancelled that end after a day ago and start within `days`, by start.
export async function upcomingBookings(days = 60): Promise<UpcomingBooking[]> {
  const at = Date.now();
  return bookingsWithProjects(iso(at - DAY), iso(at + days * DAY));
}

async function bookingsWithProjects(from: string, to: string): Promise<UpcomingBooking[]> {
  return (await sql.selectUpcoming(await db(), from, to)).map((row) => ({
    ...rowToBooking(row),
    projectTitle: row.project_title ?? '',
  }));
}

export async function bookingsForProject(projectId: string): Promise<Booking[]> {
  return (await sql.selectProjectBookings(await db(), projectId)).map(rowToBooking);
}

// ---- the calendar entry ----

type CalendarRef = Pick<Booking, 'calendar' | 'calendarEventId'>;
const NO_ENTRY: CalendarRef = { calendar: '', calendarEventId: '' };

// A new entry for the booking's times. The write is slow, so it runs outside the queue.
async function newEntry(b: Booking, s: Settings, title: string, notes: string): Promise<CalendarRef> {
  const ref = await addCalendarEvent({ title, start: b.start, end: b.end, location: b.location, notes }, s);
  return { calendar: ref.calendar, calendarEventId: ref.id };
}

// Stores a new entry on the booking, in the queue, while the booking still stands as `b` left it.
// A cancel or a move that came while the entry was being written found nothing of it to take
// off, so it goes here instead. Answers the booking, or null when it was cancelled meanwhile.
async function keepEntry(b: Booking, ref: CalendarRef): Promise<Booking | null> {
  const row = await inOrder(async () => {
    const now = await getBooking(b.id);
    const stands = now?.status !== 'cancelled' && now?.start === b.start && now.end === b.end;
    if (stands && ref.calendarEventId) await patch('bookings', b.id, ref, false);
    return now && { cancelled: now.status === 'cancelled', stands };
  });
  if (row?.stands) return ref.calendarEventId ? { ...b, ...ref } : b;
  await takeOffCalendar({ ...b, ...ref });
  return row && !row.cancelled ? b : null;
}

// Its calendar entry goes; a failure is only logged and, on a project, left for him to delete.
async function takeOffCalendar(b: Booking): Promise<void> {
  if (!b.calendar || !b.calendarEventId) return;
  try {
    await removeCalendarEvent(b.calendar, b.calendarEventId);
  } catch (e) {
    console.warn('Removing a calendar entry failed:', e);
    if (b.projectId) await quietly('activity', () => logActivity(b.projectId!, 'booking', removeFailedText(b.title)));
  }
}

const calendarChosen = (s: Pick<Settings, 'calendarProvider'>): boolean =>
  s.calendarProvider === 'google' || s.calendarProvider === 'apple';

// The calendar entry that tells who booked; on a project, a failure asks him to add it by hand.
// Null when the booking was cancelled while it was being written.
async function addBookedEntry(b: Booking, s: Settings): Promise<Booking | null> {
  const notes = [b.email, b.notes].map((t) => t.trim()).filter(Boolean).join('\n\n');
  let ref = NO_ENTRY;
  try {
    ref = await newEntry(b, s, b.name ? `${b.title}: ${b.name}` : b.title, notes);
  } catch (e) {
    console.warn('Adding a booking to the calendar failed:', e);
    if (calendarChosen(s) && b.projectId) {
      await quietly('activity', () => logActivity(b.projectId!, 'booking', CALENDAR_ADD_FAILED_TEXT));
    }
  }
  return keepEntry(b, ref);
}

// A booking just confirmed with the client to be told: on the calendar, the invitation mailed,
// the portal and the open times published again. One cancelled meanwhile is told nothing: its
// cancel published the pages.
async function finishBooking(booking: Booking, settings?: Settings): Promise<void> {
  const s = settings ?? (await loadSettings());
  const b = booking.calendarEventId ? booking : await addBookedEntry(booking, s);
  if (!b) return;
  if (b.projectId) {
    await fireTrigger('booking_confirmed', { projectId: b.projectId, bookingId: b.id }, { ics: icsFor(b, s), key: b.id });
    await republishPortal(b.projectId);
  }
  await republish();
}

// ---- adding, confirming, cancelling ----

interface NewBooking {
  projectId: string | null;
  sessionTypeId?: string | null;
  title: string;
  start: string;
  end: string;
  location?: string;
  notes?: string;
  notify: boolean;
}

const mediumMoment = (at: string, zone: string): string =>
  new Date(at)
    .toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short', timeZone: zone })
    .replace(/[\u202f\u00a0]/g, ' ');

// A booking he makes himself, confirmed at once; answers its id.
export async function addBooking(input: NewBooking): Promise<string> {
  const s = await loadSettings();
  const start = instantOf(input.start, zoneOf(s));
  const end = instantOf(input.end, zoneOf(s));
  if (!Number.isFinite(start) || !Number.isFinite(end)) throw new Error(PICK_NEW_TIME_TEXT);
  const project = input.projectId ? await getProject(input.projectId) : null;
  const client = project ? await getClient(project.clientId) : null;
  const booking: Booking = {
    id: uid(),
    projectId: project?.id ?? null,
    clientId: client?.id ?? null,
    sessionTypeId: input.sessionTypeId || null,
    title: input.title,
    start: iso(start),
    end: iso(end),
    status: 'confirmed',
    name: client?.name ?? '',
    email: client?.email ?? '',
    notes: input.notes ?? '',
    location: input.location ?? '',
    calendar: '',
    calendarEventId: '',
    source: 'manual',
    sequence: 0,
    token: uid(16),
    clientTz: '',
    createdAt: now(),
  };
  await inOrder(async () => sql.insertBooking(await db(), bookingToRow(booking), input.notify));
  announce();
  if (booking.projectId) {
    await logActivity(booking.projectId, 'booking', `Booked ${booking.title} for ${mediumMoment(booking.start, zoneOf(s))}.`);
  }
  if (input.notify) {
    await finishBooking(booking, s);
  } else {
    await quietly('Adding a booking to the calendar', async () => keepEntry(booking, await newEntry(booking, s, booking.title, booking.notes)));
    await republish();
  }
  announce();
  return booking.id;
}

// A requested booking becomes confirmed and the client is told; answers what to show him, from
// what became of the invitation's mail.
export async function confirmRequested(id: string): Promise<string> {
  const booking = await inOrder(async () => {
    const b = await getBooking(id);
    if (!b || b.status !== 'requested' || !(await sql.confirmRequestedRow(await db(), id, now()))) return null;
    return { ...b, status: 'confirmed' as const };
  });
  if (!booking) throw new Error(BOOKING_GONE_TEXT);
  announce();
  const s = await loadSettings();
  if (booking.projectId && booking.sessionTypeId) {
    const type = (await listSessionTypes(true)).find((t) => t.id === booking.sessionTypeId);
    const project = await getProject(booking.projectId);
    if (type?.kind === 'shoot' && project && !project.shootStart) {
      await updateProject(project.id, { shootStart: booking.start, shootEnd: booking.end });
    }
  }
  await finishBooking(booking, s);
  announce();
  const [mail] = await sql.selectBookingMails(await db(), id);
  if (!mail) return CONFIRMED_NO_MAIL_TEXT;
  if (mail.status === 'sent') return CONFIRMED_EMAILED_TEXT;
  if (mail.status === 'pending') return CONFIRMED_WAITING_TEXT;
  if (mail.status === 'failed') return confirmedMailFailedText(mail.error);
  return CONFIRMED_NO_MAIL_TEXT;
}

export async function cancelBooking(id: string): Promise<void> {
  const booking = await inOrder(async () => {
    const b = await getBooking(id);
    if (!b || b.status === 'cancelled') return null;
    await patch('bookings', id, { status: 'cancelled' }, false);
    return b;
  });
  if (!booking) return;
  announce();
  await takeOffCalendar(booking);
  if (booking.projectId) {
    await logActivity(booking.projectId, 'booking', `Cancelled ${booking.title}.`);
    await republishPortal(booking.projectId);
  }
  await republish();
  announce();
}

// ---- moving ----

// Why a move he asked for was not made: something else is on his calendar then, or the calendar
// could not be read to tell.
export type MoveHold = 'clash' | 'unchecked';

// What became of a move's updated invitation: 'off' when no "Session moved" email is on, 'none'
// when nothing was written (moved untold, no project, or a client without an address).
export type MoveMail = MailOutcome;

// What a move he asked for came to: held, 'same' when it is at that time already, or moved with
// what became of its mail.
export type MoveOutcome = MoveHold | 'same' | MoveMail;

const UNTOLD: MoveMail = { status: 'none', error: '' };

async function bufferOf(b: Booking): Promise<number> {
  if (!b.sessionTypeId) return 0;
  const type = (await listSessionTypes(true)).find((t) => t.id === b.sessionTypeId);
  return (type?.bufferMin ?? 0) * MINUTE;
}

// The busy intervals but the booking's own: its row, and its calendar entry when it has one, which
// the calendar lists by its times alone. Whatever else is at those very times stays: a held
// booking's slot was taken by another booking or an appointment.
function withoutItself(busy: readonly Interval[], b: Booking, zone: string): Interval[] {
  let entry = Boolean(b.calendarEventId);
  return busy.filter((i) => {
    if (i.bookingId !== undefined) return i.bookingId !== b.id;
    if (!entry || !sameMoment(i.start, b.start, zone) || !sameMoment(i.end, b.end, zone)) return true;
    entry = false;
    return false;
  });
}

// Everything busy around [start, end) widened by the buffer, without the booking itself.
async function busyAround(s: Settings, b: Booking, start: number, end: number, buffer: number): Promise<Interval[]> {
  const busy = await busyFor(s, start - buffer - MINUTE, end + buffer + MINUTE);
  return withoutItself(busy, b, zoneOf(s));
}

const overlaps = (busy: readonly Interval[], from: number, to: number): boolean =>
  busy.some((i) => Date.parse(i.start) < to && Date.parse(i.end) > from);

const lengthOf = (b: Booking, zone: string): number => instantOf(b.end, zone) - instantOf(b.start, zone);

// Whether the booking at [start, end), its buffer around it, meets anything else; throws when the
// calendar can't be read.
async function meetsOther(s: Settings, b: Booking, start: number, end: number): Promise<boolean> {
  const buffer = await bufferOf(b);
  return overlaps(await busyAround(s, b, start, end, buffer), start - buffer, end + buffer);
}

// True when the booking, moved to `newStart` with its length kept, would meet something else;
// throws when the calendar can't be read.
export async function moveClashes(id: string, newStart: string): Promise<boolean> {
  const s = await loadSettings();
  const zone = zoneOf(s);
  const b = await getBooking(id);
  const start = instantOf(newStart, zone);
  if (!b || !Number.isFinite(start)) return false;
  return meetsOther(s, b, start, start + lengthOf(b, zone));
}

interface Moved {
  before: Booking;
  after: Booking;
}

// The booking as it stands and the times it moves to: the end given when it is after the start,
// else the old length kept. Throws what he is told when it can't move, a start already past too
// unless `past` allows it.
async function moveTarget(id: string, newStart: string, newEnd: string | undefined, zone: string, past: boolean) {
  const before = await getBooking(id);
  if (!before || before.status === 'cancelled') throw new Error(BOOKING_GONE_TEXT);
  const start = instantOf(newStart, zone);
  if (!Number.isFinite(start)) throw new Error(PICK_NEW_TIME_TEXT);
  if (!past && start <= Date.now()) throw new Error(TIME_PASSED_TEXT);
  const wanted = instantOf(newEnd, zone);
  const end = Number.isFinite(wanted) && wanted > start ? wanted : start + lengthOf(before, zone);
  return { before, start, end };
}

// The row's move: new times, one more sequence, confirmed, off the calendar. Run inside the queue.
async function writeMove(before: Booking, start: number, end: number): Promise<Moved> {
  const after: Booking = {
    ...before,
    start: iso(start),
    end: iso(end),
    sequence: before.sequence + 1,
    status: 'confirmed',
    calendar: '',
    calendarEventId: '',
  };
  await patch(
    'bookings',
    before.id,
    { start: after.start, end: after.end, sequence: after.sequence, status: 'confirmed', calendar: '', calendarEventId: '' },
    false,
  );
  return { before, after };
}

// A move's mail is keyed by the booking and its new sequence (after the rule's id), so a move back
// to an earlier time is news to the client too.
const moveKey = (b: Pick<Booking, 'id' | 'sequence'>): string => `${b.id}:${b.sequence}`;

// The mail of the move that gave the booking its sequence, from any "Session moved" rule.
async function mailOfMove(b: Booking): Promise<MoveMail> {
  const rows = await sql.selectBookingMails(await db(), moveKey(b));
  if (rows.length) return outcomeOfAll(rows as Pick<OutboxItem, 'status' | 'error'>[]);
  return { status: (await enabledAutomations(['booking_moved'])).length ? 'none' : 'off', error: '' };
}

// What became of the invitation of the booking's move to `start`, while it is still there from
// that move; null when it never moved there or has moved on since.
export async function moveMail(id: string, start: string): Promise<MoveMail | null> {
  const zone = zoneOf(await loadSettings());
  const b = await getBooking(id);
  if (!b || b.status === 'cancelled' || !b.sequence || !sameMoment(b.start, start, zone)) return null;
  return mailOfMove(b);
}

// What follows a move: the calendar entry replaced, the history, the project's shoot time when it
// was this booking's, the updated invitation, the pages. Answers what became of the invitation;
// none follows a cancel that came meanwhile.
async function afterMove({ before, after }: Moved, notify: boolean): Promise<MoveMail> {
  announce();
  const s = await loadSettings();
  await takeOffCalendar(before);
  const moved = await addBookedEntry(after, s);
  if (!moved) return UNTOLD;
  let mail = UNTOLD;
  if (moved.projectId) {
    const zone = zoneOf(s);
    await logActivity(
      moved.projectId,
      'booking',
      `Moved ${moved.title} from ${spanLabel(before.start, before.end, zone)} to ${spanLabel(moved.start, moved.end, zone)}.`,
    );
    const project = await getProject(moved.projectId);
    if (project && sameMoment(project.shootStart, before.start, zone)) {
      await updateProject(project.id, { shootStart: moved.start, shootEnd: moved.end });
    }
    if (notify) {
      await fireTrigger('booking_moved', { projectId: moved.projectId, bookingId: moved.id }, { ics: icsFor(moved, s), key: moveKey(moved) });
      mail = await mailOfMove(moved);
    }
    await republishPortal(moved.projectId);
  }
  await republish();
  announce();
  return mail;
}

interface MoveOptions {
  notify: boolean;
  newEnd?: string;
  // He has seen the clash or the unread calendar and moves past it.
  anyway: boolean;
  // A start already past is allowed: a time corrected after the fact.
  past: boolean;
}

async function moveBooking(id: string, newStart: string, { notify, newEnd, anyway, past }: MoveOptions): Promise<MoveOutcome> {
  const s = await loadSettings();
  const zone = zoneOf(s);
  const outcome = await inOrder(async (): Promise<Moved | MoveHold | 'same'> => {
    const { before, start, end } = await moveTarget(id, newStart, newEnd, zone, past);
    if (sameMoment(start, before.start, zone) && sameMoment(end, before.end, zone)) return 'same';
    if (!anyway) {
      let clash: boolean;
      try {
        clash = await meetsOther(s, before, start, end);
      } catch (e) {
        console.warn('move busy read', e);
        return 'unchecked';
      }
      if (clash) return 'clash';
    }
    return writeMove(before, start, end);
  });
  if (typeof outcome === 'string') return outcome;
  return afterMove(outcome, notify);
}

// Moves a booking to a start still to come and, with `notify`, mails the client the updated
// invitation. The calendar is read at the move, in the queue: onto something else, or when the
// calendar can't be read, the booking stays and the answer says why, unless he has seen that and
// moves `anyway`.
export function rescheduleBooking(id: string, newStart: string, notify = true, newEnd?: string, anyway = false): Promise<MoveOutcome> {
  return moveBooking(id, newStart, { notify, newEnd, anyway, past: false });
}

// After a project's shoot time changed: its booking at the old start follows, wherever the shoot
// now is (he or the event put it there), a time already past too, which is his record corrected
// and no news for the client. Answers whether one moved.
export async function moveShootBooking(
  projectId: string,
  oldStart: string | null,
  oldEnd: string | null,
  notify = true,
): Promise<boolean> {
  const zone = zoneOf(await loadSettings());
  const from = instantOf(oldStart, zone);
  const project = await getProject(projectId);
  const start = instantOf(project?.shootStart, zone);
  if (!project || !Number.isFinite(from) || !Number.isFinite(start)) return false;
  const endSame = (project.shootEnd ?? '') === (oldEnd ?? '') || sameMoment(project.shootEnd, oldEnd, zone);
  if (sameMoment(start, from, zone) && endSame) return false;
  const booking = await sql.selectProjectBookingAt(await db(), projectId, iso(from));
  if (!booking) return false;
  const end = instantOf(project.shootEnd, zone);
  const newEnd = Number.isFinite(end) ? iso(end) : undefined;
  await moveBooking(booking.id, iso(start), { notify: notify && start > Date.now(), newEnd, anyway: true, past: true });
  return true;
}

// The shoot of the project's signed package, on the calendar; answers the booking's id, or null
// when there is nothing to book or it is booked already.
export async function bookShootFromPackage(projectId: string, notify = true): Promise<string | null> {
  const project = await getProject(projectId);
  if (!project) return null;
  const zone = zoneOf(await loadSettings());
  const start = instantOf(project.shootStart, zone);
  if (!Number.isFinite(start)) return null;
  const pkg = await sql.selectAcceptedPackage(await db(), projectId);
  if (!pkg) return null;
  const hours = Number(pkg.hours);
  const minutes = hours > 0 ? Math.round(hours * 60) : Math.max(0, Number(pkg.duration_min) || 0);
  if (!minutes && !project.shootEnd) return null;
  if (await sql.selectProjectBookingAt(await db(), projectId, iso(start))) return null;
  const shootEnd = instantOf(project.shootEnd, zone);
  const end = Number.isFinite(shootEnd) && shootEnd > start ? shootEnd : start + minutes * MINUTE;
  if (end <= start) return null;
  const id = await addBooking({
    projectId,
    sessionTypeId: pkg.session_type_id,
    title: project.title,
    start: iso(start),
    end: iso(end),
    location: project.location || pkg.type_location || '',
    notify,
  });
  if (!project.shootEnd) await updateProject(projectId, { shootEnd: iso(end) });
  return id;
}

// ---- requests from the booking pages ----

// A zone name the client's browser gave, when this engine knows it; else ''.
function clientZone(v: unknown): string {
  const zone = trimmedText(v);
  return zone.length <= 64 && /^[A-Za-z][A-Za-z0-9_+\-/]*$/.test(zone) && isKnownZone(zone) ? zone : '';
}

// A page posts instants with their offset; a time without one is dropped, not guessed at.
const postedInstant = (v: unknown): number => {
  const text = trimmedText(v);
  return INSTANT.test(text) ? instantOf(text, 'UTC') : Number.NaN;
};

// Why a page request waits for him instead of booking itself.
type Hold = 'clash' | 'unchecked' | 'offgrid' | 'busy' | 'known' | null;

const HOLD_TEXT: Record<Exclude<Hold, null>, string> = {
  clash: 'that time is no longer free',
  unchecked: "your calendar couldn't be checked",
  offgrid: "that isn't one of your open times",
  busy: 'a lot of requests came in lately, so it waits for you',
  known: "that's a client's e-mail and anyone can type it, so it waits for you",
};

// A call or meeting confirms itself only at a start its page offers (notice counted from when the
// client posted), still ahead, and within the page's caps. The open times are built as the page's
// were, from the busy times of every day offered: from those near the start alone, busy days
// before it would no longer use up starts, and the 800th would come before a late one the page
// showed. A move's own booking frees its old time, but still counts toward that cut.
async function holdFor(
  s: Settings,
  type: SessionType,
  start: number,
  end: number,
  postedAt: number,
  email: string,
  own: Booking | null,
): Promise<Hold> {
  const buffer = type.bufferMin * MINUTE;
  let listed: Interval[];
  try {
    const from = Math.min(postedAt, start - buffer - MINUTE);
    listed = await busyFor(s, from, Math.max(postedAt + slotsHorizonDays(s) * DAY, end + buffer + MINUTE));
  } catch (e) {
    console.warn('booking busy read', e);
    return 'unchecked';
  }
  const zone = zoneOf(s);
  const busy = own ? withoutItself(listed, own, zone) : listed;
  if (overlaps(busy, start - buffer, end + buffer)) return 'clash';
  if (type.kind === 'shoot') return null;
  let offered = false;
  try {
    const page = openSlots(type, s, listed, postedAt);
    const cut = page.length >= MAX_SLOTS ? Date.parse(page.at(-1) ?? '') : Number.POSITIVE_INFINITY;
    const free = own ? openSlots(type, s, busy, postedAt) : page;
    offered = start > Date.now() && start <= cut + MINUTE && free.some((slot) => sameMoment(slot, start, zone));
  } catch (e) {
    console.warn('open times', e);
  }
  if (!offered) return 'offgrid';
  if (!own) {
    const at = Date.now();
    const recent = await sql.selectRecentPageBookings(await db(), iso(at - 3_600_000), iso(at - DAY), email);
    if (recent.hour >= PER_HOUR || recent.addressDay >= PER_ADDRESS_DAY) return 'busy';
  }
  return null;
}

async function leadBySnapshotSlug(slug: string): Promise<{ id: string; name: string } | null> {
  if (!LEAD_SLUG.test(slug)) return null;
  return (await selectLeadsBySlugs(await db(), [slug]))[0] ?? null;
}

// A move asked for on the booking page, by the booking's token.
async function handleMoveRequest(
  d: Record<string, unknown>,
  type: SessionType,
  start: number,
  name: string,
  postedAt: number,
): Promise<string | null> {
  const s = await loadSettings();
  const zone = zoneOf(s);
  const outcome = await inOrder(async () => {
    const b = await getBooking(trimmedText(d.r));
    // The key opens its own booking only, from its own type's page.
    if (!b || !b.token || b.token !== trimmedText(d.k) || b.status === 'cancelled' || b.sessionTypeId !== type.id) return null;
    if (sameMoment(b.start, start, zone)) return null;
    const end = start + lengthOf(b, zone);
    const hold = type.kind === 'shoot' ? 'offgrid' : await holdFor(s, type, start, end, postedAt, b.email, b);
    if (hold) return { booking: b, end, moved: null };
    return { booking: b, end, moved: await writeMove(b, start, end) };
  });
  if (!outcome) return null;
  const { booking, end, moved } = outcome;
  const span = spanLabel(start, end, zone);
  if (!moved) {
    if (booking.projectId) {
      await logActivity(
        booking.projectId,
        'booking',
        `${name} asked to move ${booking.title} to ${span}. That needs a look, so it hasn't moved yet. Move it from the project page.`,
      );
    }
    return `${name} asked to move to ${span} (needs a look).`;
  }
  await afterMove(moved, true);
  return `${name} moved ${booking.title} to ${span}.`;
}

// Files a new booking's inquiry project when the page carried no project, under the client with
// that e-mail (as a website inquiry is), else a new client with what the page gave. `known` says
// the client was there already: the page can't vouch for the sender, so it waits for him.
async function newInquiry(d: Record<string, unknown>, type: SessionType, name: string, email: string, start: number, zone: string) {
  const lead = await leadBySnapshotSlug(trimmedText(d.l));
  const found = await findClientByEmail(email);
  const client =
    found ??
    (await createClient({ name, email, phone: lineText(d.phone, CAPS.phone), company: lead?.name ?? '', leadId: lead?.id ?? null }));
  const project = await createProject({
    clientId: client.id,
    leadId: lead?.id ?? null,
    title: lead?.name || `${type.name}: ${name}`,
    status: 'inquiry',
    notes: blockText(d.notes, CAPS.notes),
  });
  if (lead) {
    const full = await getLead(lead.id);
    if (full && full.status !== 'call' && full.status !== 'client') {
      const line = `Booked a call on ${dateInZone(start, zone)}.`;
      await updateLead(lead.id, { status: 'call', notes: full.notes ? `${full.notes}\n${line}` : line });
    }
  }
  return { project, client, known: found !== null };
}

// The studio log's "book": a request, or a move, from a booking page. Answers the note for him, or
// null for a post that is dropped (bad time, no name, bad e-mail, wrong token, repeated, private
// type without a project, or an old line read again).
export async function handleBookingRequest(e: StudioEvent): Promise<string | null> {
  if (e.replay) return null;
  const d = recordOf(e.d) ?? {};
  const type = (await listSessionTypes(true)).find((t) => t.slug === e.s);
  if (!type) return null;
  const shoot = type.kind === 'shoot';
  const start = postedInstant(d.start);
  const end = shoot ? postedInstant(d.end) : start + type.durationMin * MINUTE;
  if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start || (shoot && end - start > MAX_SHOOT_MS)) return null;
  const name = lineText(d.name, CAPS.name);
  const email = plainEmail(d.email);
  if (!name || !email) return null;
  const postedAt = Number.isFinite(Date.parse(e.at)) ? Date.parse(e.at) : Date.now();

  if (trimmedText(d.r)) return handleMoveRequest(d, type, start, name, postedAt);

  const s = await loadSettings();
  const zone = zoneOf(s);
  const handle = await db();
  if (await sql.selectSameRequest(handle, type.id, iso(start), email)) return null;
  let project = await projectBySlug(trimmedText(d.p));
  if (!project && !type.public) return null;

  // A public page never writes into a client that is there already: the phone stays on the booking.
  let client = project ? await getClient(project.clientId) : null;
  let known = false;
  if (!project) ({ project, client, known } = await newInquiry(d, type, name, email, start, zone));
  const phone = lineText(d.phone, CAPS.phone);

  const ways = callWays(s);
  const way = trimmedText(d.way) || (ways.length === 1 ? (ways[0] ?? '') : '');
  const booking: Booking = {
    id: uid(),
    projectId: project.id,
    clientId: client?.id ?? project.clientId,
    sessionTypeId: type.id,
    title: type.name,
    start: iso(start),
    end: iso(end),
    status: 'requested',
    name,
    email,
    notes: blockText(d.notes, CAPS.notes),
    location: shoot ? type.location : wayLocation(s, way, phone, type.location),
    calendar: '',
    calendarEventId: '',
    source: 'page',
    sequence: 0,
    token: uid(16),
    clientTz: clientZone(d.tz),
    createdAt: now(),
  };
  const hold = await inOrder(async () => {
    const why = (await holdFor(s, type, start, end, postedAt, email, null)) ?? (known ? 'known' : null);
    const status = shoot || why ? 'requested' : 'confirmed';
    await sql.insertBooking(await db(), bookingToRow({ ...booking, status }), status === 'confirmed');
    return why;
  });
  announce();

  const span = spanLabel(start, end, zone);
  if (shoot) {
    const extra = hold === 'clash' ? '. You have something else then' : hold === 'unchecked' ? ". Your calendar couldn't be checked" : '';
    await logActivity(project.id, 'booking', `${name} asked to book ${type.name} for ${span}${extra}. Confirm it on the Calendar page.`);
    await republish();
    return `${name} asked to book ${type.name} for ${span} (Calendar page).`;
  }
  if (hold) {
    await logActivity(project.id, 'booking', `${name} asked for ${type.name} on ${span}, but ${HOLD_TEXT[hold]}. Confirm it or offer another time.`);
    await republish();
    return `${name} asked for ${span}, which needs a look (Calendar page).`;
  }
  await logActivity(project.id, 'booking', `${name} booked ${type.name} for ${span}.`);
  await finishBooking({ ...booking, status: 'confirmed' }, s);
  announce();
  return `${name} booked ${type.name} for ${span}.`;
}

onStudioEvent('book', handleBookingRequest);

// Takes a booking's entry off the calendar it was put in (a project being removed).
export async function removeBookingEntry(id: string): Promise<void> {
  const b = await getBooking(id);
  if (b?.calendar && b.calendarEventId) await removeCalendarEvent(b.calendar, b.calendarEventId);
}
