// The helper process of the real app: a photo command from the page starts it, and it does not
// outlive the window.

import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { type Session, WebDriver, appCapabilities, appFolders } from './webdriver';

let home: string;
let driver: WebDriver;
let session: Session | undefined;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Process ids of running helpers, with their parents.
function helpers(): { pid: number; ppid: number }[] {
  const out: { pid: number; ppid: number }[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (!stat.includes('(vistrel-helper)')) continue;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue; // a zombie has ended; its parent just has not reaped it yet
      out.push({ pid: Number(name), ppid: Number(fields[1]) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

it('starts the helper for a photo command and ends it with the window', async () => {
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-helper-'));
  driver = await WebDriver.start({
    env: appFolders(home),
  });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 30_000 });
  const before = new Set(helpers().map((h) => h.pid));

  const preview = await session.executeAsync<string>(
    `const done = arguments[0];
     const design = { kind: 'text', text: 'Proof', logo: '', white: true, opacity: 0.3, layout: 'tile' };
     window.vistrel.invoke('watermark_preview', { spec: design, src: null }).then(done, (e) => done('rejected: ' + e));`,
  );
  expect(preview.startsWith('data:image/jpeg;base64,')).toBe(true);
  const started = helpers().filter((h) => !before.has(h.pid));
  expect(started).toHaveLength(1);

  await session.delete();
  session = undefined;
  let left = started;
  for (let i = 0; i < 50 && left.length; i++) {
    await sleep(100);
    const running = new Set(helpers().map((h) => h.pid));
    left = left.filter((h) => running.has(h.pid));
  }
  expect(left).toEqual([]);
});
