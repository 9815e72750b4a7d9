// Photo thumbnails made in the real window: JPEGs that WebKit itself encoded, some carrying an
// EXIF block, served by a loopback server that the app reaches through the test web proxy as
// photos.test, one of his gallery hosts. WebKit decodes, turns and scales them; the window then
// decodes each thumbnail again to measure it and see which way up it is.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { jpegWithExif } from '../js/jpegExif';
import { bundle, root } from './bundle';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const HOST = 'photos.test';

let photos: Server;
let photosPort: number;
// A loopback server that is none of his gallery hosts: nothing may reach it.
let inside: Server;
let insidePort: number;
let insideHits = 0;
let app: ProxiedWindow;
let code: string;
const files = new Map<string, Uint8Array>();

// An APP1 segment with a little-endian TIFF block: Orientation (274) and Model (272) in IFD0.
function exifSegment({ orientation, model }: { orientation?: number; model?: string }): Uint8Array {
  const text = model === undefined ? null : [...new TextEncoder().encode(model), 0];
  const entries = (orientation === undefined ? 0 : 1) + (text ? 1 : 0);
  const dataAt = 8 + 2 + entries * 12 + 4;
  const tiff: number[] = [0x49, 0x49, 42, 0, 8, 0, 0, 0, entries, 0];
  const u32 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >>> 24];
  // Entries go in tag order.
  if (text) tiff.push(272 & 0xff, 272 >> 8, 2, 0, ...u32(text.length), ...u32(dataAt));
  if (orientation !== undefined) tiff.push(274 & 0xff, 274 >> 8, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0);
  tiff.push(0, 0, 0, 0, ...(text ?? []));
  const body = [0x45, 0x78, 0x69, 0x66, 0, 0, ...tiff];
  return Uint8Array.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body]);
}

// The EXIF segment spliced in right after the SOI marker, where cameras write it.
function withExif(jpeg: Uint8Array, exif: Parameters<typeof exifSegment>[0]): Uint8Array {
  const segment = exifSegment(exif);
  const out = new Uint8Array(jpeg.length + segment.length);
  out.set(jpeg.subarray(0, 2));
  out.set(segment, 2);
  out.set(jpeg.subarray(2), 2 + segment.length);
  return out;
}

// A JPEG encoded by WebKit: the top half red, the bottom half blue as stored, each half speckled
// in its own hue so the file is well over the thumbnail's minimum size.
async function encodedInWindow(width: number, height: number): Promise<Uint8Array> {
  const out = await app.session.executeAsync<string | { error: string }>(
    `const [width, height, done] = arguments;
     (async () => {
       const canvas = new OffscreenCanvas(width, height);
       const ctx = canvas.getContext('2d');
       const half = Math.floor(height / 2);
       ctx.fillStyle = 'rgb(230, 20, 20)';
       ctx.fillRect(0, 0, width, half);
       ctx.fillStyle = 'rgb(20, 20, 230)';
       ctx.fillRect(0, half, width, height - half);
       let seed = 7;
       const next = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
       for (let i = 0; i < 4000; i++) {
         const top = i % 2 === 0;
         const strong = 180 + Math.floor(next() * 75), weak = Math.floor(next() * 60);
         ctx.fillStyle = top ? 'rgb(' + strong + ',' + weak + ',' + weak + ')' : 'rgb(' + weak + ',' + weak + ',' + strong + ')';
         const w = 4 + next() * 40, h = 4 + next() * 40;
         ctx.fillRect(next() * (width - w), (top ? 0 : half) + next() * (half - h), w, h);
       }
       const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
       const reader = new FileReader();
       reader.onload = () => done(String(reader.result).replace(/^data:[^,]*,/, ''));
       reader.onerror = () => done({ error: 'the blob could not be read' });
       reader.readAsDataURL(blob);
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
    width,
    height,
  );
  if (typeof out !== 'string') throw new Error(out.error);
  return new Uint8Array(Buffer.from(out, 'base64'));
}

beforeAll(async () => {
  photos = createServer((req, res) => {
    const body = files.get(new URL(req.url ?? '/', 'http://x').pathname);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'image/jpeg', 'content-length': body.length }).end(body);
  });
  inside = createServer((_req, res) => {
    insideHits++;
    res.end('inside');
  });
  await Promise.all([photos, inside].map((s) => new Promise<void>((r) => s.listen(0, '127.0.0.1', r))));
  photosPort = (photos.address() as AddressInfo).port;
  insidePort = (inside.address() as AddressInfo).port;
  app = await windowBehindProxy('vistrel-e2e-thumb-', { [HOST]: `127.0.0.1:${photosPort}` }, { scriptMs: 120_000 });

  const landscape = await encodedInWindow(2048, 1365);
  files.set('/landscape.jpg', landscape);
  files.set('/portrait.jpg', await encodedInWindow(1365, 2048));
  // Stored on its side as the sensor saw it; orientation 6 turns it a quarter clockwise.
  files.set('/turned.jpg', withExif(landscape, { orientation: 6, model: 'ILCE-7M3' }));
  // A JFIF start, then bytes that never form a frame header.
  const garbage = Uint8Array.from({ length: 40_000 }, (_, i) => (i * 7919 + 13) % 251);
  garbage.set([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
  files.set('/garbage.jpg', garbage);
  // Frame and scan headers that read, then filler where the picture's data would be.
  files.set('/broken.jpg', jpegWithExif({ width: 2048, height: 1365, size: 40_000 }));
  // A real picture whose frame header claims 12000 × 9000: 108 megapixels.
  const huge = landscape.slice();
  const sof = huge.findIndex((b, i) => b === 0xff && huge[i + 1] === 0xc0);
  huge.set([9000 >> 8, 9000 & 0xff, 12000 >> 8, 12000 & 0xff], sof + 5);
  files.set('/huge.jpg', huge);

  code = await bundle(
    `export { photoThumb } from '${root}/front/outreach/gear';
     export { saveSettings } from '${root}/front/core/settings/settings';`,
    { name: 'thumbs' },
  );
});

afterAll(async () => {
  await app?.close();
  photos?.close();
  inside?.close();
});

interface Measured {
  width: number;
  height: number;
  portrait: boolean;
  exif: Record<string, unknown>;
  // Where the red half of the picture is, as the thumbnail shows it.
  red: 'top' | 'bottom' | 'left' | 'right' | 'nowhere';
}

// photoThumb(url) for each URL in the window, with his gallery links saved first; each thumbnail
// decoded again in the window and sampled a quarter of the way in from each side.
async function thumbsInWindow(urls: string[], styleUrls: string[]): Promise<(Measured | null)[]> {
  const out = await app.session.executeAsync<(Measured | null)[] | { error: string }>(
    `${code}
     const [urls, styleUrls, done] = arguments;
     (async () => {
       await thumbs.saveSettings({ styleUrls });
       const measured = [];
       for (const url of urls) {
         const thumb = await thumbs.photoThumb(url);
         if (!thumb) {
           measured.push(null);
           continue;
         }
         const m = /^data:image\\/jpeg;base64,(.+)$/.exec(thumb.dataUrl);
         if (!m) throw new Error('not a JPEG data URL: ' + thumb.dataUrl.slice(0, 40));
         const bytes = Uint8Array.from(atob(m[1]), (c) => c.charCodeAt(0));
         const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
         const { width, height } = bitmap;
         const ctx = new OffscreenCanvas(width, height).getContext('2d');
         ctx.drawImage(bitmap, 0, 0);
         const redAt = (x, y) => {
           const [r, , b] = ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
           return r > b + 100;
         };
         const sides = {
           top: redAt(width / 2, height / 4),
           bottom: redAt(width / 2, (3 * height) / 4),
           left: redAt(width / 4, height / 2),
           right: redAt((3 * width) / 4, height / 2),
         };
         const red = Object.keys(sides).filter((k) => sides[k]);
         measured.push({ width, height, portrait: thumb.portrait, exif: thumb.exif, red: red.length === 1 ? red[0] : 'nowhere' });
       }
       done(measured);
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
    urls,
    styleUrls,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

it('makes upright thumbnails at most 768 px long, and none of an unreadable or oversized file', async () => {
  // The same red-topped picture scales 2048 → 768 on its long side: 1365 × 0.375 rounds to 512.
  const cases: [string, Measured | null][] = [
    ['landscape.jpg', { width: 768, height: 512, portrait: false, exif: {}, red: 'top' }],
    ['portrait.jpg', { width: 512, height: 768, portrait: true, exif: {}, red: 'top' }],
    // Shown upright: the stored top edge is the right-hand side.
    ['turned.jpg', { width: 512, height: 768, portrait: true, exif: { model: 'ILCE-7M3' }, red: 'right' }],
    ['garbage.jpg', null],
    ['huge.jpg', null],
  ];
  for (const [name] of cases) expect(files.get(`/${name}`)!.length, name).toBeGreaterThan(15_000);
  const got = await thumbsInWindow(
    cases.map(([name]) => `http://${HOST}/${name}`),
    [`http://${HOST}/gallery/`],
  );
  expect(Object.fromEntries(cases.map(([name], i) => [name, got[i]]))).toEqual(Object.fromEntries(cases));
});

// WebKit's createImageBitmap resolves with a blank bitmap of the header's size when the picture
// data can't be decoded; that must not come back as a black thumbnail.
it('gives no thumbnail of a file whose headers read but whose picture data does not', async () => {
  expect(files.get('/broken.jpg')!.length).toBeGreaterThan(15_000);
  expect(await thumbsInWindow([`http://${HOST}/broken.jpg`], [`http://${HOST}/gallery/`])).toEqual([null]);
});

it('reaches a loopback address only when it is one of his gallery hosts', async () => {
  const own = `127.0.0.1:${photosPort}`;
  const other = `127.0.0.1:${insidePort}`;
  const [allowed, refused] = await thumbsInWindow(
    [`http://${own}/landscape.jpg`, `http://${other}/landscape.jpg`],
    [`http://${HOST}/gallery/`, `http://${own}/portfolio/`],
  );
  expect(allowed).toMatchObject({ width: 768, height: 512, red: 'top' });
  expect(refused).toBeNull();
  expect(insideHits).toBe(0);
});
