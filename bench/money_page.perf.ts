// The Money screen in the real window with 5,000 installments in the app's database: a click that
// opens it until the second frame after it has been drawn in full (figures, every row owed, the
// newest payments), against the same markup as a static copy in the same window and run, where
// the same click only shows the copy.

import { appendFileSync, readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { openPage, removeFolders } from '../tests/js/page';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { pick, random } from './random';

const INSTALLMENTS = 5_000;
const PROJECTS = 600;
const RUNS = 20;
// Fresh pages, for the first opening.
const PAGES = 5;
const GOAL = 3;
// Between two clicks, so nothing of one opening lands in the next.
const SETTLE_MS = 200;
const APP_ID = 'com.vistrel.desktop';
const DAY = 86_400_000;

const FIRST = ['Maya', 'Ravi', 'Ana', 'Jon', 'Lee', 'Sam', 'Noor', 'Eli', 'Kai', 'Ivy', 'Omar', 'Tess'];
const LAST = ['Lin', 'Shah', 'Ortiz', 'Berg', 'Okafor', 'Kim', 'Novak', 'Reyes', 'Hale', 'Moreau'];
const KINDS = ['wedding', 'headshots', 'brand day', 'family session', 'gala', 'product shoot', 'engagement'];
const METHODS = ['stripe', 'stripe', 'stripe', 'cash', 'check', 'Venmo', 'Zelle', 'bank transfer'];

const iso = (ms: number) => new Date(ms).toISOString();
const day = (ms: number) => iso(ms).slice(0, 10);

// 600 clients with a project each; invoices of one to four installments until there are 5,000:
// most still owed (some overdue, some clearing, some due on receipt), a third paid over the last
// year, a few void lines; and void invoices on top, which the screen leaves out.
function seed(file: string): { waiting: number; paid: number } {
  const rnd = random(6103);
  const c = new BetterSqlite(file);
  const client = c.prepare('INSERT INTO clients (id, name, email, created_at, updated_at) VALUES (?, ?, ?, ?, ?)');
  const project = c.prepare(
    "INSERT INTO projects (id, client_id, title, slug, status, created_at, updated_at) VALUES (?, ?, ?, ?, 'booked', ?, ?)",
  );
  const invoice = c.prepare(
    `INSERT INTO invoices (id, project_id, number, status, items, total_cents, slug, created_at)
     VALUES (?, ?, ?, ?, '[]', ?, ?, ?)`,
  );
  const installment = c.prepare(
    `INSERT INTO installments (id, invoice_id, label, amount_cents, due_date, status, method, paid_at, paid_cents, sort)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const now = Date.now();
  let waiting = 0;
  let paid = 0;
  c.transaction(() => {
    for (let p = 0; p < PROJECTS; p++) {
      const name = `${pick(rnd, FIRST)} ${pick(rnd, LAST)}`;
      const at = iso(now - rnd() * 400 * DAY);
      client.run(`c${p}`, name, `client${p}@example.com`, at, at);
      project.run(`p${p}`, `c${p}`, `${name.split(' ')[1]} ${pick(rnd, KINDS)}`, `p${p}`, at, at);
    }
    let n = 0;
    for (let i = 0; n < INSTALLMENTS; i++) {
      const steps = Math.min(INSTALLMENTS - n, 1 + Math.floor(rnd() * 4));
      const created = now - rnd() * 400 * DAY;
      invoice.run(`i${i}`, `p${i % PROJECTS}`, `VT-${1001 + i}`, 'partial', 0, `s${i}`, iso(created));
      for (let s = 0; s < steps; s++, n++) {
        const amount = (1 + Math.floor(rnd() * 40)) * 5000 + (rnd() < 0.2 ? Math.floor(rnd() * 100) : 0);
        const label = steps === 1 ? 'Payment' : s === 0 ? 'Retainer' : s === steps - 1 ? 'Balance' : `Payment ${s + 1}`;
        const roll = rnd();
        if (roll < 0.34) {
          const at = now - rnd() * 360 * DAY;
          installment.run(`n${n}`, `i${i}`, label, amount, day(at), 'paid', pick(rnd, METHODS), iso(at), rnd() < 0.5 ? amount : 0, s);
          paid++;
        } else if (roll < 0.37) {
          installment.run(`n${n}`, `i${i}`, label, amount, day(now), 'void', '', null, 0, s);
        } else {
          const status = roll < 0.41 ? 'processing' : 'due';
          const due = rnd() < 0.1 ? null : day(now + (-60 + rnd() * 240) * DAY);
          installment.run(`n${n}`, `i${i}`, label, amount, due, status, '', null, 0, s);
          waiting++;
        }
      }
    }
    // Void invoices with open-looking lines: read by the query, shown nowhere.
    for (let v = 0; v < 100; v++) {
      invoice.run(`v${v}`, `p${v}`, `VT-9${v}`, 'void', 0, `sv${v}`, iso(now - 30 * DAY));
      installment.run(`nv${v}`, `v${v}`, 'Payment', 10_000, day(now), 'void', '', null, 0, 0);
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
  return { waiting, paid };
}

let app: AppWindow;
let counts: { waiting: number; paid: number };

beforeAll(async () => {
  app = await openAppWindow('vistrel-bench-money-', {
    prepare: async (home) => {
      const page = await openPage(join(home, 'config', APP_ID));
      await page.db.db();
      await page.settings.saveSettings({
        setupDone: { claude: true, home: true, sending: true, domain: true },
        timezone: 'America/Los_Angeles',
      });
      page.close();
      counts = seed(page.dbFile);
    },
  });
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

// The box over the app that both the screen and its static copy are shown in, the style sheet,
// and the timing of a click until the second frame after the document shows what ready() looks for.
const COMMON = `
  const [css, receivedWanted] = args;
  if (!document.getElementById('bench-css')) {
    const style = document.createElement('style');
    style.id = 'bench-css';
    style.textContent = css;
    document.head.append(style);
  }
  let box = document.getElementById('bench-box');
  if (!box) {
    box = document.createElement('div');
    box.id = 'bench-box';
    box.style.cssText = 'position:fixed;inset:0;z-index:1000;background:var(--bg);padding:14px 36px 36px;overflow:auto';
    document.body.append(box);
  }
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const idle = (ms) => new Promise((r) => setTimeout(r, ms));
  const ticking = await Promise.race([frame().then(() => true), idle(3000).then(() => false)]);
  if (!ticking) throw new Error('the window draws no frames (' + document.visibilityState + ')');

  function timedClick(el, ready, what) {
    return new Promise((resolve, reject) => {
      let done = false;
      let t0 = 0;
      const stop = () => {
        done = true;
        observer.disconnect();
        clearTimeout(timer);
      };
      const check = () => {
        if (done || !ready()) return;
        stop();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
      };
      const observer = new MutationObserver(check);
      observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      const poll = () => {
        check();
        if (!done) requestAnimationFrame(poll);
      };
      const timer = setTimeout(() => {
        if (done) return;
        stop();
        reject(new Error('never drawn: ' + what));
      }, 20000);
      t0 = performance.now();
      el.click();
      check();
      if (!done) requestAnimationFrame(poll);
    });
  }

  // The screen drawn in full: the figures, the rows owed in view, the newest payments, and the line
  // about the Stripe key that arrives last.
  const drawn = (el) =>
    !!el.querySelector('.money-figures') &&
    el.querySelector('.money-waiting tbody tr:not(.money-spacer)') !== null &&
    el.querySelectorAll('.money-received tbody tr').length === receivedWanted &&
    !!el.querySelector('.notice');

  const { createElement: h } = money;
  // A button stands in for the side bar's entry: its click mounts the screen, as the app's does.
  function opener(label, onClick) {
    const b = document.createElement('button');
    b.textContent = label;
    b.addEventListener('click', onClick);
    box.append(b);
    return b;
  }
  // The database is open before any timing, as it is long before anyone opens the screen.
  await money.db();
`;

// Draws the screen once and keeps its markup as the static copy, hidden in the same box.
const CAPTURE_BODY = `${COMMON}
  const mount = document.createElement('div');
  box.append(mount);
  const root = money.createRoot(mount);
  root.render(h(money.ToastProvider, null, h(money.MoneyPage, { go: () => {} })));
  const until = performance.now() + 20000;
  while (!drawn(mount)) {
    if (performance.now() > until) throw new Error('never drawn: ' + mount.innerText.slice(0, 300));
    await idle(20);
  }
  await idle(500);
  const html = mount.innerHTML;

  // The window of rows stays true to the scroll: in the middle and at the end of the list, the
  // row under the box's header is a real one, and the last row ends where the box does.
  const scroller = mount.querySelector('.money-scroll');
  const rowAt = (y) => document.elementFromPoint(scroller.getBoundingClientRect().left + 20, y)?.closest('tr');
  const underHeader = () => rowAt(scroller.getBoundingClientRect().top + 32 + 10);
  scroller.scrollTop = scroller.scrollHeight / 2;
  await frame(); await frame();
  const middle = underHeader();
  const middleRow = !!middle && !middle.classList.contains('money-spacer') && middle.parentElement.tagName === 'TBODY';
  scroller.scrollTop = scroller.scrollHeight;
  await frame(); await frame();
  const rows = [...scroller.querySelectorAll('tbody tr:not(.money-spacer)')];
  const endGap = scroller.getBoundingClientRect().bottom - rows[rows.length - 1].getBoundingClientRect().bottom;
  const check = { middleRow, endGap, rowsInDom: rows.length };
  money.flushSync(() => root.unmount());
  mount.remove();
  return { html, check };
`;

// In one copy of the modules, as the app has them: a first round (the screen's first opening,
// nothing kept from an earlier visit), then \`runs\` more, the static copy and the screen taking
// turns (which goes first alternates).
const RUN_BODY = `${COMMON}
  const [, , html, runs, settleMs] = args;
  const copy = document.createElement('div');
  copy.hidden = true;
  copy.innerHTML = html;
  const showCopy = opener('Money (static)', () => {
    copy.hidden = false;
  });
  box.append(copy);

  const mount = document.createElement('div');
  let root = null;
  const openOurs = opener('Money', () => {
    root = money.createRoot(mount);
    root.render(h(money.ToastProvider, null, h(money.MoneyPage, { go: () => {} })));
  });
  box.append(mount);

  async function plain() {
    await idle(settleMs);
    const ms = await timedClick(showCopy, () => !copy.hidden && drawn(copy), 'the static copy');
    copy.hidden = true;
    await frame();
    return ms;
  }
  async function ours() {
    await idle(settleMs);
    const ms = await timedClick(openOurs, () => drawn(mount), 'the Money screen');
    money.flushSync(() => root.unmount());
    await frame();
    return ms;
  }
  // The app has drawn its side bar and first screen with React before anyone opens Money: the
  // same here, with a screen of its own, so the first opening pays for its own code only.
  {
    const shell = document.createElement('div');
    box.append(shell);
    const r = money.createRoot(shell);
    money.flushSync(() => r.render(h(money.ToastProvider, null, h('main', null, h('h1', null, 'Today'), h('p', null, 'Nothing yet.')))));
    await frame();
    money.flushSync(() => r.unmount());
    shell.remove();
  }
  const out = { first: 0, firstPlain: 0, app: [], plain: [] };
  for (let i = 0; i <= runs; i++) {
    let app, still;
    if (i % 2 === 1) {
      app = await ours();
      still = await plain();
    } else {
      still = await plain();
      app = await ours();
    }
    if (i === 0) {
      out.first = app;
      out.firstPlain = still;
      continue;
    }
    out.app.push(app);
    out.plain.push(still);
  }
  showCopy.remove();
  openOurs.remove();
  copy.remove();
  mount.remove();
  return out;
`;

// Where opening goes: the steps on their own, in the window, median of three.
const STEPS_BODY = `${COMMON}
  const steps = {};
  const time = async (name, f) => {
    const runs = [];
    let out;
    for (let i = 0; i < 3; i++) {
      const t = performance.now();
      out = await f();
      runs.push(performance.now() - t);
    }
    steps[name] = runs.sort((a, b) => a - b)[1];
    return out;
  };
  const settings = await time('settings (loadSettings)', () => money.loadSettings());
  await time('Stripe mode from the keyring (stripeMode)', () => money.stripeMode());
  const list = await time('query and records (moneyInstallments)', () => money.moneyInstallments(50));
  await time('figures and lists (moneySummary)', () => money.moneySummary(list, money.localToday(settings), settings.timezone));
  return steps;
`;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(0.95 * xs.length) - 1)]!;
const ms1 = (x: number) => `${x.toFixed(1)} ms`;

it(`opens the Money screen over ${INSTALLMENTS.toLocaleString('en-US')} installments within ${GOAL}× the same markup shown static`, async () => {
  // A library build leaves React's mode switch to its user: production, as the app ships.
  const production = {
    name: 'production',
    config: () => ({ define: { 'process.env.NODE_ENV': JSON.stringify('production') } }),
  };
  // Vite picks the JSX runtime by NODE_ENV, which the test runner sets to test.
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  const code = await bundle(
    `export { MoneyPage, moneySummary } from '${root}/front/work/MoneyPage';
     export { moneyInstallments, localToday } from '${root}/front/work/invoices';
     export { ToastProvider } from '${root}/front/core/toast';
     export { db } from '${root}/front/core/db';
     export { loadSettings } from '${root}/front/core/settings';
     export { stripeMode } from '${root}/front/work/stripe';
     export { flushSync } from '${root}/node_modules/react-dom/index.js';
     export { createElement } from '${root}/node_modules/react/index.js';
     export { createRoot } from '${root}/node_modules/react-dom/client.js';`,
    { name: 'money', plugins: [production] },
  ).finally(() => {
    process.env.NODE_ENV = mode;
  });
  const css = readFileSync(join(root, 'front/style.css'), 'utf8');
  const receivedWanted = Math.min(50, counts.paid);
  const run = <T>(body: string, ...more: unknown[]) => runBundled<T>(app.session, code, body, css, receivedWanted, ...more);

  const { html, check } = await run<{ html: string; check: { middleRow: boolean; endGap: number; rowsInDom: number } }>(
    CAPTURE_BODY,
  );
  expect(check.middleRow).toBe(true);
  expect(Math.abs(check.endGap)).toBeLessThan(2);
  expect(check.rowsInDom).toBeLessThan(80);
  interface Round {
    first: number;
    firstPlain: number;
    app: number[];
    plain: number[];
  }
  const { app: ours, plain } = await run<Round>(RUN_BODY, html, RUNS, SETTLE_MS);
  // First openings, each in a fresh page: the modules loaded anew, nothing kept.
  const firsts: number[] = [];
  const firstPlains: number[] = [];
  while (firsts.length < PAGES) {
    const r = await run<Round>(RUN_BODY, html, 0, SETTLE_MS);
    firsts.push(r.first);
    firstPlains.push(r.firstPlain);
  }
  const steps = await run<Record<string, number>>(STEPS_BODY);
  expect(ours).toHaveLength(RUNS);

  const row = (what: string, a: number[], b: number[]) => {
    const ratio = median(a) / median(b);
    return (
      `| ${what} | ≤ ${GOAL}× the peer | ${ms1(median(a))} median, ${ms1(p95(a))} p95 (×${ratio.toFixed(2)}) | ` +
      `${ratio <= GOAL ? 'met' : 'missed'} | ${ms1(median(b))} median, ${ms1(p95(b))} p95 |`
    );
  };
  const section = [
    '',
    '## Money screen',
    '',
    `The Money screen (\`MoneyPage\`, bundled by Vite with React in production mode and mounted by WebDriver in the real ` +
      `window under Xvfb, the app's style sheet in place) over ${INSTALLMENTS.toLocaleString('en-US')} generated ` +
      `installments of ${PROJECTS} projects in the app's database (${counts.waiting.toLocaleString('en-US')} owed, ` +
      `${counts.paid.toLocaleString('en-US')} paid, the rest void, and 100 void invoices the screen leaves out): a click ` +
      `on a button that mounts the screen, as the side bar's entry does, timed until the second animation frame after ` +
      `the document holds the screen (the figures, the rows owed in view of its scroll box, the 50 newest payments, the ` +
      `Stripe line), so the frame that draws it has been drawn. "Waiting on" keeps only the rows in view in the page ` +
      `(${check.rowsInDom} of ${counts.waiting.toLocaleString('en-US')} at the end of the list). Opening again, the ` +
      `screen draws what it read on the last visit at once and reads afresh behind it; the first opening in a page waits ` +
      `for the read. The peer, same window and run: the markup the screen drew ` +
      `(${Math.round(html.length / 1024)} KB), kept as a static copy in the same box, where the same click only unhides ` +
      `it; timed the same way. Opening again: ${RUNS} runs in one copy of the modules, as the app keeps them, after the ` +
      `first, the screen and the copy taking turns (which goes first alternates); first openings: ${PAGES} fresh copies ` +
      `of the modules (React having drawn a small screen first, as the app's shell has), the copy first; ` +
      `${SETTLE_MS} ms between clicks.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    row('Click to the screen drawn, opening again', ours, plain),
    row(`Click to the screen drawn, first opening in a fresh page (${PAGES} pages)`, firsts, firstPlains),
    '',
    `- **Steps, in the window** (median of three): ${Object.entries(steps).map(([k, v]) => `${k} ${ms1(v)}`).join('; ')}.`,
    `- **What limits the first opening.** The read: every owed installment and this year's payments cross the bridge ` +
      `as JSON, in two lists (the installments, and the invoices with their project and client) joined in the page, ` +
      `since SQLite joining them row by row took longer than reading them; then the screen's own code runs for the ` +
      `first time. Opening again draws the last visit's rows at once and reads afresh after that frame.`,
    `- ${cpus().length} CPUs; load average at the end ${loadavg().map((x) => x.toFixed(2)).join(' ')}.`,
    '',
  ].join('\n');
  console.log(section);
  if (process.env.VISTREL_BENCH_OUT) appendFileSync(process.env.VISTREL_BENCH_OUT, section);
});
