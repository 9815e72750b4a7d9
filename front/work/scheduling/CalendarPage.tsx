// The Calendar screen: requests waiting for a yes, the sessions of the next 90 days (each movable
// in place), and the session types whose booking pages the clients site carries. Days and times
// are the studio's, in the settings time zone.

import { type FormEvent, useCallback, useEffect, useState } from 'react';
import { errorText } from '../../core/lib/errors';
import { Card, ConfirmButton, Field, LinkActions, Notice, Switch } from '../../core/ui/kit';
import { useLatestRead } from '../../core/ui/latestRead';
import { isLinux, isMac } from '../../core/ui/platform';
import type { ScreenProps } from '../../core/ui/routes';
import type { Settings } from '../../core/settings/settings';
import { type Busy, useBusy, useToast } from '../../core/ui/toast';
import { useSettings } from '../../core/settings/useSettings';
import { plural } from '../../core/lib/words';
import { knownZone, spanLabel } from '../../core/lib/zones';
import { clientPagesReady } from '../../pages/clientSite';
import { BookingMove, useBookingChanges } from './BookingMove';
import { CONFIRMED_EMAILED_TEXT, type UpcomingBooking, cancelBooking, confirmRequested, upcomingBookings } from './bookings';
import { calendarReady } from './calendars';
import { monthDayTime } from '../money';
import { publishLivePortals } from '../portal';
import {
  NEW_SESSION_TYPE,
  type SessionType,
  type SessionTypeInput,
  bookingUrl,
  deleteSessionType,
  listSessionTypes,
  publishSlots,
  saveSessionType,
} from './sessions';

const HORIZON_DAYS = 90;

// What the heading says when no calendar is chosen, in the words of the platform's calendar.
export function connectCalendarText(platform: { isMac: boolean; isLinux: boolean }): string {
  if (platform.isMac) return 'Connect Google or Apple Calendar in Settings → Scheduling so open times skip your busy hours.';
  if (platform.isLinux) {
    return "Connect Google Calendar or this computer's calendar in Settings → Scheduling so open times skip your busy hours.";
  }
  return 'Connect Google Calendar in Settings → Scheduling so open times skip your busy hours.';
}

const refreshedText = (n: number): string => `Open times refreshed for ${plural(n, 'session type')}.`;

// A confirmation whose invitation went is simply confirmed; any other answer says what became of
// the mail, so a failed or held invitation isn't missed.
const confirmedText = (answer: string): string => (answer === CONFIRMED_EMAILED_TEXT ? 'Confirmed.' : answer);

const hasProvider = (s: Settings): boolean => s.calendarProvider === 'google' || s.calendarProvider === 'apple';

// ---- the session type form ----

type Kind = SessionType['kind'];

const SHOOT_FLOOR_MIN = 120;
const SHOOT_RAISED_MIN = 240;

const KINDS = [
  { value: 'meeting' as const, label: 'Call or meeting' },
  { value: 'shoot' as const, label: 'Shoot or event' },
];

const KIND_TEXT: Record<Kind, string> = {
  shoot:
    'The client picks a date, a start and an end, past midnight or over several days if they need. It comes to you as a request to confirm.',
  meeting: 'The client picks an open time inside your office hours, and it books itself if that time is still free.',
};

interface TypeForm {
  id: string | undefined;
  kind: Kind;
  name: string;
  // Hours for a shoot, minutes otherwise, as typed.
  length: string;
  buffer: string;
  location: string;
  description: string;
  public: boolean;
}

const readable = (text: string): number | null => {
  const n = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(n) && n > 0 ? n : null;
};

// The length typed, in minutes: a shoot's hours default to 4, a call's minutes to 60.
function lengthMinutes(kind: Kind, length: string): number {
  const n = readable(length);
  return kind === 'shoot' ? Math.round((n ?? 4) * 60) : Math.round(n ?? 60);
}

const hoursText = (minutes: number): string => String(Math.round((minutes / 60) * 100) / 100);

function formOf(type: SessionTypeInput): TypeForm {
  const kind: Kind = type.kind === 'shoot' ? 'shoot' : 'meeting';
  const minutes = type.durationMin ?? 60;
  return {
    id: type.id,
    kind,
    name: type.name ?? '',
    length: kind === 'shoot' ? hoursText(minutes) : String(minutes),
    buffer: String(type.bufferMin ?? 0),
    location: type.location ?? '',
    description: type.description ?? '',
    public: !!type.public,
  };
}

// A shoot shorter than two hours is almost always a call's length carried over: it becomes four.
export function switchKind(form: TypeForm, kind: Kind): TypeForm {
  if (kind === form.kind) return form;
  const minutes = lengthMinutes(form.kind, form.length);
  if (kind === 'meeting') return { ...form, kind, length: String(minutes) };
  return { ...form, kind, length: hoursText(minutes < SHOOT_FLOOR_MIN ? SHOOT_RAISED_MIN : minutes) };
}

function SessionTypeEditor({ type, busy, onSave }: { type: SessionTypeInput; busy: boolean; onSave: (form: TypeForm) => void }) {
  const [form, setForm] = useState(() => formOf(type));
  const set = (patch: Partial<TypeForm>) => setForm((f) => ({ ...f, ...patch }));
  const shoot = form.kind === 'shoot';

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!busy) onSave(form);
  };

  return (
    <form className="bk-form" noValidate onSubmit={submit} aria-label="Session type">
      <div className="field">
        <span className="field-label">What is it?</span>
        <Switch label="What is it?" options={KINDS} value={form.kind} onChange={(kind: Kind) => setForm((f) => switchKind(f, kind))} />
        <span className="hint">{KIND_TEXT[form.kind]}</span>
      </div>
      <Field label="Name">
        <input value={form.name} placeholder="Portrait session" onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <div className="bk-pair">
        {shoot ? (
          <Field label="Usual length" hint="hours">
            <input type="number" min="0.5" step="0.5" value={form.length} onChange={(e) => set({ length: e.target.value })} />
          </Field>
        ) : (
          <Field label="Length" hint="minutes">
            <input type="number" min="15" step="15" value={form.length} onChange={(e) => set({ length: e.target.value })} />
          </Field>
        )}
        <Field label="Gap around it" hint="minutes">
          <input type="number" min="0" step="5" value={form.buffer} onChange={(e) => set({ buffer: e.target.value })} />
        </Field>
      </div>
      <Field label="Where">
        <input value={form.location} onChange={(e) => set({ location: e.target.value })} />
      </Field>
      <Field label="Description" hint="shown on the booking page">
        <textarea rows={3} value={form.description} onChange={(e) => set({ description: e.target.value })} />
      </Field>
      <label className="check">
        <input type="checkbox" checked={form.public} onChange={(e) => set({ public: e.target.checked })} />
        Anyone with the link can book (for your website)
      </label>
      <div className="actions">
        <button type="submit" className="primary" disabled={busy}>
          Save
        </button>
      </div>
    </form>
  );
}

const typeLength = (t: SessionType): string =>
  t.kind === 'shoot' ? `shoot · about ${Math.round(t.durationMin / 6) / 10} hr` : `${t.durationMin} min`;

function publishedText(iso: string, zone: string): string {
  if (Number.isNaN(Date.parse(iso))) return '';
  return `Open times last published ${monthDayTime(iso, zone)}. They refresh every hour while VISTREL is open, and after every booking.`;
}

function SessionTypesCard({
  types,
  settings,
  busy,
  reload,
}: {
  types: readonly SessionType[];
  settings: Settings;
  busy: Busy;
  reload: () => void;
}) {
  const toast = useToast();
  // The type in the form: a new one, one being edited, or none when the form is closed.
  const [editing, setEditing] = useState<SessionTypeInput | null>(null);
  const ready = clientPagesReady(settings);
  const zone = knownZone(settings.timezone);

  const save = async (form: TypeForm) => {
    if (!form.name.trim()) {
      toast('Give the session a name.', 'error');
      return;
    }
    const buffer = Number(form.buffer.trim());
    const saved = await busy.run(
      'save',
      () =>
        saveSessionType({
          id: form.id,
          kind: form.kind,
          name: form.name.trim(),
          durationMin: lengthMinutes(form.kind, form.length),
          bufferMin: Number.isFinite(buffer) && buffer > 0 ? Math.round(buffer) : 0,
          location: form.location.trim(),
          description: form.description.trim(),
          public: form.public,
        }),
      'Saved.',
    );
    if (saved === undefined) return;
    setEditing(null);
    reload();
    // The pages carry the types' names, lengths and places: they go out again at once, and the
    // project pages too when a clients-only type changed, as they offer those.
    const portals = !form.public || types.some((t) => t.id === form.id && !t.public);
    if (ready) {
      await busy.run('publish', async () => {
        await publishSlots();
        if (portals) await publishLivePortals();
      });
    }
  };

  const published = publishedText(String(settings.slotsPublishedAt ?? ''), zone);

  return (
    <Card
      title="Session types"
      actions={
        <button type="button" onClick={() => setEditing(editing ? null : { ...NEW_SESSION_TYPE })}>
          {editing ? 'Close' : 'New session type'}
        </button>
      }
    >
      <p className="hint">
        Each type gets its own booking page. Calls and meetings offer open times inside your office hours. Shoots let the client
        ask for any date and time, late nights and multi-day events included, and wait for you to confirm. Public ones can go on
        your website for anyone to use (a new inquiry is created); private ones only work from a client's project link.
      </p>
      {editing && (
        <SessionTypeEditor
          key={editing.id ?? 'new'}
          type={editing}
          busy={busy.busy === 'save'}
          onSave={(form) => void save(form)}
        />
      )}
      {types.length > 0 && (
        <ul className="inv-list">
          {types.map((t) => {
            const url = bookingUrl(settings, t);
            return (
              <li key={t.id} className="inv" aria-label={t.name}>
                <div className="inv-head">
                  <span className="inv-number">{t.name}</span>
                  <span className="inv-sub">{typeLength(t)}</span>
                  {t.location && <span className="inv-sub">{t.location}</span>}
                  <span className={t.public ? 'inv-badge public' : 'inv-badge'}>{t.public ? 'public' : 'clients only'}</span>
                  <span className="inv-actions">
                    {t.public && ready && <LinkActions url={url} titled />}
                    <button type="button" onClick={() => setEditing(t)}>
                      Edit
                    </button>
                    <ConfirmButton
                      label="Remove"
                      confirmLabel="Click again to remove"
                      disabled={busy.busy !== null}
                      onConfirm={() =>
                        void busy
                          .run(`remove:${t.id}`, async () => {
                            await deleteSessionType(t.id);
                            if (!t.public && ready) await publishLivePortals();
                          })
                          .finally(reload)
                      }
                    />
                  </span>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {published && <p className="hint bk-foot">{published}</p>}
    </Card>
  );
}

// ---- the bookings ----

interface Loaded {
  bookings: UpcomingBooking[];
  types: SessionType[];
}

// The next 90 days' bookings and the active types, read again on every change of either; a
// slower earlier read never overwrites a later one.
function useCalendar(): { data: Loaded | null; error: string | null; reload: () => void } {
  const [state, setState] = useState<{ data: Loaded | null; error: string | null }>({ data: null, error: null });
  const startRead = useLatestRead();
  const reload = useCallback(() => {
    const latest = startRead();
    Promise.all([upcomingBookings(HORIZON_DAYS), listSessionTypes()]).then(
      ([bookings, types]) => latest() && setState({ data: { bookings, types }, error: null }),
      (e: unknown) => latest() && setState((s) => ({ ...s, error: errorText(e) })),
    );
  }, [startRead]);
  useEffect(() => {
    reload();
  }, [reload]);
  useBookingChanges(reload);
  return { ...state, reload };
}

export function CalendarPage({ go }: ScreenProps) {
  const [settings] = useSettings();
  const { data, error, reload } = useCalendar();
  const busy = useBusy();
  const zone = knownZone(settings?.timezone);
  const ready = !!settings && clientPagesReady(settings);

  const act = <T,>(key: string, step: () => Promise<T>, success?: string | ((value: T) => string)) =>
    void busy.run(key, step, success).finally(reload);

  const requests = data?.bookings.filter((b) => b.status === 'requested') ?? [];
  const coming = data?.bookings.filter((b) => b.status === 'confirmed') ?? [];

  return (
    <div className="cal-page">
      <header className="page-head">
        <div className="cal-title">
          <h1>Calendar</h1>
          <p className="hint">
            Sessions booked through your pages and the ones you add yourself.
            {settings && !hasProvider(settings) && ` ${connectCalendarText({ isMac, isLinux })}`}
          </p>
        </div>
        <button
          type="button"
          className="primary"
          disabled={!ready || busy.busy === 'refresh'}
          onClick={() => void busy.run('refresh', publishSlots, refreshedText)}
        >
          Refresh open times
        </button>
      </header>
      {settings && hasProvider(settings) && !calendarReady(settings) && (
        <Notice>Finish connecting your calendar in Settings → Scheduling.</Notice>
      )}
      {error && <Notice kind="error">{error}</Notice>}
      {data && requests.length > 0 && (
        <Card title="Needs a look">
          <p className="hint">
            Shoot requests always wait here for your yes. Calls land here only when something else took the spot or your
            calendar couldn't be checked. Confirm if it works, or cancel and offer another time.
          </p>
          <ul className="inv-list">
            {requests.map((b) => (
              <li key={b.id} className="inv" aria-label={`${b.title} for ${b.name}`}>
                <div className="inv-head">
                  <span className="inv-number">{b.name}</span>
                  <span>{b.title}</span>
                  <span className="inv-sub">{spanLabel(b.start, b.end, zone)}</span>
                  <span className="inv-actions">
                    <button
                      type="button"
                      disabled={busy.busy !== null}
                      onClick={() => act(`confirm:${b.id}`, () => confirmRequested(b.id), confirmedText)}
                    >
                      Confirm
                    </button>
                    <ConfirmButton
                      label="Cancel"
                      confirmLabel="Click again to cancel"
                      disabled={busy.busy !== null}
                      onConfirm={() => act(`cancel:${b.id}`, () => cancelBooking(b.id))}
                    />
                  </span>
                </div>
              </li>
            ))}
          </ul>
        </Card>
      )}
      {data && (
        <Card title="Coming up">
          {coming.length === 0 ? (
            <p className="inv-empty">Nothing booked in the next 90 days.</p>
          ) : (
            <ul className="inv-list">
              {coming.map((b) => {
                const projectId = b.projectId;
                return (
                  <li
                    key={b.id}
                    className={projectId ? 'inv bk-opens' : 'inv'}
                    aria-label={b.title}
                    onClick={projectId ? () => go({ page: 'project', id: projectId }) : undefined}
                  >
                    <div className="inv-head">
                      <span className="inv-sub">{spanLabel(b.start, b.end, zone)}</span>
                      <span className="inv-number">{b.name ? `${b.title} · ${b.name}` : b.title}</span>
                      {/* The row opens the project; its name is the button the keyboard reaches. */}
                      {projectId && b.projectTitle && (
                        <button type="button" className="link">
                          {b.projectTitle}
                        </button>
                      )}
                      {b.location && <span className="inv-sub">{b.location}</span>}
                      {/* Working the move control stays on this screen. */}
                      <span className="inv-actions" onClick={(e) => e.stopPropagation()}>
                        <BookingMove booking={b} zone={zone} />
                      </span>
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </Card>
      )}
      {data && settings && <SessionTypesCard types={data.types} settings={settings} busy={busy} reload={reload} />}
    </div>
  );
}
