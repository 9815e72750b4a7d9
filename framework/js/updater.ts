// The updater bridge: asks the configured manifest for a newer signed build and installs it in
// place of the running executable. The core keeps the update a check found; install takes nothing
// from the page, so a page can't point the core at another file.

import { listen } from './index';
import { send } from './transport';

interface Update {
  version: string;
  // The manifest's notes; empty when it has none.
  notes: string;
}

// What the download reports while it runs, in order: started once, progress per chunk, finished.
type DownloadEvent =
  | { event: 'started'; contentLength: number } // 0 when the server announced no length
  | { event: 'progress'; chunkLength: number }
  | { event: 'finished' };

// The events the core sends while it downloads.
export const UPDATER_EVENTS = {
  started: 'updater:started',
  progress: 'updater:progress',
  finished: 'updater:finished',
} as const;

// False in a build without an update key: such a build never checks.
export async function updaterConfigured(): Promise<boolean> {
  return (await send('plugin:updater|configured')) === true;
}

// The newer version the manifest offers, or null; rejects with the reason the check failed.
// The core keeps the answer as its pending update (none when null).
export async function check(): Promise<Update | null> {
  const found = (await send('plugin:updater|check')) as Update | null;
  return found ? { version: found.version, notes: found.notes ?? '' } : null;
}

// Downloads, verifies and installs the pending update; rejects with the core's text, and then
// nothing was replaced.
export async function downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
  const stops = onEvent
    ? [
        listen<{ contentLength?: number }>(UPDATER_EVENTS.started, (p) =>
          onEvent({ event: 'started', contentLength: p?.contentLength ?? 0 }),
        ),
        listen<{ chunkLength?: number }>(UPDATER_EVENTS.progress, (p) =>
          onEvent({ event: 'progress', chunkLength: p?.chunkLength ?? 0 }),
        ),
        listen(UPDATER_EVENTS.finished, () => onEvent({ event: 'finished' })),
      ]
    : [];
  try {
    await send('plugin:updater|install');
  } finally {
    for (const stop of stops) stop();
  }
}
