// Saved searches: run again by hand, or on a schedule at the user's hour while the app is open;
// a scheduled run's new leads may go straight to the half-price audits.

import { single } from '../../core/lib/async';
import { db, now, uid } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { clearFlag, hasFlag, loadSettings, onSettings, setFlag } from '../../core/settings/settings';
import { submitAuditBatch } from '../research';
import { type SearchInput, findLeads } from './search';
import * as sql from './searchDb';

interface Schedule {
  id: string;
  label: string;
}

export const SCHEDULES: readonly Schedule[] = [
  { id: 'off', label: 'Only when I run it' },
  { id: 'daily', label: 'Every day' },
  { id: 'weekly-1', label: 'Every Monday' },
  { id: 'weekly-2', label: 'Every Tuesday' },
  { id: 'weekly-3', label: 'Every Wednesday' },
  { id: 'weekly-4', label: 'Every Thursday' },
  { id: 'weekly-5', label: 'Every Friday' },
  { id: 'weekly-6', label: 'Every Saturday' },
  { id: 'weekly-0', label: 'Every Sunday' },
];

export interface SavedSearch {
  id: string;
  name: string;
  input: SearchInput;
  schedule: string;
  autoAudit: boolean;
  lastRunAt: string | null;
  nextRunAt: string | null;
  lastAdded: number | null;
  lastNote: string;
}

interface SavedSearchPatch {
  name?: string;
  input?: SearchInput;
  autoAudit?: boolean;
  schedule?: string;
}

// What one run of a saved search did.
export interface SavedSearchRun {
  name: string;
  added: number;
  // Leads sent to the half-price audits.
  queued: number;
  note?: string;
  error?: string;
}

const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;
const NOTE_MAX = 500;

function weekdayOf(schedule: string): number | null {
  const m = /^weekly-([0-6])$/.exec(schedule);
  return m ? Number(m[1]) : null;
}

function isScheduled(schedule: string | null | undefined): schedule is string {
  return schedule === 'daily' || weekdayOf(schedule ?? '') !== null;
}

// The next run at the hour, local time: today when still ahead, else a later day. Days are stepped
// on the calendar, so a change to or from summer time keeps the hour.
export function nextRunTime(schedule: string, hour: number, from: Date = new Date()): string | null {
  if (!isScheduled(schedule)) return null;
  const at = new Date(from);
  at.setHours(hour, 0, 0, 0);
  if (at.getTime() <= from.getTime()) at.setDate(at.getDate() + 1);
  const weekday = weekdayOf(schedule);
  if (weekday !== null) while (at.getDay() !== weekday) at.setDate(at.getDate() + 1);
  // A day without that hour (the spring change) moved it; the hour stands again on later days.
  at.setHours(hour, 0, 0, 0);
  return at.toISOString();
}

// A next run further ahead than its schedule ever sets it: the clock was set back since.
function tooFarAhead(schedule: string, nextRunAt: string, at: number): boolean {
  const span = (schedule === 'daily' ? 1 : 7) * DAY_MS + HOUR_MS;
  return Date.parse(nextRunAt) - at > span;
}

function parseInput(query: string): SearchInput {
  try {
    return JSON.parse(query) as SearchInput;
  } catch {
    return {} as SearchInput;
  }
}

function fromRow(r: sql.SavedSearchRow): SavedSearch {
  return {
    id: r.id,
    name: r.name,
    input: parseInput(r.query),
    schedule: r.schedule ?? 'off',
    autoAudit: r.auto_audit === 1,
    lastRunAt: r.last_run_at,
    nextRunAt: r.next_run_at,
    lastAdded: r.last_added,
    lastNote: r.last_note ?? '',
  };
}

const nameOf = (name: string) => name.trim() || 'Saved search';

export async function listSavedSearches(): Promise<SavedSearch[]> {
  return (await sql.selectSavedSearches(await db())).map(fromRow);
}

export async function saveSearch(name: string, input: SearchInput): Promise<string> {
  const id = uid();
  await sql.insertSavedSearch(await db(), { id, name: nameOf(name), query: JSON.stringify(input), created_at: now() });
  return id;
}

export async function updateSavedSearch(id: string, patch: SavedSearchPatch): Promise<void> {
  const columns: Partial<Record<sql.SearchPatchColumn, string | number | null>> = {};
  if (patch.name !== undefined) columns.name = nameOf(patch.name);
  if (patch.input !== undefined) columns.query = JSON.stringify(patch.input);
  if (patch.autoAudit !== undefined) columns.auto_audit = patch.autoAudit ? 1 : 0;
  if (patch.schedule !== undefined) {
    columns.schedule = patch.schedule;
    columns.next_run_at = nextRunTime(patch.schedule, (await loadSettings()).scheduleHour);
  }
  await sql.updateSearchColumns(await db(), id, columns);
}

export async function deleteSavedSearch(id: string): Promise<void> {
  await sql.deleteSearch(await db(), id);
}

export async function rescheduleSearches(): Promise<void> {
  const hour = (await loadSettings()).scheduleHour;
  const handle = await db();
  for (const s of await sql.selectSavedSearches(handle)) {
    await sql.updateSearchColumns(handle, s.id, { next_run_at: nextRunTime(s.schedule ?? 'off', hour) });
  }
}

// Runs of saved searches in flight: asking again for one of them answers that run.
const inFlight = new Map<string, Promise<SavedSearchRun>>();

// A settings row outside the synced keys, there while this computer runs the search: one a run
// cut off left (the app killed, the computer off) makes a scheduled search due again here.
const runningFlag = (id: string) => `searchRunning:${id}`;

export function runSearch(search: SavedSearch): Promise<SavedSearchRun> {
  let run = inFlight.get(search.id);
  if (!run) {
    run = runSaved(search).finally(() => inFlight.delete(search.id));
    inFlight.set(search.id, run);
  }
  return run;
}

async function runSaved(search: SavedSearch): Promise<SavedSearchRun> {
  const handle = await db();
  const started = now();
  try {
    await setFlag(runningFlag(search.id));
    const { scheduleHour } = await loadSettings();
    // Moved first, so a run that fails isn't tried again at the next tick.
    await sql.updateSearchColumns(handle, search.id, {
      last_run_at: started,
      next_run_at: nextRunTime(search.schedule, scheduleHour),
    });
    // Only the leads this run made go to the audits: one added by hand or by another search
    // meanwhile is not this run's.
    const made: string[] = [];
    const result = await findLeads(search.input, undefined, search.id, (id) => made.push(id));
    const allMapFailed = result.mapTotal > 0 && result.mapFailed === result.mapTotal;
    await sql.updateSearchColumns(handle, search.id, {
      last_note: result.notes.join(' ').slice(0, NOTE_MAX),
      // Open map data was down: try again in an hour rather than a day or a week.
      ...(allMapFailed && isScheduled(search.schedule) ? { next_run_at: new Date(Date.now() + HOUR_MS).toISOString() } : {}),
    });
    let queued = 0;
    if (search.autoAudit && made.length) {
      const fresh = await sql.selectNewLeadsAmong(handle, made);
      if (fresh.length) queued = (await submitAuditBatch(fresh)).queued;
    }
    const run: SavedSearchRun = { name: search.name, added: result.added, queued };
    if (result.mapFailed > 0 && result.notes[0]) run.note = result.notes[0];
    return run;
  } catch (e) {
    const error = errorText(e);
    await sql.updateSearchColumns(handle, search.id, { last_note: `Failed: ${error}`.slice(0, NOTE_MAX) }).catch(() => undefined);
    return { name: search.name, added: 0, queued: 0, error };
  } finally {
    await clearFlag(runningFlag(search.id)).catch(() => undefined);
  }
}

// Every scheduled search whose time has come, one after another. The clock is read at each call,
// so a run missed while the computer slept or the app was closed happens once, at the next tick;
// so does one cut off here, though its next time was moved as it started.
export async function runDueSearches(): Promise<SavedSearchRun[]> {
  const handle = await db();
  const { scheduleHour } = await loadSettings();
  const at = Date.now();
  const due: SavedSearch[] = [];
  for (const s of (await sql.selectSavedSearches(handle)).map(fromRow)) {
    if (!isScheduled(s.schedule) || !s.nextRunAt) continue;
    if (!inFlight.has(s.id) && (await hasFlag(runningFlag(s.id)))) {
      due.push(s);
    } else if (tooFarAhead(s.schedule, s.nextRunAt, at)) {
      await sql.updateSearchColumns(handle, s.id, { next_run_at: nextRunTime(s.schedule, scheduleHour, new Date(at)) });
    } else if (Date.parse(s.nextRunAt) <= at) {
      due.push(s);
    }
  }
  const results: SavedSearchRun[] = [];
  for (const s of due) results.push(await runSearch(s));
  return results;
}

export const runDueSearchesOnce = single(runDueSearches);

// Per saved search, the leads its runs added since `since` (ISO time); only those that added any.
export async function searchAddsSince(since: string): Promise<{ name: string; added: number }[]> {
  return sql.selectAddsSince(await db(), since);
}

// Moves every next run when the user changes the hour searches run at; returns the stopper.
export function watchScheduleHour(): () => void {
  let known: number | null = null;
  void loadSettings().then(
    (s) => {
      known ??= s.scheduleHour;
    },
    () => undefined,
  );
  return onSettings((s) => {
    const hour = s.scheduleHour;
    if (known !== null && hour !== known) void rescheduleSearches().catch(() => undefined);
    known = hour;
  });
}
