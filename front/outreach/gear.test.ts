import { type IncomingMessage, type ServerResponse, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { jpegWithExif } from '../../tests/js/jpegExif';
import { usePage } from '../../tests/js/page';
import { GEAR_KINDS, type GearEntry, gearForPrompt } from '../core/settings/cameraKit';
import type { Settings } from '../core/settings/settings';
import { withHttpScheme } from '../core/lib/values';
import {
  type Exif,
  betterName,
  cameraSummary,
  cleanLens,
  gearWords,
  imageUrlsFromHtml,
  lensKey,
  normalizeModel,
  pageTitle,
  readExif,
} from './gear';

// Node has no image decoder: the stand-in records what it was asked to decode.
const decoded = vi.hoisted(() => [] as { length: number; longSide: number | undefined; quality: number | undefined }[]);
vi.mock('../core/lib/imageScale', async (original) => {
  const real = await original<typeof import('../core/lib/imageScale')>();
  return {
    ...real,
    scaleImage: async (bytes: Uint8Array, _type?: string, longSide?: number, quality?: number) => {
      decoded.push({ length: bytes.length, longSide, quality });
      return 'data:image/jpeg;stand-in';
    },
  };
});

const settingsWith = (gear: Partial<GearEntry>[]) => ({ gear }) as unknown as Settings;

// ---- photo URLs and titles ----

describe('imageUrlsFromHtml', () => {
  const PAGE = 'https://studio.example/work/weddings/';
  it.each([
    {
      name: 'a size suffix and -scaled are one image; the 1024 px one wins wherever it stands',
      html: '<img src="/up/photo-scaled.jpg"><a href="/up/photo-1024x683.jpg">',
      want: ['https://studio.example/up/photo-1024x683.jpg'],
    },
    {
      name: 'a small size loses to an unknown size, which a later equal one does not replace',
      html: '<img src="a-300x200.jpg"><img src="a.jpg"><img src="a-large.jpg"><img src="b@2x.png">',
      want: ['https://studio.example/work/weddings/a.jpg', 'https://studio.example/work/weddings/b@2x.png'],
    },
    {
      name: 'srcset parts, first word each; over 2000 px ranks under 700 to 2000',
      html: '<img srcset="/p/c-640x427.jpg 640w, /p/c-2560x1707.jpg 2560w, /p/c-1200x800.jpg 1200w">',
      want: ['https://studio.example/p/c-1200x800.jpg'],
    },
    {
      name: 'lazy-load attributes and a width query',
      html: `<img data-lazy-src="/d.webp?w=400" data-srcset="/d.webp?w=1400 1400w" data-orig-file='/e.JPEG'>`,
      want: ['https://studio.example/d.webp?w=1400', 'https://studio.example/e.JPEG'],
    },
    {
      name: 'the WordPress image proxy gives way to the original',
      html: '<img src="https://i2.wp.com/studio.example/wp-content/uploads/f.jpg?resize=800,533&amp;ssl=1">',
      want: ['https://studio.example/wp-content/uploads/f.jpg'],
    },
    {
      name: 'escaped slashes and ampersands in scripts and attributes',
      html: '<script>{"full":"https:\\/\\/cdn.example\\/g\\/h.jpg?fit=1600&#038;x=1"}</script><div data-bg="\\u002Fi.png?a=1&#38;b=2&amp;c=3">',
      want: ['https://cdn.example/g/h.jpg?fit=1600&x=1', 'https://studio.example/i.png?a=1&b=2&c=3'],
    },
    {
      name: 'an absolute URL in a style, a meta tag and JSON; not a page that merely starts like one',
      html: '<div style="background:url(https://cdn.example/j.jpg)"></div><meta content="https://cdn.example/k.png"> "https://cdn.example/l.jpg.html"',
      want: ['https://cdn.example/j.jpg', 'https://cdn.example/k.png'],
    },
    {
      name: 'decoration, theme and plugin folders, data URLs, other types and schemes are left out',
      html: [
        '<img src="/img/Logo-White.png"><img src="/a/site-icon.jpg"><img src="/spacer.gif">',
        '<img src="/wp-content/themes/x/m.jpg"><img src="/wp-content/plugins/y/n.jpg">',
        '<img src="/emoji/o.png"><img src="data:image/jpeg;base64,AAAA"><img src="  ">',
        '<a href="ftp://studio.example/p.jpg"><a href="/q.jpg.zip"><img src="/loading-pixel.webp">',
        '<img src="/themes-and-more/ok.jpg">',
      ].join(''),
      want: ['https://studio.example/themes-and-more/ok.jpg'],
    },
  ])('$name', ({ html, want }) => {
    expect(imageUrlsFromHtml(html, PAGE)).toEqual(want);
  });

  it('keeps the order images first appear in', () => {
    const html = '<img src="/z.jpg"><img src="/y-800x600.jpg"><img srcset="/z-1200x900.jpg 1200w"><img src="/x.jpg">';
    expect(imageUrlsFromHtml(html, PAGE)).toEqual([
      'https://studio.example/z-1200x900.jpg',
      'https://studio.example/y-800x600.jpg',
      'https://studio.example/x.jpg',
    ]);
  });
});

describe('pageTitle', () => {
  it.each([
    { html: '<title>Weddings | Jo Lane Photography</title>', want: 'Weddings' },
    { html: '<title>\n  Brand   work — Jo Lane</title>', want: 'Brand work' },
    { html: '<title>Food ✰ Drink</title>', want: 'Food' },
    { html: '<title>Events: 2026 - Jo</title>', want: 'Events: 2026' },
    { html: '<title>Hi-Fi <b>Nights</b> &amp; Days</title>', want: 'Hi-Fi Nights Days' },
    { html: '<title> </title><h1 class="x">Head<br>shots</h1>', want: 'Head shots' },
    { html: '<h1>Portraits</h1><h1>Second</h1>', want: 'Portraits' },
    { html: '<p>No title</p>', want: 'fallback' },
  ])('$want', ({ html, want }) => {
    expect(pageTitle(html, 'fallback')).toBe(want);
  });
});

// ---- names ----

describe('names', () => {
  it.each([
    ['ILCE-7M3', 'Sony A7M3'],
    ['NIKON Z 6_2', 'Nikon Z 6II'],
    ['NIKON Z 7_3 ', 'Nikon Z 7III'],
    ['CANON  EOS R5', 'Canon EOS R5'],
    ['X-T4', 'X-T4'],
  ])('model %s is %s', (raw, want) => {
    expect(normalizeModel(raw)).toBe(want);
  });

  it.each([
    ['24-70.0 mm f/2.8', '24-70mm f/2.8', '24-70mm f2.8'],
    ['24-70mm F2.8 DG DN Art', '24-70mm F2.8 DG DN Art', '24-70mm f2.8'],
    ['FE 50.0 mm  F1.4 GM', 'FE 50mm F1.4 GM', '50mm f1.4'],
    ['70-200mm f/4.0', '70-200mm f/4.0', '70-200mm f4'],
    ['EF100mm f/2.8L Macro IS USM', 'EF100mm f/2.8L Macro IS USM', '100mm f2.8'],
    ['XF23mmF1.4 R', 'XF23mmF1.4 R', '23mm f1.4'],
    ['Helios 44-2', 'Helios 44-2', 'helios442'],
  ])('lens %s is cleaned to %s with key %s', (raw, clean, key) => {
    expect(cleanLens(raw)).toBe(clean);
    expect(lensKey(cleanLens(raw))).toBe(key);
  });

  it('keeps the name that says more, the existing one on a tie', () => {
    expect(betterName('24-70mm f/2.8', '24-70mm F2.8 DG DN Art')).toBe('24-70mm F2.8 DG DN Art');
    expect(betterName('24-70mm F2.8 DG DN Art', '24-70mm f/2.8')).toBe('24-70mm F2.8 DG DN Art');
    expect(betterName('Sigma 24-70.0mm', 'Sigma 24-70mm')).toBe('Sigma 24-70mm');
    expect(betterName('50mm f/1.8', '50mm f/1.4')).toBe('50mm f/1.8');
  });

  it.each([
    ['example.com/work', 'https://example.com/work'],
    ['  httpie.io/gallery ', 'https://httpie.io/gallery'],
    ['HTTP://example.com/', 'HTTP://example.com/'],
    ['https://example.com', 'https://example.com'],
  ])('link %s is fetched as %s', (link, want) => {
    expect(withHttpScheme(link)).toBe(want);
  });
});

// ---- gear in prompts and e-mails ----

describe('gearWords', () => {
  it('keeps brand first words and words with a digit of three characters or more', () => {
    const words = gearWords(
      settingsWith([
        { kind: 'body', name: 'Sony A7R IV' },
        { kind: 'body', name: 'sony A7 backup' },
        { kind: 'lens', name: 'Sigma 24-70mm F2.8 DG DN Art' },
        { kind: 'lighting', name: 'Two Godox AD200' },
        { kind: 'other', name: '   ' },
      ]),
    );
    expect(words).toEqual(['sony', 'a7r', 'sigma', '24-70mm', 'f2.8', 'ad200']);
  });
});

describe('gearForPrompt', () => {
  const CLOSE =
    'Use it to keep shot ideas and coverage to what this kit can really do (focal lengths, low light, lighting, aerials, a backup body). Never name gear, brands, models, lenses, focal lengths or apertures in anything written for a client or prospect.';

  it('lists the kit by kind and notes both missing kinds on one line', () => {
    const text = gearForPrompt(
      settingsWith([
        { kind: 'lens', name: ' 35mm f/1.4 ' },
        { kind: 'body', name: 'Sony A7M3' },
        { kind: 'lens', name: '85mm f/1.8' },
        { kind: 'support', name: 'DJI RS3' },
        { kind: 'body', name: '' },
      ]),
    );
    expect(text).toBe(
      [
        "SENDER'S KIT (private, for planning only):",
        '- Camera body: Sony A7M3',
        '- Lens: 35mm f/1.4; 85mm f/1.8',
        '- Gimbal, tripod or rig: DJI RS3',
        '- no lighting kit listed, so plan for available light; no drone',
        CLOSE,
      ].join('\n'),
    );
  });

  it.each([
    { has: 'lighting', note: '- no drone' },
    { has: 'drone', note: '- no lighting kit listed, so plan for available light' },
  ])('with $has listed only the other note is made', ({ has, note }) => {
    const lines = gearForPrompt(settingsWith([{ kind: has as GearEntry['kind'], name: 'Kit' }])).split('\n');
    expect(lines.slice(-2)).toEqual([note, CLOSE]);
  });

  it('has no note line with both, and nothing at all without named gear', () => {
    const both = gearForPrompt(settingsWith([{ kind: 'drone', name: 'DJI Mini 4' }, { kind: 'lighting', name: 'Profoto A10' }]));
    expect(both.split('\n')).toEqual(["SENDER'S KIT (private, for planning only):", '- Lighting: Profoto A10', '- Drone: DJI Mini 4', CLOSE]);
    expect(gearForPrompt(settingsWith([{ kind: 'body', name: ' ' }]))).toBe('');
    expect(gearForPrompt({ gear: 'broken' } as unknown as Settings)).toBe('');
  });

  it('kinds run in this order, starting with bodies', () => {
    expect(GEAR_KINDS.map((k) => k.id)).toEqual(['body', 'lens', 'lighting', 'drone', 'support', 'other']);
  });
});

describe('cameraSummary', () => {
  const photo = (portrait: boolean, exif: Exif) => ({ portrait, exif });
  it('counts verticals and sums up the camera data', () => {
    const photos = [
      photo(true, { model: 'ILCE-7M3', lens: '35.0 mm f/1.4', focal: 35.2, fNumber: 1.4, iso: 100 }),
      photo(false, { model: 'ILCE-7M3', focal: 85, fNumber: 2.8, iso: 3200 }),
      photo(true, { focal: 34.8, fNumber: 2, iso: 800 }),
      photo(false, {}),
    ];
    expect(cameraSummary(photos)).toBe(
      '2 of 4 photos are vertical. Camera data on 3 photos. Focal lengths: 35mm (2), 85mm (1). ' +
        'Apertures: f/1.4 to f/2.8, middle f/2. ISO: middle 800, highest 3200. Cameras: Sony A7M3 (2). Lenses: 35mm f/1.4 (1).',
    );
    expect(cameraSummary([photo(false, { model: 'X100V' })])).toBe('0 of 1 photos are vertical.');
  });
});

// ---- EXIF ----

const FULL = {
  model: 'ILCE-7M3',
  lens: 'FE 24-70mm F2.8 GM',
  focal: [700, 10] as [number, number],
  fNumber: [28, 10] as [number, number],
  iso: 640,
};
const WANT = { model: 'ILCE-7M3', lens: 'FE 24-70mm F2.8 GM', focal: 70, fNumber: 2.8, iso: 640 };

// A small seeded generator, so a failing case can be run again.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('readExif', () => {
  it.each(['II', 'MM'] as const)('reads every field in %s byte order', (order) => {
    expect(readExif(jpegWithExif({ ...FULL, order, app0: true }))).toEqual(WANT);
    expect(readExif(jpegWithExif({ ...FULL, order, iso: 102400, isoLong: true })).iso).toBe(102400);
  });

  it('leaves out what is missing, blank or divided by zero', () => {
    expect(readExif(jpegWithExif({ model: ' Z 6_2\0\0 ', focal: [50, 0], fNumber: [18, 10], lens: '   ' }))).toEqual({
      model: 'Z 6_2',
      fNumber: 1.8,
    });
    expect(readExif(jpegWithExif({ order: 'MM' }))).toEqual({});
  });

  it.each([
    { name: 'no JPEG', bytes: [0x89, 0x50, 0x4e, 0x47, 0, 0] },
    { name: 'only the start marker', bytes: [0xff, 0xd8, 0xff] },
    { name: 'a segment length of zero', bytes: [0xff, 0xd8, 0xff, 0xe0, 0, 0, 0xff, 0xe0, 0, 0] },
    { name: 'an APP1 that is not EXIF', bytes: [0xff, 0xd8, 0xff, 0xe1, 0, 8, 0x68, 0x74, 0x74, 0x70, 0, 0] },
  ])('gives nothing for $name', ({ bytes }) => {
    expect(readExif(new Uint8Array(bytes))).toEqual({});
  });

  it.each(['II', 'MM'] as const)('on every cut of an %s file gives only fields that are right', (order) => {
    const file = jpegWithExif({ ...FULL, order });
    for (let n = 0; n <= file.length; n++) {
      const got = readExif(file.subarray(0, n)) as Record<string, unknown>;
      for (const [field, value] of Object.entries(got)) expect(value, `${field} at ${n} bytes`).toEqual(WANT[field as keyof typeof WANT]);
    }
    // A cut after the EXIF block loses nothing.
    expect(readExif(file.subarray(0, file.length - 20))).toEqual(WANT);
  });

  it('never throws on random bytes or damaged files', () => {
    const next = random(18);
    const files = [jpegWithExif({ ...FULL, order: 'II' }), jpegWithExif({ ...FULL, order: 'MM' })];
    for (let i = 0; i < 3000; i++) {
      let bytes: Uint8Array;
      if (i % 3 === 0) {
        bytes = Uint8Array.from({ length: Math.floor(next() * 300) }, () => Math.floor(next() * 256));
        bytes.set([0xff, 0xd8, 0xff, 0xe1, 0, 0x40, 0x45, 0x78, 0x69, 0x66].slice(0, bytes.length));
      } else {
        bytes = Uint8Array.from(files[i % 2] as Uint8Array);
        for (let k = 0; k < 1 + Math.floor(next() * 4); k++) bytes[Math.floor(next() * 140)] = Math.floor(next() * 256);
      }
      const got = readExif(bytes);
      expect(typeof got).toBe('object');
    }
  });
});

// ---- downloads on loopback servers ----

interface PhotoServer {
  url: string;
  port: number;
  hits: Map<string, number>;
  ranges: string[];
  // Bytes handed to the socket per path, and whether the whole answer went out.
  sent: Map<string, { bytes: number; whole: boolean }>;
  close(): Promise<void>;
}

// Serves fixed files; honours "Range: bytes=a-b" only when asked to. Bodies go out in 16 KiB
// pieces as the client reads, so a client that stops early leaves the answer unfinished.
async function startPhotoServer(files: () => Record<string, Uint8Array | string>, { range }: { range: boolean }): Promise<PhotoServer> {
  const hits = new Map<string, number>();
  const ranges: string[] = [];
  const sent = new Map<string, { bytes: number; whole: boolean }>();
  const handle = (req: IncomingMessage, res: ServerResponse) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    if (req.headers.range) ranges.push(`${path} ${req.headers.range}`);
    res.on('error', () => {});
    const file = files()[path];
    if (file === undefined) {
      res.writeHead(404, { 'content-type': 'text/html' }).end('<title>Not found</title>');
      return;
    }
    if (typeof file === 'string') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(file);
      return;
    }
    let body = file;
    let status = 200;
    const asked = range ? /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '') : null;
    if (asked) {
      body = file.subarray(Number(asked[1]), Number(asked[2]) + 1);
      status = 206;
    }
    res.writeHead(status, { 'content-type': 'image/jpeg', 'content-length': body.length });
    const record = { bytes: 0, whole: false };
    sent.set(path, record);
    let at = 0;
    const more = () => {
      while (at < body.length) {
        const piece = body.subarray(at, at + 16384);
        at += piece.length;
        record.bytes = at;
        if (!res.write(piece)) {
          res.once('drain', more);
          return;
        }
      }
      res.end(() => {
        record.whole = true;
      });
    };
    more();
  };
  const server = createServer(handle);
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const port = (server.address() as AddressInfo).port;
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    hits,
    ranges,
    sent,
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(() => done()));
    },
  };
}

// Larger than the loopback socket's buffers, so an early stop shows on the server.
const BIG = 24_000_000;
let own: PhotoServer; // his gallery's host: not on the reachable list, but his own
let ranged: PhotoServer;
let ignoring: PhotoServer;
let elsewhere: PhotoServer; // a loopback host that pages name, not his: refused

const galleryHtml = () => `<!DOCTYPE html><title>Weddings | Jo</title>
  <img src="/g1.jpg"><img src="/g2-1600x1067.jpg"><img src="/missing.jpg"><img src="/plain.jpg">
  <img src="${ranged.url}/r1.jpg"><img src="${ranged.url}/r2.jpg">
  <img src="${ignoring.url}/n1.jpg"><img src="${ignoring.url}/n2.jpg">
  <img src="${elsewhere.url}/x1.jpg"><img src="/wp-content/plugins/slider/s1.jpg">`;

beforeAll(async () => {
  [own, ranged, ignoring, elsewhere] = await Promise.all([
    startPhotoServer(
      () => ({
        '/gallery/': galleryHtml(),
        '/g1.jpg': jpegWithExif({ order: 'II', model: 'ILCE-7M3', lens: '24-70.0 mm f/2.8', size: 40_000 }),
        '/g2-1600x1067.jpg': jpegWithExif({ order: 'MM', model: 'ILCE-7M3', lens: '24-70mm F2.8 DG DN Art', size: 40_000 }),
        '/plain.jpg': jpegWithExif({ size: 30_000 }),
        '/small.jpg': jpegWithExif({ size: 14_999 }),
        '/huge-header.jpg': jpegWithExif({ width: 12_000, height: 9_000, size: 40_000 }),
        '/narrow.jpg': jpegWithExif({ width: 2000, height: 299, size: 40_000 }),
        '/portrait.jpg': jpegWithExif({ model: 'X-T5', width: 1000, height: 1500, size: 40_000 }),
      }),
      { range: true },
    ),
    startPhotoServer(
      () => ({
        '/r1.jpg': jpegWithExif({ order: 'MM', model: 'NIKON Z 6_2', lens: 'NIKKOR Z 50mm f/1.8 S', size: 500_000 }),
        '/r2.jpg': jpegWithExif({ order: 'II', model: 'ILCE-7M3', lens: '----', size: 20_000 }),
      }),
      { range: true },
    ),
    startPhotoServer(
      () => ({
        '/n1.jpg': jpegWithExif({ order: 'II', model: 'ILCE-7M3', lens: '24-70mm F2.8 DG DN Art', size: 120_000 }),
        '/n2.jpg': jpegWithExif({ order: 'II', model: 'NIKON Z 6_2', size: BIG }),
      }),
      { range: false },
    ),
    startPhotoServer(() => ({ '/x1.jpg': jpegWithExif({ model: 'LEICA M11', size: 20_000 }) }), { range: true }),
  ]);
});
afterAll(() => Promise.all([own, ranged, ignoring, elsewhere].map((s) => s.close())));

const stub = usePage(() => ({ reachable: [`127.0.0.1:${ranged.port}`, `127.0.0.1:${ignoring.port}`] }));

beforeEach(() => {
  for (const s of [own, ranged, ignoring, elsewhere]) {
    s.hits.clear();
    s.ranges.length = 0;
    s.sent.clear();
  }
  decoded.length = 0;
});

describe('gearFromPhotos', () => {
  it('counts bodies and lenses from the start of each photo and adds the new ones after his own', async () => {
    await stub.page.settings.saveSettings({
      styleUrls: [` ${own.url}/gallery/ `, `${own.url}/gone/`, ''],
      gear: [
        { id: 'light001', kind: 'lighting', name: 'Godox AD200', source: 'you' },
        { id: 'body0001', kind: 'body', name: 'Sony A7M3', source: 'photos', shots: 1 },
      ],
    });
    const { gearFromPhotos } = await import('./gear');
    const progress: [number, number][] = [];
    const result = await gearFromPhotos((done, total) => progress.push([done, total]));

    expect(result).toEqual({ added: ['Nikon Z 6II', '24-70mm F2.8 DG DN Art', 'NIKKOR Z 50mm f/1.8 S'], photos: 6 });
    const { gear } = await stub.page.settings.loadSettings();
    expect(gear).toEqual([
      { id: 'light001', kind: 'lighting', name: 'Godox AD200', source: 'you' },
      { id: 'body0001', kind: 'body', name: 'Sony A7M3', source: 'photos', shots: 4 },
      { id: expect.stringMatching(/^[a-z0-9]{8}$/), kind: 'body', name: 'Nikon Z 6II', source: 'photos', shots: 2 },
      { id: expect.stringMatching(/^[a-z0-9]{8}$/), kind: 'lens', name: '24-70mm F2.8 DG DN Art', source: 'photos', shots: 3 },
      { id: expect.stringMatching(/^[a-z0-9]{8}$/), kind: 'lens', name: 'NIKKOR Z 50mm f/1.8 S', source: 'photos', shots: 1 },
    ]);
    // Nine photos: the plugin's image is no photo; the 404 and the refused one count as read.
    expect(progress).toHaveLength(9);
    expect(progress.at(-1)).toEqual([9, 9]);
    expect(own.hits.get('/missing.jpg')).toBe(1);
    expect(own.hits.has('/wp-content/plugins/slider/s1.jpg')).toBe(false);
    // Found in a page but on a private address that isn't his: never reached.
    expect(elsewhere.hits.size).toBe(0);
    // Every photo asked for its first 196,608 bytes; a server that honours it sends no more.
    expect(ranged.ranges).toEqual(expect.arrayContaining(['/r1.jpg bytes=0-196607', '/r2.jpg bytes=0-196607']));
    expect(ranged.sent.get('/r1.jpg')).toEqual({ bytes: 196_608, whole: true });
    // One that ignores it is cut off at the same point: the large photo's start is still read.
    expect(ignoring.ranges).toEqual(expect.arrayContaining(['/n1.jpg bytes=0-196607', '/n2.jpg bytes=0-196607']));
    expect(ignoring.sent.get('/n1.jpg')?.whole).toBe(true);
    await vi.waitFor(() => expect(ignoring.sent.get('/n2.jpg')?.whole).toBe(false));
    expect(ignoring.sent.get('/n2.jpg')?.bytes).toBeLessThan(BIG);
  });

  it('needs a gallery link and saves nothing without one', async () => {
    await stub.page.settings.saveSettings({ styleUrls: ['  '], gear: [{ id: 'a', kind: 'body', name: 'X', source: 'you' }] });
    const { gearFromPhotos } = await import('./gear');
    await expect(gearFromPhotos()).rejects.toThrow('Add a gallery link first, so there are photos to read.');
    expect((await stub.page.settings.loadSettings()).gear).toHaveLength(1);
  });
});

describe('photoThumb', () => {
  async function thumb(path: string) {
    await stub.page.settings.saveSettings({ styleUrls: [`${own.url}/gallery/`] });
    const { photoThumb } = await import('./gear');
    return photoThumb(`${own.url}${path}`);
  }

  it.each([
    { name: 'a photo that is not there', path: '/missing.jpg' },
    { name: 'a file under 15,000 bytes', path: '/small.jpg' },
    { name: 'over 100 megapixels by its header', path: '/huge-header.jpg' },
    { name: 'a short side under 300 px', path: '/narrow.jpg' },
  ])('gives null without decoding for $name', async ({ path }) => {
    expect(await thumb(path)).toBeNull();
    expect(decoded).toEqual([]);
  });

  it('scales a good photo to 768 px at quality 0.82 and says how it stands', async () => {
    expect(await thumb('/portrait.jpg')).toEqual({ dataUrl: 'data:image/jpeg;stand-in', portrait: true, exif: { model: 'X-T5' } });
    expect(decoded).toEqual([{ length: 40_000, longSide: 768, quality: 0.82 }]);
  });

  it('reaches a private address only on his own gallery hosts', async () => {
    const { photoThumb } = await import('./gear');
    expect(await photoThumb(`${own.url}/portrait.jpg`)).toBeNull();
    expect(own.hits.size).toBe(0);
  });
});
