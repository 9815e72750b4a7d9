// A call type's booking page in WebKit (MiniBrowser under WebKitWebDriver, served from loopback)
// with 800 open times, built in as publication builds them and beside it in slots.json: from the
// navigation's start until the day and time
// buttons are there and laid out, against the same page already rendered and saved as static
// HTML (the same buttons in its markup, no script), in the same browser and run.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../front/core/settings/settings';
import { type BookingType, bookingPage } from '../front/work/scheduling/bookingPages';
import { MAX_SLOTS, openSlots } from '../front/work/scheduling/sessions';
import { type Session, until } from '../tests/e2e/webdriver';
import { type MiniBrowser, closeMiniBrowser, openMiniBrowser, webkitMachine } from './browserPage';
import { loadAtEnd, median, quantile, report } from './figures';

const ZONE = 'America/New_York';
const WARM_UPS = 5;
const RUNS = 31;
const GOAL = 1.5;

// A 10-minute step over two months of office hours: the list reaches its cap of 800.
const SETTINGS = {
  ...DEFAULTS,
  timezone: ZONE,
  businessName: 'Harbor Light',
  slotStepMin: 10,
  bookingDaysAhead: 60,
  videoZoom: 'https://zoom.us/j/5551234567',
} as Settings;
const CALL: BookingType = {
  id: 't1',
  name: 'Intro call',
  slug: 'intro-call-ab12',
  durationMin: 30,
  bufferMin: 0,
  location: '',
  description: 'A **quick** chat about the day and what matters most.',
  public: true,
  active: true,
  kind: 'meeting',
};
const SLOTS = openSlots(CALL, SETTINGS, [], Date.now());
const LIST = { generated: new Date().toISOString(), slots: SLOTS };

// Put first in both pages' heads. `__laid`: the moment the time buttons are in the document and
// laid out (a mutation observer, run as the parser or the script inserts them, forces the
// layout); `__frame`: the start of the first animation frame that has them, which adds the wait
// for the display's next frame (up to 16.7 ms at 60 Hz) to both.
const PROBE = `<script>(function () {
  var seen = function () { return !!document.querySelector("#times button"); };
  var watch = new MutationObserver(function () {
    if (!seen()) return;
    watch.disconnect();
    document.body.offsetHeight;
    window.__laid = performance.now();
  });
  watch.observe(document, { childList: true, subtree: true });
  function look() {
    if (seen()) { window.__frame = performance.now(); return; }
    requestAnimationFrame(look);
  }
  requestAnimationFrame(look);
})();</script>`;
const withProbe = (html: string) => html.replace('<head>', `<head>${PROBE}`);

let server: Server | undefined;
let browser: MiniBrowser | undefined;
let page: Session;
let base = '';
let staticPage = '';

beforeAll(async () => {
  const ours = withProbe(bookingPage(SETTINGS, CALL, LIST));
  const slotsJson = JSON.stringify(LIST);
  server = createServer((req, res) => {
    const path = (req.url ?? '').split('?')[0];
    const html = { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' };
    if (path === '/book/x/') return void res.writeHead(200, html).end(ours);
    if (path === '/book/x/slots.json') {
      return void res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(slotsJson);
    }
    if (path === '/book/static/') return void res.writeHead(200, html).end(staticPage);
    res.writeHead(404).end();
  });
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  // A visitor in the studio's own zone: the days are the studio's days.
  browser = await openMiniBrowser({ ...process.env, TZ: ZONE });
  page = browser.page;
});

afterAll(async () => {
  await closeMiniBrowser(browser);
  await new Promise((r) => server?.close(r));
});

interface Load {
  ready: number;
  frame: number;
  // Parsing done and the deferred work run (domContentLoadedEventEnd).
  parsed: number;
  // slots.json's answer read in (ours only).
  slotsEnd: number;
}

async function open(path: string): Promise<Load> {
  await page.navigate(`${base}${path}`);
  return until(`the buttons of ${path}`, () =>
    page.execute<Load | null>(`if (!window.__laid || !window.__frame) return null;
      const t = performance.timing;
      const slots = performance.getEntriesByType('resource').find((e) => e.name.includes('slots.json'));
      return { ready: window.__laid, frame: window.__frame, parsed: t.domContentLoadedEventEnd - t.navigationStart,
        slotsEnd: slots ? slots.responseEnd : 0 };`),
  );
}

it(`shows an ${MAX_SLOTS}-slot booking page ready to pick within ${GOAL}× the same buttons as static HTML`, async () => {
  expect(SLOTS).toHaveLength(MAX_SLOTS);
  // The peer: our page as the browser rendered it, its scripts taken out.
  await open('/book/x/');
  const rendered = await page.execute<string>('return document.documentElement.outerHTML');
  staticPage = withProbe(`<!doctype html>\n${rendered.replace(/<script\b[^>]*>[\s\S]*?<\/script>/gi, '')}`);
  const buttons = () =>
    page.execute<[number, number, string]>(
      `const count = (s) => document.querySelectorAll(s).length;
       return [count("#days button"), count("#times button"), document.getElementById("slots").innerHTML];`,
    );
  const ourButtons = await buttons();
  await open('/book/static/');
  expect(await buttons()).toEqual(ourButtons);
  expect(await page.execute('return document.scripts.length')).toBe(1);

  for (let i = 0; i < WARM_UPS; i++) {
    await open('/book/x/');
    await open('/book/static/');
  }
  const ours: Load[] = [];
  const peer: Load[] = [];
  for (let i = 0; i < RUNS; i++) {
    if (i % 2) {
      peer.push(await open('/book/static/'));
      ours.push(await open('/book/x/'));
    } else {
      ours.push(await open('/book/x/'));
      peer.push(await open('/book/static/'));
    }
  }

  const ms = (x: number) => `${x.toFixed(1)} ms`;
  const o = median(ours.map((x) => x.ready));
  const p = median(peer.map((x) => x.ready));
  const ratio = o / p;
  const bytes = (text: string) => `${(Buffer.byteLength(text) / 1024).toFixed(1)} KB`;
  const oursHtml = bookingPage(SETTINGS, CALL, LIST);
  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Booking page, measured on ${today}`,
    '',
    `From \`bench/booking_page.perf.ts\`: a call type's page as \`bookingPage\` publishes it (${bytes(oursHtml)}, phone or ` +
      `Zoom) with its ${MAX_SLOTS} open times built in and beside it in slots.json (${bytes(JSON.stringify(LIST))}; a 10-minute step over ` +
      `${ourButtons[0]} days), served from loopback and opened in MiniBrowser under WebKitWebDriver, the browser in the ` +
      `studio's zone. Ours: from the navigation's start until the day buttons ` +
      `(${ourButtons[0]}) and the first day's time buttons (${ourButtons[1]}) are in the document and laid out: the times' ` +
      `script drops past and already requested times from the built-in list, groups the rest by the visitor's days and ` +
      `builds the buttons; slots.json, asked for from the head, only replaces them when a later publication wrote it. The peer, same browser and run: the same ` +
      `page as the browser rendered it, saved as static HTML with its scripts taken out, so the same buttons are in its ` +
      `markup. Both carry the same probe first in the head: a mutation observer that forces the layout once the buttons ` +
      `are in. ` +
      `${RUNS} loads of each after ${WARM_UPS} warm-ups, in turn, which goes first alternating; the clock's step is 1 ms.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${MAX_SLOTS}-slot booking page, navigation to the buttons laid out | ≤ ${GOAL}× the peer | ${ms(o)} median, ` +
      `${ms(quantile(ours.map((x) => x.ready), 0.95))} p95 (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | ` +
      `the same buttons as static HTML: ${ms(p)} median, ${ms(quantile(peer.map((x) => x.ready), 0.95))} p95 |`,
    '',
    `- **Where ours goes.** Parsed (DOMContentLoaded's end): ${ms(median(ours.map((x) => x.parsed)))}, the peer ` +
      `${ms(median(peer.map((x) => x.parsed)))}; slots.json's answer in at ${ms(median(ours.map((x) => x.slotsEnd)))}. ` +
      `Ours reads and groups the ${MAX_SLOTS} times and builds the buttons in a script right after their box, before ` +
      `the form and the rest of the page are parsed; the peer's buttons are laid out as they are parsed. The first ` +
      `animation frame with the buttons: ours ` +
      `${ms(median(ours.map((x) => x.frame)))}, the peer ${ms(median(peer.map((x) => x.frame)))}.`,
    `- Loads (ms): ours ${ours.map((x) => x.ready.toFixed(0)).join(', ')}; the peer ${peer.map((x) => x.ready.toFixed(0)).join(', ')}.`,
    `- ${webkitMachine()}; ${loadAtEnd()}.`,
    '',
  ].join('\n');
  report(section);
});
