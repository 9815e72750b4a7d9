// The inbox's SQL: reply rows, and what the check reads of sends, clients, projects and bookings.

import type { Db, Statement } from '../core/data/db';

export interface ReplyRow {
  id: string;
  lead_id: string | null;
  message_id: string | null;
  from_email: string | null;
  from_name: string | null;
  subject: string | null;
  received_at: string | null;
  body: string | null;
  kind: string;
  summary: string | null;
  next_step: string | null;
  handled: number | null;
  answered_at: string | null;
  answer_state: string | null;
  draft_subject: string | null;
  draft_body: string | null;
  project_id: string | null;
  booking_id: string | null;
  move_to: string | null;
  people: string | null;
  event_change: string | null;
  created_at: string;
  // Joined: the lead's name, else the client's, else the project's title.
  lead_name?: string | null;
}

export interface NewReplyRow {
  id: string;
  lead_id: string | null;
  message_id: string;
  from_email: string;
  from_name: string;
  subject: string;
  received_at: string;
  body: string;
  kind: string;
  summary: string;
  next_step: string;
  handled: boolean;
  people: string;
  event_change: string;
  created_at: string;
  project_id?: string | null;
  booking_id?: string | null;
  move_to?: string | null;
}

// Answers whether the row went in; a Message-ID already stored keeps the older row.
// A Message-ID already stored is never filed twice: the statement then changes nothing.
export function replyInsert(r: NewReplyRow): Statement {
  return {
    query: `INSERT INTO replies (id, lead_id, message_id, from_email, from_name, subject, received_at, body, kind, summary,
       next_step, handled, people, event_change, created_at, project_id, booking_id, move_to)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18)
     ON CONFLICT(message_id) DO NOTHING`,
    values: [
      r.id, r.lead_id, r.message_id, r.from_email, r.from_name, r.subject, r.received_at, r.body, r.kind, r.summary,
      r.next_step, r.handled ? 1 : 0, r.people, r.event_change, r.created_at, r.project_id ?? null, r.booking_id ?? null,
      r.move_to ?? null,
    ],
  };
}

export async function insertReply(db: Db, r: NewReplyRow): Promise<boolean> {
  const insert = replyInsert(r);
  return (await db.execute(insert.query, insert.values)).rowsAffected > 0;
}

export async function selectReplies(db: Db, leadId?: string): Promise<ReplyRow[]> {
  return db.select<ReplyRow>(
    `SELECT r.*, COALESCE(NULLIF(l.name, ''), NULLIF(c.name, ''), p.title) AS lead_name
       FROM replies r
       LEFT JOIN leads l ON l.id = r.lead_id
       LEFT JOIN projects p ON p.id = r.project_id
       LEFT JOIN clients c ON c.id = p.client_id
      ${leadId === undefined ? '' : 'WHERE r.lead_id = $1'}
      ORDER BY r.received_at DESC, r.created_at DESC`,
    leadId === undefined ? [] : [leadId],
  );
}

export async function countUnhandled(db: Db): Promise<number> {
  const rows = await db.select<{ n: number }>('SELECT count(*) AS n FROM replies WHERE handled = 0');
  return rows[0]?.n ?? 0;
}

export async function updateHandled(db: Db, id: string, handled: boolean): Promise<void> {
  await db.execute('UPDATE replies SET handled = $1 WHERE id = $2', [handled ? 1 : 0, id]);
}

// `handled` true also marks it handled; false leaves the flag as it is.
export async function updateKind(db: Db, id: string, kind: string, handled: boolean): Promise<void> {
  await db.execute(`UPDATE replies SET kind = $1${handled ? ', handled = 1' : ''} WHERE id = $2`, [kind, id]);
}

export async function updateEventChange(db: Db, id: string, value: string): Promise<void> {
  await db.execute('UPDATE replies SET event_change = $1 WHERE id = $2', [value, id]);
}

export async function selectReplyMessageIds(db: Db): Promise<string[]> {
  const rows = await db.select<{ message_id: string | null }>('SELECT message_id FROM replies WHERE message_id IS NOT NULL');
  return rows.map((r) => r.message_id ?? '');
}

interface SendOfLead {
  lead_id: string;
  to_email: string;
  sent_at: string;
  message_id: string | null;
  domain: string | null;
  name: string | null;
}

// Every send with its lead, oldest first (a later send's address wins where two leads share one).
export async function selectSendsWithLeads(db: Db): Promise<SendOfLead[]> {
  return db.select<SendOfLead>(
    `SELECT s.lead_id, s.to_email, s.sent_at, s.message_id, l.domain, l.name
       FROM sends s JOIN leads l ON l.id = s.lead_id
      ORDER BY s.sent_at, s.rowid`,
  );
}

export async function selectLeadSends(db: Db, leadId: string): Promise<{ to_email: string; sent_at: string }[]> {
  return db.select('SELECT to_email, sent_at FROM sends WHERE lead_id = $1 ORDER BY sent_at, rowid', [leadId]);
}

// The senders of a lead's replies, bounces left out (their address is the one that failed).
export async function selectReplySenders(db: Db, leadId: string): Promise<string[]> {
  const rows = await db.select<{ from_email: string }>(
    `SELECT from_email FROM replies WHERE lead_id = $1 AND kind <> 'bounce' AND from_email <> ''
      GROUP BY from_email ORDER BY min(created_at)`,
    [leadId],
  );
  return rows.map((r) => r.from_email);
}

export interface SentClientMail {
  id: string;
  project_id: string | null;
  // Lower-cased.
  to_email: string;
  subject: string;
  message_id: string;
  status: 'sent' | 'bounced';
}

// Client mail that went out, bounced since or not, newest first: what a delivery report may be
// about.
export async function selectSentClientMail(db: Db): Promise<SentClientMail[]> {
  return db.select<SentClientMail>(
    `SELECT id, project_id, lower(trim(to_email)) AS to_email, subject, coalesce(message_id, '') AS message_id, status
       FROM outbox WHERE status IN ('sent', 'bounced') AND trim(to_email) <> ''
      ORDER BY coalesce(sent_at, created_at) DESC, rowid DESC`,
  );
}

// A sent client mail marked bounced with the reason, and the project's history line when it was
// not marked already (changes() counts the update before it).
export function clientBounceStatements(b: { id: string; projectId: string | null; reason: string; text: string; activityId: string; at: string }): Statement[] {
  return [
    { query: "UPDATE outbox SET status = 'bounced', error = $2 WHERE id = $1 AND status = 'sent'", values: [b.id, b.reason] },
    {
      query: `INSERT INTO activity (id, project_id, at, kind, text)
              SELECT $1, $2, $3, 'email', $4 WHERE $2 IS NOT NULL AND changes() > 0`,
      values: [b.activityId, b.projectId, b.at, b.text],
    },
  ];
}

export interface ClientRow {
  id: string;
  name: string;
  email: string;
  created_at: string;
}

export async function selectClientsWithEmail(db: Db): Promise<ClientRow[]> {
  return db.select<ClientRow>("SELECT id, name, email, created_at FROM clients WHERE trim(email) <> '' ORDER BY created_at");
}

export interface StudioMailRow {
  // The outbox row.
  id: string;
  message_id: string;
  client_id: string;
  client_name: string;
}

// Client mail given a Message-ID, with its client: a reply that names one answers that mail,
// whichever address it comes from.
export async function selectStudioMailIds(db: Db): Promise<StudioMailRow[]> {
  return db.select<StudioMailRow>(
    `SELECT o.id, o.message_id, o.client_id, coalesce(c.name, '') AS client_name
       FROM outbox o JOIN clients c ON c.id = o.client_id WHERE coalesce(o.message_id, '') <> ''`,
  );
}

export interface NextBooking {
  id: string;
  title: string;
  start: string;
}

export interface StudioMailContext {
  // The mail's project, when it still exists.
  project: { id: string; title: string } | null;
  // Whether the mail was about one of the project's bookings (its id is in the mail's key), and
  // that booking while it is neither cancelled nor over.
  namesBooking: boolean;
  booking: NextBooking | null;
}

// What a client's answer to the outbox row `id` is about.
export async function selectStudioMail(db: Db, id: string, at: string): Promise<StudioMailContext> {
  type Row = { project_id: string | null; title: string | null; booking_id: string | null; booking_title: string | null; start: string | null; live: number | null };
  const [row] = await db.select<Row>(
    `SELECT p.id AS project_id, p.title, b.id AS booking_id, b.title AS booking_title, b.start,
            b.status <> 'cancelled' AND julianday(b.end) > julianday($2) AS live
       FROM outbox o LEFT JOIN projects p ON p.id = o.project_id
       LEFT JOIN bookings b ON b.project_id = p.id AND instr(':' || coalesce(o.dedupe, '') || ':', ':' || b.id || ':') > 0
      WHERE o.id = $1 LIMIT 1`,
    [id, at],
  );
  if (!row?.project_id) return { project: null, namesBooking: false, booking: null };
  const booking = row.booking_id && row.live ? { id: row.booking_id, title: row.booking_title ?? '', start: row.start ?? '' } : null;
  return { project: { id: row.project_id, title: row.title ?? '' }, namesBooking: row.booking_id !== null, booking };
}

// The client's most recently updated project that is still going.
export async function selectOpenProject(db: Db, clientId: string): Promise<{ id: string; title: string } | null> {
  const rows = await db.select<{ id: string; title: string }>(
    `SELECT id, title FROM projects WHERE client_id = $1 AND status NOT IN ('lost', 'complete')
      ORDER BY updated_at DESC LIMIT 1`,
    [clientId],
  );
  return rows[0] ?? null;
}

// The project's first booking that is neither cancelled nor over; times compare as instants.
export async function selectNextBooking(db: Db, projectId: string, at: string): Promise<NextBooking | null> {
  const rows = await db.select<NextBooking>(
    `SELECT id, title, start FROM bookings
      WHERE project_id = $1 AND status <> 'cancelled' AND julianday(end) > julianday($2)
      ORDER BY julianday(start) LIMIT 1`,
    [projectId, at],
  );
  return rows[0] ?? null;
}
