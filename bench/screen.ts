// What the screen benchmarks share: a screen bundled as the app ships it and mounted in the real
// window, timed from a click until it has been drawn, against the same markup as a static copy in
// the same window and run.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import type { AppWindow } from '../tests/e2e/webdriver';
import { ratioRow } from './figures';

const appCss = () => readFileSync(join(root, 'front/style.css'), 'utf8');

/** Bundles `entry` as `name` with React in production mode, as the app ships. */
async function bundleProduction(entry: string, name: string, plugins: Plugin[] = []): Promise<string> {
  // A library build leaves React's mode switch to its user.
  const production = {
    name: 'production',
    config: () => ({ define: { 'process.env.NODE_ENV': JSON.stringify('production') } }),
  };
  // Vite picks the JSX runtime by NODE_ENV, which the test runner sets to test.
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  return bundle(entry, { name, plugins: [...plugins, production] }).finally(() => {
    process.env.NODE_ENV = mode;
  });
}

/** A screen's own exports beside what mounting it takes. */
const reactExports = `
     export { ToastProvider } from '${root}/front/core/ui/toast';
     export { db } from '${root}/front/core/data/db';
     export { flushSync } from '${root}/node_modules/react-dom/index.js';
     export { createElement } from '${root}/node_modules/react/index.js';
     export { createRoot } from '${root}/node_modules/react-dom/client.js';`;

/**
 * A screen's module `entry` bundled as `name` as the app ships it, beside what mounting it takes,
 * and a runner of scripts over it in `app`'s window: each script's arguments are the app's style
 * sheet, then `args`, then its own.
 */
export async function screenScripts(app: AppWindow, entry: string, name: string, args: unknown[], plugins: Plugin[] = []) {
  const code = await bundleProduction(`${entry}${reactExports}`, name, plugins);
  return <T>(body: string, ...more: unknown[]) => runBundled<T>(app.session, code, body, appCss(), ...args, ...more);
}

/**
 * In a script: the app's style sheet (the script's first argument) and a full-window box over the
 * app, `box`, both made once a page.
 */
export const boxOverApp = (overflow: 'auto' | 'hidden') => `
  if (!document.getElementById('bench-css')) {
    const style = document.createElement('style');
    style.id = 'bench-css';
    style.textContent = args[0];
    document.head.append(style);
  }
  let box = document.getElementById('bench-box');
  if (!box) {
    box = document.createElement('div');
    box.id = 'bench-box';
    box.style.cssText = 'position:fixed;inset:0;z-index:1000;background:var(--bg);padding:14px 36px 36px;overflow:${overflow}';
    document.body.append(box);
  }
`;

/**
 * In a script: timedClick(el, ready, what, doc, timeoutMs) clicks el and answers { ms, inDom }:
 * the time from the click until the second animation frame after `doc` first showed what ready()
 * looks for (the frame that draws it has been drawn), and until the document held it.
 */
export const TIMED_CLICK = `
  function timedClick(el, ready, what, doc = document, timeoutMs = 20000) {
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
        const inDom = performance.now() - t0;
        requestAnimationFrame(() => requestAnimationFrame(() => resolve({ ms: performance.now() - t0, inDom })));
      };
      const observer = new MutationObserver(check);
      observer.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      const poll = () => {
        check();
        if (!done) requestAnimationFrame(poll);
      };
      const timer = setTimeout(() => {
        if (done) return;
        stop();
        reject(new Error('never drawn: ' + what));
      }, timeoutMs);
      t0 = performance.now();
      el.click();
      check();
      if (!done) requestAnimationFrame(poll);
    });
  }
`;

/**
 * What every script of a screen measured against its static copy starts with: the box over the
 * app, waits, timedClick, opener(label, onClick) (a button standing in for the side bar's entry),
 * and the database of `mod` (the bundle's name) opened. The script defines drawn(el) itself.
 */
export const screenCommon = (mod: string) => `${boxOverApp('auto')}
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const idle = (ms) => new Promise((r) => setTimeout(r, ms));
  const ticking = await Promise.race([frame().then(() => true), idle(3000).then(() => false)]);
  if (!ticking) throw new Error('the window draws no frames (' + document.visibilityState + ')');
${TIMED_CLICK}
  const { createElement: h } = ${mod};
  // A button stands in for the side bar's entry: its click mounts the screen, as the app's does.
  function opener(label, onClick) {
    const b = document.createElement('button');
    b.textContent = label;
    b.addEventListener('click', onClick);
    box.append(b);
    return b;
  }
  // The database is open before any timing, as it is long before anyone opens the screen.
  await ${mod}.db();
`;

/**
 * In a script: steps, pairs of a step's name and its time (pairs, not an object: the window's
 * answer keeps an array's order), and time(name, f), which runs f three times, keeps the median
 * time under `name` and answers what f answered.
 */
export const STEP_TIMER = `
  const steps = [];
  const time = async (name, f) => {
    const runs = [];
    let out;
    for (let i = 0; i < 3; i++) {
      const t = performance.now();
      out = await f();
      runs.push(performance.now() - t);
    }
    steps.push([name, runs.sort((a, b) => a - b)[1]]);
    return out;
  };
`;

/**
 * A script body after screenCommon: draws `element` (a JS expression) once, waits until drawn(),
 * and keeps its markup as `html`; `inspect` then runs on `mount` and the body answers `answer`.
 */
export const captureBody = (mod: string, element: string, inspect: string, answer: string) => `
  const mount = document.createElement('div');
  box.append(mount);
  const root = ${mod}.createRoot(mount);
  root.render(${element});
  const until = performance.now() + 20000;
  while (!drawn(mount)) {
    if (performance.now() > until) throw new Error('never drawn: ' + mount.innerText.slice(0, 300));
    await idle(20);
  }
  await idle(500);
  const html = mount.innerHTML;
${inspect}
  ${mod}.flushSync(() => root.unmount());
  mount.remove();
  return ${answer};
`;

interface Round {
  first: number;
  firstPlain: number;
  app: number[];
  plain: number[];
  appDom: number[];
  plainDom: number[];
}

/**
 * A script body after screenCommon, answering a Round. In one copy of the modules, as the app has
 * them: a first round (the screen's first opening), then `runs` more, the static copy and the
 * screen taking turns (which goes first alternates). Its arguments from `at` on: the copy's
 * markup, runs, the pause before each click. `failed` (statements over `e` and `mount`) throws
 * when the screen is never drawn.
 */
export const roundsBody = (mod: string, label: string, element: string, at: number, failed = 'throw e;') => `
  const [html, runs, settleMs] = args.slice(${at});
  const copy = document.createElement('div');
  copy.hidden = true;
  copy.innerHTML = html;
  const showCopy = opener(${JSON.stringify(`${label} (static)`)}, () => {
    copy.hidden = false;
  });
  box.append(copy);

  const mount = document.createElement('div');
  let root = null;
  const openOurs = opener(${JSON.stringify(label)}, () => {
    root = ${mod}.createRoot(mount);
    root.render(${element});
  });
  box.append(mount);

  async function plain() {
    await idle(settleMs);
    const t = await timedClick(showCopy, () => !copy.hidden && drawn(copy), 'the static copy');
    copy.hidden = true;
    await frame();
    return t;
  }
  async function ours() {
    await idle(settleMs);
    const t = await timedClick(openOurs, () => drawn(mount), ${JSON.stringify(`the ${label} screen`)}).catch((e) => {
      ${failed}
    });
    ${mod}.flushSync(() => root.unmount());
    await frame();
    return t;
  }
  // The app has drawn its side bar and first screen with React before anyone opens ${label}: the
  // same here, with a screen of its own, so the first opening pays for its own code only.
  {
    const shell = document.createElement('div');
    box.append(shell);
    const r = ${mod}.createRoot(shell);
    ${mod}.flushSync(() => r.render(h(${mod}.ToastProvider, null, h('main', null, h('h1', null, 'Today'), h('p', null, 'Nothing yet.')))));
    await frame();
    ${mod}.flushSync(() => r.unmount());
    shell.remove();
  }
  // Each: until the second frame, and until the document held it all.
  const out = { first: 0, firstPlain: 0, app: [], plain: [], appDom: [], plainDom: [] };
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
      out.first = app.ms;
      out.firstPlain = still.ms;
      continue;
    }
    out.app.push(app.ms);
    out.plain.push(still.ms);
    out.appDom.push(app.inDom);
    out.plainDom.push(still.inDom);
  }
  showCopy.remove();
  openOurs.remove();
  copy.remove();
  mount.remove();
  return out;
`;

export const OPENINGS = {
  // Opening again, rounds in one copy of the modules.
  runs: 20,
  // Fresh pages, for the first opening.
  pages: 5,
  // Between two clicks, so nothing of one opening lands in the next.
  settleMs: 200,
} as const;

interface Openings {
  again: Round;
  firsts: number[];
  firstPlains: number[];
}

/**
 * Opening again (OPENINGS.runs rounds in one copy of the modules), and first openings, each in a
 * fresh page (the modules loaded anew, nothing kept), OPENINGS.pages of them. `run` runs
 * roundsBody with the markup, the runs and the pause after its own arguments.
 */
export async function openings(run: (html: string, runs: number, settleMs: number) => Promise<Round>, html: string): Promise<Openings> {
  const again = await run(html, OPENINGS.runs, OPENINGS.settleMs);
  const firsts: number[] = [];
  const firstPlains: number[] = [];
  while (firsts.length < OPENINGS.pages) {
    const r = await run(html, 0, OPENINGS.settleMs);
    firsts.push(r.first);
    firstPlains.push(r.firstPlain);
  }
  return { again, firsts, firstPlains };
}

/** What a section says of the peer and the runs of openings() over the copy `html`. */
export const openingsMethod = (html: string) =>
  `The peer, same window and run: the markup the screen drew ` +
  `(${Math.round(html.length / 1024)} KB), kept as a static copy in the same box, where the same click only unhides ` +
  `it; timed the same way. Opening again: ${OPENINGS.runs} runs in one copy of the modules, as the app keeps them, after the ` +
  `first, the screen and the copy taking turns (which goes first alternates); first openings: ${OPENINGS.pages} fresh copies ` +
  `of the modules (React having drawn a small screen first, as the app's shell has), the copy first; ` +
  `${OPENINGS.settleMs} ms between clicks.`;

/** The table of openings(): from the click to `what`, opening again and in a fresh page, within `goal`× the copy. */
export const openingsTable = (what: string, goal: number, o: Openings) => [
  '| Figure | Goal | Measured | | Peer, same run |',
  '|---|---|---|---|---|',
  ratioRow(`Click to ${what}, opening again`, o.again.app, o.again.plain, goal),
  ratioRow(`Click to ${what}, first opening in a fresh page (${OPENINGS.pages} pages)`, o.firsts, o.firstPlains, goal),
];
