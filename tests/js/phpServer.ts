// PHP's built-in web server on a folder, on a free loopback port, with several workers so that
// requests really run side by side. For the scripts published to the hosting.

import { type ChildProcess, spawn } from 'node:child_process';
import { request } from 'node:http';
import { createServer } from 'node:net';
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

export async function startPhp(folder: string, workers = 8): Promise<PhpServer> {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  // Its own process group: the workers outlive the server when only it is stopped.
  const child: ChildProcess = spawn('php', ['-S', `127.0.0.1:${port}`, '-t', folder], {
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
export function postFrom(url: string, body: string, from = '127.0.0.1'): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: 'POST', localAddress: from, headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
