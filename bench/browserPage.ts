// What the published pages' benchmarks share: stock WebKit (MiniBrowser under WebKitWebDriver) to
// open the pages in, and the line about the machine their sections end with.

import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { type Session, WebDriver } from '../tests/e2e/webdriver';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export interface MiniBrowser {
  driver: WebDriver;
  page: Session;
}

/** MiniBrowser in a 1280 × 900 window; `env` is the driver's, and so the browser's. */
export async function openMiniBrowser(env?: NodeJS.ProcessEnv): Promise<MiniBrowser> {
  const driver = await WebDriver.start(env ? { env } : {});
  try {
    const page = await driver.newSession({
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
    });
    await page.setWindowRect({ width: 1280, height: 900 });
    return { driver, page };
  } catch (e) {
    await driver.stop();
    throw e;
  }
}

export async function closeMiniBrowser(browser: MiniBrowser | undefined): Promise<void> {
  await browser?.page.delete().catch(() => {});
  await browser?.driver.stop();
}

/** The machine, with the engine's version: "8 CPUs (`nproc`), <model>, Linux <release>, WebKitGTK <version>, Xvfb …". */
export function webkitMachine(): string {
  const nproc = spawnSync('nproc').stdout.toString().trim();
  const webkit = spawnSync('pkg-config', ['--modversion', 'webkit2gtk-4.1']).stdout.toString().trim();
  const kernel = readFileSync('/proc/sys/kernel/osrelease', 'utf8').trim();
  return `${nproc} CPUs (\`nproc\`), ${cpus()[0]?.model.trim() ?? 'unknown'}, Linux ${kernel}, WebKitGTK ${webkit}, Xvfb (software rendering)`;
}
