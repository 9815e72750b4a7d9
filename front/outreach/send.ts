// Sending one pending draft: every check that could forbid it, the photographer's edit kept for
// his voice, the lead's snapshot page published, the message composed and handed to the mail
// server, and what went out recorded so the business is never pitched twice.
//
// A draft is taken for sending only while it is pending, so two sends of one draft can't both go
// out. Until the server accepts the message a failure puts it back in the queue; once accepted it
// never goes back, since a second press would pitch the business twice.

import { invoke } from '../../framework/js/index';
import { db, now, uid } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { loadSettings } from '../core/settings/settings';
import { blockedReason, getLead, isGenericName, isSharedValue, normName, removeListedLeads } from '../leads/store';
import { publishSnapshot } from '../pages/snapshot';
import { SNAPSHOT_TOKEN, composeEmail, measureLogo } from './compose';
import * as sql from './db';
import { newMessageId, sendingProblem, smtpConfig } from './mail';
import { recordVoiceEdit } from './voice';

const DRAFT_NOT_FOUND_TEXT = 'Draft not found.';
export const LEAD_NOT_FOUND_TEXT = 'Lead not found.';
const NO_ADDRESS_TEXT = 'No email address for this lead. Add one on the lead page.';
const MOVED_ON_TEXT = "They've replied or the lead moved on, so this follow-up was not sent.";
const OUT_OF_ORDER_TEXT =
  "This follow-up is out of order with what's already been sent. Reject it and let the app draft a fresh one.";
const REPLIED_TEXT = 'They replied, so this follow-up was not sent.';
const ALREADY_SENDING_TEXT = 'This draft is already being sent.';
const INTERRUPTED_TEXT = 'Sending was interrupted; it may have gone out.';

function capText(cap: number): string {
  return `Today's send cap (${cap}) is reached. It resets at midnight, or raise it in Settings.`;
}

interface ThreadHeaders {
  inReplyTo: string | null;
  references: string | null;
}

// The lead's earlier sends, for a message that goes on in their thread.
export async function threadHeaders(leadId: string): Promise<ThreadHeaders> {
  const ids = (await sql.selectSendsOf(await db(), leadId)).map((s) => (s.message_id ?? '').trim()).filter(Boolean);
  return { inReplyTo: ids.at(-1) ?? null, references: ids.length ? ids.join(' ') : null };
}

// Text taken from received mail for a header we send. A decoded Subject can hold line breaks (an
// encoded word may carry them), which the core refuses in a header: each run of control
// characters becomes one blank.
export function cleanSubject(subject: string): string {
  return subject.replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ');
}

// A received Message-ID as In-Reply-To or References may name it, in angle brackets; null for one
// the core made up ("uid-…"), one without "@", or one with blanks, brackets or control characters
// inside, any of which would break the list of References.
export function usableMessageId(id: string | null | undefined): string | null {
  const bare = (id ?? '').trim().replace(/^<([^]*)>$/, '$1');
  if (!bare.includes('@') || bare.startsWith('uid-')) return null;
  return /[\s<>\u0000-\u001f\u007f-\u009f]/.test(bare) ? null : `<${bare}>`;
}

// The last local midnight, as the UTC text sends are stamped with.
function localMidnight(): string {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return d.toISOString();
}

const instant = (text: string | null | undefined): number => (text ? Date.parse(text) : Number.NaN);

// At start: a draft still approved was being sent when the app stopped; it goes back to the queue
// with a warning, and a resend reuses its Message-ID.
export async function releaseInterruptedSends(): Promise<number> {
  return sql.releaseInterruptedDrafts(await db(), INTERRUPTED_TEXT);
}

export async function sendDraft(draftId: string, subject: string, body: string): Promise<string> {
  const settings = await loadSettings();
  const problem = sendingProblem(settings);
  if (problem) throw new Error(problem);
  const handle = await db();

  const draft = await sql.selectSendingDraft(handle, draftId);
  if (!draft) throw new Error(DRAFT_NOT_FOUND_TEXT);
  const step = draft.step ?? 0;
  const lead = await getLead(draft.lead_id);
  if (!lead) throw new Error(LEAD_NOT_FOUND_TEXT);
  if (!lead.email) throw new Error(NO_ADDRESS_TEXT);
  const blocked = await blockedReason(lead, step > 0);
  if (blocked) throw new Error(blocked);

  const sends = await sql.selectSendsOf(handle, lead.id);
  if (step > 0) {
    if (lead.status !== 'sent') throw new Error(MOVED_ON_TEXT);
    if (sends.length !== step) throw new Error(OUT_OF_ORDER_TEXT);
    // Compared as instants: a reply's time carries its sender's offset, a send's is UTC.
    const first = Math.min(...sends.map((s) => instant(s.sent_at)).filter(Number.isFinite));
    const replies = await sql.selectReplyTimes(handle, lead.id);
    if (replies.some((r) => r.kind !== 'out_of_office' && instant(r.received_at) >= first)) throw new Error(REPLIED_TEXT);
  }
  const cap = settings.dailySendCap;
  if ((await sql.countSendsSince(handle, localMidnight())) >= cap) throw new Error(capText(cap));

  await recordVoiceEdit(draft.body, body);
  const claimed = await sql.claimDraft(handle, { id: draftId, subject, body, message_id: newMessageId(settings.fromEmail) });
  if (!claimed) throw new Error(ALREADY_SENDING_TEXT);
  const messageId = await sql.selectDraftMessageId(handle, draftId);

  // Until the server accepts the message, any failure puts the draft back in the queue with why.
  const release = (e: unknown) => sql.releaseDraft(handle, draftId, errorText(e)).catch(() => undefined);
  let url: string;
  let mail: ReturnType<typeof composeEmail>;
  let thread: ThreadHeaders;
  try {
    url = step > 0 && lead.snapshotUrl ? lead.snapshotUrl : await publishSnapshot(lead);
    thread = step > 0 ? await threadHeaders(lead.id) : { inReplyTo: null, references: null };
    await measureLogo(settings.logoUrl).catch(() => null);
    mail = composeEmail(body, url, settings, SNAPSHOT_TOKEN, { plain: step === 0 && settings.plainFirstPitch });
  } catch (e) {
    await release(e);
    throw e;
  }
  let result: string;
  try {
    result = await invoke('smtp_send', {
      config: smtpConfig(settings),
      email: {
        to: lead.email,
        subject,
        text: mail.text,
        html: mail.html,
        replyTo: settings.replyTo || null,
        listUnsubscribe: step > 0 ? `<mailto:${settings.replyTo || settings.fromEmail}?subject=unsubscribe>` : null,
        messageId,
        inReplyTo: thread.inReplyTo,
        references: thread.references,
      },
    });
  } catch (e) {
    await release(e);
    throw new Error(`Send failed: ${errorText(e)}`);
  }

  // Accepted: from here the draft never goes back to the queue.
  const at = now();
  const reason = `Pitched ${at.slice(0, 10)}`;
  const entries: [string, string][] = [[lead.email.trim().toLowerCase(), 'email']];
  // A page on a shared host (facebook.com) would list the host, which stands for nobody.
  if (lead.domain && !isSharedValue(lead.domain)) entries.push([lead.domain.toLowerCase(), 'domain']);
  const name = normName(lead.name);
  if (name) entries.push([name, 'name']);
  const organizer = normName(lead.event?.organizer ?? '');
  if (organizer && !isGenericName(organizer)) entries.push([organizer, 'name']);
  try {
    await sql.recordSend(handle, {
      id: uid(),
      draft_id: draftId,
      lead_id: lead.id,
      to_email: lead.email,
      subject,
      sent_at: at,
      result,
      message_id: messageId,
      first: step === 0,
      entries,
      reason,
    });
  } catch (e) {
    throw new Error(`Sent, but recording it failed: ${errorText(e)}`);
  }
  // Other unpitched leads of the same business leave the list, as any "Pitched" entry does.
  await removeListedLeads(
    entries.map(([value]) => value),
    true,
  ).catch(() => 0);
  return url;
}
