// The payment check on a busy book, in the real window: `checkPayments` over 200 unpaid
// installments (100 sent invoices, a retainer and a balance each), every one with an open pay
// link on a loopback stand-in for Stripe (`tests/js/stripeStub.ts`, api.stripe.com through the
// test web proxy). The peer, same run: one curl process reading the same 200 URLs with the same
// headers through the same proxy from the same stub, four at a time, as the check reads them (and,
// for the record, one after another).

import { afterAll, beforeAll, expect, it, vi } from 'vitest';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { type OwnProxy, anyWebProxy, hostPort, proxyEnv, routeHosts } from '../tests/e2e/webproxy';
import { removeFolders } from '../tests/js/page';
import { insertRow } from '../tests/js/rows';
import { STRIPE_TEST_KEY, type StripeStub, startStripeStub } from '../tests/js/stripeStub';
import { cpusAndLoad, median, ms1, report } from './figures';
import { CURL, commandLauncher, toolVersion } from './launcher';
import { timedTransport } from './timedTransport';
import { appPage, forgetSecrets } from './appWindow';

// The seeding page in Node makes the links on the stub directly; the window reaches it as
// api.stripe.com.
vi.mock('../front/core/settings/config', async (original) =>
  (await import('../tests/js/stripeStub')).onStripeStub(await original<object>()),
);

const INVOICES = 100;
const INSTALLMENTS = INVOICES * 2;
const RUNS = 7;
const GOAL = 1.3;
// As the check reads them.
const AT_ONCE = 4;
const STRIPE_HOST = 'api.stripe.com';
const KEY_ENTRY = 'stripe_secret_key';
const AT = '2026-11-02T15:00:00.000Z';

let stub: StripeStub;
let proxy: OwnProxy | undefined;
let app: AppWindow | undefined;

beforeAll(async () => {
  stub = await startStripeStub();
  ((globalThis as Record<symbol, unknown>)[Symbol.for('vistrel.stripeStub')] as { url: string }).url = stub.url;
  proxy = await anyWebProxy();
  await routeHosts(proxy, { [STRIPE_HOST]: hostPort(stub.url) });
  app = await openAppWindow('vistrel-bench-pay-', { prepare: seed, env: proxyEnv(proxy) });
});

afterAll(async () => {
  launcher.stop();
  await app?.close();
  if (proxy) {
    await routeHosts(proxy, { [STRIPE_HOST]: null }).catch(() => {});
    proxy.stop();
  }
  await stub?.close();
  removeFolders();
  forgetSecrets(KEY_ENTRY);
});

// ---- the data ----

// The clients site set up (so the links return to the project pages), and 100 invoices published:
// each installment's link made by the app's own `ensurePayLinks` on the stub, so every read asks
// about a link the stub knows. Not the computer that runs background jobs: the app's own
// one-minute check never reads beside a measured one.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    sftpHost: '127.0.0.1',
    sftpPort: 1,
    sftpUsername: 'u123',
    sftpBasePath: 'domains/harborlight.photo/public_html/review',
    snapshotBaseUrl: 'https://harborlight.photo/review/',
    studioPhpVersion: 3,
    timezone: 'America/New_York',
    syncEnabled: true,
    syncMain: false,
  });
  await page.transport.invoke('secret_set', { key: KEY_ENTRY, value: STRIPE_TEST_KEY });
  const db = await page.db.db();
  const { createInvoice } = await import('../front/work/money/invoices');
  const { ensurePayLinks } = await import('../front/work/money/payLinks');
  for (let i = 0; i < INVOICES; i++) {
    await insertRow(db, 'clients', { id: `c${i}`, name: `Client ${i}`, email: `client${i}@example.com`, created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', {
      id: `p${i}`,
      client_id: `c${i}`,
      title: `Wedding ${i}`,
      slug: `wedding-${i}`,
      status: 'booked',
      created_at: AT,
      updated_at: AT,
    });
    const total = 250_000 + i * 1_500;
    const retainer = Math.round(total * 0.3);
    const id = await createInvoice({
      projectId: `p${i}`,
      items: [{ name: 'Wedding day', description: '', qty: 1, unitCents: total }],
      schedule: [
        { label: 'Retainer', amountCents: retainer, dueDate: '2026-11-15' },
        { label: 'Balance', amountCents: total - retainer, dueDate: '2027-05-01' },
      ],
    });
    await ensurePayLinks(id);
  }
  await db.execute("UPDATE invoices SET status = 'sent'");
  page.close();
}

// ---- ours ----

interface Read {
  url: string;
  headers: [string, string][];
}

interface OursRun {
  ms: number;
  recorded: number;
  reads: Read[];
  // Each command's time from call to answer, by command (SQL by statement and table); the check
  // awaits each in turn, so their sum is the time spent waiting on the core.
  bridge: Record<string, { calls: number; ms: number }>;
}

// One copy of the modules for all runs (one database handle, one settings cache, as the app
// has), opened before the clock starts.
const oursBody = `
  const p = (window.__pay ??= pay);
  await p.db();
  await p.loadSettings();
  const reads = [];
  ${timedTransport('p', `if (command === 'plugin:http|fetch') reads.push({ url: a.url, headers: a.headers });`)}
  const t0 = performance.now();
  let recorded;
  try {
    recorded = await p.checkPayments();
  } finally {
    p.setTransport(null);
  }
  return { ms: performance.now() - t0, recorded, reads, bridge };`;

// The floor the bridge sets: the same reads through the page's `fetch`, as many at a time as the
// check, each answer parsed, with none of the check's own work.
const bareBody = `
  const p = (window.__pay ??= pay);
  const [reads, atOnce] = args;
  const t0 = performance.now();
  let next = 0;
  const worker = async () => {
    while (next < reads.length) {
      const r = reads[next++];
      JSON.parse(await (await p.fetch(r.url, { headers: Object.fromEntries(r.headers) })).text());
    }
  };
  await Promise.all(Array.from({ length: atOnce }, worker));
  return performance.now() - t0;`;

// ---- the peer ----

// curl is started, and timed, by a process of its own (launcher.ts says why).
const launcher = commandLauncher();

// What the stub was asked since `from`, to compare the window's reads with curl's; in any order,
// as reads made at once arrive.
const asked = (from: number) =>
  stub.requests
    .slice(from)
    .map((r) => JSON.stringify({ method: r.method, path: r.path, params: r.params, auth: r.authorization, version: r.version }))
    .sort();

async function peerRun(reads: Read[], atOnce = AT_ONCE): Promise<{ ms: number; asked: ReturnType<typeof asked> }> {
  // The same headers and URLs in the same order, as many at a time as the check reads them.
  const headers = reads[0]!.headers.flatMap(([k, v]) => ['-H', `${k}: ${v}`]);
  const parallel = atOnce > 1 ? ['--parallel', '--parallel-immediate', '--parallel-max', String(atOnce)] : [];
  const curlArgs = ['-sS', '--fail', '--fail-early', ...parallel, ...headers];
  for (const r of reads) curlArgs.push(r.url, '-o', '/dev/null');
  const before = stub.requests.length;
  const [{ ms }] = await launcher.run([
    { file: CURL, args: curlArgs, options: { stdio: ['ignore', 'ignore', 'inherit'], env: proxyEnv(proxy!) } },
  ]);
  return { ms, asked: asked(before) };
}

// ---- the figures ----

it(`checks ${INSTALLMENTS} open pay links within ${GOAL}× curl reading the same`, async () => {
  expect(stub.links.size).toBe(INSTALLMENTS);
  const code = await bundle(
    `export { checkPayments } from '${root}/front/work/money/payLinks';
     export { db } from '${root}/front/core/data/db';
     export { loadSettings } from '${root}/front/core/settings/settings';
     export { setTransport } from '${root}/framework/js/transport';
     export { fetch } from '${root}/framework/js/http';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'pay' },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(app!.session, code, body, ...args);
  // As Settings stores it: in the keyring, through the core.
  await run(`await pay.invoke('secret_set', { key: '${KEY_ENTRY}', value: '${STRIPE_TEST_KEY}' });`);

  // Warm-up of both: the window's code compiled, the proxy's tunnel and certificate made, the
  // launcher started, curl in the file cache.
  let before = stub.requests.length;
  const warm = await run<OursRun>(oursBody);
  const oursAsked = asked(before);
  expect(warm.recorded).toBe(0);
  expect(warm.reads).toHaveLength(INSTALLMENTS);
  expect(warm.reads[0]!.url.startsWith(`https://${STRIPE_HOST}/v1/checkout/sessions?payment_link=`)).toBe(true);
  expect(new Set(oursAsked.map((r) => new URLSearchParams(JSON.parse(r).params).get('payment_link')))).toEqual(new Set(stub.links.keys()));
  expect((await peerRun(warm.reads)).asked).toEqual(oursAsked);
  expect((await peerRun(warm.reads, 1)).asked).toEqual(oursAsked);

  before = stub.requests.length;
  await run<number>(bareBody, warm.reads, AT_ONCE);
  expect(asked(before)).toEqual(oursAsked);
  // The window's first few runs are slower still: two more of each.
  for (let w = 0; w < 2; w++) {
    await run<OursRun>(oursBody);
    await run<number>(bareBody, warm.reads, AT_ONCE);
  }

  const ours: OursRun[] = [];
  const bare: number[] = [];
  const peer: number[] = [];
  const serial: number[] = [];
  const oursOnce = async () => {
    before = stub.requests.length;
    const o = await run<OursRun>(oursBody);
    expect(asked(before)).toEqual(oursAsked);
    ours.push(o);
    bare.push(await run<number>(bareBody, warm.reads, AT_ONCE));
  };
  // In turn, ours first on even runs: a busy machine drifts, and a pair shares its moment.
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      const p = await peerRun(warm.reads);
      await oursOnce();
      peer.push(p.ms);
    } else {
      await oursOnce();
      peer.push((await peerRun(warm.reads)).ms);
    }
    serial.push((await peerRun(warm.reads, 1)).ms);
  }
  for (const o of ours) expect([o.recorded, o.reads.length]).toEqual([0, INSTALLMENTS]);

  const ratio = median(ours.map((o, i) => o.ms / peer[i]!));
  const oursMs = median(ours.map((o) => o.ms));
  const mid = [...ours].sort((a, b) => a.ms - b.ms)[Math.floor(RUNS / 2)]!;
  const p = median(peer);
  const b = median(bare);
  const reads = mid.bridge['plugin:http|fetch'] ?? { calls: 0, ms: 0 };
  const others = Object.entries(mid.bridge).filter(([k]) => k !== 'plugin:http|fetch');
  const otherMs = others.reduce((a, [, x]) => a + x.ms, 0);
  const otherCalls = others.reduce((a, [, x]) => a + x.calls, 0);
  const detail = others
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([k, x]) => `${k.replace(/^plugin:sql\|\w+ /, '')} ${x.calls}× ${ms1(x.ms)}`)
    .join(', ');
  const each = (x: number) => `${((x * 1000) / INSTALLMENTS).toFixed(0)} µs a link`;

  const sq = median(serial);
  const section = [
    '',
    '## Payment check',
    '',
    `\`checkPayments\` in the real window (the module bundled by Vite and run by WebDriver on the app's database, ` +
      `keyring and HTTP bridge), with a loopback stand-in for Stripe (\`tests/js/stripeStub.ts\`) reached as ` +
      `${STRIPE_HOST} through the test web proxy (https: a tunnel, TLS to the test CA's certificate): ${INSTALLMENTS} ` +
      `unpaid installments on ${INVOICES} sent invoices, each with a one-use pay link made on the stub by ` +
      `\`ensurePayLinks\` and nobody paid yet, so the check reads each link's checkout sessions ` +
      `(\`GET /v1/checkout/sessions?payment_link=…&limit=10\`), ${AT_ONCE} at a time, and records nothing. The peer, ` +
      `same run: one curl ${CURL_VERSION} process reading the same ${INSTALLMENTS} URLs with the same headers (the ` +
      `Bearer key, \`Stripe-Version\`, the content type) through the same proxy from the same stub, ${AT_ONCE} at a ` +
      `time (\`--parallel --parallel-immediate --parallel-max ${AT_ONCE}\`), each answer discarded; started by a ` +
      `helper process, inside the peer's time. For the record, the same curl one read after another. The window's ` +
      `modules loaded and its database opened before the clock starts; medians of ${RUNS} runs after three warm-ups, the ` +
      `two in turn; the ratio is the median of each run's pair.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${INSTALLMENTS} open pay links checked | ≤ ${GOAL}× the peer | ${ms1(oursMs)}, ${each(oursMs)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | curl through the proxy, ${AT_ONCE} at a time: ${ms1(p)}, ${each(p)} |`,
    `| The same ${INSTALLMENTS} reads alone through the bridge, ${AT_ONCE} at a time (the page's \`fetch\`, each answer parsed) | | ${ms1(b)}, ${each(b)} (×${(b / p).toFixed(2)}) | | |`,
    `| curl one read after another | | | | ${ms1(sq)}, ${each(sq)} (the check ×${(oursMs / sq).toFixed(2)}) |`,
    '',
    `- **Where the time goes** (the median run, ${ms1(mid.ms)}): the reads, ${reads.calls} calls to the core's HTTP ` +
      `bridge that overlap ${AT_ONCE} at a time (${ms1(reads.ms)} summed over the calls); the other calls ${ms1(otherMs)} ` +
      `(${detail}, the key read once for the check).`,
    `- **What limits it.** Each read is a round trip between the page and the core with the answer as base64, then ` +
      `libcurl through the proxy on a connection kept from the warm-up; curl's parallel transfers each open a tunnel ` +
      `and a TLS session of their own in every run, which is why ${AT_ONCE} at a time gains curl little here. Read one ` +
      `after another, the check took about twice curl's time (the page–core round trip on every read), and against ` +
      `Stripe, which answers a read in a few hundred milliseconds, 200 links would be a minute's work, the time ` +
      `between two checks.`,
    `- Runs: ours ${ours.map((o) => ms1(o.ms)).join(', ')}; the reads alone ${bare.map(ms1).join(', ')}; the peer ${peer.map(ms1).join(', ')}; ` +
      `curl one after another ${serial.map(ms1).join(', ')}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});

const CURL_VERSION = toolVersion(CURL, ['--version'], /^curl (\S+)/);
