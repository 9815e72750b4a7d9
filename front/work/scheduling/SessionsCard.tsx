// The project page's "Sessions" card: the project's bookings with their confirm, move and cancel,
// the form for a session added by hand, and the booking links that carry the project so a
// client's own booking lands on it.

import { type FormEvent, useCallback, useEffect, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { Card, ConfirmButton, Field } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import { useBusy, useCopyLink, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { knownZone, spanLabel } from '../../core/lib/zones';
import { clientPagesReady } from '../../pages/clientSite';
import { shootKit } from './bookingPages';
import { BookingMove, useBookingChanges } from './BookingMove';
import { type Booking, addBooking, bookingsForProject, cancelBooking, confirmRequested } from './bookings';
import type { Project } from '../clients';
import { type SessionType, bookingUrl, listSessionTypes } from './sessions';

const PICK_START_TEXT = 'Pick a date and a start time.';
const END_FIRST_TEXT = 'The end has to come after the start.';

const MINUTE = 60_000;
const DEFAULT_MINUTES = 60;
// From two hours on, a length reads better in hours.
const HOURS_FROM_MIN = 120;

const kit = shootKit();

// The form's times: "YYYY-MM-DD" and "HH:MM" as the inputs give them, and the length a blank
// end stands for.
export interface SessionTimes {
  date: string;
  start: string;
  end: string;
  multi: boolean;
  last: string;
  minutes: number;
}

// The session's start and end (ISO, UTC) on the zone's clock, or the text saying what's wrong.
// A blank end is the start plus the length (on the last day for a multi-day event); on a single
// day an end at or before the start is the next morning.
export function sessionSpan(f: SessionTimes, zone: string): { start: string; end: string } | string {
  if (!f.date || !f.start) return PICK_START_TEXT;
  let from: number;
  let to: number;
  if (f.end) {
    const span = kit.span({ date: f.date, start: f.start, end: f.end, multi: f.multi, last: f.last }, zone);
    if (!span) return PICK_START_TEXT;
    ({ start: from, end: to } = span);
  } else {
    from = kit.zoned(f.date, f.start, zone);
    const base = f.multi && f.last ? kit.zoned(f.last, f.start, zone) : from;
    to = base + (f.minutes > 0 ? f.minutes : DEFAULT_MINUTES) * MINUTE;
  }
  if (Number.isNaN(from)) return PICK_START_TEXT;
  if (!(to > from)) return END_FIRST_TEXT;
  return { start: new Date(from).toISOString(), end: new Date(to).toISOString() };
}

// What a blank end means: "blank = 45 min", "blank = 4 hours".
export function blankEndText(minutes: number): string {
  const m = minutes > 0 ? minutes : DEFAULT_MINUTES;
  return `blank = ${m >= HOURS_FROM_MIN ? `${Math.round((m / 60) * 10) / 10} hours` : `${m} min`}`;
}

interface Form extends SessionTimes {
  typeId: string;
  title: string;
  location: string;
  notes: string;
  notify: boolean;
}

const newForm = (project: Project): Form => ({
  typeId: '',
  title: '',
  date: '',
  start: '',
  end: '',
  multi: false,
  last: '',
  minutes: DEFAULT_MINUTES,
  location: project.location,
  notes: '',
  notify: true,
});

function AddSessionForm({
  project,
  types,
  zone,
  busy,
  onAdd,
}: {
  project: Project;
  types: readonly SessionType[];
  zone: string;
  busy: boolean;
  onAdd: (form: Form, span: { start: string; end: string }) => void;
}) {
  const toast = useToast();
  const [form, setForm] = useState(() => newForm(project));
  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));

  const pickType = (typeId: string) => {
    const t = types.find((x) => x.id === typeId);
    if (!t) set({ typeId: '', minutes: DEFAULT_MINUTES });
    else setForm((f) => ({ ...f, typeId, title: t.name, minutes: t.durationMin, location: t.location || f.location }));
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const span = sessionSpan(form, zone);
    if (typeof span === 'string') toast(span, 'error');
    else onAdd(form, span);
  };

  return (
    <form className="bk-form" noValidate onSubmit={submit} aria-label="Add a session">
      <div className="bk-pair">
        <Field label="Type">
          <select value={form.typeId} onChange={(e) => pickType(e.target.value)}>
            <option value="">Other</option>
            {types.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Title">
          <input value={form.title} placeholder="Engagement shoot" onChange={(e) => set({ title: e.target.value })} />
        </Field>
      </div>
      <div className="bk-times">
        <Field label="Date">
          <input type="date" value={form.date} onChange={(e) => set({ date: e.target.value })} />
        </Field>
        <Field label="Start">
          <input type="time" value={form.start} onChange={(e) => set({ start: e.target.value })} />
        </Field>
        <Field label="Ends" hint={form.multi ? 'on the last day' : `${blankEndText(form.minutes)}, past midnight is fine`}>
          <input type="time" value={form.end} onChange={(e) => set({ end: e.target.value })} />
        </Field>
        {form.multi && (
          <Field label="Last day">
            <input type="date" value={form.last} min={form.date || undefined} onChange={(e) => set({ last: e.target.value })} />
          </Field>
        )}
      </div>
      <label className="check">
        <input type="checkbox" checked={form.multi} onChange={(e) => set({ multi: e.target.checked })} />
        It runs more than one day
      </label>
      <Field label="Location">
        <input value={form.location} onChange={(e) => set({ location: e.target.value })} />
      </Field>
      <Field label="Notes">
        <textarea rows={2} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
      </Field>
      <label className="check">
        <input type="checkbox" checked={form.notify} onChange={(e) => set({ notify: e.target.checked })} />
        Email the client an invite
      </label>
      <div className="actions">
        <button type="submit" className="primary" disabled={busy}>
          Add session
        </button>
      </div>
    </form>
  );
}

interface Loaded {
  bookings: Booking[];
  types: SessionType[];
}

export function SessionsCard({ project }: { project: Project }) {
  const [settings] = useSettings();
  const toast = useToast();
  const copy = useCopyLink();
  const { busy, run } = useBusy();
  const [data, setData] = useState<Loaded | null>(null);
  const [open, setOpen] = useState(false);
  const projectId = project.id;

  // A slower earlier read never overwrites a later one.
  const startRead = useLatestRead();
  const load = useCallback(() => {
    const latest = startRead();
    Promise.all([bookingsForProject(projectId), listSessionTypes()]).then(
      ([bookings, types]) => latest() && setData({ bookings, types }),
      (e: unknown) => latest() && toast(errorText(e), 'error'),
    );
  }, [projectId, toast, startRead]);

  useEffect(() => {
    load();
  }, [load]);
  useBookingChanges(load);

  const act = (key: string, step: () => Promise<unknown>, success?: string | ((value: unknown) => string)) =>
    void run(key, step, success).finally(load);

  const add = (form: Form, span: { start: string; end: string }) =>
    void run(
      'add',
      () =>
        addBooking({
          projectId,
          sessionTypeId: form.typeId || null,
          title: form.title.trim() || 'Session',
          start: span.start,
          end: span.end,
          location: form.location.trim(),
          notes: form.notes.trim(),
          notify: form.notify,
        }),
      'Session added.',
    ).then((id) => {
      if (id !== undefined) setOpen(false);
      load();
    });

  const zone = knownZone(settings?.timezone);
  const bookings = data?.bookings ?? [];
  const types = data?.types ?? [];
  const ready = !!settings && clientPagesReady(settings);

  return (
    <Card
      title="Sessions"
      actions={
        <button type="button" disabled={!data} onClick={() => setOpen(!open)}>
          {open ? 'Close' : 'Add a session'}
        </button>
      }
    >
      {open && data && <AddSessionForm project={project} types={types} zone={zone} busy={busy === 'add'} onAdd={add} />}
      {data && bookings.length === 0 && !open && (
        <p className="inv-empty">No sessions yet. Add one yourself, or let the client pick a time from the booking links below.</p>
      )}
      {bookings.length > 0 && (
        <ul className="inv-list">
          {bookings.map((b) => (
            <li key={b.id} className="inv" aria-label={b.title}>
              <div className="inv-head">
                <span className="inv-number">{b.title}</span>
                <span className="inv-sub">{spanLabel(b.start, b.end, zone)}</span>
                {b.location && <span className="inv-sub">{b.location}</span>}
                <span className={`inv-badge ${b.status}`}>{b.status}</span>
                {b.calendarEventId && <span className="inv-sub">on your calendar</span>}
                <span className="inv-actions">
                  {b.status === 'requested' && (
                    <button
                      type="button"
                      disabled={busy !== null}
                      onClick={() => act(`confirm:${b.id}`, () => confirmRequested(b.id), (text) => String(text))}
                    >
                      Confirm
                    </button>
                  )}
                  <BookingMove booking={b} zone={zone} />
                  <ConfirmButton
                    label="Cancel"
                    confirmLabel="Click again to cancel"
                    disabled={busy !== null}
                    onConfirm={() => act(`cancel:${b.id}`, () => cancelBooking(b.id))}
                  />
                </span>
              </div>
            </li>
          ))}
        </ul>
      )}
      {ready && types.length > 0 && (
        <div className="bk-links">
          <h3 className="sect-heading">Booking links for this client</h3>
          {project.portalUrl ? (
            <ul className="inv-list">
              {types.map((t) => {
                const url = `${bookingUrl(settings, t)}?p=${encodeURIComponent(project.slug)}`;
                return (
                  <li key={t.id} className="bk-link" aria-label={t.name}>
                    <span className="inv-number">{t.name}</span>
                    <span className="inv-sub">{url}</span>
                    <button type="button" onClick={() => void copy(url)}>
                      Copy link
                    </button>
                  </li>
                );
              })}
            </ul>
          ) : (
            <p className="hint">Publish the project page first; these links carry the project so bookings land here.</p>
          )}
        </div>
      )}
    </Card>
  );
}
