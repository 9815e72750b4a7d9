// The Settings screen in the real window: a click on the side bar's gear on Today until Settings
// has been drawn, and a click on each listed page until that page has been drawn, against the same
// markup as a static document in the same window and run: every screen the app drew, captured
// from the app and loaded into a full-window frame, where the same clicks only switch which
// screen is hidden.

import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { runBundled } from '../tests/e2e/bundle';
import { type ProxiedWindow, windowBehindProxy } from '../tests/e2e/webproxy';
import { machineLine, ratioRow, report } from './figures';
import { SET_UP, appPage } from './appWindow';
import { TIMED_CLICK } from './screen';

const RUNS = 20;
const GOAL = 3;
// Between two clicks: what a page reads after it is drawn (keyring masks, the month's AI spend)
// lands before the next click.
const SETTLE_MS = 200;

let app: ProxiedWindow;

beforeAll(async () => {
  // Behind the test web proxy with no routes: nothing a page asks of the web leaves the machine.
  app = await windowBehindProxy(
    'vistrel-bench-settings-',
    {},
    {
      prepare: async (home) => {
        const page = await appPage(home);
        await page.settings.saveSettings({
          ...SET_UP,
          homeLabel: 'Portland, Cumberland County, Maine',
          homeLat: 43.661,
          homeLng: -70.2549,
          homeState: 'ME',
          fromName: 'Arlo Reyes',
          fromEmail: 'arlo@harborlight.test',
          smtpUsername: 'arlo@harborlight.test',
          postalAddress: '12 Wharf Street, Portland, ME 04101',
        });
        page.close();
      },
    },
  );
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

// What both scripts share: waits, the app's side bar, and when a Settings page counts as drawn.
const COMMON = `
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const idle = (ms) => new Promise((r) => setTimeout(r, ms));
  async function waitFor(check, what) {
    const until = performance.now() + 20000;
    while (!check()) {
      if (performance.now() > until) throw new Error('waited for ' + what);
      await idle(20);
    }
  }
  const side = (label) =>
    [...document.querySelectorAll('nav.side button')].find((b) => b.title === label || b.textContent.trim() === label);
  const heading = () => document.querySelector('main h1')?.textContent ?? '';
  // The page's card with its label and the page itself in it (not only the heading and the guide box).
  function cardReady(label) {
    const card = document.querySelector('.settings-card');
    return !!card && card.querySelector('h2')?.textContent === label &&
      [...card.children].some((c) => c.tagName !== 'H2' && !c.matches('details.howto'));
  }
`;

// Drives the app through Today and every Settings page, keeping each screen's markup, and loads
// them into a hidden full-window frame as one static document, each screen in a box of its own.
const CAPTURE_BODY = `${COMMON}
  await waitFor(() => side('Today') && side('Settings'), 'the side bar');
  side('Today').click();
  await waitFor(() => heading() === 'Today', 'Today');
  await idle(1000);
  const screens = [['today', document.querySelector('.app').cloneNode(true)]];
  side('Settings').click();
  await waitFor(() => heading() === 'Settings', 'Settings');
  const labels = [...document.querySelectorAll('.settings .settings-list button')].map((b) => b.textContent.trim());
  for (const [i, label] of labels.entries()) {
    document.querySelectorAll('.settings .settings-list button')[i].click();
    await waitFor(() => cardReady(label), label);
    await idle(500);
    screens.push(['p' + i, document.querySelector('.app').cloneNode(true)]);
  }

  const attrs = (el) => [...el.attributes].map((a) => ' ' + a.name + '="' + a.value.replace(/&/g, '&amp;').replace(/"/g, '&quot;') + '"').join('');
  const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => '<link rel="stylesheet" href="' + l.href + '">').join('') +
    [...document.querySelectorAll('style')].map((s) => s.outerHTML).join('');
  const body = screens.map(([id, el]) => '<div id="s-' + id + '"' + (id === 'today' ? '' : ' hidden') + '>' + el.outerHTML + '</div>').join('');
  const html = '<!DOCTYPE html><html' + attrs(document.documentElement) + '><head><meta charset="UTF-8">' + sheets +
    '</head><body' + attrs(document.body) + '><div id="root">' + body + '</div></body></html>';

  const frameEl = document.createElement('iframe');
  frameEl.id = 'bench-static';
  frameEl.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:2147483647;display:none';
  const loaded = new Promise((r) => frameEl.addEventListener('load', r, { once: true }));
  frameEl.srcdoc = html;
  document.body.append(frameEl);
  await loaded;
  const doc = frameEl.contentDocument;
  await waitFor(() => [...doc.styleSheets].length > 0, 'the static copy style sheets');

  // The static document's only behaviour: a click shows another box and hides the one shown.
  let shown = doc.getElementById('s-today');
  window.__benchShow = (id) => {
    const next = doc.getElementById('s-' + id);
    if (next === shown) return;
    shown.hidden = true;
    next.hidden = false;
    shown = next;
  };
  for (const [id] of screens) {
    const box = doc.getElementById('s-' + id);
    box.querySelector('nav.side button[title="Settings"]').addEventListener('click', () => window.__benchShow('p0'));
    box.querySelectorAll('.settings-list button').forEach((b, i) => b.addEventListener('click', () => window.__benchShow('p' + i)));
  }
  return { labels, bytes: html.length, screens: screens.length };`;

// One run: the static copy and the app in turn (which goes first alternates), each opened from
// Today and then switched to every page, the first page last.
const RUN_BODY = `${COMMON}
  const [labels, settleMs, appFirst] = args;
  const frameEl = document.getElementById('bench-static');
  const doc = frameEl.contentDocument;

  // The time from a click until the second animation frame after the document (the app's or the
  // copy's) first showed what ready() looks for.
  const clickMs = async (doc, el, ready, what) => (await timedClick(el, ready, what, doc, 10000)).ms;
${TIMED_CLICK}
  // The pages after the first, then the first again: each page is switched to once.
  const order = [...labels.keys()].slice(1).concat([0]);

  async function plain() {
    const out = { open: 0, pages: {} };
    window.__benchShow('today');
    frameEl.style.display = 'block';
    for (let i = 0; i < 3; i++) await frame();
    await idle(settleMs);
    const visible = (id) => !doc.getElementById('s-' + id).hidden;
    out.open = await clickMs(doc, doc.querySelector('#s-today nav.side button[title="Settings"]'), () => visible('p0'), 'static Settings');
    let at = 0;
    for (const i of order) {
      await idle(settleMs);
      const button = doc.querySelectorAll('#s-p' + at + ' .settings-list button')[i];
      out.pages[labels[i]] = await clickMs(doc, button, () => visible('p' + i), 'static ' + labels[i]);
      at = i;
    }
    frameEl.style.display = 'none';
    for (let i = 0; i < 3; i++) await frame();
    return out;
  }

  async function ours() {
    const out = { open: 0, pages: {} };
    side('Today').click();
    await waitFor(() => heading() === 'Today', 'Today');
    await idle(settleMs * 3);
    out.open = await clickMs(document, side('Settings'), () => heading() === 'Settings' && cardReady(labels[0]), 'Settings');
    for (const i of order) {
      await idle(settleMs);
      const button = document.querySelectorAll('.settings .settings-list button')[i];
      out.pages[labels[i]] = await clickMs(document, button, () => cardReady(labels[i]), labels[i]);
    }
    return out;
  }

  if (appFirst) {
    const app = await ours();
    return { app, plain: await plain() };
  }
  const staticRun = await plain();
  return { app: await ours(), plain: staticRun };`;

interface Run {
  open: number;
  pages: Record<string, number>;
}

it(`opens Settings and switches its pages within ${GOAL}× the same markup as a static document`, async () => {
  const { session } = app;
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(session, '', body, ...args);
  const captured = await run<{ labels: string[]; bytes: number; screens: number }>(CAPTURE_BODY);
  const { labels } = captured;
  expect(labels.length).toBeGreaterThan(1);
  expect(captured.screens).toBe(labels.length + 1);

  const ours: Run[] = [];
  const plain: Run[] = [];
  // One warm-up round, then the runs.
  for (let i = 0; i <= RUNS; i++) {
    const r = await run<{ app: Run; plain: Run }>(RUN_BODY, labels, SETTLE_MS, i % 2 === 1);
    if (i === 0) continue;
    ours.push(r.app);
    plain.push(r.plain);
  }
  expect(ours).toHaveLength(RUNS);

  const row = (what: string, a: number[], b: number[]) => ratioRow(what, a, b, GOAL);
  const switchesOurs = ours.flatMap((r) => Object.values(r.pages));
  const switchesPlain = plain.flatMap((r) => Object.values(r.pages));
  const rows = [
    row('Opening Settings from Today', ours.map((r) => r.open), plain.map((r) => r.open)),
    ...labels.map((label) =>
      row(`Switching to "${label}"`, ours.map((r) => r.pages[label]!), plain.map((r) => r.pages[label]!)),
    ),
    row(`Every page switch (${switchesOurs.length})`, switchesOurs, switchesPlain),
  ];
  const section = [
    '',
    '## Settings screen',
    '',
    `The Settings screen of the shipped app in the real window (1280 × 820 under Xvfb, behind the test web proxy with ` +
      `no routes): a click on the side bar's gear on Today, and a click in the page list on each of its ` +
      `${labels.length} pages in turn (the first page last), each timed from the click until the second animation frame ` +
      `after the document first holds the new screen (for a page: its card with its heading and its fields), so the ` +
      `frame that draws it has been drawn. The peer, same window and run: every screen the app drew (Today and the ` +
      `${labels.length} pages, ${Math.round(captured.bytes / 1024)} KB of markup), captured from the app and loaded as one ` +
      `static document with the app's style sheet into a full-window frame, where the same click on the same button ` +
      `only hides the box shown and shows the next; timed the same way. ${RUNS} runs after a warm-up, the app and the ` +
      `static copy taking turns (which goes first alternates), ${SETTLE_MS} ms between clicks so a page's later reads ` +
      `(keyring masks, the month's AI spending) land before the next click.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    ...rows,
    '',
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
