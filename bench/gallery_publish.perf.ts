// A proof gallery of 500 photos of 24 MP delivered through `publishGallery` in the real window to
// the sshd peer over a 4 MB/s link (a token-bucket relay in this process, both directions), against
// the bare steps in the same run: vipsthumbnail making the same copies, then OpenSSH's `sftp -b`
// putting them through the same relay. Also the link's floor (the gallery's bytes over the rate)
// and the window's process memory from the first run to the last.

import { spawn, spawnSync } from 'node:child_process';
import { linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, appPid, openAppWindow } from '../tests/e2e/webdriver';
import { removeFolders } from '../tests/js/page';
import { insertRow } from '../tests/js/rows';
import { VTEST_PASSWORD, opensshSftp, sshdHosting, usePeers } from './peers';
import { HARBOR_LIGHT, appPage, forgetSecrets } from './appWindow';
import { WEDDING_AT as AT, WEDDING_SLUG as PROJECT_SLUG, chenWedding } from './database';
import { type Relay, startRelay } from './relay';
import { cpusAndLoad, median, report } from './figures';
import { timedTransport } from './timedTransport';

const SOURCES = 50;
const PHOTOS = 500;
const LONG_SIDE = 6000;
const SHORT_SIDE = 4000;
const LARGE_PX = 1600;
const THUMB_PX = 1200;
// A run is minutes long: rounds can be fewer for a quick look, the sizes stay.
const RUNS = Number(process.env.VISTREL_GALLERY_RUNS || 3);
// As many photos at once as the helper works on (4 on this many CPUs), so the peer's copies are
// made with the same parallelism as ours.
const VIPS_PROCESSES = Math.min(4, cpus().length);
const RATE = 4_000_000;
const GOAL_PEER = 1.0;
const GOAL_FLOOR = 1.15;
const GOAL_RSS_MIB = 16;

let relay: Relay | undefined;
const hosted = usePeers(['sshd'], 'gallery');
let app: AppWindow | undefined;
let work = '';
let started = 0;

// Distinct photos: fractal plasma from a seed of its own, scaled to 24 MP with grain at full size,
// so each compresses like a photo; every fourth is upright.
function makeSources(dir: string): string[] {
  const names = Array.from({ length: SOURCES }, (_, i) => `src-${String(i).padStart(2, '0')}.jpg`);
  const jobs = names
    .map((n, i) => {
      const [w, h] = i % 4 === 3 ? [SHORT_SIDE, LONG_SIDE] : [LONG_SIDE, SHORT_SIDE];
      return `convert -seed ${i + 1} -size ${w / 4}x${h / 4} plasma:fractal -resize ${w}x${h}! -attenuate 0.3 +noise Gaussian -quality 90 ${n}`;
    })
    .join('\n');
  const res = spawnSync('xargs', ['-P', String(cpus().length), '-I{}', 'sh', '-c', '{}'], { cwd: dir, input: `${jobs}\n`, encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`convert: ${res.stderr}`);
  return names;
}

// A booked wedding with a balance owed (so the gallery is a proof), hosted on the sshd peer
// behind the relay.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...sshdHosting(hosted.folder),
    sftpPort: relay!.port,
    galleriesFolder: join(work, 'galleries'),
    ...HARBOR_LIGHT,
    fromName: 'Arlo Reyes',
  });
  const db = await page.db.db();
  await chenWedding(db);
  await insertRow(db, 'invoices', {
    id: 'inv1',
    project_id: 'p1',
    number: 'VT-1041',
    status: 'partial',
    total_cents: 640_000,
    slug: 's-inv1',
    created_at: AT,
    sent_at: AT,
  });
  for (const [k, [label, cents, status]] of [
    ['Retainer', 192_000, 'paid'],
    ['Balance', 448_000, 'due'],
  ].entries()) {
    await insertRow(db, 'installments', {
      id: `inst${k}`,
      invoice_id: 'inv1',
      label,
      amount_cents: cents,
      due_date: '2027-01-15',
      status,
      method: status === 'paid' ? 'stripe' : '',
      paid_at: status === 'paid' ? AT : null,
      paid_cents: status === 'paid' ? cents : 0,
      sort: k,
    });
  }
  page.close();
}

beforeAll(async () => {
  // From here: the wait for another run's peers is not the bench's own time.
  started = performance.now();
  hosted.folder.mkdir('clients');
  hosted.folder.mkdir('peer');
  work = mkdtempSync(join(tmpdir(), 'vistrel-bench-gallery-'));
  for (const d of ['sources', 'photos', 'galleries']) mkdirSync(join(work, d));
  const sources = makeSources(join(work, 'sources'));
  for (let i = 0; i < PHOTOS; i++) {
    linkSync(join(work, 'sources', sources[i % SOURCES]!), join(work, 'photos', `IMG_${String(i + 1).padStart(4, '0')}.jpg`));
  }
  relay = await startRelay({ host: '127.0.0.1', port: 10022 }, RATE);
  app = await openAppWindow('vistrel-bench-gallery-', { prepare: seed });
  // The wait for another run's peers (up to ten minutes) and the photos made (several).
}, 1_800_000);

afterAll(async () => {
  await app?.close();
  await relay?.close();
  if (work) rmSync(work, { recursive: true, force: true });
  removeFolders();
  forgetSecrets('sftp_password');
});

// A child process timed from its start to its exit, without blocking the event loop the relay
// runs on.
function timed(cmd: string, args: string[], options: { input?: string; env?: NodeJS.ProcessEnv } = {}): Promise<number> {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn(cmd, args, { env: options.env ?? process.env, stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c: Buffer) => (err += c));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(performance.now() - t0) : reject(new Error(`${cmd}: ${err}`))));
    child.stdin.end(options.input ?? '');
  });
}

const filesIn = (dir: string) => readdirSync(dir).map((f) => join(dir, f));
const bytesIn = (dir: string) => filesIn(dir).reduce((a, f) => a + statSync(f).size, 0);

interface PeerRun {
  vips: number;
  sftp: number;
  bytes: number;
  wire: { up: number; down: number };
}

// The bare steps: vipsthumbnail making the large copies of all photos, split among as many
// processes as the helper works on photos at once, then the thumbnails from them likewise; then
// one `sftp -b` putting every copy through the relay with the same password login as ours.
async function peerRun(): Promise<PeerRun> {
  const out = join(work, 'peer');
  const site = join(hosted.folder.path, 'peer');
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out);
  for (const f of readdirSync(site)) rmSync(join(site, f), { force: true });
  const split = (files: string[]) => Array.from({ length: VIPS_PROCESSES }, (_, g) => files.filter((_, i) => i % VIPS_PROCESSES === g));
  const t0 = performance.now();
  const photos = filesIn(join(work, 'photos'));
  await Promise.all(split(photos).map((g) => timed('vipsthumbnail', ['-s', String(LARGE_PX), '-o', `${out}/l-%s.jpg[Q=82]`, ...g])));
  const large = filesIn(out);
  await Promise.all(split(large).map((g) => timed('vipsthumbnail', ['-s', String(THUMB_PX), '-o', `${out}/t-%s.jpg[Q=72]`, ...g])));
  const vips = performance.now() - t0;
  expect(readdirSync(out)).toHaveLength(2 * PHOTOS);
  relay!.reset();
  const put = opensshSftp(relay!.port);
  const sftp = await timed(put.command, put.args, { input: `cd ${site}\nlcd ${out}\nput *\n`, env: put.env });
  expect(readdirSync(site)).toHaveLength(2 * PHOTOS);
  return { vips, sftp, bytes: bytesIn(out), wire: relay!.bytes() };
}

interface OursRun {
  ms: number;
  url: string;
  kind: string;
  uploaded: number;
  firstUpload: number;
  bridge: Record<string, { calls: number; ms: number }>;
}

const oursBody = `
  const p = (window.__gallery ??= gallery);
  await p.db();
  await p.loadSettings();
  ${timedTransport('p')}
  let firstUpload = 0;
  const t0 = performance.now();
  let url;
  try {
    url = await p.publishGallery(args[0], (phase) => {
      if (phase === 'upload' && !firstUpload) firstUpload = performance.now() - t0;
    });
  } finally {
    p.setTransport(null);
  }
  const ms = performance.now() - t0;
  const g = await p.getGallery(args[0]);
  const photos = await p.galleryPhotos(args[0]);
  return { ms, url, kind: p.variantKind(g.variant), uploaded: photos.filter((x) => x.uploaded).length, firstUpload, bridge };`;

const rssKib = (pid: number) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]);
// The process's resident memory by what holds it (KiB): the main heap, the other anonymous maps
// (the malloc arenas of other threads, thread stacks), and each mapped file by name.
function rssParts(pid: number): Map<string, number> {
  const parts = new Map<string, number>();
  let part = '';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const name = head[1]!.trim();
      part = !name ? 'anonymous maps' : name.startsWith('[') ? name.replace(/:.*\]$/, ']') : name.slice(name.lastIndexOf('/') + 1);
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss) parts.set(part, (parts.get(part) ?? 0) + Number(rss[1]));
  }
  return parts;
}

// The parts that grew most from `before` to `after`, largest first.
function grownParts(before: Map<string, number>, after: Map<string, number>, count = 5): [string, number][] {
  return [...after]
    .map(([name, kib]): [string, number] => [name, kib - (before.get(name) ?? 0)])
    .sort((a, b) => b[1] - a[1])
    .slice(0, count);
}
const s1 = (ms: number) => `${(ms / 1000).toFixed(1)} s`;
const mb = (b: number) => `${(b / 1e6).toFixed(1)} MB`;
const mib = (kib: number) => `${(kib / 1024).toFixed(1)} MiB`;
const signedMib = (kib: number) => `${kib < 0 ? '−' : '+'}${mib(Math.abs(kib))}`;

it(`publishes a ${PHOTOS}-photo proof gallery over a 4 MB/s link within ${GOAL_PEER}× vipsthumbnail then sftp`, async () => {
  const code = await bundle(
    `export { publishGallery, unpublishGallery } from '${root}/front/galleries/lifecycle';
     export { createGallery, updateGallery, getGallery, galleryPhotos, variantKind } from '${root}/front/galleries/galleries';
     export { db } from '${root}/front/core/data/db';
     export { loadSettings } from '${root}/front/core/settings/settings';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'gallery' },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(app!.session, code, body, ...args);
  // As Settings stores it: in the keyring, through the core.
  await run(`await gallery.invoke('secret_set', { key: 'sftp_password', value: args[0] });`, VTEST_PASSWORD);
  // The gallery over the folder of 500 photos, made as the Galleries screen makes one.
  const galleryId = await run<string>(
    `const p = (window.__gallery ??= gallery);
     await p.db();
     const id = await p.createGallery('p1', 'Wedding day');
     await p.updateGallery(id, { sourceFolder: args[0] });
     return id;`,
    join(work, 'photos'),
  );
  const pid = appPid(app!.home);
  expect(pid).toBeGreaterThan(0);
  const rssStart = rssKib(pid);
  const partsStart = rssParts(pid);
  const rssAfter: number[] = [];
  const partsAfter: Map<string, number>[] = [];

  const ours: OursRun[] = [];
  const oursWire: { up: number; down: number }[] = [];
  const oursBytes: number[] = [];
  const peer: PeerRun[] = [];
  let remote = '';
  const oursRun = async () => {
    if (ours.length) await run(`await window.__gallery.unpublishGallery(args[0]);`, galleryId);
    relay!.reset();
    const r = await run<OursRun>(oursBody, galleryId);
    oursWire.push(relay!.bytes());
    const slug = /\/g-([^/]+)\/$/.exec(r.url)?.[1];
    expect(slug, r.url).toBeTruthy();
    remote = join(hosted.folder.path, 'clients', PROJECT_SLUG, `g-${slug}`);
    oursBytes.push(bytesIn(remote));
    ours.push(r);
    rssAfter.push(rssKib(pid));
    partsAfter.push(rssParts(pid));
  };
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      peer.push(await peerRun());
      await oursRun();
    } else {
      await oursRun();
      peer.push(await peerRun());
    }
  }
  // Every photo went up as a proof: a large copy and a thumbnail each, and the page; no full-size
  // files and no zip.
  for (const o of ours) {
    expect(o.kind).toBe('proof');
    expect(o.uploaded).toBe(PHOTOS);
  }
  const online = readdirSync(remote);
  expect(online.filter((f) => f.startsWith('l-'))).toHaveLength(PHOTOS);
  expect(online.filter((f) => f.startsWith('t-'))).toHaveLength(PHOTOS);
  expect(online.filter((f) => f.startsWith('f-') || f.endsWith('.zip'))).toEqual([]);
  expect(online).toContain('index.html');
  const rssEnd = rssKib(pid);

  const o = [...ours].sort((a, b) => a.ms - b.ms)[Math.floor(ours.length / 2)]!;
  const bare = peer.map((x) => x.vips + x.sftp);
  const p = median(bare);
  const bytes = median(oursBytes);
  const floor = (bytes / RATE) * 1000;
  const ratio = o.ms / p;
  const floorRatio = o.ms / floor;
  const rssGrowth = rssEnd - rssStart;
  const version = spawnSync('vipsthumbnail', ['--vips-version'], { encoding: 'utf8' }).stdout.trim();
  const sourceBytes = filesIn(join(work, 'sources')).reduce((a, f) => a + statSync(f).size, 0);
  const detail = Object.entries(o.bridge)
    .sort((x, y) => y[1].ms - x[1].ms)
    .slice(0, 6)
    .map(([n, x]) => `${n} ${x.calls}× ${s1(x.ms)}`)
    .join(', ');
  const wire = oursWire[ours.indexOf(o)]!;
  const minutes = (performance.now() - started) / 60_000;
  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Publishing a proof gallery over a slow link, measured on ${today}`,
    '',
    `From \`bench/gallery_publish.perf.ts\`: \`publishGallery\` in the real window (the module bundled by Vite and run by ` +
      `WebDriver on the app's database and bridges) for a gallery of ${PHOTOS} photos of ${LONG_SIDE} × ${SHORT_SIDE} ` +
      `(${SOURCES} generated JPEGs, ${mb(sourceBytes / SOURCES)} each on average, every fourth upright, hard-linked under ` +
      `${PHOTOS} names) in a booked project with a balance owed, so a watermarked proof: it reads the folder, has the helper ` +
      `make a ${LARGE_PX} px large copy (quality 82, the tiled mark) and a ${THUMB_PX} px thumbnail from it (quality 72) of ` +
      `each, uploads them to the sshd peer with \`sftp_upload\` as they are made, then the page and the project's portal. ` +
      `The link: a token-bucket relay of ${RATE / 1e6} MB/s (${RATE.toLocaleString('en-US')} bytes a second) each way, ` +
      `every connection sharing it, in front of the loopback sshd peer. The peer, same run: vipsthumbnail (${version}) ` +
      `making the same copies without a mark (the large copies of all photos split among ${VIPS_PROCESSES} processes, as ` +
      `many as the helper works on at once, then the thumbnails from them likewise), then OpenSSH's \`sftp -b\` with the ` +
      `same password login putting all ${2 * PHOTOS} files through the same relay; timed from the first process's start to ` +
      `the last one's exit. The floor: the gallery's bytes on the site (${mb(bytes)}) over the link's rate. ${RUNS} runs of ` +
      `each, in turn, which goes first alternating; between ours, \`unpublishGallery\` takes it off again. No warm-up: a ` +
      `run is over a minute and the first one's start-up (the helper, the login) is under a second of it. The whole bench, ` +
      `from the peers up (the photos made, the app started), took ${minutes.toFixed(0)} minutes.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${PHOTOS} photos to a proof gallery over ${RATE / 1e6} MB/s | ≤ ${GOAL_PEER}× the bare steps | ${s1(o.ms)} (×${ratio.toFixed(2)}) | ` +
      `${ratio <= GOAL_PEER ? 'met' : 'missed'} | vipsthumbnail then \`sftp -b\`: ${s1(p)} (the copies ${s1(median(peer.map((x) => x.vips)))}, ` +
      `the upload ${s1(median(peer.map((x) => x.sftp)))}) |`,
    `| The same against the link | ≤ ${GOAL_FLOOR}× the floor | ×${floorRatio.toFixed(2)} | ${floorRatio <= GOAL_FLOOR ? 'met' : 'missed'} | ` +
      `${mb(bytes)} ÷ ${RATE / 1e6} MB/s: ${s1(floor)} |`,
    `| The window's process memory (RSS), before the first run and after the last | ≤ ${GOAL_RSS_MIB} MiB more | ` +
      `${mib(rssStart)} → ${mib(rssEnd)} (${signedMib(rssGrowth)}) | ${rssGrowth <= GOAL_RSS_MIB * 1024 ? 'met' : 'missed'} | |`,
    '',
    `- **Where ours goes.** The first file was up ${s1(o.firstUpload)} in (the folder read, the first batch's copies ` +
      `made and a file sent); from then on copies are made while others go up. Time in the core's commands, overlapping: ${detail}. ` +
      `Through the relay, the median run: ${mb(wire.up)} up, ${mb(wire.down)} down, so from the first file on the link ` +
      `carried ${(wire.up / (o.ms - o.firstUpload) / 1000).toFixed(2)} MB/s, ${((wire.up / (o.ms - o.firstUpload) / RATE) * 100000).toFixed(0)} % ` +
      `of its rate; the peer's upload ${mb(median(peer.map((x) => x.wire.up)))} up for its ` +
      `${mb(median(peer.map((x) => x.bytes)))} of copies (no mark, so smaller), ${((median(peer.map((x) => x.wire.up)) / median(peer.map((x) => x.sftp)) / RATE) * 100000).toFixed(0)} % of the rate.`,
    `- **Memory.** The window's process after each run: ${rssAfter.map(mib).join(', ')} (from the start: ` +
      `${rssAfter.map((x, i) => signedMib(x - (i ? rssAfter[i - 1]! : rssStart))).join(', ')}). The photos are decoded and ` +
      `encoded in the helper process and streamed from disk by the upload; the window's process never holds one. What ` +
      `grew most, by mapping: ${partsAfter
        .map((after, i) => `run ${i + 1}: ${grownParts(i ? partsAfter[i - 1]! : partsStart, after).map(([n, kib]) => `${n} ${signedMib(kib)}`).join(', ')}`)
        .join('; ')}.`,
    `- Runs: ours ${ours.map((x) => s1(x.ms)).join(', ')}; the peer ${bare.map(s1).join(', ')}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
  // Rounds of minutes each: longer than the benches' usual limit.
}, 3_600_000);
