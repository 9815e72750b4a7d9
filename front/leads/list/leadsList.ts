// What the Leads screen shows of its leads: the stored view choices, the filter, the sort, the
// groups and the venue rows. Plain functions over the slim lead list, so the screen can prepare
// 20,000 leads once per load and re-run only the cheap steps on each keystroke.

import { statusLabel } from '../store';
import { LEAD_STATUSES, type LeadStatus, type LeadSummary, type LeadTag } from '../shared/types';
import type { VenueGroup } from '../events';

// ---- view choices kept between visits ----

const VIEWS = ['list', 'map'] as const;
const GROUPINGS = ['when', 'status', 'kind', 'town', 'none'] as const;
const SORTS = ['score', 'name', 'when', 'distance', 'status'] as const;

export type LeadsView = (typeof VIEWS)[number];
export type Grouping = (typeof GROUPINGS)[number];
export type SortColumn = (typeof SORTS)[number];
type SortDir = 1 | -1;

export const VIEW_KEYS = {
  view: 'vistrel.leadsView',
  group: 'vistrel.leadsGroup',
  sort: 'vistrel.leadsSort',
  dir: 'vistrel.leadsSortDir',
} as const;

export interface ViewPrefs {
  view: LeadsView;
  group: Grouping;
  sort: SortColumn;
  dir: SortDir;
}

export const defaultDir = (sort: SortColumn): SortDir => (sort === 'score' ? -1 : 1);

type Store = Pick<Storage, 'getItem' | 'setItem'>;

// Local storage can be missing or refuse access; the screen then simply forgets.
function storage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(store: Store | null, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

const oneOf = <T extends string>(list: readonly T[], value: string | null, fallback: T): T =>
  list.includes(value as T) ? (value as T) : fallback;

export function readViewPrefs(store: Store | null = storage()): ViewPrefs {
  const sort = oneOf(SORTS, read(store, VIEW_KEYS.sort), 'score');
  const dir = read(store, VIEW_KEYS.dir);
  return {
    view: oneOf(VIEWS, read(store, VIEW_KEYS.view), 'list'),
    group: oneOf(GROUPINGS, read(store, VIEW_KEYS.group), 'when'),
    sort,
    dir: dir === '1' ? 1 : dir === '-1' ? -1 : defaultDir(sort),
  };
}

export function saveViewPrefs(prefs: Partial<ViewPrefs>, store: Store | null = storage()): void {
  try {
    for (const key of Object.keys(VIEW_KEYS) as (keyof ViewPrefs)[]) {
      const value = prefs[key];
      if (value !== undefined) store?.setItem(VIEW_KEYS[key], String(value));
    }
  } catch {
    // A full or refused storage only loses the choice.
  }
}

// ---- towns ----

const COUNTRY = /^(usa|us|united states( of america)?)$/i;
const STATE = /^[A-Z]{2}(\s+\d{5}(-\d{4})?)?$/;
const ZIP = /^\d{5}(-\d{4})?$/;

const titleCase = (text: string) => text.toLowerCase().replace(/(^|[\s-])(\p{L})/gu, (_, gap, c) => gap + c.toUpperCase());

// The town of an address: its last part that is neither a country, a state code nor a ZIP.
export function townOf(address: string | null | undefined): string {
  const parts = String(address ?? '')
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p && !COUNTRY.test(p));
  for (let i = parts.length - 1; i >= 0; i--) {
    const part = parts[i] as string;
    if (STATE.test(part) || ZIP.test(part)) continue;
    return /\p{Ll}/u.test(part) || !/\p{L}/u.test(part) ? part : titleCase(part);
  }
  return '';
}

// ---- dates ----

const pad = (n: number) => String(n).padStart(2, '0');

export function localDay(d: Date = new Date()): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

// A "YYYY-MM-DD" day at local noon, or null when it is not a calendar day.
function noonOf(day: string): Date | null {
  const m = DAY.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const at = new Date(y, mo - 1, d, 12);
  return at.getFullYear() === y && at.getMonth() === mo - 1 && at.getDate() === d ? at : null;
}

function isPastEvent(lead: Pick<LeadSummary, 'event'>, today: string = localDay()): boolean {
  const e = lead.event;
  if (!e) return false;
  const day = String(e.end || e.start || '').slice(0, 10);
  return !!day && day < today;
}

// Whole calendar days from `today` to the event's start day; null without a readable start.
// A calendar day as a count of days, or null when it is not one. Plain arithmetic on the date,
// without the local time zone: the list works this out for every lead on each load.
function dayNumber(day: string): number | null {
  const m = DAY.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const ms = Date.UTC(y, mo - 1, d);
  const back = new Date(ms);
  return back.getUTCMonth() === mo - 1 && back.getUTCDate() === d ? ms / 86_400_000 : null;
}

export function daysUntil(start: string | null | undefined, today: string = localDay()): number | null {
  const at = dayNumber(String(start ?? '').slice(0, 10));
  const from = dayNumber(today);
  return at === null || from === null ? null : at - from;
}

const DATE_FORMAT = new Intl.DateTimeFormat('en-US', { weekday: 'short', month: 'short', day: 'numeric' });

// "Sat, Jun 6", or '' without a readable start.
export function eventDateText(start: string | null | undefined): string {
  const at = noonOf(String(start ?? '').slice(0, 10));
  return at ? DATE_FORMAT.format(at) : '';
}

// "12 mi", or '' without a distance.
export function milesText(km: number | null | undefined): string {
  return km == null || !Number.isFinite(km) ? '' : `${Math.round(km * 0.621)} mi`;
}

// ---- prepared leads ----

// A lead with what filtering, sorting, grouping and the venue rows read, worked out once per load.
export interface ListEntry {
  lead: LeadSummary;
  // Name, industry, address and tag values in lower case.
  search: string;
  past: boolean;
  readonly town: string;
  // The start day as a day number, or null.
  startAt: number | null;
  days: number | null;
  statusRank: number;
  // The venue group the lead is an event of, and its place among the group's events.
  venue: VenueGroup<LeadSummary> | null;
  venuePlace: number;
  // The group whose venue lead this is.
  venueLeadOf: VenueGroup<LeadSummary> | null;
  // The lead's own row, made once.
  row: { kind: 'lead'; entry: ListEntry };
}

const RANK = new Map<string, number>(LEAD_STATUSES.map((s, i) => [s, i]));
const statusRank = (s: string) => RANK.get(s) ?? LEAD_STATUSES.length;

// A prepared lead. Its town is worked out the first time it is asked for (a row drawn, the list
// grouped by town): its regular expressions cost more than the rest of the preparing together.
class Entry implements ListEntry {
  readonly row: { kind: 'lead'; entry: ListEntry } = { kind: 'lead', entry: this };
  #town: string | undefined;

  constructor(
    readonly lead: LeadSummary,
    readonly search: string,
    readonly past: boolean,
    readonly startAt: number | null,
    readonly days: number | null,
    readonly statusRank: number,
    readonly venue: VenueGroup<LeadSummary> | null,
    readonly venuePlace: number,
    readonly venueLeadOf: VenueGroup<LeadSummary> | null,
  ) {}

  get town(): string {
    return (this.#town ??= townOf(this.lead.address));
  }
}

// `groups` are the venue groups of all of `leads`. Entries of `before`, prepared on the same
// day, serve again for the same lead objects (their texts and keys; the whole entry when its
// venue group is the same too).
export function prepareEntries(
  leads: readonly LeadSummary[],
  groups: readonly VenueGroup<LeadSummary>[] = [],
  today: string = localDay(),
  before: readonly ListEntry[] = [],
): ListEntry[] {
  const earlier = new Map(before.map((e) => [e.lead, e]));
  const todayNumber = dayNumber(today) ?? Math.floor(Date.now() / 86_400_000);
  const member = new Map<string, [VenueGroup<LeadSummary>, number]>();
  const venueLeads = new Map<string, VenueGroup<LeadSummary>>();
  for (const g of groups) {
    g.events.forEach((e, i) => {
      if (!member.has(e.id)) member.set(e.id, [g, i]);
    });
    if (g.venueLead && !venueLeads.has(g.venueLead.id)) venueLeads.set(g.venueLead.id, g);
  }
  return leads.map((lead) => {
    const [venue, venuePlace] = member.get(lead.id) ?? [null, 0];
    const venueLeadOf = venueLeads.get(lead.id) ?? null;
    const was = earlier.get(lead);
    if (was) {
      if (was.venue === venue && was.venuePlace === venuePlace && was.venueLeadOf === venueLeadOf) return was;
      return new Entry(lead, was.search, was.past, was.startAt, was.days, was.statusRank, venue, venuePlace, venueLeadOf);
    }
    const start = lead.event?.start ?? null;
    const at = start ? dayNumber(String(start).slice(0, 10)) : null;
    const tags = Array.isArray(lead.tags) ? lead.tags.map((t) => t?.value ?? '').join('\n') : '';
    return new Entry(
      lead,
      `${lead.name}\n${lead.industry}\n${lead.address}\n${tags}`.toLowerCase(),
      isPastEvent(lead, today),
      at,
      at === null ? null : at - todayNumber,
      statusRank(lead.status),
      venue,
      venuePlace,
      venueLeadOf,
    );
  });
}

// ---- filtering ----

interface ListFilter {
  // '' for every status.
  status: LeadStatus | '';
  minScore: number;
  search: string;
  showPast: boolean;
}

export function filterEntries(entries: readonly ListEntry[], f: ListFilter): ListEntry[] {
  const needle = f.search.trim().toLowerCase();
  const pastToo = f.showPast || f.status === 'closed';
  return entries.filter(
    (e) =>
      (!f.status || e.lead.status === f.status) &&
      (pastToo || !e.past) &&
      e.lead.score >= f.minScore &&
      (!needle || e.search.includes(needle)),
  );
}

export const pastCount = (entries: readonly ListEntry[]) => entries.reduce((n, e) => n + (e.past ? 1 : 0), 0);

// filterEntries for a search text typed and deleted key by key over the same list and the same
// other choices: a text met before gives its result back, and a new one is looked for only among
// the result of the longest text before it that it starts with.
export function filterByKeys(): (entries: readonly ListEntry[], f: ListFilter) => ListEntry[] {
  const KEPT = 64;
  let base: readonly ListEntry[] | null = null;
  let others = '';
  let seen = new Map<string, ListEntry[]>();
  return (entries, f) => {
    const rest = `${f.status}|${f.minScore}|${f.showPast}`;
    if (entries !== base || rest !== others) {
      base = entries;
      others = rest;
      seen = new Map();
    }
    const needle = f.search.trim().toLowerCase();
    const known = seen.get(needle);
    if (known) return known;
    let from: readonly ListEntry[] = entries;
    let longest = -1;
    for (const [text, result] of seen) {
      if (text.length > longest && needle.startsWith(text)) {
        from = result;
        longest = text.length;
      }
    }
    const found = filterEntries(from, f);
    if (seen.size >= KEPT) seen.clear();
    seen.set(needle, found);
    return found;
  };
}

// ---- sorting ----

const NAME_ORDER = new Intl.Collator('en', { sensitivity: 'base', numeric: true });

function missingLast(a: number | null, b: number | null, dir: SortDir): number {
  if (a === null || b === null) return a === null ? (b === null ? 0 : 1) : -1;
  return (a - b) * dir;
}

export function sortEntries(entries: readonly ListEntry[], sort: SortColumn, dir: SortDir): ListEntry[] {
  const by: (a: ListEntry, b: ListEntry) => number =
    sort === 'name'
      ? (a, b) => NAME_ORDER.compare(a.lead.name, b.lead.name) * dir
      : sort === 'status'
        ? (a, b) => (a.statusRank - b.statusRank) * dir
        : sort === 'when'
          ? (a, b) => missingLast(a.startAt, b.startAt, dir)
          : sort === 'distance'
            ? (a, b) => missingLast(a.lead.distanceKm, b.lead.distanceKm, dir)
            : (a, b) => (a.lead.score - b.lead.score) * dir;
  return [...entries].sort((a, b) => by(a, b) || b.lead.score - a.lead.score);
}

// ---- groups ----

interface GroupOf {
  key: string;
  label: string;
  order: number;
}

const WHEN_GROUPS: Record<string, GroupOf> = {
  week: { key: 'week', label: 'This week', order: 0 },
  twoWeeks: { key: 'twoWeeks', label: 'Next two weeks', order: 1 },
  month: { key: 'month', label: 'Within a month or so', order: 2 },
  later: { key: 'later', label: 'Later', order: 3 },
  none: { key: 'none', label: 'Venues and ongoing (no date)', order: 4 },
  past: { key: 'past', label: 'Already happened', order: 5 },
};

// The last day, counted from today, of this week, the next two weeks and a month or so.
export const WHEN_DAYS = [6, 20, 44] as const;

const [WEEK, TWO_WEEKS, MONTH] = WHEN_DAYS;

export function whenGroup(days: number | null): GroupOf {
  const key =
    days === null
      ? 'none'
      : days < 0
        ? 'past'
        : days <= WEEK
          ? 'week'
          : days <= TWO_WEEKS
            ? 'twoWeeks'
            : days <= MONTH
              ? 'month'
              : 'later';
  return WHEN_GROUPS[key] as GroupOf;
}

const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const ALL: GroupOf = { key: 'all', label: '', order: 0 };
const NO_TOWN: GroupOf = { key: '', label: 'No town', order: 1 };

// The group of each lead; one object per group, so 20,000 leads make a handful.
function grouper(grouping: Grouping): (entry: ListEntry) => GroupOf {
  const made = new Map<string, GroupOf>();
  const once = (key: string, make: () => GroupOf) => {
    let g = made.get(key);
    if (!g) made.set(key, (g = make()));
    return g;
  };
  switch (grouping) {
    case 'when':
      return (e) => whenGroup(e.days);
    case 'status':
      return (e) => once(e.lead.status, () => ({ key: e.lead.status, label: capital(statusLabel(e.lead.status)), order: e.statusRank }));
    case 'kind':
      return (e) => {
        const label = e.lead.industry.trim() || 'Other';
        return once(label, () => ({ key: label, label, order: 0 }));
      };
    case 'town':
      return (e) => (e.town ? once(e.town, () => ({ key: e.town, label: e.town, order: 0 })) : NO_TOWN);
    default:
      return () => ALL;
  }
}


// ---- tags and status ----

const SEVERITY_RANK: Record<string, number> = { high: 0, medium: 1, low: 2 };

// What a row shows of a lead's tags: trigger signals, then the stage, then the gaps, worst first.
export function rowTags(tags: readonly LeadTag[] | null | undefined): LeadTag[] {
  const list = Array.isArray(tags) ? tags.filter((t) => t && typeof t.value === 'string') : [];
  const gaps = list
    .filter((t) => t.group === 'gap')
    .sort((a, b) => (SEVERITY_RANK[a.severity ?? ''] ?? 3) - (SEVERITY_RANK[b.severity ?? ''] ?? 3));
  return [...list.filter((t) => t.trigger), ...list.filter((t) => t.group === 'stage'), ...gaps].slice(0, 3);
}

export function statusText(lead: Pick<LeadSummary, 'id' | 'status'>, inBatch: ReadonlySet<string>): string {
  return inBatch.has(lead.id) ? 'auditing…' : statusLabel(lead.status);
}

// ---- rows ----

export interface VenueRow {
  key: string;
  venue: string;
  // The group's shown events, by start.
  events: ListEntry[];
  venueLead: LeadSummary | null;
  // The whole group, shown or not: what pitching the venue takes.
  group: VenueGroup<LeadSummary>;
}

export type ListRow =
  | { kind: 'group'; key: string; label: string; count: number; collapsed: boolean }
  | { kind: 'lead'; entry: ListEntry }
  | { kind: 'venue'; venue: VenueRow; expanded: boolean }
  | { kind: 'sub'; entry: ListEntry; venueKey: string };

interface RowOptions {
  grouping: Grouping;
  collapsed: ReadonlySet<string>;
  expanded: ReadonlySet<string>;
}

type Item = { kind: 'lead'; entry: ListEntry } | { kind: 'venue'; venue: VenueRow };

export interface BuiltRows {
  rows: ListRow[];
  // Every lead the rows stand for, collapsed groups and closed venue rows included: what
  // "select all" takes. A venue lead hidden behind its venue row is not among them.
  readonly leadIds: string[];
}

// The shown leads (already filtered and sorted, prepared with the venue groups of all leads) as
// one flat list of group headers, venue rows, their sub-rows and lead rows.
export function buildRows(shown: readonly ListEntry[], { grouping, collapsed, expanded }: RowOptions): BuiltRows {
  // Venue rows stand for the groups with shown events; each takes the place of its first one.
  const shownEvents = new Map<VenueGroup<LeadSummary>, ListEntry[]>();
  for (const entry of shown) {
    if (!entry.venue) continue;
    const list = shownEvents.get(entry.venue);
    if (list) list.push(entry);
    else shownEvents.set(entry.venue, [entry]);
  }
  const venueRows = new Map<VenueGroup<LeadSummary>, VenueRow>();
  for (const [g, list] of shownEvents) {
    const events = list.sort((a, b) => a.venuePlace - b.venuePlace);
    venueRows.set(g, { key: g.key, venue: g.venue, events, venueLead: g.venueLead, group: g });
  }

  const groupFor = grouper(grouping);
  const buckets = new Map<GroupOf, { group: GroupOf; items: Item[]; count: number }>();
  for (const entry of shown) {
    let item: Item;
    let count = 1;
    if (entry.venue) {
      // The group's first shown event in this order places the row; the others are in it.
      const venue = venueRows.get(entry.venue);
      if (!venue) continue;
      venueRows.delete(entry.venue);
      item = { kind: 'venue', venue };
      count = venue.events.length;
    } else {
      if (entry.venueLeadOf && shownEvents.has(entry.venueLeadOf)) continue;
      item = entry.row;
    }
    const group = groupFor(entry);
    let bucket = buckets.get(group);
    if (!bucket) buckets.set(group, (bucket = { group, items: [], count: 0 }));
    bucket.items.push(item);
    bucket.count += count;
  }

  const ordered = [...buckets.values()].sort(
    (a, b) => a.group.order - b.group.order || NAME_ORDER.compare(a.group.label, b.group.label),
  );
  const rows: ListRow[] = [];
  for (const { group, items, count } of ordered) {
    const shut = grouping !== 'none' && collapsed.has(group.key);
    if (grouping !== 'none') rows.push({ kind: 'group', key: group.key, label: group.label, count, collapsed: shut });
    if (shut) continue;
    for (const item of items) {
      if (item.kind === 'lead') {
        rows.push(item);
        continue;
      }
      const open = expanded.has(item.venue.key);
      rows.push({ kind: 'venue', venue: item.venue, expanded: open });
      if (open) for (const e of item.venue.events) rows.push({ kind: 'sub', entry: e, venueKey: item.venue.key });
    }
  }
  let leadIds: string[] | undefined;
  return {
    rows,
    // Worked out when asked for (a choice, "select all"): a key typed need not list 20,000 ids.
    get leadIds() {
      if (!leadIds) {
        leadIds = [];
        for (const { items } of ordered) {
          for (const item of items) {
            if (item.kind === 'lead') leadIds.push(item.entry.lead.id);
            else for (const e of item.venue.events) leadIds.push(e.lead.id);
          }
        }
      }
      return leadIds;
    },
  };
}

// buildRows, giving back the rows already built for a list of shown leads met before with the
// same options: deleting a search text key by key returns to lists met before.
export function rowsByList(): (shown: readonly ListEntry[], options: RowOptions) => BuiltRows {
  let made = new WeakMap<readonly ListEntry[], BuiltRows>();
  let last: RowOptions | null = null;
  return (shown, options) => {
    if (
      !last ||
      last.grouping !== options.grouping ||
      last.collapsed !== options.collapsed ||
      last.expanded !== options.expanded
    ) {
      made = new WeakMap();
      last = options;
    }
    let rows = made.get(shown);
    if (!rows) made.set(shown, (rows = buildRows(shown, options)));
    return rows;
  };
}

// The venue row's line of dates: the first three, then " and N more".
export function venueDates(venue: VenueRow): string {
  const dates = venue.events.slice(0, 3).map((e) => eventDateText(e.lead.event?.start)).filter(Boolean);
  const more = venue.events.length - 3;
  return more > 0 ? `${dates.join(' · ')} and ${more} more` : dates.join(' · ');
}
