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

// ---- leads ----

// A `leads` row as SQLite gives it; columns added by later upgrades may be missing on a row
// read with an explicit column list.
export interface LeadRow {
  id: string;
  place_id: string | null;
  name: string;
  address: string | null;
  lat: number | null;
  lng: number | null;
  phone: string | null;
  website: string | null;
  domain: string | null;
  rating: number | null;
  review_count: number | null;
  price_level: string | null;
  types: string | null;
  maps_url: string | null;
  industry: string | null;
  distance_km: number | null;
  stage: string | null;
  status: string | null;
  score: number | null;
  tags: string | null;
  email: string | null;
  contact_name: string | null;
  contact_source: string | null;
  audit: string | null;
  snapshot_slug: string | null;
  snapshot_url: string | null;
  notes: string | null;
  created_at: string;
  updated_at: string;
  sent_at: string | null;
  socials?: string | null;
  event?: string | null;
  shows?: string | null;
  why_me?: string | null;
  pitch_gallery?: string | null;
  audience_read?: string | null;
}

export async function selectLead(db: Db, id: string): Promise<LeadRow | null> {
  const rows = await db.select<LeadRow>('SELECT * FROM leads WHERE id = $1', [id]);
  return rows[0] ?? null;
}

export async function selectLeads(db: Db): Promise<LeadRow[]> {
  return db.select<LeadRow>('SELECT * FROM leads ORDER BY score DESC, created_at DESC');
}

export type LeadSummaryRow = Pick<
  LeadRow,
  | 'id'
  | 'place_id'
  | 'name'
  | 'address'
  | 'lat'
  | 'lng'
  | 'industry'
  | 'distance_km'
  | 'status'
  | 'score'
  | 'tags'
  | 'email'
  | 'contact_name'
  | 'snapshot_slug'
  | 'created_at'
  | 'sent_at'
  | 'event'
  | 'shows'
> & { audited: number };

// In list order; only the given statuses when `statuses` is not null, at most `limit` (−1: all).
export async function selectLeadSummaries(
  db: Db,
  statuses: readonly string[] | null = null,
  limit = -1,
): Promise<LeadSummaryRow[]> {
  return db.select<LeadSummaryRow>(
    `SELECT id, place_id, name, address, lat, lng, industry, distance_km, status, score, tags, email,
       contact_name, snapshot_slug, created_at, sent_at, event, shows,
       (audit IS NOT NULL AND audit NOT IN ('', 'null')) AS audited
     FROM leads
     WHERE $1 IS NULL OR status IN (SELECT value FROM json_each($1))
     ORDER BY score DESC, created_at DESC LIMIT $2`,
    [statuses ? JSON.stringify(statuses) : null, limit],
  );
}

export async function selectLeadsByIds(db: Db, ids: readonly string[]): Promise<LeadRow[]> {
  return db.select<LeadRow>('SELECT * FROM leads WHERE id IN (SELECT value FROM json_each($1))', [JSON.stringify(ids)]);
}

// The published pages' slugs of these leads.
export async function selectSnapshotSlugs(db: Db, ids: readonly string[]): Promise<string[]> {
  const rows = await db.select<{ snapshot_slug: string }>(
    `SELECT snapshot_slug FROM leads
     WHERE id IN (SELECT value FROM json_each($1)) AND snapshot_slug IS NOT NULL AND snapshot_slug <> ''`,
    [JSON.stringify(ids)],
  );
  return rows.map((r) => r.snapshot_slug);
}

export async function selectLeadByPlaceId(db: Db, placeId: string): Promise<LeadRow | null> {
  const rows = await db.select<LeadRow>('SELECT * FROM leads WHERE place_id = $1', [placeId]);
  return rows[0] ?? null;
}

// Event leads whose event text holds `mark` ("start":" and a day), in table order.
export async function selectEventLeadsMarked(db: Db, mark: string): Promise<LeadRow[]> {
  return db.select<LeadRow>('SELECT * FROM leads WHERE instr(event, $1) > 0 ORDER BY rowid', [mark]);
}

export interface EventKeyRow {
  id: string;
  name: string;
  event: string;
}

export async function selectEventKeys(db: Db): Promise<EventKeyRow[]> {
  return db.select<EventKeyRow>(
    "SELECT id, name, event FROM leads WHERE event IS NOT NULL AND event != '' ORDER BY rowid",
  );
}

// The leads a find may match, in one call and in table order: by place_id, the lead `id` that an
// index picked, and the leads on `domain` whose lower-cased website holds `page` ('' holds in
// every website). A null key matches nothing.
export async function selectMatchCandidates(
  db: Db,
  keys: { placeId: string | null; id: string | null; domain: string | null; page: string },
): Promise<LeadRow[]> {
  return db.select<LeadRow>(
    'SELECT * FROM leads WHERE place_id = $1 OR id = $2 OR (domain = $3 AND instr(lower(website), $4) > 0) ORDER BY rowid',
    [keys.placeId, keys.id, keys.domain, keys.page],
  );
}

export interface DuplicateKeyRow {
  id: string;
  name: string;
  address: string | null;
  phone: string | null;
}

export async function selectDuplicateKeys(db: Db): Promise<DuplicateKeyRow[]> {
  return db.select<DuplicateKeyRow>('SELECT id, name, address, phone FROM leads ORDER BY rowid');
}

// The columns a new lead is written with, in this order.
export interface NewLeadRow {
  id: string;
  place_id: string | null;
  name: string;
  address: string;
  lat: number | null;
  lng: number | null;
  phone: string;
  website: string;
  domain: string;
  rating: number | null;
  review_count: number | null;
  price_level: string;
  types: string;
  maps_url: string;
  industry: string;
  distance_km: number | null;
  status: string;
  created_at: string;
  updated_at: string;
  email: string;
  contact_source: string;
  stage: string | null;
  tags: string;
  notes: string;
  contact_name: string;
  socials: string;
  event: string | null;
}

// Two imports may insert one place at once: the second gets no row instead of an error.
const INSERT_LEAD =
  'INSERT INTO leads (id, place_id, name, address, lat, lng, phone, website, domain, rating, ' +
  'review_count, price_level, types, maps_url, industry, distance_km, status, created_at, updated_at, ' +
  'email, contact_source, stage, tags, notes, contact_name, socials, event) ' +
  'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, ' +
  '$21, $22, $23, $24, $25, $26, $27) ON CONFLICT(place_id) DO NOTHING RETURNING *';

// The inserted row, or null when a lead with this place_id is there already. A select, so the
// caller announces the write.
export async function insertLeadUnlessPlaced(db: Db, row: NewLeadRow): Promise<LeadRow | null> {
  const rows = await db.select<LeadRow>(INSERT_LEAD, [
    row.id, row.place_id, row.name, row.address, row.lat, row.lng, row.phone, row.website, row.domain,
    row.rating, row.review_count, row.price_level, row.types, row.maps_url, row.industry, row.distance_km,
    row.status, row.created_at, row.updated_at, row.email, row.contact_source, row.stage, row.tags,
    row.notes, row.contact_name, row.socials, row.event,
  ]);
  return rows[0] ?? null;
}

// The columns `updateLead` may write; nothing else reaches an UPDATE's column list.
export const LEAD_PATCH_COLUMNS = [
  'stage', 'address', 'status', 'score', 'tags', 'email', 'contact_name', 'contact_source', 'audit',
  'snapshot_slug', 'snapshot_url', 'notes', 'sent_at', 'website', 'domain', 'phone', 'socials', 'event',
  'shows', 'why_me', 'pitch_gallery', 'audience_read',
] as const;

export type LeadPatchColumn = (typeof LEAD_PATCH_COLUMNS)[number];

// Only the patched columns, so the statement stays short; names come from LEAD_PATCH_COLUMNS.
export async function updateLeadColumns(
  db: Db,
  id: string,
  values: ReadonlyMap<LeadPatchColumn, unknown>,
  updatedAt: string,
): Promise<void> {
  const columns = [...values.keys()];
  if (!columns.every((c) => LEAD_PATCH_COLUMNS.includes(c))) throw new Error('Unknown lead column.');
  const sets = [...columns, 'updated_at'].map((c, i) => c + ' = $' + (i + 1));
  await db.execute('UPDATE leads SET ' + sets.join(', ') + ' WHERE id = $' + (columns.length + 2), [
    ...values.values(),
    updatedAt,
    id,
  ]);
}

export type LeadChild = 'drafts' | 'replies' | 'brandy_answers' | 'batch_items' | 'lead_contacts' | 'lead_notes';

const DELETE_CHILDREN: Record<LeadChild, string> = {
  drafts: 'DELETE FROM drafts WHERE lead_id IN (SELECT value FROM json_each($1))',
  replies: 'DELETE FROM replies WHERE lead_id IN (SELECT value FROM json_each($1))',
  brandy_answers: 'DELETE FROM brandy_answers WHERE lead_id IN (SELECT value FROM json_each($1))',
  batch_items: 'DELETE FROM batch_items WHERE lead_id IN (SELECT value FROM json_each($1))',
  lead_contacts: 'DELETE FROM lead_contacts WHERE lead_id IN (SELECT value FROM json_each($1))',
  lead_notes: 'DELETE FROM lead_notes WHERE lead_id IN (SELECT value FROM json_each($1))',
};

// Deleted with a lead, but a failure there must not keep the lead.
const OPTIONAL_CHILDREN: readonly LeadChild[] = ['batch_items', 'lead_contacts', 'lead_notes'];

// Children go first, so a failure part-way leaves the lead there to be deleted again.
export async function deleteLeadRows(db: Db, ids: readonly string[], children: readonly LeadChild[]): Promise<void> {
  const list = JSON.stringify(ids);
  for (const table of children) {
    const work = db.execute(DELETE_CHILDREN[table], [list]);
    if (OPTIONAL_CHILDREN.includes(table)) await work.catch(() => undefined);
    else await work;
  }
  await db.execute('DELETE FROM leads WHERE id IN (SELECT value FROM json_each($1))', [list]);
}

// What a do-not-contact entry is compared with.
export interface ListedCandidateRow {
  id: string;
  name: string;
  email: string | null;
  domain: string | null;
  organizer: string | null;
  snapshot_slug: string | null;
  // 1 when the lead has a send.
  sent: number;
}

// Leads a listed value may remove: no project points to them and they aren't clients.
export async function selectListedCandidates(db: Db): Promise<ListedCandidateRow[]> {
  return db.select<ListedCandidateRow>(
    `SELECT l.id, l.name, l.email, l.domain, l.snapshot_slug,
            CASE WHEN json_valid(l.event) THEN json_extract(l.event, '$.organizer') END AS organizer,
            EXISTS (SELECT 1 FROM sends s WHERE s.lead_id = l.id) AS sent
       FROM leads l
      WHERE coalesce(l.status, '') != $1
        AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.lead_id = l.id)
      ORDER BY l.rowid`,
    ['client'],
  );
}

export async function leadHasSend(db: Db, id: string): Promise<boolean> {
  return (await db.select('SELECT 1 FROM sends WHERE lead_id = $1 LIMIT 1', [id])).length > 0;
}

export async function domainHasSend(db: Db, domain: string): Promise<boolean> {
  const rows = await db.select(
    'SELECT 1 FROM leads l JOIN sends s ON s.lead_id = l.id WHERE l.domain = $1 LIMIT 1',
    [domain],
  );
  return rows.length > 0;
}

// ---- events and venues that end ----

export interface OpenEventRow {
  id: string;
  event: string;
  notes: string | null;
}

export async function selectOpenEventLeads(db: Db, statuses: readonly string[]): Promise<OpenEventRow[]> {
  return db.select<OpenEventRow>(
    `SELECT id, event, notes FROM leads
      WHERE event IS NOT NULL AND event != '' AND status IN (SELECT value FROM json_each($1))`,
    [JSON.stringify(statuses)],
  );
}

export interface ClosedVenueRow {
  id: string;
  name: string;
  shows: string;
}

export async function selectClosedVenueLeads(db: Db): Promise<ClosedVenueRow[]> {
  return db.select<ClosedVenueRow>(
    "SELECT id, name, shows FROM leads WHERE status = $1 AND shows IS NOT NULL AND shows NOT IN ('', '[]')",
    ['closed'],
  );
}

export async function rejectPendingDrafts(db: Db, leadId: string): Promise<void> {
  await db.execute('UPDATE drafts SET status = $1 WHERE lead_id = $2 AND status = $3', ['rejected', leadId, 'pending']);
}

// ---- drafts ----

export interface DraftRow {
  id: string;
  lead_id: string;
  subject: string;
  body: string;
  original_subject: string;
  original_body: string;
  status: string | null;
  error: string | null;
  created_at: string;
  sent_at: string | null;
  step?: number | null;
  reader?: string | null;
}

export async function selectDraftsOf(db: Db, leadId: string): Promise<DraftRow[]> {
  return db.select<DraftRow>('SELECT * FROM drafts WHERE lead_id = $1 ORDER BY created_at DESC', [leadId]);
}

export async function selectPendingDrafts(db: Db): Promise<DraftRow[]> {
  return db.select<DraftRow>('SELECT * FROM drafts WHERE status = $1 ORDER BY created_at ASC', ['pending']);
}

export async function selectLeadsWithPendingDrafts(db: Db): Promise<LeadRow[]> {
  return db.select<LeadRow>(
    'SELECT * FROM leads WHERE id IN (SELECT lead_id FROM drafts WHERE status = $1)',
    ['pending'],
  );
}

// ---- the side bar's counts ----

export interface CountsRow {
  leads: number;
  newLeads: number;
  pending: number;
  sentToday: number;
  sentTotal: number;
}

export async function selectCounts(db: Db, dayStart: string): Promise<CountsRow> {
  const rows = await db.select<CountsRow>(
    `SELECT (SELECT count(*) FROM leads) AS leads,
            (SELECT count(*) FROM leads WHERE status = $1) AS newLeads,
            (SELECT count(*) FROM drafts WHERE status = $2) AS pending,
            (SELECT count(*) FROM sends WHERE sent_at >= $3) AS sentToday,
            (SELECT count(*) FROM sends) AS sentTotal`,
    ['new', 'pending', dayStart],
  );
  return rows[0] ?? { leads: 0, newLeads: 0, pending: 0, sentToday: 0, sentTotal: 0 };
}

// ---- the do-not-contact list ----

export interface SuppressionRow {
  value: string;
  kind: string;
  reason: string | null;
  created_at: string;
}

// A value already listed takes the new reason and time only when `upgrade` holds and its own
// reason is not an unsubscribe.
export async function upsertSuppression(
  db: Db,
  entry: SuppressionRow,
  upgrade: boolean,
): Promise<void> {
  await db.execute(
    `INSERT INTO suppression (value, kind, reason, created_at) VALUES ($1, $2, $3, $4)
     ON CONFLICT(value) DO UPDATE SET reason = excluded.reason, created_at = excluded.created_at
      WHERE $5 AND lower(coalesce(suppression.reason, '')) NOT LIKE $6`,
    [entry.value, entry.kind, entry.reason, entry.created_at, upgrade, 'unsubscribed%'],
  );
}

export async function deleteSuppression(db: Db, value: string): Promise<void> {
  await db.execute('DELETE FROM suppression WHERE value = $1', [value]);
}

export async function selectSuppression(db: Db): Promise<SuppressionRow[]> {
  return db.select<SuppressionRow>('SELECT value, kind, reason, created_at FROM suppression ORDER BY created_at DESC');
}

// The entries among `values`, in the order of `values`.
export async function selectSuppressed(db: Db, values: readonly string[]): Promise<SuppressionRow[]> {
  return db.select<SuppressionRow>(
    `SELECT s.value, s.kind, s.reason, s.created_at
       FROM json_each($1) j JOIN suppression s ON s.value = j.value
      ORDER BY j.key`,
    [JSON.stringify(values)],
  );
}

export async function selectFirstSuppressed(db: Db, values: readonly string[]): Promise<SuppressionRow | null> {
  const rows = await db.select<SuppressionRow>(
    `SELECT s.value, s.kind, s.reason, s.created_at
       FROM json_each($1) j JOIN suppression s ON s.value = j.value
      ORDER BY j.key LIMIT 1`,
    [JSON.stringify(values)],
  );
  return rows[0] ?? null;
}

// ---- half-price batches ----

export interface BatchJobRow {
  id: string;
  kind: string;
  created_at: string;
  total: number | null;
  status: string;
}

export interface BatchItemRow {
  id: string;
  batch_id: string;
  lead_id: string;
  // JSON texts: the stored site facts and the site's e-mail addresses.
  facts: string;
  emails: string;
}

// All the items of a batch in one statement, so a batch is never half recorded.
export async function insertBatchItems(db: Db, items: readonly BatchItemRow[]): Promise<void> {
  await db.execute(
    `INSERT INTO batch_items (id, batch_id, lead_id, facts, emails)
     SELECT json_extract(value, '$.id'), json_extract(value, '$.batch_id'), json_extract(value, '$.lead_id'),
            json_extract(value, '$.facts'), json_extract(value, '$.emails')
       FROM json_each($1)`,
    [JSON.stringify(items)],
  );
}

export async function insertBatchJob(db: Db, job: BatchJobRow): Promise<void> {
  await db.execute('INSERT INTO batch_jobs (id, kind, created_at, total, status) VALUES ($1, $2, $3, $4, $5)', [
    job.id,
    job.kind,
    job.created_at,
    job.total,
    job.status,
  ]);
}

export async function deleteBatchItems(db: Db, batchId: string): Promise<void> {
  await db.execute('DELETE FROM batch_items WHERE batch_id = $1', [batchId]);
}

export async function markBatchDone(db: Db, batchId: string): Promise<void> {
  await db.execute('UPDATE batch_jobs SET status = $1 WHERE id = $2', ['done', batchId]);
}

// Oldest first.
export async function selectOpenBatches(db: Db): Promise<BatchJobRow[]> {
  return db.select<BatchJobRow>(
    'SELECT id, kind, created_at, total, status FROM batch_jobs WHERE status != $1 ORDER BY created_at, rowid',
    ['done'],
  );
}

export async function selectBatchItems(db: Db, batchId: string): Promise<BatchItemRow[]> {
  return db.select<BatchItemRow>(
    'SELECT id, batch_id, lead_id, facts, emails FROM batch_items WHERE batch_id = $1',
    [batchId],
  );
}

export async function selectLeadIdsInOpenBatches(db: Db): Promise<string[]> {
  const rows = await db.select<{ lead_id: string }>(
    `SELECT DISTINCT i.lead_id FROM batch_items i JOIN batch_jobs j ON j.id = i.batch_id WHERE j.status != $1`,
    ['done'],
  );
  return rows.map((r) => r.lead_id);
}

// ---- uspto_days: the trademark days already checked, by "STATE:YYMMDD" ----

export async function selectCheckedUsptoDays(db: Db, keys: readonly string[]): Promise<Set<string>> {
  const rows = await db.select<{ key: string }>(
    'SELECT key FROM uspto_days WHERE key IN (SELECT value FROM json_each($1))',
    [JSON.stringify(keys)],
  );
  return new Set(rows.map((r) => r.key));
}

export async function recordUsptoDay(db: Db, key: string, found: number, at: string): Promise<void> {
  await db.execute('INSERT OR REPLACE INTO uspto_days (key, found, done_at) VALUES ($1, $2, $3)', [key, found, at]);
}

// ---- other sessions on a shoot day ----

export interface ClashBookingRow {
  title: string | null;
  start: string;
  // The booking's client, else its project's client.
  client_name: string | null;
  // Who booked it.
  name: string | null;
}

// Bookings that are not cancelled, starting in [from, to), that belong to no project of `leadId`.
export async function selectClashBookings(
  db: Db,
  from: string,
  to: string,
  leadId: string,
): Promise<ClashBookingRow[]> {
  return db.select<ClashBookingRow>(
    `SELECT b.title, b.start, c.name AS client_name, b.name
       FROM bookings b
       LEFT JOIN projects p ON p.id = b.project_id
       LEFT JOIN clients c ON c.id = coalesce(b.client_id, p.client_id)
      WHERE coalesce(b.status, 'confirmed') != $1 AND b.start >= $2 AND b.start < $3
        AND (p.id IS NULL OR p.lead_id IS NULL OR p.lead_id != $4)
      ORDER BY b.start, b.rowid`,
    ['cancelled', from, to, leadId],
  );
}

export interface ClashProjectRow {
  title: string;
  shoot_start: string;
}

// Open projects of other leads (or of none) whose shoot starts in [from, to).
export async function selectClashProjects(
  db: Db,
  from: string,
  to: string,
  leadId: string,
): Promise<ClashProjectRow[]> {
  return db.select<ClashProjectRow>(
    `SELECT title, shoot_start FROM projects
      WHERE coalesce(status, 'inquiry') NOT IN ($1, $2) AND shoot_start >= $3 AND shoot_start < $4
        AND (lead_id IS NULL OR lead_id != $5)
      ORDER BY shoot_start, rowid`,
    ['lost', 'complete', from, to, leadId],
  );
}
