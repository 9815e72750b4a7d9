// Gallery uploads on a real database, with the core's photo and hosting commands as stand-ins that
// record each call and send the progress events the core would: batches and their overlap, a
// failure midway and the resume, proofs against full-size files, the zip kept in step, and ids
// that must never reach a path on the clients site.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ImageFile, ResizeJob } from '../../framework/js/commands';
import { CLIENT_SITE_READY } from '../../tests/js/clientSite';
import { Host } from '../../tests/js/host';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';

vi.setConfig({ testTimeout: 20_000 });

type Args = Record<string, unknown>;
type Upload = { local: string; remote: string; replace?: boolean };
type Call = [name: string, args: Args];

const AT = '2026-03-01T00:00:00.000Z';
const PROJECT_SLUG = 'summerfestabcdefghij';
const GALLERY_SLUG = 'summerpicsabcdef';
const FOLDER = `${PROJECT_SLUG}/g-${GALLERY_SLUG}`;
const SOURCE = '/photos/summer';
// Twelve characters of the id alphabet, in photo order.
const photoId = (n: number) => `pic${[...String(n).padStart(9, '0')].map((d) => 'abcdefghjk'[Number(d)]).join('')}`;

let calls: Call[] = [];
let listing: ImageFile[] = [];
// Set by a test to hold or fail a resize or an upload.
let onResize: ((a: Args) => Promise<void> | void) | null = null;
let onUpload: ((a: Args) => Promise<void> | void) | null = null;
// The clients site's files, as the core's hosting commands leave them.
let host = new Host();
// Resize jobs not yet cleared, and uploads not yet answered, with the most seen at once.
const uncleared = new Set<string>();
let mostUncleared = 0;
let inFlight = 0;
let mostInFlight = 0;

// The next turn of the event loop: whatever was already settled has run its reactions.
const turn = () => new Promise<void>((go) => setImmediate(go));

const current = usePage({
  commands: {
    list_images: (a: Args) => {
      calls.push(['list_images', a]);
      return listing;
    },
    resize_images: async (a: Args) => {
      calls.push(['resize_images', a]);
      const job = String(a.job);
      uncleared.add(job);
      mostUncleared = Math.max(mostUncleared, uncleared.size);
      await turn();
      await onResize?.(a);
      const items = a.items as ResizeJob[];
      const emit = current.page.transport.emit;
      // Another gallery's run, working at the same time.
      emit('resize-progress', { job: 'othergallery-x-0', done: 99, total: 99 });
      return items.map((item, i) => {
        emit('resize-progress', { job, done: i + 1, total: items.length });
        const copy = (p: string) => `/cache/galleries/${job}/${p}-${item.key}.jpg`;
        return { key: item.key, large: copy('l'), thumb: copy('t'), full: a.full && !a.watermark ? copy('f') : null, width: 1600, height: 1067 };
      });
    },
    sftp_upload: async (a: Args) => {
      calls.push(['sftp_upload', a]);
      inFlight++;
      mostInFlight = Math.max(mostInFlight, inFlight);
      try {
        await onUpload?.(a);
        const files = a.files as Upload[];
        current.page.transport.emit('upload-progress', { job: a.job, done: files.length, total: files.length });
        current.page.transport.emit('upload-progress', { job: 'othergallery-x-0', done: 99, total: 99 });
        return host.upload(a);
      } finally {
        inFlight--;
      }
    },
    // Removing a job folder takes the core a moment too.
    clear_resized: async (a: Args) => {
      calls.push(['clear_resized', a]);
      await turn();
      uncleared.delete(String(a.job));
      return null;
    },
    zip_photos: (a: Args) => {
      calls.push(['zip_photos', a]);
      const items = a.items as unknown[];
      current.page.transport.emit('zip-progress', { job: a.job, done: items.length, total: items.length });
      return { path: `/cache/galleries/${a.job}/photos.zip`, bytes: 5_000_000 };
    },
    sftp_publish: (a: Args) => {
      const files = a.files as { path: string; base64: string }[];
      calls.push(['sftp_publish', { files: files.map((f) => ({ path: f.path, html: Buffer.from(f.base64, 'base64').toString('utf8') })) }]);
      return host.publish(a);
    },
    sftp_remove_files: (a: Args) => {
      calls.push(['sftp_remove_files', a]);
      return host.removeFiles(a);
    },
  },
});

beforeEach(() => {
  calls = [];
  listing = [];
  onResize = null;
  onUpload = null;
  host = new Host();
  uncleared.clear();
  mostUncleared = 0;
  inFlight = 0;
  mostInFlight = 0;
});

interface State {
  photos?: number;
  gallery?: Row;
  project?: Row;
  // Every photo already online in the gallery's variant.
  uploaded?: boolean;
  // Rows of their own, in place of the numbered photos.
  photoRows?: Row[];
  // Still owed on the project's one invoice.
  dueCents?: number;
}

async function seed(state: State = {}) {
  const { page } = current;
  await page.settings.saveSettings({ ...CLIENT_SITE_READY, businessName: 'Harbor Light' });
  const db = await page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Summer fair', slug: PROJECT_SLUG, status: 'editing', created_at: AT, updated_at: AT, ...state.project });
  await insertRow(db, 'galleries', {
    id: 'g1',
    project_id: 'p1',
    slug: GALLERY_SLUG,
    title: 'Summer fair',
    status: 'draft',
    downloads: 'full',
    lock: 'open',
    source_folder: SOURCE,
    created_at: AT,
    ...state.gallery,
  });
  if (state.dueCents) {
    await insertRow(db, 'invoices', { id: 'inv1', project_id: 'p1', number: 'VT-1001', status: 'sent', slug: 'i1', total_cents: state.dueCents, created_at: AT });
    await insertRow(db, 'installments', { id: 'n1', invoice_id: 'inv1', label: 'Balance', amount_cents: state.dueCents, status: 'due', sort: 0 });
  }
  const rows =
    state.photoRows ??
    Array.from({ length: state.photos ?? 3 }, (_, i) => ({ id: photoId(i + 1), file_name: `IMG_${String(i + 1).padStart(4, '0')}.jpg` }));
  for (const [i, row] of rows.entries()) {
    const photo = { gallery_id: 'g1', local_path: `${SOURCE}/${row.file_name}`, sort: i + 1, src_sig: `${1000 + i}:1700000000000`, uploaded: state.uploaded ? 1 : 0, ...row };
    await insertRow(db, 'gallery_photos', photo);
  }
  // The folder lists just what the rows hold, unchanged.
  listing = rows.map((row, i) => ({ path: `${SOURCE}/${row.file_name}`, name: String(row.file_name), bytes: 1000 + i, modified: 1_700_000_000_000 }));
  const galleries = await import('./galleries');
  const upload = await import('./upload');
  return { db, galleries, upload };
}

const named = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
// Photo uploads, without the zip's.
const photoUploads = () => named('sftp_upload').filter((a) => !(a.files as Upload[]).some((f) => f.remote.endsWith('.zip')));
// The gallery's file key, in the names of its full-size files and zip on the site.
const fileKey = async () => (await (await import('./galleries')).getGallery('g1'))!.fileKey;
const resizedKeys = (a: Args) => (a.items as ResizeJob[]).map((i) => i.key);
const firstCall = (name: string) => calls.findIndex(([n]) => n === name);

describe('uploading in batches', () => {
  it('sends 45 photos as 20, 20 and 5, marking each batch as its own upload lands', async () => {
    const { galleries, upload } = await seed({ photos: 45 });
    const progress: [string, number, number][] = [];
    const count = await upload.uploadGallery('g1', (phase, done, total) => progress.push([phase, done, total]));

    expect(count).toBe(45);
    const resizes = named('resize_images');
    expect(resizes.map((a) => (a.items as unknown[]).length)).toEqual([20, 20, 5]);
    expect(resizes.flatMap(resizedKeys)).toEqual(Array.from({ length: 45 }, (_, i) => photoId(i + 1)));
    expect(resizes[0]).toMatchObject({ largePx: 1600, thumbPx: 1200, full: true, watermark: null });
    // Each batch is a job of its own under the run's, and every one is cleared.
    const jobs = resizes.map((a) => String(a.job));
    expect(new Set(jobs).size).toBe(3);
    for (const job of jobs) expect(job.startsWith(`${GALLERY_SLUG}-`)).toBe(true);
    expect(uncleared.size).toBe(0);

    // The core's own copies go up, three per photo, under the gallery's folder; none of the
    // photos' bytes went through the window.
    const uploads = photoUploads();
    expect(uploads.map((a) => (a.files as Upload[]).length)).toEqual([60, 60, 15]);
    const key = await fileKey();
    expect(galleries.isSafeId('fileKey', key)).toBe(true);
    expect((uploads[0]!.files as Upload[]).slice(0, 3)).toEqual([
      { local: `/cache/galleries/${jobs[0]}/l-${photoId(1)}.jpg`, remote: `${FOLDER}/l-${photoId(1)}.jpg`, replace: false },
      { local: `/cache/galleries/${jobs[0]}/t-${photoId(1)}.jpg`, remote: `${FOLDER}/t-${photoId(1)}.jpg`, replace: false },
      { local: `/cache/galleries/${jobs[0]}/f-${photoId(1)}.jpg`, remote: `${FOLDER}/f-${photoId(1)}-${key}.jpg`, replace: false },
    ]);
    expect(uploads.map((a) => a.job)).toEqual(jobs);
    expect(named('sftp_publish')).toEqual([]);

    // The overall count after each batch; the core's events of this run only.
    expect(progress.filter(([phase, , total]) => phase === 'upload' && total === 45)).toEqual([
      ['upload', 20, 45],
      ['upload', 40, 45],
      ['upload', 45, 45],
    ]);
    expect(progress).toContainEqual(['resize', 20, 20]);
    expect(progress).toContainEqual(['resize', 5, 5]);
    expect(progress).toContainEqual(['upload', 15, 15]);
    expect(progress.some(([, done]) => done === 99)).toBe(false);
    // Then the zip of a clean gallery with full downloads: packed, then sent.
    expect(progress.slice(-3)).toEqual([
      ['zip', 45, 45],
      ['upload', 0, 1],
      ['upload', 1, 1],
    ]);

    const photos = await galleries.galleryPhotos('g1');
    expect(photos.every((p) => p.uploaded && p.width === 1600 && p.height === 1067)).toBe(true);
  });

  it('keeps the batches that made it when one fails, and the next run starts after them', async () => {
    const { galleries, upload } = await seed({ photos: 45 });
    onUpload = (a) => {
      if ((a.files as Upload[]).some((f) => f.remote.endsWith(`l-${photoId(21)}.jpg`))) throw 'Connection lost';
    };
    await expect(upload.uploadGallery('g1')).rejects.toBe('Connection lost');

    let photos = await galleries.galleryPhotos('g1');
    expect(photos.filter((p) => p.uploaded).map((p) => p.id)).toEqual(Array.from({ length: 20 }, (_, i) => photoId(i + 1)));
    expect(photos.slice(0, 20).every((p) => p.width === 1600 && p.height === 1067)).toBe(true);
    expect(photos.slice(20).every((p) => p.width === null)).toBe(true);
    // Nothing left in the core's folders, and no zip of a half-uploaded gallery.
    expect(uncleared.size).toBe(0);
    expect(named('zip_photos')).toEqual([]);

    calls = [];
    onUpload = null;
    expect(await upload.uploadGallery('g1')).toBe(25);
    expect(resizedKeys(named('resize_images')[0]!)[0]).toBe(photoId(21));
    photos = await galleries.galleryPhotos('g1');
    expect(photos.every((p) => p.uploaded)).toBe(true);
  });

  it('a failed resize ends the run with its text once the batch already uploading has landed', async () => {
    const { galleries, upload } = await seed({ photos: 45 });
    const text = `Couldn't resize ${SOURCE}/IMG_0021.jpg: not an image`;
    onResize = (a) => {
      if (resizedKeys(a).includes(photoId(21))) throw text;
    };
    let release = () => {};
    onUpload = () => new Promise<void>((go) => (release = go));
    const run = upload.uploadGallery('g1');
    const failed = expect(run).rejects.toBe(text);
    // The failed batch's copies are cleared while the first batch is still uploading.
    await vi.waitFor(() => expect(named('clear_resized')).toHaveLength(1));
    expect(inFlight).toBe(1);
    release();
    await failed;

    const photos = await galleries.galleryPhotos('g1');
    expect(photos.filter((p) => p.uploaded)).toHaveLength(20);
    expect(named('resize_images')).toHaveLength(2);
    expect(uncleared.size).toBe(0);
  });
});

describe('what goes up', () => {
  it.each<{ name: string; state: State; files: string[]; replace: boolean; proof: boolean; zip: boolean }>([
    { name: 'a clean draft with full downloads', state: {}, files: ['l', 't', 'f'], replace: false, proof: false, zip: true },
    // A page already shows these files: each is swapped in whole.
    { name: 'a live clean gallery', state: { gallery: { status: 'published' } }, files: ['l', 't', 'f'], replace: true, proof: false, zip: true },
    { name: 'web downloads', state: { gallery: { downloads: 'web' } }, files: ['l', 't'], replace: false, proof: false, zip: false },
    { name: 'a proof, whatever its downloads', state: { gallery: { lock: 'locked' } }, files: ['l', 't'], replace: false, proof: true, zip: false },
    { name: 'an automatic lock with money owed', state: { gallery: { lock: 'auto' }, dueCents: 120_000 }, files: ['l', 't'], replace: false, proof: true, zip: false },
    { name: 'an automatic lock, paid', state: { gallery: { lock: 'auto' } }, files: ['l', 't', 'f'], replace: false, proof: false, zip: true },
  ])('$name', async ({ state, files, replace, proof, zip }) => {
    const { galleries, upload } = await seed({ photos: 2, ...state });
    expect(await upload.uploadGallery('g1')).toBe(2);

    const settings = await current.page.settings.loadSettings();
    const [resize] = named('resize_images');
    expect(resize).toMatchObject({ full: files.includes('f'), watermark: proof ? galleries.watermarkSpec(settings) : null });
    const [sent] = photoUploads();
    const key = await fileKey();
    const file = (f: string, n: number) => `${f}-${photoId(n)}.jpg`;
    const remote = (f: string, n: number) => (f === 'f' ? `f-${photoId(n)}-${key}.jpg` : file(f, n));
    expect(sent!.files).toEqual(
      [1, 2].flatMap((n) => files.map((f) => ({ local: expect.stringMatching(`/${file(f, n)}$`), remote: `${FOLDER}/${remote(f, n)}`, replace }))),
    );
    // Clean copies get the key; a proof has no use for one.
    expect(galleries.isSafeId('fileKey', key)).toBe(!proof);

    const gallery = (await galleries.getGallery('g1'))!;
    expect(galleries.variantKind(gallery.variant)).toBe(proof ? 'proof' : 'clean');
    const clean = files.includes('f') ? galleries.FULL_SIG : galleries.CLEAN_SIG;
    expect(galleries.variantSig(gallery.variant)).toBe(proof ? galleries.proofSig(settings) : clean);
    expect(upload.kindOf(await galleries.isLocked(gallery))).toBe(galleries.variantKind(gallery.variant));
    expect(named('zip_photos')).toHaveLength(zip ? 1 : 0);
  });

  it('a second run with nothing new sends nothing', async () => {
    const { upload } = await seed({ photos: 2 });
    await upload.uploadGallery('g1');
    calls = [];
    expect(await upload.uploadGallery('g1')).toBe(0);
    expect(calls.map(([n]) => n)).toEqual(['list_images']);
  });

  it('a new watermark design sends every proof up again; the live page stays as it is', async () => {
    const { galleries, upload } = await seed({ photos: 2, gallery: { lock: 'locked', status: 'published' } });
    await upload.uploadGallery('g1');
    const before = (await galleries.getGallery('g1'))!.variant;
    await current.page.settings.saveSettings({ watermark: { text: 'DRAFT' } as never });
    calls = [];
    expect(await upload.uploadGallery('g1')).toBe(2);
    expect(galleries.variantSig((await galleries.getGallery('g1'))!.variant)).not.toBe(galleries.variantSig(before));
    // Already a proof: its page stays, and it never had full-size files.
    expect(named('sftp_publish')).toEqual([]);
  });
});

describe('changing the download size', () => {
  const fullSizeSent = () =>
    photoUploads()
      .flatMap((a) => a.files as Upload[])
      .filter((f) => f.remote.includes('/f-'))
      .map((f) => f.remote);
  const allFullSize = async (count: number) => {
    const key = await fileKey();
    return Array.from({ length: count }, (_, i) => `${FOLDER}/f-${photoId(i + 1)}-${key}.jpg`);
  };

  // 25 photos, 20 of them sent as web copies before the run stopped; then full downloads.
  it.each([
    { name: 'saved on this computer', change: 'update' },
    // The sync writes the row as the other computer left it, marks and all.
    { name: 'brought from another computer', change: 'sql' },
  ])('web to full on a partly uploaded gallery, $name: the resumed upload sends every full-size file', async ({ change }) => {
    const { db, galleries, upload } = await seed({ photos: 25, gallery: { downloads: 'web' } });
    onUpload = (a) => {
      if ((a.files as Upload[]).some((f) => f.remote.endsWith(`l-${photoId(21)}.jpg`))) throw 'Connection lost';
    };
    await expect(upload.uploadGallery('g1')).rejects.toBe('Connection lost');
    onUpload = null;
    if (change === 'update') await galleries.updateGallery('g1', { downloads: 'full' });
    else await db.execute("UPDATE galleries SET downloads = 'full' WHERE id = 'g1'");
    calls = [];

    expect(await upload.uploadGallery('g1')).toBe(25);
    expect(fullSizeSent()).toEqual(await allFullSize(25));
    const gallery = (await galleries.getGallery('g1'))!;
    expect(galleries.hasFullSize(gallery.variant)).toBe(true);
    expect(named('zip_photos')).toHaveLength(1);
  });

  it('full to web sends nothing again and keeps the addresses; back to full sends every full-size file', async () => {
    const { galleries, upload } = await seed({ photos: 3, gallery: { status: 'published' } });
    await upload.uploadGallery('g1');
    const full = (await galleries.getGallery('g1'))!.variant;

    await galleries.updateGallery('g1', { downloads: 'web' });
    calls = [];
    expect(await upload.uploadGallery('g1')).toBe(0);
    expect(named('resize_images')).toEqual([]);
    const web = (await galleries.getGallery('g1'))!.variant;
    expect([galleries.variantTime(web), galleries.variantSig(web)]).toEqual([galleries.variantTime(full), galleries.CLEAN_SIG]);

    await galleries.updateGallery('g1', { downloads: 'full' });
    calls = [];
    expect(await upload.uploadGallery('g1')).toBe(3);
    expect(fullSizeSent()).toEqual(await allFullSize(3));
  });
});

describe('turning proof', () => {
  const CLEAN = `clean:m0abc:p1600t1200`;
  const OLD_ZIP = JSON.stringify({ sig: 'x1', bytes: 4_000_000, v: 'm0abc' });

  it.each([
    { status: 'published', page: true },
    { status: 'draft', page: false },
  ])('$status: the full-size files and zip come off, behind the locked page when it is live', async ({ status, page }) => {
    const { galleries, upload } = await seed({
      photos: 3,
      uploaded: true,
      dueCents: 120_000,
      gallery: { status, lock: 'auto', variant: CLEAN, zip: OLD_ZIP, url: `https://mysite.com/photo-review/${FOLDER}/` },
    });
    expect(await upload.uploadGallery('g1')).toBe(3);

    const removal = firstCall('sftp_remove_files');
    expect(named('sftp_remove_files')[0]!.files).toEqual([
      `${FOLDER}/f-${photoId(1)}.jpg`,
      `${FOLDER}/f-${photoId(2)}.jpg`,
      `${FOLDER}/f-${photoId(3)}.jpg`,
      `${FOLDER}/photos.zip`,
    ]);
    if (page) {
      const published = named('sftp_publish');
      expect(published).toHaveLength(1);
      const file = (published[0]!.files as { path: string; html: string }[])[0]!;
      expect(file.path).toBe(`${FOLDER}/index.html`);
      expect(file.html).toContain('These are watermarked proofs.');
      expect(file.html).toContain('1,200');
      expect(file.html).not.toContain('Download all');
      expect(firstCall('sftp_publish')).toBeLessThan(removal);
    } else {
      expect(named('sftp_publish')).toEqual([]);
    }
    // Only then do the proofs go up, each photo again.
    expect(removal).toBeLessThan(firstCall('resize_images'));
    expect(named('resize_images').flatMap(resizedKeys)).toHaveLength(3);
    const gallery = (await galleries.getGallery('g1'))!;
    expect(gallery.zip).toBe('');
    expect(galleries.variantKind(gallery.variant)).toBe('proof');
    expect(named('zip_photos')).toEqual([]);
  });

  // The locked page goes up before any proof is: it links none of the open delivery's copies, so a
  // proof upload that fails leaves no page showing the photos without watermarks.
  it('the proof upload failing on the first photo leaves a live page without the clean copies', async () => {
    const { galleries, upload } = await seed({
      photos: 3,
      uploaded: true,
      dueCents: 120_000,
      gallery: { status: 'published', lock: 'auto', variant: CLEAN, zip: OLD_ZIP },
    });
    onUpload = (a) => {
      if ((a.files as Upload[]).some((f) => f.remote.endsWith(`l-${photoId(1)}.jpg`))) throw 'Connection lost';
    };
    await expect(upload.uploadGallery('g1')).rejects.toBe('Connection lost');

    const page = host.files.get(`${FOLDER}/index.html`)!;
    expect(page).toContain('These are watermarked proofs.');
    for (const n of [1, 2, 3]) expect(page).not.toContain(photoId(n));
    expect((await galleries.galleryPhotos('g1')).filter((p) => p.uploaded)).toEqual([]);
  });

  it('a gallery with nothing online yet goes up as proofs without removing anything', async () => {
    const { galleries, upload } = await seed({ photos: 3, dueCents: 120_000, gallery: { status: 'draft', lock: 'auto', variant: '' } });
    expect(await upload.uploadGallery('g1')).toBe(3);
    expect(named('sftp_remove_files')).toEqual([]);
    expect(galleries.variantKind((await galleries.getGallery('g1'))!.variant)).toBe('proof');
  });

  it('a photo id the app never made is left out of every path, and the upload refuses', async () => {
    const { galleries, upload } = await seed({
      uploaded: true,
      gallery: { status: 'published', lock: 'locked', variant: CLEAN },
      photoRows: [
        { id: photoId(1), file_name: 'a.jpg' },
        { id: '../../index', file_name: 'b.jpg' },
      ],
    });
    await expect(upload.uploadGallery('g1')).rejects.toThrow(galleries.UNSAFE_ADDRESS_TEXT);
    expect(named('sftp_remove_files')[0]!.files).toEqual([`${FOLDER}/f-${photoId(1)}.jpg`, `${FOLDER}/photos.zip`]);
    expect(named('resize_images')).toEqual([]);
    expect(named('sftp_upload')).toEqual([]);
  });
});

describe('the zip', () => {
  async function zipped(state: State = {}) {
    const seeded = await seed({ photoRows: [{ id: photoId(1), file_name: 'IMG_0001.jpg' }, { id: photoId(2), file_name: 'beach.day.png' }, { id: photoId(3), file_name: 'noext' }], ...state });
    await seeded.upload.uploadGallery('g1');
    return seeded;
  }

  it('packs the uploaded photos in gallery order and records what it sent', async () => {
    const { galleries } = await zipped({ gallery: { status: 'published' } });
    const zip = named('zip_photos')[0]!;
    expect(zip).toMatchObject({
      fileName: 'photos.zip',
      items: [
        { src: `${SOURCE}/IMG_0001.jpg`, name: 'IMG_0001' },
        { src: `${SOURCE}/beach.day.png`, name: 'beach.day' },
        { src: `${SOURCE}/noext`, name: 'noext' },
      ],
    });
    const sent = named('sftp_upload').find((a) => a.job === zip.job)!;
    expect(sent.files).toEqual([{ local: `/cache/galleries/${zip.job}/photos.zip`, remote: `${FOLDER}/photos-${await fileKey()}.zip`, replace: true }]);
    expect(named('clear_resized').map((a) => a.job)).toContain(zip.job);
    expect(galleries.zipInfo((await galleries.getGallery('g1'))!)).toMatchObject({ bytes: 5_000_000, sig: expect.any(String), v: expect.any(String) });
  });

  it.each([
    { change: 'nothing', rebuilt: false },
    { change: 'a new order', rebuilt: true },
    { change: 'a photo exported again', rebuilt: true },
  ])('after $change: rebuilt $rebuilt', async ({ change, rebuilt }) => {
    const { galleries, upload } = await zipped();
    const before = galleries.zipInfo((await galleries.getGallery('g1'))!)!;
    if (change === 'a new order') await galleries.movePhoto('g1', photoId(3), -1);
    if (change === 'a photo exported again') listing[0] = { ...listing[0]!, bytes: 9999, modified: 1_800_000_000_000 };
    calls = [];
    await upload.uploadGallery('g1');

    expect(named('zip_photos')).toHaveLength(rebuilt ? 1 : 0);
    const after = galleries.zipInfo((await galleries.getGallery('g1'))!)!;
    expect(after.sig === before.sig).toBe(!rebuilt);
    if (change === 'a new order') expect((named('zip_photos')[0]!.items as { name: string }[]).map((i) => i.name)).toEqual(['IMG_0001', 'noext', 'beach.day']);
  });

  it('web downloads take an old zip down and clear its record', async () => {
    const { galleries, upload } = await zipped();
    await galleries.updateGallery('g1', { downloads: 'web' });
    calls = [];
    await upload.uploadGallery('g1');
    expect(named('sftp_remove_files')).toEqual([expect.objectContaining({ files: [`${FOLDER}/photos-${await fileKey()}.zip`] })]);
    expect(named('zip_photos')).toEqual([]);
    expect((await galleries.getGallery('g1'))!.zip).toBe('');
  });

  it('a failed zip upload keeps the last good record', async () => {
    const { galleries, upload } = await zipped();
    const before = (await galleries.getGallery('g1'))!.zip;
    await galleries.movePhoto('g1', photoId(3), -1);
    onUpload = (a) => {
      if ((a.files as Upload[])[0]!.remote.endsWith('.zip')) throw 'Disk quota exceeded';
    };
    await expect(upload.uploadGallery('g1')).rejects.toBe('Disk quota exceeded');
    expect((await galleries.getGallery('g1'))!.zip).toBe(before);
    expect(named('clear_resized').map((a) => a.job)).toContain(named('zip_photos').at(-1)!.job);
  });
});

describe('a gallery sent before file keys', () => {
  const OLD_ZIP = JSON.stringify({ sig: 'x1', bytes: 4_000_000, v: 'm0abc' });
  const plain = (...ids: string[]) => [...ids.map((id) => `${FOLDER}/f-${id}.jpg`), `${FOLDER}/photos.zip`];
  const ids = [1, 2, 3].map(photoId);
  const live = (downloads: string, variant: string): State => ({
    photos: 3,
    uploaded: true,
    gallery: { status: 'published', downloads, variant, zip: OLD_ZIP, removed_photos: JSON.stringify([photoId(9)]) },
  });

  it('full downloads: the full-size files go up again under the key, then the page, then the plain names come off', async () => {
    const { galleries, upload } = await seed(live('full', 'clean:m0abc:p1600t1200f'));
    expect(await upload.uploadGallery('g1')).toBe(0);

    const key = await fileKey();
    expect(galleries.isSafeId('fileKey', key)).toBe(true);
    expect(named('resize_images').flatMap(resizedKeys)).toEqual(ids);
    // Only the full-size files: the web copies online keep their names.
    const [sent] = photoUploads();
    expect((sent!.files as Upload[]).map((f) => f.remote)).toEqual(ids.map((id) => `${FOLDER}/f-${id}-${key}.jpg`));
    const page = (named('sftp_publish')[0]!.files as { path: string; html: string }[])[0]!;
    expect(page.path).toBe(`${FOLDER}/index.html`);
    expect(page.html).toContain(`"k":"${key}"`);
    expect(page.html).not.toContain('photos.zip');
    // Every plain name, a photo taken out meanwhile included, and only once the page names none.
    expect(named('sftp_remove_files')).toEqual([expect.objectContaining({ files: plain(...ids, photoId(9)) })]);
    expect(firstCall('sftp_upload')).toBeLessThan(firstCall('sftp_publish'));
    expect(firstCall('sftp_publish')).toBeLessThan(firstCall('sftp_remove_files'));
    // The zip is made again under the key.
    expect(named('sftp_upload').at(-1)!.files).toEqual([expect.objectContaining({ remote: `${FOLDER}/photos-${key}.zip` })]);
    const gallery = (await galleries.getGallery('g1'))!;
    expect(galleries.zipInfo(gallery)?.bytes).toBe(5_000_000);
    expect(gallery.variant).toBe('clean:m0abc:p1600t1200f');

    calls = [];
    expect(await upload.uploadGallery('g1')).toBe(0);
    expect(calls.map(([n]) => n)).toEqual(['list_images']);
  });

  it('web downloads: nothing goes up again, and full-size files left from a full period come off', async () => {
    const { galleries, upload } = await seed(live('web', 'clean:m0abc:p1600t1200'));
    expect(await upload.uploadGallery('g1')).toBe(0);
    expect(named('resize_images')).toEqual([]);
    expect(named('sftp_upload')).toEqual([]);
    expect(named('sftp_remove_files')).toEqual([expect.objectContaining({ files: plain(...ids, photoId(9)) })]);
    expect(galleries.isSafeId('fileKey', await fileKey())).toBe(true);
    expect((await galleries.getGallery('g1'))!.zip).toBe('');
  });

  it('on a computer without the photos the move waits for theirs: refused before anything changes', async () => {
    const { galleries, upload } = await seed({
      ...live('full', 'clean:m0abc:p1600t1200f'),
      photoRows: ids.map((id, i) => ({ id, file_name: `IMG_${i}.jpg`, local_path: '' })),
    });
    await expect(upload.uploadGallery('g1')).rejects.toThrow(galleries.photosElsewhereText(galleries.ANOTHER_COMPUTER));
    expect(calls.filter(([n]) => n !== 'list_images')).toEqual([]);
    expect(await fileKey()).toBe('');
  });

});

// Each case once with a file the host won't remove and once with a host that removes everything.
// A refusal fails the run in the core's words before anything says the file is gone, so the next
// run tries again; the screen then shows the error, and a locked gallery's note still says what
// the client can download.
describe('files the host won’t remove', () => {
  const KEY = 'keykeykeykeykeyk';
  const OLD_ZIP = JSON.stringify({ sig: 'x1', bytes: 4_000_000, v: 'm0abc' });
  const FULL = 'clean:m0abc:p1600t1200f';
  const ids = [1, 2, 3].map(photoId);
  const on = (...names: string[]) => names.map((n) => `${FOLDER}/${n}`);
  const copies = (id: string, key: string) => on(`l-${id}.jpg`, `t-${id}.jpg`, key ? `f-${id}-${key}.jpg` : `f-${id}.jpg`);
  const fullSize = (key: string) => [...ids.map((id) => `${FOLDER}/${key ? `f-${id}-${key}.jpg` : `f-${id}.jpg`}`), ...on(key ? `photos-${key}.zip` : 'photos.zip')];
  type Galleries = typeof import('./galleries');
  type Uploads = typeof import('./upload');
  const gallery = async (g: Galleries) => (await g.getGallery('g1'))!;

  const cases: {
    name: string;
    state: State;
    online: string[];
    refused: string;
    run: (u: Uploads) => Promise<unknown>;
    // The gallery as the refusal leaves it, and once the files are off.
    kept: (g: Galleries) => Promise<void>;
    done: (g: Galleries) => Promise<void>;
  }[] = [
    ...[
      { name: 'a locked keyed gallery', key: KEY },
      { name: 'a locked gallery sent before keys', key: '' },
    ].map(({ name, key }) => ({
      name,
      state: { uploaded: true, dueCents: 120_000, gallery: { status: 'published', lock: 'auto', variant: FULL, file_key: key, zip: OLD_ZIP } },
      online: [...ids.flatMap((id) => copies(id, key)), ...fullSize(key).slice(-1)],
      refused: fullSize(key)[0]!,
      run: (u: Uploads) => u.uploadGallery('g1'),
      kept: async (g: Galleries) => {
        expect(await gallery(g)).toMatchObject({ zip: OLD_ZIP, variant: FULL });
        expect(named('resize_images')).toEqual([]);
      },
      done: async (g: Galleries) => {
        const after = await gallery(g);
        expect(after.zip).toBe('');
        expect(g.variantKind(after.variant)).toBe('proof');
        expect(fullSize(key).filter((f) => host.has(f))).toEqual([]);
      },
    })),
    {
      name: 'a photo taken out',
      state: { uploaded: true, gallery: { status: 'published', variant: FULL, file_key: KEY, removed_photos: JSON.stringify([photoId(9)]) } },
      online: copies(photoId(9), KEY),
      refused: `${FOLDER}/l-${photoId(9)}.jpg`,
      run: (u: Uploads) => u.removeRemovedPhotos('g1', FOLDER),
      kept: async (g: Galleries) => expect(await g.removedPhotos('g1')).toEqual([photoId(9)]),
      done: async (g: Galleries) => {
        expect(await g.removedPhotos('g1')).toEqual([]);
        expect(copies(photoId(9), KEY).filter((f) => host.has(f))).toEqual([]);
      },
    },
    {
      name: 'the zip of downloads no longer full',
      state: { uploaded: true, gallery: { status: 'published', downloads: 'web', variant: FULL, file_key: KEY, zip: OLD_ZIP } },
      online: [...ids.flatMap((id) => copies(id, KEY)), ...on(`photos-${KEY}.zip`)],
      refused: `${FOLDER}/photos-${KEY}.zip`,
      run: (u: Uploads) => u.uploadGallery('g1'),
      kept: async (g: Galleries) => expect((await gallery(g)).zip).toBe(OLD_ZIP),
      done: async (g: Galleries) => expect((await gallery(g)).zip).toBe(''),
    },
    {
      name: 'the key move',
      state: { uploaded: true, gallery: { status: 'published', variant: FULL, file_key: '', zip: OLD_ZIP } },
      online: [...ids.flatMap((id) => copies(id, '')), ...on('photos.zip')],
      refused: `${FOLDER}/f-${photoId(1)}.jpg`,
      run: (u: Uploads) => u.uploadGallery('g1'),
      kept: async (g: Galleries) => {
        expect((await gallery(g)).fileKey).toBe('');
        expect(named('zip_photos')).toEqual([]);
      },
      done: async (g: Galleries) => {
        const key = (await gallery(g)).fileKey;
        expect(g.isSafeId('fileKey', key)).toBe(true);
        expect(fullSize('').filter((f) => host.has(f))).toEqual([]);
        expect(fullSize(key).filter((f) => !host.has(f))).toEqual([]);
      },
    },
  ];

  it.each(cases.flatMap((c) => [true, false].map((refusing) => ({ ...c, refusing }))))(
    '$name, the host refusing: $refusing',
    async ({ state, online, refused, run, kept, done, refusing }) => {
      const { galleries, upload } = await seed(state);
      host.hold(...online);
      if (refusing) {
        host.refused.add(refused);
        await expect(run(upload)).rejects.toBe(`Couldn't remove domains/mysite.com/public_html/clients/${refused}: Permission denied`);
        expect(host.has(refused)).toBe(true);
        await kept(galleries);
        // The next run tries again.
        host.refused.clear();
        calls = [];
      }
      await run(upload);
      expect(host.has(refused)).toBe(false);
      await done(galleries);
    },
  );
});

describe('overlap', () => {
  it('resizes the next batch while two upload, with never more than three batches on disk', async () => {
    const { galleries, upload } = await seed({ photos: 80 });
    const held: (() => void)[] = [];
    let holding = true;
    onUpload = () => (holding ? new Promise<void>((go) => held.push(go)) : undefined);
    const run = upload.uploadGallery('g1');

    // Batch 1 uploading, batch 2 uploading beside it, batch 3 resized and waiting for a place.
    await vi.waitFor(() => expect(named('resize_images')).toHaveLength(3));
    await vi.waitFor(() => expect(inFlight).toBe(2));
    for (let i = 0; i < 5; i++) await turn();
    expect(named('resize_images')).toHaveLength(3);
    expect(named('clear_resized')).toEqual([]);
    expect((await galleries.galleryPhotos('g1')).some((p) => p.uploaded)).toBe(false);

    holding = false;
    for (const go of held.splice(0)) go();
    expect(await run).toBe(80);
    expect(mostUncleared).toBe(3);
    expect(mostInFlight).toBe(2);
    expect(uncleared.size).toBe(0);
  });

  it('a second upload of the same gallery waits for the first, then finds nothing left', async () => {
    const { upload } = await seed({ photos: 3, gallery: { downloads: 'web' } });
    let release = () => {};
    onUpload = () => new Promise<void>((go) => (release = go));
    const first = upload.uploadGallery('g1');
    await vi.waitFor(() => expect(inFlight).toBe(1));
    const second = upload.uploadGallery('g1');
    for (let i = 0; i < 5; i++) await turn();
    expect(named('list_images')).toHaveLength(1);
    onUpload = null;
    release();
    expect(await Promise.all([first, second])).toEqual([3, 0]);
    expect(named('resize_images')).toHaveLength(1);
  });
});

describe('addresses on the clients site', () => {
  const cases = ['', 'blog', 'a/b', '../x'];
  it.each([
    ...cases.map((slug) => ({ field: 'project', slug })),
    { field: 'project', slug: PROJECT_SLUG.slice(1) },
    ...cases.map((slug) => ({ field: 'gallery', slug })),
    { field: 'gallery', slug: `${GALLERY_SLUG}a` },
  ])('a $field slug "$slug" is refused before any command', async ({ field, slug }) => {
    const { galleries, upload } = await seed(field === 'project' ? { project: { slug } } : { gallery: { slug, status: 'published', variant: 'clean:m0:p1600t1200', zip: '{"sig":"x","bytes":1,"v":"m"}' } });
    await expect(upload.uploadGallery('g1')).rejects.toThrow(galleries.UNSAFE_ADDRESS_TEXT);
    await expect(upload.zipGallery('g1')).rejects.toThrow(galleries.UNSAFE_ADDRESS_TEXT);
    expect(calls).toEqual([]);
  });

  it('names the gallery folder under the project', async () => {
    const { upload } = await seed();
    expect(upload.galleryRemoteFolder(PROJECT_SLUG, { slug: GALLERY_SLUG })).toBe(FOLDER);
  });
});
