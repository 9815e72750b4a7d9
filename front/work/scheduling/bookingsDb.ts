// The bookings' SQL. Values are always bound; times are compared as instants (julianday), since a
// start stored with an offset does not sort as text beside one stored in UTC.

import { type Db, withValues } from '../../core/data/db';
import { recordIntents } from '../mail';

export interface BookingRow {
  id: string;
  project_id: string | null;
  client_id: string | null;
  session_type_id: string | null;
  title: string | null;
  start: string;
  end: string;
  status: string | null;
  name: string | null;
  email: string | null;
  notes: string | null;
  location: string | null;
  calendar: string | null;
  calendar_event_id: string | null;
  source: string | null;
  sequence: number | null;
  token: string | null;
  client_tz: string | null;
  created_at: string;
}

interface UpcomingRow extends BookingRow {
  project_title: string | null;
}

const COLUMNS = [
  'id', 'project_id', 'client_id', 'session_type_id', 'title', 'start', 'end', 'status', 'name', 'email', 'notes',
  'location', 'calendar', 'calendar_event_id', 'source', 'sequence', 'token', 'client_tz', 'created_at',
] as const;

// The confirmation mail a booking ($1, confirmed on a project) owes, recorded at $2.
const CONFIRMED = (at: string) => `SELECT id AS key, project_id, NULL AS installment_id, id AS booking_id, NULL AS amount_cents, ${at} AS at
   FROM bookings WHERE id = $1 AND status = 'confirmed'`;

// With `tell`, a confirmed booking records the client mail it owes with it.
export async function insertBooking(db: Db, row: BookingRow, tell = false): Promise<void> {
  const insert = `INSERT INTO bookings (${COLUMNS.map((c) => `"${c}"`).join(', ')}) VALUES (${COLUMNS.map((_, i) => `$${i + 1}`).join(', ')})`;
  const values = COLUMNS.map((c) => row[c]);
  if (!tell) {
    await db.execute(insert, values);
    return;
  }
  const at = `$${COLUMNS.indexOf('created_at') + 1}`;
  await db.batch(withValues([insert, recordIntents('booking_confirmed', CONFIRMED(at))], values));
}

// A requested booking becomes confirmed, with the client mail that owes; false when it was not
// requested (any more).
export async function confirmRequestedRow(db: Db, id: string, at: string): Promise<boolean> {
  const [done] = await db.batch(
    withValues(["UPDATE bookings SET status = 'confirmed' WHERE id = $1 AND status = 'requested'", recordIntents('booking_confirmed', `${CONFIRMED('$2')} AND changes() = 1`)], [
      id,
      at,
    ]),
  );
  return (done?.rowsAffected ?? 0) > 0;
}

export async function selectBooking(db: Db, id: string): Promise<BookingRow | null> {
  return (await db.select<BookingRow>('SELECT * FROM bookings WHERE id = $1', [id]))[0] ?? null;
}

// Not cancelled, overlapping [from, to), by start, with the project's title.
export async function selectUpcoming(db: Db, from: string, to: string): Promise<UpcomingRow[]> {
  return db.select<UpcomingRow>(
    `SELECT b.*, p.title AS project_title FROM bookings b LEFT JOIN projects p ON p.id = b.project_id
      WHERE COALESCE(b.status, '') <> 'cancelled' AND julianday(b."end") > julianday($1) AND julianday(b.start) < julianday($2)
      ORDER BY julianday(b.start), b.created_at`,
    [from, to],
  );
}

export async function selectProjectBookings(db: Db, projectId: string): Promise<BookingRow[]> {
  return db.select<BookingRow>(
    `SELECT * FROM bookings WHERE project_id = $1 AND COALESCE(status, '') <> 'cancelled'
      ORDER BY julianday(start), created_at`,
    [projectId],
  );
}

// Not cancelled: the page offers a cancelled time again, so a post for it is a new request. A log
// line read twice is already handled once by its id.
export async function selectSameRequest(db: Db, typeId: string, start: string, email: string): Promise<number> {
  const rows = await db.select<{ n: number }>(
    `SELECT COUNT(*) AS n FROM bookings
      WHERE session_type_id = $1 AND abs(julianday(start) - julianday($2)) * 86400 < 60 AND lower(email) = lower($3)
        AND COALESCE(status, '') <> 'cancelled'`,
    [typeId, start, email],
  );
  return rows[0]?.n ?? 0;
}

// Page bookings made in the last hour (all), and in the last day from the address: one read.
export async function selectRecentPageBookings(
  db: Db,
  hourAgo: string,
  dayAgo: string,
  email: string,
): Promise<{ hour: number; addressDay: number }> {
  const rows = await db.select<{ hour: number; address_day: number }>(
    `SELECT COALESCE(SUM(julianday(created_at) >= julianday($1)), 0) AS hour,
            COALESCE(SUM(lower(email) = lower($3)), 0) AS address_day
       FROM bookings WHERE source = 'page' AND julianday(created_at) >= julianday($2)`,
    [hourAgo, dayAgo, email],
  );
  return { hour: rows[0]?.hour ?? 0, addressDay: rows[0]?.address_day ?? 0 };
}

// The project's live booking starting within a minute of `start`.
export async function selectProjectBookingAt(db: Db, projectId: string, start: string): Promise<BookingRow | null> {
  const rows = await db.select<BookingRow>(
    `SELECT * FROM bookings WHERE project_id = $1 AND COALESCE(status, '') <> 'cancelled'
      AND abs(julianday(start) - julianday($2)) * 86400 < 60 ORDER BY created_at LIMIT 1`,
    [projectId, start],
  );
  return rows[0] ?? null;
}

interface AcceptedPackageRow {
  hours: number | null;
  session_type_id: string | null;
  duration_min: number | null;
  type_location: string | null;
}

// The package of the project's newest accepted proposal, with its service's hours and type.
export async function selectAcceptedPackage(db: Db, projectId: string): Promise<AcceptedPackageRow | null> {
  const rows = await db.select<AcceptedPackageRow>(
    `SELECT s.hours, s.session_type_id, t.duration_min, t.location AS type_location
       FROM proposals pr
       JOIN services s ON s.id = CASE WHEN json_valid(pr.accepted) THEN json_extract(pr.accepted, '$.packageId') END
       LEFT JOIN session_types t ON t.id = s.session_type_id
      WHERE pr.project_id = $1 AND pr.status = 'accepted'
      ORDER BY pr.accepted_at DESC, pr.created_at DESC LIMIT 1`,
    [projectId],
  );
  return rows[0] ?? null;
}

// The mail of a booking under any rule, newest first, by the end of its dedupe key: the booking's id
// for its confirmation ("{rule id}:{booking id}"), the id and a move's sequence for that move's
// ("{rule id}:{booking id}:{sequence}"), so neither is ever taken for the other.
export async function selectBookingMails(db: Db, key: string): Promise<{ status: string; error: string }[]> {
  const rows = await db.select<{ status: string; error: string | null }>(
    `SELECT status, error FROM outbox WHERE substr(dedupe, -length($1) - 1) = ':' || $1 ORDER BY created_at DESC, rowid DESC`,
    [key],
  );
  return rows.map((r) => ({ status: r.status, error: r.error ?? '' }));
}
