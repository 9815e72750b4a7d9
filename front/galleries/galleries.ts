// Galleries and the folders on this computer that hold a project's photos and papers.

import type { ImageFile } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { logActivity } from '../core/data/activity';
import { type Statement, db, now, uid } from '../core/data/db';
import { loadSettings, type Settings } from '../core/settings/settings';
import { dateInZone, knownZone, storedTime } from '../core/lib/zones';
import { PROJECT_NOT_FOUND_TEXT, type Project, getClient, getProject, patch } from '../work/clients';
import { projectPayments } from '../work/shared/money';
import * as sql from './galleriesDb';
import { GALLERY_HOOKS } from './hooks';
import { chooseFolder } from './reveal';
import { defaultWatermarkText, watermarkSpec } from './watermark';

// Where every project's folder goes: the chosen folder, else ~/Pictures/VISTREL.
export function galleriesRoot(settings: Pick<Settings, 'galleriesFolder'>): string {
  return (String(settings.galleriesFolder ?? '').trim() || '~/Pictures/VISTREL').replace(/\/+$/, '');
}

// A client's name or a title as one folder name that every desktop file system takes: no path
// separators or reserved characters, no control characters, no leading or trailing dots or blanks
// (so never "." or ".."), at most 80 characters.
export function cleanFolderName(text: string): string {
  const cut = (s: string) => s.replace(/^[\s.]+|[\s.]+$/g, '');
  const name = cut(
    String(text ?? '')
      .replace(/[/\\:*?"<>|\u0000-\u0008\u000e-\u001f\u007f]+/g, '-')
      .replace(/\s+/g, ' '),
  );
  // Cut by characters, not UTF-16 units, and trimmed again so the cut leaves no blank at the end.
  return cut(Array.from(name).slice(0, 80).join('')) || 'Untitled';
}

// Makes the project's folder (root / client / project) and answers its path, with "~" expanded.
export async function projectFolder(projectId: string): Promise<string> {
  const project = await getProject(projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  const client = project.clientId ? await getClient(project.clientId) : null;
  const settings = await loadSettings();
  const parent = await invoke('make_dir', { path: `${galleriesRoot(settings)}/${cleanFolderName(client?.name || 'Client')}` });
  const name = projectFolderName(project, parent, await sql.selectGalleryFolders(await db()), knownZone(settings.timezone));
  return invoke('make_dir', { path: `${parent}/${name}` });
}

// Each project has a folder of its own, named by its title. A returning client's project titled
// like an earlier one ("Family portraits") would share that one's photos both ways: where another
// project's gallery already keeps photos in the folder of the title, the shoot day goes after it,
// or, without one or where that is taken too, " (2)", " (3)"… A folder of that form the project's
// galleries already use keeps its name. `folders` are the galleries' folders, oldest first.
function projectFolderName(project: Project, parent: string, folders: readonly { project_id: string; source_folder: string }[], zone: string): string {
  const base = cleanFolderName(project.title);
  // Cut so the suffix always fits within a name's 80 characters.
  const suffixed = (suffix: string) => `${cleanFolderName(Array.from(base).slice(0, 80 - suffix.length).join(''))}${suffix}`;
  const shoot = storedTime(project.shootStart, zone);
  const dated = shoot ? suffixed(` ${'day' in shoot ? shoot.day : dateInZone(shoot.at, zone)}`) : null;
  const numbered = (n: number) => suffixed(` (${n})`);
  const isProjectName = (name: string) => {
    const n = / \((\d+)\)$/.exec(name)?.[1];
    return name === base || name === dated || (n !== undefined && numbered(Number(n)) === name);
  };

  const own = new Set<string>();
  const others = new Set<string>();
  for (const f of folders) {
    const folder = f.source_folder.replace(/\/+$/, '');
    if (!folder.startsWith(`${parent}/`)) continue;
    const name = folder.slice(parent.length + 1).split('/')[0]!;
    (f.project_id === project.id ? own : others).add(name);
  }
  const kept = [...own].find(isProjectName);
  if (kept) return kept;
  for (const name of dated ? [base, dated] : [base]) if (!others.has(name)) return name;
  for (let n = 2; ; n++) if (!others.has(numbered(n))) return numbered(n);
}

// ---- records ----

export interface Gallery {
  id: string;
  projectId: string;
  slug: string;
  title: string;
  // draft, published or closed.
  status: string;
  // full, web or none.
  downloads: string;
  message: string;
  expiresAt: string | null;
  url: string;
  sourceFolder: string;
  createdAt: string;
  publishedAt: string | null;
  // auto, open or locked.
  lock: string;
  // "kind:time36:sig", or '' before the first upload.
  variant: string;
  // JSON of the Download-all zip, or ''.
  zip: string;
  // The sync device id of the computer whose folder holds the photos; '' when made before sync
  // first ran there.
  home: string;
  // In the names of the full-size files and the zip (fullSizeName, zipName); '' before the first
  // clean upload.
  fileKey: string;
}

export interface GalleryPhoto {
  id: string;
  galleryId: string;
  fileName: string;
  localPath: string;
  width: number | null;
  height: number | null;
  uploaded: boolean;
  favorites: number;
  sort: number;
  // Bytes ":" modification time in ms, as last seen in the folder.
  srcSig: string;
}

export type GalleryListRow = Gallery & { projectTitle: string; clientName: string; photoCount: number };

interface ZipInfo {
  sig: string;
  bytes: number;
  // Upload time in ms, base 36: the download link's cache version.
  v: string;
}

export interface LockState {
  locked: boolean;
  dueCents: number;
}

export interface SyncCounts {
  added: number;
  removed: number;
  updated: number;
}

export const LARGE_PX = 1600;
export const THUMB_PX = 1200;
export const CLEAN_SIG = `p${LARGE_PX}t${THUMB_PX}`;
// Clean copies with each photo's full-size file beside them.
export const FULL_SIG = `${CLEAN_SIG}f`;

export { defaultWatermarkText, watermarkSpec };

function rowToGallery(row: sql.GalleryRow): Gallery {
  return {
    id: row.id,
    projectId: row.project_id ?? '',
    slug: row.slug ?? '',
    title: row.title ?? '',
    status: row.status || 'draft',
    downloads: row.downloads || 'web',
    message: row.message ?? '',
    expiresAt: row.expires_at || null,
    url: row.url ?? '',
    sourceFolder: row.source_folder ?? '',
    createdAt: row.created_at ?? '',
    publishedAt: row.published_at || null,
    lock: row.lock || 'auto',
    variant: row.variant ?? '',
    zip: row.zip ?? '',
    home: row.home ?? '',
    fileKey: row.file_key ?? '',
  };
}

function rowToGalleryPhoto(row: sql.GalleryPhotoRow): GalleryPhoto {
  return {
    id: row.id,
    galleryId: row.gallery_id,
    fileName: row.file_name ?? '',
    localPath: row.local_path ?? '',
    width: row.width ?? null,
    height: row.height ?? null,
    uploaded: !!row.uploaded,
    favorites: Number(row.favorites ?? 0),
    sort: Number(row.sort ?? 0),
    srcSig: row.src_sig ?? '',
  };
}

// ---- the computer that holds the photos ----

export const ANOTHER_COMPUTER = 'another computer';

// This database's sync device id; null before sync first ran here (or when it can't be read).
export async function thisComputer(): Promise<string | null> {
  try {
    return (await GALLERY_HOOKS.thisComputer?.()) ?? null;
  } catch {
    return null;
  }
}

// Whether this computer's folder holds the gallery's photos: it is the gallery's home, or the
// gallery names none and every photo has its file's path here (the path stays on the computer
// that found the file, so a photo that came from another one has none).
export function photosHere(
  gallery: Pick<Gallery, 'home'>,
  photos: readonly Pick<GalleryPhoto, 'localPath'>[],
  me: string | null,
): boolean {
  return gallery.home ? gallery.home === me : photos.every((p) => p.localPath !== '');
}

export async function photosAreHere(gallery: Pick<Gallery, 'id' | 'home'>): Promise<boolean> {
  return photosHere(gallery, await galleryPhotos(gallery.id), await thisComputer());
}

// The computer that holds the photos, by the name the Sync page lists it under.
export async function homeName(gallery: Pick<Gallery, 'home'>): Promise<string> {
  if (!gallery.home) return ANOTHER_COMPUTER;
  try {
    return (await GALLERY_HOOKS.computerName?.(gallery.home)) || ANOTHER_COMPUTER;
  } catch {
    return ANOTHER_COMPUTER;
  }
}

export const photosElsewhereText = (name: string) => `The photos are on ${name}, so the gallery goes up from there.`;

// A computer that hasn't synced for a week may be gone: its galleries can be taken over.
const UNSEEN_MS = 7 * 86_400_000;

export interface HomeComputer {
  name: string;
  // Its last pass (ISO); '' when the folder lists it no longer.
  seen: string;
  // It may be gone for good (unseen for a week, or no longer syncing): this computer may take
  // the gallery over.
  lost: boolean;
}

// The computer holding the photos of a gallery that isn't here, and whether it still syncs. When
// the folder can't tell, it is taken to be there.
export async function homeComputer(gallery: Pick<Gallery, 'home'>): Promise<HomeComputer> {
  let found: Awaited<ReturnType<NonNullable<typeof GALLERY_HOOKS.computerSeen>>>;
  try {
    found = gallery.home ? await GALLERY_HOOKS.computerSeen?.(gallery.home) : undefined;
  } catch {
    found = undefined;
  }
  // A home that went on as this computer (a restore here) is taken over like a lost one.
  if (found && !found.me) {
    return { name: found.name || ANOTHER_COMPUTER, seen: found.seen, lost: Date.now() - Date.parse(found.seen) > UNSEEN_MS };
  }
  return { name: await homeName(gallery), seen: '', lost: found !== undefined };
}

// ---- the per-gallery queue ----

const queues = new Map<string, Promise<unknown>>();

// Runs `fn` once every step queued before it on the same gallery has finished, failed or not, so
// a payment's unlock or the closing job never interleaves with a publish. A queued step calls the
// others' unqueued forms (syncFolderNow, …): waiting on its own queue would never end.
export function inGalleryQueue<T>(galleryId: string, fn: () => Promise<T>): Promise<T> {
  const before = queues.get(galleryId) ?? Promise.resolve();
  const run = before.then(fn, fn);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  queues.set(galleryId, tail);
  void tail.then(() => {
    if (queues.get(galleryId) === tail) queues.delete(galleryId);
  });
  return run;
}

// ---- ids that may name remote files ----

export const SAFE_ID = { project: 20, gallery: 16, photo: 12, fileKey: 16 } as const;

// Only an id as uid makes it, of its kind's exact length, enters a path on the clients site: a
// slug brought in by sync or a restore could otherwise name a folder the app never made.
export function isSafeId(kind: keyof typeof SAFE_ID, text: unknown): boolean {
  return typeof text === 'string' && text.length === SAFE_ID[kind] && /^[a-km-np-z2-9]+$/.test(text);
}

// The full-size files and the zip carry the gallery's file key in their names, so the photo ids
// every page shows don't lead to them: only a page that offers them names them. Without a key,
// the plain names a gallery sent before keys has online.
export const fullSizeName = (photoId: string, key: string): string => (key ? `f-${photoId}-${key}.jpg` : `f-${photoId}.jpg`);
export const zipName = (key: string): string => (key ? `photos-${key}.zip` : 'photos.zip');

export const UNSAFE_ADDRESS_TEXT =
  "This gallery's address on your site isn't one VISTREL made, so nothing was changed there.";

// ---- lock, hash and variant ----

export async function isLocked(gallery: Pick<Gallery, 'projectId' | 'lock'>): Promise<LockState> {
  const { due } = await projectPayments(gallery.projectId);
  const lock = gallery.lock || 'auto';
  return { locked: lock === 'locked' || (lock === 'auto' && due > 0), dueCents: due };
}

// 31-multiplier hash of the compact JSON text, as an unsigned 32-bit number in base 36. Key order
// is the object's own, so the same design always gives the same text.
export function shortHash(value: unknown): string {
  const text = JSON.stringify(value) ?? '';
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(31, h) + text.charCodeAt(i)) | 0;
  return (h >>> 0).toString(36);
}

const variantPart = (variant: string, n: number): string => String(variant ?? '').split(':')[n] ?? '';

// "proof" or "clean"; '' for a gallery not yet uploaded.
export const variantKind = (variant: string): string => variantPart(variant, 0);
export const variantTime = (variant: string): string => variantPart(variant, 1);
export const variantSig = (variant: string): string => variantPart(variant, 2);

// The clean copies' signature names the full-size files, so a gallery whose downloads became full
// finds every photo online without its "f-" file and sends it up again, however the setting
// changed (this screen, another computer's sync, a run cut off halfway).
export function cleanSig(downloads: string): string {
  return downloads === 'full' ? FULL_SIG : CLEAN_SIG;
}

// Whether each photo online has its full-size file there too.
export const hasFullSize = (variant: string): boolean => variantKind(variant) === 'clean' && variantSig(variant) === FULL_SIG;

// Full downloads over copies without full-size files: what is marked online lacks the file the
// page would link. A proof has none by design, and its unlock sends every photo again anyway.
const lacksFullSize = (gallery: Pick<Gallery, 'downloads' | 'variant'>): boolean =>
  gallery.downloads === 'full' && variantKind(gallery.variant) !== 'proof' && !hasFullSize(gallery.variant);

// Changes with the watermark design, so a new design sends every proof up again.
export function proofSig(settings: Parameters<typeof watermarkSpec>[0]): string {
  return shortHash({ mark: watermarkSpec(settings), t: THUMB_PX });
}

export function zipInfo(gallery: Pick<Gallery, 'zip'>): ZipInfo | null {
  if (!gallery.zip) return null;
  try {
    const z: unknown = JSON.parse(gallery.zip);
    if (!z || typeof z !== 'object' || typeof (z as ZipInfo).sig !== 'string') return null;
    const { sig, bytes, v } = z as ZipInfo;
    return { sig, bytes: Number(bytes) || 0, v: String(v ?? '') };
  } catch {
    return null;
  }
}

// ---- queries ----

export async function getGallery(id: string): Promise<Gallery | null> {
  const row = await sql.selectGallery(await db(), id);
  return row ? rowToGallery(row) : null;
}

export async function galleryBySlug(slug: string): Promise<Gallery | null> {
  const row = slug ? await sql.selectGalleryBySlug(await db(), slug) : null;
  return row ? rowToGallery(row) : null;
}

// Newest first.
export async function galleriesFor(projectId: string): Promise<Gallery[]> {
  return (await sql.selectProjectGalleries(await db(), projectId)).map(rowToGallery);
}

export async function galleryPhotos(galleryId: string): Promise<GalleryPhoto[]> {
  return (await sql.selectPhotos(await db(), galleryId)).map(rowToGalleryPhoto);
}

export async function listGalleries(): Promise<GalleryListRow[]> {
  return (await sql.selectGalleryList(await db())).map((row) => ({
    ...rowToGallery(row),
    projectTitle: row.project_title ?? '',
    clientName: row.client_name ?? '',
    photoCount: Number(row.photo_count ?? 0),
  }));
}

export async function publishedGalleries(): Promise<Gallery[]> {
  return (await sql.selectPublishedGalleries(await db())).map(rowToGallery);
}

// Published galleries whose automatic unlock was under way when the app stopped.
export async function unlockPendingGalleries(): Promise<string[]> {
  return sql.selectUnlockPendingIds(await db());
}

// ---- row helpers ----

// A change of downloads marks every photo whose full-size file is now missing, whatever the
// gallery's state, so the screen counts them and the next upload sends them.
export async function updateGallery(
  id: string,
  fields: Partial<Omit<Gallery, 'id'>> & { unlockPending?: boolean },
): Promise<void> {
  await patch('galleries', id, fields, false);
  if (fields.downloads === undefined) return;
  const gallery = await getGallery(id);
  if (gallery && lacksFullSize(gallery)) await setUploaded(id, false);
}

export async function setUploaded(galleryId: string, value: boolean): Promise<void> {
  await sql.updateAllUploaded(await db(), galleryId, value);
}

export async function markUploaded(photoId: string, width: number | null, height: number | null): Promise<void> {
  await sql.updatePhotoUploaded(await db(), photoId, width, height);
}

// A batch's photos, each with the size of its large copy, in one call.
export async function markAllUploaded(photos: readonly { id: string; width: number | null; height: number | null }[]): Promise<void> {
  await sql.updatePhotosUploaded(await db(), photos);
}

// The statement that adds one heart (1) or takes one back (-1), never below 0; it changes a row
// only when the photo is the gallery's. `visitor` is the page's id of the browser ('' for none).
export function favoriteChange(slug: string, photoId: string, delta: 1 | -1, visitor: string): Statement {
  return sql.favoritesChange(slug, photoId, delta > 0 ? 1 : -1, visitor);
}

// ---- galleries and their folders ----

export const GALLERY_NOT_FOUND_TEXT = 'Gallery not found.';

// The gallery, or the error the screens show for one that is gone.
export async function mustGetGallery(id: string): Promise<Gallery> {
  const gallery = await getGallery(id);
  if (!gallery) throw new Error(GALLERY_NOT_FOUND_TEXT);
  return gallery;
}

// A photo's file name without its last extension ("IMG_1.CR3.jpg" → "IMG_1.CR3"); a leading dot
// is part of the name. The zip's entries, the page's download names and the copied favourites.
export function bareName(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

function isBookedStatus(status: string): boolean {
  return !['inquiry', 'proposal', 'lost', 'archived'].includes(status);
}

// The project's folder itself when the gallery carries the project's title, else a sub-folder
// named after the gallery; stored as the gallery's source folder.
async function makeGalleryFolderNow(galleryId: string): Promise<string> {
  const gallery = await mustGetGallery(galleryId);
  const project = await getProject(gallery.projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  let path = await projectFolder(project.id);
  const name = cleanFolderName(gallery.title);
  if (name !== cleanFolderName(project.title)) path = await invoke('make_dir', { path: `${path}/${name}` });
  await updateGallery(galleryId, { sourceFolder: path });
  return path;
}

function makeGalleryFolder(galleryId: string): Promise<string> {
  return inGalleryQueue(galleryId, () => makeGalleryFolderNow(galleryId));
}

// The screens' name for the same step.
export const makeFolderNow = makeGalleryFolder;

// A home folder reads as "~" in the project's history.
export function homeShortened(path: string): string {
  return path.replace(/^\/(?:home|Users)\/[^/]+(?=\/|$)/, '~');
}

export async function onProjectBooked(projectId: string): Promise<void> {
  const path = await projectFolder(projectId);
  for (const gallery of await galleriesFor(projectId)) {
    if (!gallery.sourceFolder) await makeGalleryFolder(gallery.id);
  }
  await logActivity(projectId, 'gallery', `Booked, so the photo folder was made: ${homeShortened(path)}`);
}

// Its photos go in a folder on this computer, which becomes the gallery's home.
export async function createGallery(projectId: string, title: string): Promise<string> {
  const id = uid(16);
  await sql.insertGallery(await db(), {
    id,
    project_id: projectId,
    slug: uid(16),
    title,
    status: 'draft',
    downloads: 'full',
    message: '',
    created_at: now(),
    home: (await thisComputer()) ?? '',
  });
  const project = await getProject(projectId);
  if (project && isBookedStatus(project.status)) {
    try {
      await makeGalleryFolder(id);
    } catch (e) {
      console.warn('Making the folder of the new gallery failed:', e);
    }
  }
  return id;
}

// ---- folder sync ----

const NOTHING: SyncCounts = { added: 0, removed: 0, updated: 0 };

// Brings the gallery's photo rows in line with the files in its folder. A folder that cannot be
// read, or that lists no photo at all (a drive not mounted), changes nothing: the photos and their
// hearts stay. Photos from other folders, sub-folders included, are never removed here. A gallery
// whose photos are on another computer is left alone: no folder is made for it here.
export async function syncFolderNow(galleryId: string): Promise<SyncCounts> {
  let gallery = await getGallery(galleryId);
  if (!gallery) return { ...NOTHING };
  const me = await thisComputer();
  const photos = await galleryPhotos(galleryId);
  if (!photosHere(gallery, photos, me)) return { ...NOTHING };
  if (!gallery.sourceFolder) {
    const project = await getProject(gallery.projectId);
    if (!project || !isBookedStatus(project.status)) return { ...NOTHING };
    await makeGalleryFolderNow(galleryId).catch(() => undefined);
    gallery = await getGallery(galleryId);
    if (!gallery?.sourceFolder) return { ...NOTHING };
  }
  const folder = gallery.sourceFolder.replace(/\/+$/, '');
  let files: ImageFile[];
  try {
    files = await invoke('list_images', { dir: folder });
  } catch {
    return { ...NOTHING };
  }
  const listed = new Map(files.map((f) => [f.path, f]));
  const known = new Map(photos.filter((p) => p.localPath).map((p) => [p.localPath, p]));

  // Photos without a path here came from the computer that held them before this one took the
  // gallery over: each is found again by its file name, keeping its id, place and hearts; those
  // not in the folder count as gone from it.
  const changed: sql.SigChange[] = [];
  const pathless = new Map<string, GalleryPhoto[]>();
  for (const p of photos) if (!p.localPath) pathless.set(p.fileName, [...(pathless.get(p.fileName) ?? []), p]);
  const found = new Set<string>();
  for (const f of files) {
    const photo = known.has(f.path) ? undefined : pathless.get(f.name)?.shift();
    if (!photo) continue;
    known.set(f.path, photo);
    found.add(photo.id);
    changed.push({ id: photo.id, sig: `${f.bytes}:${f.modified}`, reset: false, path: f.path });
  }

  const removed = files.length
    ? photos.filter((p) => {
        if (!p.localPath) return !found.has(p.id);
        const rest = p.localPath.startsWith(`${folder}/`) ? p.localPath.slice(folder.length + 1) : null;
        return rest !== null && !rest.includes('/') && !listed.has(p.localPath);
      })
    : [];

  let updated = 0;
  for (const f of files) {
    const photo = known.get(f.path);
    const sig = `${f.bytes}:${f.modified}`;
    if (!photo || photo.srcSig === sig || found.has(photo.id)) continue;
    // A file exported again after its upload goes up again; a first look only records the sig.
    const reset = !!photo.srcSig && photo.uploaded;
    if (reset) updated++;
    changed.push({ id: photo.id, sig, reset });
  }

  let next = photos.reduce((max, p) => Math.max(max, p.sort), 0) + 1;
  const added: sql.NewPhoto[] = [];
  for (const f of files) {
    if (known.has(f.path)) continue;
    added.push({ id: uid(12), file_name: f.name, local_path: f.path, sort: next++, src_sig: `${f.bytes}:${f.modified}` });
  }

  if (removed.length || changed.length || added.length) {
    await sql.applySync(await db(), galleryId, removed.map((p) => p.id), changed, added);
  }
  // A gallery made before sync first ran here gets this computer as its home once it has photos.
  if (!gallery.home && me && photos.length - removed.length + added.length > 0) await updateGallery(galleryId, { home: me });
  return { added: added.length, removed: removed.length, updated };
}

export function syncFolder(galleryId: string): Promise<SyncCounts> {
  return inGalleryQueue(galleryId, () => syncFolderNow(galleryId));
}

export const NO_PHOTOS_THERE_TEXT = 'That folder has no photos in it, so the gallery stays as it was.';

// The chosen folder becomes the gallery's (with `more` fields) and is checked; null when none was
// chosen. The chooser opens outside the queue: a publish running meanwhile is not held up by it.
async function takeChosenFolder(galleryId: string, more?: Partial<Gallery>): Promise<SyncCounts | null> {
  const folder = await chooseFolder('Choose the folder of finished photos for this gallery');
  if (!folder) return null;
  return inGalleryQueue(galleryId, async () => {
    // A gallery taken over from a folder without photos would stay here with none to send.
    if (more && !(await invoke('list_images', { dir: folder }).catch(() => [])).length) throw new Error(NO_PHOTOS_THERE_TEXT);
    await updateGallery(galleryId, { ...more, sourceFolder: folder });
    return syncFolderNow(galleryId);
  });
}

export async function addFolder(galleryId: string): Promise<number> {
  return (await takeChosenFolder(galleryId))?.added ?? 0;
}

// The photos' computer is gone: the folder chosen here becomes the gallery's and this computer its
// home, so folder checks, uploads and an unlock owed run here. The photos it had are found again
// by file name (syncFolderNow); null when no folder was chosen.
export async function takeOverGallery(galleryId: string): Promise<SyncCounts | null> {
  const me = await thisComputer();
  if (!me) throw new Error("Sync hasn't run on this computer yet.");
  return takeChosenFolder(galleryId, { home: me });
}

// The photo leaves the gallery; its files leave the clients site with the next publish.
export async function removePhoto(photoId: string): Promise<void> {
  const handle = await db();
  const galleryId = await sql.selectPhotoGalleryId(handle, photoId);
  if (!galleryId) return;
  await inGalleryQueue(galleryId, () => sql.deletePhoto(handle, galleryId, photoId));
}

// Photos taken out of the gallery (here or by a folder check) whose files may still be online.
export async function removedPhotos(galleryId: string): Promise<string[]> {
  return sql.selectRemovedPhotos(await db(), galleryId);
}

export async function forgetRemovedPhotos(galleryId: string, ids: readonly string[]): Promise<void> {
  if (ids.length) await sql.forgetRemovedPhotos(await db(), galleryId, ids);
}

// One place up (-1) or down (+1); past either end nothing moves.
export function movePhoto(galleryId: string, photoId: string, delta: number): Promise<void> {
  const step = Math.trunc(Number(delta));
  if (!step) return Promise.resolve();
  return inGalleryQueue(galleryId, async () => sql.movePhotoRow(await db(), galleryId, photoId, step));
}
