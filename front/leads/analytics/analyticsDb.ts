// The analytics' SQL: outcome rows, the archive, usage, deliverability, replies by step and the
// purge. Set queries over all leads; id lists travel as one JSON value read with json_each.

import { type Db, type Statement, withValues } from '../../core/data/db';
import { CONVERSATION_STATUSES } from '../shared/db';

// ---- outcome rows ----

// One lead with what its outcome record needs from the other tables, as a JSON array: id,
// created_at, sent_at, industry, stage, status, address, distance_km, tags (parsed; [] when
// damaged), score, then audited, viewed, reply flags and answered (0 or 1; the flags below).
export type OutcomeRow = [
  id: string,
  createdAt: string,
  sentAt: string | null,
  industry: string | null,
  stage: string | null,
  status: string | null,
  address: string | null,
  distanceKm: number | null,
  tags: unknown,
  score: number | null,
  audited: number,
  viewed: number,
  replyFlags: number,
  answered: number,
];

// A reply of a kind other than bounce and out_of_office; of kind interested or question; of kind
// bounce; of kind unsubscribe.
export const REPLIED = 1;
export const POSITIVE = 2;
export const BOUNCED = 4;
export const UNSUBSCRIBED = 8;

// `$1` '' takes every lead; `$2` null takes every lead, else a JSON list of ids. The rows come
// back as one JSON list text: one value over the wire instead of 14 per lead. The replies are
// read per lead through replies_lead, all four flags in one look (| and << bind alike in SQL,
// hence the brackets): joining a grouped replies table instead costs an automatic index built
// at every call.
export const OUTCOME_ROWS_SQL = `
SELECT json_group_array(json_array(id, created_at, sent_at, industry, stage, status, address, distance_km,
         CASE WHEN json_valid(tags) THEN json(tags) ELSE '[]' END, score, audited, viewed, reply_flags, answered)) AS list
  FROM (SELECT l.id, l.created_at, l.sent_at, l.industry, l.stage, l.status, l.address, l.distance_km, l.tags, l.score,
               l.audit IS NOT NULL AND l.audit != '' AS audited,
               coalesce((SELECT v.opens > 0 FROM snapshot_views v
                          WHERE v.slug = l.snapshot_slug AND l.snapshot_slug != ''), 0) AS viewed,
               coalesce((SELECT max(kind NOT IN ('bounce', 'out_of_office'))
                              | (max(kind IN ('interested', 'question')) << 1)
                              | (max(kind = 'bounce') << 2)
                              | (max(kind = 'unsubscribe') << 3)
                           FROM replies r WHERE r.lead_id = l.id), 0) AS reply_flags,
               EXISTS (SELECT 1 FROM brandy_answers a WHERE a.lead_id = l.id) AS answered
          FROM leads l
         WHERE l.created_at >= $1 AND ($2 IS NULL OR l.id IN (SELECT value FROM json_each($2)))
         ORDER BY l.rowid)`;

export async function selectOutcomeRows(db: Db, since: string, ids: readonly string[] | null = null): Promise<OutcomeRow[]> {
  const rows = await db.select<{ list: string }>(OUTCOME_ROWS_SQL, [since, ids ? JSON.stringify(ids) : null]);
  return JSON.parse(rows[0]?.list ?? '[]') as OutcomeRow[];
}

// ---- the archive ----

// The archived records as one JSON list text: one value over the wire instead of a row each.
export const ARCHIVED_SQL = `SELECT '[' || coalesce(group_concat(data, ','), '') || ']' AS list
  FROM (SELECT data FROM lead_history WHERE created_at >= $1 ORDER BY id)`;

export async function selectArchivedList(db: Db, since: string): Promise<string> {
  const rows = await db.select<{ list: string }>(ARCHIVED_SQL, [since]);
  return rows[0]?.list ?? '[]';
}

export async function selectArchivedOutcomes(db: Db, since: string): Promise<{ data: string }[]> {
  return db.select<{ data: string }>('SELECT data FROM lead_history WHERE created_at >= $1 ORDER BY id', [since]);
}

// An archive entry: the lead it stands for and its outcome record.
interface ArchiveEntry {
  id: string;
  data: { createdAt: string };
}

// $1: JSON list of ArchiveEntry. Only entries whose lead is in `leadsGoing`'s set are written,
// when that set is given.
function archiveInsert(leadsGoing: string | null): string {
  return `INSERT INTO lead_history (created_at, data)
  SELECT json_extract(value, '$.data.createdAt'), json_extract(value, '$.data') FROM json_each($1)
  ${leadsGoing ? `WHERE json_extract(value, '$.id') IN (${leadsGoing})` : ''}
  ORDER BY key`;
}

// The archive rows of these entries, as a statement for the write that deletes their leads.
export function archiveStatement(entries: readonly ArchiveEntry[]): Statement {
  return { query: archiveInsert(null), values: [JSON.stringify(entries)] };
}

// ---- the purge ----

// Leads the purge may take: created before the cutoff (the parameter named), no conversation
// under way, no project built on them, and quiet since the cutoff: nothing sent, drafted,
// audited, answered, noted or opened after it, no draft waiting to go and no audit waiting in an
// open half-price batch. A lead pitched yesterday keeps its page, which that e-mail links to, and
// its send, which a reply is matched by; one audited today keeps the audit it was paid for, and
// one in a batch the results that batch will bring.
const purgeable = (cutoff: string) => `l.created_at < ${cutoff}
   AND coalesce(l.status, 'new') NOT IN (${CONVERSATION_STATUSES})
   AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.lead_id = l.id)
   AND coalesce(l.sent_at, '') < ${cutoff}
   AND coalesce(CASE WHEN json_valid(l.audit) AND json_type(l.audit, '$.auditedAt') = 'text'
                     THEN json_extract(l.audit, '$.auditedAt') END, '') < ${cutoff}
   AND NOT EXISTS (SELECT 1 FROM batch_items i JOIN batch_jobs j ON j.id = i.batch_id
                    WHERE i.lead_id = l.id AND j.status != 'done')
   AND NOT EXISTS (SELECT 1 FROM sends s WHERE s.lead_id = l.id AND s.sent_at >= ${cutoff})
   AND NOT EXISTS (SELECT 1 FROM drafts d WHERE d.lead_id = l.id
                    AND (d.created_at >= ${cutoff} OR coalesce(d.status, 'pending') IN ('pending', 'approved')))
   AND NOT EXISTS (SELECT 1 FROM replies r WHERE r.lead_id = l.id
                    AND (r.received_at >= ${cutoff} OR r.created_at >= ${cutoff}))
   AND NOT EXISTS (SELECT 1 FROM lead_notes n WHERE n.lead_id = l.id AND (n.at >= ${cutoff} OR n.created_at >= ${cutoff}))
   AND NOT EXISTS (SELECT 1 FROM brandy_answers a WHERE a.lead_id = l.id AND a.submitted_at >= ${cutoff})
   AND NOT EXISTS (SELECT 1 FROM snapshot_views v
                    WHERE v.slug = l.snapshot_slug AND l.snapshot_slug != '' AND v.last_at >= ${cutoff})`;

export const PURGE_CANDIDATES_SQL = `SELECT l.id, coalesce(l.snapshot_slug, '') AS slug FROM leads l WHERE ${purgeable('$1')} ORDER BY l.rowid`;

export async function selectPurgeCandidates(db: Db, cutoff: string): Promise<{ id: string; slug: string }[]> {
  return db.select<{ id: string; slug: string }>(PURGE_CANDIDATES_SQL, [cutoff]);
}

// The candidates ($2, a JSON list of ids) still purgeable inside the transaction: a lead that
// got a reply, a send or a project since it was picked stays.
const GOING = `SELECT l.id FROM json_each($2) j JOIN leads l ON l.id = j.value WHERE ${purgeable('$3')}`;

const PURGE_CHILDREN = ['drafts', 'replies', 'brandy_answers', 'lead_contacts', 'lead_notes', 'batch_items'] as const;

// One transaction: the archive rows, every dependent row, the leads, and the sends older than
// the cutoff whose lead is gone (a kept lead's thread stays whole); a failure anywhere leaves
// everything as it was. $1 archive entries, $2 lead ids, $3 the cutoff.
export const PURGE_STATEMENTS = [
  archiveInsert(GOING),
  ...PURGE_CHILDREN.map((t) => `DELETE FROM ${t} WHERE lead_id IN (${GOING})`),
  `DELETE FROM leads WHERE id IN (${GOING})`,
  'DELETE FROM sends WHERE sent_at < $3 AND NOT EXISTS (SELECT 1 FROM leads l WHERE l.id = sends.lead_id)',
];

export async function purgeLeadRows(
  db: Db,
  entries: readonly ArchiveEntry[],
  ids: readonly string[],
  cutoff: string,
): Promise<void> {
  const values = [JSON.stringify(entries), JSON.stringify(ids), cutoff];
  await db.batch(withValues(PURGE_STATEMENTS, values));
}

export const COUNT_AMONG_SQL = 'SELECT count(*) AS n FROM leads WHERE id IN (SELECT value FROM json_each($1))';

export async function countLeadsAmong(db: Db, ids: readonly string[]): Promise<number> {
  const rows = await db.select<{ n: number }>(COUNT_AMONG_SQL, [JSON.stringify(ids)]);
  return rows[0]?.n ?? 0;
}

// ---- usage, sends and replies of a period ----

export const SPEND_SQL = 'SELECT kind, total(cost_usd) AS usd FROM usage WHERE at >= $1 GROUP BY kind';

export async function selectSpendByKind(db: Db, since: string): Promise<{ kind: string; usd: number }[]> {
  return db.select<{ kind: string; usd: number }>(SPEND_SQL, [since]);
}

export interface DeliverabilityRow {
  sends: number;
  bounces: number;
  unsubscribes: number;
}

export const DELIVERABILITY_SQL = `SELECT (SELECT count(*) FROM sends WHERE sent_at >= $1) AS sends,
            (SELECT count(*) FROM replies WHERE kind = 'bounce' AND received_at >= $1) AS bounces,
            (SELECT count(*) FROM replies WHERE kind = 'unsubscribe' AND received_at >= $1) AS unsubscribes`;

export async function selectDeliverability(db: Db, since: string): Promise<DeliverabilityRow> {
  const rows = await db.select<DeliverabilityRow>(DELIVERABILITY_SQL, [since]);
  return rows[0] ?? { sends: 0, bounces: 0, unsubscribes: 0 };
}

interface StepRow {
  step: number;
  leads: number;
  // First reply at or after this send and before the next one.
  replied: number;
  // Step 0 only: first reply at or after the first send.
  thread: number;
}

// Leads whose first send is at or after $1; their sends numbered in time order; their first
// real reply (not out_of_office, bounce or unsubscribe). The reply is looked up per send through
// replies_lead: joining a grouped reply table instead gets no index on older SQLite (3.40 scans
// it once per send).
export const REPLIES_BY_STEP_SQL = `WITH firsts AS (SELECT lead_id FROM sends GROUP BY lead_id HAVING min(sent_at) >= $1),
          s AS (SELECT sent_at,
                       row_number() OVER w - 1 AS step,
                       lead(sent_at) OVER w AS next_at,
                       (SELECT min(r.received_at) FROM replies r
                         WHERE r.lead_id = sends.lead_id AND r.received_at IS NOT NULL
                           AND r.kind NOT IN ('out_of_office', 'bounce', 'unsubscribe')) AS replied_at
                  FROM sends WHERE lead_id IN (SELECT lead_id FROM firsts)
                WINDOW w AS (PARTITION BY lead_id ORDER BY sent_at, rowid))
     SELECT step, count(*) AS leads,
            count(CASE WHEN replied_at >= sent_at AND (next_at IS NULL OR replied_at < next_at) THEN 1 END) AS replied,
            count(CASE WHEN replied_at >= sent_at THEN 1 END) AS thread
       FROM s WHERE step <= 2
      GROUP BY step ORDER BY step`;

export async function selectRepliesByStep(db: Db, since: string): Promise<StepRow[]> {
  return db.select<StepRow>(REPLIES_BY_STEP_SQL, [since]);
}
