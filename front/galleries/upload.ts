// A gallery's web copies and its Download-all zip: the core makes them from the files on this
// computer and streams them from its job folders to the gallery's folder on the clients site, so
// no photo's bytes pass through the window.

import type { Resized, UploadProgress } from '../../framework/js/commands';
import { invoke, listen } from '../../framework/js/index';
import { uid } from '../core/data/db';
import { type Settings, loadSettings } from '../core/settings/settings';
import { clientSftpConfig, publishClientFiles, removeClientFiles } from '../pages/clientSite';
import { PROJECT_NOT_FOUND_TEXT, getProject } from '../work/clients';
import { projectBase } from '../work/money';
import {
  CLEAN_SIG,
  type Gallery,
  type GalleryPhoto,
  LARGE_PX,
  type LockState,
  SAFE_ID,
  THUMB_PX,
  UNSAFE_ADDRESS_TEXT,
  bareName,
  cleanSig,
  forgetRemovedPhotos,
  fullSizeName,
  galleryPhotos,
  hasFullSize,
  homeName,
  inGalleryQueue,
  isLocked,
  isSafeId,
  markAllUploaded,
  mustGetGallery,
  photosAreHere,
  photosElsewhereText,
  proofSig,
  removedPhotos,
  setUploaded,
  shortHash,
  syncFolderNow,
  updateGallery,
  variantKind,
  variantSig,
  variantTime,
  watermarkSpec,
  zipInfo,
  zipName,
} from './galleries';
import { galleryHtml } from './galleryPage';

export type GalleryProgress = (phase: 'resize' | 'upload' | 'zip', done: number, total: number) => void;

// Photos per resize and upload call: bounds the core's job folders and paces the progress.
const BATCH = 20;
// Each upload logs in on its own, so a second one in flight overlaps its login with a transfer.
const UPLOADS_IN_FLIGHT = 2;
// The batch being resized beside the two uploading: no more copies than that wait on disk.
const BATCHES_ON_DISK = 3;

// The zip's name in the core's job folder; on the site it carries the gallery's file key.
const ZIP_NAME = 'photos.zip';

// ---- what each gallery's runs have got to ----

// A run's place, as the gallery's screen shows it: "prepare" until its first report.
interface UploadStatus {
  phase: 'prepare' | 'resize' | 'upload' | 'zip';
  done: number;
  total: number;
}

// Each gallery's tracked runs in the order they were queued, so the first is the one running.
const tracked = new Map<string, { status: UploadStatus }[]>();
const watchers = new Set<() => void>();
const changed = () => {
  for (const watch of watchers) watch();
};

// Runs `run` with a progress callback whose reports the gallery's screen shows, whoever started it:
// the screen's own publish, or an unlock after payment that runs with no screen open. Call it as
// the run is queued on the gallery; `total` (the photos it expects to send) shows until the first
// report.
export async function trackUpload<T>(galleryId: string, total: number, run: (onProgress: GalleryProgress) => Promise<T>): Promise<T> {
  const entry = { status: { phase: 'prepare', done: 0, total } as UploadStatus };
  tracked.set(galleryId, [...(tracked.get(galleryId) ?? []), entry]);
  changed();
  try {
    return await run((phase, done, all) => {
      entry.status = { phase, done, total: all };
      changed();
    });
  } finally {
    const rest = (tracked.get(galleryId) ?? []).filter((e) => e !== entry);
    if (rest.length) tracked.set(galleryId, rest);
    else tracked.delete(galleryId);
    changed();
  }
}

// Where the gallery's running run is; null when none is tracked.
export function uploadStatus(galleryId: string): UploadStatus | null {
  return tracked.get(galleryId)?.[0]?.status ?? null;
}

export function watchUploads(watch: () => void): () => void {
  watchers.add(watch);
  return () => void watchers.delete(watch);
}

// The kind of copies a lock state calls for online.
export function kindOf(lock: LockState): 'proof' | 'clean' {
  return lock.locked ? 'proof' : 'clean';
}

// The gallery's folder on the clients site. Only ids as the app makes them name it: a slug brought
// in by sync or a restore must never point an upload or a removal at a folder the app didn't make.
export function galleryRemoteFolder(projectSlug: string, gallery: Pick<Gallery, 'slug'>): string {
  if (!isSafeId('project', projectSlug) || !isSafeId('gallery', gallery.slug)) throw new Error(UNSAFE_ADDRESS_TEXT);
  return `${projectSlug}/g-${gallery.slug}`;
}

const base36Now = () => Date.now().toString(36);

async function galleryAndFolder(galleryId: string): Promise<{ gallery: Gallery; projectSlug: string; folder: string }> {
  const gallery = await mustGetGallery(galleryId);
  const project = await getProject(gallery.projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  // The key names files too: one brought in by sync is held to the shape the app makes.
  if (gallery.fileKey && !isSafeId('fileKey', gallery.fileKey)) throw new Error(UNSAFE_ADDRESS_TEXT);
  return { gallery, projectSlug: project.slug, folder: galleryRemoteFolder(project.slug, gallery) };
}

// Sends up every photo not yet online in the kind the lock calls for, then brings a clean
// gallery's zip in step; answers how many photos went up. Runs after any step queued before it on
// the same gallery. Photos and the zip are made from the files, so on a computer that doesn't hold
// them it only goes on when nothing needs sending, and takes down a zip it can't bring in step,
// which the photos' computer makes again.
export function uploadGallery(galleryId: string, onProgress?: GalleryProgress): Promise<number> {
  return inGalleryQueue(galleryId, () => uploadGalleryNow(galleryId, onProgress));
}

// The same step for a caller already inside the gallery's queue (the publish).
export async function uploadGalleryNow(galleryId: string, onProgress?: GalleryProgress): Promise<number> {
  const settings = await loadSettings();
  const { projectSlug, folder } = await galleryAndFolder(galleryId);
  await syncFolderNow(galleryId);
  let gallery = await mustGetGallery(galleryId);
  const lock = await isLocked(gallery);
  const kind = kindOf(lock);
  const sig = lock.locked ? proofSig(settings) : cleanSig(gallery.downloads);
  // Downloads no longer full: the copies online still serve, and their addresses stay; only the
  // photos sent from here on go without full-size files, which the variant now says.
  const relabel = kind === 'clean' && sig === CLEAN_SIG && hasFullSize(gallery.variant);
  const resend = !relabel && (variantKind(gallery.variant) !== kind || variantSig(gallery.variant) !== sig);
  const here = await photosAreHere(gallery);
  // Clean copies go up with the gallery's file key; a gallery sent before keys moves to it first.
  const unkeyed = kind === 'clean' && !gallery.fileKey;
  // Refused before anything changes: a new kind marked here would read as online on every computer
  // while nothing of it went up.
  if (!here && (resend || unkeyed || (await galleryPhotos(galleryId)).some((p) => !p.uploaded))) {
    throw new Error(photosElsewhereText(await homeName(gallery)));
  }

  if (unkeyed) {
    await keyFileNames(settings, gallery, projectSlug, folder, lock, onProgress);
    gallery = await mustGetGallery(galleryId);
  }
  if (relabel) {
    await updateGallery(galleryId, { variant: `${kind}:${variantTime(gallery.variant)}:${sig}` });
    gallery = await mustGetGallery(galleryId);
  } else if (resend) {
    // Without a variant nothing of the gallery is online (new, or closed), so there is nothing to
    // take down: a first proof upload of a large gallery makes no round of removals for nothing.
    if (kind === 'proof' && gallery.variant) await takeDownFullSize(settings, gallery, projectSlug, folder, lock);
    await setUploaded(galleryId, false);
    await updateGallery(galleryId, { variant: `${kind}:${base36Now()}:${sig}` });
    gallery = await mustGetGallery(galleryId);
  }

  const photos = await galleryPhotos(galleryId);
  if (photos.some((p) => !isSafeId('photo', p.id))) throw new Error(UNSAFE_ADDRESS_TEXT);
  const pending = photos.filter((p) => !p.uploaded);
  const count = pending.length ? await sendBatches(settings, gallery, folder, pending, lock.locked, onProgress) : 0;
  if (!lock.locked) await zipGallery(galleryId, onProgress);
  return count;
}

// A photo's web copy on the site: "l" large, "t" thumbnail.
const copyPath = (folder: string, copy: 'l' | 't', photoId: string) => `${folder}/${copy}-${photoId}.jpg`;
// Its full-size file, under the gallery's file key ('' for the plain name of a gallery sent before keys).
const fullSizePath = (folder: string, photoId: string, key: string) => `${folder}/${fullSizeName(photoId, key)}`;

// The live page rebuilt ahead of a change to the files it links, so it never links one gone.
async function putUpPage(settings: Settings, gallery: Gallery, photos: GalleryPhoto[], projectSlug: string, folder: string, lock: LockState) {
  const html = galleryHtml(settings, gallery, photos, `${projectBase(settings, projectSlug)}/`, lock);
  await publishClientFiles([{ path: `${folder}/index.html`, html }]);
}

// A live gallery turning proof: the locked page goes up first, so no page links to the full-size
// files once they are gone (a page that can't go up fails the run with nothing removed); then those
// files and the zip go. The page lists only photos whose proofs are up, none yet: the copies online
// are still the open delivery's, without watermarks, and a proof upload that fails leaves them
// linked nowhere. A file the host keeps fails the run before the zip is forgotten or the variant
// moves on, so the next run takes them down again, and the screen still says what is downloadable.
async function takeDownFullSize(settings: Settings, gallery: Gallery, projectSlug: string, folder: string, lock: LockState) {
  const photos = await galleryPhotos(gallery.id);
  if (gallery.status === 'published' && variantKind(gallery.variant) !== 'proof') {
    await putUpPage(settings, gallery, [], projectSlug, folder, { locked: true, dueCents: lock.dueCents });
  }
  const fullSize = photos.filter((p) => isSafeId('photo', p.id)).map((p) => fullSizePath(folder, p.id, gallery.fileKey));
  await removeClientFiles([...fullSize, `${folder}/${zipName(gallery.fileKey)}`]);
  await updateGallery(gallery.id, { zip: '' });
}

// Makes the gallery's file key, at its first clean upload. Clean copies sent before keys existed
// may have full-size files and a zip online under the plain names, which the ids on every page
// give away: the full-size files still offered go up again under the keyed names (without their
// web copies), the live page moves to them, and the plain ones come off, those of photos taken
// out included. The key is stored only then: a removal that fails fails the run, and the next
// run does it all again under a new key.
async function keyFileNames(
  settings: Settings,
  gallery: Gallery,
  projectSlug: string,
  folder: string,
  lock: LockState,
  onProgress?: GalleryProgress,
): Promise<void> {
  const key = uid(SAFE_ID.fileKey);
  if (variantKind(gallery.variant) !== 'clean') {
    await updateGallery(gallery.id, { fileKey: key });
    return;
  }
  const photos = await galleryPhotos(gallery.id);
  if (photos.some((p) => !isSafeId('photo', p.id))) throw new Error(UNSAFE_ADDRESS_TEXT);
  const keyed = { ...gallery, fileKey: key, zip: '' };
  const offered = hasFullSize(gallery.variant) && gallery.downloads === 'full' ? photos.filter((p) => p.uploaded) : [];
  if (offered.length) await sendBatches(settings, keyed, folder, offered, false, onProgress, true);
  if (gallery.status === 'published') await putUpPage(settings, keyed, photos, projectSlug, folder, lock);
  const ids = [...photos.map((p) => p.id), ...(await removedPhotos(gallery.id)).filter((id) => isSafeId('photo', id))];
  await removeClientFiles([...ids.map((id) => fullSizePath(folder, id, '')), `${folder}/${zipName('')}`]);
  await updateGallery(gallery.id, { fileKey: key, zip: '' });
}

// Every copy of a photo there can be online, whatever the gallery offers now (full-size files
// stay online after downloads leave "full").
const photoCopies = (folder: string, photoId: string, key: string) => [
  copyPath(folder, 'l', photoId),
  copyPath(folder, 't', photoId),
  fullSizePath(folder, photoId, key),
];

// The copies of photos taken out of the gallery come off the site; the core takes the hidden
// leftovers of cut writes of those names with them. Run once the page no longer shows them. A
// failure keeps the ids for the next publish and reaches the caller, so nothing stays behind
// unseen.
export async function removeRemovedPhotos(galleryId: string, folder: string): Promise<void> {
  const ids = await removedPhotos(galleryId);
  if (!ids.length) return;
  const { fileKey } = await mustGetGallery(galleryId);
  if (fileKey && !isSafeId('fileKey', fileKey)) throw new Error(UNSAFE_ADDRESS_TEXT);
  // An id of another shape never went up: there is nothing of it to remove.
  const files = ids.filter((id) => isSafeId('photo', id)).flatMap((id) => photoCopies(folder, id, fileKey));
  if (files.length) await removeClientFiles(files);
  await forgetRemovedPhotos(galleryId, ids);
}

// A count of free places; take() waits for one.
function places(count: number) {
  let free = count;
  const waiting: (() => void)[] = [];
  return {
    async take(): Promise<void> {
      while (free <= 0) await new Promise<void>((wake) => waiting.push(wake));
      free--;
    },
    give(): void {
      free++;
      waiting.shift()?.();
    },
  };
}

// Removing a job folder is tidying up: its failure never fails the run.
const clear = (job: string) => invoke('clear_resized', { job }).catch(() => null);

// Batches in gallery order: the next one is resized while up to two upload, and each batch's
// photos are marked uploaded as soon as its own upload is done, so a failure keeps every batch
// that made it. Each batch has a job (and a job folder) of its own, cleared once it is up.
// `fullSizeOnly` sends just the full-size files, for photos whose web copies are online already.
async function sendBatches(
  settings: Settings,
  gallery: Gallery,
  folder: string,
  pending: GalleryPhoto[],
  locked: boolean,
  onProgress?: GalleryProgress,
  fullSizeOnly = false,
): Promise<number> {
  const runJob = `${gallery.slug}-${base36Now()}`;
  const jobs = new Set<string>();
  const forward = (phase: 'resize' | 'upload') => (e: UploadProgress) => {
    if (jobs.has(e?.job)) onProgress?.(phase, e.done, e.total);
  };
  const stops = [listen('resize-progress', forward('resize')), listen('upload-progress', forward('upload'))];

  const full = !locked && gallery.downloads === 'full';
  const watermark = locked ? watermarkSpec(settings) : null;
  const replace = gallery.status === 'published';
  const config = clientSftpConfig(settings);
  const disk = places(BATCHES_ON_DISK);
  const wire = places(UPLOADS_IN_FLIGHT);
  const uploads: Promise<void>[] = [];
  // The first failure; set from the uploads' own promises, so it is read through this object.
  const run: { failure: { error: unknown } | null; count: number } = { failure: null, count: 0 };

  const upload = async (job: string, made: Resized[]) => {
    try {
      const files = made.flatMap((r) => [
        ...(fullSizeOnly
          ? []
          : [
              { local: r.large, remote: copyPath(folder, 'l', r.key), replace },
              { local: r.thumb, remote: copyPath(folder, 't', r.key), replace },
            ]),
        ...(r.full ? [{ local: r.full, remote: fullSizePath(folder, r.key, gallery.fileKey), replace }] : []),
      ]);
      await invoke('sftp_upload', { config, job, files });
      await markAllUploaded(made.map((r) => ({ id: r.key, width: r.width, height: r.height })));
      run.count += made.length;
      onProgress?.('upload', run.count, pending.length);
    } catch (error) {
      run.failure ??= { error };
    } finally {
      wire.give();
      await clear(job);
      disk.give();
    }
  };

  try {
    for (let start = 0; start < pending.length; start += BATCH) {
      await disk.take();
      if (run.failure) {
        disk.give();
        break;
      }
      const job = `${runJob}-${start / BATCH}`;
      jobs.add(job);
      const batch = pending.slice(start, start + BATCH);
      const made = await invoke('resize_images', {
        job,
        items: batch.map((p) => ({ src: p.localPath, key: p.id })),
        largePx: LARGE_PX,
        thumbPx: THUMB_PX,
        full,
        watermark,
      }).catch((error: unknown) => {
        run.failure ??= { error };
        return null;
      });
      if (made) await wire.take();
      if (!made || run.failure) {
        if (made) wire.give();
        await clear(job);
        disk.give();
        break;
      }
      uploads.push(upload(job, made));
    }
    await Promise.all(uploads);
  } finally {
    for (const stop of stops) stop();
  }
  if (run.failure) throw run.failure.error;
  return run.count;
}

// The zip's identity: the variant and, in gallery order, each uploaded photo and its file's
// state, so a new order, a re-exported photo or a new variant rebuilds it.
function zipSignature(gallery: Gallery, photos: GalleryPhoto[]): string {
  return shortHash([gallery.variant, ...photos.map((p) => `${p.id}:${p.localPath}:${p.srcSig}`)]);
}

// Keeps photos.zip in step with a clean gallery's uploaded photos: rebuilt when its signature
// changed, removed when the gallery no longer offers full downloads. Unqueued: the upload and the
// publish call it from inside the gallery's queue.
export async function zipGallery(galleryId: string, onProgress?: GalleryProgress): Promise<void> {
  const settings = await loadSettings();
  const { gallery, folder } = await galleryAndFolder(galleryId);
  const remote = `${folder}/${zipName(gallery.fileKey)}`;
  // Away from the photos the zip can't be rebuilt (nor its signature read: the files' paths and
  // states stay on their computer). One that may hold a photo taken out since, whose copies are
  // still to come off, goes with them; the photos' computer makes it again.
  const here = await photosAreHere(gallery);
  const outdated = !here && (await removedPhotos(galleryId)).length > 0;
  // A proof never offers the full-size photos, whatever its downloads say.
  // A zip the host keeps is still online: its record stays, and the next run tries again.
  if (gallery.downloads !== 'full' || variantKind(gallery.variant) !== 'clean' || outdated) {
    if (gallery.zip) {
      await removeClientFiles([remote]);
      await updateGallery(galleryId, { zip: '' });
    }
    return;
  }
  // Only made under the gallery's key, which its clean upload makes first.
  if (!here || !gallery.fileKey) return;
  const photos = (await galleryPhotos(galleryId)).filter((p) => p.uploaded);
  if (!photos.length) return;
  const sig = zipSignature(gallery, photos);
  if (zipInfo(gallery)?.sig === sig) return;

  const job = `${gallery.slug}-zip-${base36Now()}`;
  const forward = (phase: 'zip' | 'upload') => (e: UploadProgress) => {
    if (e?.job === job) onProgress?.(phase, e.done, e.total);
  };
  const stops = [listen('zip-progress', forward('zip')), listen('upload-progress', forward('upload'))];
  try {
    // Entries are named without the last extension: the core adds ".jpg".
    const made = await invoke('zip_photos', {
      job,
      items: photos.map((p) => ({ src: p.localPath, name: bareName(p.fileName) })),
      fileName: ZIP_NAME,
    });
    onProgress?.('upload', 0, 1);
    // Swapped in whole: "Download all" never serves a cut archive.
    await invoke('sftp_upload', {
      config: clientSftpConfig(settings),
      job,
      files: [{ local: made.path, remote, replace: true }],
    });
    await updateGallery(galleryId, { zip: JSON.stringify({ sig, bytes: made.bytes, v: base36Now() }) });
  } finally {
    for (const stop of stops) stop();
    await clear(job);
  }
}
