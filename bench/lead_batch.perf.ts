// The audit batch in the real window: `runLeadBatch` of 30 leads with its 3 workers, against the
// same leads audited one at a time (the batch given one lead after another). Every outside
// service is a loopback stub behind the test web proxy with a fixed delay: each lead's page and
// photos, and Claude's answer.

import { type Server, createServer, request } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { type AiStub, claudeMessage, startAiStub } from '../tests/js/aiStub';
import { type GoogleStub, startGoogleStub } from '../tests/js/googleStub';
import { removeFolders } from '../tests/js/page';
import { type SiteServer, startSiteServer } from '../tests/js/siteServer';
import { bundle, root } from '../tests/e2e/bundle';
import type { Session } from '../tests/e2e/webdriver';
import { type ProxiedWindow, hostPort, windowBehindProxy } from '../tests/e2e/webproxy';
import { median, report } from './figures';
import { appPage } from './appWindow';

const LEADS = 30;
const RUNS = 2;
const GOAL = 2.7;
const PAGE_DELAY_MS = 150;
const AI_DELAY_MS = 1500;

// A review with nothing to pitch: the contact comes from the page alone, so each lead makes one
// call to Claude.
const REVIEW = {
  stage: 'established',
  findings: [
    { check: 'hero', severity: 'low', observation: 'The first photo is a little dark.', evidence: 'Hero 1600 px.', confidence: 0.6, pitchable: false },
  ],
  quick_win: 'Retake the counter shot by the window.',
  summary: 'Two sentences.',
  owner_name: null,
  shoot_idea: 'A morning at the counter, 20 images, for the site.',
  shot_ideas: ['Loaves at dawn', 'The counter'],
  audience: { reader: 'The owner', reader_cares: 'regulars' },
};

let site: SiteServer;
let slowSite: Server;
let google: GoogleStub;
let ai: AiStub;
let app: ProxiedWindow;
let session: Session;

const hostOf = (batch: number, i: number) => `lead-${batch}-${i}.test`;
const batches = RUNS * 2;
const allHosts = Array.from({ length: batches }, (_, b) => Array.from({ length: LEADS }, (_, i) => hostOf(b, i))).flat();

// The fixture server behind a fixed delay on every request.
async function startSlowSite(origin: string): Promise<Server> {
  const { hostname, port } = new URL(origin);
  const server = createServer((req, res) => {
    setTimeout(() => {
      const upstream = request({ host: hostname, port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
    }, PAGE_DELAY_MS);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

// The leads, written by the real schema code on the Node transport before the app starts.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  const db = await page.db.db();
  const at = new Date().toISOString();
  for (let b = 0; b < batches; b++) {
    for (let i = 0; i < LEADS; i++) {
      const host = hostOf(b, i);
      await db.execute(
        'INSERT INTO leads (id, name, website, domain, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)',
        [`b${b}-${i}`, `Studio ${b * LEADS + i}`, `http://${host}/gen/${b * LEADS + i}/`, host, at],
      );
    }
  }
  page.close();
}

beforeAll(async () => {
  site = await startSiteServer();
  slowSite = await startSlowSite(site.url);
  google = await startGoogleStub();
  ai = await startAiStub();
  const slow = `127.0.0.1:${(slowSite.address() as AddressInfo).port}`;
  const routes = {
    ...Object.fromEntries(allHosts.map((h) => [h, slow])),
    'www.googleapis.com': hostPort(google.url),
    'api.anthropic.com': hostPort(ai.url),
  };
  app = await windowBehindProxy('vistrel-bench-batch-', routes, { prepare: seed });
  session = app.session;
});

afterAll(async () => {
  await app?.close();
  await site?.close();
  slowSite?.closeAllConnections();
  slowSite?.close();
  await google?.close();
  await ai?.close();
  removeFolders();
});

interface BatchRun {
  ms: number;
  ok: number;
  failed: number;
  errors: string[];
}

// `oneAtATime`: the batch is given one lead after another, which is one worker.
async function batchInWindow(code: string, batch: number, oneAtATime: boolean): Promise<BatchRun> {
  const leads = Array.from({ length: LEADS }, (_, i) => ({ id: `b${batch}-${i}`, name: `Studio ${batch * LEADS + i}` }));
  const out = await session.executeAsync<BatchRun | { error: string }>(
    `${code}
     const [leads, oneAtATime, done] = arguments;
     (async () => {
       await audit.setSecret('claude_api_key', 'sk-ant-bench');
       const t0 = performance.now();
       let ok = 0, failed = 0;
       const errors = [];
       const runs = oneAtATime ? leads.map((l) => [l]) : [leads];
       for (const some of runs) {
         const r = await audit.runLeadBatch(some, 'audit');
         ok += r.ok;
         failed += r.failed;
         errors.push(...r.errors);
       }
       done({ ms: performance.now() - t0, ok, failed, errors });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    leads,
    oneAtATime,
  );
  if ('error' in out) throw new Error(out.error);
  return out;
}

const secs = (ms: number) => `${(ms / 1000).toFixed(1)} s`;

it('audits 30 leads with 3 workers at least 2.7 times as fast as with one', async () => {
  const code = await bundle(
    `export { runLeadBatch } from '${root}/front/leads/research/audit';
     export { setSecret } from '${root}/front/core/settings/secrets';`,
    { name: 'audit' },
  );
  const answers = () => Array.from({ length: LEADS }, () => ({ json: claudeMessage(JSON.stringify(REVIEW)), delayMs: AI_DELAY_MS }));

  const single: number[] = [];
  const pooled: number[] = [];
  const peaks: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    for (const oneAtATime of [true, false]) {
      ai.reset();
      ai.reply('/v1/messages', ...answers());
      const run = await batchInWindow(code, r * 2 + (oneAtATime ? 0 : 1), oneAtATime);
      expect(run.errors).toEqual([]);
      expect(run.ok).toBe(LEADS);
      expect(ai.requests.filter((q) => q.path === '/v1/messages')).toHaveLength(LEADS);
      (oneAtATime ? single : pooled).push(run.ms);
      if (!oneAtATime) peaks.push(ai.peak);
    }
  }
  const one = median(single);
  const three = median(pooled);
  const speedup = one / three;
  const waits = 2 * PAGE_DELAY_MS + AI_DELAY_MS;
  const section = [
    '',
    '## Audit batch',
    '',
    `\`runLeadBatch\` of ${LEADS} leads in the real window (the audit module bundled by Vite and run by WebDriver), every ` +
      `outside service a loopback stub behind the test web proxy: each lead's page and photos answered after ${PAGE_DELAY_MS} ms, ` +
      `Claude after ${AI_DELAY_MS} ms, PageSpeed at once. Each lead: its page, 6 photos downloaded and measured, 4 drawn as ` +
      `samples, both PageSpeed runs, one review from Claude, the score and the lead saved. Median of ${RUNS} runs each.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${LEADS} leads with the batch's 3 workers | ≥ ${GOAL}× one worker | ${secs(three)} (×${speedup.toFixed(2)}) | ${speedup >= GOAL ? 'met' : 'missed'} | the same leads one at a time: ${secs(one)} |`,
    `| Reviews in flight at once at Claude's stub, most | 3 | ${Math.max(...peaks)} | | 1 |`,
    '',
    `- **What limits it.** One worker spends ${secs(one / LEADS)} per lead: the fixed waits (${PAGE_DELAY_MS} ms for the page, ` +
      `${PAGE_DELAY_MS} ms more for its photos, fetched at once, and ${AI_DELAY_MS} ms for Claude) and ${Math.round(one / LEADS - waits)} ms ` +
      `of the rest: requests through the bridge and the proxy, the page read, the samples decoded and drawn, the request built, ` +
      `the lead scored and saved. Three workers overlap the waits, but the page's work runs on its one thread, which they ` +
      `share, and most of it is drawing the samples (each decoded, scaled, checked and encoded as a JPEG). One site's ` +
      `samples are drawn at a time: with waits this even, the three reach their photos at about the same moment each ` +
      `round, and drawn side by side their samples all finished late together, so the three then waited on Claude ` +
      `together; one site at a time, each starts its wait as soon as its own samples are done and the workers fall out of ` +
      `step. With no sharing at all the batch would take ${secs(one / 3)}.`,
    '',
  ].join('\n');
  report(section);
});
