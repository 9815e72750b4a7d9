// The time-based automation rules: a week before the shoot, three days before a payment is due,
// a week before a gallery closes … and the mail an instant rule owed for an event, recorded with
// it, that a stop left unqueued. Run by the studio jobs; each due case is queued once, by its dedupe key,
// however often this runs.

import { type Db, db } from '../../core/data/db';
import { type Settings, loadSettings, runsBackgroundJobs, saveSettings } from '../../core/settings/settings';
import { dateInZone, knownZone, midnightInZone, storedMoment } from '../../core/lib/zones';
import * as sql from '../mail';
import { getBooking } from './bookings';
import { icsFor } from './ics';
import { queueEmail } from '../mail';
import { type AutomationRule, RECORDED_TRIGGERS, TIMED_TRIGGERS, type TemplateContextInput, enabledAutomations } from '../mail';

const DAY = 86_400_000;

interface DueCase {
  rule: AutomationRule;
  ctx: TemplateContextInput;
  dedupe: string;
  ics?: string;
  // The key an older build queued the same mail under, when it differs.
  keyedBefore?: string;
}

// Moments of one run in the photographer's zone; a day without a time counts from 09:00 there,
// and a date-time without an offset is a wall time there.
class Clock {
  private readonly midnight = new Map<string, number>();

  constructor(readonly zone: string) {}

  // NaN when unreadable.
  moment(value: string): number {
    return storedMoment(value, this.zone);
  }

  // 'YYYY-MM-DD' of the local day the moment falls on.
  day(moment: number): string {
    return dateInZone(moment, this.zone);
  }

  // 00:00 of the local day the moment falls on.
  startOfDay(moment: number): number {
    const key = this.day(moment);
    let at = this.midnight.get(key);
    if (at === undefined) this.midnight.set(key, (at = midnightInZone(moment, this.zone)));
    return at;
  }
}

const dayText = (ms: number): string => new Date(ms).toISOString().slice(0, 10);

// The days (as 'YYYY-MM-DD') that can hold a due moment, from each rule's window in days
// relative to now; two days wider on each side than any zone's day can be from UTC's.
function dayRange(now: number, windows: readonly (readonly [number, number])[]): [string, string] {
  const ends = windows.flat();
  return [dayText(now + (Math.min(...ends) - 2) * DAY), dayText(now + (Math.max(...ends) + 2) * DAY)];
}

const within = (now: number, from: number, until: number): boolean => now >= from && now < until;

// A mail about a day is keyed by that day on the studio's clock, so it goes again only once the
// day changes there, however the stored instant reads in UTC. An older build keyed it by the
// stored text's first ten characters.
function dayKeys(prefix: string, day: string, stored: string): Pick<DueCase, 'dedupe' | 'keyedBefore'> {
  const before = stored.slice(0, 10);
  return { dedupe: `${prefix}:${day}`, ...(before !== day ? { keyedBefore: `${prefix}:${before}` } : {}) };
}

// A mail an older build queued under the older key is the same case's. The older key for a time is
// this build's key for another day (a shoot moved to the evening before, west of UTC, has the UTC
// day of its old day), so only a mail queued before `since`, when this keying began, counts.
async function notQueuedBefore(handle: Db, since: string, cases: readonly DueCase[]): Promise<DueCase[]> {
  const old = cases.flatMap((c) => (c.keyedBefore ? [c.keyedBefore] : []));
  const queued = new Set(old.length ? await sql.selectQueuedDedupes(handle, old, since) : []);
  return cases.filter((c) => !c.keyedBefore || !queued.has(c.keyedBefore));
}

async function shootCases(handle: Db, now: number, clock: Clock, rules: readonly AutomationRule[]): Promise<DueCase[]> {
  const before = rules.filter((r) => r.trigger === 'before_shoot');
  const after = rules.filter((r) => r.trigger === 'after_shoot');
  if (!before.length && !after.length) return [];
  const [from, to] = dayRange(now, [
    ...before.map((r) => [0, r.offsetDays] as const),
    ...after.map((r) => [-r.offsetDays - 3, -r.offsetDays] as const),
  ]);
  const cases: DueCase[] = [];
  for (const p of await sql.selectShootCandidates(handle, from, to)) {
    const moment = clock.moment(p.shoot_start);
    if (!Number.isFinite(moment)) continue;
    // A moved shoot mails again once its day changes.
    const day = clock.day(moment);
    const stored = p.shoot_start;
    const keyed = (r: AutomationRule) => ({ rule: r, ctx: { projectId: p.id }, ...dayKeys(`${r.id}:${p.id}`, day, stored) });
    // A reminder of a day or more ends when the shoot's day begins: "see you tomorrow" must not
    // go out on the day itself, when a computer wakes that morning.
    const due = before.filter((r) => {
      const end = r.offsetDays >= 1 ? Math.min(moment, clock.startOfDay(moment)) : moment;
      return within(now, moment - r.offsetDays * DAY, end);
    });
    // Only the nearest reminder goes out.
    const nearest = Math.min(...due.map((r) => r.offsetDays));
    for (const r of due) if (r.offsetDays === nearest) cases.push(keyed(r));
    for (const r of after) {
      const from = moment + r.offsetDays * DAY;
      if (within(now, from, from + 3 * DAY)) cases.push(keyed(r));
    }
  }
  return cases;
}

async function installmentCases(handle: Db, now: number, clock: Clock, rules: readonly AutomationRule[]): Promise<DueCase[]> {
  const coming = rules.filter((r) => r.trigger === 'installment_due');
  const overdue = rules.filter((r) => r.trigger === 'installment_overdue');
  if (!coming.length && !overdue.length) return [];
  const [from, to] = dayRange(now, [
    ...coming.map((r) => [-1, r.offsetDays] as const),
    ...overdue.map((r) => [-r.offsetDays - 30, -r.offsetDays] as const),
  ]);
  const cases: DueCase[] = [];
  for (const n of await sql.selectInstallmentCandidates(handle, from, to)) {
    const due = clock.moment(n.due_date.slice(0, 10));
    if (!Number.isFinite(due)) continue;
    const created = Date.parse(n.invoice_created_at ?? '');
    const ctx = { projectId: n.project_id, installmentId: n.id };
    const dedupe = (r: AutomationRule) => `${r.id}:${n.id}:${n.due_date}`;
    for (const r of coming) {
      // An invoice made too close to its due date gets no "coming due" reminder at all.
      const tooLate = Number.isFinite(created) && due - created < (r.offsetDays + 1) * DAY;
      if (!tooLate && within(now, due - r.offsetDays * DAY, due + DAY)) cases.push({ rule: r, ctx, dedupe: dedupe(r) });
    }
    for (const r of overdue) {
      const start = due + r.offsetDays * DAY;
      if (within(now, start, start + 30 * DAY)) cases.push({ rule: r, ctx, dedupe: dedupe(r) });
    }
  }
  return cases;
}

async function galleryCases(handle: Db, now: number, clock: Clock, rules: readonly AutomationRule[]): Promise<DueCase[]> {
  const closing = rules.filter((r) => r.trigger === 'gallery_closing');
  const delivered = rules.filter((r) => r.trigger === 'after_delivery');
  const cases: DueCase[] = [];
  if (closing.length) {
    const [from, to] = dayRange(now, closing.map((r) => [0, r.offsetDays] as const));
    for (const g of await sql.selectClosingGalleries(handle, from, to)) {
      const expiry = clock.moment(g.at);
      if (!Number.isFinite(expiry)) continue;
      // One closing day, one mail: the form stores a picked day as 23:59 there, which may be
      // another UTC day than the closing date it replaced.
      const day = clock.day(expiry);
      for (const r of closing) {
        if (within(now, expiry - r.offsetDays * DAY, expiry)) {
          cases.push({ rule: r, ctx: { projectId: g.project_id, galleryId: g.id }, ...dayKeys(`${r.id}:${g.id}`, day, g.at) });
        }
      }
    }
  }
  if (delivered.length) {
    const [from, to] = dayRange(now, delivered.map((r) => [-r.offsetDays - 14, -r.offsetDays] as const));
    for (const g of await sql.selectDeliveredGalleries(handle, from, to)) {
      const published = clock.moment(g.at);
      for (const r of delivered) {
        const start = published + r.offsetDays * DAY;
        if (within(now, start, start + 14 * DAY)) cases.push({ rule: r, ctx: { projectId: g.project_id, galleryId: g.id }, dedupe: `${r.id}:${g.id}` });
      }
    }
  }
  return cases;
}

// An intent this fresh is left to its live trigger, here or on the computer that recorded it, whose
// mail may come with a later sync pass.
export const CATCH_UP_AFTER = 30 * 60_000;
const CATCH_UP_DAYS = 3;
// Older intents go once a day a page runs, not every tick: a write would cost more than the pass.
let prunedAt = Number.NEGATIVE_INFINITY;

// The mail instant rules owed for events whose write recorded it, which a stop left unqueued.
async function owedCases(handle: Db, now: number, settings: Settings, rules: readonly AutomationRule[]): Promise<DueCase[]> {
  const from = new Date(now - CATCH_UP_DAYS * DAY).toISOString();
  if (Math.abs(now - prunedAt) >= DAY) {
    await sql.deleteIntentsBefore(handle, from);
    prunedAt = now;
  }
  const instant = rules.filter((r) => (RECORDED_TRIGGERS as readonly string[]).includes(r.trigger));
  if (!instant.length) return [];
  const cases: DueCase[] = [];
  for (const e of await sql.selectOwedIntents(handle, from, new Date(now - CATCH_UP_AFTER).toISOString())) {
    const rule = instant.find((r) => r.id === e.automation_id);
    if (!rule) continue;
    const ctx = { projectId: e.project_id, installmentId: e.installment_id, bookingId: e.booking_id, amountCents: e.amount_cents };
    const booking = e.booking_id ? await getBooking(e.booking_id) : null;
    cases.push({ rule, ctx, dedupe: `${rule.id}:${e.key}`, ics: booking ? icsFor(booking, settings) : undefined });
  }
  return cases;
}

// Queues every timed mail that is due now, and the instant ones missed; answers how many were
// queued. One case that fails does not hold back the rest; the first failure is raised after them.
export async function runTimedAutomations(): Promise<number> {
  const settings = await loadSettings();
  // A synced second computer never mails a client: the main one does.
  if (!runsBackgroundJobs(settings)) return 0;
  const rules = await enabledAutomations([...TIMED_TRIGGERS, ...RECORDED_TRIGGERS]);
  if (!rules.length) return 0;
  const handle = await db();
  const now = Date.now();
  const clock = new Clock(knownZone(settings.timezone));
  const since = settings.dayKeysSince || (await saveSettings({ dayKeysSince: new Date(now).toISOString() })).dayKeysSince;
  const cases = await notQueuedBefore(handle, since, [
    ...(await shootCases(handle, now, clock, rules)),
    ...(await installmentCases(handle, now, clock, rules)),
    ...(await galleryCases(handle, now, clock, rules)),
    ...(await owedCases(handle, now, settings, rules)),
  ]);
  let queued = 0;
  let failure: unknown;
  for (const c of cases) {
    try {
      const req = { ctx: c.ctx, templateId: c.rule.templateId, mode: c.rule.mode, dedupe: c.dedupe, automationId: c.rule.id, ics: c.ics };
      if (await queueEmail(req)) queued++;
    } catch (e) {
      failure ??= e;
    }
  }
  if (failure !== undefined) throw failure;
  return queued;
}
