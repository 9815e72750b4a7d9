import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { INSECURE_REDIRECT_TEXT, NOT_PUBLIC_TEXT, fetch } from './http';
import { type Hop, type NodeTransport, isPublicAddress, nodeTransport, redirectHop } from './node';
import { setTransport } from './transport';

describe('isPublicAddress', () => {
  it.each([
    // IPv4
    ['127.0.0.1', false],
    ['127.255.255.254', false],
    ['10.1.2.3', false],
    ['172.16.0.1', false],
    ['172.31.255.255', false],
    ['192.168.1.1', false],
    ['169.254.169.254', false], // cloud metadata
    ['100.64.0.1', false],
    ['100.127.255.255', false],
    ['0.0.0.0', false],
    ['0.1.2.3', false],
    ['224.0.0.1', false],
    ['239.255.255.250', false],
    ['255.255.255.255', false],
    ['240.0.0.1', false],
    ['192.0.0.8', false],
    ['192.0.2.1', false],
    ['198.51.100.7', false],
    ['203.0.113.9', false],
    ['198.18.0.1', false],
    ['198.19.255.255', false],
    ['8.8.8.8', true],
    ['1.1.1.1', true],
    ['172.15.255.255', true],
    ['172.32.0.1', true],
    ['100.63.255.255', true],
    ['100.128.0.1', true],
    ['169.255.0.1', true],
    ['192.169.0.1', true],
    ['198.20.0.1', true],
    // IPv6
    ['::1', false],
    ['[::1]', false],
    ['::', false],
    ['fc00::1', false],
    ['fd12:3456::1', false],
    ['fe80::1', false],
    ['fe80::1%eth0', false],
    ['ff02::1', false],
    ['2001:db8::1', false],
    ['2001:db8:ffff::1', false],
    ['2001:10::1', false], // ORCHID
    ['::8.8.8.8', false], // the retired IPv4-compatible form
    ['2606:4700::1111', true],
    ['2001:4860:4860::8888', true],
    ['2001:db9::1', true],
    // IPv6 carrying IPv4: judged as that IPv4 address
    ['::ffff:127.0.0.1', false],
    ['::ffff:7f00:1', false],
    ['[::ffff:10.0.0.1]', false],
    ['::ffff:8.8.8.8', true],
    ['64:ff9b::a00:1', false], // NAT64 of 10.0.0.1
    ['64:ff9b::808:808', true],
    ['2002:c0a8:101::1', false], // 6to4 of 192.168.1.1
    ['2002:808:808::1', true],
    ['2001:0:4136:e378:8000:63bf:80ff:fffe', false], // Teredo, client 127.0.0.1 inverted
    ['2001:0:4136:e378:8000:63bf:f7f7:f7f7', true], // Teredo, client 8.8.8.8 inverted
    // not an address
    ['localhost', false],
    ['', false],
    ['127.1', false],
  ])('%s: %s', (address, expected) => {
    expect(isPublicAddress(address)).toBe(expected);
  });
});

describe('redirect steps', () => {
  const from = (url: string): Hop => ({ url: new URL(url), method: 'GET', headers: [], body: null });
  const step = (url: string, location: string) => {
    try {
      return redirectHop(from(url), 302, location).url.href;
    } catch (e) {
      return (e as Error).message;
    }
  };

  it.each([
    { from: 'https://a.example/x', to: 'http://a.example/y', outcome: INSECURE_REDIRECT_TEXT },
    { from: 'https://a.example/x', to: '//b.example/y', outcome: 'https://b.example/y' },
    { from: 'http://a.example/x', to: 'https://a.example/y', outcome: 'https://a.example/y' },
    { from: 'http://a.example/d/x', to: '../y?q', outcome: 'http://a.example/y?q' },
    { from: 'http://a.example/x', to: 'ftp://a.example/y', outcome: 'Only web addresses (http or https) can be fetched.' },
    { from: 'http://a.example/x', to: 'http://[::1', outcome: "The web address isn't valid." },
  ])('$from to $to: $outcome', ({ from, to, outcome }) => {
    expect(step(from, to)).toBe(outcome);
  });
});

// Two loopback servers: `allowed`, which a test's allowance names, and `target`, which nothing
// names. `target` listens on every address, IPv4 and IPv6, and counts the connections it gets.
let allowed: Server;
let target: Server;
let allowedPort: number;
let targetPort: number;
let targetConnections = 0;
let allowedRequests = 0;

beforeAll(async () => {
  target = createServer((_req, res) => res.end('target'));
  target.on('connection', () => targetConnections++);
  await new Promise<void>((r) => target.listen(0, '::', r));
  targetPort = (target.address() as AddressInfo).port;
  allowed = createServer((req, res) => {
    allowedRequests++;
    if (req.url === '/to-target') res.writeHead(302, { location: `http://127.0.0.1:${targetPort}/` }).end();
    else res.end('allowed');
  });
  await new Promise<void>((r) => allowed.listen(0, '127.0.0.1', r));
  allowedPort = (allowed.address() as AddressInfo).port;
});

afterAll(async () => {
  for (const s of [allowed, target]) {
    s.closeAllConnections();
    await new Promise((r) => s.close(r));
  }
});

let dir: string;
let node: NodeTransport;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'vistrel-public-'));
  node = nodeTransport({ configDir: dir, reachable: [`127.0.0.1:${allowedPort}`] });
  setTransport(node);
  targetConnections = 0;
  allowedRequests = 0;
});

afterEach(() => {
  node.close();
  setTransport(null);
  rmSync(dir, { recursive: true, force: true });
});

const outcome = (p: Promise<Response>) => p.then((r) => r.text(), (e: unknown) => e);

describe('public-only requests', () => {
  // `local`: the spelling reaches the target without publicOnly, so refusing it is no accident.
  it.each([
    { host: '127.0.0.1', local: true },
    { host: 'localhost', local: true },
    { host: '[::1]', local: true },
    { host: '[::ffff:127.0.0.1]', local: true },
    { host: '0.0.0.0', local: true },
    { host: '2130706433', local: true }, // 127.0.0.1 as one number
    { host: '10.0.0.1', local: false },
    { host: '169.254.169.254', local: false },
    { host: '100.64.0.1', local: false },
  ])('refuse $host before connecting', async ({ host, local }) => {
    const url = `http://${host}:${targetPort}/`;
    expect(await outcome(fetch(url, { publicOnly: true }))).toBe(NOT_PUBLIC_TEXT);
    expect(targetConnections).toBe(0);
    if (local) {
      expect(await outcome(fetch(url))).toBe('target');
      expect(targetConnections).toBe(1);
    }
  });

  it('the allowance lets exactly its own server through', async () => {
    expect(await outcome(fetch(`http://127.0.0.1:${allowedPort}/`, { publicOnly: true }))).toBe('allowed');
    // A name is judged by the addresses it resolves to: localhost's 127.0.0.1 is allowed there.
    expect(await outcome(fetch(`http://localhost:${allowedPort}/`, { publicOnly: true }))).toBe('allowed');
    expect(await outcome(fetch(`http://127.0.0.1:${targetPort}/`, { publicOnly: true }))).toBe(NOT_PUBLIC_TEXT);
    expect(targetConnections).toBe(0);
  });

  it('judge every redirect hop: an allowed server cannot send the request on to another', async () => {
    expect(await outcome(fetch(`http://127.0.0.1:${allowedPort}/to-target`, { publicOnly: true }))).toBe(NOT_PUBLIC_TEXT);
    expect([allowedRequests, targetConnections]).toEqual([1, 0]);
    // Without publicOnly the same hop is followed.
    expect(await outcome(fetch(`http://127.0.0.1:${allowedPort}/to-target`))).toBe('target');
  });
});
