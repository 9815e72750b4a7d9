// Another computer of the synced set as the shared folder knows it now, read only: whether it
// still syncs, and when it last did.

import { loadSettings } from '../core/settings/settings';
import { syncFolderAccess } from './folder';
import { successorsOf } from './syncRestore';
import { type SyncDevice, listSyncDevices } from './syncRuns';

// The computer with the device id `id` as the Sync page lists it, or, for an id retired by a
// restore, the one its database went on as (the last of the line the folder lists). null when the
// folder lists none of them. undefined when the folder can't tell: sync is off here, or this
// computer isn't among those it lists (a cloud folder not there, or not synced down yet).
export async function computerInFolder(id: string): Promise<SyncDevice | null | undefined> {
  const s = await loadSettings();
  if (!s.syncEnabled || !s.syncFolder) return undefined;
  try {
    const devices = await listSyncDevices();
    if (!devices.some((d) => d.me)) return undefined;
    const line = [id, ...(await successorsOf(syncFolderAccess(s.syncFolder), id))];
    for (const at of line.reverse()) {
      const device = devices.find((d) => d.id === at);
      if (device) return device;
    }
    return null;
  } catch {
    return undefined;
  }
}
