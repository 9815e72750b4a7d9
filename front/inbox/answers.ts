// Answers to replies: the photographer's answer drafted in his voice, rewritten around his edits,
// and sent in the lead's thread; the background drafting of new replies; and the call invitation
// after a lead sent the shoot brief.
//
// An answer is claimed on its reply before it goes to the mail server (answered_at set only while
// empty), and a call invite on its lead, so two presses, or two computers, can't both send it.
// Until the server accepts it, a failure releases the claim; once accepted it is never released,
// since a second press would send the same mail twice. A claim that a stop of the app cut off is
// given back at the next start with a warning that the mail may have gone out; nothing resends it,
// and sent again by hand it keeps the Message-ID of its first attempt.

import type { OutgoingEmail } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { single } from '../core/lib/async';
import { callClaude, extractJson } from '../core/ai/claude';
import { db, now, withValues } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { fence, fenceRule } from '../core/ai/fence';
import { type Settings, loadSettings } from '../core/settings/settings';
import { charsText, recordOf, trimmedText } from '../core/lib/values';
import { selectSuppressed } from '../leads/shared/db';
import { checkLabel, findingsAboveNone } from '../leads/store';
import { type Lead, getLead } from '../leads/store';
import { briefUrl } from '../pages/brief';
import { type BriefAnswers, answersFor } from '../pages/briefAnswers';
import { callLinkFor } from '../pages/hooks';
import { htmlToText, sanitizeSignatureHtml } from '../outreach/compose';
import { newMessageId, sendingProblem, smtpConfig } from '../outreach/mail';
import { polish } from '../outreach/human';
import { HUMAN_RULES } from '../outreach/rules';
import { LEAD_NOT_FOUND_TEXT, cleanSubject, threadHeaders, usableMessageId } from '../outreach/send';
import { recordVoiceEdit, voiceBlock } from '../outreach/voice';
import type { ReplyRow } from './db';
import { type Reply, rowToReply } from './replies';

const BRIEF_TOKEN = '{{brandy}}';
const CALL_TOKEN = '{{call}}';

export const LEAD_DELETED_TEXT = "This reply's lead was deleted.";
export const EMPTY_REWRITE_TEXT = 'Claude came back empty. Your version is still here.';
export const LINK_CHANGED_TEXT = 'The rewrite changed a link, so your version is kept. Try again, or send it as it is.';
export const EMPTY_DRAFT_TEXT = 'Claude came back empty. Try again.';
export const ALREADY_ANSWERED_TEXT = 'This reply is already answered.';
const SENT_NOT_RECORDED_TEXT = 'Sent, but recording it failed: ';
export const ANSWER_INTERRUPTED_TEXT =
  'Sending your answer was interrupted; it may have gone out. Check your Sent folder before you send it again.';
export const INVITE_SENDING_TEXT = 'This call invite is already being sent.';
export const INVITE_SENT_TEXT = 'The call invite after this brief already went out.';
export const INVITE_INTERRUPTED_TEXT =
  'Sending the call invite was interrupted; it may have gone out. Check your Sent folder before you send it again.';

function notSentText(to: string, reason: string): string {
  return `Not sent: ${to} is on your do-not-contact list (${reason}).`;
}

export const ANSWERABLE_KINDS: readonly string[] = ['interested', 'question', 'not_now', 'not_interested', 'other'];

const REPLY_INTENTS: Readonly<Record<string, string>> = {
  interested:
    "They're interested. Thank them in a line, then suggest a short call to talk through the date, what they need the photos for and what it would cost. Offer {{call}} as the way to pick a time. No questionnaire, no forms.",
  question:
    "They asked a question. Answer it plainly using only the audit, the sender's services and any price given below. Never invent prices, timelines or guarantees; say you'll confirm those on a quick call, and offer {{call}} for that if it fits.",
  not_now:
    'They said not right now. Write a short, gracious thank-you that leaves the door open. No link, no ask, no follow-up promise.',
  not_interested: 'They declined. Write two sentences at most thanking them for letting you know. No link, no ask.',
  other: 'Answer what they wrote, briefly and helpfully. Offer {{call}} only if a call is the natural next step.',
};

const REPLY_FENCE = 'their_email';
const BRIEF_FENCE = 'answers';
// What listings, the review and his reading of a brief say: written from outside material.
const LEAD_FENCE = 'lead_data';
const READ_FENCE = 'brief_read';
const LEAD_RULE = fenceRule(LEAD_FENCE, 'what listings and the review of their photos say about the business');
const READ_RULE = fenceRule(READ_FENCE, "the AI's earlier reading of the brief they sent");

export const REPLY_PROMPT = `You write a short e-mail reply from an independent commercial photographer to a small business owner who answered his pitch.
Rules:
1. Plain text, 40 to 120 words. Sound like a person: vary the sentence length. At most one dash.
2. No "Great question", no "I hope this finds you well", no exclamation-mark enthusiasm, and no sign-off or signature (the app adds it).
3. Use {{call}} exactly as written when told to offer the booking link. Never write a URL yourself.
4. Write in the sender's own voice, matching his own words and edits, not a customer-service tone.
5. Answer only a JSON object: {"body": "..."}
${fenceRule(REPLY_FENCE, 'the e-mail they sent')}
${LEAD_RULE}
${READ_RULE}`;

const REVISE_PROMPT = `${HUMAN_RULES}

The sender edited a draft reply by hand. Rewrite it as one clean e-mail in his voice.
- His edits are the brief: keep every fact, time, price, name, offer and link he added or changed, and leave out what he deleted.
- Where he typed rough notes or instructions to himself, carry them out instead of leaving them in.
- Keep every URL exactly as written, character for character.
- Never add facts, prices, dates or promises that are not in his version.
- Keep what works and change only what is needed.
- Plain text, about the length of his version, at most one dash, no sign-off or signature.
- Answer only a JSON object: {"body": "..."}
${fenceRule(REPLY_FENCE, 'the e-mail they sent')}`;

export const CALL_INVITE_PROMPT = `You write a short e-mail from an independent commercial photographer to a small business owner who just sent their shoot brief.
Rules:
1. Plain text, 60 to 130 words. Sound like a person: vary the sentence length. At most one dash.
2. Thank them in one line, then mention one or two specific things from their answers, in their words where possible. No flattery.
3. Invite them to a short call: include {{call}} exactly once when told to, otherwise ask for a couple of times that work for them.
4. No sign-off or signature (the app adds it). Never write a URL.
5. Answer only a JSON object: {"body": "..."}
${fenceRule(BRIEF_FENCE, 'what they typed into the brief')}
${LEAD_RULE}
${READ_RULE}`;

const MAX_TOKENS = 1400;
// Of their mail; cut on whole characters, as half an emoji makes the AI refuse the request.
const MAIL_CHARS = 3000;
const KEEP_TOKENS_RULE = 'Keep the length and every {{placeholder}} exactly as written.';
const SERVICES_FALLBACK = 'Photography: events, nightlife, portraits, fashion, products.';
const ASK_FOR_TIMES = ' Ask for two or three times that suit them for a quick call.';
const OPEN_REPLIES_RUN = 5;

// ---- links ----

function leadBriefLink(lead: Pick<Lead, 'name' | 'snapshotSlug' | 'snapshotUrl'>, settings: Pick<Settings, 'brandyUrl'>): string {
  return briefUrl(lead, settings);
}

export async function fillLinks(
  body: string,
  lead: Pick<Lead, 'name' | 'snapshotSlug' | 'snapshotUrl'>,
  settings: Settings,
): Promise<string> {
  const call = body.includes(CALL_TOKEN) ? await callLinkFor(settings, lead.snapshotSlug || undefined) : '';
  return body.split(BRIEF_TOKEN).join(leadBriefLink(lead, settings)).split(CALL_TOKEN).join(call);
}

// ---- the price line ----

export async function priceLine(settings: Pick<Settings, 'replyMentionPrice'>): Promise<string> {
  if (!settings.replyMentionPrice) return '';
  const rows = await (await db()).select<{ name: string; price_cents: number }>(
    `SELECT name, price_cents FROM services
      WHERE kind = 'package' AND COALESCE(active, 1) <> 0 AND price_cents > 0
      ORDER BY price_cents, sort, created_at LIMIT 1`,
  );
  const cheapest = rows[0];
  if (!cheapest) return '';
  const dollars = Math.round(cheapest.price_cents / 100).toLocaleString('en-US');
  return `Packages start at $${dollars} (${cheapest.name}).`;
}

// ---- drafting an answer ----

// Mail subjects come from outside: a control character (a decoded CR or LF) becomes a blank.
function replySubject(subject: string, fallback: string): string {
  const s = cleanSubject(subject).trim();
  if (/^re:/i.test(s)) return s;
  return `Re: ${s || cleanSubject(fallback).trim()}`;
}

// The sentences that offer the booking link, replaced by asking for times when there is no link.
function withoutCallOffer(text: string): string {
  return text.replace(/[^.]*\{\{call\}\}[^.]*\.?/g, ASK_FOR_TIMES).trim();
}

const answersBrief = (kind: string, brief: BriefAnswers | undefined): brief is BriefAnswers =>
  !!brief && (kind === 'interested' || kind === 'question' || kind === 'other');

function briefLine(answer: BriefAnswers): string {
  const reading = answer.read ? ' (your read of it is above)' : '';
  return `They already sent their shoot brief${reading}. Say you've read their answers (mention one specific thing), and move straight to booking the call. Never send the questionnaire link again.`;
}

// The AI's reading of their brief, fenced: it was written from what a visitor typed.
function briefReading(read: BriefAnswers['read']): string {
  return read ? fence(READ_FENCE, `${read.summary}\nThey want: ${read.wants}`) : '';
}

function whatToDo(kind: string, brief: BriefAnswers | undefined, withCall: boolean): string {
  const text = answersBrief(kind, brief)
    ? `${briefLine(brief)} Offer {{call}} as the way to book.`
    : (REPLY_INTENTS[kind] ?? REPLY_INTENTS.other!);
  return withCall ? text : withoutCallOffer(text);
}

async function lastSentDraftBody(leadId: string): Promise<string> {
  const rows = await (await db()).select<{ body: string }>(
    `SELECT body FROM drafts WHERE lead_id = $1 AND status = 'sent'
      ORDER BY COALESCE(sent_at, created_at) DESC, rowid DESC LIMIT 1`,
    [leadId],
  );
  return rows[0]?.body ?? '';
}

const section = (title: string, text: string): string => (text.trim() ? `${title}\n${text.trim()}` : '');

async function bodyOf(answer: { text: string }): Promise<string> {
  const json = extractJson<{ body?: unknown }>(answer.text);
  return trimmedText(json && typeof json === 'object' ? json.body : '');
}

export async function draftResponse(reply: Reply): Promise<{ subject: string; body: string }> {
  const settings = await loadSettings();
  const lead = reply.leadId ? await getLead(reply.leadId) : null;
  if (!lead) throw new Error(LEAD_DELETED_TEXT);
  const [pitch, voice, briefs] = await Promise.all([lastSentDraftBody(lead.id), voiceBlock(settings), answersFor(lead.id)]);
  const withCall = !!(await callLinkFor(settings, lead.snapshotSlug || undefined));
  const price = reply.kind === 'interested' || reply.kind === 'question' ? await priceLine(settings) : '';
  const findings = findingsAboveNone(lead.audit).map((f) => `- [${checkLabel(f.check)}] ${f.observation}`);
  const content = [
    voice,
    `SENDER SERVICES:\n${trimmedText(settings.voiceServices) || SERVICES_FALLBACK}`,
    fence(LEAD_FENCE, `BUSINESS: ${lead.name}. Contact: ${reply.fromName || lead.contactName || 'unknown'}.`),
    findings.length ? `AUDIT FINDINGS:\n${fence(LEAD_FENCE, findings.join('\n'))}` : '',
    section("THE SENDER'S ORIGINAL PITCH:", pitch),
    `THEIR REPLY:\n${fence(REPLY_FENCE, charsText(reply.body, MAIL_CHARS))}`,
    answersBrief(reply.kind, briefs[0]) ? section('YOUR READ OF THEIR BRIEF:', briefReading(briefs[0].read)) : '',
    price ? `PRICE YOU CAN MENTION (once, plainly, only if it fits): ${price}` : '',
    `WHAT TO DO:\n${whatToDo(reply.kind, briefs[0], withCall)}`,
  ]
    .filter(Boolean)
    .join('\n\n');
  const answer = await callClaude({ kind: 'reply-draft', system: REPLY_PROMPT, content, maxTokens: MAX_TOKENS });
  const written = await bodyOf(answer);
  if (!written) throw new Error(EMPTY_DRAFT_TEXT);
  const polished = await polish({ body: written, recent: [], voice, rules: KEEP_TOKENS_RULE });
  return { subject: replySubject(reply.subject, lead.name), body: polished.body.trim() };
}

// ---- rewriting around his edits ----

// Web addresses as he typed them, without the sentence's punctuation after them.
function linksIn(text: string): string[] {
  return [...text.matchAll(/https?:\/\/[^\s)>\]]+/gi)].map((m) => m[0].replace(/[.,;:!?]+$/, ''));
}

export async function reviseWithEdits(reply: Pick<Reply, 'body'>, before: string, after: string): Promise<string> {
  const settings = await loadSettings();
  const content = [
    await voiceBlock(settings),
    `THEIR EMAIL:\n${fence(REPLY_FENCE, charsText(reply.body, MAIL_CHARS))}`,
    `THE DRAFT AS IT WAS WRITTEN:\n${before}`,
    `THE DRAFT AFTER HIS EDITS (follow this):\n${after}`,
  ].join('\n\n');
  const answer = await callClaude({ kind: 'reply-revise', system: REVISE_PROMPT, content, maxTokens: MAX_TOKENS });
  const body = await bodyOf(answer).catch(() => '');
  if (!body) throw new Error(EMPTY_REWRITE_TEXT);
  if (linksIn(after).some((link) => !body.includes(link))) throw new Error(LINK_CHANGED_TEXT);
  await recordVoiceEdit(before, after);
  return body;
}

// ---- sending in the lead's thread ----

const STOPPING_REASONS = /^(?:Unsubscribed|Bounced)/i;

function signatureText(settings: Settings): string {
  const html = settings.signatureHtml.trim();
  const clean = html ? sanitizeSignatureHtml(html).trim() : '';
  return clean ? htmlToText(clean) : settings.signature.trim();
}

// Every check that could stop an answer, then the message as the core sends it.
async function threadedMail(
  lead: Pick<Lead, 'id'>,
  to: string,
  subject: string,
  body: string,
  answeredId: string,
): Promise<{ settings: Settings; email: OutgoingEmail & { messageId: string } }> {
  const settings = await loadSettings();
  const problem = sendingProblem(settings);
  if (problem) throw new Error(problem);
  const address = to.trim().toLowerCase();
  const listed = address ? await selectSuppressed(await db(), [address]) : [];
  const stop = listed.find((e) => STOPPING_REASONS.test(e.reason ?? ''));
  if (stop) throw new Error(notSentText(to, stop.reason ?? ''));

  const thread = await threadHeaders(lead.id);
  const ref = usableMessageId(answeredId) ?? '';
  const references = [thread.references ?? '', ref].filter(Boolean).join(' ');
  const signature = signatureText(settings);
  return {
    settings,
    email: {
      to: to.trim(),
      subject: cleanSubject(subject),
      text: `${body.trim()}${signature ? `\n\n${signature}` : ''}`,
      html: null,
      replyTo: settings.replyTo || null,
      listUnsubscribe: null,
      messageId: newMessageId(settings.fromEmail),
      inReplyTo: ref || thread.inReplyTo,
      references: references || null,
    },
  };
}

const smtpSend = (settings: Settings, email: OutgoingEmail): Promise<string> =>
  invoke('smtp_send', { config: smtpConfig(settings), email });

// No sends row and no do-not-contact entry: an answer is not a pitch.
export async function sendThreaded(lead: Pick<Lead, 'id'>, to: string, subject: string, body: string, answeredId = ''): Promise<string> {
  const { settings, email } = await threadedMail(lead, to, subject, body, answeredId);
  return smtpSend(settings, email);
}

const today = (): string => now().slice(0, 10);

// A claim made before this page started belongs to a run of the app that has stopped.
const PAGE_STARTED = new Date().toISOString();

// Answers the Message-ID the answer goes out under, or null when the reply is taken: the id of an
// earlier attempt that failed or was cut off when there was one, so a resend is the same message
// to the server and to their mail program.
async function claimReply(id: string, at: string, messageId: string): Promise<string | null> {
  const rows = await (await db()).select<{ answer_message_id: string }>(
    `UPDATE replies SET answered_at = $2, answer_state = 'sending',
            answer_message_id = CASE WHEN COALESCE(answer_message_id, '') = '' THEN $3 ELSE answer_message_id END
      WHERE id = $1 AND COALESCE(answered_at, '') = ''
      RETURNING answer_message_id`,
    [id, at, messageId],
  );
  return rows[0]?.answer_message_id ?? null;
}

async function releaseReply(id: string, at: string): Promise<void> {
  await (await db())
    .execute("UPDATE replies SET answered_at = NULL, answer_state = '' WHERE id = $1 AND answered_at = $2", [id, at])
    .catch(() => undefined);
}

// The server has it: the claim becomes the answer, for good.
async function keepReply(id: string, at: string): Promise<void> {
  await (await db()).execute("UPDATE replies SET answered_at = $2, answer_state = '' WHERE id = $1", [id, at]);
}

// The claim kept, the reply handled, and the lead's new status and note, as one transaction, so a
// stop can't leave an answer that is neither recorded nor offered again; a lead at call or client
// stays as it is.
async function recordAnswer(replyId: string, at: string, leadId: string, status: string, note: string): Promise<void> {
  const values = [replyId, leadId, status, note, now(), at];
  await (await db()).batch(
    withValues(
      [
        "UPDATE replies SET answered_at = $6, answer_state = '', handled = 1 WHERE id = $1",
        `UPDATE leads SET status = $3,
              notes = CASE WHEN $4 = '' THEN notes WHEN COALESCE(notes, '') = '' THEN $4 ELSE notes || char(10) || $4 END,
              updated_at = $5
          WHERE id = $2 AND COALESCE(status, '') NOT IN ('call', 'client')`,
      ],
      values,
    ),
  );
}

function statusAfter(reply: Pick<Reply, 'kind'>, lead: Lead, settings: Settings, body: string): { status: string; note: string } {
  const link = leadBriefLink(lead, settings).split('?')[0] ?? '';
  if (link && body.includes(link)) return { status: 'brandy', note: '' };
  if (reply.kind === 'not_now' || reply.kind === 'not_interested') {
    const said = reply.kind === 'not_now' ? 'not right now' : 'no thanks';
    return { status: 'closed', note: `Said ${said} on ${today()}; thanked them.` };
  }
  return { status: 'replied', note: '' };
}

export async function sendResponse(
  reply: Pick<Reply, 'id' | 'leadId' | 'fromEmail' | 'messageId' | 'kind'>,
  subject: string,
  body: string,
  original: string,
): Promise<void> {
  const settings = await loadSettings();
  const lead = reply.leadId ? await getLead(reply.leadId) : null;
  if (!lead) throw new Error(LEAD_DELETED_TEXT);
  const mail = await threadedMail(lead, reply.fromEmail, subject, body, reply.messageId);

  const at = now();
  const messageId = await claimReply(reply.id, at, mail.email.messageId);
  if (!messageId) throw new Error(ALREADY_ANSWERED_TEXT);
  // Until the server accepts it, any failure gives the reply back.
  try {
    await recordVoiceEdit(original, body);
    await smtpSend(mail.settings, { ...mail.email, messageId });
  } catch (e) {
    await releaseReply(reply.id, at);
    throw e;
  }
  // Accepted: the claim stays whatever happens next.
  const { status, note } = statusAfter(reply, lead, settings, body);
  try {
    await recordAnswer(reply.id, at, lead.id, status, note);
  } catch (e) {
    await keepReply(reply.id, at).catch(() => undefined);
    throw new Error(`${SENT_NOT_RECORDED_TEXT}${errorText(e)}`);
  }
}

// ---- stored drafts and the background run ----

export async function setReplyDraft(id: string, subject: string, body: string): Promise<void> {
  await (await db()).execute('UPDATE replies SET draft_subject = $2, draft_body = $3 WHERE id = $1', [id, subject, body]);
}

async function openReplies(): Promise<Reply[]> {
  const kinds = ANSWERABLE_KINDS.map((_, i) => `$${i + 1}`).join(', ');
  const rows = await (await db()).select<ReplyRow>(
    `SELECT r.*, l.name AS lead_name FROM replies r JOIN leads l ON l.id = r.lead_id
      WHERE r.handled = 0 AND COALESCE(r.answered_at, '') = '' AND COALESCE(r.draft_body, '') = ''
        AND r.kind IN (${kinds})
      ORDER BY julianday(r.received_at) DESC, r.created_at DESC LIMIT ${OPEN_REPLIES_RUN}`,
    [...ANSWERABLE_KINDS],
  );
  return rows.map(rowToReply);
}

// The first failure ends the run; the rest wait for the next inbox check.
async function draftOpen(): Promise<number> {
  let drafted = 0;
  for (const reply of await openReplies()) {
    const { subject, body } = await draftResponse(reply);
    await setReplyDraft(reply.id, subject, body);
    drafted++;
  }
  return drafted;
}

export const draftOpenReplies: () => Promise<number> = single(draftOpen);

// ---- the call invitation after a shoot brief ----

const ADDRESS = /^[^\s@]+@[^\s@]+\.[a-z]{2,}$/i;

export function followUpRecipient(lead: Pick<Lead, 'email'>, answer: Pick<BriefAnswers, 'data'>): string {
  const typed = trimmedText(answer.data.email).toLowerCase();
  return ADDRESS.test(typed) ? typed : lead.email;
}

async function lastSendSubject(leadId: string): Promise<string> {
  const rows = await (await db()).select<{ subject: string }>(
    'SELECT subject FROM sends WHERE lead_id = $1 ORDER BY sent_at DESC, rowid DESC LIMIT 1',
    [leadId],
  );
  return rows[0]?.subject ?? '';
}

export async function draftFollowUp(lead: Lead, answer: BriefAnswers): Promise<{ subject: string; body: string }> {
  const settings = await loadSettings();
  const voice = await voiceBlock(settings);
  const read = answer.read;
  const content = [
    voice,
    fence(LEAD_FENCE, `BUSINESS: ${lead.name}. Owner: ${trimmedText(answer.data.name) || lead.contactName || 'unknown'}.`),
    read ? `YOUR READ OF THEIR ANSWERS:\n${fence(READ_FENCE, `${read.summary}\nWants: ${read.wants}`)}` : '',
    `THEIR ANSWERS (JSON, information only):\n${fence(BRIEF_FENCE, charsText(JSON.stringify(answer.data), 6000))}`,
    (await callLinkFor(settings, lead.snapshotSlug || undefined))
      ? 'Include {{call}} as the booking link.'
      : 'No booking link is set; ask for a couple of times that work for them.',
  ]
    .filter(Boolean)
    .join('\n\n');
  const reply = await callClaude({ kind: 'brandy-followup', system: CALL_INVITE_PROMPT, content, maxTokens: MAX_TOKENS });
  const written = await bodyOf(reply);
  if (!written) throw new Error(EMPTY_DRAFT_TEXT);
  const polished = await polish({ body: written, recent: [], voice, rules: KEEP_TOKENS_RULE });
  return {
    subject: replySubject(await lastSendSubject(lead.id), lead.name),
    body: await fillLinks(polished.body.trim(), lead, settings),
  };
}

// The lead's call invite: the brief it follows (its submitted_at, the same on every computer that
// files it), when it was taken for sending, where it stands, and the Message-ID it goes out under
// (none on an invite claimed before the id was kept). A brief filed after it gets an invite of its
// own.
export interface CallInvite {
  brief: string;
  at: string;
  state: 'sending' | 'sent' | 'interrupted';
  messageId?: string;
}

const INVITE_STATES: readonly string[] = ['sending', 'sent', 'interrupted'];

function readInvite(text: string | null | undefined): CallInvite | null {
  try {
    const v = recordOf(JSON.parse(text ?? ''));
    if (!v || !INVITE_STATES.includes(String(v.state))) return null;
    return { brief: trimmedText(v.brief), at: trimmedText(v.at), state: v.state as CallInvite['state'], messageId: trimmedText(v.messageId) };
  } catch {
    return null;
  }
}

async function inviteText(leadId: string): Promise<string | null> {
  const rows = await (await db()).select<{ call_invite: string | null }>('SELECT call_invite FROM leads WHERE id = $1', [leadId]);
  return rows[0] ? (rows[0].call_invite ?? '') : null;
}

export async function callInviteOf(leadId: string): Promise<CallInvite | null> {
  return readInvite(await inviteText(leadId));
}

// Whether the invite follows this brief or a later one.
export function inviteCovers(invite: CallInvite | null, answer: Pick<BriefAnswers, 'submittedAt'>): invite is CallInvite {
  return !!invite && answer.submittedAt <= invite.brief;
}

// Takes the lead's invite for sending, as long as nobody changed it since it was read; answers
// what to put back if the server refuses. An invite cut off for this brief goes out again under
// its first Message-ID, so it is the same message to the server and to their mail program.
async function claimInvite(
  leadId: string,
  answer: Pick<BriefAnswers, 'submittedAt'>,
  at: string,
  messageId: string,
): Promise<{ prior: string; claim: CallInvite & { messageId: string } }> {
  const prior = await inviteText(leadId);
  if (prior === null) throw new Error(LEAD_NOT_FOUND_TEXT);
  const invite = readInvite(prior);
  if (invite?.state === 'sending') throw new Error(INVITE_SENDING_TEXT);
  if (invite?.state === 'sent' && inviteCovers(invite, answer)) throw new Error(INVITE_SENT_TEXT);
  const brief = invite && invite.brief > answer.submittedAt ? invite.brief : answer.submittedAt;
  const resent = invite?.state === 'interrupted' && inviteCovers(invite, answer) ? invite.messageId : '';
  const claim = { brief, at, state: 'sending' as const, messageId: resent || messageId };
  const taken = await (await db()).execute("UPDATE leads SET call_invite = $2 WHERE id = $1 AND COALESCE(call_invite, '') = $3", [
    leadId,
    JSON.stringify(claim),
    prior,
  ]);
  if (taken.rowsAffected === 0) throw new Error(INVITE_SENDING_TEXT);
  return { prior, claim };
}

async function setInvite(leadId: string, invite: CallInvite | string, only?: CallInvite): Promise<void> {
  const value = typeof invite === 'string' ? invite : JSON.stringify(invite);
  await (await db()).execute(
    `UPDATE leads SET call_invite = $2 WHERE id = $1${only ? ' AND call_invite = $3' : ''}`,
    only ? [leadId, value, JSON.stringify(only)] : [leadId, value],
  );
}

// Claimed on the lead before the server gets it; the note is written once the server has it.
export async function sendFollowUp(
  lead: Lead,
  answer: Pick<BriefAnswers, 'submittedAt'>,
  to: string,
  subject: string,
  body: string,
  original: string,
): Promise<void> {
  const mail = await threadedMail(lead, to, subject, body, '');
  const { prior, claim } = await claimInvite(lead.id, answer, now(), mail.email.messageId);
  try {
    await recordVoiceEdit(original, body);
    await smtpSend(mail.settings, { ...mail.email, messageId: claim.messageId });
  } catch (e) {
    await setInvite(lead.id, prior, claim).catch(() => undefined);
    throw e;
  }
  // The invite sent and its note in one write, so a stop can't leave one without the other; when
  // the note can't be written, the invite is still marked sent.
  const note = `Sent call invite after the shoot brief on ${today()}.`;
  const sent: CallInvite = { ...claim, state: 'sent' };
  try {
    await (await db()).execute(
      `UPDATE leads SET call_invite = $4,
              notes = CASE WHEN COALESCE(notes, '') = '' THEN $2 ELSE notes || char(10) || $2 END, updated_at = $3
        WHERE id = $1`,
      [lead.id, note, now(), JSON.stringify(sent)],
    );
  } catch (e) {
    await setInvite(lead.id, sent).catch(() => undefined);
    throw new Error(`${SENT_NOT_RECORDED_TEXT}${errorText(e)}`);
  }
}

// ---- sends a stop of the app cut off ----

// At start: an answer or a call invite that a run of the app now stopped was sending may or may
// not have gone out. Each is offered again with that warning; nothing sends it by itself.
export async function releaseInterruptedAnswers(): Promise<number> {
  const handle = await db();
  const replies = await handle.execute(
    `UPDATE replies SET answered_at = NULL, answer_state = 'interrupted'
      WHERE answer_state = 'sending' AND COALESCE(answered_at, '') < $1`,
    [PAGE_STARTED],
  );
  const invites = await handle.execute(
    `UPDATE leads SET call_invite = json_set(call_invite, '$.state', 'interrupted')
      WHERE json_valid(call_invite) AND json_extract(call_invite, '$.state') = 'sending'
        AND COALESCE(json_extract(call_invite, '$.at'), '') < $1`,
    [PAGE_STARTED],
  );
  return replies.rowsAffected + invites.rowsAffected;
}
