// Measures the real app under the current display and session bus (bench/run sets them up),
// prints the figures and writes docs/performance.md.

import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import ts from 'typescript';
import { build } from 'vite';

const root = resolve(fileURLToPath(new URL('..', import.meta.url)));
const bin = process.env.VISTREL_BIN || join(root, 'build/vistrel');
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CALLS = 10_000;
const SETTLE_MS = 3000; // launches are examined this long after spawn, well after the load
const work = mkdtempSync(join(tmpdir(), 'vistrel-bench-'));

// The e2e WebDriver client, compiled on the fly (Node 20 runs no TypeScript).
const wdJs = ts.transpileModule(readFileSync(join(root, 'tests/e2e/webdriver.ts'), 'utf8'), {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
}).outputText;
writeFileSync(join(work, 'webdriver.mjs'), wdJs);
const { WebDriver, appCapabilities, freePort } = await import(pathToFileURL(join(work, 'webdriver.mjs')).href);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wallMs = () => performance.timeOrigin + performance.now();
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => {
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const median = (xs) => quantile(xs, 0.5);
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const clockTick = 1000 / Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString() || 100);

// ---- processes ----------------------------------------------------------------------------

function stat(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' '); // f[0] is field 3 of proc(5)
  return { ppid: Number(f[1]), start: Number(f[19]) * clockTick };
}

function descendants(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const { ppid } = stat(name);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

const comm = (pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim();

// RSS and PSS in MiB, summed over the process and everything it started.
function memoryOf(pid) {
  const procs = [];
  for (const p of descendants(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      procs.push({ name: comm(p), rss: kib('Rss') / 1024, pss: kib('Pss') / 1024 });
    } catch {
      // gone meanwhile
    }
  }
  const sum = (k) => procs.reduce((a, p) => a + p[k], 0);
  return { rss: sum('rss'), pss: sum('pss'), procs };
}

function freshDirs(tag) {
  const home = mkdtempSync(join(work, `${tag}-`));
  return { XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') };
}

function launch(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', () => r()));
  return { child, exited };
}

async function end({ child, exited }) {
  const family = descendants(child.pid);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
  // The web and network processes follow their UI process; let them go before the next launch.
  for (let i = 0; i < 50 && family.some((p) => existsSync(`/proc/${p}`)); i++) await sleep(100);
}

// ---- start: the app launched directly, the page read afterwards ----------------------------

// The app runs with its inspector server on; WebKitWebDriver attaches only once the page has
// loaded, so the driver adds nothing to the times. They are the page's own navigation timing
// (wall clock, 1 ms resolution) minus the wall clock just before spawn.
async function start(tag, dirs) {
  const port = await freePort();
  const t0 = wallMs();
  const app = launch(bin, ['--automation'], { ...dirs, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` });
  await sleep(SETTLE_MS);
  const self = stat(app.child.pid).start;
  const web = descendants(app.child.pid).find((p) => comm(p) === 'WebKitWebProces');
  const driver = await WebDriver.start({ target: `127.0.0.1:${port}` });
  try {
    const session = await driver.newSession({ alwaysMatch: {} });
    const t = await session.execute(`
      const n = performance.timing;
      return { origin: performance.timeOrigin, dcl: n.domContentLoadedEventStart, load: n.loadEventEnd,
               url: location.href };`);
    await session.delete().catch(() => {});
    if (!t.url.startsWith('app://vistrel/')) throw new Error(`${tag}: unexpected page ${t.url}`);
    if (!t.load) throw new Error(`${tag}: the page had not loaded ${SETTLE_MS} ms after launch`);
    return {
      webProcess: web ? stat(web).start - self : NaN,
      navigation: t.origin - t0,
      script: t.dcl - t0,
      load: t.load - t0,
    };
  } finally {
    await driver.stop();
    await end(app);
  }
}

// The peer: stock MiniBrowser on an empty page. Driving it would need its automation mode, which
// ignores the page to open, so the page reports its own Navigation Timing to a loopback server.
async function peerStart(tag) {
  let report;
  const reported = new Promise((r) => (report = r));
  const server = createServer((req, res) => {
    report(Object.fromEntries(new URL(req.url, 'http://x').searchParams));
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = join(work, `${tag}.html`);
  writeFileSync(
    page,
    `<!DOCTYPE html><html lang="en"><head><title>peer</title><script>
addEventListener('load', () => setTimeout(() => {
  const n = performance.timing;
  new Image().src = 'http://127.0.0.1:${server.address().port}/t?origin=' + performance.timeOrigin +
    '&navigation=' + n.navigationStart + '&script=' + n.domContentLoadedEventStart + '&load=' + n.loadEventEnd;
}));
</script></head><body><div id="root"></div></body></html>`,
  );
  const t0 = wallMs();
  const peer = launch(miniBrowser, [pathToFileURL(page).href], freshDirs(tag));
  try {
    const t = await Promise.race([reported, sleep(15_000).then(() => null)]);
    if (!t) throw new Error(`${tag}: MiniBrowser's page did not report`);
    return { navigation: Number(t.navigation) - t0, script: Number(t.script) - t0, load: Number(t.load) - t0 };
  } finally {
    server.close();
    await end(peer);
  }
}

// With no display the app stops at GTK's start: what is left is loading the executable and its
// libraries and the work before GTK.
function withoutDisplay() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const t0 = wallMs();
  const r = spawnSync(bin, [], { env, stdio: 'ignore' });
  if (r.status === 0) throw new Error('the app started without a display');
  return wallMs() - t0;
}

// Memory of a plain launch, as a user starts it: no automation, no inspector.
async function memoryAfterStart(tag, cmd, args, env = {}) {
  const app = launch(cmd, args, { ...freshDirs(tag), ...env });
  await sleep(SETTLE_MS);
  const m = memoryOf(app.child.pid);
  await end(app);
  return m;
}

// ---- in the page ------------------------------------------------------------------------

// WebKit's performance.now() ticks in whole milliseconds. A timed operation starts just after
// a tick; once it is done, loop turns are counted to the next tick and over the full tick after
// it, which gives the fraction of the last millisecond. Checked here on a plain busy loop.
const PAGE_TIMING = `
  const toTick = () => { const a = performance.now(); let n = 0; while (performance.now() === a) n++; return n; };
  const timeEach = async (count, op) => {
    const out = new Array(count);
    for (let i = 0; i < count; i++) {
      toTick();
      const start = performance.now();
      await op();
      const whole = performance.now() - start;
      const left = toTick();
      const full = toTick();
      out[i] = whole + Math.max(0, 1 - left / full);
    }
    return out;
  };
  const spin = (n) => { let x = 0; for (let i = 0; i < n; i++) x += performance.now(); return x; };`;

const IPC_SCRIPT = `${PAGE_TIMING}
  const [calls, done] = arguments;
  const name = 'plugin:notification|is_permission_granted';
  const invoke = window.vistrel.invoke;
  (async () => {
    if ((await invoke(name)) !== true) throw new Error('unexpected answer');
    for (let i = 0; i < 1000; i++) await invoke(name);
    // Self-check: a fixed busy loop, per-op timing against the plain average.
    const turns = toTick() && toTick();
    let t = performance.now();
    for (let i = 0; i < 2000; i++) spin(turns);
    const loopPlain = (performance.now() - t) / 2000;
    const loopTimed = await timeEach(2000, async () => spin(turns));
    // Back to back, in batches of 100 calls.
    const batches = [];
    for (let b = 0; b < calls / 100; b++) {
      t = performance.now();
      for (let i = 0; i < 100; i++) await invoke(name);
      batches.push((performance.now() - t) / 100);
    }
    const each = await timeEach(calls, () => invoke(name));
    const fetchEach = await timeEach(2000, () => fetch('/index.html', { cache: 'no-store' }).then((r) => r.text()));
    done({ loopPlain, loopTimed, batches, each, fetchEach });
  })().catch((e) => done({ error: String(e) }));`;

const SELECT_SCRIPT = `
  const [db, runs, done] = arguments;
  const invoke = window.vistrel.invoke;
  (async () => {
    await invoke('plugin:sql|load', { db });
    await invoke('plugin:sql|execute', { db, values: [], query:
      'CREATE TABLE t (id INTEGER PRIMARY KEY, qty INTEGER, stock INTEGER, year INTEGER, ' +
      'price REAL, weight REAL, name TEXT, note TEXT)' });
    await invoke('plugin:sql|execute', { db, values: [], query:
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) " +
      "INSERT INTO t SELECT i, i * 7 % 1000, i * 13 % 5000, 1990 + i % 35, i * 1.25, i / 3.0, " +
      "'item ' || i, 'a longer note for row ' || i || ' with some words in it' FROM n" });
    const query = { db, values: [], query: 'SELECT * FROM t ORDER BY id' };
    const times = [];
    let rows;
    for (let r = 0; r <= runs; r++) {
      const t = performance.now();
      rows = await invoke('plugin:sql|select', query);
      if (r > 0) times.push(performance.now() - t); // the first run warms the caches
    }
    const last = rows[rows.length - 1];
    done({ times, count: rows.length, columns: Object.keys(rows[0]).length,
           types: [typeof last.qty, typeof last.price, typeof last.note].join() });
  })().catch((e) => done({ error: String(e) }));`;

// ---- opening the database -----------------------------------------------------------------

// The page's own db and settings modules, bundled into one script: each evaluation is a fresh
// page's modules, so every run opens the database anew, as a start of the app does.
async function bundleOpening(format, extra = '') {
  const entry = join(work, `open-${format}.ts`);
  writeFileSync(
    entry,
    `export { db } from '${root}/front/core/data/db';\nexport { loadSettings } from '${root}/front/core/settings/settings';\n${extra}`,
  );
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    root,
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: [format], name: 'opening', fileName: 'opening' },
      rollupOptions: { external: [/^node:/, 'better-sqlite3'], output: { codeSplitting: false } },
    },
  });
  const chunks = (Array.isArray(out) ? out[0] : out).output;
  if (chunks.length !== 1) throw new Error(`the ${format} bundle has ${chunks.length} chunks`);
  return chunks[0].code;
}

const OPEN_SCRIPT = (code) => `${code}
  const [done] = arguments;
  (async () => {
    const t0 = performance.now();
    await opening.db();
    const t1 = performance.now();
    const s = await opening.loadSettings();
    const t2 = performance.now();
    if (s.themeSeeded !== true) throw new Error('the settings were not seeded');
    done({ open: t1 - t0, load: t2 - t1 });
  })().catch((e) => done({ error: String(e) }));`;

async function openingInPage(session) {
  const script = OPEN_SCRIPT(await bundleOpening('iife'));
  const open = [];
  const load = [];
  // The app's own page opened the database at its start: every run finds it up to date.
  for (let r = 0; r <= RUNS * 2; r++) {
    const t = await session.executeAsync(script);
    if (t.error) throw new Error(`opening run: ${t.error}`);
    if (r > 0) {
      open.push(t.open);
      load.push(t.load);
    }
  }
  return { open, load };
}

// The same modules in Node on the test transport (better-sqlite3 in process): no IPC.
async function openingInNode() {
  const code = await bundleOpening(
    'es',
    `export { setTransport } from '${root}/framework/js/transport';\nexport { nodeTransport } from '${root}/framework/js/node';\n`,
  );
  // Inside the repository, so better-sqlite3 resolves from its node_modules.
  const file = join(root, 'build', 'bench-opening.mjs');
  writeFileSync(file, code);
  const configDir = join(work, 'node-open');
  const open = [];
  try {
    for (let r = 0; r <= RUNS * 2; r++) {
      const m = await import(`${pathToFileURL(file).href}?run=${r}`);
      const t = m.nodeTransport({ configDir });
      m.setTransport(t);
      const t0 = performance.now();
      await m.db();
      const t1 = performance.now();
      await m.loadSettings();
      t.close();
      if (r > 0) open.push(t1 - t0);
    }
  } finally {
    rmSync(file, { force: true });
  }
  return open;
}

async function inPage() {
  const dirs = freshDirs('page');
  const driver = await WebDriver.start({ env: { ...process.env, ...dirs } });
  try {
    const session = await driver.newSession(appCapabilities(bin));
    await session.setTimeouts({ script: 600_000 });
    const ipc = await session.executeAsync(IPC_SCRIPT, CALLS);
    if (ipc.error) throw new Error(`IPC run: ${ipc.error}`);
    const sel = await session.executeAsync(SELECT_SCRIPT, 'sqlite:bench.db', RUNS);
    if (sel.error) throw new Error(`select run: ${sel.error}`);
    if (sel.count !== 10_000 || sel.columns !== 8 || sel.types !== 'number,number,string')
      throw new Error(`select delivered ${JSON.stringify(sel)}`);
    const opening = await openingInPage(session);
    await session.delete().catch(() => {});
    // The peer reads the very same file into a pipe.
    const file = join(dirs.XDG_CONFIG_HOME, 'com.vistrel.desktop', 'bench.db');
    const peer = [];
    for (let r = 0; r <= RUNS; r++) {
      const t = wallMs();
      const out = spawnSync('sqlite3', ['-json', '-readonly', file, 'SELECT * FROM t ORDER BY id'], {
        maxBuffer: 64 << 20,
      });
      const dt = wallMs() - t;
      if (out.status !== 0 || !out.stdout.toString().startsWith('[{')) throw new Error('sqlite3 -json failed');
      if (r > 0) peer.push(dt);
    }
    return { ipc, select: sel.times, peer, opening };
  } finally {
    await driver.stop();
  }
}

// The floor of the message path: a bare WebKitGTK window (build/ipc_floor) whose handler answers at
// once, its calls timed as the app's are. Null where it wasn't built (scripts/setup --bench builds it).
const FLOOR_PAGE = `<!DOCTYPE html><html lang="en"><head><title>floor</title></head><body><script>
  ${PAGE_TIMING}
  const invoke = () => window.webkit.messageHandlers.floor.postMessage(JSON.stringify({ t: 'x', n: 'call', a: null }));
  (async () => {
    for (let i = 0; i < 1000; i++) await invoke();
    const each = await timeEach(${CALLS}, invoke);
    window.webkit.messageHandlers.done.postMessage(JSON.stringify({ each }));
  })().catch((e) => window.webkit.messageHandlers.done.postMessage(JSON.stringify({ error: String(e) })));
</script></body></html>`;

function ipcFloor() {
  const program = join(dirname(bin), 'ipc_floor');
  if (!existsSync(program)) return null;
  const page = join(work, 'floor.html');
  writeFileSync(page, FLOOR_PAGE);
  const out = spawnSync(program, [page], { maxBuffer: 16 << 20, timeout: 180_000 });
  const result = out.status === 0 ? JSON.parse(out.stdout.toString()) : { error: out.stderr?.toString() };
  if (result.error) throw new Error(`IPC floor: ${result.error}`);
  return result.each;
}

// The scripts the page loads before its first screen's chunk (the entry and what it preloads),
// against all of the bundle's scripts, from the front bundle built beside the binary.
function bundleSizes() {
  const dist = join(dirname(bin), 'front-dist');
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const size = (file) => readFileSync(join(dist, file)).length;
  const first = [...html.matchAll(/"\/(assets\/[^"]+\.js)"/g)].reduce((n, m) => n + size(m[1]), 0);
  const all = readdirSync(join(dist, 'assets'))
    .filter((f) => f.endsWith('.js'))
    .reduce((n, f) => n + size(join('assets', f)), 0);
  return { firstChunk: first / 1024, allScripts: all / 1024 };
}

// ---- run --------------------------------------------------------------------------------

const log = (s) => process.stdout.write(`${s}\n`);
const cold = [];
const peerCold = [];
for (let i = 0; i < RUNS; i++) {
  cold.push(await start(`cold ${i}`, freshDirs(`cold${i}`)));
  peerCold.push(await peerStart(`peer-start${i}`));
  log(`cold start ${i + 1}/${RUNS}: load ${cold[i].load.toFixed(0)} ms (MiniBrowser ${peerCold[i].load.toFixed(0)} ms)`);
}
const bare = [];
for (let i = 0; i <= RUNS; i++) bare.push(withoutDisplay());
bare.shift(); // the first one warms the file cache
const libraries = spawnSync('ldd', [bin]).stdout.toString().trim().split('\n').length;
const kept = freshDirs('again');
await start('first of the repeated starts', kept);
const again = [];
for (let i = 0; i < RUNS; i++) again.push(await start(`again ${i}`, kept));
log(`repeated start: load ${median(again.map((c) => c.load)).toFixed(0)} ms`);
const memory = [];
const peerMemory = [];
const peerPage = join(work, 'peer.html');
writeFileSync(peerPage, '<!DOCTYPE html><html lang="en"><head><title>peer</title></head><body><div id="root"></div></body></html>');
for (let i = 0; i < RUNS; i++) {
  memory.push(await memoryAfterStart(`mem${i}`, bin, []));
  peerMemory.push(await memoryAfterStart(`peer${i}`, miniBrowser, [pathToFileURL(peerPage).href]));
}
log(`memory: PSS ${median(memory.map((m) => m.pss)).toFixed(0)} MiB`);
const { ipc, select, peer, opening } = await inPage();
const nodeOpen = await openingInNode();
const floor = ipcFloor();

const byPss = (ms) => [...ms].sort((a, b) => a.pss - b.pss);
const midMem = byPss(memory)[RUNS >> 1];
const midPeer = byPss(peerMemory)[RUNS >> 1];
const f = {
  bare: median(bare),
  webProcess: median(cold.map((c) => c.webProcess)),
  navigation: median(cold.map((c) => c.navigation)),
  script: median(cold.map((c) => c.script)),
  load: median(cold.map((c) => c.load)),
  loadMax: Math.max(...cold.map((c) => c.load)),
  peerLoad: median(peerCold.map((c) => c.load)),
  peerNavigation: median(peerCold.map((c) => c.navigation)),
  againLoad: median(again.map((c) => c.load)),
  againNavigation: median(again.map((c) => c.navigation)),
  pss: midMem.pss,
  rss: midMem.rss,
  peerPss: midPeer.pss,
  peerRss: midPeer.rss,
  ipcP50: quantile(ipc.each, 0.5),
  ipcP99: quantile(ipc.each, 0.99),
  ipcMax: Math.max(...ipc.each),
  ipcBatchMean: mean(ipc.batches),
  ipcBatchP50: quantile(ipc.batches, 0.5),
  ipcBatchP99: quantile(ipc.batches, 0.99),
  fetchP50: quantile(ipc.fetchEach, 0.5),
  floorP50: floor ? quantile(floor, 0.5) : null,
  floorP99: floor ? quantile(floor, 0.99) : null,
  loopPlain: ipc.loopPlain,
  loopTimed: mean(ipc.loopTimed),
  select: median(select),
  selectMax: Math.max(...select),
  peer: median(peer),
  open: median(opening.open),
  openMax: Math.max(...opening.open),
  loadSettings: median(opening.load),
  nodeOpen: median(nodeOpen),
  ...bundleSizes(),
};
const breakdown = (m) => m.procs.map((p) => `${p.name} ${p.pss.toFixed(0)}`).join(', ');

// ---- report -----------------------------------------------------------------------------

const OPEN_CALLS = 1 + 2 + 3 + 1 + 1 + 1;
const ms = (x, d = 0) => `${x.toFixed(d)} ms`;
const mib = (x) => `${x.toFixed(0)} MiB`;
const kib = (x) => `${x.toFixed(0)} KiB`;
const x = (a, b) => `×${(a / b).toFixed(2)}`;
const verdict = (v, goal) => (v <= goal ? 'met' : 'missed');
const cpu = cpus()[0]?.model.trim() ?? 'unknown';
const nproc = spawnSync('nproc').stdout.toString().trim();
const webkit = spawnSync('pkg-config', ['--modversion', 'webkit2gtk-4.1']).stdout.toString().trim();
const kernel = readFileSync('/proc/sys/kernel/osrelease', 'utf8').trim();
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const md = `# Performance

Measured by \`bench/run\` on ${new Date().toISOString().slice(0, 10)}. Machine: ${nproc} CPUs (\`nproc\`), ${cpu},
Linux ${kernel}, WebKitGTK ${webkit}; Xvfb (software rendering), a D-Bus session with gnome-keyring;
load average at the end ${load}.

| Figure | Goal | Measured | | Peer, same run |
|---|---|---|---|---|
| Cold start → page script has run, median of ${RUNS} | | ${ms(f.script)} | | |
| Cold start → load finished, median of ${RUNS} (slowest ${ms(f.loadMax)}) | ≤ 700 ms | ${ms(f.load)} | ${verdict(f.load, 700)} | MiniBrowser on an empty page: ${ms(f.peerLoad)} (${x(f.load, f.peerLoad)}) |
| Script loaded at start (the entry chunk), of all the bundle's scripts | | ${kib(f.firstChunk)} of ${kib(f.allScripts)} | | |
| Start again with the same folders → load finished, median of ${RUNS} | | ${ms(f.againLoad)} | | |
| Memory after start: PSS over the app's processes, median of ${RUNS} | ≤ 220 MiB | ${mib(f.pss)} | ${verdict(f.pss, 220)} | MiniBrowser on an empty page: ${mib(f.peerPss)} (${x(f.pss, f.peerPss)}) |
| Memory after start: RSS over the same processes | | ${mib(f.rss)} | | MiniBrowser: ${mib(f.peerRss)} |
| IPC round trip p50 / p99, ${CALLS.toLocaleString('en')} sequential calls, each timed | p50 ≤ 0.2 ms | ${f.ipcP50.toFixed(3)} / ${f.ipcP99.toFixed(3)} ms | ${verdict(f.ipcP50, 0.2)} | \`fetch\` of a page asset over app://: p50 ${f.fetchP50.toFixed(3)} ms (${x(f.ipcP50, f.fetchP50)}) |
| IPC floor: the same calls from a bare WebKitGTK page to a handler that answers at once, p50 / p99 | | ${f.floorP50 === null ? 'not built' : `${f.floorP50.toFixed(3)} / ${f.floorP99.toFixed(3)} ms`} | | ours ${f.floorP50 === null ? '—' : x(f.ipcP50, f.floorP50)} of it |
| IPC back to back: mean; p50 / p99 of 100-call batch means | | ${f.ipcBatchMean.toFixed(3)} ms; ${f.ipcBatchP50.toFixed(3)} / ${f.ipcBatchP99.toFixed(3)} ms | | |
| 10,000-row select (8 columns) to JS objects, median of ${RUNS} | ≤ 50 ms | ${ms(f.select, 1)} | ${verdict(f.select, 50)} | \`sqlite3 -json\`, same rows: ${ms(f.peer, 1)} (${x(f.select, f.peer)}) |
| Opening an up-to-date database, median of ${RUNS * 2} | ≤ 30 ms | ${ms(f.open, 1)} | ${verdict(f.open, 30)} | the same code in Node on better-sqlite3, no IPC: ${ms(f.nodeOpen, 1)} (${x(f.open, f.nodeOpen)}) |
| \`loadSettings\` right after it, median of ${RUNS * 2} | | ${ms(f.loadSettings, 1)} | | |

## What limits each figure

- **Start.** Loading the executable and its ${libraries} shared libraries takes ${ms(f.bare)} (a start
  without a display, which stops at GTK's start); most of it is the dynamic loader relocating
  WebKit's and GTK's libraries, which a bare program linked against them pays as well. The window's
  process loads none of the photo, mail-parsing, XML and archive libraries (28 more libraries and about
  25 ms of loading, most of them libvips'): the commands that need them run in the helper process, started on
  first use. The web process is launched ${ms(f.webProcess)} after the app process starts (after that
  loading, GTK and X setup and the web context). GDK's probing of GL visuals and WebKit's DMA-BUF
  renderer are off, since the window never draws with the GPU: each loaded Mesa's driver, with LLVM,
  before the web process could start (it started about 430 ms after the app then). The page's
  navigation starts at ${ms(f.navigation)}, once the web and network processes, which load their own
  libraries and the web process its own EGL display, are up; stock MiniBrowser's navigation on an
  empty page starts at ${ms(f.peerNavigation)} and its load ends at ${ms(f.peerLoad)}. The page itself
  (parse, the module script, React's first mount) takes the remaining ${ms(f.load - f.navigation)}. ${
    f.againLoad < f.load * 0.95
      ? `With the folders of an earlier run the load finishes at ${ms(f.againLoad)}: first-run work (Mesa's shader cache, WebKit's storage folders) accounts for the difference.`
      : `With the folders of an earlier run the load finishes at ${ms(f.againLoad)}, no sooner: first-run work (shader cache, storage folders) is not what limits the start.`
  }
- **Memory.** By process in the median run (PSS MiB): ${breakdown(midMem)}. The engine dominates:
  stock MiniBrowser showing an empty page takes ${mib(f.peerPss)} (${breakdown(midPeer)}). The app
  keeps WebKit's GPU compositor off (hardware acceleration policy "never") and uses the document-viewer
  cache model; with the compositor on, the web process alone took about 70 MiB more here, on Mesa's
  software renderer. WebKit still sets up an EGL display in each of the window's and the web
  process (in the window's only to name a GPU render node for the web process), which maps Mesa's
  driver and with it libLLVM: about 20 MiB of PSS in each. Naming the render node through
  \`WEBKIT_WEB_RENDER_DEVICE_FILE\` spared the window's process that (the app then took about
  207 MiB), but the app would be choosing the GPU for WebKit without knowing which one drives the
  display, so it does not. The speech synthesiser's voices (libflite, about 5 MiB) come with WebKit's
  library. The window's process also holds a copy of the page's pixels (about 4 MiB at 1280 × 820)
  on WebKit's shared-memory path. Drawing the side bar, its icons, the brand images and the first
  screen costs the web process about 8 MiB over an empty page; the icons and brand images are inline
  SVG, since an SVG file in an \`<img>\` costs a document of its own. The helper process is not
  running after start.
- **IPC.** A call is a JSON message from the web process to the UI process through WebKit's script
  message handler, handled on the GTK main loop, and a reply back: two process hops, each waking a
  thread on the other side. Back to back (mean ${f.ipcBatchMean.toFixed(3)} ms) calls are faster than the
  individually timed ones (p50 ${f.ipcP50.toFixed(3)} ms), each of which follows 1 to 3 ms of page work
  while the core's main loop sits idle and has to be woken. Slowest single call ${ms(f.ipcMax, 2)}.
  ${f.floorP50 === null ? 'The floor (build/ipc_floor) was not built in this run.' : `The floor is WebKit's own path: a bare page's call to a handler that answers at once, with no
  nonce check, JSON or threads, takes ${f.floorP50.toFixed(3)} ms at p50; the app's call adds ${(f.ipcP50 - f.floorP50).toFixed(3)} ms to it.`}
- **10,000-row select.** The core builds the JSON text on the database thread, WebKit copies it to the
  web process and the page parses it into objects; slowest run ${ms(f.selectMax, 1)}. The peer starts a
  process and writes the same rows as JSON text, building no objects.

- **Opening the database.** ${OPEN_CALLS} calls to the core, one after another: the load, the two
  pragmas, the three CREATE lists (each sent as one call), one look at the columns there are, the
  booking-token step (the ALTER steps whose column exists are not sent) and the check of the
  text-repair flag. Each is an IPC round trip; the Node figure, with the same code and no IPC, is
  what SQLite itself costs. Slowest run ${ms(f.openMax, 1)}.

## Method

- Every launch gets fresh, empty config, data and cache folders; the OS file cache is warm, so "cold"
  means a new app process with no saved state, not a cold disk.
- Start: the harness reads the wall clock, then spawns \`vistrel --automation\` itself with
  \`WEBKIT_INSPECTOR_SERVER\` set. ${SETTLE_MS / 1000} s later WebKitWebDriver attaches with \`--target\`
  and reads the page's Navigation Timing (\`performance.timeOrigin\`, \`performance.timing\`: wall clock,
  1 ms resolution), so the driver adds nothing to the times. "Page script has run" is
  \`domContentLoadedEventStart\`: module scripts run before that event. The web process launch comes
  from \`/proc/<pid>/stat\` start times (${clockTick} ms resolution).
- Memory: plain launches (no automation, no inspector), read ${SETTLE_MS / 1000} s after spawn from
  \`/proc/<pid>/smaps_rollup\` of the app and every process it started; the middle run by PSS is
  shown. MiniBrowser is measured the same way, launches interleaved.
- IPC: \`window.vistrel.invoke("plugin:notification|is_permission_granted")\` after 1,000 warm-up calls.
  WebKit's \`performance.now()\` ticks in whole milliseconds, so each timed call starts just after a tick,
  and afterwards loop turns are counted to the next tick and across the full tick after it, giving the
  fraction of the last millisecond. Check in this run: a fixed busy loop timed that way averages
  ${f.loopTimed.toFixed(4)} ms against ${f.loopPlain.toFixed(4)} ms timed plainly over 2,000 loops. The
  back-to-back figures time 100 batches of 100 calls with no gaps. The peer fetches \`/index.html\`
  through the app:// scheme, another round trip to the UI process, timed the same way. The floor
  (\`build/ipc_floor\`) loads a bare page from a file whose script makes the same warm-up and timed
  calls, each posting the same shape of JSON text to a handler that answers with a constant.
- Opening: the page's own \`db\` and \`settings\` modules, bundled by Vite into one script that
  WebDriver runs in the app's page ${RUNS * 2} times after a warm-up, each run a fresh copy of the
  modules (as a new page has) on the database the app's start already brought up to date; timed
  around \`db()\` and then \`loadSettings()\` with \`performance.now()\` (1 ms resolution).
- Select: \`SELECT * FROM t\` over 10,000 rows (an integer key, 3 integer, 2 real and 2 text columns),
  one warm-up then ${RUNS} runs timed in the page around \`invoke\`. The peer runs \`sqlite3 -json -readonly\`
  on the same file into a pipe, one warm-up then ${RUNS} runs timed by the harness.
`;

mkdirSync(join(root, 'docs'), { recursive: true });
writeFileSync(join(root, 'docs/performance.md'), md);
log(JSON.stringify(f, null, 2));
rmSync(work, { recursive: true, force: true });
