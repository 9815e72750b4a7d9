// The Leads screen: every lead in one list, filtered, grouped and sorted, events at one venue as a
// venue row, bulk actions on the chosen leads, and the map of the same leads. Built for tens of
// thousands of leads: the first screenful is drawn from a small query while the whole slim list
// is read, the prepared list (search texts, sort keys) is kept between visits until a write to
// the leads, and the table draws only the rows in view.

import {
  type MouseEvent,
  type RefObject,
  Suspense,
  lazy,
  memo,
  useCallback,
  useDeferredValue,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';
import { flushSync } from 'react-dom';
import { COUNTS_EVENT } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { ConfirmButton, Notice, Progress, ScoreBadge } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import type { ScreenProps } from '../../core/ui/routes';
import { useBusy, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { plural } from '../../core/lib/words';
import { AddLeadDialog } from './AddLeadDialog';
import { type BatchKind, type BatchLead, runLeadBatch } from '../research';
import { type OpenBatch, leadsInOpenBatches, listOpenBatches, pollAuditBatchesOnce, submitAuditBatch } from '../research';
import { LEAD_HOOKS } from '../shared/hooks';
import {
  type Grouping,
  type LeadsView,
  type BuiltRows,
  type ListEntry,
  type ListRow,
  type SortColumn,
  type VenueRow,
  type ViewPrefs,
  WHEN_DAYS,
  defaultDir,
  eventDateText,
  filterByKeys,
  localDay,
  milesText,
  pastCount,
  prepareEntries,
  readViewPrefs,
  rowTags,
  rowsByList,
  saveViewPrefs,
  sortEntries,
  statusText,
  townOf,
  venueDates,
} from './leadsList';
import { deleteLeads, listFirstLeadSummaries, readLeadList, statusLabel, updateLead } from '../store';
import { LEAD_STATUSES, type LeadStatus, type LeadSummary } from '../shared/types';
import { type VenueGroup, ensureVenueLead, venueGroups } from '../events';

// Leaflet comes with the map only: nothing else loads this chunk.
const LeadMap = lazy(() => import('../map/LeadMap').then((m) => ({ default: m.LeadMap })));

const ROW_H = 52;
const GROUP_H = 38;
const HEAD_H = 36;
const VIEW_H = 720;
const OVERSCAN = 12;
const COLUMNS = 7;
const SHOWN_ERRORS = 6;

const GROUP_CHOICES: readonly { value: Grouping; label: string }[] = [
  { value: 'when', label: 'When' },
  { value: 'status', label: 'Status' },
  { value: 'kind', label: 'Kind' },
  { value: 'town', label: 'Town' },
  { value: 'none', label: 'None' },
];

// Leads read for the first screenful: enough to fill it however many of them venue rows hold.
const FIRST_COUNT = 60;
// A burst of writes (an import, a batch of audits) settles before the kept list is brought up to date.
const REFRESH_MS = 1000;
// Leads written this long before the newest write read are read again with the next changes: a
// write's time is taken before it waits its turn at the database, so one may land after a later one.
const OVERLAP_MS = 10_000;

// ---- the list, kept between visits ----

// The leads prepared for the screen: the whole list, or the first screenful's while it is read.
interface LeadList {
  leads: LeadSummary[];
  entries: ListEntry[];
  // The events and venue leads, and their venue groups.
  members: LeadSummary[];
  groups: VenueGroup<LeadSummary>[];
  // The day the entries were worked out on: which events are past, and their groups, follow it.
  day: string;
  whole: boolean;
  // The newest updated_at read: the next changes are read from a little before it.
  latest: string | null;
}

// With `before`, what did not change is taken from it: the venue groups when no event or venue
// lead changed, the entries of the leads that did not.
function prepared(leads: LeadSummary[], whole: boolean, latest: string | null, day = localDay(), before?: LeadList): LeadList {
  const members = leads.filter((l) => l.event || l.shows.length > 0);
  const again = before?.day === day ? before : undefined;
  const groups =
    again && again.members.length === members.length && members.every((m, i) => m === again.members[i])
      ? again.groups
      : venueGroups(members);
  const entries = prepareEntries(leads, groups, day, again?.entries);
  return { leads, entries, members, groups, day, whole, latest };
}

// Two reads of one lead that hold the same.
const sameLead = (a: LeadSummary, b: LeadSummary) => JSON.stringify(a) === JSON.stringify(b);

// The whole list as last read, good while no write came since (a COUNTS_EVENT, which every
// write to the leads sends). Once writes come, the leads written since are read and merged in:
// in the background once they settle and no Leads screen is open, else when the screen opens.
let kept: LeadList | null = null;
let writes = 0;
let keptAt = -1;
let reading: { at: number; list: Promise<LeadList> } | null = null;
let openScreens = 0;
let refreshTimer: ReturnType<typeof setTimeout> | undefined;
let watching = false;

function refreshSoon(): void {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    // A failed read leaves the list old; the next visit reads it.
    if (openScreens === 0 && kept && keptAt !== writes) readList().catch(() => undefined);
  }, REFRESH_MS);
}

function watchWrites(): void {
  if (watching || typeof window === 'undefined') return;
  watching = true;
  window.addEventListener(COUNTS_EVENT, () => {
    writes++;
    refreshSoon();
  });
}

async function wholeList(): Promise<LeadList> {
  const { leads, latest } = await readLeadList(null);
  return prepared(leads, true, latest);
}

// The kept list with the leads written since it was read: changed ones in their new place, new
// ones in theirs, deleted ones gone, all in the order the database gives now.
async function changedList(base: LeadList): Promise<LeadList> {
  const since = base.latest ? new Date(Date.parse(base.latest) - OVERLAP_MS).toISOString() : '';
  const { leads: changed, latest, order } = await readLeadList(since);
  const byId = new Map(base.leads.map((l) => [l.id, l]));
  for (const lead of changed) {
    const was = byId.get(lead.id);
    if (!was || !sameLead(was, lead)) byId.set(lead.id, lead);
  }
  const leads: LeadSummary[] = [];
  for (const id of order ?? []) {
    const lead = byId.get(id);
    // A lead written with a time from before the last read (a clock set back): read them all.
    if (!lead) return wholeList();
    leads.push(lead);
  }
  const newest = latest !== null && (base.latest === null || latest > base.latest) ? latest : base.latest;
  // Nothing changed: the kept list as it is.
  if (leads.length === base.leads.length && leads.every((l, i) => l === base.leads[i]) && base.day === localDay()) {
    return { ...base, latest: newest };
  }
  return prepared(leads, true, newest, localDay(), base);
}

// The whole list as of now: the read under way when no write came since it began, else a new one.
function readList(): Promise<LeadList> {
  watchWrites();
  if (reading && reading.at === writes) return reading.list;
  const at = writes;
  const list = (kept ? changedList(kept) : wholeList()).then((made) => {
    // Kept even when writes came meanwhile: the changes since are read from it next time.
    if (at >= keptAt) {
      kept = made;
      keptAt = at;
    }
    return made;
  });
  const mine = { at, list };
  reading = mine;
  const done = () => {
    if (reading === mine) reading = null;
  };
  list.then(done, done);
  return list;
}

// The kept list when it is still good, worked out again for today if the day has turned.
function keptList(): LeadList | null {
  if (!kept || keptAt !== writes) return null;
  const today = localDay();
  if (kept.day !== today) kept = prepared(kept.leads, true, kept.latest, today);
  return kept;
}

// The screen's order as the first screenful's query reads it.
function firstOrder(prefs: ViewPrefs) {
  const group = prefs.group === 'when' || prefs.group === 'status' || prefs.group === 'kind' ? prefs.group : null;
  return { group, sort: prefs.sort, dir: prefs.dir, today: localDay(), whenDays: WHEN_DAYS, statuses: LEAD_STATUSES };
}

interface Loaded {
  list: LeadList;
  batches: OpenBatch[];
  inBatch: Set<string>;
}

// One load of the screen: the kept list when it is still good; else, on a first visit, the first
// screenful from a small query while the whole list is read, and on later ones the kept list
// brought up to date (which takes less); with the half-price batches' state either way.
interface Load {
  first: Promise<LeadList> | null;
  states: Promise<[OpenBatch[], Set<string>]>;
  whole: Promise<LeadList>;
}

// Asked in the order they are wanted: the database answers one query at a time.
function startLoad(prefs: ViewPrefs, partial: boolean): Load {
  const ready = keptList();
  const first =
    partial && !ready && !kept && prefs.view === 'list'
      ? listFirstLeadSummaries(firstOrder(prefs), FIRST_COUNT).then((leads) => prepared(leads, false, null))
      : null;
  const states = Promise.all([listOpenBatches(), leadsInOpenBatches()]);
  const whole = ready ? Promise.resolve(ready) : readList();
  // Seen to by the screen, which may be gone by the time they fail.
  for (const work of [first, states, whole]) work?.catch(() => undefined);
  return { first, states, whole };
}

interface Working {
  current: string;
  done: number;
  total: number;
}

const doneText = (verb: string, ok: number, failed: number) => `${verb} ${ok}${failed ? `, ${failed} failed` : ''}.`;

const timeOf = (iso: string) => {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? '' : at.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
};

// A click on a control inside a row is that control's, not the row's.
const onControl = (e: MouseEvent) => !!(e.target as HTMLElement).closest('button, input, a, label');

function SortHeader({
  column,
  label,
  prefs,
  onSort,
  className,
}: {
  column: SortColumn;
  label: string;
  prefs: ViewPrefs;
  onSort: (column: SortColumn) => void;
  className?: string;
}) {
  const active = prefs.sort === column;
  return (
    <th className={className} aria-sort={active ? (prefs.dir === 1 ? 'ascending' : 'descending') : 'none'}>
      <button type="button" className="leads-sort" onClick={() => onSort(column)}>
        {label}
        <span className="leads-sort-mark" aria-hidden="true">
          {active ? (prefs.dir === 1 ? '▲' : '▼') : ''}
        </span>
      </button>
    </th>
  );
}

const Dash = () => <span className="leads-dash">—</span>;

function LeadCells({ entry, status }: { entry: ListEntry; status: string }) {
  const { lead, town } = entry;
  return (
    <>
      <td className="leads-score">{lead.audited ? <ScoreBadge value={lead.score} /> : <Dash />}</td>
      <td className="leads-name">
        <button type="button" className="leads-open" data-open={lead.id}>
          {lead.name}
        </button>
        <div className="leads-sub">{[lead.industry, town].filter(Boolean).join(' · ')}</div>
      </td>
      <td className="leads-when">{eventDateText(lead.event?.start) || <Dash />}</td>
      <td className="leads-distance">{milesText(lead.distanceKm) || <Dash />}</td>
      <td className="leads-tags">
        <div className="leads-tag-list">
          {rowTags(lead.tags).map((t, i) => (
            <span
              key={`${i}:${t.value}`}
              title={t.value}
              className={`badge leads-tag ${t.trigger ? 'trigger' : t.group === 'gap' ? `gap ${t.severity ?? ''}` : t.group}`}
            >
              {t.value}
            </span>
          ))}
        </div>
      </td>
      <td className="leads-status">
        <span className={`leads-status-text ${status === 'auditing…' ? 'auditing' : lead.status}`}>{status}</span>
      </td>
    </>
  );
}

// The rows in view and OVERSCAN more on each side. Rows have two fixed heights, so where each
// starts is a running sum, found for the scroll position by halving; a scroll draws the table
// again (at once, so no blank rows show) only when it brings other rows into view.
function useRowWindow(rows: readonly ListRow[], scrollRef: RefObject<HTMLDivElement | null>) {
  const tops = useMemo(() => {
    const at = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i++) {
      at[i + 1] = (at[i] as number) + (rows[i]?.kind === 'group' ? GROUP_H : ROW_H);
    }
    return at;
  }, [rows]);
  // Before the first measure (and in a test's DOM, which has no layout), a window's height.
  const [view, setView] = useState({ top: 0, height: VIEW_H });
  const latest = useRef({ tops, view });
  latest.current = { tops, view };

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const read = () => {
      const { tops: at, view: now } = latest.current;
      const next = { top: el.scrollTop, height: el.clientHeight || VIEW_H };
      const [a, b] = rowRange(at, now.top, now.height);
      const [c, d] = rowRange(at, next.top, next.height);
      if (a !== c || b !== d || now.height !== next.height) flushSync(() => setView(next));
      else latest.current.view = next;
    };
    read();
    el.addEventListener('scroll', read, { passive: true });
    const sized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(read);
    sized?.observe(el);
    return () => {
      el.removeEventListener('scroll', read);
      sized?.disconnect();
    };
  }, [scrollRef]);

  const [start, end] = rowRange(tops, view.top, view.height);
  const total = tops[tops.length - 1] as number;
  return { start, end, padTop: tops[start] as number, padBottom: total - (tops[end] as number) };
}

// The rows [start, end) to draw for a box `height` high scrolled to `top`, given where each row
// starts (`tops`, one more than the rows: the last is where they end).
function rowRange(tops: Float64Array, top: number, height: number): readonly [number, number] {
  const count = tops.length - 1;
  const total = tops[count] as number;
  // The browser pulls the scroll back when the rows shrink; the rows follow at once.
  const from = Math.max(0, Math.min(top, total + HEAD_H - height)) - HEAD_H;
  const first = Math.max(0, firstOver(tops, from) - 1);
  const last = firstOver(tops, from + height - 1e-9);
  return [Math.max(0, first - OVERSCAN), Math.min(count, last + OVERSCAN)];
}

// The first index whose value is above `x` in an ascending list (its length when none is).
function firstOver(list: Float64Array, x: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((list[mid] as number) > x) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

interface TableProps {
  // The rows, and what "select all" takes.
  built: BuiltRows;
  chosenCount: number;
  whole: boolean;
  prefs: ViewPrefs;
  selected: ReadonlySet<string>;
  inBatch: ReadonlySet<string>;
  acting: boolean;
  onSort: (column: SortColumn) => void;
  onSelect: (ids: ReadonlySet<string>) => void;
  act: RowActions;
}

// What the rows do, one object for the screen's life: a row already drawn is drawn again only
// when what it shows changes, not on every key or scroll.
interface RowActions {
  toggle: (id: string) => void;
  collapse: (key: string) => void;
  expand: (key: string) => void;
  open: (id: string) => void;
  pitch: (venue: VenueRow) => void;
}

const GroupRow = memo(function GroupRow(props: {
  groupKey: string;
  label: string;
  count: number;
  collapsed: boolean;
  // Counted once the whole list is in.
  counted: boolean;
  act: RowActions;
}) {
  const { groupKey, label, count, collapsed, counted, act } = props;
  return (
    <tr className="leads-group">
      <th colSpan={COLUMNS} scope="rowgroup">
        <button type="button" aria-expanded={!collapsed} onClick={() => act.collapse(groupKey)}>
          <span className={collapsed ? 'leads-caret' : 'leads-caret open'} aria-hidden="true" />
          {label}
          {counted && <span className="leads-count">{count.toLocaleString('en-US')}</span>}
        </button>
      </th>
    </tr>
  );
});

const LeadRow = memo(function LeadRow(props: { entry: ListEntry; sub: boolean; chosen: boolean; status: string; act: RowActions }) {
  const { entry, sub, chosen, status, act } = props;
  const lead = entry.lead;
  return (
    <tr data-lead={lead.id} className={[sub && 'leads-subrow', chosen && 'chosen'].filter(Boolean).join(' ') || undefined}>
      <td className="leads-check">
        <input type="checkbox" aria-label={lead.name} checked={chosen} onChange={() => act.toggle(lead.id)} />
      </td>
      <LeadCells entry={entry} status={status} />
    </tr>
  );
});

interface VenueProps {
  venue: VenueRow;
  expanded: boolean;
  acting: boolean;
  act: RowActions;
}

// Each list of rows makes its venue rows anew; one stands for the same as before when its group
// and shown events are.
const sameVenue = (a: VenueProps, b: VenueProps) =>
  a.venue.group === b.venue.group &&
  a.venue.events.length === b.venue.events.length &&
  a.venue.events.every((e, i) => e === b.venue.events[i]) &&
  a.expanded === b.expanded &&
  a.acting === b.acting &&
  a.act === b.act;

const VenueRowView = memo(function VenueRowView({ venue, expanded, acting, act }: VenueProps) {
  const first = venue.events[0]?.lead;
  const lead = venue.venueLead;
  const dates = venueDates(venue);
  return (
    <tr className="leads-venue">
      <td className="leads-check">
        <button
          type="button"
          className="leads-triangle"
          aria-expanded={expanded}
          aria-label={`Events at ${venue.venue}`}
          onClick={() => act.expand(venue.key)}
        >
          <span className={expanded ? 'leads-caret open' : 'leads-caret'} aria-hidden="true" />
        </button>
      </td>
      <td className="leads-score">{lead?.audited ? <ScoreBadge value={lead.score} /> : <Dash />}</td>
      <td className="leads-name">
        <span className="leads-venue-name">
          {venue.venue} · {plural(venue.events.length, 'event')}
        </span>
        <div className="leads-sub">{townOf(first?.address) || 'Venue'}</div>
      </td>
      <td className="leads-when leads-dates" title={dates}>
        {dates}
      </td>
      <td className="leads-distance">{milesText(first?.distanceKm) || <Dash />}</td>
      <td className="leads-tags">
        {lead ? (
          <button type="button" className="link" onClick={() => act.open(lead.id)}>
            Open venue lead
          </button>
        ) : (
          <button type="button" className="link" disabled={acting} onClick={() => act.pitch(venue)}>
            Pitch the venue
          </button>
        )}
      </td>
      <td className="leads-status">
        <span className="leads-status-text venue">{lead ? `venue ${statusLabel(lead.status)}` : 'venue'}</span>
      </td>
    </tr>
  );
}, sameVenue);

// The table and its scroll box. A scroll draws only this part again, not the screen around it.
function LeadTable({
  built,
  chosenCount,
  whole,
  prefs,
  selected,
  inBatch,
  acting,
  onSort,
  onSelect,
  act,
}: TableProps) {
  const { rows } = built;
  const scrollRef = useRef<HTMLDivElement>(null);
  const { start, end, padTop, padBottom } = useRowWindow(rows, scrollRef);

  const allChosen = chosenCount > 0 && chosenCount === built.leadIds.length;
  const selectAll = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (selectAll.current) selectAll.current.indeterminate = chosenCount > 0 && !allChosen;
  }, [chosenCount, allChosen]);

  const onRowClick = (e: MouseEvent<HTMLTableSectionElement>) => {
    const opener = (e.target as HTMLElement).closest<HTMLElement>('[data-open]');
    if (opener) {
      act.open(opener.dataset.open ?? '');
      return;
    }
    if (onControl(e)) return;
    const row = (e.target as HTMLElement).closest<HTMLElement>('tr[data-lead]');
    if (row?.dataset.lead) act.open(row.dataset.lead);
  };

  function renderRow(row: ListRow) {
    const key = rowKey(row);
    switch (row.kind) {
      case 'group':
        return (
          <GroupRow
            key={key}
            groupKey={row.key}
            label={row.label}
            count={row.count}
            collapsed={row.collapsed}
            counted={whole}
            act={act}
          />
        );
      case 'venue':
        return <VenueRowView key={key} venue={row.venue} expanded={row.expanded} acting={acting} act={act} />;
      default: {
        const { lead } = row.entry;
        return (
          <LeadRow
            key={key}
            entry={row.entry}
            sub={row.kind === 'sub'}
            chosen={selected.has(lead.id)}
            status={statusText(lead, inBatch)}
            act={act}
          />
        );
      }
    }
  }

  return (
    <div className="leads-scroll" ref={scrollRef}>
      {/* Busy while the rows are the first screenful's, until the whole list is in. */}
      <table className="leads-table" aria-busy={!whole}>
        <colgroup>
          <col className="leads-col-check" />
          <col className="leads-col-score" />
          <col />
          <col className="leads-col-when" />
          <col className="leads-col-distance" />
          <col className="leads-col-tags" />
          <col className="leads-col-status" />
        </colgroup>
        <thead>
          <tr>
            <th className="leads-check">
              <input
                ref={selectAll}
                type="checkbox"
                aria-label="Select all"
                checked={allChosen}
                disabled={!whole || !rows.length}
                onChange={() => onSelect(allChosen ? new Set() : new Set(built.leadIds))}
              />
            </th>
            <SortHeader column="score" label="Score" prefs={prefs} onSort={onSort} />
            <SortHeader column="name" label="Name" prefs={prefs} onSort={onSort} />
            <SortHeader column="when" label="When" prefs={prefs} onSort={onSort} />
            <SortHeader column="distance" label="Distance" prefs={prefs} onSort={onSort} />
            <th>Tags</th>
            <SortHeader column="status" label="Status" prefs={prefs} onSort={onSort} />
          </tr>
        </thead>
        <tbody onClick={onRowClick}>
          {padTop > 0 && (
            <tr className="leads-spacer-row" aria-hidden="true" style={{ height: padTop }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
          {rows.slice(start, end).map(renderRow)}
          {padBottom > 0 && (
            <tr className="leads-spacer-row" aria-hidden="true" style={{ height: padBottom }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
        </tbody>
      </table>
      {rows.length === 0 && (
        <p className="leads-empty">
          {whole ? 'No leads match. Try another filter, or run a search.' : 'Loading leads…'}
        </p>
      )}
    </div>
  );
}

const EMPTY_SET: ReadonlySet<string> = new Set();

export function LeadsPage({ go }: ScreenProps) {
  const toast = useToast();
  const { busy, run } = useBusy();
  const [settings] = useSettings();
  const [data, setData] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<ViewPrefs>(() => readViewPrefs());
  const [status, setStatus] = useState<LeadStatus | ''>('');
  const [minScore, setMinScore] = useState(0);
  const [search, setSearch] = useState('');
  const [showPast, setShowPast] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const [adding, setAdding] = useState(false);
  const [working, setWorking] = useState<Working | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const heading = useRef<HTMLHeadingElement>(null);
  const startRead = useLatestRead();
  const prefsNow = useRef(prefs);
  prefsNow.current = prefs;
  const shownWhole = useRef(false);

  // The kept list when it is still good; else the first screenful from a small query, then the
  // whole list. A load with the whole list already on screen keeps it there until the new one is in.
  // Asked for while the screen is first drawn, not after: the queries run meanwhile.
  const [opening] = useState(() => startLoad(prefs, true));
  const reload = useCallback(async (load?: Load) => {
    const current = startRead();
    const { first, states, whole } = load ?? startLoad(prefsNow.current, !shownWhole.current);
    if (first) {
      let arrived = false;
      whole.then(
        () => (arrived = true),
        () => undefined,
      );
      Promise.all([states, first]).then(
        ([[batches, inBatch], list]) => {
          if (!arrived && current()) setData({ list, batches, inBatch });
        },
        // The whole list comes all the same, or says what went wrong.
        () => undefined,
      );
    }
    try {
      const [[batches, inBatch], list] = await Promise.all([states, whole]);
      if (!current()) return;
      shownWhole.current = true;
      setData({ list, batches, inBatch });
      setLoadError(null);
    } catch (e) {
      if (current()) setLoadError(errorText(e));
    }
  }, [startRead]);

  useEffect(() => {
    openScreens++;
    void reload(opening);
    return () => {
      openScreens--;
      if (kept && keptAt !== writes) refreshSoon();
    };
  }, [reload, opening]);

  const list = data?.list ?? null;
  const whole = list?.whole ?? false;
  // Typing reruns only the filter and the rows, from what earlier keys left: cheap enough to draw
  // the list of each key in the frame after it.
  const [filterShown] = useState(filterByKeys);
  const [rowsOf] = useState(rowsByList);
  const sorted = useMemo(() => (list ? sortEntries(list.entries, prefs.sort, prefs.dir) : []), [list, prefs.sort, prefs.dir]);
  const past = useMemo(() => (list?.whole ? pastCount(list.entries) : 0), [list]);
  const shown = useMemo(
    () => filterShown(sorted, { status, minScore, search, showPast }),
    [filterShown, sorted, status, minScore, search, showPast],
  );
  const built = useMemo(
    () => rowsOf(shown, { grouping: prefs.group, collapsed, expanded }),
    [rowsOf, shown, prefs.group, collapsed, expanded],
  );

  const setPref = (patch: Partial<ViewPrefs>) => {
    setPrefs((p) => ({ ...p, ...patch }));
    saveViewPrefs(patch);
  };
  const onSort = (column: SortColumn) =>
    setPref(prefs.sort === column ? { sort: column, dir: prefs.dir === 1 ? -1 : 1 } : { sort: column, dir: defaultDir(column) });

  const chosen = useMemo(
    () => (selected.size ? built.leadIds.filter((id) => selected.has(id)) : []),
    [built, selected],
  );

  const toggle = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const flip = (set: ReadonlySet<string>, key: string) => {
    const next = new Set(set);
    if (!next.delete(key)) next.add(key);
    return next;
  };

  const open = (id: string) => go({ page: 'lead', id });

  const batchLeads = (ids: readonly string[]): BatchLead[] => {
    const names = new Map(list?.leads.map((l) => [l.id, l.name]));
    return ids.map((id) => ({ id, name: names.get(id) ?? id }));
  };

  // Every bulk action ends the same way: nothing chosen, the list read again, and the keyboard
  // back on the heading, since the buttons it came from are now disabled.
  async function bulk(key: string, step: (ids: string[]) => Promise<void>) {
    const ids = chosen;
    if (!ids.length || busy) return;
    setErrors([]);
    await run(key, () => step(ids));
    setWorking(null);
    setSelected(new Set());
    await reload();
    heading.current?.focus();
  }

  // Auditing and drafting now: the chosen leads one at a time, with progress and the first errors.
  const leadBatch = (kind: BatchKind, done: string) => () =>
    bulk(kind, async (ids) => {
      const outcome = await runLeadBatch(batchLeads(ids), kind, (p) => setWorking(p));
      setErrors(outcome.errors.slice(0, SHOWN_ERRORS));
      toast(doneText(done, outcome.ok, outcome.failed), outcome.failed ? 'error' : 'info');
    });

  const auditNow = leadBatch('audit', 'Audited');

  const auditHalfPrice = () =>
    bulk('half', async (ids) => {
      const queued = await leadsInOpenBatches();
      const outcome = await submitAuditBatch(
        batchLeads(ids.filter((id) => !queued.has(id))),
        (p) => setWorking(p),
      );
      setErrors(outcome.errors.slice(0, SHOWN_ERRORS));
      toast(
        outcome.queued > 0
          ? `${outcome.queued} queued at half price. Results usually arrive within an hour.`
          : `Finished ${outcome.finished} without needing Claude.`,
      );
    });

  const draftPitches = leadBatch('draft', 'Drafted');

  const closeLeads = () =>
    bulk('close', async (ids) => {
      for (const id of ids) await updateLead(id, { status: 'closed' });
    });

  const remove = () =>
    bulk('delete', async (ids) => {
      const pagesLeft = await deleteLeads(ids);
      const deleted = `Deleted ${plural(ids.length, 'lead')}.`;
      if (pagesLeft) toast(`${deleted} ${pagesLeft}`, 'error');
      else toast(deleted);
    });

  const checkNow = async () => {
    if (busy) return;
    await run('poll', async () => {
      const { finished, failed } = await pollAuditBatchesOnce();
      toast(
        finished || failed
          ? `${finished} audits finished${failed ? `, ${failed} need a normal audit` : ''}.`
          : 'Still working on them.',
      );
    });
    setSelected(new Set());
    await reload();
  };

  const pitchVenue = async (venue: VenueRow) => {
    if (busy) return;
    const id = await run('venue', () => ensureVenueLead(venue.group));
    if (id) open(id);
  };

  const handlers = useRef({ open, pitchVenue });
  handlers.current = { open, pitchVenue };
  const [act] = useState<RowActions>(() => ({
    toggle,
    collapse: (key) => setCollapsed((c) => flip(c, key)),
    expand: (key) => setExpanded((x) => flip(x, key)),
    open: (id) => handlers.current.open(id),
    pitch: (venue) => void handlers.current.pitchVenue(venue),
  }));

  const inBatch = data?.inBatch ?? EMPTY_SET;
  const noChoice = chosen.length === 0 || busy !== null;
  // Only while the map is shown: a keystroke in the list need not make its 20,000 markers. The map
  // follows the typing when it can: drawing every marker again takes longer than a key.
  const onMap = prefs.view === 'map' ? shown : null;
  const mapShown = useDeferredValue(onMap) ?? onMap;
  const mapLeads = useMemo(() => (mapShown ? mapShown.map((e) => e.lead) : []), [mapShown]);
  const located = useMemo(() => mapLeads.filter((l) => l.lat != null && l.lng != null).length, [mapLeads]);
  const home =
    settings?.homeLat != null && settings.homeLng != null ? { lat: settings.homeLat, lng: settings.homeLng } : null;
  const batchTotal = data?.batches.reduce((n, b) => n + b.total, 0) ?? 0;

  return (
    <div className="leads">
      <header className="page-head leads-head">
        <div className="leads-title">
          <h1 ref={heading} tabIndex={-1}>
            Leads
          </h1>
          <p className="hint">
            {list?.whole ? `${list.leads.length.toLocaleString('en-US')} saved.` : 'Loading…'} Click a column to sort by it. Leads
            that never reply are cleared after 3 months.
          </p>
        </div>
        <div className="actions">
          <button
            type="button"
            title="Leads, sends, replies and your do-not-contact list as spreadsheets in Downloads"
            disabled={busy !== null}
            onClick={() => void run('export', () => LEAD_HOOKS.exportLeads(), 'Exported to your Downloads folder.')}
          >
            Export
          </button>
          <button type="button" aria-pressed={adding} onClick={() => setAdding((a) => !a)}>
            Add a lead
          </button>
          <button type="button" className="primary" onClick={() => go({ page: 'discover' })}>
            Find more
          </button>
        </div>
      </header>

      {loadError && <Notice kind="error">{loadError}</Notice>}

      {data && data.batches.length > 0 && (
        <div className="notice leads-batches">
          <span>
            {plural(batchTotal, 'audit')} running at half price, sent {timeOf(data.batches[0]?.createdAt ?? '')}. Most
            finish within an hour.
          </span>
          <button type="button" disabled={busy !== null} onClick={() => void checkNow()}>
            {busy === 'poll' ? 'Checking…' : 'Check now'}
          </button>
        </div>
      )}

      <div className="leads-filters">
        <select aria-label="Status" value={status} onChange={(e) => setStatus(e.target.value as LeadStatus | '')}>
          <option value="">All statuses</option>
          {LEAD_STATUSES.map((s) => (
            <option key={s} value={s}>
              {statusLabel(s)}
            </option>
          ))}
        </select>
        <label className="leads-min">
          Min score
          <input
            type="number"
            min={0}
            max={100}
            value={minScore}
            onChange={(e) => setMinScore(Math.min(100, Math.max(0, Math.round(Number(e.target.value) || 0))))}
          />
        </label>
        <input
          type="search"
          className="leads-search"
          aria-label="Search leads"
          placeholder="Search names, kinds, places, tags"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {past > 0 && (
          <label className="check leads-past">
            <input type="checkbox" checked={showPast} onChange={(e) => setShowPast(e.target.checked)} />
            Show past events ({past})
          </label>
        )}
        <span className="leads-spacer" />
        {prefs.view === 'list' && (
          <label className="leads-min">
            Group by
            <select value={prefs.group} onChange={(e) => setPref({ group: e.target.value as Grouping })}>
              {GROUP_CHOICES.map((g) => (
                <option key={g.value} value={g.value}>
                  {g.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <div className="leads-switch" role="group" aria-label="View">
          {(['list', 'map'] as LeadsView[]).map((v) => (
            <button type="button" key={v} aria-pressed={prefs.view === v} onClick={() => setPref({ view: v })}>
              {v === 'list' ? 'List' : 'Map'}
            </button>
          ))}
        </div>
      </div>

      <div className="leads-bulk" role="toolbar" aria-label="Chosen leads">
        <span className="leads-chosen">{chosen.length ? `${chosen.length.toLocaleString('en-US')} selected` : 'None selected'}</span>
        <button type="button" disabled={noChoice} onClick={() => void auditNow()}>
          Audit now
        </button>
        <button
          type="button"
          disabled={noChoice}
          title="Half the Claude cost; results usually within an hour"
          onClick={() => void auditHalfPrice()}
        >
          Audit at half price
        </button>
        <button type="button" disabled={noChoice} onClick={() => void draftPitches()}>
          Draft pitches
        </button>
        <button type="button" disabled={noChoice} onClick={() => void closeLeads()}>
          Close
        </button>
        <ConfirmButton
          className="leads-delete"
          disabled={noChoice}
          label="Delete"
          confirmLabel={`Click to delete ${chosen.length}`}
          onConfirm={() => void remove()}
        />
      </div>

      {working && (
        <div className="leads-working" role="status">
          <div className="leads-working-text">Working on {working.current}…</div>
          <Progress value={working.total ? (working.done / working.total) * 100 : 0} label="Progress of the chosen leads" />
        </div>
      )}
      {errors.length > 0 && (
        <Notice kind="error">
          <ul className="leads-errors">
            {errors.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        </Notice>
      )}

      {prefs.view === 'map' ? (
        <div className="leads-map">
          <Suspense fallback={<p className="leads-empty">Loading map…</p>}>
            <LeadMap leads={mapLeads} home={home} radiusKm={settings?.radiusKm || 40} onOpen={open} />
          </Suspense>
          <p className="hint">
            {located} of {mapLeads.length} shown leads have a location. Filters above apply here too.
          </p>
        </div>
      ) : (
        <LeadTable
          built={built}
          chosenCount={chosen.length}
          whole={whole}
          prefs={prefs}
          selected={selected}
          inBatch={inBatch}
          acting={busy !== null}
          onSort={onSort}
          onSelect={setSelected}
          act={act}
        />
      )}

      <AddLeadDialog
        open={adding}
        onClose={() => setAdding(false)}
        onSaved={(id) => {
          setAdding(false);
          open(id);
        }}
      />
    </div>
  );
}

function rowKey(row: ListRow | undefined): string {
  if (!row) return '';
  switch (row.kind) {
    case 'group':
      return `g:${row.key}`;
    case 'venue':
      return `v:${row.venue.key}`;
    case 'sub':
      return `s:${row.entry.lead.id}`;
    default:
      return `l:${row.entry.lead.id}`;
  }
}
