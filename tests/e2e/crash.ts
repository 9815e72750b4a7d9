// The app killed at a chosen point and started again on the same profile, as a crash or a pulled
// plug leaves it, and what must hold after: a sound database that still has every row it had.

import { join } from 'node:path';
import { type ProfileWindow, checkFile, configDir, openProfile, sqliteRows } from './profile';
import { appPid, processRunning, until } from './webdriver';

// The profile's live database.
export const dbFile = (home: string) => join(configDir(home), 'vistrel.db');

/** SIGKILL to the app on the profile, which gets no chance to tidy up; its window's driver ends. */
export async function killApp(home: string, w: ProfileWindow): Promise<void> {
  const pid = appPid(home);
  if (!pid) throw new Error('no app runs on the profile');
  process.kill(pid, 'SIGKILL');
  await until('the killed app to end', async () => !processRunning(pid), 10_000);
  await w.close();
}

/**
 * Killed as killApp does, then launched again on the same profile, its first screen drawn;
 * `between` runs while no app is up.
 */
export async function crashAndRelaunch(home: string, w: ProfileWindow, between?: () => void): Promise<ProfileWindow> {
  await killApp(home, w);
  between?.();
  return openProfile(home);
}

/** The ids each table holds now, to hold the database to after a kill. */
export function rowIds(home: string, tables: readonly string[]): Record<string, string[]> {
  return Object.fromEntries(tables.map((t) => [t, sqliteRows<{ id: string }>(dbFile(home), `SELECT id FROM ${t}`).map((r) => r.id)]));
}

/** "table id" of every row of `before` the database no longer holds; empty when none is lost. */
export function lostRows(home: string, before: Record<string, string[]>): string[] {
  const now = rowIds(home, Object.keys(before));
  return Object.entries(before).flatMap(([t, ids]) => ids.filter((id) => !now[t]!.includes(id)).map((id) => `${t} ${id}`));
}

/** integrity_check of the profile's database: "ok", or the first problem. */
export const integrity = (home: string) => checkFile(dbFile(home), 'integrity_check');
