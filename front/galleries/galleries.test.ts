import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ImageFile } from '../../framework/js/commands';
import { DEFAULTS } from '../core/settings/settings';
import { usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';
import {
  CLEAN_SIG,
  SAFE_ID,
  cleanFolderName,
  cleanSig,
  galleriesRoot,
  homeShortened,
  isSafeId,
  proofSig,
  shortHash,
  variantKind,
  variantSig,
  variantTime,
  watermarkSpec,
  zipInfo,
} from './galleries';

describe('cleanFolderName', () => {
  it.each([
    { text: ' A/B: C? ', name: 'A-B- C-' },
    { text: 'A<>|*?"B', name: 'A-B' },
    { text: 'C:\\Users\\sam', name: 'C-Users-sam' },
    { text: '  Summer \t  Fair\n(2) ', name: 'Summer Fair (2)' },
    { text: 'Bell\u0007 and\u001b esc', name: 'Bell- and- esc' },
    // Never a hidden folder, nor one that climbs out of its parent.
    { text: '.hidden.', name: 'hidden' },
    { text: '../etc', name: '-etc' },
    { text: '..', name: 'Untitled' },
    { text: '...', name: 'Untitled' },
    { text: ' \t ', name: 'Untitled' },
    { text: '', name: 'Untitled' },
    { text: 'x'.repeat(100), name: 'x'.repeat(80) },
    // The cut keeps whole characters and leaves no blank or dot at the end.
    { text: `${'x'.repeat(79)}😀😀`, name: `${'x'.repeat(79)}😀` },
    { text: `${'x'.repeat(78)}. tail`, name: 'x'.repeat(78) },
  ])('$text', ({ text, name }) => {
    expect(cleanFolderName(text)).toBe(name);
  });
});

describe('galleriesRoot', () => {
  it.each([
    { galleriesFolder: '', root: '~/Pictures/VISTREL' },
    { galleriesFolder: '   ', root: '~/Pictures/VISTREL' },
    { galleriesFolder: '/srv/photos///', root: '/srv/photos' },
    { galleriesFolder: '~/Shoots/', root: '~/Shoots' },
  ])('"$galleriesFolder" gives $root', ({ galleriesFolder, root }) => {
    expect(galleriesRoot({ galleriesFolder })).toBe(root);
  });
});

describe('projectFolder', () => {
  const made: string[] = [];
  const pages = usePage({
    commands: {
      // As the core does: "~" is the home folder, and a relative path is refused.
      make_dir: ({ path }) => {
        made.push(String(path));
        if (!/^[~/]/.test(String(path))) throw new Error("That folder path isn't complete.");
        return String(path).replace(/^~/, '/home/sam');
      },
    },
  });
  const AT = '2026-03-01T00:00:00.000Z';

  async function project(clientName: string | null, galleriesFolder: string): Promise<void> {
    made.length = 0;
    const db = await pages.page.db.db();
    if (clientName !== null) await insertRow(db, 'clients', { id: 'c1', name: clientName, created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Summer Fair', slug: 'sf', created_at: AT, updated_at: AT });
    await pages.page.settings.saveSettings({ galleriesFolder });
  }

  // The client's folder first: the project's name depends on what its folder already holds.
  it.each([
    { name: 'a client without a name', client: '', root: '', asked: '~/Pictures/VISTREL/Client', path: '/home/sam/Pictures/VISTREL/Client/Summer Fair' },
    { name: 'a client since removed', client: null, root: '/srv/photos/', asked: '/srv/photos/Client', path: '/srv/photos/Client/Summer Fair' },
    { name: 'a named client', client: 'Maya / Lin', root: '~/Shoots', asked: '~/Shoots/Maya - Lin', path: '/home/sam/Shoots/Maya - Lin/Summer Fair' },
  ])('makes root / client / project for $name', async ({ client, root, asked, path }) => {
    await project(client, root);
    const { projectFolder } = await import('./galleries');
    expect(await projectFolder('p1')).toBe(path);
    expect(made).toEqual([asked, path]);
  });

  it("passes on the core's refusal of a relative root", async () => {
    await project('Maya Lin', 'Photos');
    const { projectFolder } = await import('./galleries');
    await expect(projectFolder('p1')).rejects.toThrow("That folder path isn't complete.");
  });

  it('makes nothing for a project that is gone', async () => {
    await project('Maya Lin', '');
    const { projectFolder } = await import('./galleries');
    await expect(projectFolder('gone')).rejects.toThrow('Project not found.');
    expect(made).toEqual([]);
  });
});

describe('shortHash and the variant text', () => {
  it.each([
    { value: '', hash: 'u8' },
    { value: { mark: 'x', t: 1200 }, hash: 'su883q' },
    // Key order is part of the text hashed.
    { value: { t: 1200, mark: 'x' }, hash: '62ez0y' },
    // UTF-16 code units, a surrogate pair as two.
    { value: ['é😀'], hash: 'xwzfsw' },
  ])('$value hashes to $hash', ({ value, hash }) => {
    expect(shortHash(value)).toBe(hash);
    expect(shortHash(structuredClone(value))).toBe(hash);
  });

  it('gives the proof signature of the design, and one clean signature whatever the design', () => {
    const base = { businessName: 'Harbor Light', snapshotBrandName: '', fromName: '', watermark: DEFAULTS.watermark };
    expect(proofSig(base)).toBe(proofSig({ ...base }));
    expect(proofSig(base)).toBe(shortHash({ mark: watermarkSpec(base), t: 1200 }));
    expect(proofSig({ ...base, businessName: 'Other' })).not.toBe(proofSig(base));
    expect(proofSig({ ...base, watermark: { ...DEFAULTS.watermark, opacity: 0.9 } })).not.toBe(proofSig(base));
    expect(CLEAN_SIG).toBe('p1600t1200');
    expect([cleanSig('full'), cleanSig('web'), cleanSig('none')]).toEqual(['p1600t1200f', CLEAN_SIG, CLEAN_SIG]);
  });

  it.each([
    { variant: '', parts: ['', '', ''] },
    { variant: 'proof', parts: ['proof', '', ''] },
    { variant: 'clean:mj3k2', parts: ['clean', 'mj3k2', ''] },
    { variant: 'clean:mj3k2:p1600t1200', parts: ['clean', 'mj3k2', 'p1600t1200'] },
  ])('"$variant" reads as $parts', ({ variant, parts }) => {
    expect([variantKind(variant), variantTime(variant), variantSig(variant)]).toEqual(parts);
  });

  it.each([
    { zip: '', info: null },
    { zip: '{"sig":"ab","bytes":1024,"v":"mj3k2"}', info: { sig: 'ab', bytes: 1024, v: 'mj3k2' } },
    { zip: '{"sig":"ab","bytes":1024', info: null },
    { zip: 'null', info: null },
    { zip: '[]', info: null },
    { zip: '"ab"', info: null },
    { zip: '{"bytes":1024}', info: null },
  ])('zipInfo of $zip', ({ zip, info }) => {
    expect(zipInfo({ zip })).toEqual(info);
  });
});

describe('isSafeId', () => {
  const id16 = 'k3xq9m2pz7wr4tn8';
  it.each([
    { kind: 'gallery', text: id16, safe: true },
    { kind: 'project', text: 'k3xq9m2pz7wr4tn8bh5c', safe: true },
    { kind: 'photo', text: 'k3xq9m2pz7wr', safe: true },
    { kind: 'gallery', text: '', safe: false },
    { kind: 'gallery', text: 'blog', safe: false },
    { kind: 'gallery', text: id16.slice(1), safe: false },
    { kind: 'gallery', text: `${id16}a`, safe: false },
    { kind: 'project', text: id16, safe: false },
    { kind: 'gallery', text: 'a/b', safe: false },
    { kind: 'gallery', text: '../k3xq9m2pz7wr4', safe: false },
    // Letters and digits uid never uses.
    { kind: 'gallery', text: 'l3xq9m2pz7wr4tn8', safe: false },
    { kind: 'gallery', text: '03xq9m2pz7wr4tn8', safe: false },
    { kind: 'gallery', text: 'K3XQ9M2PZ7WR4TN8', safe: false },
    { kind: 'gallery', text: null, safe: false },
  ] as const)('$kind "$text": $safe', ({ kind, text, safe }) => {
    expect(isSafeId(kind, text)).toBe(safe);
  });

  it("accepts every id uid makes", async () => {
    const { uid } = await import('../core/data/db');
    for (const [kind, n] of Object.entries(SAFE_ID)) expect(isSafeId(kind as keyof typeof SAFE_ID, uid(n))).toBe(true);
  });
});

describe('homeShortened', () => {
  it.each([
    { path: '/home/sam/Pictures/VISTREL/Client/Fair', short: '~/Pictures/VISTREL/Client/Fair' },
    { path: '/Users/sam/Pictures/X', short: '~/Pictures/X' },
    { path: '/home/sam', short: '~' },
    { path: '/srv/home/sam/X', short: '/srv/home/sam/X' },
    { path: '/homes/sam/X', short: '/homes/sam/X' },
    { path: '/media/disk/X', short: '/media/disk/X' },
  ])('$path', ({ path, short }) => {
    expect(homeShortened(path)).toBe(short);
  });
});

// ---- on the database ----

const AT = '2026-03-01T00:00:00.000Z';
const HOME = '/home/sam';

// The folders on "this computer": each listed path answers its files, or fails.
const disk = {
  folders: new Map<string, ImageFile[] | string>(),
  made: [] as string[],
  listed: [] as string[],
  picked: null as string | null,
  // Holds list_images until released, for the queue tests.
  hold: null as null | { reached: () => void; released: Promise<void> },
};

const file = (dir: string, name: string, bytes = 100, modified = 1000): ImageFile => ({ path: `${dir}/${name}`, name, bytes, modified });

describe('galleries on the database', () => {
  const pages = usePage({
    commands: {
      make_dir: ({ path }) => {
        const made = String(path).replace(/^~/, HOME);
        disk.made.push(made);
        if (made.includes('/refuse')) throw new Error("That folder path isn't complete.");
        return made;
      },
      list_images: async ({ dir }) => {
        disk.listed.push(String(dir));
        if (disk.hold) {
          const { reached, released } = disk.hold;
          disk.hold = null;
          reached();
          await released;
        }
        const files = disk.folders.get(String(dir));
        if (files === undefined || typeof files === 'string') throw new Error(files ?? 'No such file or directory');
        return files;
      },
      pick_folder: () => disk.picked,
    },
  });
  const g = () => import('./galleries');
  const handle = () => pages.page.db.db();

  beforeEach(() => {
    disk.folders.clear();
    disk.made = [];
    disk.listed = [];
    disk.picked = null;
    disk.hold = null;
  });

  async function project(status = 'booked', title = 'Summer Fair', clientName = ''): Promise<void> {
    const db = await handle();
    await insertRow(db, 'clients', { id: 'c1', name: clientName, created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title, slug: 'sf', status, created_at: AT, updated_at: AT });
  }

  async function gallery(id: string, fields: Record<string, unknown> = {}): Promise<void> {
    await insertRow(await handle(), 'galleries', { id, project_id: 'p1', slug: `s-${id}`, title: id, created_at: AT, ...fields });
  }

  async function photo(id: string, galleryId: string, fields: Record<string, unknown> = {}): Promise<void> {
    await insertRow(await handle(), 'gallery_photos', { id, gallery_id: galleryId, file_name: `${id}.jpg`, local_path: `/x/${id}.jpg`, ...fields });
  }

  async function rows(galleryId: string) {
    return (await (await g()).galleryPhotos(galleryId)).map((p) => ({
      name: p.fileName,
      sort: p.sort,
      sig: p.srcSig,
      up: p.uploaded,
      fav: p.favorites,
    }));
  }

  describe('isLocked', () => {
    async function invoiced(totalCents: number, paidCents: number): Promise<void> {
      const db = await handle();
      await insertRow(db, 'invoices', { id: 'i1', project_id: 'p1', number: '1', slug: 'i1', created_at: AT });
      await insertRow(db, 'installments', { id: 'n1', invoice_id: 'i1', label: 'Deposit', amount_cents: paidCents, status: 'paid' });
      if (totalCents > paidCents) {
        await insertRow(db, 'installments', { id: 'n2', invoice_id: 'i1', label: 'Rest', amount_cents: totalCents - paidCents });
      }
    }

    it.each([
      { lock: 'auto', total: 50000, paid: 20000, locked: true, due: 30000 },
      { lock: 'auto', total: 50000, paid: 50000, locked: false, due: 0 },
      { lock: '', total: 50000, paid: 20000, locked: true, due: 30000 },
      { lock: 'open', total: 50000, paid: 20000, locked: false, due: 30000 },
      { lock: 'locked', total: 50000, paid: 50000, locked: true, due: 0 },
      { lock: 'auto', total: 0, paid: 0, locked: false, due: 0 },
    ])('lock "$lock", $paid of $total paid: locked $locked', async ({ lock, total, paid, locked, due }) => {
      await project();
      if (total) await invoiced(total, paid);
      expect(await (await g()).isLocked({ projectId: 'p1', lock })).toEqual({ locked, dueCents: due });
    });
  });

  describe('folders', () => {
    it.each([
      { name: 'the project title', title: 'Summer Fair', folder: `${HOME}/Pictures/VISTREL/Client/Summer Fair`, made: 2 },
      { name: 'the same title once cleaned', title: ' Summer  Fair. ', folder: `${HOME}/Pictures/VISTREL/Client/Summer Fair`, made: 2 },
      { name: 'its own title', title: 'Summer Fair (2)', folder: `${HOME}/Pictures/VISTREL/Client/Summer Fair/Summer Fair (2)`, made: 3 },
      { name: 'a title with a slash', title: 'Day 1/2', folder: `${HOME}/Pictures/VISTREL/Client/Summer Fair/Day 1-2`, made: 3 },
    ])('a new gallery of a booked project named by $name gets its folder', async ({ title, folder, made }) => {
      await project();
      const { createGallery, getGallery } = await g();
      const id = await createGallery('p1', title);
      const created = await getGallery(id);
      expect(created).toMatchObject({ title, status: 'draft', downloads: 'full', message: '', lock: 'auto', sourceFolder: folder });
      expect(created!.id).toMatch(/^[a-km-np-z2-9]{16}$/);
      expect(created!.slug).toMatch(/^[a-km-np-z2-9]{16}$/);
      expect(created!.slug).not.toBe(id);
      expect(disk.made).toHaveLength(made);
    });

    it.each(['inquiry', 'proposal', 'lost', 'archived'])('a new gallery of a project in %s gets no folder yet', async (status) => {
      await project(status);
      const { createGallery, getGallery } = await g();
      expect((await getGallery(await createGallery('p1', 'Summer Fair')))!.sourceFolder).toBe('');
      expect(disk.made).toEqual([]);
    });

    it('keeps the new gallery when its folder cannot be made', async () => {
      await project();
      await pages.page.settings.saveSettings({ galleriesFolder: '/refuse' });
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
      const { createGallery, getGallery } = await g();
      const id = await createGallery('p1', 'Summer Fair');
      expect(await getGallery(id)).toMatchObject({ sourceFolder: '', status: 'draft' });
      expect(warn).toHaveBeenCalled();
    });

    // A returning client's inquiry titled like last year's: its gallery must neither show last
    // year's photos nor send this year's into last year's gallery.
    it('a project titled like another of its client gets a folder of its own; one with a folder keeps it', async () => {
      const db = await handle();
      await pages.page.settings.saveSettings({ timezone: 'America/Phoenix' });
      await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
      const parent = `${HOME}/Pictures/VISTREL/Maya Lin`;
      const job = (id: string, shoot: string | null) =>
        insertRow(db, 'projects', { id, client_id: 'c1', title: 'Family portraits', slug: id, status: 'booked', shoot_start: shoot, created_at: AT, updated_at: AT });
      await job('p2025', '2025-06-01');
      await insertRow(db, 'galleries', { id: 'g2025', project_id: 'p2025', slug: 's2025', title: 'Family portraits', created_at: AT, source_folder: `${parent}/Family portraits` });
      await job('p2026', '2026-06-14');
      // An instant, on the studio's clock the day before in UTC terms.
      await job('pLate', '2026-06-15T02:30:00Z');
      await job('pUndated', null);
      await job('pAgain', null);

      const { createGallery, getGallery, projectFolder } = await g();
      const folderOf = async (projectId: string) => (await getGallery(await createGallery(projectId, 'Family portraits')))!.sourceFolder;
      expect(await folderOf('p2026')).toBe(`${parent}/Family portraits 2026-06-14`);
      expect(await folderOf('pLate')).toBe(`${parent}/Family portraits (2)`);
      expect(await folderOf('pUndated')).toBe(`${parent}/Family portraits (3)`);
      expect(await folderOf('pAgain')).toBe(`${parent}/Family portraits (4)`);
      // Existing folders keep their names, a second gallery of each goes beside its first.
      expect(await folderOf('p2025')).toBe(`${parent}/Family portraits`);
      expect(await projectFolder('p2026')).toBe(`${parent}/Family portraits 2026-06-14`);
      expect((await getGallery('g2025'))!.sourceFolder).toBe(`${parent}/Family portraits`);
    });

    it('on booking makes the folders still missing and notes the project folder with the home as "~"', async () => {
      await project('proposal');
      await gallery('gA', { title: 'Summer Fair' });
      await gallery('gB', { title: 'Extras' });
      await gallery('gC', { title: 'Kept', source_folder: '/media/disk/Kept' });
      const { onProjectBooked, getGallery } = await g();
      await onProjectBooked('p1');
      const root = `${HOME}/Pictures/VISTREL/Client/Summer Fair`;
      expect((await getGallery('gA'))!.sourceFolder).toBe(root);
      expect((await getGallery('gB'))!.sourceFolder).toBe(`${root}/Extras`);
      expect((await getGallery('gC'))!.sourceFolder).toBe('/media/disk/Kept');
      const log = await (await handle()).select('SELECT kind, text FROM activity WHERE project_id = $1', ['p1']);
      expect(log).toEqual([{ kind: 'gallery', text: 'Booked, so the photo folder was made: ~/Pictures/VISTREL/Client/Summer Fair' }]);
    });
  });

  describe('queries and row helpers', () => {
    it('lists galleries newest first with project, client and photo count', async () => {
      await project('booked', 'Summer Fair', 'Maya Lin');
      await gallery('gOld', { created_at: '2026-01-01T00:00:00.000Z' });
      await gallery('gNew', { created_at: '2026-02-01T00:00:00.000Z', lock: '' });
      await gallery('gOrphan', { project_id: 'gone', created_at: '2026-01-15T00:00:00.000Z' });
      await photo('a', 'gNew');
      await photo('b', 'gNew');
      await photo('c', 'gOld');
      const { listGalleries, galleriesFor, galleryBySlug } = await g();
      expect((await listGalleries()).map((r) => [r.id, r.projectTitle, r.clientName, r.photoCount, r.lock])).toEqual([
        ['gNew', 'Summer Fair', 'Maya Lin', 2, 'auto'],
        ['gOrphan', '', '', 0, 'auto'],
        ['gOld', 'Summer Fair', 'Maya Lin', 1, 'auto'],
      ]);
      expect((await galleriesFor('p1')).map((r) => r.id)).toEqual(['gNew', 'gOld']);
      expect((await galleryBySlug('s-gOld'))!.id).toBe('gOld');
      expect(await galleryBySlug('')).toBeNull();
    });

    it('stores fields by patch, the unlock flag included, and lists published galleries pending an unlock', async () => {
      await project();
      await gallery('g1', { status: 'published' });
      await gallery('g2', { status: 'draft' });
      const { updateGallery, getGallery, unlockPendingGalleries, publishedGalleries } = await g();
      await updateGallery('g1', { unlockPending: true, expiresAt: '2026-04-01T00:00:00.000Z', url: 'https://x/g-1/' });
      await updateGallery('g2', { unlockPending: true });
      expect(await getGallery('g1')).toMatchObject({ expiresAt: '2026-04-01T00:00:00.000Z', url: 'https://x/g-1/' });
      expect(await unlockPendingGalleries()).toEqual(['g1']);
      expect((await publishedGalleries()).map((x) => x.id)).toEqual(['g1']);
      await updateGallery('g1', { unlockPending: false });
      expect(await unlockPendingGalleries()).toEqual([]);
    });

    it('counts hearts in one gallery only, never below 0', async () => {
      await project();
      await gallery('g1');
      await gallery('g2');
      await photo('a', 'g1');
      const { favoriteChange, galleryPhotos } = await g();
      // Whether the statement changed the photo's row.
      const addFavorite = async (galleryId: string, photoId: string, delta: 1 | -1) =>
        (await (await handle()).batch([favoriteChange(`s-${galleryId}`, photoId, delta, '')]))[0]!.rowsAffected > 0;
      const favs = async () => (await galleryPhotos('g1'))[0]!.favorites;
      expect(await addFavorite('g1', 'a', -1)).toBe(false);
      expect(await favs()).toBe(0);
      await addFavorite('g1', 'a', 1);
      await addFavorite('g1', 'a', 1);
      await addFavorite('g1', 'a', -1);
      expect(await favs()).toBe(1);
      expect(await addFavorite('g2', 'a', 1)).toBe(false);
      expect(await addFavorite('g1', 'missing', 1)).toBe(false);
      expect(await favs()).toBe(1);
    });

    it('marks uploads per photo and for the whole gallery, and removes a photo', async () => {
      await project();
      await gallery('g1');
      await gallery('g2');
      await photo('a', 'g1');
      await photo('b', 'g1');
      await photo('c', 'g2', { uploaded: 1 });
      const { markUploaded, setUploaded, removePhoto, galleryPhotos } = await g();
      await markUploaded('a', 1600, 1067);
      expect((await galleryPhotos('g1')).map((p) => [p.id, p.uploaded, p.width, p.height])).toEqual([
        ['a', true, 1600, 1067],
        ['b', false, null, null],
      ]);
      await setUploaded('g1', false);
      expect((await galleryPhotos('g1')).map((p) => p.uploaded)).toEqual([false, false]);
      expect((await galleryPhotos('g2'))[0]!.uploaded).toBe(true);
      await removePhoto('a');
      await removePhoto('missing');
      expect((await galleryPhotos('g1')).map((p) => p.id)).toEqual(['b']);
    });

    it.each([
      { name: 'web copies to full, live', status: 'published', variant: 'clean:m1:p1600t1200', from: 'web', to: 'full', marked: true },
      { name: 'web copies to full, a draft cut off halfway', status: 'draft', variant: 'clean:m1:p1600t1200', from: 'web', to: 'full', marked: true },
      { name: 'web copies to full, closed', status: 'closed', variant: '', from: 'none', to: 'full', marked: true },
      { name: 'full copies to web', status: 'published', variant: 'clean:m1:p1600t1200f', from: 'full', to: 'web', marked: false },
      { name: 'full copies, saved as full again', status: 'published', variant: 'clean:m1:p1600t1200f', from: 'full', to: 'full', marked: false },
      // A proof never has full-size files; its unlock sends every photo again anyway.
      { name: 'proofs to full', status: 'published', variant: 'proof:m1:abc', from: 'web', to: 'full', marked: false },
    ])('a change of downloads marks the photos missing their full-size files: $name', async ({ status, variant, from, to, marked }) => {
      await project();
      await gallery('g1', { status, variant, downloads: from });
      await photo('a', 'g1', { uploaded: 1 });
      await photo('b', 'g1', { uploaded: 1 });
      const { updateGallery, galleryPhotos } = await g();
      await updateGallery('g1', { downloads: to });
      expect((await galleryPhotos('g1')).map((p) => p.uploaded)).toEqual([!marked, !marked]);
      // Only a change of downloads does it.
      await photo('c', 'g1', { uploaded: 1 });
      await updateGallery('g1', { title: 'New title' });
      expect((await galleryPhotos('g1')).find((p) => p.id === 'c')!.uploaded).toBe(true);
    });

    it('marks a batch online with each photo its own size, leaving the rest', async () => {
      await project();
      await gallery('g1');
      for (const id of ['a', 'b', 'c']) await photo(id, 'g1');
      const { markAllUploaded, galleryPhotos } = await g();
      await markAllUploaded([]);
      await markAllUploaded([
        { id: 'a', width: 1600, height: 1067 },
        { id: 'c', width: 1067, height: 1600 },
        { id: 'missing', width: 1, height: 1 },
      ]);
      expect((await galleryPhotos('g1')).map((p) => [p.id, p.uploaded, p.width, p.height])).toEqual([
        ['a', true, 1600, 1067],
        ['b', false, null, null],
        ['c', true, 1067, 1600],
      ]);
    });
  });

  describe('syncFolder', () => {
    const DIR = '/photos/fair';

    async function synced(fields: Record<string, unknown> = {}): Promise<void> {
      await project();
      await gallery('g1', { source_folder: DIR, ...fields });
    }

    it('adds new files in listing order after the last place, with their signatures', async () => {
      await synced();
      await photo('old', 'g1', { sort: 7, local_path: '/elsewhere/old.jpg' });
      disk.folders.set(DIR, [file(DIR, 'a.jpg', 10, 5), file(DIR, 'B.JPG', 20, 6)]);
      const { syncFolder, galleryPhotos } = await g();
      expect(await syncFolder('g1')).toEqual({ added: 2, removed: 0, updated: 0 });
      const photos = await galleryPhotos('g1');
      expect(photos.map((p) => [p.fileName, p.localPath, p.sort, p.srcSig, p.uploaded, p.favorites])).toEqual([
        ['old.jpg', '/elsewhere/old.jpg', 7, '', false, 0],
        ['a.jpg', `${DIR}/a.jpg`, 8, '10:5', false, 0],
        ['B.JPG', `${DIR}/B.JPG`, 9, '20:6', false, 0],
      ]);
      expect(photos[1]!.id).toMatch(/^[a-km-np-z2-9]{12}$/);
      // A second look finds nothing new.
      expect(await syncFolder('g1')).toEqual({ added: 0, removed: 0, updated: 0 });
    });

    it('counts only uploaded photos exported again; removes only files gone from this folder', async () => {
      await synced();
      const rowsIn = [
        // Re-exported after upload: goes up again.
        { id: 'edited', local_path: `${DIR}/edited.jpg`, src_sig: '10:1', uploaded: 1, sort: 1, favorites: 2 },
        // Changed before its upload: only the signature moves.
        { id: 'pending', local_path: `${DIR}/pending.jpg`, src_sig: '10:1', uploaded: 0, sort: 2 },
        // First look at an uploaded photo: records the signature.
        { id: 'unseen', local_path: `${DIR}/unseen.jpg`, src_sig: '', uploaded: 1, sort: 3 },
        { id: 'same', local_path: `${DIR}/same.jpg`, src_sig: '10:1', uploaded: 1, sort: 4 },
        { id: 'gone', local_path: `${DIR}/gone.jpg`, src_sig: '10:1', uploaded: 1, sort: 5, favorites: 3 },
        // Photos of the former folder, of a sub-folder and of a folder that merely starts alike stay.
        { id: 'former', local_path: '/photos/old/former.jpg', sort: 6 },
        { id: 'sub', local_path: `${DIR}/picks/sub.jpg`, sort: 7 },
        { id: 'alike', local_path: `${DIR} 2/alike.jpg`, sort: 8 },
      ];
      for (const r of rowsIn) await photo(r.id, 'g1', { ...r, file_name: r.local_path.split('/').pop() });
      await photo('other', 'g2', { local_path: `${DIR}/gone.jpg` });
      disk.folders.set(DIR, [
        file(DIR, 'edited.jpg', 12, 2),
        file(DIR, 'pending.jpg', 12, 2),
        file(DIR, 'same.jpg', 10, 1),
        file(DIR, 'unseen.jpg', 12, 2),
      ]);
      const { syncFolder } = await g();
      expect(await syncFolder('g1')).toEqual({ added: 0, removed: 1, updated: 1 });
      expect(await rows('g1')).toEqual([
        { name: 'edited.jpg', sort: 1, sig: '12:2', up: false, fav: 2 },
        { name: 'pending.jpg', sort: 2, sig: '12:2', up: false, fav: 0 },
        { name: 'unseen.jpg', sort: 3, sig: '12:2', up: true, fav: 0 },
        { name: 'same.jpg', sort: 4, sig: '10:1', up: true, fav: 0 },
        { name: 'former.jpg', sort: 6, sig: '', up: false, fav: 0 },
        { name: 'sub.jpg', sort: 7, sig: '', up: false, fav: 0 },
        { name: 'alike.jpg', sort: 8, sig: '', up: false, fav: 0 },
      ]);
      expect(await rows('g2')).toHaveLength(1);
    });

    it.each([
      { name: 'a folder that lists empty (a drive not mounted)', listing: [] as ImageFile[] },
      { name: 'a folder that cannot be read', listing: 'No such file or directory' },
    ])('changes nothing for $name', async ({ listing }) => {
      await synced();
      await photo('a', 'g1', { local_path: `${DIR}/a.jpg`, src_sig: '1:1', uploaded: 1, favorites: 4, sort: 1 });
      disk.folders.set(DIR, listing);
      const before = await rows('g1');
      const { syncFolder } = await g();
      expect(await syncFolder('g1')).toEqual({ added: 0, removed: 0, updated: 0 });
      expect(await rows('g1')).toEqual(before);
    });

    it.each([
      { name: 'with copies online', variant: 'clean:m1:p1600t1200f', kept: ['gone', 'picked'] },
      // Nothing of the gallery is online (new, or closed): nothing to remove later.
      { name: 'with nothing online', variant: '', kept: [] },
    ])('keeps the photos taken out, by a folder check or Remove, for the removal of their files: $name', async ({ variant, kept }) => {
      await synced({ variant });
      await photo('gone', 'g1', { local_path: `${DIR}/gone.jpg`, uploaded: 1 });
      await photo('stays', 'g1', { local_path: `${DIR}/stays.jpg`, uploaded: 1 });
      await photo('picked', 'g1', { local_path: '/elsewhere/picked.jpg', uploaded: 1 });
      disk.folders.set(DIR, [file(DIR, 'stays.jpg')]);
      const { syncFolder, removePhoto, removedPhotos, forgetRemovedPhotos, galleryPhotos } = await g();
      expect((await syncFolder('g1')).removed).toBe(1);
      await removePhoto('picked');
      expect((await galleryPhotos('g1')).map((p) => p.id)).toEqual(['stays']);
      expect((await removedPhotos('g1')).sort()).toEqual(kept);
      // Their files gone, the ids go; one taken out meanwhile stays.
      await forgetRemovedPhotos('g1', ['gone']);
      expect(await removedPhotos('g1')).toEqual(kept.filter((id) => id !== 'gone'));
    });

    it('reads a folder given with a trailing slash as the folder', async () => {
      await synced({ source_folder: `${DIR}/` });
      await photo('gone', 'g1', { local_path: `${DIR}/gone.jpg` });
      disk.folders.set(DIR, [file(DIR, 'a.jpg')]);
      const { syncFolder } = await g();
      expect(await syncFolder('g1')).toEqual({ added: 1, removed: 1, updated: 0 });
    });

    it.each([
      { name: 'a gallery that is gone', status: 'booked', id: 'missing', listed: [] as string[] },
      { name: 'a project not yet booked', status: 'proposal', id: 'g1', listed: [] as string[] },
      { name: 'a booked project: the folder is made first', status: 'booked', id: 'g1', listed: [`${HOME}/Pictures/VISTREL/Client/Summer Fair/g1`] },
    ])('without a folder, for $name', async ({ status, id, listed }) => {
      await project(status);
      await gallery('g1');
      for (const dir of listed) disk.folders.set(dir, [file(dir, 'a.jpg')]);
      const { syncFolder } = await g();
      expect(await syncFolder(id)).toEqual({ added: listed.length, removed: 0, updated: 0 });
      expect(disk.listed).toEqual(listed);
    });

    it('adds a chosen folder, keeping the photos of the former one', async () => {
      await synced();
      await photo('former', 'g1', { local_path: `${DIR}/former.jpg`, sort: 1 });
      const { addFolder, getGallery } = await g();
      expect(await addFolder('g1')).toBe(0);
      expect((await getGallery('g1'))!.sourceFolder).toBe(DIR);

      disk.picked = '/photos/more//';
      disk.folders.set('/photos/more', [file('/photos/more', 'x.jpg'), file('/photos/more', 'y.jpg')]);
      expect(await addFolder('g1')).toBe(2);
      expect((await getGallery('g1'))!.sourceFolder).toBe('/photos/more');
      expect((await rows('g1')).map((r) => r.name)).toEqual(['former.jpg', 'x.jpg', 'y.jpg']);
    });

    it("takes over a gallery from a computer that is gone: its photos found again by name, those not here out", async () => {
      // Made on the laptop: here its folder and the photos' paths are unknown.
      await synced({ source_folder: '', home: 'laptop' });
      await photo('kept', 'g1', { file_name: 'IMG_1.jpg', local_path: '', uploaded: 1, favorites: 2, sort: 1 });
      await photo('lost', 'g1', { file_name: 'IMG_2.jpg', local_path: '', uploaded: 1, sort: 2 });
      const { GALLERY_HOOKS } = await import('./hooks');
      const { takeOverGallery, getGallery, galleryPhotos, NO_PHOTOS_THERE_TEXT } = await g();
      GALLERY_HOOKS.thisComputer = async () => 'desktop';
      try {
        expect(await takeOverGallery('g1')).toBeNull();
        disk.picked = '/empty';
        disk.folders.set('/empty', []);
        await expect(takeOverGallery('g1')).rejects.toThrow(NO_PHOTOS_THERE_TEXT);
        expect(await getGallery('g1')).toMatchObject({ home: 'laptop', sourceFolder: '' });

        disk.picked = '/copy';
        disk.folders.set('/copy', [file('/copy', 'IMG_3.jpg', 30, 3), file('/copy', 'IMG_1.jpg', 10, 1)]);
        expect(await takeOverGallery('g1')).toEqual({ added: 1, removed: 1, updated: 0 });
        expect(await getGallery('g1')).toMatchObject({ home: 'desktop', sourceFolder: '/copy' });
        expect((await galleryPhotos('g1')).map((p) => [p.id, p.localPath, p.srcSig, p.uploaded, p.favorites, p.sort])).toEqual([
          ['kept', '/copy/IMG_1.jpg', '10:1', true, 2, 1],
          [expect.any(String), '/copy/IMG_3.jpg', '30:3', false, 0, 3],
        ]);
      } finally {
        delete GALLERY_HOOKS.thisComputer;
      }
    });
  });

  describe('movePhoto', () => {
    async function four(): Promise<void> {
      await project();
      await gallery('g1');
      await gallery('g2');
      // Places as sync and older versions leave them: equal sorts fall back to the name.
      await photo('a', 'g1', { sort: 3 });
      await photo('b', 'g1', { sort: 3 });
      await photo('c', 'g1', { sort: 9 });
      await photo('d', 'g1', { sort: 0 });
      await photo('z', 'g2', { sort: 1 });
    }

    it.each([
      { name: 'the first up', id: 'd', delta: -1, order: 'dabc', sorts: [0, 3, 3, 9] },
      { name: 'the last down', id: 'c', delta: 1, order: 'dabc', sorts: [0, 3, 3, 9] },
      { name: 'past the end by more than one', id: 'b', delta: 3, order: 'dabc', sorts: [0, 3, 3, 9] },
      { name: 'a photo of another gallery', id: 'z', delta: 1, order: 'dabc', sorts: [0, 3, 3, 9] },
      { name: 'a missing photo', id: 'gone', delta: -1, order: 'dabc', sorts: [0, 3, 3, 9] },
      { name: 'no move', id: 'a', delta: 0, order: 'dabc', sorts: [0, 3, 3, 9] },
      { name: 'the first down', id: 'd', delta: 1, order: 'adbc', sorts: [1, 2, 3, 4] },
      { name: 'the last up', id: 'c', delta: -1, order: 'dacb', sorts: [1, 2, 3, 4] },
      { name: 'one of two equal places up', id: 'b', delta: -1, order: 'dbac', sorts: [1, 2, 3, 4] },
    ])('moving $name', async ({ id, delta, order, sorts }) => {
      await four();
      const { movePhoto, galleryPhotos } = await g();
      await movePhoto('g1', id, delta);
      const photos = await galleryPhotos('g1');
      expect(photos.map((p) => p.id).join('')).toBe(order);
      expect(photos.map((p) => p.sort)).toEqual(sorts);
      expect((await galleryPhotos('g2'))[0]!.sort).toBe(1);
    });

    it('is one statement', async () => {
      await four();
      const db = await handle();
      const execute = vi.spyOn(db, 'execute');
      const { movePhoto } = await g();
      await movePhoto('g1', 'a', 1);
      expect(execute).toHaveBeenCalledTimes(1);
    });
  });

  describe('the gallery queue', () => {
    function held() {
      let release!: () => void;
      const released = new Promise<void>((r) => (release = r));
      let reached!: () => void;
      const arrived = new Promise<void>((r) => (reached = r));
      disk.hold = { reached, released };
      return { arrived, release };
    }

    it('runs a second step on a gallery after the first ends, and other galleries meanwhile', async () => {
      await project();
      await gallery('g1', { source_folder: '/p' });
      disk.folders.set('/p', [file('/p', 'a.jpg')]);
      const { syncFolder, inGalleryQueue, movePhoto } = await g();
      const { arrived, release } = held();
      const order: string[] = [];
      const first = syncFolder('g1').then((c) => order.push(`sync +${c.added}`));
      await arrived;
      const second = inGalleryQueue('g1', async () => order.push(`second sees ${(await rows('g1')).length}`));
      const third = movePhoto('g1', 'none', 1).then(() => order.push('move'));
      await inGalleryQueue('g2', async () => order.push('other gallery'));
      expect(order).toEqual(['other gallery']);
      release();
      await Promise.all([first, second, third]);
      expect(order).toEqual(['other gallery', 'sync +1', 'second sees 1', 'move']);
    });

    it('goes on after a failed step, which its caller sees', async () => {
      const { inGalleryQueue } = await g();
      const failed = inGalleryQueue('g1', async () => {
        throw new Error('upload failed');
      });
      const next = inGalleryQueue('g1', async () => 'ran');
      await expect(failed).rejects.toThrow('upload failed');
      expect(await next).toBe('ran');
    });
  });
});
