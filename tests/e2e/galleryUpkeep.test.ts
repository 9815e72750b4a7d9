// The start-up gear fill in the real window: a profile given one gallery (weddings.test, reached
// through the test web proxy), indexed and freshly scanned, whose photos carry one camera body and
// one lens in their EXIF data. On the next start the app reads the photos, toasts what it found
// and saves the gear.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { jpegWithExif } from '../js/jpegExif';
import { bundle, root } from './bundle';
import { watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const HOST = 'weddings.test';
const GALLERY = `http://${HOST}/gallery/`;
const TOAST = 'Filled in 2 cameras and lenses from your photos. Add lights or a drone in Settings → Your voice.';

// Two photos with the body and the lens, one with the body alone.
const PHOTOS: Record<string, Uint8Array> = {
  '/gallery/images/first-dance.jpg': jpegWithExif({ model: 'ILCE-7M3', lens: 'FE 24-70mm F2.8 GM', size: 30_000 }),
  '/gallery/images/vows.jpg': jpegWithExif({ model: 'ILCE-7M3', lens: 'FE 24-70mm F2.8 GM', order: 'MM', size: 30_000 }),
  '/gallery/images/rings.jpg': jpegWithExif({ model: 'ILCE-7M3', size: 30_000 }),
};

let site: Server;
const photoHits = new Set<string>();
// The photos wait for this, so the gear can't be filled before the test watches for the toast.
let release: () => void;
const released = new Promise<void>((r) => (release = r));
let app: ProxiedWindow;

beforeAll(async () => {
  site = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (path === '/gallery/') {
      const imgs = Object.keys(PHOTOS).map((p) => `<img src="${p.replace('/gallery/', '')}" alt="A wedding moment">`);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>Weddings | Harbor Light Photo</title><h1>Weddings</h1>${imgs.join('\n')}`);
      return;
    }
    const photo = PHOTOS[path];
    if (!photo) {
      res.writeHead(404).end();
      return;
    }
    photoHits.add(path);
    void released.then(() => res.writeHead(200, { 'content-type': 'image/jpeg' }).end(photo));
  });
  await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
  const port = (site.address() as AddressInfo).port;
  app = await windowBehindProxy('vistrel-e2e-upkeep-', { [HOST]: `127.0.0.1:${port}` }, { scriptMs: 60_000 });
});

afterAll(async () => {
  release?.();
  await app?.close();
  site?.closeAllConnections();
  site?.close();
});


it('fills in the gear from the gallery photos at start, says so, and saves it', async () => {
  const { session } = app;
  const code = await bundle(`export { saveSettings, loadSettings, hasFlag } from '${root}/front/core/settings/settings';`, { name: 'settings' });
  // Seeded in the running app, whose first start had no gallery and so did nothing; the photos
  // are held until the reloaded page is watched, however slowly the window came up.
  const saved = await session.executeAsync<string | null>(
    `${code}
     const [settingsPatch, done] = arguments;
     settings.saveSettings(settingsPatch).then(() => done(null), (e) => done(String((e && e.message) || e)));`,
    {
      styleUrls: [GALLERY],
      galleryIndex: [{ url: GALLERY, label: 'wedding', title: 'Weddings', fits: 'weddings, engagements', photos: 3 }],
      // Scanned an hour ago: the weekly scan has nothing to do.
      galleryScanAt: new Date(Date.now() - 3600_000).toISOString(),
    },
  );
  expect(saved).toBeNull();
  await session.refresh();

  // Every toast text from now on, kept in the page: each toast replaces the one before.
  const toastSeen = await watchToasts(session);
  release();

  const seen = await toastSeen(TOAST, 60_000);
  expect(seen, `photos asked for: ${[...photoHits].join(', ') || 'none'}`).toContain(TOAST);
  expect([...photoHits].sort()).toEqual(Object.keys(PHOTOS).sort());

  const stored = await session.executeAsync<{ gear: unknown[]; filled: boolean; index: unknown[]; links: string[] } | { error: string }>(
    `${code}
     const [done] = arguments;
     (async () => {
       const s = await settings.loadSettings();
       done({ gear: s.gear, filled: await settings.hasFlag('gearFilled'), index: s.galleryIndex, links: s.styleUrls });
     })().catch((e) => done({ error: String((e && e.message) || e) }));`,
  );
  if ('error' in stored) throw new Error(stored.error);
  expect(stored.gear).toEqual([
    { id: expect.any(String), kind: 'body', name: 'Sony A7M3', source: 'photos', shots: 3 },
    { id: expect.any(String), kind: 'lens', name: 'FE 24-70mm F2.8 GM', source: 'photos', shots: 2 },
  ]);
  expect(stored.filled).toBe(true);
  // The scan left the gallery as it was.
  expect(stored.links).toEqual([GALLERY]);
  expect(stored.index).toEqual([{ url: GALLERY, label: 'wedding', title: 'Weddings', fits: 'weddings, engagements', photos: 3 }]);
});
