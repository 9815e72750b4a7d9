// The app's own window and page for the window benchmarks: the page on its config folder that
// seeds it before it starts, settings past the first steps, and its keyring entries, which the
// run's benches share.

import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import type { SettingsPatch } from '../front/core/settings/settings';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { openPage } from '../tests/js/page';

const APP_ID = 'com.vistrel.desktop';

/** Settings past the first steps, as a studio that has set up everything has them. */
export const SET_UP = { setupDone: { claude: true, home: true, sending: true, domain: true } } as const;

/** The studio several window benches set up: its name and zone. */
export const HARBOR_LIGHT = { businessName: 'Harbor Light', timezone: 'America/New_York' } as const;

/** Takes the app's `keys` out of the keyring. */
export function forgetSecrets(...keys: string[]): void {
  for (const key of keys) spawnSync('secret-tool', ['clear', 'service', APP_ID, 'account', key], { stdio: 'ignore' });
}

/** A page on the app's own config folder under `home` (the home openAppWindow's `prepare` is given). */
export const appPage = (home: string) => openPage(join(home, 'config', APP_ID));

/**
 * The app's window over a database of its own: set up past the first steps with `settings`, the
 * database then filled by `seed` (given its file), which answers what it made.
 */
export async function seededWindow<T>(prefix: string, settings: SettingsPatch, seed: (dbFile: string) => T): Promise<{ app: AppWindow; seeded: T }> {
  let seeded: T | undefined;
  const app = await openAppWindow(prefix, {
    prepare: async (home) => {
      const page = await appPage(home);
      await page.db.db();
      await page.settings.saveSettings({ ...SET_UP, ...settings });
      page.close();
      seeded = seed(page.dbFile);
    },
  });
  return { app, seeded: seeded! };
}
