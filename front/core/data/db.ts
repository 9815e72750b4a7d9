// The one database of the application and the shared handle every module writes through.
// Opening brings the schema up to date each time; writes that meet a lock are retried; writes
// to the tables behind the side bar's badges announce themselves with COUNTS_EVENT.

import { Database, type QueryResult, type Statement, type StatementResult } from '../../../framework/js/sql';
import { errorText } from '../../../framework/js/transport';
import { sleep } from '../lib/async';
import { repairMojibake } from './mojibake';
import { BUSINESS_CREATE, BUSINESS_UPGRADES, CORE_ALTERS, CORE_CREATE, CORE_INDEXES } from './schema';

export type { QueryResult, Statement, StatementResult };

export const COUNTS_EVENT = 'app:counts-changed';

// "vistrel.db" in the application's config folder.
const DB_PATH = 'sqlite:vistrel.db';

export interface Db {
  // $1, $2, … are bound from values by number.
  execute(statement: string, values?: unknown[]): Promise<QueryResult>;
  select<T = Record<string, unknown>>(statement: string, values?: unknown[]): Promise<T[]>;
  // The statements, each with its own values, in one transaction and one call to the core:
  // rolled back whole if any fails; answers each one's rows, rows changed and last inserted id.
  batch(statements: Statement[]): Promise<StatementResult[]>;
}

// Statements for one batch that share a list of values, each reading the placeholders it needs.
export function withValues(queries: readonly string[], values: unknown[]): Statement[] {
  return queries.map((query) => ({ query, values }));
}

const ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';

// A random id of n characters; 256 byte values spread evenly over the 32 letters.
export function uid(n = 16): string {
  const bytes = crypto.getRandomValues(new Uint8Array(n));
  let id = '';
  for (const b of bytes) id += ALPHABET[b % 32];
  return id;
}

// ISO-8601 in UTC with milliseconds, e.g. 2026-12-13T15:04:05.123Z.
export function now(): string {
  return new Date().toISOString();
}

const RETRYABLE = /locked|busy/i;
const MAX_ATTEMPTS = 7;
// A write to a table behind the badges. Writes that go together go as one batch, never as a
// BEGIN … COMMIT text.
const COUNTED = /^\s*(INSERT|UPDATE|DELETE)\b[\s\S]*\b(drafts|replies|leads|projects|activity)\b/i;

function announceCounts(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(COUNTS_EVENT));
}

// Calls `then` once a burst of those writes has settled for `ms` (a check recording ten payments,
// a search saving its places reloads a screen once); answers the unsubscribe.
export function afterWritesSettle(then: () => void, ms: number): () => void {
  let settle: ReturnType<typeof setTimeout> | undefined;
  const onCounts = () => {
    clearTimeout(settle);
    settle = setTimeout(then, ms);
  };
  window.addEventListener(COUNTS_EVENT, onCounts);
  return () => {
    clearTimeout(settle);
    window.removeEventListener(COUNTS_EVENT, onCounts);
  };
}

// SQLite already waits up to the busy timeout inside each attempt; this covers a lock held for
// longer (a backup, the sync engine): waits of 250, 500, … 1500 ms between at most 7 attempts.
async function retrying<T>(counted: boolean, run: () => Promise<T>): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      const result = await run();
      if (counted) announceCounts();
      return result;
    } catch (e) {
      if (attempt === MAX_ATTEMPTS - 1 || !RETRYABLE.test(errorText(e))) throw e;
      await sleep(250 * (attempt + 1));
    }
  }
}

// A write that reads rows back (INSERT … RETURNING) goes through select; it is a write all the same.
const WRITE = /^\s*(INSERT|UPDATE|DELETE)\b/i;

function handleOf(raw: Database): Db {
  return {
    execute: (statement, values = []) => retrying(COUNTED.test(statement), () => raw.execute(statement, values)),
    select: (statement, values) =>
      WRITE.test(statement)
        ? retrying(COUNTED.test(statement), () => raw.select(statement, values))
        : raw.select(statement, values),
    // A batch is one transaction, so a lock retries all of it; an empty one asks nothing of the core.
    batch: (statements) =>
      statements.length
        ? retrying(statements.some((s) => COUNTED.test(s.query)), () => raw.batch(statements))
        : Promise.resolve([]),
  };
}

async function ignoringErrors(work: Promise<unknown>): Promise<void> {
  try {
    await work;
  } catch {
    // A column that exists already, or a repair that will try again at the next start.
  }
}

// "table.column" of every column there is now; empty if it cannot be read, so every step runs.
async function presentColumns(handle: Db): Promise<Set<string>> {
  try {
    const rows = await handle.select<{ c: string }>(
      "SELECT m.name || '.' || p.name AS c FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table'",
    );
    return new Set(rows.map((r) => r.c));
  } catch {
    return new Set();
  }
}

const ADD_COLUMN = /^ALTER TABLE (\w+) ADD COLUMN (\w+)/;

// Such a step would only fail with "duplicate column name"; skipping it saves a round trip to
// the core per step on a database that is up to date.
function addsPresentColumn(step: string, columns: Set<string>): boolean {
  const m = ADD_COLUMN.exec(step);
  return !!m && columns.has(`${m[1]}.${m[2]}`);
}

// The core's connection behind the shared handle, kept so a restore can close it.
let connection: Database | null = null;

async function open(): Promise<Db> {
  const raw = await Database.load(DB_PATH);
  connection = raw;
  const handle = await upToDate(raw);
  // Without them the restored database still opens.
  await ignoringErrors(putBackKept(handle));
  return handle;
}

// Another database file of the config folder ("sqlite:NAME"), brought up to date like the app's
// own: tests of several computers open one file each.
export async function openDatabase(path: string): Promise<Db> {
  return upToDate(await Database.load(path));
}

async function upToDate(raw: Database): Promise<Db> {
  await ignoringErrors(raw.execute('PRAGMA busy_timeout = 15000'));
  // Readers (screens, backup, sync) go on while one connection writes.
  await ignoringErrors(raw.execute('PRAGMA journal_mode = WAL'));
  // Up to 64 MiB of pages kept (SQLite keeps 2 MiB): the lead list reads every lead, and a year of
  // searches is tens of megabytes, which the default read again from the file on every visit.
  await ignoringErrors(raw.execute('PRAGMA cache_size = -65536'));
  const handle = handleOf(raw);
  // A CREATE list goes over in one call; the core runs its statements in order and stops at the
  // first failure, which ends the opening.
  await handle.execute(CORE_CREATE.join(';\n'));
  await handle.execute(BUSINESS_CREATE.join(';\n'));
  const columns = await presentColumns(handle);
  for (const step of [...BUSINESS_UPGRADES, ...CORE_ALTERS]) {
    if (!addsPresentColumn(step, columns)) await ignoringErrors(handle.execute(step));
  }
  await handle.execute(CORE_INDEXES.join(';\n'));
  await ignoringErrors(repairText(handle));
  return handle;
}

let opening: Promise<Db> | null = null;
// Set while the connection is closed on purpose; an opening asked for meanwhile waits for it.
let closedUntil: Promise<void> | null = null;

// The shared handle. A failed opening stays failed for the life of the page.
export function db(): Promise<Db> {
  opening ??= closedUntil ? closedUntil.then(open) : open();
  return opening;
}

// Runs `work` with the shared connection closed (a restore swaps the file under it). Callers of
// db() meanwhile wait until it ends; they, and everyone after, get a fresh opening.
export async function withDbClosed<T>(work: () => Promise<T>): Promise<T> {
  const previous = opening;
  opening = null;
  let release = () => {};
  closedUntil = new Promise<void>((resolve) => {
    release = resolve;
  });
  try {
    // An opening that failed may still have left its connection open.
    await previous?.catch(() => undefined);
    const live = connection;
    connection = null;
    await live?.close();
    return await work();
  } finally {
    closedUntil = null;
    release();
  }
}

// ---- settings a restore keeps ----

// Settings rows of this computer that a restore must not take back (the copy swapped in may be
// from before this computer synced, or another computer's): noted in a file of their own beside
// the database just before the swap, and put into the restored one as it is first opened, before
// anything reads it.
const KEPT_PATH = 'sqlite:kept-through-restore.db';

async function withKeptNote<T>(work: (note: Database) => Promise<T>): Promise<T> {
  const note = await Database.load(KEPT_PATH);
  try {
    await note.execute('CREATE TABLE IF NOT EXISTS kept (key TEXT PRIMARY KEY, value TEXT NOT NULL)');
    return await work(note);
  } finally {
    await note.close().catch(() => undefined);
  }
}

// Notes the rows (key → value, stored as JSON like every setting) for the restore about to swap.
export function keepThroughRestore(rows: Record<string, unknown>): Promise<void> {
  return withKeptNote(async (note) => {
    const insert = 'INSERT INTO kept (key, value) VALUES ($1, $2)';
    await note.batch([
      { query: 'DELETE FROM kept' },
      ...Object.entries(rows).map(([k, v]) => ({ query: insert, values: [k, JSON.stringify(v)] })),
    ]);
  });
}

// The swap didn't happen: the live database keeps its own rows.
export function forgetKept(): Promise<void> {
  return withKeptNote(async (note) => {
    await note.execute('DELETE FROM kept');
  });
}

// A crash between the two writes puts the same rows in again at the next start.
async function putBackKept(handle: Db): Promise<void> {
  await withKeptNote(async (note) => {
    const rows = await note.select<{ key: string; value: string }>('SELECT key, value FROM kept');
    if (!rows.length) return;
    const values = rows.map((_, i) => `($${2 * i + 1}, $${2 * i + 2})`).join(', ');
    await handle.execute(
      `INSERT INTO settings (key, value) VALUES ${values} ON CONFLICT(key) DO UPDATE SET value = excluded.value`,
      rows.flatMap((r) => [r.key, r.value]),
    );
    await note.execute('DELETE FROM kept');
  });
}

// ---- one-time repair of text stored with a wrong character decoding ----

const MARKS = ['Ã', 'Â', 'â', 'ã'];
const LEAD_COLUMNS = ['name', 'address', 'notes', 'contact_name', 'event', 'shows'] as const;

// "(c LIKE $1 OR c LIKE $2 …)" over the columns; the marks are bound, never spliced in.
function containsMark(columns: readonly string[]): string {
  return columns.flatMap((c) => MARKS.map((_, i) => `${c} LIKE $${i + 1}`)).join(' OR ');
}
const MARK_PATTERNS = MARKS.map((m) => `%${m}%`);

type LeadText = { id: string } & Record<(typeof LEAD_COLUMNS)[number], string | null>;

async function repairText(handle: Db): Promise<void> {
  const done = await handle.select("SELECT 1 FROM settings WHERE key = 'textRepaired'");
  if (done.length) return;

  const leads = await handle.select<LeadText>(
    `SELECT id, ${LEAD_COLUMNS.join(', ')} FROM leads WHERE ${containsMark(LEAD_COLUMNS)}`,
    MARK_PATTERNS,
  );
  for (const lead of leads) {
    const fixed = LEAD_COLUMNS.map((c) => repairMojibake(lead[c]));
    if (fixed.every((v, i) => v === lead[LEAD_COLUMNS[i] as (typeof LEAD_COLUMNS)[number]])) continue;
    const sets = LEAD_COLUMNS.map((c, i) => `${c} = $${i + 1}`).join(', ');
    await handle.execute(`UPDATE leads SET ${sets} WHERE id = $${LEAD_COLUMNS.length + 1}`, [...fixed, lead.id]);
  }

  // Only drafts not yet sent: what went out stays as it went out.
  const drafts = await handle.select<{ id: string; subject: string; body: string }>(
    `SELECT id, subject, body FROM drafts WHERE status = 'pending' AND (${containsMark(['subject', 'body'])})`,
    MARK_PATTERNS,
  );
  for (const d of drafts) {
    await handle.execute('UPDATE drafts SET subject = $1, body = $2 WHERE id = $3', [
      repairMojibake(d.subject),
      repairMojibake(d.body),
      d.id,
    ]);
  }

  await handle.execute("INSERT INTO settings (key, value) VALUES ('textRepaired', '1') ON CONFLICT(key) DO NOTHING");
}
