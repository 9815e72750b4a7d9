// The test web proxy: the real app reaches every outside web service through it, given as
// http_proxy / https_proxy. Each request goes, by its host name, to that service's loopback stub.
//   GET http://host/...    (absolute form)  forwarded to the stub for host
//   CONNECT host:443                        answered 200, TLS ended here with a certificate for
//                                           host that the test CA signs, requests forwarded
// A host with no stub gets 502. The route table is set at run time by the tests through the
// proxy's own address (origin-form requests, which no proxied request is), each with the header
// "Authorization: Bearer TOKEN", where TOKEN is what DIR/webproxy.token holds (made afresh at
// each start, readable by this user only); without it they get 403:
//   GET /routes                  the table, {"host": "127.0.0.1:port", …}
//   PUT /routes {"host": "127.0.0.1:port" | null, …}   set or (null) remove entries
// Stubs must be on loopback, so the proxy never reaches past this machine.
// Usage: node webproxy.mjs DIR PORT    (DIR holds ca.crt and ca.key from common.sh)

import { execFileSync } from 'node:child_process';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { isIP } from 'node:net';
import { join } from 'node:path';
import tls from 'node:tls';

const [dir, portArg] = process.argv.slice(2);
if (!dir || !portArg) {
  console.error('usage: webproxy.mjs DIR PORT');
  process.exit(2);
}

/** @type {Map<string, {host: string, port: number}>} */
const routes = new Map();

// A DNS name only: it goes into a certificate request and a file name.
const HOST_NAME = /^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$/;

function loopbackOrigin(value) {
  const m = /^(127(?:\.\d{1,3}){3}|\[::1\]|localhost):(\d{1,5})$/.exec(String(value));
  if (!m) return null;
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return null;
  const host = m[1] === '[::1]' ? '::1' : m[1];
  if (host !== 'localhost' && !isIP(host)) return null;
  return { host, port };
}

// ---- the token ----

// Whoever sets a route receives a host's traffic over a certificate the system trusts, so only
// the one who started the proxy may: the file is made new, never opened as found.
const token = randomBytes(32).toString('hex');
const tokenFile = join(dir, 'webproxy.token');
rmSync(tokenFile, { force: true });
writeFileSync(tokenFile, `${token}\n`, { mode: 0o600, flag: 'wx' });
const expected = Buffer.from(`Bearer ${token}`);

function authorized(req) {
  const given = Buffer.from(req.headers.authorization ?? '');
  return given.length === expected.length && timingSafeEqual(given, expected);
}

// ---- certificates ----

// Made afresh at each start: certificates of an earlier CA in the same folder would not verify.
const certDir = join(dir, 'webproxy-certs');
rmSync(certDir, { recursive: true, force: true });
mkdirSync(certDir, { recursive: true });
const leafKeyFile = join(certDir, 'leaf.key');
// One key for every host's certificate: a key per host costs a key generation per first visit.
if (!existsSync(leafKeyFile)) {
  execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', leafKeyFile], {
    stdio: 'ignore',
  });
}
const leafKey = readFileSync(leafKeyFile);
/** @type {Map<string, tls.SecureContext>} */
const contexts = new Map();

function contextFor(host) {
  let context = contexts.get(host);
  if (context) return context;
  const crt = join(certDir, `${host}.crt`);
  if (!existsSync(crt)) {
    const csr = join(certDir, `${host}.csr`);
    const ext = join(certDir, `${host}.ext`);
    writeFileSync(ext, `subjectAltName=DNS:${host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
    execFileSync('openssl', ['req', '-new', '-key', leafKeyFile, '-subj', `/CN=${host}`, '-out', csr], { stdio: 'ignore' });
    execFileSync(
      'openssl',
      ['x509', '-req', '-in', csr, '-CA', join(dir, 'ca.crt'), '-CAkey', join(dir, 'ca.key'),
        '-set_serial', `0x${randomBytes(12).toString('hex')}`, '-days', '30', '-extfile', ext, '-out', crt],
      { stdio: 'ignore' },
    );
  }
  context = tls.createSecureContext({ key: leafKey, cert: readFileSync(crt) });
  contexts.set(host, context);
  return context;
}

// ---- forwarding ----

// Headers for one hop only, never passed on.
const HOP = new Set([
  'connection', 'keep-alive', 'proxy-connection', 'proxy-authorization', 'proxy-authenticate', 'te', 'trailer',
  'transfer-encoding', 'upgrade',
]);

function endToEnd(rawHeaders) {
  const out = [];
  for (let i = 0; i < rawHeaders.length; i += 2) {
    if (!HOP.has(rawHeaders[i].toLowerCase())) out.push(rawHeaders[i], rawHeaders[i + 1]);
  }
  return out;
}

const upstreamAgent = new http.Agent({ keepAlive: true, maxSockets: 64 });

// Only the method, host and path: query strings carry the services' keys.
function log(method, host, path, status) {
  console.log(`${method} ${host} ${path.split('?')[0]} ${status}`);
}

function refuse(res, status, text) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function forward(req, res, host, path) {
  const origin = routes.get(host);
  if (!origin) {
    log(req.method, host, path, 502);
    refuse(res, 502, `No stub is registered for ${host}.\n`);
    return;
  }
  const upstream = http.request({
    host: origin.host,
    port: origin.port,
    method: req.method,
    path,
    headers: endToEnd(req.rawHeaders),
    agent: upstreamAgent,
  });
  upstream.on('response', (answer) => {
    log(req.method, host, path, answer.statusCode);
    res.writeHead(answer.statusCode, answer.statusMessage, endToEnd(answer.rawHeaders));
    answer.pipe(res);
    answer.on('error', () => res.destroy());
  });
  upstream.on('error', () => {
    if (res.headersSent) {
      res.destroy();
    } else {
      log(req.method, host, path, 502);
      refuse(res, 502, `The stub for ${host} did not answer.\n`);
    }
  });
  // A client that goes away (a size cap, a cancel) takes the stub's request with it.
  res.on('close', () => {
    if (!res.writableFinished) upstream.destroy();
  });
  req.pipe(upstream);
}

// ---- the control endpoint ----

function control(req, res) {
  const path = req.url.split('?')[0];
  if (path !== '/routes') return refuse(res, 404, 'Not found.\n');
  if (!authorized(req)) return refuse(res, 403, 'The routes take the token in webproxy.token.\n');
  if (req.method === 'GET') {
    const body = JSON.stringify(Object.fromEntries([...routes].map(([h, o]) => [h, `${o.host}:${o.port}`])));
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(body);
  }
  if (req.method !== 'PUT') return refuse(res, 405, 'GET or PUT.\n');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let given;
    try {
      given = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return refuse(res, 400, 'The body must be a JSON object.\n');
    }
    if (!given || typeof given !== 'object' || Array.isArray(given)) {
      return refuse(res, 400, 'The body must be a JSON object.\n');
    }
    const changes = [];
    for (const [name, value] of Object.entries(given)) {
      const host = name.toLowerCase();
      if (!HOST_NAME.test(host) || isIP(host)) return refuse(res, 400, `Not a host name: ${name}\n`);
      const origin = value === null ? null : loopbackOrigin(value);
      if (value !== null && !origin) return refuse(res, 400, `Not a loopback host:port: ${value}\n`);
      changes.push([host, origin]);
    }
    for (const [host, origin] of changes) {
      if (origin) routes.set(host, origin);
      else routes.delete(host);
    }
    res.writeHead(204);
    res.end();
  });
}

// ---- the servers ----

// Requests that arrive through a tunnel; each socket knows the host its CONNECT named.
const tunnelled = http.createServer((req, res) => forward(req, res, req.socket.tunnelHost, req.url));

const proxy = http.createServer((req, res) => {
  if (req.url.startsWith('/')) return control(req, res);
  let url;
  try {
    url = new URL(req.url);
  } catch {
    return refuse(res, 400, 'Bad request target.\n');
  }
  if (url.protocol !== 'http:') return refuse(res, 400, 'Only http:// goes in plain; https:// goes through CONNECT.\n');
  forward(req, res, url.hostname.toLowerCase(), url.pathname + url.search);
});

proxy.on('connect', (req, socket, head) => {
  socket.on('error', () => {});
  const host = /^([^:[\]]+):\d+$/.exec(req.url)?.[1]?.toLowerCase() ?? '';
  if (!routes.has(host) || !HOST_NAME.test(host)) {
    log('CONNECT', host || req.url, '', 502);
    socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  let context;
  try {
    context = contextFor(host);
  } catch {
    log('CONNECT', host, '', 500);
    socket.end('HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  log('CONNECT', host, '', 200);
  socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
  if (head.length) socket.unshift(head);
  const secure = new tls.TLSSocket(socket, { isServer: true, secureContext: context, ALPNProtocols: ['http/1.1'] });
  secure.tunnelHost = host;
  secure.on('error', () => secure.destroy());
  tunnelled.emit('connection', secure);
});

for (const server of [proxy, tunnelled]) {
  // Streams of many megabytes and stubs that stall on purpose: the clients set the limits.
  server.requestTimeout = 0;
  server.keepAliveTimeout = 30_000;
  server.on('clientError', (_e, socket) => socket.destroy());
}

proxy.listen(Number(portArg), '127.0.0.1', () => console.log(`web proxy on 127.0.0.1:${proxy.address().port}`));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
