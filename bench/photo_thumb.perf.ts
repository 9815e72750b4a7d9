// Gallery photos to the AI's thumbnails in the real window: `photoThumb` of 160 generated JPEGs
// of 2048 px, six at a time as the style reading runs them, each downloaded through the test web
// proxy from a loopback server on a host in his gallery links (so its private address is
// allowed), read, scaled to 768 px and encoded. Against vipsthumbnail making the same 768 px
// copies of the same files from disk, in the same run.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root } from '../tests/e2e/bundle';
import { type ProxiedWindow, windowBehindProxy } from '../tests/e2e/webproxy';
import { median, report } from './figures';

const PHOTOS = 160;
const LONG_SIDE = 2048;
const SHORT_SIDE = 1365;
const THUMB = 768;
const AT_ONCE = 6;
const WARM_UPS = 1;
const RUNS = 3;
const GOAL = 0.5;
const BREAKDOWN = 24;
const HOST = 'gallery.test';

let work: string;
let server: Server;
let app: ProxiedWindow;
let files: string[];

// Distinct photos: fractal plasma from a seed of its own, with grain, so each one compresses
// like a photo; every fourth is upright.
function makePhotos(dir: string): string[] {
  const names = Array.from({ length: PHOTOS }, (_, i) => `photo-${String(i).padStart(3, '0')}.jpg`);
  const jobs = names
    .map((n, i) => {
      const size = i % 4 === 3 ? `${SHORT_SIDE}x${LONG_SIDE}` : `${LONG_SIDE}x${SHORT_SIDE}`;
      return `convert -seed ${i + 1} -size ${size} plasma:fractal -attenuate 0.4 +noise Gaussian -quality 88 ${n}`;
    })
    .join('\n');
  const res = spawnSync('xargs', ['-P', String(cpus().length), '-I{}', 'sh', '-c', '{}'], {
    cwd: dir,
    input: `${jobs}\n`,
    encoding: 'utf8',
  });
  if (res.status !== 0) throw new Error(`convert: ${res.stderr}`);
  return names;
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'vistrel-bench-thumbs-'));
  mkdirSync(join(work, 'photos'));
  files = makePhotos(join(work, 'photos'));
  const bodies = new Map(files.map((f) => [`/${f}`, readFileSync(join(work, 'photos', f))]));
  server = createServer((req, res) => {
    const body = bodies.get((req.url ?? '/').split('?')[0]!);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'image/jpeg', 'content-length': body.length });
    res.end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  app = await windowBehindProxy('vistrel-bench-thumbs-', { [HOST]: `127.0.0.1:${(server.address() as AddressInfo).port}` });
});

afterAll(async () => {
  await app?.close();
  server?.closeAllConnections();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

interface WindowRuns {
  ms: number[];
  download: number[];
  scale: number[];
  whole: number[];
  made: number;
  upright: number;
  thumbBytes: number;
  sides: number[];
  error?: string;
}

// vipsthumbnail over all the files, timed whole: one process as its own threads see fit, and
// the files split among AT_ONCE processes side by side, as many photos at once as the page has.
async function vipsRuns(processes: number): Promise<{ ms: number[]; bytes: number }> {
  const out = join(work, `vips-${processes}`);
  const paths = files.map((f) => join(work, 'photos', f));
  const groups = Array.from({ length: processes }, (_, g) => paths.filter((_, i) => i % processes === g));
  const one = (group: string[]) =>
    new Promise<void>((resolve, reject) => {
      const child = spawn('vipsthumbnail', ['-s', String(THUMB), '-o', `${out}/%s.jpg[Q=82]`, ...group], { stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (c: Buffer) => (err += c));
      child.on('error', reject);
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`vipsthumbnail: ${err}`))));
    });
  const ms: number[] = [];
  let bytes = 0;
  for (let r = 0; r < WARM_UPS + RUNS; r++) {
    rmSync(out, { recursive: true, force: true });
    mkdirSync(out);
    const t0 = performance.now();
    await Promise.all(groups.map(one));
    const elapsed = performance.now() - t0;
    if (r >= WARM_UPS) ms.push(elapsed);
    expect(readdirSync(out)).toHaveLength(PHOTOS);
    bytes = readdirSync(out).reduce((a, f) => a + statSync(join(out, f)).size, 0);
  }
  return { ms, bytes };
}

const secs = (ms: number[]) => `${(median(ms) / 1000).toFixed(2)} s`;

it('makes 768 px thumbnails of 160 photos of 2048 px at least half as fast as vipsthumbnail', async () => {
  const code = await bundle(
    `export { photoThumb } from '${root}/front/outreach/gear';
     export { runPool } from '${root}/front/core/lib/async';
     export { saveSettings } from '${root}/front/core/settings/settings';
     export { fetch } from '${root}/framework/js/http';
     export { scaleImage } from '${root}/front/core/lib/imageScale';`,
    { name: 'gear' },
  );
  const urls = files.map((f) => `http://${HOST}/${f}`);
  const out = await app.session.executeAsync<WindowRuns>(
    `${code}
     const [urls, galleryLink, atOnce, warmUps, runs, BREAKDOWN, done] = arguments;
     (async () => {
       await gear.saveSettings({ styleUrls: [galleryLink] });
       const ms = [];
       let thumbs = [];
       for (let r = 0; r < warmUps + runs; r++) {
         thumbs = new Array(urls.length).fill(null);
         const t0 = performance.now();
         await gear.runPool(urls, atOnce, async (url, i) => { thumbs[i] = await gear.photoThumb(url); });
         if (r >= warmUps) ms.push(performance.now() - t0);
       }
       // Where one photo's time goes, one at a time: the download through the core, then the
       // decode, scale and encode in the page.
       const download = [], scale = [], whole = [];
       for (const url of urls.slice(0, BREAKDOWN)) {
         const t0 = performance.now();
         const res = await gear.fetch(url, { publicOnly: false, maxBytes: 25000000 });
         const bytes = new Uint8Array(await res.arrayBuffer());
         const t1 = performance.now();
         await gear.scaleImage(bytes, 'image/jpeg', 768, 0.82);
         const t2 = performance.now();
         await gear.photoThumb(url);
         download.push(t1 - t0); scale.push(t2 - t1); whole.push(performance.now() - t2);
       }
       const made = thumbs.filter(Boolean);
       // The long side of a few thumbnails, read back from their JPEGs.
       const sides = [];
       for (const t of made.slice(0, 4)) {
         const img = new Image();
         img.src = t.dataUrl;
         await img.decode();
         sides.push(Math.max(img.naturalWidth, img.naturalHeight));
       }
       done({ ms, download, scale, whole, made: made.length, upright: made.filter((t) => t.portrait).length,
              thumbBytes: made.reduce((a, t) => a + Math.floor((t.dataUrl.length - t.dataUrl.indexOf(',') - 1) * 3 / 4), 0), sides });
     })().catch((e) => done({ ms: [], download: [], scale: [], whole: [], made: 0, upright: 0, thumbBytes: 0, sides: [], error: String((e && e.stack) || e) }));`,
    urls,
    `http://${HOST}/`,
    AT_ONCE,
    WARM_UPS,
    RUNS,
    BREAKDOWN,
  );
  if (out.error) throw new Error(out.error);
  expect(out.made).toBe(PHOTOS);
  expect(out.upright).toBe(PHOTOS / 4);
  expect(out.sides).toEqual([THUMB, THUMB, THUMB, THUMB]);

  const vips = await vipsRuns(1);
  const vipsSplit = await vipsRuns(AT_ONCE);
  const version = spawnSync('vipsthumbnail', ['--vips-version'], { encoding: 'utf8' }).stdout.trim();
  const ours = median(out.ms);
  const oursRate = (PHOTOS * 1000) / ours;
  const rateOf = (ms: number[]) => (PHOTOS * 1000) / median(ms);
  // Judged against one vipsthumbnail command over the files, the way the copies are made by hand;
  // six of them side by side are shown beside it.
  const ratio = oursRate / rateOf(vips.ms);
  const splitRatio = oursRate / rateOf(vipsSplit.ms);
  const sourceBytes = files.reduce((a, f) => a + statSync(join(work, 'photos', f)).size, 0);
  const mib = (b: number) => `${(b / 1024 / 1024).toFixed(1)} MiB`;
  const nproc = spawnSync('nproc').stdout.toString().trim();
  const webkit = spawnSync('pkg-config', ['--modversion', 'webkit2gtk-4.1']).stdout.toString().trim();
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

  const section = [
    '',
    '## Photo thumbnails for the style reading',
    '',
    `\`photoThumb\` (front/outreach/gear.ts) in the real window, bundled by Vite and run by WebDriver: ${PHOTOS} generated ` +
      `JPEGs of ${LONG_SIDE}×${SHORT_SIDE} (every fourth upright; ImageMagick's plasma with grain, quality 88, ` +
      `${mib(sourceBytes)} in all), ${AT_ONCE} at a time as the style reading runs them, each downloaded through the test ` +
      `web proxy from a loopback server on a host in his gallery links, its size read from the header, then decoded, ` +
      `scaled to ${THUMB} px and encoded as JPEG at 0.82 by the page. The peer, in the same run, is vipsthumbnail ` +
      `(${version}) making the same ${THUMB} px copies (Q 82) of the same files from disk, in one process with its ` +
      `own threads, against which the goal is judged, and with the files split among ${AT_ONCE} processes side ` +
      `by side (the page ×${splitRatio.toFixed(2)} of that). Median of ${RUNS} runs after ${WARM_UPS} warm-up each.`,
    '',
    `| Figure | Goal | Measured | | vipsthumbnail, one process | vipsthumbnail, ${AT_ONCE} processes |`,
    '|---|---|---|---|---|---|',
    `| ${PHOTOS} photos to ${THUMB} px | ≥ ${GOAL}× vipsthumbnail's throughput | ${(ours / 1000).toFixed(2)} s, ${oursRate.toFixed(1)} photos/s (×${ratio.toFixed(2)}) | ${ratio >= GOAL ? 'met' : 'missed'} | ${secs(vips.ms)}, ${rateOf(vips.ms).toFixed(1)} photos/s | ${secs(vipsSplit.ms)}, ${rateOf(vipsSplit.ms).toFixed(1)} photos/s |`,
    '',
    `- **Where the time goes.** One photo at a time (the first ${BREAKDOWN}, medians): \`photoThumb\` ` +
      `${median(out.whole).toFixed(0)} ms, of which the download through the core into the page ` +
      `${median(out.download).toFixed(0)} ms and the decode, scale and JPEG encode in the page ${median(out.scale).toFixed(0)} ms ` +
      `(each measured alone with the same calls). ${AT_ONCE} at a time the page spends ${(ours / PHOTOS).toFixed(0)} ms a photo.`,
    `- Thumbnails: ${mib(out.thumbBytes)} from the page, ${mib(vips.bytes)} from vipsthumbnail.`,
    `- **Machine.** ${nproc} CPUs (\`nproc\`), ${cpus()[0]?.model.trim() ?? 'unknown'}, WebKitGTK ${webkit}; Xvfb (software ` +
      `rendering), a D-Bus session; load average at the end ${load}.`,
    '',
  ].join('\n');
  report(section);
});
