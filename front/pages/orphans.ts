// Page folders left on the hosting by leads and projects deleted before their pages came down.
// Run once per installation with a hosting, and loaded only then.

import { invoke } from '../../framework/js/index';
import { db } from '../core/data/db';
import { loadSettings, saveSettings } from '../core/settings/settings';
import { clientPagesReady, clientSftpConfig, deleteClientFolders } from './clientSite';
import { hostingReady, sftpConfig } from './hosting';

interface SweepResult {
  snapshots: number;
  projects: number;
}

// Exactly what uid(20) makes: a folder of the photographer's own with a plain 20-letter name,
// or with an "l" or a "0" in it, is never taken for ours.
const PAGE_FOLDER = /^[abcdefghijkmnpqrstuvwxyz23456789]{20}$/;
// An offset past any file: the read answers the size alone.
const SIZE_ONLY = Number.MAX_SAFE_INTEGER;

// Every slug a lead or a project owns. One set for both sites: they may share a folder.
async function ownedSlugs(): Promise<Set<string>> {
  const rows = await (await db()).select<{ slug: string }>(
    "SELECT snapshot_slug AS slug FROM leads WHERE COALESCE(snapshot_slug, '') <> '' UNION SELECT slug FROM projects WHERE COALESCE(slug, '') <> ''",
  );
  return new Set(rows.map((r) => r.slug));
}

type Config = ReturnType<typeof sftpConfig>;

// The page-shaped folders nobody owns that hold our file (a Snapshot's index.html, a portal's
// me.json), read in one connection; a missing or empty file reads as size 0.
async function orphansIn(config: Config, owned: Set<string>, file: string): Promise<string[]> {
  const names = (await invoke('sftp_list_dirs', { config, folder: '' })).filter((n) => PAGE_FOLDER.test(n) && !owned.has(n));
  if (!names.length) return [];
  const reads = await invoke('sftp_read_many', { config, reads: names.map((n) => ({ path: `${n}/${file}`, offset: SIZE_ONLY })) });
  return names.filter((_, i) => (reads[i]?.size ?? 0) > 0);
}

export async function sweepOrphanPages(): Promise<SweepResult> {
  const s = await loadSettings();
  const result: SweepResult = { snapshots: 0, projects: 0 };
  if (!hostingReady(s)) return result;
  const owned = await ownedSlugs();
  const config = sftpConfig(s);
  // Each site's removal on its own: a host that refuses one still has the other swept. The refusal
  // is logged and fails the sweep, so it runs again.
  const failures: unknown[] = [];
  const takeDown = async (remove: () => Promise<number>): Promise<number> => {
    try {
      return await remove();
    } catch (e) {
      console.error('Taking down leftover page folders failed:', e);
      failures.push(e);
      return 0;
    }
  };
  const snapshots = await orphansIn(config, owned, 'index.html');
  if (snapshots.length) result.snapshots = await takeDown(() => invoke('sftp_delete', { config, folders: snapshots }));
  if (clientPagesReady(s)) {
    const folders = await orphansIn(clientSftpConfig(s), owned, 'me.json');
    if (folders.length) result.projects = await takeDown(() => deleteClientFolders(folders));
  }
  if (failures.length) throw failures[0];
  return result;
}

// Null once it has run, and while there is no hosting to sweep (it runs once one is set); a
// failure leaves the flag unset, so the next try sweeps again.
export async function sweepOrphanPagesOnce(): Promise<SweepResult | null> {
  const s = await loadSettings();
  if (s.orphansSwept || !hostingReady(s)) return null;
  const result = await sweepOrphanPages();
  await saveSettings({ orphansSwept: true });
  return result;
}
