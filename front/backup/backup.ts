// Backups of the whole database: a copy a day into the backup folder, the newest KEEP_BACKUPS
// kept, and a restore that swaps a copy in and restarts the app. The core makes each copy over a
// connection of its own; this side decides when, names the copy and keeps the backup settings.

import type { BackupFile } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { relaunch } from '../../framework/js/process';
import { db, forgetKept, keepThroughRestore, now, withDbClosed } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { DEFAULTS, type Settings, loadSettings, saveSettings } from '../core/settings/settings';
import { RESTORED_OVER } from './syncData';

export type { BackupFile };

export const KEEP_BACKUPS = 30;

const HOUR_MS = 3_600_000;
// Successes at least this far apart; a failing backup is tried again once an hour.
const BACKUP_GAP_MS = 20 * HOUR_MS;
const RETRY_GAP_MS = HOUR_MS;

const two = (n: number) => String(n).padStart(2, '0');

// Local time as "YYYY-MM-DD" and "HHMM": the names of backups and export folders.
export function localStamp(t: Date): { day: string; hhmm: string } {
  return {
    day: `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}`,
    hhmm: `${two(t.getHours())}${two(t.getMinutes())}`,
  };
}

// This computer's name as the core gives it (the Sync page lists computers by it); null when it
// can't be read.
export async function thisComputerName(): Promise<string | null> {
  try {
    return await invoke('sync_computer_name');
  } catch {
    return null;
  }
}

// The name in a form a file name holds: no slashes, control characters or "..".
const fileSafe = (name: string) =>
  name
    .replace(/[/\\\p{Cc}]+/gu, ' ')
    .replace(/\.{2,}/g, '.')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 60);

// "2025-03-07 0905 (Studio)": computers that share a backup folder tell their copies apart, and two
// backups of one computer in one minute share a name, the later one replacing the first.
async function backupName(t: Date): Promise<string> {
  const { day, hhmm } = localStamp(t);
  const computer = fileSafe((await thisComputerName()) ?? '');
  return computer ? `${day} ${hhmm} (${computer})` : `${day} ${hhmm}`;
}

const ORIGIN = /^VISTREL backup \d{4}-\d\d-\d\d \d{4} \((.+)\)(?: \d+)?\.db$/;

// The computer a copy came from, as its file's name says; '' for copies made before names said it.
export function backupOrigin(fileName: string): string {
  return ORIGIN.exec(fileName)?.[1] ?? '';
}

// An empty or unreadable time counts as the epoch, so it never holds a backup back.
function msOf(iso: string): number {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
}

// A time ahead of the clock (it was set back since) holds nothing back: waiting for it to come
// round again would stop the daily backups without a word.
function since(iso: string, at: number): number {
  const t = msOf(iso);
  return t > at ? Infinity : at - t;
}

function due(s: Settings, at: number): boolean {
  return s.backupEnabled && since(s.backupLast, at) >= BACKUP_GAP_MS && since(s.backupTried, at) >= RETRY_GAP_MS;
}

export async function currentBackupFolder(): Promise<string> {
  const { backupFolder } = await loadSettings();
  return backupFolder.trim() ? backupFolder : invoke('backup_default_folder');
}

export async function listBackups(): Promise<BackupFile[]> {
  return invoke('backup_list', { folder: await currentBackupFolder() });
}

// The backup or restore of this window; one at a time.
let running: Promise<unknown> | null = null;

async function holding<T>(work: () => Promise<T>): Promise<T> {
  const run = work();
  running = run;
  try {
    return await run;
  } finally {
    running = null;
  }
}

interface CopyOptions {
  force: boolean;
  // Never replaces a copy of the same name (the copy a restore makes first).
  unique?: boolean;
  // A copy that pruning leaves alone (the one being restored).
  spare?: string;
}

async function backUp({ force, unique, spare }: CopyOptions): Promise<string | null> {
  const s = await loadSettings();
  if (!force && !due(s, Date.now())) return null;
  await saveSettings({ backupTried: now() });
  try {
    const tmp = await invoke('backup_tmp_path');
    const folder = await currentBackupFolder();
    const at = new Date();
    const stored = await invoke('backup_store', {
      tmp,
      folder,
      name: await backupName(at),
      keep: KEEP_BACKUPS,
      unique: unique ?? null,
      spare: spare ?? null,
    });
    await saveSettings({ backupLast: at.toISOString(), backupError: '' });
    return stored;
  } catch (e) {
    await saveSettings({ backupError: errorText(e) }).catch(() => undefined);
    throw e;
  }
}

// The stored copy's path, or null when it wasn't due (unless forced) or a backup or restore is
// already running.
export function runBackup({ force = false }: { force?: boolean } = {}): Promise<string | null> {
  if (running) return Promise.resolve(null);
  return holding(() => backUp({ force }));
}

// "Back up now": a copy made now, after any that is running, so "Backed up." is never said of a
// copy still being made (or one that failed).
export async function backUpNow(): Promise<string> {
  // The loop and the claim run without a pause between them, so two waiting callers take turns.
  while (running) await running.catch(() => undefined);
  return (await holding(() => backUp({ force: true }))) as string;
}

// The copy a restore makes first, so it can be undone, couldn't be made; nothing was swapped.
export class NoUndoCopy extends Error {
  constructor(readonly reason: string) {
    super(`No undo copy could be made: ${reason}`);
  }
}

const SYNC_SETTINGS = Object.keys(DEFAULTS).filter((k) => k.startsWith('sync'));

// What of this computer's sync a restore keeps: its sync settings (the copy may be from before it
// synced, or another computer's), and the device id it syncs as.
async function ownSync(): Promise<Record<string, unknown>> {
  const s = await loadSettings();
  const kept: Record<string, unknown> = Object.fromEntries(SYNC_SETTINGS.map((k) => [k, s[k]]));
  // The sync engine loads only for a restore on a computer that syncs.
  const device = s.syncEnabled ? await (await import('./syncEngine')).readSyncDevice(await db()) : null;
  if (device) kept[RESTORED_OVER] = device;
  return kept;
}

// Backs up what is live now, swaps the copy at `path` in and restarts the app. Without an undo
// copy it stops with NoUndoCopy unless `withoutUndo` (the user was asked again). On failure the
// live database stays and opens again. This computer's sync goes on as it was.
export async function restoreBackup(path: string, { withoutUndo = false }: { withoutUndo?: boolean } = {}): Promise<void> {
  // A backup already running finishes first, so the copy of what is live is still made.
  while (running) await running.catch(() => undefined);
  await holding(async () => {
    try {
      await backUp({ force: true, unique: true, spare: path });
    } catch (e) {
      if (!withoutUndo) throw new NoUndoCopy(errorText(e));
    }
    await keepThroughRestore(await ownSync());
    await withDbClosed(async () => {
      try {
        await invoke('restore_db', { file: path });
      } catch (e) {
        await forgetKept();
        throw e;
      }
      await relaunch();
    });
  });
}
