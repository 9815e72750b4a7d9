// SQLite in the core: one connection per "sqlite:NAME" file, values bound to $1, $2, … by number.

import { send } from './transport';

export interface QueryResult {
  rowsAffected: number;
  // The connection's last inserted row id (unchanged by statements that insert nothing).
  lastInsertId: number;
}

// One statement of a batch, with its own values.
export interface Statement {
  query: string;
  values?: unknown[];
}

export interface StatementResult<T = Record<string, unknown>> extends QueryResult {
  rows: T[];
}

// Booleans go over as they are (the core stores 1/0); byte buffers go over as arrays of byte
// numbers, since the wire is JSON. Blobs come back the same way: arrays of byte numbers.
function encodeValue(v: unknown): unknown {
  if (v === undefined) return null;
  if (v instanceof ArrayBuffer) return Array.from(new Uint8Array(v));
  if (ArrayBuffer.isView(v)) return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
  return v;
}

export class Database {
  // The name the core answered for this database, sent with every later call.
  readonly path: string;

  constructor(path: string) {
    this.path = path;
  }

  // path: "sqlite:NAME", a file in the application's config folder.
  static async load(path: string): Promise<Database> {
    const db = (await send('plugin:sql|load', { db: path })) as string;
    return new Database(db);
  }

  async execute(query: string, values: unknown[] = []): Promise<QueryResult> {
    return (await send('plugin:sql|execute', {
      db: this.path,
      query,
      values: values.map(encodeValue),
    })) as QueryResult;
  }

  async select<T>(query: string, values: unknown[] = []): Promise<T[]> {
    return (await send('plugin:sql|select', {
      db: this.path,
      query,
      values: values.map(encodeValue),
    })) as T[];
  }

  // The statements in order in one transaction, one call: rolled back whole if any fails (a
  // COMMIT or ROLLBACK among them is refused); answers each statement's rows and writes.
  async batch(statements: Statement[]): Promise<StatementResult[]> {
    return (await send('plugin:sql|batch', {
      db: this.path,
      statements: statements.map((s) => ({ query: s.query, values: (s.values ?? []).map(encodeValue) })),
    })) as StatementResult[];
  }

  // Resolves to true once the connection has closed; rejects when it isn't open.
  async close(): Promise<boolean> {
    return (await send('plugin:sql|close', { db: this.path })) as boolean;
  }
}
