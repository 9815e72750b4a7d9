import { describe, expect, it } from 'vitest';
import {
  type ListEntry,
  type ListRow,
  VIEW_KEYS,
  buildRows,
  filterByKeys,
  filterEntries,
  localDay,
  prepareEntries,
  readViewPrefs,
  rowTags,
  rowsByList,
  saveViewPrefs,
  sortEntries,
  statusText,
  townOf,
  whenGroup,
  daysUntil,
} from './leadsList';
import type { LeadSummary, LeadTag } from '../shared/types';
import { venueGroups } from '../events/venues';

const TODAY = localDay();

function day(offset: number): string {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return localDay(d);
}

function lead(id: string, patch: Partial<LeadSummary> = {}): LeadSummary {
  return {
    id,
    placeId: null,
    sentAt: null,
    name: id,
    address: '',
    lat: null,
    lng: null,
    industry: '',
    distanceKm: null,
    status: 'new',
    score: 50,
    tags: [],
    email: '',
    contactName: '',
    snapshotSlug: '',
    createdAt: '2026-01-01T00:00:00.000Z',
    event: null,
    shows: [],
    audited: false,
    ...patch,
  };
}

function eventLead(id: string, start: string, venue = '', patch: Partial<LeadSummary> = {}): LeadSummary {
  const event = { start, end: null, type: 'concert', venue, organizer: '', url: '', source: 'manual', pastPhotosUrl: null, recurring: false };
  return lead(id, { event, ...patch });
}

function memoryStore(values: Record<string, string> = {}) {
  const map = new Map(Object.entries(values));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

const ids = (entries: readonly ListEntry[]) => entries.map((e) => e.lead.id);
const NO_FILTER = { status: '', minScore: 0, search: '', showPast: false } as const;

function rowsOf(leads: LeadSummary[], opts: { group?: 'when' | 'none'; expanded?: string[]; filter?: (l: LeadSummary) => boolean } = {}) {
  const entries = sortEntries(prepareEntries(leads, venueGroups(leads)), 'score', -1).filter((e) =>
    opts.filter ? opts.filter(e.lead) : true,
  );
  return buildRows(entries, {
    grouping: opts.group ?? 'none',
    collapsed: new Set(),
    expanded: new Set(opts.expanded ?? []),
  });
}

const describeRow = (r: ListRow) =>
  r.kind === 'group'
    ? `# ${r.label} (${r.count})`
    : r.kind === 'venue'
      ? `venue ${r.venue.venue}: ${r.venue.events.map((e) => e.lead.id).join(',')}`
      : `${r.kind} ${r.entry.lead.id}`;

describe('view choices', () => {
  it('falls back to the defaults for every key that holds an unknown value', () => {
    const store = memoryStore({
      [VIEW_KEYS.view]: 'grid',
      [VIEW_KEYS.group]: 'colour',
      [VIEW_KEYS.sort]: 'tags',
      [VIEW_KEYS.dir]: '0',
    });
    expect(readViewPrefs(store)).toEqual({ view: 'list', group: 'when', sort: 'score', dir: -1 });
    expect(readViewPrefs(null)).toEqual({ view: 'list', group: 'when', sort: 'score', dir: -1 });
  });

  it('reads what was saved, and a missing direction follows the column', () => {
    const store = memoryStore();
    saveViewPrefs({ view: 'map', group: 'town', sort: 'distance', dir: -1 }, store);
    expect(readViewPrefs(store)).toEqual({ view: 'map', group: 'town', sort: 'distance', dir: -1 });
    store.map.delete(VIEW_KEYS.dir);
    expect(readViewPrefs(store).dir).toBe(1);
  });
});

describe('townOf', () => {
  it.each([
    ['street, town, state and ZIP, country', '12 Main St, Springfield, IL 62701, USA', 'Springfield'],
    ['United States of America dropped, capitals made title case', '5 Ave, NEW YORK, NY 10001, United States of America', 'New York'],
    ['US and a bare ZIP skipped', 'Austin, TX, 78701, US', 'Austin'],
    ['United States dropped', '1 Elm Rd, Portland, OR, United States', 'Portland'],
    ['mixed case kept as written', '9 Rue, san juan', 'san juan'],
    ['only a country', ' , USA', ''],
    ['empty', '', ''],
  ])('%s', (_, address, town) => {
    expect(townOf(address)).toBe(town);
  });
});

describe('when groups', () => {
  it.each([
    [-1, 'Already happened'],
    [0, 'This week'],
    [6, 'This week'],
    [7, 'Next two weeks'],
    [20, 'Next two weeks'],
    [21, 'Within a month or so'],
    [44, 'Within a month or so'],
    [45, 'Later'],
    [null, 'Venues and ongoing (no date)'],
  ])('%s days', (offset, label) => {
    const days = offset === null ? daysUntil(null) : daysUntil(`${day(offset)}T20:00`, TODAY);
    expect(days).toBe(offset);
    expect(whenGroup(days).label).toBe(label);
  });

  it('orders the groups from soonest, the undated next to last and the past last', () => {
    const leads = [
      eventLead('past', day(-3), '', { status: 'closed' }),
      lead('shop'),
      eventLead('later', day(60)),
      eventLead('soon', day(2)),
      eventLead('month', day(30)),
      eventLead('fortnight', day(10)),
    ];
    const entries = prepareEntries(leads);
    const { rows } = buildRows(filterEntries(entries, { ...NO_FILTER, showPast: true }), {
      grouping: 'when',
      collapsed: new Set(),
      expanded: new Set(),
    });
    expect(rows.filter((r) => r.kind === 'group').map((r) => (r.kind === 'group' ? r.label : ''))).toEqual([
      'This week',
      'Next two weeks',
      'Within a month or so',
      'Later',
      'Venues and ongoing (no date)',
      'Already happened',
    ]);
  });
});

describe('filtering', () => {
  const leads = [
    eventLead('gone', day(-2), '', { name: 'Old Fair', score: 90 }),
    lead('bakery', { name: 'Rosie Bakes', industry: 'Bakery', score: 40, tags: [{ group: 'signal', value: 'Hiring' }] }),
    lead('closed', { name: 'Shut Cafe', status: 'closed', score: 70 }),
  ];
  const entries = prepareEntries(leads);

  it('hides past events unless asked, or unless closed leads are asked for', () => {
    expect(ids(filterEntries(entries, NO_FILTER))).toEqual(['bakery', 'closed']);
    expect(ids(filterEntries(entries, { ...NO_FILTER, showPast: true }))).toEqual(['gone', 'bakery', 'closed']);
    expect(ids(filterEntries(entries, { ...NO_FILTER, status: 'closed' }))).toEqual(['closed']);
  });

  it('searches name, industry, address and tags in any case, and applies the minimum score', () => {
    expect(ids(filterEntries(entries, { ...NO_FILTER, search: 'HIRING' }))).toEqual(['bakery']);
    expect(ids(filterEntries(entries, { ...NO_FILTER, search: 'bakery' }))).toEqual(['bakery']);
    expect(ids(filterEntries(entries, { ...NO_FILTER, minScore: 41 }))).toEqual(['closed']);
  });
});

describe('sorting', () => {
  const leads = [
    lead('far', { distanceKm: 80, score: 10 }),
    lead('none-high', { distanceKm: null, score: 90 }),
    lead('near', { distanceKm: 5, score: 20 }),
    lead('near-high', { distanceKm: 5, score: 60 }),
    lead('none-low', { distanceKm: null, score: 5 }),
  ];
  const entries = prepareEntries(leads);

  it('puts leads without a distance last in both directions, ties by score', () => {
    expect(ids(sortEntries(entries, 'distance', 1))).toEqual(['near-high', 'near', 'far', 'none-high', 'none-low']);
    expect(ids(sortEntries(entries, 'distance', -1))).toEqual(['far', 'near-high', 'near', 'none-high', 'none-low']);
  });

  it('puts undated leads last by date both ways, and orders statuses by the pipeline', () => {
    const dated = prepareEntries([lead('shop'), eventLead('b', day(9)), eventLead('a', day(3))]);
    expect(ids(sortEntries(dated, 'when', 1))).toEqual(['a', 'b', 'shop']);
    expect(ids(sortEntries(dated, 'when', -1))).toEqual(['b', 'a', 'shop']);
    const statuses = prepareEntries([lead('c', { status: 'client' }), lead('n'), lead('s', { status: 'sent' })]);
    expect(ids(sortEntries(statuses, 'status', 1))).toEqual(['n', 's', 'c']);
  });
});

describe('venue rows', () => {
  const concerts = () => [
    eventLead('jazz', day(5), 'The Blue Room', { score: 80, address: 'Blue Room, 4 Pier St, Oakland, CA 94607' }),
    lead('cafe', { score: 60 }),
    eventLead('folk', day(12), 'Blue Room', { score: 30 }),
  ];

  it('shows two upcoming events at one venue as one venue row in place of the first, with sub-rows when open', () => {
    const { rows, leadIds } = rowsOf(concerts(), { expanded: [] });
    expect(rows.map(describeRow)).toEqual(['venue The Blue Room: jazz,folk', 'lead cafe']);
    expect(leadIds).toEqual(['jazz', 'folk', 'cafe']);
    const key = rows[0]?.kind === 'venue' ? rows[0].venue.key : '';
    expect(rowsOf(concerts(), { expanded: [key] }).rows.map(describeRow)).toEqual([
      'venue The Blue Room: jazz,folk',
      'sub jazz',
      'sub folk',
      'lead cafe',
    ]);
  });

  it('keeps a venue row with one event when the other is filtered out', () => {
    const { rows } = rowsOf(concerts(), { filter: (l) => l.id !== 'jazz' });
    expect(rows.map(describeRow)).toEqual(['lead cafe', 'venue The Blue Room: folk']);
  });

  it('hides the venue lead behind its row and counts the row as its events in the group', () => {
    const venue = lead('venue', {
      name: 'Blue Room',
      score: 99,
      shows: [{ leadId: 'jazz', name: 'jazz', start: day(5), url: '' }],
    });
    const { rows, leadIds } = rowsOf([...concerts(), venue], { group: 'when' });
    expect(rows.map(describeRow)).toEqual(['# This week (2)', 'venue Blue Room: jazz,folk', '# Venues and ongoing (no date) (1)', 'lead cafe']);
    expect(leadIds).not.toContain('venue');
  });
});

describe('row texts', () => {
  it('shows at most three tags: triggers, then the stage, then gaps worst first', () => {
    const tags: LeadTag[] = [
      { group: 'gap', value: 'Stock', severity: 'low' },
      { group: 'industry', value: 'Bakery' },
      { group: 'gap', value: 'Hero', severity: 'high' },
      { group: 'stage', value: 'New' },
      { group: 'signal', value: 'Hiring', trigger: true },
    ];
    expect(rowTags(tags).map((t) => t.value)).toEqual(['Hiring', 'New', 'Hero']);
    expect(rowTags(tags.filter((t) => !t.trigger)).map((t) => t.value)).toEqual(['New', 'Hero', 'Stock']);
  });

  it('names a lead waiting in a half-price batch as auditing', () => {
    expect(statusText(lead('a', { status: 'new' }), new Set(['a']))).toBe('auditing…');
    expect(statusText(lead('b', { status: 'brandy' }), new Set(['a']))).toBe('brief sent');
  });
});

describe('typing over a prepared list', () => {
  const leads = [
    lead('a', { name: 'Rosie Bakes', industry: 'Bakery', score: 80 }),
    lead('b', { name: 'Crumb Bakery', score: 60, status: 'closed' }),
    lead('c', { name: 'Iron Gym', industry: 'Gym', score: 40, tags: [{ group: 'signal', value: 'Bake sale' }] }),
    eventLead('d', day(-3), '', { name: 'Bake Off', score: 20 }),
  ];
  const entries = prepareEntries(leads);

  it('finds what filtering the whole list finds, key by key, typed and deleted, with any other filter', () => {
    const filter = filterByKeys();
    const others = [NO_FILTER, { ...NO_FILTER, showPast: true }, { ...NO_FILTER, status: 'closed' as const }, { ...NO_FILTER, minScore: 50 }];
    for (const rest of others) {
      for (const search of ['b', 'ba', 'bak', 'bake ', 'bakes', 'bake', 'ba', 'b', '', 'G', 'gy', 'GYM', 'g', '']) {
        const f = { ...rest, search };
        expect([rest, search, ids(filter(entries, f))]).toEqual([rest, search, ids(filterEntries(entries, f))]);
      }
    }
  });

  it('gives a text met before its list back, and starts again for another list', () => {
    const filter = filterByKeys();
    const once = filter(entries, { ...NO_FILTER, search: 'bak' });
    filter(entries, { ...NO_FILTER, search: 'bake' });
    expect(filter(entries, { ...NO_FILTER, search: 'BAK ' })).toBe(once);
    const fewer = entries.slice(1);
    expect(ids(filter(fewer, { ...NO_FILTER, search: 'bak' }))).toEqual(['b', 'c']);
  });

  it('builds the rows of a list once for the same options', () => {
    const rowsOf = rowsByList();
    const options = { grouping: 'when' as const, collapsed: new Set<string>(), expanded: new Set<string>() };
    const built = rowsOf(entries, options);
    expect(rowsOf(entries, { ...options })).toBe(built);
    const shut = rowsOf(entries, { ...options, collapsed: new Set(['none']) });
    expect(shut).not.toBe(built);
    expect(shut.rows.map(describeRow)).toEqual(buildRows(entries, { ...options, collapsed: new Set(['none']) }).rows.map(describeRow));
  });
});

describe('preparing again', () => {
  it('keeps the entries of the same leads in the same venue groups, and makes new ones for the rest', () => {
    const leads = [eventLead('jazz', day(2), 'Blue Room'), eventLead('folk', day(4), 'Blue Room'), lead('cafe')];
    const groups = venueGroups(leads);
    const before = prepareEntries(leads, groups);
    expect(prepareEntries(leads, groups, TODAY, before)).toEqual(before);
    expect(prepareEntries(leads, groups, TODAY, before).every((e, i) => e === before[i])).toBe(true);

    const renamed = { ...(leads[2] as LeadSummary), name: 'Cosy Cafe' };
    const again = prepareEntries([leads[0]!, leads[1]!, renamed], groups, TODAY, before);
    expect(again.slice(0, 2)).toEqual(before.slice(0, 2));
    expect(again[2]).not.toBe(before[2]);
    expect(again[2]?.search).toContain('cosy cafe');

    // New venue groups: the same texts, the new group.
    const regrouped = venueGroups(leads);
    const moved = prepareEntries(leads, regrouped, TODAY, before);
    expect(moved[0]).not.toBe(before[0]);
    expect(moved[0]?.venue).toBe(regrouped[0]);
    expect(moved[0]?.search).toBe(before[0]?.search);
  });
});
