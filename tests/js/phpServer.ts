// PHP's built-in web server on a folder, on a free loopback port, with several workers so that
// requests really run side by side. For the scripts published to the hosting.

import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sleep } from '../../front/core/lib/async';

export interface PhpServer {
  // http://127.0.0.1:PORT, the folder's address.
  url: string;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => resolve(port));
    });
  });
}

// Runs before every script of a server started with `visitors`: a request's "X-Visitor" header
// stands in for its address, so a test posts from any address, IPv6 ones too. The scripts
// themselves run unchanged.
const VISITOR_PREPEND = "<?php if (isset($_SERVER['HTTP_X_VISITOR'])) $_SERVER['REMOTE_ADDR'] = $_SERVER['HTTP_X_VISITOR'];\n";

export async function startPhp(folder: string, workers = 8, { visitors = false } = {}): Promise<PhpServer> {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const args = ['-S', `127.0.0.1:${port}`, '-t', folder];
  const own = visitors ? mkdtempSync(join(tmpdir(), 'vistrel-visitor-')) : '';
  if (own) {
    writeFileSync(join(own, 'visitor.php'), VISITOR_PREPEND);
    args.unshift('-d', `auto_prepend_file=${join(own, 'visitor.php')}`);
  }
  // Its own process group: the workers outlive the server when only it is stopped.
  const child: ChildProcess = spawn('php', args, {
    env: { ...process.env, PHP_CLI_SERVER_WORKERS: String(workers) },
    stdio: 'ignore',
    detached: true,
  });
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  const stopGroup = () => {
    try {
      if (child.pid) process.kill(-child.pid, 'SIGTERM');
    } catch {
      // Gone already.
    }
    if (own) rmSync(own, { recursive: true, force: true });
  };
  let failed: Error | null = null;
  child.once('error', (e) => (failed = e));
  for (let i = 0; i < 100; i++) {
    if (failed) throw failed;
    try {
      await globalThis.fetch(url, { method: 'HEAD' });
      return {
        url,
        stop: async () => {
          stopGroup();
          await exited;
        },
      };
    } catch {
      await sleep(50);
    }
  }
  stopGroup();
  throw new Error(`php -S did not answer on ${url}`);
}

// A text POST to the server from a loopback address of the caller's choice: all of 127/8 is the
// loopback on Linux, so the scripts see visitors at different addresses while the server listens
// on 127.0.0.1 alone.
// The counters of posts per address in a scripts' folder (`name`.rate.php): each key's start (s,
// in seconds) and count (n).
const PRIVATE_HEAD = '<?php exit; ?>\n';
export function counters(file: string): Record<string, { s: number; n: number }> {
  return JSON.parse(readFileSync(file, 'utf8').replace(PRIVATE_HEAD, '')) as Record<string, { s: number; n: number }>;
}

// Moves the counters' clock on: each counter began `seconds` earlier, so an hour or a day passes
// for the scripts without waiting.
export function passTime(file: string, seconds: number): void {
  const moved = counters(file);
  for (const counter of Object.values(moved)) counter.s -= seconds;
  writeFileSync(file, `${PRIVATE_HEAD}${JSON.stringify(moved)}\n`);
}

// `visitor`: the address a server started with `visitors` sees instead.
export function postFrom(url: string, body: string, from = '127.0.0.1', visitor?: string): Promise<{ status: number; body: string }> {
  const headers = { 'Content-Type': 'text/plain;charset=UTF-8', ...(visitor ? { 'X-Visitor': visitor } : {}) };
  return new Promise((resolve, reject) => {
    const req = request(url, { method: 'POST', localAddress: from, headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
