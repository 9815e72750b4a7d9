// The booking pages in a real browser: a call type's page and a shoot page, built for a studio in
// New York with slots.json from the app's own slot arithmetic, laid out as on the clients site
// (book/{slug}/ beside the studio inbox), served by php -S and opened in WebKitGTK's MiniBrowser
// under WebKitWebDriver with the browser's clock in Tokyo. What the inbox logs is read from disk.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../../front/core/settings/settings';
import { STUDIO_FOLDER, STUDIO_LOG } from '../../front/pages/clientSite';
import inboxScript from '../../front/pages/php/c.php?raw';
import loggerScript from '../../front/pages/php/logger.php?raw';
import { type BookingType, bookingPage, shootPage } from '../../front/work/scheduling/bookingPages';
import { type Interval, busyDays, openSlots } from '../../front/work/scheduling/sessions';
import { PublishedSite } from './publishedSite';
import { type Session, until } from './webdriver';

const STUDIO_ZONE = 'America/New_York';
const VISITOR_ZONE = 'Asia/Tokyo';

const SETTINGS = {
  ...DEFAULTS,
  timezone: STUDIO_ZONE,
  businessName: 'Harbor Light',
  bookingNoticeHours: 24,
  callPhone: true,
  videoZoom: 'https://zoom.us/j/5551234567',
} as Settings;

const CALL: BookingType = {
  id: 't1',
  name: 'Intro call',
  slug: 'intro-call-ab12',
  durationMin: 30,
  bufferMin: 0,
  location: '',
  description: '',
  public: true,
  active: true,
  kind: 'meeting',
};
const SHOOT: BookingType = { ...CALL, id: 't2', name: 'Event coverage', slug: 'event-cd34', durationMin: 240, kind: 'shoot' };

// Next year's clock changes in New York: the second Sunday of March and the first of November.
// Always ahead of now, so the pages offer their nights whenever this runs.
const YEAR = new Date().getUTCFullYear() + 1;
const sunday = (month: number, nth: number) => {
  const first = new Date(Date.UTC(YEAR, month, 1)).getUTCDay();
  return 1 + ((7 - first) % 7) + 7 * (nth - 1);
};
const SPRING = sunday(2, 2);
const FALL = sunday(10, 1);
// "YYYY-MM-DD" and "Sat, Mar 13" of a day of that year (months from 0; days past the month's end
// roll over).
const dateOf = (month: number, day: number) => new Date(Date.UTC(YEAR, month, day)).toISOString().slice(0, 10);
const dayLabel = (month: number, day: number) =>
  new Date(Date.UTC(YEAR, month, day, 12)).toLocaleDateString('en-US', {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    timeZone: 'UTC',
  });
const at = (month: number, day: number, hour: number, minute = 0) => new Date(Date.UTC(YEAR, month, day, hour, minute)).toISOString();

// An evening taken on the Saturday before the spring change (18:00 to 20:00 EST), so a shoot that
// night is warned, and a weekend three weeks on (Saturday 10:00 to Sunday 22:00 EDT).
const BUSY: Interval[] = [
  { start: at(2, SPRING - 1, 23), end: at(2, SPRING, 1) },
  { start: at(2, SPRING + 20, 14), end: at(2, SPRING + 22, 2) },
];
const BUSY_TEXT = `Dates I'm already booked: ${[SPRING - 1, SPRING + 20, SPRING + 21].map((d) => dayLabel(2, d)).join(' · ')}`;

let site: PublishedSite;
let page: Session;
let slots: string[] = [];

beforeAll(async () => {
  site = new PublishedSite('vistrel-booking-');
  const now = Date.now();
  const generated = new Date(now).toISOString();
  slots = openSlots(CALL, SETTINGS, BUSY, now);
  site.put(`${STUDIO_FOLDER}/logger.php`, loggerScript);
  site.put(`${STUDIO_FOLDER}/c.php`, inboxScript);
  // Published an hour ago without the first two times: the fresh slots.json replaces that list.
  const earlier = { generated: new Date(now - 3_600_000).toISOString(), slots: slots.slice(2) };
  site.put(`book/${CALL.slug}/index.html`, bookingPage(SETTINGS, CALL, earlier));
  site.put(`book/${CALL.slug}/slots.json`, JSON.stringify({ generated, slots }));
  site.put(`book/${SHOOT.slug}/index.html`, shootPage(SETTINGS, SHOOT));
  site.put(`book/${SHOOT.slug}/slots.json`, JSON.stringify({ generated, busyDays: busyDays(BUSY, STUDIO_ZONE, now) }));
  // The browser's processes inherit the driver's environment, and with it the zone.
  page = await site.open({ ...process.env, TZ: VISITOR_ZONE });
});

afterAll(async () => {
  await site?.close();
});

interface LogLine {
  at: string;
  s: string;
  k: string;
  d: Record<string, unknown>;
}

const logged = (slug: string) => site.logLines<LogLine>(STUDIO_LOG, slug);

// Written here in Tokyo's zone by Node's own formatter, independently of the page.
const inTokyo = (iso: string, options: Intl.DateTimeFormatOptions) =>
  new Date(iso).toLocaleString('en-US', { ...options, timeZone: VISITOR_ZONE }).replace(/[\u202f\u00a0]/g, ' ');
const tokyoDate = (iso: string) => inTokyo(iso, { year: 'numeric', month: '2-digit', day: '2-digit' });
const dayButton = (iso: string) => inTokyo(iso, { weekday: 'short', month: 'short', day: 'numeric' });
const clock = (iso: string) => inTokyo(iso, { hour: 'numeric', minute: '2-digit' });

const texts = (selector: string) =>
  page.execute<string[]>('return [...document.querySelectorAll(arguments[0])].map((el) => el.textContent)', selector);
const shown = (id: string) =>
  page.execute<boolean>('const el = document.getElementById(arguments[0]); return !!el && el.getClientRects().length > 0', id);
const textOf = (id: string) =>
  page.execute<string>('const el = document.getElementById(arguments[0]); return el ? el.innerText.trim() : ""', id);
const click = async (selector: string) => page.click(await page.findElement(selector));
const type = async (selector: string, text: string) => page.sendKeys(await page.findElement(selector), text);

describe('the booking page of a call', () => {
  const url = () => `${site.url}/book/${CALL.slug}/`;

  it("groups the times by the visitor's own days, takes the fresh list over the built-in one, and books one at the instant shown", async () => {
    await page.navigate(url());
    // The premise: the browser runs in Tokyo, not in the studio's zone or UTC.
    expect(await page.execute('return Intl.DateTimeFormat().resolvedOptions().timeZone')).toBe(VISITOR_ZONE);
    // New York's 09:00 to 17:00 is 23:00 to 07:00 in Tokyo: each studio day falls on two
    // visitor days, and each visitor day holds the mornings of one and the late evening of the next.
    const days = new Map<string, string[]>();
    for (const s of slots) days.set(tokyoDate(s), [...(days.get(tokyoDate(s)) ?? []), s]);
    const groups = [...days.values()];
    const firstTimes = JSON.stringify(groups[0]!.map(clock));
    await until('the fresh open times', async () => JSON.stringify(await texts('#times button')) === firstTimes);
    expect(groups.some((g) => g.length > 2 && clock(g[0]!) === '12:00 AM' && clock(g.at(-1)!) === '11:30 PM')).toBe(true);
    expect(await texts('#days button')).toEqual(groups.map((g) => dayButton(g[0]!)));
    expect(await texts('#times button')).toEqual(groups[0]!.map(clock));
    await until('the zone line', async () => (await textOf('zone')) !== '');
    expect(await textOf('zone')).toBe('Times are shown in your time zone (Asia/Tokyo).');
    // Headings are upper-cased by the style sheet, so they are read from the document.
    expect(await texts('#pick-h')).toEqual(['Pick a time']);
    expect(await page.execute('return document.querySelector("h1 + p").textContent')).toBe('30 minutes · Phone or Zoom');
    expect(await shown('book')).toBe(false);

    // The second day's first time, posted as the very instant the button stands for.
    const pickDay = groups[1]!;
    const chosen = pickDay[0]!;
    await click('#days button:nth-child(2)');
    expect(await texts('#times button')).toEqual(pickDay.map(clock));
    await click('#times button:nth-child(1)');
    const when = `${inTokyo(chosen, { weekday: 'long', month: 'long', day: 'numeric' })} at ${clock(chosen)}`;
    expect(await textOf('chosen')).toBe(when);
    expect(await textOf('ways')).toContain('How should we talk?');

    await type('#name', 'Mika Sato');
    await type('#email', 'mika@example.jp');
    // The number is asked for only once phone is the way.
    expect(await shown('phone-row')).toBe(false);
    await click('input[name="way"][value="phone"]');
    expect(await shown('phone-row')).toBe(true);
    await type('#phone', '+81 90 1234 5678');
    await click('#go');
    await until('the request sent', async () => (await textOf('pick')).includes('Request sent'));
    expect(await textOf('pick')).toBe(
      `Request sent for ${when}.\n\n` +
        "You'll get a confirmation email with a calendar invite once it's locked in, usually within a few minutes.",
    );

    const lines = logged(CALL.slug);
    expect(lines).toHaveLength(1);
    expect(lines[0]!.k).toBe('book');
    expect(lines[0]!.d).toEqual({
      start: chosen,
      name: 'Mika Sato',
      email: 'mika@example.jp',
      notes: '',
      p: '',
      l: '',
      r: '',
      k: '',
      tz: VISITOR_ZONE,
      way: 'phone',
      phone: '+81 90 1234 5678',
    });

    // Back on the page: the time this browser asked for is no longer offered.
    await page.navigate(url());
    // The built-in list shows first, without the first day; the fresh one brings it back.
    const dayButtons = JSON.stringify(groups.map((g) => dayButton(g[0]!)));
    await until('the fresh day buttons', async () => JSON.stringify(await texts('#days button')) === dayButtons);
    await click('#days button:nth-child(2)');
    expect(await texts('#times button')).toEqual(pickDay.slice(1).map(clock));
  });
});

describe('the shoot page', () => {
  const url = () => `${site.url}/book/${SHOOT.slug}/`;

  // Saturday 22:00 to the small hours across both of New York's clock changes, entered as New
  // York wall-clock time: a single pass of the offset puts each end an hour off.
  const NIGHTS = [
    {
      date: dateOf(2, SPRING - 1),
      from: '22:00',
      to: '03:30',
      // 22:00 EST to 03:30 EDT: four and a half hours.
      start: at(2, SPRING, 3),
      end: at(2, SPRING, 7, 30),
      summary: `${dayLabel(2, SPRING - 1)}, 10:00 PM to 3:30 AM (after midnight) · 4.5 hours`,
      warn: `I may already have something on ${dayLabel(2, SPRING - 1)}. Send it anyway and I'll let you know.`,
    },
    {
      date: dateOf(10, FALL - 1),
      from: '22:00',
      to: '03:00',
      // 22:00 EDT to 03:00 EST: six hours.
      start: at(10, FALL, 2),
      end: at(10, FALL, 8),
      summary: `${dayLabel(10, FALL - 1)}, 10:00 PM to 3:00 AM (after midnight) · 6 hours`,
      warn: '',
    },
  ];

  it.each(NIGHTS)('takes $date $from to $to in New York and posts its instants', async (night) => {
    const before = logged(SHOOT.slug).length;
    await page.navigate(url());
    await until('the busy days', async () => (await textOf('busy')).length > 0);
    expect(await textOf('request')).toContain('Times are in Eastern Time, where the event is.');
    expect(await textOf('busy')).toBe(BUSY_TEXT);

    await page.execute(
      `const [date, from, to] = arguments;
       for (const [id, value] of [['date', date], ['start', from], ['end', to]]) {
         const el = document.getElementById(id);
         el.value = value;
         el.dispatchEvent(new Event('change'));
       }`,
      night.date,
      night.from,
      night.to,
    );
    expect(await textOf('summary')).toBe(night.summary);
    expect(await textOf('warn')).toBe(night.warn);
    await type('#name', 'Mika Sato');
    await type('#email', 'mika@example.jp');
    await click('#go');
    await until('the request sent', async () => (await textOf('request')).includes('Request sent'));
    expect(await textOf('request')).toBe(
      `Request sent for ${night.summary}.\n\nI'll check my calendar and confirm by email with a calendar invite.`,
    );

    const lines = logged(SHOOT.slug).slice(before);
    expect(lines.map((l) => [l.k, l.d])).toEqual([
      [
        'book',
        { start: night.start, end: night.end, name: 'Mika Sato', email: 'mika@example.jp', notes: '', p: '', tz: VISITOR_ZONE },
      ],
    ]);
  });
});
