// A profile that outlives its windows: made on disk before the app starts, then opened, killed
// or relaunched on the same home, as a restore, a crash or a second computer needs.

import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage } from '../js/page';
import {
  type Session,
  WebDriver,
  appCapabilities,
  appFolders,
  appPid,
  processRunning,
  screenDriver,
  until,
  watchToasts,
} from './webdriver';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const END = '\uE010';
const BACKSPACE = '\uE003';

// Where the app keeps vistrel.db for a profile at `home`.
export const configDir = (home: string) => join(home, 'config', 'com.vistrel.desktop');

// The app's environment: its own folders and its own HOME, so Downloads, "~/" folders and the
// default backup folder land inside the profile.
const profileEnv = (home: string): NodeJS.ProcessEnv => ({ ...appFolders(home), HOME: home });

/**
 * Makes the profile's database with the real schema code, past set-up and with the daily backup
 * off (its timer would race the test's own), holding leads of these names; `settings` are saved
 * over that. Folders open in a program that does nothing, so no file manager starts.
 */
export async function seedProfile(home: string, leads: readonly string[], settings: Record<string, unknown> = {}) {
  const page = await openPage(configDir(home));
  try {
    await page.settings.saveSettings({
      setupDone: { claude: true, home: true, sending: true, domain: true },
      backupEnabled: false,
      ...settings,
    });
    const db = await page.db.db();
    const at = new Date().toISOString();
    for (const [i, name] of leads.entries()) {
      await db.execute(
        'INSERT INTO leads (id, place_id, name, industry, address, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)',
        [`seed-${i}`, `seed-place-${i}`, name, 'Bakery', `${10 + i} Fore Street, Portland, ME 04101`, at],
      );
    }
  } finally {
    page.close();
  }
  const apps = join(home, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  const noop = join(home, 'no-file-manager.sh');
  writeFileSync(noop, '#!/bin/sh\nexit 0\n');
  chmodSync(noop, 0o755);
  writeFileSync(
    join(apps, 'e2e-files.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E files\nExec=${noop} %u\nMimeType=inode/directory;\n`,
  );
  writeFileSync(join(home, 'config', 'mimeapps.list'), '[Default Applications]\ninode/directory=e2e-files.desktop\n');
}

// Every process running on the profile: the app and the web engine's processes it started.
function profilePids(home: string): number[] {
  const mark = `XDG_CONFIG_HOME=${join(home, 'config')}\0`;
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name) && Number(name) !== process.pid)
    .filter((name) => {
      try {
        return readFileSync(`/proc/${name}/environ`, 'utf8').includes(mark);
      } catch {
        return false; // gone meanwhile, or not ours to read
      }
    })
    .map(Number);
}

/**
 * Ends an app still running on the profile (one that relaunched itself is no driver's child), waits
 * for the web engine's processes, which outlive a killed app for a moment and write into its
 * folders, and removes the home.
 */
export async function removeProfile(home: string) {
  const pid = appPid(home);
  if (pid) process.kill(pid, 'SIGKILL');
  await until('the profile\'s processes to end', async () => profilePids(home).every((p) => !processRunning(p)), 15_000);
  rmSync(home, { recursive: true, force: true });
}

// One statement's rows from a database file, through the sqlite3 shell, as JSON.
export function sqliteRows<T = Record<string, unknown>>(file: string, sql: string): T[] {
  const out = execFileSync('sqlite3', ['-json', '-readonly', file, sql], { encoding: 'utf8', maxBuffer: 1 << 26 }).trim();
  return out ? (JSON.parse(out) as T[]) : [];
}

// "ok" or the first problem sqlite3 finds in a file; a file it can't open reads as its error.
export function checkFile(file: string, pragma: 'integrity_check' | 'quick_check'): string {
  try {
    return execFileSync('sqlite3', ['-readonly', file, `PRAGMA ${pragma};`], { encoding: 'utf8' }).trim().split('\n')[0]!;
  } catch (e) {
    return String((e as { stderr?: string }).stderr || e).trim();
  }
}

export interface ProfileWindow {
  session: Session;
  page: ReturnType<typeof screenDriver>;
  toasts: Awaited<ReturnType<typeof watchToasts>>;
  /** Ends the driver and, with it, an app it launched. The home stays. */
  close(): Promise<void>;
}

async function windowOn(driver: WebDriver, capabilities: object): Promise<ProfileWindow> {
  try {
    const session = await driver.newSession(capabilities);
    await session.setTimeouts({ script: 120_000 });
    const page = screenDriver(session);
    await page.waitFor('the first screen', async () => (await page.textOf('main h1')).length > 0, 60_000);
    return {
      session,
      page,
      toasts: await watchToasts(session),
      close: async () => {
        await session.delete().catch(() => {});
        await driver.stop();
      },
    };
  } catch (e) {
    await driver.stop();
    throw e;
  }
}

/** The app launched on the profile at `home`, its first screen drawn; `env` adds to its environment. */
export async function openProfile(home: string, env: NodeJS.ProcessEnv = {}): Promise<ProfileWindow> {
  return windowOn(await WebDriver.start({ env: { ...profileEnv(home), ...env } }), appCapabilities());
}

/**
 * The window of an app that restarted itself in place (same process, a new program image): the
 * old session stops answering, and the new image listens for a driver on the address it inherited.
 */
export async function attachRelaunched(home: string, old: ProfileWindow, ms = 60_000): Promise<ProfileWindow> {
  const pid = appPid(home);
  try {
    await until('the old window to go', async () => old.session.execute('return 1').then(() => false, () => true), ms);
  } catch (e) {
    // Still there: the toasts say why it didn't restart.
    const seen = await old.session.execute<string[]>('return window.__toasts ?? []').catch(() => []);
    throw new Error(`${(e as Error).message}; toasts: ${seen.join(' | ')}`);
  }
  await old.close().catch(() => {});
  const target = readFileSync(`/proc/${pid}/environ`, 'utf8')
    .split('\0')
    .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
    ?.slice('WEBKIT_INSPECTOR_SERVER='.length);
  if (!target) throw new Error('the relaunched app has no inspector address');
  let last: unknown;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      return await windowOn(await WebDriver.start({ target }), { alwaysMatch: {} });
    } catch (e) {
      last = e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  throw last;
}

/**
 * Dismisses the toast on screen (a click does) and forgets those seen, so a text shown again
 * next is the next action's, not the last one's still showing.
 */
export async function clearToasts(w: ProfileWindow) {
  await w.session.execute('document.querySelector(".toast")?.click()');
  await w.page.waitFor('the toast gone', async () => (await w.page.textOf('.toast')).length === 0);
  await w.session.execute('window.__toasts.length = 0');
}

/** Settings → the page of that name. */
export async function openSettings(w: ProfileWindow, label: string) {
  await w.page.click('nav.side .foot button[title="Settings"]', null);
  await w.page.click('.settings-list button', label);
  await w.page.waitFor(`the ${label} page`, async () => (await w.page.textOf('#settings-page-title')).includes(label));
}

/** Replaces a settings field's text by typing, as a user does. */
export async function retype(w: ProfileWindow, label: string, text: string) {
  const el = await w.page.field('.settings-card', label);
  const length = await w.session.execute<number>('return arguments[0].value.length', { [ELEMENT]: el });
  await w.session.sendKeys(el, END + BACKSPACE.repeat(length) + text);
}

/** The names the Leads screen lists, opened afresh. */
export async function leadNames(w: ProfileWindow): Promise<string[]> {
  await w.page.click('nav.side button', 'Today');
  await w.page.click('nav.side button', 'Leads');
  await w.page.waitFor('the whole lead list', async () =>
    w.session.execute<boolean>('return document.querySelector(".leads-table")?.getAttribute("aria-busy") === "false"'),
  );
  return (await w.page.textOf('.leads-open')).sort();
}
