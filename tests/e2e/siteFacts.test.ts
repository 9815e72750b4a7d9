// A lead's site facts gathered in the real window: the shipped app reaches the fixture site
// (studio.test) and Google's PageSpeed and places services only through the test web proxy,
// and finds what Node finds on the fixture server's own loopback address.

import { mkdtempSync, rmSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import { createRequire } from 'node:module';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { imageSize } from 'image-size';
import { afterAll, beforeAll, expect, it, vi } from 'vitest';
import type { Lead } from '../../front/leads/store/store';
import type { SiteFacts } from '../../front/leads/shared/types';
import { type GoogleStub, placePhotos, startGoogleStub } from '../js/googleStub';
import { openPage, removeFolders } from '../js/page';
import { type SiteServer, startSiteServer } from '../js/siteServer';
import { bundle, root } from './bundle';
import { type Session, WebDriver, appCapabilities, appFolders } from './webdriver';
import { type OwnProxy, anyWebProxy, hostPort, proxyEnv, routeHosts } from './webproxy';

// Node's run reaches the stub on its loopback address; the window's goes to Google's own hosts.
vi.mock('../../front/core/settings/config', async (original) => (await import('../js/googleStub')).onGoogleStub(await original()));
// Node has no image decoder: as in the unit tests, the stand-in "decodes" a JPEG that ends where
// a JPEG ends. Node's samples are stand-ins; which photos count must match what WebKit drew.
vi.mock('../../front/core/lib/imageScale', async (original) => {
  const real = await original<typeof import('../../front/core/lib/imageScale')>();
  return {
    ...real,
    scaleImage: async (bytes: Uint8Array) => {
      const jpeg = bytes[0] === 0xff && bytes[1] === 0xd8;
      if (jpeg && (bytes.at(-2) !== 0xff || bytes.at(-1) !== 0xd9)) throw new Error(real.UNREADABLE_IMAGE_TEXT);
      if (!real.readImageSize(bytes)) throw new Error(real.UNREADABLE_IMAGE_TEXT);
      return 'data:image/jpeg;stand-in,';
    },
  };
});

// Node has no DOM; the page is read as an inert document, as in the app. (jsdom ships no types.)
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (html: string) => { window: { DOMParser: typeof DOMParser; close(): void } };
};

const SITE_HOST = 'studio.test';
const GOOGLE_HOSTS = ['www.googleapis.com', 'places.googleapis.com'];
const PLACE_ID = 'ChIJstudioTest0001';
const GOOGLE_KEY = 'test-google-key';

let proxy: OwnProxy | undefined;
let home: string;
let site: SiteServer;
let google: GoogleStub;
// A loopback server that nothing may reach.
let inside: Server;
let insideHits = 0;
let driver: WebDriver;
let session: Session;
let facts: string;

function lead(): Lead {
  return {
    id: 'l1',
    placeId: PLACE_ID,
    name: 'Harbor Coffee Studio',
    address: '1 Pier St, Portland',
    lat: null,
    lng: null,
    phone: '',
    website: `http://${SITE_HOST}/`,
    domain: SITE_HOST,
    rating: null,
    reviewCount: null,
    priceLevel: '',
    types: [],
    mapsUrl: '',
    industry: 'cafe',
    distanceKm: null,
    stage: null,
    status: 'new',
    score: 0,
    tags: [],
    email: '',
    contactName: '',
    contactSource: '',
    audit: null,
    snapshotSlug: '',
    snapshotUrl: '',
    notes: '',
    createdAt: '2026-12-01T00:00:00.000Z',
    updatedAt: '2026-12-01T00:00:00.000Z',
    sentAt: null,
    socials: {},
    event: null,
    shows: [],
    whyMe: '',
    pitchGallery: '',
    audienceRead: null,
  };
}

// The listing's photos, two of them posted by the business itself.
const LISTING = placePhotos(PLACE_ID, ['Harbor Coffee Studio', 'A. Visitor', 'Harbor Coffee', 'B. Visitor']);

beforeAll(async () => {
  proxy = await anyWebProxy();
  site = await startSiteServer();
  google = await startGoogleStub();
  inside = createServer((_req, res) => {
    insideHits++;
    res.end('inside');
  });
  await new Promise<void>((r) => inside.listen(0, '127.0.0.1', r));
  await routeHosts(proxy, {
    [SITE_HOST]: hostPort(site.url),
    ...Object.fromEntries(GOOGLE_HOSTS.map((h) => [h, hostPort(google.url)])),
  });

  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-sitefacts-'));
  driver = await WebDriver.start({ env: { ...appFolders(home), ...proxyEnv(proxy) } });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  facts = await bundle(
    `export { collectSiteFacts } from '${root}/front/leads/research/siteFacts';
     export { saveSettings } from '${root}/front/core/settings/settings';
     export { setSecret } from '${root}/front/core/settings/secrets';`,
    { name: 'facts' },
  );
});

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) await routeHosts(proxy, Object.fromEntries([SITE_HOST, ...GOOGLE_HOSTS].map((h) => [h, null]))).catch(() => {});
  proxy?.stop();
  await site?.close();
  await google?.close();
  inside?.close();
  removeFolders();
  if (home) rmSync(home, { recursive: true, force: true });
});

// collectSiteFacts(url, lead) in the window, with the listing on and a Google key saved.
async function inWindow(url: string): Promise<SiteFacts> {
  const out = await session.executeAsync<SiteFacts | { error: string }>(
    `${facts}
     const [url, lead, key, done] = arguments;
     (async () => {
       await facts.saveSettings({ useGooglePlaces: true });
       await facts.setSecret('google_api_key', key);
       done(await facts.collectSiteFacts(url, lead));
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    url,
    lead(),
    GOOGLE_KEY,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

// The same in Vitest's Node process on the Node transport, allowed to reach the fixture server.
async function inNode(url: string): Promise<SiteFacts> {
  const page = await openPage(undefined, { reachable: [hostPort(site.url)] });
  const dom = new JSDOM('');
  vi.stubGlobal('DOMParser', dom.window.DOMParser);
  try {
    const { saveSettings } = await import('../../front/core/settings/settings');
    const { setSecret } = await import('../../front/core/settings/secrets');
    const { collectSiteFacts } = await import('../../front/leads/research/siteFacts');
    await saveSettings({ useGooglePlaces: true });
    await setSecret('google_api_key', GOOGLE_KEY);
    return await collectSiteFacts(url, lead());
  } finally {
    vi.unstubAllGlobals();
    dom.window.close();
    page.close();
  }
}

// The facts without the pictures (drawn by WebKit, placeholders in Node), with the fixture
// server's loopback origin named as the window reached it.
function comparable(f: SiteFacts, origin?: string) {
  const { sampleImages: _s, screenshotDesktop: _d, screenshotMobile: _m, ...rest } = f;
  const text = JSON.stringify(rest);
  return JSON.parse(origin ? text.replaceAll(origin, `http://${SITE_HOST}`) : text) as typeof rest;
}

it('gathers in the window through the proxy what Node gathers on the fixture server', async () => {
  google.placeDetails(PLACE_ID, { json: LISTING });
  google.placeDetails(PLACE_ID, { json: LISTING });
  const there = await inWindow(`http://${SITE_HOST}/`);
  const here = await inNode(`${site.url}/`);

  expect(there.finalUrl).toBe(`http://${SITE_HOST}/`);
  expect(there.reachable).toBe(true);
  expect(comparable(there)).toEqual(comparable(here, site.url));
  // Both reached Google's services with the key: PageSpeed twice each, the listing once each.
  expect(google.requests.filter((r) => r.path.startsWith('/pagespeedonline/v5/runPagespeed'))).toHaveLength(4);
  const listing = google.requests.filter((r) => r.path.startsWith(`/v1/places/${PLACE_ID}`));
  expect(listing.map((r) => r.headers['x-goog-api-key'])).toEqual([GOOGLE_KEY, GOOGLE_KEY]);
  expect(there.photos.listingPhotoCount).toBe(4);
  expect(there.photos.listingOwnerPhotoCount).toBe(2);
  expect(there.mobileScore).toBe(42);
  expect(there.desktopScore).toBe(87);
  expect(there.screenshotMobile).toMatch(/^data:image\/jpeg;base64,/);

  // The samples: JPEGs that WebKit drew, one for each photo Node could read, none over 1200 px
  // on its long side.
  expect(there.sampleImages.length).toBeGreaterThan(0);
  expect(there.sampleImages.length).toBe(here.sampleImages.length);
  for (const sample of there.sampleImages) {
    const m = /^data:image\/jpeg;base64,(.+)$/.exec(sample);
    expect(m).not.toBeNull();
    const size = imageSize(Buffer.from(m![1]!, 'base64'));
    expect(size.type).toBe('jpg');
    expect(Math.max(size.width, size.height)).toBeLessThanOrEqual(1200);
  }
});

it('refuses a loopback address in the window without reaching it', async () => {
  const port = (inside.address() as AddressInfo).port;
  const out = await session.executeAsync<{ text: string } | { status: number }>(
    `${await bundle(`export { fetch } from '${root}/framework/js/http';`, { name: 'http' })}
     const [url, done] = arguments;
     http.fetch(url, { publicOnly: true }).then((r) => done({ status: r.status }), (e) => done({ text: String(e && e.message || e) }));`,
    `http://127.0.0.1:${port}/`,
  );
  expect(out).toEqual({ text: "That address isn't on the public internet." });
  const gathered = await inWindow(`http://127.0.0.1:${port}/`);
  expect(gathered.reachable).toBe(false);
  expect(insideHits).toBe(0);
});
