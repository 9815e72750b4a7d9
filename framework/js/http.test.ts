import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { type WireResponse, fetch } from './http';
import { type NodeTransport, nodeTransport } from './node';
import { setTransport } from './transport';

// A loopback peer: each path shows one behaviour of a real server.
let server: Server;
let base: string;
type Hang = { closed: Promise<unknown> };
let onHang: (h: Hang) => void = () => {};

// Resolves when /hang is reached; `closed` settles when that request's connection goes.
const nextHang = () => new Promise<Hang>((r) => (onHang = r));

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      switch (req.url) {
        case '/echo':
          res.setHeader('content-type', 'application/json');
          res.end(JSON.stringify({ method: req.method, headers: req.headers, body: body.toString() }));
          break;
        case '/bytes':
          res.setHeader('content-type', 'application/octet-stream');
          res.end(body);
          break;
        case '/redirect':
          res.writeHead(302, { location: '/echo' }).end();
          break;
        case '/empty':
          res.writeHead(204).end();
          break;
        case '/missing':
          res.writeHead(404, 'Not Here', { 'x-multi': ['1', '2'] }).end('nope');
          break;
      }
    });
    // Never answers; tells the test when the request came and when its connection went.
    if (req.url === '/hang') onHang({ closed: new Promise((r) => res.on('close', r)) });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

let dir: string;
let node: NodeTransport;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'vistrel-http-'));
  node = nodeTransport({ configDir: dir });
  setTransport(node);
});

afterEach(() => {
  node.close();
  setTransport(null);
  rmSync(dir, { recursive: true, force: true });
});

const rejection = (p: Promise<unknown>) => p.then(() => 'resolved', (e: unknown) => e);

describe('requests through the core', () => {
  it('send the method, every header and a text body', async () => {
    const res = await fetch(`${base}/echo`, {
      method: 'POST',
      headers: { 'x-api-key': 'k1', Origin: 'app://vistrel', 'anthropic-version': '2023-06-01' },
      body: JSON.stringify({ q: 'é' }),
    });
    const seen = await res.json();
    expect(seen.method).toBe('POST');
    // Origin is forbidden to a page's own fetch; the core sends it all the same.
    expect(seen.headers).toMatchObject({ 'x-api-key': 'k1', origin: 'app://vistrel', 'anthropic-version': '2023-06-01' });
    expect(seen.body).toBe('{"q":"é"}');
  });

  it('send form parameters with the content type the browser would add', async () => {
    const res = await fetch(`${base}/echo`, { method: 'POST', body: new URLSearchParams({ a: '1 2', b: 'x&y' }) });
    const seen = await res.json();
    expect(seen.headers['content-type']).toMatch(/^application\/x-www-form-urlencoded/);
    expect(seen.body).toBe('a=1+2&b=x%26y');
  });

  const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
  it.each([
    { name: 'Uint8Array', make: (b: Uint8Array<ArrayBuffer>): BodyInit => b },
    { name: 'ArrayBuffer', make: (b: Uint8Array<ArrayBuffer>): BodyInit => b.buffer },
    { name: 'Blob', make: (b: Uint8Array<ArrayBuffer>): BodyInit => new Blob([b]) },
  ])('carry a binary $name body both ways unchanged', async ({ make }) => {
    const res = await fetch(`${base}/bytes`, { method: 'PUT', body: make(bytes.slice()) });
    expect(new Uint8Array(await res.arrayBuffer())).toEqual(bytes);
  });
});

describe('responses', () => {
  it('follow redirects and give the final address', async () => {
    const res = await fetch(`${base}/redirect`);
    expect(res.status).toBe(200);
    expect(res.url).toBe(`${base}/echo`);
    expect(res.redirected).toBe(true);
    expect((await res.json()).method).toBe('GET');
  });

  it('keep the status, reason, headers and body of a failure', async () => {
    const res = await fetch(`${base}/missing`);
    expect([res.status, res.ok, res.statusText]).toEqual([404, false, 'Not Here']);
    expect(res.headers.get('x-multi')).toBe('1, 2');
    expect(res.redirected).toBe(false);
    expect(await res.text()).toBe('nope');
  });

  it('give a null body for 204', async () => {
    const res = await fetch(`${base}/empty`, { method: 'DELETE' });
    expect(res.status).toBe(204);
    expect(res.body).toBeNull();
  });
});

describe('cancel and time-outs', () => {
  it('an abort rejects with AbortError and ends the request at the server', async () => {
    const controller = new AbortController();
    const arrival = nextHang();
    const pending = rejection(fetch(`${base}/hang`, { signal: controller.signal }));
    const { closed } = await arrival;
    controller.abort();
    const e = await pending;
    expect(e).toBeInstanceOf(DOMException);
    expect((e as DOMException).name).toBe('AbortError');
    await closed;
  });

  it('an already aborted signal rejects without calling the core', async () => {
    const calls: string[] = [];
    setTransport({ invoke: async (name) => void calls.push(name), listen: () => () => {} });
    const e = await rejection(fetch(`${base}/echo`, { signal: AbortSignal.abort() }));
    expect((e as DOMException).name).toBe('AbortError');
    expect(calls).toEqual([]);
  });

  it('a total time-out rejects with the core’s text', async () => {
    expect(await rejection(fetch(`${base}/hang`, { timeout: 50 }))).toBe('The request took too long.');
  });

  it('a refused connection rejects with a text that does not name the address', async () => {
    const closed = createServer();
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((r) => closed.close(r));
    const e = await rejection(fetch(`http://127.0.0.1:${port}/`));
    expect(e).toBe("Couldn't connect to the server.");
  });
});

describe('the wire', () => {
  function canned(answer: Partial<WireResponse>) {
    const sent: Record<string, unknown>[] = [];
    setTransport({
      invoke: async (_name, args) => {
        sent.push(args ?? {});
        return { status: 200, statusText: 'OK', url: 'http://h/', headers: [], body: '', ...answer };
      },
      listen: () => () => {},
    });
    return sent;
  }

  it('sends one numbered request with headers as pairs, the body and both time-outs', async () => {
    const sent = canned({});
    await fetch('http://h/a', { method: 'POST', body: 'hi', headers: { 'X-A': '1' }, connectTimeout: 5000, timeout: 30000 });
    await fetch(new Request('http://h/b', { method: 'POST', body: new Uint8Array([1, 2]) }));
    const [a, b] = sent;
    expect(a).toEqual({
      rid: expect.any(Number),
      method: 'POST',
      url: 'http://h/a',
      headers: [['content-type', 'text/plain;charset=UTF-8'], ['x-a', '1']],
      body: { text: 'hi' },
      connectTimeoutMs: 5000,
      timeoutMs: 30000,
    });
    expect(b).toMatchObject({ url: 'http://h/b', body: { base64: 'AQI=' } });
    expect(b?.rid).toBe((a?.rid as number) + 1);
  });

  it.each([
    { name: '101 has no body', status: 101, ok: false, body: null },
    { name: '304 has no body', status: 304, ok: false, body: null },
    { name: '205 has no body', status: 205, ok: true, body: null },
    { name: 'a status above 599 is kept', status: 600, ok: false, body: 'x' },
    { name: 'a status below 200 is kept', status: 199, ok: false, body: 'x' },
  ])('$name', async ({ status, ok, body }) => {
    canned({ status, statusText: '', body: 'eA==' });
    const res = await fetch('http://h/');
    expect([res.status, res.ok]).toEqual([status, ok]);
    expect(body === null ? res.body : await res.text()).toBe(body);
  });

  it('drops a header or reason the browser cannot hold instead of failing', async () => {
    canned({ statusText: 'bad\nreason', headers: [['x-ok', '1'], ['bad name', 'v']], body: 'eA==' });
    const res = await fetch('http://h/');
    expect([...res.headers]).toEqual([['x-ok', '1']]);
    expect(res.statusText).toBe('');
    expect(await res.text()).toBe('x');
  });
});
