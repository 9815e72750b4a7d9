// Following up a pitch that got no answer, a set number of times, in the same thread: when a lead
// is due its next one, the AI's draft in the photographer's voice put in the approval queue, and
// pending follow-ups that are no longer wanted withdrawn. Nothing here sends: he approves each one
// and the queue's send takes it.
//
// The background job and a send can overlap: a follow-up is written only while the thread still
// has the sends it was drafted for and nothing is waiting or being sent, and a withdrawal touches
// only a draft that is still pending.

import { single } from '../core/lib/async';
import { charsText } from '../core/lib/values';
import { callClaude, extractJson } from '../core/ai/claude';
import { db, now, uid } from '../core/data/db';
import { fence, fenceRule } from '../core/ai/fence';
import { type Settings, loadSettings } from '../core/settings/settings';
import { checkLabel, findingsAboveNone, timing } from '../leads/store';
import { type Lead, blockedReason, rowToLead } from '../leads/store';
import { galleryIndex, galleryLinks } from '../pages/portfolio';
import { type ExperienceEntry, experienceForPitch } from '../outreach/experience';
import { polish, recentSent } from '../outreach/human';
import { withoutGear } from '../outreach/pitch';
import { FOLLOW_UP_PROMPT, HUMAN_RULES, LAST_NOTE_PROMPT, wordCount } from '../outreach/rules';
import { cleanSubject } from '../outreach/send';
import { voiceBlock } from '../outreach/voice';
import * as sql from './followUpsDb';

const DAY_MS = 86_400_000;
const DEFAULT_WAIT_DAYS = 4;
const STALE_DAYS = 30;
const EVENT_CLOSE_DAYS = 3;
const MAX_TOKENS = 900;
const RECENT_READ = 25;
const RECENT_WORDS = 75;
const RECENT_KEPT = 12;
const RECENT_CHARS = 160;
const DEFAULT_LIMIT = 10;

const MOVED_ON_TEXT = 'They replied, or the lead moved on.';
const NOTHING_SENT_TEXT = 'Nothing sent yet.';
const SEQUENCE_FINISHED_TEXT = 'Sequence finished.';
const REPLIED_TEXT = 'They replied.';
const NOT_YET_TEXT = 'Not yet.';
const TOO_LONG_TEXT = 'Too long since the last email.';
const EVENT_CLOSE_TEXT = 'The event is too close.';
export const EMPTY_ANSWER_TEXT = 'Claude came back without a follow-up. Try again.';

const LINK_IN_THREAD = '[link to their free photo review]';

// What is known about the lead came from listings and the AI's reads of it.
const LEAD_FENCE = 'lead_data';

export const FOLLOW_UP_RULES = `FOLLOW-UP RULES:
1. The sender is an independent commercial photographer. The new thing can be a different shot idea, what a photo would do for them (next year's tickets, a sponsor recap, the post the morning after), or for an event how soon the date is.
2. Stay as specific to this event or place as the first email was. A follow-up that could go to anyone reads like a sequence tool.
3. Never ask whether they need a photographer or have someone shooting, and never ask about their process. A question must be a yes/no they can answer in one word, such as "Want me to send it over?".
4. Never open with "one more idea", "one more thing" or "quick follow-up".
5. Tell experience as the kind of work he has experience with ("I have experience capturing costume events"), never as a dated story.
6. ${fenceRule(LEAD_FENCE, "what listings, the review of their photos and the first e-mail's read of the reader say about this lead")}`;

interface ThreadSend {
  subject: string;
  sent_at: string;
  message_id: string | null;
}

interface ThreadReply {
  kind: string;
  received_at: string | null;
}

interface Thread {
  lead: Lead;
  // Oldest first.
  sends: ThreadSend[];
  // The bodies of the lead's sent drafts, in the order they went out.
  bodies: string[];
  replies: ThreadReply[];
}

type FollowUpSettings = Pick<Settings, 'followUps' | 'followUpDays'>;

// The leads' threads, with who each first pitch was written for, in two calls whatever their number.
async function readThreads(leadIds: readonly string[]): Promise<Map<string, Thread & { reader: string }>> {
  const handle = await db();
  const [leads, parts] = await Promise.all([sql.selectLeadRows(handle, leadIds), sql.selectThreadParts(handle, leadIds)]);
  const threads = new Map<string, Thread & { reader: string }>(
    leads.map((row) => [row.id, { lead: rowToLead(row), sends: [], bodies: [], replies: [], reader: '' }]),
  );
  for (const p of parts) {
    const t = threads.get(p.lead_id);
    if (!t) continue;
    if (p.part === 'send') t.sends.push({ subject: p.a ?? '', sent_at: p.b ?? '', message_id: p.c });
    else if (p.part === 'body') t.bodies.push(p.a ?? '');
    else if (p.part === 'reply') t.replies.push({ kind: p.a ?? '', received_at: p.b });
    else t.reader = p.a ?? '';
  }
  return threads;
}

export async function loadThread(leadId: string): Promise<Thread | null> {
  return (await readThreads([leadId])).get(leadId) ?? null;
}

// ---- when the next one is due ----

// How many follow-ups come after the pitch; anything unreadable counts as none.
function followUpCount(s: FollowUpSettings): number {
  const n = Number(s.followUps);
  return Number.isFinite(n) ? Math.max(0, Math.floor(n)) : 0;
}

// The wait before each follow-up, in days; null where the default applies.
function waitDays(s: FollowUpSettings): (number | null)[] {
  const list: unknown[] = Array.isArray(s.followUpDays) ? s.followUpDays : [];
  return list.map((d) => (typeof d === 'number' && Number.isFinite(d) && d >= 0 ? d : null));
}

// Reply and send times are compared as instants: a reply's time may carry its sender's offset.
const instant = (text: string | null | undefined): number => (text ? Date.parse(text) : Number.NaN);

export async function followUpBlocker(thread: Thread, settings: FollowUpSettings): Promise<string | null> {
  const { lead, sends, replies } = thread;
  if (lead.status !== 'sent') return MOVED_ON_TEXT;
  if (!sends.length) return NOTHING_SENT_TEXT;
  if (sends.length > followUpCount(settings)) return SEQUENCE_FINISHED_TEXT;

  const times = sends.map((s) => instant(s.sent_at)).filter(Number.isFinite);
  const first = times.length ? Math.min(...times) : Number.NaN;
  const since = replies.filter((r) => instant(r.received_at) >= first);
  if (since.some((r) => r.kind !== 'out_of_office')) return REPLIED_TEXT;

  const blocked = await blockedReason(lead, true);
  if (blocked) return blocked;

  const lastSend = instant(sends.at(-1)?.sent_at);
  const lastActivity = Math.max(lastSend, ...since.map((r) => instant(r.received_at)));
  const wait = (waitDays(settings)[sends.length - 1] ?? DEFAULT_WAIT_DAYS) * DAY_MS;
  const at = Date.now();
  if (at - lastActivity < wait) return NOT_YET_TEXT;
  if (at - lastSend > STALE_DAYS * DAY_MS) return TOO_LONG_TEXT;

  const days = lead.event ? timing(lead.event.start).days : null;
  if (days !== null && days < EVENT_CLOSE_DAYS) return EVENT_CLOSE_TEXT;
  return null;
}

// ---- the draft ----

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

// "RE: Re: Hi" → "Re: Hi"; line breaks and other control characters become blanks.
function followUpSubject(firstSubject: string): string {
  return `Re: ${cleanSubject(firstSubject).trim().replace(/^(?:re:\s*)+/i, '')}`;
}

interface Material {
  thread: Thread;
  settings: Settings;
  n: number;
  followUps: number;
  voice: string;
  reader: string;
  recent: string[];
}

function leadLine(lead: Lead): string {
  const e = lead.event;
  if (!e) return `BUSINESS: ${[lead.name, lead.address.trim()].filter(Boolean).join(', ')}.${lead.industry.trim() ? ` ${lead.industry.trim()}.` : ''}`;
  const days = timing(e.start).days;
  return `EVENT: ${lead.name} on ${e.start}${days !== null ? ` (${days} days from today)` : ''}${
    e.venue ? ` at ${e.venue}` : ''
  }. Organizer: ${e.organizer || 'unknown'}.`;
}

function materialLines(lead: Lead): string {
  const audit = lead.audit;
  const findings = findingsAboveNone(audit).filter((f) => f.pitchable && f.confidence >= 0.8);
  const lines = [
    ...(findings.length ? findings.map((f) => `- [${checkLabel(f.check)}] ${f.observation}`) : ['- (no other findings)']),
    text(audit?.shootIdea) ? `- Shoot idea: ${text(audit?.shootIdea)}` : '',
    audit?.shotIdeas?.length ? `- Shot ideas: ${audit.shotIdeas.join(' / ')}` : '',
    text(audit?.quickWin) ? `- Quick win they could do themselves: ${text(audit?.quickWin)}` : '',
  ].filter(Boolean);
  return `MATERIAL YOU CAN DRAW ON:\n${fence(LEAD_FENCE, lines.join('\n'))}`;
}

function followUpContent({ thread, settings, n, followUps, voice, reader, recent }: Material): string {
  const { lead, bodies } = thread;
  const audience = lead.audit?.audience;
  const experience = experienceForPitch(
    (settings.experience ?? []) as ExperienceEntry[],
    galleryLinks(settings),
    galleryIndex(settings),
  );
  const sections = [
    voice,
    reader ? `WHO'S READING (worked out for the first email; keep writing to them, in the same register):\n${fence(LEAD_FENCE, reader)}` : '',
    recent.length
      ? [
          `HIS RECENT FOLLOW-UPS TO OTHER PEOPLE (open, phrase and close this one differently; never "one more idea" or "one more thing" if those were used):`,
          ...recent.map((b) => `- ${charsText(b.replace(/\s+/g, ' ').trim(), RECENT_CHARS)}`),
        ].join('\n')
      : '',
    fence(LEAD_FENCE, leadLine(lead)),
    audience
      ? fence(LEAD_FENCE, `AUDIENCE: reading this is ${audience.reader}; they care about ${audience.readerCares}. Tone: ${audience.tone}.`)
      : '',
    fence(LEAD_FENCE, `CONTACT FIRST NAME: ${lead.contactName.trim().split(/\s+/)[0] || 'unknown'}`),
    [
      'EMAILS ALREADY SENT IN THIS THREAD:',
      ...bodies.map((b, i) => `--- Email ${i + 1} ---\n${b.split('{{snapshot}}').join(LINK_IN_THREAD)}`),
    ].join('\n'),
    materialLines(lead),
    experience
      ? `${experience}\n(Only bring in experience or a gallery link the earlier emails didn't already use, and only if it fits this lead.)`
      : '',
    `This is follow-up ${n} of ${followUps}.`,
  ];
  return sections.filter((s) => s.trim()).join('\n\n');
}

// The list last compared with: the human score keeps what it works out of a list by the list
// itself, and the leads of one run mostly have the same recent e-mails.
let lastRecent: string[] = [];

// The bodies the repetition test and the prompt compare with: other leads' short recent e-mails.
async function recentFollowUps(leadId: string): Promise<string[]> {
  const kept = (await recentSent(leadId, RECENT_READ)).filter((b) => wordCount(b) < RECENT_WORDS).slice(0, RECENT_KEPT);
  if (kept.length !== lastRecent.length || kept.some((b, i) => b !== lastRecent[i])) lastRecent = kept;
  return lastRecent;
}

// Drafts follow-up N of the lead (N = the sends so far) and puts it in the queue, replacing any
// draft of it still waiting when `force` (the queue's "Regenerate"). Answers the new draft's id;
// null when the lead is gone, nothing was sent yet, a blocker applies (without force), or the
// thread changed while drafting. AI and database errors are thrown.
export async function draftFollowUpStep(leadId: string, force = false): Promise<string | null> {
  const settings = await loadSettings();
  return draftStep(leadId, force, settings, () => voiceBlock(settings));
}

// `voiced`: the voice block, which a run of the job reads once.
async function draftStep(leadId: string, force: boolean, settings: Settings, voiced: () => Promise<string>): Promise<string | null> {
  const thread = (await readThreads([leadId])).get(leadId);
  if (!thread) return null;
  if (!force && (await followUpBlocker(thread, settings))) return null;
  const n = thread.sends.length;
  if (n === 0) return null;
  const { lead } = thread;
  const followUps = followUpCount(settings);
  const last = n >= followUps;

  const [voice, recent] = await Promise.all([voiced(), recentFollowUps(lead.id)]);
  const { reader } = thread;
  const answer = await callClaude({
    kind: 'followup',
    system: `${HUMAN_RULES}\n\n${FOLLOW_UP_RULES}\n\n${last ? LAST_NOTE_PROMPT : FOLLOW_UP_PROMPT}`,
    content: followUpContent({ thread, settings, n, followUps, voice, reader, recent }),
    maxTokens: MAX_TOKENS,
  });
  const written = text(extractJson<{ body?: unknown } | null>(answer.text)?.body);
  if (!written) throw new Error(EMPTY_ANSWER_TEXT);
  const body = await withoutGear(written, settings);
  const polished = await polish({
    body,
    recent,
    voice,
    rules: last ? 'Keep it 20 to 45 words. No question needed.' : 'Keep it 30 to 60 words, one new idea, one easy question at the end.',
  });

  const id = uid();
  const stored = await sql.insertFollowUpDraft(
    await db(),
    {
      id,
      lead_id: lead.id,
      subject: followUpSubject(thread.sends[0]?.subject ?? ''),
      body: polished.body,
      created_at: now(),
      step: n,
      grade: `${polished.human.grade} ${polished.human.score}`,
      grade_notes: polished.human.notes.join('; '),
    },
    force,
  );
  return stored ? id : null;
}

// ---- the background job ----

// Rejects pending follow-ups whose lead replied, moved on, reached the do-not-contact list, went
// quiet too long or whose event is too close; one that is merely early stays. Answers how many.
export async function withdrawStaleFollowUps(settings: FollowUpSettings): Promise<number> {
  const handle = await db();
  let withdrawn = 0;
  const pending = await sql.selectPendingFollowUps(handle);
  if (!pending.length) return 0;
  const threads = await readThreads([...new Set(pending.map((d) => d.lead_id))]);
  for (const draft of pending) {
    const thread = threads.get(draft.lead_id);
    if (!thread) continue;
    // No wait applies here, so "Not yet." never hides a reason behind it.
    const steps = Math.max(followUpCount(settings), thread.sends.length);
    const reason = await followUpBlocker(thread, { followUps: settings.followUps, followUpDays: new Array<number>(steps).fill(0) });
    if (reason && reason !== NOT_YET_TEXT && (await sql.withdrawDraft(handle, draft.id, `Withdrawn: ${reason}`))) withdrawn++;
  }
  return withdrawn;
}

// The leads that may be due, found in the database so a run never reads every old lead: what
// the database can't judge (the do-not-contact list, event dates) is left to the full check.
export async function dueCandidates(settings: FollowUpSettings): Promise<string[]> {
  return sql.selectDueLeadIds(await db(), {
    followUps: followUpCount(settings),
    days: JSON.stringify(waitDays(settings)),
    defaultDays: DEFAULT_WAIT_DAYS,
    now: now(),
    staleDays: STALE_DAYS,
    slack: 1 / 1440,
  });
}

// Withdraws stale follow-ups, then drafts up to `limit` due ones; a lead that fails is skipped.
// Answers how many were drafted.
export async function draftDueFollowUps(limit: number): Promise<number> {
  const settings = await loadSettings();
  await withdrawStaleFollowUps(settings);
  if (followUpCount(settings) === 0) return 0;
  let count = 0;
  let voicing: Promise<string> | null = null;
  const voiced = () => (voicing ??= voiceBlock(settings));
  for (const leadId of await dueCandidates(settings)) {
    if (count >= limit) break;
    try {
      if (await draftStep(leadId, false, settings, voiced)) count++;
    } catch {
      // The next lead is tried; this one comes up again on the next run.
    }
  }
  return count;
}

// One run at a time: a caller while one runs gets the running one.
export const draftFollowUps: () => Promise<number> = single(() => draftDueFollowUps(DEFAULT_LIMIT));
