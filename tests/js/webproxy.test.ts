// The test web proxy on its own: routes set only with its token, by host name to loopback only, a
// certificate from the test CA for each tunnelled host, bodies streamed both ways, and a stub's
// request ended when its client goes away. A CA of this test's own, passed to the client: the
// system store is untouched.

import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { Agent, type IncomingMessage, type Server, createServer, request } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type TLSSocket, connect } from 'node:tls';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

const BIG = 30 * 1024 * 1024;

let dir: string;
let ca: Buffer;
let child: ChildProcess;
let proxy: { host: string; port: number };
let token: string;
let stub: Server;
let stubAddress: string;
const stubClosed: string[] = [];

async function freePort(): Promise<number> {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address() as AddressInfo;
  await new Promise((r) => s.close(r));
  return port;
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vistrel-webproxy-test-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.crt'),
    '-days', '1', '-subj', '/CN=Proxy Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
  { stdio: 'ignore' });
  ca = readFileSync(join(dir, 'ca.crt'));

  // Echoes what it got; /big streams BIG bytes; /endless never ends.
  stub = createServer((req, res) => {
    if (req.url === '/big') {
      res.writeHead(200, { 'content-type': 'image/jpeg', 'content-length': BIG });
      const chunk = Buffer.alloc(1 << 20, 0xab);
      let left = BIG;
      const more = () => {
        while (left > 0) {
          left -= chunk.length;
          if (!res.write(chunk)) return void res.once('drain', more);
        }
        res.end();
      };
      return more();
    }
    if (req.url === '/endless') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.write('x'.repeat(1024));
      res.on('close', () => stubClosed.push(req.url!));
      return;
    }
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, path: req.url, host: req.headers.host, body: Buffer.concat(chunks).toString() }));
    });
  });
  await new Promise<void>((r) => stub.listen(0, '127.0.0.1', r));
  stubAddress = `127.0.0.1:${(stub.address() as AddressInfo).port}`;

  const port = await freePort();
  child = spawn(process.execPath, [fileURLToPath(new URL('../peers/webproxy.mjs', import.meta.url)), dir, String(port)], { stdio: 'ignore' });
  proxy = { host: '127.0.0.1', port };
  for (let i = 0; i < 100; i++) {
    if (await routes('GET').then(() => true, () => false)) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  token = readFileSync(join(dir, 'webproxy.token'), 'utf8').trim();
  expect(await routes('PUT', { 'shop.test': stubAddress, 'api.example.test': stubAddress })).toBe(204);
});

afterAll(async () => {
  child?.kill();
  stub?.closeAllConnections();
  stub?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The route table's answer to a request, sent with the proxy's token unless `authorization` is given.
async function routes(
  method: 'GET' | 'PUT',
  table?: Record<string, string | null>,
  authorization: string | null = token ? `Bearer ${token}` : null,
): Promise<number> {
  const headers: Record<string, string> = authorization === null ? {} : { authorization };
  const res = await fetch(`http://${proxy.host}:${proxy.port}/routes`, { method, headers, body: table && JSON.stringify(table) });
  await res.arrayBuffer();
  return res.status;
}

// A request in absolute form, as an http_proxy client sends it.
function viaProxy(url: string, method = 'GET', body?: string): Promise<{ status: number; text: string }> {
  return new Promise((done, fail) => {
    const req = request({ ...proxy, method, path: url, headers: { host: new URL(url).host } }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode!, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', fail);
    req.end(body);
  });
}

// A tunnel to host:443 and TLS over it, verified against the test CA for that name.
function tunnel(host: string): Promise<{ status: number; socket?: TLSSocket }> {
  return new Promise((done, fail) => {
    const req = request({ ...proxy, method: 'CONNECT', path: `${host}:443` });
    req.on('connect', (res: IncomingMessage, raw) => {
      if (res.statusCode !== 200) return done({ status: res.statusCode! });
      const socket = connect({ socket: raw, servername: host, ca }, () => done({ status: 200, socket }));
      socket.on('error', fail);
    });
    req.on('error', fail);
    req.end();
  });
}

// An agent whose one connection is the given socket.
function agentOn(socket: TLSSocket): Agent {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  (agent as unknown as { createConnection: () => TLSSocket }).createConnection = () => socket;
  return agent;
}

// Requests on one tunnel, one after another; answers their statuses and body sizes.
function onTunnel(socket: TLSSocket, paths: string[], host: string): Promise<string[]> {
  return new Promise((done) => {
    const got: string[] = [];
    const agent = agentOn(socket);
    const next = (i: number) => {
      if (i === paths.length) return done(got);
      request({ agent, host, path: paths[i], headers: { host } }, (res) => {
        let size = 0;
        res.on('data', (c: Buffer) => (size += c.length));
        res.on('end', () => {
          got.push(`${res.statusCode} ${size}`);
          next(i + 1);
        });
      }).end();
    };
    next(0);
  });
}

describe('plain http', () => {
  it('hands a request to the stub of its host, method, path, host and body as sent', async () => {
    const { status, text } = await viaProxy('http://shop.test/menu?day=1', 'POST', 'hello');
    expect(status).toBe(200);
    expect(JSON.parse(text)).toEqual({ method: 'POST', path: '/menu?day=1', host: 'shop.test', body: 'hello' });
  });

  it('answers 502 for a host without a stub', async () => {
    expect((await viaProxy('http://elsewhere.test/')).status).toBe(502);
  });
});

describe('routes', () => {
  it.each<{ name: string; authorization: () => string | null }>([
    { name: 'no token', authorization: () => null },
    { name: 'a wrong token', authorization: () => `Bearer ${'0'.repeat(token.length)}` },
    { name: 'the token without "Bearer"', authorization: () => token },
    { name: 'the token cut short', authorization: () => `Bearer ${token.slice(0, -1)}` },
  ])('refuses a change with $name (403) and keeps the table', async ({ authorization }) => {
    expect(await routes('PUT', { 'shop.test': null, 'taken.test': stubAddress }, authorization())).toBe(403);
    expect(await routes('GET', undefined, authorization())).toBe(403);
    expect((await viaProxy('http://taken.test/')).status).toBe(502);
    expect((await viaProxy('http://shop.test/')).status).toBe(200);
  });

  it('takes a change with the token, which only its owner can read', async () => {
    const file = join(dir, 'webproxy.token');
    expect(statSync(file).mode & 0o777).toBe(0o600);
    expect(token).toMatch(/^[0-9a-f]{64}$/);
    expect(await routes('PUT', { 'later.test': stubAddress })).toBe(204);
    expect((await viaProxy('http://later.test/')).status).toBe(200);
    expect(await routes('PUT', { 'later.test': null })).toBe(204);
    expect((await viaProxy('http://later.test/')).status).toBe(502);
  });

  it.each<{ name: string; table: Record<string, string> }>([
    { name: 'a public address', table: { 'evil.test': '8.8.8.8:80' } },
    { name: 'a private address', table: { 'evil.test': '192.168.1.1:80' } },
    { name: 'an address as the host', table: { '127.0.0.1': '127.0.0.1:9' } },
    { name: 'a host name with a slash', table: { 'a/b.test': '127.0.0.1:9' } },
  ])('refuses $name', async ({ table }) => {
    expect(await routes('PUT', table)).toBe(400);
    expect((await viaProxy('http://evil.test/')).status).toBe(502);
  });
});

describe('CONNECT', () => {
  // A certificate from two openssl runs and 30 MB through TLS take seconds on a busy machine.
  it("ends TLS with the host's own certificate and keeps the tunnel for the next request", async () => {
    const { status, socket } = await tunnel('api.example.test');
    expect(status).toBe(200);
    expect(socket!.getPeerCertificate().subjectaltname).toBe('DNS:api.example.test');
    // Two requests on the one tunnel, the second a 30 MB body streamed through.
    expect(await onTunnel(socket!, ['/one', '/big'], 'api.example.test')).toEqual([expect.stringMatching(/^200 \d+$/), `200 ${BIG}`]);
    socket!.destroy();
  }, 30_000);

  it('answers 502 for a host without a stub, before any TLS', async () => {
    expect((await tunnel('elsewhere.test')).status).toBe(502);
  });

  it("ends the stub's request when the client goes away mid-body", async () => {
    const { socket } = await tunnel('api.example.test');
    await new Promise<void>((done) => {
      request({ agent: agentOn(socket!), host: 'api.example.test', path: '/endless', headers: { host: 'api.example.test' } }, (res) => {
        res.once('data', () => {
          socket!.destroy();
          done();
        });
      }).end();
    });
    // A proxy that misses the hang-up keeps the stub's request open for good: a long wait costs a
    // passing run nothing.
    await vi.waitFor(() => expect(stubClosed).toContain('/endless'), { timeout: 4_000 });
  });
});
