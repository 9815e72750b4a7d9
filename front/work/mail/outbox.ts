// Everything the studio writes to a client goes through one outbox: a business event queues the
// mail of each enabled rule, at once (auto) or for the photographer to approve (ask), and each
// row is sent in the card look through the photographer's own mailbox.
//
// A row goes out only after one conditional UPDATE has taken it from waiting or failed to
// sending, so two clicks, two cards or two paths can't mail a client twice. Once the server has
// accepted a message the row never goes back: an interrupted send is failed with a warning to
// check the Sent folder, not offered as if nothing went out.

import { bytesToBase64 } from '../../../framework/js/http';
import { invoke } from '../../../framework/js/index';
import { db, now, uid } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { composeClientEmail, measureLogo } from '../../outreach/compose';
import { newMessageId, sendingProblem, smtpConfig } from '../../outreach/mail';
import { cleanSubject } from '../../outreach/send';
import { emailedText } from '../clients';
import * as sql from './outboxDb';
import {
  type AutomationRule,
  type TemplateContextInput,
  enabledAutomations,
  fillSubject,
  fillTokens,
  listAutomations,
  listTemplates,
  templateContext,
} from './templates';

// bounced: sent, and a delivery report came back; error holds its reason.
const OUTBOX_STATUSES = ['pending', 'sending', 'sent', 'failed', 'skipped', 'bounced'] as const;
type OutboxStatus = (typeof OUTBOX_STATUSES)[number];

// Rows that went out or were let go: never sent (again) from the outbox.
const settled = (status: string | null): boolean => status === 'sent' || status === 'bounced' || status === 'skipped';

export interface OutboxItem {
  id: string;
  projectId: string | null;
  clientId: string | null;
  automationId: string | null;
  dedupe: string | null;
  toEmail: string;
  subject: string;
  // Plain text with the tokens filled.
  body: string;
  // iCalendar text, or empty.
  attachIcs: string;
  status: OutboxStatus;
  // Empty, or why the last send failed.
  error: string;
  createdAt: string;
  sentAt: string | null;
  // Chosen by the first send and kept for every resend; empty before.
  messageId: string;
  // When the current or last send began.
  sendingAt: string | null;
}

const EMAIL_GONE_TEXT = 'That email is gone.';
const ALREADY_SENDING_TEXT = 'This email is already being sent.';
const INTERRUPTED_TEXT = 'The app closed while this was sending. Check your Sent folder before sending it again.';
const recordingFailedText = (reason: string): string => `Sent, but recording it failed: ${reason}`;

// The core allows the server 10 minutes for a send; a row sending for longer was cut off.
const STUCK_AFTER_MS = 10 * 60_000;
const LIST_LIMIT = 300;

const statusOf = (s: string | null): OutboxStatus =>
  (OUTBOX_STATUSES as readonly string[]).includes(s ?? '') ? (s as OutboxStatus) : 'pending';

function rowToOutboxItem(row: sql.OutboxRow): OutboxItem {
  return {
    id: row.id,
    projectId: row.project_id ?? null,
    clientId: row.client_id ?? null,
    automationId: row.automation_id ?? null,
    dedupe: row.dedupe ?? null,
    toEmail: row.to_email,
    subject: row.subject,
    body: row.body,
    attachIcs: row.attach_ics ?? '',
    status: statusOf(row.status),
    error: row.error ?? '',
    createdAt: row.created_at,
    sentAt: row.sent_at ?? null,
    messageId: row.message_id ?? '',
    sendingAt: row.sending_at ?? null,
  };
}

// A failure as the row keeps it: the core's texts as they are, an Error with its "Error: ".
const failureText = (e: unknown): string => (e instanceof Error ? String(e) : errorText(e));

// ---- sending one message ----

interface ClientEmail {
  toEmail: string;
  subject: string;
  body: string;
  // iCalendar text to attach as "invite.ics", or empty.
  attachIcs?: string;
  // The row's Message-ID; a fresh one when absent.
  messageId?: string;
}

// Resolves to the server's reply; rejects with the sending problem or the core's error text.
export async function sendClientEmail(item: ClientEmail, loaded?: Settings): Promise<string> {
  const settings = loaded ?? (await loadSettings());
  const problem = sendingProblem(settings);
  if (problem) throw new Error(problem);
  await measureLogo(settings.logoUrl).catch(() => null);
  const { text, html } = composeClientEmail(item.body, settings);
  const ics = item.attachIcs ?? '';
  return invoke('smtp_send', {
    config: smtpConfig(settings),
    email: {
      to: item.toEmail,
      subject: item.subject,
      text,
      html,
      replyTo: settings.replyTo || null,
      listUnsubscribe: null,
      messageId: item.messageId || newMessageId(settings.fromEmail, 'studio'),
      attachments: ics
        ? [{ filename: 'invite.ics', contentType: 'text/calendar; method=REQUEST; charset=UTF-8', base64: bytesToBase64(new TextEncoder().encode(ics)) }]
        : null,
    },
  });
}

// ---- the outbox ----

// Rows this page is sending right now, which the stuck-row job must leave alone however long the
// server takes.
const inFlight = new Set<string>();
// A row this page claimed is never one an earlier run left half-way, even when the start-up
// release runs after this page's first send has begun.
const PAGE_STARTED = new Date().toISOString();

interface OutboxEdits {
  subject?: string;
  body?: string;
}

interface Delivery {
  id: string;
  projectId: string | null;
  toEmail: string;
  subject: string;
  body: string;
  attachIcs: string;
  messageId: string;
}

// Sends a row this page has claimed. Until the server accepts, a failure fails the row with why;
// after, the row is recorded sent with its history line, both or neither.
async function deliver(handle: Awaited<ReturnType<typeof db>>, d: Delivery, settings: Settings): Promise<void> {
  inFlight.add(d.id);
  try {
    try {
      await sendClientEmail({ toEmail: d.toEmail, subject: d.subject, body: d.body, attachIcs: d.attachIcs, messageId: d.messageId }, settings);
    } catch (e) {
      await sql.failOutboxRow(handle, d.id, failureText(e)).catch(() => undefined);
      throw e;
    }
    try {
      await sql.recordOutboxSent(handle, { id: d.id, at: now(), activity_id: uid(), project_id: d.projectId, text: emailedText(d.subject) });
    } catch (e) {
      throw new Error(recordingFailedText(errorText(e)));
    }
  } finally {
    inFlight.delete(d.id);
  }
}

// Sends one waiting or failed row, with the photographer's edits when given; the claim stores
// them, so a failed send keeps them. A sent, bounced or skipped row sends nothing.
export async function sendOutboxItem(id: string, edits?: OutboxEdits | null): Promise<void> {
  const handle = await db();
  const row = await sql.selectOutboxRow(handle, id);
  if (!row) throw new Error(EMAIL_GONE_TEXT);
  if (settled(row.status)) return;
  const subject = cleanSubject(edits?.subject ?? row.subject).trim();
  const body = edits?.body ?? row.body;
  const settings = await loadSettings();

  const messageId = await sql.claimOutboxRow(handle, { id, subject, body, message_id: newMessageId(settings.fromEmail, 'studio'), at: now() });
  if (messageId === null) {
    const after = await sql.selectOutboxRow(handle, id);
    if (!after) throw new Error(EMAIL_GONE_TEXT);
    if (settled(after.status)) return;
    throw new Error(ALREADY_SENDING_TEXT);
  }
  await deliver(handle, { id, projectId: row.project_id, toEmail: row.to_email, subject, body, attachIcs: row.attach_ics ?? '', messageId }, settings);
}

export async function skipOutboxItem(id: string): Promise<boolean> {
  return sql.skipOutboxRow(await db(), id);
}

export async function listOutbox(status?: OutboxStatus | null, projectId?: string | null): Promise<OutboxItem[]> {
  return (await sql.selectOutbox(await db(), status ?? null, projectId ?? null, LIST_LIMIT)).map(rowToOutboxItem);
}

// What became of an event's mail: callers of an auto rule tell the user when it didn't go out.
export async function outboxByDedupe(dedupe: string): Promise<OutboxItem | null> {
  const row = await sql.selectOutboxByDedupe(await db(), dedupe);
  return row ? rowToOutboxItem(row) : null;
}

// What became of a mail, as the photographer is told: its row's status and, when it failed, the
// server's own words; 'off' when no rule of its trigger is on, 'none' when nothing was queued (a
// client without an address, say).
export interface MailOutcome {
  status: OutboxStatus | 'off' | 'none';
  error: string;
}

// A failed row keeps an Error's "Error: " before the server's words.
export const serverWords = (error: string): string => error.replace(/^Error: /, '');

export const outcomeOf = (item: Pick<OutboxItem, 'status' | 'error'> | null): MailOutcome =>
  item ? { status: item.status, error: serverWords(item.error) } : { status: 'none', error: '' };

// Of the mails one event queued, newest first, the one he must see: a failed one first.
export const outcomeOfAll = (items: readonly Pick<OutboxItem, 'status' | 'error'>[]): MailOutcome =>
  outcomeOf(items.find((r) => r.status === 'failed') ?? items[0] ?? null);

// The mail the rules of an instant trigger queued for `key`; 'off' when none of its rules is on.
export async function triggerMail(trigger: string, key: string): Promise<MailOutcome> {
  const rules = await enabledAutomations([trigger]);
  if (!rules.length) return { status: 'off', error: '' };
  return outcomeOfAll((await sql.selectOutboxByDedupes(await db(), rules.map((r) => `${r.id}:${key}`))).map(rowToOutboxItem));
}

interface QueueRequest {
  ctx: TemplateContextInput;
  templateId: string;
  mode: 'auto' | 'ask';
  dedupe: string;
  automationId?: string | null;
  ics?: string;
}

// True when a row was queued. An auto row is sent before this resolves; its failure stays on the
// row (see outboxByDedupe), never with the caller.
export async function queueEmail(req: QueueRequest): Promise<boolean> {
  const handle = await db();
  // The dedupe look is a shortcut for events queued before (the timed rules meet theirs on every
  // tick); the insert below is what decides.
  const check = await sql.selectQueueCheck(handle, req.dedupe, req.templateId, req.ctx.projectId, req.ctx.galleryId || null);
  if (check.queued) return false;
  // Listing seeds the built-in templates, which only a database that has never had them needs.
  const template =
    check.subject !== null && check.body !== null
      ? { subject: check.subject, body: check.body }
      : (await listTemplates()).find((t) => t.id === req.templateId);
  if (!template) return false;
  const settings = await loadSettings();
  const context = await templateContext(req.ctx, settings, check.project);
  if (!context?.to) return false;

  const auto = req.mode === 'auto';
  const item: Delivery = {
    id: uid(),
    projectId: req.ctx.projectId,
    toEmail: context.to,
    subject: fillSubject(template.subject, context.vars),
    body: fillTokens(template.body, context.vars),
    attachIcs: req.ics ?? '',
    // Auto rows are inserted claimed, with the Message-ID a resend will reuse.
    messageId: auto ? newMessageId(settings.fromEmail, 'studio') : '',
  };
  const at = now();
  const inserted = await sql.insertOutboxRow(handle, {
    id: item.id,
    project_id: item.projectId,
    client_id: context.clientId,
    automation_id: req.automationId ?? null,
    dedupe: req.dedupe,
    to_email: item.toEmail,
    subject: item.subject,
    body: item.body,
    attach_ics: item.attachIcs,
    status: auto ? 'sending' : 'pending',
    created_at: at,
    message_id: item.messageId,
    sending_at: auto ? at : null,
  });
  if (!inserted) return false;
  if (auto) await deliver(handle, item, settings).catch(() => undefined);
  return true;
}

interface TriggerOptions {
  key?: string;
  ics?: string;
}

// Queues the mail of every enabled rule of an instant trigger, in list order. Never fails.
export async function fireTrigger(trigger: string, ctx: TemplateContextInput, options: TriggerOptions = {}): Promise<void> {
  const key = options.key || ctx.installmentId || ctx.bookingId || ctx.galleryId || ctx.projectId;
  let rules: AutomationRule[];
  try {
    rules = await listAutomations();
  } catch (e) {
    console.error('automations', e);
    return;
  }
  for (const rule of rules) {
    if (rule.trigger !== trigger || !rule.enabled) continue;
    await queueEmail({
      ctx,
      templateId: rule.templateId,
      mode: rule.mode === 'auto' ? 'auto' : 'ask',
      dedupe: `${rule.id}:${key}`,
      automationId: rule.id,
      ics: options.ics,
    }).catch((e: unknown) => console.error('automation', rule.id, e));
  }
}

// At start, on every computer: a row still sending was cut off by the app closing. It may have
// gone out, so it is failed with a warning rather than sent again by anything automatic.
export async function releaseInterruptedOutbox(): Promise<number> {
  return sql.failSendingRows(await db(), PAGE_STARTED, [...inFlight], INTERRUPTED_TEXT);
}

// The background jobs' check: a send that began over 10 minutes ago and is not this page's own
// is stuck.
export async function failStuckOutbox(): Promise<number> {
  const before = new Date(Date.now() - STUCK_AFTER_MS).toISOString();
  return sql.failSendingRows(await db(), before, [...inFlight], INTERRUPTED_TEXT);
}
