// Sync runs: when a pass of the engine runs, what it leaves in the settings, and the main
// computer, the one that sends, publishes and fetches. The shared folder's "main.json" names it;
// each computer mirrors that in `syncMain` at the end of every pass.

import { getVersion, machineKey } from '../../framework/js/app';
import { invoke } from '../../framework/js/index';
import { single } from '../core/lib/async';
import { COUNTS_EVENT, db, now, uid } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { loadSettings, reloadSettings, runsBackgroundJobs, saveSettings } from '../core/settings/settings';
import { plural } from '../core/lib/words';
import { SESSION_TYPES_CHANGED } from '../pages/inquiryForm';
import { BOOKINGS_CHANGED } from '../work/scheduling';
import { BRIEF_CHANGED } from '../work/brief';
import { thisComputerName } from './backup';
import { type SyncFolder, makeSyncFolder, syncFolderAccess } from './folder';
import { DEVICES, MAIN_FILE, META_FILE, clearState, deviceFile, parseMeta, parseObject, readState } from './syncData';
import { type SyncResult, readSyncDevice, syncOnce } from './syncEngine';
import { successorsOf } from './syncRestore';
import { SYNC_TABLES } from './syncTables';

// Fired after a pass that applied at least one entry from another computer.
export const SYNCED_EVENT = 'app:synced';

const UNNAMED = 'A computer';

// The shared folder's "main.json".
interface MainComputer {
  id: string;
  name: string;
  at: string;
}

// A computer of the synced set, as the Sync page lists it.
export interface SyncDevice {
  id: string;
  name: string;
  seen: string;
  main: boolean;
  me: boolean;
}

async function computerName(): Promise<string> {
  return (await thisComputerName()) ?? UNNAMED;
}

async function appVersion(): Promise<string> {
  try {
    return await getVersion();
  } catch {
    return '';
  }
}

// The folder the Sync page suggests, "~/" unexpanded.
export function defaultSyncFolder(): Promise<string> {
  return invoke('sync_default_folder');
}

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

// null when the text of "main.json" is missing, not JSON or names no device.
function mainComputerOf(text: string | null): MainComputer | null {
  const main = parseObject(text);
  if (!main || typeof main.id !== 'string') return null;
  return { id: main.id, name: textOf(main.name), at: textOf(main.at) };
}

// null when "main.json" is missing, unreadable, not JSON or names no device.
export async function readMainComputer(folder: SyncFolder): Promise<MainComputer | null> {
  return mainComputerOf(await folder.read(MAIN_FILE).catch(() => null));
}

async function writeMainComputer(folder: SyncFolder, id: string): Promise<void> {
  const main: MainComputer = { id, name: await computerName(), at: now() };
  await folder.write(MAIN_FILE, JSON.stringify(main));
}

// "2 items couldn't be applied (leads: …)"; empty when every entry went in.
function failedText(result: SyncResult): string {
  return result.failed > 0 ? `${plural(result.failed, 'item')} couldn't be applied (${result.firstError})` : '';
}

function announce(event: Event): void {
  if (typeof window !== 'undefined') window.dispatchEvent(event);
}

// Screens reload on COUNTS_EVENT; those that reload on an event of their own hear it too, when
// the pass changed what they show. The Sync page hears SYNCED_EVENT last.
function announceChanges(changed: SyncResult['changed']): void {
  announce(new Event(COUNTS_EVENT));
  if (changed.has('session_types')) announce(new Event(SESSION_TYPES_CHANGED));
  if (changed.has('bookings')) announce(new Event(BOOKINGS_CHANGED));
  for (const projectId of changed.get('project_briefs') ?? []) announce(new CustomEvent(BRIEF_CHANGED, { detail: projectId }));
  announce(new Event(SYNCED_EVENT));
}

// The engine keeps the device id this database had before its current one until the main
// computer is settled.
const PREVIOUS_DEVICE = 'prev';

// The main computer after a pass: the first computer to find no "main.json" names itself; one
// that named this database under its previous device id (a restore, a moved profile), or a
// database this computer has since set aside by a restore (an undone one), stays main.
async function settleMainComputer(folder: SyncFolder, device: string): Promise<boolean> {
  const handle = await db();
  // A "main.json" that is there but can't be read ends the pass: taken for none, it would make
  // this computer main beside the one it names.
  const main = mainComputerOf(await folder.read(MAIN_FILE));
  const previous = await readState(handle, PREVIOUS_DEVICE);
  const claim =
    !main ||
    (previous !== null && main.id === previous) ||
    (main.id !== device && (await successorsOf(folder, main.id)).includes(device));
  if (claim) await writeMainComputer(folder, device);
  if (previous !== null) await clearState(handle, PREVIOUS_DEVICE);
  return claim || main?.id === device;
}

async function syncPass(): Promise<SyncResult | null> {
  try {
    const s = await loadSettings();
    if (!s.syncEnabled || !s.syncFolder) return null;
    const folder = syncFolderAccess(s.syncFolder);
    const result = await syncOnce({
      db: await db(),
      folder,
      tables: SYNC_TABLES,
      deviceName: await computerName(),
      machineKey: await machineKey(),
      appVersion: await appVersion(),
      uid: () => uid(12),
    });
    const syncMain = await settleMainComputer(folder, result.device);
    await saveSettings({ syncLast: now(), syncMain, syncError: failedText(result) });
    if (result.applied > 0) {
      // Synced settings take effect; screens read again what other computers changed.
      await reloadSettings();
      announceChanges(result.changed);
    }
    return result;
  } catch (e) {
    await saveSettings({ syncError: errorText(e) }).catch(() => undefined);
    throw e;
  }
}

// One pass at a time per window: the timer, the focus and the Sync page share a running pass.
// null when sync is off or has no folder.
export const runSync: () => Promise<SyncResult | null> = single(syncPass);

const SYNC_OFF = { syncEnabled: false, syncMain: true, syncError: '' };

// Turns sync on through the folder and answers the first pass. A computer whose first pass fails
// is turned off again: on with no pass behind it, it would be no main computer and run no job.
export async function enableSync(folder: string): Promise<SyncResult | null> {
  // A pass already running read the settings before this change; it ends first.
  await runSync().catch(() => undefined);
  const chosen = folder.replace(/(.)\/+$/, '$1');
  // Only here is the folder made: a pass fails while it isn't there.
  await makeSyncFolder(chosen);
  await saveSettings({ syncEnabled: true, syncFolder: chosen, syncMain: false, syncError: '' });
  try {
    return await runSync();
  } catch (e) {
    await saveSettings(SYNC_OFF).catch(() => undefined);
    throw e;
  }
}

// The triggers stay: edits made while sync is off are sent once it is back on.
export async function disableSync(): Promise<void> {
  await saveSettings(SYNC_OFF);
}

// Names this computer in "main.json"; the others stop their jobs at their next pass.
export async function makeMainComputer(): Promise<void> {
  const device = await readSyncDevice(await db());
  if (!device) throw new Error("Sync hasn't run on this computer yet.");
  const s = await loadSettings();
  await writeMainComputer(syncFolderAccess(s.syncFolder), device);
  await saveSettings({ syncMain: true });
}

// Asked before each job that sends, publishes or fetches. The stored role is the last pass's,
// and another computer may have claimed the role since: "main.json" is read afresh, and only the
// computer it names goes on. When it names none (missing, unreadable, not JSON, the folder not
// there) the last pass's role stands: the computer that was main keeps its jobs while the cloud
// is away, and no other starts on them.
export async function isMainComputer(): Promise<boolean> {
  const s = await loadSettings();
  if (!s.syncEnabled || !s.syncFolder) return runsBackgroundJobs(s);
  const main = await readMainComputer(syncFolderAccess(s.syncFolder));
  if (!main) return s.syncMain;
  return main.id === (await readSyncDevice(await db()));
}

// The computers with a readable "meta.json" in the folder, most recently seen first.
export async function listSyncDevices(): Promise<SyncDevice[]> {
  const s = await loadSettings();
  if (!s.syncFolder) return [];
  const folder = syncFolderAccess(s.syncFolder);
  const [me, main, names] = await Promise.all([readSyncDevice(await db()), readMainComputer(folder), folder.list(DEVICES)]);
  const devices = await Promise.all(
    names.map(async (id): Promise<SyncDevice | null> => {
      const meta = parseMeta(await folder.read(deviceFile(id, META_FILE)).catch(() => null));
      if (!meta) return null;
      return { id, name: meta.name, seen: meta.seen, main: id === main?.id, me: id === me };
    }),
  );
  return devices
    .filter((d): d is SyncDevice => d !== null)
    .sort((a, b) => (a.seen < b.seen ? 1 : a.seen > b.seen ? -1 : 0));
}
