// The SQL of client e-mail templates, automation rules and the timed rules' selections, one named
// function per query. Values are always bound.

import { type Db, withValues } from '../../core/data/db';

// ---- templates ----

export interface TemplateRow {
  id: string;
  name: string;
  subject: string;
  body: string;
  updated_at: string;
}

export async function selectTemplates(db: Db): Promise<TemplateRow[]> {
  return db.select<TemplateRow>('SELECT id, name, subject, body, updated_at FROM email_templates ORDER BY name, id');
}

export async function selectTemplate(db: Db, id: string): Promise<TemplateRow | null> {
  return (await db.select<TemplateRow>('SELECT id, name, subject, body, updated_at FROM email_templates WHERE id = $1', [id]))[0] ?? null;
}

// Rows whose id is there already are left as the user made them.
export async function insertTemplatesIfAbsent(db: Db, rows: readonly TemplateRow[]): Promise<void> {
  if (!rows.length) return;
  const values = rows.map((_, i) => `($${5 * i + 1}, $${5 * i + 2}, $${5 * i + 3}, $${5 * i + 4}, $${5 * i + 5})`).join(', ');
  await db.execute(
    `INSERT OR IGNORE INTO email_templates (id, name, subject, body, updated_at) VALUES ${values}`,
    rows.flatMap((r) => [r.id, r.name, r.subject, r.body, r.updated_at]),
  );
}

export interface TextUpgrade {
  id: string;
  column: 'subject' | 'body';
  from: string;
  to: string;
}

// A built-in text the user never changed becomes its newer wording; an edited one stays.
export async function upgradeTemplateTexts(db: Db, upgrades: readonly TextUpgrade[], at: string): Promise<void> {
  if (!upgrades.length) return;
  const statements = upgrades.map(
    (u, i) => `UPDATE email_templates SET ${u.column} = $${3 * i + 2}, updated_at = $1 WHERE id = $${3 * i + 3} AND ${u.column} = $${3 * i + 4}`,
  );
  const values = [at, ...upgrades.flatMap((u) => [u.to, u.id, u.from])];
  await db.batch(withValues(statements, values));
}

export async function updateTemplateRow(db: Db, row: TemplateRow): Promise<number> {
  const done = await db.execute('UPDATE email_templates SET name = $1, subject = $2, body = $3, updated_at = $4 WHERE id = $5', [
    row.name, row.subject, row.body, row.updated_at, row.id,
  ]);
  return done.rowsAffected;
}

export async function insertTemplate(db: Db, row: TemplateRow): Promise<void> {
  await db.execute('INSERT INTO email_templates (id, name, subject, body, updated_at) VALUES ($1, $2, $3, $4, $5)', [
    row.id, row.name, row.subject, row.body, row.updated_at,
  ]);
}

// ---- automation rules ----

export interface AutomationRow {
  id: string;
  trigger: string;
  offset_days: number | null;
  template_id: string;
  mode: string | null;
  enabled: number | null;
  sort: number | null;
}

const RULE_COLUMNS = 'id, trigger, offset_days, template_id, mode, enabled, sort';

export async function selectAutomations(db: Db): Promise<AutomationRow[]> {
  return db.select<AutomationRow>(`SELECT ${RULE_COLUMNS} FROM automations ORDER BY sort, rowid`);
}

export async function selectEnabledAutomations(db: Db, triggers: readonly string[]): Promise<AutomationRow[]> {
  return db.select<AutomationRow>(
    `SELECT ${RULE_COLUMNS} FROM automations WHERE enabled = 1 AND trigger IN (SELECT value FROM json_each($1)) ORDER BY sort, rowid`,
    [JSON.stringify(triggers)],
  );
}

export async function updateAutomationRow(db: Db, row: Omit<AutomationRow, 'sort'>): Promise<void> {
  await db.execute('UPDATE automations SET trigger = $1, offset_days = $2, template_id = $3, mode = $4, enabled = $5 WHERE id = $6', [
    row.trigger, row.offset_days, row.template_id, row.mode, row.enabled, row.id,
  ]);
}

export async function insertAutomation(db: Db, row: AutomationRow): Promise<void> {
  await db.execute(`INSERT INTO automations (${RULE_COLUMNS}) VALUES ($1, $2, $3, $4, $5, $6, $7)`, [
    row.id, row.trigger, row.offset_days, row.template_id, row.mode, row.enabled, row.sort,
  ]);
}

export async function deleteAutomationRow(db: Db, id: string): Promise<void> {
  await db.execute('DELETE FROM automations WHERE id = $1', [id]);
}

// The raw JSON of a settings row the settings object leaves out (a flag of this computer).
export async function selectSettingRow(db: Db, key: string): Promise<string | null> {
  return (await db.select<{ value: string }>('SELECT value FROM settings WHERE key = $1', [key]))[0]?.value ?? null;
}

// In one transaction: every rule of `whenEmpty` if the table has none at all; then each rule of
// `whenTriggerMissing` unless a rule with its trigger exists; then, unless `value` is null, the
// settings row `key` holds `value` (JSON). Fixed ids and INSERT OR IGNORE: a second run, here or
// on a synced computer, adds nothing twice.
export async function seedAutomationRows(
  db: Db,
  whenEmpty: readonly AutomationRow[],
  whenTriggerMissing: readonly AutomationRow[],
  key: string,
  value: string | null,
): Promise<void> {
  const values: unknown[] = [key, value];
  const bind = (r: AutomationRow): string => {
    const at = values.length;
    values.push(r.id, r.trigger, r.offset_days, r.template_id, r.mode, r.enabled, r.sort);
    return `(${[1, 2, 3, 4, 5, 6, 7].map((n) => `$${at + n}`).join(', ')})`;
  };
  const statements: string[] = [];
  if (whenEmpty.length) {
    statements.push(
      `INSERT OR IGNORE INTO automations (${RULE_COLUMNS})
       SELECT * FROM (VALUES ${whenEmpty.map(bind).join(', ')}) WHERE NOT EXISTS (SELECT 1 FROM automations)`,
    );
  }
  for (const rule of whenTriggerMissing) {
    const row = bind(rule);
    statements.push(
      `INSERT OR IGNORE INTO automations (${RULE_COLUMNS})
       SELECT * FROM (VALUES ${row}) WHERE NOT EXISTS (SELECT 1 FROM automations WHERE trigger = $${values.length - 5})`,
    );
  }
  if (value !== null) statements.push('INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value');
  await db.batch(withValues(statements, values));
}

// ---- what the tokens read ----

export interface ContextProjectRow {
  id: string;
  title: string | null;
  status: string | null;
  shoot_start: string | null;
  location: string | null;
  portal_url: string | null;
  client_id: string | null;
  client_name: string | null;
  client_email: string | null;
  // The newest proposal's address; null when the project has none.
  proposal_url: string | null;
  // The gallery named, else the newest published one; has_gallery 0 when there is none.
  has_gallery: number;
  gallery_url: string | null;
  gallery_expires_at: string | null;
  gallery_lock: string | null;
}

// One read for every token of a project ($1; $2 a gallery or null): each mail of a busy tick costs
// as few calls as can be. The outbox reads it with its own first look.
export const CONTEXT_PROJECT = `SELECT p.id, p.title, p.status, p.shoot_start, p.location, p.portal_url, c.id AS client_id, c.name AS client_name,
            c.email AS client_email,
            (SELECT COALESCE(url, '') FROM proposals WHERE project_id = p.id ORDER BY created_at DESC, rowid DESC LIMIT 1)
              AS proposal_url,
            g.id IS NOT NULL AS has_gallery, g.url AS gallery_url, g.expires_at AS gallery_expires_at, g.lock AS gallery_lock
       FROM projects p
       LEFT JOIN clients c ON c.id = p.client_id
       LEFT JOIN galleries g ON g.id = CASE WHEN $2 IS NOT NULL THEN $2 ELSE
         (SELECT id FROM galleries WHERE project_id = p.id AND status = 'published'
           ORDER BY COALESCE(published_at, created_at) DESC, rowid DESC LIMIT 1) END
      WHERE p.id = $1`;

export async function selectContextProject(db: Db, projectId: string, galleryId: string | null): Promise<ContextProjectRow | null> {
  return (await db.select<ContextProjectRow>(CONTEXT_PROJECT, [projectId, galleryId]))[0] ?? null;
}

interface ContextInstallmentRow {
  label: string | null;
  amount_cents: number | null;
  due_date: string | null;
  invoice_url: string | null;
}

export async function selectContextInstallment(db: Db, installmentId: string): Promise<ContextInstallmentRow | null> {
  const rows = await db.select<ContextInstallmentRow>(
    `SELECT n.label, n.amount_cents, n.due_date, i.url AS invoice_url
       FROM installments n LEFT JOIN invoices i ON i.id = n.invoice_id WHERE n.id = $1`,
    [installmentId],
  );
  return rows[0] ?? null;
}

interface ContextBookingRow {
  id: string;
  start: string | null;
  location: string | null;
  token: string | null;
  type_slug: string | null;
  type_kind: string | null;
  client_tz: string | null;
}

export async function selectContextBooking(db: Db, bookingId: string): Promise<ContextBookingRow | null> {
  const rows = await db.select<ContextBookingRow>(
    `SELECT b.id, b.start, b.location, b.token, b.client_tz, t.slug AS type_slug, t.kind AS type_kind
       FROM bookings b LEFT JOIN session_types t ON t.id = b.session_type_id WHERE b.id = $1`,
    [bookingId],
  );
  return rows[0] ?? null;
}

// ---- the timed rules' candidates ----
// Each selection narrows by a day range (first ten characters, 'YYYY-MM-DD') wide enough for any
// zone; the exact moments are worked out by the caller. Lost projects never get timed mail.

interface ShootCandidate {
  id: string;
  shoot_start: string;
}

export async function selectShootCandidates(db: Db, fromDay: string, toDay: string): Promise<ShootCandidate[]> {
  return db.select<ShootCandidate>(
    `SELECT id, shoot_start FROM projects
      WHERE status IN ('booked', 'scheduled', 'shot', 'editing')
        AND substr(shoot_start, 1, 10) BETWEEN $1 AND $2`,
    [fromDay, toDay],
  );
}

// Which of the dedupe keys have an outbox row queued before `before`.
export async function selectQueuedDedupes(db: Db, keys: readonly string[], before: string): Promise<string[]> {
  const rows = await db.select<{ dedupe: string }>(
    'SELECT dedupe FROM outbox WHERE dedupe IN (SELECT value FROM json_each($1)) AND julianday(created_at) < julianday($2)',
    [JSON.stringify(keys), before],
  );
  return rows.map((r) => r.dedupe);
}

interface InstallmentCandidate {
  id: string;
  project_id: string;
  due_date: string;
  invoice_created_at: string | null;
}

export async function selectInstallmentCandidates(db: Db, fromDay: string, toDay: string): Promise<InstallmentCandidate[]> {
  return db.select<InstallmentCandidate>(
    `SELECT n.id, i.project_id, n.due_date, i.created_at AS invoice_created_at
       FROM installments n JOIN invoices i ON i.id = n.invoice_id JOIN projects p ON p.id = i.project_id
      WHERE COALESCE(n.status, 'due') = 'due' AND COALESCE(i.status, '') <> 'void' AND COALESCE(n.amount_cents, 0) <> 0
        AND COALESCE(p.status, 'inquiry') <> 'lost'
        AND substr(n.due_date, 1, 10) BETWEEN $1 AND $2`,
    [fromDay, toDay],
  );
}

interface GalleryCandidate {
  id: string;
  project_id: string;
  // The expiry or the publication time, whichever the selection is about.
  at: string;
}

export async function selectClosingGalleries(db: Db, fromDay: string, toDay: string): Promise<GalleryCandidate[]> {
  return db.select<GalleryCandidate>(
    `SELECT g.id, g.project_id, g.expires_at AS at FROM galleries g JOIN projects p ON p.id = g.project_id
      WHERE g.status = 'published' AND COALESCE(p.status, 'inquiry') <> 'lost'
        AND substr(g.expires_at, 1, 10) BETWEEN $1 AND $2`,
    [fromDay, toDay],
  );
}

export async function selectDeliveredGalleries(db: Db, fromDay: string, toDay: string): Promise<GalleryCandidate[]> {
  return db.select<GalleryCandidate>(
    `SELECT g.id, g.project_id, g.published_at AS at FROM galleries g JOIN projects p ON p.id = g.project_id
      WHERE g.status = 'published' AND COALESCE(p.status, 'inquiry') <> 'lost'
        AND substr(g.published_at, 1, 10) BETWEEN $1 AND $2`,
    [fromDay, toDay],
  );
}

// ---- the intents of instant rules ----

// The instant triggers whose events record the mail they owe, so a stop between an event and its
// mail is made up for. A website request, a delivery and an unlock redo their own step; a move is
// news only while it is fresh.
export const RECORDED_TRIGGERS = ['proposal_sent', 'contract_signed', 'payment_received', 'paid_in_full', 'booking_confirmed'] as const;
export type RecordedTrigger = (typeof RECORDED_TRIGGERS)[number];

// A statement for the event's own transaction: the intent of each rule of `trigger` that is on
// now. `event` selects the event as columns key (the live trigger's key), project_id,
// installment_id, booking_id, amount_cents and at, reading the batch's shared values; no row, no
// event, nothing recorded. An intent already there stays as it was.
export function recordIntents(trigger: RecordedTrigger, event: string): string {
  if (!RECORDED_TRIGGERS.includes(trigger)) throw new Error(`Not a recorded trigger: ${trigger}`);
  return `INSERT OR IGNORE INTO mail_intents
            (dedupe, automation_id, trigger, event_key, project_id, installment_id, booking_id, amount_cents, created_at)
          SELECT a.id || ':' || e.key, a.id, a.trigger, e.key, e.project_id, e.installment_id, e.booking_id, e.amount_cents, e.at
            FROM (${event}) e JOIN automations a ON a.trigger = '${trigger}' AND a.enabled = 1
           WHERE e.project_id IS NOT NULL`;
}

interface OwedRow {
  automation_id: string;
  // The event's part of the dedupe key, as the live trigger keys it.
  key: string;
  project_id: string;
  installment_id: string | null;
  booking_id: string | null;
  amount_cents: number | null;
}

// Intents recorded between the instants `from` and `to` that have no outbox row under their key,
// of a rule still on for the same trigger, whose event still stands: a payment not undone, a
// proposal still signed, a booking still confirmed at the time it was booked for.
export async function selectOwedIntents(db: Db, from: string, to: string): Promise<OwedRow[]> {
  return db.select<OwedRow>(
    `SELECT i.automation_id, i.event_key AS key, i.project_id, i.installment_id, i.booking_id, i.amount_cents
       FROM mail_intents i JOIN automations a ON a.id = i.automation_id AND a.trigger = i.trigger AND a.enabled = 1
      WHERE julianday(i.created_at) BETWEEN julianday($1) AND julianday($2)
        AND NOT EXISTS (SELECT 1 FROM outbox WHERE dedupe = i.dedupe)
        AND CASE i.trigger
              WHEN 'proposal_sent' THEN EXISTS (SELECT 1 FROM proposals WHERE id = i.event_key AND sent_at IS NOT NULL)
              WHEN 'contract_signed' THEN EXISTS (SELECT 1 FROM proposals WHERE id = i.event_key AND status = 'accepted')
              WHEN 'payment_received' THEN EXISTS (SELECT 1 FROM installments WHERE id = i.installment_id AND status = 'paid')
              WHEN 'paid_in_full' THEN EXISTS (SELECT 1 FROM invoices WHERE id = i.event_key AND status = 'paid')
              WHEN 'booking_confirmed' THEN EXISTS (
                SELECT 1 FROM bookings WHERE id = i.booking_id AND status = 'confirmed' AND COALESCE(sequence, 0) = 0)
              ELSE 0 END
      ORDER BY i.created_at, i.dedupe`,
    [from, to],
  );
}

// Intents older than any pass makes up for.
export async function deleteIntentsBefore(db: Db, before: string): Promise<void> {
  await db.execute('DELETE FROM mail_intents WHERE julianday(created_at) < julianday($1)', [before]);
}
