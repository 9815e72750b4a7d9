// A gallery's life on a real database, with the core's photo and hosting commands as stand-ins
// that record each call: delivery and reopening, closing dates, unlocking after payment, removing a
// finished project's pages, and the hearts and views the pages post. Runs that meet on one gallery
// (a payment or a close during a long upload) are held at the upload and released by the test.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ResizeJob } from '../../framework/js/commands';
import type { Db } from '../core/data/db';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import { STRIPE_TEST_KEY, useStripeStub } from '../../tests/js/stripeStub';

// Stripe for the payment check, on its stand-in.
vi.mock('../core/settings/config', async (original) =>
  (await import('../../tests/js/stripeStub')).onStripeStub(await original<object>()),
);

vi.setConfig({ testTimeout: 20_000 });
// The window's user agent on Linux: the wording follows it.
vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)' });

type Args = Record<string, unknown>;
type Upload = { local: string; remote: string; replace?: boolean };

const AT = '2026-03-01T00:00:00.000Z';
const NOW = Date.parse('2026-06-01T12:00:00.000Z');
const DAY = 86_400_000;
const iso = (ms: number) => new Date(ms).toISOString();
const SLUG = 'summerfestabcdefghij';
const BASE = `https://mysite.com/clients/${SLUG}`;
// Sixteen characters of the id alphabet.
const gslug = (tag: string) => `${tag}zzzzzzzzzzzzzzzz`.slice(0, 16);
const folderOf = (tag: string, project = SLUG) => `${project}/g-${gslug(tag)}`;
// Twelve characters of the id alphabet: the gallery's tag and the photo's number.
const photoId = (tag: string, n: number) => `${tag.slice(0, 4)}pic${'abcdefghjk'[n]}`.padEnd(12, 'x');
const UNSAFE_TEXT = "This gallery's address on your site isn't one VISTREL made, so nothing was changed there.";

// Every command in order: "name target" (the first remote file, folder or page path).
let log: string[] = [];
let resizes: Args[] = [];
let uploads: Upload[][] = [];
let pages: { path: string; html: string }[] = [];
let deleted: string[] = [];
let removed: string[] = [];
// Set to the text the host's removal fails with.
let failRemove: string | null = null;
// Set to the text the host's folder removal fails with.
let failDelete: string | null = null;
let failResize: ((a: Args) => boolean) | null = null;
let onUpload: (() => Promise<void>) | null = null;
let failPublish: ((path: string) => boolean) | null = null;
// The studio log's text, as sftp_read answers it.
let studioLog = '';

const current = usePage({
  commands: {
    // An empty listing changes no photo rows: the fixtures' rows are the gallery.
    list_images: () => [],
    make_dir: (a: Args) => a.path,
    resize_images: (a: Args) => {
      resizes.push(a);
      log.push(`resize ${a.job}`);
      if (failResize?.(a)) throw 'The photo could not be read.';
      return (a.items as ResizeJob[]).map((item) => {
        const copy = (p: string) => `/cache/${a.job}/${p}-${item.key}.jpg`;
        return { key: item.key, large: copy('l'), thumb: copy('t'), full: a.full ? copy('f') : null, width: 1600, height: 1067 };
      });
    },
    sftp_upload: async (a: Args) => {
      const files = a.files as Upload[];
      log.push(`upload ${files[0]?.remote}`);
      const wait = onUpload;
      onUpload = null;
      await wait?.();
      uploads.push(files);
      log.push(`uploaded ${files[0]?.remote}`);
      return files.length;
    },
    clear_resized: () => null,
    zip_photos: (a: Args) => ({ path: `/cache/${a.job}/photos.zip`, bytes: 5_000_000 }),
    sftp_publish: (a: Args) => {
      for (const f of a.files as { path: string; base64: string }[]) {
        if (failPublish?.(f.path)) throw 'The host refused the file.';
        pages.push({ path: f.path, html: Buffer.from(f.base64, 'base64').toString('utf8') });
        log.push(`publish ${f.path}`);
      }
      return (a.files as unknown[]).length;
    },
    sftp_delete: (a: Args) => {
      const folders = a.folders as string[];
      if (failDelete) throw failDelete;
      deleted.push(...folders);
      log.push(...folders.map((f) => `delete ${f}`));
      return folders.length;
    },
    sftp_remove_files: (a: Args) => {
      const files = a.files as string[];
      if (failRemove) throw failRemove;
      removed.push(...files);
      log.push(...files.map((f) => `remove ${f}`));
      return files.length;
    },
    sftp_read: () => ({ size: Buffer.byteLength(studioLog), text: studioLog }),
  },
});

const stripe = useStripeStub();

beforeEach(() => {
  log = [];
  resizes = [];
  uploads = [];
  pages = [];
  deleted = [];
  removed = [];
  failRemove = null;
  failDelete = null;
  failResize = null;
  onUpload = null;
  failPublish = null;
  studioLog = '';
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

// Holds the next photo or zip upload until released; `arrived` settles once it is held.
function holdNextUpload() {
  let release!: () => void;
  let reached!: () => void;
  const released = new Promise<void>((go) => (release = go));
  const arrived = new Promise<void>((go) => (reached = go));
  onUpload = async () => {
    reached();
    await released;
  };
  return { arrived, release };
}

interface GallerySeed extends Row {
  // Tag naming its id ("g" + tag), slug and photo ids.
  tag: string;
  photos?: number;
  uploaded?: boolean;
}

interface State {
  settings?: Row;
  project?: Row;
  galleries?: GallerySeed[];
  // Cents still due on the project's invoice.
  dueCents?: number;
}

async function seedProject(db: Db, id: string, row: Row, dueCents = 0) {
  await insertRow(db, 'projects', { id, client_id: 'c1', title: 'Lin wedding', slug: SLUG, status: 'editing', created_at: AT, updated_at: AT, ...row });
  if (dueCents) {
    await insertRow(db, 'invoices', { id: `inv-${id}`, project_id: id, number: `VT-${id}`, status: 'sent', slug: `i${id}`, total_cents: dueCents, created_at: AT });
    await insertRow(db, 'installments', { id: `n-${id}`, invoice_id: `inv-${id}`, label: 'Balance', amount_cents: dueCents, status: 'due', sort: 0 });
  }
}

async function seedGallery(db: Db, { tag, photos = 3, uploaded = false, ...row }: GallerySeed) {
  const id = `g${tag}`;
  await insertRow(db, 'galleries', {
    id, project_id: 'p1', slug: gslug(tag), title: 'Summer fair', status: 'draft', downloads: 'full', lock: 'auto',
    source_folder: `/photos/${tag}`, created_at: AT, ...row,
  });
  for (let n = 1; n <= photos; n++) {
    await insertRow(db, 'gallery_photos', {
      id: photoId(tag, n), gallery_id: id, file_name: `IMG_${n}.jpg`, local_path: `/photos/${tag}/IMG_${n}.jpg`,
      sort: n, src_sig: `${n}:1`, uploaded: uploaded ? 1 : 0,
    });
  }
}

async function seed(state: State = {}) {
  const { page } = current;
  await page.settings.saveSettings({ ...CLIENT_SITE_READY, businessName: 'Harbor Light', ...state.settings });
  const db = await page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await seedProject(db, 'p1', state.project ?? {}, state.dueCents);
  for (const g of state.galleries ?? [{ tag: 'wed' }]) await seedGallery(db, g);
  // Rules of their own for the two triggers, asking first, the built-in ones out of the way.
  await (await import('../work/mail/templates')).listAutomations();
  await db.execute('UPDATE automations SET enabled = 0');
  await insertRow(db, 'email_templates', { id: 'tpl-t', name: 'T', subject: 'Photos', body: 'Photos', updated_at: AT });
  for (const trigger of ['gallery_published', 'gallery_unlocked']) {
    await insertRow(db, 'automations', { id: `r-${trigger}`, trigger, offset_days: 0, template_id: 'tpl-t', mode: 'ask', enabled: 1, sort: 50 });
  }
  const lifecycle = await import('./lifecycle');
  const one = <T>(sql: string, values: unknown[] = []) => db.select<T>(sql, values).then((r) => r[0]);
  return {
    db,
    lifecycle,
    gallery: (id = 'gwed') => db.select<Row>('SELECT * FROM galleries WHERE id = $1', [id]).then((r) => r[0] ?? {}),
    uploadedOf: async (id = 'gwed') =>
      (await db.select<{ uploaded: number }>('SELECT uploaded FROM gallery_photos WHERE gallery_id = $1 ORDER BY sort', [id])).map((r) => r.uploaded),
    activity: (kind: string) =>
      db.select<{ text: string }>('SELECT text FROM activity WHERE kind = $1 ORDER BY rowid', [kind]).then((r) => r.map((a) => a.text)),
    fired: () => db.select<{ dedupe: string }>('SELECT dedupe FROM outbox ORDER BY rowid').then((r) => r.map((o) => o.dedupe)),
    projectStatus: (id = 'p1') => one<{ status: string }>('SELECT status FROM projects WHERE id = $1', [id]).then((r) => r?.status),
    payInFull: () => db.execute("UPDATE installments SET status = 'paid'"),
  };
}

const lastPage = (path: string) => pages.filter((p) => p.path === path).at(-1)?.html ?? '';
const PROOF_NOTE = 'These are watermarked proofs.';

describe('galleryKeepDaysOf', () => {
  it.each([
    [30, 30],
    [60, 60],
    [90, 90],
    ['90', 90],
    [45, 60],
    [0, 60],
    [undefined, 60],
    ['soon', 60],
  ])('%s keeps %i days', async (galleryKeepDays, days) => {
    const { galleryKeepDaysOf } = await import('./lifecycle');
    expect(galleryKeepDaysOf({ galleryKeepDays } as never)).toBe(days);
  });
});

describe('publishGallery', () => {
  it('delivers once: a second publish logs, moves and fires nothing; reopening a closed gallery does all three again', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open' }] });
    const address = await s.lifecycle.publishGallery('gwed');

    expect(address).toBe(`${BASE}/g-${gslug('wed')}/`);
    expect(lastPage(`${folderOf('wed')}/index.html`)).toContain('Summer fair');
    expect(await s.gallery()).toMatchObject({ status: 'published', url: address, published_at: iso(NOW), expires_at: iso(NOW + 60 * DAY) });
    expect(await s.activity('gallery')).toEqual(['Delivered Summer fair (3 photos).']);
    expect(await s.projectStatus()).toBe('delivered');
    expect(await s.fired()).toEqual(['r-gallery_published:gwed']);
    // The client's portal lists the gallery.
    expect(pages.some((p) => p.path === `${SLUG}/index.html`)).toBe(true);

    // A second publish: the trigger's row is cleared so a second firing would show.
    await s.db.execute('DELETE FROM outbox');
    await s.db.execute("UPDATE projects SET status = 'editing'");
    await s.lifecycle.publishGallery('gwed');
    expect(await s.activity('gallery')).toEqual(['Delivered Summer fair (3 photos).']);
    expect(await s.projectStatus()).toBe('editing');
    expect(await s.fired()).toEqual([]);

    await s.lifecycle.closeGallery('gwed');
    vi.setSystemTime(NOW + 100 * DAY);
    resizes = [];
    await s.lifecycle.publishGallery('gwed');
    // The folder was emptied, so every photo goes up again.
    expect(resizes.flatMap((r) => (r.items as ResizeJob[]).map((i) => i.key))).toEqual([1, 2, 3].map((n) => photoId('wed', n)));
    expect(await s.activity('gallery')).toEqual([
      'Delivered Summer fair (3 photos).',
      'Summer fair closed and its photos came off your site. The originals are still on your computer, and you can reopen it any time.',
      'Delivered Summer fair (3 photos).',
    ]);
    expect(await s.projectStatus()).toBe('delivered');
    expect(await s.fired()).toEqual(['r-gallery_published:gwed']);
    // A new full period; the first publication stays the first.
    expect(await s.gallery()).toMatchObject({ status: 'published', published_at: iso(NOW), expires_at: iso(NOW + 160 * DAY) });
  });

  it.each([
    { name: 'a closing date ahead is kept', expires: iso(NOW + 5 * DAY), keep: 60, want: iso(NOW + 5 * DAY) },
    { name: 'a past one starts a new period', expires: iso(NOW - DAY), keep: 60, want: iso(NOW + 60 * DAY) },
    { name: 'one at this very moment has passed', expires: iso(NOW), keep: 30, want: iso(NOW + 30 * DAY) },
    { name: 'none, with 45 keep days, gets 60', expires: null, keep: 45, want: iso(NOW + 60 * DAY) },
    { name: 'an unreadable one is replaced', expires: 'soon', keep: 90, want: iso(NOW + 90 * DAY) },
  ])('$name', async ({ expires, keep, want }) => {
    const s = await seed({
      settings: { galleryKeepDays: keep },
      galleries: [{ tag: 'wed', lock: 'open', status: 'published', expires_at: expires, published_at: AT }],
    });
    await s.lifecycle.publishGallery('gwed');
    expect((await s.gallery()).expires_at).toBe(want);
    expect(lastPage(`${folderOf('wed')}/index.html`)).toContain(JSON.stringify(want).slice(1, -1));
  });

  it('refuses a gallery without photos online, publishing nothing', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', photos: 0 }] });
    await expect(s.lifecycle.publishGallery('gwed')).rejects.toThrow('Add some photos first.');
    expect(pages.filter((p) => p.path.includes('/g-'))).toEqual([]);
    expect(await s.gallery()).toMatchObject({ status: 'draft', url: '', published_at: null });
    expect(await s.activity('gallery')).toEqual([]);
    expect(await s.fired()).toEqual([]);
  });

  it('delivers proofs while money is due: no full-size files, a locked page, and the log says so', async () => {
    const s = await seed({ dueCents: 50_000 });
    await s.lifecycle.publishGallery('gwed');
    expect(uploads.flat().map((f) => f.remote).filter((r) => /\/f-|\.zip$/.test(r))).toEqual([]);
    expect(lastPage(`${folderOf('wed')}/index.html`)).toContain(PROOF_NOTE);
    expect(await s.activity('gallery')).toEqual(["Delivered Summer fair (3 photos) as watermarked proofs until it's paid in full."]);
  });

  it('uploads again when a payment lands during the upload, so the page never outruns the copies online', async () => {
    const s = await seed({ dueCents: 50_000 });
    const held = holdNextUpload();
    const publishing = s.lifecycle.publishGallery('gwed');
    await held.arrived;
    await s.payInFull();
    held.release();
    await publishing;

    // Proofs first, then the clean copies with their full-size files.
    expect(resizes.map((r) => [r.watermark !== null, r.full])).toEqual([
      [true, false],
      [false, true],
    ]);
    expect(String((await s.gallery()).variant)).toMatch(/^clean:/);
    const page = lastPage(`${folderOf('wed')}/index.html`);
    expect(page).not.toContain(PROOF_NOTE);
    expect(page).toContain('Download all');
    expect(await s.activity('gallery')).toEqual(['Delivered Summer fair (3 photos).']);
  });

  it.each([
    { name: 'an empty project slug', project: '', gallery: gslug('wed') },
    { name: 'a word for a project slug', project: 'blog', gallery: gslug('wed') },
    { name: 'a project slug one short', project: SLUG.slice(1), gallery: gslug('wed') },
    { name: 'a gallery slug with a path in it', project: SLUG, gallery: 'a/b' },
  ])('changes nothing online for $name', async ({ project, gallery }) => {
    const s = await seed({ project: { slug: project }, galleries: [{ tag: 'wed', lock: 'open', status: 'published', slug: gallery, uploaded: true }] });
    for (const step of [s.lifecycle.publishGallery, s.lifecycle.closeGallery, s.lifecycle.unpublishGallery]) {
      await expect(step('gwed')).rejects.toThrow(UNSAFE_TEXT);
    }
    expect(log).toEqual([]);
    expect(await s.gallery()).toMatchObject({ status: 'published' });
    expect(await s.uploadedOf()).toEqual([1, 1, 1]);
  });
});

describe('a photo removed from a live gallery', () => {
  // The full-size file's name carries the gallery's file key.
  const copies = (n: number, key: unknown) =>
    [`l-${photoId('wed', n)}`, `t-${photoId('wed', n)}`, `f-${photoId('wed', n)}-${String(key)}`].map((c) => `${folderOf('wed')}/${c}.jpg`);
  const listed = (html: string) => [1, 2, 3].filter((n) => html.includes(`"${photoId('wed', n)}"`));
  // Removals in the gallery's folder (the portal's publish takes other pages down too).
  const fromGallery = () => removed.filter((f) => f.startsWith(`${folderOf('wed')}/`));

  it('comes off the site with the next publish: every copy of it, after the page that no longer shows it', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open' }] });
    await s.lifecycle.publishGallery('gwed');
    const { removePhoto } = await import('./galleries');
    await removePhoto(photoId('wed', 2));
    // Nothing leaves the site until the update.
    expect(fromGallery()).toEqual([]);
    log = [];

    await s.lifecycle.publishGallery('gwed');
    expect(listed(lastPage(`${folderOf('wed')}/index.html`))).toEqual([1, 3]);
    const key = (await s.gallery()).file_key;
    expect(fromGallery()).toEqual(copies(2, key));
    expect(log.indexOf(`publish ${folderOf('wed')}/index.html`)).toBeLessThan(log.indexOf(`remove ${copies(2, key)[0]}`));
    expect((await s.gallery()).removed_photos).toBe('[]');
    // Done once: the next publish removes nothing more.
    removed = [];
    await s.lifecycle.publishGallery('gwed');
    expect(fromGallery()).toEqual([]);
  });

  it('a host out of reach keeps the removal for a later publish, and the publish says so', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open' }] });
    await s.lifecycle.publishGallery('gwed');
    const { removePhoto } = await import('./galleries');
    await removePhoto(photoId('wed', 1));
    failRemove = "Couldn't reach files.mysite.com on port 22: Connection refused";

    await expect(s.lifecycle.publishGallery('gwed')).rejects.toBe(failRemove);
    // The page went up without it, and the gallery is as published.
    expect(listed(lastPage(`${folderOf('wed')}/index.html`))).toEqual([2, 3]);
    expect(await s.gallery()).toMatchObject({ status: 'published', removed_photos: JSON.stringify([photoId('wed', 1)]) });
    // Removed again meanwhile: both go at the next publish.
    await removePhoto(photoId('wed', 3));

    failRemove = null;
    await s.lifecycle.publishGallery('gwed');
    const key = (await s.gallery()).file_key;
    expect(fromGallery().sort()).toEqual([...copies(1, key), ...copies(3, key)].sort());
    expect((await s.gallery()).removed_photos).toBe('[]');
  });
});

describe('runs that meet on one gallery', () => {
  it("holds a payment's unlock until the running publish is done, then unlocks on the state it left", async () => {
    const s = await seed({ dueCents: 50_000 });
    await s.lifecycle.publishGallery('gwed');
    // A photo added later goes up with the next publish, which is held mid-upload.
    await insertRow(s.db, 'gallery_photos', { id: photoId('wed', 4), gallery_id: 'gwed', file_name: 'IMG_4.jpg', local_path: '/photos/wed/IMG_4.jpg', sort: 4, src_sig: '4:1' });
    log = [];
    const held = holdNextUpload();
    const publishing = s.lifecycle.publishGallery('gwed');
    await held.arrived;
    await s.payInFull();
    const unlocking = s.lifecycle.unlockGalleries('p1');
    await vi.waitFor(async () => expect((await s.gallery()).unlock_pending).toBe(1));
    // Marked, but waiting: nothing of the unlock has started beside the held upload.
    expect(log).toEqual([expect.stringMatching(/^resize /), `upload ${folderOf('wed')}/l-${photoId('wed', 4)}.jpg`]);

    held.release();
    await publishing;
    expect(await unlocking).toBe(1);
    expect(String((await s.gallery()).variant)).toMatch(/^clean:/);
    expect(await s.uploadedOf()).toEqual([1, 1, 1, 1]);
    // After the proof upload that was held, only clean copies went up, every one with its full-size file.
    const after = uploads.slice(uploads.findIndex((files) => files.some((f) => f.remote.includes('/f-'))));
    expect(after.flat().filter((f) => f.remote.includes('/l-')).length).toBe(4);
    expect(lastPage(`${folderOf('wed')}/index.html`)).not.toContain(PROOF_NOTE);
    expect(await s.activity('gallery')).toContain('Paid in full, so Summer fair was unlocked: watermarks off, downloads on.');
    expect(await s.fired()).toEqual(['r-gallery_published:gwed', 'r-gallery_unlocked:gwed:unlocked']);
    expect((await s.gallery()).unlock_pending).toBe(0);
  });

  it('closes a gallery only after the publish running on it, leaving none of its photos online', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open' }] });
    await s.lifecycle.publishGallery('gwed');
    await insertRow(s.db, 'gallery_photos', { id: photoId('wed', 4), gallery_id: 'gwed', file_name: 'IMG_4.jpg', local_path: '/photos/wed/IMG_4.jpg', sort: 4, src_sig: '4:1' });
    log = [];
    const held = holdNextUpload();
    const publishing = s.lifecycle.publishGallery('gwed');
    await held.arrived;
    const closing = s.lifecycle.closeGallery('gwed');
    held.release();
    await publishing;

    expect(await closing).toBe('Summer fair (Lin wedding) closed and came off your site.');
    const removal = log.indexOf(`delete ${folderOf('wed')}`);
    const lastUpload = log.map((l) => l.startsWith('uploaded ')).lastIndexOf(true);
    expect(lastUpload).toBeGreaterThan(0);
    expect(removal).toBeGreaterThan(lastUpload);
    expect(lastPage(`${folderOf('wed')}/index.html`)).toContain('This gallery has closed and the photos are no longer online.');
    expect(await s.gallery()).toMatchObject({ status: 'closed', zip: '', variant: '' });
    expect(await s.uploadedOf()).toEqual([0, 0, 0, 0]);
  });
});

describe('unlocking', () => {
  it('marks every gallery first, so one failing leaves the rest unlocked and itself for resumeUnlocks', async () => {
    const s = await seed({
      dueCents: 50_000,
      galleries: [
        { tag: 'wed', created_at: '2026-03-02T00:00:00.000Z' },
        { tag: 'twin', title: 'Reception' },
        // Kept locked by the photographer whatever is paid.
        { tag: 'kept', title: 'Kept', lock: 'locked' },
      ],
    });
    for (const id of ['gwed', 'gtwin', 'gkept']) await s.lifecycle.publishGallery(id);
    await s.payInFull();
    // The newest gallery's unlock fails at its resize.
    failResize = (a) => String(a.job).startsWith(gslug('wed'));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);

    expect(await s.lifecycle.unlockGalleries('p1')).toBe(1);
    expect(String((await s.gallery('gtwin')).variant)).toMatch(/^clean:/);
    // Still owed an unlock, and still behind its proof page.
    expect((await s.gallery('gwed')).unlock_pending).toBe(1);
    expect(lastPage(`${folderOf('wed')}/index.html`)).toContain(PROOF_NOTE);
    expect(await s.gallery('gkept')).toMatchObject({ unlock_pending: 0, variant: expect.stringMatching(/^proof:/) });

    failResize = null;
    expect(await s.lifecycle.resumeUnlocks()).toBe(1);
    expect(await s.gallery('gwed')).toMatchObject({ unlock_pending: 0, variant: expect.stringMatching(/^clean:/) });
    expect(await s.lifecycle.resumeUnlocks()).toBe(0);
    expect(await s.activity('gallery')).toEqual(
      expect.arrayContaining([
        'Paid in full, so Reception was unlocked: watermarks off, downloads on.',
        'Paid in full, so Summer fair was unlocked: watermarks off, downloads on.',
      ]),
    );
    expect((await s.fired()).filter((d) => d.endsWith(':unlocked')).sort()).toEqual(['r-gallery_unlocked:gtwin:unlocked', 'r-gallery_unlocked:gwed:unlocked']);
  });

  it('republishes only the proof pages the lock still holds, in one go, with the amount now due', async () => {
    const s = await seed({
      dueCents: 50_000,
      galleries: [{ tag: 'wed' }, { tag: 'free', lock: 'open' }, { tag: 'draft', photos: 1 }],
    });
    await s.lifecycle.publishGallery('gwed');
    await s.lifecycle.publishGallery('gfree');
    await s.db.execute("UPDATE installments SET amount_cents = 20000, status = 'paid' WHERE id = 'n-p1'");
    await insertRow(s.db, 'installments', { id: 'n-rest', invoice_id: 'inv-p1', label: 'Rest', amount_cents: 12_345, status: 'due', sort: 1 });
    log = [];
    pages = [];
    await s.lifecycle.refreshProofPages('p1');
    expect(log).toEqual([`publish ${folderOf('wed')}/index.html`]);
    expect(pages[0]?.html).toContain('$123.45');
  });
});

describe("a payment's unlock", () => {
  type Seeded = Awaited<ReturnType<typeof seed>>;
  // The balance paid each way the app records it; each answers only once the payment is recorded.
  it.each([
    {
      by: 'hand',
      pay: async () => expect(await (await import('../work/money/invoices')).recordPayment('n-p1', { method: 'cash' })).toBe(true),
    },
    {
      by: 'card, found by the payment check',
      pay: async (s: Seeded) => {
        await current.page.transport.invoke('secret_set', { key: 'stripe_secret_key', value: STRIPE_TEST_KEY });
        const { checkPayments, ensurePayLinks } = await import('../work/money/payLinks');
        await ensurePayLinks('inv-p1');
        const [link] = await s.db.select<{ id: string }>("SELECT stripe_link_id AS id FROM installments WHERE id = 'n-p1'");
        stripe.stripe.pay(String(link?.id), 'card');
        expect(await checkPayments()).toBe(1);
      },
    },
  ])('is recorded by $by without waiting for the upload, which unlocks once in the gallery queue', async ({ pay }) => {
    const s = await seed({ dueCents: 50_000 });
    await s.lifecycle.publishGallery('gwed');
    const { uploadStatus } = await import('./upload');
    // The unlock's upload never ends until the test lets it.
    const held = holdNextUpload();
    await pay(s);
    expect((await s.db.select<Row>("SELECT status FROM installments WHERE id = 'n-p1'"))[0]?.status).toBe('paid');
    expect((await s.db.select<Row>("SELECT status FROM invoices WHERE id = 'inv-p1'"))[0]?.status).toBe('paid');

    await held.arrived;
    expect(await s.gallery()).toMatchObject({ unlock_pending: 1, variant: expect.stringMatching(/^clean:/) });
    // The gallery's screen shows it: every photo goes up again.
    expect(uploadStatus('gwed')).toEqual({ phase: 'prepare', done: 0, total: 3 });
    // The studio jobs' retry leaves it to run rather than wait minutes for it.
    expect(await s.lifecycle.resumeUnlocks()).toBe(0);

    held.release();
    await vi.waitFor(async () => expect((await s.gallery()).unlock_pending).toBe(0));
    expect(uploadStatus('gwed')).toBeNull();
    expect(await s.uploadedOf()).toEqual([1, 1, 1]);
    expect(lastPage(`${folderOf('wed')}/index.html`)).not.toContain(PROOF_NOTE);
    expect(await s.lifecycle.resumeUnlocks()).toBe(0);
    expect((await s.activity('gallery')).filter((t) => t.startsWith('Paid in full'))).toEqual([
      'Paid in full, so Summer fair was unlocked: watermarks off, downloads on.',
    ]);
    expect((await s.fired()).filter((d) => d.endsWith(':unlocked'))).toEqual(['r-gallery_unlocked:gwed:unlocked']);
  });
});

describe('an unlock a stop left out', () => {
  // The payment's history line fails, as a stop of the app just after the payment's transaction
  // would leave it: the invoice paid in full, no gallery marked.
  const STOP = "CREATE TEMP TRIGGER stopped BEFORE INSERT ON activity WHEN NEW.kind = 'payment' BEGIN SELECT RAISE(ABORT, 'stopped'); END";
  const PROOFS_OUT = { status: 'published', variant: 'proof:abc:def', uploaded: true };

  it('is marked by the studio jobs on the main computer once the payment is half an hour old, and runs once where the photos are', async () => {
    const s = await seed({
      dueCents: 50_000,
      galleries: [
        { tag: 'wed' },
        { tag: 'kept', title: 'Kept', lock: 'locked' },
        // Its photos are on another computer, whose own round sends them.
        { tag: 'away', title: 'Away', home: 'another-device', ...PROOFS_OUT },
      ],
    });
    // Another project, with nothing invoiced.
    await seedProject(s.db, 'p2', { slug: 'otherprojectabcdefgh' });
    await seedGallery(s.db, { tag: 'free', project_id: 'p2', ...PROOFS_OUT });
    for (const id of ['gwed', 'gkept']) await s.lifecycle.publishGallery(id);
    await s.db.execute(STOP);
    await expect((await import('../work/money/invoices')).recordPayment('n-p1', { method: 'cash' })).rejects.toThrow(/stopped/);
    await s.db.execute('DROP TRIGGER temp.stopped');
    expect((await s.db.select<Row>("SELECT status FROM invoices WHERE id = 'inv-p1'"))[0]?.status).toBe('paid');

    const { STUDIO_STEPS } = await import('../app/studio');
    const steps = STUDIO_STEPS.filter((step) => ['paid galleries', 'invoices', 'unlocks'].includes(step.label));
    const round = async () => {
      for (const step of steps) await step.job(await current.page.settings.loadSettings());
    };
    const states = async () =>
      Promise.all(
        ['gwed', 'gkept', 'gaway', 'gfree'].map(async (id) => {
          const g = await s.gallery(id);
          return `${String(g.variant).split(':')[0]}${g.unlock_pending ? ' owed' : ''}`;
        }),
      );
    const proofs = ['proof', 'proof', 'proof', 'proof'];

    // Fresh, it is the live unlock's; on a computer that isn't the main one, never this step's.
    await round();
    expect(await states()).toEqual(proofs);
    vi.setSystemTime(NOW + 31 * 60_000);
    await current.page.settings.saveSettings({ syncEnabled: true, syncMain: false });
    await round();
    expect(await states()).toEqual(proofs);
    await current.page.settings.saveSettings({ syncEnabled: false });

    for (const _ of [1, 2]) {
      await round();
      expect(await states()).toEqual(['clean', 'proof', 'proof owed', 'proof']);
    }
    expect(lastPage(`${folderOf('wed')}/index.html`)).not.toContain(PROOF_NOTE);
    expect((await s.activity('gallery')).filter((t) => t.startsWith('Paid in full'))).toEqual([
      'Paid in full, so Summer fair was unlocked: watermarks off, downloads on.',
    ]);
    expect((await s.fired()).filter((d) => d.endsWith(':unlocked'))).toEqual(['r-gallery_unlocked:gwed:unlocked']);
  });
});

describe("a part payment's proof pages", () => {
  it('are refreshed behind the upload running on the gallery, and the payment answers at once', async () => {
    const s = await seed({ dueCents: 50_000 });
    await s.lifecycle.publishGallery('gwed');
    await insertRow(s.db, 'installments', { id: 'n-rest', invoice_id: 'inv-p1', label: 'Rest', amount_cents: 12_345, status: 'due', sort: 1 });
    await insertRow(s.db, 'gallery_photos', { id: photoId('wed', 4), gallery_id: 'gwed', file_name: 'IMG_4.jpg', local_path: '/photos/wed/IMG_4.jpg', sort: 4, src_sig: '4:1' });
    const held = holdNextUpload();
    const publishing = s.lifecycle.publishGallery('gwed');
    await held.arrived;
    pages = [];
    expect(await (await import('../work/money/invoices')).recordPayment('n-p1', { method: 'cash' })).toBe(true);
    // Its proof page waits for the upload in the gallery's queue.
    expect(pages.filter((p) => p.path.startsWith(folderOf('wed')))).toEqual([]);

    held.release();
    await publishing;
    await vi.waitFor(() => expect(lastPage(`${folderOf('wed')}/index.html`)).toContain('$123.45'));
  });
});

describe('rewriteGalleryPage', () => {
  it.each([
    { name: 'a published gallery gets its page again, nothing uploaded', row: { status: 'published', uploaded: true }, published: true },
    { name: 'a draft is left alone', row: { status: 'draft', uploaded: true }, published: false },
    { name: 'a published gallery without photos online is left alone', row: { status: 'published', uploaded: false }, published: false },
  ])('$name', async ({ row, published }) => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open', ...row }] });
    await s.lifecycle.rewriteGalleryPage('gwed');
    expect(log).toEqual(published ? [`publish ${folderOf('wed')}/index.html`] : []);
  });
});

describe('closeExpiredGalleries', () => {
  it('closes what is due, dates what has no closing date, and goes on past a failure', async () => {
    const published = { status: 'published', lock: 'open', uploaded: true, photos: 1 };
    const s = await seed({
      galleries: [
        { tag: 'past', ...published, expires_at: iso(NOW - 1) },
        { tag: 'exact', ...published, expires_at: iso(NOW) },
        { tag: 'ahead', ...published, expires_at: iso(NOW + 1) },
        { tag: 'aged', ...published, expires_at: null, published_at: iso(NOW - 100 * DAY) },
        { tag: 'recent', ...published, expires_at: null, published_at: iso(NOW - 10 * DAY) },
        { tag: 'never', ...published, expires_at: null, published_at: null },
        { tag: 'draft', status: 'draft', expires_at: iso(NOW - 1), uploaded: true, photos: 1 },
        { tag: 'bad', ...published, slug: 'blog', expires_at: iso(NOW - DAY) },
      ],
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    const messages = await s.lifecycle.closeExpiredGalleries();
    expect(messages.sort()).toEqual(Array(2).fill('Summer fair (Lin wedding) closed and came off your site.'));
    expect(deleted.sort()).toEqual([folderOf('exact'), folderOf('past')]);
    const rows = await s.db.select<{ id: string; status: string; expires_at: string | null }>('SELECT id, status, expires_at FROM galleries ORDER BY id');
    expect(Object.fromEntries(rows.map((r) => [r.id, [r.status, r.expires_at]]))).toEqual({
      gpast: ['closed', iso(NOW - 1)],
      gexact: ['closed', iso(NOW)],
      gahead: ['published', iso(NOW + 1)],
      // Never a date already past: at least eight days from now.
      gaged: ['published', iso(NOW + 8 * DAY)],
      grecent: ['published', iso(NOW + 50 * DAY)],
      gnever: ['published', iso(NOW + 8 * DAY)],
      gdraft: ['draft', iso(NOW - 1)],
      gbad: ['published', iso(NOW - DAY)],
    });
    expect(error).toHaveBeenCalled();
  });
});

describe('closing that fails halfway', () => {
  it('counts nothing online once the folder is gone, so the next publish sends every photo and the next close finishes', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open', status: 'published', uploaded: true, expires_at: iso(NOW - DAY), zip: '{"sig":"a"}', variant: 'clean:1:p1600t1200' }] });
    failPublish = (path) => path === `${folderOf('wed')}/index.html`;
    await expect(s.lifecycle.closeGallery('gwed')).rejects.toThrow('The host refused the file.');
    expect(deleted).toEqual([folderOf('wed')]);
    expect(await s.gallery()).toMatchObject({ status: 'published', zip: '', variant: '' });
    expect(await s.uploadedOf()).toEqual([0, 0, 0]);

    failPublish = null;
    expect(await s.lifecycle.closeExpiredGalleries()).toEqual(['Summer fair (Lin wedding) closed and came off your site.']);
    expect(await s.gallery()).toMatchObject({ status: 'closed' });

    resizes = [];
    vi.setSystemTime(NOW + DAY);
    await s.lifecycle.publishGallery('gwed');
    expect(resizes.flatMap((r) => (r.items as ResizeJob[]).map((i) => i.key))).toEqual([1, 2, 3].map((n) => photoId('wed', n)));
  });
});

describe('a folder removal the host refuses', () => {
  const REFUSED = `Couldn't remove clients/${folderOf('wed')}/f-x.jpg: Permission denied`;
  const live = {
    tag: 'wed', lock: 'open', status: 'published', uploaded: true, expires_at: iso(NOW - DAY), url: `${BASE}/g-x/`,
    zip: '{"sig":"a"}', variant: 'clean:1:p1600t1200',
  };
  const stillLive = { status: 'published', url: `${BASE}/g-x/`, zip: '{"sig":"a"}', variant: 'clean:1:p1600t1200' };

  it('leaves the gallery published with its photos online and no word of them coming off, until a later run closes it', async () => {
    const s = await seed({ galleries: [live] });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    failDelete = REFUSED;
    expect(await s.lifecycle.closeExpiredGalleries()).toEqual([]);
    expect(error).toHaveBeenCalledWith(expect.any(String), 'gwed', REFUSED);
    expect(await s.gallery()).toMatchObject(stillLive);
    expect(await s.uploadedOf()).toEqual([1, 1, 1]);
    expect(await s.activity('gallery')).toEqual([]);
    expect(pages).toEqual([]);

    failDelete = null;
    expect(await s.lifecycle.closeExpiredGalleries()).toEqual(['Summer fair (Lin wedding) closed and came off your site.']);
    expect(await s.gallery()).toMatchObject({ status: 'closed', zip: '', variant: '' });
    expect(await s.uploadedOf()).toEqual([0, 0, 0]);
    expect(await s.activity('gallery')).toEqual([expect.stringContaining('closed and its photos came off your site.')]);
  });

  it("fails taking the gallery offline with the host's text, leaving it published", async () => {
    const s = await seed({ galleries: [live] });
    failDelete = REFUSED;
    await expect(s.lifecycle.unpublishGallery('gwed')).rejects.toBe(REFUSED);
    expect(await s.gallery()).toMatchObject(stillLive);
    expect(await s.uploadedOf()).toEqual([1, 1, 1]);
  });

  it("leaves a finished project's pages unmarked, so a later run removes them", async () => {
    const s = await seed({
      project: { status: 'complete', updated_at: iso(NOW - 61 * DAY), title: 'Done job' },
      galleries: [{ ...live, status: 'closed' }],
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    failDelete = REFUSED;
    expect(await s.lifecycle.closeOldProjectPages()).toEqual([]);
    expect(error).toHaveBeenCalledWith(expect.any(String), 'p1', REFUSED);
    expect(await s.activity('pages_removed')).toEqual([]);
    expect(await s.gallery()).toMatchObject({ ...stillLive, status: 'closed' });

    failDelete = null;
    expect(await s.lifecycle.closeOldProjectPages()).toEqual(['Client pages for Done job came off your site.']);
    expect(await s.gallery()).toMatchObject({ status: 'closed', url: '', zip: '', variant: '' });
  });
});

describe('unpublishGallery', () => {
  it('takes the folder off the site and the gallery back to a draft', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', lock: 'open', status: 'published', url: `${BASE}/g-x/`, zip: '{"sig":"a"}', uploaded: true }] });
    await s.lifecycle.unpublishGallery('gwed');
    expect(deleted).toEqual([folderOf('wed')]);
    expect(await s.gallery()).toMatchObject({ status: 'draft', url: '', zip: '' });
    expect(await s.uploadedOf()).toEqual([0, 0, 0]);
  });
});

describe('closeOldProjectPages', () => {
  it('removes the pages of quiet finished projects only, once', async () => {
    const s = await seed({ project: { status: 'complete', updated_at: iso(NOW - 61 * DAY), title: 'Done job' }, galleries: [] });
    const old = iso(NOW - 61 * DAY);
    const project = async (id: string, row: Row, dueCents = 0) => {
      const slug = `${id}zzzzzzzzzzzzzzzzzzzzzz`.slice(0, 20);
      await seedProject(s.db, id, { slug, status: 'complete', updated_at: old, title: id, ...row }, dueCents);
    };
    await project('pv', { title: 'Void job' }, 10_000);
    await s.db.execute("UPDATE invoices SET status = 'void' WHERE project_id = 'pv'");
    await project('pwup', { status: 'lost' });
    await project('pwdue', {}, 10_000);
    await project('pwmarked', {});
    await insertRow(s.db, 'activity', { id: 'a1', project_id: 'pwmarked', at: old, kind: 'pages_removed', text: 'Earlier.' });
    await project('pwfresh', { updated_at: iso(NOW - 59 * DAY) });
    await project('pwactive', { status: 'delivered' });
    await project('pwbad', { slug: 'pwbadzzzzzzzzzzzzzz' });
    // The removed project's galleries: a closed one and a draft whose first publish was cut off.
    await seedGallery(s.db, { tag: 'shut', status: 'closed', url: `${BASE}/g-x/`, variant: 'clean:1:p', zip: '{}', uploaded: true });
    await seedGallery(s.db, { tag: 'cut', status: 'draft', variant: 'proof:1:x', uploaded: true });
    await seedGallery(s.db, { tag: 'up', project_id: 'pwup', status: 'published', uploaded: true });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);

    expect(await s.lifecycle.closeOldProjectPages()).toEqual([
      'Client pages for Done job came off your site.',
      'Client pages for Void job came off your site.',
    ]);
    expect(deleted).toEqual([SLUG, 'pvzzzzzzzzzzzzzzzzzz']);
    expect(warn).toHaveBeenCalled();
    expect(await s.gallery('gshut')).toMatchObject({ status: 'closed', url: '', variant: '', zip: '' });
    expect(await s.gallery('gcut')).toMatchObject({ status: 'draft', variant: '' });
    expect([...(await s.uploadedOf('gshut')), ...(await s.uploadedOf('gcut'))]).toEqual([0, 0, 0, 0, 0, 0]);
    expect(await s.gallery('gup')).toMatchObject({ status: 'published' });
    const removedRows = await s.db.select<{ project_id: string; text: string }>("SELECT project_id, text FROM activity WHERE kind = 'pages_removed' ORDER BY rowid");
    expect(removedRows.slice(1)).toEqual([
      { project_id: 'p1', text: 'The client pages for this job came off your site (60 days after it wrapped). Everything is still here in the app.' },
      { project_id: 'pv', text: 'The client pages for this job came off your site (60 days after it wrapped). Everything is still here in the app.' },
    ]);

    deleted = [];
    expect(await s.lifecycle.closeOldProjectPages()).toEqual([]);
    expect(deleted).toEqual([]);
  });
});

describe('studio events from gallery pages', () => {
  const VISITOR = 'a1b2c3d4e5f6g7h8';
  const line = (slug: string, k: string, d: unknown) => JSON.stringify({ at: iso(NOW), s: slug, k, d, ip: '', ua: '' });
  const p = (n: number) => photoId('wed', n);

  it('handles the hearts and views of the log read after the module loaded: one heart each, one first view', async () => {
    const s = await seed({
      galleries: [
        { tag: 'wed', status: 'published', uploaded: true },
        { tag: 'twin', title: 'Reception', status: 'published', uploaded: true },
      ],
    });
    const one = gslug('wed');
    studioLog = [
      '<?php exit; ?>',
      line(one, 'view', { t: 'gallery' }),
      line(one, 'fav', { id: p(1), on: true }),
      line(one, 'fav', { id: p(2), on: true }),
      line(one, 'fav', { id: p(2), on: false }),
      line(gslug('twin'), 'view', { t: 'gallery' }),
      line(one, 'view', { t: 'gallery' }),
      '',
    ].join('\n');
    await (await import('../pages/clientSite')).pollStudioLog();

    const favorites = await s.db.select<{ id: string; favorites: number }>('SELECT id, favorites FROM gallery_photos WHERE favorites <> 0');
    expect(favorites).toEqual([{ id: p(1), favorites: 1 }]);
    // Two galleries of one project opened: only the first opening is told.
    expect(await s.activity('gallery')).toEqual(['The client opened Summer fair.']);
  });

  it('counts each heart once across a poll whose last write failed: the counts go in with their lines\' marks', async () => {
    const s = await seed({ galleries: [{ tag: 'wed', status: 'published', uploaded: true }], settings: { studioLogOffset: 0 } });
    const one = gslug('wed');
    studioLog = ['<?php exit; ?>', line(one, 'fav', { id: p(1), on: true }), line(one, 'fav', { id: p(1), on: true }), line(one, 'fav', { id: p(2), on: true }), ''].join('\n');
    const favorites = () => s.db.select<{ id: string; favorites: number }>('SELECT id, favorites FROM gallery_photos WHERE favorites <> 0 ORDER BY id');
    await s.db.execute(
      `CREATE TRIGGER full_disk BEFORE UPDATE ON settings WHEN NEW.key = 'studioLogOffset' AND CAST(NEW.value AS INTEGER) > 0
       BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`,
    );
    const { pollStudioLog } = await import('../pages/clientSite');
    await expect(pollStudioLog()).rejects.toThrow('database or disk is full');
    expect(await favorites()).toEqual([]);

    await s.db.execute('DROP TRIGGER full_disk');
    await pollStudioLog();
    await pollStudioLog();
    expect(await favorites()).toEqual([{ id: p(1), favorites: 2 }, { id: p(2), favorites: 1 }]);
  });

  it.each([
    { name: 'on twice counts two', events: [{ id: p(1), on: true }, { id: p(1), on: true }], want: 2 },
    { name: 'off at 0 stays 0', events: [{ id: p(1), on: false }], want: 0 },
    { name: 'off after on is back to 0', events: [{ id: p(1), on: true }, { id: p(1), on: false }], want: 0 },
    { name: 'an "on" that is not true or false counts nothing', events: [{ id: p(1), on: 'yes' }, { id: p(1), on: 1 }], want: 0 },
    { name: 'a replayed line was counted when first read', events: [{ id: p(1), on: true, replay: true }], want: 0 },
    { name: 'no id counts nothing', events: [{ on: true }], want: 0 },
    { name: 'an unknown gallery counts nothing', events: [{ id: p(1), on: true, s: gslug('nosuch') }], want: 0 },
    { name: "another gallery's photo is not this one's", events: [{ id: photoId('twin', 1), on: true }], want: 0 },
    // Pages name the visitor: each counts once, and takes back only its own heart.
    { name: "a visitor's second heart counts once", events: [{ id: p(1), on: true, u: VISITOR }, { id: p(1), on: true, u: VISITOR }], want: 1 },
    { name: 'a visitor takes its heart back', events: [{ id: p(1), on: true, u: VISITOR }, { id: p(1), on: false, u: VISITOR }], want: 0 },
    { name: "another visitor can't take it", events: [{ id: p(1), on: true, u: VISITOR }, { id: p(1), on: false, u: 'zzzzzzzzzzzzzzzz' }], want: 1 },
    { name: 'nor can a post naming nobody', events: [{ id: p(1), on: true, u: VISITOR }, { id: p(1), on: false }], want: 1 },
    { name: 'a post naming nobody takes back only a heart given so', events: [{ id: p(1), on: true }, { id: p(1), on: true, u: VISITOR }, { id: p(1), on: false }, { id: p(1), on: false }], want: 1 },
    { name: 'two visitors count two', events: [{ id: p(1), on: true, u: VISITOR }, { id: p(1), on: true, u: 'zzzzzzzzzzzzzzzz' }], want: 2 },
    { name: 'a visitor id of another shape names nobody', events: [{ id: p(1), on: true, u: 'x' }, { id: p(1), on: false, u: 'y' }], want: 0 },
  ])('a heart: $name', async ({ events, want }) => {
    const s = await seed({ galleries: [{ tag: 'wed', status: 'published' }, { tag: 'twin', status: 'published' }] });
    for (const { replay, s: slug, ...d } of events as (Row & { replay?: boolean; s?: string })[]) {
      await s.db.batch(await s.lifecycle.galleryFavoriteCount({ at: iso(NOW), s: slug ?? gslug('wed'), k: 'fav', d, ip: '', ua: '', replay: !!replay }));
    }
    const rows = await s.db.select<{ favorites: number }>('SELECT sum(favorites) AS favorites FROM gallery_photos');
    expect(rows[0]?.favorites).toBe(want);
  });

  it.each([
    { name: 'a view of another kind of page', slug: gslug('wed'), d: { t: 'proposal' } },
    { name: 'a view without data', slug: gslug('wed'), d: [] },
    { name: 'a view of an unknown gallery', slug: gslug('nosuch'), d: { t: 'gallery' } },
  ])('logs nothing for $name', async ({ slug, d }) => {
    const s = await seed({ galleries: [{ tag: 'wed', status: 'published' }] });
    await s.lifecycle.handleGalleryView({ at: iso(NOW), s: slug, k: 'view', d, ip: '', ua: '', replay: false });
    expect(await s.activity('gallery')).toEqual([]);
  });
});
