// Scheduling: which calendar open times check and sessions go on (Google, or the desktop's own
// calendar store), office hours, booking limits, the time zone, and the ways a call can happen.

import { useEffect, useState } from 'react';
import { Field } from '../../core/ui/kit';
import { type PlatformNames, isLinux, isMac } from '../../core/ui/platform';
import { SecretField } from '../../core/settings/SecretField';
import { ActionButton, NumberField, withCurrent } from '../../core/settings/parts';
import type { Settings } from '../../core/settings/settings';
import { useToast } from '../../core/ui/toast';
import { useSettingsSection } from '../../core/settings/useSettings';
import { plural } from '../../core/lib/words';
import { isKnownZone } from '../../core/lib/zones';
import { clientPagesReady } from '../../pages/clientSite';
import {
  type CalendarEntry,
  GOOGLE_SECRET_ENTRY,
  connectGoogleCalendar,
  disconnectGoogleCalendar,
  googleConnected,
  listCalendars,
} from './calendars';
import { publishSlots } from './sessions';

const BAD_ZONE_TEXT = "That isn't a time zone name, like America/Phoenix.";
const CONNECTED_TEXT = 'Google Calendar connected.';
const publishedText = (n: number): string => `Open times published for ${plural(n, 'session type')}.`;

interface DesktopCalendar {
  label: string;
  note: string;
}

// The desktop's own calendar store where the core can reach one, in that desktop's words.
export function desktopCalendar(platform: Pick<PlatformNames, 'isMac' | 'isLinux'>): DesktopCalendar | null {
  if (platform.isMac) {
    return {
      label: 'Apple Calendar',
      note: "Uses Calendar on this Mac, including iCloud and any accounts added there. The first time, macOS asks whether VISTREL may control Calendar; say OK. Repeating events and all-day entries aren't counted as busy, so block those hours by hand if they matter.",
    };
  }
  if (platform.isLinux) {
    return {
      label: "This computer's calendar",
      note: "Uses the calendars of GNOME Calendar and Evolution on this computer, including online accounts added there. All-day entries aren't counted as busy, so block those hours by hand if they matter.",
    };
  }
  return null;
}

// A blank zone means the system's; anything else must be a name the engine knows, or every
// date the pages and automations work out would fail.
function zoneProblem(zone: unknown): string | null {
  const name = String(zone ?? '').trim();
  return !name || isKnownZone(name) ? null : BAD_ZONE_TEXT;
}

// Monday first, as a week is read; `day` is 0 for Sunday as stored.
const WEEK = [
  { day: 1, name: 'Monday' },
  { day: 2, name: 'Tuesday' },
  { day: 3, name: 'Wednesday' },
  { day: 4, name: 'Thursday' },
  { day: 5, name: 'Friday' },
  { day: 6, name: 'Saturday' },
  { day: 0, name: 'Sunday' },
];

type OfficeDay = Settings['availability'][number];

// All seven days, Sunday first; a day missing from the stored list is off, 9 to 5.
function officeDays(availability: unknown): OfficeDay[] {
  const stored = Array.isArray(availability) ? (availability as Partial<OfficeDay>[]) : [];
  return Array.from({ length: 7 }, (_, day) => {
    const entry = stored.find((e) => e && typeof e === 'object' && Number(e.day) === day);
    return {
      day,
      on: !!entry?.on,
      start: typeof entry?.start === 'string' && entry.start ? entry.start : '09:00',
      end: typeof entry?.end === 'string' && entry.end ? entry.end : '17:00',
    };
  });
}

const STEPS = [15, 30, 60];

export function SchedulingSection() {
  const toast = useToast();
  const page = useSettingsSection();
  const { s, set, dirty, save, action } = page;
  const [connected, setConnected] = useState(false);
  const [calendars, setCalendars] = useState<CalendarEntry[] | null>(null);

  useEffect(() => {
    let live = true;
    void googleConnected().then((on) => {
      if (live) setConnected(on);
    });
    return () => {
      live = false;
    };
  }, []);

  if (!s) return null;

  const desktop = desktopCalendar({ isMac, isLinux });
  const provider = s.calendarProvider;

  // Nothing is written while the zone is one the engine can't use.
  const zoneOk = () => {
    const problem = zoneProblem(s.timezone);
    if (problem) toast(problem, 'error');
    return !problem;
  };
  const saveChecked = () => {
    if (zoneOk()) void save();
  };
  const run = <T,>(key: string, step: (fresh: Settings) => Promise<T>, success?: string | ((v: T) => string)) =>
    zoneOk() ? action(key, step, { success }) : Promise.resolve(undefined);

  const loadCalendars = async () => {
    const list = await run('calendars', (fresh) => listCalendars(fresh));
    if (list) setCalendars(list);
  };
  const connect = async () => {
    const done = await run(
      'connect',
      async () => {
        await connectGoogleCalendar();
        return true;
      },
      CONNECTED_TEXT,
    );
    if (done) setConnected(true);
  };
  const disconnect = async () => {
    const done = await action(
      'disconnect',
      async () => {
        await disconnectGoogleCalendar();
        return true;
      },
      { save: false },
    );
    if (done) {
      setConnected(false);
      setCalendars(null);
    }
  };

  const days = officeDays(s.availability);
  const editDay = (day: number, patch: Partial<OfficeDay>) =>
    set({ availability: days.map((d) => (d.day === day ? { ...d, ...patch } : d)) });

  const busyNames = (Array.isArray(s.appleBusyCalendars) ? s.appleBusyCalendars : []).map(String);
  const toggleBusy = (name: string, on: boolean) =>
    set({ appleBusyCalendars: on ? [...busyNames.filter((n) => n !== name), name] : busyNames.filter((n) => n !== name) });
  // Without a loaded list the stored choices still show.
  const desktopList: CalendarEntry[] =
    calendars ??
    [...new Set([s.appleCalendarName, ...busyNames].map((n) => String(n ?? '').trim()).filter(Boolean))].map((name) => ({
      id: name,
      name,
      writable: true,
    }));

  return (
    <div className="sect">
      <p>
        Calls and meetings book inside your office hours. Shoots aren't held to them: clients ask for any date and time, and
        you confirm. Either way, busy times on your calendar are skipped and new sessions go on it.
      </p>

      <Field label="Calendar">
        <select
          value={provider}
          onChange={(e) => {
            set({ calendarProvider: e.target.value });
            setCalendars(null);
          }}
        >
          <option value="none">None</option>
          <option value="google">Google Calendar</option>
          {desktop && <option value="apple">{desktop.label}</option>}
        </select>
      </Field>

      {provider === 'google' && (
        <div className="sect-group">
          <p>
            Google needs a project of your own to let VISTREL at your calendar. In the Google Cloud console, create a
            project and turn on the Google Calendar API. Set up its OAuth consent screen as External and publish it to In
            production, since in testing Google signs you out every 7 days. Then create an OAuth client of the type Desktop
            app and paste its ID and secret here.
          </p>
          <Field label="OAuth client ID">
            <input value={s.googleClientId} spellCheck={false} onChange={(e) => set({ googleClientId: e.target.value.trim() })} />
          </Field>
          <SecretField label="OAuth client secret" secretKey={GOOGLE_SECRET_ENTRY} />
          <div className="actions">
            {connected ? (
              <>
                <span className="sect-pill">Connected</span>
                <ActionButton page={page} id="disconnect" busyLabel="Disconnecting…" onClick={() => void disconnect()}>
                  Disconnect
                </ActionButton>
                <ActionButton page={page} id="calendars" busyLabel="Loading…" onClick={() => void loadCalendars()}>
                  Pick a calendar
                </ActionButton>
              </>
            ) : (
              <ActionButton page={page} id="connect" busyLabel="Waiting for your browser…" onClick={() => void connect()}>
                Connect Google Calendar
              </ActionButton>
            )}
          </div>
          {calendars ? (
            <Field label="Calendar to check and add sessions to">
              <select value={s.googleCalendarId} onChange={(e) => set({ googleCalendarId: e.target.value })}>
                {calendars.map((c) => (
                  <option key={c.id} value={c.id} disabled={!c.writable}>
                    {c.writable ? c.name : `${c.name} (read only)`}
                  </option>
                ))}
              </select>
            </Field>
          ) : (
            <p className="hint">
              Using: {!s.googleCalendarId || s.googleCalendarId === 'primary' ? 'your main calendar' : s.googleCalendarId}
            </p>
          )}
        </div>
      )}

      {provider === 'apple' && desktop && (
        <div className="sect-group">
          <p>{desktop.note}</p>
          <div className="actions">
            <ActionButton page={page} id="calendars" busyLabel="Loading…" onClick={() => void loadCalendars()}>
              {calendars ? 'Reload calendars' : 'Load my calendars'}
            </ActionButton>
          </div>
          <Field label="Add new sessions to">
            <select value={s.appleCalendarName} onChange={(e) => set({ appleCalendarName: e.target.value })}>
              <option value="">Pick one…</option>
              {desktopList.map((c) => (
                <option key={c.id} value={c.name} disabled={!c.writable}>
                  {c.writable ? c.name : `${c.name} (read only)`}
                </option>
              ))}
            </select>
          </Field>
          {desktopList.length > 0 && (
            <div className="field" role="group" aria-label="Count as busy">
              <span className="field-label">
                Count as busy · <span className="hint">blank means just the one above</span>
              </span>
              <div className="sect-checks">
                {desktopList.map((c) => (
                  <label key={c.id} className="check">
                    <input type="checkbox" checked={busyNames.includes(c.name)} onChange={(e) => toggleBusy(c.name, e.target.checked)} />
                    <span>{c.name}</span>
                  </label>
                ))}
              </div>
            </div>
          )}
        </div>
      )}

      <div className="sect-group" role="group" aria-label="Office hours">
        <h3 className="sect-heading">Office hours</h3>
        <p className="hint">
          When clients can reach you, and when calls and meetings can be booked. Shoots and events can run outside these.
        </p>
        {WEEK.map(({ day, name }) => {
          const d = days[day] as OfficeDay;
          return (
            <div className="row office-day" key={day}>
              <label className="check">
                <input type="checkbox" checked={d.on} onChange={(e) => editDay(day, { on: e.target.checked })} />
                <span>{name}</span>
              </label>
              <input
                type="time"
                aria-label={`${name} from`}
                value={d.start}
                disabled={!d.on}
                onChange={(e) => editDay(day, { start: e.target.value })}
              />
              <input
                type="time"
                aria-label={`${name} to`}
                value={d.end}
                disabled={!d.on}
                onChange={(e) => editDay(day, { end: e.target.value })}
              />
            </div>
          );
        })}
      </div>

      <div className="sect-pair">
        <Field label="Minimum notice" hint="hours">
          <NumberField
            value={s.bookingNoticeHours}
            min={0}
            empty={0}
            integer
            onChange={(bookingNoticeHours) => set({ bookingNoticeHours })}
          />
        </Field>
        <Field label="Book up to" hint="days ahead">
          <NumberField
            value={s.bookingDaysAhead}
            min={1}
            max={365}
            empty={45}
            integer
            onChange={(bookingDaysAhead) => set({ bookingDaysAhead })}
          />
        </Field>
        <Field label="Call start times every">
          <select value={s.slotStepMin} onChange={(e) => set({ slotStepMin: Number(e.target.value) })}>
            {withCurrent(STEPS, Number(s.slotStepMin)).map((m) => (
              <option key={m} value={m}>
                {`${m} minutes`}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Time zone">
          <input value={s.timezone} spellCheck={false} placeholder="America/Phoenix" onChange={(e) => set({ timezone: e.target.value })} />
        </Field>
      </div>

      <div className="sect-group">
        <h3 className="sect-heading">Phone or video</h3>
        <p>
          When someone books a call, they pick how to talk from the ways set up here. Video calls get your link in the
          confirmation email and the calendar invite. Phone calls ask for their number, and you call them.
        </p>
        <label className="check">
          <input type="checkbox" checked={!!s.callPhone} onChange={(e) => set({ callPhone: e.target.checked })} />
          <span>Phone</span>
        </label>
        <Field label="Zoom" hint="your personal meeting room link">
          <input value={s.videoZoom} spellCheck={false} onChange={(e) => set({ videoZoom: e.target.value })} />
        </Field>
        <Field label="Google Meet" hint="a reusable meeting link">
          <input value={s.videoMeet} spellCheck={false} onChange={(e) => set({ videoMeet: e.target.value })} />
        </Field>
        <Field label="FaceTime" hint="FaceTime app → Create Link">
          <input value={s.videoFaceTime} spellCheck={false} onChange={(e) => set({ videoFaceTime: e.target.value })} />
        </Field>
        <p className="hint">
          Leave a box empty to leave that one off. Click Save and refresh open times so the booking pages pick up the change.
        </p>
      </div>

      <div className="actions">
        <button type="button" className="primary" disabled={!dirty || !!page.busy} onClick={saveChecked}>
          Save
        </button>
        <ActionButton
          page={page}
          id="slots"
          busyLabel="Publishing…"
          disabled={!clientPagesReady(s)}
          onClick={() => void run('slots', () => publishSlots(), publishedText)}
        >
          Save and refresh open times
        </ActionButton>
      </div>
    </div>
  );
}
