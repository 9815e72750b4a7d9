// A delivered gallery's page with 1,000 photos in WebKit (MiniBrowser under WebKitWebDriver),
// served by `php -S` as the hosting serves it: from the navigation's start until the first screen's
// thumbnails are loaded and on the frame being drawn, against the same page with 24 photos, in
// the same browser and run.

import { spawnSync } from 'node:child_process';
import { linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import inboxScript from '../front/pages/php/c.php?raw';
import loggerScript from '../front/pages/php/logger.php?raw';
import { STUDIO_FOLDER } from '../front/pages/clientSite';
import { DEFAULTS, type Settings } from '../front/core/settings/settings';
import type { Gallery, GalleryPhoto } from '../front/galleries/galleries';
import { galleryHtml } from '../front/galleries/galleryPage';
import { type Session, until } from '../tests/e2e/webdriver';
import { type MiniBrowser, closeMiniBrowser, openMiniBrowser, webkitMachine } from './browserPage';
import { type PhpServer, startPhp } from '../tests/js/phpServer';
import { loadAtEnd, median, quantile, report } from './figures';

const MANY = 1000;
const FEW = 24;
const THUMBS = 24;
const WARM_UPS = 4;
const RUNS = 31;
const GOAL = 1.2;
const PROJECT_SLUG = 'chenwed7f3k9q2m4x8ab';
const GALLERY_SLUG = 'wedday7f3k9q2m4x';
const ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';

const SETTINGS = { ...DEFAULTS, businessName: 'Harbor Light', timezone: 'America/New_York' } as Settings;
const PROJECT_PAGE = `https://harborlight.photo/clients/${PROJECT_SLUG}/`;

// Photo ids of the uid alphabet, 12 characters: a fixed head and the number in base 32.
const photoId = (i: number) => `wedph${Array.from({ length: 7 }, (_, k) => ALPHABET[Math.floor(i / 32 ** (6 - k)) % 32]).join('')}`;
const PHOTOS: GalleryPhoto[] = Array.from({ length: MANY }, (_, i) => {
  const upright = i % 4 === 3;
  return {
    id: photoId(i),
    galleryId: 'g1',
    fileName: `IMG_${String(4000 + i)}.jpg`,
    localPath: `/home/arlo/Pictures/VISTREL/Maya Chen/Chen & Okafor wedding/Wedding day/IMG_${4000 + i}.jpg`,
    width: upright ? 1067 : 1600,
    height: upright ? 1600 : 1067,
    uploaded: true,
    favorites: 0,
    sort: i,
    srcSig: `${1_700_000_000_000 + i}:8400000`,
  };
});

// A delivered gallery with full downloads and its zip online. Each load gets a variant of its own,
// so every image address is new and nothing comes from the browser's caches: a first visit.
function gallery(load: number, n: number): Gallery {
  return {
    id: 'g1',
    projectId: 'p1',
    slug: GALLERY_SLUG,
    title: 'Chen & Okafor: the wedding day',
    status: 'published',
    downloads: 'full',
    message: 'Thank you both! A **few favorites** are at the top.',
    expiresAt: null,
    url: `${PROJECT_PAGE}g-${GALLERY_SLUG}/`,
    sourceFolder: '/home/arlo/Pictures/VISTREL/Maya Chen/Chen & Okafor wedding/Wedding day',
    createdAt: '2026-11-02T17:00:00.000Z',
    publishedAt: '2026-11-20T09:00:00.000Z',
    lock: 'auto',
    variant: `clean:${(1_765_000_000_000 + load * 10_000 + n).toString(36)}:p1600t1200f`,
    zip: JSON.stringify({ sig: 'z1', bytes: n * 8_400_000, v: 'mk3f0a' }),
  } as Gallery;
}

// Put first in both pages' heads. `__ready`: the start of the first animation frame at which the
// grid reaches past the window's bottom and every image in the window is loaded; `__shown` their
// number; `__asked` the images asked for by then; `__inEnd` when the last of the window's arrived.
const PROBE = `<script>(function () {
  function look() {
    var grid = document.getElementById("grid");
    var h = innerHeight, n = 0, ok = !!grid && grid.getBoundingClientRect().bottom >= h, seen = [];
    if (ok) {
      var imgs = grid.querySelectorAll("img");
      for (var i = 0; i < imgs.length && ok; i++) {
        var r = imgs[i].getBoundingClientRect();
        if (r.bottom <= 0 || r.top >= h || !r.width) continue;
        if (!imgs[i].complete || !imgs[i].naturalWidth) ok = false;
        seen.push(imgs[i].currentSrc);
        n++;
      }
    }
    if (ok && n) {
      window.__ready = performance.now();
      window.__shown = n;
      var got = performance.getEntriesByType("resource").filter(function (e) { return /\\/[tl]-/.test(e.name); });
      window.__asked = got.length;
      window.__inEnd = got.reduce(function (a, e) { return seen.indexOf(e.name) >= 0 && e.responseEnd > a ? e.responseEnd : a; }, 0);
      return;
    }
    requestAnimationFrame(look);
  }
  requestAnimationFrame(look);
})();</script>`;

let site = '';
let php: PhpServer | undefined;
let browser: MiniBrowser | undefined;
let page: Session;
const folder = () => join(site, PROJECT_SLUG, `g-${GALLERY_SLUG}`);

function pageFile(load: number, n: number): string {
  const html = galleryHtml(SETTINGS, gallery(load, n), PHOTOS.slice(0, n), PROJECT_PAGE, { locked: false, dueCents: 0 });
  expect(html).toMatch(/<head[^>]*>/);
  const name = `${n}-${load}.html`;
  writeFileSync(join(folder(), name), html.replace(/<head[^>]*>/, (h) => `${h}${PROBE}`));
  return name;
}

// Small distinct thumbnails (fractal plasma, every fourth upright), each one shared by every 24th
// photo under its own name; the large copies likewise, though the window's columns ask for the
// thumbnails.
beforeAll(async () => {
  site = mkdtempSync(join(tmpdir(), 'vistrel-bench-gallery-page-'));
  mkdirSync(folder(), { recursive: true });
  mkdirSync(join(site, STUDIO_FOLDER));
  writeFileSync(join(site, STUDIO_FOLDER, 'logger.php'), loggerScript);
  writeFileSync(join(site, STUDIO_FOLDER, 'c.php'), inboxScript);
  const made = join(site, 'made');
  mkdirSync(made);
  const jobs = Array.from({ length: THUMBS }, (_, i) => {
    const size = i % 4 === 3 ? '267x400' : '400x267';
    return `convert -seed ${i + 1} -size ${size} plasma:fractal -quality 72 ${made}/${i}.jpg`;
  }).join('\n');
  const res = spawnSync('xargs', ['-P', String(cpus().length), '-I{}', 'sh', '-c', '{}'], { input: `${jobs}\n`, encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`convert: ${res.stderr}`);
  PHOTOS.forEach((p, i) => {
    for (const kind of ['t', 'l']) linkSync(join(made, `${i % THUMBS}.jpg`), join(folder(), `${kind}-${p.id}.jpg`));
  });
  php = await startPhp(site);
  browser = await openMiniBrowser();
  page = browser.page;
});

afterAll(async () => {
  await closeMiniBrowser(browser);
  await php?.stop();
  if (site) rmSync(site, { recursive: true, force: true });
});

interface Load {
  ready: number;
  shown: number;
  // Parsing done and the deferred work run (domContentLoadedEventEnd).
  parsed: number;
  // Images in the document when the first screen was ready, and those asked for by then.
  figures: number;
  asked: number;
  // When the last of the window's thumbnails had arrived.
  inEnd: number;
  thumbs: boolean;
}

async function open(name: string): Promise<Load> {
  await page.navigate(`${php!.url}/${PROJECT_SLUG}/g-${GALLERY_SLUG}/${name}`);
  return until(`the first screen of ${name}`, () =>
    page.execute<Load | null>(`if (!window.__ready) return null;
      const t = performance.timing;
      const h = innerHeight;
      const inView = [...document.querySelectorAll("#grid img")].filter((i) => { const r = i.getBoundingClientRect(); return r.bottom > 0 && r.top < h && r.width; });
      return { ready: window.__ready, shown: window.__shown, asked: window.__asked, inEnd: window.__inEnd, parsed: t.domContentLoadedEventEnd - t.navigationStart,
        figures: document.querySelectorAll("#grid img").length, thumbs: inView.every((i) => /\\/t-[^/]+\\.jpg\\?v=/.test(i.currentSrc)) };`),
  );
}

it(`shows the first screen of a ${MANY}-photo gallery within ${GOAL}× the same page with ${FEW} photos`, async () => {
  const ours: Load[] = [];
  const peer: Load[] = [];
  for (let i = 0; i < WARM_UPS + RUNS; i++) {
    const many = () => open(pageFile(i, MANY));
    const few = () => open(pageFile(i, FEW));
    let a: Load;
    let b: Load;
    if (i % 2) {
      b = await few();
      a = await many();
    } else {
      a = await many();
      b = await few();
    }
    // The first screen is the same photos' thumbnails in both.
    expect(a.thumbs && b.thumbs).toBe(true);
    expect(a.shown).toBe(b.shown);
    if (i < WARM_UPS) continue;
    ours.push(a);
    peer.push(b);
  }

  const ms = (x: number) => `${x.toFixed(1)} ms`;
  const o = median(ours.map((x) => x.ready));
  const p = median(peer.map((x) => x.ready));
  const ratio = o / p;
  const kb = (n: number) => `${(Buffer.byteLength(galleryHtml(SETTINGS, gallery(0, n), PHOTOS.slice(0, n), PROJECT_PAGE, { locked: false, dueCents: 0 })) / 1024).toFixed(1)} KB`;
  const today = new Date().toISOString().slice(0, 10);
  report(
    [
      '',
      `## Gallery page, measured on ${today}`,
      '',
      `From \`bench/gallery_page.perf.ts\`: a delivered gallery's page as \`galleryHtml\` builds it (full downloads, its zip ` +
        `online, a message) with ${MANY} photos (${kb(MANY)}; every fourth upright), served by \`php -S\` from a folder laid ` +
        `out as on the clients site and opened in MiniBrowser under WebKitWebDriver (1280 × 900 window). Its thumbnails are ` +
        `${THUMBS} small generated JPEGs (400 × 267, quality 72) under every photo's name. Ours: from the navigation's start ` +
        `until the first animation frame at which the grid reaches past the window's bottom and every image in the window ` +
        `(${ours[0]!.shown}, all thumbnails) is loaded. The peer, same browser and run: the same page with its first ${FEW} ` +
        `photos (${kb(FEW)}), the same first screen. Every load has a variant of its own, so every image address is new ` +
        `(a first visit, nothing from the caches). Both carry the same probe first in the head. ${RUNS} loads of each ` +
        `after ${WARM_UPS} warm-ups, in turn, which goes first alternating; the clock's step is 1 ms.`,
      '',
      '| Figure | Goal | Measured | | Peer, same run |',
      '|---|---|---|---|---|',
      `| ${MANY}-photo gallery, navigation to the first screen's thumbnails loaded | ≤ ${GOAL}× the peer | ${ms(o)} median, ` +
        `${ms(quantile(ours.map((x) => x.ready), 0.95))} p95 (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | ` +
        `the same page with ${FEW} photos: ${ms(p)} median, ${ms(quantile(peer.map((x) => x.ready), 0.95))} p95 |`,
      '',
      `- **Where ours goes.** Parsed (DOMContentLoaded's end): ${ms(median(ours.map((x) => x.parsed)))}, the peer ` +
        `${ms(median(peer.map((x) => x.parsed)))}. Images in the document when the first screen was ready: ours ` +
        `${median(ours.map((x) => x.figures))} of ${MANY}, the peer ${median(peer.map((x) => x.figures))} of ${FEW}; images ` +
        `asked for by then: ours ${median(ours.map((x) => x.asked))}, the peer ${median(peer.map((x) => x.asked))}. The ` +
        `last of the first screen's thumbnails arrived at ${ms(median(ours.map((x) => x.inEnd)))} (the peer ` +
        `${ms(median(peer.map((x) => x.inEnd)))}); the rest, to the frame, is their decoding and the wait for the frame.`,
      `- Loads (ms): ours ${ours.map((x) => x.ready.toFixed(0)).join(', ')}; the peer ${peer.map((x) => x.ready.toFixed(0)).join(', ')}.`,
      `- ${webkitMachine()}; ${loadAtEnd()}.`,
      '',
    ].join('\n'),
  );
});
