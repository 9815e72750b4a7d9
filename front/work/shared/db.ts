// Client work's SQL, one named function per query. Values are always bound.

import { type Db, withValues } from '../../core/data/db';

// ---- rows ----

export interface ClientRow {
  id: string;
  name: string;
  email: string | null;
  phone: string | null;
  company: string | null;
  address: string | null;
  notes: string | null;
  lead_id: string | null;
  created_at: string;
  updated_at: string;
}

export interface ProjectRow {
  id: string;
  client_id: string;
  lead_id: string | null;
  title: string;
  genre: string | null;
  status: string | null;
  shoot_start: string | null;
  shoot_end: string | null;
  location: string | null;
  notes: string | null;
  slug: string;
  portal_url: string | null;
  created_at: string;
  updated_at: string;
}

// A project as the list reads it, with its client and its newest clash.
interface ProjectListRow extends ProjectRow {
  client_name: string | null;
  client_email: string | null;
  clash: string | null;
}

export interface ServiceRow {
  id: string;
  kind: string | null;
  name: string | null;
  description: string | null;
  price_cents: number | null;
  hours: number | null;
  deliverables: string | null;
  genre: string | null;
  contract_id: string | null;
  session_type_id?: string | null;
  active: number | null;
  sort: number | null;
  created_at: string;
}

export interface ActivityRow {
  id: string;
  project_id: string;
  at: string;
  kind: string;
  text: string;
}

// ---- any table ----

// The table's column names; empty for a table that does not exist.
export async function selectColumns(db: Db, table: string): Promise<string[]> {
  const rows = await db.select<{ name: string }>('SELECT name FROM pragma_table_info($1)', [table]);
  return rows.map((r) => r.name);
}

// `table` and `columns` must be checked against the schema by the caller; only values are bound.
export async function updateColumns(db: Db, table: string, id: string, columns: readonly string[], values: readonly unknown[]): Promise<void> {
  const sets = columns.map((c, i) => `"${c}" = $${i + 1}`).join(', ');
  await db.execute(`UPDATE "${table}" SET ${sets} WHERE id = $${columns.length + 1}`, [...values, id]);
}

// ---- clients ----

export async function selectClient(db: Db, id: string): Promise<ClientRow | null> {
  return (await db.select<ClientRow>('SELECT * FROM clients WHERE id = $1', [id]))[0] ?? null;
}

export async function selectClientByEmail(db: Db, email: string): Promise<ClientRow | null> {
  const rows = await db.select<ClientRow>('SELECT * FROM clients WHERE lower(email) = $1 ORDER BY created_at, id LIMIT 1', [email]);
  return rows[0] ?? null;
}

export async function insertClient(db: Db, row: ClientRow): Promise<void> {
  await db.execute(
    'INSERT INTO clients (id, name, email, phone, company, address, notes, lead_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)',
    [row.id, row.name, row.email, row.phone, row.company, row.address, row.notes, row.lead_id, row.created_at, row.updated_at],
  );
}

// ---- projects ----

export async function selectProject(db: Db, id: string): Promise<ProjectRow | null> {
  return (await db.select<ProjectRow>('SELECT * FROM projects WHERE id = $1', [id]))[0] ?? null;
}

export async function selectProjectBySlug(db: Db, slug: string): Promise<ProjectRow | null> {
  return (await db.select<ProjectRow>('SELECT * FROM projects WHERE slug = $1', [slug]))[0] ?? null;
}

// Newest made first: the list's own order, by the shoot's moment, is `listProjects`'s (a stored
// time's text doesn't sort as its moment does); this one settles ties.
export async function selectProjectList(db: Db): Promise<ProjectListRow[]> {
  return db.select<ProjectListRow>(
    `SELECT p.*, c.name AS client_name, c.email AS client_email,
       (SELECT a.text FROM activity a WHERE a.project_id = p.id AND a.kind = 'clash' ORDER BY a.at DESC, a.rowid DESC LIMIT 1) AS clash
     FROM projects p LEFT JOIN clients c ON c.id = p.client_id
     ORDER BY p.created_at DESC, p.rowid DESC`,
  );
}

// A lead's projects still under way, oldest first.
export async function selectOpenProjectsOfLead(db: Db, leadId: string): Promise<ProjectRow[]> {
  return db.select<ProjectRow>(
    `SELECT * FROM projects WHERE lead_id = $1 AND COALESCE(status, 'inquiry') NOT IN ('lost', 'complete')
      ORDER BY created_at, rowid`,
    [leadId],
  );
}

export async function selectNewestProjectOfLead(db: Db, leadId: string): Promise<ProjectRow | null> {
  const rows = await db.select<ProjectRow>('SELECT * FROM projects WHERE lead_id = $1 ORDER BY created_at DESC, rowid DESC LIMIT 1', [
    leadId,
  ]);
  return rows[0] ?? null;
}

export async function insertProject(db: Db, row: ProjectRow): Promise<void> {
  await db.execute(
    `INSERT INTO projects (id, client_id, lead_id, title, genre, status, shoot_start, shoot_end, location, notes, slug, portal_url, created_at, updated_at)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)`,
    [
      row.id, row.client_id, row.lead_id, row.title, row.genre, row.status, row.shoot_start, row.shoot_end,
      row.location, row.notes, row.slug, row.portal_url, row.created_at, row.updated_at,
    ],
  );
}

// Everything hanging off a project, children before parents; pending mail goes, sent mail stays
// as the record. One call and one transaction, so a failure part-way keeps the whole project.
const DELETE_PROJECT = [
  'DELETE FROM installments WHERE invoice_id IN (SELECT id FROM invoices WHERE project_id = $1)',
  'DELETE FROM invoices WHERE project_id = $1',
  'DELETE FROM signatures WHERE proposal_id IN (SELECT id FROM proposals WHERE project_id = $1)',
  'DELETE FROM proposals WHERE project_id = $1',
  'DELETE FROM gallery_photos WHERE gallery_id IN (SELECT id FROM galleries WHERE project_id = $1)',
  'DELETE FROM galleries WHERE project_id = $1',
  'DELETE FROM bookings WHERE project_id = $1',
  "DELETE FROM outbox WHERE project_id = $1 AND status = 'pending'",
  'DELETE FROM activity WHERE project_id = $1',
  'DELETE FROM projects WHERE id = $1',
];

export async function deleteProjectRows(db: Db, id: string): Promise<void> {
  await db.batch(withValues(DELETE_PROJECT, [id]));
}

interface BookingOfProject {
  id: string;
  calendar: string | null;
  calendar_event_id: string | null;
}

export async function selectLiveBookings(db: Db, projectId: string): Promise<BookingOfProject[]> {
  return db.select<BookingOfProject>(
    "SELECT id, calendar, calendar_event_id FROM bookings WHERE project_id = $1 AND COALESCE(status, '') <> 'cancelled'",
    [projectId],
  );
}

// The brief goes and replies forget the project, before the project itself is deleted.
export async function detachProject(db: Db, projectId: string): Promise<void> {
  await db.batch(
    withValues(
      [
        'DELETE FROM project_briefs WHERE project_id = $1',
        "UPDATE replies SET project_id = NULL, booking_id = NULL, move_to = '' WHERE project_id = $1",
      ],
      [projectId],
    ),
  );
}

// ---- activity ----

export async function selectActivity(db: Db, projectId: string, limit: number): Promise<ActivityRow[]> {
  return db.select<ActivityRow>('SELECT * FROM activity WHERE project_id = $1 ORDER BY at DESC, rowid DESC LIMIT $2', [projectId, limit]);
}

// ---- services ----

export async function selectServices(db: Db, all: boolean): Promise<ServiceRow[]> {
  return db.select<ServiceRow>(
    `SELECT * FROM services ${all ? '' : 'WHERE active = 1 '}ORDER BY kind DESC, sort, created_at`,
  );
}

export async function insertService(db: Db, row: ServiceRow): Promise<void> {
  await db.execute(
    `INSERT INTO services (id, kind, name, description, price_cents, hours, deliverables, genre, contract_id, session_type_id, active, sort, created_at)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)`,
    [
      row.id, row.kind, row.name, row.description, row.price_cents, row.hours, row.deliverables, row.genre,
      row.contract_id, row.session_type_id ?? null, row.active, row.sort, row.created_at,
    ],
  );
}

export async function deleteServiceRow(db: Db, id: string): Promise<void> {
  await db.execute('DELETE FROM services WHERE id = $1', [id]);
}
