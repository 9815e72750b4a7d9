// Settings → Sync computers as a user works it: shared by the sync test and the season.

import { expect } from 'vitest';
import { type ProfileWindow, clearToasts, openSettings, retype } from './profile';

export const cardText = async (w: ProfileWindow) => (await w.page.textOf('.settings-card')).join(' ');

/** "Sync now", and its "Synced." */
export async function syncNow(w: ProfileWindow) {
  await openSettings(w, 'Sync computers');
  await clearToasts(w);
  await w.page.click('.settings-card button', 'Sync now');
  expect(await w.toasts('Synced.', 60_000)).toContain('Synced.');
}

/** Sync turned on through `folder`, typed into the page. */
export async function turnOn(w: ProfileWindow, folder: string) {
  await openSettings(w, 'Sync computers');
  expect(await cardText(w)).toContain('like Dropbox or OneDrive.');
  await retype(w, 'Sync through this folder', folder);
  await w.page.click('.settings-card button', 'Turn on sync');
  expect(await w.toasts('Sync is on.', 60_000)).toContain('Sync is on.');
  await w.page.waitFor('the folder shown', async () => (await cardText(w)).includes(`Syncing through ${folder}`));
}
