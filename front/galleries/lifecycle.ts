// A gallery's life on the clients site: delivered by publishing, unlocked once the project is paid
// in full, closed when its time is up, and a finished project's pages removed once it has been
// quiet long enough. Also the handlers of the hearts and views that gallery pages post.
//
// Every step that changes a gallery runs in that gallery's queue, so a payment's unlock or the
// closing job never interleaves with a long publish: it waits, then works on the state left. Inner
// steps call the unqueued forms (`publishNow`, `uploadGalleryNow`), so nothing waits on itself.

import { logActivity } from '../core/data/activity';
import { type Statement, db, now } from '../core/data/db';
import { PLATFORM_NAME } from '../core/ui/platform';
import { type Settings, loadSettings, runsBackgroundJobs } from '../core/settings/settings';
import { type StudioEvent, deleteClientFolders, onStudioCount, onStudioEvent, publishClientFiles } from '../pages/clientSite';
import { PROJECT_NOT_FOUND_TEXT, type Project, getProject, updateProject } from '../work/clients';
import { fireTrigger } from '../work/mail';
import { projectBase } from '../work/money';
import { publishPortal } from '../work/portal';
import { CATCH_UP_AFTER } from '../work/scheduling';
import {
  type Gallery,
  type LockState,
  favoriteChange,
  galleriesFor,
  galleryBySlug,
  galleryPhotos,
  getGallery,
  inGalleryQueue,
  isLocked,
  isSafeId,
  mustGetGallery,
  photosAreHere,
  publishedGalleries,
  setUploaded,
  unlockPendingGalleries,
  updateGallery,
  variantKind,
} from './galleries';
import { closedGalleryPage, galleryHtml } from './galleryPage';
import * as sql from './lifecycleDb';
import { type GalleryProgress, galleryRemoteFolder, kindOf, removeRemovedPhotos, trackUpload, uploadGalleryNow, uploadStatus } from './upload';

const DAY_MS = 86_400_000;
// A gallery that first gets a closing date from the closing job stays up at least this long.
const GRACE_DAYS = 8;
// The project stages a first delivery moves on to "delivered".
const BEFORE_DELIVERY: readonly string[] = ['booked', 'scheduled', 'shot', 'editing'];

const NO_PHOTOS_TEXT = 'Add some photos first.';
const OPENED_TEXT = 'The client opened';

export function galleryKeepDaysOf(settings: Pick<Settings, 'galleryKeepDays'>): number {
  const days = Number(settings.galleryKeepDays);
  return days === 30 || days === 60 || days === 90 ? days : 60;
}

async function projectOf(gallery: Gallery): Promise<Project> {
  const project = await getProject(gallery.projectId);
  if (!project) throw new Error(PROJECT_NOT_FOUND_TEXT);
  return project;
}

// The page is a proof page while the lock holds or while proofs are what is online: a clean page
// over proof copies would link full-size files that are not there.
const pageLockOf = (gallery: Gallery, lock: LockState): LockState => ({
  locked: lock.locked || variantKind(gallery.variant) === 'proof',
  dueCents: lock.dueCents,
});

const time = (iso: string | null | undefined) => (iso ? Date.parse(iso) : Number.NaN);

async function portalQuietly(projectId: string): Promise<void> {
  try {
    await publishPortal(projectId);
  } catch (e) {
    console.warn('The client portal was not refreshed:', e);
  }
}

// Runs `fn` holding the queues of all the galleries, taken in one fixed order.
function inGalleryQueues<T>(ids: readonly string[], fn: () => Promise<T>): Promise<T> {
  return [...new Set(ids)]
    .sort()
    .reduceRight<() => Promise<T>>((inner, id) => () => inGalleryQueue(id, inner), fn)();
}

// ---- publishing ----

async function publishNow(id: string, onProgress?: GalleryProgress): Promise<string> {
  const settings = await loadSettings();
  await uploadGalleryNow(id, onProgress);
  let gallery = await mustGetGallery(id);
  let lock = await isLocked(gallery);
  // A payment (or a lock change) during the upload leaves copies of the kind read before it
  // online: one more run brings them in line before any page links them.
  if (variantKind(gallery.variant) !== kindOf(lock)) {
    await uploadGalleryNow(id, onProgress);
    gallery = await mustGetGallery(id);
    lock = await isLocked(gallery);
  }
  const project = await projectOf(gallery);
  const photos = await galleryPhotos(id);
  const uploaded = photos.filter((p) => p.uploaded).length;
  if (!uploaded) throw new Error(NO_PHOTOS_TEXT);

  const base = projectBase(settings, project.slug);
  const pageLock = pageLockOf(gallery, lock);
  const at = Date.now();
  // A closing date still ahead is kept; a past or missing one (a reopened gallery) starts a new
  // full period.
  const expiresAt =
    gallery.expiresAt && time(gallery.expiresAt) > at
      ? gallery.expiresAt
      : new Date(at + galleryKeepDaysOf(settings) * DAY_MS).toISOString();
  const live = { ...gallery, expiresAt };

  const folder = galleryRemoteFolder(project.slug, live);
  await publishClientFiles([{ path: `${folder}/index.html`, html: galleryHtml(settings, live, photos, `${base}/`, pageLock) }]);

  const address = `${base}/g-${gallery.slug}/`;
  const first = gallery.status !== 'published';
  const placed = { url: address, publishedAt: gallery.publishedAt || now(), ...(expiresAt !== gallery.expiresAt ? { expiresAt } : {}) };
  // A first delivery's follow-ups come before the state that says it happened: the app stopped
  // between them leaves the gallery to deliver again, and its mail goes once (the rule's key).
  if (first) {
    await updateGallery(id, placed);
    const proofs = pageLock.locked ? " as watermarked proofs until it's paid in full" : '';
    await logActivity(project.id, 'gallery', `Delivered ${gallery.title} (${uploaded} photos)${proofs}.`);
    if (BEFORE_DELIVERY.includes(project.status)) await updateProject(project.id, { status: 'delivered' });
    await fireTrigger('gallery_published', { projectId: project.id, galleryId: id }, { key: id });
  }
  await updateGallery(id, { ...placed, status: 'published' });
  await portalQuietly(project.id);
  // Last: the page without the removed photos is up, and a failure here undoes none of the above.
  await removeRemovedPhotos(id, folder);
  return address;
}

// Uploads what is not yet online, publishes the page, then takes the files of photos taken out of
// the gallery off the site; answers the gallery's address.
export function publishGallery(id: string, onProgress?: GalleryProgress): Promise<string> {
  return inGalleryQueue(id, () => publishNow(id, onProgress));
}

// The page again with the current lock and look; nothing is uploaded. Only for a published gallery
// with a project and photos online.
export function rewriteGalleryPage(id: string): Promise<void> {
  return inGalleryQueue(id, async () => {
    const gallery = await getGallery(id);
    if (gallery?.status !== 'published') return;
    const project = await getProject(gallery.projectId);
    const photos = await galleryPhotos(id);
    if (!project || !photos.some((p) => p.uploaded)) return;
    const settings = await loadSettings();
    const html = galleryHtml(settings, gallery, photos, `${projectBase(settings, project.slug)}/`, pageLockOf(gallery, await isLocked(gallery)));
    await publishClientFiles([{ path: `${galleryRemoteFolder(project.slug, gallery)}/index.html`, html }]);
  });
}

// ---- closing and taking offline ----

async function closeNow(gallery: Gallery): Promise<string> {
  const settings = await loadSettings();
  const project = await projectOf(gallery);
  // Throws for an address VISTREL did not make, before anything is removed.
  const folder = galleryRemoteFolder(project.slug, gallery);
  // A removal the host refuses throws here, before anything is cleared: the gallery stays
  // published with its photos counted online, and the closing job tries again on its next run.
  await deleteClientFolders([folder]);
  // Nothing counts as online from here on, so a closed page that fails to go up leaves a gallery
  // whose next publish (or the closing job's next try) sends everything again.
  await setUploaded(gallery.id, false);
  await updateGallery(gallery.id, { zip: '', variant: '' });
  await publishClientFiles([
    { path: `${folder}/index.html`, html: closedGalleryPage(settings, gallery, `${projectBase(settings, project.slug)}/`) },
  ]);
  await updateGallery(gallery.id, { status: 'closed' });
  await logActivity(
    project.id,
    'gallery',
    `${gallery.title} closed and its photos came off your site. The originals are still on your ${PLATFORM_NAME}, and you can reopen it any time.`,
  );
  await portalQuietly(project.id);
  return `${gallery.title} (${project.title}) closed and came off your site.`;
}

// Takes the photos off the site, leaving the closed page; answers the message for the user.
export function closeGallery(id: string): Promise<string> {
  return inGalleryQueue(id, async () => closeNow(await mustGetGallery(id)));
}

// Gives published galleries without a closing date one, and closes those whose date has come;
// answers the messages. One gallery's failure is logged and the rest go on.
export async function closeExpiredGalleries(): Promise<string[]> {
  const keepMs = galleryKeepDaysOf(await loadSettings()) * DAY_MS;
  const messages: string[] = [];
  for (const listed of await publishedGalleries()) {
    const expiry = time(listed.expiresAt);
    if (Number.isFinite(expiry) && expiry > Date.now()) continue;
    try {
      // Read again in the queue: a publish or unpublish it waited for may have changed it.
      const message = await inGalleryQueue(listed.id, async () => {
        const gallery = await getGallery(listed.id);
        if (gallery?.status !== 'published') return null;
        const at = Date.now();
        const current = time(gallery.expiresAt);
        if (!Number.isFinite(current)) {
          const published = time(gallery.publishedAt);
          const expiresAt = new Date(Math.max(Number.isFinite(published) ? published + keepMs : 0, at + GRACE_DAYS * DAY_MS));
          await updateGallery(gallery.id, { expiresAt: expiresAt.toISOString() });
          return null;
        }
        return current <= at ? closeNow(gallery) : null;
      });
      if (message) messages.push(message);
    } catch (e) {
      console.error('Closing the gallery failed:', listed.id, e);
    }
  }
  return messages;
}

// Takes the gallery off the site and back to a draft.
export function unpublishGallery(id: string): Promise<void> {
  return inGalleryQueue(id, async () => {
    const gallery = await mustGetGallery(id);
    const project = await projectOf(gallery);
    await deleteClientFolders([galleryRemoteFolder(project.slug, gallery)]);
    await setUploaded(id, false);
    await updateGallery(id, { status: 'draft', url: '', zip: '' });
    await portalQuietly(project.id);
  });
}

// Removes the client pages of finished projects that have been quiet for the keep days; answers
// the messages. One project's failure is logged and the rest go on.
export async function closeOldProjectPages(): Promise<string[]> {
  const keep = galleryKeepDaysOf(await loadSettings());
  const cutoff = new Date(Date.now() - keep * DAY_MS).toISOString();
  const messages: string[] = [];
  for (const old of await sql.selectOldProjects(await db(), cutoff)) {
    const slug = old.slug ?? '';
    if (!slug) continue;
    // The whole folder goes: only a slug VISTREL made may name it.
    if (!isSafeId('project', slug)) {
      console.warn('Skipped removing the pages of a project whose address VISTREL did not make:', old.id);
      continue;
    }
    try {
      const galleries = (await galleriesFor(old.id)).map((g) => g.id);
      const done = await inGalleryQueues(galleries, async () => {
        // A gallery published meanwhile keeps the project's pages up.
        if (!(await sql.selectOldProjects(await db(), cutoff, old.id)).length) return false;
        await deleteClientFolders([slug]);
        await sql.closeProjectGalleries(await db(), old.id);
        await logActivity(
          old.id,
          'pages_removed',
          `The client pages for this job came off your site (${keep} days after it wrapped). Everything is still here in the app.`,
        );
        return true;
      });
      if (done) messages.push(`Client pages for ${old.title ?? ''} came off your site.`);
    } catch (e) {
      console.error('Removing the client pages failed:', old.id, e);
    }
  }
  return messages;
}

// ---- unlocking ----

// Publishes a pending unlock clean, when it still applies; answers whether it did. The pending
// mark is what says an unlock is owed, so two unlocks of one gallery never both run.
async function unlockNow(projectId: string, galleryId: string, onProgress: GalleryProgress): Promise<boolean> {
  const pending = (await unlockPendingGalleries()).includes(galleryId);
  const gallery = await getGallery(galleryId);
  if (!gallery || !pending) return false;
  let unlocked = false;
  if (gallery.status === 'published' && gallery.lock !== 'locked' && !(await isLocked(gallery)).locked) {
    await publishNow(galleryId, onProgress);
    // Locked again while it uploaded: the publish put proofs back, and nothing was unlocked.
    unlocked = variantKind((await mustGetGallery(galleryId)).variant) === 'clean';
    if (unlocked) {
      await logActivity(projectId, 'gallery', `Paid in full, so ${gallery.title} was unlocked: watermarks off, downloads on.`);
      await fireTrigger('gallery_unlocked', { projectId, galleryId }, { key: `${galleryId}:unlocked` });
    }
  }
  await updateGallery(galleryId, { unlockPending: false });
  return unlocked;
}

// Runs the gallery's unlock in its queue, its progress on the gallery's screen. An unlock sends
// every photo when proofs are online, else (one cut short) what is still to go.
async function queueUnlock(projectId: string, gallery: Gallery): Promise<boolean> {
  const photos = await galleryPhotos(gallery.id);
  const total = variantKind(gallery.variant) === 'proof' ? photos.length : photos.filter((p) => !p.uploaded).length;
  return trackUpload(gallery.id, total, (report) => inGalleryQueue(gallery.id, () => unlockNow(projectId, gallery.id, report)));
}

// Marks the project's published proof galleries that the lock no longer holds as owed their
// unlock, and answers them. Outside the queues: the mark must land now, even while a publish holds
// a gallery.
async function markUnlocks(projectId: string): Promise<Gallery[]> {
  const due: Gallery[] = [];
  for (const gallery of await galleriesFor(projectId)) {
    if (gallery.status !== 'published' || variantKind(gallery.variant) !== 'proof' || gallery.lock === 'locked') continue;
    if (!(await isLocked(gallery)).locked) due.push(gallery);
  }
  for (const gallery of due) await updateGallery(gallery.id, { unlockPending: true });
  return due;
}

// Unlocks the project's proof galleries that the lock no longer holds; answers how many. All are
// marked first, so one failing (or the app quitting) leaves the rest for `resumeUnlocks`. A
// payment does not wait for it: the uploads take minutes. A gallery whose photos are on another
// computer only gets the mark, which syncs: that computer's `resumeUnlocks` sends the clean files.
export async function unlockGalleries(projectId: string): Promise<number> {
  const due = await markUnlocks(projectId);
  let count = 0;
  for (const gallery of due) {
    try {
      if ((await photosAreHere(gallery)) && (await queueUnlock(projectId, gallery))) count += 1;
    } catch (e) {
      console.error('Unlocking the gallery failed:', gallery.id, e);
    }
  }
  return count;
}

// The marks a stop left out: the app stopped after a payment paid an invoice in full but before
// its unlock marked the galleries, which stayed proofs with nothing owed. Projects with an invoice
// paid and a proof gallery out, neither locked by hand nor marked, get the marks the live unlock
// gives; `resumeUnlocks` runs them where the photos are. A payment fresher than the timed rules'
// catch-up leaves it to its live unlock, here or on the computer that recorded it. Main computer
// only; answers how many it marked.
export async function markMissedUnlocks(): Promise<number> {
  if (!runsBackgroundJobs(await loadSettings())) return 0;
  const before = new Date(Date.now() - CATCH_UP_AFTER).toISOString();
  let count = 0;
  for (const projectId of await sql.selectUnmarkedPaidProjects(await db(), before)) count += (await markUnlocks(projectId)).length;
  return count;
}

// Finishes the unlocks owed to galleries whose photos are on this computer, whichever computer
// marked them (a payment recorded on another one) or a failure or a quit interrupted; answers how
// many. A gallery with an upload under way here is left to it and the next round: waiting for it
// would hold up the other studio jobs for minutes.
export async function resumeUnlocks(): Promise<number> {
  let count = 0;
  for (const id of await unlockPendingGalleries()) {
    if (uploadStatus(id)) continue;
    try {
      const gallery = await getGallery(id);
      if (gallery && (await photosAreHere(gallery)) && (await queueUnlock(gallery.projectId, gallery))) count += 1;
    } catch (e) {
      console.error('Unlocking the gallery failed:', id, e);
    }
  }
  return count;
}

// Publishes the project's proof pages again, so the amount due they show is current.
export async function refreshProofPages(projectId: string): Promise<void> {
  const project = await getProject(projectId);
  if (!project) return;
  const ids = (await galleriesFor(projectId))
    .filter((g) => g.status === 'published' && variantKind(g.variant) === 'proof')
    .map((g) => g.id);
  if (!ids.length) return;
  await inGalleryQueues(ids, async () => {
    const settings = await loadSettings();
    const base = `${projectBase(settings, project.slug)}/`;
    const files: { path: string; html: string }[] = [];
    for (const id of ids) {
      const gallery = await getGallery(id);
      if (gallery?.status !== 'published' || variantKind(gallery.variant) !== 'proof') continue;
      const lock = await isLocked(gallery);
      if (!lock.locked) continue;
      const html = galleryHtml(settings, gallery, await galleryPhotos(id), base, pageLockOf(gallery, lock));
      files.push({ path: `${galleryRemoteFolder(project.slug, gallery)}/index.html`, html });
    }
    if (files.length) await publishClientFiles(files);
  });
}

// ---- studio events from gallery pages ----

const dataOf = (e: StudioEvent): Record<string, unknown> => (Array.isArray(e.d) ? {} : e.d);

// The count of a heart set (+1) or taken back (−1) on a photo, which the log's reader commits with
// the line's mark. A replayed line was counted when first read.
export async function galleryFavoriteCount(e: StudioEvent): Promise<Statement[]> {
  if (e.replay) return [];
  const d = dataOf(e);
  const delta = d.on === true ? 1 : d.on === false ? -1 : 0;
  const photoId = typeof d.id === 'string' || typeof d.id === 'number' ? String(d.id) : '';
  if (!delta || !photoId || !e.s) return [];
  // The page's own shape only: anything else names nobody.
  const visitor = typeof d.u === 'string' && /^[a-z0-9]{16}$/.test(d.u) ? d.u : '';
  return [favoriteChange(e.s, photoId, delta, visitor)];
}

// The client's first opening of any of the project's galleries goes in its history.
export async function handleGalleryView(e: StudioEvent): Promise<void> {
  if (dataOf(e).t !== 'gallery') return;
  const gallery = await galleryBySlug(e.s);
  if (!gallery) return;
  if (await sql.hasActivityStarting(await db(), gallery.projectId, 'gallery', OPENED_TEXT)) return;
  await logActivity(gallery.projectId, 'gallery', `${OPENED_TEXT} ${gallery.title}.`);
}

function registerGalleryHandlers(): void {
  onStudioCount('fav', galleryFavoriteCount);
  onStudioEvent('view', handleGalleryView);
}

// At load: the app loads this module at start, so no "fav" or "view" line is read unhandled.
registerGalleryHandlers();
