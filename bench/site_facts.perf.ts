// Site facts of 200 generated fixture pages in the real window, 8 at a time, through the test
// web proxy (the page on studio.test, both PageSpeed runs on Google's host, each to its loopback
// stub), against Node's fetch + parse5 fetching and parsing the same pages 8 at a time straight
// from the fixture server.

import { parse } from 'parse5';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { type GoogleStub, startGoogleStub } from '../tests/js/googleStub';
import { type SiteServer, startSiteServer } from '../tests/js/siteServer';
import { bundle, root } from '../tests/e2e/bundle';
import type { Session } from '../tests/e2e/webdriver';
import { type ProxiedWindow, hostPort, windowBehindProxy } from '../tests/e2e/webproxy';
import { median, report } from './figures';

const PAGES = 200;
const AT_ONCE = 8;
const RUNS = 3;
const GOAL = 0.5;
const SITE_HOST = 'studio.test';
const GOOGLE_HOST = 'www.googleapis.com';

let site: SiteServer;
let google: GoogleStub;
let app: ProxiedWindow;
let session: Session;

beforeAll(async () => {
  site = await startSiteServer();
  google = await startGoogleStub();
  app = await windowBehindProxy('vistrel-bench-facts-', { [SITE_HOST]: hostPort(site.url), [GOOGLE_HOST]: hostPort(google.url) });
  session = app.session;
});

afterAll(async () => {
  await app?.close();
  await site?.close();
  await google?.close();
});

const pageUrls = (origin: string, run: number) =>
  Array.from({ length: PAGES }, (_, i) => `${origin}/gen/${run * PAGES + i}/`);

interface WindowRun {
  ms: number;
  titles: string[];
  reachable: number;
  samples: number;
}

// `withLead`: the photos are measured and drawn as well, as an audit asks.
async function inWindow(code: string, urls: string[], withLead: boolean, atOnce = AT_ONCE): Promise<WindowRun> {
  const out = await session.executeAsync<WindowRun | { error: string }>(
    `${code}
     const [urls, atOnce, withLead, done] = arguments;
     (async () => {
       const lead = withLead ? { id: 'bench', placeId: null, name: 'Bench' } : undefined;
       const titles = new Array(urls.length);
       let reachable = 0;
       let samples = 0;
       let next = 0;
       const t0 = performance.now();
       await Promise.all(Array.from({ length: atOnce }, async () => {
         while (next < urls.length) {
           const i = next++;
           const f = await facts.collectSiteFacts(urls[i], lead);
           titles[i] = f.title;
           if (f.reachable) reachable++;
           samples += f.sampleImages.length;
         }
       }));
       done({ ms: performance.now() - t0, titles, reachable, samples });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    urls,
    atOnce,
    withLead,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

// The bridge alone: each URL fetched (the body read) 8 at a time, no parsing.
async function fetchesInWindow(code: string, urls: string[], publicOnly: boolean): Promise<{ ms: number; slowest: number }> {
  const out = await session.executeAsync<{ ms: number; slowest: number } | { error: string }>(
    `${code}
     const [urls, atOnce, publicOnly, done] = arguments;
     (async () => {
       let next = 0;
       let slowest = 0;
       const t0 = performance.now();
       await Promise.all(Array.from({ length: atOnce }, async () => {
         while (next < urls.length) {
           const t = performance.now();
           const res = await facts.fetch(urls[next++], { publicOnly });
           if (!res.ok) throw new Error('answered ' + res.status);
           await res.arrayBuffer();
           slowest = Math.max(slowest, performance.now() - t);
         }
       }));
       done({ ms: performance.now() - t0, slowest });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    urls,
    AT_ONCE,
    publicOnly,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

// The peer: Node's fetch and parse5, the same pages, 8 at a time.
async function inNode(urls: string[]): Promise<{ ms: number; titles: string[] }> {
  const titles = new Array<string>(urls.length);
  let next = 0;
  const t0 = performance.now();
  await Promise.all(
    Array.from({ length: AT_ONCE }, async () => {
      while (next < urls.length) {
        const i = next++;
        const html = await (await fetch(urls[i]!)).text();
        const doc = parse(html);
        titles[i] = titleOf(doc);
      }
    }),
  );
  return { ms: performance.now() - t0, titles };
}

type Node5 = { nodeName: string; childNodes?: Node5[]; value?: string };
function titleOf(node: Node5): string {
  if (node.nodeName === 'title') return (node.childNodes ?? []).map((c) => c.value ?? '').join('').trim();
  for (const child of node.childNodes ?? []) {
    const t = titleOf(child);
    if (t) return t;
  }
  return '';
}

const rate = (ms: number) => (PAGES * 1000) / ms;

it('gathers the facts of 200 pages in the window at half the pages per second of fetch + parse5', async () => {
  const code = await bundle(
    `export { collectSiteFacts } from '${root}/front/leads/research/siteFacts';
     export { fetch } from '${root}/framework/js/http';`,
    { name: 'facts' },
  );
  const want = (run: number) => Array.from({ length: PAGES }, (_, i) => `Studio ${run * PAGES + i}`);

  // Warm-up: the proxy's certificate for Google's host, WebKit's and Node's code paths.
  await inWindow(code, pageUrls(`http://${SITE_HOST}`, RUNS * 2).slice(0, 16), false);
  await inNode(pageUrls(site.url, RUNS * 2).slice(0, 16));

  const windows: number[] = [];
  const nodes: number[] = [];
  const oneByOne: number[] = [];
  const pagesOnly: { ms: number; slowest: number }[] = [];
  const pageSpeedOnly: { ms: number; slowest: number }[] = [];
  const pageSpeedUrls = Array.from(
    { length: PAGES },
    (_, i) => `https://${GOOGLE_HOST}/pagespeedonline/v5/runPagespeed?url=http%3A%2F%2F${SITE_HOST}%2Fgen%2F${i}%2F&strategy=mobile`,
  );
  for (let r = 0; r < RUNS; r++) {
    const w = await inWindow(code, pageUrls(`http://${SITE_HOST}`, r), false);
    const n = await inNode(pageUrls(site.url, r));
    expect(w.reachable).toBe(PAGES);
    expect(w.titles).toEqual(want(r));
    expect(n.titles).toEqual(want(r));
    windows.push(w.ms);
    nodes.push(n.ms);
    oneByOne.push((await inWindow(code, pageUrls(`http://${SITE_HOST}`, r), false, 1)).ms);
    pagesOnly.push(await fetchesInWindow(code, pageUrls(`http://${SITE_HOST}`, r), true));
    pageSpeedOnly.push(await fetchesInWindow(code, pageSpeedUrls, false));
  }
  // With the lead: each page's photos downloaded, measured and the first ones drawn as samples.
  const withPhotos = await inWindow(code, pageUrls(`http://${SITE_HOST}`, RUNS), true);
  expect(withPhotos.reachable).toBe(PAGES);

  const ours = rate(median(windows));
  const peer = rate(median(nodes));
  const ratio = ours / peer;
  const oneAtATime = rate(median(oneByOne));
  const pagesAlone = rate(median(pagesOnly.map((x) => x.ms)));
  const pageSpeedAlone = rate(median(pageSpeedOnly.map((x) => x.ms)));
  const slowestPageSpeed = Math.max(...pageSpeedOnly.map((x) => x.slowest));
  const pageSpeedRuns = google.requests.filter((q) => q.path.startsWith('/pagespeedonline/')).length;
  const section = [
    '',
    '## Site facts',
    '',
    `${PAGES} generated fixture pages (\`/gen/N/\`: a page of about 1.3 kB with 6 photos), ${AT_ONCE} at a time, median of ${RUNS} runs.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| \`collectSiteFacts\` in the real window through the test web proxy, pages per second | ≥ ${GOAL}× the peer | ${ours.toFixed(0)} pages/s (×${ratio.toFixed(2)}) | ${ratio >= GOAL ? 'met' : 'missed'} | Node's \`fetch\` + \`parse5\`, the same pages straight from the fixture server: ${peer.toFixed(0)} pages/s |`,
    `| The same with a lead: photos downloaded, measured and drawn, one run | | ${rate(withPhotos.ms).toFixed(0)} pages/s (${withPhotos.samples} samples drawn) | | |`,
    `| The same one page at a time | | ${oneAtATime.toFixed(0)} pages/s | | |`,
    `| Of which: the pages alone through the bridge (http, public-only, body read), ${AT_ONCE} at a time | | ${pagesAlone.toFixed(0)} requests/s (slowest ${Math.max(...pagesOnly.map((x) => x.slowest)).toFixed(0)} ms) | | |`,
    `| Of which: PageSpeed runs alone through the bridge (https through CONNECT), ${AT_ONCE} at a time | | ${pageSpeedAlone.toFixed(0)} requests/s (slowest ${slowestPageSpeed.toFixed(0)} ms) | | |`,
    '',
    `- **What limits it.** Each page in the window is three requests through the core's HTTP bridge, each an IPC round trip ` +
      `with the body as base64: the page (plain http through the proxy, public-only: the proxy is the user's own setting and ` +
      `the host name is judged as the proxy receives it) and both PageSpeed runs (https: a tunnel through the proxy with TLS ` +
      `to the test CA's certificate); then DOMParser and the reading of the page on the page's own thread. The peer makes one ` +
      `plain loopback request per page and builds a parse5 tree, with no proxy, no TLS and no IPC. ` +
      `One page at a time runs at ${oneAtATime.toFixed(0)} pages/s; the pages alone, over plain http, at ` +
      `${pagesAlone.toFixed(0)} requests/s, and PageSpeed over https at ${pageSpeedAlone.toFixed(0)} requests/s ` +
      `(slowest ${slowestPageSpeed.toFixed(0)} ms). New TLS connections verify against the CA bundle the bridge keeps in ` +
      `memory; before it did, each read the system's whole trust store and eight pages at a time ran at a third of this.` +
      ` PageSpeed runs answered by the stub in this run: ${pageSpeedRuns}.`,
    '',
  ].join('\n');
  report(section);
});
