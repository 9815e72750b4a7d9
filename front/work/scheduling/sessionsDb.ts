// The session types' SQL and the bookings' busy read. Values are always bound.

import type { Db } from '../../core/data/db';

export interface SessionTypeRow {
  id: string;
  name: string;
  slug: string;
  duration_min: number | null;
  buffer_min: number | null;
  location: string | null;
  description: string | null;
  public: number | null;
  active: number | null;
  kind: string | null;
  created_at: string;
}

// Oldest first; rowid breaks ties between types saved in the same millisecond.
export async function selectSessionTypes(db: Db, all: boolean): Promise<SessionTypeRow[]> {
  return db.select<SessionTypeRow>(`SELECT * FROM session_types ${all ? '' : 'WHERE active = 1 '}ORDER BY created_at, rowid`);
}

export async function insertSessionType(db: Db, row: SessionTypeRow): Promise<void> {
  await db.execute(
    `INSERT INTO session_types (id, name, slug, duration_min, buffer_min, location, description, public, active, kind, created_at)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)`,
    [
      row.id, row.name, row.slug, row.duration_min, row.buffer_min, row.location, row.description, row.public,
      row.active, row.kind, row.created_at,
    ],
  );
}

interface BusyBooking {
  start: string;
  end: string;
  bookingId: string;
}

// The bookings not cancelled that overlap [from, to), with their ids. Times are compared as
// instants: a start stored with an offset ("…-04:00") does not sort as text beside one stored in UTC.
export async function selectBusyBookings(db: Db, from: string, to: string): Promise<BusyBooking[]> {
  return db.select<BusyBooking>(
    `SELECT start, "end", id AS "bookingId" FROM bookings
      WHERE COALESCE(status, '') <> 'cancelled' AND julianday(start) < julianday($2) AND julianday("end") > julianday($1)
      ORDER BY julianday(start)`,
    [from, to],
  );
}
