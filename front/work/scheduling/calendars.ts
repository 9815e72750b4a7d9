// The photographer's calendar, whichever one he chose: Google Calendar through its REST interface
// with his own OAuth client, or the desktop's calendar through the core's `apple_calendar`
// command (Calendar on a Mac, Evolution Data Server on Linux). Client work sees four
// provider-neutral operations: list calendars, read busy times, add an event, remove one.

import { invoke } from '../../../framework/js/index';
import type { DesktopCalendarArgs } from '../../../framework/js/commands';
import { bytesToBase64, fetch } from '../../../framework/js/http';
import { GOOGLE_AUTH_URL, GOOGLE_CALENDAR_API_BASE, GOOGLE_TOKEN_URL } from '../../core/settings/config';
import { errorText } from '../../core/lib/errors';
import { deleteSecret, getSecret, hasSecret, setSecret } from '../../core/settings/secrets';
import { type Settings, loadSettings } from '../../core/settings/settings';
import { recordOf } from '../../core/lib/values';

export const GOOGLE_SECRET_ENTRY = 'google_client_secret';
const GOOGLE_REFRESH_ENTRY = 'google_refresh_token';

const NO_GOOGLE_CLIENT_TEXT = 'Add the Google client ID and secret first.';
const SIGN_IN_CANCELLED_TEXT = 'Google sign-in was cancelled.';
const STATE_MISMATCH_TEXT = "The sign-in reply didn't match. Try again.";
const NO_TOKEN_TEXT = "Google didn't return a token. Try connecting again.";
const NOT_CONNECTED_TEXT = "Google Calendar isn't connected. Connect it in Settings → Scheduling.";
const SIGNED_OUT_TEXT = 'Google signed VISTREL out. Connect Google Calendar again in Settings → Scheduling.';
const UNREACHABLE_TEXT = "Couldn't reach Google Calendar.";

// Google leaves a calendar it could not read out of the busy times (or gives it `errors`):
// counting that as "free" would let clients book over real appointments.
const unreadableBusyText = (id: string, reason: string) =>
  `Couldn't read the busy times of the Google calendar ${id} (${reason}).`;

const GOOGLE_SCOPES = [
  'https://www.googleapis.com/auth/calendar.events',
  'https://www.googleapis.com/auth/calendar.freebusy',
  'https://www.googleapis.com/auth/calendar.calendarlist.readonly',
] as const;

// Google's desktop-client redirect: the loopback address; oauth_loopback puts its port in place of
// the placeholder, and the code exchange repeats the address with that port.
const LOOPBACK = 'http://127.0.0.1:';
const PORT_PLACEHOLDER = '{port}';
const SIGN_IN_WAIT_SECS = 300;

const CONNECT_TIMEOUT_MS = 10_000;
const TIMEOUT_MS = 30_000;

// An access token without expires_in is taken to last this long; each is dropped a minute early.
const DEFAULT_TOKEN_SECS = 3000;
const TOKEN_MARGIN_SECS = 60;

export interface CalendarEntry {
  id: string;
  name: string;
  writable: boolean;
}

interface BusyInterval {
  start: string;
  end: string;
}

interface CalendarEvent {
  title: string;
  start: string;
  end: string;
  location?: string;
  notes?: string;
}

// Where an added event lives: "google:{calendar id}" or "apple:{calendar name}", and the
// provider's event id. Both empty when no calendar was usable.
interface EventRef {
  calendar: string;
  id: string;
}

export type CalendarSettings = Pick<
  Settings,
  'calendarProvider' | 'googleClientId' | 'googleCalendarId' | 'appleCalendarName' | 'appleBusyCalendars'
>;

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => recordOf(v) ?? {};
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

const settingsOr = async (s?: CalendarSettings): Promise<CalendarSettings> => s ?? (await loadSettings());
const googleCalendarId = (s: CalendarSettings) => str(s.googleCalendarId).trim() || 'primary';
const appleCalendarName = (s: CalendarSettings) => str(s.appleCalendarName).trim();

export function calendarReady(s: CalendarSettings): boolean {
  if (s.calendarProvider === 'google') return !!str(s.googleClientId).trim();
  if (s.calendarProvider === 'apple') return !!appleCalendarName(s);
  return false;
}

// ---- the desktop's calendar ----

// The command answers JSON of the action's shape; the readers below check it.
function appleCalendar(args: DesktopCalendarArgs): Promise<unknown> {
  return invoke('apple_calendar', { args });
}

// The calendars counted as busy: the chosen ones, else the one new events go to.
function appleBusyNames(s: CalendarSettings): string[] {
  const chosen = (Array.isArray(s.appleBusyCalendars) ? s.appleBusyCalendars : [])
    .map((name) => str(name).trim())
    .filter(Boolean);
  if (chosen.length) return chosen;
  const name = appleCalendarName(s);
  return name ? [name] : [];
}

// ---- the four operations ----

export async function listCalendars(settings?: CalendarSettings): Promise<CalendarEntry[]> {
  const s = await settingsOr(settings);
  if (s.calendarProvider === 'google') {
    const list = obj(await googleApi('/users/me/calendarList?minAccessRole=freeBusyReader'));
    return (Array.isArray(list.items) ? list.items : []).map((raw) => {
      const item = obj(raw);
      return {
        id: item.primary === true ? 'primary' : str(item.id),
        name: str(item.summaryOverride) || str(item.summary),
        writable: item.accessRole === 'owner' || item.accessRole === 'writer',
      };
    });
  }
  if (s.calendarProvider === 'apple') {
    const answer = await appleCalendar({ action: 'list' });
    const seen = new Set<string>();
    const out: CalendarEntry[] = [];
    // Names are the key: a second calendar of the same name can't be told apart.
    for (const raw of Array.isArray(answer) ? answer : []) {
      const name = str(obj(raw).name);
      if (!name || seen.has(name)) continue;
      seen.add(name);
      out.push({ id: name, name, writable: obj(raw).writable !== false });
    }
    return out;
  }
  return [];
}

// Busy intervals overlapping from … to (ISO instants). All-day events of the desktop's calendar
// count only when `allDay` asks for them. A calendar that can't be read fails the read: callers
// must never take that for a free day.
export async function busyTimes(
  from: string,
  to: string,
  settings?: CalendarSettings,
  { allDay = false }: { allDay?: boolean } = {},
): Promise<BusyInterval[]> {
  const s = await settingsOr(settings);
  if (s.calendarProvider === 'google') {
    const id = googleCalendarId(s);
    const body = { timeMin: from, timeMax: to, items: [{ id }] };
    const answer = obj(await googleApi('/freeBusy', { method: 'POST', body }));
    const calendars = obj(answer.calendars);
    if (!Object.hasOwn(calendars, id)) throw new Error(unreadableBusyText(id, 'missing from the answer'));
    const busy: BusyInterval[] = [];
    for (const [key, raw] of Object.entries(calendars)) {
      const calendar = obj(raw);
      if (Array.isArray(calendar.errors) && calendar.errors.length) {
        const reasons = calendar.errors.map((e) => str(obj(e).reason)).filter(Boolean);
        throw new Error(unreadableBusyText(key, reasons.join(', ') || 'error'));
      }
      for (const b of Array.isArray(calendar.busy) ? calendar.busy : []) {
        const start = str(obj(b).start);
        const end = str(obj(b).end);
        if (start && end) busy.push({ start, end });
      }
    }
    return busy;
  }
  if (s.calendarProvider === 'apple') {
    const calendars = appleBusyNames(s);
    if (!calendars.length) return [];
    const answer = await appleCalendar({ action: 'busy', from, to, calendars });
    if (!Array.isArray(answer)) throw new Error('Calendar answered oddly: not a list of events.');
    return answer
      .map(obj)
      .filter((e) => allDay || e.allDay !== true)
      .map((e) => ({ start: str(e.start), end: str(e.end) }))
      .filter((e) => e.start && e.end);
  }
  return [];
}

export async function addCalendarEvent(event: CalendarEvent, settings?: CalendarSettings): Promise<EventRef> {
  const s = await settingsOr(settings);
  if (!calendarReady(s)) return { calendar: '', id: '' };
  const location = event.location?.trim() ?? '';
  const notes = event.notes?.trim() ?? '';
  if (s.calendarProvider === 'google') {
    const calendar = googleCalendarId(s);
    const body: Json = { summary: event.title };
    if (location) body.location = location;
    if (notes) body.description = notes;
    body.start = { dateTime: event.start };
    body.end = { dateTime: event.end };
    const made = obj(
      await googleApi(`/calendars/${encodeURIComponent(calendar)}/events`, { method: 'POST', body }),
    );
    const id = str(made.id);
    if (!id) throw new Error("Google Calendar didn't say which event it made.");
    return { calendar: `google:${calendar}`, id };
  }
  const calendar = appleCalendarName(s);
  const { title, start, end } = event;
  const made = obj(await appleCalendar({ action: 'add', calendar, title, start, end, location, notes }));
  const id = str(made.id);
  if (!id) throw new Error("Calendar didn't say which event it made.");
  return { calendar: `apple:${calendar}`, id };
}

// `calendar` is the stored reference: the provider, a colon, and the calendar's id or name (which
// may hold colons of its own).
export async function removeCalendarEvent(calendar: string, id: string): Promise<void> {
  if (!calendar || !id) return;
  const colon = calendar.indexOf(':');
  const provider = colon < 0 ? calendar : calendar.slice(0, colon);
  const rest = colon < 0 ? '' : calendar.slice(colon + 1);
  if (provider === 'google' && rest) {
    await googleApi(`/calendars/${encodeURIComponent(rest)}/events/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } else if (provider === 'apple' && rest) {
    await appleCalendar({ action: 'remove', calendar: rest, id });
  } else {
    throw new Error(`No calendar is known by ${calendar}.`);
  }
}

// ---- Google sign-in and tokens ----

let cached: { token: string; until: number } | null = null;
// One refresh at a time: calls that need a token meanwhile wait for it.
let refreshing: Promise<string> | null = null;

function remember(answer: Json): void {
  const token = str(answer.access_token);
  if (!token) return;
  const secs = typeof answer.expires_in === 'number' ? answer.expires_in : DEFAULT_TOKEN_SECS;
  cached = { token, until: Date.now() + (secs - TOKEN_MARGIN_SECS) * 1000 };
}

const base64Url = (bytes: Uint8Array) =>
  bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const randomText = (n: number) => base64Url(crypto.getRandomValues(new Uint8Array(n)));

async function tokenRequest(form: Record<string, string>): Promise<{ ok: boolean; answer: Json }> {
  const res = await fetch(GOOGLE_TOKEN_URL, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
    connectTimeout: CONNECT_TIMEOUT_MS,
    timeout: TIMEOUT_MS,
  });
  let answer: Json = {};
  try {
    answer = obj(JSON.parse(await res.text()));
  } catch {
    // Not JSON (a proxy's page): nothing to read but the status.
  }
  return { ok: res.ok, answer };
}

async function clientCredentials(): Promise<{ clientId: string; secret: string }> {
  const clientId = str((await loadSettings()).googleClientId).trim();
  const secret = (await getSecret(GOOGLE_SECRET_ENTRY))?.trim() ?? '';
  return { clientId, secret };
}

// OAuth 2.0 for an installed app with PKCE: the browser signs in and consents, oauth_loopback
// brings the code back, and the code buys a refresh token kept in the keyring.
export async function connectGoogleCalendar(): Promise<void> {
  const { clientId, secret } = await clientCredentials();
  if (!clientId || !secret) throw new Error(NO_GOOGLE_CLIENT_TEXT);
  const verifier = randomText(48);
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  const challenge = base64Url(new Uint8Array(digest));
  const state = randomText(16);
  const query = new URLSearchParams({
    client_id: clientId,
    redirect_uri: LOOPBACK + PORT_PLACEHOLDER,
    response_type: 'code',
    scope: GOOGLE_SCOPES.join(' '),
    code_challenge: challenge,
    code_challenge_method: 'S256',
    access_type: 'offline',
    prompt: 'consent',
    state,
  });
  const reply = await invoke('oauth_loopback', { url: `${GOOGLE_AUTH_URL}?${query}`, timeoutSecs: SIGN_IN_WAIT_SECS });
  if (reply.error === 'access_denied') throw new Error(SIGN_IN_CANCELLED_TEXT);
  if (reply.error) throw new Error(`Google said: ${reply.error}`);
  if (reply.state !== state) throw new Error(STATE_MISMATCH_TEXT);
  if (!reply.code) throw new Error(NO_TOKEN_TEXT);
  const { ok, answer } = await tokenRequest({
    code: reply.code,
    client_id: clientId,
    client_secret: secret,
    redirect_uri: LOOPBACK + reply.port,
    grant_type: 'authorization_code',
    code_verifier: verifier,
  });
  const refresh = str(answer.refresh_token);
  if (!ok || !refresh) throw new Error(str(answer.error_description) || NO_TOKEN_TEXT);
  await setSecret(GOOGLE_REFRESH_ENTRY, refresh);
  remember(answer);
}

export async function disconnectGoogleCalendar(): Promise<void> {
  cached = null;
  try {
    await deleteSecret(GOOGLE_REFRESH_ENTRY);
  } catch {
    // Nothing stored, or a keyring that can't be reached: either way no token is left in use.
  }
}

export function googleConnected(): Promise<boolean> {
  return hasSecret(GOOGLE_REFRESH_ENTRY);
}

async function refreshAccessToken(): Promise<string> {
  const { clientId, secret } = await clientCredentials();
  const refresh = (await getSecret(GOOGLE_REFRESH_ENTRY))?.trim() ?? '';
  if (!clientId || !secret || !refresh) throw new Error(NOT_CONNECTED_TEXT);
  let reply: { ok: boolean; answer: Json };
  try {
    reply = await tokenRequest({
      client_id: clientId,
      client_secret: secret,
      refresh_token: refresh,
      grant_type: 'refresh_token',
    });
  } catch {
    throw new Error(UNREACHABLE_TEXT);
  }
  if (reply.answer.error === 'invalid_grant') throw new Error(SIGNED_OUT_TEXT);
  remember(reply.ok ? reply.answer : {});
  if (!reply.ok || !cached) throw new Error(UNREACHABLE_TEXT);
  return cached.token;
}

export function googleAccessToken(): Promise<string> {
  if (cached && Date.now() < cached.until) return Promise.resolve(cached.token);
  refreshing ??= refreshAccessToken().finally(() => {
    refreshing = null;
  });
  return refreshing;
}

// One call of the Calendar API; answers the parsed JSON, or undefined for 204 No Content.
export async function googleApi(
  path: string,
  { method = 'GET', body }: { method?: string; body?: unknown } = {},
): Promise<unknown> {
  const token = await googleAccessToken();
  let res: Response;
  let text: string;
  try {
    res = await fetch(`${GOOGLE_CALENDAR_API_BASE}${path}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      connectTimeout: CONNECT_TIMEOUT_MS,
      timeout: TIMEOUT_MS,
    });
    if (res.status === 204) return undefined;
    text = await res.text();
  } catch (e) {
    throw new Error(`${UNREACHABLE_TEXT} ${errorText(e)}`);
  }
  let answer: Json = {};
  try {
    answer = obj(JSON.parse(text));
  } catch {
    // An unparsable body counts as empty.
  }
  if (!res.ok) {
    // A token Google no longer takes (revoked, or the clock ran ahead) is refreshed next time.
    if (res.status === 401 && cached?.token === token) cached = null;
    throw new Error(str(obj(answer.error).message) || `Google Calendar error ${res.status}`);
  }
  return answer;
}
