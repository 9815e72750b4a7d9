// The gallery screen on a real database, with the folder commands and the file manager stood in
// for and the publishing steps held by the test: opening, the header and main button, the form's
// saves, the progress card, the photo table and its actions.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ImageFile } from '../../framework/js/commands';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { useScrollBoxHeight } from '../../tests/js/scrollBox';
import { useTimeZone } from '../../tests/js/timeZone';
import type { GalleryProgress } from './upload';

// The computer in Tokyo, the studio in Phoenix: the closing day must follow the studio.
useTimeZone('Asia/Tokyo');
vi.setConfig({ testTimeout: 20_000 });

// The publishing steps, held by the test: each call waits until the test settles it.
const life = vi.hoisted(() => ({
  publish: [] as { id: string; progress: GalleryProgress; settle: (error?: string) => void; title?: string }[],
  unpublished: [] as string[],
}));

vi.mock('./lifecycle', async (original) => {
  const real = await original<typeof import('./lifecycle')>();
  return {
    ...real,
    publishGallery: async (id: string, progress: GalleryProgress) => {
      // Imported at the call: each test's page has its own modules.
      const title = (await (await import('./galleries')).getGallery(id))?.title;
      return new Promise<string>((resolve, reject) =>
        life.publish.push({ id, progress, title, settle: (error) => (error ? reject(new Error(error)) : resolve('url')) }),
      );
    },
    unpublishGallery: async (id: string) => {
      life.unpublished.push(id);
    },
  };
});

const HOME = '/home/ana';
const FOLDER = `${HOME}/Pictures/VISTREL/Maya Lin/Lin wedding`;
const AT = '2027-01-05T10:00:00.000Z';

// The folder as list_images answers it (null: unreadable), and what the commands were asked.
let listing: ImageFile[] | null = null;
let picked: string | null = null;
let calls: { name: string; path: string }[] = [];
let missing = new Set<string>();
let copied: string[] = [];

const t = usePage({
  commands: {
    list_images: (a) => {
      calls.push({ name: 'list_images', path: String(a.dir) });
      if (!listing) throw 'No such folder';
      return listing;
    },
    make_dir: (a) => {
      const path = String(a.path).replace(/^~(?=\/)/, HOME);
      calls.push({ name: 'make_dir', path });
      return path;
    },
    pick_folder: () => picked,
    'plugin:opener|open_url': (a) => {
      calls.push({ name: 'open', path: String(a.url) });
      return null;
    },
    'plugin:opener|reveal_item': (a) => {
      const path = String(a.path);
      calls.push({ name: 'reveal', path });
      if (missing.has(path)) throw `Nothing exists at ${path}.`;
      return null;
    },
  },
});

// The photo table's rows are drawn.
useScrollBoxHeight('gal-scroll');

beforeEach(() => {
  listing = null;
  picked = null;
  calls = [];
  missing = new Set();
  copied = [];
  life.publish.length = 0;
  life.unpublished.length = 0;
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void copied.push(s) } });
});

afterEach(cleanup);

interface Photo {
  name: string;
  uploaded?: boolean;
  favorites?: number;
  folder?: string;
  width?: number;
}

const db = () => t.page.db.db();
const rows = async (sql: string) => (await db()).select<Row>(sql);

// A booked project's gallery with these photos; the folder lists the ones inside it unchanged.
async function seed({ project = {} as Row, gallery = {} as Row, photos = [] as Photo[], settings = {} as Row } = {}) {
  await t.page.settings.saveSettings({ ...CLIENT_SITE_READY, timezone: 'America/Phoenix', ...settings });
  const handle = await db();
  await insertRow(handle, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(handle, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT, ...project });
  await insertRow(handle, 'galleries', {
    id: 'g1', project_id: 'p1', slug: 'gslug', title: 'Lin wedding', status: 'draft', downloads: 'web', source_folder: FOLDER, created_at: AT, ...gallery,
  });
  listing = [];
  for (const [i, p] of photos.entries()) {
    const dir = p.folder ?? FOLDER;
    const path = `${dir}/${p.name}`;
    await insertRow(handle, 'gallery_photos', {
      id: `ph${i}`, gallery_id: 'g1', file_name: p.name, local_path: path, width: p.width ?? null, height: p.width ? 1067 : null,
      uploaded: p.uploaded ? 1 : 0, favorites: p.favorites ?? 0, sort: i + 1, src_sig: '100:1',
    });
    if (dir === FOLDER) listing.push({ path, name: p.name, bytes: 100, modified: 1 });
  }
}

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { GalleryPage } = await import('./GalleryPage');
  const go = vi.fn();
  render(
    <ToastProvider>
      <GalleryPage go={go} id="g1" />
    </ToastProvider>,
  );
  await screen.findByRole('heading', { level: 1 });
  return go;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const mainButton = () => screen.getByRole('button', { name: /^(Upload and deliver|Update gallery|Reopen gallery)$/ }) as HTMLButtonElement;
const said = (text: string) => waitFor(() => expect(screen.getByText(text, { selector: '.toast' })).toBeTruthy());
const headLine = () => screen.getByRole('heading', { level: 1 }).parentElement!.querySelector('.hint')!.textContent;
const photoTable = () => within(screen.getByRole('table'));
const tableNames = () =>
  photoTable()
    .getAllByRole('row')
    .slice(1)
    .filter((r) => r.getAttribute('aria-hidden') !== 'true')
    .map((r) => r.getAttribute('aria-label'));
const photoRow = (name: string) => within(photoTable().getByRole('row', { name }));
const field = (name: RegExp) => screen.getByLabelText(name) as HTMLInputElement | HTMLSelectElement;
const stored = async () => (await rows("SELECT title, downloads, expires_at, lock, message FROM galleries WHERE id = 'g1'"))[0];

describe('opening', () => {
  it('offers the folder for a project not booked yet, then shows where it was made', async () => {
    await seed({ project: { status: 'inquiry' }, gallery: { source_folder: '' } });
    await show();
    expect(screen.getByText(/^This project isn't booked yet/)).toBeTruthy();
    // Without photos there is nothing to deliver.
    expect(mainButton().disabled).toBe(true);

    fireEvent.click(button('Make the folder now'));
    await said('Folder made.');
    await screen.findByText('~/Pictures/VISTREL/Maya Lin/Lin wedding');
    expect(screen.queryByRole('button', { name: 'Make the folder now' })).toBeNull();
    expect((await rows("SELECT source_folder FROM galleries WHERE id = 'g1'"))[0]!.source_folder).toBe(FOLDER);
  });

  it('checks the folder once on opening, not on later reloads', async () => {
    await seed({ photos: [{ name: 'A.jpg' }] });
    listing!.push({ path: `${FOLDER}/B.jpg`, name: 'B.jpg', bytes: 5, modified: 2 });
    await show();
    await waitFor(() => expect(tableNames()).toEqual(['A.jpg', 'B.jpg']));
    expect(calls.filter((c) => c.name === 'list_images')).toHaveLength(1);

    fireEvent.click(button('Save'));
    await said('Saved.');
    expect(calls.filter((c) => c.name === 'list_images')).toHaveLength(1);
  });

  it('shows the stored photos at once while a step runs on the gallery, and checks the folder after it', async () => {
    await seed({ photos: [{ name: 'A.jpg' }] });
    listing!.push({ path: `${FOLDER}/B.jpg`, name: 'B.jpg', bytes: 5, modified: 2 });
    const { inGalleryQueue } = await import('./galleries');
    let release!: () => void;
    const running = inGalleryQueue('g1', () => new Promise<void>((go) => (release = go)));
    await show();
    await waitFor(() => expect(tableNames()).toEqual(['A.jpg']));
    expect(calls.filter((c) => c.name === 'list_images')).toHaveLength(0);

    release();
    await running;
    await waitFor(() => expect(tableNames()).toEqual(['A.jpg', 'B.jpg']));
  });

  it('opens even when the folder cannot be read', async () => {
    await seed({ photos: [{ name: 'A.jpg' }] });
    listing = null;
    await show();
    await waitFor(() => expect(tableNames()).toEqual(['A.jpg']));
  });
});

describe('the header', () => {
  it.each([
    // Photos waiting on a draft are not news: nothing has been delivered yet.
    { name: 'a draft', status: 'draft', photos: [{ name: 'a.jpg' }, { name: 'b.jpg' }], label: 'Upload and deliver', line: 'draft 2 photos', enabled: true },
    {
      name: 'a live gallery with work left and hearts',
      status: 'published',
      photos: [{ name: 'a.jpg', uploaded: true, favorites: 2 }, { name: 'b.jpg' }, { name: 'c.jpg', uploaded: true, favorites: 1 }],
      label: 'Update gallery',
      line: 'published 3 photos · 1 not uploaded yet · 2 hearted by the client',
      enabled: true,
    },
    { name: 'a closed gallery', status: 'closed', photos: [{ name: 'a.jpg' }], label: 'Reopen gallery', line: 'closed 1 photo', enabled: true },
    { name: 'no photos', status: 'draft', photos: [], label: 'Upload and deliver', line: 'draft 0 photos', enabled: false },
  ])('$name', async ({ status, photos, label, line, enabled }) => {
    await seed({ gallery: { status, url: status === 'published' ? 'https://mysite.com/photo-review/lin/g-gslug/' : '' }, photos });
    await show();
    expect(mainButton().textContent).toBe(label);
    expect(mainButton().disabled).toBe(!enabled);
    expect(headLine()).toBe(line);
    expect(!!screen.queryByRole('button', { name: 'Copy link' })).toBe(status === 'published');
  });

  it('says where to set up hosting and keeps the main button off without it', async () => {
    await seed({ settings: { sftpHost: '' }, photos: [{ name: 'a.jpg' }] });
    await show();
    await screen.findByText('Galleries publish to your web host. Fill in Settings → Hosting first.');
    expect(mainButton().disabled).toBe(true);
  });

  it('copies and opens the live address', async () => {
    const url = 'https://mysite.com/photo-review/lin/g-gslug/';
    await seed({ gallery: { status: 'published', url }, photos: [{ name: 'a.jpg', uploaded: true }] });
    await show();
    fireEvent.click(button('Copy link'));
    await said('Link copied.');
    expect(copied).toEqual([url]);
    fireEvent.click(button('Open'));
    await waitFor(() => expect(calls).toContainEqual({ name: 'open', path: url }));
  });
});

const ZIP = '{"sig":"s","bytes":5000000,"v":"m"}';
const STILL_FULL = 'The client can still download the full-size photos until you update the gallery.';

describe('lockText', () => {
  it.each([
    { name: 'due, unlocking by itself', state: { locked: true, dueCents: 45_000 }, lock: 'auto', variant: '', text: 'Locked: $450 still due on this project. It unlocks by itself, and the client is emailed, when the last payment comes in.' },
    { name: 'held by hand, nothing due', state: { locked: true, dueCents: 0 }, lock: 'locked', variant: 'proof:abc:x', text: 'Locked.' },
    { name: 'paid with proofs still online', state: { locked: false, dueCents: 0 }, lock: 'auto', variant: 'proof:abc:x', text: 'Paid in full. Update the gallery to swap the proofs for the full-size photos.' },
    { name: 'open', state: { locked: false, dueCents: 0 }, lock: 'open', variant: 'clean:abc:p1600t1200', text: 'Open: full-size photos, downloads as set above.' },
    // An old row's empty lock reads as auto.
    { name: 'empty lock', state: { locked: true, dueCents: 0 }, lock: '', variant: '', text: 'Locked. It unlocks by itself, and the client is emailed, when the last payment comes in.' },
    // Locked after an open delivery: what that delivery put online stays until the next update.
    {
      name: 'locked over full-size files still online',
      state: { locked: true, dueCents: 45_000 },
      lock: 'auto',
      variant: 'clean:abc:p1600t1200f',
      text: 'Locked: $450 still due on this project. It unlocks by itself, and the client is emailed, when the last payment comes in. The client can still download the full-size photos until you update the gallery.',
    },
    // An older delivery's variant names no full-size files; its zip says they went up.
    { name: 'locked over a zip still online', state: { locked: true, dueCents: 0 }, lock: 'locked', variant: 'clean:abc:p1600t1200', zip: ZIP, text: `Locked. ${STILL_FULL}` },
    { name: 'locked over clean copies only', state: { locked: true, dueCents: 0 }, lock: 'locked', variant: 'clean:abc:p1600t1200', text: 'Locked. The client still sees the photos without watermarks until you update the gallery.' },
    // Taken offline or closed: nothing of it is online.
    { name: 'locked, taken offline', state: { locked: true, dueCents: 0 }, lock: 'locked', variant: 'clean:abc:p1600t1200f', zip: ZIP, status: 'draft', text: 'Locked.' },
  ])('$name', async ({ state, lock, variant, zip = '', status = 'published', text }) => {
    const { lockText } = await import('./GalleryPage');
    expect(lockText(state, { lock, variant, zip, status })).toBe(text);
  });
});

describe('syncText', () => {
  it.each([
    { name: 'nothing', c: { added: 0, removed: 0, updated: 0 }, published: true, text: 'No changes in the folder.' },
    { name: 'one added', c: { added: 1, removed: 0, updated: 0 }, published: false, text: 'Added 1 photo.' },
    {
      name: 'all three, live',
      c: { added: 3, removed: 2, updated: 1 },
      published: true,
      text: 'Added 3 photos, 1 re-edited photo will go up again, removed 2 no longer in the folder. Click Update gallery to send the changes.',
    },
    { name: 'only removed', c: { added: 0, removed: 1, updated: 0 }, published: false, text: 'removed 1 no longer in the folder.' },
    { name: 'several re-edited', c: { added: 0, removed: 0, updated: 2 }, published: false, text: '2 re-edited photos will go up again.' },
  ])('$name', async ({ c, published, text }) => {
    const { syncText } = await import('./GalleryPage');
    expect(syncText(c, published)).toBe(text);
  });
});

describe('saving the form', () => {
  it('keeps the old title for a blank one, stores the closing day on the studio clock, and clears it', async () => {
    await seed({ gallery: { expires_at: '2027-03-01T06:59:00.000Z' }, photos: [{ name: 'a.jpg' }] });
    await show();
    // 06:59 UTC is still Feb 28 in Phoenix (and already Mar 1 in Tokyo).
    expect(field(/^Close the gallery on/).value).toBe('2027-02-28');
    expect(screen.getByText(/^leave empty for your default: 60 days/)).toBeTruthy();

    fireEvent.change(field(/^Title/), { target: { value: '   ' } });
    fireEvent.change(field(/^Close the gallery on/), { target: { value: '2027-04-10' } });
    fireEvent.change(field(/^Note at the top/), { target: { value: 'Thanks!' } });
    fireEvent.change(field(/^Photos unlock/), { target: { value: 'locked' } });
    fireEvent.click(button('Save'));
    await said('Saved.');
    // 23:59 in Phoenix (UTC-7).
    expect(await stored()).toMatchObject({ title: 'Lin wedding', expires_at: '2027-04-11T06:59:00.000Z', lock: 'locked', message: 'Thanks!' });
    await waitFor(() => expect(field(/^Close the gallery on/).value).toBe('2027-04-10'));
    expect(field(/^Title/).value).toBe('Lin wedding');

    fireEvent.change(field(/^Close the gallery on/), { target: { value: '' } });
    fireEvent.click(button('Save'));
    await waitFor(async () => expect((await stored())!.expires_at).toBeNull());
  });

  it.each([
    { name: 'web to full on a live gallery sends every photo again', status: 'published', from: 'web', to: 'full', after: ['not uploaded', 'not uploaded'] },
    { name: 'full to web changes no photo', status: 'published', from: 'full', to: 'web', after: ['online', 'online'] },
    // A draft's copies may be online too (a first upload cut off halfway): none has its full-size file.
    { name: 'web to full on a draft sends every photo again too', status: 'draft', from: 'web', to: 'full', after: ['not uploaded', 'not uploaded'] },
  ])('$name', async ({ status, from, to, after }) => {
    await seed({ gallery: { status, downloads: from }, photos: [{ name: 'a.jpg', uploaded: true }, { name: 'b.jpg', uploaded: true }] });
    await show();
    fireEvent.change(field(/^Downloads/), { target: { value: to } });
    fireEvent.click(button('Save'));
    await said(status === 'published' ? 'Saved. Update the gallery to publish the change.' : 'Saved.');
    await waitFor(() => expect(['a.jpg', 'b.jpg'].map((n) => photoRow(n).getByText(/online|not uploaded/).textContent)).toEqual(after));
    expect((await stored())!.downloads).toBe(to);
  });
});

describe('saving beside a background step', () => {
  it('waits for the step running on the gallery, so photos it marks online still go up again for full downloads', async () => {
    await seed({ gallery: { status: 'published', downloads: 'web' }, photos: [{ name: 'a.jpg', uploaded: true }, { name: 'b.jpg' }] });
    await show();
    const { inGalleryQueue, markUploaded } = await import('./galleries');
    let release!: () => void;
    // An upload begun before the save: its last photo is marked online once it is let go.
    const running = inGalleryQueue('g1', async () => {
      await new Promise<void>((go) => (release = go));
      await markUploaded('ph1', 1600, 1067);
    });
    fireEvent.change(field(/^Downloads/), { target: { value: 'full' } });
    fireEvent.click(button('Save'));
    // Busy, held behind the step: nothing written yet.
    await waitFor(() => expect(button('Save').disabled).toBe(true));
    expect((await stored())!.downloads).toBe('web');

    release();
    await running;
    await said('Saved. Update the gallery to publish the change.');
    expect((await rows("SELECT uploaded FROM gallery_photos WHERE gallery_id = 'g1' ORDER BY sort")).map((r) => r.uploaded)).toEqual([0, 0]);
    expect((await stored())!.downloads).toBe('full');
  });
});

describe('delivering', () => {
  it('saves first, shows the progress card while it runs, and reloads after', async () => {
    await seed({ photos: [{ name: 'a.jpg' }, { name: 'b.jpg' }, { name: 'c.jpg', uploaded: true }] });
    await show();
    fireEvent.change(field(/^Title/), { target: { value: 'Lin wedding: the picks' } });
    fireEvent.click(mainButton());

    await screen.findByText('Preparing… 0 of 2');
    expect(screen.getByText(/^Keep VISTREL open until this finishes/)).toBeTruthy();
    await waitFor(() => expect(life.publish).toHaveLength(1));
    const run = life.publish[0]!;
    expect(run.title).toBe('Lin wedding: the picks');
    // Every button waits while it runs.
    expect(mainButton().disabled).toBe(true);
    expect(button('Check folder').disabled).toBe(true);

    for (const [phase, done, total, text, value] of [
      ['resize', 1, 2, 'Making web copies… 1 of 2', '50'],
      ['upload', 2, 2, 'Uploading… 2 of 2', '100'],
      ['zip', 0, 0, 'Packing the Download all zip… 0 of 0', '0'],
    ] as const) {
      act(() => run.progress(phase, done, total));
      expect(screen.getByText(text)).toBeTruthy();
      expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe(value);
    }

    await act(async () => {
      await t.page.db.db().then((h) => h.execute("UPDATE galleries SET status = 'published' WHERE id = 'g1'"));
      run.settle();
    });
    await said('Gallery delivered.');
    expect(screen.queryByRole('progressbar')).toBeNull();
    await waitFor(() => expect(mainButton().textContent).toBe('Update gallery'));
  });

  it("shows a run it didn't start (an unlock after payment) the same way, and reads the gallery again after", async () => {
    await seed({ gallery: { status: 'published' }, photos: [{ name: 'a.jpg' }, { name: 'b.jpg' }] });
    await show();
    const { trackUpload } = await import('./upload');
    let report!: GalleryProgress;
    let finish!: () => void;
    let unlocking!: Promise<void>;
    act(() => {
      unlocking = trackUpload('g1', 2, (r) => {
        report = r;
        return new Promise<void>((go) => (finish = go));
      });
    });
    await screen.findByText('Preparing… 0 of 2');
    expect(mainButton().disabled).toBe(true);
    expect(button('Save').disabled).toBe(true);
    act(() => report('upload', 1, 2));
    expect(screen.getByText('Uploading… 1 of 2')).toBeTruthy();
    expect(headLine()).toContain('2 not uploaded yet');

    await (await db()).execute("UPDATE gallery_photos SET uploaded = 1 WHERE gallery_id = 'g1'");
    await act(async () => {
      finish();
      await unlocking;
    });
    expect(screen.queryByRole('progressbar')).toBeNull();
    await waitFor(() => expect(headLine()).not.toContain('not uploaded'));
    expect(mainButton().disabled).toBe(false);
  });

  it('says the full-size photos of an open delivery stay online once locked, and updates from there', async () => {
    const gallery = { status: 'published', lock: 'locked', downloads: 'full', variant: 'clean:abc:p1600t1200f', zip: ZIP };
    await seed({ gallery, photos: [{ name: 'a.jpg', uploaded: true }] });
    await show();
    await screen.findByText(`Locked. ${STILL_FULL}`);
    fireEvent.click(button('Update now'));
    await waitFor(() => expect(life.publish).toHaveLength(1));
    expect(button('Update now').disabled).toBe(true);

    // The update put proofs online.
    await act(async () => {
      await (await db()).execute("UPDATE galleries SET variant = 'proof:abd:x', zip = '' WHERE id = 'g1'");
      life.publish[0]!.settle();
    });
    await said('Gallery updated.');
    await screen.findByText('Locked.');
    expect(screen.queryByRole('button', { name: 'Update now' })).toBeNull();
  });

  it('shows a failure and drops the card', async () => {
    await seed({ gallery: { status: 'closed' }, photos: [{ name: 'a.jpg' }] });
    await show();
    fireEvent.click(mainButton());
    await waitFor(() => expect(life.publish).toHaveLength(1));
    act(() => life.publish[0]!.settle('Add some photos first.'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Add some photos first.'));
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(mainButton().disabled).toBe(false);
  });

  it('takes a live gallery offline on the second click', async () => {
    await seed({ gallery: { status: 'published' }, photos: [{ name: 'a.jpg', uploaded: true }] });
    await show();
    fireEvent.click(button('Take offline'));
    expect(life.unpublished).toEqual([]);
    fireEvent.click(button('Click again to take it offline'));
    await said('Gallery is offline.');
    expect(life.unpublished).toEqual(['g1']);
  });
});

describe('the photos', () => {
  const hearted = [
    { name: 'IMG_1.jpg', favorites: 1 },
    { name: 'IMG_2.jpg' },
    { name: 'IMG_3.final.jpg', favorites: 4 },
    { name: 'IMG_4.jpg' },
  ];

  it('shows only the hearted photos without moving them, and copies their names for Lightroom', async () => {
    await seed({ photos: hearted });
    await show();
    expect(photoRow('IMG_1.jpg').getByText('♥ 1', { exact: false })).toBeTruthy();
    fireEvent.click(button('Show favorites (2)'));
    expect(tableNames()).toEqual(['IMG_1.jpg', 'IMG_3.final.jpg']);
    expect(photoTable().queryByRole('button', { name: 'Move up' })).toBeNull();
    // Positions stay those of the whole gallery.
    expect(photoRow('IMG_3.final.jpg').getAllByRole('cell')[0]!.textContent).toBe('3');

    fireEvent.click(button('Copy favorite names'));
    await said('Favorite file names copied.');
    expect(copied).toEqual(['IMG_1, IMG_3.final']);

    fireEvent.click(button('Show all'));
    expect(tableNames()).toHaveLength(4);
  });

  it('moves a photo one place per click, and never past the ends', async () => {
    await seed({ photos: hearted });
    await show();
    expect((photoRow('IMG_1.jpg').getByRole('button', { name: 'Move up' }) as HTMLButtonElement).disabled).toBe(true);
    expect((photoRow('IMG_4.jpg').getByRole('button', { name: 'Move down' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(photoRow('IMG_1.jpg').getByRole('button', { name: 'Move down' }));
    await waitFor(() => expect(tableNames()).toEqual(['IMG_2.jpg', 'IMG_1.jpg', 'IMG_3.final.jpg', 'IMG_4.jpg']));
    fireEvent.click(photoRow('IMG_4.jpg').getByRole('button', { name: 'Move up' }));
    await waitFor(() => expect(tableNames()).toEqual(['IMG_2.jpg', 'IMG_1.jpg', 'IMG_4.jpg', 'IMG_3.final.jpg']));
  });

  it('shows a photo of the folder in the file manager, and removes one from elsewhere', async () => {
    await seed({ photos: [{ name: 'a.jpg' }, { name: 'x.jpg', folder: '/media/card' }, { name: 'b.jpg', folder: `${FOLDER} old` }] });
    await show();
    fireEvent.click(photoRow('a.jpg').getByRole('button', { name: 'Show' }));
    await waitFor(() => expect(calls.at(-1)).toEqual({ name: 'reveal', path: `${FOLDER}/a.jpg` }));
    // A folder whose name only begins like the gallery's is another folder.
    expect(photoRow('b.jpg').queryByRole('button', { name: 'Show' })).toBeNull();

    fireEvent.click(photoRow('x.jpg').getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(tableNames()).toEqual(['a.jpg', 'b.jpg']));
    expect(await rows("SELECT id FROM gallery_photos WHERE file_name = 'x.jpg'")).toEqual([]);
  });

  it('shows the folder in the file manager, and says how to get a missing one back', async () => {
    await seed({ photos: [{ name: 'a.jpg' }] });
    await show();
    fireEvent.click(button('Show in file manager'));
    await waitFor(() => expect(calls.at(-1)).toEqual({ name: 'reveal', path: FOLDER }));
    // The button is off until that reveal has ended; a click before then does nothing.
    await waitFor(() => expect((button('Show in file manager') as HTMLButtonElement).disabled).toBe(false));
    missing.add(FOLDER);
    fireEvent.click(button('Show in file manager'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe("That folder isn't there anymore. Check folder will make it again."));
  });

  it('checks the folder and takes photos from another one', async () => {
    await seed({ gallery: { status: 'published' }, photos: [{ name: 'a.jpg', uploaded: true }, { name: 'b.jpg' }] });
    await show();
    expect(screen.getByText(/ Changes reach the client's page the next time you update the gallery\.$/)).toBeTruthy();
    listing = [
      { path: `${FOLDER}/a.jpg`, name: 'a.jpg', bytes: 200, modified: 9 },
      { path: `${FOLDER}/c.jpg`, name: 'c.jpg', bytes: 5, modified: 2 },
    ];
    fireEvent.click(button('Check folder'));
    await said('Added 1 photo, 1 re-edited photo will go up again, removed 1 no longer in the folder. Click Update gallery to send the changes.');
    await waitFor(() => expect(tableNames()).toEqual(['a.jpg', 'c.jpg']));
    expect(button('Use another folder…').title).toBe('Use photos from a folder somewhere else on your computer');

    picked = '/media/card/DCIM/';
    listing = [{ path: '/media/card/DCIM/d.jpg', name: 'd.jpg', bytes: 1, modified: 1 }];
    fireEvent.click(button('Use another folder…'));
    await said('Added 1 photo.');
    await waitFor(() => expect(tableNames()).toEqual(['a.jpg', 'c.jpg', 'd.jpg']));

    fireEvent.click(button('Check folder'));
    await said('No changes in the folder.');
  });

  it('draws only the rows in view of a large gallery', async () => {
    await seed({ photos: Array.from({ length: 500 }, (_, i) => ({ name: `P${String(i + 1).padStart(3, '0')}.jpg`, width: 1600 })) });
    await show();
    const drawn = tableNames();
    expect(drawn[0]).toBe('P001.jpg');
    expect(drawn.length).toBeLessThan(40);
    expect(photoRow('P001.jpg').getByText('1600 × 1067')).toBeTruthy();

    const box = document.querySelector('.gal-scroll') as HTMLElement;
    // The rows keep their place in the scroll box: a spacer stands in for those above and below.
    const spacers = () => [...box.querySelectorAll('tr.gal-spacer')].map((r) => (r as HTMLElement).style.height);
    expect(spacers()).toEqual([`${(500 - drawn.length) * 40}px`]);

    box.scrollTop = 300 * 40;
    fireEvent.scroll(box);
    await waitFor(() => expect(tableNames()).toContain('P301.jpg'));
    expect(tableNames()).not.toContain('P001.jpg');
    expect(spacers()).toHaveLength(2);
  });
});

describe('reading again after a sync pass', () => {
  // The other computer's rows go in, then the screens are told.
  const synced = async (sql: string) => {
    await (await db()).execute(sql);
    window.dispatchEvent(new Event(t.page.db.COUNTS_EVENT));
  };
  const title = () => screen.getByRole('heading', { level: 1 }).textContent;

  it('shows the gallery and its photos as they are now, and a form left alone follows', async () => {
    await seed({ photos: [{ name: 'a.jpg' }] });
    await show();
    await waitFor(() => expect(tableNames()).toEqual(['a.jpg']));
    await synced("UPDATE gallery_photos SET favorites = 2 WHERE id = 'ph0'");
    await synced("UPDATE galleries SET title = 'Lin wedding, the party', message = 'Enjoy!' WHERE id = 'g1'");
    await waitFor(() => expect([title(), field(/^Title/).value]).toEqual(['Lin wedding, the party', 'Lin wedding, the party']), { timeout: 3000 });
    expect(headLine()).toBe('draft 1 photo · 1 hearted by the client');
    expect(field(/^Note at the top/).value).toBe('Enjoy!');
  });

  it.each([
    { name: 'form edits not yet saved', start: async () => fireEvent.change(field(/^Note at the top/), { target: { value: 'My own note' } }) },
    {
      name: 'a publish',
      start: async () => {
        fireEvent.click(mainButton());
        // Past the form's save: only the reload could show the change now.
        await waitFor(() => expect(life.publish).toHaveLength(1));
      },
    },
  ])('reads nothing under $name', async ({ start }) => {
    await seed({ photos: [{ name: 'a.jpg' }] });
    await show();
    await waitFor(() => expect(tableNames()).toEqual(['a.jpg']));
    await start();
    await synced("UPDATE galleries SET title = 'Lin wedding, the party' WHERE id = 'g1'");
    await new Promise((settled) => setTimeout(settled, 1500));
    expect(title()).toBe('Lin wedding');
    for (const run of life.publish) run.settle();
    if (life.publish.length) await said('Gallery delivered.');
  });
});
