// Snapshot tracking in the real window against the hosting peers: the scripts go up over the sshd
// peer into the test user's publish folder, which php -S serves (reading no .htaccess, as nginx);
// the settings check passes, a visitor's view is read back and names its lead, and the logs stay
// unreadable from the web.

import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import { type AppWindow, openAppWindow } from './webdriver';

const env = peerEnv('VISTREL_SSHD', 'VISTREL_WEB', 'VISTREL_WEB_DIR');
const base = `e2e-tracker-${process.pid}-${Date.now()}`;
let app: AppWindow | undefined;

afterAll(async () => {
  await app?.close();
  if (env) rmSync(join(env.VISTREL_WEB_DIR, base), { recursive: true, force: true });
});

it.skipIf(!env)('installs the tracker over SFTP, passes its check and reads a view back', async () => {
  const { VISTREL_SSHD: sshd, VISTREL_WEB: web, VISTREL_WEB_DIR: webDir } = env!;
  const [host, port] = sshd.split(':');
  const siteUrl = `http://${web}/${base}`;
  app = await openAppWindow('vistrel-e2e-tracker-', { scriptMs: 120_000 });
  const { run } = await appScripts(
    app!.session,
    'tracker',
    `export { testTracker, prefetchLogs, collectViews, viewsFor } from '${root}/front/pages/tracker';`,
  );

  // A lead of today: the window's start-up purge, which may still be running, takes an untouched
  // lead older than its cutoff, and its view would then count as unknown.
  await run(
    `const [settings, today] = args;
     await tracker.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
     await tracker.saveSettings(settings);
     const handle = await tracker.db();
     await handle.execute(
       "INSERT INTO leads (id, name, created_at, updated_at, snapshot_slug) VALUES ('l1', 'Harbor Bakery', $1, $1, 'harbor-bakery-7k')", [today]);`,
    { sftpHost: host, sftpPort: Number(port), sftpUsername: 'vtest', sftpBasePath: join(webDir, base), snapshotBaseUrl: `${siteUrl}/` },
    new Date().toISOString(),
  );

  expect(await run<string>('return tracker.testTracker();')).toBe(
    'View tracking and the questionnaire inbox both work, and their logs are private.',
  );
  // The Snapshot folder gets an index page, so it lists no lead's folder.
  expect(readFileSync(join(webDir, base, 'index.html'), 'utf8')).toBe('');

  const hit = await fetch(`${siteUrl}/_vistrel/t.php?s=harbor-bakery-7k&e=open&r=1`, {
    headers: { 'User-Agent': 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Safari/605.1.15' },
  });
  expect(hit.headers.get('content-type')).toBe('image/gif');
  expect(await run('await tracker.prefetchLogs(); return tracker.collectViews();')).toEqual({ names: ['Harbor Bakery'], unknown: 0 });
  expect(await run('return tracker.viewsFor("harbor-bakery-7k");')).toMatchObject({ opens: 1, seconds: 0 });

  expect(existsSync(join(webDir, base, '_vistrel', 'views.log.php'))).toBe(true);
  expect(await fetch(`${siteUrl}/_vistrel/views.log.php`).then((r) => r.text())).toBe('');
  // The check asks the brief inbox whether a brief could be logged, and logs nothing of its own.
  expect(existsSync(join(webDir, base, '_vistrel', 'answers.log.php'))).toBe(false);
});
