// Outcome records, the analytics' figures and the purge, on real SQLite with a fixed clock.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import type { Db } from '../../core/data/db';
import type { LeadOutcome } from './analytics';
import type { LeadTag } from '../shared/types';

// The hosting's stand-in: the folders asked to be taken down, or the error it fails with.
let removed: string[][] = [];
let hostingDown = false;
const ctx = usePage({
  commands: {
    sftp_delete: (args) => {
      if (hostingDown) throw 'Could not connect to host.example: Connection refused';
      const folders = (args as { folders: string[] }).folders;
      removed.push(folders);
      return folders.length;
    },
  },
});
const SLUG = 'pagedsugabcdefghijkm';
let analytics: typeof import('./analytics');
let handle: Db;

const NOW = '2026-06-01T12:00:00.000Z';
const daysAgo = (d: number) => new Date(Date.parse(NOW) - d * 86_400_000).toISOString();
const RECENT = daysAgo(10);

beforeEach(async () => {
  removed = [];
  hostingDown = false;
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  analytics = await import('./analytics');
  handle = await ctx.page.db.db();
});

afterEach(() => {
  vi.useRealTimers();
});

// ---- fixtures ----

const insert = (table: string, row: Row) => insertRow(handle, table, row);

async function lead(id: string, fields: Row = {}): Promise<string> {
  await insert('leads', { id, name: id, created_at: RECENT, updated_at: RECENT, ...fields });
  return id;
}

let n = 0;
async function reply(leadId: string, kind: string, at = RECENT): Promise<void> {
  n++;
  await insert('replies', { id: `r${n}`, lead_id: leadId, message_id: `m${n}`, kind, received_at: at, created_at: at });
}

async function send(leadId: string, at: string): Promise<void> {
  n++;
  await insert('sends', { id: `s${n}`, lead_id: leadId, to_email: 'a@b.c', subject: 's', sent_at: at });
}

const tags = (...t: LeadTag[]) => JSON.stringify(t);
const trigger = (value: string): LeadTag => ({ group: 'signal', value, trigger: true });

async function onlyOutcome(): Promise<LeadOutcome> {
  const all = await analytics.leadOutcomes();
  expect(all).toHaveLength(1);
  return all[0]!;
}

// ---- the outcome record ----

describe('outcome record', () => {
  it.each([
    { name: 'state from a ZIP', fields: { address: '12 Main St, Austin, TX 78701, USA' }, want: { state: 'TX' } },
    { name: 'state from ZIP+4', fields: { address: '12 Main St, Reno, NV 89501-1234' }, want: { state: 'NV' } },
    { name: 'state before ", USA" at the end', fields: { address: 'Boise, ID, USA' }, want: { state: 'ID' } },
    { name: 'state before ", US" at the end', fields: { address: 'Boise, ID, US' }, want: { state: 'ID' } },
    { name: 'no state in a foreign address', fields: { address: '10 Rue X, 75001 Paris, France' }, want: { state: '' } },
    { name: 'three capitals are no state', fields: { address: 'NYC 10001' }, want: { state: '' } },
    { name: 'missing industry and stage', fields: {}, want: { industry: 'Unknown', stage: 'unknown', score: null, audited: false } },
    { name: 'distance in miles', fields: { distance_km: 10 }, want: { distMi: 6.21371 } },
    { name: 'unknown distance', fields: {}, want: { distMi: null } },
    { name: 'score only when audited', fields: { score: 55, audit: '{}' }, want: { score: 55, audited: true } },
    {
      name: 'signals without after-pitch triggers, without repeats',
      fields: {
        tags: tags(
          trigger('New owner'),
          trigger('New owner'),
          trigger('Viewed Snapshot'),
          trigger('Sent shoot brief'),
          trigger('Joined newsletter'),
          { group: 'signal', value: 'Few reviews' },
        ),
      },
      want: { signals: ['New owner'] },
    },
    {
      name: 'only after-pitch triggers: map search',
      fields: { tags: tags(trigger('Viewed Snapshot')) },
      want: { signals: ['No signal (map search)'] },
    },
    {
      name: 'gaps and the high gap',
      fields: {
        tags: tags(
          { group: 'gap', value: 'Hero', severity: 'high' },
          { group: 'gap', value: 'Hero', severity: 'high' },
          { group: 'gap', value: 'Stock', severity: 'low' },
        ),
      },
      want: { gaps: ['Hero', 'Stock'], highGap: true },
    },
    { name: 'damaged tags count as none', fields: { tags: '[{"group"' }, want: { signals: ['No signal (map search)'], gaps: [] } },
    {
      name: 'only objects in a list of tags count',
      fields: { tags: '[null, "Hiring", ["gap"], 3, {"value": "Grand opening", "trigger": 1}, {"group": "gap", "value": "Hero"}]' },
      want: { signals: ['Grand opening'], gaps: ['Hero'], highGap: false },
    },
    { name: 'a tag object alone is no list', fields: { tags: '{"group": "gap", "value": "Hero"}' }, want: { gaps: [] } },
    { name: 'sent from its sent time', fields: { sent_at: RECENT }, want: { sent: true, sentAt: RECENT } },
    { name: 'status replied', fields: { status: 'replied' }, want: { replied: true, positive: false, call: false } },
    { name: 'status brandy', fields: { status: 'brandy' }, want: { replied: true, positive: true, call: false } },
    { name: 'status call', fields: { status: 'call' }, want: { replied: true, positive: true, call: true, client: false } },
    { name: 'status client', fields: { status: 'client' }, want: { call: true, client: true } },
  ])('$name', async ({ fields, want }) => {
    await lead('a', fields);
    expect(await onlyOutcome()).toMatchObject(want);
  });

  it.each([
    { name: 'out of office only: neither replied nor bounced', kinds: ['out_of_office'], want: { replied: false, bounced: false, positive: false } },
    { name: 'bounce', kinds: ['bounce'], want: { replied: false, bounced: true } },
    { name: 'unsubscribe', kinds: ['unsubscribe'], want: { replied: true, unsubscribed: true, positive: false } },
    { name: 'interested', kinds: ['interested'], want: { replied: true, positive: true } },
    { name: 'question', kinds: ['question', 'out_of_office'], want: { replied: true, positive: true } },
    { name: 'not interested', kinds: ['not_interested'], want: { replied: true, positive: false } },
  ])('reply kinds: $name', async ({ kinds, want }) => {
    await lead('a');
    for (const k of kinds) await reply('a', k);
    expect(await onlyOutcome()).toMatchObject(want);
  });

  it('brief answers make it positive and answered; opens of its snapshot make it viewed', async () => {
    await lead('a', { snapshot_slug: 'sa' });
    await lead('b', { snapshot_slug: 'sb' });
    await lead('c');
    await insert('snapshot_views', { slug: 'sa', opens: 2 });
    await insert('snapshot_views', { slug: 'sb', opens: 0 });
    // A view row under the empty slug must not mark leads without a page.
    await insert('snapshot_views', { slug: '', opens: 5 });
    await insert('brandy_answers', { id: 'x', lead_id: 'b', submitted_at: RECENT, data: '{}' });
    const [a, b, c] = await analytics.leadOutcomes();
    expect([a!.viewed, b!.viewed, c!.viewed]).toEqual([true, false, false]);
    expect([a!.positive, b!.positive, b!.answered, c!.answered]).toEqual([false, true, true, false]);
  });

  it('leadHistory filters live and archived records by creation time', async () => {
    await lead('new', { created_at: daysAgo(5) });
    await lead('old', { created_at: daysAgo(50) });
    await insert('lead_history', { created_at: daysAgo(20), data: JSON.stringify({ createdAt: daysAgo(20), industry: 'Bakery' }) });
    await insert('lead_history', { created_at: daysAgo(200), data: JSON.stringify({ createdAt: daysAgo(200) }) });
    expect((await analytics.leadHistory(30)).map((o) => o.createdAt)).toEqual([daysAgo(5), daysAgo(20)]);
    expect(await analytics.leadHistory(90)).toHaveLength(3);
    expect(await analytics.leadHistory(0)).toHaveLength(4);
  });

  it('skips a damaged archive row and keeps the others', async () => {
    await insert('lead_history', { created_at: daysAgo(20), data: '{"createdAt": "x"' });
    await insert('lead_history', { created_at: daysAgo(20), data: JSON.stringify({ createdAt: daysAgo(20) }) });
    expect(await analytics.leadHistory(0)).toEqual([{ createdAt: daysAgo(20) }]);
  });
});

// ---- figures from records ----

function record(fields: Partial<LeadOutcome> = {}): LeadOutcome {
  return {
    createdAt: RECENT, sentAt: null, industry: 'Unknown', stage: 'unknown', state: '', distMi: null,
    signals: ['No signal (map search)'], gaps: [], highGap: false, score: null, audited: false, sent: false,
    viewed: false, replied: false, positive: false, answered: false, call: false, client: false,
    bounced: false, unsubscribed: false, ...fields,
  };
}

const times = (k: number, fields: Partial<LeadOutcome>) => Array.from({ length: k }, () => record(fields));

describe('funnel and breakdowns', () => {
  it('counts each step with its share of the step before', () => {
    const records = [
      ...times(6, {}),
      ...times(2, { audited: true }),
      record({ audited: true, sent: true, viewed: true }),
      record({ audited: true, sent: true, viewed: true, replied: true, positive: true, answered: true, call: true, client: true }),
    ];
    expect(analytics.funnel(records).map((s) => [s.label, s.count, s.share])).toEqual([
      ['Found', 10, null],
      ['Audited', 4, 40],
      ['Pitched', 2, 50],
      ['Opened Snapshot', 2, 100],
      ['Replied', 1, 50],
      ['Interested', 1, 100],
      ['Sent shoot brief', 1, 100],
      ['Call booked', 1, 100],
      ['Became a client', 1, 100],
    ]);
    expect(analytics.funnel([]).map((s) => s.share)).toEqual([null, 0, 0, 0, 0, 0, 0, 0, 0]);
  });

  it('counts a record in every value it has, rates among the pitched, sorted by pitched then found', () => {
    const records = [
      record({ signals: ['New owner', 'Hiring'], sent: true, replied: true, viewed: true }),
      record({ signals: ['Hiring'], sent: true }),
      record({ signals: ['Hiring'], replied: true }), // not pitched: found only
      record({ signals: ['Rebrand'] }),
      record({ signals: ['Rebrand'] }),
    ];
    expect(analytics.breakdown(records, 'signal')).toEqual([
      { value: 'Hiring', found: 3, pitched: 2, opened: 1, replied: 1, interested: 0, calls: 0 },
      { value: 'New owner', found: 1, pitched: 1, opened: 1, replied: 1, interested: 0, calls: 0 },
      { value: 'Rebrand', found: 2, pitched: 0, opened: 0, replied: 0, interested: 0, calls: 0 },
    ]);
  });

  it.each([
    { key: 'gap', fields: {}, value: 'No gaps found' },
    { key: 'score', fields: { score: 70 }, value: '70 and up' },
    { key: 'score', fields: { score: 69 }, value: '45 to 69' },
    { key: 'score', fields: { score: 0 }, value: 'Under 45' },
    { key: 'score', fields: { score: null }, value: 'Not audited' },
    { key: 'stage', fields: { stage: 'pre-launch' }, value: 'Pre-launch' },
    { key: 'stage', fields: { stage: 'growing' }, value: 'Unknown' },
    { key: 'state', fields: { state: '' }, value: 'Unknown' },
    { key: 'distance', fields: { distMi: 4.99 }, value: 'Under 5 mi' },
    { key: 'distance', fields: { distMi: 5 }, value: '5 to 15 mi' },
    { key: 'distance', fields: { distMi: 15 }, value: '15 to 30 mi' },
    { key: 'distance', fields: { distMi: 30 }, value: '30 mi or more' },
    { key: 'distance', fields: { distMi: null }, value: 'Unknown' },
  ] as const)('$key band of $fields → $value', ({ key, fields, value }) => {
    expect(analytics.breakdown([record(fields)], key)[0]!.value).toBe(value);
  });

  it('marks a value with 1 to 4 pitches, not one with none or five', () => {
    const row = (pitched: number) => ({ value: 'x', found: 9, pitched, opened: 0, replied: 0, interested: 0, calls: 0 });
    expect([0, 1, 4, 5].map((p) => analytics.fewPitchesMark(row(p)))).toEqual(['', ' · few pitches', ' · few pitches', '']);
  });
});

describe('best insight', () => {
  // Hiring: 3 of 5 replied; the rest: 1 of `others` replied.
  const fixture = (others: number) => [
    ...times(3, { sent: true, replied: true, signals: ['Hiring'] }),
    ...times(2, { sent: true, signals: ['Hiring'] }),
    record({ sent: true, replied: true }),
    ...times(others - 1, { sent: true }),
  ];

  it('needs 10 pitched records', () => {
    expect(analytics.bestInsight(fixture(4))).toBeNull();
  });

  it('shows the largest lift above 1.3 at 10 pitched', () => {
    // Average 4 of 10; Hiring 3 of 5 = 1.5×. "No signal (map search)" 1 of 5 is below average.
    expect(analytics.bestInsight(fixture(5))).toBe('Signal "Hiring" replies at 1.5× your average (3 of 5 pitched).');
  });

  it('ignores values where every pitch replied, or with fewer than 2 replies', () => {
    const records = [...times(5, { sent: true, replied: true, industry: 'Bakery' }), ...times(5, { sent: true })];
    expect(analytics.bestInsight(records)).toBeNull();
  });

  it('shows nothing without any reply or with a lift of 1.3 or less', () => {
    expect(analytics.bestInsight(times(12, { sent: true }))).toBeNull();
    // Hiring 2 of 5 against 5 of 12 overall: lift 0.96.
    const flat = [...times(2, { sent: true, replied: true, signals: ['Hiring'] }), ...times(3, { sent: true, signals: ['Hiring'] }), ...times(3, { sent: true, replied: true }), ...times(4, { sent: true })];
    expect(analytics.bestInsight(flat)).toBeNull();
  });
});

describe('money and headline', () => {
  it.each([
    [0, '$0.00'],
    [0.004, '$0.00'],
    [3.456, '$3.46'],
    [9.99, '$9.99'],
    [10, '$10'],
    [12.6, '$13'],
    [1234.4, '$1,234'],
  ])('%s → %s', (usd, text) => {
    expect(analytics.money(usd)).toBe(text);
  });

  it('spend per reply, none without replies', () => {
    const records = [...times(3, { sent: true, replied: true, positive: true }), ...times(1, { sent: true, call: true, replied: true }), ...times(4, {})];
    expect(analytics.headline(records, 8)).toEqual({ found: 8, pitched: 4, replied: 4, replyRate: 100, interested: 3, calls: 1, perReply: 2 });
    expect(analytics.headline([record()], 8).perReply).toBeNull();
  });

  it('counts the rate, the replied and the spend per reply over the pitched leads only', () => {
    // Clients added by hand were never pitched: they talk to him, but not in answer to a pitch.
    const records = [...times(2, { replied: true, client: true }), ...times(3, { sent: true }), record({ sent: true, replied: true })];
    expect(analytics.headline(records, 6)).toMatchObject({ pitched: 4, replied: 1, replyRate: 25, perReply: 6 });
    expect(analytics.headline(times(2, { replied: true, client: true }), 6)).toMatchObject({ replied: 0, replyRate: 0, perReply: null });
  });
});

// ---- period queries ----

describe('spend by kind', () => {
  it('sums the period by label, largest first', async () => {
    const use = (kind: string, cost: number, at = RECENT) => insert('usage', { id: `u${++n}`, at, kind, cost_usd: cost });
    await use('audit', 1);
    await use('signal', 0.5);
    await use('signal:permits', 2);
    await use('reply-draft', 0.25);
    await use('mystery', 0.1);
    await use('draft', 100, daysAgo(40));
    const spend = await analytics.spendByKind(30);
    expect(spend.total).toBeCloseTo(3.85);
    expect(spend.kinds).toEqual([
      { label: 'Web signals', usd: 2.5 },
      { label: 'Audits', usd: 1 },
      { label: 'Reply drafts', usd: 0.25 },
      { label: 'mystery', usd: 0.1 },
    ]);
    expect((await analytics.spendByKind(0)).kinds[0]).toEqual({ label: 'Pitch drafts', usd: 100 });
  });
});

describe('deliverability', () => {
  it.each([
    { sends: 100, bounces: 1, unsubscribes: 0, bounce: 'Healthy', unsub: 'Healthy', warn: false },
    { sends: 100, bounces: 2, unsubscribes: 1, bounce: 'Watch this', unsub: 'Watch this', warn: true },
    { sends: 100, bounces: 5, unsubscribes: 3, bounce: 'Serious', unsub: 'Serious', warn: true },
    { sends: 50, bounces: 2, unsubscribes: 1, bounce: 'Watch this', unsub: 'Watch this', warn: true },
    { sends: 0, bounces: 0, unsubscribes: 0, bounce: 'Healthy', unsub: 'Healthy', warn: false },
  ])('$bounces bounces and $unsubscribes unsubscribes in $sends sends', ({ sends, bounces, unsubscribes, bounce, unsub, warn }) => {
    const d = analytics.deliverabilityOf({ sends, bounces, unsubscribes });
    expect([d.bounceHealth, d.unsubscribeHealth]).toEqual([bounce, unsub]);
    expect(d.notes).toEqual(warn ? [analytics.BOUNCE_WARNING, analytics.SPAM_NOTE] : [analytics.SPAM_NOTE]);
  });

  it('counts sends and bounce and unsubscribe replies of the period', async () => {
    await lead('a');
    for (let i = 0; i < 4; i++) await send('a', RECENT);
    await send('a', daysAgo(40));
    await reply('a', 'bounce');
    await reply('a', 'bounce', daysAgo(40));
    await reply('a', 'unsubscribe');
    await reply('a', 'out_of_office');
    const d = await analytics.deliverability(30);
    expect(d).toMatchObject({ sends: 4, bounces: 1, unsubscribes: 1, bounceRate: 25, bounceHealth: 'Serious' });
  });
});

describe('replies by step', () => {
  it('credits the first real reply to the send it follows, for leads first sent in the period', async () => {
    const d = (x: number) => daysAgo(x);
    // a: replied to the first follow-up; an earlier out-of-office does not count.
    await send('a', d(20));
    await send('a', d(15));
    await send('a', d(10));
    await reply('a', 'out_of_office', d(19));
    await reply('a', 'interested', d(12));
    // b: replied to the pitch, exactly at the second send's time counts for the follow-up.
    await send('b', d(20));
    await send('b', d(18));
    await reply('b', 'question', d(18));
    // c: only a bounce, after its single send.
    await send('c', d(20));
    await reply('c', 'bounce', d(19));
    // e: replied before it was ever sent (a reply to something else): not at or after a send.
    await send('e', d(5));
    await reply('e', 'interested', d(6));
    // old: first sent before the period; its later follow-up does not bring it in.
    await send('old', d(40));
    await send('old', d(10));
    await reply('old', 'interested', d(9));
    expect(await analytics.repliesByStep(30)).toEqual([
      { label: 'Pitch', leads: 4, replied: 0 },
      { label: 'Follow-up 1', leads: 2, replied: 2 },
      { label: 'Follow-up 2', leads: 1, replied: 0 },
      { label: 'Whole thread', leads: 4, replied: 2 },
    ]);
    expect((await analytics.repliesByStep(0))[3]).toEqual({ label: 'Whole thread', leads: 5, replied: 3 });
  });
});

// ---- the purge ----

describe('purgeOldLeads', () => {
  const OLD = daysAgo(91);

  const draft = (id: string, status: string, at: string) =>
    insert('drafts', { id: `d-${id}-${++n}`, lead_id: id, subject: 's', body: 'b', original_subject: 's', original_body: 'b', status, created_at: at });

  async function withChildren(id: string, fields: Row = {}): Promise<void> {
    await lead(id, { created_at: OLD, sent_at: OLD, status: 'sent', ...fields });
    await draft(id, 'sent', OLD);
    await reply(id, 'not_interested', OLD);
    await insert('brandy_answers', { id: `b-${id}`, lead_id: id, submitted_at: OLD, data: '{}' });
    await insert('lead_contacts', { id: `c-${id}`, lead_id: id, created_at: OLD });
    await insert('lead_notes', { id: `n-${id}`, lead_id: id, at: OLD, body: 'x', created_at: OLD });
    await insert('batch_items', { id: `i-${id}`, batch_id: 'x', lead_id: id, facts: '{}', emails: '[]' });
    await send(id, OLD);
  }

  async function rowsOf(id: string): Promise<number[]> {
    const tables = ['leads', 'drafts', 'replies', 'brandy_answers', 'lead_contacts', 'lead_notes', 'batch_items'];
    const out: number[] = [];
    for (const t of tables) {
      const col = t === 'leads' ? 'id' : 'lead_id';
      out.push((await handle.select<{ n: number }>(`SELECT count(*) AS n FROM ${t} WHERE ${col} = $1`, [id]))[0]!.n);
    }
    return out;
  }

  const counted = async (days: number) => (await analytics.leadHistory(days)).length;

  const hosting = () =>
    ctx.page.settings.saveSettings({
      sftpHost: 'host.example',
      sftpUsername: 'arlo',
      sftpBasePath: 'public_html/review',
      snapshotBaseUrl: 'https://harborlight.photo/review',
    });

  async function fixture(): Promise<void> {
    await withChildren('gone', { industry: 'Bakery' });
    await withChildren('call', { status: 'call' });
    await withChildren('project');
    await insert('projects', { id: 'p', client_id: 'c', title: 't', slug: 'p', lead_id: 'project', created_at: OLD, updated_at: OLD });
    await withChildren('paged', { snapshot_slug: SLUG });
    await hosting();
    await lead('young', { created_at: daysAgo(89) });
    await send('young', daysAgo(89));
  }

  it('takes old unconverted leads with everything on them and their pages, archives them once, spares the rest', async () => {
    await fixture();
    // The side bar's counts hear of it.
    const page = new EventTarget();
    const events = vi.fn();
    page.addEventListener('app:counts-changed', events);
    vi.stubGlobal('window', page);
    try {
      expect(await analytics.purgeOldLeads()).toEqual({ leads: 2, pages: 1 });
    } finally {
      vi.unstubAllGlobals();
    }
    expect(events).toHaveBeenCalled();
    expect(removed).toEqual([[SLUG]]);
    for (const gone of ['gone', 'paged']) expect(await rowsOf(gone)).toEqual([0, 0, 0, 0, 0, 0, 0]);
    for (const kept of ['call', 'project']) expect(await rowsOf(kept)).toEqual([1, 1, 1, 1, 1, 1, 1]);
    // Sends older than 90 days go with their leads; those of the kept leads and the young lead stay.
    const sends = await handle.select<{ lead_id: string }>('SELECT lead_id FROM sends ORDER BY rowid');
    expect(sends.map((s) => s.lead_id)).toEqual(['call', 'project', 'young']);
    // Counted in "All time" exactly once: through the archive, no live twin.
    const archived = await handle.select<{ data: string; created_at: string }>('SELECT data, created_at FROM lead_history ORDER BY id');
    expect(archived).toHaveLength(2);
    expect(archived[0]!.created_at).toBe(OLD);
    expect(JSON.parse(archived[0]!.data)).toMatchObject({ industry: 'Bakery', sent: true, replied: true, positive: true });
    expect(await counted(0)).toBe(5);
    expect(await counted(90)).toBe(1);
    // Again: nothing left to take.
    expect(await analytics.purgeOldLeads()).toEqual({ leads: 0, pages: 0 });
    expect(await counted(0)).toBe(5);
  });

  it('deletes nothing and archives nothing when a step fails part-way', async () => {
    await fixture();
    await handle.execute(
      "CREATE TRIGGER no_notes BEFORE DELETE ON lead_notes BEGIN SELECT RAISE(ABORT, 'disk trouble'); END",
    );
    expect(await analytics.purgeOldLeads()).toEqual({ leads: 0, pages: 0 });
    expect(await rowsOf('gone')).toEqual([1, 1, 1, 1, 1, 1, 1]);
    expect(await handle.select('SELECT 1 FROM lead_history')).toEqual([]);
    expect(await handle.select('SELECT 1 FROM sends')).toHaveLength(5);
    // The connection is not left inside the failed transaction: a later write stands on its own.
    await handle.execute('DROP TRIGGER no_notes');
    expect(await analytics.purgeOldLeads()).toEqual({ leads: 2, pages: 1 });
  });

  it('purges nothing while the hosting that holds their pages cannot be reached', async () => {
    await fixture();
    hostingDown = true;
    expect(await analytics.purgeOldLeads()).toEqual({ leads: 0, pages: 0 });
    for (const kept of ['gone', 'paged']) expect(await rowsOf(kept)).toEqual([1, 1, 1, 1, 1, 1, 1]);
    expect(await handle.select('SELECT 1 FROM sends')).toHaveLength(5);
    expect(await handle.select('SELECT 1 FROM lead_history')).toEqual([]);
  });

  it('keeps a candidate that got a reply between the pick and the transaction', async () => {
    await withChildren('late');
    const original = handle.batch.bind(handle);
    const spy = vi.spyOn(handle, 'batch').mockImplementation(async (statements) => {
      await handle.execute("UPDATE leads SET status = 'replied' WHERE id = 'late'");
      return original(statements);
    });
    try {
      expect(await analytics.purgeOldLeads()).toEqual({ leads: 0, pages: 0 });
    } finally {
      spy.mockRestore();
    }
    expect(await rowsOf('late')).toEqual([1, 1, 1, 1, 1, 1, 1]);
    expect(await handle.select('SELECT 1 FROM lead_history')).toEqual([]);
  });

  const audited = (days: number) =>
    handle.execute("UPDATE leads SET audit = $1 WHERE id = 'quiet'", [JSON.stringify({ findings: [], auditedAt: daysAgo(days) })]);
  async function batched(status: string): Promise<void> {
    await insert('batch_jobs', { id: 'msgbatch_1', kind: 'audit', created_at: daysAgo(95), total: 1, status });
    await insert('batch_items', { id: 'item1', batch_id: 'msgbatch_1', lead_id: 'quiet', facts: '{}', emails: '[]' });
  }

  // A lead found 91 days ago and pitched with a page: it goes only when nothing happened to it
  // in the last 90 days.
  it.each([
    { name: 'sent 100 days ago', sent: 100, add: async () => {}, purged: true },
    { name: 'sent yesterday', sent: 1, add: async () => {}, purged: false },
    { name: 'a follow-up pending', sent: 100, add: () => draft('quiet', 'pending', daysAgo(95)), purged: false },
    { name: 'a reply last week', sent: 100, add: () => reply('quiet', 'out_of_office', daysAgo(7)), purged: false },
    {
      name: 'a Snapshot view last week',
      sent: 100,
      add: () => insert('snapshot_views', { slug: SLUG, opens: 1, first_at: daysAgo(99), last_at: daysAgo(7) }),
      purged: false,
    },
    {
      name: 'a note last week',
      sent: 100,
      add: () => insert('lead_notes', { id: 'n', lead_id: 'quiet', at: daysAgo(7), body: 'x', created_at: daysAgo(7) }),
      purged: false,
    },
    { name: 'status call', sent: 100, add: () => handle.execute("UPDATE leads SET status = 'call'"), purged: false },
    { name: 'audited today at full price', sent: 100, add: () => audited(0), purged: false },
    { name: 'audited 95 days ago', sent: 100, add: () => audited(95), purged: true },
    { name: 'waiting in an open half-price batch', sent: 100, add: () => batched('in_progress'), purged: false },
    { name: 'in a half-price batch that ended', sent: 100, add: () => batched('done'), purged: true },
  ])('created 91 days ago, $name: purged $purged', async ({ sent, add, purged }) => {
    await hosting();
    await lead('quiet', { created_at: OLD, sent_at: daysAgo(sent), status: 'sent', snapshot_slug: SLUG });
    await send('quiet', daysAgo(sent));
    await draft('quiet', 'sent', daysAgo(sent));
    await add();
    expect(await analytics.purgeOldLeads()).toEqual(purged ? { leads: 1, pages: 1 } : { leads: 0, pages: 0 });
    expect(removed).toEqual(purged ? [[SLUG]] : []);
    const left = async (t: string) => (await handle.select(`SELECT 1 FROM ${t} WHERE ${t === 'leads' ? 'id' : 'lead_id'} = 'quiet'`)).length;
    expect([await left('leads'), await left('sends'), await left('drafts') > 0]).toEqual(purged ? [0, 0, false] : [1, 1, true]);
  });

  it('deletes an old send only when its lead is purged or gone', async () => {
    await lead('quiet', { created_at: OLD, sent_at: daysAgo(100), status: 'sent' });
    await send('quiet', daysAgo(100));
    await lead('pitched', { created_at: OLD, sent_at: daysAgo(1), status: 'sent' });
    await send('pitched', daysAgo(100));
    await send('pitched', daysAgo(1));
    await send('vanished', daysAgo(100));
    await send('vanished', daysAgo(10));
    expect(await analytics.purgeOldLeads()).toEqual({ leads: 1, pages: 0 });
    const sends = await handle.select<{ lead_id: string; sent_at: string }>('SELECT lead_id, sent_at FROM sends ORDER BY rowid');
    expect(sends).toEqual([
      { lead_id: 'pitched', sent_at: daysAgo(100) },
      { lead_id: 'pitched', sent_at: daysAgo(1) },
      { lead_id: 'vanished', sent_at: daysAgo(10) },
    ]);
  });
});
