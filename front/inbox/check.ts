// The inbox check: what the system knows goes to the core, which answers the new mail that may
// concern it; each message is matched to a lead or a client, sorted, stored and applied.

import type { InboxMessage } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { logActivity } from '../core/data/activity';
import { singleOrFresh } from '../core/lib/async';
import { callClaude, extractJson } from '../core/ai/claude';
import { fence, fenceRule } from '../core/ai/fence';
import { type Db, db, now, uid } from '../core/data/db';
import { loadSettings, saveSettings } from '../core/settings/settings';
import { knownZone, zoned } from '../core/lib/zones';
import { charsText } from '../core/lib/values';
import { allContactEmails } from '../leads/notes';
import { getLead } from '../leads/store';
import type { EventChange } from '../leads/events';
import {
  type ClientRow,
  type SentClientMail,
  type StudioMailRow,
  clientBounceStatements,
  insertReply,
  selectClientsWithEmail,
  selectNextBooking,
  selectOpenProject,
  selectReplyMessageIds,
  selectSendsWithLeads,
  selectSentClientMail,
  selectStudioMail,
  selectStudioMailIds,
} from './db';
import { imapConfig, imapDate, inboxProblem } from './inbox';
import {
  UNSUBSCRIBE_WORDS,
  applyReplyKind,
  bounceReason,
  bouncedAddresses,
  carriesMessageId,
  classifyReply,
  isAutoReplySubject,
  isLeadDomain,
  isUnsubscribeSubject,
  normId,
  receivedTime,
  replyStatement,
  saveReply,
  stripQuoted,
  unsubscribeSender,
  withoutOurFooter,
} from './sorting';

export {
  FREE_MAIL_DOMAINS,
  REPLY_KINDS,
  type ReplyKind,
  UNSUBSCRIBE_WORDS,
  applyReplyKind,
  bouncedAddresses,
  classifyReply,
  eventLine,
  saveReply,
  stripQuoted,
} from './sorting';

export interface CheckSummary {
  scanned: number;
  replies: number;
  unsubscribes: number;
  bounces: number;
  // Why nothing was checked.
  skipped?: string;
  // One display name per counted reply.
  names?: string[];
  // One name per client e-mail filed.
  clients?: string[];
  // One line per client e-mail that bounced, to tell him.
  clientBounces?: string[];
}

const NOTHING_SENT = "Nothing sent yet, so there's nothing to listen for.";

const DAY = 24 * 60 * 60 * 1000;

const domainOfAddress = (email: string): string => {
  const at = email.indexOf('@');
  return at >= 0 ? email.slice(at + 1) : '';
};

// What the check knows, to ask the core for and to match mail against.
interface Known {
  byId: Map<string, string>;
  byEmail: Map<string, string>;
  byDomain: Map<string, string>;
  byClient: Map<string, ClientRow>;
  // The Message-ID of client mail → that mail and its client.
  byStudioId: Map<string, StudioMailRow>;
  // Lead id → its first send, as an instant.
  firstSend: Map<string, number>;
  // Lead id, and sent-to address → the Message-IDs of the sends.
  idsOfLead: Map<string, Set<string>>;
  idsOfAddress: Map<string, Set<string>>;
  // The earliest send or client, as an instant.
  earliest: number;
  // Sent client mail by its address, newest first; read at the first bounce.
  clientMail?: Map<string, SentClientMail[]>;
}

function addTo(map: Map<string, Set<string>>, key: string, id: string): void {
  if (!id) return;
  const set = map.get(key) ?? new Set<string>();
  set.add(id);
  map.set(key, set);
}

// Null when there is nobody to listen for: nothing pitched and no client with an address.
async function readKnown(): Promise<Known | null> {
  const handle = await db();
  const sends = await selectSendsWithLeads(handle);
  const clients = await selectClientsWithEmail(handle);
  if (!sends.length && !clients.length) return null;
  const k: Known = {
    byId: new Map(),
    byEmail: new Map(),
    byDomain: new Map(),
    byClient: new Map(),
    byStudioId: new Map(),
    firstSend: new Map(),
    idsOfLead: new Map(),
    idsOfAddress: new Map(),
    earliest: Number.POSITIVE_INFINITY,
  };
  for (const s of sends) {
    const id = normId(s.message_id);
    const to = s.to_email.trim().toLowerCase();
    const at = Date.parse(s.sent_at);
    if (id) k.byId.set(id, s.lead_id);
    if (to) k.byEmail.set(to, s.lead_id);
    const domain = (s.domain ?? '').trim().toLowerCase();
    if (isLeadDomain(domain)) k.byDomain.set(domain, s.lead_id);
    if (!Number.isNaN(at)) {
      k.firstSend.set(s.lead_id, Math.min(at, k.firstSend.get(s.lead_id) ?? Number.POSITIVE_INFINITY));
      k.earliest = Math.min(k.earliest, at);
    }
    addTo(k.idsOfLead, s.lead_id, id);
    addTo(k.idsOfAddress, to, id);
  }
  for (const c of await allContactEmails()) {
    const email = c.email.trim().toLowerCase();
    if (!email || k.byEmail.has(email)) continue;
    k.byEmail.set(email, c.leadId);
    const domain = domainOfAddress(email);
    if (isLeadDomain(domain) && !k.byDomain.has(domain)) k.byDomain.set(domain, c.leadId);
  }
  for (const c of clients) {
    k.byClient.set(c.email.trim().toLowerCase(), c);
    const at = Date.parse(c.created_at);
    if (!Number.isNaN(at)) k.earliest = Math.min(k.earliest, at);
  }
  for (const mail of await selectStudioMailIds(handle)) {
    const id = normId(mail.message_id);
    if (id) k.byStudioId.set(id, mail);
  }
  return k;
}

// The client mail a message answers, by its In-Reply-To or References.
function studioMailOf(m: InboxMessage, k: Known): StudioMailRow | undefined {
  for (const id of m.inReplyTo) {
    const mail = k.byStudioId.get(id.toLowerCase());
    if (mail) return mail;
  }
  return undefined;
}

type Via = 'id' | 'email' | 'domain' | 'others';

function findLead(m: InboxMessage, k: Known): { leadId: string; via: Via } | null {
  for (const id of m.inReplyTo) {
    const leadId = k.byId.get(id.toLowerCase());
    if (leadId) return { leadId, via: 'id' };
  }
  const from = m.fromEmail.toLowerCase();
  const byEmail = k.byEmail.get(from);
  if (byEmail) return { leadId: byEmail, via: 'email' };
  const byDomain = k.byDomain.get(domainOfAddress(from));
  if (byDomain) return { leadId: byDomain, via: 'domain' };
  for (const p of m.others) {
    const leadId = k.byEmail.get(p.email.toLowerCase());
    if (leadId) return { leadId, via: 'others' };
  }
  return null;
}

interface SortedReply {
  kind: string;
  summary: string;
  nextStep: string;
  eventChange: EventChange | null;
}

const UNSUBSCRIBED = 'Asked not to be emailed again.';
const UNSORTED = "Couldn't sort this one automatically. Give it a read.";

// Fixed rules first; the AI only for what they leave. Keywords count only in short mail, and
// never in the footer of our own pitch quoted back.
async function sortReply(lead: Parameters<typeof classifyReply>[0], m: InboxMessage, body: string): Promise<SortedReply> {
  if (m.autoSubmitted || isAutoReplySubject(m.subject)) {
    return { kind: 'out_of_office', summary: 'Automatic reply.', nextStep: '', eventChange: null };
  }
  const own = withoutOurFooter(body).trim();
  if (isUnsubscribeSubject(m.subject) || (own.length < 400 && UNSUBSCRIBE_WORDS.test(`${m.subject}\n${own}`))) {
    return { kind: 'unsubscribe', summary: UNSUBSCRIBED, nextStep: '', eventChange: null };
  }
  try {
    return await classifyReply(lead, m.subject, body);
  } catch {
    // A short message with the words never gets here; a long one that mentions them is read by
    // the photographer rather than removing the lead for good.
    return { kind: 'other', summary: UNSORTED, nextStep: '', eventChange: null };
  }
}

async function readClientMail(): Promise<Map<string, SentClientMail[]>> {
  const byAddress = new Map<string, SentClientMail[]>();
  for (const mail of await selectSentClientMail(await db())) {
    const sent = byAddress.get(mail.to_email);
    if (sent) sent.push(mail);
    else byAddress.set(mail.to_email, [mail]);
  }
  return byAddress;
}

// The client mail a report is about: the one it quotes, else the newest still marked sent.
function bouncedMail(m: InboxMessage, sent: readonly SentClientMail[]): SentClientMail | undefined {
  return sent.find((s) => s.message_id && carriesMessageId(m, new Set([normId(s.message_id)]))) ?? sent.find((s) => s.status === 'sent');
}

// "Your email “Invoice for Spring Gala” didn't reach lena@ortiz.tset: User unknown."
function bouncedMailLine(subject: string, address: string, reason: string): string {
  const why = reason ? `: ${reason}` : '';
  return `Your email “${subject}” didn't reach ${address}${why}${/[.!?…]$/.test(why) ? '' : '.'}`;
}

// A client's mail that didn't arrive: its row is marked bounced with the reason, the project's
// history says so, and the report is filed as a handled bounce, all in one transaction. Nothing
// is closed or blocked, as a client is no lead. Answers the line to tell him, or null when the
// mail was marked already.
async function fileClientBounce(
  m: InboxMessage,
  mail: SentClientMail,
  failed: string,
  report: { key: string; when: string; body: string },
): Promise<string | null> {
  const reason = bounceReason(m, failed);
  const line = bouncedMailLine(mail.subject, failed, reason);
  const [marked] = await (await db()).batch([
    ...clientBounceStatements({ id: mail.id, projectId: mail.project_id, reason, text: line, activityId: uid(), at: now() }),
    replyStatement({
      leadId: null,
      m,
      kind: 'bounce',
      summary: line,
      nextStep: '',
      handled: true,
      fromEmail: failed,
      body: report.body,
      eventChange: null,
      messageId: report.key,
      receivedAt: report.when,
      projectId: mail.project_id,
    }),
  ]);
  if (!marked?.rowsAffected) return null;
  mail.status = 'bounced';
  return line;
}

// A delivery report is filed as a handled bounce, never as a reply to answer. Only one that
// quotes what we sent to that address closes the lead; any other changes nothing. One on client
// mail (unless it quotes a pitch to the address) marks that mail bounced instead.
async function fileBounce(
  m: InboxMessage,
  k: Known,
  seen: Set<string>,
  when: string,
  summary: CheckSummary,
  clientBounces: string[],
): Promise<void> {
  const body = stripQuoted(m.text) || m.text;
  k.clientMail ??= await readClientMail();
  for (const failed of bouncedAddresses(m, [...k.byEmail.keys(), ...k.clientMail.keys()])) {
    const key = `${m.messageId}#${failed}`;
    if (seen.has(key.toLowerCase())) continue;
    seen.add(key.toLowerCase());
    const proven = carriesMessageId(m, k.idsOfAddress.get(failed) ?? new Set());
    const mail = proven ? undefined : bouncedMail(m, k.clientMail.get(failed) ?? []);
    if (mail) {
      const line = await fileClientBounce(m, mail, failed, { key, when, body });
      if (line) clientBounces.push(line);
      continue;
    }
    const leadId = k.byEmail.get(failed);
    if (!leadId) continue;
    if (proven) await applyReplyKind(leadId, 'bounce', failed, when);
    await saveReply({
      leadId,
      m,
      kind: 'bounce',
      summary: proven
        ? `The email to ${failed} couldn't be delivered.`
        : `This looks like a bounce for ${failed}, but it doesn't quote your email, so nothing was changed.`,
      nextStep: proven ? 'Find a different address, or leave it.' : '',
      handled: true,
      fromEmail: failed,
      body,
      eventChange: null,
      messageId: key,
      receivedAt: when,
    });
    if (proven) summary.bounces++;
  }
}

export async function checkInbox(): Promise<CheckSummary> {
  const settings = await loadSettings();
  const summary: CheckSummary = { scanned: 0, replies: 0, unsubscribes: 0, bounces: 0 };
  const problem = inboxProblem(settings);
  if (problem) return { ...summary, skipped: problem };
  const k = await readKnown();
  if (!k) return { ...summary, skipped: NOTHING_SENT };

  const result = await invoke('imap_fetch', {
    config: imapConfig(settings),
    sinceUid: settings.inboxLastUid,
    uidValidity: settings.inboxUidValidity,
    sinceDate: imapDate(new Date(k.earliest - DAY)),
    known: {
      emails: [...new Set([...k.byEmail.keys(), ...k.byClient.keys()])],
      domains: [...k.byDomain.keys()],
      messageIds: [...k.byId.keys(), ...k.byStudioId.keys()],
    },
  });

  const handle = await db();
  const seen = new Set((await selectReplyMessageIds(handle)).map((id) => id.toLowerCase()));
  const own = new Set([settings.fromEmail, settings.smtpUsername, settings.replyTo].map((a) => a.trim().toLowerCase()).filter(Boolean));
  const names: string[] = [];
  const clients: string[] = [];
  const clientBounces: string[] = [];
  summary.scanned = result.scanned;

  for (const m of result.messages) {
    const from = m.fromEmail.toLowerCase();
    if (seen.has(m.messageId.toLowerCase()) || own.has(from)) continue;
    const when = receivedTime(m.date);
    if (m.isBounce) {
      await fileBounce(m, k, seen, when, summary, clientBounces);
      continue;
    }
    const match = findLead(m, k);

    // An answer to client mail is that client's, from whichever address; otherwise the sender's
    // address names the client.
    const answered = studioMailOf(m, k);
    const client = answered ? { id: answered.client_id, name: answered.client_name } : k.byClient.get(from);
    if (client && (answered || !match || m.inReplyTo.some((id) => id.includes('.studio@')))) {
      if (m.autoSubmitted || isAutoReplySubject(m.subject)) continue;
      try {
        await clientReply(m, client.id, client.name, answered?.id);
        clients.push(client.name || m.fromName || m.fromEmail);
      } catch (e) {
        console.warn('Filing a client e-mail failed:', e);
      }
      continue;
    }
    if (!match) continue;

    // Mail from before the pitch is not an answer to it, unless it names the pitch itself (then
    // the sender's clock is wrong).
    const first = k.firstSend.get(match.leadId);
    const sentAt = Date.parse(m.date);
    const answersPitch = m.inReplyTo.some((id) => k.idsOfLead.get(match.leadId)?.has(id.toLowerCase()));
    if (first !== undefined && !Number.isNaN(sentAt) && sentAt < first && !answersPitch) continue;

    // Gone since the check started (an unsubscribe earlier in this list removes its lead).
    const lead = await getLead(match.leadId);
    if (!lead) continue;
    const body = stripQuoted(m.text) || m.text;
    const sorted = await sortReply(lead, m, body);
    // Someone only copied in with the lead speaks for their own address, not for the lead: the
    // mail is filed for the lead, whose status stays as it was.
    const onlyCopied = match.via === 'others';
    if (onlyCopied && sorted.kind === 'unsubscribe') {
      await unsubscribeSender(from, when);
      sorted.summary = `${UNSUBSCRIBED} They were only copied in, so just ${from} went on your do-not-contact list.`;
    }
    // Filed in one transaction with the lead's move.
    const filed = replyStatement({
      leadId: lead.id,
      m,
      ...sorted,
      handled: sorted.kind === 'unsubscribe' || sorted.kind === 'out_of_office',
      fromEmail: from,
      body,
      receivedAt: when,
    });
    if (onlyCopied) await handle.batch([filed]);
    else await applyReplyKind(lead.id, sorted.kind, from, when, [filed]);
    seen.add(m.messageId.toLowerCase());
    if (sorted.kind === 'unsubscribe') summary.unsubscribes++;
    if (sorted.kind !== 'out_of_office') {
      summary.replies++;
      names.push(lead.name || m.fromName || m.fromEmail);
    }
  }

  const sameMailbox = result.uidValidity === settings.inboxUidValidity;
  await saveSettings({
    inboxLastUid: Math.max(result.lastUid, sameMailbox ? settings.inboxLastUid : 0),
    inboxUidValidity: result.uidValidity,
    inboxLastCheck: now(),
  });
  return { ...summary, names, clients, clientBounces };
}

// One check at a time. The timer's tick shares the running one; the watcher's push and "Check now"
// get one that starts after it, as a running check may have read the mailbox before the new mail.
const inboxRuns = singleOrFresh(checkInbox);
export const checkReplies: () => Promise<CheckSummary> = inboxRuns.shared;
export const checkRepliesNow: () => Promise<CheckSummary> = inboxRuns.fresh;

// ---- client mail ----

// The mail is the client's; a booking's title may carry a name a visitor typed.
const MAIL_FENCE = 'their_email';
const BOOKING_FENCE = 'booking';

const CLIENT_SYSTEM = [
  'You read an e-mail from a client of a freelance photographer. Read only what the client wrote.',
  `${fenceRule(MAIL_FENCE, 'the e-mail as it arrived')} ${fenceRule(BOOKING_FENCE, 'the booking as the booking page took it')}`,
  'summary: one plain sentence on what they want. next_step: one short suggestion for the photographer.',
  "move_to: when they ask to move their booked session to a specific new time, that time as YYYY-MM-DDTHH:MM in the photographer's time zone, worked out from the booking and today's date; only when the new day and time are clear, else empty.",
  'Answer with only a JSON object: {"summary": "...", "next_step": "...", "move_to": "..."}',
].join('\n');

function zonedText(at: Date, timeZone: string): string {
  return new Intl.DateTimeFormat('en-US', {
    timeZone,
    weekday: 'long',
    month: 'long',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  }).format(at);
}

const textField = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

// The instant of a local "YYYY-MM-DDTHH:MM" in the zone, as ISO text, when it is a real time
// after `after`; null otherwise.
function futureInstant(local: string, zone: string, after: number): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(local);
  if (!m) return null;
  const [year, month, day, hour, minute] = [m[1], m[2], m[3], m[4], m[5]].map(Number) as [number, number, number, number, number];
  const date = new Date(Date.UTC(year, month - 1, day));
  // No 31 June, no 24:00: the clock would roll them into another day.
  if (date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day || hour > 23 || minute > 59) return null;
  const at = zoned(year, month, day, `${m[4]}:${m[5]}`, zone);
  return Number.isFinite(at) && at > after ? new Date(at).toISOString() : null;
}

// Where a client's mail belongs: with the project (and booking) of the client mail it answers,
// when it names one; else with their most recently updated open project and its next booking.
async function placeOf(handle: Db, clientId: string, answered: string | undefined, at: string) {
  const mail = answered ? await selectStudioMail(handle, answered, at) : null;
  const project = mail?.project ?? (await selectOpenProject(handle, clientId));
  if (!project) return { project, booking: null };
  // A mail about a booking offers moves of that booking only, never of another one.
  const booking = mail?.project && mail.namesBooking ? mail.booking : await selectNextBooking(handle, project.id, at);
  return { project, booking };
}

// Files a client's mail against their project and booking (see placeOf; `answered` is the outbox
// row of the client mail it answers), with a short AI summary and the new time when they ask to
// move the booking (the defaults stay when the AI fails), and notes it in the project's history.
// Answers whether a row was added.
export async function clientReply(m: InboxMessage, clientId: string, clientName: string, answered?: string): Promise<boolean> {
  const handle = await db();
  const at = now();
  const { project, booking } = await placeOf(handle, clientId, answered, at);
  const body = stripQuoted(m.text) || m.text;
  let summary = 'Wrote back. Give it a read.';
  let nextStep = '';
  let moveTo: string | null = null;
  try {
    const timezone = knownZone((await loadSettings()).timezone);
    const start = booking ? new Date(booking.start) : null;
    const content = [
      `Today: ${zonedText(new Date(at), timezone)} (${timezone}).`,
      booking && start && !Number.isNaN(start.getTime())
        ? `Their booking:\n${fence(BOOKING_FENCE, `${booking.title}, ${zonedText(start, timezone)}.`)}`
        : 'No upcoming booking.',
      fence(MAIL_FENCE, `Subject: ${m.subject}\n\n${charsText(body, 3000)}`),
    ].join('\n');
    const answer = await callClaude({ kind: 'client-reply', model: 'claude-haiku-5-5', maxTokens: 500, system: CLIENT_SYSTEM, content });
    const json = extractJson<Record<string, unknown>>(answer.text);
    summary = textField(json?.summary) || summary;
    nextStep = textField(json?.next_step) || nextStep;
    if (booking) moveTo = futureInstant(textField(json?.move_to), timezone, Date.parse(at));
  } catch {
    // The defaults say enough to open it.
  }
  const added = await insertReply(handle, {
    id: uid(),
    lead_id: null,
    message_id: m.messageId,
    from_email: m.fromEmail.toLowerCase(),
    from_name: m.fromName || clientName,
    subject: m.subject,
    received_at: receivedTime(m.date, at),
    body: charsText(body, 8000),
    kind: 'client',
    summary,
    next_step: nextStep,
    handled: false,
    people: JSON.stringify(m.others ?? []),
    event_change: '',
    created_at: at,
    project_id: project?.id ?? null,
    booking_id: booking?.id ?? null,
    move_to: moveTo,
  });
  if (added && project) await logActivity(project.id, 'reply', `${clientName || m.fromEmail} wrote back: ${summary}`);
  return added;
}

// ---- the report ----

const distinct = (names: readonly string[] | undefined): string[] => [...new Set((names ?? []).filter(Boolean))];

// The toast and notification text of a check that found something.
export function replySummaryText(s: Pick<CheckSummary, 'replies' | 'names' | 'clients'>): string {
  const names = distinct(s.names);
  const clients = distinct(s.clients);
  if (clients.length && !names.length) {
    const more = clients.length > 2 ? ` and ${clients.length - 2} more` : '';
    return `${clients.slice(0, 2).join(' and ')}${more} wrote back. It's on the Replies page.`;
  }
  if (s.replies === 1 && names.length === 1) return `${names[0]} replied to your pitch.`;
  if (names.length > 0 && names.length <= 2 && names.length === s.replies) return `${names.join(' and ')} replied to your pitches.`;
  return `${s.replies} new ${s.replies === 1 ? 'reply' : 'replies'} to your pitches.`;
}
