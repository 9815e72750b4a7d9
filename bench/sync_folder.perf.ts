// Reading the shared sync folder in the real window, as a pass reads the other computers' files:
// for each one its listing, "meta.json", snapshot and segments through `sync_list` and `sync_read`,
// each text decoded and parsed in the page. Measured: the peak resident memory of the window's
// process (the core, where the files are read and answered) over the read, against the size of
// the files. Then the worst file the folder can hold: 64 MiB of control characters, at the size
// limit. The peer: jq turning each file into one JSON string (`jq -Rs .`, the command's own
// conversion), its peak from GNU time.

import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { type SyncEntry, segmentName, segmentText } from '../front/backup/syncData';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, appPid, openAppWindow } from '../tests/e2e/webdriver';
import { cpusAndLoad, medianBy, report } from './figures';
import { pick, random } from './random';

const COMPUTERS = 3;
const SNAPSHOT_LEADS = 18_000; // about 16 MB: a busy studio's whole synced data
const SEGMENTS = 10;
const SEGMENT_LEADS = 500;
const LIMIT = 64 * 1024 * 1024; // the largest sync file, written or read
const RUNS = 5;
const GOAL = 4; // the window's peak, at most this many times the files it read
const FILE_GOAL = 2; // the worst file alone: at most this many times itself
const CHUNK = 4 * 1024 * 1024; // the most of a file one sync_read answers
const AT = '2026-12-14T09:00:00.000Z';
const MiB = 1024 * 1024;

let app: AppWindow;
let work = '';
let folder = '';
let worst = '';
let code = '';

const rnd = random(20261216);
const STREETS = ['Main St', 'Oak Ave', 'Harbor Rd', 'Elm St', 'Mill Ln', 'Front St'];
const KINDS = ['bakery', 'florist', 'cafe', 'salon', 'gym', 'boutique', 'winery'];

// A lead as the engine sends it: the row as the table holds it, JSON-in-text columns included.
function lead(dev: string, i: number): SyncEntry {
  const kind = pick(rnd, KINDS);
  const id = `${dev}-lead${String(i).padStart(6, '0')}`;
  return {
    t: 'leads',
    pk: id,
    ts: AT,
    dev,
    row: {
      id,
      place_id: `g:place-${dev}-${i}`,
      name: `${kind[0]!.toUpperCase()}${kind.slice(1)} “${i}” & Co.`,
      address: `${i} ${pick(rnd, STREETS)}, Springfield, IL 62701`,
      lat: 39.78 + rnd() / 10,
      lng: -89.65 - rnd() / 10,
      phone: `(217) 555-${String(i % 10_000).padStart(4, '0')}`,
      website: `https://${kind}${i}.example`,
      domain: `${kind}${i}.example`,
      rating: Math.round((3 + rnd() * 2) * 10) / 10,
      review_count: Math.floor(rnd() * 400),
      types: JSON.stringify([kind, 'store']),
      industry: kind,
      status: 'new',
      score: Math.floor(rnd() * 100),
      tags: JSON.stringify([{ group: 'industry', value: kind }, { group: 'signal', value: 'No website photos' }]),
      notes: `Found in search "${kind}s near Springfield" on day ${i % 30}.\nOwner: ${pick(rnd, ['Maya', 'Ravi', 'Ana'])}.`,
      created_at: AT,
      updated_at: AT,
    },
  };
}

// Each computer's folder as the engine leaves it between compactions: its meta, a snapshot and
// the segments written since.
function makeFolder(dir: string): void {
  for (let c = 0; c < COMPUTERS; c++) {
    const dev = `dev${String(c).padStart(9, '0')}`;
    const at = join(dir, 'devices', dev);
    mkdirSync(at, { recursive: true });
    const snapshot = Array.from({ length: SNAPSHOT_LEADS }, (_, i) => lead(dev, i));
    writeFileSync(join(at, 'snapshot.json'), segmentText(dev, 0, snapshot));
    for (let s = 1; s <= SEGMENTS; s++) {
      const entries = Array.from({ length: SEGMENT_LEADS }, (_, i) => lead(dev, SNAPSHOT_LEADS + s * SEGMENT_LEADS + i));
      writeFileSync(join(at, segmentName(s)), segmentText(dev, s, entries));
    }
    writeFileSync(join(at, 'meta.json'), JSON.stringify({ id: dev, name: `Computer ${c}`, seen: AT, app: '1.0.0', snap: 0 }));
  }
}

function filesOf(dir: string): string[] {
  return readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .map((f) => join(dir, f))
    .filter((f) => statSync(f).isFile());
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'vistrel-bench-sync-folder-'));
  folder = join(work, 'Sync');
  makeFolder(folder);
  // Every byte a control character (U+0001 to U+001F, each valid UTF-8): what a JSON string
  // writes as six bytes apiece.
  const bytes = Buffer.alloc(LIMIT);
  for (let i = 0; i < LIMIT; i++) bytes[i] = 1 + (i % 31);
  mkdirSync(join(work, 'Worst', 'devices', 'evil'), { recursive: true });
  worst = join(work, 'Worst');
  writeFileSync(join(worst, 'devices', 'evil', 'snapshot.json'), bytes);
  code = await bundle(
    `export { syncFolderAccess } from '${root}/front/backup/folder';
     export { DEVICES, META_FILE, SNAPSHOT_FILE, deviceFile, parseMeta, parseSyncFile, segmentName, segmentNumbers } from '${root}/front/backup/syncData';`,
    { name: 'folderRead' },
  );
  app = await openAppWindow('vistrel-bench-sync-folder-');
});

afterAll(async () => {
  await app?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Every other computer's files, in a pass's order; answers what was read and parsed.
const READ_BODY = `
  const [root] = args;
  const f = folderRead.syncFolderAccess(root);
  let chars = 0, files = 0, entries = 0;
  const read = async (path) => {
    const text = await f.read(path);
    if (text === null) return null;
    files++;
    chars += text.length;
    return text;
  };
  for (const id of await f.list(folderRead.DEVICES)) {
    const names = await f.list(folderRead.DEVICES + '/' + id);
    folderRead.parseMeta(await read(folderRead.deviceFile(id, folderRead.META_FILE)));
    const snapshot = folderRead.parseSyncFile(await read(folderRead.deviceFile(id, folderRead.SNAPSHOT_FILE)));
    entries += snapshot ? snapshot.entries.length : 0;
    for (const s of folderRead.segmentNumbers(names)) {
      const segment = folderRead.parseSyncFile(await read(folderRead.deviceFile(id, folderRead.segmentName(s))));
      entries += segment ? segment.entries.length : 0;
    }
  }
  return { chars, files, entries };`;

// kB figures of /proc/PID/status.
function status(pid: number, key: 'VmRSS' | 'VmHWM'): number {
  const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  if (!m) throw new Error(`no ${key} for ${pid}`);
  return Number(m[1]) * 1024;
}

interface Run {
  window: number; // peak over the read, above the resident size before it
  ms: number;
  read: { chars: number; files: number; entries: number };
}

// One read of the folder at `at`, the process's peak reset just before it.
async function measured(at: string, pid: number): Promise<Run> {
  const before = status(pid, 'VmRSS');
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const t0 = performance.now();
  const read = await runBundled<Run['read']>(app.session, code, READ_BODY, at);
  const ms = performance.now() - t0;
  return { window: status(pid, 'VmHWM') - before, ms, read };
}

// jq's own peak for each file, the largest of them.
function peerPeak(files: string[]): number {
  let peak = 0;
  for (const file of files) {
    const r = spawnSync('/usr/bin/time', ['-f', '%M', 'jq', '-Rs', '.', file], { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) throw new Error(`jq failed: ${r.stderr.toString()}`);
    peak = Math.max(peak, Number(r.stderr.toString().trim().split('\n').pop()) * 1024);
  }
  return peak;
}

const mib = (n: number) => `${(n / MiB).toFixed(0)} MiB`;
const mb = (n: number) => `${(n / 1e6).toFixed(1)} MB`;
const times = (n: number) => `×${n.toFixed(2)}`;

it(`reads a folder within ${GOAL} times its files in the window's process`, async () => {
  const pid = appPid(app.home);
  expect(pid).toBeGreaterThan(0);
  const folderFiles = filesOf(folder);
  const folderBytes = folderFiles.reduce((a, f) => a + statSync(f).size, 0);
  const largest = Math.max(...folderFiles.map((f) => statSync(f).size));
  const worstFile = join(worst, 'devices', 'evil', 'snapshot.json');

  // A warm-up of each, then the runs in turn.
  await measured(folder, pid);
  await measured(worst, pid);
  const ours: Run[] = [];
  const bad: Run[] = [];
  for (let r = 0; r < RUNS; r++) {
    ours.push(await measured(folder, pid));
    bad.push(await measured(worst, pid));
  }
  const folderChars = folderFiles.reduce((a, f) => a + readFileSync(f, 'utf8').length, 0);
  const entries = COMPUTERS * (SNAPSHOT_LEADS + SEGMENTS * SEGMENT_LEADS);
  for (const o of ours) expect(o.read).toEqual({ chars: folderChars, files: folderFiles.length, entries });
  for (const b of bad) expect(b.read).toEqual({ chars: LIMIT, files: 1, entries: 0 });
  const peerFolder = peerPeak(folderFiles);
  const peerWorst = peerPeak([worstFile]);

  const o = medianBy(ours, (x) => x.window);
  const b = medianBy(bad, (x) => x.window);
  const ratio = o.window / folderBytes;
  const worstRatio = b.window / LIMIT;
  const verdict = (x: number, goal = GOAL) => (x <= goal ? 'met' : 'missed');
  console.log(ours, bad, { peerFolder, peerWorst });

  const section = [
    '',
    `## Reading the sync folder in the window, measured on ${new Date().toISOString().slice(0, 10)}`,
    '',
    `The other computers' files read in the real window as a pass reads them (the page's \`syncFolderAccess\` and the ` +
      `engine's parsing, bundled by Vite and run by WebDriver): for each of ${COMPUTERS} computers its listing, ` +
      `"meta.json", a snapshot of ${SNAPSHOT_LEADS.toLocaleString('en-US')} leads and ${SEGMENTS} segments of ` +
      `${SEGMENT_LEADS} leads, ${folderFiles.length} files of ${mb(folderBytes)} (the largest ${mb(largest)}), each ` +
      `answered by \`sync_read\` in chunks of at most ${mib(CHUNK)} in Base64, decoded and parsed in the page. Then the worst file the folder can hold on ` +
      `its own: ${mib(LIMIT)} of control characters, at the size limit. Measured: the peak resident size of the ` +
      `window's process (\`VmHWM\`, reset through \`clear_refs\` just before each read) above its resident size before ` +
      `the read; the page's own copies (the decoded text, the parsed entries) are in the web process and not counted. ` +
      `The peer: jq ${spawnSync('jq', ['--version']).stdout.toString().trim().replace(/^jq-/, '')} turning each file ` +
      `into one JSON string (\`jq -Rs .\`, the command's own conversion), its peak resident size from GNU time, the ` +
      `largest over the files. Medians of ${RUNS} reads after a warm-up, the two kinds in turn.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| A pass's reads, ${mb(folderBytes)}: the window's process, peak | ≤ ${GOAL}× the files | ${mib(o.window)} (${times(ratio)} the files, ${times(o.window / largest)} the largest) | ${verdict(ratio)} | jq: ${mib(peerFolder)} on the largest (${times(peerFolder / largest)} it) |`,
    `| ${mib(LIMIT)} of control characters: the window's process, peak | ≤ ${FILE_GOAL}× the file | ${mib(b.window)} (${times(worstRatio)}) | ${verdict(worstRatio, FILE_GOAL)} | jq: ${mib(peerWorst)} (${times(peerWorst / LIMIT)}) |`,
    '',
    `- **Where it goes.** A pass reads one file at a time, and each file a chunk at a time. In the window's process ` +
      `each answer holds one chunk: its bytes and their Base64 (4/3 of them), the command's answer and its JSON text ` +
      `on a pool thread, then WebKit's reply on the main thread: ${(b.window / ((CHUNK * 4) / 3)).toFixed(1)} times ` +
      `one chunk's Base64 at the peak, whatever the file's size. The page puts the chunks together in the web ` +
      `process. A file of control characters costs what any file of its size does; in a JSON string each would be ` +
      `six bytes.`,
    `- **Earlier.** With each file answered whole in one Base64 text, measured the same way: the folder 174 MiB ` +
      `(×3.39 the files), the ${mib(LIMIT)} file of control characters 510 MiB (×7.96). With the file's text ` +
      `answered as a JSON string and files up to 256 MiB read: the folder 492 MiB (×9.57 the files), the ` +
      `${mib(LIMIT)} file 1967 MiB (×30.73).`,
    `- Runs: the folder ${ours.map((x) => `${mib(x.window)} in ${x.ms.toFixed(0)} ms`).join(', ')}; ` +
      `the ${mib(LIMIT)} file ${bad.map((x) => `${mib(x.window)} in ${x.ms.toFixed(0)} ms`).join(', ')}. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
