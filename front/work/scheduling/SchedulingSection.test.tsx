import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIENT_SITE_READY } from '../../../tests/js/clientSite';
import { GOOGLE_CLIENT, type GoogleStub, consentInBrowser, startGoogleStub } from '../../../tests/js/googleStub';
import { usePage } from '../../../tests/js/page';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/googleStub')).onGoogleStub(await original<object>()));

// A Linux desktop, whatever runs the tests.
vi.mock('../../core/ui/platform', async (original) => {
  const real = await original<typeof import('../../core/ui/platform')>();
  return { ...real, ...real.platformNames('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15') };
});

type Args = Record<string, unknown>;
let published: string[] = [];
let desktopCalls: Args[] = [];

const ctx = usePage({
  commands: {
    sftp_publish: (a: Args) => {
      published.push(...(a.files as { path: string }[]).map((f) => f.path));
      return (a.files as unknown[]).length;
    },
    oauth_loopback: (a: Args) => consentInBrowser(String(a.url)),
    apple_calendar: (a: Args) => {
      desktopCalls.push(a.args as Args);
      return [
        { name: 'Personal', writable: true },
        { name: 'Work', writable: true },
        { name: 'Holidays', writable: false },
      ];
    },
  },
});

let google: GoogleStub;
beforeAll(async () => {
  google = await startGoogleStub();
});
afterAll(() => google.close());
beforeEach(() => {
  google.reset();
  published = [];
  desktopCalls = [];
});
afterEach(cleanup);

async function show(settings: Record<string, unknown> = {}) {
  await ctx.page.settings.saveSettings({ timezone: 'America/Phoenix', ...settings });
  const { ToastProvider } = await import('../../core/ui/toast');
  const { SchedulingSection } = await import('./SchedulingSection');
  render(
    <ToastProvider>
      <SchedulingSection />
    </ToastProvider>,
  );
  await screen.findByText('Office hours');
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const pageSave = () => screen.getAllByRole('button', { name: 'Save' }).find((b) => !b.closest('.secret-field'))!;
const calendarPicker = () => screen.getByRole('combobox', { name: /^Calendar$/ }) as HTMLSelectElement;
const stored = () => ctx.page.settings.loadSettings();
const toast = async () => (await screen.findByRole('status')).textContent;
const errorToast = async () => (await screen.findByRole('alert')).textContent;

describe('the desktop calendar', () => {
  it.each([
    [{ isMac: true, isLinux: false }, 'Apple Calendar'],
    [{ isMac: false, isLinux: true }, "This computer's calendar"],
    [{ isMac: false, isLinux: false }, null],
  ])('is offered by the platform %o as %s', async (platform, label) => {
    const { desktopCalendar } = await import('./SchedulingSection');
    expect(desktopCalendar(platform)?.label ?? null).toBe(label);
  });

  it("is worded for Linux, lists the desktop's calendars and stores the choices", async () => {
    await show();
    expect([...calendarPicker().options].map((o) => [o.value, o.text])).toEqual([
      ['none', 'None'],
      ['google', 'Google Calendar'],
      ['apple', "This computer's calendar"],
    ]);
    fireEvent.change(calendarPicker(), { target: { value: 'apple' } });
    expect(
      screen.getByText(
        "Uses the calendars of GNOME Calendar and Evolution on this computer, including online accounts added there. All-day entries aren't counted as busy, so block those hours by hand if they matter.",
      ),
    ).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/Mac|Apple|iCloud|macOS/);

    // Loading saves first, so the list comes from the calendar just chosen.
    fireEvent.click(button('Load my calendars'));
    await screen.findByRole('button', { name: 'Reload calendars' });
    expect(desktopCalls).toEqual([{ action: 'list' }]);
    expect((await stored()).calendarProvider).toBe('apple');

    const target = screen.getByRole('combobox', { name: 'Add new sessions to' }) as HTMLSelectElement;
    expect([...target.options].map((o) => [o.text, o.disabled])).toEqual([
      ['Pick one…', false],
      ['Personal', false],
      ['Work', false],
      ['Holidays (read only)', true],
    ]);
    fireEvent.change(target, { target: { value: 'Work' } });
    const busy = within(screen.getByRole('group', { name: 'Count as busy' }));
    fireEvent.click(busy.getByRole('checkbox', { name: 'Work' }));
    fireEvent.click(busy.getByRole('checkbox', { name: 'Holidays' }));
    fireEvent.click(pageSave());

    expect(await toast()).toBe('Saved.');
    expect(await stored()).toMatchObject({ appleCalendarName: 'Work', appleBusyCalendars: ['Work', 'Holidays'] });
  });
});

it('stores 45 for an emptied booking horizon, a full week of office hours and the call step', async () => {
  // A stored list missing Saturday and Sunday: they show off, 9 to 5.
  await show({
    bookingDaysAhead: 90,
    availability: [1, 2, 3, 4, 5].map((day) => ({ day, on: true, start: '08:00', end: '16:00' })),
  });
  expect(screen.getByRole('checkbox', { name: 'Saturday' })).toHaveProperty('checked', false);
  expect(screen.getByLabelText('Sunday from')).toHaveProperty('value', '09:00');

  fireEvent.change(screen.getByRole('spinbutton', { name: /^Book up to/ }), { target: { value: '' } });
  fireEvent.click(screen.getByRole('checkbox', { name: 'Saturday' }));
  fireEvent.change(screen.getByLabelText('Saturday to'), { target: { value: '12:00' } });
  fireEvent.click(screen.getByRole('checkbox', { name: 'Monday' }));
  fireEvent.change(screen.getByRole('combobox', { name: 'Call start times every' }), { target: { value: '15' } });
  fireEvent.click(pageSave());

  expect(await toast()).toBe('Saved.');
  const s = await stored();
  expect(s.bookingDaysAhead).toBe(45);
  expect(s.slotStepMin).toBe(15);
  expect(s.availability).toEqual([
    { day: 0, on: false, start: '09:00', end: '17:00' },
    { day: 1, on: false, start: '08:00', end: '16:00' },
    { day: 2, on: true, start: '08:00', end: '16:00' },
    { day: 3, on: true, start: '08:00', end: '16:00' },
    { day: 4, on: true, start: '08:00', end: '16:00' },
    { day: 5, on: true, start: '08:00', end: '16:00' },
    { day: 6, on: true, start: '09:00', end: '12:00' },
  ]);
});

describe('the time zone', () => {
  it.each([
    ['Save', () => pageSave()],
    ['Save and refresh open times', () => button('Save and refresh open times')],
  ])('a name the engine does not know is refused by %s, and nothing is saved', async (_, press) => {
    await show(CLIENT_SITE_READY);
    fireEvent.change(screen.getByRole('spinbutton', { name: /^Minimum notice/ }), { target: { value: '48' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Time zone' }), { target: { value: 'Mars/Olympus' } });
    fireEvent.click(press());

    expect(await errorToast()).toBe("That isn't a time zone name, like America/Phoenix.");
    expect(await stored()).toMatchObject({ timezone: 'America/Phoenix', bookingNoticeHours: 24 });
    expect(published).toEqual([]);
  });

  it('a known one saves with the rest', async () => {
    await show();
    fireEvent.change(screen.getByRole('textbox', { name: 'Time zone' }), { target: { value: 'Asia/Tokyo' } });
    fireEvent.click(pageSave());
    expect(await toast()).toBe('Saved.');
    expect((await stored()).timezone).toBe('Asia/Tokyo');
  });
});

it('saves the call ways and publishes the open times of each type', async () => {
  await show(CLIENT_SITE_READY);
  const { saveSessionType } = await import('./sessions');
  await saveSessionType({ name: 'Intro call', kind: 'meeting', public: true });
  fireEvent.click(screen.getByRole('checkbox', { name: 'Phone' }));
  fireEvent.change(screen.getByRole('textbox', { name: /^Zoom/ }), { target: { value: 'https://zoom.us/j/123' } });
  fireEvent.click(button('Save and refresh open times'));

  expect(await toast()).toBe('Open times published for 1 session type.');
  // The page, its open times, and the empty index of the folder above.
  expect(published.filter((p) => p.startsWith('book/'))).toHaveLength(3);
  expect(await stored()).toMatchObject({ callPhone: false, videoZoom: 'https://zoom.us/j/123' });
});

it('offers refreshing open times only with the clients site', async () => {
  await show();
  expect(button('Save and refresh open times').disabled).toBe(true);
});

describe('Google Calendar', () => {
  it('asks for the client before connecting, and says which calendar is used', async () => {
    await show({ calendarProvider: 'google', googleCalendarId: 'team@example.com' });
    expect(screen.getByText('Using: team@example.com')).toBeTruthy();
    fireEvent.change(screen.getByRole('textbox', { name: 'OAuth client ID' }), { target: { value: '  1234.apps.googleusercontent.com ' } });
    fireEvent.click(button('Connect Google Calendar'));
    expect(await errorToast()).toBe('Add the Google client ID and secret first.');
    expect((await stored()).googleClientId).toBe('1234.apps.googleusercontent.com');
  });

  it('connects, lists the calendars to pick from, and disconnects', async () => {
    await ctx.page.transport.invoke('secret_set', { key: 'google_client_secret', value: GOOGLE_CLIENT.secret });
    await show({ calendarProvider: 'google', googleClientId: GOOGLE_CLIENT.id });
    expect(screen.getByText('Using: your main calendar')).toBeTruthy();
    fireEvent.click(button('Connect Google Calendar'));
    expect(await toast()).toBe('Google Calendar connected.');
    expect(screen.getByText('Connected')).toBeTruthy();

    fireEvent.click(button('Pick a calendar'));
    const pick = (await screen.findByRole('combobox', { name: 'Calendar to check and add sessions to' })) as HTMLSelectElement;
    expect([...pick.options].map((o) => [o.value, o.text, o.disabled])).toEqual([
      ['primary', 'ana.reyes@example.com', false],
      ['c_5f1e0b7a@group.calendar.google.com', 'Shoots', false],
      ['en.usa#holiday@group.v.calendar.google.com', 'Holidays in United States (read only)', true],
    ]);
    fireEvent.change(pick, { target: { value: 'c_5f1e0b7a@group.calendar.google.com' } });
    fireEvent.click(pageSave());
    await waitFor(async () => expect((await stored()).googleCalendarId).toBe('c_5f1e0b7a@group.calendar.google.com'));

    fireEvent.click(button('Disconnect'));
    await screen.findByRole('button', { name: 'Connect Google Calendar' });
    expect(screen.getByText('Using: c_5f1e0b7a@group.calendar.google.com')).toBeTruthy();
    expect(await ctx.page.transport.invoke('secret_get', { key: 'google_refresh_token' })).toBeNull();
  });
});
