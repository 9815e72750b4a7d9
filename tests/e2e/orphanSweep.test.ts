// The start-up sweep of leftover page folders in the real window against the sshd peer: on a
// tree of near misses in the test user's folder, only the unowned page folders holding the page's
// own file go, on both sites; a failed connection leaves the flag for the next start.

import { chownSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import { type AppWindow, openAppWindow } from './webdriver';

const env = peerEnv('VISTREL_SSHD', 'VISTREL_WEB_DIR');
const base = `e2e-sweep-${process.pid}-${Date.now()}`;
let app: AppWindow | undefined;

afterAll(async () => {
  await app?.close();
  if (env) rmSync(join(env.VISTREL_WEB_DIR, base), { recursive: true, force: true });
});

const ORPHAN = 'abcdefghijkmnpqrstuv';
const LEAD_SLUG = 'wxyz23456789abcdefgh';
const PROJECT_SLUG = 'qrstuvwxyz2345678923';
const CLIENT_ORPHAN = 'zzzzyyyyxxxxwwwwvvvv';

// Folder → files, per site.
const TREE: Record<string, Record<string, string[]>> = {
  snap: {
    [ORPHAN]: ['index.html'],
    ABCDEFGHIJKMNPQRSTUV: ['index.html'],
    abcdefghijkmnpqrstu: ['index.html'],
    abcdefghijkmnpqrstuvw: ['index.html'],
    abcdefghijklmnpqrstu: ['index.html'],
    abcdefghijk0mnpqrstu: ['index.html'],
    [LEAD_SLUG]: ['index.html'],
    [PROJECT_SLUG]: ['index.html'],
    mnpqrstuvwxyz2345678: ['notes.txt'],
    _vistrel: ['index.html', 'views.log.php'],
  },
  clients: {
    [CLIENT_ORPHAN]: ['index.html', 'me.json'],
    [PROJECT_SLUG]: ['index.html', 'me.json'],
    ppppqqqqrrrrsssstttt: ['index.html'],
    _studio: ['me.json', 'c.php'],
    inquire: ['index.html'],
  },
};

// Written as the peer's user, whose SFTP session must be able to remove them.
function plant(dir: string): void {
  const { uid, gid } = statSync(env!.VISTREL_WEB_DIR);
  const own = (path: string) => {
    if (process.getuid?.() === 0) chownSync(path, uid, gid);
  };
  mkdirSync(dir);
  own(dir);
  for (const [site, folders] of Object.entries(TREE)) {
    mkdirSync(join(dir, site));
    own(join(dir, site));
    for (const [folder, files] of Object.entries(folders)) {
      mkdirSync(join(dir, site, folder));
      own(join(dir, site, folder));
      for (const file of files) {
        writeFileSync(join(dir, site, folder, file), `<!doctype html><title>${folder}</title>`);
        own(join(dir, site, folder, file));
      }
    }
  }
}

const left = (dir: string) => readdirSync(dir).sort();

it.skipIf(!env)('takes down only its own leftovers on both sites, once', async () => {
  const { VISTREL_SSHD: sshd, VISTREL_WEB_DIR: webDir } = env!;
  const [host, port] = sshd.split(':');
  const dir = join(webDir, base);
  plant(dir);
  app = await openAppWindow('vistrel-e2e-sweep-', { scriptMs: 120_000 });
  const { run } = await appScripts(
    app!.session,
    'sweep',
    `export { sweepOrphanPagesOnce } from '${root}/front/pages/orphans';`,
  );
  const hosting = {
    sftpHost: host,
    sftpUsername: 'vtest',
    sftpBasePath: join(dir, 'snap'),
    // The clients site is derived beside it: .../clients.
    snapshotBaseUrl: `http://127.0.0.1:10380/${base}/snap/`,
  };
  // The window's own start sweeps this profile, which has no hosting yet, and marks it swept.
  for (let i = 0; i < 150; i++) {
    const flag = await run<{ value: string }[]>("return (await sweep.db()).select(\"SELECT value FROM settings WHERE key = 'orphansSwept'\")");
    if (flag[0]?.value === 'true') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  // Leads of today: the start-up purge, which may still be running, takes untouched leads older
  // than its cutoff, and with them the page this sweep must keep.
  await run(
    `const [settings] = args;
     await sweep.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
     await sweep.saveSettings({ ...settings, orphansSwept: false });
     const handle = await sweep.db();
     await handle.execute("INSERT INTO leads (id, name, created_at, updated_at, snapshot_slug) VALUES ('l1', 'Harbor Bakery', $2, $2, $1), ('l2', 'No Page', $2, $2, '')", [args[1], args[3]]);
     await handle.execute("INSERT INTO clients (id, name, created_at, updated_at) VALUES ('c1', 'Maya Lin', '2026-01-01', '2026-01-01')");
     await handle.execute("INSERT INTO projects (id, client_id, title, slug, created_at, updated_at) VALUES ('p1', 'c1', 'Headshots', $1, '2026-01-01', '2026-01-01')", [args[2]]);`,
    { ...hosting, sftpPort: 1 },
    LEAD_SLUG,
    PROJECT_SLUG,
    new Date().toISOString(),
  );

  // No connection: the sweep fails and the next start tries again.
  await expect(run('return sweep.sweepOrphanPagesOnce();')).rejects.toThrow();
  expect(await run('return (await sweep.loadSettings()).orphansSwept;')).toBe(false);

  await run('await sweep.saveSettings(args[0]);', { sftpPort: Number(port) });
  expect(await run('return sweep.sweepOrphanPagesOnce();')).toEqual({ snapshots: 1, projects: 1 });
  expect(left(join(dir, 'snap'))).toEqual(Object.keys(TREE.snap!).filter((n) => n !== ORPHAN).sort());
  expect(left(join(dir, 'clients'))).toEqual(Object.keys(TREE.clients!).filter((n) => n !== CLIENT_ORPHAN).sort());

  // Once per installation: a folder left later stays until a lead or project removal takes it.
  mkdirSync(join(dir, 'snap', ORPHAN));
  expect(await run('return sweep.sweepOrphanPagesOnce();')).toBeNull();
  expect(left(join(dir, 'snap'))).toContain(ORPHAN);
});
