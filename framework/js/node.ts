// A Transport for Vitest that stands in for the core: SQL on better-sqlite3, HTTP on Node's
// fetch, the keyring on a Map. Tests only; app code never imports this file.
//
// Arguments and results pass through JSON, as on the web view's wire, so a value the real
// wire would mangle is mangled here too.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { CANCELLED_TEXT, SLOW_CONNECT_TEXT, TOO_LONG_TEXT, type WireRequest, type WireResponse } from './http';
import { type Transport, unknownCommand } from './transport';

export interface NodeTransportOptions {
  // Stands in for the application's config folder: "sqlite:NAME" opens NAME here.
  configDir: string;
  secrets?: Map<string, string>;
  // Test code's allowance: the "host:port" servers (loopback stubs, fixture sites) that
  // public-only requests may still reach. Nothing else non-public is ever reached by them.
  reachable?: readonly string[];
}

export interface DesktopRecord {
  // Every notification posted, in order.
  notifications: { title: string; body?: string }[];
  // The dock icon's count; 0 when hidden.
  badge: number;
}

export interface NodeTransport extends Transport {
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

const notOpen = (db: string) => `The database ${db} isn't open.`;

// The core's own credentials: as in the core, secret_get answers a saved one with this mask (a
// saved empty one with ""), so the page never holds their values.
const CORE_SECRETS = new Set(['smtp_password', 'imap_password', 'sftp_password', 'uspto_api_key']);
const SECRET_MASK = '\u2022'.repeat(8);

function badDbName(name: string): boolean {
  return name === '' || name.includes('/') || name.includes('\\') || name.includes('..');
}

export function nodeTransport({ configDir, secrets = new Map() }: NodeTransportOptions): NodeTransport {
  const dbs = new Map<string, BetterSqlite.Database>();
  const requests = new Map<number, AbortController>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const desktop: DesktopRecord = { notifications: [], badge: 0 };

  function sqlArgs(args: Args): [BetterSqlite.Database, string, Record<string, unknown>] {
    const db = sqlText(args, 'db');
    const query = sqlText(args, 'query');
    const values = args.values ?? [];
    if (!Array.isArray(values)) throw 'The argument values must be an array.';
    const c = dbs.get(db);
    if (!c) throw notOpen(db);
    return [c, query, bindings(values)];
  }

  async function httpFetch(args: Args): Promise<WireResponse> {
    const w = args as unknown as WireRequest;
    if (!Number.isInteger(w.rid)) throw invalid('plugin:http|fetch', 'rid', 'expected an integer');
    if (!/^https?:/i.test(w.url)) throw 'Only web addresses (http or https) can be fetched.';
    const controller = new AbortController();
    requests.set(w.rid, controller);
    const stop = (reason: string) => () => controller.abort(reason);
    // 0 means no limit of the caller's own, as in the core.
    const total = w.timeoutMs ? setTimeout(stop(TOO_LONG_TEXT), w.timeoutMs) : undefined;
    // Node's fetch cannot time the connection alone; the wait for the response head stands in.
    const head = w.connectTimeoutMs
      ? setTimeout(stop(SLOW_CONNECT_TEXT), w.connectTimeoutMs)
      : undefined;
    try {
      const body = w.body === null ? undefined : 'text' in w.body ? w.body.text : Buffer.from(w.body.base64, 'base64');
      const res = await fetch(w.url, {
        method: w.method,
        headers: w.headers,
        body,
        redirect: 'follow',
        signal: controller.signal,
      });
      clearTimeout(head);
      const bytes = Buffer.from(await res.arrayBuffer());
      return {
        status: res.status,
        statusText: res.statusText,
        url: res.url,
        headers: [...res.headers],
        body: bytes.toString('base64'),
      };
    } catch (e) {
      if (controller.signal.aborted) throw String(controller.signal.reason);
      // Node's own messages name the address; the core's texts never do.
      const code = (e as { cause?: { code?: string } }).cause?.code ?? '';
      if (code === 'ECONNREFUSED') throw "Couldn't connect to the server.";
      if (code === 'ENOTFOUND' || code === 'EAI_AGAIN') throw "Couldn't find the server.";
      throw 'The request failed.';
    } finally {
      clearTimeout(total);
      clearTimeout(head);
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
      eachStatement(c, query, (stmt) => {
        try {
          const done = stmt.run(bound);
          rowsAffected += done.changes;
          lastInsertId = Number(done.lastInsertRowid);
        } catch (e) {
          missingValue(e);
        }
      });
      lastInsertId ??= (c.prepare('SELECT last_insert_rowid() AS id').get() as { id: number }).id; // no statement ran
      return { rowsAffected, lastInsertId };
    },
    'plugin:sql|select': (args) => {
      const [c, query, bound] = sqlArgs(args);
      const rows: Record<string, unknown>[] = [];
      eachStatement(c, query, (stmt) => {
        try {
          if (stmt.reader) rows.push(...(stmt.all(bound) as Record<string, unknown>[]).map(rowOut));
          else stmt.run(bound);
        } catch (e) {
          missingValue(e);
        }
      });
      return rows;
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
    invoke(name, args = {}) {
      const handler = Object.hasOwn(handlers, name) ? handlers[name] : undefined;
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
    emit(event, payload = null) {
      for (const h of [...(listeners.get(event) ?? [])]) h(jsonCopy(payload));
    },
    close() {
      for (const c of dbs.values()) c.close();
      dbs.clear();
      for (const r of requests.values()) r.abort(CANCELLED_TEXT);
    },
  };
}
