// The page of one gallery: its folder checked on opening, the photos in order, the settings the
// client's page follows (downloads, lock, note, closing day), and delivering or updating it with
// the upload's progress.

import { useVirtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { afterWritesSettle } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { Card, ConfirmButton, Field, LinkActions, Notice, Progress, StageBadge } from '../core/ui/kit';
import { useLatestRead } from '../core/ui/latestRead';
import { PLATFORM_NAME } from '../core/ui/platform';
import type { ScreenProps } from '../core/ui/routes';
import { loadSettings } from '../core/settings/settings';
import { useBusy, useToast } from '../core/ui/toast';
import { useSettings } from '../core/settings/useSettings';
import { plural } from '../core/lib/words';
import { dateInZone, formatDay, knownZone, zoned } from '../core/lib/zones';
import { clientPagesReady } from '../pages/clientSite';
import { formatMoney } from '../work/shared/money';
import {
  ANOTHER_COMPUTER,
  GALLERY_NOT_FOUND_TEXT,
  type Gallery,
  type GalleryPhoto,
  type LockState,
  type SyncCounts,
  addFolder,
  bareName,
  galleryPhotos,
  getGallery,
  hasFullSize,
  homeComputer,
  homeShortened,
  inGalleryQueue,
  isLocked,
  makeFolderNow,
  movePhoto,
  photosHere,
  removePhoto,
  syncFolder,
  takeOverGallery,
  thisComputer,
  unlockPendingGalleries,
  updateGallery,
  variantKind,
  zipInfo,
} from './galleries';
import { galleryKeepDaysOf, publishGallery, unpublishGallery } from './lifecycle';
import { REVEAL_LABEL, revealInFolder } from './reveal';
import { trackUpload, uploadStatus, watchUploads } from './upload';

const NO_HOSTING_TEXT = 'Galleries publish to your web host. Fill in Settings → Hosting first.';
const KEEP_OPEN_TEXT = 'Keep VISTREL open until this finishes. If it stops, publishing again picks up where it left off.';
const FOLDER_GONE_TEXT = "That folder isn't there anymore. Check folder will make it again.";
const NO_PHOTOS_TEXT =
  "Export your finished photos into this gallery's folder, then click Check folder (it also checks each time you open the gallery and before every upload). JPEG, PNG, HEIC, TIFF and WebP all work.";
const NOT_BOOKED_TEXT =
  "This project isn't booked yet, so it has no folder. One is made as soon as the down payment comes in.";
const UNLOCKING_TEXT = "Paid in full. Unlocking: the full-size photos replace the proofs once they're up.";

// Each photo row is held to this height (style.css, .gal-photos), which the window counts with.
const ROW_H = 40;
// Writes elsewhere (another computer's changes, brought by a sync pass) read the gallery again once settled.
const SETTLE_MS = 800;

const DOWNLOADS = [
  { value: 'full', label: 'Full resolution, plus a Download all zip' },
  { value: 'web', label: 'Preview size only (1600px)' },
  { value: 'none', label: 'View only, no downloads' },
];

const LOCKS = [
  { value: 'auto', label: 'When the project is paid in full' },
  { value: 'open', label: 'Now (no watermark)' },
  { value: 'locked', label: 'Not until I unlock them' },
];

const PHASES: Record<string, string> = { prepare: 'Preparing', resize: 'Making web copies', zip: 'Packing the Download all zip' };

// ---- texts ----

// What a folder check found, for its toast.
export function syncText(c: SyncCounts, published: boolean): string {
  const parts: string[] = [];
  if (c.added) parts.push(`Added ${plural(c.added, 'photo')}`);
  if (c.updated) parts.push(`${plural(c.updated, 're-edited photo')} will go up again`);
  if (c.removed) parts.push(`removed ${c.removed} no longer in the folder`);
  if (!parts.length) return 'No changes in the folder.';
  return `${parts.join(', ')}${published ? '. Click Update gallery to send the changes.' : '.'}`;
}

type Shown = Pick<Gallery, 'lock' | 'variant' | 'status' | 'zip'>;

// Locked since an open delivery: its copies without watermarks (and any full-size files and zip)
// stay on the live page until the next update puts proofs in their place.
const openCopiesOnline = (state: LockState, gallery: Shown): boolean =>
  state.locked && gallery.status === 'published' && variantKind(gallery.variant) === 'clean';

// What the client sees now, from the computed lock and the kind of copies online. An unlock still
// owed is not open yet, whatever kind the copies being sent are.
export function lockText(state: LockState, gallery: Shown, unlocking = false): string {
  if (state.locked) {
    const due = state.dueCents > 0 ? `: ${formatMoney(state.dueCents)} still due on this project` : '';
    const auto = (gallery.lock || 'auto') === 'auto' ? ' It unlocks by itself, and the client is emailed, when the last payment comes in.' : '';
    if (!openCopiesOnline(state, gallery)) return `Locked${due}.${auto}`;
    const out =
      hasFullSize(gallery.variant) || zipInfo(gallery)
        ? 'The client can still download the full-size photos until you update the gallery.'
        : 'The client still sees the photos without watermarks until you update the gallery.';
    return `Locked${due}.${auto} ${out}`;
  }
  if (unlocking) return UNLOCKING_TEXT;
  if (variantKind(gallery.variant) === 'proof') {
    return 'Paid in full. Update the gallery to swap the proofs for the full-size photos.';
  }
  return 'Open: full-size photos, downloads as set above.';
}

// Where the photos are when another computer holds them, and what waits for it. One unseen for a
// week (`seenDay` its last day), or no longer syncing, may be gone for good: this computer can take
// the gallery over.
function elsewhereText(computer: string, unlocking: boolean, lost = false, seenDay = ''): string {
  const waits = unlocking ? 'The unlock waits for it to open VISTREL.' : 'Folder checks and uploads happen there.';
  if (!lost) return `The photos are on ${computer}. ${waits}`;
  const choose = `choose the photos' folder on this ${PLATFORM_NAME}`;
  if (seenDay) {
    return `The photos are on ${computer}, which hasn't synced since ${seenDay}. ${waits} If it's gone for good, ${choose} to take the gallery over.`;
  }
  const then = unlocking ? ' The unlock then goes up from here.' : '';
  return `The photos were on ${computer}, which no longer syncs. To take the gallery over, ${choose}.${then}`;
}

// After a take-over: what the folder check found, when it changed anything.
function takeOverText(c: SyncCounts, published: boolean): string {
  const head = `This ${PLATFORM_NAME} has the gallery's photos now.`;
  if (!c.added && !c.updated && !c.removed) return head;
  const found = syncText(c, published);
  return `${head} ${found.charAt(0).toUpperCase()}${found.slice(1)}`;
}

// ---- the form ----

interface Form {
  title: string;
  message: string;
  downloads: string;
  // "YYYY-MM-DD" on the studio's calendar, or empty.
  expires: string;
  lock: string;
}

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

// The closing day is read and written on the studio's clock, so it shows the day that was picked.
function formOf(g: Gallery, zone: string): Form {
  const at = Date.parse(g.expiresAt ?? '');
  return {
    title: g.title,
    message: g.message,
    downloads: g.downloads || 'web',
    expires: Number.isNaN(at) ? '' : dateInZone(at, zone),
    lock: g.lock || 'auto',
  };
}

function sameForm(a: Form, b: Form): boolean {
  return (Object.keys(a) as (keyof Form)[]).every((k) => a[k] === b[k]);
}

// The picked day's end (23:59 on the studio's clock) as ISO text; none for an empty field.
function expiresAt(day: string, zone: string): string | null {
  const d = DAY.exec(day);
  if (!d) return null;
  const at = zoned(Number(d[1]), Number(d[2]), Number(d[3]), '23:59', zone);
  return Number.isNaN(at) ? null : new Date(at).toISOString();
}

// Saved in the gallery's queue, on the gallery as it stands then: a background upload (an unlock
// after payment) must not mark photos online after a switch to full downloads marked them for
// their full-size files (updateGallery does that).
function saveForm(g: Gallery, f: Form, zone: string): Promise<void> {
  return inGalleryQueue(g.id, async () => {
    const before = (await getGallery(g.id)) ?? g;
    await updateGallery(g.id, {
      title: f.title.trim() || before.title,
      message: f.message,
      downloads: f.downloads,
      lock: f.lock,
      expiresAt: expiresAt(f.expires, zone),
    });
  });
}

// ---- the photo table ----

interface TableProps {
  photos: readonly GalleryPhoto[];
  // Gallery order, 1-based, by photo id.
  positions: ReadonlyMap<string, number>;
  count: number;
  folder: string;
  // The computer that holds the photos whose files aren't on this one.
  away: string;
  favoritesOnly: boolean;
  busy: boolean;
  onMove: (photo: GalleryPhoto, delta: -1 | 1) => void;
  onShow: (photo: GalleryPhoto) => void;
  onRemove: (photo: GalleryPhoto) => void;
}

function Spacer({ height }: { height: number }) {
  return height > 0 ? (
    <tr className="gal-spacer" aria-hidden="true" style={{ height }}>
      <td colSpan={5} />
    </tr>
  ) : null;
}

// Only the rows in view (and a few either side) exist, so a gallery of a thousand photos scrolls
// as lightly as one of twenty.
function PhotoTable({ photos, positions, count, folder, away, favoritesOnly, busy, onMove, onShow, onRemove }: TableProps) {
  const box = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: photos.length,
    getScrollElement: () => box.current,
    estimateSize: () => ROW_H,
    getItemKey: (i) => photos[i]?.id ?? i,
    overscan: 10,
  });
  const items = rows.getVirtualItems();
  const padTop = items[0]?.start ?? 0;
  const padBottom = items.length ? rows.getTotalSize() - (items.at(-1)?.end ?? 0) : 0;
  const inFolder = folder ? `${folder.replace(/\/+$/, '')}/` : null;

  return (
    <div className="gal-scroll" ref={box}>
      <table className="money-table gal-photos">
        <thead>
          <tr>
            <th className="gal-col-pos">#</th>
            <th>File</th>
            <th className="gal-col-size">Size</th>
            <th className="gal-col-state" />
            <th className="gal-col-actions" />
          </tr>
        </thead>
        <tbody>
          <Spacer height={padTop} />
          {items.map((item) => {
            const p = photos[item.index]!;
            const at = positions.get(p.id) ?? 0;
            return (
              <tr key={p.id} aria-label={p.fileName}>
                <td>{at}</td>
                <td title={p.localPath}>{p.fileName}</td>
                <td>{p.width && p.height ? `${p.width} × ${p.height}` : ''}</td>
                <td>
                  <span className={p.uploaded ? 'inv-badge good' : 'inv-badge'}>{p.uploaded ? 'online' : 'not uploaded'}</span>
                  {p.favorites > 0 && <span className="inv-sub">{` ♥ ${p.favorites}`}</span>}
                </td>
                <td className="gal-col-actions">
                  {!favoritesOnly && (
                    <>
                      <button type="button" aria-label="Move up" disabled={busy || at <= 1} onClick={() => onMove(p, -1)}>
                        ↑
                      </button>
                      <button type="button" aria-label="Move down" disabled={busy || at >= count} onClick={() => onMove(p, 1)}>
                        ↓
                      </button>
                    </>
                  )}
                  {/* A photo that came from another computer has no path here: nothing to show or remove. */}
                  {!p.localPath ? (
                    <span className="hint">{`on ${away}`}</span>
                  ) : inFolder && p.localPath.startsWith(inFolder) ? (
                    <button type="button" disabled={busy} onClick={() => onShow(p)}>
                      Show
                    </button>
                  ) : (
                    <button type="button" disabled={busy} onClick={() => onRemove(p)}>
                      Remove
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
          <Spacer height={padBottom} />
        </tbody>
      </table>
    </div>
  );
}

// ---- the screen ----

interface Loaded {
  gallery: Gallery;
  photos: GalleryPhoto[];
  lock: LockState;
  // This computer's folder holds the photos; else `away` holds them, which may be gone for good
  // (`lost`; `seen`, its last pass, '' when it no longer syncs).
  here: boolean;
  away: string;
  lost: boolean;
  seen: string;
  unlocking: boolean;
}

type State = { loaded: Loaded | null; missing: boolean; error: string | null };

export function GalleryPage({ go, id = '' }: ScreenProps) {
  const [settings] = useSettings();
  const { busy, run } = useBusy();
  const toast = useToast();
  const [state, setState] = useState<State>({ loaded: null, missing: false, error: null });
  const [form, setForm] = useState<Form | null>(null);
  // The run on this gallery, whoever started it: this screen, or an unlock after payment.
  const progress = useSyncExternalStore(watchUploads, () => uploadStatus(id));
  const [favoritesOnly, setFavoritesOnly] = useState(false);
  const set = (patch: Partial<Form>) => setForm((f) => (f ? { ...f, ...patch } : f));

  // A slower earlier read never overwrites a later one. The form is filled afresh only when what
  // it shows was saved (or on opening); other reloads leave edits in progress alone.
  const startRead = useLatestRead();
  const load = useCallback(
    async (refill: boolean) => {
      const latest = startRead();
      try {
        const gallery = await getGallery(id);
        if (!latest()) return;
        if (!gallery) {
          setState({ loaded: null, missing: true, error: null });
          return;
        }
        const [lock, photos, stored, me, owed] = await Promise.all([
          isLocked(gallery),
          galleryPhotos(id),
          loadSettings(),
          thisComputer(),
          unlockPendingGalleries(),
        ]);
        const here = photosHere(gallery, photos, me);
        const home = here ? { name: ANOTHER_COMPUTER, seen: '', lost: false } : await homeComputer(gallery);
        if (!latest()) return;
        const loaded = { gallery, photos, lock, here, away: home.name, lost: home.lost, seen: home.seen, unlocking: owed.includes(id) };
        setState({ loaded, missing: false, error: null });
        if (refill) setForm(formOf(gallery, knownZone(stored.timezone)));
      } catch (e) {
        if (latest()) setState((s) => ({ ...s, error: errorText(e) }));
      }
    },
    [id, startRead],
  );

  // The stored rows show at once; the folder is checked once on opening (a missing folder is only a
  // quiet check) and read again after. The check waits in the gallery's queue, behind a publish
  // still running from before, so the page never waits on it.
  useEffect(() => {
    let live = true;
    setForm(null);
    setFavoritesOnly(false);
    void load(true)
      .then(() => syncFolder(id).catch(() => undefined))
      .then(() => {
        if (live) void load(false);
      });
    return () => {
      live = false;
    };
  }, [id, load]);

  // A run this screen didn't start (an unlock after payment) changes the photos and the lock; the
  // screen's own publish reads them again by itself.
  const running = progress !== null;
  const ran = useRef(running);
  useEffect(() => {
    if (ran.current && !running && busy !== 'publish') void load(false);
    ran.current = running;
  }, [running, busy, load]);

  // Writes elsewhere read the gallery again, never under a run on it nor over form edits not yet
  // saved. A form left as the gallery stood follows the gallery as read again.
  const shown = state.loaded?.gallery ?? null;
  const timezone = settings?.timezone;
  const quiet = useRef(true);
  quiet.current = busy === null && !running && !(form && shown && !sameForm(form, formOf(shown, knownZone(timezone))));
  useEffect(() => afterWritesSettle(() => quiet.current && void load(false), SETTLE_MS), [load]);
  const formFor = useRef(shown);
  useEffect(() => {
    const before = formFor.current;
    formFor.current = shown;
    if (!before || !shown || before === shown) return;
    const zone = knownZone(timezone);
    setForm((f) => (f && sameForm(f, formOf(before, zone)) ? formOf(shown, zone) : f));
  }, [shown, timezone]);

  const photos = state.loaded?.photos;
  const positions = useMemo(() => new Map((photos ?? []).map((p, i) => [p.id, i + 1])), [photos]);
  const favorites = useMemo(() => (photos ?? []).filter((p) => p.favorites > 0), [photos]);

  if (state.missing) {
    return (
      <div className="gallery-page">
        <button type="button" className="link" onClick={() => go({ page: 'galleries' })}>
          ← Galleries
        </button>
        <Notice kind="error">{GALLERY_NOT_FOUND_TEXT}</Notice>
      </div>
    );
  }
  const loaded = state.loaded;
  if (!loaded || !form) return <div className="gallery-page">{state.error && <Notice kind="error">{state.error}</Notice>}</div>;

  const { gallery: g, lock, here, away, lost, seen, unlocking } = loaded;
  const all = loaded.photos;
  const zone = knownZone(settings?.timezone);
  const ready = !!settings && clientPagesReady(settings);
  const published = g.status === 'published';
  const pending = all.filter((p) => !p.uploaded).length;
  const keepDays = settings ? galleryKeepDaysOf(settings) : 60;
  // Every button waits while a run goes on the gallery, as while the screen's own one does.
  const idle = busy === null && !running;
  const canDeliver = idle && ready && all.length > 0;
  const reload = () => void load(false);

  const line = [
    plural(all.length, 'photo'),
    published && pending ? `${pending} not uploaded yet` : '',
    favorites.length ? `${favorites.length} hearted by the client` : '',
  ]
    .filter(Boolean)
    .join(' · ');

  const phase = progress ? (PHASES[progress.phase] ?? 'Uploading') : '';

  const mainLabel = published ? 'Update gallery' : g.status === 'closed' ? 'Reopen gallery' : 'Upload and deliver';
  const doneText = published ? 'Gallery updated.' : g.status === 'closed' ? 'Gallery reopened.' : 'Gallery delivered.';

  // The form is saved first; the card shows from before the upload's first step until it ends.
  const deliver = () => {
    let saved = false;
    void run(
      'publish',
      async () => {
        await saveForm(g, form, zone);
        saved = true;
        const waiting = (await galleryPhotos(g.id)).filter((p) => !p.uploaded).length;
        await trackUpload(g.id, waiting, (report) => publishGallery(g.id, report));
      },
      doneText,
    ).finally(() => void load(saved));
  };

  const save = () =>
    void run(
      'save',
      async () => {
        await saveForm(g, form, zone);
        return true;
      },
      published ? 'Saved. Update the gallery to publish the change.' : 'Saved.',
    ).then((ok) => void load(ok === true));

  const takeOffline = () => void run('offline', () => unpublishGallery(g.id), 'Gallery is offline.').finally(reload);

  // "Lin_0042.jpg" as Lightroom's filter bar matches it: "Lin_0042". The write is asked for inside
  // the click, while the page may still use the clipboard.
  const copyFavorites = () =>
    void run('copy', () => navigator.clipboard.writeText(favorites.map((p) => bareName(p.fileName)).join(', ')), 'Favorite file names copied.');

  const showFolder = () =>
    void run('reveal', async () => {
      try {
        await revealInFolder(g.sourceFolder);
      } catch {
        throw new Error(FOLDER_GONE_TEXT);
      }
    });

  const check = () => void run('sync', () => syncFolder(g.id), (c) => syncText(c, published)).finally(reload);

  const useAnother = () =>
    void run('add', () => addFolder(g.id), (n) => (n ? `Added ${plural(n, 'photo')}.` : 'No new photos found in that folder.')).finally(
      reload,
    );

  // Nothing chosen: nothing to say.
  const takeOver = () =>
    void run('takeover', () => takeOverGallery(g.id))
      .then((c) => c && toast(takeOverText(c, published)))
      .finally(reload);

  const makeFolder = () => void run('folder', () => makeFolderNow(g.id), 'Folder made.').finally(reload);
  const move = (p: GalleryPhoto, delta: -1 | 1) => void run('move', () => movePhoto(g.id, p.id, delta)).finally(reload);
  const showPhoto = (p: GalleryPhoto) => void run('show', () => revealInFolder(p.localPath));
  const remove = (p: GalleryPhoto) => void run('remove', () => removePhoto(p.id)).finally(reload);

  // A view of favourites with none left (hearts taken back) is the whole list again.
  const onlyFavorites = favoritesOnly && favorites.length > 0;
  const photoActions = (
    <>
      {favorites.length > 0 && (
        <>
          <button type="button" onClick={() => setFavoritesOnly(!onlyFavorites)}>
            {onlyFavorites ? 'Show all' : `Show favorites (${favorites.length})`}
          </button>
          <button type="button" title="Paste into Lightroom's filter bar to pull these up" disabled={!idle} onClick={copyFavorites}>
            Copy favorite names
          </button>
        </>
      )}
      {/* The folder is on the computer that holds the photos. */}
      {here && g.sourceFolder && (
        <button type="button" disabled={!idle} onClick={showFolder}>
          {REVEAL_LABEL}
        </button>
      )}
      {here && (
        <>
          <button type="button" disabled={!idle} onClick={check}>
            Check folder
          </button>
          <button
            type="button"
            title={`Use photos from a folder somewhere else on your ${PLATFORM_NAME}`}
            disabled={!idle}
            onClick={useAnother}
          >
            Use another folder…
          </button>
        </>
      )}
    </>
  );

  return (
    <div className="gallery-page">
      <header className="page-head">
        <div className="money-title">
          <button type="button" className="link" onClick={() => go({ page: 'project', id: g.projectId })}>
            ← Project
          </button>
          <h1>{g.title}</h1>
          <p className="hint">
            <StageBadge status={g.status} good={published} /> {line}
          </p>
        </div>
        <div className="actions">
          {g.url && <LinkActions url={g.url} titled quiet />}
          <button type="button" className="primary" disabled={!canDeliver} onClick={deliver}>
            {mainLabel}
          </button>
        </div>
      </header>
      {state.error && <Notice kind="error">{state.error}</Notice>}
      {settings && !ready && <Notice>{NO_HOSTING_TEXT}</Notice>}
      {!here && (
        <Notice>
          {elsewhereText(away, unlocking, lost, seen && formatDay(seen, zone, true))}
          {lost && (
            <div className="actions">
              <button type="button" disabled={!idle} onClick={takeOver}>
                Choose the photos' folder…
              </button>
            </div>
          )}
        </Notice>
      )}
      {progress && (
        <Card>
          <p>{`${phase}… ${progress.done} of ${progress.total}`}</p>
          <Progress value={progress.total ? (progress.done / progress.total) * 100 : 0} label={phase} />
          <p className="hint">{KEEP_OPEN_TEXT}</p>
        </Card>
      )}

      <Card title="Settings">
        <div className="gal-form">
          <Field label="Title">
            <input value={form.title} onChange={(e) => set({ title: e.target.value })} />
          </Field>
          <Field label="Downloads">
            <select value={form.downloads} onChange={(e) => set({ downloads: e.target.value })}>
              {DOWNLOADS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Photos unlock" hint="until then the client sees smaller, watermarked proofs with saving turned off">
            <select value={form.lock} onChange={(e) => set({ lock: e.target.value })}>
              {LOCKS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </Field>
          <p className="hint">{lockText(lock, g, unlocking)}</p>
          {openCopiesOnline(lock, g) && (
            <div className="actions">
              <button type="button" disabled={!canDeliver} onClick={deliver}>
                Update now
              </button>
            </div>
          )}
          <Field label="Note at the top" hint="optional">
            <textarea
              rows={3}
              value={form.message}
              placeholder="Thanks again for having me. These are the edited picks from the night."
              onChange={(e) => set({ message: e.target.value })}
            />
          </Field>
          <Field label="Close the gallery on" hint={`leave empty for your default: ${keepDays} days after it's delivered`}>
            <input type="date" value={form.expires} onChange={(e) => set({ expires: e.target.value })} />
          </Field>
          <div className="actions">
            <button type="button" className="primary" disabled={!idle} onClick={save}>
              Save
            </button>
            {published && (
              <ConfirmButton label="Take offline" confirmLabel="Click again to take it offline" disabled={!idle} onConfirm={takeOffline} />
            )}
          </div>
        </div>
      </Card>

      <Card title="Photos" actions={photoActions}>
        {all.length === 0 ? (
          here && (
            <>
              <p className="inv-empty">{NO_PHOTOS_TEXT}</p>
              {g.sourceFolder ? (
                <p className="hint" title={g.sourceFolder}>
                  {homeShortened(g.sourceFolder)}
                </p>
              ) : (
                <>
                  <p className="hint">{NOT_BOOKED_TEXT}</p>
                  <div className="actions">
                    <button type="button" disabled={!idle} onClick={makeFolder}>
                      Make the folder now
                    </button>
                  </div>
                </>
              )}
            </>
          )
        ) : (
          <>
            <PhotoTable
              photos={onlyFavorites ? favorites : all}
              positions={positions}
              count={all.length}
              folder={g.sourceFolder}
              away={away}
              favoritesOnly={onlyFavorites}
              busy={!idle}
              onMove={move}
              onShow={showPhoto}
              onRemove={remove}
            />
            {here && (
              <p className="hint">
                {`To drop a photo, move it out of the gallery's folder and click Check folder.${
                  published ? " Changes reach the client's page the next time you update the gallery." : ''
                }`}
              </p>
            )}
          </>
        )}
      </Card>
    </div>
  );
}
