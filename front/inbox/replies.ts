// The reply records every screen and job reads, the few changes made to them, and the search of
// the whole inbox for one lead's mail, whatever the thread.

import type { Person } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import { db, now } from '../core/data/db';
import { loadSettings } from '../core/settings/settings';
import { listContacts } from '../leads/notes';
import { getLead } from '../leads/store';
import { type EventChange, normalizeEventChange } from '../leads/events';
import {
  type ReplyRow,
  countUnhandled,
  selectLeadSends,
  selectReplies,
  selectReplyMessageIds,
  selectReplySenders,
  updateEventChange,
  updateHandled,
  updateKind,
} from './db';
import { imapConfig, imapDate, inboxProblem } from './inbox';
import { applyReplyKind, classifyReply, handledKind, receivedTime, saveReply, stripQuoted } from './sorting';

// Mail text and AI summaries are the sender's and the AI's words: screens show them as text only.
export interface Reply {
  id: string;
  // '' for client mail.
  leadId: string;
  // The lead's name, else the client's, else the project's title.
  leadName: string;
  messageId: string;
  fromEmail: string;
  fromName: string;
  subject: string;
  // UTC ISO.
  receivedAt: string;
  body: string;
  kind: string;
  summary: string;
  nextStep: string;
  handled: boolean;
  answeredAt: string | null;
  // 'sending' while an answer's send holds the reply; 'interrupted' when a stop of the app cut a
  // send off, so the answer may have gone out.
  answerState: '' | 'sending' | 'interrupted';
  draftSubject: string;
  draftBody: string;
  projectId: string;
  bookingId: string;
  moveTo: string;
  // The message's To and Cc.
  people: Person[];
  eventChange: EventChange | null;
  createdAt: string;
}

function readPeople(text: string | null): Person[] {
  try {
    const list: unknown = JSON.parse(text ?? '');
    if (!Array.isArray(list)) return [];
    return list
      .filter((p): p is Record<string, unknown> => !!p && typeof p === 'object' && typeof p.email === 'string')
      .map((p) => ({ email: p.email as string, name: typeof p.name === 'string' ? p.name : '' }));
  } catch {
    return [];
  }
}

function readEventChange(text: string | null): EventChange | null {
  if (!text) return null;
  try {
    return normalizeEventChange(JSON.parse(text));
  } catch {
    return null;
  }
}

export function rowToReply(row: ReplyRow): Reply {
  return {
    id: row.id,
    leadId: row.lead_id ?? '',
    leadName: row.lead_name ?? '',
    messageId: row.message_id ?? '',
    fromEmail: row.from_email ?? '',
    fromName: row.from_name ?? '',
    subject: row.subject ?? '',
    receivedAt: row.received_at ?? '',
    body: row.body ?? '',
    kind: row.kind,
    summary: row.summary ?? '',
    nextStep: row.next_step ?? '',
    handled: !!row.handled,
    answeredAt: row.answered_at || null,
    answerState: row.answer_state === 'sending' || row.answer_state === 'interrupted' ? row.answer_state : '',
    draftSubject: row.draft_subject ?? '',
    draftBody: row.draft_body ?? '',
    projectId: row.project_id ?? '',
    bookingId: row.booking_id ?? '',
    moveTo: row.move_to ?? '',
    people: readPeople(row.people),
    eventChange: readEventChange(row.event_change),
    createdAt: row.created_at,
  };
}

const timeOf = (r: Reply): number => {
  const t = Date.parse(r.receivedAt);
  return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
};

// Newest first, by instant: rows stored before times were kept in UTC may carry an offset.
export async function listReplies(leadId?: string): Promise<Reply[]> {
  const replies = (await selectReplies(await db(), leadId)).map(rowToReply);
  return replies.sort((a, b) => timeOf(b) - timeOf(a));
}

export async function unhandledReplyCount(): Promise<number> {
  return countUnhandled(await db());
}

export async function setReplyHandled(id: string, handled: boolean): Promise<void> {
  await updateHandled(await db(), id, handled);
}

// Stores the kind and applies it to the lead; what the previous kind did stays done.
export async function setReplyKind(reply: Pick<Reply, 'id' | 'leadId' | 'fromEmail' | 'receivedAt'>, kind: string): Promise<void> {
  await updateKind(await db(), reply.id, kind, handledKind(kind));
  if (reply.leadId) await applyReplyKind(reply.leadId, kind, reply.fromEmail, reply.receivedAt || now());
}

export async function clearEventChange(id: string): Promise<void> {
  await updateEventChange(await db(), id, '');
}

// ---- the inbox search for one lead ----

export interface InboxSearch {
  // Messages the core returned.
  found: number;
  // Those that became new replies.
  added: number;
  addresses: string[];
}

const DAY = 24 * 60 * 60 * 1000;

const cleanAddress = (a: string | null | undefined): string => (a ?? '').trim().toLowerCase();

// Files every message from the lead's addresses since 30 days before the first pitch. Unlike the
// inbox check it has no fixed unsubscribe rule, files mail from before the pitch, skips bounces
// and never files client mail.
export async function searchInboxForLead(leadId: string): Promise<InboxSearch> {
  const settings = await loadSettings();
  const problem = inboxProblem(settings);
  if (problem) throw new Error(problem);
  const lead = await getLead(leadId);
  if (!lead) throw new Error('Lead not found.');

  const handle = await db();
  const sends = await selectLeadSends(handle, leadId);
  const own = new Set(
    [settings.fromEmail, settings.smtpUsername, settings.replyTo, settings.imapUsername].map(cleanAddress).filter(Boolean),
  );
  const candidates = [
    lead.email,
    ...sends.map((s) => s.to_email),
    ...(await selectReplySenders(handle, leadId)),
    ...(await listContacts(leadId)).map((c) => c.email),
  ];
  const addresses = [...new Set(candidates.map(cleanAddress))].filter((a) => a.includes('@') && !own.has(a));
  if (!addresses.length) throw new Error('No email addresses on this lead yet. Add a person with their email first.');

  const from = Date.parse(sends[0]?.sent_at ?? '') || Date.parse(lead.createdAt) || Date.now();
  const messages = await invoke('imap_search_from', {
    config: imapConfig(settings),
    addresses,
    sinceDate: imapDate(new Date(from - 30 * DAY)),
  });

  const seen = new Set((await selectReplyMessageIds(handle)).map((id) => id.toLowerCase()));
  const byTime = [...messages].sort((a, b) => receivedTime(a.date).localeCompare(receivedTime(b.date)));
  let added = 0;
  for (const m of byTime) {
    if (seen.has(m.messageId.toLowerCase()) || own.has(cleanAddress(m.fromEmail)) || m.isBounce) continue;
    const body = stripQuoted(m.text) || m.text;
    let sorted: { kind: string; summary: string; nextStep: string; eventChange: EventChange | null };
    if (m.autoSubmitted) {
      sorted = { kind: 'out_of_office', summary: 'Automatic reply.', nextStep: '', eventChange: null };
    } else {
      try {
        sorted = await classifyReply(lead, m.subject, body);
      } catch {
        sorted = { kind: 'other', summary: 'Found by searching their address. Give it a read.', nextStep: '', eventChange: null };
      }
    }
    const when = receivedTime(m.date);
    const saved = await saveReply({
      leadId,
      m,
      ...sorted,
      handled: sorted.kind === 'out_of_office',
      fromEmail: cleanAddress(m.fromEmail),
      body,
      receivedAt: when,
    });
    if (!saved) continue;
    seen.add(m.messageId.toLowerCase());
    added++;
    await applyReplyKind(leadId, sorted.kind, m.fromEmail, when);
  }
  return { found: messages.length, added, addresses };
}
