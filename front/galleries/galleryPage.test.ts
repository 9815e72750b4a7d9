// The gallery page as a browser runs it: the built HTML in a JSDOM with its scripts, fetch and
// storage stubbed; and the closed page that replaces it.

import { createRequire } from 'node:module';
import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../core/settings/settings';
import { type Gallery, type GalleryPhoto, type LockState, cleanFolderName, shortHash } from './galleries';
import { CLOSED_TEXT, PRINT_LOCKED_TEXT, closedGalleryPage, formatZipSize, galleryHtml } from './galleryPage';

type PageWindow = Window & typeof globalThis;
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (
    html: string,
    options?: { url?: string; runScripts?: 'dangerously'; beforeParse?(window: PageWindow): void },
  ) => { window: PageWindow };
};

const settings = (patch: Partial<Settings> = {}) =>
  ({ ...DEFAULTS, businessName: 'Harbor Light', fromEmail: 'anna@harborlight.test', ...patch }) as Settings;

const SLUG = 'k7m2n9p3q4r5s6t8';
const PROJECT = 'https://mysite.com/clients/abcdefghijkmnpqrstuv/';
const OPEN: LockState = { locked: false, dueCents: 0 };
const ZIP = JSON.stringify({ sig: 'z1', bytes: 12_345_678, v: 'lq2x9' });
// The gallery's file key: in the names of its full-size files and zip.
const KEY = 'w3x4y5z6a7b8c9d2';

const gallery = (patch: Partial<Gallery> = {}): Gallery => ({
  id: 'g1',
  projectId: 'p1',
  slug: SLUG,
  title: 'Wedding',
  status: 'published',
  downloads: 'full',
  message: '',
  expiresAt: null,
  url: '',
  sourceFolder: '/home/anna/Pictures/VISTREL/Ann/Wedding',
  createdAt: '2027-05-01T10:00:00.000Z',
  publishedAt: null,
  lock: 'auto',
  variant: 'clean:lq2x3:p1600t1200f',
  zip: ZIP,
  home: '',
  fileKey: KEY,
  ...patch,
});

const photo = (n: number, patch: Partial<GalleryPhoto> = {}): GalleryPhoto => ({
  id: `ph${n}`,
  galleryId: 'g1',
  fileName: `IMG_${n}.CR2`,
  localPath: `/home/anna/IMG_${n}.CR2`,
  width: 1600,
  height: 1067,
  uploaded: true,
  favorites: 0,
  sort: n,
  srcSig: `2400000${n}:1780000000${n}`,
  ...patch,
});

const photos = (count: number, patch: Partial<GalleryPhoto> = {}) => Array.from({ length: count }, (_, i) => photo(i + 1, patch));
const sig = (p: GalleryPhoto) => shortHash(p.srcSig).slice(0, 6);

interface Posted {
  s: string;
  k: string;
  d: Record<string, unknown>;
  website: string;
}

interface Visit {
  now?: number;
  width?: number;
  height?: number;
  local?: Record<string, string>;
  session?: Record<string, string>;
  // Storage that throws on every access, as in a locked-down browser.
  noStorage?: boolean;
  post?: 'ok' | 'reject' | 'throw';
  // The browser's own modal dialog (jsdom has none).
  nativeDialog?: boolean;
}

const opened: { window: PageWindow }[] = [];
afterEach(async () => {
  await new Promise((r) => setTimeout(r, 0));
  for (const dom of opened.splice(0)) dom.window.close();
});

function visit(html: string, v: Visit = {}) {
  const posts: Posted[] = [];
  const dom = new JSDOM(html, {
    url: `https://mysite.com/clients/abcdefghijkmnpqrstuv/g-${SLUG}/`,
    runScripts: 'dangerously',
    beforeParse(window) {
      if (v.now !== undefined) window.Date.now = () => v.now!;
      Object.defineProperty(window, 'innerWidth', { value: v.width ?? 1280, configurable: true, writable: true });
      Object.defineProperty(window, 'innerHeight', { value: v.height ?? 800, configurable: true, writable: true });
      window.localStorage.clear();
      window.sessionStorage.clear();
      for (const [k, val] of Object.entries(v.local ?? {})) window.localStorage.setItem(k, val);
      for (const [k, val] of Object.entries(v.session ?? {})) window.sessionStorage.setItem(k, val);
      if (v.noStorage) {
        const denied = () => {
          throw new window.DOMException('The operation is insecure.', 'SecurityError');
        };
        Object.defineProperty(window, 'localStorage', { get: denied, configurable: true });
        Object.defineProperty(window, 'sessionStorage', { get: denied, configurable: true });
      }
      if (v.nativeDialog) {
        const proto = window.HTMLDialogElement.prototype as HTMLDialogElement;
        proto.showModal = function (this: HTMLDialogElement) {
          this.setAttribute('open', '');
        };
        proto.close = function (this: HTMLDialogElement) {
          this.removeAttribute('open');
          this.dispatchEvent(new window.Event('close'));
        };
      }
      Object.assign(window, {
        fetch: (address: string, init?: { method?: string; body?: string }) => {
          expect(address).toBe('../../_studio/c.php');
          expect(init?.method).toBe('POST');
          posts.push(JSON.parse(init?.body ?? '{}') as Posted);
          if (v.post === 'throw') throw new TypeError('fetch is off');
          if (v.post === 'reject') return Promise.reject(new TypeError('Failed to fetch'));
          return Promise.resolve({ ok: true, status: 200 });
        },
      });
    },
  });
  opened.push(dom);
  const { window } = dom;
  const doc = window.document;
  const el = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T;
  const figures = () => [...doc.querySelectorAll<HTMLElement>('#grid figure')];
  const figure = (id: string) => {
    const i = data(html).photos.findIndex((p) => p.id === id);
    return figures().find((f) => f.getAttribute('data-i') === String(i)) ?? null;
  };
  const heartOf = (id: string) => figure(id)?.querySelector<HTMLButtonElement>('.heart') ?? null;
  const key = (name: string, extra: KeyboardEventInit = {}) => {
    const e = new window.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...extra });
    doc.body.dispatchEvent(e);
    return e;
  };
  const lightbox = () => ({
    open: el('lb').hasAttribute('open'),
    src: el<HTMLImageElement>('lbimg').getAttribute('src'),
    fav: el('lbfav').textContent,
  });
  return { window, doc, el, figures, figure, heartOf, key, lightbox, posts };
}

async function until(ok: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(ok()).toBe(true);
}

// The inline data as the browser evaluates it.
function data(html: string): { slug: string; inbox: string; dl: string; exp: string | null; v: string; photos: { id: string; w: number; h: number; n: string; s: string }[] } {
  const text = new JSDOM(html).window.document.getElementById('gd')?.textContent ?? '';
  return JSON.parse(text).D;
}

// The document as parsed, without running its scripts.
const parsed = (html: string) => new JSDOM(html).window.document;
const texts = (doc: Document, selector: string) => [...doc.querySelectorAll(selector)].map((n) => n.textContent ?? '');

describe('formatZipSize', () => {
  it.each([
    [0, '1 MB'],
    [400_000, '1 MB'],
    [1_500_000, '2 MB'],
    [12_345_678, '12 MB'],
    [999_400_000, '999 MB'],
    // Rounds to 1000 MB: read as gigabytes instead.
    [999_600_000, '1.0 GB'],
    [1_000_000_000, '1.0 GB'],
    [2_345_000_000, '2.3 GB'],
    [Number.NaN, '1 MB'],
    [-5, '1 MB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatZipSize(bytes)).toBe(text);
  });
});

describe('the built page', () => {
  const HOSTILE = `</script><script>alert(1)</script> "Anna" & 'Ben'\u2028next`;

  it('keeps hostile titles and file names as text, and the inline data round-trips', () => {
    const file = `a</script>"b'\u2028<!--c.NEF`;
    const html = galleryHtml(
      settings(),
      gallery({ title: HOSTILE, message: '**Thanks** <b>all</b>' }),
      [photo(1, { fileName: file }), photo(2)],
      PROJECT,
      OPEN,
    );
    const doc = parsed(html);
    // The data element and the page script: nothing in the names ended either early.
    expect([...doc.querySelectorAll('script')].map((e) => e.getAttribute('type'))).toEqual(['application/json', null]);
    expect(doc.querySelector('h1')?.textContent).toBe(HOSTILE);
    expect(doc.title.startsWith(HOSTILE)).toBe(true);
    expect(doc.querySelector('.msg')?.innerHTML).toBe('<p><strong>Thanks</strong> &lt;b&gt;all&lt;/b&gt;</p>');
    const zipLink = [...doc.querySelectorAll('a')].find((a) => a.textContent === 'Download all');
    expect(zipLink?.getAttribute('download')).toBe(`${cleanFolderName(HOSTILE)}.zip`);

    const d = data(html);
    expect(d.photos.map((p) => p.n)).toEqual([`a</script>"b'\u2028<!--c.jpg`, 'IMG_2.jpg']);
    expect(d).toMatchObject({ slug: SLUG, inbox: '../../_studio/c.php', dl: 'full', exp: null, v: 'lq2x3' });

    // The page still runs: the lightbox offers the photo under its own name.
    const page = visit(html);
    page.figure('ph1')!.querySelector<HTMLElement>('.ar')!.click();
    expect(page.el('lbdl').getAttribute('download')).toBe(`a</script>"b'\u2028<!--c.jpg`);
  });

  it('carries only uploaded photos, in gallery order, with sizes, download names and cache keys', () => {
    const list = [
      photo(3, { sort: 2, fileName: 'final.v2.tif' }),
      photo(1, { sort: 0, width: null, height: null, fileName: '.hidden' }),
      photo(2, { sort: 1, uploaded: false }),
      photo(4, { sort: 3, width: 1067, height: 1600, fileName: 'noext' }),
    ];
    const d = data(galleryHtml(settings(), gallery({ variant: 'proof:m9z:abc', expiresAt: '2027-09-01T00:00:00.000Z' }), list, PROJECT, OPEN));
    expect(d.photos).toEqual([
      { id: 'ph1', w: 3, h: 2, n: '.hidden.jpg', s: sig(list[1]!) },
      { id: 'ph3', w: 1600, h: 1067, n: 'final.v2.jpg', s: sig(list[0]!) },
      { id: 'ph4', w: 1067, h: 1600, n: 'noext.jpg', s: sig(list[3]!) },
    ]);
    expect(d.v).toBe('m9z');
    expect(d.exp).toBe('2027-09-01T00:00:00.000Z');
    // A re-edited file gets a new address.
    expect(sig(photo(1, { srcSig: '24000001:17800000002' }))).not.toBe(sig(photo(1)));
  });

  const cases: {
    name: string;
    patch: Partial<Gallery>;
    lock: LockState;
    dl: string;
    zip: string | null;
    hint: boolean;
    proof: string | null;
  }[] = [
    { name: 'clean, full, zip made', patch: {}, lock: OPEN, dl: 'full', zip: `photos-${KEY}.zip?v=lq2x9`, hint: true, proof: null },
    { name: 'clean, full, zip not yet made', patch: { zip: '' }, lock: OPEN, dl: 'full', zip: null, hint: true, proof: null },
    // Switched to full, the full-size files not yet sent: the link offers the large copy on the site.
    { name: 'clean, full, copies without full-size files', patch: { variant: 'clean:lq2x3:p1600t1200' }, lock: OPEN, dl: 'web', zip: `photos-${KEY}.zip?v=lq2x9`, hint: true, proof: null },
    // Sent before the names carried a key: its files have guessable names, offered by no page.
    { name: 'clean, full, no file key', patch: { fileKey: '' }, lock: OPEN, dl: 'web', zip: null, hint: true, proof: null },
    { name: 'clean, full, past its closing date', patch: { expiresAt: '2020-01-01T00:00:00.000Z' }, lock: OPEN, dl: 'web', zip: null, hint: true, proof: null },
    { name: 'clean, web, old zip record', patch: { downloads: 'web' }, lock: OPEN, dl: 'web', zip: null, hint: true, proof: null },
    { name: 'clean, no downloads', patch: { downloads: 'none' }, lock: OPEN, dl: 'none', zip: null, hint: false, proof: null },
    { name: 'unknown downloads value', patch: { downloads: 'all' }, lock: OPEN, dl: 'none', zip: null, hint: false, proof: null },
    {
      name: 'locked by hand, nothing due',
      patch: { lock: 'locked' },
      lock: { locked: true, dueCents: 0 },
      dl: 'none',
      zip: null,
      hint: false,
      proof: 'These are watermarked proofs. Heart your favorites now. The full-size photos, without watermarks, unlock here as soon as the balance is paid.',
    },
    {
      name: 'locked with a balance due',
      patch: {},
      lock: { locked: true, dueCents: 125_050 },
      dl: 'none',
      zip: null,
      hint: false,
      proof:
        'These are watermarked proofs. Heart your favorites now. The full-size photos, without watermarks, unlock here as soon as the balance of $1,250.50 is paid.',
    },
  ];

  it.each(cases)('$name', ({ patch, lock, dl, zip, hint, proof }) => {
    const html = galleryHtml(settings(), gallery(patch), photos(3), PROJECT, lock);
    const doc = parsed(html);
    expect(data(html).dl).toBe(dl);
    // The data names the full-size files (through the key) only where the page offers them.
    const json = doc.getElementById('gd')!.textContent!;
    expect(json.includes(KEY)).toBe(dl === 'full');
    expect(json).not.toMatch(/zip|f-/);
    const links = [...doc.querySelectorAll('a')];
    const all = links.find((a) => a.textContent === 'Download all');
    expect(all?.getAttribute('href') ?? null).toBe(zip);
    if (zip) {
      expect(all?.getAttribute('download')).toBe('Wedding.zip');
      expect(texts(doc, '.note p')).toContain(
        'Your photos are ready. All 3 at full resolution in one zip (12 MB). You can also open any photo to download just that one.',
      );
    }
    expect(texts(doc, '.tools span')[0]).toBe(`3 photos · tap ♡ to mark favorites${hint ? ' · open a photo to download it' : ''}`);
    const pay = links.find((a) => a.textContent === 'Pay the balance');
    if (proof) {
      expect(texts(doc, '.note p')).toEqual([proof]);
      expect(pay?.getAttribute('href')).toBe(PROJECT);
      expect(doc.querySelector('.printonly')?.textContent).toBe(PRINT_LOCKED_TEXT);
      expect(doc.querySelector('style:last-of-type')?.textContent).toContain('@media print');
    } else {
      expect(pay).toBeUndefined();
      expect(doc.querySelector('.printonly')).toBeNull();
    }
    expect(links.find((a) => a.textContent === 'Project page')?.getAttribute('href')).toBe(PROJECT);
    for (const id of ['grid', 'lb', 'lbimg', 'lbp', 'lbfav', 'lbdl', 'lbn', 'lbx']) expect(doc.getElementById(id)).not.toBeNull();
  });

  it('leaves out links to an address that is not http(s)', () => {
    const doc = parsed(galleryHtml(settings(), gallery(), photos(1), 'javascript:alert(1)', { locked: true, dueCents: 500 }));
    expect([...doc.querySelectorAll('a')].map((a) => a.getAttribute('href'))).not.toContain('javascript:alert(1)');
    expect(texts(doc, 'a')).not.toContain('Pay the balance');
  });
});

describe('the page in a browser', () => {
  describe('figures and the lightbox download', () => {
    it.each([
      // No stored size: laid out 3 : 2, the large copy offered at width 3.
      [{ width: null, height: null }, 1200, 3, 66.667],
      [{ width: 1067, height: 1600 }, 800, 1067, 149.953],
      [{ width: 1600, height: 1067 }, 1200, 1600, 66.688],
    ])('%o: thumbnail %dw, large %dw, spacer %d per cent', (size, tw, lw, ratio) => {
      const p = photo(1, size);
      const page = visit(galleryHtml(settings(), gallery(), [p], PROJECT, OPEN));
      const img = page.figures()[0]!.querySelector('img')!;
      const v = `?v=lq2x3${sig(p)}`;
      expect(img.getAttribute('srcset')).toBe(`t-ph1.jpg${v} ${tw}w, l-ph1.jpg${v} ${lw}w`);
      expect(img.getAttribute('src')).toBe(`t-ph1.jpg${v}`);
      expect(img.getAttribute('sizes')).toBe('(max-width:767px) 100vw, (max-width:1024px) 50vw, 25vw');
      expect([img.getAttribute('loading'), img.getAttribute('decoding'), img.getAttribute('alt')]).toEqual(['lazy', 'async', '']);
      const spacer = page.figures()[0]!.querySelector<HTMLElement>('.ar')!;
      expect(Number.parseFloat(spacer.style.paddingTop)).toBeCloseTo(ratio, 2);
    });

    it.each([
      ['full', OPEN, `f-ph2-${KEY}.jpg`],
      ['web', OPEN, 'l-ph2.jpg'],
      ['none', OPEN, null],
      ['full', { locked: true, dueCents: 100 }, null],
    ] as const)('downloads %s, %o: the link goes to %s', (downloads, lock, file) => {
      const list = photos(2);
      const page = visit(galleryHtml(settings(), gallery({ downloads }), list, PROJECT, lock));
      page.figure('ph2')!.querySelector<HTMLElement>('.ar')!.click();
      const link = page.el<HTMLAnchorElement>('lbdl');
      expect(link.hidden).toBe(file === null);
      if (file) {
        expect(link.getAttribute('href')).toBe(`${file}?v=lq2x3${sig(list[1]!)}`);
        expect(link.getAttribute('download')).toBe('IMG_2.jpg');
      }
      expect(page.lightbox().src).toBe(`l-ph2.jpg?v=lq2x3${sig(list[1]!)}`);
    });
  });

  it('hearts a photo and takes it back: storage, count, button and two "fav" posts', () => {
    const page = visit(galleryHtml(settings(), gallery(), photos(3), PROJECT, OPEN));
    expect(page.posts).toEqual([{ s: SLUG, k: 'view', d: { t: 'gallery' }, website: '' }]);
    expect(page.el('favonly').hidden).toBe(true);
    expect(page.el('favn').textContent).toBe('');

    page.heartOf('ph2')!.click();
    expect(page.heartOf('ph2')!.textContent).toBe('♥');
    expect(page.heartOf('ph2')!.getAttribute('aria-pressed')).toBe('true');
    expect(page.el('favn').textContent).toBe('1 favorite');
    expect(page.el('favonly').hidden).toBe(false);
    expect(JSON.parse(page.window.localStorage.getItem(`f${SLUG}`)!)).toEqual({ ph2: true });
    expect(page.lightbox().open).toBe(false);

    page.heartOf('ph1')!.click();
    expect(page.el('favn').textContent).toBe('2 favorites');
    page.heartOf('ph1')!.click();
    page.heartOf('ph2')!.click();
    expect(page.heartOf('ph2')!.textContent).toBe('♡');
    expect(page.el('favn').textContent).toBe('');
    expect(page.el('favonly').hidden).toBe(true);
    // Each heart names the visitor, so the count can take back only a heart this browser gave.
    const visitor = JSON.parse(page.window.localStorage.getItem(`u${SLUG}`)!) as string;
    expect(visitor).toMatch(/^[a-z0-9]{16}$/);
    expect(page.posts.slice(1).map((p) => [p.k, p.d])).toEqual([
      ['fav', { id: 'ph2', on: true, u: visitor }],
      ['fav', { id: 'ph1', on: true, u: visitor }],
      ['fav', { id: 'ph1', on: false, u: visitor }],
      ['fav', { id: 'ph2', on: false, u: visitor }],
    ]);
  });

  it('keeps the visitor id across visits, and makes one for the visit without storage', () => {
    const again = visit(galleryHtml(settings(), gallery(), photos(3), PROJECT, OPEN), {
      local: { [`u${SLUG}`]: JSON.stringify('k3v9a0b1c2d3e4f5') },
    });
    again.heartOf('ph1')!.click();
    expect(again.posts.at(-1)?.d).toEqual({ id: 'ph1', on: true, u: 'k3v9a0b1c2d3e4f5' });

    const bare = visit(galleryHtml(settings(), gallery(), photos(3), PROJECT, OPEN), { noStorage: true });
    bare.heartOf('ph1')!.click();
    bare.heartOf('ph1')!.click();
    const [on, off] = bare.posts.filter((p) => p.k === 'fav').map((p) => (p.d as { u: string }).u);
    expect(on).toMatch(/^[a-z0-9]{16}$/);
    expect(off).toBe(on);
  });

  it('reads saved favourites, counting only photos still in the gallery', () => {
    const page = visit(galleryHtml(settings(), gallery(), photos(3), PROJECT, OPEN), {
      local: { [`f${SLUG}`]: JSON.stringify({ ph1: true, ph2: false, gone: true }) },
    });
    expect(page.figures().map((f) => f.querySelector('.heart')!.textContent)).toEqual(['♥', '♡', '♡']);
    expect(page.el('favn').textContent).toBe('1 favorite');
  });

  it('Show favorites shows the hearted photos only, and Show all brings the rest back', () => {
    const page = visit(galleryHtml(settings(), gallery(), photos(4), PROJECT, OPEN), {
      local: { [`f${SLUG}`]: JSON.stringify({ ph2: true, ph4: true }) },
    });
    const shown = () => page.figures().map((f) => Number(f.getAttribute('data-i'))).sort();
    page.el('favonly').click();
    expect(page.el('favonly').textContent).toBe('Show all');
    expect(shown()).toEqual([1, 3]);
    // Un-hearting both keeps the way back.
    page.heartOf('ph2')!.click();
    page.heartOf('ph4')!.click();
    expect(page.el('favonly').hidden).toBe(false);
    page.el('favonly').click();
    expect(page.el('favonly').textContent).toBe('Show favorites');
    expect(shown()).toEqual([0, 1, 2, 3]);
    expect(page.el('favonly').hidden).toBe(true);
  });

  it.each([false, true])('the lightbox wraps both ways and closes on Escape (native dialog: %s)', (nativeDialog) => {
    const list = photos(3);
    const page = visit(galleryHtml(settings(), gallery(), list, PROJECT, OPEN), { nativeDialog });
    const large = (n: number) => `l-ph${n}.jpg?v=lq2x3${sig(list[n - 1]!)}`;
    page.doc.body.style.overflow = 'auto';
    page.figure('ph3')!.querySelector<HTMLElement>('.ar')!.click();
    expect(page.lightbox()).toEqual({ open: true, src: large(3), fav: '♡ Favorite' });
    expect(page.doc.body.style.overflow).toBe('hidden');

    page.el('lbn').click();
    expect(page.lightbox().src).toBe(large(1));
    page.el('lbp').click();
    expect(page.lightbox().src).toBe(large(3));
    page.key('ArrowRight');
    page.key('ArrowRight');
    expect(page.lightbox().src).toBe(large(2));
    page.key('ArrowLeft');
    expect(page.lightbox().src).toBe(large(1));

    page.el('lbfav').click();
    expect(page.lightbox().fav).toBe('♥ Favorite');
    expect(page.heartOf('ph1')!.textContent).toBe('♥');
    expect(page.posts.at(-1)?.d).toMatchObject({ id: 'ph1', on: true });

    page.key('Escape');
    expect(page.lightbox().open).toBe(false);
    expect(page.doc.body.style.overflow).toBe('auto');
    // Arrows do nothing while it is closed.
    page.key('ArrowRight');
    expect(page.lightbox()).toMatchObject({ open: false, src: large(1) });
    // A figure reached with the keyboard opens with Enter.
    page.figure('ph2')!.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(page.lightbox()).toMatchObject({ open: true, src: large(2) });
    page.el('lbx').click();
    expect(page.lightbox().open).toBe(false);
  });

  it.each<{ name: string; visit: Visit; views: number }>([
    { name: 'first visit in the session', visit: {}, views: 1 },
    { name: 'second visit in the session', visit: { session: { [`v${SLUG}`]: '1' } }, views: 0 },
    { name: 'another gallery seen before', visit: { session: { vabcdefghijkmnpqr: '1' } }, views: 1 },
    { name: 'storage turned off', visit: { noStorage: true }, views: 1 },
    { name: 'posts rejected', visit: { post: 'reject' }, views: 1 },
    { name: 'fetch throwing', visit: { post: 'throw' }, views: 1 },
  ])('$name: $views "view" posts, and hearts still work', async ({ visit: how, views }) => {
    const page = visit(galleryHtml(settings(), gallery(), photos(2), PROJECT, OPEN), how);
    expect(page.posts.filter((p) => p.k === 'view')).toHaveLength(views);
    if (!how.noStorage) expect(page.window.sessionStorage.getItem(`v${SLUG}`)).toBe('1');
    page.heartOf('ph1')!.click();
    expect(page.heartOf('ph1')!.textContent).toBe('♥');
    expect(page.el('favn').textContent).toBe('1 favorite');
    expect(page.posts.at(-1)).toMatchObject({ k: 'fav', d: { id: 'ph1', on: true } });
    // A rejected post is caught, not left to surface.
    await new Promise((r) => setTimeout(r, 0));
  });

  it.each([
    ['a past expiry', '2027-06-01T12:00:00.000Z', true],
    ['an expiry this very moment', '2027-06-01T12:30:00.000Z', false],
    ['an expiry ahead', '2027-06-02T00:00:00.000Z', false],
    ['no expiry', null, false],
    ['an unreadable expiry', 'soon', false],
  ])('%s: closed %s', (_name, expiresAt, closed) => {
    const page = visit(galleryHtml(settings(), gallery({ expiresAt }), photos(2), PROJECT, OPEN), {
      now: Date.parse('2027-06-01T12:30:00.000Z'),
    });
    if (closed) {
      expect(page.el('grid').textContent).toBe(CLOSED_TEXT);
      expect(page.el('grid').querySelector('p.muted')).not.toBeNull();
      expect(page.figures()).toHaveLength(0);
      expect(page.posts).toHaveLength(0);
      // Nothing left to download, and nothing on the page names a photo or a file.
      const rendered = page.doc.documentElement.outerHTML;
      expect(page.doc.querySelector('a[download], #zipnote')).toBeNull();
      expect(texts(page.doc, 'a')).not.toContain('Download all');
      expect(page.el('lb')).toBeNull();
      expect(page.doc.querySelector('.heart, #favn, #favonly, #gd')).toBeNull();
      expect(rendered).not.toContain('2 photos');
      for (const name of ['ph1', 'ph2', 'IMG_', KEY, '.zip']) expect(rendered).not.toContain(name);
      expect((page.window as unknown as { D: unknown }).D ?? null).toBeNull();
    } else {
      expect(page.figures()).toHaveLength(2);
      expect(page.posts.map((p) => p.k)).toEqual(['view']);
    }
  });

  describe('the masonry', () => {
    const boxes = (page: ReturnType<typeof visit>) =>
      page.figures().map((f) => ({ i: Number(f.getAttribute('data-i')), left: Number.parseFloat(f.style.left), top: Number.parseFloat(f.style.top) }));
    const columns = (page: ReturnType<typeof visit>) => new Set(boxes(page).map((b) => b.left)).size;

    it.each([
      [700, {}, 1],
      [767, {}, 1],
      [768, {}, 2],
      [1024, {}, 2],
      [1280, {}, 4],
      [1280, { galleryCols: 3 }, 3],
    ])('a %dpx window with theme %o has %d columns', (width, theme, count) => {
      const page = visit(galleryHtml(settings({ theme }), gallery(), photos(8), PROJECT, OPEN), { width });
      expect(columns(page)).toBe(count);
    });

    it('puts each photo into the shortest column, the leftmost on ties, and re-lays out on resize', async () => {
      const list = [photo(1, { width: 1067, height: 1600 }), ...[2, 3, 4, 5, 6].map((n) => photo(n))];
      const page = visit(galleryHtml(settings({ theme: { galleryGap: 10 } }), gallery(), list, PROJECT, OPEN), { width: 1290, height: 3000 });
      const at = Object.fromEntries(boxes(page).map((b) => [b.i, b]));
      // Columns of (1290 − 3 × 10) / 4 = 315 px.
      expect([0, 1, 2, 3].map((i) => at[i]!.left)).toEqual([0, 325, 650, 975]);
      expect(at[4]).toMatchObject({ left: 325, top: (315 * 1067) / 1600 + 10 });
      expect(at[5]).toMatchObject({ left: 650 });

      Object.assign(page.window, { innerWidth: 700 });
      page.window.dispatchEvent(new page.window.Event('resize'));
      await until(() => columns(page) === 1);
      expect(boxes(page).sort((a, b) => a.top - b.top).map((b) => b.i)).toEqual([0, 1, 2, 3, 4, 5]);
    });

    it('keeps only the figures near the viewport in the document for 1,000 photos', async () => {
      const page = visit(galleryHtml(settings(), gallery(), photos(1000), PROJECT, OPEN), { width: 1280, height: 800 });
      const grid = page.el('grid');
      const first = page.figures().length;
      expect(first).toBeGreaterThan(20);
      expect(first).toBeLessThan(100);
      expect(Number.parseFloat(grid.style.height)).toBeGreaterThan(40_000);

      // Scrolled far down: the grid's top is 30,000 px above the viewport.
      grid.getBoundingClientRect = () => ({ top: -30_000, left: 0, right: 1280, bottom: 0, width: 1280, height: 0, x: 0, y: -30_000 }) as DOMRect;
      page.window.dispatchEvent(new page.window.Event('scroll'));
      await until(() => page.figure('ph1') === null);
      const now = boxes(page);
      expect(now.length).toBeLessThan(100);
      for (const b of now) {
        expect(b.top).toBeGreaterThan(30_000 - 2 * 800 - 400);
        expect(b.top).toBeLessThan(30_000 + 3 * 800);
      }
      // Figures that come back show their hearts as they were.
      const id = `ph${now[0]!.i + 1}`;
      page.heartOf(id)!.click();
      expect(page.heartOf(id)!.textContent).toBe('♥');
    });
  });

  it.each([
    ['locked', { locked: true, dueCents: 100 }, true],
    ['open', OPEN, false],
  ] as const)('%s page: context menu, dragging and Save/Print keys blocked: %s', (_name, lock, blocked) => {
    const page = visit(galleryHtml(settings(), gallery(), photos(1), PROJECT, lock));
    const fire = (target: EventTarget, type: string) => {
      const e = new page.window.Event(type, { bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const img = page.figures()[0]!.querySelector('img')!;
    expect(fire(page.el('grid'), 'contextmenu')).toBe(blocked);
    expect(fire(page.el('lbimg'), 'contextmenu')).toBe(blocked);
    expect(fire(img, 'dragstart')).toBe(blocked);
    expect(page.key('s', { ctrlKey: true }).defaultPrevented).toBe(blocked);
    expect(page.key('P', { metaKey: true }).defaultPrevented).toBe(blocked);
    expect(page.key('c', { ctrlKey: true }).defaultPrevented).toBe(false);
    expect(page.key('s').defaultPrevented).toBe(false);
  });
});

describe('closedGalleryPage', () => {
  it.each([
    ['anna@harborlight.test', PROJECT, ' If you need any of them, email me at anna@harborlight.test.', true],
    ['  ', PROJECT, ' If you need any of them, reply to one of my emails.', true],
    ['', 'not a link', ' If you need any of them, reply to one of my emails.', false],
  ])('from %j, project page %j', (fromEmail, project, tail, linked) => {
    const title = `Ann & Ben's "day" </script>`;
    const doc = parsed(closedGalleryPage(settings({ fromEmail }), gallery({ title }), project));
    expect(doc.querySelector('h1')?.textContent).toBe(title);
    expect(doc.querySelector('.card p')?.textContent).toBe(`This gallery has closed and the photos are no longer online.${tail}`);
    if (fromEmail.trim()) expect(doc.querySelector('.card a')?.getAttribute('href')).toBe(`mailto:${fromEmail}`);
    const link = [...doc.querySelectorAll('a')].find((a) => a.textContent === 'Project page');
    expect(link?.getAttribute('href') ?? null).toBe(linked ? project : null);
    expect(doc.querySelector('script')).toBeNull();
  });
});
