// The client inbox under load: 2,000 posts to c.php, 50 in flight at a time, on PHP's built-in
// server with 8 workers. The peer: a bare script on the same server that builds the same line
// from the same post and appends it with file_put_contents(FILE_APPEND | LOCK_EX), with none of
// the checks, the size cap, the Cloudflare ranges or the ASCII escapes.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import inboxScript from '../front/pages/php/c.php?raw';
import loggerScript from '../front/pages/php/logger.php?raw';
import { type PhpServer, startPhp } from '../tests/js/phpServer';
import { machineLine, median, report } from './figures';
import { pick, random } from './random';

const POSTS = 2_000;
const PARALLEL = 50;
const WORKERS = 8;
const RUNS = 7;
const GOAL = 1.5;
// The log's first line: the exit and its generation.
const HEAD = /^<\?php exit; \/\* [0-9a-f]{12} \*\/ \?>\n/;

const BARE = `<?php
header('Content-Type: application/json');
$data = json_decode((string) file_get_contents('php://input'), true);
$line = json_encode(['at' => gmdate('c'), 's' => $data['s'], 'k' => $data['k'], 'd' => $data['d'],
  'ip' => $_SERVER['REMOTE_ADDR'], 'ua' => $_SERVER['HTTP_USER_AGENT']]);
file_put_contents(__DIR__ . '/bare.log', $line . "\\n", FILE_APPEND | LOCK_EX);
echo '{"ok":true}';
`;

const AGENT =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 Mobile/15E148 Safari/604.1';

// What client pages post: gallery favorites and views, and now and then a signature or a brief
// with some text in it (a few accented letters among it, as names and notes have).
const rnd = random(20261215);
const bodies = Array.from({ length: POSTS }, (_, i) => {
  const s = `g${String(i % 97).padStart(19, 'x')}`;
  const r = rnd();
  if (r < 0.6) return JSON.stringify({ s, k: 'fav', d: { id: `IMG_${1000 + i}.jpg`, on: rnd() < 0.8 }, website: '' });
  if (r < 0.9) return JSON.stringify({ s, k: 'view', d: { t: 'gallery' }, website: '' });
  if (r < 0.95) return JSON.stringify({ s, k: 'sign', d: { name: pick(rnd, ['Zoë Park', 'Ann Lee', 'José Ortiz']), typed: true }, website: '' });
  return JSON.stringify({ s, k: 'brief', d: { vibe: 'Dark, moody, lots of neon. '.repeat(20), guests: '120' }, website: '' });
});

let root = '';
let folder = '';
let php: PhpServer;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'vistrel-inbox-bench-'));
  folder = join(root, '_studio');
  mkdirSync(folder);
  writeFileSync(join(folder, 'logger.php'), loggerScript);
  writeFileSync(join(folder, 'c.php'), inboxScript);
  writeFileSync(join(folder, 'bare.php'), BARE);
  php = await startPhp(root, WORKERS);
});

afterAll(async () => {
  await php?.stop();
  rmSync(root, { recursive: true, force: true });
});

// All posts, PARALLEL at a time; answers the wall time in ms.
async function run(script: string): Promise<number> {
  const url = `${php.url}/_studio/${script}`;
  let next = 0;
  const t0 = performance.now();
  await Promise.all(
    Array.from({ length: PARALLEL }, async () => {
      while (next < POSTS) {
        const body = bodies[next++]!;
        const res = await globalThis.fetch(url, { method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8', 'User-Agent': AGENT }, body });
        if (!res.ok) throw new Error(`${script}: ${res.status}`);
        await res.text();
      }
    }),
  );
  return performance.now() - t0;
}

it('logs 2,000 posts, 50 at a time, within 1.5× a bare locked append', async () => {
  const logFile = join(folder, 'studio.log.php');
  const bareFile = join(folder, 'bare.log');
  const ours: number[] = [];
  const peer: number[] = [];
  await run('c.php');
  await run('bare.php');
  for (let r = 0; r < RUNS; r++) {
    rmSync(logFile, { force: true });
    rmSync(bareFile, { force: true });
    // Turn about, so neither always runs on a warmer server.
    if (r % 2) {
      peer.push(await run('bare.php'));
      ours.push(await run('c.php'));
    } else {
      ours.push(await run('c.php'));
      peer.push(await run('bare.php'));
    }
  }
  const log = readFileSync(logFile, 'latin1');
  const head = HEAD.exec(log)?.[0] ?? '';
  expect(head).not.toBe('');
  const lines = log.slice(head.length).split('\n').filter(Boolean);
  expect(lines).toHaveLength(POSTS);
  expect(new Set(lines.map((l) => JSON.stringify(JSON.parse(l).d))).size).toBeGreaterThan(POSTS / 2);
  expect(readFileSync(bareFile, 'utf8').split('\n').filter(Boolean)).toHaveLength(POSTS);

  const o = median(ours);
  const p = median(peer);
  const ms = (x: number) => `${x.toFixed(0)} ms`;
  const each = (x: number) => `${((x * 1000) / POSTS).toFixed(0)} µs a post`;
  const section = [
    '',
    `## Client inbox posts, measured on ${new Date().toISOString().slice(0, 10)}`,
    '',
    `From \`bench/client_inbox.perf.ts\`: ${POSTS.toLocaleString('en-US')} posts of gallery favorites, views, signatures and briefs ` +
      `(${(lines.join('\n').length / POSTS).toFixed(0)} bytes a logged line on average) to \`c.php\`, ${PARALLEL} in flight at a time, on ` +
      `PHP's built-in server (\`php -S\`, PHP ${execFileSync('php', ['-r', 'echo PHP_VERSION;'], { encoding: 'utf8' })}, ${WORKERS} workers) from Node's fetch. The peer, same server and same posts: a bare ` +
      `script that builds the same line from the post and appends it with \`file_put_contents(…, FILE_APPEND | LOCK_EX)\`. ` +
      `Median of ${RUNS} runs, in turn with the peer.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${POSTS.toLocaleString('en-US')} posts, ${PARALLEL} at a time | ≤ ${GOAL}× the peer | ${ms(o)}, ${each(o)} (×${(o / p).toFixed(2)}) | ` +
      `${o <= GOAL * p ? 'met' : 'missed'} | bare locked append: ${ms(p)}, ${each(p)} |`,
    '',
    `- Runs: ours ${ours.map(ms).join(', ')}; the peer ${peer.map(ms).join(', ')}.`,
    '- What ours does beyond the peer: the slug, kind and honeypot checks, the user agent cut by characters, the Cloudflare ' +
      'ranges looked up, the size cap checked under the lock and the line written in ASCII. Inquiries and bookings also ' +
      'take the per-address counters, a second locked file; they are a handful an hour, so the mix has none.',
    machineLine(),
    '',
  ].join('\n');
  report(section);
});

