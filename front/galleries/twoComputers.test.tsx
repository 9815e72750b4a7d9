// A desktop (the main computer) and a laptop syncing one business through one folder, each on its
// own profile and database, only one of them open at a time as the test moves between them. The
// laptop makes a gallery from its own folder: the desktop marks the unlock a payment owes and
// sends nothing, the laptop sends the clean files at its next round, and each gallery screen says
// where the photos are and what waits for that computer.

import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ResizeJob } from '../../framework/js/commands';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { type Page, newFolder, openPage, removeFolders } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { useScrollBoxHeight } from '../../tests/js/scrollBox';
import { syncFolderCommands } from '../../tests/js/syncFolder';

// Each move opens the computer's profile cold, sync engine and screens included.
vi.setConfig({ testTimeout: 60_000 });

type Args = Record<string, unknown>;

const AT = '2026-03-01T00:00:00.000Z';
const SLUG = 'bcdefghijkmnpqrstuvw';
const HOME = '/home/ana';
const FOLDER = `${HOME}/Pictures/VISTREL/Maya Lin/Lin wedding`;
const FILES = ['IMG_1.jpg', 'IMG_2.jpg', 'IMG_3.jpg'];

interface Computer {
  name: string;
  dir: string;
  // The photo and hosting commands it ran: "name first-target".
  work: string[];
}

let cloud: string;
let page: Page | null = null;

function computer(name: string): Computer {
  return { name, dir: newFolder(), work: [] };
}

function commandsOf(c: Computer): Record<string, (a: Args) => unknown> {
  const note = (name: string, target: unknown) => void c.work.push(`${name} ${String(target ?? '')}`);
  return {
    ...syncFolderCommands(),
    sync_computer_name: () => c.name,
    make_dir: (a) => String(a.path).replace(/^~(?=\/)/, HOME),
    // The laptop's folder holds the photos; the desktop has none of them.
    list_images: (a) => {
      note('list_images', a.dir);
      return c.name === 'Laptop' && a.dir === FOLDER ? FILES.map((name, i) => ({ path: `${FOLDER}/${name}`, name, bytes: 100 + i, modified: 1 })) : [];
    },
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
      for (const f of files) note('sftp_upload', f.remote);
      return files.length;
    },
    zip_photos: (a) => {
      note('zip_photos', (a.items as { src: string }[]).map((i) => i.src).join(','));
      return { path: `/cache/${a.job}/photos.zip`, bytes: 5_000 };
    },
    clear_resized: () => null,
    sftp_publish: (a) => {
      const files = a.files as { path: string; base64: string }[];
      for (const f of files) note('sftp_publish', f.path);
      return files.length;
    },
    sftp_delete: () => 0,
    sftp_remove_files: () => 0,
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
// joins, makes the gallery from its folder and delivers it as proofs. Ends on the desktop, after
// a pass that brought the gallery; answers the gallery's id.
async function laptopGallery(): Promise<string> {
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
  const id = await (await import('./galleries')).createGallery('p1', 'Lin wedding');
  await (await import('./lifecycle')).publishGallery(id);
  expect(await galleryRow()).toMatchObject({ status: 'published', variant: expect.stringMatching(/^proof:/), online: 3 });
  await sync();

  await on(desktop);
  await sync();
  expect(await galleryRow()).toMatchObject({ status: 'published', variant: expect.stringMatching(/^proof:/), unlock_pending: 0 });
  return id;
}

const lockLine = () => screen.getByText(/^(Locked|Paid in full|Open:)/);

describe('a gallery whose photos are on the laptop', () => {
  it('is unlocked by the laptop after a payment recorded on the desktop, and opens on both', async () => {
    const id = await laptopGallery();
    const laptopId = String((await galleryRow()).home);

    // ---- the desktop records the payment: the unlock is marked, nothing is sent from here ----
    const { WORK_HOOKS } = await import('../work/shared/hooks');
    const connected = WORK_HOOKS.unlockGalleries!;
    let unlocking: Promise<void> | undefined;
    WORK_HOOKS.unlockGalleries = (projectId) => (unlocking = connected(projectId));
    desktop.work = [];
    expect(await (await import('../work/money/invoices')).recordPayment('n1', { method: 'cash' })).toBe(true);
    await unlocking;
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
