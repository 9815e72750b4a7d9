// The Photo Gap Score: how far a lead's photography falls short (gap), how early the business is
// or how soon its event is (stage), and how close it is (distance), each weighted by the user or
// by tuning from what got replies. Scoring also rewrites the lead's derived tags.

import { now } from '../../core/data/db';
import { type Settings, saveSettings } from '../../core/settings/settings';
import { eventTime, listLeads, updateLead } from './store';
import type { Audit, Finding, Lead, LeadTag, Severity, Stage } from '../shared/types';

export const AUDIT_CHECKS = [
  { id: 'hero', label: 'First impression', short: 'Hero' },
  { id: 'stock', label: 'Stock or borrowed images', short: 'Stock' },
  { id: 'quality', label: 'Image quality', short: 'Quality' },
  { id: 'coverage', label: 'What the photos show', short: 'Coverage' },
  { id: 'consistency', label: 'Visual consistency', short: 'Consistency' },
  { id: 'people', label: 'People and team', short: 'People' },
  { id: 'freshness', label: 'How current the photos look', short: 'Freshness' },
  { id: 'listing', label: 'Map listing photos', short: 'Listing' },
  { id: 'social', label: 'Social feed imagery', short: 'Social' },
] as const;

export const SEVERITY_POINTS: Record<Severity, number> = { none: 0, low: 3, medium: 7, high: 12 };

const STAGE_POINTS: Record<Stage, { points: number; label: string }> = {
  'pre-launch': { points: 25, label: 'Pre-launch' },
  new: { points: 20, label: 'New' },
  rebrand: { points: 12, label: 'Rebrand trigger' },
  established: { points: 0, label: 'Established' },
};

const GAP_CAP = 60;
// An audited event whose photos show no gap still has one: nobody has shot this edition yet.
const EVENT_GAP_FLOOR = 24;
const DAY_MS = 86_400_000;

type ScoreSettings = Pick<Settings, 'weightGap' | 'weightStage' | 'weightDistance' | 'radiusKm'>;

interface Timing {
  // Whole days from now; null when the start does not parse.
  days: number | null;
  points: number;
  label: string;
}

export function timing(start: string | null | undefined): Timing {
  const at = eventTime(start);
  if (!at) return { days: null, points: 0, label: 'Date unknown' };
  const days = Math.round((at.getTime() - Date.now()) / DAY_MS);
  if (days < 0) return { days, points: 0, label: 'Already happened' };
  if (days <= 6) return { days, points: 6, label: 'This week' };
  if (days <= 13) return { days, points: 14, label: 'Next week' };
  if (days <= 70) return { days, points: 25, label: `In ${Math.round(days / 7)} weeks` };
  if (days <= 180) return { days, points: 15, label: `In ${Math.round(days / 30)} months` };
  return { days, points: 8, label: '6+ months out' };
}

// The label of an audit check, or its id when it is not one of ours.
export function checkLabel(check: string): string {
  return AUDIT_CHECKS.find((c) => c.id === check)?.label ?? check;
}

type ShownFinding = Finding & { severity: Exclude<Severity, 'none'> };

// An audit's findings above none, highest severity first; the sort keeps their own order within
// a severity. Anything that isn't a finding of a known severity (an older or odd audit) is left out.
export function findingsAboveNone(audit: Pick<Audit, 'findings'> | null | undefined): ShownFinding[] {
  const findings: unknown[] = Array.isArray(audit?.findings) ? audit.findings : [];
  return findings
    .filter((f): f is ShownFinding => {
      const severity = (f as Finding | null)?.severity;
      return !!f && severity !== 'none' && typeof severity === 'string' && Object.hasOwn(SEVERITY_POINTS, severity);
    })
    .sort((a, b) => SEVERITY_POINTS[b.severity] - SEVERITY_POINTS[a.severity]);
}

function shortLabel(check: string): string {
  return AUDIT_CHECKS.find((c) => c.id === check)?.short ?? check;
}

// A stage outside the four (an AI's answer, say) counts as established.
function stageRow(stage: string): { points: number; label: string } {
  return STAGE_POINTS[stage as Stage] ?? STAGE_POINTS.established;
}

type Scored = Pick<Lead, 'audit' | 'tags' | 'stage' | 'event' | 'reviewCount' | 'website' | 'industry' | 'distanceKm'>;

export function scoreLead(lead: Scored, settings: ScoreSettings): { score: number; tags: LeadTag[] } {
  const gapTags: LeadTag[] = [];
  let gap = 0;
  const findings = lead.audit?.findings ?? [];
  for (const f of findings) {
    const points = SEVERITY_POINTS[f.severity];
    if (!points) continue;
    gap += points;
    gapTags.push({ group: 'gap', value: shortLabel(f.check), severity: f.severity as Exclude<Severity, 'none'> });
  }
  gap = Math.min(gap, GAP_CAP);

  const fewReviews = lead.reviewCount !== null && lead.reviewCount !== undefined && lead.reviewCount < 10;
  let stagePoints: number;
  let stageTag: string;
  if (lead.event) {
    const t = timing(lead.event.start);
    stagePoints = t.points;
    stageTag = t.label;
    const noGap = !findings.some((f) => SEVERITY_POINTS[f.severity]);
    if (lead.audit && noGap) gap = Math.max(gap, EVENT_GAP_FLOOR);
  } else {
    const row = stageRow(lead.stage ?? (fewReviews ? 'new' : 'established'));
    stagePoints = row.points;
    stageTag = row.label;
  }

  const tags: LeadTag[] = [...gapTags, { group: 'stage', value: stageTag }];

  let distancePoints = 0;
  if (lead.distanceKm !== null && lead.distanceKm !== undefined) {
    const radius = settings.radiusKm;
    const [points, value] = lead.distanceKm <= radius ? [15, 'Local'] : lead.distanceKm <= radius * 3 ? [7, 'Regional'] : [0, 'Remote'];
    distancePoints = points as number;
    tags.push({ group: 'distance', value: value as string });
  }

  const triggers = (lead.tags ?? []).filter((t) => t.trigger);
  tags.push(...triggers);
  const bonus = triggers.length ? Math.min(10 + 4 * (triggers.length - 1), 18) : 0;

  if (fewReviews && !lead.event) tags.push({ group: 'signal', value: 'Few reviews' });
  if (!lead.website && !lead.event) tags.push({ group: 'signal', value: 'No website' });
  if (lead.industry) tags.push({ group: 'industry', value: lead.industry });

  const { weightGap, weightStage, weightDistance } = settings;
  const divisor = GAP_CAP * weightGap + 25 * weightStage + 15 * weightDistance;
  if (!(divisor > 0)) return { score: 0, tags };
  const raw = (gap * weightGap + (stagePoints + bonus) * weightStage + distancePoints * weightDistance) / divisor;
  return { score: Math.min(100, Math.max(0, Math.round(raw * 100))), tags };
}

// The best score the lead could reach once audited: the whole gap, and for a business the
// earliest stage (an event keeps its timing).
export function scoreCeiling(lead: Scored, settings: ScoreSettings): number {
  const worst = Array.from({ length: 5 }, () => ({
    check: 'first',
    severity: 'high' as const,
    observation: '',
    evidence: '',
    confidence: 1,
    pitchable: false,
  }));
  const audit = { ...(lead.audit ?? {}), findings: worst } as Audit;
  return scoreLead({ ...lead, audit, stage: lead.event ? lead.stage : 'pre-launch' }, settings).score;
}

// What the stored tags become after a re-score: the new tags, then the user's own, then any
// trigger the new tags lost.
export function withKeptTags(fresh: LeadTag[], old: LeadTag[]): LeadTag[] {
  const values = new Set(fresh.map((t) => t.value));
  return [...fresh, ...old.filter((t) => t.group === 'custom' || (t.trigger && !values.has(t.value)))];
}

// ---- tuning the weights from what got replies ----

// The parts of a lead's outcome record that tuning reads.
export interface TuningOutcome {
  sent: boolean;
  replied: boolean;
  highGap: boolean;
  stage: string;
  signals: string[];
  distMi: number | null;
}

type WeightKey = 'weightGap' | 'weightStage' | 'weightDistance';

interface WeightSuggestion {
  label: string;
  key: WeightKey;
  current: number;
  suggested: number;
  reason: string;
}

interface WeightAdvice {
  ready: boolean;
  // What is still missing before there is enough to learn from; '' when ready.
  need: string;
  suggestions: WeightSuggestion[];
}

const NO_SIGNAL = 'No signal (map search)';

const FACTORS: { label: string; key: WeightKey; phrase: string; has: (o: TuningOutcome) => boolean }[] = [
  { label: 'Gap size', key: 'weightGap', phrase: 'Leads with a priority-level gap', has: (o) => o.highGap },
  {
    label: 'Stage and signals',
    key: 'weightStage',
    phrase: 'New or pre-launch, or found by a signal',
    has: (o) => o.stage === 'new' || o.stage === 'pre-launch' || o.signals.some((s) => s !== NO_SIGNAL),
  },
  {
    label: 'Distance',
    key: 'weightDistance',
    phrase: 'Within 15 miles of home',
    has: (o) => o.distMi !== null && o.distMi < 15,
  },
];

const MIN_PITCHED = 20;
const MIN_REPLIED = 5;

function replyFigures(group: TuningOutcome[]): string {
  const replied = group.filter((o) => o.replied).length;
  const percent = group.length ? Math.round((replied / group.length) * 100) : 0;
  return `${replied} of ${group.length} (${percent}%)`;
}

// Smoothed, so an empty or tiny group does not swing the weight to an extreme.
function replyRate(group: TuningOutcome[]): number {
  return (group.filter((o) => o.replied).length + 1) / (group.length + 2);
}

export function suggestWeights(outcomes: TuningOutcome[], settings: Pick<Settings, WeightKey>): WeightAdvice {
  const pitched = outcomes.filter((o) => o.sent);
  const replied = pitched.filter((o) => o.replied).length;
  if (pitched.length < MIN_PITCHED || replied < MIN_REPLIED) {
    const need = [
      pitched.length < MIN_PITCHED ? `${MIN_PITCHED - pitched.length} more pitches` : '',
      replied < MIN_REPLIED ? `${MIN_REPLIED - replied} more replies` : '',
    ].filter(Boolean);
    return { ready: false, need: need.join(' and '), suggestions: [] };
  }
  const suggestions = FACTORS.map(({ label, key, phrase, has }) => {
    const group = pitched.filter(has);
    const rest = pitched.filter((o) => !has(o));
    const lift = replyRate(group) / replyRate(rest);
    const current = settings[key];
    const suggested = Math.min(3, Math.max(0.25, Math.round(current * Math.sqrt(lift) * 4) / 4));
    const reason = `${phrase}: ${replyFigures(group)} replied vs ${replyFigures(rest)} for the rest.`;
    return { label, key, current, suggested, reason };
  });
  return { ready: true, need: '', suggestions };
}

export function weightsSavedText(changed: number): string {
  return `New weights saved. ${changed} lead scores changed.`;
}

// Saves the weights and re-scores every audited lead; answers how many scores changed. A failing
// write stops the run: the leads done so far keep their new scores and the tuning time stays.
export async function applyScoringWeights(weights: Pick<Settings, WeightKey>): Promise<number> {
  const settings = await saveSettings(weights);
  let changed = 0;
  for (const lead of await listLeads()) {
    if (!lead.audit) continue;
    const { score, tags } = scoreLead(lead, settings);
    if (score !== lead.score) changed++;
    await updateLead(lead.id, { score, tags: withKeptTags(tags, lead.tags) });
  }
  await saveSettings({ weightsTunedAt: now() });
  return changed;
}

