// The lead finder's SQL, one named function per query. Values are always bound.

import { type Db, type Statement, withValues } from '../../core/data/db';

// ---- geocache ----

export interface GeocacheRow {
  lat: number | null;
  lng: number | null;
}

export async function readGeocache(db: Db, q: string): Promise<GeocacheRow | null> {
  const rows = await db.select<GeocacheRow>('SELECT lat, lng FROM geocache WHERE q = $1', [q]);
  return rows[0] ?? null;
}

// The rows of these texts, in one call.
export async function readGeocacheMany(db: Db, qs: readonly string[]): Promise<(GeocacheRow & { q: string })[]> {
  return db.select<GeocacheRow & { q: string }>('SELECT q, lat, lng FROM geocache WHERE q IN (SELECT value FROM json_each($1))', [
    JSON.stringify(qs),
  ]);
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

// A summary as the list queries send it, one JSON array per lead: tags, event and shows already
// parsed (tags [] when the column is not a valid JSON list, event and shows null when not valid
// JSON), audited 0 or 1.
export type LeadSummaryRow = [
  id: string,
  placeId: string | null,
  name: string,
  address: string | null,
  lat: number | null,
  lng: number | null,
  industry: string | null,
  distanceKm: number | null,
  status: string | null,
  score: number | null,
  tags: unknown[],
  email: string | null,
  contactName: string | null,
  snapshotSlug: string | null,
  createdAt: string,
  sentAt: string | null,
  event: unknown,
  shows: unknown,
  audited: number,
];

// The leads, with the newest updated_at among them (null for none), and where asked for, the
// ids of all the leads in the table in list order.
export interface LeadSummaryList {
  rows: LeadSummaryRow[];
  latest: string | null;
  order: string[] | null;
}

// The list order: best score first, then newest; leads that tie stay in table order.
const LIST_ORDER = 'score DESC, created_at DESC, rowid';

// SQLite's JSON writes a real with 15 digits before 3.45; 17 keep it the number the row holds.
const real = (c: string) => `CASE WHEN typeof(${c}) = 'real' AND abs(${c}) < 1e300 THEN printf('%!.17g', ${c}) ELSE json_quote(${c}) END`;
// A JSON column's text as it is (json_valid passes RFC 8259 text only), else null.
const jsonText = (c: string) => `CASE WHEN json_valid(${c}) THEN ${c} ELSE 'null' END`;
// A tags column's text: empty when it isn't a list.
const tagList = (c: string) => `CASE WHEN json_valid(${c}) THEN CASE json_type(${c}) WHEN 'array' THEN ${c} ELSE '[]' END ELSE '[]' END`;

// One lead as a LeadSummaryRow's JSON text, without the audit's body (only whether it has one).
// Written by one printf: json_array re-parses every JSON value it is given (the three JSON
// columns, each real) and a chain of || copies the row at each step, which took SQLite twice as long.
const SUMMARY_PARTS = [
  'json_quote(l.id)', 'json_quote(l.place_id)', 'json_quote(l.name)', 'json_quote(l.address)', real('l.lat'),
  real('l.lng'), 'json_quote(l.industry)', real('l.distance_km'), 'json_quote(l.status)', 'json_quote(l.score)',
  tagList('l.tags'), 'json_quote(l.email)', 'json_quote(l.contact_name)', 'json_quote(l.snapshot_slug)',
  'json_quote(l.created_at)', 'json_quote(l.sent_at)', jsonText('l.event'), jsonText('l.shows'),
  "CASE WHEN l.audit IS NOT NULL AND l.audit NOT IN ('', 'null') THEN 1 ELSE 0 END",
];
const SUMMARY_ROW = `printf('[${SUMMARY_PARTS.map(() => '%s').join(',')}]', ${SUMMARY_PARTS.join(', ')})`;

// The leads of `ordered` (rowids named r, in list order) as one JSON list text, parsed once by
// the caller: 20,000 leads as rows of 19 values each cost the bridge and the page far more. Only
// the rowids are sorted (sorting the rows' texts took SQLite to its temporary files), and CROSS
// JOIN keeps their order: SQLite runs its left side outermost. Each lead's tags go as they are:
// sending the few dozen different ones once and a list of numbers per lead saved the bridge a
// third of the text but cost SQLite more than that saved. `ids`, when given, is an expression
// for the ids of all the leads.
const listOf = (ordered: string, ids = 'NULL') => `WITH ordered AS MATERIALIZED (${ordered})
  SELECT '[' || coalesce(group_concat(row, ','), '') || ']' AS list, max(updated_at) AS latest, ${ids} AS ids
    FROM (SELECT ${SUMMARY_ROW} AS row, l.updated_at FROM ordered o CROSS JOIN leads l ON l.rowid = o.r)`;

async function summaryList(db: Db, sql: string, values: unknown[]): Promise<LeadSummaryList> {
  const [row] = await db.select<{ list: string; latest: string | null; ids: string | null }>(sql, values);
  return {
    rows: JSON.parse(row?.list ?? '[]') as LeadSummaryRow[],
    latest: row?.latest ?? null,
    order: row?.ids ? (JSON.parse(row.ids) as string[]) : null,
  };
}

// In list order; only the given statuses when `statuses` is not null, at most `limit` (−1: all).
export async function selectLeadSummaries(
  db: Db,
  statuses: readonly string[] | null = null,
  limit = -1,
): Promise<LeadSummaryList> {
  return summaryList(
    db,
    listOf(`SELECT rowid AS r FROM leads WHERE $1 IS NULL OR status IN (SELECT value FROM json_each($1))
             ORDER BY ${LIST_ORDER} LIMIT $2`),
    [statuses ? JSON.stringify(statuses) : null, limit],
  );
}

// The leads written at `since` or later (updated_at), in list order, with the ids of all the
// leads in list order, read at one moment: what bringing a copy of the list up to date takes.
export async function selectLeadSummariesSince(db: Db, since: string): Promise<LeadSummaryList> {
  return summaryList(
    db,
    listOf(
      `SELECT rowid AS r FROM leads WHERE updated_at >= $1 ORDER BY ${LIST_ORDER}`,
      `(SELECT '[' || coalesce(group_concat(json_quote(id), ','), '') || ']' FROM (SELECT id FROM leads ORDER BY ${LIST_ORDER}))`,
    ),
    [since],
  );
}

// The order the Leads screen shows its leads in, for picking those its first screenful can
// hold: the groups' order (the "when" bands ending `whenDays` days from `today`, the statuses in
// `statuses` order, or the kinds by name), then the sort column, then the list order.
export interface FirstLeadsOrder {
  group: 'when' | 'status' | 'kind' | null;
  sort: 'score' | 'name' | 'when' | 'distance' | 'status';
  dir: 1 | -1;
  // "YYYY-MM-DD", local.
  today: string;
  whenDays: readonly [number, number, number];
  statuses: readonly string[];
}

// Per lead, in one pass over the table, what the order reads: its score as the screen compares
// it, its status's place among the statuses, its event's start as days from today and its
// "when" band, the day it ends (or starts), its venue in lower case, and whether it is a venue
// lead (shows and no event). A JSON function meets only valid JSON: AND may run both sides.
const ORDER_KEYS = `
  ranks AS (SELECT value AS status, key AS rank FROM json_each($3)),
  leads_read AS (
    SELECT l.rowid AS r, l.id, l.score, coalesce(l.score, 0) AS points, l.created_at, l.name, l.distance_km, l.industry,
           coalesce(ranks.rank, json_array_length($3)) AS rank,
           CASE WHEN json_valid(l.event) THEN CASE json_type(l.event) WHEN 'object' THEN l.event END END AS event,
           CASE WHEN json_valid(l.shows) THEN CASE WHEN json_array_length(l.shows) > 0 THEN l.shows END END AS shows
      FROM leads l LEFT JOIN ranks ON ranks.status = coalesce(l.status, 'new')),
  keys AS MATERIALIZED (
    SELECT r, id, score, points, created_at, name, distance_km, industry, rank, days, last_day, venue,
           event IS NULL AND shows IS NOT NULL AS venue_lead, CASE WHEN event IS NULL THEN shows END AS shows,
           CASE WHEN days IS NULL THEN 4 WHEN days < 0 THEN 5 WHEN days <= $4 THEN 0
                WHEN days <= $5 THEN 1 WHEN days <= $6 THEN 2 ELSE 3 END AS band
      FROM (SELECT *, julianday(substr(json_extract(event, '$.start'), 1, 10)) - julianday($1) AS days,
                   substr(coalesce(nullif(json_extract(event, '$.end'), ''), nullif(json_extract(event, '$.start'), ''), ''), 1, 10) AS last_day,
                   lower(trim(coalesce(json_extract(event, '$.venue'), ''))) AS venue
              FROM leads_read))`;

const GROUP_ORDER: Record<NonNullable<FirstLeadsOrder['group']>, string> = {
  when: 'band, ',
  status: 'rank, ',
  kind: "coalesce(nullif(trim(industry), ''), 'Other') COLLATE NOCASE, ",
};

// Missing dates and distances last whichever the direction, as the screen sorts them.
const SORT_ORDER: Record<FirstLeadsOrder['sort'], (dir: string) => string> = {
  score: (dir) => `points ${dir}, `,
  name: (dir) => `name COLLATE NOCASE ${dir}, `,
  when: (dir) => `days IS NULL, days ${dir}, `,
  distance: (dir) => `distance_km IS NULL, distance_km ${dir}, `,
  status: (dir) => `rank ${dir}, `,
};

// The leads of the Leads screen's first `count` rows in `order` (past events left out, as the
// screen leaves them out at first): the first lead of each row, where the events at one venue
// make one row, in the group of the first of them in the sort order; with the other upcoming
// events at those venues, and every venue lead (a lead with shows and no event) with the events
// at its venue and in its shows, so that venue rows come out whole and a venue lead is hidden
// or shown as in the whole list; in list order. Only a choice of leads: the screen lays them out.
export async function selectFirstLeadSummaries(db: Db, order: FirstLeadsOrder, count: number): Promise<LeadSummaryList> {
  const sort = SORT_ORDER[order.sort](order.dir === 1 ? 'ASC' : 'DESC');
  const group = order.group ? GROUP_ORDER[order.group] : '';
  return summaryList(
    db,
    listOf(`WITH ${ORDER_KEYS},
       shown AS (SELECT * FROM keys WHERE last_day = '' OR last_day >= $1),
       heads AS (SELECT *, row_number() OVER (PARTITION BY CASE WHEN venue != '' THEN 'v' || venue ELSE 'r' || r END
                                              ORDER BY ${sort}score DESC, created_at DESC, r) AS nth
                   FROM shown WHERE NOT venue_lead),
       first AS (SELECT r, venue FROM heads WHERE nth = 1 ORDER BY ${group}${sort}score DESC, created_at DESC, r LIMIT $2),
       venue_leads AS (SELECT r, lower(trim(name)) AS venue, shows FROM keys WHERE venue_lead),
       their_shows AS (SELECT CASE s.type WHEN 'object' THEN json_extract(s.value, '$.leadId') END AS id
                         FROM venue_leads v, json_each(v.shows) s),
       picked AS (SELECT r FROM first
                  UNION SELECT r FROM shown WHERE venue != '' AND venue IN (SELECT venue FROM first UNION SELECT venue FROM venue_leads)
                  UNION SELECT r FROM venue_leads
                  UNION SELECT r FROM keys WHERE id IN (SELECT id FROM their_shows))
     SELECT r FROM picked JOIN keys USING (r) ORDER BY score DESC, created_at DESC, r`),
    [order.today, count, JSON.stringify(order.statuses), ...order.whenDays],
  );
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

// What matching an address to a lead needs of it: the newsletter's sync reads thousands of them.
type LeadAddressRow = Pick<LeadRow, 'id' | 'name' | 'email' | 'domain' | 'tags'>;

// The leads whose lower-cased e-mail is one of `emails` or whose domain is one of `domains`, in
// table order.
export async function selectLeadsByEmailOrDomain(
  db: Db,
  emails: readonly string[],
  domains: readonly string[],
): Promise<LeadAddressRow[]> {
  return db.select<LeadAddressRow>(
    `SELECT id, name, email, domain, tags FROM leads
      WHERE lower(trim(email)) IN (SELECT value FROM json_each($1)) OR lower(domain) IN (SELECT value FROM json_each($2))
      ORDER BY rowid`,
    [JSON.stringify(emails), JSON.stringify(domains)],
  );
}

export async function selectLeadByPlaceId(db: Db, placeId: string): Promise<LeadRow | null> {
  const rows = await db.select<LeadRow>('SELECT * FROM leads WHERE place_id = $1', [placeId]);
  return rows[0] ?? null;
}

// The leads a find of an event may be, in table order: the one keyed by `placeId`, and those among
// `ids` (an index's pick) or, without ids, every lead whose event text holds `mark` ("start":"
// and a day).
export async function selectEventCandidates(
  db: Db,
  placeId: string | null,
  ids: readonly string[] | null,
  mark: string,
): Promise<LeadRow[]> {
  const among = ids ? 'id IN (SELECT value FROM json_each($2))' : 'instr(event, $2) > 0';
  return db.select<LeadRow>(`SELECT * FROM leads WHERE place_id = $1 OR ${among} ORDER BY rowid`, [
    placeId,
    ids ? JSON.stringify(ids) : mark,
  ]);
}

interface EventKeyRow {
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

interface DuplicateKeyRow {
  id: string;
  name: string;
  address: string | null;
  phone: string | null;
}

// In table order. The keys come as one JSON text: at 20,000 leads a row each through the bridge
// cost three times as much. SQLite keeps an ordered subquery's order for the aggregate above it.
export async function selectDuplicateKeys(db: Db): Promise<DuplicateKeyRow[]> {
  const [row] = await db.select<{ keys: string | null }>(
    `SELECT json_group_array(json_array(id, name, address, phone)) AS keys
       FROM (SELECT id, name, address, phone FROM leads ORDER BY rowid)`,
  );
  const keys = JSON.parse(row?.keys ?? '[]') as [string, string, string | null, string | null][];
  return keys.map(([id, name, address, phone]) => ({ id, name, address, phone }));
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
const LEAD_PATCH_COLUMNS = [
  'stage', 'address', 'status', 'score', 'tags', 'email', 'contact_name', 'contact_source', 'audit',
  'snapshot_slug', 'snapshot_url', 'notes', 'sent_at', 'website', 'domain', 'phone', 'socials', 'event',
  'shows', 'why_me', 'pitch_gallery', 'audience_read',
] as const;

export type LeadPatchColumn = (typeof LEAD_PATCH_COLUMNS)[number];

// Only the patched columns, so the statement stays short; names come from LEAD_PATCH_COLUMNS.
export function leadColumnsUpdate(
  id: string,
  values: ReadonlyMap<LeadPatchColumn, unknown>,
  updatedAt: string,
): Statement {
  const columns = [...values.keys()];
  if (!columns.every((c) => LEAD_PATCH_COLUMNS.includes(c))) throw new Error('Unknown lead column.');
  const sets = [...columns, 'updated_at'].map((c, i) => c + ' = $' + (i + 1));
  return {
    query: 'UPDATE leads SET ' + sets.join(', ') + ' WHERE id = $' + (columns.length + 2),
    values: [...values.values(), updatedAt, id],
  };
}

export async function updateLeadColumns(
  db: Db,
  id: string,
  values: ReadonlyMap<LeadPatchColumn, unknown>,
  updatedAt: string,
): Promise<void> {
  const update = leadColumnsUpdate(id, values, updatedAt);
  await db.execute(update.query, update.values);
}

// Many leads in one call: the leads patched with the same columns by one UPDATE over a JSON
// list of [id, value, …] ($1, $2, …: one list per set of columns, the time after them), all in
// one transaction when there are several.
export async function updateLeadsColumns(
  db: Db,
  rows: readonly { id: string; values: ReadonlyMap<LeadPatchColumn, unknown> }[],
  updatedAt: string,
): Promise<void> {
  const groups = new Map<string, { columns: LeadPatchColumn[]; rows: unknown[][] }>();
  for (const { id, values } of rows) {
    const columns = [...values.keys()];
    if (!columns.every((c) => LEAD_PATCH_COLUMNS.includes(c))) throw new Error('Unknown lead column.');
    if (!columns.length) continue;
    const key = columns.join(',');
    const group = groups.get(key) ?? { columns, rows: [] };
    groups.set(key, group);
    group.rows.push([id, ...values.values()]);
  }
  if (!groups.size) return;
  const at = '$' + (groups.size + 1);
  const updates = [...groups.values()].map(({ columns }, g) => {
    const sets = columns.map((c, i) => c + " = json_extract(j.value, '$[" + (i + 1) + "]')");
    return 'UPDATE leads SET ' + [...sets, 'updated_at = ' + at].join(', ') +
      ' FROM json_each($' + (g + 1) + ") j WHERE leads.id = json_extract(j.value, '$[0]')";
  });
  const values = [...[...groups.values()].map((g) => JSON.stringify(g.rows)), updatedAt];
  if (updates.length === 1) await db.execute(updates[0]!, values);
  else await db.batch(withValues(updates, values));
}

type LeadChild = 'drafts' | 'replies' | 'brandy_answers' | 'batch_items' | 'lead_contacts' | 'lead_notes';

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

// Children go first, so a failure part-way leaves the lead there to be deleted again. `alongWith`
// is written in one transaction with the leads' deletion (their outcome records for the archive).
export async function deleteLeadRows(
  db: Db,
  ids: readonly string[],
  children: readonly LeadChild[],
  alongWith: Statement | null = null,
): Promise<void> {
  const list = JSON.stringify(ids);
  for (const table of children) {
    const work = db.execute(DELETE_CHILDREN[table], [list]);
    if (OPTIONAL_CHILDREN.includes(table)) await work.catch(() => undefined);
    else await work;
  }
  const leads = { query: 'DELETE FROM leads WHERE id IN (SELECT value FROM json_each($1))', values: [list] };
  if (alongWith) await db.batch([alongWith, leads]);
  else await db.execute(leads.query, leads.values);
}

// The statuses of a lead in conversation: neither the purge nor a listed value removes one.
export const IN_CONVERSATION: readonly string[] = ['replied', 'brandy', 'call', 'client'];

// The same, as SQL.
export const CONVERSATION_STATUSES = IN_CONVERSATION.map((s) => `'${s}'`).join(', ');

// What makes a lead the same business as another of its name; the event's organiser and venue
// when they are text.
export interface LeadTieRow {
  name: string;
  domain: string | null;
  website: string | null;
  phone: string | null;
  address: string | null;
  organizer: string | null;
  venue: string | null;
}

const EVENT_TEXT = (field: string) =>
  `CASE WHEN json_valid(l.event) AND json_type(l.event, '$.${field}') = 'text' THEN json_extract(l.event, '$.${field}') END`;

const TIE_COLUMNS = `l.name, l.domain, l.website, l.phone, l.address, ${EVENT_TEXT('organizer')} AS organizer, ${EVENT_TEXT('venue')} AS venue`;

// What a do-not-contact entry is compared with.
interface ListedCandidateRow extends LeadTieRow {
  id: string;
  email: string | null;
  // JSON text.
  socials: string | null;
  snapshot_slug: string | null;
  // 1 when the lead has a send.
  sent: number;
}

// Leads a listed value may remove: none in conversation (the statuses the purge spares too), none
// holding brief answers or logged notes, none a project points to.
export async function selectListedCandidates(db: Db): Promise<ListedCandidateRow[]> {
  return db.select<ListedCandidateRow>(
    `SELECT l.id, l.email, l.socials, l.snapshot_slug, ${TIE_COLUMNS},
            EXISTS (SELECT 1 FROM sends s WHERE s.lead_id = l.id) AS sent
       FROM leads l
      WHERE coalesce(l.status, '') NOT IN (${CONVERSATION_STATUSES})
        AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.lead_id = l.id)
        AND NOT EXISTS (SELECT 1 FROM brandy_answers a WHERE a.lead_id = l.id)
        AND NOT EXISTS (SELECT 1 FROM lead_notes n WHERE n.lead_id = l.id)
      ORDER BY l.rowid`,
  );
}

// Every lead with a send, as a name a pitch listed is matched against.
export async function selectPitchedLeadTies(db: Db): Promise<LeadTieRow[]> {
  return db.select<LeadTieRow>(
    `SELECT ${TIE_COLUMNS} FROM leads l WHERE EXISTS (SELECT 1 FROM sends s WHERE s.lead_id = l.id) ORDER BY l.rowid`,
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

interface OpenEventRow {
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

export interface ClosedVenueRow extends LeadTieRow {
  id: string;
  email: string | null;
  shows: string;
  // 1 when it answered "not interested" or asked to unsubscribe.
  said_no: number;
}

export async function selectClosedVenueLeads(db: Db): Promise<ClosedVenueRow[]> {
  return db.select<ClosedVenueRow>(
    `SELECT l.id, l.email, l.shows, ${TIE_COLUMNS},
            EXISTS (SELECT 1 FROM replies r WHERE r.lead_id = l.id AND r.kind IN ('not_interested', 'unsubscribe')) AS said_no
       FROM leads l WHERE l.status = $1 AND l.shows IS NOT NULL AND l.shows NOT IN ('', '[]')`,
    ['closed'],
  );
}

// Of these leads, those never pitched: a lead whose thread is running keeps it.
export async function selectUnpitchedLeadsByIds(db: Db, ids: readonly string[]): Promise<LeadRow[]> {
  return db.select<LeadRow>(
    `SELECT * FROM leads l WHERE l.id IN (SELECT value FROM json_each($1))
        AND NOT EXISTS (SELECT 1 FROM sends s WHERE s.lead_id = l.id)`,
    [JSON.stringify(ids)],
  );
}

export async function rejectPendingDrafts(db: Db, leadIds: readonly string[]): Promise<void> {
  await db.execute(
    'UPDATE drafts SET status = $1 WHERE lead_id IN (SELECT value FROM json_each($2)) AND status = $3',
    ['rejected', JSON.stringify(leadIds), 'pending'],
  );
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

interface CountsRow {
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
  // A name's ties as a JSON list (see the ALTER that adds it); null: the name alone.
  ties?: string | null;
}

// An entry to list: its ties as a list.
export type NewSuppression = Omit<SuppressionRow, 'ties'> & { ties?: readonly string[] | null };

// An unsubscribe takes over the entry (the reason and time) unless it is an unsubscribe already.
const TAKES_OVER = `$2 AND lower(coalesce(suppression.reason, '')) NOT LIKE 'unsubscribed%'`;

// A name's ties after a new entry of it: one without ties that removes every match (by hand, an
// import, an older unsubscribe) makes it the name alone; one with ties adds them to those listed,
// or gives a name a send listed its ties; a name alone stays so.
const TIES_AFTER = `CASE
  WHEN excluded.ties IS NULL THEN
    CASE WHEN lower(coalesce(excluded.reason, '')) LIKE 'unsubscribed%' OR lower(coalesce(excluded.reason, '')) LIKE 'added by hand%'
           OR lower(coalesce(excluded.reason, '')) LIKE 'imported%' THEN NULL ELSE suppression.ties END
  WHEN suppression.ties IS NOT NULL THEN
    (SELECT json_group_array(value) FROM (SELECT value FROM json_each(suppression.ties) UNION SELECT value FROM json_each(excluded.ties)))
  WHEN lower(coalesce(suppression.reason, '')) LIKE 'pitched%' THEN excluded.ties
  ELSE NULL END`;

// Entries in one statement, so a long list of leavers is listed whole or not at all. An entry
// already listed keeps its reason, unless `upgrade` (an unsubscribe or a bounce) and it isn't an
// unsubscribe already.
export async function upsertSuppressions(db: Db, entries: readonly NewSuppression[], upgrade: boolean): Promise<void> {
  if (!entries.length) return;
  await db.execute(
    `INSERT INTO suppression (value, kind, reason, created_at, ties)
     SELECT json_extract(j.value, '$.value'), json_extract(j.value, '$.kind'), json_extract(j.value, '$.reason'),
            json_extract(j.value, '$.created_at'), json_extract(j.value, '$.ties')
       FROM json_each($1) j WHERE true
     ON CONFLICT(value) DO UPDATE SET
       reason = CASE WHEN ${TAKES_OVER} THEN excluded.reason ELSE suppression.reason END,
       created_at = CASE WHEN ${TAKES_OVER} THEN excluded.created_at ELSE suppression.created_at END,
       ties = ${TIES_AFTER}
      WHERE ${TAKES_OVER} OR (${TIES_AFTER}) IS NOT suppression.ties`,
    [JSON.stringify(entries), upgrade],
  );
}

export async function deleteSuppression(db: Db, value: string): Promise<void> {
  await db.execute('DELETE FROM suppression WHERE value = $1', [value]);
}

export async function selectSuppression(db: Db): Promise<SuppressionRow[]> {
  return db.select<SuppressionRow>('SELECT value, kind, reason, created_at, ties FROM suppression ORDER BY created_at DESC');
}

// The entries among `values`, in the order of `values`.
export async function selectSuppressed(db: Db, values: readonly string[]): Promise<SuppressionRow[]> {
  return db.select<SuppressionRow>(
    `SELECT s.value, s.kind, s.reason, s.created_at, s.ties
       FROM json_each($1) j JOIN suppression s ON s.value = j.value
      ORDER BY j.key`,
    [JSON.stringify(values)],
  );
}

// ---- half-price batches ----

interface BatchJobRow {
  id: string;
  kind: string;
  created_at: string;
  total: number | null;
  status: string;
}

interface BatchItemRow {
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

export async function leadInOpenBatch(db: Db, leadId: string): Promise<boolean> {
  const rows = await db.select(
    'SELECT 1 FROM batch_items i JOIN batch_jobs j ON j.id = i.batch_id WHERE i.lead_id = $1 AND j.status != $2 LIMIT 1',
    [leadId, 'done'],
  );
  return rows.length > 0;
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

interface ClashBookingRow {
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

interface ClashProjectRow {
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
