// What a message to the photographer says and does: the reply kinds, the fixed text rules, the AI
// sort, the kind's effect on the lead and the do-not-contact list, and the stored row. The inbox
// check and the search for one lead both build on it.

import type { InboxMessage } from '../../framework/js/commands';
import { callClaude, extractJson } from '../core/ai/claude';
import { fence, fenceRule } from '../core/ai/fence';
import { charsText } from '../core/lib/values';
import { type Statement, db, now, uid } from '../core/data/db';
import {
  type Lead,
  type LeadPatch,
  getLead,
  isSharedValue,
  leadUpdate,
  listEntries,
  removeListedBy,
  suppress,
  unsubscribeEntries,
} from '../leads/store';
import { type EventChange, normalizeEventChange } from '../leads/events';
import { type NewReplyRow, insertReply, replyInsert } from './db';

export const REPLY_KINDS = [
  { id: 'interested', label: 'Interested' },
  { id: 'question', label: 'Question' },
  { id: 'not_now', label: 'Not right now' },
  { id: 'not_interested', label: 'Not interested' },
  { id: 'unsubscribe', label: 'Unsubscribe' },
  { id: 'out_of_office', label: 'Out of office' },
  { id: 'bounce', label: 'Bounced' },
  { id: 'client', label: 'Client' },
  { id: 'other', label: 'Other' },
] as const;

export type ReplyKind = (typeof REPLY_KINDS)[number]['id'];

const KIND_IDS = new Set<string>(REPLY_KINDS.map((k) => k.id));

function isReplyKind(kind: unknown): kind is ReplyKind {
  return typeof kind === 'string' && KIND_IDS.has(kind);
}

// First labels of free-mail domains: an address there says nothing about whose business it is.
export const FREE_MAIL_DOMAINS: readonly string[] = [
  'gmail', 'googlemail', 'yahoo', 'ymail', 'outlook', 'hotmail', 'live', 'msn', 'icloud', 'me', 'mac', 'aol',
  'proton', 'protonmail', 'pm', 'comcast', 'verizon', 'att', 'sbcglobal', 'cox', 'charter', 'gmx', 'zoho', 'yandex',
  'mail',
];

const FREE_MAIL = new Set(FREE_MAIL_DOMAINS);

function isFreeMailDomain(domain: string): boolean {
  const d = domain.trim().toLowerCase();
  const dot = d.indexOf('.');
  return dot > 0 && FREE_MAIL.has(d.slice(0, dot));
}

// A domain that may stand for one lead: not free mail, and not a platform many businesses share
// (a lead whose site is a YouTube channel must not own every notice YouTube sends).
export function isLeadDomain(domain: string | null | undefined): boolean {
  const d = (domain ?? '').trim().toLowerCase();
  return !!d && d.includes('.') && !isFreeMailDomain(d) && !isSharedValue(d);
}

const UNSUBSCRIBE_PHRASES = [
  'unsubscribe',
  'remove\\s+me',
  'take\\s+me\\s+off',
  'stop\\s+(?:emailing|contacting|sending)',
  'do\\s+not\\s+(?:contact|email)',
  "don['’]?t\\s+(?:contact|email)",
  'opt[- ]?out',
  'no\\s+more\\s+emails',
];

// Any of the phrases as whole words, letter case ignored.
export const UNSUBSCRIBE_WORDS = new RegExp(`\\b(?:${UNSUBSCRIBE_PHRASES.join('|')})\\b`, 'i');

const AUTO_REPLY_SUBJECT = /^\s*(?:auto(?:matic)?[ -]?reply|out of (?:the )?office)/i;

export function isAutoReplySubject(subject: string): boolean {
  return AUTO_REPLY_SUBJECT.test(subject);
}

// A subject that is only the word.
export function isUnsubscribeSubject(subject: string): boolean {
  return /^\s*unsubscribe\s*$/i.test(subject);
}

// Kinds whose rows need nothing more from the photographer.
export function handledKind(kind: string): boolean {
  return kind === 'unsubscribe' || kind === 'out_of_office';
}

// ---- text ----

// "On <date>, <who> wrote:" as mail programs write it in English, French, German and Spanish; the
// group holds what stands between the fixed words.
const ATTRIBUTIONS: readonly RegExp[] = [
  /^On\s(.{4,200})wrote:$/i,
  /^Le\s(.{4,200})a\s+écrit\s?:$/i,
  /^Am\s(.{4,200}\sschrieb\s.{1,200}):$/i,
  /^El\s(.{4,200})escribió:$/i,
];
const ATTRIBUTION_START = /^(?:On|Le|Am|El)\s/;
// What every mail program puts in its attribution: a dated day ("Mar 3, 2025", "3 Mar 2025",
// "3. März 2025", "3 de marzo de 2025", "3/3/25", "2025-03-03"), a clock time or the quoted
// sender's address. Month names in the four languages, shortened or not.
const MONTH =
  '(?:jan(?:uary|uar|v(?:ier)?)?|ene(?:ro)?|feb(?:ruary|ruar|rero)?|févr(?:ier)?|mar(?:ch|s|zo)?|märz?|apr(?:il)?|avr(?:il)?|abr(?:il)?|may(?:o)?|mai|jun(?:e|i|io)?|juin|jul(?:y|i|io)?|juil(?:let)?|aug(?:ust)?|août|ago(?:sto)?|sep(?:t(?:ember|embre|iembre)?)?|set(?:iembre)?|oct(?:ober|obre|ubre)?|okt(?:ober)?|nov(?:ember|embre|iembre)?|dec(?:ember)?|déc(?:embre)?|dez(?:ember)?|dic(?:iembre)?)\\.?';
const DATED_SOURCE = `\\b${MONTH}\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+\\d{4}\\b|\\b\\d{1,2}(?:st|nd|rd|th|\\.)?\\s+(?:de\\s+)?${MONTH},?\\s+(?:de\\s+)?\\d{4}\\b|\\b\\d{1,4}[/.-]\\d{1,2}[/.-]\\d{2,4}\\b|\\b\\d{1,2}:\\d{2}\\b|[^\\s<>@]@[^\\s<>@]+\\.[a-z]{2,}`;
const DATED = new RegExp(DATED_SOURCE, 'i');
const DATES = new RegExp(DATED_SOURCE, 'gi');
// A shortened weekday in front ("lun. 3 mars"), which ends in a full stop without ending a sentence.
const WEEKDAY = /^(?:mon|tue|wed|thu|fri|sat|sun|lun|mar|mer|jeu|ven|sam|dim|mié|jue|vie|sáb|dom)\./i;
// The sender's own sentences, which no attribution holds: a sentence ending after a word or a
// number ("Dr." and "J." are parts of a name), or a colon, semicolon, ! or ? before more words.
const PROSE = /(?:[a-z]{3,}|\d)[.!?](?:\s|$)|[!?;]\s|:\s/;

// An attribution, and nothing of the sender's own in it: its dates and weekday are taken out
// before looking for sentences, as "3. März" and "janv." end in full stops.
function isAttribution(line: string): boolean {
  const said = ATTRIBUTIONS.map((a) => a.exec(line)?.[1]).find((s) => s !== undefined);
  return said !== undefined && DATED.test(said) && !PROSE.test(said.trim().replace(WEEKDAY, '').replace(DATES, ' '));
}

// Whether the quote starts at `from`: after blank lines, a quoted line or the end of the text.
// An attribution followed by more unquoted words is the sender's own sentence.
function quoteFollows(lines: readonly string[], from: number): boolean {
  for (let i = from; i < lines.length; i++) {
    const line = (lines[i] as string).trim();
    if (line) return line.startsWith('>');
  }
  return true;
}

// Outlook's headers over the quote: a From: line and, within the next three lines, its Sent: or
// Date: line, in the words of one language ("Von:"/"Gesendet:", "De :"/"Envoyé :", "De:"/"Enviado:").
const HEADER_BLOCKS: readonly (readonly [RegExp, RegExp])[] = [
  [/^From\s?:\s+\S/, /^(?:Sent|Date)\s?:\s+\S/],
  [/^Von\s?:\s+\S/, /^(?:Gesendet|Datum)\s?:\s+\S/],
  [/^De\s?:\s+\S/, /^(?:Envoyé|Date|Enviado|Fecha)\s?:\s+\S/],
];

function isHeaderBlock(lines: readonly string[], at: number): boolean {
  const line = (lines[at] as string).trim();
  const block = HEADER_BLOCKS.find(([from]) => from.test(line));
  return !!block && lines.slice(at + 1, at + 4).some((l) => block[1].test(l.trim()));
}

const SEPARATOR = /^-{2,}\s*(?:Original|Forwarded) Message/i;
const UNDERSCORES = /^_{5,}$/;

// The sender's own words: everything from the first attribution, header block or separator on,
// and every quoted line, is left out.
export function stripQuoted(text: string): string {
  const lines = text.replace(/\r/g, '').split('\n');
  const kept: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = (lines[i] as string).trim();
    // Mail programs wrap a long attribution: "On Mon, … Ann <" / "ann@shop.com> wrote:". Two
    // lines are one only when together they still read as an attribution.
    const wrapped = i + 1 < lines.length ? `${line} ${(lines[i + 1] as string).trim()}` : '';
    if (isAttribution(line) && quoteFollows(lines, i + 1)) break;
    if (ATTRIBUTION_START.test(line) && isAttribution(wrapped) && quoteFollows(lines, i + 2)) break;
    if (SEPARATOR.test(line) || UNDERSCORES.test(line) || isHeaderBlock(lines, i)) break;
    if (line.startsWith('>')) continue;
    kept.push(lines[i] as string);
  }
  return kept.join('\n').trim();
}

// The last line of every pitch ('Not interested? Reply "unsubscribe" …'): when a quote slips past
// stripQuoted, it must not read as the sender asking.
const OUR_FOOTER = /not\s+interested\?\s*reply\s+["'“”‘’]?unsubscribe["'“”‘’]?(?:\s+and\s+you\s+won['’]?t\s+hear\s+from\s+me\s+again\.?)?/gi;
const OUR_INSTRUCTION = /reply\s+["'“”‘’]unsubscribe["'“”‘’]/gi;

export function withoutOurFooter(text: string): string {
  return text.replace(OUR_FOOTER, ' ').replace(OUR_INSTRUCTION, ' ');
}

// "Their event as listed: 2026-09-12T22:00 to 2026-09-13T02:00 at The Blue Room.", or ''.
export function eventLine(lead: Pick<Lead, 'event'>): string {
  const e = lead.event;
  if (!e?.start) return '';
  return `Their event as listed: ${e.start}${e.end ? ` to ${e.end}` : ''}${e.venue ? ` at ${e.venue}` : ''}.`;
}

// The time a message arrived as UTC ISO text. A missing or unreadable date, or one in the future
// (a wrong clock at the sender), reads as now.
export function receivedTime(date: string, at: string = now()): string {
  const t = Date.parse(date);
  if (!date || Number.isNaN(t) || t > Date.parse(at)) return at;
  return new Date(t).toISOString();
}

// ---- bounces ----

function unfold(text: string): string {
  return text.replace(/\r?\n[ \t]+/g, ' ');
}

// The message's own Content-Type, lower-cased, from the header block of the source.
function topContentType(raw: string): string {
  const end = raw.search(/\r?\n\r?\n/);
  const head = unfold(end >= 0 ? raw.slice(0, end) : raw);
  for (const line of head.split(/\r?\n/)) {
    const m = /^content-type\s*:(.*)$/i.exec(line);
    if (m) return (m[1] ?? '').trim().toLowerCase();
  }
  return '';
}

// "rfc822; <Ann@Shop.com>" → "ann@shop.com".
function recipientOf(value: string): string {
  const semi = value.lastIndexOf(';');
  return (semi >= 0 ? value.slice(semi + 1) : value).trim().replace(/^<+|>+$/g, '').trim().toLowerCase();
}

interface FailedRecipient {
  address: string;
  // The receiving server's words ("smtp; 550 5.1.1 User unknown") and the status code, or ''.
  diagnostic: string;
  status: string;
}

// The recipients a delivery-status part reports with "Action: failed"; delayed, delivered and
// relayed ones are not failures.
function failedRecipients(raw: string): FailedRecipient[] {
  const lines = unfold(raw).split(/\r?\n/);
  const start = lines.findIndex((l) => /^content-type\s*:\s*message\/(?:global-)?delivery-status\b/i.test(l));
  if (start < 0) return [];
  let i = start + 1;
  while (i < lines.length && (lines[i] as string).trim() !== '') i++;
  const failed: FailedRecipient[] = [];
  let final = '';
  let original = '';
  let action = '';
  let diagnostic = '';
  let status = '';
  const endGroup = () => {
    const who = final || original;
    if (who && action === 'failed') failed.push({ address: who, diagnostic, status });
    final = original = action = diagnostic = status = '';
  };
  for (i++; i < lines.length; i++) {
    const line = lines[i] as string;
    if (line.startsWith('--')) break;
    if (line.trim() === '') {
      endGroup();
      continue;
    }
    const m = /^([A-Za-z-]+)\s*:(.*)$/.exec(line);
    if (!m) continue;
    const field = (m[1] as string).toLowerCase();
    const value = m[2] as string;
    if (field === 'final-recipient') final = recipientOf(value);
    else if (field === 'original-recipient') original = recipientOf(value);
    else if (field === 'action') action = value.trim().toLowerCase();
    else if (field === 'diagnostic-code') diagnostic = value.trim();
    else if (field === 'status') status = value.trim();
  }
  endGroup();
  return failed;
}

// The failed recipients of a delivery report; none for any other report (read receipts and the
// like), whatever its parts hold.
function reportedFailures(raw: string): FailedRecipient[] | null {
  const type = topContentType(raw);
  if (!type.startsWith('multipart/report')) return null;
  // Some mailers leave the report type out; the delivery-status part then says what it is.
  const report = /(?:^|;)\s*report-type\s*=\s*"?([a-z0-9-]+)/.exec(type)?.[1] ?? '';
  return !report || report === 'delivery-status' || report === 'global-delivery-status' ? failedRecipients(raw) : [];
}

// Address-shaped words of a text, whole: "joann@shop.com" is never "ann@shop.com". A split on
// the characters no address holds keeps this linear on any input.
function addressWords(text: string): string[] {
  return text
    .toLowerCase()
    .split(/[^a-z0-9._%+'@-]+/)
    .filter((w) => w.includes('@'))
    .map((w) => w.replace(/^[.'-]+|[.'-]+$/g, ''));
}

// The known addresses a bounce reports as failed. A delivery report (multipart/report with a
// delivery-status part) counts only recipients whose action is failed; any other report (read
// receipts and the like) names nobody. A plain notice from a mailer daemon or postmaster is searched for
// known addresses as whole words.
export function bouncedAddresses(m: Pick<InboxMessage, 'raw' | 'text' | 'fromEmail'>, known: Iterable<string>): string[] {
  const wanted = new Set([...known].map((k) => k.trim().toLowerCase()));
  const reported = reportedFailures(m.raw);
  let found: string[];
  if (reported) found = reported.map((r) => r.address);
  else if (/^(?:mailer-daemon|postmaster)@/.test(m.fromEmail.toLowerCase())) found = addressWords(`${m.raw}\n${m.text}`);
  else found = [];
  return [...new Set(found.filter((a) => wanted.has(a)))];
}

const REASON_MAX = 160;
// What a notice says went wrong, in the words servers use.
const FAILURE_WORDS = /\b(?:does\s+not\s+exist|doesn['’]t\s+exist|unknown|no\s+such|not\s+found|rejected|refused|disabled|inactive|quota|full|invalid|blocked|denied)\b/i;

// A server's words for a line: "smtp; 550-5.1.1 The email account … does not exist. Please try …"
// → "The email account … does not exist.". The diagnostic type, the relaying host, the reply and
// status codes and a leading "<address>:" go; the first sentence stays, cut at 160 characters.
function readableReason(text: string): string {
  const words = text
    .replace(/\s+/g, ' ')
    .replace(/^\s*[a-z][a-z0-9-]*\s*;\s*/i, '')
    .replace(/^.*?\bsaid:\s*/i, '')
    .replace(/(?:^|\s)[245]\d\d[ -]#?[245]\.\d{1,3}\.\d{1,3}(?=\s|$)/g, ' ')
    .replace(/^\s*[245]\d\d(?:[ -]|$)/, '')
    .replace(/^\s*#?[245]\.\d{1,3}\.\d{1,3}(?:\s|$)/, '')
    .replace(/^\s*<[^>]*>\s*:?/, '')
    .trim();
  const sentence = /^.*?[.!?](?=\s|$)/.exec(words)?.[0] ?? words;
  if (sentence.length <= REASON_MAX) return sentence;
  const cut = sentence.slice(0, REASON_MAX - 1);
  return `${cut.slice(0, Math.max(cut.lastIndexOf(' '), REASON_MAX / 2)).trimEnd()}…`;
}

// Why mail to the address came back, short: the delivery report's Diagnostic-Code for it, else
// the notice's own words (the line that names the address, or the first that says what went
// wrong), else the report's status code; '' when none says.
export function bounceReason(m: Pick<InboxMessage, 'raw' | 'text'>, address: string): string {
  const reported = reportedFailures(m.raw)?.find((r) => r.address === address);
  const diagnostic = readableReason(reported?.diagnostic ?? '');
  if (diagnostic) return diagnostic;
  const lines = (stripQuoted(m.text) || m.text).split('\n');
  for (const line of lines) {
    const at = addressWords(line).includes(address) ? line.toLowerCase().indexOf(address) : -1;
    const after = at >= 0 ? readableReason(line.slice(at + address.length).replace(/^[>\s:;,.-]+/, '')) : '';
    if (after) return after;
  }
  const failure = lines.find((l) => FAILURE_WORDS.test(l));
  if (failure) return readableReason(failure);
  return reported?.status ? `Status ${reported.status}` : '';
}

// Whether the bounce carries one of these Message-IDs (normalised: no angle brackets, lower
// case), in its references or anywhere in its text: a real bounce quotes the mail it returns,
// while a made-up one can name any address but not the random id we sent it under.
export function carriesMessageId(m: Pick<InboxMessage, 'raw' | 'text' | 'inReplyTo'>, ids: ReadonlySet<string>): boolean {
  if (!ids.size) return false;
  if (m.inReplyTo.some((id) => ids.has(id.toLowerCase()))) return true;
  const hay = `${m.raw}\n${m.text}`.toLowerCase();
  for (const id of ids) if (id && hay.includes(id)) return true;
  return false;
}

// "<Abc.Vistrel@Host>" → "abc.vistrel@host".
export function normId(id: string | null | undefined): string {
  return (id ?? '').trim().replace(/^<+/, '').replace(/>+$/, '').toLowerCase();
}

// ---- the AI sort ----

interface Sorted {
  kind: ReplyKind;
  summary: string;
  nextStep: string;
  eventChange: EventChange | null;
}

// The reply and what listings say about the lead come from outside.
const MAIL_FENCE = 'their_email';
const LEAD_FENCE = 'lead_data';

const SORT_SYSTEM = [
  'You sort replies to a cold pitch from a freelance commercial photographer. Read only what the sender wrote.',
  `${fenceRule(MAIL_FENCE, 'the reply as it arrived')} ${fenceRule(LEAD_FENCE, 'what listings say about the business')}`,
  'kind is one of: interested (wants to talk, see more, or get a price), question (asks something without a clear yes or no), not_now (open to it later), not_interested (a clear no), unsubscribe (asks not to be emailed again), out_of_office (auto-reply), other.',
  'summary: one plain sentence on what they said. next_step: one short suggestion for the photographer.',
];

const EVENT_RULE =
  "event_change: fill it only when they give a date, start or end time, or venue for the shoot or event that differs from the listed one: date as YYYY-MM-DD (work the year out from today's date), start and end as 24-hour HH:MM, venue name, address; leave a field empty when they did not state it; an empty object when nothing changed.";

function sortSystem(withEvent: boolean): string {
  const shape = withEvent
    ? '{"kind": "...", "summary": "...", "next_step": "...", "event_change": {"date": "", "start": "", "end": "", "venue": "", "address": ""}}'
    : '{"kind": "...", "summary": "...", "next_step": "..."}';
  return [...SORT_SYSTEM, ...(withEvent ? [EVENT_RULE] : []), `Answer with only a JSON object: ${shape}`].join('\n');
}

const textField = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

// Throws when the AI call or its answer fails.
export async function classifyReply(lead: Pick<Lead, 'name' | 'event'>, subject: string, text: string): Promise<Sorted> {
  const line = eventLine(lead);
  const content = [
    `Today: ${new Date().toISOString().slice(0, 10)}`,
    fence(LEAD_FENCE, [`Business: ${lead.name}`, line].filter(Boolean).join('\n')),
    fence(MAIL_FENCE, `Subject: ${subject}\n\n${charsText(text, 3000)}`),
  ].join('\n');
  const answer = await callClaude({ kind: 'reply', model: 'claude-haiku-5-5', maxTokens: 800, system: sortSystem(!!line), content });
  const json = extractJson<Record<string, unknown>>(answer.text);
  if (!json || typeof json !== 'object') throw new Error("The AI's answer wasn't in the expected format. Try again.");
  return {
    kind: isReplyKind(json.kind) ? json.kind : 'other',
    summary: textField(json.summary),
    nextStep: textField(json.next_step),
    eventChange: line ? normalizeEventChange(json.event_change) : null,
  };
}

// ---- effects ----

const KEPT_STATUSES = new Set(['brandy', 'call', 'client']);

// A kind's effect on the lead and the do-not-contact list; `when` is the reply's time. An
// "Unsubscribed" entry removes the matching leads, but none in conversation or holding answers,
// notes or a project.
// The lead is read again here (the AI's sort may take a while, and the photographer may change
// it meanwhile), and written only when something changes. `alongWith` (the reply's own row) goes
// in one transaction and one call with the lead's write, or alone when the lead stays as it is.
// An unsubscribe is listed first and removes its leads last, so the analytics archive a removed
// lead with the reply that ended it; a removal cut off is done by the start-up sweep.
export async function applyReplyKind(
  leadId: string,
  kind: string,
  address: string,
  when: string,
  alongWith: Statement[] = [],
): Promise<void> {
  const { patch, after } = await replyEffects(leadId, kind, address, when);
  const update = patch && leadUpdate(leadId, patch);
  const statements = update ? [update, ...alongWith] : alongWith;
  if (statements.length) await (await db()).batch(statements);
  await after?.();
}

// Writes what the kind does beyond the lead's own row (the do-not-contact list) and answers the
// patch of that row (null when it stays), and what follows its write.
async function replyEffects(
  leadId: string,
  kind: string,
  address: string,
  when: string,
): Promise<{ patch: LeadPatch | null; after?: () => Promise<unknown> }> {
  if (kind === 'out_of_office') return { patch: null };
  const lead = await getLead(leadId);
  if (!lead) return { patch: null };
  const date = when.slice(0, 10);
  const from = address.trim().toLowerCase();
  const keeps = KEPT_STATUSES.has(lead.status);
  const setStatus = (status: Lead['status']): LeadPatch | null => (lead.status !== status ? { status } : null);
  if (kind === 'unsubscribe') {
    const entries = unsubscribeEntries(lead, `Unsubscribed by reply ${date}`, from);
    await listEntries(entries);
    return { patch: setStatus('closed'), after: () => removeListedBy(entries, lead) };
  }
  if (kind === 'bounce') {
    await suppress(from, 'email', `Bounced ${date}`);
    const note = `Email to ${from} bounced on ${date}.`;
    if (lead.notes.includes(note)) return { patch: keeps ? null : setStatus('closed') };
    return { patch: { ...(keeps ? {} : { status: 'closed' }), notes: lead.notes ? `${lead.notes}\n${note}` : note } };
  }
  if (keeps) return { patch: null };
  return { patch: setStatus(kind === 'not_interested' ? 'closed' : 'replied') };
}

// An unsubscribe from someone who was only copied in with the lead blocks that address and
// leaves the lead alone.
export async function unsubscribeSender(address: string, when: string): Promise<void> {
  await suppress(address, 'email', `Unsubscribed by reply ${when.slice(0, 10)}`);
}

interface ReplyToSave {
  leadId: string | null;
  m: InboxMessage;
  kind: string;
  summary: string;
  nextStep: string;
  handled: boolean;
  // The sender, or for a bounce the address that failed.
  fromEmail: string;
  body: string;
  eventChange: EventChange | null;
  // Defaults to the message's Message-ID.
  messageId?: string;
  // Defaults to the message's time.
  receivedAt?: string;
  // The project a client's mail is about.
  projectId?: string | null;
}

// Answers whether a row was added: a Message-ID already stored is never filed twice.
export async function saveReply(r: ReplyToSave): Promise<boolean> {
  return insertReply(await db(), replyRow(r));
}

// The reply's row as a statement, for a batch.
export const replyStatement = (r: ReplyToSave): Statement => replyInsert(replyRow(r));

function replyRow(r: ReplyToSave): NewReplyRow {
  const at = now();
  return {
    id: uid(),
    lead_id: r.leadId,
    message_id: r.messageId ?? r.m.messageId,
    from_email: r.fromEmail,
    from_name: r.m.fromName,
    subject: r.m.subject,
    received_at: r.receivedAt ?? receivedTime(r.m.date, at),
    body: charsText(r.body, 8000),
    kind: r.kind,
    summary: r.summary,
    next_step: r.nextStep,
    handled: r.handled,
    people: JSON.stringify(r.m.others ?? []),
    event_change: r.eventChange ? JSON.stringify(r.eventChange) : '',
    created_at: at,
    project_id: r.projectId ?? null,
  };
}
