// The Leads screen: every lead in one list, filtered, grouped and sorted, events at one venue as a
// venue row, bulk actions on the chosen leads, and the map of the same leads. Built for tens of
// thousands of leads: the slim list is read once per load, its search texts and sort keys are
// worked out then, and the table draws only the rows in view.

import { useVirtualizer } from '@tanstack/react-virtual';
import {
  type MouseEvent,
  Suspense,
  lazy,
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
} from 'react';
import { errorText } from '../core/errors';
import { ConfirmButton, Notice, Progress, ScoreBadge } from '../core/kit';
import type { ScreenProps } from '../core/screens';
import { useBusy, useToast } from '../core/toast';
import { useSettings } from '../core/useSettings';
import { plural } from '../core/words';
import { AddLeadDialog } from './AddLeadDialog';
import { type BatchKind, type BatchLead, runLeadBatch } from './audit';
import { type OpenBatch, leadsInOpenBatches, listOpenBatches, pollAuditBatchesOnce, submitAuditBatch } from './batches';
import {
  type Grouping,
  type LeadsView,
  type ListEntry,
  type ListRow,
  type SortColumn,
  type VenueRow,
  type ViewPrefs,
  buildRows,
  defaultDir,
  eventDateText,
  filterEntries,
  milesText,
  pastCount,
  prepareEntries,
  readViewPrefs,
  rowTags,
  saveViewPrefs,
  sortEntries,
  statusText,
  townOf,
  venueDates,
} from './leadsList';
import { deleteLeads, listLeadSummaries, statusLabel, updateLead } from './store';
import { LEAD_STATUSES, type LeadStatus, type LeadSummary } from './types';
import { ensureVenueLead, venueGroups } from './venues';

// Leaflet comes with the map only: nothing else loads this chunk.
const LeadMap = lazy(() => import('./LeadMap'));

const ROW_H = 52;
const GROUP_H = 38;
const HEAD_H = 36;
const COLUMNS = 7;
const SHOWN_ERRORS = 6;

const GROUP_CHOICES: readonly { value: Grouping; label: string }[] = [
  { value: 'when', label: 'When' },
  { value: 'status', label: 'Status' },
  { value: 'kind', label: 'Kind' },
  { value: 'town', label: 'Town' },
  { value: 'none', label: 'None' },
];

interface Loaded {
  leads: LeadSummary[];
  byId: Map<string, LeadSummary>;
  entries: ListEntry[];
  batches: OpenBatch[];
  inBatch: Set<string>;
}

async function loadLeads(): Promise<Loaded> {
  const [leads, batches, inBatch] = await Promise.all([listLeadSummaries(), listOpenBatches(), leadsInOpenBatches()]);
  return {
    leads,
    byId: new Map(leads.map((l) => [l.id, l])),
    entries: prepareEntries(leads, venueGroups(leads)),
    batches,
    inBatch,
  };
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

function LeadCells({ entry, inBatch }: { entry: ListEntry; inBatch: ReadonlySet<string> }) {
  const { lead, town } = entry;
  const status = statusText(lead, inBatch);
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
  const scrollRef = useRef<HTMLDivElement>(null);
  const loads = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++loads.current;
    try {
      const loaded = await loadLeads();
      if (mine !== loads.current) return;
      setData(loaded);
      setLoadError(null);
    } catch (e) {
      if (mine === loads.current) setLoadError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void reload();
    return () => {
      loads.current = -1;
    };
  }, [reload]);

  const deferredSearch = useDeferredValue(search);
  const sorted = useMemo(() => (data ? sortEntries(data.entries, prefs.sort, prefs.dir) : []), [data, prefs.sort, prefs.dir]);
  const past = useMemo(() => (data ? pastCount(data.entries) : 0), [data]);
  const shown = useMemo(
    () => filterEntries(sorted, { status, minScore, search: deferredSearch, showPast }),
    [sorted, status, minScore, deferredSearch, showPast],
  );
  const built = useMemo(
    () => buildRows(shown, { grouping: prefs.group, collapsed, expanded }),
    [shown, prefs.group, collapsed, expanded],
  );
  const rows = built.rows;

  // New functions only with new rows: the virtualizer lays out every row again when they change.
  const estimateSize = useCallback((i: number) => (rows[i]?.kind === 'group' ? GROUP_H : ROW_H), [rows]);
  const getItemKey = useCallback((i: number) => rowKey(rows[i]), [rows]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    getItemKey,
    paddingStart: HEAD_H,
    overscan: 12,
    // Before the first measure (and in a test's DOM, which has no layout).
    initialRect: { width: 1000, height: 720 },
  });

  const setPref = (patch: Partial<ViewPrefs>) => {
    setPrefs((p) => ({ ...p, ...patch }));
    saveViewPrefs(patch);
  };
  const onSort = (column: SortColumn) =>
    setPref(prefs.sort === column ? { sort: column, dir: prefs.dir === 1 ? -1 : 1 } : { sort: column, dir: defaultDir(column) });

  const chosen = useMemo(() => built.leadIds.filter((id) => selected.has(id)), [built.leadIds, selected]);
  const allChosen = built.leadIds.length > 0 && chosen.length === built.leadIds.length;
  const selectAll = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (selectAll.current) selectAll.current.indeterminate = chosen.length > 0 && !allChosen;
  }, [chosen.length, allChosen]);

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
  const onRowClick = (e: MouseEvent<HTMLTableSectionElement>) => {
    const opener = (e.target as HTMLElement).closest<HTMLElement>('[data-open]');
    if (opener) {
      open(opener.dataset.open ?? '');
      return;
    }
    if (onControl(e)) return;
    const row = (e.target as HTMLElement).closest<HTMLElement>('tr[data-lead]');
    if (row?.dataset.lead) open(row.dataset.lead);
  };

  const batchLeads = (ids: readonly string[]): BatchLead[] =>
    ids.map((id) => ({ id, name: data?.byId.get(id)?.name ?? id }));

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
      await deleteLeads(ids);
      toast(`Deleted ${plural(ids.length, 'lead')}.`);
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

  const items = virtualizer.getVirtualItems();
  const padTop = items.length ? (items[0]?.start ?? HEAD_H) - HEAD_H : 0;
  const padBottom = items.length ? virtualizer.getTotalSize() - (items[items.length - 1]?.end ?? 0) : 0;
  const inBatch = data?.inBatch ?? new Set<string>();
  const noChoice = chosen.length === 0 || busy !== null;
  const mapLeads = useMemo(() => shown.map((e) => e.lead), [shown]);
  const located = useMemo(() => mapLeads.filter((l) => l.lat != null && l.lng != null).length, [mapLeads]);
  const home =
    settings?.homeLat != null && settings.homeLng != null ? { lat: settings.homeLat, lng: settings.homeLng } : null;
  const batchTotal = data?.batches.reduce((n, b) => n + b.total, 0) ?? 0;

  function renderRow(row: ListRow) {
    switch (row.kind) {
      case 'group':
        return (
          <tr key={rowKey(row)} className="leads-group">
            <th colSpan={COLUMNS} scope="rowgroup">
              <button
                type="button"
                aria-expanded={!row.collapsed}
                onClick={() => setCollapsed((c) => flip(c, row.key))}
              >
                <span className={row.collapsed ? 'leads-caret' : 'leads-caret open'} aria-hidden="true" />
                {row.label}
                <span className="leads-count">{row.count.toLocaleString('en-US')}</span>
              </button>
            </th>
          </tr>
        );
      case 'venue':
        return renderVenue(row);
      default: {
        const lead = row.entry.lead;
        return (
          <tr
            key={rowKey(row)}
            data-lead={lead.id}
            className={[row.kind === 'sub' && 'leads-subrow', selected.has(lead.id) && 'chosen'].filter(Boolean).join(' ') || undefined}
          >
            <td className="leads-check">
              <input type="checkbox" aria-label={lead.name} checked={selected.has(lead.id)} onChange={() => toggle(lead.id)} />
            </td>
            <LeadCells entry={row.entry} inBatch={inBatch} />
          </tr>
        );
      }
    }
  }

  function renderVenue(row: Extract<ListRow, { kind: 'venue' }>) {
    const { venue } = row;
    const first = venue.events[0]?.lead;
    const lead = venue.venueLead;
    const dates = venueDates(venue);
    return (
      <tr key={rowKey(row)} className="leads-venue">
        <td className="leads-check">
          <button
            type="button"
            className="leads-triangle"
            aria-expanded={row.expanded}
            aria-label={`Events at ${venue.venue}`}
            onClick={() => setExpanded((x) => flip(x, venue.key))}
          >
            <span className={row.expanded ? 'leads-caret open' : 'leads-caret'} aria-hidden="true" />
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
            <button type="button" className="link" onClick={() => open(lead.id)}>
              Open venue lead
            </button>
          ) : (
            <button type="button" className="link" disabled={busy !== null} onClick={() => void pitchVenue(venue)}>
              Pitch the venue
            </button>
          )}
        </td>
        <td className="leads-status">
          <span className="leads-status-text venue">{lead ? `venue ${statusLabel(lead.status)}` : 'venue'}</span>
        </td>
      </tr>
    );
  }

  return (
    <div className="leads">
      <header className="page-head leads-head">
        <div className="leads-title">
          <h1 ref={heading} tabIndex={-1}>
            Leads
          </h1>
          <p className="hint">
            {data ? `${data.leads.length.toLocaleString('en-US')} saved.` : 'Loading…'} Click a column to sort by it. Leads
            that never reply are cleared after 3 months.
          </p>
        </div>
        <div className="actions">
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
        <div className="leads-scroll" ref={scrollRef}>
          {/* Busy while the list still shows the results of an older search text. */}
          <table className="leads-table" aria-busy={search !== deferredSearch}>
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
                    disabled={!built.leadIds.length}
                    onChange={() => setSelected(allChosen ? new Set() : new Set(built.leadIds))}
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
              {items.map((v) => {
                const row = rows[v.index];
                return row ? renderRow(row) : null;
              })}
              {padBottom > 0 && (
                <tr className="leads-spacer-row" aria-hidden="true" style={{ height: padBottom }}>
                  <td colSpan={COLUMNS} />
                </tr>
              )}
            </tbody>
          </table>
          {rows.length === 0 && (
            <p className="leads-empty">{data ? 'No leads match. Try another filter, or run a search.' : 'Loading leads…'}</p>
          )}
        </div>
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
