// Reading a site's style, AI aside: the WordPress fixture site (tests/fixtures/sites/theme) grown
// to about 3 MB over its page and the ten sheets that are fetched, on a loopback server named
// lumen.test behind the test web proxy. readSiteStyle in the real window (page, then the sheets
// in parallel, public-only and capped, through the HTTP bridge and the proxy, then the digest)
// against `curl --parallel` fetching the same eleven files through the same proxy. Beside it the
// same read in Node through the test transport, straight to the server, and the digest of hostile
// one-megabyte sheets, each made to send a backtracking pattern quadratic.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root } from '../tests/e2e/bundle';
import type { Session } from '../tests/e2e/webdriver';
import { openAppWindow } from '../tests/e2e/webdriver';
import { type OwnProxy, anyWebProxy, proxyEnv, routeHosts } from '../tests/e2e/webproxy';
import { type Page, openPage, removeFolders } from '../tests/js/page';
import { SITES_DIR } from '../tests/js/siteServer';
import { machineLine, median, report } from './figures';
import { CURL } from './launcher';

const RUNS = 21;
const GOAL = 1.5;
const HOSTILE_GOAL_MS = 200;
const SITE_HOST = 'lumen.test';
const FIXTURE = join(SITES_DIR, 'theme');
const PAGE_BYTES = 330_000;
const SHEET_BYTES = 270_000;

// The files readSiteStyle fetches from the fixture page, and those it leaves.
const SHEETS = [
  '/wp-content/uploads/elementor/css/post-5.css',
  '/wp-content/uploads/elementor/css/custom-frontend.min.css',
  '/wp-content/themes/lumen/style.css',
  '/wp-content/uploads/elementor/css/post-12.css',
  '/wp-content/themes/lumen/assets/css/main.css',
  '/wp-content/themes/hello-elementor/style.min.css',
  '/wp-content/themes/hello-elementor/theme.min.css',
  '/assets/site.css',
  '/assets/forms.css',
  '/assets/gallery.css',
];

// Elementor's per-widget rules, as a real post sheet is mostly made of, up to `bytes`.
function grownSheet(text: string, bytes: number, seed: number): string {
  const parts = [text];
  let size = text.length;
  for (let i = 0; size < bytes; i++) {
    const id = ((seed * 7919 + i * 104_729) % 0xfffffff).toString(16);
    const rule =
      i % 5 === 4
        ? `@media(max-width:767px){.elementor-${seed} .elementor-element.elementor-element-${id}{width:100%;margin-top:${i % 40}px;}}`
        : `.elementor-${seed} .elementor-element.elementor-element-${id} .elementor-widget-container{margin:0px 0px ${i % 60}px 0px;padding:${i % 24}px;--e-transform-rotateZ:${i % 9}deg;}`;
    parts.push(rule);
    size += rule.length;
  }
  return parts.join('\n');
}

function grownPage(html: string, bytes: number): string {
  const sections: string[] = [];
  let size = html.length;
  for (let i = 0; size < bytes; i++) {
    const section = `<section class="elementor-section elementor-top-section elementor-element elementor-element-${i.toString(16)}" data-id="${i}"><div class="elementor-container"><div class="elementor-widget-container"><h2 class="elementor-heading-title">Story ${i}</h2><p>We met at the lake at six, before the light got hard, and walked the shoreline until the fog lifted. ${'Every frame is a little different. '.repeat(3)}</p><img src="/wp-content/uploads/2024/05/story-${i}.jpg" alt="Story ${i}" loading="lazy"></div></div></section>\n`;
    sections.push(section);
    size += section.length;
  }
  return html.replace('</main>', `${sections.join('')}</main>`);
}

interface Site {
  url: string;
  host: string;
  bytes: number;
  close(): Promise<void>;
}

async function serveSite(): Promise<Site> {
  const files = new Map<string, { type: string; body: Buffer }>();
  const index = readFileSync(join(FIXTURE, 'index.html'), 'utf8');
  files.set('/', { type: 'text/html; charset=utf-8', body: Buffer.from(grownPage(index, PAGE_BYTES)) });
  SHEETS.forEach((path, k) => {
    const text = readFileSync(join(FIXTURE, path), 'utf8');
    files.set(path, { type: 'text/css; charset=utf-8', body: Buffer.from(grownSheet(text, SHEET_BYTES, k + 5)) });
  });
  const server: Server = createServer((req, res) => {
    const file = files.get(new URL(req.url ?? '/', 'http://site').pathname);
    if (!file) {
      res.writeHead(404, { connection: 'close' });
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': file.type, 'content-length': file.body.length, connection: 'close' });
    res.end(file.body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const host = `127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    url: `http://${host}`,
    host,
    bytes: [...files.values()].reduce((n, f) => n + f.body.length, 0),
    close: () => {
      server.closeAllConnections();
      return new Promise((done) => server.close(() => done()));
    },
  };
}

let site: Site;
let page: Page;
let siteStyle: typeof import('../front/pages/siteStyle');
let bridgeFetch: typeof import('../framework/js/http').fetch;
let proxy: OwnProxy;
let closeWindow: () => Promise<void>;
let session: Session;

beforeAll(async () => {
  site = await serveSite();
  page = await openPage(undefined, { reachable: [site.host] });
  siteStyle = await import('../front/pages/siteStyle');
  bridgeFetch = (await import('../framework/js/http')).fetch;
  proxy = await anyWebProxy();
  await routeHosts(proxy, { [SITE_HOST]: site.host });
  const app = await openAppWindow('vistrel-bench-theme-', { env: proxyEnv(proxy) });
  session = app.session;
  closeWindow = app.close;
});

afterAll(async () => {
  await closeWindow?.();
  if (proxy) {
    await routeHosts(proxy, { [SITE_HOST]: null }).catch(() => {});
    proxy.stop();
  }
  page?.close();
  removeFolders();
  await site?.close();
});

// The same eleven files, all at once, bodies thrown away; the process's start included, as a
// user running it pays it. `via`: the proxy's "host:port", or none.
function curlAll(urls: string[], via = ''): Promise<number> {
  const args = ['--silent', '--fail', '--parallel', '--parallel-max', String(urls.length)];
  args.push(...(via ? ['--proxy', `http://${via}`, '--noproxy', ''] : ['--noproxy', '*']));
  for (const url of urls) args.push('-o', '/dev/null', url);
  const t0 = performance.now();
  return new Promise((resolve, reject) => {
    const child = spawn(CURL, args, { stdio: 'ignore' });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(performance.now() - t0) : reject(new Error(`curl exited with ${code}`))));
  });
}

const ms = (t: number) => `${t.toFixed(1)} ms`;

const MiB = 1024 * 1024;
const BRAND = ':root{--brand:#123456}';
const HOSTILE: [string, string][] = [
  ['unclosed braces', `${'a{'.repeat(MiB / 2)}${BRAND}`],
  ['a megabyte without a brace', `${'x'.repeat(MiB)};${BRAND}`],
  ['empty rules', `${'{}'.repeat(MiB / 2)}${BRAND}`],
  ['an unclosed comment', `${BRAND}${'/*x'.repeat(MiB / 3)}`],
  ['presets without an end', `:root{${'--wp--preset--x:'.repeat(MiB / 16)}}${BRAND}`],
  ['unclosed strings', `.q{${'"x\\\'\n'.repeat(MiB / 5)}}${BRAND}`],
  ['media preludes without rules', `${'@media (x){'.repeat(MiB / 11)}${BRAND}`],
];

interface WindowRead {
  ms: number;
  digest: string;
  logoUrl: string;
}

// The bridge alone, in the window: the page, then the sheets in parallel, bodies read and nothing else.
async function fetchInWindow(code: string, urls: string[]): Promise<number> {
  const out = await session.executeAsync<{ ms: number } | { error: string }>(
    `${code}
     const [urls, done] = arguments;
     const body = async (url) => new Uint8Array(await (await style.fetch(url, { publicOnly: true })).arrayBuffer());
     (async () => {
       const t0 = performance.now();
       await body(urls[0]);
       await Promise.all(urls.slice(1).map(body));
       done({ ms: performance.now() - t0 });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    urls,
  );
  if ('error' in out) throw new Error(out.error);
  return out.ms;
}

interface WindowParts {
  pageMs: number;
  linksMs: number;
  sheetsMs: number;
  digestMs: number;
  // Replies of the sheets' sizes on the wire (their base64 text) from a core command that fetches
  // nothing, in parallel: what carrying the bodies to the page costs alone.
  repliesMs: number;
}

// The read's steps one after another in the window, each timed, the code as fresh as in a whole read:
// the page's fetch, its reading for links, the chosen sheets' fetches in parallel, their digest.
async function partsInWindow(code: string, url: string): Promise<WindowParts> {
  const out = await session.executeAsync<WindowParts | { error: string }>(
    `${code}
     const [url, done] = arguments;
     const get = async (u) => {
       const r = await style.fetch(u, { publicOnly: true });
       return style.decodeBody(new Uint8Array(await r.arrayBuffer()), r.headers.get('content-type'));
     };
     (async () => {
       let t0 = performance.now();
       const html = await get(url);
       const pageMs = performance.now() - t0;
       t0 = performance.now();
       const links = style.readPageLinks(html, url);
       const linksMs = performance.now() - t0;
       t0 = performance.now();
       const sheets = style.sheetsToFetch(links.sheets);
       const texts = await Promise.all(sheets.map(async (u) => ({ text: await get(u), own: u.includes('/lumen/') })));
       const sheetsMs = performance.now() - t0;
       t0 = performance.now();
       style.cssDigest(texts);
       const digestMs = performance.now() - t0;
       const db = await style.invoke('plugin:sql|load', { db: 'sqlite:vistrel.db' });
       const sized = "SELECT printf('%.*c', $1, 'x') AS t";
       t0 = performance.now();
       await Promise.all(texts.map((t) =>
         style.invoke('plugin:sql|select', { db, query: sized, values: [Math.ceil(new TextEncoder().encode(t.text).length / 3) * 4] })));
       done({ pageMs, linksMs, sheetsMs, digestMs, repliesMs: performance.now() - t0 });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    url,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

async function readInWindow(code: string, url: string): Promise<WindowRead> {
  const out = await session.executeAsync<WindowRead | { error: string }>(
    `${code}
     const [url, done] = arguments;
     (async () => {
       const t0 = performance.now();
       const s = await style.readSiteStyle(url);
       done({ ms: performance.now() - t0, digest: s.digest, logoUrl: s.logoUrl });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    url,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

it('reads the fixture site within half again the time curl --parallel fetches its files', async () => {
  const code = await bundle(
    `export { readSiteStyle, readPageLinks, sheetsToFetch, cssDigest } from '${root}/front/pages/siteStyle';
     export { decodeBody } from '${root}/front/leads/shared/webPage';
     export { fetch } from '${root}/framework/js/http';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'style' },
  );
  const proxied = [`http://${SITE_HOST}/`, ...SHEETS.map((p) => `http://${SITE_HOST}${p}`)];
  const window: number[] = [];
  const windowBridge: number[] = [];
  const proxiedPeer: number[] = [];
  const windowParts: WindowParts[] = [];
  let windowRead = await readInWindow(code, proxied[0]!);
  for (let i = 0; i < 2; i++) await curlAll(proxied, proxy.address);
  for (let r = 0; r < RUNS; r++) {
    const work = [
      async () => {
        windowRead = await readInWindow(code, proxied[0]!);
        window.push(windowRead.ms);
      },
      async () => void proxiedPeer.push(await curlAll(proxied, proxy.address)),
      async () => void windowBridge.push(await fetchInWindow(code, proxied)),
      async () => void windowParts.push(await partsInWindow(code, proxied[0]!)),
    ];
    for (let k = 0; k < work.length; k++) await work[(k + r) % work.length]!();
  }
  expect(windowRead.digest).toContain('.elementor-kit-5{--e-global-color-primary:#1F2A44');
  expect(windowRead.logoUrl).toBe(`http://${SITE_HOST}/wp-content/uploads/2024/01/lumen-logo.png`);

  const urls = [`${site.url}/`, ...SHEETS.map((p) => `${site.url}${p}`)];
  const read = () => siteStyle.readSiteStyle(`${site.url}/`);
  for (let i = 0; i < 3; i++) {
    await read();
    await curlAll(urls);
  }
  // The bridge alone: the page, then the sheets in parallel, bodies read and nothing else.
  const fetchOnly = async () => {
    const body = async (url: string) => new Uint8Array(await (await bridgeFetch(url, { publicOnly: true })).arrayBuffer());
    await body(urls[0]!);
    await Promise.all(urls.slice(1).map(body));
  };
  const ours: number[] = [];
  const peer: number[] = [];
  const bridge: number[] = [];
  let style = await read();
  const timedRun = async (run: () => Promise<unknown>, into: number[]) => {
    const t0 = performance.now();
    await run();
    into.push(performance.now() - t0);
  };
  for (let r = 0; r < RUNS; r++) {
    // In turn, each first once every three runs.
    const work = [
      () => timedRun(async () => (style = await read()), ours),
      async () => void peer.push(await curlAll(urls)),
      () => timedRun(fetchOnly, bridge),
    ];
    for (let k = 0; k < work.length; k++) await work[(k + r) % work.length]!();
  }
  expect(style.digest).toContain('.elementor-kit-5{--e-global-color-primary:#1F2A44');
  expect(style.logoUrl).toBe(`${site.url}/wp-content/uploads/2024/01/lumen-logo.png`);

  // The digest alone, on the same sheets.
  const texts = await Promise.all(SHEETS.map(async (p) => ({ text: await (await fetch(`${site.url}${p}`)).text(), own: p.includes('/lumen/') })));
  const digestTimes: number[] = [];
  const html = await (await fetch(urls[0]!)).text();
  const pageTimes: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    let t0 = performance.now();
    siteStyle.cssDigest(texts);
    digestTimes.push(performance.now() - t0);
    t0 = performance.now();
    siteStyle.readPageLinks(html, urls[0]!);
    pageTimes.push(performance.now() - t0);
  }

  const hostile = HOSTILE.map(([name, css]) => {
    expect(siteStyle.cssDigest([{ text: css, own: false }])).toBe(BRAND);
    const times: number[] = [];
    for (let r = 0; r < 7; r++) {
      const t0 = performance.now();
      siteStyle.cssDigest([{ text: css, own: false }]);
      times.push(performance.now() - t0);
    }
    return { name, bytes: css.length, ms: median(times) };
  });

  const windowRatio = median(window.map((t, i) => t / proxiedPeer[i]!));
  const part = (k: keyof WindowParts) => median(windowParts.map((x) => x[k]));
  // The two fetches alone, one after the other as the read must make them, against curl's one.
  const fetchesRatio = median(windowParts.map((x, i) => (x.pageMs + x.sheetsMs) / proxiedPeer[i]!));
  const ratio = median(ours.map((t, i) => t / peer[i]!));
  const slowest = Math.max(...hostile.map((h) => h.ms));
  const section = [
    '',
    '## Reading a site\'s style',
    '',
    `The WordPress fixture site grown to ${(site.bytes / 1e6).toFixed(2)} MB over the 11 files that are read (its page, ` +
      `${(PAGE_BYTES / 1000).toFixed(0)} kB, and the 10 best-ranked of its 12 sheets, ${(SHEET_BYTES / 1000).toFixed(0)} kB each, mostly ` +
      `per-widget Elementor rules), served on loopback as ${SITE_HOST} behind the test web proxy. \`readSiteStyle\` in the real window ` +
      '(the page, then its sheets in parallel, public-only and capped, through the HTTP bridge and the proxy; the page read with ' +
      "htmlparser2's events; the digest) against `curl --parallel` of the same 11 files through the same proxy, process start " +
      'included. Then the same read in Node through the test transport, straight to the server, against curl straight to it. ' +
      `Medians of ${RUNS} runs in turn; the ratios are medians of each run's pair. The AI call is left out.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| Fetch and digest of the site, in the window | ≤ ${GOAL}× the peer | ${ms(median(window))} (×${windowRatio.toFixed(2)}) | ${windowRatio <= GOAL ? 'met' : 'missed'} | curl --parallel through the proxy: ${ms(median(proxiedPeer))} |`,
    `| Its parts: the bridge's fetches alone in the window (page, then sheets in parallel, bodies read) | | ${ms(median(windowBridge))} | | |`,
    `| Its parts in the window, one after another: the page's fetch | | ${ms(part('pageMs'))} | | |`,
    `| Its parts in the window: the page read for links, logo and inline styles | | ${ms(part('linksMs'))} | | |`,
    `| Its parts in the window: the sheets' fetches, in parallel | | ${ms(part('sheetsMs'))} | | |`,
    `| Of which, alone: replies of the sheets' sizes (their base64 text, ${(SHEET_BYTES * 4 / 3 / 1000).toFixed(0)} kB each) from a core command that fetches nothing, in parallel | | ${ms(part('repliesMs'))} | | |`,
    `| Its parts in the window: the digest of the 10 sheets | | ${ms(part('digestMs'))} | | |`,
    `| The same in Node, test transport | | ${ms(median(ours))} (×${ratio.toFixed(2)}) | | curl --parallel straight to the server: ${ms(median(peer))} |`,
    `| Its parts in Node: the transport's fetches alone | | ${ms(median(bridge))} | | |`,
    `| Its parts in Node: the page read for links, logo and inline styles (${(PAGE_BYTES / 1000).toFixed(0)} kB) | | ${ms(median(pageTimes))} | | |`,
    `| Its parts in Node: the digest of the 10 sheets (${(SHEET_BYTES * 10 / 1e6).toFixed(1)} MB) | | ${ms(median(digestTimes))} | | |`,
    `| Slowest hostile 1 MiB sheet | < ${HOSTILE_GOAL_MS} ms | ${ms(slowest)} | ${slowest < HOSTILE_GOAL_MS ? 'met' : 'missed'} | |`,
    '',
    `- **What limits it.** The read makes two round trips one after the other, the page and then the sheets it names, ` +
      `where curl fetches all 11 files at once; those two fetches alone take ×${fetchesRatio.toFixed(2)} of curl's time. ` +
      `Of the sheets' ${ms(part('sheetsMs'))}, replies of their sizes from a command that fetches nothing take ` +
      `${ms(part('repliesMs'))}: carrying the bodies across the bridge to the page, not the network, is most of it. ` +
      `Then the page's reading and the digest, on the page's one script thread: ${ms(part('linksMs'))} and ` +
      `${ms(part('digestMs'))} in the window, where Node, its code compiled by its earlier runs, takes ` +
      `${ms(median(pageTimes))} and ${ms(median(digestTimes))}; each read in the window loads the module anew, as the ` +
      "app's first read after its start does, so the engine runs that code before it has compiled it.",
    ...hostile.map((h) => `- Hostile sheet, ${h.name} (${(h.bytes / MiB).toFixed(2)} MiB): ${ms(h.ms)}.`),
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
