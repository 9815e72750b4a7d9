// The Find screen: the search form with its cost hints, the running search and its audit buttons,
// and the saved searches with their schedules.

import { type ReactNode, type RefObject, useCallback, useEffect, useRef, useState } from 'react';
import { LEAD_CATEGORIES, NICHES, SIGNALS } from '../../core/settings/catalogs';
import { errorText } from '../../core/lib/errors';
import { Card, ConfirmButton, Field, ListEditor, Notice, Progress } from '../../core/ui/kit';
import { useLatestRead, useLiveRead } from '../../core/ui/latestRead';
import type { ScreenProps } from '../../core/ui/routes';
import { hasSecret } from '../../core/settings/secrets';
import type { Settings } from '../../core/settings/settings';
import { useBusy, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { submitAuditBatch } from '../research';
import { EVENT_PLATFORMS, EVENT_SOURCES, type EventOptions } from '../events';
import { filingsFor } from './filings';
import {
  NO_EVENTS_WARNING,
  NO_PLACES_WARNING,
  PER_QUERY_CHOICES,
  WEEKS_CHOICES,
  categoryKind,
  costLine,
  countsSentence,
  coverageLine,
  eventOptions,
  halfPriceMessage,
  loadedInput,
  milesOf,
  noEventsPicked,
  noPlacesPicked,
  noteTone,
  radiusKmOf,
  runLine,
  runNowMessage,
  searchSummary,
  toggleGenre,
  weeksLabel,
} from './findForm';
import { type SearchJob, clearFinishedJobs, leadsToAudit, startAuditJob, startSearchJob, useJobs } from './leadJobs';
import {
  SCHEDULES,
  type SavedSearch,
  deleteSavedSearch,
  listSavedSearches,
  runSearch,
  saveSearch,
  updateSavedSearch,
} from './savedSearches';
import { MAX_MAP_RADIUS_KM, type SearchInput, searchDefaults, searchPlan } from './search';

const SIGNAL_CHOICES = SIGNALS.filter((s) => s.kind !== 'map');
const PLATFORM_GROUPS = [...new Set(EVENT_PLATFORMS.map((p) => p.group))].map((group) => ({
  group,
  platforms: EVENT_PLATFORMS.filter((p) => p.group === group),
}));

const toggled = (list: readonly string[], id: string, on: boolean) =>
  on ? (list.includes(id) ? [...list] : [...list, id]) : list.filter((x) => x !== id);

// The home label's first two parts: "Springfield, PA".
const homeShort = (label: string) =>
  label
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean)
    .slice(0, 2)
    .join(', ');

function Check({ checked, onChange, children }: { checked: boolean; onChange: (on: boolean) => void; children: ReactNode }) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{children}</span>
    </label>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="find-section">
      <h3>{title}</h3>
      {children}
    </div>
  );
}

// ---- the form ----

interface FormProps {
  input: SearchInput;
  set: (next: SearchInput) => void;
  settings: Settings;
  milesText: string;
  setMilesText: (text: string) => void;
}

function WhatCard({ input, set }: Pick<FormProps, 'input' | 'set'>) {
  const genres = input.genres ?? [];
  const categories = input.categories ?? [];
  return (
    <Card title="What to look for">
      <Section title="Photography genre">
        <div className="find-chips" role="group" aria-label="Photography genre">
          {NICHES.map((n) => {
            const on = genres.includes(n.id);
            return (
              <button
                type="button"
                key={n.id}
                className={on ? 'find-chip on' : 'find-chip'}
                aria-pressed={on}
                onClick={() => set(toggleGenre(input, n.id))}
              >
                {n.label}
              </button>
            );
          })}
        </div>
      </Section>
      <Section title="What to photograph">
        <div className="find-grid">
          {LEAD_CATEGORIES.map((c) => (
            <Check
              key={c.id}
              checked={categories.includes(c.id)}
              onChange={(on) => set({ ...input, categories: toggled(categories, c.id, on) })}
            >
              {c.label}
              {' · '}<span className="hint">{categoryKind(c)}</span>
            </Check>
          ))}
        </div>
      </Section>
      <Section title="Look for">
        <div className="find-row">
          <Check checked={input.findPlaces ?? true} onChange={(on) => set({ ...input, findPlaces: on })}>
            Businesses and places
          </Check>
          <Check checked={input.findEvents ?? false} onChange={(on) => set({ ...input, findEvents: on })}>
            Upcoming events (the organizer gets the pitch)
          </Check>
        </div>
        {noPlacesPicked(input) && <Notice kind="warn">{NO_PLACES_WARNING}</Notice>}
        {noEventsPicked(input) && <Notice kind="warn">{NO_EVENTS_WARNING}</Notice>}
      </Section>
    </Card>
  );
}

function WhereCard({ input, set, settings, milesText, setMilesText }: FormProps) {
  return (
    <Card>
      <div className="find-where">
        <Field label="Area">
          <input
            value={input.area}
            placeholder={homeShort(settings.homeLabel ?? '')}
            onChange={(e) => set({ ...input, area: e.target.value })}
          />
        </Field>
        <Field label="Radius (miles)">
          <input
            type="number"
            min={1}
            max={150}
            value={milesText}
            onChange={(e) => {
              setMilesText(e.target.value);
              set({ ...input, radiusKm: radiusKmOf(e.target.value) });
            }}
            onBlur={() => setMilesText(String(milesOf(input.radiusKm)))}
          />
        </Field>
        <Field label="Results per search term" hint="businesses only">
          <select value={input.perQuery} onChange={(e) => set({ ...input, perQuery: Number(e.target.value) })}>
            {PER_QUERY_CHOICES.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </Field>
      </div>
    </Card>
  );
}

function BusinessesCard({ input, set, settings }: Pick<FormProps, 'input' | 'set' | 'settings'>) {
  const typed = input.area.trim();
  const home = settings.homeLat != null && settings.homeLng != null ? { lat: settings.homeLat, lng: settings.homeLng } : null;
  const reaching =
    typed || !home ? null : filingsFor(home, settings.homeState ?? '', Math.min(input.radiusKm, MAX_MAP_RADIUS_KM));
  return (
    <Card title="Businesses and places">
      <Section title="Other kinds of business">
        <ListEditor
          values={input.customIndustries}
          onChange={(customIndustries) => set({ ...input, customIndustries })}
          placeholder="e.g. tattoo studio"
        />
      </Section>
      <Section title="Map search">
        <Check checked={input.mapSearch} onChange={(on) => set({ ...input, mapSearch: on })}>
          Search the map
        </Check>
        {settings.useGooglePlaces && (
          <Check checked={input.onlyFewReviews} onChange={(on) => set({ ...input, onlyFewReviews: on })}>
            Only Google results with under 10 reviews
          </Check>
        )}
        <Check checked={input.onlyNoWebsite} onChange={(on) => set({ ...input, onlyNoWebsite: on })}>
          Only businesses with no website
        </Check>
      </Section>
      <Section title="Signals">
        <div className="find-grid">
          {SIGNAL_CHOICES.map((s) => (
            <Check
              key={s.id}
              checked={input.signals.includes(s.id)}
              onChange={(on) => set({ ...input, signals: toggled(input.signals, s.id, on) })}
            >
              {s.label}
              {' · '}<span className="hint">{s.cost}</span>
            </Check>
          ))}
        </div>
        <p className="find-note">{coverageLine(reaching)}</p>
      </Section>
      <Section title="Custom signals">
        <ListEditor
          values={input.customSignals}
          onChange={(customSignals) => set({ ...input, customSignals })}
          placeholder="e.g. new chef announced"
        />
      </Section>
    </Card>
  );
}

function EventsCard({ input, set }: Pick<FormProps, 'input' | 'set'>) {
  const events = eventOptions(input);
  const setEvents = (patch: Partial<EventOptions>) => set({ ...input, events: { ...input.events, ...patch } });
  return (
    <Card title="Upcoming events">
      <Section title="Other kinds of events">
        <ListEditor
          values={events.customTypes}
          onChange={(customTypes) => setEvents({ customTypes })}
          placeholder="e.g. dog shows"
        />
      </Section>
      <Section title="Where to look">
        {EVENT_SOURCES.map((s) => (
          <Check
            key={s.id}
            checked={events.sources.includes(s.id)}
            onChange={(on) => setEvents({ sources: toggled(events.sources, s.id, on) })}
          >
            {s.label}
            {' · '}<span className="hint">{s.cost}</span>
          </Check>
        ))}
      </Section>
      <Section title="Listing sites">
        <div className="actions find-all">
          <button type="button" onClick={() => setEvents({ platforms: EVENT_PLATFORMS.map((p) => p.id) })}>
            All ({EVENT_PLATFORMS.length})
          </button>
          <button type="button" onClick={() => setEvents({ platforms: [] })}>
            None
          </button>
        </div>
        <div className="find-groups">
          {PLATFORM_GROUPS.map(({ group, platforms }) => (
            <fieldset key={group} className="find-group">
              <legend>{group}</legend>
              {platforms.map((p) => (
                <Check
                  key={p.id}
                  checked={events.platforms.includes(p.id)}
                  onChange={(on) => setEvents({ platforms: toggled(events.platforms, p.id, on) })}
                >
                  {p.label}
                </Check>
              ))}
            </fieldset>
          ))}
        </div>
      </Section>
      <Section title="Calendar pages">
        <ListEditor
          values={events.calendarUrls}
          onChange={(calendarUrls) => setEvents({ calendarUrls })}
          placeholder="https://…"
        />
      </Section>
      <Section title="How far ahead">
        <select
          className="find-narrow"
          aria-label="How far ahead"
          value={events.weeksAhead}
          onChange={(e) => setEvents({ weeksAhead: Number(e.target.value) })}
        >
          {WEEKS_CHOICES.map((w) => (
            <option key={w} value={w}>
              {weeksLabel(w)}
            </option>
          ))}
        </select>
      </Section>
    </Card>
  );
}

// ---- running it ----

function RunCard({
  input,
  placesAllowed,
  running,
  onSaved,
}: {
  input: SearchInput;
  placesAllowed: boolean;
  running: boolean;
  onSaved: () => void;
}) {
  const toast = useToast();
  const { busy, run } = useBusy();
  const [name, setName] = useState<string | null>(null);
  const cost = costLine(input, placesAllowed);

  const search = () => {
    if (!startSearchJob(input)) toast("A search is already running. It'll tell you when it's done.");
  };
  const save = async () => {
    const done = await run('save', () => saveSearch(name ?? '', input), 'Saved. Pick a schedule for it under Saved searches.');
    if (done !== undefined) {
      setName(null);
      onSaved();
    }
  };

  return (
    <Card>
      {cost && <p className="find-cost">{cost}</p>}
      <div className="actions">
        <button type="button" className="primary find-go" onClick={search}>
          {running ? 'Searching…' : 'Search'}
        </button>
        <button type="button" aria-expanded={name !== null} onClick={() => setName(name === null ? input.area.trim() || 'Near home' : null)}>
          Save this search
        </button>
      </div>
      {name !== null && (
        <div className="find-save">
          <Field label="Name">
            <div className="row">
              <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
              <button type="button" disabled={busy !== null} onClick={() => void save()}>
                Save
              </button>
            </div>
          </Field>
        </div>
      )}
    </Card>
  );
}

function searchTitle(job: SearchJob): string {
  if (job.running) return job.progress?.current ? `Searching "${job.progress.current}"…` : 'Starting the search…';
  return job.error ? 'The search stopped' : 'Search finished';
}

function SearchBox({ job, go, heading }: { job: SearchJob; go: ScreenProps['go']; heading: RefObject<HTMLHeadingElement | null> }) {
  const toast = useToast();
  const { busy, run } = useBusy();
  const figures = job.result ?? job.progress;
  const done = job.progress?.done ?? 0;
  const total = job.progress?.total ?? 0;
  const finished = !job.running && !!job.result;

  const auditNow = async () => {
    const leads = await leadsToAudit(job);
    if (!leads.length) toast('No new leads to audit.');
    else if (!startAuditJob(leads)) toast('Audits are already running.');
  };
  const halfPrice = () =>
    run('half', async () => {
      const leads = await leadsToAudit(job);
      if (!leads.length) return 'No new leads to audit.';
      const outcome = await submitAuditBatch(leads);
      if (!outcome.queued && !outcome.finished && outcome.errors[0]) throw new Error(outcome.errors[0]);
      return halfPriceMessage(outcome);
    }, (message) => message);
  const clear = () => {
    clearFinishedJobs();
    heading.current?.focus();
  };

  return (
    <Card
      title={searchTitle(job)}
      actions={
        !job.running && (
          <button type="button" onClick={clear}>
            Clear
          </button>
        )
      }
    >
      <Progress value={job.result ? 100 : total ? (done / total) * 100 : 0} label="Search progress" />
      {figures && <p className="find-counts">{countsSentence(figures.found, figures.added, searchPlan(job.input))}</p>}
      {job.running && (
        <p className="find-note">You can leave this page. The search keeps going, and you'll get a notification when it's done.</p>
      )}
      {job.error && <Notice kind="error">{job.error}</Notice>}
      {job.result && job.result.notes.length > 0 && (
        <ul className="find-notes">
          {job.result.notes.map((note, i) => (
            <li key={i}>{note}</li>
          ))}
        </ul>
      )}
      {finished && (
        <>
          <div className="actions">
            <button type="button" className="primary" onClick={() => void auditNow()}>
              Audit new leads now
            </button>
            <button type="button" disabled={busy !== null} onClick={() => void halfPrice()}>
              Audit at half price
            </button>
            <button type="button" onClick={() => go({ page: 'leads' })}>
              View leads
            </button>
          </div>
          <p className="find-note">
            Now: a few cents each, 20 to 40 seconds apiece. Half price: same audit, back within about an hour.
          </p>
        </>
      )}
    </Card>
  );
}

function AuditBox({ audit }: { audit: NonNullable<ReturnType<typeof useJobs>['audit']> }) {
  const p = audit.progress;
  const title = audit.running ? `Auditing ${p?.current ?? ''}`.trim() : 'Audits finished';
  const errors = audit.result?.errors ?? [];
  return (
    <Card title={title}>
      <Progress value={audit.running ? (p?.total ? (p.done / p.total) * 100 : 0) : 100} label="Audit progress" />
      {errors.length > 0 && (
        <ul className="find-notes find-errors">
          {errors.map((e, i) => (
            <li key={i}>{e}</li>
          ))}
        </ul>
      )}
    </Card>
  );
}

// ---- saved searches ----

function SavedRow({
  search,
  onChanged,
  onLoad,
  onDeleted,
}: {
  search: SavedSearch;
  onChanged: () => void;
  onLoad: (input: SearchInput) => void;
  onDeleted: () => void;
}) {
  const toast = useToast();
  const { busy, run } = useBusy();
  const change = (patch: Parameters<typeof updateSavedSearch>[1]) =>
    void run('change', () => updateSavedSearch(search.id, patch)).then(onChanged);
  const runNow = async () => {
    const outcome = await run('run', () => runSearch(search));
    if (!outcome) return;
    const { message, tone } = runNowMessage(outcome);
    toast(message, tone);
    onChanged();
  };
  const remove = async () => {
    await run('delete', () => deleteSavedSearch(search.id));
    onDeleted();
  };
  const label = `Schedule of ${search.name}`;
  return (
    <li className="find-saved">
      <div className="find-saved-head">
        <strong>{search.name}</strong>
        <span className="find-saved-when">{runLine(search)}</span>
      </div>
      <div className="find-summary">{searchSummary(search.input)}</div>
      {search.lastNote && <div className={`find-last-note ${noteTone(search.lastNote)}`}>{search.lastNote}</div>}
      <div className="find-saved-controls">
        <select aria-label={label} value={search.schedule} disabled={busy !== null} onChange={(e) => change({ schedule: e.target.value })}>
          {SCHEDULES.map((s) => (
            <option key={s.id} value={s.id}>
              {s.label}
            </option>
          ))}
        </select>
        <label className="check">
          <input
            type="checkbox"
            checked={search.autoAudit}
            disabled={busy !== null}
            onChange={(e) => change({ autoAudit: e.target.checked })}
          />
          <span>Audit new leads at half price</span>
        </label>
        <span className="find-spacer" />
        <button type="button" disabled={busy !== null} onClick={() => void runNow()}>
          {busy === 'run' ? 'Running…' : 'Run now'}
        </button>
        <button type="button" onClick={() => onLoad(search.input)}>
          Load into the form
        </button>
        <ConfirmButton
          disabled={busy !== null}
          label="Delete"
          confirmLabel="Click again to delete"
          onConfirm={() => void remove()}
        />
      </div>
    </li>
  );
}

function SavedSearches({
  searches,
  reload,
  onLoad,
  heading,
}: {
  searches: SavedSearch[];
  reload: () => void;
  onLoad: (input: SearchInput) => void;
  heading: RefObject<HTMLHeadingElement | null>;
}) {
  if (!searches.length) return null;
  return (
    <Card
      title={
        <>
          Saved searches{' · '}
          <span className="hint">scheduled ones run on their own while the app is open</span>
        </>
      }
    >
      <ul className="find-saved-list">
        {searches.map((s) => (
          <SavedRow
            key={s.id}
            search={s}
            onChanged={reload}
            onLoad={onLoad}
            onDeleted={() => {
              reload();
              heading.current?.focus();
            }}
          />
        ))}
      </ul>
    </Card>
  );
}

const SAVED_SETTLE_MS = 800;

function useSavedSearches(): [SavedSearch[], () => void] {
  const toast = useToast();
  const [searches, setSearches] = useState<SavedSearch[]>([]);
  const startRead = useLatestRead();
  const reload = useCallback(() => {
    const latest = startRead();
    listSavedSearches().then(
      (list) => latest() && setSearches(list),
      (e: unknown) => toast(errorText(e), 'error'),
    );
  }, [toast, startRead]);
  // Read again once writes settle: a run's new last-run line, searches another computer saved.
  useLiveRead(reload, SAVED_SETTLE_MS);
  return [searches, reload];
}

export function FindPage({ go }: ScreenProps) {
  const [settings] = useSettings();
  const jobs = useJobs();
  const [input, setInput] = useState<SearchInput | null>(null);
  const [milesText, setMilesText] = useState('');
  const [hasKey, setHasKey] = useState(false);
  const [searches, reload] = useSavedSearches();
  const heading = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    if (settings && !input) {
      const start = searchDefaults(settings);
      setInput(start);
      setMilesText(String(milesOf(start.radiusKm)));
    }
  }, [settings, input]);

  useEffect(() => {
    let live = true;
    hasSecret('google_api_key').then(
      (has) => live && setHasKey(has),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const load = (saved: SearchInput) => {
    if (!settings) return;
    const next = loadedInput(saved, searchDefaults(settings));
    setInput(next);
    setMilesText(String(milesOf(next.radiusKm)));
    heading.current?.focus();
  };

  return (
    <div className="find">
      <header className="page-head">
        <h1 ref={heading} tabIndex={-1}>
          Find leads
        </h1>
      </header>
      {!settings || !input ? (
        <p className="hint">Loading…</p>
      ) : (
        <div className="find-layout">
          <div className="find-form">
            <WhatCard input={input} set={setInput} />
            <WhereCard input={input} set={setInput} settings={settings} milesText={milesText} setMilesText={setMilesText} />
            {(input.findPlaces ?? true) && <BusinessesCard input={input} set={setInput} settings={settings} />}
            {(input.findEvents ?? false) && <EventsCard input={input} set={setInput} />}
            <SavedSearches searches={searches} reload={reload} onLoad={load} heading={heading} />
          </div>
          <aside className="find-side">
            <RunCard
              input={input}
              placesAllowed={!!settings.useGooglePlaces && hasKey}
              running={!!jobs.search?.running}
              onSaved={reload}
            />
            {jobs.search && <SearchBox job={jobs.search} go={go} heading={heading} />}
            {jobs.audit && <AuditBox audit={jobs.audit} />}
          </aside>
        </div>
      )}
    </div>
  );
}
