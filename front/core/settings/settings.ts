// The photographer's settings, and the front end's counters and offsets: one `settings` row per
// key holding the value as JSON, read once into a cached object that every screen and job shares.
//
// Saves and reloads run one at a time, each applying its patch to the object as the one before
// left it, so overlapping saves never drop each other's keys.

import { db, now } from '../data/db';
import { DEFAULTS, type Defaults } from './defaults';

export { DEFAULTS };

// Every key of DEFAULTS, plus any key a save added during this run.
export type Settings = Defaults & Record<string, unknown>;
export type SettingsPatch = Partial<Defaults> & Record<string, unknown>;
type SettingsListener = (settings: Settings) => void;

// Rows that only a profile made before the look was seeded can have.
const PROFILE_KEYS = ['fromEmail', 'setupDone', 'snapshotAccent', 'brandColor', 'studioLookVersion', 'theme'];

let cached: Settings | null = null;
let loading: Promise<Settings> | null = null;
let queue: Promise<unknown> = Promise.resolve();
const listeners = new Set<SettingsListener>();

// Runs work after every save or reload queued before it has finished.
function serially<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work);
  queue = run.catch(() => undefined);
  return run;
}

function notify(settings: Settings): void {
  for (const listener of [...listeners]) {
    // The save is written and cached already; one failing screen must not undo that for the rest.
    try {
      listener(settings);
    } catch (e) {
      console.error('A settings listener failed:', e);
    }
  }
}

// One statement, so rows are written whole or not at all. `replace` (a save) overwrites existing
// keys and dates the rows; otherwise (a seed, a flag) they are left as they are, and new ones
// carry no date: no one chose them, so another computer's stored value beats them at a first sync.
async function write(values: Record<string, unknown>, replace: boolean): Promise<void> {
  const entries = Object.entries(values);
  if (!entries.length) return;
  const rows = entries.map((_, i) => `($${2 * i + 2}, $${2 * i + 3}, $1)`).join(', ');
  const conflict = replace ? 'DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at' : 'DO NOTHING';
  await (await db()).execute(
    `INSERT INTO settings (key, value, updated_at) VALUES ${rows} ON CONFLICT(key) ${conflict}`,
    [replace ? now() : '', ...entries.flatMap(([k, v]) => [k, JSON.stringify(v)])],
  );
}

async function read(): Promise<Settings> {
  const handle = await db();
  const rows = await handle.select<{ key: string; value: string }>('SELECT key, value FROM settings');
  const settings = structuredClone(DEFAULTS) as Settings;
  const fields = settings as Record<string, unknown>;
  const stored = new Set<string>();
  for (const { key, value } of rows) {
    stored.add(key);
    if (!Object.hasOwn(DEFAULTS, key)) continue; // one-time flags and keys of older versions
    try {
      fields[key] = JSON.parse(value);
    } catch {
      // Unreadable: the default stands.
    }
  }

  if (!stored.has('themeSeeded')) {
    const { MINIMAL_THEME, MINIMAL_ACCENT } = await import('./theme');
    // An existing profile keeps the look it has; a fresh one starts black and white.
    const seed: Record<string, unknown> = PROFILE_KEYS.some((k) => stored.has(k))
      ? { themeSeeded: true }
      : { themeSeeded: true, theme: { ...MINIMAL_THEME }, snapshotAccent: MINIMAL_ACCENT, brandColor: MINIMAL_ACCENT };
    await write(seed, false);
    Object.assign(fields, seed);
  }
  return settings;
}

// The cached settings; the first call reads them (and callers meanwhile share that read).
// Only the main computer of a synced set sends, publishes and fetches, so nothing goes out twice.
export function runsBackgroundJobs(s: Pick<Settings, 'syncEnabled' | 'syncMain'>): boolean {
  return !s.syncEnabled || s.syncMain;
}

export function loadSettings(): Promise<Settings> {
  if (cached) return Promise.resolve(cached);
  if (!loading) {
    const reading: Promise<Settings> = read().then(
      (settings) => {
        if (loading === reading) loading = null;
        // A reload that finished first has the newer object.
        cached ??= settings;
        return cached;
      },
      (e: unknown) => {
        if (loading === reading) loading = null;
        throw e;
      },
    );
    loading = reading;
  }
  return loading;
}

function update(makePatch: (current: Settings) => SettingsPatch): Promise<Settings> {
  return serially(async () => {
    const current = await loadSettings();
    // JSON drops undefined values from an object; a patch does the same with its keys.
    const patch = Object.fromEntries(Object.entries(makePatch(current)).filter(([, v]) => v !== undefined));
    await write(patch, true);
    const next = { ...(cached ?? current), ...patch } as Settings;
    cached = next;
    notify(next);
    return next;
  });
}

// Writes the patch's keys and resolves to the new settings object. Keys outside DEFAULTS are
// stored too, but the next load ignores them.
export function saveSettings(patch: SettingsPatch): Promise<Settings> {
  return update(() => patch);
}

// Writes a patch made from the settings as they stand when the write's turn comes: a job that
// extends a list (experience, gear, galleries) adds to what is stored, never to an older copy.
export function updateSettings(makePatch: (current: Settings) => SettingsPatch): Promise<Settings> {
  return update(makePatch);
}

// One-time flags ("gearFilled", …): a row written once with the value 1 and never changed. They
// are not settings: a load leaves them out of the object.
export async function hasFlag(key: string): Promise<boolean> {
  return (await (await db()).select('SELECT 1 FROM settings WHERE key = $1', [key])).length > 0;
}

export function setFlag(key: string): Promise<void> {
  return serially(() => write({ [key]: 1 }, false));
}

// For the few flags that mark work still to do rather than work done once.
export function clearFlag(key: string): Promise<void> {
  return serially(async () => {
    await (await db()).execute('DELETE FROM settings WHERE key = $1', [key]);
  });
}

// Reads the table again (after other code wrote to it with its own SQL) and tells the listeners.
export function reloadSettings(): Promise<Settings> {
  return serially(async () => {
    const fresh = await read();
    cached = fresh;
    notify(fresh);
    return fresh;
  });
}

// Called with the new settings object after every save or reload; returns the remover.
export function onSettings(listener: SettingsListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// Marks one set-up step done (or not), keeping the others.
export function markStep(step: string, done = true): Promise<Settings> {
  return update((current) => ({ setupDone: { ...current.setupDone, [step]: done } }));
}
