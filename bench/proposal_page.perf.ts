// The proposal page in WebKit (MiniBrowser under WebKitWebDriver, the page as published, served
// from loopback) with a 30 KB contract: a click on an add-on until the page holds the agreement
// that choice produces, laid out (the page's own fill of the contract, its Markdown and the
// summary), against swapping in the same agreement precomputed as markup, in the same page and run.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../front/core/settings/settings';
import { simpleMarkdown } from '../front/pages/clientSite';
import { BUILTIN_CONTRACTS } from '../front/work/proposals/contracts';
import { type Offer, fillSignedText } from '../front/work/proposals/contractScript';
import { proposalPageHtml } from '../front/work/proposals/proposalPage';
import type { Session } from '../tests/e2e/webdriver';
import { type MiniBrowser, closeMiniBrowser, openMiniBrowser, webkitMachine } from './browserPage';
import { loadAtEnd, median, quantile, report } from './figures';

const CONTRACT_BYTES = 30 * 1024;
const WARM_UPS = 10;
const RUNS = 101;
// Clicks timed together, for ratios finer than the clock's millisecond.
const BATCH = 20;
const BATCHES = 15;
const GOAL = 3;
const P95_GOAL_MS = 50;

const OFFER: Offer = {
  packages: [
    { id: 'p1', name: 'Evening coverage', description: 'Four hours from doors open', deliverables: '300 edited photos', hours: 4, priceCents: 180000 },
    { id: 'p2', name: 'Full night', description: 'Doors to last dance', deliverables: '600 edited photos', hours: 8, priceCents: 320000 },
  ],
  addons: [
    { id: 'a1', name: 'Second shooter', description: 'Another angle on every moment', priceCents: 45000 },
    { id: 'a2', name: 'Next-day preview', description: 'Twenty photos by the morning', priceCents: 30000 },
    { id: 'a3', name: 'Printed album', description: 'Thirty pages, linen cover', priceCents: 65000 },
  ],
};
const CHOICE_TOKENS = new Set(['package', 'package_details', 'addons_line', 'total', 'deposit', 'balance']);
const KNOWN: Record<string, string> = {
  business: 'Harbor Light',
  client_name: 'Maya Chen',
  client_company_line: ' of Harbor Jazz Society',
  project: 'Harbor Lights Gala',
  shoot_date: 'June 5, 2027',
  location: 'The Blue Room, Portland',
  balance_due: 'May 29, 2027',
  state: 'Maine',
};

// The starter contracts, their known fill-ins filled as sending does, run one after another with
// numbered headings until 30 KB: the choice's tokens stay, as in the sent page.
function contractBase(): string {
  const known = (body: string) =>
    body.replace(/\{\{([a-z_]+)\}\}/g, (whole, name: string) => (CHOICE_TOKENS.has(name) ? whole : (KNOWN[name] ?? whole)));
  const parts: string[] = [];
  let bytes = 0;
  for (let i = 0; bytes < CONTRACT_BYTES; i++) {
    const b = BUILTIN_CONTRACTS[i % BUILTIN_CONTRACTS.length]!;
    const part = known(b.body).replace(/^## /gm, `## ${i + 1}. `);
    parts.push(part);
    bytes += Buffer.byteLength(part) + 2;
  }
  const text = parts.join('\n\n');
  return Buffer.from(text).subarray(0, CONTRACT_BYTES).toString('utf8').replace(/\uFFFD$/, '');
}

const BASE = contractBase();
const SETTINGS = { ...DEFAULTS, businessName: 'Harbor Light', fromName: 'Arlo Reyes', timezone: 'America/New_York' } as Settings;
const PAGE = proposalPageHtml(SETTINGS, {
  proposal: {
    slug: 'benchbenchbenchbench',
    intro: 'Here is what I have in mind for the gala.',
    offer: OFFER,
    contractText: BASE,
    taxRate: 5.5,
    depositPct: 30,
    balanceDaysBefore: 7,
    expiresAt: null,
  },
  project: { title: 'Harbor Lights Gala' },
  client: { name: 'Maya Chen', email: 'maya@example.com' },
  portalUrl: 'https://photos.test/clients/chen/',
});
// The agreement for the first package, without and with the first add-on, as the app renders it.
const PRECOMPUTED = [[], ['a1']].map((addonIds) =>
  simpleMarkdown(fillSignedText(BASE, OFFER, { packageId: 'p1', addonIds }, 5.5, 30)),
);

let server: Server | undefined;
let browser: MiniBrowser | undefined;
let page: Session;
let url = '';

beforeAll(async () => {
  server = createServer((req, res) => {
    // The page's view post goes to the inbox, which isn't here; the page ignores the failure.
    if (req.url !== '/p/') return void res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(PAGE);
  });
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r));
  url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/p/`;
  browser = await openMiniBrowser();
  page = browser.page;
  await page.setTimeouts({ script: 300_000 });
});

afterAll(async () => {
  await closeMiniBrowser(browser);
  await new Promise((r) => server?.close(r));
});

interface Runs {
  ours: number[];
  peer: number[];
  oursBatch: number[];
  peerBatch: number[];
  ticks: number[];
  fill: number[];
  markdown: number[];
}

// In the page: each run a click on the add-on's box (its change handler fills the contract,
// renders it and the summary), then a forced layout of the document; the peer sets the agreement's
// precomputed markup and forces the same layout. The two take turns, which goes first alternating.
const MEASURE = `
  const [precomputed, warmUps, runs, batch, batches] = arguments;
  const box = document.querySelector('input[name="add"][value="a1"]');
  const doc = document.getElementById('doc');
  const layout = () => document.body.offsetHeight + doc.scrollHeight;
  let swapped = 0;
  const ours = () => { box.click(); layout(); };
  const peer = () => { swapped ^= 1; doc.innerHTML = precomputed[swapped]; layout(); };
  const time = (f, n) => { const t0 = performance.now(); for (let i = 0; i < n; i++) f(); return performance.now() - t0; };
  for (let i = 0; i < warmUps; i++) { ours(); peer(); }
  // Back to the add-on unticked, the markup to match.
  if (box.checked) box.click();
  swapped = 0; doc.innerHTML = precomputed[0];
  const out = { ours: [], peer: [], oursBatch: [], peerBatch: [], ticks: [], fill: [], markdown: [] };
  for (let i = 0; i < runs; i++) {
    if (i % 2) { out.peer.push(time(peer, 1)); out.ours.push(time(ours, 1)); }
    else { out.ours.push(time(ours, 1)); out.peer.push(time(peer, 1)); }
  }
  for (let i = 0; i < batches; i++) {
    if (i % 2) { out.peerBatch.push(time(peer, batch) / batch); out.oursBatch.push(time(ours, batch) / batch); }
    else { out.oursBatch.push(time(ours, batch) / batch); out.peerBatch.push(time(peer, batch) / batch); }
  }
  // Where ours goes: the fill for the new choice alone, and its Markdown alone.
  const choice = { packageId: 'p1', addonIds: ['a1'] };
  const filled = contract.fill(D.base, contract.tokens(D.offer, choice, D.tax, D.dep));
  for (let i = 0; i < batches; i++) {
    out.fill.push(time(() => contract.fill(D.base, contract.tokens(D.offer, choice, D.tax, D.dep)), batch) / batch);
    out.markdown.push(time(() => simpleMarkdown(filled), batch) / batch);
  }
  // The clock's step: the smallest non-zero difference between two readings.
  for (let i = 0; i < 5; i++) { const a = performance.now(); let b = a; while (b === a) b = performance.now(); out.ticks.push(b - a); }
  return out;`;

it('fills and shows the agreement of a new choice within 3× of swapping in its precomputed markup', async () => {
  await page.navigate(url);
  // The page renders the first package's agreement on load, and the add-on's on the click: the
  // same markup as the peer's, read back through the same parser.
  const same = (i: number) =>
    page.execute<boolean>(
      'const d = document.createElement("div"); d.innerHTML = arguments[0]; return d.innerHTML === document.getElementById("doc").innerHTML;',
      PRECOMPUTED[i],
    );
  expect(await same(0)).toBe(true);
  await page.execute('document.querySelector(\'input[name="add"][value="a1"]\').click()');
  expect(await same(1)).toBe(true);
  await page.execute('document.querySelector(\'input[name="add"][value="a1"]\').click()');

  const runs = await page.execute<Runs>(MEASURE, PRECOMPUTED, WARM_UPS, RUNS, BATCH, BATCHES);
  expect(await page.execute<string>('return document.getElementById("doc").innerHTML')).toMatch(/^<h3>/);

  const ms = (x: number) => `${x.toFixed(1)} ms`;
  const tick = Math.min(...runs.ticks);
  const ratio = median(runs.oursBatch.map((x, i) => x / Math.max(runs.peerBatch[i]!, 0.001)));
  const p95 = quantile(runs.ours, 0.95);
  const verdict = (ok: boolean) => (ok ? 'met' : 'missed');
  const kb = (Buffer.byteLength(BASE) / 1024).toFixed(1);
  const htmlKb = (Buffer.byteLength(PRECOMPUTED[1]!) / 1024).toFixed(1);
  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Proposal page, measured on ${today}`,
    '',
    `From \`bench/proposal_page.perf.ts\`: the proposal page as \`proposalPageHtml\` publishes it (two packages, three add-ons, ` +
      `5.5% tax, a 30% retainer) with a ${kb} KB contract (the starter contracts one after another, the known fill-ins filled, ` +
      `the choice's six left for the page), served from loopback and opened in MiniBrowser under WebKitWebDriver. Ours: a ` +
      `click on an add-on's box, whose change handler fills the contract for the new choice with the embedded contract ` +
      `script, renders it with the embedded Markdown (${htmlKb} KB of markup) and rebuilds the summary, then a forced ` +
      `layout of the page. The peer, same page and run: the same agreement's markup precomputed, set as the agreement's ` +
      `content, and the same forced layout. Single clicks: ${RUNS} of each after ${WARM_UPS} warm-ups, in turn, which goes ` +
      `first alternating; the clock's step is ${tick.toFixed(tick < 1 ? 3 : 0)} ms. The ratio: ${BATCHES} batches of ` +
      `${BATCH} clicks each, the two in turn, the median of each batch pair's ratio.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| Add-on click to the updated agreement laid out | ≤ ${GOAL}× the peer, p95 < ${P95_GOAL_MS} ms | ${ms(median(runs.ours))} median, ${ms(p95)} p95; ${ms(median(runs.oursBatch))} a click batched (×${ratio.toFixed(2)}) | ${verdict(ratio <= GOAL && p95 < P95_GOAL_MS)} | precomputed markup swapped in: ${ms(median(runs.peer))} median, ${ms(quantile(runs.peer, 0.95))} p95; ${ms(median(runs.peerBatch))} batched |`,
    '',
    `- **Where ours goes.** The contract filled for the choice (its amounts, its six tokens, one pass of \`replace\` over ` +
      `the text): ${ms(median(runs.fill))}; the filled text to markup by the page's Markdown: ${ms(median(runs.markdown))} ` +
      `(medians of ${BATCHES} batches of ${BATCH}). The rest, as for the peer, is WebKit parsing the markup into the ` +
      `agreement's box and laying the page out again, plus the summary's rows rebuilt.`,
    `- Batches (a click, ms): ours ${runs.oursBatch.map((x) => x.toFixed(2)).join(', ')}; the peer ${runs.peerBatch.map((x) => x.toFixed(2)).join(', ')}.`,
    `- ${webkitMachine()}; ${loadAtEnd()}.`,
    '',
  ].join('\n');
  report(section);
});
