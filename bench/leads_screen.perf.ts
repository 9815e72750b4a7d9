// The Leads screen in the real window with 20,000 leads in the app's database: opening it until
// its first rows are painted and until the whole list is in, after a write to the leads and
// again with none since the last visit; a search keystroke until the filtered rows are painted;
// and the frames of a fast scroll through the list, against the same scroll of an empty box in
// the same window in the same run.

import BetterSqlite from 'better-sqlite3';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { root, runBundled } from '../tests/e2e/bundle';
import type { AppWindow } from '../tests/e2e/webdriver';
import { DAY, bakeryAudit, pick, random } from './random';
import { machineLine, median, report } from './figures';
import { seededWindow } from './appWindow';
import { STEP_TIMER, boxOverApp, screenScripts } from './screen';

const LEADS = 20_000;
const RUNS = 5;
// Opening: the first rows painted, and the whole list in (sortable and searchable), in ms.
const OPEN_GOAL = { first: 400, whole: 1000 };
// Fresh pages opened, each a new copy of the modules.
const VISITS = 3;
const KEY_GOAL_MS = 60;
// A scroll frame's 95th percentile against the empty box's in the same run.
const FRAME_GOAL = 1.5;

const INDUSTRIES = ['Bakery', 'Florist', 'Yoga studio', 'Brewery', 'Salon', 'Dentist', 'Gym', 'Cafe', 'Wedding venue', 'Gallery'];
const TOWNS = ['Springfield, PA 19064', 'Media, PA 19063', 'Philadelphia, PA 19103', 'Wilmington, DE 19801', 'CHERRY HILL, NJ 08002'];
const SIGNALS = ['New owner', 'Hiring', 'Grand opening', 'Liquor licence', 'Viewed Snapshot'];
const GAPS = ['Hero', 'Stock', 'Quality', 'People', 'Freshness'];
const SEVERITIES = ['low', 'medium', 'high'];
const STAGES = ['New', 'Established', 'Pre-launch', 'This week', 'In 3 weeks'];
const STATUSES = ['new', 'new', 'new', 'audited', 'audited', 'drafted', 'sent', 'sent', 'replied', 'closed'];
const WORDS = ['Blue', 'Heron', 'Copper', 'Kettle', 'Oak', 'Lantern', 'River', 'Maple', 'Golden', 'Fox', 'Harbor', 'Willow'];

const localDay = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

// A reviewed lead's audit as the store keeps it, so the rows are as heavy as real ones.
const AUDIT = JSON.stringify(
  bakeryAudit(
    Array.from({ length: 5 }, (_, i) => ({
      check: GAPS[i],
      severity: SEVERITIES[i % 3],
      observation: 'The first photo is dark and soft, and the room looks empty in every shot on the page.',
      evidence: 'Hero image 1600 px, taken at dusk.',
      confidence: 0.8,
      pitchable: true,
    })),
  ),
);

// 20,000 leads: a third of them events (many sharing one of 600 venues, a tenth already past),
// the rest businesses; most with tags, distance and position, two in three reviewed.
function seedLeads(file: string): void {
  const rnd = random(114);
  const c = new BetterSqlite(file);
  const insert = c.prepare(
    `INSERT INTO leads (id, name, address, lat, lng, industry, distance_km, status, score, tags, email, audit,
                        snapshot_slug, created_at, updated_at, event, shows)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '[]')`,
  );
  const now = Date.now();
  c.transaction(() => {
    for (let i = 0; i < LEADS; i++) {
      const isEvent = rnd() < 0.33;
      const tags: object[] = [];
      if (rnd() < 0.35) tags.push({ group: 'signal', value: pick(rnd, SIGNALS), trigger: true });
      for (let g = Math.floor(rnd() * 4); g > 0; g--) tags.push({ group: 'gap', value: pick(rnd, GAPS), severity: pick(rnd, SEVERITIES) });
      tags.push({ group: 'stage', value: pick(rnd, STAGES) });
      tags.push({ group: 'industry', value: pick(rnd, INDUSTRIES) });
      const audited = rnd() < 0.66;
      const venue = `${pick(rnd, WORDS)} ${pick(rnd, WORDS)} Hall ${Math.floor(rnd() * 50)}`;
      const start = localDay(now + Math.floor(-12 + rnd() * 120) * DAY);
      const event = isEvent
        ? JSON.stringify({ start: `${start}T19:00`, end: null, type: 'concert', venue, organizer: '', url: '', source: 'eventbrite', pastPhotosUrl: null, recurring: false })
        : null;
      const at = new Date(now - rnd() * 80 * DAY).toISOString();
      insert.run(
        `l${i}`,
        `${pick(rnd, WORDS)} ${pick(rnd, WORDS)} ${isEvent ? 'Festival' : pick(rnd, INDUSTRIES)} ${i}`,
        `${100 + (i % 900)} ${pick(rnd, WORDS)} St, ${pick(rnd, TOWNS)}, USA`,
        rnd() < 0.9 ? 39.9 + rnd() * 0.4 : null,
        rnd() < 0.9 ? -75.4 + rnd() * 0.4 : null,
        isEvent ? 'Event' : pick(rnd, INDUSTRIES),
        rnd() < 0.85 ? rnd() * 90 : null,
        pick(rnd, STATUSES),
        audited ? Math.floor(rnd() * 100) : 0,
        JSON.stringify(tags),
        rnd() < 0.5 ? `hello${i}@example.com` : '',
        audited ? AUDIT : null,
        rnd() < 0.2 ? `snap${i}` : '',
        at,
        at,
        event,
      );
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
}

let app: AppWindow;

beforeAll(async () => {
  ({ app } = await seededWindow('vistrel-bench-leads-', { homeLat: 40.05, homeLng: -75.2 }, seedLeads));
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

interface Figures {
  // Opening after a write to the leads (the kept list is old): first rows, whole list.
  first: number[];
  whole: number[];
  // Opening again with no write since.
  againFirst: number[];
  againWhole: number[];
  // The first opening in a fresh page (modules loaded anew, nothing kept): first rows, whole list.
  visits: [number, number][];
  rowsInDom: number;
  keys: { text: string; ms: number }[];
  frames: number[];
  intervals: number[];
  shownAfterScroll: string;
  emptyFrames: number[];
  emptyIntervals: number[];
  emptyKeys: number[];
  settledMs: number;
  steps: Record<string, number>;
}

// Each phase is one script (a WebDriver script answers within five minutes) after the same
// helpers, in a full-window box over the app; each script is a fresh copy of the modules, as a
// new page is.
const COMMON = `
  const [, runs, keys] = args;
${boxOverApp('hidden')}
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const task = () => new Promise((r) => setTimeout(r, 0));
  // Resolves once a frame has been drawn with check() true: the check runs in the frame's
  // animation callbacks, the drawing follows them, and a task posted then runs after it.
  async function painted(check, what) {
    const until = performance.now() + 20000;
    for (;;) {
      await Promise.race([frame(), new Promise((r) => setTimeout(r, 1000))]);
      if (check()) {
        await task();
        return performance.now();
      }
      if (performance.now() > until) {
        throw new Error('never painted: ' + what + '; ' + document.visibilityState + '; ' + box.innerText.slice(0, 400) + '; ' + problems.join(' | '));
      }
    }
  }

  const problems = [];
  const consoleError = console.error;
  console.error = (...xs) => { problems.push(xs.map(String).join(' ').slice(0, 300)); consoleError(...xs); };
  window.addEventListener('error', (e) => problems.push(String(e.message)));
  const ticking = await Promise.race([frame().then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]);
  if (!ticking) throw new Error('the window draws no frames (' + document.visibilityState + ')');
  // The database is open before any timing, as it is long before anyone opens the screen.
  await leads.db();

  const { createElement: h } = leads;
  // Times from the mount until a frame shows rows (lead or venue rows), and until one shows the
  // whole list: its count in the heading and the table no longer busy.
  async function openOurs() {
    const mount = document.createElement('div');
    box.append(mount);
    const t = performance.now();
    const root = leads.createRoot(mount);
    root.render(h(leads.ToastProvider, null, h(leads.LeadsPage, { go: () => {} })));
    const first = await painted(() => mount.querySelector('tbody tr[data-lead], tbody tr.leads-venue') !== null, 'our rows');
    const whole = await painted(
      () => / saved\./.test(mount.querySelector('.leads-title .hint')?.textContent ?? '') &&
        mount.querySelector('.leads-table')?.getAttribute('aria-busy') !== 'true',
      'the whole list',
    );
    return { first: first - t, whole: whole - t, root, mount };
  }
  const close = ({ root, mount }) => {
    leads.flushSync(() => root.unmount());
    mount.remove();
  };

  // Frames of a scroll, 150 px each; a frame runs from its animation-frame time until a task
  // posted after it runs, so it holds the scroll handling, the rows and the paint.
  async function scrollFrames(scroller, count) {
    const frames = [], intervals = [];
    let last = null;
    for (let i = 0; i < count; i++) {
      const at = await frame();
      if (last !== null) intervals.push(at - last);
      last = at;
      scroller.scrollTop += 150;
      await task();
      if (i > 0) frames.push(performance.now() - at);
    }
    return { frames, intervals };
  }
`;
const OPEN_BODY = `${COMMON}
  const first = [], whole = [], againFirst = [], againWhole = [];
  // Each turn: a lead's status changed as the store writes it (which every screen hears of), the
  // screen opened, closed, and opened again with no write since. One warm-up turn first.
  for (let i = 0; i <= runs; i++) {
    await (await leads.db()).execute(
      "UPDATE leads SET status = CASE status WHEN 'new' THEN 'audited' ELSE 'new' END, updated_at = $1 WHERE id = $2",
      [new Date().toISOString(), 'l' + (i * 997)],
    );
    const a = await openOurs();
    close(a);
    await task();
    const b = await openOurs();
    close(b);
    if (i > 0) { first.push(a.first); whole.push(a.whole); againFirst.push(b.first); againWhole.push(b.whole); }
    await task();
  }
  return { first, whole, againFirst, againWhole };`;
const USE_BODY = `${COMMON}
  // The screen's first opening in a fresh page, kept open for typing and scrolling once the whole
  // list is in; one key typed and deleted first warms it.
  const opened = await openOurs();
  const { mount } = opened;
  const rowsInDom = mount.querySelectorAll('tbody tr').length;
  const input = mount.querySelector('.leads-search');
  const table = mount.querySelector('.leads-table');
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  async function type(text) {
    const t = performance.now();
    setValue.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const end = await painted(() => input.value === text && table.getAttribute('aria-busy') !== 'true', 'the search ' + text);
    return end - t;
  }
  await type('x');
  await type('');
  const keyTimes = [];
  for (const text of keys) keyTimes.push({ text, ms: await type(text) });
  await type('');

  const { frames, intervals } = await scrollFrames(mount.querySelector('.leads-scroll'), 600);
  const shownAfterScroll = mount.querySelector('tbody tr[data-lead] .leads-open')?.textContent ?? '';
  close(opened);
  return { rowsInDom, keys: keyTimes, frames, intervals, shownAfterScroll, visit: [opened.first, opened.whole] };`;
// Another fresh page's first opening, closed again.
const VISIT_BODY = `${COMMON}
  const opened = await openOurs();
  close(opened);
  return [opened.first, opened.whole];`;
const EMPTY_BODY = `${COMMON}
  // The window's own time from a key to its paint: the same keys typed into a lone search box.
  const lone = document.createElement('input');
  lone.type = 'search';
  box.append(lone);
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const emptyKeys = [];
  for (const text of ['x', '', ...keys]) {
    const t = performance.now();
    setValue.call(lone, text);
    lone.dispatchEvent(new Event('input', { bubbles: true }));
    emptyKeys.push((await painted(() => lone.value === text, 'the lone box')) - t);
  }
  lone.remove();
  // The window's own frame time: an empty box as tall as the list, scrolled the same way.
  const empty = document.createElement('div');
  empty.style.cssText = 'height:calc(100vh - 50px);overflow:auto';
  const tall = document.createElement('div');
  tall.style.height = '1100000px';
  empty.append(tall);
  box.append(empty);
  await frame();
  const { frames, intervals } = await scrollFrames(empty, 600);
  empty.remove();
  return { emptyFrames: frames, emptyIntervals: intervals, emptyKeys: emptyKeys.slice(2) };`;
// The app's own start-up work (its jobs start a few seconds in) writes to the leads, closing past
// events among other things; the measuring starts once no write has been heard of for five
// seconds, and not before twenty.
const SETTLE_BODY = `
  const started = performance.now();
  let last = performance.now();
  window.addEventListener('app:counts-changed', () => { last = performance.now(); });
  while (performance.now() - last < 5000 || performance.now() - started < 20000) {
    if (performance.now() - started > 240000) throw new Error('the app kept writing to its leads for four minutes');
    await new Promise((r) => setTimeout(r, 250));
  }
  return performance.now() - started;`;
const STEPS_BODY = `${COMMON}
  // Where opening and typing go: the steps on their own, in the window, median of three.
  ${STEP_TIMER}
  const order = { group: 'when', sort: 'score', dir: -1, today: leads.localDay(), whenDays: leads.WHEN_DAYS, statuses: leads.LEAD_STATUSES };
  await time('first screenful query (listFirstLeadSummaries)', () => leads.listFirstLeadSummaries(order, 60));
  const all = await time('query and rows (listLeadSummaries)', () => leads.listLeadSummaries());
  const groups = await time('venue groups', () => leads.venueGroups(all));
  const entries = await time('prepared entries', () => leads.prepareEntries(all, groups));
  const sorted = await time('sort by score', () => leads.sortEntries(entries, 'score', -1));
  const filter = { status: '', minScore: 0, search: '', showPast: false };
  const shown = await time('filter, no search', () => leads.filterEntries(sorted, filter));
  await time('filter, search "b"', () => leads.filterEntries(sorted, { ...filter, search: 'b' }));
  await time('rows by "when"', () => leads.buildRows(shown, { grouping: 'when', collapsed: new Set(), expanded: new Set() }));
  return Object.fromEntries(steps);`;

// The rank above screen.ts's p95, as this screen's figures have always been taken.
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))]!;
const ms = (x: number) => `${x < 100 ? x.toFixed(1) : Math.round(x).toLocaleString('en-US')} ms`;
const met = (ok: boolean) => (ok ? 'met' : 'missed');

// Typing "bakery hall" and a few other searches, one key at a time, and deleting back.
function keystrokes(): string[] {
  const out: string[] = [];
  for (const word of ['bakery', 'heron fox', 'hiring', 'cherry hill']) {
    for (let i = 1; i <= word.length; i++) out.push(word.slice(0, i));
    for (let i = word.length - 1; i >= 0; i--) out.push(word.slice(0, i));
  }
  return out;
}

it(`opens 20,000 leads to rows within ${OPEN_GOAL.first} ms and whole within ${OPEN_GOAL.whole} ms, filters within ${KEY_GOAL_MS} ms a key and scrolls within ${FRAME_GOAL}× the empty window's frames`, async () => {
  // The map's style sheet is the app's to load; in one script it would be a second output.
  const noCss = {
    name: 'no-css',
    enforce: 'pre' as const,
    resolveId: (id: string) => (id.endsWith('.css') ? '\0no-css' : null),
    load: (id: string) => (id === '\0no-css' ? 'export {}' : null),
  };
  const keys = keystrokes();
  const run = await screenScripts(
    app,
    `export { LeadsPage } from '${root}/front/leads/list/LeadsPage';
     export { listFirstLeadSummaries, listLeadSummaries } from '${root}/front/leads/store/store';
     export { LEAD_STATUSES } from '${root}/front/leads/shared/types';
     export { venueGroups } from '${root}/front/leads/events/venues';
     export { WHEN_DAYS, buildRows, filterEntries, localDay, prepareEntries, sortEntries } from '${root}/front/leads/list/leadsList';`,
    'leads',
    [RUNS, keys],
    [noCss],
  );
  const settledMs = await runBundled<number>(app.session, '', SETTLE_BODY);
  const opening = await run<Pick<Figures, 'first' | 'whole' | 'againFirst' | 'againWhole'>>(OPEN_BODY);
  const { visit, ...use } = await run<
    Pick<Figures, 'rowsInDom' | 'keys' | 'frames' | 'intervals' | 'shownAfterScroll'> & { visit: [number, number] }
  >(USE_BODY);
  const visits = [visit];
  while (visits.length < VISITS) visits.push(await run<[number, number]>(VISIT_BODY));
  const empty = await run<Pick<Figures, 'emptyFrames' | 'emptyIntervals' | 'emptyKeys'>>(EMPTY_BODY);
  const steps = await run<Record<string, number>>(STEPS_BODY);
  const f: Figures = { ...opening, ...use, ...empty, steps, settledMs, visits };
  expect(f.first).toHaveLength(RUNS);
  expect(f.rowsInDom).toBeLessThan(80);
  expect(f.shownAfterScroll).not.toBe('');

  const keyMs = f.keys.map((k) => k.ms);
  const slowest = [...f.keys].sort((a, b) => b.ms - a.ms).slice(0, 3);
  const frameRatio = p95(f.frames) / p95(f.emptyFrames);
  const runsOf = (xs: number[]) => xs.map(ms).join(', ');
  const freshFirst = median(f.visits.map((v) => v[0]));
  const freshWhole = median(f.visits.map((v) => v[1]));
  const section = [
    '',
    '## Leads screen',
    '',
    `The Leads screen (\`LeadsPage\`, bundled by Vite with React in production mode and mounted by WebDriver in the real ` +
      `window, 1600×1000 under Xvfb, the app's style sheet in place) over ${LEADS.toLocaleString('en-US')} generated leads ` +
      `in the app's database: a third of them events at 600 venues, two in three reviewed (their audits stored, as real ` +
      `ones are), tags, positions and distances on most. Opening is timed from the mount until a frame shows rows, and ` +
      `until one shows the whole list (its count in the heading, the table no longer busy): after a write to the leads, ` +
      `which makes the kept list old, and again with no write since, ${RUNS} turns after a warm-up; and the first ` +
      `opening in a fresh page (the modules loaded anew, cold, nothing kept), in ${VISITS} pages. The peers, same ` +
      `window and run: the same keys typed into a lone search box, and an empty box as tall as the list scrolled the ` +
      `same way. Measuring starts once the app's own start-up writes to the leads have stopped (after ` +
      `${ms(f.settledMs)}).`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| Opening after a write, to the first painted rows | ≤ ${ms(OPEN_GOAL.first)} | ${ms(median(f.first))} median | ${met(median(f.first) <= OPEN_GOAL.first)} | |`,
    `| Opening after a write, to the whole list | ≤ ${ms(OPEN_GOAL.whole)} | ${ms(median(f.whole))} median | ${met(median(f.whole) <= OPEN_GOAL.whole)} | |`,
    `| Opening again, no write since, to the whole list | ≤ ${ms(OPEN_GOAL.first)} | ${ms(median(f.againWhole))} median | ${met(median(f.againWhole) <= OPEN_GOAL.first)} | |`,
    `| First opening in a fresh page, to the first painted rows | ≤ ${ms(OPEN_GOAL.first)} | ${ms(freshFirst)} median | ${met(freshFirst <= OPEN_GOAL.first)} | |`,
    `| First opening in a fresh page, to the whole list | ≤ ${ms(OPEN_GOAL.whole)} | ${ms(freshWhole)} median | ${met(freshWhole <= OPEN_GOAL.whole)} | |`,
    `| Search keystroke to filtered paint, p95 | ≤ ${KEY_GOAL_MS} ms | ${ms(p95(keyMs))} (median ${ms(median(keyMs))}, ${keyMs.length} keys) | ${met(p95(keyMs) <= KEY_GOAL_MS)} | the same keys in a lone search box: p95 ${ms(p95(f.emptyKeys))}, median ${ms(median(f.emptyKeys))} |`,
    `| Scroll frame, p95 | ≤ ${FRAME_GOAL}× the peer's | ${ms(p95(f.frames))} (×${frameRatio.toFixed(2)}; median ${ms(median(f.frames))}, ${f.frames.length} frames) | ${met(frameRatio <= FRAME_GOAL)} | empty box: p95 ${ms(p95(f.emptyFrames))}, median ${ms(median(f.emptyFrames))} |`,
    '',
    `- **Opening.** After a write, first rows: ${runsOf(f.first)}; whole list: ${runsOf(f.whole)}. Again with no write ` +
      `since, first rows: ${runsOf(f.againFirst)}; whole list: ${runsOf(f.againWhole)}. The screen keeps ${f.rowsInDom} ` +
      `table rows in the page at a time. Fresh pages, first rows: ${runsOf(f.visits.map((v) => v[0]))}; whole list: ` +
      `${runsOf(f.visits.map((v) => v[1]))}.`,
    `- **Keys.** Typed one at a time into the search box ("bakery", "heron fox", "hiring", "cherry hill", each typed and ` +
      `deleted again) once the whole list is in, each timed from its input event until a frame is drawn with the ` +
      `filtered rows. Slowest: ${slowest.map((k) => `"${k.text}" ${ms(k.ms)}`).join(', ')}.`,
    `- **Scrolling.** 150 px a frame for 600 frames; a frame's time runs from its animation-frame time stamp until a ` +
      `task posted after it runs, so it holds the scroll handling, the rows drawn and the paint. Frame intervals: median ` +
      `${ms(median(f.intervals))}, p95 ${ms(p95(f.intervals))}; the empty box's: median ${ms(median(f.emptyIntervals))}, ` +
      `p95 ${ms(p95(f.emptyIntervals))}.`,
    `- **Steps, in the window** (median of three): ${Object.entries(f.steps).map(([k, v]) => `${k} ${ms(v)}`).join('; ')}.`,
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
