// The app killed at a chosen point and started again on the same profile, as a crash or a pulled
// plug leaves it, and what must hold after: a sound database that still has every row it had.

import { type ChildProcess, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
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

// Whether strace holds every thread of the process, the database's own among them.
const traced = (pid: number) =>
  readdirSync(`/proc/${pid}/task`).every(
    (tid) => Number(/TracerPid:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8'))?.[1] ?? 0) !== 0,
  );

/**
 * Every write of the app's process to its database's log held `ms` at its start (strace on the
 * process), so a test sees each commit land before the next one's first write and can kill the
 * app between the two. Answers once strace is attached; strace ends with the app.
 */
export async function slowWrites(home: string, ms: number): Promise<ChildProcess> {
  const pid = appPid(home);
  const tracer = spawn(
    'strace',
    ['-p', String(pid), '-f', '-qq', '-o', '/dev/null', '-P', `${dbFile(home)}-wal`, '-e', 'trace=write,pwrite64',
      '-e', `inject=write,pwrite64:delay_enter=${ms * 1000}`],
    { stdio: 'ignore' },
  );
  await until('strace attached', async () => traced(pid), 10_000);
  return tracer;
}
