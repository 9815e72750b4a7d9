// The pages of tests/fixtures/links served by Python's own file server, a real site's ways
// included (its redirect of /contact to /contact/, its 404 pages). Public-only requests reach it
// only from a page whose allowance names its port.

import { type ChildProcess, spawn } from 'node:child_process';
import { resolve } from 'node:path';

// Vitest runs from the repository's root (under jsdom, import.meta.url is no file address).
const LINKS_DIR = resolve(process.cwd(), 'tests/fixtures/links');

export interface LinkSites {
  port: string;
  // The address of a page, e.g. site('event.html').
  site(path?: string): string;
  close(): void;
}

export function startLinkSites(): Promise<LinkSites> {
  const child: ChildProcess = spawn(
    '/usr/bin/python3',
    ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', LINKS_DIR],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  return new Promise((done, fail) => {
    let out = '';
    child.stdout?.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const port = /Serving HTTP on 127\.0\.0\.1 port (\d+)/.exec(out)?.[1];
      if (!port) return;
      done({ port, site: (path = '') => `http://127.0.0.1:${port}/${path}`, close: () => child.kill() });
    });
    child.once('exit', (code) => fail(new Error(`http.server ended (${code})`)));
  });
}
