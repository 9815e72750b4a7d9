// The pages of removed leads and projects come off the hosting. Where the host can't be reached or
// refuses, their folders stay listed (a synced row each) and the studio jobs take them down at
// their next run that reaches the host, so a removal never leaves a page online for good, and the
// screen says what stays online meanwhile. The orphan sweep runs once; this runs until done.

import { db, now } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { type Settings, loadSettings } from '../core/settings/settings';
import { clientPagesReady, deleteClientFolders } from './clientSite';
import { hostingReady } from './hosting';
import { type PageSite, listPages, selectListedPages, unlistPages } from './takeDownDb';

const SITES: readonly { site: PageSite; ready: (s: Settings) => boolean }[] = [
  { site: 'snapshots', ready: hostingReady },
  { site: 'clients', ready: clientPagesReady },
];

// What the screen says when a removal left its pages online.
export const pagesStayText = (reason: string): string =>
  `The pages couldn't come off your site (${reason.replace(/\.+$/, '')}), so they stay online until VISTREL next reaches your hosting and takes them down.`;

// Nothing is removed, and nothing fails, while the site isn't set up. The Snapshot module loads
// when first needed.
async function removeFrom(site: PageSite, folders: readonly string[]): Promise<number> {
  if (site === 'clients') return deleteClientFolders(folders);
  return (await import('./snapshot')).snapshotPages.removeSnapshots(folders);
}

// Takes the folders down now; null once they went. Where the host can't be reached or refuses,
// they are listed for a later run and the answer is what the screen says.
export async function takeDownPages(site: PageSite, folders: readonly string[]): Promise<string | null> {
  const named = [...new Set(folders.filter(Boolean))];
  if (!named.length) return null;
  try {
    await removeFrom(site, named);
    return null;
  } catch (e) {
    console.warn(`Page folders on the ${site} site stay listed until they come down:`, e);
    await listPages(await db(), site, named, now());
    return pagesStayText(errorText(e));
  }
}

// The studio jobs' step: each set-up site's listed folders, on their own, so a host that refuses
// one still has the other's taken down; the first failure is the answer. Answers how many went.
export async function takeDownListedPages(): Promise<number> {
  const handle = await db();
  const listed = await selectListedPages(handle);
  if (!listed.length) return 0;
  const s = await loadSettings();
  let removed = 0;
  let failure: { error: unknown } | null = null;
  for (const { site, ready } of SITES) {
    const rows = listed.filter((r) => r.site === site);
    if (!rows.length || !ready(s)) continue;
    try {
      removed += await removeFrom(site, rows.map((r) => r.folder));
      await unlistPages(handle, rows.map((r) => r.id));
    } catch (e) {
      failure ??= { error: e };
    }
  }
  if (failure) throw failure.error;
  return removed;
}
