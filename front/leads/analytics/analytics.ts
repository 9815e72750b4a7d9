// Which leads turn into conversations: one outcome record per lead (live, or archived when the
// purge took the lead), and the figures the analytics screen draws from them. Unconverted leads
// go after 90 days; their outcome records stay in lead_history so the statistics keep them.

import { type Db, type Statement, db } from '../../core/data/db';
import * as sql from './analyticsDb';
import { LEAD_HOOKS } from '../shared/hooks';
import type { LeadTag } from '../shared/types';

export interface LeadOutcome {
  createdAt: string;
  sentAt: string | null;
  industry: string;
  stage: string;
  // Two capitals, or '' when the address shows none.
  state: string;
  distMi: number | null;
  signals: string[];
  gaps: string[];
  highGap: boolean;
  score: number | null;
  audited: boolean;
  sent: boolean;
  viewed: boolean;
  replied: boolean;
  positive: boolean;
  answered: boolean;
  call: boolean;
  client: boolean;
  bounced: boolean;
  unsubscribed: boolean;
}

const NO_SIGNAL = 'No signal (map search)';
// Trigger tags that record what happened after the pitch, not why the lead was found.
const AFTER_PITCH = new Set(['Viewed Snapshot', 'Sent shoot brief', 'Joined newsletter']);
const KM_TO_MI = 0.621371;
const DAY_MS = 86_400_000;
const PURGE_AFTER_MS = 2160 * 3_600_000;

// ---- the record ----

const STATE_ZIP = /\b([A-Z]{2})\s+\d{5}(?!\d)/;
const STATE_US = /\b([A-Z]{2}),\s*USA?\s*$/;

function stateOf(address: string | null | undefined): string {
  const text = address ?? '';
  return STATE_ZIP.exec(text)?.[1] ?? STATE_US.exec(text)?.[1] ?? '';
}

const unique = (xs: string[]) => [...new Set(xs)];

// One pass over the tags (the objects among them), each value once: a lead has a few tags, so
// the lists are searched rather than a Set built per lead for each of its tens of thousands.
function tagFacts(value: unknown): { signals: string[]; gaps: string[]; highGap: boolean } {
  const signals: string[] = [];
  const gaps: string[] = [];
  let highGap = false;
  if (Array.isArray(value)) {
    for (const t of value as (LeadTag | null)[]) {
      if (!t || typeof t !== 'object') continue;
      if (t.trigger && !AFTER_PITCH.has(t.value) && !signals.includes(t.value)) signals.push(t.value);
      if (t.group !== 'gap') continue;
      if (!gaps.includes(t.value)) gaps.push(t.value);
      if (t.severity === 'high') highGap = true;
    }
  }
  return { signals, gaps, highGap };
}

function outcomeOf(row: sql.OutcomeRow): LeadOutcome {
  const [, createdAt, sentAt, industry, stage, status, address, distanceKm, rawTags, score, audited, viewed, replyFlags, answered] =
    row;
  const { signals, gaps, highGap } = tagFacts(rawTags);
  const talking = status === 'brandy' || status === 'call' || status === 'client';
  return {
    createdAt,
    sentAt: sentAt || null,
    industry: industry || 'Unknown',
    stage: stage || 'unknown',
    state: stateOf(address),
    distMi: distanceKm === null ? null : distanceKm * KM_TO_MI,
    signals: signals.length ? signals : [NO_SIGNAL],
    gaps,
    highGap,
    score: audited ? (score ?? 0) : null,
    audited: !!audited,
    sent: !!sentAt,
    viewed: !!viewed,
    replied: !!(replyFlags & sql.REPLIED) || status === 'replied' || talking,
    positive: !!(replyFlags & sql.POSITIVE) || !!answered || talking,
    answered: !!answered,
    call: status === 'call' || status === 'client',
    client: status === 'client',
    bounced: !!(replyFlags & sql.BOUNCED),
    unsubscribed: !!(replyFlags & sql.UNSUBSCRIBED),
  };
}

// The period's start as stored times compare; '' (before every time) for all time.
export function periodStart(days: number): string {
  return days > 0 ? new Date(Date.now() - days * DAY_MS).toISOString() : '';
}

export async function leadOutcomes(): Promise<LeadOutcome[]> {
  return (await sql.selectOutcomeRows(await db(), '')).map(outcomeOf);
}

// The leads' outcome records as archive rows ({ id, data }).
async function archiveEntries(handle: Db, ids: readonly string[]) {
  return (await sql.selectOutcomeRows(handle, '', ids)).map((r) => ({ id: r[0], data: outcomeOf(r) }));
}

// The statement that archives these leads' outcome records, for the write that deletes them (one
// transaction, so a lead counts once: live or archived); null for none.
export async function archiveOf(ids: readonly string[]): Promise<Statement | null> {
  if (!ids.length) return null;
  const entries = await archiveEntries(await db(), ids);
  return entries.length ? sql.archiveStatement(entries) : null;
}

// Live and archived records created within the last `days` (0: all).
export async function leadHistory(days: number): Promise<LeadOutcome[]> {
  const handle = await db();
  const since = periodStart(days);
  const [live, archived] = await Promise.all([sql.selectOutcomeRows(handle, since), archivedOutcomes(handle, since)]);
  return [...live.map(outcomeOf), ...archived];
}

async function archivedOutcomes(handle: Db, since: string): Promise<LeadOutcome[]> {
  try {
    return JSON.parse(await sql.selectArchivedList(handle, since)) as LeadOutcome[];
  } catch (e) {
    if (!(e instanceof SyntaxError)) throw e;
  }
  // A damaged row spoils the list: read them one by one, and a damaged one counts for nothing.
  const out: LeadOutcome[] = [];
  for (const { data } of await sql.selectArchivedOutcomes(handle, since)) {
    try {
      out.push(JSON.parse(data) as LeadOutcome);
    } catch {
      // skipped
    }
  }
  return out;
}

// ---- the purge ----

interface PurgeResult {
  leads: number;
  pages: number;
}

const NOTHING: PurgeResult = { leads: 0, pages: 0 };

// Run at every start. Leads older than 90 days that never turned into a conversation and saw
// nothing happen in those 90 days go, with everything that hangs on them, and their outcome
// records go to the archive in the same transaction; so do sends older than 90 days whose lead
// is gone. Any failure leaves everything in place.
export async function purgeOldLeads(): Promise<PurgeResult> {
  try {
    const handle = await db();
    const cutoff = new Date(Date.now() - PURGE_AFTER_MS).toISOString();
    const candidates = await sql.selectPurgeCandidates(handle, cutoff);
    if (!candidates.length) return NOTHING;
    const ids = candidates.map((c) => c.id);
    // Pages first: a hosting that can't be reached keeps every lead until it can be cleaned.
    const slugs = candidates.map((c) => c.slug).filter(Boolean);
    const pages = slugs.length ? await LEAD_HOOKS.removePages(slugs) : 0;
    await sql.purgeLeadRows(handle, await archiveEntries(handle, ids), ids, cutoff);
    // A lead that got a reply, a send or a project since it was picked was kept.
    const leads = ids.length - (await sql.countLeadsAmong(handle, ids));
    return { leads, pages };
  } catch {
    return NOTHING;
  }
}

// ---- figures of a period ----

export function share(part: number, whole: number): number {
  return whole > 0 ? Math.round((part / whole) * 100) : 0;
}

export function money(usd: number): string {
  return usd >= 10 ? `$${Math.round(usd).toLocaleString('en-US')}` : `$${usd.toFixed(2)}`;
}

interface FunnelStep {
  label: string;
  count: number;
  // Whole percent of the step before; null for the first.
  share: number | null;
}

export const FUNNEL_NOTE = 'Calls and clients come from the status you set on each lead, so mark them as they happen.';

const FUNNEL: [string, (o: LeadOutcome) => boolean][] = [
  ['Found', () => true],
  ['Audited', (o) => o.audited],
  ['Pitched', (o) => o.sent],
  ['Opened Snapshot', (o) => o.viewed],
  ['Replied', (o) => o.replied],
  ['Interested', (o) => o.positive],
  ['Sent shoot brief', (o) => o.answered],
  ['Call booked', (o) => o.call],
  ['Became a client', (o) => o.client],
];

export function funnel(records: readonly LeadOutcome[]): FunnelStep[] {
  let before: number | null = null;
  return FUNNEL.map(([label, has]) => {
    const count = records.filter(has).length;
    const step = { label, count, share: before === null ? null : share(count, before) };
    before = count;
    return step;
  });
}

// ---- what gets replies ----

export type BreakdownKey = 'signal' | 'gap' | 'score' | 'stage' | 'industry' | 'state' | 'distance';

const STAGE_LABELS: Record<string, string> = {
  'pre-launch': 'Pre-launch',
  new: 'New',
  rebrand: 'Rebrand',
  established: 'Established',
};

function scoreBand(score: number | null): string {
  if (score === null) return 'Not audited';
  if (score >= 70) return '70 and up';
  if (score >= 45) return '45 to 69';
  return 'Under 45';
}

function distanceBand(mi: number | null): string {
  if (mi === null) return 'Unknown';
  if (mi < 5) return 'Under 5 mi';
  if (mi < 15) return '5 to 15 mi';
  if (mi < 30) return '15 to 30 mi';
  return '30 mi or more';
}

export const BREAKDOWNS: { key: BreakdownKey; label: string; values: (o: LeadOutcome) => string[] }[] = [
  { key: 'signal', label: 'Signal', values: (o) => o.signals },
  { key: 'gap', label: 'Gap', values: (o) => (o.gaps.length ? o.gaps : ['No gaps found']) },
  { key: 'score', label: 'Score', values: (o) => [scoreBand(o.score)] },
  { key: 'stage', label: 'Stage', values: (o) => [STAGE_LABELS[o.stage] ?? 'Unknown'] },
  { key: 'industry', label: 'Industry', values: (o) => [o.industry] },
  { key: 'state', label: 'State', values: (o) => [o.state || 'Unknown'] },
  { key: 'distance', label: 'Distance', values: (o) => [distanceBand(o.distMi)] },
];

export const FEW_PITCHES = 5;

interface BreakdownRow {
  value: string;
  found: number;
  pitched: number;
  // Among the pitched.
  opened: number;
  replied: number;
  interested: number;
  calls: number;
}

export function breakdown(records: readonly LeadOutcome[], key: BreakdownKey): BreakdownRow[] {
  const values = BREAKDOWNS.find((b) => b.key === key)!.values;
  const rows = new Map<string, BreakdownRow>();
  for (const o of records) {
    for (const value of unique(values(o))) {
      let row = rows.get(value);
      if (!row) rows.set(value, (row = { value, found: 0, pitched: 0, opened: 0, replied: 0, interested: 0, calls: 0 }));
      row.found++;
      if (!o.sent) continue;
      row.pitched++;
      if (o.viewed) row.opened++;
      if (o.replied) row.replied++;
      if (o.positive) row.interested++;
      if (o.call) row.calls++;
    }
  }
  return [...rows.values()].sort((a, b) => b.pitched - a.pitched || b.found - a.found);
}

// The marker after a value with too few pitches to judge; none when it has no pitch at all.
export function fewPitchesMark(row: BreakdownRow): string {
  return row.pitched > 0 && row.pitched < FEW_PITCHES ? ' · few pitches' : '';
}

const INSIGHT_MIN_PITCHED = 10;
const INSIGHT_MIN_LIFT = 1.3;

// "Working best so far:" follows with this line, or nothing shows.
export function bestInsight(records: readonly LeadOutcome[]): string | null {
  const pitched = records.filter((o) => o.sent);
  const replied = pitched.filter((o) => o.replied).length;
  if (pitched.length < INSIGHT_MIN_PITCHED || replied === 0) return null;
  const average = replied / pitched.length;
  let best: { label: string; row: BreakdownRow; lift: number } | null = null;
  for (const { key, label } of BREAKDOWNS) {
    for (const row of breakdown(records, key)) {
      if (row.pitched < FEW_PITCHES || row.replied < 2 || row.replied === row.pitched) continue;
      const lift = row.replied / row.pitched / average;
      if (lift > INSIGHT_MIN_LIFT && (!best || lift > best.lift)) best = { label, row, lift };
    }
  }
  if (!best) return null;
  const { label, row, lift } = best;
  return `${label} "${row.value}" replies at ${lift.toFixed(1)}× your average (${row.replied} of ${row.pitched} pitched).`;
}

interface Headline {
  found: number;
  pitched: number;
  // The pitched that replied.
  replied: number;
  // Whole percent of the pitched that replied.
  replyRate: number;
  interested: number;
  calls: number;
  // AI spend per replied lead; null without replies.
  perReply: number | null;
}

export function headline(records: readonly LeadOutcome[], spend: number): Headline {
  const pitched = records.filter((o) => o.sent);
  // Among the pitched, as the rate is: a client added by hand never answered a pitch.
  const replied = pitched.filter((o) => o.replied).length;
  return {
    found: records.length,
    pitched: pitched.length,
    replied,
    replyRate: share(replied, pitched.length),
    interested: records.filter((o) => o.positive).length,
    calls: records.filter((o) => o.call).length,
    perReply: replied ? spend / replied : null,
  };
}

// ---- AI spend ----

export const SPEND_NOTE = "AI Assistance only. Google Places and Hunter bill you directly and aren't counted here.";

const KIND_LABELS: Record<string, string> = {
  audit: 'Audits',
  draft: 'Pitch drafts',
  website: 'Finding websites',
  contact: 'Finding contacts',
  signal: 'Web signals',
  reply: 'Sorting replies',
  'reply-draft': 'Reply drafts',
  'brandy-read': 'Reading shoot briefs',
  'brandy-followup': 'Call invites',
  voice: 'Voice profile',
  test: 'Tests',
};

function kindLabel(kind: string): string {
  return kind.startsWith('signal:') ? 'Web signals' : (KIND_LABELS[kind] ?? kind);
}

export interface Spend {
  total: number;
  // Largest first.
  kinds: { label: string; usd: number }[];
}

export async function spendByKind(days: number): Promise<Spend> {
  const rows = await sql.selectSpendByKind(await db(), periodStart(days));
  const byLabel = new Map<string, number>();
  let total = 0;
  for (const { kind, usd } of rows) {
    byLabel.set(kindLabel(kind), (byLabel.get(kindLabel(kind)) ?? 0) + usd);
    total += usd;
  }
  const kinds = [...byLabel].map(([label, usd]) => ({ label, usd })).sort((a, b) => b.usd - a.usd);
  return { total, kinds };
}

// ---- deliverability ----

export type Health = 'Healthy' | 'Watch this' | 'Serious';

export const BOUNCE_WARNING =
  "Bounces above 2% can push your mail into spam folders. Check that contact emails come from the business's own site, and look at Settings → Domain health.";
export const SPAM_NOTE =
  "Spam complaints aren't visible from your mailbox. If your provider warns you about them, slow down with the daily cap.";

export interface Deliverability {
  sends: number;
  bounces: number;
  unsubscribes: number;
  // Percent of sends, unrounded.
  bounceRate: number;
  unsubscribeRate: number;
  bounceHealth: Health;
  unsubscribeHealth: Health;
  // What to read under the figures, in order.
  notes: string[];
}

// Compared in whole numbers: 2 bounces in 100 sends is 2% exactly, not a float just under it.
function health(count: number, sends: number, serious: number, watch: number): Health {
  if (count * 100 >= serious * sends && count > 0) return 'Serious';
  if (count * 100 >= watch * sends && count > 0) return 'Watch this';
  return 'Healthy';
}

export function deliverabilityOf({ sends, bounces, unsubscribes }: sql.DeliverabilityRow): Deliverability {
  const bounceHealth = health(bounces, sends, 5, 2);
  return {
    sends,
    bounces,
    unsubscribes,
    bounceRate: sends ? (bounces / sends) * 100 : 0,
    unsubscribeRate: sends ? (unsubscribes / sends) * 100 : 0,
    bounceHealth,
    unsubscribeHealth: health(unsubscribes, sends, 3, 1),
    notes: bounceHealth === 'Healthy' ? [SPAM_NOTE] : [BOUNCE_WARNING, SPAM_NOTE],
  };
}

export async function deliverability(days: number): Promise<Deliverability> {
  return deliverabilityOf(await sql.selectDeliverability(await db(), periodStart(days)));
}

// ---- which e-mail of a thread got the reply ----

export const STEP_COMPARISON =
  "For comparison, Hunter's 2026 benchmark across 31 million emails: 3.3% for a single email, 6.8% for a three-email thread.";

export interface StepFigure {
  label: string;
  leads: number;
  replied: number;
}

export async function repliesByStep(days: number): Promise<StepFigure[]> {
  const rows = await sql.selectRepliesByStep(await db(), periodStart(days));
  const at = (step: number) => rows.find((r) => r.step === step);
  const steps = [0, 1, 2].map((step) => ({
    label: step === 0 ? 'Pitch' : `Follow-up ${step}`,
    leads: at(step)?.leads ?? 0,
    replied: at(step)?.replied ?? 0,
  }));
  return [...steps, { label: 'Whole thread', leads: at(0)?.leads ?? 0, replied: at(0)?.thread ?? 0 }];
}

// ---- score tuning ----

export function tuningNeedText(need: string): string {
  return `Once there's enough to learn from, VISTREL compares who actually replied against how they were scored and suggests new weights. It needs ${need} in this period.`;
}
