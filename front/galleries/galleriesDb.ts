// The galleries' SQL. Values are always bound; lists go over as one JSON text and are read back
// with json_each, so a folder of a thousand photos is one call, not a thousand.

import { type Db, type Statement, withValues } from '../core/data/db';

export interface GalleryRow {
  id: string;
  project_id: string;
  slug: string;
  title: string;
  status: string | null;
  downloads: string | null;
  message: string | null;
  expires_at: string | null;
  url: string | null;
  source_folder: string | null;
  created_at: string;
  published_at: string | null;
  lock: string | null;
  variant: string | null;
  zip: string | null;
  home: string | null;
  file_key: string | null;
}

interface GalleryListSqlRow extends GalleryRow {
  project_title: string;
  client_name: string;
  photo_count: number;
}

export interface GalleryPhotoRow {
  id: string;
  gallery_id: string;
  file_name: string;
  local_path: string;
  width: number | null;
  height: number | null;
  uploaded: number | null;
  favorites: number | null;
  sort: number | null;
  src_sig: string | null;
}

// The one photo order: the screen, the page, the zip and movePhoto all read it. The id settles
// two files of one name from different folders.
const PHOTO_ORDER = 'sort, file_name, id';

export async function insertGallery(
  db: Db,
  row: Pick<GalleryRow, 'id' | 'project_id' | 'slug' | 'title' | 'status' | 'downloads' | 'message' | 'created_at' | 'home'>,
): Promise<void> {
  await db.execute(
    `INSERT INTO galleries (id, project_id, slug, title, status, downloads, message, created_at, home)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)`,
    [row.id, row.project_id, row.slug, row.title, row.status, row.downloads, row.message, row.created_at, row.home],
  );
}

export async function selectGallery(db: Db, id: string): Promise<GalleryRow | null> {
  return (await db.select<GalleryRow>('SELECT * FROM galleries WHERE id = $1', [id]))[0] ?? null;
}

export async function selectGalleryBySlug(db: Db, slug: string): Promise<GalleryRow | null> {
  return (await db.select<GalleryRow>('SELECT * FROM galleries WHERE slug = $1', [slug]))[0] ?? null;
}

export async function selectProjectGalleries(db: Db, projectId: string): Promise<GalleryRow[]> {
  return db.select<GalleryRow>('SELECT * FROM galleries WHERE project_id = $1 ORDER BY created_at DESC, id', [projectId]);
}

export async function selectGalleryList(db: Db): Promise<GalleryListSqlRow[]> {
  return db.select<GalleryListSqlRow>(
    `SELECT g.*, COALESCE(p.title, '') AS project_title, COALESCE(c.name, '') AS client_name,
            (SELECT count(*) FROM gallery_photos ph WHERE ph.gallery_id = g.id) AS photo_count
       FROM galleries g LEFT JOIN projects p ON p.id = g.project_id LEFT JOIN clients c ON c.id = p.client_id
      ORDER BY g.created_at DESC, g.id`,
  );
}

// The folders on this computer that galleries hold their photos in, oldest gallery first.
export async function selectGalleryFolders(db: Db): Promise<{ project_id: string; source_folder: string }[]> {
  return db.select("SELECT project_id, source_folder FROM galleries WHERE COALESCE(source_folder, '') <> '' ORDER BY created_at, id");
}

export async function selectPublishedGalleries(db: Db): Promise<GalleryRow[]> {
  return db.select<GalleryRow>("SELECT * FROM galleries WHERE status = 'published' ORDER BY created_at DESC, id");
}

export async function selectUnlockPendingIds(db: Db): Promise<string[]> {
  const rows = await db.select<{ id: string }>(
    "SELECT id FROM galleries WHERE unlock_pending = 1 AND status = 'published' ORDER BY created_at, id",
  );
  return rows.map((r) => r.id);
}

export async function selectPhotos(db: Db, galleryId: string): Promise<GalleryPhotoRow[]> {
  return db.select<GalleryPhotoRow>(`SELECT * FROM gallery_photos WHERE gallery_id = $1 ORDER BY ${PHOTO_ORDER}`, [galleryId]);
}

export async function selectPhotoGalleryId(db: Db, photoId: string): Promise<string | null> {
  const rows = await db.select<{ gallery_id: string }>('SELECT gallery_id FROM gallery_photos WHERE id = $1', [photoId]);
  return rows[0]?.gallery_id ?? null;
}

// Adds the photo ids of the JSON list $2 to the removed photos of gallery $1, once each, when
// something of the gallery may be online (it has a variant).
const REMEMBER_REMOVED = `UPDATE galleries
    SET removed_photos = (SELECT json_group_array(value) FROM (
          SELECT value FROM json_each(CASE WHEN json_valid(removed_photos) THEN removed_photos ELSE '[]' END)
          UNION SELECT value FROM json_each($2)))
  WHERE id = $1 AND COALESCE(variant, '') <> '' AND json_array_length($2) > 0`;

// The row goes and its id is kept for the removal of its files, in one transaction.
export async function deletePhoto(db: Db, galleryId: string, photoId: string): Promise<void> {
  const values = [galleryId, JSON.stringify([photoId]), photoId];
  await db.batch(withValues([REMEMBER_REMOVED, 'DELETE FROM gallery_photos WHERE id = $3 AND gallery_id = $1'], values));
}

// Photos taken out of the gallery whose files may still be on the clients site.
export async function selectRemovedPhotos(db: Db, galleryId: string): Promise<string[]> {
  const rows = await db.select<{ id: string }>(
    `SELECT j.value AS id FROM galleries g, json_each(CASE WHEN json_valid(g.removed_photos) THEN g.removed_photos ELSE '[]' END) j
      WHERE g.id = $1 AND j.type = 'text'`,
    [galleryId],
  );
  return rows.map((r) => r.id);
}

// These ids' files are gone; ids added meanwhile stay.
export async function forgetRemovedPhotos(db: Db, galleryId: string, ids: readonly string[]): Promise<void> {
  await db.execute(
    `UPDATE galleries
        SET removed_photos = (SELECT json_group_array(value) FROM json_each(removed_photos)
                               WHERE value NOT IN (SELECT value FROM json_each($2)))
      WHERE id = $1 AND json_valid(removed_photos)`,
    [galleryId, JSON.stringify(ids)],
  );
}

export interface SigChange {
  id: string;
  sig: string;
  // The copy online is of the former file: it goes up again.
  reset: boolean;
  // The file found here for a photo that had none on this computer.
  path?: string;
}

export interface NewPhoto {
  id: string;
  file_name: string;
  local_path: string;
  sort: number;
  src_sig: string;
}

// A folder's changes to one gallery, in one transaction: a failure leaves the rows as they were.
// Removed photos are kept for the removal of their files.
export async function applySync(
  db: Db,
  galleryId: string,
  removed: readonly string[],
  changed: readonly SigChange[],
  added: readonly NewPhoto[],
): Promise<void> {
  const values = [galleryId, JSON.stringify(removed), JSON.stringify(changed), JSON.stringify(added)];
  await db.batch(
    withValues(
      [
        REMEMBER_REMOVED,
        'DELETE FROM gallery_photos WHERE gallery_id = $1 AND id IN (SELECT value FROM json_each($2))',
        `UPDATE gallery_photos
            SET src_sig = json_extract(j.value, '$.sig'),
                local_path = coalesce(json_extract(j.value, '$.path'), local_path),
                uploaded = CASE WHEN json_extract(j.value, '$.reset') THEN 0 ELSE uploaded END
           FROM json_each($3) AS j
          WHERE gallery_photos.gallery_id = $1 AND gallery_photos.id = json_extract(j.value, '$.id')`,
        `INSERT INTO gallery_photos (id, gallery_id, file_name, local_path, uploaded, favorites, sort, src_sig)
         SELECT json_extract(value, '$.id'), $1, json_extract(value, '$.file_name'), json_extract(value, '$.local_path'),
                0, 0, json_extract(value, '$.sort'), json_extract(value, '$.src_sig')
           FROM json_each($4)`,
      ],
      values,
    ),
  );
}

// Swaps the photo with its neighbour `delta` places away and numbers the whole gallery 1, 2, 3, …
// in the new order, in one statement; nothing changes when the photo is not in the gallery or the
// neighbour would be past either end.
export async function movePhotoRow(db: Db, galleryId: string, photoId: string, delta: number): Promise<void> {
  await db.execute(
    `WITH ordered AS (
       SELECT id, row_number() OVER (ORDER BY ${PHOTO_ORDER}) AS pos FROM gallery_photos WHERE gallery_id = $1
     ), target AS (
       SELECT pos AS i, pos + $3 AS j FROM ordered WHERE id = $2
     ), placed AS (
       SELECT o.id, CASE o.pos WHEN t.i THEN t.j WHEN t.j THEN t.i ELSE o.pos END AS sort
         FROM ordered o, target t
        WHERE t.j <> t.i AND t.j BETWEEN 1 AND (SELECT count(*) FROM ordered)
     )
     UPDATE gallery_photos SET sort = placed.sort FROM placed
      WHERE gallery_photos.id = placed.id AND gallery_photos.sort IS NOT placed.sort`,
    [galleryId, photoId, delta],
  );
}

export async function updateAllUploaded(db: Db, galleryId: string, uploaded: boolean): Promise<void> {
  await db.execute('UPDATE gallery_photos SET uploaded = $2 WHERE gallery_id = $1', [galleryId, uploaded ? 1 : 0]);
}

export async function updatePhotoUploaded(db: Db, photoId: string, width: number | null, height: number | null): Promise<void> {
  await db.execute('UPDATE gallery_photos SET uploaded = 1, width = $2, height = $3 WHERE id = $1', [photoId, width, height]);
}

// A batch's photos online at their sizes, in one statement.
export async function updatePhotosUploaded(
  db: Db,
  photos: readonly { id: string; width: number | null; height: number | null }[],
): Promise<void> {
  if (!photos.length) return;
  await db.execute(
    `UPDATE gallery_photos SET uploaded = 1, width = json_extract(j.value, '$.width'), height = json_extract(j.value, '$.height')
       FROM json_each($1) AS j WHERE gallery_photos.id = json_extract(j.value, '$.id')`,
    [JSON.stringify(photos.map(({ id, width, height }) => ({ id, width, height })))],
  );
}

// The photo's list of hearting visitors; a damaged one reads as empty rather than failing the
// log's batch for good.
const HEARTED = "CASE WHEN json_valid(hearted_by) THEN CASE WHEN json_type(hearted_by) = 'array' THEN hearted_by ELSE '[]' END ELSE '[]' END";
// Enough for a family round one gallery; past it new visitors' hearts go uncounted.
const MAX_HEARTED = 200;

// Changes no row when the photo is not the gallery's.
// The gallery is found by its page's slug in the statement itself: a log of thousands of hearts
// reads nothing before its batch. A named visitor counts once and takes back only its own heart;
// a post naming nobody (a page published before visitors were named) takes back only a heart
// given so, never a named visitor's.
export const favoritesChange = (slug: string, photoId: string, delta: number, visitor: string): Statement => {
  const photo = 'id = $2 AND gallery_id = (SELECT id FROM galleries WHERE slug = $3)';
  const listed = `EXISTS (SELECT 1 FROM json_each(${HEARTED}) WHERE value = $1)`;
  if (!visitor)
    return delta > 0
      ? { query: `UPDATE gallery_photos SET favorites = COALESCE(favorites, 0) + 1 WHERE ${photo}`, values: ['', photoId, slug] }
      : {
          query: `UPDATE gallery_photos SET favorites = COALESCE(favorites, 0) - 1
            WHERE ${photo} AND COALESCE(favorites, 0) > json_array_length(${HEARTED})`,
          values: ['', photoId, slug],
        };
  return delta > 0
    ? {
        query: `UPDATE gallery_photos SET hearted_by = json_insert(${HEARTED}, '$[#]', $1), favorites = COALESCE(favorites, 0) + 1
          WHERE ${photo} AND NOT ${listed} AND json_array_length(${HEARTED}) < ${MAX_HEARTED}`,
        values: [visitor, photoId, slug],
      }
    : {
        query: `UPDATE gallery_photos
          SET hearted_by = (SELECT json_group_array(value) FROM json_each(${HEARTED}) WHERE value <> $1),
              favorites = max(0, COALESCE(favorites, 0) - 1)
          WHERE ${photo} AND ${listed}`,
        values: [visitor, photoId, slug],
      };
};
