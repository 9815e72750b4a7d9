// A desktop (the main computer) and a laptop syncing one business through one folder, each on its
// own profile and database, only one of them open at a time as the test moves between them. The
// laptop makes a gallery from its own folder: the desktop marks the unlock a payment owes and
// sends nothing, the laptop sends the clean files at its next round, and each gallery screen says
// where the photos are and what waits for that computer. A publish from the desktop takes down a
// Download-all zip it can't rebuild, which the laptop's next publish makes again.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ResizeJob } from '../../framework/js/commands';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { type Page, newFolder, openPage, removeFolders } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { useScrollBoxHeight } from '../../tests/js/scrollBox';
import { syncFolderCommands } from '../../tests/js/syncFolder';
import { PLATFORM_NAME } from '../core/ui/platform';

// Each move opens the computer's profile cold, sync engine and screens included.
vi.setConfig({ testTimeout: 60_000 });

type Args = Record<string, unknown>;

const AT = '2026-03-01T00:00:00.000Z';
const SLUG = 'bcdefghijkmnpqrstuvw';
const HOME = '/home/ana';
const FOLDER = `${HOME}/Pictures/VISTREL/Maya Lin/Lin wedding`;
const FILES = ['IMG_1.jpg', 'IMG_2.jpg', 'IMG_3.jpg'];
// Where the desktop keeps its own copy of the photos, once it has one.
const COPY = `${HOME}/Desktop/Lin wedding`;

interface Computer {
  name: string;
  dir: string;
  // The folder of this computer that holds the photos ('' for none), and the files in it.
  photos: string;
  files: string[];
  // The photo and hosting commands it ran: "name first-target".
  work: string[];
}

let cloud: string;
let page: Page | null = null;
// The clients site both computers publish to: each file's path, and the text of the pages.
let site: Map<string, string>;

function computer(name: string): Computer {
  return { name, dir: newFolder(), photos: name === 'Laptop' ? FOLDER : '', files: [...FILES], work: [] };
}

function commandsOf(c: Computer): Record<string, (a: Args) => unknown> {
  const note = (name: string, target: unknown) => void c.work.push(`${name} ${String(target ?? '')}`);
  return {
    ...syncFolderCommands(),
    sync_computer_name: () => c.name,
    make_dir: (a) => String(a.path).replace(/^~(?=\/)/, HOME),
    // The laptop's folder holds the photos; the desktop has none of them until it gets a copy.
    list_images: (a) => {
      note('list_images', a.dir);
      const dir = c.photos;
      return dir && a.dir === dir ? c.files.map((name, i) => ({ path: `${dir}/${name}`, name, bytes: 100 + i, modified: 1 })) : [];
    },
    pick_folder: () => c.photos || null,
    resize_images: (a) => {
      const items = a.items as ResizeJob[];
      note('resize_images', items.map((i) => i.src).join(','));
      if (items.some((i) => !i.src)) throw 'The photo could not be read.';
      return items.map((item) => {
        const copy = (p: string) => `/cache/${a.job}/${p}-${item.key}.jpg`;
        return { key: item.key, large: copy('l'), thumb: copy('t'), full: a.full ? copy('f') : null, width: 1600, height: 1067 };
      });
    },
    sftp_upload: (a) => {
      const files = a.files as { remote: string }[];
      for (const f of files) {
        note('sftp_upload', f.remote);
        site.set(f.remote, '');
      }
      return files.length;
    },
    zip_photos: (a) => {
      note('zip_photos', (a.items as { src: string }[]).map((i) => i.src).join(','));
      return { path: `/cache/${a.job}/photos.zip`, bytes: 5_000 };
    },
    clear_resized: () => null,
    sftp_publish: (a) => {
      const files = a.files as { path: string; base64: string }[];
      for (const f of files) {
        note('sftp_publish', f.path);
        site.set(f.path, Buffer.from(f.base64, 'base64').toString('utf8'));
      }
      return files.length;
    },
    sftp_delete: (a) => {
      const folders = a.folders as string[];
      for (const path of [...site.keys()]) if (folders.some((f) => path.startsWith(`${f}/`))) site.delete(path);
      return folders.length;
    },
    sftp_remove_files: (a) => (a.files as string[]).filter((f) => site.delete(f)).length,
  };
}

// The computer's app started again on its own profile: the other one's page is closed first.
async function on(c: Computer): Promise<Page> {
  cleanup();
  page?.close();
  page = await openPage(c.dir, { commands: commandsOf(c) });
  return page;
}

const sync = async () => (await import('../backup/syncRuns')).runSync();

async function galleryRow(): Promise<Row> {
  const db = await page!.db.db();
  const [g] = await db.select<Row>(
    `SELECT g.status, g.variant, g.unlock_pending, g.home,
            (SELECT count(*) FROM gallery_photos p WHERE p.gallery_id = g.id AND p.uploaded = 1) AS online
       FROM galleries g`,
  );
  return g ?? {};
}

async function showGallery(id: string): Promise<void> {
  const { ToastProvider } = await import('../core/ui/toast');
  const { GalleryPage } = await import('./GalleryPage');
  render(
    <ToastProvider>
      <GalleryPage go={vi.fn()} id={id} />
    </ToastProvider>,
  );
  await screen.findAllByRole('row', { name: /^IMG_/ });
}

let desktop: Computer;
let laptop: Computer;

useScrollBoxHeight('gal-scroll');

beforeEach(() => {
  cloud = newFolder();
  site = new Map();
  desktop = computer('Desktop');
  laptop = computer('Laptop');
});

afterEach(() => {
  cleanup();
  page?.close();
  page = null;
  removeFolders();
});

// The business and its balance on the desktop, which syncs first and so is main; then the laptop
// joins, makes the gallery from its folder and delivers it: as proofs, or clean when its photos
// unlock now. Ends on the desktop, after a pass that brought the gallery; answers the gallery's id.
async function laptopGallery(lock: 'auto' | 'open' = 'auto'): Promise<string> {
  const kind = new RegExp(`^${lock === 'open' ? 'clean' : 'proof'}:`);
  let p = await on(desktop);
  await p.settings.saveSettings({ ...CLIENT_SITE_READY, businessName: 'Harbor Light' });
  const db = await p.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: SLUG, status: 'editing', created_at: AT, updated_at: AT });
  await insertRow(db, 'invoices', { id: 'inv1', project_id: 'p1', number: 'VT-1', status: 'sent', slug: 'iv1', total_cents: 50_000, created_at: AT });
  await insertRow(db, 'installments', { id: 'n1', invoice_id: 'inv1', label: 'Balance', amount_cents: 50_000, status: 'due', sort: 0 });
  // No client mail in this test: the rules are off.
  await (await import('../work/mail/templates')).listAutomations();
  await db.execute('UPDATE automations SET enabled = 0');
  await (await import('../backup/syncRuns')).enableSync(cloud);
  expect((await p.settings.loadSettings()).syncMain).toBe(true);

  p = await on(laptop);
  await p.settings.saveSettings({ ...CLIENT_SITE_READY });
  await (await import('../backup/syncRuns')).enableSync(cloud);
  expect((await p.settings.loadSettings()).syncMain).toBe(false);
  const galleries = await import('./galleries');
  const id = await galleries.createGallery('p1', 'Lin wedding');
  await galleries.updateGallery(id, { lock });
  await (await import('./lifecycle')).publishGallery(id);
  expect(await galleryRow()).toMatchObject({ status: 'published', variant: expect.stringMatching(kind), online: 3 });
  await sync();

  await on(desktop);
  await sync();
  expect(await galleryRow()).toMatchObject({ status: 'published', variant: expect.stringMatching(kind), unlock_pending: 0 });
  return id;
}

const lockLine = () => screen.getByText(/^(Locked|Paid in full|Open:)/);

// The laptop's gallery, then the desktop records the payment its unlock waits for; ends on the
// desktop.
async function paidOnDesktop(): Promise<{ id: string; laptopId: string }> {
  const id = await laptopGallery();
  const laptopId = String((await galleryRow()).home);
  const { WORK_HOOKS } = await import('../work/shared/hooks');
  const connected = WORK_HOOKS.unlockGalleries!;
  let unlocking: Promise<void> | undefined;
  WORK_HOOKS.unlockGalleries = (projectId) => (unlocking = connected(projectId));
  desktop.work = [];
  expect(await (await import('../work/money/invoices')).recordPayment('n1', { method: 'cash' })).toBe(true);
  await unlocking;
  return { id, laptopId };
}

describe('a gallery whose photos are on the laptop', () => {
  it('is unlocked by the laptop after a payment recorded on the desktop, and opens on both', async () => {
    // ---- the desktop records the payment: the unlock is marked, nothing is sent from here ----
    const { id, laptopId } = await paidOnDesktop();
    // The main computer's studio jobs leave it too.
    expect(await (await import('./lifecycle')).resumeUnlocks()).toBe(0);
    expect(desktop.work.filter((w) => !w.startsWith('sftp_publish'))).toEqual([]);
    expect(await galleryRow()).toMatchObject({ variant: expect.stringMatching(/^proof:/), unlock_pending: 1, home: laptopId, online: 3 });

    await showGallery(id);
    expect(await screen.findByText('The photos are on Laptop. The unlock waits for it to open VISTREL.')).toBeTruthy();
    expect(lockLine().textContent).toBe("Paid in full. Unlocking: the full-size photos replace the proofs once they're up.");
    await sync();

    // ---- the laptop's next round sends the clean files from its folder ----
    await on(laptop);
    await sync();
    expect(await galleryRow()).toMatchObject({ unlock_pending: 1 });
    laptop.work = [];
    expect(await (await import('../app/jobs')).JOBS.resumeUnlocks!()).toBe(1);
    const sent = laptop.work.filter((w) => w.startsWith('sftp_upload')).map((w) => w.split('/').at(-1)!.slice(0, 2));
    expect(sent.filter((s) => s === 'f-')).toHaveLength(3);
    expect(laptop.work.find((w) => w.startsWith('resize_images'))).toBe(`resize_images ${FILES.map((f) => `${FOLDER}/${f}`).join(',')}`);
    expect(laptop.work.some((w) => w.startsWith('zip_photos'))).toBe(true);
    expect(await galleryRow()).toMatchObject({ variant: expect.stringMatching(/^clean:/), unlock_pending: 0, online: 3 });

    await showGallery(id);
    expect(lockLine().textContent).toBe('Open: full-size photos, downloads as set above.');
    expect(screen.queryByText(/The photos are on|waits/)).toBeNull();
    await sync();

    // ---- back on the desktop: open there too, and it says where the photos are ----
    await on(desktop);
    await sync();
    expect(await galleryRow()).toMatchObject({ variant: expect.stringMatching(/^clean:/), unlock_pending: 0, online: 3 });
    await showGallery(id);
    expect(lockLine().textContent).toBe('Open: full-size photos, downloads as set above.');
    expect(screen.getByText('The photos are on Laptop. Folder checks and uploads happen there.')).toBeTruthy();
  });

  it("offers no Remove on the desktop for the laptop's photos, nor the folder's actions", async () => {
    const id = await laptopGallery();
    await showGallery(id);
    for (const name of FILES) {
      const row = within(screen.getByRole('row', { name }));
      expect(row.getByText('on Laptop')).toBeTruthy();
      expect(row.queryByRole('button', { name: /^(Remove|Show)$/ })).toBeNull();
    }
    for (const name of ['Check folder', 'Use another folder…']) expect(screen.queryByRole('button', { name })).toBeNull();
    // No folder was made here for photos that are elsewhere.
    expect(desktop.work.filter((w) => w.startsWith('list_images'))).toEqual([]);
  });
});

// The laptop's "meta.json" in the desktop's view of the folder, as `edit` leaves it.
function laptopMeta(laptopId: string, edit: (meta: Record<string, unknown>) => Record<string, unknown>): void {
  const file = join(cloud, 'devices', laptopId, 'meta.json');
  writeFileSync(file, JSON.stringify(edit(JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>)));
}

const daysAgo = (n: number) => new Date(Date.now() - n * 86_400_000).toISOString();

describe('a gallery whose laptop stopped syncing', () => {
  const TAKE_OVER = `choose the photos' folder on this ${PLATFORM_NAME} to take the gallery over.`;
  const takeOverButton = () => screen.queryByRole('button', { name: "Choose the photos' folder…" });

  it.each([
    {
      laptop: 'unseen for 8 days',
      meta: (m: Record<string, unknown>) => ({ ...m, seen: daysAgo(8) }),
      text: new RegExp(
        `^The photos are on Laptop, which hasn't synced since \\w{3}, \\w{3} \\d+, \\d{4}\\. The unlock waits for it to open VISTREL\\. If it's gone for good, ${TAKE_OVER}$`,
      ),
      offered: true,
    },
    {
      // Its database went on as another id, which never reached the folder.
      laptop: 'retired',
      meta: (m: Record<string, unknown>) => ({ id: m.id, replacedBy: 'zzzzzzzzzzzz' }),
      text: `The photos were on another computer, which no longer syncs. To take the gallery over, choose the photos' folder on this ${PLATFORM_NAME}. The unlock then goes up from here.`,
      offered: true,
    },
    {
      laptop: 'seen yesterday',
      meta: (m: Record<string, unknown>) => ({ ...m, seen: daysAgo(1) }),
      text: 'The photos are on Laptop. The unlock waits for it to open VISTREL.',
      offered: false,
    },
    {
      // A backup restored there: it syncs as a new id, whose renaming of the gallery's home hasn't
      // come in yet.
      laptop: 'syncing under a new id',
      meta: (m: Record<string, unknown>) => {
        mkdirSync(join(cloud, 'devices', 'lapnew000001'), { recursive: true });
        writeFileSync(join(cloud, 'devices', 'lapnew000001', 'meta.json'), JSON.stringify({ ...m, id: 'lapnew000001', name: 'Laptop 2', seen: daysAgo(1) }));
        return { id: m.id, replacedBy: 'lapnew000001' };
      },
      text: 'The photos are on Laptop 2. The unlock waits for it to open VISTREL.',
      offered: false,
    },
  ])('says so on the desktop when the laptop is $laptop', async ({ meta, text, offered }) => {
    const { id, laptopId } = await paidOnDesktop();
    laptopMeta(laptopId, meta);
    await showGallery(id);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(!!takeOverButton()).toBe(offered);
  });

  it('is taken over by the desktop from its copy of the photos, and the unlock goes up from there', async () => {
    const { id, laptopId } = await paidOnDesktop();
    const desktopId = (await (await import('../backup/syncEngine')).readSyncDevice(await page!.db.db()))!;
    laptopMeta(laptopId, (m) => ({ ...m, seen: daysAgo(8) }));
    const db = await page!.db.db();
    await db.execute("UPDATE gallery_photos SET favorites = 2 WHERE file_name = 'IMG_2.jpg'");
    const before = await db.select<Row>('SELECT id, file_name, favorites FROM gallery_photos ORDER BY sort');

    desktop.photos = COPY;
    await showGallery(id);
    fireEvent.click(await screen.findByRole('button', { name: "Choose the photos' folder…" }));
    expect(await screen.findByText(`This ${PLATFORM_NAME} has the gallery's photos now.`)).toBeTruthy();
    await waitFor(() => expect(screen.queryByText(/The photos are on|no longer syncs/)).toBeNull());

    // The same photos, found again by name: their ids, order and hearts stay.
    expect(await db.select<Row>('SELECT id, file_name, favorites FROM gallery_photos ORDER BY sort')).toEqual(before);
    expect((await db.select<Row>('SELECT local_path FROM gallery_photos ORDER BY sort')).map((r) => r.local_path)).toEqual(
      FILES.map((f) => `${COPY}/${f}`),
    );
    expect(await galleryRow()).toMatchObject({ home: desktopId, unlock_pending: 1 });

    desktop.work = [];
    expect(await (await import('../app/jobs')).JOBS.resumeUnlocks!()).toBe(1);
    const sent = desktop.work.filter((w) => w.startsWith('sftp_upload')).map((w) => w.split('/').at(-1)!.slice(0, 2));
    expect(sent.filter((s) => s === 'f-')).toHaveLength(3);
    expect(desktop.work.find((w) => w.startsWith('resize_images'))).toBe(`resize_images ${FILES.map((f) => `${COPY}/${f}`).join(',')}`);
    expect(await galleryRow()).toMatchObject({ variant: expect.stringMatching(/^clean:/), unlock_pending: 0, online: 3, home: desktopId });
  });
});

describe('a clean gallery published from the desktop', () => {
  // The gallery's folder on the clients site, its zip (named with the gallery's file key) and its page.
  async function online() {
    const [g] = await (await page!.db.db()).select<Row>('SELECT slug, zip, file_key FROM galleries');
    const folder = `${SLUG}/g-${String(g!.slug)}`;
    const zip = `${folder}/photos-${String(g!.file_key)}.zip`;
    return { folder, zip: site.has(zip), page: site.get(`${folder}/index.html`) ?? '', record: String(g!.zip) };
  }

  it.each([
    {
      change: 'a photo taken out on the laptop',
      act: async (id: string) => {
        await on(laptop);
        await sync();
        laptop.files = FILES.slice(0, 2);
        expect((await (await import('./galleries')).syncFolder(id)).removed).toBe(1);
        await sync();
        await on(desktop);
        await sync();
      },
      rebuilt: 'All 2 at full resolution in one zip',
    },
    {
      change: 'downloads switched to View only on the desktop',
      act: (id: string) => (async () => (await import('./galleries')).updateGallery(id, { downloads: 'none' }))(),
      rebuilt: null,
    },
  ])("takes the zip it can't rebuild off the site and the page after $change", async ({ act, rebuilt }) => {
    const id = await laptopGallery('open');
    const before = await online();
    expect(before).toMatchObject({ zip: true, record: expect.stringContaining('"sig"') });
    expect(before.page).toContain('All 3 at full resolution in one zip');

    await act(id);
    desktop.work = [];
    await (await import('./lifecycle')).publishGallery(id);
    expect(desktop.work.filter((w) => /^(resize_images|zip_photos|sftp_upload)/.test(w))).toEqual([]);
    const after = await online();
    expect(after).toMatchObject({ zip: false, record: '' });
    expect(after.page).not.toMatch(/in one zip|Download all|\.zip/);
    await sync();

    // The laptop's next publish brings the zip back when the gallery still offers it.
    await on(laptop);
    await sync();
    await (await import('./lifecycle')).publishGallery(id);
    const again = await online();
    expect(again.zip).toBe(!!rebuilt);
    if (rebuilt) expect(again.page).toContain(rebuilt);
    else expect(again.page).not.toContain('Download all');
  });

  it('keeps the zip when only the note changed', async () => {
    const id = await laptopGallery('open');
    await (await import('./galleries')).updateGallery(id, { message: 'Enjoy them!' });
    await (await import('./lifecycle')).publishGallery(id);
    const after = await online();
    expect(after).toMatchObject({ zip: true, record: expect.stringContaining('"sig"') });
    expect(after.page).toContain('All 3 at full resolution in one zip');
    expect(after.page).toContain('Enjoy them!');
  });
});
