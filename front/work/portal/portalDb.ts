// The portal's own reads. Galleries belong to a subsystem above this one, so their published
// rows are read here rather than through its module.

import type { Db } from '../../core/data/db';

interface PublishedGalleryRow {
  title: string | null;
  url: string | null;
}

// Newest publication first.
export function selectPublishedGalleries(db: Db, projectId: string): Promise<PublishedGalleryRow[]> {
  return db.select<PublishedGalleryRow>(
    `SELECT title, url FROM galleries WHERE project_id = $1 AND status = 'published'
      ORDER BY COALESCE(published_at, created_at) DESC, rowid DESC`,
    [projectId],
  );
}

// Projects whose portal is on the site, oldest first.
export function selectLivePortals(db: Db): Promise<{ id: string }[]> {
  return db.select<{ id: string }>("SELECT id FROM projects WHERE portal_url <> '' ORDER BY created_at, id");
}
