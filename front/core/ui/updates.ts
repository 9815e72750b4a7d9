// Updates: asks the core whether a newer signed build is published, installs it with progress
// and restarts. The core keeps the update its last check found; this module mirrors whether
// there is one, so an install without a check fails here with the user's text.

// A newer version the update check found.
export interface UpdateOffer {
  version: string;
  notes: string;
}

const NO_UPDATE_TEXT = 'No update to install. Check for updates first.';
// The version shown when the core can't be asked.
const FALLBACK_VERSION = '1.0.0';

let pending: UpdateOffer | null = null;

// The bridges' scripts load on first use.
const updater = () => import('../../../framework/js/updater');

// False in a build without an update key; such a build never checks.
export async function updatesConfigured(): Promise<boolean> {
  try {
    return await (await updater()).updaterConfigured();
  } catch {
    return false;
  }
}

// The check for About's button: rejects with the reason it failed.
export async function checkForUpdateNow(): Promise<UpdateOffer | null> {
  const { check, updaterConfigured } = await updater();
  if (!(await updaterConfigured())) return null;
  const found = await check();
  pending = found ? { version: found.version, notes: found.notes } : null;
  return pending;
}

// The timer's check: a failure is silent, and looks like finding nothing.
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  try {
    return await checkForUpdateNow();
  } catch (e) {
    console.error('update check', e);
    return null;
  }
}

// Resolves only when the restart does not happen; rejects with the core's text, and then the
// pending update stays for another try.
export async function installUpdate(progress?: (percent: number | null) => void): Promise<void> {
  if (!pending) throw NO_UPDATE_TEXT;
  let total = 0;
  let received = 0;
  await (await updater()).downloadAndInstall((e) => {
    if (e.event === 'started') {
      total = e.contentLength > 0 ? e.contentLength : 0;
    } else if (e.event === 'progress') {
      received += e.chunkLength;
      progress?.(total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null);
    } else {
      progress?.(100);
    }
  });
  const { relaunch } = await import('../../../framework/js/process');
  await relaunch();
}

// The core's version; "1.0.0" when it can't be read.
export async function appVersion(): Promise<string> {
  try {
    const { getVersion } = await import('../../../framework/js/app');
    const v = await getVersion();
    return typeof v === 'string' && v !== '' ? v : FALLBACK_VERSION;
  } catch {
    return FALLBACK_VERSION;
  }
}
