// The app killed in the middle of its own writes (mail sends are crashes.test.ts's), in the real
// window, and started again on the same profile: a restore before and after its swap, a sync
// pass before and after it wrote its "meta.json", a scheduled search's burst of new leads, a
// re-styling run of the live pages, and a gallery's first delivery, an update and an unlock. The
// kill comes from outside: strace on the app's process at a chosen call, or the rows, pages or
// photos it writes seen appearing. After each: the database passes integrity_check and holds
// every row it held, no live page or photo on the site is cut off or missing, and the job
// finishes by itself or is offered again.

import { type ChildProcess, execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterAll, expect, it } from 'vitest';
import { openPage } from '../js/page';
import { searchInput } from '../js/searchInput';
import { syncFolderCommands } from '../js/syncFolder';
import { appScripts, root } from './bundle';
import { dbFile, integrity, lostRows, rowIds } from './crash';
import { bakeryReview, pitchPeers, sendingSecrets, sendingSettings } from './pitchPeers';
import {
  ELEMENT,
  type ProfileWindow,
  configDir,
  leadNames,
  openProfile,
  openSettings,
  removeProfile,
  retype,
  seedProfile,
  sqliteRows,
} from './profile';
import { appPid, processRunning, until } from './webdriver';
import { proxyEnv, routeHosts, runWebProxy } from './webproxy';

const peers = pitchPeers();
const proxy = runWebProxy();
const traced = spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', 'true']).status === 0;
if (!traced) console.warn('strace is missing or may not trace here: skipping the kills it places');
const base = `e2e-crashes-writes-${process.pid}-${Date.now()}`;
const END = '\uE010';
const BACKSPACE = '\uE003';

const homes: string[] = [];
const folders: string[] = [];
const windows: ProfileWindow[] = [];
const tracers: ChildProcess[] = [];
const servers: Server[] = [];

afterAll(async () => {
  for (const t of tracers) if (t.exitCode === null) t.kill('SIGKILL');
  for (const w of windows.splice(0)) await w.close().catch(() => {});
  for (const home of homes) await removeProfile(home);
  for (const s of servers) {
    s.closeAllConnections();
    s.close();
  }
  if (proxy) await routeHosts(proxy, { 'overpass-api.de': null }).catch(() => {});
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  if (peers) rmSync(join(peers.webDir, base), { recursive: true, force: true });
});

function newHome(name: string): string {
  const home = mkdtempSync(join(tmpdir(), `vistrel-e2e-kill-${name}-`));
  homes.push(home);
  return home;
}

async function start(home: string, env: NodeJS.ProcessEnv = {}): Promise<ProfileWindow> {
  const w = await openProfile(home, env);
  windows.push(w);
  return w;
}

// Stopped the moment a run is seen half done, by a pid found before it began (finding one scans
// /proc, which on a busy machine took long enough for the run to finish), then killed.
async function stopMidRun(pid: number, w: ProfileWindow): Promise<void> {
  process.kill(pid, 'SIGSTOP');
  windows.splice(windows.indexOf(w), 1);
  process.kill(pid, 'SIGKILL');
  await until('the killed app to end', async () => !processRunning(pid), 10_000);
  await w.close();
}

const tracerOf = (pid: number) => Number(/TracerPid:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);

/**
 * strace on the app's process: SIGKILL at its first `syscall` on `path` (a file or a folder; any,
 * when omitted). Answers, once strace is attached, a wait for the kill that ends the window too.
 */
async function killAtCall(home: string, w: ProfileWindow, syscall: string, path?: string): Promise<() => Promise<void>> {
  const pid = appPid(home);
  const filter = path ? ['-P', path] : [];
  const args = ['-p', String(pid), '-f', '-qq', '-o', '/dev/null', ...filter, '-e', `trace=${syscall}`];
  const tracer = spawn('strace', [...args, '-e', `inject=${syscall}:signal=KILL:when=1`], { stdio: 'ignore' });
  tracers.push(tracer);
  await until('strace attached', async () => tracerOf(pid) !== 0, 10_000);
  return async () => {
    await until(`the app killed at its ${syscall}`, async () => !processRunning(pid), 60_000);
    windows.splice(windows.indexOf(w), 1);
    await w.close();
  };
}

const leadsIn = (home: string) => sqliteRows<{ name: string }>(dbFile(home), 'SELECT name FROM leads ORDER BY name').map((r) => r.name);

// ---- a restore ----

const LEADS = ['Harbor Bakery', 'Juniper Florist'];
const ADDED = 'Added Later Studio';

it.skipIf(!traced)('keeps the old database or the restored one, whole, when a restore is killed before or after its swap', async () => {
  const home = newHome('restore');
  const cfg = configDir(home);
  await seedProfile(home, LEADS, { backupFolder: join(home, 'Backups') });
  let w = await start(home);
  await openSettings(w, 'Backups');
  await w.page.click('.settings-card button', 'Back up now');
  expect(await w.toasts('Backed up.', 60_000)).toContain('Backed up.');
  execFileSync('sqlite3', [
    dbFile(home),
    `INSERT INTO leads (id, place_id, name, created_at, updated_at) VALUES ('added', 'added-place', '${ADDED}', datetime(), datetime())`,
  ]);

  // The copy staged whole beside the live file, then the swap made and the folder not yet synced.
  const kills = [
    { at: join(cfg, 'restore-in-progress.db'), leads: [...LEADS, ADDED].sort() },
    { at: cfg, leads: LEADS },
  ];
  for (const { at, leads } of kills) {
    await openSettings(w, 'Backups');
    // The oldest copy is the one made before the lead was added; each restore adds a newer one.
    await w.page.waitFor('the first copy listed', () =>
      w.session.execute<boolean>(
        `const b = [...document.querySelectorAll('.settings-card tr')].at(-1)?.querySelector('button');
         if (b?.textContent.trim() === 'Restore' && !b.disabled) b.click();
         return !!b && b.textContent.trim() !== 'Restore';`,
      ),
    );
    const killed = await killAtCall(home, w, 'fsync', at);
    await w.page.click('.settings-card button', 'Replace everything with this copy?');
    await killed();
    expect(integrity(home)).toBe('ok');
    expect(leadsIn(home)).toEqual(leads);
    w = await start(home);
    expect(await leadNames(w)).toEqual(leads);
  }
}, 240_000);

// ---- a sync pass ----

// The other computer: a page on a profile of its own with the core's folder commands on disk.
async function otherComputer<T>(home: string, run: (runs: typeof import('../../front/backup/syncRuns')) => Promise<T>) {
  const page = await openPage(configDir(home), {
    commands: { ...syncFolderCommands(), sync_computer_name: () => 'Studio laptop' },
    machineKey: 'key-other-computer'.padEnd(64, '0'),
  });
  try {
    return await run(await import('../../front/backup/syncRuns'));
  } finally {
    page.close();
  }
}

it.skipIf(!traced)('finishes a sync pass killed mid-pass at the next start, both computers then holding the same leads', async () => {
  const shared = mkdtempSync(join(tmpdir(), 'vistrel-e2e-kill-sync-folder-'));
  folders.push(shared);
  const other = newHome('sync-other');
  await seedProfile(other, []);
  // Ids of its own: the seeded leads of both profiles share theirs.
  execFileSync('sqlite3', [
    dbFile(other),
    `INSERT INTO leads (id, place_id, name, created_at, updated_at) VALUES
       ('other-1', 'other-place-1', 'Other Bakery', datetime(), datetime()),
       ('other-2', 'other-place-2', 'Other Florist', datetime(), datetime())`,
  ]);
  await otherComputer(other, (runs) => runs.enableSync(shared));

  const home = newHome('sync');
  await seedProfile(home, Array.from({ length: 120 }, (_, i) => `Studio Lead ${String(i).padStart(3, '0')}`));
  const before = rowIds(home, ['leads']);
  const w = await start(home);
  await openSettings(w, 'Sync computers');
  await retype(w, 'Sync through this folder', shared);
  // The first file the pass writes is whole under its hidden name, not yet renamed into place.
  const killed = await killAtCall(home, w, 'rename,renameat,renameat2');
  await w.page.click('.settings-card button', 'Turn on sync');
  await killed();
  expect(integrity(home)).toBe('ok');
  expect(lostRows(home, before)).toEqual([]);

  // The next start's pass goes through, and the other computer's next pass brings the rest.
  const again = await start(home);
  const all = [...leadsIn(other), ...leadsIn(home)].sort();
  await until('the other computer\'s leads here', async () => leadsIn(home).join() === all.join(), 30_000);
  await otherComputer(other, (runs) => runs.runSync());
  expect(leadsIn(other)).toEqual(all);

  // Killed again once a pass has written this computer's "meta.json" (its folder synced after the
  // rename), before its database notes the time that file holds: no restore, and no new device.
  const [device] = sqliteRows<{ v: string }>(dbFile(home), "SELECT v FROM _sync_state WHERE k = 'device'");
  await openSettings(again, 'Sync computers');
  const killedAgain = await killAtCall(home, again, 'fsync', join(shared, 'devices', device!.v));
  await again.page.click('.settings-card button', 'Sync now');
  await killedAgain();
  expect(integrity(home)).toBe('ok');
  const lastPass = () => sqliteRows(dbFile(home), "SELECT value FROM settings WHERE key = 'syncLast'")[0]?.value;
  const killedAt = lastPass();
  await start(home);
  await until('a pass after the start', async () => lastPass() !== killedAt, 30_000);
  await otherComputer(other, (runs) => runs.runSync());
  expect(leadsIn(other)).toEqual(all);
  expect(leadsIn(home)).toEqual(all);
  expect(readdirSync(join(shared, 'devices'))).toHaveLength(2);
  expect(sqliteRows(dbFile(home), "SELECT v FROM _sync_state WHERE k = 'device'")).toEqual([device]);
}, 180_000);

// ---- a scheduled search's burst of new leads ----

const CAFES = 240;

it.skipIf(!proxy)('runs a scheduled search killed mid-burst again at the next start, keeping the leads it had saved', async () => {
  let asked = 0;
  const overpass = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      asked++;
      const elements = Array.from({ length: CAFES }, (_, i) => ({
        type: 'node',
        id: 1000 + i,
        lat: 40.01 + i / 10_000,
        lon: -75.01,
        tags: {
          name: `Cafe ${String(i).padStart(3, '0')}`,
          amenity: 'cafe',
          'addr:housenumber': String(i + 1),
          'addr:street': 'Main Street',
          'addr:city': 'Springfield',
        },
      }));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ version: 0.6, elements }));
    });
  });
  servers.push(overpass);
  await new Promise<void>((r) => overpass.listen(0, '127.0.0.1', r));
  await routeHosts(proxy!, { 'overpass-api.de': `127.0.0.1:${(overpass.address() as AddressInfo).port}` });

  const home = newHome('search');
  await seedProfile(home, [], { homeLat: 40, homeLng: -75, homeLabel: 'Springfield, PA', homeState: 'PA' });
  const query = JSON.stringify(searchInput({ radiusKm: 20, perQuery: CAFES }));
  execFileSync('sqlite3', [
    dbFile(home),
    `INSERT INTO searches (id, name, query, created_at, saved, schedule, auto_audit, next_run_at, last_note)
     VALUES ('cafes', 'Cafes near home', '${query}', datetime('now', '-1 day'), 1, 'daily', 0,
             strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour'), '')`,
  ]);
  const env = proxyEnv(proxy!);
  const w = await start(home, env);
  const searching = appPid(home);
  // The jobs' first round runs the due search; killed once its leads are coming in.
  await soon('the search saving leads', () => leadsIn(home).length >= 30);
  const saved = rowIds(home, ['leads']);
  await stopMidRun(searching, w);
  expect(saved.leads!.length).toBeLessThan(CAFES);
  expect(integrity(home)).toBe('ok');
  expect(lostRows(home, saved)).toEqual([]);

  await start(home, env);
  await until('the search run again to its end', async () => sqliteRows(dbFile(home), 'SELECT 1 FROM search_runs').length > 0, 60_000);
  expect(asked).toBe(2);
  expect(lostRows(home, saved)).toEqual([]);
  // Each cafe once: the second run matched the leads the first had saved.
  expect(sqliteRows(dbFile(home), 'SELECT count(*) AS n, count(DISTINCT place_id) AS places FROM leads')).toEqual([
    { n: CAFES, places: CAFES },
  ]);
  expect(sqliteRows(dbFile(home), 'SELECT found FROM search_runs')).toEqual([{ found: CAFES }]);
}, 240_000);

// ---- the live site: a re-styling run and a gallery update ----

// Whether every page and photo under a site folder is whole: a page ends its document, a JPEG
// its image, and a zip passes its own test.
function cutFiles(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && !e.name.startsWith('.'))
    .map((e) => join(e.parentPath, e.name))
    .filter((file) => {
      const bytes = readFileSync(file);
      if (file.endsWith('.html')) return !bytes.toString('utf8').trimEnd().endsWith('</html>');
      if (file.endsWith('.jpg')) return bytes.readUInt16BE(bytes.length - 2) !== 0xffd9;
      if (file.endsWith('.zip')) return spawnSync('unzip', ['-tq', file]).status !== 0;
      return false;
    });
}

// Polls `probe` with no pause to speak of: the runs below take a second or two.
async function soon(what: string, probe: () => boolean, ms = 120_000): Promise<void> {
  const end = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const SNAPSHOTS = 12;
const NEW_ACCENT = '#0f766e';

it.skipIf(!peers)('finishes a re-styling run killed mid-run at the next start, no live page cut off or missing', async () => {
  const home = newHome('restyle');
  const site = join(peers!.webDir, base, 'restyle');
  await seedProfile(home, [], { ...sendingSettings(peers!, `${base}/restyle`), businessName: 'Lumen Studio', homeState: 'ME' });
  const w = await start(home);
  const { run } = await appScripts(
    w.session,
    'rs',
    `export { upsertFromPlace, updateLead, getLead } from '${root}/front/leads/store/store';
     export { publishSnapshot } from '${root}/front/pages/snapshot';`,
  );
  const slugs = await run<string[]>(
    `const [secrets, review, n] = args;
     for (const [key, value] of Object.entries(secrets)) await rs.invoke('secret_set', { key, value });
     const slugs = [];
     for (let i = 0; i < n; i++) {
       const address = (i + 1) + ' Fore Street, Portland, ME 04101';
       const place = { id: 'restyle-' + i, displayName: { text: 'Bakery ' + i }, formattedAddress: address, source: 'osm' };
       const { lead } = await rs.upsertFromPlace(place, { industry: 'Bakery' });
       await rs.updateLead(lead.id, review);
       await rs.publishSnapshot(await rs.getLead(lead.id));
       slugs.push((await rs.getLead(lead.id)).snapshotSlug);
     }
     return slugs;`,
    sendingSecrets('sk-ant-e2e-crashes-writes'),
    { status: 'audited', ...bakeryReview(new Date().toISOString()) },
    SNAPSHOTS,
  );
  const page = (slug: string) => readFileSync(join(site, slug, 'index.html'), 'utf8').toLowerCase();
  const restyled = () => slugs.filter((slug) => page(slug).includes(NEW_ACCENT)).length;
  expect(restyled()).toBe(0);

  // Settings → Theme: a new accent, saved; killed once the run has put it on a page.
  await openSettings(w, 'Theme');
  const accent = await w.page.field('.sect', 'Accent color');
  const typed = await w.session.execute<string>('return arguments[0].value', { [ELEMENT]: accent });
  await w.session.sendKeys(accent, END + BACKSPACE.repeat(typed.length) + NEW_ACCENT);
  const restyling = appPid(home);
  await w.page.click('.sect button', 'Save');
  await soon('the first page restyled', () => restyled() > 0);
  await stopMidRun(restyling, w);
  expect(restyled()).toBeLessThan(SNAPSHOTS);
  const cutPages = () => slugs.flatMap((slug) => cutFiles(join(site, slug)));
  expect(cutPages()).toEqual([]);
  expect(integrity(home)).toBe('ok');

  // The next start runs the rest, and the mark goes once every page is done.
  await start(home);
  await until('every page restyled', async () => restyled() === SNAPSHOTS, 120_000);
  expect(cutPages()).toEqual([]);
  const marked = () => sqliteRows(dbFile(home), "SELECT 1 FROM settings WHERE key = 'restylePending'").length > 0;
  await until('the mark cleared', async () => !marked(), 30_000);
}, 240_000);

const PHOTOS = 12;
const vips = spawnSync('which', ['vips']).status === 0;

it.skipIf(!peers || !vips)(
  'records a delivery with its mail, offers an update cut mid-batch again and finishes a cut unlock, no live photo cut off',
  async () => {
    const home = newHome('gallery');
    await seedProfile(home, [], {
      ...sendingSettings(peers!, `${base}/gallery/pages`),
      galleriesFolder: join(home, 'Galleries'),
      businessName: 'Harbor Light',
    });
    let w = await start(home);
    await w.session.setWindowRect({ width: 1360, height: 900 });
    const { run } = await appScripts(
      w.session,
      'ga',
      `export { createClient, createProject } from '${root}/front/work/clients/clients';
       export { createGallery, getGallery, updateGallery } from '${root}/front/galleries/galleries';`,
    );
    // Kept to proofs for now, as while a balance is open.
    const gallery = await run<{ id: string; project: string; folder: string }>(
      `await ga.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
       const client = await ga.createClient({ name: 'Rosa Delgado', email: args[0] });
       const project = await ga.createProject({ clientId: client.id, title: 'Delgado wedding', status: 'booked' });
       const id = await ga.createGallery(project.id, 'Delgado wedding');
       await ga.updateGallery(id, { lock: 'locked' });
       return { id, project: project.id, folder: (await ga.getGallery(id)).sourceFolder };`,
      `rosa-${process.pid}@client.test`,
    );
    // 1800 × 1200 frames of noise, each a little warmer than the one before.
    const noise = join(home, 'noise.v');
    execFileSync('vips', ['gaussnoise', noise, '1800', '1200', '--sigma', '10']);
    // Exported again, every photo comes out a little brighter.
    const exportPhotos = (edit: number) => {
      for (let i = 0; i < PHOTOS; i++) {
        const out = join(home, 'out.jpg');
        execFileSync('vips', ['linear', noise, `${out}[Q=80]`, '1', String(i * 3 + edit), '--uchar']);
        renameSync(out, join(gallery.folder, `Delgado-${String(i + 1).padStart(2, '0')}.jpg`));
      }
    };
    exportPhotos(0);

    const openGallery = async (g: ProfileWindow) => {
      await g.page.click('nav.side > button', 'Galleries');
      await g.page.click('main tr button', 'Delgado wedding');
      await g.page.waitFor('the gallery screen', async () => (await g.page.textOf('main h1'))[0] === 'Delgado wedding');
    };
    const body = (g: ProfileWindow) => g.session.execute<string>('return document.querySelector("main")?.innerText ?? ""');
    await openGallery(w);
    await w.page.waitFor('the photos', async () => (await body(w)).includes(`${PHOTOS} photos`));
    // ---- killed the moment the first delivery is recorded: what follows it was done before ----
    const pid = appPid(home);
    const watch = new BetterSqlite(dbFile(home), { readonly: true, fileMustExist: true });
    const state = watch.prepare('SELECT status FROM galleries WHERE id = ?').pluck();
    await w.page.click('main button', 'Upload and deliver');
    const end = Date.now() + 240_000;
    while (state.get(gallery.id) !== 'published') {
      if (Date.now() > end) throw new Error('waited for the delivery');
      await new Promise((r) => setImmediate(r));
    }
    process.kill(pid, 'SIGKILL');
    watch.close();
    windows.splice(windows.indexOf(w), 1);
    await until('the app to end', async () => !processRunning(pid));
    await w.close();
    expect(integrity(home)).toBe('ok');
    // The client's mail was queued (its rule's key keeps it to one), and the project moved on.
    expect(sqliteRows(dbFile(home), `SELECT 1 FROM outbox WHERE dedupe LIKE '%:${gallery.id}'`)).toHaveLength(1);
    expect(sqliteRows(dbFile(home), `SELECT status FROM projects WHERE id = '${gallery.project}'`)).toEqual([{ status: 'delivered' }]);
    w = await start(home);
    await w.session.setWindowRect({ width: 1360, height: 900 });

    const [slugs] = sqliteRows<{ project: string; gallery: string }>(
      dbFile(home),
      `SELECT p.slug AS project, g.slug AS gallery FROM galleries g JOIN projects p ON p.id = g.project_id WHERE g.id = '${gallery.id}'`,
    );
    const dir = join(peers!.webDir, base, 'gallery', 'clients', slugs!.project, `g-${slugs!.gallery}`);
    expect(cutFiles(dir)).toEqual([]);
    const live = new Map(readdirSync(dir).map((name) => [name, readFileSync(join(dir, name))]));
    const large = [...live.keys()].filter((n) => n.startsWith('l-'));
    expect(large).toHaveLength(PHOTOS);
    // A replacement is a new file under the old name: its inode tells, without reading it.
    const inodes = new Map(large.map((n) => [n, statSync(join(dir, n)).ino]));
    const replaced = () => large.filter((n) => statSync(join(dir, n)).ino !== inodes.get(n)).length;

    // Every photo edited again and checked: "Update gallery" replaces them on the live page.
    exportPhotos(20);
    await openGallery(w);
    await w.page.click('main button', 'Check folder');
    await w.page.waitFor('the photos waiting', async () => (await body(w)).includes(`${PHOTOS} not uploaded yet`));
    const updating = appPid(home);
    await w.page.click('main button', 'Update gallery');
    await soon('the first photos replaced', () => replaced() >= 2);
    await stopMidRun(updating, w);
    expect(replaced()).toBeLessThan(PHOTOS);
    expect(readdirSync(dir).filter((n) => !n.startsWith('.')).sort()).toEqual([...live.keys()].sort());
    expect(cutFiles(dir)).toEqual([]);
    expect(integrity(home)).toBe('ok');

    // After the restart the screen offers the update again, and it goes through.
    w = await start(home);
    await openGallery(w);
    await w.page.waitFor('the photos still waiting', async () => / not uploaded yet/.test(await body(w)));
    await w.page.click('main button', 'Update gallery');
    expect(await w.toasts('Gallery updated.', 240_000)).toContain('Gallery updated.');
    expect(replaced()).toBe(PHOTOS);
    // Nothing of the cut-off update stays online beside the files.
    expect(readdirSync(dir).sort()).toEqual([...live.keys()].sort());
    expect(cutFiles(dir)).toEqual([]);

    // ---- the balance paid: the unlock, killed once clean full-size files are going up ----
    const clean = () => readdirSync(dir).filter((n) => n.startsWith('f-')).length;
    const pageText = () => readFileSync(join(dir, 'index.html'), 'utf8');
    const unlocking = appPid(home);
    const unlock = await appScripts(
      w.session,
      'gu',
      `export { updateGallery } from '${root}/front/galleries/galleries';
       export { unlockGalleries } from '${root}/front/galleries/lifecycle';`,
    );
    await unlock.run(
      `const [id, project] = args;
       await gu.updateGallery(id, { lock: 'auto' });
       void gu.unlockGalleries(project);`,
      gallery.id,
      gallery.project,
    );
    await soon('the first clean files up', () => clean() >= 2);
    const proofNames = [...readdirSync(dir)].filter((n) => !n.startsWith('.'));
    await stopMidRun(unlocking, w);
    expect(clean()).toBeLessThan(PHOTOS);
    expect(pageText()).toContain('These are watermarked proofs.');
    expect(proofNames.filter((n) => !readdirSync(dir).includes(n))).toEqual([]);
    expect(cutFiles(dir)).toEqual([]);
    expect(integrity(home)).toBe('ok');

    // The next start's jobs finish it on their own.
    await start(home);
    await until('the clean gallery online', async () => pageText().includes('Your photos are ready.'), 120_000);
    expect(clean()).toBe(PHOTOS);
    expect(cutFiles(dir)).toEqual([]);
    expect(readdirSync(dir).filter((n) => n.startsWith('.'))).toEqual([]);
    await until('the unlock no longer owed', async () =>
      sqliteRows(dbFile(home), `SELECT 1 FROM galleries WHERE id = '${gallery.id}' AND unlock_pending = 0`).length > 0,
    );
  },
  480_000,
);
