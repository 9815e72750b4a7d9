// The calendars against Google's stand-in (consent page, token endpoint with PKCE, Calendar v3)
// and a recorded desktop calendar command, on a real page with the keyring in memory.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CALENDAR_PATH,
  GOOGLE_CLIENT,
  type GoogleStub,
  PRIMARY_CALENDAR,
  TOKEN_PATH,
  consentInBrowser,
  googleError,
  startGoogleStub,
} from '../../../tests/js/googleStub';
import { usePage } from '../../../tests/js/page';
import type { CalendarSettings } from './calendars';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/googleStub')).onGoogleStub(await original<object>()));

type Args = Record<string, unknown>;
type Loopback = { code: string | null; state: string | null; error: string | null; port: number };

// The sign-in's browser: by default a person who consents; a test may put another in its place.
let browser: (url: string) => Promise<Loopback> = (url) => consentInBrowser(url);
let loopbackCalls: Args[] = [];
// The desktop calendar's answers by action, and the calls it got.
let desktop: (args: Args) => unknown = () => [];
let desktopCalls: Args[] = [];

const current = usePage({
  commands: {
    oauth_loopback: (a: Args) => {
      loopbackCalls.push(a);
      return browser(String(a.url));
    },
    apple_calendar: (a: Args) => {
      desktopCalls.push(a.args as Args);
      return desktop(a.args as Args);
    },
  },
});

let stub: GoogleStub;
beforeAll(async () => {
  stub = await startGoogleStub();
});
afterAll(() => stub.close());
beforeEach(() => {
  stub.reset();
  browser = (url) => consentInBrowser(url);
  loopbackCalls = [];
  desktop = () => [];
  desktopCalls = [];
});
afterEach(() => vi.useRealTimers());

const calendars = () => import('./calendars');

const settingsFor = (over: Partial<CalendarSettings> = {}): CalendarSettings => ({
  calendarProvider: 'google',
  googleClientId: GOOGLE_CLIENT.id,
  googleCalendarId: 'primary',
  appleCalendarName: '',
  appleBusyCalendars: [],
  ...over,
});

const setSecret = (key: string, value: string) => current.page.transport.invoke('secret_set', { key, value });
const secret = (key: string) => current.page.transport.invoke('secret_get', { key }) as Promise<string | null>;

// The client saved in settings and the keyring.
async function withClient({
  id = GOOGLE_CLIENT.id as string,
  secret: clientSecret = GOOGLE_CLIENT.secret as string,
}: { id?: string; secret?: string } = {}) {
  await current.page.settings.saveSettings({ calendarProvider: 'google', googleClientId: id });
  if (clientSecret) await setSecret('google_client_secret', clientSecret);
}

// Connected as after an earlier session: a refresh token Google honours, no access token yet.
async function connected(refresh = '1//0stored-refresh-token') {
  await withClient();
  stub.account.refreshTokens.add(refresh);
  await setSecret('google_refresh_token', refresh);
}

const tokenRequests = () => stub.requests.filter((r) => r.path === TOKEN_PATH);
const form = (body: string) => Object.fromEntries(new URLSearchParams(body));

describe('calendarReady', () => {
  it.each<{ name: string; over: Partial<CalendarSettings>; ready: boolean }>([
    { name: 'google with a client id', over: {}, ready: true },
    { name: 'google without a client id', over: { googleClientId: '  ' }, ready: false },
    { name: 'apple with a calendar name', over: { calendarProvider: 'apple', appleCalendarName: 'Work' }, ready: true },
    { name: 'apple without a calendar name', over: { calendarProvider: 'apple', appleBusyCalendars: ['Home'] }, ready: false },
    { name: 'none, whatever else is set', over: { calendarProvider: 'none', appleCalendarName: 'Work' }, ready: false },
  ])('$name', async ({ over, ready }) => {
    expect((await calendars()).calendarReady(settingsFor(over))).toBe(ready);
  });
});

describe('Google sign-in', () => {
  it('asks for offline calendar access with PKCE and keeps the refresh token Google issued', async () => {
    await withClient();
    const cal = await calendars();
    await cal.connectGoogleCalendar();

    expect(loopbackCalls).toHaveLength(1);
    expect(loopbackCalls[0]?.timeoutSecs).toBe(300);
    const asked = new URL(String(loopbackCalls[0]?.url));
    // The command puts its port where the encoded placeholder stands.
    expect(String(loopbackCalls[0]?.url)).toContain('redirect_uri=http%3A%2F%2F127.0.0.1%3A%7Bport%7D&');
    expect(Object.fromEntries(asked.searchParams)).toMatchObject({
      client_id: GOOGLE_CLIENT.id,
      response_type: 'code',
      scope:
        'https://www.googleapis.com/auth/calendar.events https://www.googleapis.com/auth/calendar.freebusy https://www.googleapis.com/auth/calendar.calendarlist.readonly',
      code_challenge_method: 'S256',
      access_type: 'offline',
      prompt: 'consent',
    });
    expect(asked.searchParams.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(asked.searchParams.get('state')).toMatch(/^[A-Za-z0-9_-]{22}$/);

    // The stand-in checked the verifier against the challenge and the redirect against the one used.
    const [exchange] = tokenRequests();
    expect(form(exchange?.body ?? '')).toMatchObject({
      grant_type: 'authorization_code',
      redirect_uri: 'http://127.0.0.1:53682',
      client_secret: GOOGLE_CLIENT.secret,
    });
    expect(form(exchange?.body ?? '').code_verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    const stored = await secret('google_refresh_token');
    expect(stub.account.refreshTokens.has(stored ?? '')).toBe(true);
    expect(await cal.googleConnected()).toBe(true);

    // The access token from the exchange serves the first call: no refresh.
    await cal.listCalendars(settingsFor());
    expect(tokenRequests()).toHaveLength(1);
  });

  it.each<{ name: string; client?: { id?: string; secret?: string }; browse?: (url: string) => Promise<Loopback>; token?: object; text: string; loopback?: boolean }>([
    { name: 'no client id', client: { id: '' }, text: 'Add the Google client ID and secret first.', loopback: false },
    { name: 'no client secret', client: { secret: '' }, text: 'Add the Google client ID and secret first.', loopback: false },
    {
      name: 'the person cancels on the consent page',
      browse: (url) => {
        stub.account.consent = 'deny';
        return consentInBrowser(url);
      },
      text: 'Google sign-in was cancelled.',
    },
    {
      name: 'another error from Google',
      browse: async (url) => ({ ...(await consentInBrowser(url)), code: null, error: 'admin_policy_enforced' }),
      text: 'Google said: admin_policy_enforced',
    },
    {
      name: "a reply whose state isn't the one sent",
      browse: async (url) => ({ ...(await consentInBrowser(url)), state: 'forged-state' }),
      text: "The sign-in reply didn't match. Try again.",
    },
    {
      name: 'an exchange without a refresh token',
      token: { json: { access_token: 'ya29.short', expires_in: 3599, token_type: 'Bearer' } },
      text: "Google didn't return a token. Try connecting again.",
    },
    {
      name: 'a refused exchange gives its description',
      client: { secret: 'GOCSPX-an-old-secret' },
      text: 'Unauthorized',
    },
  ])('fails: $name', async ({ client, browse, token, text, loopback = true }) => {
    await withClient(client);
    if (browse) browser = browse;
    if (token) stub.reply(TOKEN_PATH, token);
    const cal = await calendars();
    await expect(cal.connectGoogleCalendar()).rejects.toThrow(text);
    expect(loopbackCalls.length > 0).toBe(loopback);
    expect(await secret('google_refresh_token')).toBeFalsy();
    expect(await cal.googleConnected()).toBe(false);
  });

  it('disconnecting forgets both tokens, and a second disconnect is harmless', async () => {
    await withClient();
    const cal = await calendars();
    await cal.connectGoogleCalendar();
    await cal.disconnectGoogleCalendar();
    await cal.disconnectGoogleCalendar();
    expect(await cal.googleConnected()).toBe(false);
    await expect(cal.googleAccessToken()).rejects.toThrow(
      "Google Calendar isn't connected. Connect it in Settings → Scheduling.",
    );
  });
});

describe('access tokens', () => {
  it.each([
    { name: 'with expires_in', expiresIn: 3599, reuseAt: 3538, refreshAt: 3540 },
    { name: 'without it, 3000 s is assumed', expiresIn: null, reuseAt: 2939, refreshAt: 2941 },
  ])('refreshes a minute before expiry, $name', async ({ expiresIn, reuseAt, refreshAt }) => {
    await connected();
    stub.account.expiresIn = expiresIn;
    vi.useFakeTimers({ toFake: ['Date'] });
    const t0 = Date.parse('2026-12-15T09:00:00Z');
    vi.setSystemTime(t0);
    const cal = await calendars();
    const first = await cal.googleAccessToken();
    expect(form(tokenRequests()[0]?.body ?? '')).toEqual({
      client_id: GOOGLE_CLIENT.id,
      client_secret: GOOGLE_CLIENT.secret,
      refresh_token: '1//0stored-refresh-token',
      grant_type: 'refresh_token',
    });
    vi.setSystemTime(t0 + reuseAt * 1000);
    expect(await cal.googleAccessToken()).toBe(first);
    vi.setSystemTime(t0 + refreshAt * 1000);
    expect(await cal.googleAccessToken()).not.toBe(first);
    expect(tokenRequests()).toHaveLength(2);
  });

  it('calls that need a token at once share one refresh', async () => {
    await connected();
    const cal = await calendars();
    const tokens = await Promise.all([cal.googleAccessToken(), cal.googleAccessToken(), cal.googleAccessToken()]);
    expect(new Set(tokens).size).toBe(1);
    expect(tokenRequests()).toHaveLength(1);
  });

  it.each<{ name: string; set: () => Promise<void>; text: string }>([
    {
      name: 'no refresh token stored',
      set: () => withClient(),
      text: "Google Calendar isn't connected. Connect it in Settings → Scheduling.",
    },
    {
      name: 'Google revoked the refresh token (invalid_grant)',
      set: async () => {
        await connected();
        stub.account.refreshTokens.clear();
      },
      text: 'Google signed VISTREL out. Connect Google Calendar again in Settings → Scheduling.',
    },
    {
      name: 'the client secret was reset (invalid_client)',
      set: async () => {
        await connected();
        await setSecret('google_client_secret', 'GOCSPX-an-old-secret');
      },
      text: "Couldn't reach Google Calendar.",
    },
    {
      name: 'a server error page',
      set: async () => {
        await connected();
        const down = { status: 503, raw: '<h1>Service Unavailable</h1>' };
        stub.reply(TOKEN_PATH, down, down);
      },
      text: "Couldn't reach Google Calendar.",
    },
  ])('fails: $name', async ({ set, text }) => {
    await set();
    const cal = await calendars();
    await expect(cal.googleAccessToken()).rejects.toThrow(text);
    await expect(cal.listCalendars(settingsFor())).rejects.toThrow(text);
  });
});

describe('googleApi', () => {
  const FREEBUSY = `${CALENDAR_PATH}/freeBusy`;

  it('sends the bearer token and JSON, and reads 204 without a body', async () => {
    await connected();
    const cal = await calendars();
    stub.reply(FREEBUSY, { status: 204, raw: '' });
    expect(await cal.googleApi('/freeBusy', { method: 'POST', body: { items: [] } })).toBeUndefined();
    const [, call] = stub.requests;
    expect(call?.headers.authorization).toBe(`Bearer ${await cal.googleAccessToken()}`);
    expect(call?.headers['content-type']).toBe('application/json');
    expect(JSON.parse(call?.body ?? '')).toEqual({ items: [] });
  });

  it.each<{ name: string; reply: { status: number; json?: unknown; raw?: string }; text: string }>([
    { name: "Google's message", reply: { status: 403, json: googleError(403, 'Rate Limit Exceeded', 'PERMISSION_DENIED') }, text: 'Rate Limit Exceeded' },
    { name: 'an unparsable body gives the status', reply: { status: 502, raw: '<html>Bad Gateway</html>' }, text: 'Google Calendar error 502' },
    { name: 'an error without a message', reply: { status: 500, json: { error: {} } }, text: 'Google Calendar error 500' },
  ])('fails with $name', async ({ reply, text }) => {
    await connected();
    const cal = await calendars();
    stub.reply(FREEBUSY, reply);
    await expect(cal.googleApi('/freeBusy', { method: 'POST', body: {} })).rejects.toThrow(text);
  });

  it('a token Google stops taking is refreshed on the next call', async () => {
    await connected();
    const cal = await calendars();
    await cal.listCalendars(settingsFor());
    stub.account.accessTokens.clear();
    await expect(cal.listCalendars(settingsFor())).rejects.toThrow('Request had invalid authentication credentials');
    expect(await cal.listCalendars(settingsFor())).toHaveLength(3);
    expect(tokenRequests()).toHaveLength(2);
  });
});

describe('listCalendars', () => {
  it("maps Google's list: the main calendar as primary, the user's own names, write access", async () => {
    await connected();
    const cal = await calendars();
    expect(await cal.listCalendars(settingsFor())).toEqual([
      { id: 'primary', name: PRIMARY_CALENDAR, writable: true },
      { id: 'c_5f1e0b7a@group.calendar.google.com', name: 'Shoots', writable: true },
      { id: 'en.usa#holiday@group.v.calendar.google.com', name: 'Holidays in United States', writable: false },
    ]);
    expect(stub.requests.at(-1)?.path).toBe(`${CALENDAR_PATH}/users/me/calendarList?minAccessRole=freeBusyReader`);
  });

  it('lists each desktop calendar name once, the first one found', async () => {
    desktop = () => [
      { name: 'Work', writable: true },
      { name: 'Birthdays', writable: false },
      { name: 'Work', writable: false },
      { name: 'Home' },
    ];
    const cal = await calendars();
    expect(await cal.listCalendars(settingsFor({ calendarProvider: 'apple' }))).toEqual([
      { id: 'Work', name: 'Work', writable: true },
      { id: 'Birthdays', name: 'Birthdays', writable: false },
      { id: 'Home', name: 'Home', writable: true },
    ]);
    expect(desktopCalls).toEqual([{ action: 'list' }]);
  });

  it('none lists nothing and asks no one', async () => {
    const cal = await calendars();
    expect(await cal.listCalendars(settingsFor({ calendarProvider: 'none' }))).toEqual([]);
    expect(stub.requests).toEqual([]);
    expect(desktopCalls).toEqual([]);
  });
});

describe('busyTimes', () => {
  const FROM = '2026-12-14T05:00:00.000Z';
  const TO = '2026-12-21T05:00:00.000Z';

  it('reads Google free/busy for the chosen calendar', async () => {
    await connected();
    stub.account.busy = {
      'c_5f1e0b7a@group.calendar.google.com': [
        { start: '2026-12-15T15:00:00Z', end: '2026-12-15T17:00:00Z' },
        { start: '2026-12-30T15:00:00Z', end: '2026-12-30T17:00:00Z' },
      ],
    };
    const cal = await calendars();
    const s = settingsFor({ googleCalendarId: 'c_5f1e0b7a@group.calendar.google.com' });
    expect(await cal.busyTimes(FROM, TO, s)).toEqual([{ start: '2026-12-15T15:00:00Z', end: '2026-12-15T17:00:00Z' }]);
    expect(JSON.parse(stub.requests.at(-1)?.body ?? '')).toEqual({
      timeMin: FROM,
      timeMax: TO,
      items: [{ id: 'c_5f1e0b7a@group.calendar.google.com' }],
    });
    // An empty id means the main calendar.
    expect(await cal.busyTimes(FROM, TO, settingsFor({ googleCalendarId: '' }))).toEqual([]);
    expect(JSON.parse(stub.requests.at(-1)?.body ?? '').items).toEqual([{ id: 'primary' }]);
  });

  // Google answers a calendar it can't read with `errors` and no busy times: that is not a free week.
  it.each<{ name: string; set: () => void; text: string }>([
    {
      name: 'a calendar Google can no longer see',
      set: () => {
        stub.account.calendars = [];
      },
      text: "Couldn't read the busy times of the Google calendar primary (notFound).",
    },
    {
      name: 'an answer without the asked calendar',
      set: () => stub.reply(`${CALENDAR_PATH}/freeBusy`, { json: { kind: 'calendar#freeBusy', calendars: {} } }),
      text: "Couldn't read the busy times of the Google calendar primary (missing from the answer).",
    },
    {
      name: 'errors beside busy times',
      set: () =>
        stub.reply(`${CALENDAR_PATH}/freeBusy`, {
          json: {
            kind: 'calendar#freeBusy',
            calendars: {
              primary: {
                errors: [{ domain: 'global', reason: 'backendError' }],
                busy: [{ start: '2026-12-15T15:00:00Z', end: '2026-12-15T16:00:00Z' }],
              },
            },
          },
        }),
      text: "Couldn't read the busy times of the Google calendar primary (backendError).",
    },
  ])('fails the read: $name', async ({ set, text }) => {
    await connected();
    set();
    const cal = await calendars();
    await expect(cal.busyTimes(FROM, TO, settingsFor())).rejects.toThrow(text);
  });

  it.each<{ name: string; over: Partial<CalendarSettings>; allDay?: boolean; names: string[] | null; busy: string[] }>([
    { name: 'the busy calendars chosen', over: { appleCalendarName: 'Work', appleBusyCalendars: ['Work', ' Family ', ''] }, names: ['Work', 'Family'], busy: ['timed'] },
    { name: 'else the calendar events go to', over: { appleCalendarName: 'Work' }, names: ['Work'], busy: ['timed'] },
    { name: 'all-day events when asked', over: { appleCalendarName: 'Work' }, allDay: true, names: ['Work'], busy: ['timed', 'all day'] },
    { name: 'no calendar named: no call', over: {}, names: null, busy: [] },
  ])('desktop calendar: $name', async ({ over, allDay, names, busy }) => {
    const events = {
      timed: { start: '2026-12-15T15:00:00Z', end: '2026-12-15T16:00:00Z', allDay: false },
      'all day': { start: '2026-12-16T05:00:00Z', end: '2026-12-17T05:00:00Z', allDay: true },
    };
    desktop = () => Object.values(events);
    const cal = await calendars();
    const got = await cal.busyTimes(FROM, TO, settingsFor({ calendarProvider: 'apple', ...over }), { allDay });
    expect(got).toEqual(busy.map((k) => ({ start: events[k as keyof typeof events].start, end: events[k as keyof typeof events].end })));
    expect(desktopCalls).toEqual(names ? [{ action: 'busy', from: FROM, to: TO, calendars: names }] : []);
  });

  it.each<{ name: string; answer: () => unknown; text: string }>([
    {
      name: 'the command fails',
      answer: () => {
        throw "VISTREL isn't allowed to use Calendar.";
      },
      text: "VISTREL isn't allowed to use Calendar.",
    },
    { name: 'it answers something other than a list', answer: () => ({ removed: 0 }), text: 'Calendar answered oddly: not a list of events.' },
  ])('fails the read when the desktop calendar $name', async ({ answer, text }) => {
    desktop = answer;
    const cal = await calendars();
    const s = settingsFor({ calendarProvider: 'apple', appleCalendarName: 'Work' });
    await expect(cal.busyTimes(FROM, TO, s).catch((e: unknown) => Promise.reject(e instanceof Error ? e.message : e))).rejects.toBe(text);
  });

  it('none has no busy times and asks no one', async () => {
    const cal = await calendars();
    expect(await cal.busyTimes(FROM, TO, settingsFor({ calendarProvider: 'none' }), { allDay: true })).toEqual([]);
    expect(stub.requests).toEqual([]);
    expect(desktopCalls).toEqual([]);
  });
});

describe('adding and removing events', () => {
  const EVENT = {
    title: 'Headshots: Mara Lind',
    start: '2026-12-18T15:00:00.000Z',
    end: '2026-12-18T16:00:00.000Z',
    location: 'Studio 4, 210 Canal St',
    notes: 'Booked from the booking page.',
  };

  it('puts a Google event in the chosen calendar and removes it by its reference (204)', async () => {
    await connected();
    const cal = await calendars();
    const s = settingsFor({ googleCalendarId: 'c_5f1e0b7a@group.calendar.google.com' });
    const ref = await cal.addCalendarEvent(EVENT, s);
    expect(ref.calendar).toBe('google:c_5f1e0b7a@group.calendar.google.com');
    expect(stub.requests.at(-1)?.path).toBe(`${CALENDAR_PATH}/calendars/c_5f1e0b7a%40group.calendar.google.com/events`);
    expect(stub.account.events.get(`c_5f1e0b7a@group.calendar.google.com/${ref.id}`)).toMatchObject({
      summary: EVENT.title,
      location: EVENT.location,
      description: EVENT.notes,
      start: { dateTime: EVENT.start },
      end: { dateTime: EVENT.end },
    });

    await cal.removeCalendarEvent(ref.calendar, ref.id);
    expect(stub.requests.at(-1)?.method).toBe('DELETE');
    expect(stub.account.events.size).toBe(0);
    // Gone already: Google's 404 reaches the caller, who logs it.
    await expect(cal.removeCalendarEvent(ref.calendar, ref.id)).rejects.toThrow('Not Found');
  });

  it('leaves out an empty location and notes', async () => {
    await connected();
    const cal = await calendars();
    const ref = await cal.addCalendarEvent({ ...EVENT, location: ' ', notes: '' }, settingsFor());
    expect(ref.calendar).toBe('google:primary');
    const event = stub.account.events.get(`${PRIMARY_CALENDAR}/${ref.id}`);
    expect(event).not.toHaveProperty('location');
    expect(event).not.toHaveProperty('description');
  });

  it('a reference whose calendar id holds a colon removes from everything after the first colon', async () => {
    await connected();
    const id = 'team:shoots@group.calendar.google.com';
    stub.account.calendars.push({ kind: 'calendar#calendarListEntry', id, summary: 'Team', accessRole: 'owner' });
    const cal = await calendars();
    const ref = await cal.addCalendarEvent(EVENT, settingsFor({ googleCalendarId: id }));
    expect(ref.calendar).toBe(`google:${id}`);
    await cal.removeCalendarEvent(ref.calendar, ref.id);
    expect(stub.requests.at(-1)?.path).toBe(
      `${CALENDAR_PATH}/calendars/team%3Ashoots%40group.calendar.google.com/events/${ref.id}`,
    );
    expect(stub.account.events.size).toBe(0);
  });

  it('adds to and removes from the desktop calendar by name', async () => {
    desktop = (a) => (a.action === 'add' ? { id: '7A3C1F0E-4B2D-4E8A-9C11-0F5B6D2E8A41' } : { removed: 1 });
    const cal = await calendars();
    const ref = await cal.addCalendarEvent({ ...EVENT, location: undefined }, settingsFor({ calendarProvider: 'apple', appleCalendarName: 'Work: Shoots' }));
    expect(ref).toEqual({ calendar: 'apple:Work: Shoots', id: '7A3C1F0E-4B2D-4E8A-9C11-0F5B6D2E8A41' });
    await cal.removeCalendarEvent(ref.calendar, ref.id);
    expect(desktopCalls).toEqual([
      { action: 'add', calendar: 'Work: Shoots', title: EVENT.title, start: EVENT.start, end: EVENT.end, location: '', notes: EVENT.notes },
      { action: 'remove', calendar: 'Work: Shoots', id: ref.id },
    ]);
  });

  it.each<{ name: string; over: Partial<CalendarSettings> }>([
    { name: 'no provider', over: { calendarProvider: 'none' } },
    { name: 'google without a client id', over: { googleClientId: '' } },
    { name: 'the desktop without a calendar name', over: { calendarProvider: 'apple', appleBusyCalendars: ['Work'] } },
  ])('adds nothing with $name', async ({ over }) => {
    const cal = await calendars();
    expect(await cal.addCalendarEvent(EVENT, settingsFor(over))).toEqual({ calendar: '', id: '' });
    expect(stub.requests).toEqual([]);
    expect(desktopCalls).toEqual([]);
  });

  it('removes nothing without a reference or an id, and refuses a reference it cannot place', async () => {
    const cal = await calendars();
    await cal.removeCalendarEvent('', 'abc');
    await cal.removeCalendarEvent('google:primary', '');
    await expect(cal.removeCalendarEvent('outlook:Work', 'abc')).rejects.toThrow('No calendar is known by outlook:Work.');
    expect(stub.requests).toEqual([]);
    expect(desktopCalls).toEqual([]);
  });
});
