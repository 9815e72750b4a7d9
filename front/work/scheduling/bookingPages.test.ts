// The booking pages as a browser runs them: the visitor in Port Moresby (UTC+10, no daylight
// saving), the studio in New York, slots.json and me.json served by a stubbed fetch that also
// catches the posts.

import { createRequire } from 'node:module';
import { afterEach, describe, expect, it } from 'vitest';
import { useTimeZone } from '../../../tests/js/timeZone';
import { DEFAULTS, type Settings } from '../../core/settings/settings';
import { zoned } from '../../core/lib/zones';
import { type BookingType, bookingPage, callWays, pageWays, shootKit, shootPage, waysLabel } from './bookingPages';

type PageWindow = Window & typeof globalThis;
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (
    html: string,
    options: { url: string; runScripts: 'dangerously'; beforeParse?(window: PageWindow): void },
  ) => { window: PageWindow };
};

useTimeZone('Pacific/Port_Moresby');
const VISITOR_ZONE = 'Pacific/Port_Moresby';

const settings = (patch: Partial<Settings> = {}) =>
  ({ ...DEFAULTS, timezone: 'America/New_York', businessName: 'Harbor Light', bookingNoticeHours: 24, ...patch }) as Settings;

const CALL: BookingType = {
  id: 't1',
  name: 'Intro call',
  slug: 'intro-call-ab12',
  durationMin: 30,
  bufferMin: 0,
  location: 'Studio, 12 Main St',
  description: 'A **quick** chat.',
  public: true,
  active: true,
  kind: 'meeting',
};
const SHOOT: BookingType = { ...CALL, id: 't2', name: 'Event coverage', slug: 'event-cd34', durationMin: 240, location: '', kind: 'shoot' };

interface Posted {
  s: string;
  k: string;
  d: Record<string, unknown>;
  website: string;
}

interface Served {
  // The body of slots.json, or how fetching it goes wrong.
  slots?: unknown;
  me?: unknown;
  // 'hold' keeps a post open until release() is called.
  post?: 'ok' | 'fail' | 'hold';
  now: number;
  query?: string;
  storage?: Record<string, string>;
}

const opened: { window: PageWindow }[] = [];
// A test that ends at once leaves the page's fetches answering: they finish before it closes.
afterEach(async () => {
  await new Promise((r) => setTimeout(r, 0));
  for (const dom of opened.splice(0)) dom.window.close();
});

const PENDING = Symbol('pending');
const BROKEN = Symbol('broken');
const MISSING = Symbol('missing');

function openPage(html: string, served: Served) {
  const posts: Posted[] = [];
  const fetched: string[] = [];
  let release: (() => void) | null = null;
  const url = `https://studio.example/clients/book/x/${served.query ?? ''}`;
  const dom = new JSDOM(html, {
    url,
    runScripts: 'dangerously',
    beforeParse(window) {
      window.Date.now = () => served.now;
      for (const [k, v] of Object.entries(served.storage ?? {})) window.localStorage.setItem(k, v);
      Object.assign(window, {
        fetch: async (address: string, init?: { method?: string; body?: string }) => {
          if (init?.method === 'POST') {
            posts.push(JSON.parse(init.body ?? '{}') as Posted);
            if (served.post === 'hold') await new Promise<void>((r) => (release = r));
            return served.post === 'fail' ? { ok: false, status: 500 } : { ok: true, status: 200 };
          }
          const where = new URL(address, url);
          fetched.push(where.pathname + where.search);
          const body = where.pathname.endsWith('/slots.json') ? served.slots : where.pathname.endsWith('/me.json') ? served.me : MISSING;
          if (body === PENDING) return new Promise(() => {});
          if (body === BROKEN) throw new TypeError('Failed to fetch');
          if (body === MISSING || body === undefined) return { ok: false, status: 404, json: async () => null };
          return { ok: true, status: 200, json: async () => body };
        },
      });
    },
  });
  opened.push(dom);
  const doc = dom.window.document;
  const el = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T;
  const text = (id: string) => el(id)?.textContent ?? null;
  const submit = (id: string) => el(id).dispatchEvent(new dom.window.Event('submit', { cancelable: true }));
  const click = (node: Element | null | undefined) => (node as HTMLElement).click();
  const set = (id: string, value: string | boolean, event = 'input') => {
    const input = el<HTMLInputElement>(id);
    if (typeof value === 'boolean') input.checked = value;
    else input.value = value;
    input.dispatchEvent(new dom.window.Event(event, { bubbles: true }));
  };
  return { dom, doc, el, text, submit, click, set, posts, fetched, release: () => release?.() };
}

async function until(ok: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(ok()).toBe(true);
}

const labels = (nodes: Iterable<Element>) => [...nodes].map((n) => n.textContent?.trim());

describe('the call ways', () => {
  it.each([
    [{ callPhone: true }, ['phone'], ['phone'], ' · Phone'],
    [{ callPhone: false, videoZoom: 'https://zoom.us/j/1' }, ['zoom'], [], ''],
    [{ callPhone: true, videoZoom: 'https://zoom.us/j/1' }, ['phone', 'zoom'], ['phone', 'zoom'], ' · Phone or Zoom'],
    [
      { callPhone: true, videoFaceTime: 'https://facetime.apple.com/join#v=1', videoMeet: 'https://meet.google.com/a', videoZoom: 'https://zoom.us/j/1' },
      ['phone', 'zoom', 'meet', 'facetime'],
      ['phone', 'zoom', 'meet', 'facetime'],
      ' · Phone, Zoom, Google Meet or FaceTime',
    ],
    [{ callPhone: false, videoZoom: '  ', videoMeet: 'https://meet.google.com/a' }, ['meet'], [], ''],
    [{ callPhone: false }, [], [], ''],
  ])('%o: enabled %j, offered %j, %j', (patch, enabled, offered, label) => {
    const s = settings(patch as Partial<Settings>);
    expect(callWays(s)).toEqual(enabled);
    expect(pageWays(s)).toEqual(offered);
    expect(waysLabel(pageWays(s))).toBe(label);
  });
});

// Slots as slots.json lists them; the visitor is 14 hours ahead of New York in March.
const NOW = Date.parse('2026-03-09T12:00:00Z');
const SLOTS = [
  '2026-03-09T11:00:00.000Z', // past
  '2026-03-10T13:00:00.000Z', // New York Tue 9:00 AM, here Tue 11:00 PM
  '2026-03-10T14:00:00.000Z', // New York Tue 10:00 AM, here Wed 12:00 AM
  '2026-03-10T15:30:00.000Z', // New York Tue 11:30 AM, here Wed 1:30 AM
  '2026-03-11T13:00:00.000Z', // here Wed 11:00 PM
  '2026-03-12T13:00:00.000Z', // asked for before from this browser
];
const ASKED = { [`b${CALL.slug}`]: JSON.stringify(['2026-03-12T13:00:00Z']) };

describe('the booking page of a call', () => {
  it("groups the open times by the visitor's own days, dropping past and already requested ones", async () => {
    const page = openPage(bookingPage(settings(), CALL), { slots: { generated: '', slots: SLOTS }, now: NOW, storage: ASKED });
    expect(page.text('slots')).toBe('Loading open times…');
    await until(() => page.doc.querySelectorAll('#days button').length > 0);
    expect(page.fetched).toEqual([`/clients/book/x/slots.json?t=${NOW}`]);
    await until(() => page.text('zone') !== '');
    expect(page.text('zone')).toBe('Times are shown in your time zone (Pacific/Port Moresby).');
    const days = () => page.doc.querySelectorAll('#days button');
    const times = () => labels(page.doc.querySelectorAll('#times button'));
    expect(labels(days())).toEqual(['Tue, Mar 10', 'Wed, Mar 11']);
    expect(days()[0]?.getAttribute('aria-pressed')).toBe('true');
    expect(times()).toEqual(['11:00 PM']);
    page.click(days()[1]);
    expect(days()[1]?.getAttribute('aria-pressed')).toBe('true');
    expect(times()).toEqual(['12:00 AM', '1:30 AM', '11:00 PM']);
    expect(page.el('book').hidden).toBe(true);
    page.click(page.doc.querySelectorAll('#times button')[0]);
    expect(page.el('book').hidden).toBe(false);
    expect(page.text('chosen')).toBe('Wednesday, March 11 at 12:00 AM');
  });

  it('shows the times it was published with, then asks for slots.json and takes a later list over them', async () => {
    const built = { generated: '2026-03-09T10:00:00.000Z', slots: SLOTS };
    const days = (page: ReturnType<typeof openPage>) => labels(page.doc.querySelectorAll('#days button'));
    const later = openPage(bookingPage(settings(), CALL, built), { slots: { generated: '2026-03-09T11:00:00.000Z', slots: SLOTS.slice(4) }, now: NOW, storage: ASKED });
    expect(days(later)).toEqual(['Tue, Mar 10', 'Wed, Mar 11']);
    expect(later.fetched).toEqual([]);
    await until(() => days(later).length === 1);
    expect(later.fetched).toEqual([`/clients/book/x/slots.json?t=${NOW}`]);
    expect(days(later)).toEqual(['Wed, Mar 11']);

    // The same publication's list leaves the buttons as they are.
    const same = openPage(bookingPage(settings(), CALL, built), { slots: built, now: NOW, storage: ASKED });
    same.click(same.doc.querySelectorAll('#days button')[1]);
    await until(() => same.fetched.length === 1);
    await new Promise((r) => setTimeout(r, 20));
    expect(same.doc.querySelectorAll('#days button')[1]?.getAttribute('aria-pressed')).toBe('true');
  });

  // Published without Tuesday's time; the fresh list brings it back as a new first day while the
  // visitor has Wednesday's 1:30 AM picked. A second list no longer offers that time.
  it("keeps the visitor's day, time and buttons when a later list comes, and drops a time taken since", async () => {
    const built = { generated: '2026-03-09T10:00:00.000Z', slots: SLOTS.slice(2) };
    let arrive: (list: unknown) => void = () => undefined;
    const served = { slots: new Promise((r) => (arrive = r)) as unknown, now: NOW, storage: ASKED };
    const page = openPage(bookingPage(settings(), CALL, built), served);
    const days = () => [...page.doc.querySelectorAll('#days button')];
    const times = () => [...page.doc.querySelectorAll('#times button')];
    const pressed = (nodes: Element[]) => labels(nodes.filter((n) => n.getAttribute('aria-pressed') === 'true'));
    const [wednesday] = days();
    const before = times();
    page.click(before[1]);
    expect(page.text('chosen')).toBe('Wednesday, March 11 at 1:30 AM');
    await until(() => page.fetched.length === 1);

    arrive({ generated: '2026-03-09T11:00:00.000Z', slots: SLOTS });
    await until(() => days().length === 2);
    expect(labels(days())).toEqual(['Tue, Mar 10', 'Wed, Mar 11']);
    // The same day button and time buttons, still pressed: nothing was drawn again under the pointer.
    expect(days()[1]).toBe(wednesday);
    expect(pressed(days())).toEqual(['Wed, Mar 11']);
    expect(times()).toEqual(before);
    expect(pressed(times())).toEqual(['1:30 AM']);
    expect(page.el('book').hidden).toBe(false);

    // Booked by someone else since: the choice goes with it.
    const again = openPage(bookingPage(settings(), CALL, built), { slots: { generated: '2026-03-09T11:00:00.000Z', slots: SLOTS.filter((t) => t !== SLOTS[3]) }, now: NOW, storage: ASKED });
    again.click(again.doc.querySelectorAll('#times button')[1]);
    expect(again.el('book').hidden).toBe(false);
    await until(() => again.doc.querySelectorAll('#times button').length === 2);
    expect(labels(again.doc.querySelectorAll('#times button'))).toEqual(['12:00 AM', '11:00 PM']);
    expect(again.el('book').hidden).toBe(true);
    expect(again.text('chosen')).toBe('');
  });

  it.each([
    ['still loading', PENDING, 'Loading open times…'],
    ['every slot past', { slots: ['2026-03-09T11:59:00Z'] }, "No open times right now. Reply to my email and we'll find one."],
    ['no slots list', { generated: '' }, "No open times right now. Reply to my email and we'll find one."],
    ['the fetch failing', BROKEN, "Couldn't load open times. Refresh to try again."],
    ['slots.json missing', MISSING, "Couldn't load open times. Refresh to try again."],
  ])('with %s the box reads its text', async (_, slots, expected) => {
    const page = openPage(bookingPage(settings(), CALL), { slots, now: NOW });
    await until(() => page.fetched.length > 0);
    await until(() => page.text('slots') === expected);
    expect(page.el('book').hidden).toBe(true);
    expect(page.doc.querySelectorAll('#slots button')).toHaveLength(0);
  });

  it('opens a private type only from a project link or a move, and fills in the client from the project', async () => {
    const html = bookingPage(settings(), { ...CALL, public: false });
    const closed = openPage(html, { slots: { slots: SLOTS }, now: NOW });
    expect(closed.text('pick')).toBe('Use the booking link on your project page to pick a time.');
    expect(closed.el('book')).toBeNull();
    expect(closed.fetched).toEqual([]);

    const move = openPage(html, { slots: { slots: SLOTS }, now: NOW, query: '?r=bk1&k=tok' });
    expect(move.text('pick-h')).toBe('Pick a new time');
    await until(() => move.doc.querySelectorAll('#times button').length > 0);

    const me = { name: 'Maya Lin', email: 'maya@example.com' };
    const project = openPage(html, { slots: { slots: SLOTS }, me, now: NOW, query: '?p=Ab12cd34' });
    await until(() => project.el<HTMLInputElement>('email').value !== '');
    expect(project.fetched).toContain(`/clients/Ab12cd34/me.json?t=${NOW}`);
    expect([project.el<HTMLInputElement>('name').value, project.el<HTMLInputElement>('email').value]).toEqual(['Maya Lin', 'maya@example.com']);
    expect(project.text('pick-h')).toBe('Pick a time');

    // A slug of another shape is never fetched; what the visitor typed is never overwritten.
    const odd = openPage(html, { slots: { slots: SLOTS }, me, now: NOW, query: '?p=abc1234' });
    await until(() => odd.doc.querySelectorAll('#times button').length > 0);
    expect(odd.fetched.some((f) => f.includes('me.json'))).toBe(false);
    const typed = openPage(html, { slots: PENDING, me: { name: 'X', email: 'x@example.com' }, now: NOW, query: '?p=Ab12cd34' });
    typed.el<HTMLInputElement>('name').value = 'Maya';
    await until(() => typed.el<HTMLInputElement>('email').value !== '');
    expect(typed.el<HTMLInputElement>('name').value).toBe('Maya');
  });

  const ZOOM = 'https://zoom.us/j/1';
  const FACETIME = 'https://facetime.apple.com/join#v=1';
  it.each([
    { ways: { callPhone: true }, line: '30 minutes · Phone', chooser: 'This is a phone call.', radios: [], phone: true, facetime: false },
    { ways: { callPhone: false, videoZoom: ZOOM }, line: '30 minutes · Studio, 12 Main St', chooser: null, radios: [], phone: false, facetime: false },
    {
      ways: { callPhone: true, videoZoom: ZOOM, videoFaceTime: FACETIME },
      line: '30 minutes · Phone, Zoom or FaceTime',
      chooser: 'How should we talk?',
      radios: ['Phone', 'Zoom', 'FaceTime'],
      phone: false,
      facetime: true,
    },
    {
      ways: { callPhone: false, videoZoom: ZOOM, videoMeet: 'https://meet.google.com/a' },
      line: '30 minutes · Zoom or Google Meet',
      chooser: 'How should we talk?',
      radios: ['Zoom', 'Google Meet'],
      phone: false,
      facetime: false,
    },
  ])('$line offers $radios', ({ ways, line, chooser, radios, phone, facetime }) => {
    const page = openPage(bookingPage(settings(ways as Partial<Settings>), CALL), { slots: PENDING, now: NOW });
    const form = page.el('book');
    expect(page.doc.querySelector('h1 + p')?.textContent).toBe(line);
    expect(form.textContent).toContain(chooser ?? 'Your name');
    if (!chooser) expect(form.textContent).not.toMatch(/phone call|How should we talk/);
    expect(labels(form.querySelectorAll('label.way'))).toEqual(radios);
    expect(form.textContent?.includes('FaceTime works in a browser on Android and Windows too.')).toBe(facetime);
    const row = page.el('phone-row');
    expect(row ? !row.hidden : false).toBe(phone);
    if (row && radios.length) {
      expect(row.textContent).toBe('Number I should call');
      const radio = (name: string) => form.querySelectorAll<HTMLInputElement>('input[name=way]')[(radios as string[]).indexOf(name)]!;
      page.click(radio('Phone'));
      expect(row.hidden).toBe(false);
      page.click(radio('Zoom'));
      expect(row.hidden).toBe(true);
    }
  });

  async function pickedPage(patch: Partial<Settings>, served: Partial<Served> = {}) {
    const page = openPage(bookingPage(settings(patch), CALL), { slots: { slots: SLOTS }, now: NOW, ...served });
    await until(() => page.doc.querySelectorAll('#days button').length > 0);
    return page;
  }

  it('checks the form in order and posts the booking with the visitor\'s zone', async () => {
    const page = await pickedPage({ callPhone: true, videoZoom: ZOOM, videoFaceTime: FACETIME }, { post: 'hold', query: '?l=maya-lin-x1' });
    const radio = (value: string) => page.doc.querySelector<HTMLInputElement>(`input[name=way][value=${value}]`)!;
    const steps: [() => void, string][] = [
      [() => {}, 'Pick a time and add your name and email.'],
      [() => page.click(page.doc.querySelectorAll('#days button')[1]), 'Pick a time and add your name and email.'],
      [() => page.click(page.doc.querySelectorAll('#times button')[0]), 'Pick a time and add your name and email.'],
      [() => page.set('name', '  Ana Díaz '), 'Pick a time and add your name and email.'],
      [() => page.set('email', 'ana@example'), 'Pick a time and add your name and email.'],
      [() => page.set('email', 'ana @example.com'), 'Pick a time and add your name and email.'],
      [() => page.set('email', 'ana@x@example.com'), 'Pick a time and add your name and email.'],
      [() => page.set('email', ' ana@example.com '), "Pick how you'd like to talk."],
      [() => page.click(radio('phone')), 'Add the number I should call.'],
      [() => page.set('phone', '555-12 3'), 'Add the number I should call.'],
    ];
    for (const [step, message] of steps) {
      step();
      page.submit('book');
      expect(page.text('err')).toBe(message);
    }
    expect(page.posts).toEqual([]);

    page.set('phone', `+1 (555) 123-4567${' '.repeat(30)}x`);
    page.set('notes', 'n'.repeat(2000));
    page.submit('book');
    expect(page.text('err')).toBe('');
    expect(page.el<HTMLButtonElement>('go').textContent).toBe('Booking…');
    expect(page.el<HTMLButtonElement>('go').disabled).toBe(true);
    page.submit('book');
    expect(page.posts).toHaveLength(1);
    expect(page.posts[0]).toEqual({
      s: CALL.slug,
      k: 'book',
      website: '',
      d: {
        start: '2026-03-10T14:00:00.000Z',
        name: 'Ana Díaz',
        email: 'ana@example.com',
        notes: 'n'.repeat(1500),
        p: '',
        l: 'maya-lin-x1',
        r: '',
        k: '',
        tz: VISITOR_ZONE,
        way: 'phone',
        phone: `+1 (555) 123-4567${' '.repeat(23)}`,
      },
    });
    page.release();
    await until(() => page.el('book') === null);
    expect(labels(page.el('pick').querySelectorAll('p'))).toEqual([
      'Request sent for Wednesday, March 11 at 12:00 AM.',
      "You'll get a confirmation email with a calendar invite once it's locked in, usually within a few minutes.",
    ]);

    // Opened again in this browser, the requested time is no longer offered.
    const key = `b${CALL.slug}`;
    const again = await pickedPage({}, { storage: { [key]: page.dom.window.localStorage.getItem(key) ?? '' } });
    page.click(again.doc.querySelectorAll('#days button')[1]);
    expect(labels(again.doc.querySelectorAll('#times button'))).toEqual(['1:30 AM', '11:00 PM']);
  });

  it.each([
    [{ callPhone: true }, 'phone', '555 123 4567'],
    [{ callPhone: true, videoZoom: ZOOM }, 'zoom', ''],
    [{ callPhone: false, videoZoom: ZOOM }, '', ''],
  ])('with %o the post says way %j and phone %j', async (patch, way, phone) => {
    const page = await pickedPage(patch);
    page.click(page.doc.querySelectorAll('#times button')[0]);
    page.set('name', 'Ana');
    page.set('email', 'ana@example.com');
    if (page.el('phone')) page.set('phone', '555 123 4567');
    if (way) page.doc.querySelector<HTMLInputElement>(`input[name=way][value=${way}]`)?.click();
    page.submit('book');
    await until(() => page.posts.length === 1);
    expect(page.posts[0]?.d).toMatchObject({ way, phone, start: '2026-03-10T13:00:00.000Z' });
  });

  it('gives the button back when the post fails', async () => {
    const page = await pickedPage({}, { post: 'fail' });
    page.click(page.doc.querySelectorAll('#times button')[0]);
    page.set('name', 'Ana');
    page.set('email', 'ana@example.com');
    page.set('phone', '5551234567');
    page.submit('book');
    await until(() => page.text('err') !== '');
    expect(page.text('err')).toBe("That didn't go through. Check your connection and try again.");
    expect(page.el<HTMLButtonElement>('go').textContent).toBe('Book this time');
    expect(page.el<HTMLButtonElement>('go').disabled).toBe(false);
    expect(page.dom.window.localStorage.getItem(`b${CALL.slug}`)).toBeNull();
  });
});

describe('names and descriptions', () => {
  const hostile: BookingType = {
    ...CALL,
    name: '<img src=x onerror=alert(1)></script>',
    description: '</script><b>bold</b> **strong**',
    location: '<i>here</i>',
  };
  it.each([
    ['booking', bookingPage(settings({ callPhone: false }), hostile)],
    ['shoot', shootPage(settings(), { ...hostile, kind: 'shoot' })],
  ])('stay text on the %s page', (_, html) => {
    const page = openPage(html, { slots: PENDING, now: NOW });
    expect(page.doc.querySelectorAll('img, b, i, [onerror]')).toHaveLength(0);
    expect(page.doc.querySelector('h1')?.textContent).toBe(hostile.name);
    expect(page.doc.title).toBe(`${hostile.name} · Harbor Light`);
    expect(labels(page.doc.querySelectorAll('main > p strong'))).toEqual(['strong']);
    expect(page.doc.querySelector('h1 + p')?.textContent).toMatch(/<i>here<\/i>/);
    // The page data carries the slug without a way out of its script (the booking page asks for
    // its list in a script of its own in the head, and shows the times from one after their box).
    expect(html.match(/<\/script/gi)).toHaveLength(_ === 'booking' ? 3 : 1);
  });
});

// ---- the shoot page ----

describe('the shoot kit', () => {
  const kit = shootKit();
  const pad = (n: number) => String(n).padStart(2, '0');

  it('lands every quarter hour of the change days where the app does', () => {
    const days: [string, string][] = [
      ['America/New_York', '2026-03-08'],
      ['America/New_York', '2026-11-01'],
      ['Europe/London', '2026-03-29'],
      ['Europe/London', '2026-10-25'],
      ['Australia/Lord_Howe', '2026-04-05'],
      ['Australia/Lord_Howe', '2026-10-04'],
    ];
    for (const [zone, date] of days) {
      const [y, m, d] = date.split('-').map(Number) as [number, number, number];
      for (let minutes = 0; minutes < 24 * 60; minutes += 15) {
        const hhmm = `${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}`;
        expect([zone, date, hhmm, kit.zoned(date, hhmm, zone)]).toEqual([zone, date, hhmm, zoned(y, m, d, hhmm, zone)]);
      }
    }
    expect(new Date(kit.zoned('2026-03-08', '03:30', 'America/New_York')).toISOString()).toBe('2026-03-08T07:30:00.000Z');
    expect(kit.zoned('', '03:30', 'America/New_York')).toBeNaN();
  });
});

const SHOOT_NOW = Date.parse('2026-03-01T15:00:00Z');
const NIGHT = { date: '2026-03-08', start: '03:30', end: '05:00' };

function fill(page: ReturnType<typeof openPage>, f: { date?: string; start?: string; end?: string; last?: string; name?: string; email?: string }) {
  page.set('multi', f.last !== undefined, 'change');
  page.set('last', f.last ?? '');
  page.set('end', f.end ?? '');
  page.set('start', f.start ?? '');
  page.set('name', f.name ?? '');
  page.set('email', f.email ?? '');
  page.set('date', f.date ?? '', 'change');
}

describe('the shoot page', () => {
  const open = (served: Partial<Served> = {}, patch: Partial<Settings> = {}, type = SHOOT) =>
    openPage(shootPage(settings(patch), type), { slots: { busyDays: [] }, now: SHOOT_NOW, ...served });

  it('shows the zone, and takes the times as New York wall-clock time, a daylight-saving night included', async () => {
    const page = open({ post: 'hold' });
    expect(page.doc.querySelector('#req h2 + p')?.textContent).toBe('Times are in Eastern Time, where the event is.');
    expect(page.doc.querySelector('h1 + p')?.textContent).toBe('On location · late nights and multi-day events are fine');
    fill(page, { ...NIGHT, name: 'Ana', email: 'ana@example.com' });
    page.set('notes', 'n'.repeat(1600));
    expect(page.text('summary')).toBe('Sun, Mar 8, 3:30 AM to 5:00 AM · 1.5 hours');
    page.submit('req');
    expect(page.el('go').textContent).toBe('Sending…');
    expect(page.posts).toEqual([
      {
        s: SHOOT.slug,
        k: 'book',
        website: '',
        d: { start: '2026-03-08T07:30:00.000Z', end: '2026-03-08T09:00:00.000Z', name: 'Ana', email: 'ana@example.com', notes: 'n'.repeat(1500), p: '', tz: VISITOR_ZONE },
      },
    ]);
    page.release();
    await until(() => page.el('req') === null);
    expect(labels(page.el('request').querySelectorAll('p'))).toEqual([
      'Request sent for Sun, Mar 8, 3:30 AM to 5:00 AM · 1.5 hours.',
      "I'll check my calendar and confirm by email with a calendar invite.",
    ]);
  });

  it.each([
    [{ date: '2026-06-13', start: '22:00', end: '03:00' }, 'Sat, Jun 13, 10:00 PM to 3:00 AM (after midnight) · 5 hours', ['2026-06-14T02:00:00.000Z', '2026-06-14T07:00:00.000Z']],
    [{ date: '2026-06-13', start: '18:00', end: '18:00' }, 'Sat, Jun 13, 6:00 PM to 6:00 PM (after midnight) · 24 hours', ['2026-06-13T22:00:00.000Z', '2026-06-14T22:00:00.000Z']],
    [{ date: '2026-03-07', start: '22:00', end: '06:00' }, 'Sat, Mar 7, 10:00 PM to 6:00 AM (after midnight) · 7 hours', ['2026-03-08T03:00:00.000Z', '2026-03-08T10:00:00.000Z']],
    [{ date: '2026-10-31', start: '22:00', end: '06:00' }, 'Sat, Oct 31, 10:00 PM to 6:00 AM (after midnight) · 9 hours', ['2026-11-01T02:00:00.000Z', '2026-11-01T11:00:00.000Z']],
    [{ date: '2026-06-12', start: '09:15', end: '10:00' }, 'Fri, Jun 12, 9:15 AM to 10:00 AM · 0.8 hours', ['2026-06-12T13:15:00.000Z', '2026-06-12T14:00:00.000Z']],
    [{ date: '2026-06-12', start: '09:00', end: '10:00' }, 'Fri, Jun 12, 9:00 AM to 10:00 AM · 1 hour', ['2026-06-12T13:00:00.000Z', '2026-06-12T14:00:00.000Z']],
    [{ date: '2026-06-12', start: '10:00', end: '18:00', last: '2026-06-14' }, 'Fri, Jun 12, 10:00 AM to Sun, Jun 14, 6:00 PM · 3 days', ['2026-06-12T14:00:00.000Z', '2026-06-14T22:00:00.000Z']],
    [{ date: '2026-06-12', start: '22:00', end: '02:00', last: '2026-06-13' }, 'Fri, Jun 12, 10:00 PM to Sat, Jun 13, 2:00 AM · 2 days', ['2026-06-13T02:00:00.000Z', '2026-06-13T06:00:00.000Z']],
    [{ date: '2026-06-12', start: '22:00', end: '23:00', last: '2026-06-12' }, 'Fri, Jun 12, 10:00 PM to 11:00 PM · 1 hour', ['2026-06-13T02:00:00.000Z', '2026-06-13T03:00:00.000Z']],
  ])('%o reads %j and posts %j', async (when, summary, [start, end]) => {
    const page = open();
    fill(page, { ...when, name: 'Ana', email: 'ana@example.com' });
    expect(page.text('summary')).toBe(summary);
    page.submit('req');
    await until(() => page.posts.length === 1);
    expect(page.posts[0]?.d).toMatchObject({ start, end });
  });

  const ok = { name: 'Ana', email: 'ana@example.com' };
  it.each([
    [{ date: '', start: '10:00', end: '12:00' }, 'Pick a date, a start time and an end time.'],
    [{ date: '2026-06-12', start: '', end: '12:00', ...ok }, 'Pick a date, a start time and an end time.'],
    [{ date: '2026-06-12', start: '10:00', end: '', ...ok }, 'Pick a date, a start time and an end time.'],
    [{ date: '2026-06-12', start: '10:00', end: '12:00', last: '2026-06-11' }, 'The end has to come after the start.'],
    [{ date: '2026-06-12', start: '10:00', end: '09:00', last: '2026-06-12' }, 'The end has to come after the start.'],
    [{ date: '2026-06-01', start: '10:00', end: '10:01', last: '2026-06-15' }, "For anything longer than two weeks, reply to my email and we'll plan it together."],
    [{ date: '2026-03-01', start: '09:00', end: '10:00', last: '2026-03-20' }, "For anything longer than two weeks, reply to my email and we'll plan it together."],
    [{ date: '2026-03-02', start: '09:59', end: '12:00' }, "That's too soon for me to book online. Reply to my email instead."],
    [{ date: '2026-06-12', start: '10:00', end: '12:00', name: 'Ana', email: 'ana@example' }, 'Add your name and email.'],
    [{ date: '2026-06-12', start: '10:00', end: '12:00', email: 'ana@example.com' }, 'Add your name and email.'],
  ])('%o fails with %j', (when, message) => {
    const page = open();
    fill(page, when);
    page.submit('req');
    expect(page.text('err')).toBe(message);
    expect(page.posts).toEqual([]);
  });

  it.each([
    // Exactly two weeks, and a start exactly at the notice (10:00 in New York is 15:00 UTC).
    [{ date: '2026-06-01', start: '10:00', end: '10:00', last: '2026-06-15' }],
    [{ date: '2026-03-02', start: '10:00', end: '12:00' }],
  ])('%o is taken', async (when) => {
    const page = open();
    fill(page, { ...when, ...ok });
    page.submit('req');
    await until(() => page.posts.length === 1);
  });

  it.each([
    ['20:00', '', '00:00'],
    ['09:30', '', '13:30'],
    ['09:30', '11:00', '11:00'],
  ])("a start of %s with the end at %j sets the end to %s: the type's 4 hours, never over a time typed", (start, end, expected) => {
    const page = open();
    page.set('end', end);
    page.set('start', start, 'change');
    expect(page.el<HTMLInputElement>('end').value).toBe(expected);
  });

  it("offers no date before the notice ends, counted in the studio's days", () => {
    // 22:30 on Mar 1 in New York (already Mar 2 in UTC, Mar 2 midday here) plus 24 hours.
    const page = open({ now: Date.parse('2026-03-02T03:30:00Z') });
    expect([page.el<HTMLInputElement>('date').min, page.el<HTMLInputElement>('last').min]).toEqual(['2026-03-02', '2026-03-02']);
    const none = open({ now: Date.parse('2026-03-02T03:30:00Z') }, { bookingNoticeHours: 0 });
    expect(none.el<HTMLInputElement>('date').min).toBe('2026-03-01');
  });

  const june = (n: number) => Array.from({ length: n }, (_, i) => `2026-06-${String(i + 1).padStart(2, '0')}`);
  it.each([
    [june(30), `Dates I'm already booked: ${june(24).map((d) => shootKit().dayText(d)).join(' · ')} and more`],
    [june(24), `Dates I'm already booked: ${june(24).map((d) => shootKit().dayText(d)).join(' · ')}`],
    [['2026-06-14', 'junk', '2026-06-02'], "Dates I'm already booked: Tue, Jun 2 · Sun, Jun 14"],
    [[], ''],
  ])('lists busy days %#', async (busyDays, line) => {
    const page = open({ slots: { busyDays } });
    await until(() => page.fetched.length === 1);
    await until(() => page.text('busy') === line);
  });

  it.each([
    [{ date: '2026-06-13', start: '22:00', end: '03:00' }, "I may already have something on Sun, Jun 14. Send it anyway and I'll let you know."],
    [{ date: '2026-06-13', start: '22:00', end: '00:00' }, ''],
    [{ date: '2026-06-12', start: '10:00', end: '11:00', last: '2026-06-16' }, "I may already have something on Sun, Jun 14. Send it anyway and I'll let you know."],
    [{ date: '2026-06-15', start: '10:00', end: '11:00' }, ''],
  ])('warns when %o touches a busy day', async (when, warning) => {
    const page = open({ slots: { busyDays: ['2026-06-14'] } });
    await until(() => page.text('busy') === "Dates I'm already booked: Sun, Jun 14");
    fill(page, when);
    expect(page.text('warn')).toBe(warning);
  });

  it('is closed to a private type without a project, and gives the button back when the post fails', async () => {
    const closed = open({}, {}, { ...SHOOT, public: false });
    expect(closed.text('request')).toBe('Use the booking link on your project page to request a date.');
    expect(closed.fetched).toEqual([]);

    const page = open({ post: 'fail', query: '?p=Ab12cd34' }, {}, { ...SHOOT, public: false });
    fill(page, { ...NIGHT, ...ok });
    page.submit('req');
    await until(() => page.text('err') !== '');
    expect(page.text('err')).toBe("That didn't go through. Check your connection and try again.");
    expect(page.el('go').textContent).toBe('Request this time');
    expect(page.posts[0]?.d.p).toBe('Ab12cd34');
  });
});
