// The lead finder's SQL, one named function per query. Values are always bound.

import type { Db } from '../core/db';

// ---- geocache ----

export interface GeocacheRow {
  lat: number | null;
  lng: number | null;
}

export async function readGeocache(db: Db, q: string): Promise<GeocacheRow | null> {
  const rows = await db.select<GeocacheRow>('SELECT lat, lng FROM geocache WHERE q = $1', [q]);
  return rows[0] ?? null;
}

// A later answer for the same text replaces the earlier one.
export async function writeGeocache(db: Db, q: string, point: GeocacheRow, at: string): Promise<void> {
  await db.execute(
    'INSERT INTO geocache (q, lat, lng, created_at) VALUES ($1, $2, $3, $4) ON CONFLICT(q) DO UPDATE SET lat = excluded.lat, lng = excluded.lng, created_at = excluded.created_at',
    [q, point.lat, point.lng, at],
  );
}
