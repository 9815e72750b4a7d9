import { createRequire } from 'node:module';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  type GoogleStub,
  PAGESPEED_PATH,
  SCREENSHOTS,
  pageSpeedQuotaReply,
  placePhotos,
  startGoogleStub,
} from '../../../tests/js/googleStub';
import { closedPortUrl } from '../../../tests/js/mapStub';
import { usePage } from '../../../tests/js/page';
import { type SiteServer, startSiteServer } from '../../../tests/js/siteServer';
import {
  PAGESPEED_KEY_LIMIT_TEXT,
  PAGESPEED_SHARED_QUOTA_TEXT,
  cameraFileNames,
  colorCount,
  copyrightYear,
  detectPlatform,
  emailsFromHtml,
  fontFamilies,
  pageText,
  photoCandidates,
  stockSources,
} from './siteFacts';
import type { Lead } from '../shared/types';

// Node has no DOM; the page is read as an inert document, as in the app. (jsdom ships no types.)
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (html: string) => { window: { DOMParser: typeof DOMParser } };
};
globalThis.DOMParser = new JSDOM('').window.DOMParser;

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/googleStub')).onGoogleStub(await original<object>()));

// Node has no image decoder: the stand-in "decodes" a JPEG that ends where a JPEG ends and
// answers its size, so samples can be told apart.
vi.mock('../../core/lib/imageScale', async (original) => {
  const real = await original<typeof import('../../core/lib/imageScale')>();
  return {
    ...real,
    scaleImage: async (bytes: Uint8Array) => {
      const jpeg = bytes[0] === 0xff && bytes[1] === 0xd8;
      if (jpeg && (bytes.at(-2) !== 0xff || bytes.at(-1) !== 0xd9)) throw new Error(real.UNREADABLE_IMAGE_TEXT);
      const size = real.readImageSize(bytes);
      return `data:image/jpeg;stand-in,${size?.width}x${size?.height}`;
    },
  };
});

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');
const PAGE_URL = 'https://bluebird.co/menu/';

// ---- extractors on small inline pages ----

describe('platform', () => {
  it.each([
    { name: 'Wix comes before WordPress', html: '<link href="https://static.parastorage.com/a.css"><img src="/wp-content/a.jpg">', platform: 'Wix' },
    { name: 'Wix by its CSS imports', html: '<script>var _wixCssImports = [];</script>', platform: 'Wix' },
    { name: 'Squarespace before Shopify', html: '<script>Shopify.theme = {}</script><link href="https://static1.squarespace.com/x">', platform: 'Squarespace' },
    { name: 'Shopify by its theme object', html: '<script>Shopify.theme = {"id":1}</script>', platform: 'Shopify' },
    { name: 'Duda by an asset host', html: '<img src="https://lirp.cdn-website.com/abc/dms3rep/a.jpg">', platform: 'Duda' },
    { name: 'WordPress by wp-includes', html: '<script src="/WP-INCLUDES/js/a.js"></script>', platform: 'WordPress' },
    { name: 'a restaurant builder', html: '<a href="https://www.toasttab.com/bluebird">Order</a>', platform: 'Toast (restaurant builder)' },
    { name: 'a builder beats the generator meta', html: '<meta name="generator" content="Site Studio"><img src="https://cdn.shopify.com/a.jpg">', platform: 'Shopify' },
    { name: 'the generator meta alone', html: '<meta name="Generator" content=" Ghost 5.80 ">', platform: 'Ghost 5.80' },
    { name: 'nothing', html: '<p>Toast and coffee</p>', platform: null },
  ])('$name', ({ html, platform }) => {
    expect(detectPlatform(html, parse(html))).toBe(platform);
  });
});

describe('photo candidates', () => {
  const urls = (html: string) => photoCandidates(html, parse(html), PAGE_URL).map((c) => c.url);

  it.each([
    { name: 'a plain photo, resolved against the page', html: '<img src="room.jpg">', want: ['https://bluebird.co/menu/room.jpg'] },
    { name: 'width 60, whatever its real size', html: '<img src="/big.jpg" width="60">', want: [] },
    { name: 'height under 80', html: '<img src="/big.jpg" height="79">', want: [] },
    { name: 'width 100%', html: '<img src="/big.jpg" width="100%">', want: ['https://bluebird.co/big.jpg'] },
    { name: 'logo in the class', html: '<img class="header-logo" src="/a.jpg">', want: [] },
    { name: 'junk words in the alt text', html: '<img alt="We take Visa" src="/a.jpg">', want: [] },
    { name: 'junk word only in a source attribute: judged by its URL', html: '<img data-srcset="/b.jpg 1x" src="/spinner.jpg">', want: ['https://bluebird.co/b.jpg'] },
    { name: 'icon in the URL', html: '<img src="/img/icon-cart.png">', want: [] },
    { name: 'a flags folder', html: '<img src="/flags/us.png">', want: [] },
    { name: 'blank followed by a dot', html: '<img src="/blank.jpg">', want: [] },
    { name: 'svg and gif addresses', html: '<img src="/a.svg"><img src="/b.GIF?x=1">', want: [] },
    { name: 'data URLs', html: '<img src="data:image/jpeg;base64,AAAA">', want: [] },
    { name: 'the site\'s own host name is no junk', html: '<img src="https://bluebird.co/pixel-free/room.jpg">', want: [] },
    { name: 'srcset w: the widest', html: '<img srcset="/a-800.jpg 800w, /a-1600.jpg 1600w, /a-400.jpg 400w" src="/a.jpg">', want: ['https://bluebird.co/a-1600.jpg'] },
    { name: 'srcset x: the largest factor', html: '<img srcset="/t.jpg 1x, /t@2x.jpg 2x" src="/t.jpg">', want: ['https://bluebird.co/t@2x.jpg'] },
    { name: 'srcset URLs with commas', html: '<img srcset="/c/w_800,h_600/a.jpg 800w, /c/w_1600,h_1200/a.jpg 1600w">', want: ['https://bluebird.co/c/w_1600,h_1200/a.jpg'] },
    { name: 'data-src before src', html: '<img data-src="/real.jpg" src="/lazy.jpg">', want: ['https://bluebird.co/real.jpg'] },
    { name: 'data-lazy-src before src', html: '<img data-lazy-src="/real.jpg" src="/lazy.jpg">', want: ['https://bluebird.co/real.jpg'] },
    {
      name: 'og:image first, then tags, then CSS backgrounds, each once',
      html: '<div style="background-image: url(&quot;/bg.jpg&quot;)"></div><img src="/a.jpg"><img src="/hero.jpg"><meta property="og:image" content="/hero.jpg">',
      want: ['https://bluebird.co/hero.jpg', 'https://bluebird.co/a.jpg', 'https://bluebird.co/bg.jpg'],
    },
  ])('$name', ({ html, want }) => {
    expect(urls(html)).toEqual(want);
  });

  it('keeps 40 at most, with priorities in page order from the og:image at 0', () => {
    const html = `<meta property="og:image" content="/og.jpg">${Array.from({ length: 50 }, (_, i) => `<img src="/p${i}.jpg" alt="${i % 2 ? '' : 'x'}">`).join('')}`;
    const found = photoCandidates(html, parse(html), PAGE_URL);
    expect(found).toHaveLength(40);
    expect(found.slice(0, 3).map((c) => [c.priority, c.url, c.alt])).toEqual([
      [0, 'https://bluebird.co/og.jpg', null],
      [1, 'https://bluebird.co/p0.jpg', 'x'],
      [2, 'https://bluebird.co/p1.jpg', ''],
    ]);
  });

  it.each([
    { name: 'IMG with underscore', url: 'https://a.co/uploads/IMG_1234.jpg', camera: true },
    { name: 'after an underscore, lower case', url: 'https://a.co/media/abc_dsc-0042~mv2.jpg', camera: true },
    { name: 'DSCN, PXL and DJI', url: 'https://a.co/DSCN0001.jpg', camera: true },
    { name: 'PXL with its date', url: 'https://a.co/p/PXL_20240101_123456.jpg', camera: true },
    { name: 'two digits are too few', url: 'https://a.co/IMG_12.jpg', camera: false },
    { name: 'inside a word', url: 'https://a.co/bigIMG_1234.jpg', camera: false },
    { name: 'only in the query', url: 'https://a.co/a.jpg?name=IMG_1234', camera: false },
  ])('camera file name: $name', ({ url, camera }) => {
    expect(cameraFileNames([url])).toEqual(camera ? [url] : []);
  });

  it.each([
    { name: 'a name in a credit', text: 'Photo by Jo on Unsplash', sources: ['Unsplash'] },
    { name: 'Adobe Stock by its file prefix', text: 'https://a.co/AdobeStock_123.jpeg', sources: ['Adobe Stock'] },
    { name: 'Wix stock by its prefix', text: 'https://static.wixstatic.com/media/nsplsh_abc~mv2.jpg', sources: ['Wix stock'] },
    { name: 'a Wix upload is not stock', text: 'https://static.wixstatic.com/media/a1b2c3_abc~mv2.jpg', sources: [] },
    { name: 'Squarespace stock by its path', text: 'https://images.squarespace-cdn.com/content/v1/stock/abc/a.jpg', sources: ['Squarespace stock'] },
    { name: 'several, in table order', text: 'pexels.com/a.jpg istockphoto.com/b.jpg', sources: ['Pexels', 'iStock'] },
  ])('stock source: $name', ({ text, sources }) => {
    expect(stockSources(text)).toEqual(sources);
  });
});

describe('page facts', () => {
  it.each([
    { name: 'a range with an en dash', html: '<p>© 2019–2024 Bluebird</p>', year: 2024 },
    { name: 'the entity and a hyphen', html: '&copy; 2019 - 2023', year: 2023 },
    { name: 'the entity dash and a non-breaking space', html: '&copy;&nbsp;2018&ndash;2022', year: 2022 },
    { name: 'the word, any case', html: 'COPYRIGHT 2021', year: 2021 },
    { name: 'the largest of several', html: '© 2024 A. Copyright 2017.', year: 2024 },
    { name: 'a year without a notice', html: 'Since 1999', year: null },
    { name: 'five digits are no year', html: '© 20245', year: null },
  ])('copyright year: $name', ({ html, year }) => {
    expect(copyrightYear(html)).toBe(year);
  });

  it('font families: Google Fonts links first, then the first family of each declaration, skipping keywords', () => {
    const html = `
      <link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Playfair+Display:wght@400;700&family=Lato&display=swap">
      <link rel="stylesheet" href="https://fonts.googleapis.com/css?family=Open+Sans:400|Roboto+Slab">
      <style>
        body { font-family: "Brandon Grotesque", sans-serif }
        h1 { font-family: var(--heading) } p { font-family: inherit !important; }
        .ui { font-family: -apple-system, BlinkMacSystemFont, sans-serif } .c { font-family: serif; }
        .d { font-family: 'lato', serif; }
      </style>
      <p style="font-family:&quot;Futura PT&quot;, serif">x</p><p style="font-family:Avenir" class="x">y</p>`;
    expect(fontFamilies(html, parse(html), PAGE_URL)).toEqual([
      'Playfair Display',
      'Lato',
      'Open Sans',
      'Roboto Slab',
      'Brandon Grotesque',
      'Futura PT',
      'Avenir',
    ]);
    const many = Array.from({ length: 15 }, (_, i) => `.f${i} { font-family: Font${i}; }`).join('');
    expect(fontFamilies(many, parse(''), PAGE_URL)).toHaveLength(12);
  });

  it('colours: distinct six-digit hex, ignoring case, short forms, eight digits and character references', () => {
    expect(colorCount('#1A2B3C #1a2b3c #ffffff #abc #11223344 &#128512; color:#0f0f0f')).toBe(3);
  });

  it('e-mails: mailto decoded first, then address-shaped text; lower-cased, once; junk dropped', () => {
    const html = `
      <a href="mailto:Hello%40Bluebird.co?subject=Hi">Mail</a>
      <p>bookings@bluebird.co, HELLO@bluebird.co</p>
      <img src="/img/logo@2x.png"> <span>icon@3x.webp</span>
      <script>dsn = "https://0123abcd@o12.ingest.sentry.io/45"; x = "f00@sentry-next.wixpress.com"</script>
      <p>you@example.com name@yourdomain.com</p>
      <a href="mailto:%20events@bluebird.co">Events</a>
      <script>{"footer":"\\u003cp\\u003eowner@bluebird.co\\u003c/p\\u003e"}</script>`;
    expect(emailsFromHtml(html)).toEqual(['hello@bluebird.co', 'events@bluebird.co', 'bookings@bluebird.co', 'owner@bluebird.co']);
  });

  it('text: scripts, styles and noscript gone, tags as blanks, a few entities decoded, 7000 characters', () => {
    const html = `<head><title>A</title><style>p{}</style></head><body><p>We&#39;re&nbsp;open</p><p>Tea &amp; cake</p>
      <script>var hidden = 1;</script><noscript>Turn on scripts</noscript></body>`;
    expect(pageText(html)).toBe("A We're open Tea & cake");
    expect(pageText(`<p>${'word '.repeat(3000)}</p>`)).toHaveLength(7000);
  });
});

// ---- flows against the fixture sites ----

let site: SiteServer;
let bare: SiteServer;
// Loopback, but not in the test's allowance: public-only requests must never reach it.
let outside: SiteServer;
let google: GoogleStub;

beforeAll(async () => {
  [site, bare, outside, google] = await Promise.all([
    startSiteServer(),
    startSiteServer({ site: 'bare' }),
    startSiteServer(),
    startGoogleStub(),
  ]);
});
afterAll(() => Promise.all([site.close(), bare.close(), outside.close(), google.close()]));

const stub = usePage(() => ({ reachable: [`127.0.0.1:${site.port}`, `127.0.0.1:${bare.port}`] }));

beforeEach(() => {
  for (const s of [site, bare, outside]) s.hits.clear();
  google.reset();
});

async function facts({ keys = {} as Record<string, string>, places = false } = {}) {
  for (const [key, value] of Object.entries(keys)) await stub.page.transport.invoke('secret_set', { key, value });
  if (places) await stub.page.settings.saveSettings({ useGooglePlaces: true });
  return import('./siteFacts');
}

function lead(placeId: string | null, name = 'Bluebird Coffee & Kitchen'): Lead {
  return { id: 'lead-1', placeId, name } as Lead;
}

const pageSpeedRuns = () => google.requests.filter((r) => r.path.startsWith(PAGESPEED_PATH)).map((r) => r.query);
const placeRequests = () => google.requests.filter((r) => r.path.startsWith('/v1/places'));

describe('collectSiteFacts', () => {
  it('measures a rich page with its lead: platform, photos, samples, listing, PageSpeed, addresses', async () => {
    const { collectSiteFacts, pageSpeedProblem } = await facts({
      keys: { pagespeed_api_key: 'ps-key', google_api_key: 'g-key' },
      places: true,
    });
    google.placeDetails(
      'ChIJbluebird',
      { json: placePhotos('ChIJbluebird', ['Bluebird Coffee & Kitchen', 'Jo', 'Sam Smith', 'Bluebird Coffee & Kitchen Philly']) },
    );
    const u = site.url;

    const f = await collectSiteFacts(`${u}/`, lead('ChIJbluebird'));

    const { text, ...rest } = f;
    expect(rest).toEqual({
      requestedUrl: `${u}/`,
      finalUrl: `${u}/`,
      reachable: true,
      https: false,
      status: 200,
      platform: 'Squarespace',
      hasFavicon: true,
      copyrightYear: 2024,
      logoIsSvg: false,
      logoFound: true,
      fontFamilies: ['Playfair Display', 'Lato', 'Brandon Grotesque'],
      colorCount: 2,
      socials: { facebook: 'https://www.facebook.com/bluebirdcoffee', instagram: 'https://instagram.com/bluebird.coffee' },
      emails: ['hello@bluebirdcoffee.co', 'bookings@bluebirdcoffee.co'],
      title: 'Bluebird Coffee & Kitchen',
      metaDescription: 'Small-batch coffee and brunch on Pine Street.',
      mobileScore: 42,
      desktopScore: 87,
      photos: {
        imageCount: 9,
        stockSources: ['Unsplash'],
        measuredCount: 5,
        lowResCount: 1,
        maxLongSide: 1600,
        cameraFileNames: [`${u}/img/IMG_1234.jpg`, `${u}/img/DSC_0042.jpg`],
        missingAlt: 2,
        hasGallery: true,
        listingPhotoCount: 4,
        listingOwnerPhotoCount: 2,
      },
      screenshotDesktop: SCREENSHOTS.desktop,
      screenshotMobile: SCREENSHOTS.mobile,
      sampleImages: [
        'data:image/jpeg;stand-in,1600x1067',
        'data:image/jpeg;stand-in,1600x1000',
        'data:image/jpeg;stand-in,1200x800',
        'data:image/jpeg;stand-in,800x600',
      ],
    });
    expect(text).toMatch(/^Bluebird Coffee & Kitchen Bluebird Coffee We're open every day from 7\. Coffee & toast, all day\./);
    expect(text).not.toMatch(/Unsplash|Please turn on scripts|font-family/);
    expect(pageSpeedProblem()).toBeNull();

    // The first six candidates were downloaded, once each; later ones and the page's own
    // addresses left /contact alone.
    for (const path of ['/img/hero.jpg', '/img/room-1600.jpg', '/img/table@2x.jpg', '/img/bar.jpg', '/img/IMG_1234.jpg', '/img/thumb.png']) {
      expect(site.hits.get(path), path).toBe(1);
    }
    for (const path of ['/img/DSC_0042.jpg', '/img/patio.jpg', '/img/room-800.jpg', '/img/team.jpg', '/contact']) {
      expect(site.hits.get(path), path).toBeUndefined();
    }

    expect(pageSpeedRuns().map((q) => q.strategy).sort()).toEqual(['desktop', 'mobile']);
    expect(pageSpeedRuns()[0]).toEqual({ url: `${u}/`, strategy: expect.any(String), category: 'performance', key: 'ps-key' });
    expect(placeRequests()).toHaveLength(1);
    expect(placeRequests()[0]).toMatchObject({
      method: 'GET',
      path: '/v1/places/ChIJbluebird',
      headers: { 'x-goog-api-key': 'g-key', 'x-goog-fieldmask': 'photos' },
    });
  });

  it('follows a redirect and reads the /contact page when the page shows no address; without a lead no photo is fetched', async () => {
    const { collectSiteFacts } = await facts();

    const f = await collectSiteFacts(`${site.url}/moved`);

    expect(f).toMatchObject({
      requestedUrl: `${site.url}/moved`,
      finalUrl: `${site.url}/wordpress.html`,
      status: 200,
      reachable: true,
      platform: 'WordPress',
      copyrightYear: 2023,
      emails: ['orders@harborflorist.co', 'mara@harborflorist.co'],
      photos: { imageCount: 0, measuredCount: 0, listingPhotoCount: null, listingOwnerPhotoCount: null },
      sampleImages: [],
    });
    expect(site.hits.get('/contact')).toBe(1);
    expect(site.hits.get('/img/bar.jpg')).toBeUndefined();
  });

  it('a page of only a logo and icons has no photos, and a /contact that answers 404 gives no addresses', async () => {
    const { collectSiteFacts } = await facts();

    const f = await collectSiteFacts(`${bare.url}/`, lead(null));

    expect(f).toMatchObject({
      reachable: true,
      platform: 'Hugo 0.121.0',
      logoFound: true,
      logoIsSvg: true,
      emails: [],
      photos: { imageCount: 0, measuredCount: 0, maxLongSide: null, missingAlt: 0, listingPhotoCount: null },
      sampleImages: [],
    });
    expect(bare.hits.get('/contact')).toBe(1);
    expect([...bare.hits.keys()].filter((p) => p.startsWith('/img/'))).toEqual([]);
  });

  it('drops photos that are too small, too large, drawings, not pictures, too many pixels or undecodable; downloads six', async () => {
    const { collectSiteFacts } = await facts();

    const f = await collectSiteFacts(`${site.url}/bad.html`, lead(null));

    expect(f.photos).toMatchObject({ imageCount: 7, measuredCount: 0, lowResCount: 0, maxLongSide: null });
    expect(f.sampleImages).toEqual([]);
    for (const path of ['/img/tiny.jpg', '/huge.jpg', '/art/mural', '/wrong-type.jpg', '/img/giant.jpg', '/img/broken.jpg']) {
      expect(site.hits.get(path), path).toBe(1);
    }
    expect(site.hits.get('/img/bar.jpg')).toBeUndefined();
  });

  it('never reaches a photo on a non-public address outside the allowance', async () => {
    const { collectSiteFacts } = await facts();
    const page = `${site.url}/photo-page?src=${encodeURIComponent(`${outside.url}/img/hero.jpg`)}`;

    const f = await collectSiteFacts(page, lead(null));

    expect(f.photos).toMatchObject({ imageCount: 1, measuredCount: 0 });
    expect(outside.hits.get('/img/hero.jpg')).toBeUndefined();
  });

  it.each([
    { name: 'nothing listening', url: async () => `${await closedPortUrl()}/` },
    { name: 'not on the public internet', url: async () => `${outside.url}/` },
  ])('an unreachable page ($name) gives unreachable facts with empty text', async ({ url }) => {
    const { collectSiteFacts } = await facts();
    const requested = await url();

    const f = await collectSiteFacts(requested, lead(null));

    expect(f).toMatchObject({
      requestedUrl: requested,
      finalUrl: null,
      reachable: false,
      status: null,
      platform: null,
      emails: [],
      text: '',
      photos: { imageCount: 0 },
    });
    expect(outside.hits.size).toBe(0);
  });

  it('a page that stalls gives up at its time-out and counts as unreachable', async () => {
    const { collectSiteFacts } = await facts();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const pending = collectSiteFacts(`${site.url}/slow`);
      while (site.hits.get('/slow') !== 1) await new Promise((resolve) => setImmediate(resolve));
      await vi.advanceTimersByTimeAsync(36_000);
      expect(await pending).toMatchObject({ reachable: false, finalUrl: null, status: null, text: '' });
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads a page in the encoding its meta tag names', async () => {
    const { collectSiteFacts } = await facts();
    const f = await collectSiteFacts(`${site.url}/latin1.html`);
    expect(f).toMatchObject({ title: 'Café Olé, Brunch', text: 'Café Olé, Brunch Crêpes & café.' });
  });

  it('a page answering 503 is fetched but not reachable', async () => {
    const { collectSiteFacts } = await facts();
    const f = await collectSiteFacts(`${site.url}/status/503`);
    expect(f).toMatchObject({ reachable: false, status: 503, finalUrl: `${site.url}/status/503`, emails: ['hello@status503.co'] });
  });

  it('adds the secure scheme to an address without one, and answers empty facts for none', async () => {
    const { collectSiteFacts, emptyFacts } = await facts();
    expect(await collectSiteFacts('  ')).toEqual(emptyFacts());
    const f = await collectSiteFacts('bluebird.invalid');
    expect(f).toMatchObject({ requestedUrl: 'https://bluebird.invalid', https: true, reachable: false });
    expect(emptyFacts()).toMatchObject({ reachable: false, https: false, logoFound: false, logoIsSvg: null, photos: { hasGallery: false, maxLongSide: null } });
  });
});

describe('listing photos', () => {
  it.each([
    { name: 'a lead added by hand', placeId: 'manual-abc123', places: true, key: true },
    { name: 'another source\'s key', placeId: 'osm:node/123', places: true, key: true },
    { name: 'Google Places turned off', placeId: 'ChIJbluebird', places: false, key: true },
    { name: 'no Google key', placeId: 'ChIJbluebird', places: true, key: false },
  ])('are not looked up for $name', async ({ placeId, places, key }) => {
    const { collectSiteFacts } = await facts({ places, keys: key ? { google_api_key: 'g-key' } : {} });
    const f = await collectSiteFacts(`${bare.url}/`, lead(placeId));
    expect(f.photos).toMatchObject({ listingPhotoCount: null, listingOwnerPhotoCount: null });
    expect(placeRequests()).toEqual([]);
  });

  it('a failed look-up counts nothing; a listing without photos counts 0', async () => {
    const { collectSiteFacts } = await facts({ places: true, keys: { google_api_key: 'g-key' } });
    google.placeDetails('ChIJgone', { status: 404, json: { error: { code: 404, message: 'Not found', status: 'NOT_FOUND' } } });
    expect((await collectSiteFacts(`${bare.url}/`, lead('ChIJgone'))).photos.listingPhotoCount).toBeNull();
    expect((await collectSiteFacts(`${bare.url}/`, lead('ChIJempty'))).photos).toMatchObject({
      listingPhotoCount: 0,
      listingOwnerPhotoCount: 0,
    });
  });
});

describe('PageSpeed', () => {
  it('with both keys used up, still tries without a key and leaves the shared-quota text; a success clears it', async () => {
    const { collectSiteFacts, pageSpeedProblem } = await facts({ keys: { pagespeed_api_key: 'ps-key', google_api_key: 'g-key' } });
    for (const strategy of ['mobile', 'desktop'] as const) {
      google.pageSpeedFor(strategy, pageSpeedQuotaReply(true), pageSpeedQuotaReply(true), pageSpeedQuotaReply(false));
    }

    const f = await collectSiteFacts(`${bare.url}/`);

    expect(f).toMatchObject({ mobileScore: null, desktopScore: null, screenshotMobile: null, screenshotDesktop: null });
    expect(pageSpeedProblem()).toBe(PAGESPEED_SHARED_QUOTA_TEXT);
    for (const strategy of ['mobile', 'desktop']) {
      expect(pageSpeedRuns().filter((q) => q.strategy === strategy).map((q) => q.key ?? null)).toEqual(['ps-key', 'g-key', null]);
    }

    const again = await collectSiteFacts(`${bare.url}/`);
    expect(again).toMatchObject({ mobileScore: 42, desktopScore: 87 });
    expect(pageSpeedProblem()).toBeNull();
  });

  it.each([
    {
      name: 'a key at its limit, then an answer that is not JSON keeps the key text',
      replies: [pageSpeedQuotaReply(true), { raw: '<html>Bad gateway</html>' }],
      problem: PAGESPEED_KEY_LIMIT_TEXT,
    },
    {
      name: 'another status with the key, then an unreadable answer',
      replies: [{ status: 500, json: {} }, { raw: 'oops' }],
      problem: 'Google PageSpeed answered 500 with your key.',
    },
    {
      name: 'another status without a key',
      replies: [{ status: 400, json: {} }, { status: 403, json: {} }],
      problem: 'Google PageSpeed answered 403.',
    },
  ])('problem text: $name', async ({ replies, problem }) => {
    const { collectSiteFacts, pageSpeedProblem } = await facts({ keys: { google_api_key: 'g-key' } });
    for (const strategy of ['mobile', 'desktop'] as const) google.pageSpeedFor(strategy, ...replies);
    await collectSiteFacts(`${bare.url}/`);
    expect(pageSpeedProblem()).toBe(problem);
  });

  it('answers null for a missing score or screenshot, and tries one key saved under both names once', async () => {
    const { collectSiteFacts } = await facts({ keys: { pagespeed_api_key: 'same', google_api_key: 'same' } });
    const { pageSpeedResult } = await import('../../../tests/js/googleStub');
    google.pageSpeedFor('mobile', { json: pageSpeedResult({ strategy: 'mobile', score: null }) });
    google.pageSpeedFor('desktop', { json: pageSpeedResult({ strategy: 'desktop', screenshot: null }) });

    const f = await collectSiteFacts(`${bare.url}/`);

    expect(f).toMatchObject({ mobileScore: null, screenshotMobile: SCREENSHOTS.mobile, desktopScore: 87, screenshotDesktop: null });
    expect(pageSpeedRuns().map((q) => q.key)).toEqual(['same', 'same']);
  });
});
