import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { useTimeZone } from '../../../tests/js/timeZone';
import { DEFAULTS } from '../../core/settings/defaults';
import { errorText } from '../../core/lib/errors';
import { type TuningOutcome, scoreCeiling, scoreLead, suggestWeights, timing } from './scoring';
import type { Finding, Lead, LeadTag } from '../shared/types';

// West of UTC, so a day read at local noon is not the UTC day.
useTimeZone('America/Los_Angeles');
afterEach(() => {
  vi.useRealTimers();
});

// 1 June 2026, 09:00 in Los Angeles.
const NOW = new Date('2026-06-01T16:00:00Z');
const fixClock = () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
};

// The local day `days` after 1 June 2026.
function dayAfter(days: number): string {
  const d = new Date(2026, 5, 1 + days, 12);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

const finding = (check: string, severity: Finding['severity']): Finding => ({
  check,
  severity,
  observation: '',
  evidence: '',
  confidence: 0.9,
  pitchable: true,
});

const audit = (findings: Finding[]) => ({
  stage: 'new',
  findings,
  quickWin: '',
  summary: '',
  shootIdea: '',
  shotIdeas: [],
  ownerName: null,
  auditedAt: '2026-05-01T00:00:00.000Z',
});

type Scored = Parameters<typeof scoreLead>[0];
const business = (over: Partial<Scored> = {}): Scored => ({
  audit: null,
  tags: [],
  stage: null,
  event: null,
  reviewCount: null,
  website: 'https://rosiebakes.com',
  industry: '',
  distanceKm: null,
  ...over,
});
const event = (start: string, over: Partial<Scored> = {}): Scored =>
  business({
    website: '',
    event: { start, end: null, type: 'festival', venue: '', organizer: '', url: '', source: '', pastPhotosUrl: null, recurring: false },
    ...over,
  });
const trigger = (value: string): LeadTag => ({ group: 'signal', value, trigger: true });
const weights = { weightGap: 1, weightStage: 1, weightDistance: 1, radiusKm: 40 };

describe('timing', () => {
  it.each([
    { days: -1, points: 0, label: 'Already happened' },
    { days: 0, points: 6, label: 'This week' },
    { days: 6, points: 6, label: 'This week' },
    { days: 7, points: 14, label: 'Next week' },
    { days: 13, points: 14, label: 'Next week' },
    { days: 14, points: 25, label: 'In 2 weeks' },
    { days: 70, points: 25, label: 'In 10 weeks' },
    { days: 71, points: 15, label: 'In 2 months' },
    { days: 180, points: 15, label: 'In 6 months' },
    { days: 181, points: 8, label: '6+ months out' },
  ])('a day $days days out: $points points, "$label"', ({ days, points, label }) => {
    fixClock();
    expect(timing(dayAfter(days))).toEqual({ days, points, label });
  });

  it.each([
    { name: 'an impossible day', start: '2026-02-30' },
    { name: 'words', start: 'next Saturday' },
    { name: 'nothing', start: '' },
  ])('$name does not parse: "Date unknown"', ({ start }) => {
    expect(timing(start)).toEqual({ days: null, points: 0, label: 'Date unknown' });
  });

  it('reads a date and time as local time', () => {
    fixClock();
    // 3 days and 11 hours ahead rounds to 3.
    expect(timing('2026-06-04T20:00').days).toBe(3);
  });
});

describe('scoreLead', () => {
  it.each([
    {
      name: 'an audited event without a gap scores its gap as 24',
      lead: event(dayAfter(20), { audit: audit([finding('hero', 'none')]) }),
      score: 49,
      tags: ['stage:In 3 weeks'],
    },
    {
      name: 'an event not yet audited has no gap',
      lead: event(dayAfter(20)),
      score: 25,
      tags: ['stage:In 3 weeks'],
    },
    {
      name: 'gap points by severity, capped at 60, tagged in finding order',
      lead: business({
        audit: audit([
          finding('hero', 'high'),
          finding('stock', 'high'),
          finding('quality', 'high'),
          finding('people', 'high'),
          finding('coverage', 'high'),
          finding('mystery', 'medium'),
          finding('social', 'none'),
        ]),
        stage: 'established',
      }),
      score: 60,
      tags: ['gap:Hero:high', 'gap:Stock:high', 'gap:Quality:high', 'gap:People:high', 'gap:Coverage:high', 'gap:mystery:medium', 'stage:Established'],
    },
    {
      name: 'one trigger gives a bonus of 10',
      lead: business({ stage: 'established', tags: [trigger('Opening')] }),
      score: 10,
      tags: ['stage:Established', 'signal:Opening'],
    },
    {
      name: 'three triggers give 18',
      lead: business({ stage: 'established', tags: [trigger('Opening'), trigger('Launch'), trigger('New listing')] }),
      score: 18,
      tags: ['stage:Established', 'signal:Opening', 'signal:Launch', 'signal:New listing'],
    },
    {
      name: 'within the radius is local',
      lead: business({ stage: 'established', distanceKm: 40 }),
      score: 15,
      tags: ['stage:Established', 'distance:Local'],
    },
    {
      name: '100 km with a 40 km radius is regional',
      lead: business({ stage: 'established', distanceKm: 100 }),
      score: 7,
      tags: ['stage:Established', 'distance:Regional'],
    },
    {
      name: '130 km is remote',
      lead: business({ stage: 'established', distanceKm: 130 }),
      score: 0,
      tags: ['stage:Established', 'distance:Remote'],
    },
    {
      name: 'few reviews make a business without a stage new',
      lead: business({ reviewCount: 4 }),
      score: 20,
      tags: ['stage:New', 'signal:Few reviews'],
    },
    {
      name: 'a stage outside the four scores as established',
      lead: business({ stage: 'growing' as Lead['stage'] }),
      score: 0,
      tags: ['stage:Established'],
    },
    {
      name: 'every tag in its order; custom and plain source tags are dropped',
      lead: business({
        audit: audit([finding('listing', 'low')]),
        stage: 'pre-launch',
        distanceKm: 3,
        reviewCount: 2,
        website: '',
        industry: 'Restaurants',
        tags: [{ group: 'custom', value: 'VIP' }, trigger('Opening'), { group: 'signal', value: 'festival' }],
      }),
      score: 53,
      tags: ['gap:Listing:low', 'stage:Pre-launch', 'distance:Local', 'signal:Opening', 'signal:Few reviews', 'signal:No website', 'industry:Restaurants'],
    },
  ])('$name', ({ lead, score, tags }) => {
    fixClock();
    const out = scoreLead(lead, weights);
    expect(out.score).toBe(score);
    expect(out.tags.map((t) => [t.group, t.value, t.severity].filter(Boolean).join(':'))).toEqual(tags);
  });

  it('is 0 with every weight at 0, and held at 100 at most', () => {
    const lead = business({ stage: 'pre-launch', tags: [trigger('a'), trigger('b'), trigger('c')] });
    expect(scoreLead(lead, { ...weights, weightGap: 0, weightStage: 0, weightDistance: 0 }).score).toBe(0);
    expect(scoreLead(lead, { ...weights, weightGap: 0, weightDistance: 0 }).score).toBe(100);
  });

  it('gives a ceiling of 85 to a plain business, and keeps an event its timing', () => {
    fixClock();
    expect(scoreCeiling(business({ stage: 'established' }), weights)).toBe(85);
    expect(scoreCeiling(event(dayAfter(3)), weights)).toBe(66);
  });
});

describe('suggestWeights', () => {
  const outcome = (over: Partial<TuningOutcome> = {}): TuningOutcome => ({
    sent: true,
    replied: false,
    highGap: false,
    stage: 'established',
    signals: ['No signal (map search)'],
    distMi: null,
    ...over,
  });
  const current = { weightGap: 1, weightStage: 1, weightDistance: 0 };

  it.each([
    { name: '19 pitched, 10 replied', pitched: 19, replied: 10, need: '1 more pitches' },
    { name: '25 pitched, 2 replied', pitched: 25, replied: 2, need: '3 more replies' },
    { name: '5 pitched, none replied', pitched: 5, replied: 0, need: '15 more pitches and 5 more replies' },
  ])('is not ready with $name', ({ pitched, replied, need }) => {
    const outcomes = [
      ...Array.from({ length: pitched }, (_, i) => outcome({ replied: i < replied })),
      outcome({ sent: false, replied: true }),
    ];
    expect(suggestWeights(outcomes, current)).toEqual({ ready: false, need, suggestions: [] });
  });

  it('suggests each weight from the reply rates with and without its factor', () => {
    const outcomes = [
      // 10 with a priority gap, 6 of them replied; 10 without, 1 replied.
      ...Array.from({ length: 10 }, (_, i) => outcome({ highGap: true, replied: i < 6, signals: ['Opening'] })),
      ...Array.from({ length: 10 }, (_, i) => outcome({ replied: i < 1, distMi: 3 })),
    ];
    const advice = suggestWeights(outcomes, current);
    expect(advice.ready).toBe(true);
    expect(advice.suggestions).toEqual([
      {
        label: 'Gap size',
        key: 'weightGap',
        current: 1,
        // lift = (7/12) / (2/12) = 3.5; √3.5 × 4 = 7.48 → 7 / 4
        suggested: 1.75,
        reason: 'Leads with a priority-level gap: 6 of 10 (60%) replied vs 1 of 10 (10%) for the rest.',
      },
      {
        label: 'Stage and signals',
        key: 'weightStage',
        current: 1,
        suggested: 1.75,
        reason: 'New or pre-launch, or found by a signal: 6 of 10 (60%) replied vs 1 of 10 (10%) for the rest.',
      },
      {
        label: 'Distance',
        key: 'weightDistance',
        current: 0,
        // Never below 0.25, even from 0.
        suggested: 0.25,
        reason: 'Within 15 miles of home: 1 of 10 (10%) replied vs 6 of 10 (60%) for the rest.',
      },
    ]);
  });

  it('holds a suggestion at 3 at most, and shows 0% for an empty group', () => {
    const outcomes = Array.from({ length: 20 }, (_, i) => outcome({ highGap: true, replied: i < 18 }));
    const [gap] = suggestWeights(outcomes, { weightGap: 2.5, weightStage: 1, weightDistance: 1 }).suggestions;
    expect(gap?.suggested).toBe(3);
    expect(gap?.reason).toBe('Leads with a priority-level gap: 18 of 20 (90%) replied vs 0 of 0 (0%) for the rest.');
  });
});

describe('applyScoringWeights', () => {
  const ctx = usePage();

  async function auditedLead(name: string, score: number, tags: LeadTag[]) {
    const store = await import('./store');
    const { lead } = await store.upsertFromPlace(
      { id: `p-${name}`, displayName: { text: name }, websiteUri: `https://${name.toLowerCase()}.com` },
      { stage: 'established' },
    );
    if (!lead) throw new Error('not added');
    await store.updateLead(lead.id, { score, tags, audit: audit([finding('hero', 'high')]) });
    return lead.id;
  }

  it('re-scores audited leads, keeps custom and trigger tags, and notes the time', async () => {
    fixClock();
    const { applyScoringWeights } = await import('./scoring');
    const { getLead, upsertFromPlace } = await import('./store');
    const custom: LeadTag = { group: 'custom', value: 'VIP' };
    const a = await auditedLead('First', 12, [custom, trigger('Opening'), { group: 'industry', value: 'Old' }]);
    const b = await auditedLead('Second', 90, []);
    await upsertFromPlace({ id: 'p-unaudited', displayName: { text: 'Unaudited' } }, {});

    expect(await applyScoringWeights({ weightGap: 2, weightStage: 1, weightDistance: 1 })).toBe(2);
    const first = await getLead(a);
    // (12 × 2 + 10) ÷ (120 + 25 + 15) = 0.2125
    expect(first?.score).toBe(21);
    expect(first?.tags).toEqual([{ group: 'gap', value: 'Hero', severity: 'high' }, { group: 'stage', value: 'Established' }, trigger('Opening'), custom]);
    expect((await getLead(b))?.score).toBe(15);
    const settings = await ctx.page.settings.loadSettings();
    expect(settings.weightGap).toBe(2);
    expect(settings.weightsTunedAt).toBe(NOW.toISOString());
  });

  it('stops at a failing write: the leads done keep their scores and the tuning time stays', async () => {
    const { applyScoringWeights } = await import('./scoring');
    const { getLead } = await import('./store');
    const ids = [await auditedLead('One', 3, []), await auditedLead('Two', 2, []), await auditedLead('Three', 1, [])];
    const db = await ctx.page.db.db();
    await db.execute(
      "CREATE TRIGGER third_fails BEFORE UPDATE OF score ON leads WHEN OLD.name = 'Three' BEGIN SELECT RAISE(ABORT, 'disk full'); END",
    );

    const failure = await applyScoringWeights({ weightGap: 1, weightStage: 1, weightDistance: 1 }).catch(errorText);
    expect(failure).toContain('disk full');
    const scores = await Promise.all(ids.map(async (id) => (await getLead(id))?.score));
    expect(scores).toEqual([12, 12, 1]);
    expect((await ctx.page.settings.loadSettings()).weightsTunedAt).toBe(DEFAULTS.weightsTunedAt);
  });
});
