// A Transport for Vitest that stands in for the core: SQL on better-sqlite3, HTTP on
// node:http, the keyring on a Map. Tests only; app code never imports this file.
//
// Arguments and results pass through JSON, as on the web view's wire, so a value the real
// wire would mangle is mangled here too.

import { createHash } from 'node:crypto';
import { type LookupAddress, lookup as dnsLookup } from 'node:dns';
import { mkdirSync } from 'node:fs';
import { type IncomingMessage, request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { type LookupFunction, isIP, isIPv4, isIPv6 } from 'node:net';
import { join } from 'node:path';
import { Transform, type TransformCallback, Writable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import {
  createBrotliDecompress,
  createGunzip,
  createInflate,
  createInflateRaw,
  constants as zlibConstants,
} from 'node:zlib';
import BetterSqlite from 'better-sqlite3';
import { version } from '../../package.json';
import {
  CANCELLED_TEXT,
  INSECURE_REDIRECT_TEXT,
  NOT_PUBLIC_TEXT,
  SLOW_CONNECT_TEXT,
  STALLED_TEXT,
  STALL_SECONDS,
  TOO_LARGE_TEXT,
  TOO_LONG_TEXT,
  type RequestBody,
  type WireRequest,
  type WireResponse,
} from './http';
import { type Transport, unknownCommand } from './transport';
import { UPDATER_EVENTS } from './updater';

export interface NodeTransportOptions {
  // Stands in for the application's config folder: "sqlite:NAME" opens NAME here.
  configDir: string;
  secrets?: Map<string, string>;
  // Test code's allowance: the "host:port" servers (loopback stubs, fixture sites) that
  // public-only requests may still reach. Nothing else non-public is ever reached by them.
  reachable?: readonly string[];
  // Milliseconds without a byte before a request ends as stalled; tests shorten it.
  stallMs?: number;
  // Test stand-ins for core commands this transport does not run itself, by name: each answers
  // the command's result or throws its error text.
  commands?: Readonly<Record<string, (args: Record<string, unknown>) => unknown>>;
  // The updater bridge's stand-in; tests change it through the transport's `updater`.
  updater?: Partial<Omit<UpdaterFake, 'pending'>>;
  // What "plugin:app|machine_key" answers: this computer's key. By default one derived from
  // configDir, so each test profile is a computer of its own.
  machineKey?: string;
}

// What the updater bridge answers here. The pending update is kept as the core keeps it.
interface UpdaterFake {
  configured: boolean;
  // The next checks' answer: an update, none, or the failure text.
  check: { version: string; notes: string } | null | { error: string };
  // What an install streams: the announced length (0: none) and the chunks' lengths; `error`
  // fails it after the chunks, leaving the pending update.
  install: { contentLength: number; chunks: number[]; error?: string };
  // Set by a check that found one; null after one that found none.
  readonly pending: { version: string; notes: string } | null;
  // Installs that finished, and restarts asked for.
  installs: number;
  restarts: number;
}

const NO_PENDING_TEXT = 'No update to install. Check for updates first.';
const NOT_CONFIGURED_TEXT = "Updates aren't set up in this build.";
// The core keeps framed documents up to this size (UTF-8 bytes).
const FRAME_DOCUMENT_BYTES = 8 * 1024 * 1024;
const FRAME_TOO_LARGE_TEXT = 'The document is too large to show in a frame (the most is 8 MiB).';

interface DesktopRecord {
  // Every notification posted, in order.
  notifications: { title: string; body?: string }[];
  // The dock icon's count; 0 when hidden.
  badge: number;
}

export interface NodeTransport extends Transport {
  // The updater bridge's stand-in: set what checks and installs answer.
  readonly updater: UpdaterFake;
  // What the notification bridge was asked to show.
  readonly desktop: DesktopRecord;
  // Fires an event at this transport's listeners, as the core would.
  emit(event: string, payload?: unknown): void;
  // Closes every database and cancels every request still running.
  close(): void;
}

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

function invalid(command: string, key: string, reason: string): string {
  return `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
}

// How the core names the JSON type it was given instead.
function found(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'a list';
  if (typeof v === 'number') return !Number.isInteger(v) ? 'a fractional number' : v < 0 ? 'a negative number' : 'a number';
  return { boolean: 'a boolean', string: 'text', object: 'an object' }[typeof v as string] ?? 'an unreadable value';
}

function text(command: string, args: Args, key: string): string {
  const v = args[key];
  if (typeof v === 'string') return v;
  throw invalid(command, key, v === undefined ? `missing required key \`${key}\`` : `expected text, found ${found(v)}`);
}

const jsonCopy = <T>(v: T): T => (v === undefined ? (null as T) : JSON.parse(JSON.stringify(v)));

function isByteArray(v: unknown[]): v is number[] {
  return v.every((b) => Number.isInteger(b) && (b as number) >= 0 && (b as number) <= 255);
}

// The core binds a whole JSON number as INTEGER; better-sqlite3 would bind it as REAL.
function bindValue(v: unknown, label: string): unknown {
  if (v === null || typeof v === 'string') return v;
  if (typeof v === 'boolean') return v ? 1n : 0n;
  if (typeof v === 'number') return Number.isInteger(v) && Math.abs(v) < 2 ** 63 ? BigInt(v) : v;
  if (Array.isArray(v)) {
    if (!isByteArray(v)) throw `The value for ${label} is an array that isn't all bytes (0 to 255).`;
    return Buffer.from(v);
  }
  throw `The value for ${label} must be null, a boolean, a number, a string or an array of bytes.`;
}

// SQLite numbers $N by first appearance, so binding by position would swap values in
// "SELECT $2, $1". Bind every $N by its name instead (?N, :N and @N alike). A bare "?",
// which the core binds by its place, is refused here: write $N.
function bindings(values: unknown[]): Record<string, unknown> {
  return Object.fromEntries(values.map((v, i) => [i + 1, bindValue(v, `$${i + 1}`)]));
}

// Offsets just past each ";" that ends a statement, skipping quotes and comments, then the end.
function statementEnds(sql: string): number[] {
  const ends: number[] = [];
  const closers: Record<string, string> = { "'": "'", '"': '"', '`': '`', '[': ']' };
  for (let i = 0; i < sql.length; i++) {
    const ch = sql[i] ?? '';
    const closer = closers[ch];
    let skipTo = i; // the last character of a quote or comment
    if (closer) skipTo = sql.indexOf(closer, i + 1);
    else if (sql.startsWith('--', i)) skipTo = sql.indexOf('\n', i);
    else if (sql.startsWith('/*', i)) skipTo = sql.indexOf('*/', i + 2) + 1;
    else if (ch === ';') ends.push(i + 1);
    if (skipTo < i) break; // unclosed: the rest is one piece, and SQLite reports it
    i = skipTo;
  }
  ends.push(sql.length);
  return ends;
}

// As in the core, each connection keeps the statements of its one-statement texts by their
// text, the least recently used dropped past the bound: preparing a wide SELECT again on every
// call cost more than running it.
const KEPT_STATEMENTS = 64;
const keptStatements = new WeakMap<BetterSqlite.Database, Map<string, BetterSqlite.Statement>>();

// Runs `sql` one statement at a time, as the core does, so later statements see earlier ones.
// A piece that fails to prepare grows to the next ";": a trigger body holds ";" of its own.
// A text that is one statement keeps it once it has run without failing.
// A call that fails inside its own BEGIN … COMMIT would leave the connection in the transaction,
// and every later call would join it; the core rolls it back the same way.
function rollingBack(c: BetterSqlite.Database, run: () => void): void {
  try {
    run();
  } catch (e) {
    if (c.inTransaction) c.exec('ROLLBACK');
    throw e;
  }
}

function eachStatement(c: BetterSqlite.Database, sql: string, each: (s: BetterSqlite.Statement) => void): void {
  let kept = keptStatements.get(c);
  if (!kept) keptStatements.set(c, (kept = new Map()));
  const hit = kept.get(sql);
  if (hit) {
    kept.delete(sql); // a Map iterates in insertion order: now the most recently used
    kept.set(sql, hit);
    each(hit);
    return;
  }
  const ran: BetterSqlite.Statement[] = [];
  let start = 0;
  let firstError: unknown;
  for (const end of statementEnds(sql)) {
    let stmt: BetterSqlite.Statement;
    try {
      stmt = c.prepare(sql.slice(start, end));
    } catch (e) {
      if (e instanceof RangeError && /contains no statements/.test(e.message)) {
        start = end; // only blanks or comments
        continue;
      }
      firstError ??= e;
      continue;
    }
    start = end;
    firstError = undefined;
    each(stmt);
    ran.push(stmt);
  }
  if (firstError !== undefined) throw firstError;
  if (ran.length === 1) {
    kept.set(sql, ran[0] as BetterSqlite.Statement);
    if (kept.size > KEPT_STATEMENTS) kept.delete(kept.keys().next().value as string);
  }
}

function missingValue(e: unknown): never {
  const n = e instanceof RangeError ? /^Missing named parameter "(\d+)"/.exec(e.message)?.[1] : undefined;
  throw n ? `The query parameter $${n} has no value.` : e;
}

function rowOut(row: Record<string, unknown>): Record<string, unknown> {
  for (const [k, v] of Object.entries(row)) {
    if (Buffer.isBuffer(v)) row[k] = Array.from(v);
  }
  return row;
}

function sqlText(args: Args, key: string): string {
  const v = args[key];
  if (v === undefined || v === null) throw `The argument ${key} is missing.`;
  if (typeof v !== 'string') throw `The argument ${key} must be a string.`;
  return v;
}

const BATCH_TRANSACTION_TEXT =
  'A batch runs as one transaction, so its statements must not use BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE.';
// A statement's first word, past blanks and comments: in SQLite's grammar these words begin
// exactly the statements that control a transaction or savepoint.
const FIRST_WORD = /^(?:\s|--[^\n]*|\/\*[\s\S]*?(?:\*\/|$))*([a-z]+)/i;
const CONTROLS_TRANSACTION = new Set(['BEGIN', 'COMMIT', 'END', 'ROLLBACK', 'SAVEPOINT', 'RELEASE']);

function controlsTransaction(stmt: BetterSqlite.Statement): boolean {
  return CONTROLS_TRANSACTION.has(FIRST_WORD.exec(stmt.source)?.[1]?.toUpperCase() ?? '');
}

const notOpen = (db: string) => `The database ${db} isn't open.`;

// The core's own credentials: as in the core, secret_get answers a saved one with this mask (a
// saved empty one with ""), so the page never holds their values.
const CORE_SECRETS = new Set(['smtp_password', 'imap_password', 'sftp_password', 'uspto_api_key']);
const SECRET_MASK = '\u2022'.repeat(8);

function badDbName(name: string): boolean {
  return name === '' || name.includes('/') || name.includes('\\') || name.includes('..');
}

// ---- Web requests ----
//
// On node:http rather than Node's fetch, so that the transport sees the address it connects
// to, follows redirects itself and counts the body as it decodes it, as the core does.

const MAX_REDIRECTS = 20;
const ONLY_WEB_TEXT = 'Only web addresses (http or https) can be fetched.';
const BAD_ADDRESS_TEXT = "The web address isn't valid.";
const NO_HOST_TEXT = "Couldn't find the server.";
const REFUSED_TEXT = "Couldn't connect to the server.";
const FAILED_TEXT = 'The request failed.';
const UNREADABLE_TEXT = "The server's answer couldn't be read.";
const TOO_MANY_REDIRECTS_TEXT = 'Too many redirects.';

// A failure whose message is already the text the user sees.
class Refusal extends Error {}

type Range = { bytes: number[]; bits: number };

function ipv4Bytes(a: string): number[] | null {
  return isIPv4(a) ? a.split('.').map(Number) : null;
}

// Sixteen bytes; only called on text isIPv6 accepted.
function ipv6Bytes(a: string): number[] {
  let s = a;
  let tail: number[] = [];
  const dotted = /(\d+\.\d+\.\d+\.\d+)$/.exec(s);
  if (dotted?.[1]) {
    tail = ipv4Bytes(dotted[1]) ?? [];
    s = s.slice(0, -dotted[1].length) + '0:0';
  }
  const [head = '', rest] = s.split('::');
  const groups = (part: string) => (part === '' ? [] : part.split(':').map((g) => parseInt(g, 16)));
  const front = groups(head);
  const back = rest === undefined ? [] : groups(rest);
  const all = [...front, ...Array<number>(8 - front.length - back.length).fill(0), ...back];
  const bytes = all.flatMap((g) => [g >> 8, g & 0xff]);
  if (tail.length) bytes.splice(12, 4, ...tail);
  return bytes;
}

function range(text: string): Range {
  const [address = '', bits] = text.split('/');
  return { bytes: ipv4Bytes(address) ?? ipv6Bytes(address), bits: Number(bits) };
}

function inRange(bytes: number[], r: Range): boolean {
  for (let bit = 0; bit < r.bits; bit += 8) {
    const mask = (0xff << (8 - Math.min(8, r.bits - bit))) & 0xff;
    if (((bytes[bit / 8] ?? 0) & mask) !== ((r.bytes[bit / 8] ?? 0) & mask)) return false;
  }
  return true;
}

// Addresses not on the public internet: IANA's special-purpose ranges that aren't globally reachable.
const NOT_PUBLIC_V4 = [
  '0.0.0.0/8', // "this network", the unspecified address
  '10.0.0.0/8',
  '100.64.0.0/10', // shared by carrier-grade NAT
  '127.0.0.0/8',
  '169.254.0.0/16',
  '172.16.0.0/12',
  '192.0.0.0/24', // protocol assignments
  '192.0.2.0/24', // documentation
  '192.88.99.0/24', // the retired 6to4 relays
  '192.168.0.0/16',
  '198.18.0.0/15', // benchmarking
  '198.51.100.0/24', // documentation
  '203.0.113.0/24', // documentation
  '224.0.0.0/4', // multicast
  '240.0.0.0/4', // reserved, with the broadcast address
].map(range);

// IPv6 reaches the internet only from global unicast, 2000::/3: outside it are the unspecified
// and loopback addresses, unique local, link-local, multicast and reserved space.
const GLOBAL_V6 = range('2000::/3');
const NOT_PUBLIC_V6 = [
  '2001:2::/48', // benchmarking
  '2001:10::/28', // ORCHID
  '2001:db8::/32', // documentation
  '3fff::/20', // documentation
].map(range);

// IPv6 forms that carry an IPv4 address, judged by that address: where it starts, and whether
// it is sent inverted.
const CARRIES_V4: [Range, number, boolean][] = [
  [range('::ffff:0:0/96'), 12, false], // mapped
  [range('64:ff9b::/96'), 12, false], // NAT64
  [range('2002::/16'), 2, false], // 6to4
  [range('2001::/32'), 12, true], // Teredo, whose client address is inverted
];

// Whether `address` (an IP literal, IPv6 with or without brackets) is on the public internet.
// Anything that isn't an address is not.
export function isPublicAddress(address: string): boolean {
  const text = address.replace(/^\[(.*)\]$/, '$1').replace(/%.*$/, '');
  const v4 = ipv4Bytes(text);
  if (v4) return !NOT_PUBLIC_V4.some((r) => inRange(v4, r));
  if (!isIPv6(text)) return false;
  const v6 = ipv6Bytes(text);
  for (const [r, at, inverted] of CARRIES_V4) {
    if (inRange(v6, r)) return isPublicAddress(v6.slice(at, at + 4).map((b) => (inverted ? b ^ 0xff : b)).join('.'));
  }
  return inRange(v6, GLOBAL_V6) && !NOT_PUBLIC_V6.some((r) => inRange(v6, r));
}

// "host:port" as a URL spells it (IPv6 in brackets, lower case), so spellings compare equal.
function endpoint(host: string, port: number): string {
  const literal = isIPv6(host) ? `[${host}]` : host;
  try {
    return `${new URL(`http://${literal}:${port}`).hostname}:${port}`;
  } catch {
    return `${literal}:${port}`;
  }
}

function parseEndpoint(entry: string): string {
  const u = new URL(`http://${entry}`);
  return `${u.hostname}:${u.port || 80}`;
}

const defaultPort = (url: URL) => Number(url.port) || (url.protocol === 'https:' ? 443 : 80);

// Resolves every address of a name and keeps those `allowed`; none left refuses the request
// before any socket is opened.
function guardedLookup(allowed: (address: string) => boolean): LookupFunction {
  return (hostname, options, callback) => {
    dnsLookup(hostname, { ...options, all: true }, (err, found) => {
      const done = callback as (e: Error | null, a?: string | LookupAddress[], f?: number) => void;
      if (err) return done(err);
      const kept = found.filter((a) => allowed(a.address));
      const first = kept[0];
      if (!first) return done(new Refusal(NOT_PUBLIC_TEXT));
      if (options.all) done(null, kept);
      else done(null, first.address, first.family);
    });
  };
}

// Decodes one content coding, choosing its decoder at the first byte: an empty body (HEAD, 204)
// has nothing to decode, and "deflate" comes with or without its zlib header.
class Decoder extends Transform {
  private inner: Transform | null = null;

  constructor(private readonly coding: string) {
    super();
  }

  private open(first: Buffer): Transform {
    // Like browsers, a body cut short keeps what it decoded.
    const flush = { finishFlush: zlibConstants.Z_SYNC_FLUSH };
    switch (this.coding) {
      case 'gzip':
      case 'x-gzip':
        return createGunzip(flush);
      case 'deflate':
        // A zlib header: compression method 8 in the low nibble, the pair a multiple of 31.
        return (first[0] ?? 0) % 16 === 8 && first.length > 1 && ((first[0] ?? 0) * 256 + (first[1] ?? 0)) % 31 === 0
          ? createInflate(flush)
          : createInflateRaw(flush);
      case 'br':
        return createBrotliDecompress({ finishFlush: zlibConstants.BROTLI_OPERATION_FLUSH });
      default:
        throw new Refusal(UNREADABLE_TEXT);
    }
  }

  override _transform(chunk: Buffer, _enc: BufferEncoding, done: TransformCallback): void {
    if (chunk.length === 0) return done();
    if (!this.inner) {
      try {
        this.inner = this.open(chunk);
      } catch (e) {
        return done(e as Error);
      }
      this.inner.on('data', (c: Buffer) => this.push(c));
      this.inner.on('error', () => this.destroy(new Refusal(UNREADABLE_TEXT)));
    }
    this.inner.write(chunk, () => done());
  }

  override _flush(done: TransformCallback): void {
    if (!this.inner) return done();
    this.inner.once('end', () => done());
    this.inner.end();
  }

  override _destroy(e: Error | null, done: (e: Error | null) => void): void {
    this.inner?.destroy();
    done(e);
  }
}

// Headers a request keeps when a redirect takes it to another origin; the rest (keys,
// cookies, authorisation) belong to the first one.
const KEPT_ACROSS_ORIGINS = new Set(['accept', 'accept-language', 'content-type', 'user-agent']);
// Headers about a request body, dropped with it.
const BODY_HEADERS = new Set(['content-type', 'content-encoding', 'content-language', 'content-location']);
// Computed for each hop from the body actually sent.
const OWN_HEADERS = new Set(['content-length', 'transfer-encoding']);
const REDIRECTS = new Set([301, 302, 303, 307, 308]);

export interface Hop {
  url: URL;
  method: string;
  headers: [string, string][];
  body: Buffer | null;
}

// The request a redirect to `location` leads to; throws the failure's text when it may not be followed.
export function redirectHop(from: Hop, status: number, location: string): Hop {
  let url: URL;
  try {
    url = new URL(location, from.url);
  } catch {
    throw new Refusal(BAD_ADDRESS_TEXT);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Refusal(ONLY_WEB_TEXT);
  if (from.url.protocol === 'https:' && url.protocol === 'http:') throw new Refusal(INSECURE_REDIRECT_TEXT);
  const toGet = (status === 303 && from.method !== 'HEAD') || ((status === 301 || status === 302) && from.method === 'POST');
  let headers = from.headers;
  if (toGet) headers = headers.filter(([name]) => !BODY_HEADERS.has(name.toLowerCase()));
  if (url.origin !== from.url.origin) headers = headers.filter(([name]) => KEPT_ACROSS_ORIGINS.has(name.toLowerCase()));
  return { url, method: toGet ? 'GET' : from.method, headers, body: toGet ? null : from.body };
}

function requestBytes(body: RequestBody): Buffer | null {
  if (body === null) return null;
  return 'text' in body ? Buffer.from(body.text) : Buffer.from(body.base64, 'base64');
}

function outgoingHeaders(hop: Hop): Record<string, string | string[]> {
  const out: Record<string, string[]> = {};
  const has = (name: string) => Object.keys(out).some((k) => k.toLowerCase() === name);
  for (const [name, value] of hop.headers) {
    if (OWN_HEADERS.has(name.toLowerCase())) continue;
    (out[name] ??= []).push(value);
  }
  if (!has('accept')) out.Accept = ['*/*'];
  if (!has('user-agent')) out['User-Agent'] = [`VISTREL/${version}`];
  // The codings this transport decodes, as libcurl offers its own.
  if (!has('accept-encoding')) out['Accept-Encoding'] = ['gzip, deflate, br'];
  // POST-like requests say their length even when empty.
  if (hop.body || ['POST', 'PUT', 'PATCH'].includes(hop.method)) out['Content-Length'] = [String(hop.body?.length ?? 0)];
  return out;
}

export function nodeTransport({
  configDir,
  secrets = new Map(),
  reachable = [],
  stallMs = STALL_SECONDS * 1000,
  commands = {},
  updater: updaterOptions = {},
  machineKey = createHash('sha256').update(configDir).digest('hex'),
}: NodeTransportOptions): NodeTransport {
  const reachableSet = new Set(reachable.map(parseEndpoint));
  const dbs = new Map<string, BetterSqlite.Database>();
  const requests = new Map<number, AbortController>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const desktop: DesktopRecord = { notifications: [], badge: 0 };
  let pending: UpdaterFake['pending'] = null;
  const updater: UpdaterFake = {
    configured: true,
    check: null,
    install: { contentLength: 0, chunks: [] },
    installs: 0,
    restarts: 0,
    ...updaterOptions,
    get pending() {
      return pending;
    },
  };
  function emit(event: string, payload: unknown = null): void {
    for (const h of [...(listeners.get(event) ?? [])]) h(jsonCopy(payload));
  }

  function sqlArgs(args: Args): [BetterSqlite.Database, string, Record<string, unknown>] {
    const db = sqlText(args, 'db');
    const query = sqlText(args, 'query');
    const values = args.values ?? [];
    if (!Array.isArray(values)) throw 'The argument values must be an array.';
    const c = dbs.get(db);
    if (!c) throw notOpen(db);
    return [c, query, bindings(values)];
  }

  function batchItems(statements: unknown): { query: string; bound: Record<string, unknown> }[] {
    if (statements === undefined || statements === null) throw 'The argument statements is missing.';
    const shape = 'The argument statements must be a list of {query, values}.';
    if (!Array.isArray(statements)) throw shape;
    return statements.map((s: unknown) => {
      if (s === null || typeof s !== 'object' || Array.isArray(s)) throw shape;
      const item = s as Args;
      const query = sqlText(item, 'query');
      const values = item.values ?? [];
      if (!Array.isArray(values)) throw 'The argument values must be an array.';
      return { query, bound: bindings(values) };
    });
  }

  async function httpFetch(args: Args): Promise<WireResponse> {
    const w = args as unknown as WireRequest;
    if (!Number.isInteger(w.rid)) throw invalid('plugin:http|fetch', 'rid', 'expected an integer');
    if (!/^https?:/i.test(w.url)) throw ONLY_WEB_TEXT;
    let url: URL;
    try {
      url = new URL(w.url);
    } catch {
      throw BAD_ADDRESS_TEXT;
    }
    const controller = new AbortController();
    const { signal } = controller;
    requests.set(w.rid, controller);
    const stop = (reason: string) => () => controller.abort(reason);
    // 0 means no limit of the caller's own, as in the core.
    const total = w.timeoutMs ? setTimeout(stop(TOO_LONG_TEXT), w.timeoutMs) : undefined;
    // Armed once connected; every byte that arrives starts it again. Started anew rather than
    // refreshed, so that a test's fake clock, on which the other limits also run, sees it.
    let stall: ReturnType<typeof setTimeout> | undefined;
    const touch = () => {
      clearTimeout(stall);
      stall = setTimeout(stop(STALLED_TEXT), stallMs);
    };

    function send(hop: Hop): Promise<IncomingMessage> {
      const tls = hop.url.protocol === 'https:';
      const host = hop.url.hostname.replace(/^\[(.*)\]$/, '$1');
      const port = defaultPort(hop.url);
      let lookup: LookupFunction | undefined;
      // Judged on every hop, on the addresses actually connected to.
      if (w.publicOnly && !reachableSet.has(endpoint(host, port))) {
        if (isIP(host)) {
          if (!isPublicAddress(host)) return Promise.reject(new Refusal(NOT_PUBLIC_TEXT));
        } else {
          lookup = guardedLookup((a) => isPublicAddress(a) || reachableSet.has(endpoint(a, port)));
        }
      }
      return new Promise((resolve, reject) => {
        // The stall limit starts with each connection; the connect limit covers getting one.
        clearTimeout(stall);
        const connectLimit = w.connectTimeoutMs ? setTimeout(stop(SLOW_CONNECT_TEXT), w.connectTimeoutMs) : undefined;
        const connected = () => {
          clearTimeout(connectLimit);
          touch();
        };
        // No shared agent: a pooled connection would skip the address check of a later request.
        const req = (tls ? httpsRequest : httpRequest)({
          host,
          port,
          path: hop.url.pathname + hop.url.search,
          method: hop.method,
          headers: outgoingHeaders(hop),
          agent: false,
          lookup,
          signal,
        });
        req.once('socket', (socket) => {
          if (socket.connecting) socket.once(tls ? 'secureConnect' : 'connect', connected);
          else connected();
        });
        req.once('response', (res) => {
          connected();
          resolve(res);
        });
        // `on`: a connection that fails after the answer began may report more than once.
        req.on('error', (e) => {
          clearTimeout(connectLimit);
          reject(e);
        });
        req.end(hop.body ?? undefined);
      });
    }

    async function readBody(res: IncomingMessage): Promise<Buffer> {
      // Undone in the reverse of the order they were applied.
      const codings = (res.headers['content-encoding'] ?? '')
        .split(',')
        .map((c) => c.trim().toLowerCase())
        .filter((c) => c !== '' && c !== 'identity')
        .reverse();
      const chunks: Buffer[] = [];
      let size = 0;
      let cut = false;
      const arrived = new Transform({
        transform(chunk: Buffer, _enc, done) {
          touch();
          done(null, chunk);
        },
      });
      // Counted after decoding, so a small compressed body can't grow past the cap.
      const kept = new Writable({
        write(chunk: Buffer, _enc, done) {
          size += chunk.length;
          if (w.maxBytes && size > w.maxBytes) {
            if (!w.truncate) return done(new Refusal(TOO_LARGE_TEXT));
            // The start is what was asked for: keep it up to the cap and stop reading.
            chunks.push(chunk.subarray(0, chunk.length - (size - w.maxBytes)));
            cut = true;
            return done(new Refusal(TOO_LARGE_TEXT));
          }
          chunks.push(chunk);
          done();
        },
      });
      try {
        await pipeline(res, arrived, ...codings.map((c) => new Decoder(c)), kept, { signal });
      } catch (e) {
        if (!cut) throw e;
      }
      return Buffer.concat(chunks);
    }

    try {
      let hop: Hop = { url, method: w.method || 'GET', headers: w.headers ?? [], body: requestBytes(w.body ?? null) };
      for (let redirects = 0; ; redirects++) {
        const res = await send(hop);
        const status = res.statusCode ?? 0;
        const location = res.headers.location;
        if (!REDIRECTS.has(status) || !location) {
          const body = await readBody(res);
          const headers: [string, string][] = [];
          for (let i = 0; i + 1 < res.rawHeaders.length; i += 2) {
            headers.push([res.rawHeaders[i] ?? '', res.rawHeaders[i + 1] ?? '']);
          }
          return { status, statusText: res.statusMessage ?? '', url: hop.url.href, headers, body: body.toString('base64') };
        }
        res.destroy();
        if (redirects === MAX_REDIRECTS) throw new Refusal(TOO_MANY_REDIRECTS_TEXT);
        hop = redirectHop(hop, status, location);
      }
    } catch (e) {
      if (signal.aborted) throw String(signal.reason);
      if (e instanceof Refusal) throw e.message;
      // Node's own messages name the address; the core's texts never do. A name with several
      // addresses fails with every attempt's error.
      const failed = e as { code?: string; errors?: { code?: string }[] };
      const code = failed.code ?? failed.errors?.[0]?.code ?? '';
      if (code === 'ECONNREFUSED') throw REFUSED_TEXT;
      if (code === 'ENOTFOUND' || code === 'EAI_AGAIN') throw NO_HOST_TEXT;
      throw FAILED_TEXT;
    } finally {
      clearTimeout(total);
      clearTimeout(stall);
      requests.delete(w.rid);
    }
  }

  const handlers: Record<string, Handler> = {
    'plugin:sql|load': (args) => {
      const db = sqlText(args, 'db');
      if (!db.startsWith('sqlite:')) throw 'Only sqlite: databases can be opened.';
      const name = db.slice('sqlite:'.length);
      if (!dbs.has(db)) {
        if (name !== ':memory:' && badDbName(name)) throw 'Bad name';
        mkdirSync(configDir, { recursive: true });
        // No busy wait of its own: like a fresh sqlite3 connection, the page sets busy_timeout.
        dbs.set(db, new BetterSqlite(name === ':memory:' ? name : join(configDir, name), { timeout: 0 }));
      }
      return db;
    },
    'plugin:sql|execute': (args) => {
      const [c, query, bound] = sqlArgs(args);
      let rowsAffected = 0;
      // The connection's last inserted id, as the core answers: run() reads it after each statement.
      let lastInsertId: number | undefined;
      rollingBack(c, () => eachStatement(c, query, (stmt) => {
        try {
          const done = stmt.run(bound);
          rowsAffected += done.changes;
          lastInsertId = Number(done.lastInsertRowid);
        } catch (e) {
          missingValue(e);
        }
      }));
      lastInsertId ??= (c.prepare('SELECT last_insert_rowid() AS id').get() as { id: number }).id; // no statement ran
      return { rowsAffected, lastInsertId };
    },
    'plugin:sql|select': (args) => {
      const [c, query, bound] = sqlArgs(args);
      const rows: Record<string, unknown>[] = [];
      rollingBack(c, () => eachStatement(c, query, (stmt) => {
        try {
          if (stmt.reader) rows.push(...(stmt.all(bound) as Record<string, unknown>[]).map(rowOut));
          else stmt.run(bound);
        } catch (e) {
          missingValue(e);
        }
      }));
      return rows;
    },
    'plugin:sql|batch': (args) => {
      const db = sqlText(args, 'db');
      const items = batchItems(args.statements);
      const c = dbs.get(db);
      if (!c) throw notOpen(db);
      if (!items.length) return [];
      const out: { rows: Record<string, unknown>[]; rowsAffected: number; lastInsertId: number }[] = [];
      rollingBack(c, () => {
        c.exec('BEGIN IMMEDIATE');
        for (const { query, bound } of items) {
          const rows: Record<string, unknown>[] = [];
          let rowsAffected = 0;
          eachStatement(c, query, (stmt) => {
            // The core's authorizer refuses such a statement as it compiles it.
            if (controlsTransaction(stmt)) throw BATCH_TRANSACTION_TEXT;
            try {
              if (!stmt.reader) rowsAffected += stmt.run(bound).changes;
              else {
                const got = (stmt.all(bound) as Record<string, unknown>[]).map(rowOut);
                rows.push(...got);
                if (!stmt.readonly) rowsAffected += got.length; // a write's RETURNING: a row per row changed
              }
            } catch (e) {
              missingValue(e);
            }
          });
          const { id } = c.prepare('SELECT last_insert_rowid() AS id').get() as { id: number };
          out.push({ rows, rowsAffected, lastInsertId: id });
        }
        c.exec('COMMIT');
      });
      return out;
    },
    // Without a db, closes every database.
    'plugin:sql|close': (args) => {
      if (args.db === undefined || args.db === null) {
        for (const c of dbs.values()) c.close();
        dbs.clear();
        return true;
      }
      const db = sqlText(args, 'db');
      const c = dbs.get(db);
      if (!c) throw notOpen(db);
      c.close();
      dbs.delete(db);
      return true;
    },
    'plugin:http|fetch': httpFetch,
    'plugin:http|cancel': (args) => {
      requests.get(args.rid as number)?.abort(CANCELLED_TEXT);
      return null;
    },
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|request_permission': () => 'granted',
    'plugin:notification|notify': (args) => {
      const { title, body } = args;
      if (typeof title !== 'string') throw 'A notification needs a title.';
      desktop.notifications.push(typeof body === 'string' ? { title, body } : { title });
      return null;
    },
    'plugin:notification|set_badge': (args) => {
      const count = args.count;
      if (!Number.isInteger(count) || (count as number) < 0) throw 'The badge count must be a whole number, 0 or more.';
      desktop.badge = count as number;
      return null;
    },
    'plugin:app|version': () => version,
    'plugin:app|machine_key': () => machineKey,
    // The same document as an address a frame loads without the core's scheme.
    'plugin:app|frame_document': (args) => {
      const html = args.html;
      if (typeof html !== 'string') throw invalid('plugin:app|frame_document', 'html', 'expected text');
      if (Buffer.byteLength(html, 'utf8') > FRAME_DOCUMENT_BYTES) throw FRAME_TOO_LARGE_TEXT;
      return `data:text/html;charset=utf-8,${encodeURIComponent(html)}`;
    },
    'plugin:process|restart': () => {
      updater.restarts++;
      return null;
    },
    'plugin:updater|configured': () => updater.configured,
    'plugin:updater|check': () => {
      if (!updater.configured) throw NOT_CONFIGURED_TEXT;
      const answer = updater.check;
      if (answer && 'error' in answer) throw answer.error;
      pending = answer ? { ...answer } : null;
      return pending;
    },
    'plugin:updater|install': async () => {
      if (!pending) throw NO_PENDING_TEXT;
      const { contentLength, chunks, error } = updater.install;
      // Events arrive apart from each other, as from the core's worker.
      const tick = () => new Promise((r) => setTimeout(r, 0));
      emit(UPDATER_EVENTS.started, { contentLength });
      for (const chunkLength of chunks) {
        await tick();
        emit(UPDATER_EVENTS.progress, { chunkLength });
      }
      if (error) throw error;
      emit(UPDATER_EVENTS.finished, {});
      updater.installs++;
      return null;
    },
    secret_get: (args) => {
      const key = text('secret_get', args, 'key');
      const value = secrets.get(key);
      if (value === undefined) return null;
      return value !== '' && CORE_SECRETS.has(key) ? SECRET_MASK : value;
    },
    secret_set: (args) => {
      secrets.set(text('secret_set', args, 'key'), text('secret_set', args, 'value'));
      return null;
    },
    secret_delete: (args) => {
      secrets.delete(text('secret_delete', args, 'key'));
      return null;
    },
  };

  return {
    desktop,
    updater,
    invoke(name, args = {}) {
      const handler = Object.hasOwn(handlers, name)
        ? handlers[name]
        : Object.hasOwn(commands, name)
          ? commands[name]
          : undefined;
      if (!handler) return Promise.reject(unknownCommand(name));
      return (async () => {
        try {
          return jsonCopy(await handler(jsonCopy(args)));
        } catch (e) {
          // The core rejects with bare text, never an Error.
          throw typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
        }
      })();
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      // A wrapper per call, so the same function listening twice is stopped one at a time.
      const h = (payload: unknown) => handler(payload);
      set.add(h);
      return () => {
        set.delete(h);
      };
    },
    emit,
    close() {
      for (const c of dbs.values()) c.close();
      dbs.clear();
      for (const r of requests.values()) r.abort(CANCELLED_TEXT);
    },
  };
}
