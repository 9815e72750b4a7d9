// `pollStudioLog` in the real window: a studio log of 20,000 events (about 5 MB) read with
// `sftp_read` over the sshd peer and handed line by line to a handler that counts them (a heart's
// with the galleries' own statement on its photo's row), the offset stored with the lines' marks
// and the hearts' counts, a batch at a time. The peer: OpenSSH's `sftp` fetching the same file (password
// through sshpass) and Python's `json.loads` of each line.

import { spawnSync } from 'node:child_process';
import { existsSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { removeFolders } from '../tests/js/page';
import { cpusAndLoad, medianBy, report } from './figures';
import { PYTHON3, toolVersion } from './launcher';
import { ensureTrusted, sftpBatch, sshdHosting, usePeers } from './peers';
import { pick, random } from './random';
import { appPage } from './appWindow';
import { timedTransport } from './timedTransport';

const LINES = 20_000;
const RUNS = 3;
const GOAL = 2;
const LOG = 'clients/_studio/studio.log.php';
// Below the scripts' cap (20,000,000 bytes): the log is never removed, and each run reads it all.
const CAP = 20_000_000;
const ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';
const KINDS = ['fav', 'view', 'book', 'brief', 'inquire'];

const AGENTS = [
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15',
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148',
  'Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0',
];

const rnd = random(20261215);
const slug = () => Array.from({ length: 20 }, () => pick(rnd, [...ALPHABET])).join('');
const slugs = Array.from({ length: 400 }, slug);

// The data each kind's page posts, about as long as the real ones.
function data(kind: string, i: number): object {
  switch (kind) {
    case 'fav':
      return { id: `IMG_${String(i).padStart(5, '0')}.jpg`, on: rnd() < 0.8 };
    case 'view':
      return { t: 'gallery' };
    case 'book':
      return { start: '2027-01-15T10:00:00-05:00', end: '2027-01-15T11:00:00-05:00', name: 'Ann Lee' };
    case 'brief':
      return { answers: { mood: 'warm', must: 'first look' } };
    default:
      return { name: 'Ann Lee', email: 'ann@example.com', message: 'Free in June?' };
  }
}

// The photos the hearts are on, one a heart line: seeded in the app's database.
const photos: { id: string; gallery: string }[] = [];

const hex = (n: number) => Array.from({ length: n }, () => Math.floor(rnd() * 16).toString(16)).join('');
const GENERATION = hex(12);

// The log as c.php writes it: its PHP head naming the log's generation, then one ASCII JSON line
// per event, ending with its id.
function studioLog(): string {
  const start = Date.parse('2026-11-14T00:00:00Z');
  const lines = [`<?php exit; /* ${GENERATION} */ ?>`];
  for (let i = 0; i < LINES; i++) {
    const k = pick(rnd, KINDS);
    const at = new Date(start + Math.floor(rnd() * 30 * 86_400_000)).toISOString().slice(0, 19) + '+00:00';
    const ip = `203.0.113.${Math.floor(rnd() * 250)}`;
    const id = `${GENERATION}.${hex(16)}`;
    const d = data(k, i);
    const s = slugs[i % slugs.length]!;
    if (k === 'fav') photos.push({ id: (d as { id: string }).id, gallery: s });
    lines.push(JSON.stringify({ at, s, k, d, ip, ua: pick(rnd, AGENTS), id }));
  }
  return lines.join('\n') + '\n';
}

const PYTHON = String.raw`
import json, sys
data = open(sys.argv[1], 'rb').read()
whole = data[:data.rfind(b'\n') + 1]
n = 0
for line in whole.decode('utf-8').split('\n'):
    try:
        v = json.loads(line)
    except ValueError:
        continue
    if isinstance(v, dict) and isinstance(v.get('s'), str) and isinstance(v.get('k'), str):
        n += 1
print(json.dumps({'events': n, 'offset': len(whole)}))
`;

const hosted = usePeers(['sshd'], 'studio');
let app: AppWindow;
let logBytes = 0;

async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...sshdHosting(hosted.folder),
    studioLogOffset: 0,
    inboxCheckMinutes: 0,
    // Not the computer that runs background jobs: the app's own timer never reads the log beside
    // a measured run.
    syncEnabled: true,
    syncMain: false,
  });
  // A gallery for each page slug (its id the slug too), which a heart's statement finds by it.
  await (await page.db.db()).execute(
    `INSERT INTO galleries (id, project_id, slug, title, created_at)
     SELECT value, 'P', value, value, '2026-11-01T00:00:00.000Z' FROM json_each($1)`,
    [JSON.stringify(slugs)],
  );
  await (await page.db.db()).execute(
    `INSERT INTO gallery_photos (id, gallery_id, file_name, local_path)
     SELECT json_extract(value, '$.id'), json_extract(value, '$.gallery'), json_extract(value, '$.id'), '' FROM json_each($1)`,
    [JSON.stringify(photos)],
  );
  page.close();
}

beforeAll(async () => {
  for (const dir of ['clients', 'clients/_studio']) hosted.folder.mkdir(dir);
  const file = join(hosted.folder.path, LOG);
  writeFileSync(file, studioLog());
  hosted.folder.own(LOG);
  logBytes = statSync(file).size;
  writeFileSync(join(hosted.peers.dir, 'read.py'), PYTHON);
  app = await openAppWindow('vistrel-bench-studio-', { prepare: seed });
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

interface OursRun {
  ms: number;
  events: number;
  offset: number;
  bridge: Record<string, { calls: number; ms: number }>;
  // Photos with a heart counted, after the run.
  hearted: number;
}

// From offset 0, pollStudioLog timed with each command timed: with a counting handler for every
// kind, a heart's answering the galleries' statement that adds it on its photo (found by its
// gallery's slug, as a real heart's is), or (handled false) with none, so every line is read,
// parsed and skipped.
const oursBody = (handled: boolean) => `
  await site.saveSettings({ studioLogOffset: 0, studioLastCheck: '' });
  // Each run reads the log as new: the lines an earlier run handled are handled again.
  await (await site.db()).execute('DELETE FROM studio_handled', []);
  let events = 0;
  const count = async () => { events++; };
  const heart = async (e) => (events++, [site.favoritesChange(e.s, String(e.d.id), e.d.on ? 1 : -1)]);
  if (${handled}) for (const k of ${JSON.stringify(KINDS)}) k === 'fav' ? site.onStudioCount(k, heart) : site.onStudioEvent(k, count);
  ${timedTransport('site')}
  const t0 = performance.now();
  try {
    await site.pollStudioLog();
  } finally {
    site.setTransport(null);
  }
  const ms = performance.now() - t0;
  const [row] = await (await site.db()).select("SELECT value FROM settings WHERE key = 'studioLogOffset'", []);
  const [hearted] = await (await site.db()).select('SELECT count(*) AS n FROM gallery_photos WHERE favorites > 0', []);
  return { ms, bridge, events, offset: JSON.parse(row.value), hearted: hearted.n };`;

interface PeerRun {
  ms: number;
  fetchMs: number;
  parseMs: number;
  events: number;
  offset: number;
}

function peerRun(): PeerRun {
  const local = join(hosted.peers.dir, 'studio.log.php');
  if (existsSync(local)) spawnSync('rm', ['-f', local]);
  const fetchMs = sftpBatch(`get ${join(hosted.folder.path, LOG)} ${local}\n`);
  const t1 = performance.now();
  const parse = spawnSync(PYTHON3, [join(hosted.peers.dir, 'read.py'), local]);
  const parseMs = performance.now() - t1;
  if (parse.status !== 0) throw new Error(`the parse failed: ${parse.stderr.toString()}`);
  const out = JSON.parse(parse.stdout.toString()) as { events: number; offset: number };
  return { ms: fetchMs + parseMs, fetchMs, parseMs, ...out };
}

const ms1 = (x: number) => `${x.toFixed(0)} ms`;

it(`reads and parses a studio log of ${LINES} events within ${GOAL} times sftp and Python`, async () => {
  expect(logBytes).toBeLessThan(CAP);
  const code = await bundle(
    `export { pollStudioLog, onStudioCount, onStudioEvent } from '${root}/front/pages/clientSite';
     export { favoritesChange } from '${root}/front/galleries/galleriesDb';
     export { saveSettings } from '${root}/front/core/settings/settings';
     export { db } from '${root}/front/core/data/db';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'site' },
  );
  const run = <T>(body: string) => runBundled<T>(app.session, code, body);
  await run(`await site.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });`);
  await ensureTrusted(hosted.peers);

  // Warm-up of both: the host key, the login paths, the window's code, the file in the cache.
  await run<OursRun>(oursBody(true));
  peerRun();

  const ours: OursRun[] = [];
  const bare: OursRun[] = [];
  const peer: PeerRun[] = [];
  for (let r = 0; r < RUNS; r++) {
    ours.push(await run<OursRun>(oursBody(true)));
    peer.push(peerRun());
    bare.push(await run<OursRun>(oursBody(false)));
  }
  for (const o of ours) expect([o.events, o.offset, o.hearted > 0]).toEqual([peer[0]!.events, peer[0]!.offset, true]);
  for (const b of bare) expect([b.events, b.offset]).toEqual([0, peer[0]!.offset]);
  expect(peer[0]!.events).toBe(LINES);

  const o = medianBy(ours, (x) => x.ms);
  const b = medianBy(bare, (x) => x.ms);
  const p = medianBy(peer, (x) => x.ms);
  const ratio = o.ms / p.ms;
  const detail = Object.entries(o.bridge)
    .sort((x, y) => y[1].calls - x[1].calls)
    .map(([n, x]) => `${n} ${x.calls}× ${ms1(x.ms)}`)
    .join(', ');
  const read = o.bridge['sftp_read'] ?? { calls: 0, ms: 0 };
  // The lines' marks, the hearts' counts and the offset, a batch at a time, and the end's settings.
  const writes = Object.entries(o.bridge)
    .filter(([n]) => n.includes('INSERT settings') || n.startsWith('plugin:sql|batch'))
    .reduce((a, [, x]) => a + x.calls, 0);
  const calls = (r: OursRun) => Object.values(r.bridge).reduce((a, x) => a + x.calls, 0);
  const dispatch = o.ms - read.ms;
  console.log(
    ours.map((x) => `ours ${ms1(x.ms)}`).join(', '),
    '|',
    bare.map((x) => `no handler ${ms1(x.ms)}`).join(', '),
    '|',
    peer.map((x) => `peer ${ms1(x.ms)} (${ms1(x.fetchMs)} + ${ms1(x.parseMs)})`).join(', '),
    '\n',
    detail,
  );

  const section = [
    '',
    '## Studio log',
    '',
    `\`pollStudioLog\` in the real window (the module bundled by Vite and run by WebDriver on the app's database and bridges): ` +
      `a studio log as the client inbox writes it (\`studio.log.php\`, its PHP head and ${LINES.toLocaleString('en-US')} ASCII JSON ` +
      `lines of the kinds ${KINDS.join(', ')}, ${(logBytes / 1e6).toFixed(2)} MB) read from offset 0 with \`sftp_read\` over the ` +
      `loopback sshd peer (password login), each event handed to a handler that counts it (a heart's answering the ` +
      `galleries' statement that adds it on its photo, ${photos.length.toLocaleString('en-US')} photos), and the handled lines' marks ` +
      `stored with the hearts' counts and the offset past them (so a quit mid-run counts no heart twice and loses none). The peer: OpenSSH's \`sftp\` in batch mode (password ` +
      `through \`sshpass\`) fetching the same file, then a Python ` +
      `${toolVersion(PYTHON3, ['-c', 'import platform; print(platform.python_version())'], /^(\S+)/)} ` +
      `script that runs \`json.loads\` on each line and counts the events. Median of ${RUNS} runs after a warm-up, ours and ` +
      `the peer's in turn, each process started inside the peer's time.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${LINES.toLocaleString('en-US')} events read and dispatched, their marks and offset written | ≤ ${GOAL}× the peer | ${ms1(o.ms)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`sftp\` + Python: ${ms1(p.ms)} (the fetch ${ms1(p.fetchMs)}, the parse ${ms1(p.parseMs)}) |`,
    `| The same read and parsed, no handler (one offset write) | | ${ms1(b.ms)} (×${(b.ms / p.ms).toFixed(2)}) | | |`,
    `| Of which: the log read (\`sftp_read\`, login included) | | ${ms1(read.ms)} | | \`sftp\`: ${ms1(p.fetchMs)} |`,
    `| Of which: the lines parsed and dispatched, and ${writes.toLocaleString('en-US')} writes | | ${ms1(dispatch)} (${((dispatch / LINES) * 1000).toFixed(0)} µs a line) | | Python: ${ms1(p.parseMs)} |`,
    `| Calls to the core for one poll | | ${calls(o).toLocaleString('en-US')} (no handler: ${calls(b).toLocaleString('en-US')}) | | |`,
    '',
    `- **Where the time goes.** The lines are handled 500 at a time; once a group's handlers have run, its hearts' ` +
      `counts (the statements their handlers answer, nothing written by them), its lines' marks and the offset past it go in ` +
      `as one batched transaction (\`plugin:sql|batch\`), so that a quit mid-run keeps a heart's count and its mark together ` +
      `or neither: ` +
      `${writes.toLocaleString('en-US')} writes; the database is in WAL mode with SQLite's default full ` +
      `sync, a commit per write. Without handlers the same run takes ${ms1(b.ms)}: the difference, ` +
      `${ms1(Math.max(0, o.ms - b.ms))}, is the handlers and the writes. Commands of the median run: ${detail}.`,
    `- Runs: ours ${ours.map((x) => ms1(x.ms)).join(', ')}; with no handler ${bare.map((x) => ms1(x.ms)).join(', ')}; ` +
      `the peer ${peer.map((x) => ms1(x.ms)).join(', ')}. ${o.events} events, offset ${o.offset}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
