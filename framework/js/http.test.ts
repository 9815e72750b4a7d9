import { type IncomingHttpHeaders, type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { brotliCompressSync, createGzip, deflateRawSync, deflateSync, gzipSync } from 'node:zlib';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { version } from '../../package.json';
import { STALLED_TEXT, TOO_LARGE_TEXT, TOO_LONG_TEXT, type WireResponse, fetch } from './http';
import { type NodeTransport, nodeTransport } from './node';
import { setTransport } from './transport';

// A loopback peer: each path shows one behaviour of a real server.
let server: Server;
let base: string;
type Hang = { closed: Promise<unknown> };
let onHang: (h: Hang) => void = () => {};

// Resolves when /hang is reached; `closed` settles when that request's connection goes.
const nextHang = () => new Promise<Hang>((r) => (onHang = r));

const PLAIN = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(40));
// Applies `codings` in their order, as a server lists them.
function encode(body: Buffer, codings: string): Buffer {
  const by: Record<string, (b: Buffer) => Buffer> = {
    gzip: gzipSync,
    deflate: deflateSync,
    'raw-deflate': deflateRawSync,
    br: brotliCompressSync,
    identity: (b) => b,
  };
  return codings.split(',').reduce((b, c) => by[c.trim()]?.(b) ?? b, body);
}
function* zeros() {
  const mb = Buffer.alloc(1 << 20);
  for (;;) yield mb;
}
// Settles when the last /bomb answer's connection goes.
let bombClosed: Promise<unknown> = Promise.resolve();

// A second origin that records the headers it was sent.
let other: Server;
let otherBase: string;
let otherSaw: { method?: string; headers: IncomingHttpHeaders }[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url ?? '/', base);
      const step = /^\/go\/(\d+)$/.exec(url.pathname);
      if (step) {
        res.writeHead(Number(step[1]), { location: url.searchParams.get('to') ?? '/echo' }).end();
        return;
      }
      const chain = /^\/chain\/(\d+)$/.exec(url.pathname);
      if (chain) {
        const left = Number(chain[1]);
        if (left === 0) res.end('end');
        else res.writeHead(302, { location: `/chain/${left - 1}` }).end();
        return;
      }
      if (url.pathname === '/coded') {
        const codings = url.searchParams.get('c') ?? '';
        const header = codings.replace('raw-deflate', 'deflate');
        res.writeHead(200, { 'content-encoding': header }).end(req.method === 'HEAD' ? undefined : encode(PLAIN, codings));
        return;
      }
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
        case '/corrupt':
          // A gzip header, then bytes that are no deflate block.
          res.writeHead(200, { 'content-encoding': 'gzip' }).end(Buffer.concat([gzipSync(PLAIN).subarray(0, 10), Buffer.alloc(20, 0xff)]));
          break;
        case '/bomb':
          // Zeros without end, gzipped: a few kilobytes on the wire for every megabyte decoded.
          res.writeHead(200, { 'content-encoding': 'gzip' });
          bombClosed = new Promise((r) => res.on('close', r));
          Readable.from(zeros()).pipe(createGzip()).pipe(res);
          break;
        case '/trickle':
          // A byte every 40 ms, then the end.
          res.writeHead(200);
          void (async () => {
            for (let i = 0; i < 8 && !res.destroyed; i++) {
              res.write('.');
              await new Promise((r) => setTimeout(r, 40));
            }
            res.end();
          })();
          break;
        case '/half':
          res.writeHead(200).write('{"a":');
          break;
      }
    });
    // Never answers; tells the test when the request came and when its connection went.
    if (req.url === '/hang') onHang({ closed: new Promise((r) => res.on('close', r)) });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  other = createServer((req, res) => {
    otherSaw.push({ method: req.method, headers: req.headers });
    req.resume().on('end', () => res.end(req.method));
  });
  await new Promise<void>((r) => other.listen(0, '127.0.0.1', r));
  otherBase = `http://127.0.0.1:${(other.address() as AddressInfo).port}`;
});

afterAll(async () => {
  for (const s of [server, other]) {
    s.closeAllConnections();
    await new Promise((r) => s.close(r));
  }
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

describe('redirects', () => {
  it.each([
    { method: 'POST', status: 301, sent: 'GET', body: '' },
    { method: 'POST', status: 302, sent: 'GET', body: '' },
    { method: 'POST', status: 303, sent: 'GET', body: '' },
    { method: 'PUT', status: 303, sent: 'GET', body: '' },
    { method: 'PUT', status: 302, sent: 'PUT', body: 'b' },
    { method: 'POST', status: 307, sent: 'POST', body: 'b' },
    { method: 'PATCH', status: 308, sent: 'PATCH', body: 'b' },
  ])('$method through $status arrives as $sent', async ({ method, status, sent, body }) => {
    const res = await fetch(`${base}/go/${status}`, { method, body: 'b', headers: { 'content-type': 'text/x-b' } });
    const seen = await res.json();
    expect([seen.method, seen.body]).toEqual([sent, body]);
    // A body's type goes with the body.
    expect(seen.headers['content-type']).toBe(body ? 'text/x-b' : undefined);
  });

  it('a HEAD stays a HEAD through a 303', async () => {
    otherSaw = [];
    await fetch(`${base}/go/303?to=${encodeURIComponent(`${otherBase}/h`)}`, { method: 'HEAD' });
    expect(otherSaw.map((r) => r.method)).toEqual(['HEAD']);
  });

  const secrets = {
    'x-api-key': 'k1',
    'X-Goog-Api-Key': 'k2',
    Authorization: 'Bearer t',
    Cookie: 'c=1',
    Accept: 'application/json',
    'Accept-Language': 'en',
    'User-Agent': 'probe/1',
  };

  it('keep every header on the same origin', async () => {
    const seen = await (await fetch(`${base}/go/302`, { headers: secrets })).json();
    expect(seen.headers).toMatchObject({ 'x-api-key': 'k1', 'x-goog-api-key': 'k2', authorization: 'Bearer t', cookie: 'c=1' });
  });

  it('keep only Accept, Accept-Language, Content-Type and User-Agent on another origin', async () => {
    otherSaw = [];
    const to = encodeURIComponent(`${otherBase}/in`);
    const res = await fetch(`${base}/go/307?to=${to}`, {
      method: 'POST',
      body: '{}',
      headers: { ...secrets, 'Content-Type': 'application/json' },
    });
    expect([res.url, await res.text()]).toEqual([`${otherBase}/in`, 'POST']);
    const seen = otherSaw[0]?.headers;
    for (const gone of ['x-api-key', 'x-goog-api-key', 'authorization', 'cookie']) expect(seen).not.toHaveProperty(gone);
    expect(seen).toMatchObject({
      accept: 'application/json',
      'accept-language': 'en',
      'content-type': 'application/json',
      'user-agent': 'probe/1',
    });
  });

  it.each([
    { hops: 20, outcome: 'end' },
    { hops: 21, outcome: 'Too many redirects.' },
  ])('$hops in a row: $outcome', async ({ hops, outcome }) => {
    expect(await fetch(`${base}/chain/${hops}`).then((r) => r.text(), (e: unknown) => e)).toBe(outcome);
  });

  it('a 3xx without a Location is the answer', async () => {
    const res = await fetch(`${base}/go/302?to=`);
    expect([res.status, res.redirected]).toEqual([302, false]);
  });
});

describe('bodies', () => {
  it('send the core’s Accept, User-Agent and Accept-Encoding unless the caller set them', async () => {
    const plain = (await (await fetch(`${base}/echo`)).json()).headers;
    expect(plain).toMatchObject({ accept: '*/*', 'user-agent': `VISTREL/${version}`, 'accept-encoding': 'gzip, deflate, br' });
    const own = (await (await fetch(`${base}/echo`, { headers: { 'Accept-Encoding': 'identity' } })).json()).headers;
    expect(own['accept-encoding']).toBe('identity');
  });

  it.each(['gzip', 'deflate', 'raw-deflate', 'br', 'gzip, br', 'identity'])('decode %s', async (codings) => {
    // raw-deflate is sent as "deflate" without its zlib header, as some servers do.
    const res = await fetch(`${base}/coded?c=${encodeURIComponent(codings)}`);
    expect(Buffer.from(await res.arrayBuffer()).equals(PLAIN)).toBe(true);
  });

  it('a HEAD of a coded answer has an empty body', async () => {
    const res = await fetch(`${base}/coded?c=gzip`, { method: 'HEAD' });
    expect(await res.text()).toBe('');
  });

  it.each([
    { name: 'a corrupt gzip body', path: '/corrupt' },
    { name: 'a coding the core does not know', path: '/coded?c=compress' },
  ])('$name cannot be read', async ({ path }) => {
    expect(await rejection(fetch(`${base}${path}`))).toBe("The server's answer couldn't be read.");
  });

  it.each([
    { name: 'at the cap', maxBytes: 256, outcome: 256 },
    { name: 'one past the cap', maxBytes: 255, outcome: TOO_LARGE_TEXT },
    { name: 'no cap (0)', maxBytes: 0, outcome: 256 },
  ])('a body $name', async ({ maxBytes, outcome }) => {
    const p = fetch(`${base}/bytes`, { method: 'PUT', body: new Uint8Array(256), maxBytes });
    expect(await p.then(async (r) => (await r.arrayBuffer()).byteLength, (e: unknown) => e)).toBe(outcome);
  });

  it('a truncated body is cut at the cap and answered, an endless gzip bomb too', async () => {
    const body = Uint8Array.from({ length: 256 }, (_, i) => i);
    const res = await fetch(`${base}/bytes`, { method: 'PUT', body: body.slice(), maxBytes: 100, truncate: true });
    expect(res.status).toBe(200);
    expect(new Uint8Array(await res.arrayBuffer())).toEqual(body.slice(0, 100));
    const bomb = await fetch(`${base}/bomb`, { maxBytes: 1 << 20, truncate: true });
    expect((await bomb.arrayBuffer()).byteLength).toBe(1 << 20);
    await bombClosed;
  });

  it('the cap counts decoded bytes: an endless gzip bomb ends at it and its connection is closed', async () => {
    expect(await rejection(fetch(`${base}/bomb`, { maxBytes: 4 << 20 }))).toBe(TOO_LARGE_TEXT);
    await bombClosed;
  });

  it('a compressed body under the cap on the wire but over it decoded is refused', async () => {
    expect(await rejection(fetch(`${base}/coded?c=gzip`, { maxBytes: PLAIN.length - 1 }))).toBe(TOO_LARGE_TEXT);
  });
});

describe('stalls', () => {
  // Shortened for the test; the core waits STALL_SECONDS.
  beforeEach(() => {
    node.close();
    node = nodeTransport({ configDir: dir, stallMs: 150 });
    setTransport(node);
  });

  it.each([
    { name: 'no answer at all', path: '/hang' },
    { name: 'half an answer, then nothing', path: '/half' },
  ])('$name ends as stalled, whatever the caller’s own limit', async ({ path }) => {
    expect(await rejection(fetch(`${base}${path}`, { timeout: 20_000 }))).toBe(STALLED_TEXT);
  });

  it('a slow answer whose bytes keep coming is not a stall', async () => {
    expect(await (await fetch(`${base}/trickle`)).text()).toBe('........');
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

  it('the connect time-out ends once connected: a server slow to answer runs into the total one', async () => {
    expect(await rejection(fetch(`${base}/hang`, { connectTimeout: 30, timeout: 300 }))).toBe(TOO_LONG_TEXT);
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
