// What the screen benchmarks share: a screen bundled as the app ships it and mounted in the real
// window, timed from a click until it has been drawn, against the same markup as a static copy in
// the same window and run; and the figures' arithmetic and the section they end in.

import { appendFileSync, readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import type { Plugin } from 'vite';
import type { SettingsPatch } from '../front/core/settings/settings';
import { bundle, root } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { openPage } from '../tests/js/page';

const APP_ID = 'com.vistrel.desktop';

/**
 * The app's window over a database of its own: set up past the first steps with `settings`, the
 * database then filled by `seed` (given its file), which answers what it made.
 */
export async function seededWindow<T>(prefix: string, settings: SettingsPatch, seed: (dbFile: string) => T): Promise<{ app: AppWindow; seeded: T }> {
  let seeded: T | undefined;
  const app = await openAppWindow(prefix, {
    prepare: async (home) => {
      const page = await openPage(join(home, 'config', APP_ID));
      await page.db.db();
      await page.settings.saveSettings({ setupDone: { claude: true, home: true, sending: true, domain: true }, ...settings });
      page.close();
      seeded = seed(page.dbFile);
    },
  });
  return { app, seeded: seeded! };
}

export const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
export const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(0.95 * xs.length) - 1)]!;
export const ms1 = (x: number) => `${x.toFixed(1)} ms`;

/** A table row of ours against the peer's, met when the medians' ratio is within `goal`. */
export function ratioRow(what: string, a: number[], b: number[], goal: number): string {
  const ratio = median(a) / median(b);
  return (
    `| ${what} | ≤ ${goal}× the peer | ${ms1(median(a))} median, ${ms1(p95(a))} p95 (×${ratio.toFixed(2)}) | ` +
    `${ratio <= goal ? 'met' : 'missed'} | ${ms1(median(b))} median, ${ms1(p95(b))} p95 |`
  );
}

export const machineLine = () => `- ${cpus().length} CPUs; load average at the end ${loadavg().map((x) => x.toFixed(2)).join(' ')}.`;

/** Prints a section and appends it to the file VISTREL_BENCH_OUT names, if any. */
export function report(section: string): void {
  console.log(section);
  if (process.env.VISTREL_BENCH_OUT) appendFileSync(process.env.VISTREL_BENCH_OUT, section);
}

export const appCss = () => readFileSync(join(root, 'front/style.css'), 'utf8');

/** Bundles `entry` as `name` with React in production mode, as the app ships. */
export async function bundleProduction(entry: string, name: string, plugins: Plugin[] = []): Promise<string> {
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
export const reactExports = `
     export { ToastProvider } from '${root}/front/core/ui/toast';
     export { db } from '${root}/front/core/data/db';
     export { flushSync } from '${root}/node_modules/react-dom/index.js';
     export { createElement } from '${root}/node_modules/react/index.js';
     export { createRoot } from '${root}/node_modules/react-dom/client.js';`;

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

export interface Round {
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

/**
 * Opening again (`runs` rounds in one copy of the modules), and first openings, each in a fresh
 * page (the modules loaded anew, nothing kept), `pages` of them. `run` runs roundsBody with the
 * markup, the runs and the pause after its own arguments.
 */
export async function openings(
  run: (html: string, runs: number) => Promise<Round>,
  html: string,
  runs: number,
  pages: number,
): Promise<{ again: Round; firsts: number[]; firstPlains: number[] }> {
  const again = await run(html, runs);
  const firsts: number[] = [];
  const firstPlains: number[] = [];
  while (firsts.length < pages) {
    const r = await run(html, 0);
    firsts.push(r.first);
    firstPlains.push(r.firstPlain);
  }
  return { again, firsts, firstPlains };
}
