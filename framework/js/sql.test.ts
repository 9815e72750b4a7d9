import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { type NodeTransport, nodeTransport } from './node';
import { Database, type Statement } from './sql';
import { setTransport } from './transport';

let dir: string;
let transports: NodeTransport[];

// A transport per simulated app instance; the first is the one installed.
function open(): NodeTransport {
  const t = nodeTransport({ configDir: dir });
  transports.push(t);
  return t;
}

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'vistrel-sql-'));
  transports = [];
  setTransport(open());
});

afterEach(() => {
  for (const t of transports) t.close();
  setTransport(null);
  rmSync(dir, { recursive: true, force: true });
});

const rejection = (p: Promise<unknown>) => p.then(() => 'resolved', (e: unknown) => e);

describe('binding $N', () => {
  it.each([
    { name: 'by number, not by order of appearance', query: 'SELECT $2 AS a, $1 AS b', values: [10, 20], row: { a: 20, b: 10 } },
    { name: 'a repeated number is one parameter', query: 'SELECT $1 AS a, $1 + 1 AS b', values: [7], row: { a: 7, b: 8 } },
    { name: 'a $ inside a text literal is not a parameter', query: "SELECT '$1' AS a, $1 AS b", values: ['x'], row: { a: '$1', b: 'x' } },
  ])('$name', async ({ query, values, row }) => {
    const db = await Database.load('sqlite::memory:');
    expect(await db.select(query, values)).toEqual([row]);
  });
});

describe('values', () => {
  const bytes = [0, 1, 127, 128, 254, 255];
  it.each([
    { name: 'integer', value: 42, type: 'integer', back: 42 },
    { name: 'negative integer', value: -7, type: 'integer', back: -7 },
    { name: 'real', value: 1.5, type: 'real', back: 1.5 },
    { name: 'text outside ASCII', value: 'Zoë — 東京 🎞', type: 'text', back: 'Zoë — 東京 🎞' },
    { name: 'empty text is not NULL', value: '', type: 'text', back: '' },
    { name: 'null', value: null, type: 'null', back: null },
    { name: 'undefined is NULL', value: undefined, type: 'null', back: null },
    { name: 'true is 1', value: true, type: 'integer', back: 1 },
    { name: 'false is 0', value: false, type: 'integer', back: 0 },
    { name: 'Uint8Array is a blob', value: new Uint8Array(bytes), type: 'blob', back: bytes },
    { name: 'ArrayBuffer is a blob', value: new Uint8Array(bytes).buffer, type: 'blob', back: bytes },
    { name: 'a view sends only its own bytes', value: new Uint8Array([9, 1, 2, 9]).subarray(1, 3), type: 'blob', back: [1, 2] },
    { name: 'empty bytes are an empty blob', value: new Uint8Array(0), type: 'blob', back: [] },
  ])('$name is stored as $type and read back', async ({ value, type, back }) => {
    const db = await Database.load('sqlite:values.db');
    await db.execute('CREATE TABLE t (v)');
    await db.execute('INSERT INTO t (v) VALUES ($1)', [value]);
    expect(await db.select('SELECT v, typeof(v) AS type FROM t')).toEqual([{ v: back, type }]);
  });

  it.each([
    { name: 'an object', values: [{ a: 1 }], text: 'The value for $1 must be null, a boolean, a number, a string or an array of bytes.' },
    { name: 'a list that is not bytes', values: [1, [1, 256]], text: "The value for $2 is an array that isn't all bytes (0 to 255)." },
    { name: 'too few values', values: [1], text: 'The query parameter $2 has no value.' },
  ])('rejects $name', async ({ values, text }) => {
    const db = await Database.load('sqlite::memory:');
    expect(await rejection(db.select('SELECT $1 AS a, $2 AS b', values))).toBe(text);
  });
});

describe('execute', () => {
  it('reports the rows changed and the last inserted id', async () => {
    const db = await Database.load('sqlite::memory:');
    await db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, n)');
    expect(await db.execute('INSERT INTO t (n) VALUES ($1), ($2)', [1, 2])).toEqual({ rowsAffected: 2, lastInsertId: 2 });
    // An update inserts nothing, so the connection's last id stays.
    expect(await db.execute('UPDATE t SET n = n + 1')).toEqual({ rowsAffected: 2, lastInsertId: 2 });
    // So it does after a read, and after a text with no statement at all.
    expect(await db.execute('SELECT n FROM t')).toEqual({ rowsAffected: 0, lastInsertId: 2 });
    expect(await db.execute('-- nothing to run')).toEqual({ rowsAffected: 0, lastInsertId: 2 });
  });

  it('runs several statements in order, with a trigger body, quotes and comments holding ";"', async () => {
    const db = await Database.load('sqlite::memory:');
    const script = `
      CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT); -- a comment; with a semicolon
      CREATE TABLE log (s TEXT);
      CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.s); END;
      /* ; */ INSERT INTO t (s) VALUES ('a;b'), ($1);
      UPDATE t SET s = s || '!' WHERE id = $2`;
    expect(await db.execute(script, ['c', 2])).toEqual({ rowsAffected: 3, lastInsertId: 2 });
    expect(await db.select('SELECT s FROM log')).toEqual([{ s: 'a;b' }, { s: 'c' }]);
    expect(await db.select('SELECT s FROM t WHERE id = 2')).toEqual([{ s: 'c!' }]);
  });

  it('stops at the first failing statement, after running the ones before it', async () => {
    const db = await Database.load('sqlite::memory:');
    expect(await rejection(db.execute('CREATE TABLE t (x); INSERT INTO nope VALUES (1); CREATE TABLE u (x)'))).toBe(
      'no such table: nope',
    );
    expect(await db.select("SELECT name FROM sqlite_master WHERE type = 'table'")).toEqual([{ name: 't' }]);
  });

  it.each(['execute', 'select'] as const)('%s rolls back a transaction its failure leaves open', async (op) => {
    const db = await Database.load('sqlite::memory:');
    await db.execute('CREATE TABLE t (v UNIQUE)');
    const failing = 'BEGIN IMMEDIATE; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); COMMIT';
    expect(await rejection(db[op](failing))).toBe('UNIQUE constraint failed: t.v');
    expect(await db.select('SELECT count(*) AS n FROM t')).toEqual([{ n: 0 }]);
    expect((await db.execute('BEGIN; INSERT INTO t VALUES (2); COMMIT')).rowsAffected).toBe(1);
  });

  it('runs a statement that returns rows, and select runs one that does not', async () => {
    const db = await Database.load('sqlite::memory:');
    expect(await db.execute('PRAGMA busy_timeout = 15000')).toEqual({ rowsAffected: 0, lastInsertId: 0 });
    expect(await db.select('CREATE TABLE t (x)')).toEqual([]);
    expect(await db.select("SELECT name FROM sqlite_master WHERE type = 'table'")).toEqual([{ name: 't' }]);
  });
});

describe('the same text again', () => {
  it('takes each call’s own values, after a failure too and after being dropped for newer texts', async () => {
    const db = await Database.load('sqlite::memory:');
    await db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)');
    const insert = 'INSERT INTO t (v) VALUES ($1)';
    const lookup = 'SELECT id, v FROM t WHERE v = $1';
    for (let i = 1; i <= 100; i++) {
      expect(await db.execute(insert, [`v${i}`])).toEqual({ rowsAffected: 1, lastInsertId: i });
      expect(await db.select(lookup, [`v${i}`])).toEqual([{ id: i, v: `v${i}` }]);
    }
    expect(await rejection(db.execute(insert, ['v7']))).toBe('UNIQUE constraint failed: t.v');
    expect((await db.execute(insert, ['w'])).lastInsertId).toBe(101);

    for (const round of [0, 1]) {
      for (let k = 0; k < 100; k++) expect(await db.select(`SELECT $1 + ${k} AS n`, [round])).toEqual([{ n: round + k }]);
    }
    expect(await db.select(lookup, ['v42'])).toEqual([{ id: 42, v: 'v42' }]);

    // A PRAGMA acts while compiled: a kept one must still set its value again.
    for (const ms of [100, 200, 100]) await db.select(`PRAGMA busy_timeout = ${ms}`);
    expect(await db.select('PRAGMA busy_timeout')).toEqual([{ timeout: 100 }]);
  });

  it('follows the schema as it changes', async () => {
    const db = await Database.load('sqlite::memory:');
    const all = 'SELECT * FROM t';
    const insert = 'INSERT INTO t VALUES ($1)';
    await db.execute('CREATE TABLE t (a)');
    await db.execute(insert, [1]);
    expect(await db.select(all)).toEqual([{ a: 1 }]);
    await db.execute('ALTER TABLE t ADD COLUMN b DEFAULT 2');
    expect(await db.select(all)).toEqual([{ a: 1, b: 2 }]);
    await db.execute('ALTER TABLE t DROP COLUMN a');
    expect(await db.select(all)).toEqual([{ b: 2 }]);

    await db.execute('DROP TABLE t');
    expect(await rejection(db.select(all))).toBe('no such table: t');
    expect(await rejection(db.execute(insert, [1]))).toBe('no such table: t');
    await db.execute('CREATE TABLE t (x, y)');
    expect(await rejection(db.execute(insert, [1]))).toBe('table t has 2 columns but 1 values were supplied');
    await db.execute('INSERT INTO t VALUES (3, 4)');
    expect(await db.select(all)).toEqual([{ x: 3, y: 4 }]);

    await db.execute('CREATE TABLE u (x)');
    expect(await rejection(db.execute('CREATE TABLE u (x)'))).toBe('table u already exists');
  });

  it('holds no lock between calls', async () => {
    const mine = await Database.load('sqlite:shared.db');
    await mine.execute('CREATE TABLE t (x)');
    await mine.execute('INSERT INTO t VALUES (1)');
    const theirs = open();
    const db = await theirs.invoke('plugin:sql|load', { db: 'sqlite:shared.db' });
    for (let i = 0; i < 3; i++) {
      expect(await mine.select('SELECT x FROM t')).toEqual([{ x: 1 }]);
      // No busy wait on that connection: a read lock left behind fails this at once.
      await theirs.invoke('plugin:sql|execute', { db, query: 'BEGIN EXCLUSIVE; COMMIT' });
    }
  });
});

describe('batch', () => {
  it('runs each statement with its own values in order and answers each one', async () => {
    const db = await Database.load('sqlite::memory:');
    await db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE, b BLOB)');
    const insert = 'INSERT INTO t (v, b) VALUES ($1, $2)';
    expect(
      await db.batch([
        { query: insert, values: ['a', new Uint8Array([1, 2])] },
        { query: insert, values: ['b', null] },
        { query: 'UPDATE t SET v = v || $1 RETURNING id', values: ['!'] },
        { query: 'SELECT v, b FROM t ORDER BY id' },
        { query: 'DELETE FROM t WHERE v = $2; INSERT INTO t (v) VALUES ($1)', values: ['c', 'a!'] },
      ]),
    ).toEqual([
      { rows: [], rowsAffected: 1, lastInsertId: 1 },
      { rows: [], rowsAffected: 1, lastInsertId: 2 },
      { rows: [{ id: 1 }, { id: 2 }], rowsAffected: 2, lastInsertId: 2 },
      { rows: [{ v: 'a!', b: [1, 2] }, { v: 'b!', b: null }], rowsAffected: 0, lastInsertId: 2 },
      { rows: [], rowsAffected: 2, lastInsertId: 3 },
    ]);
    expect(await db.batch([])).toEqual([]);
  });

  it('is one transaction: any failure, or a statement ending it, leaves nothing written', async () => {
    const db = await Database.load('sqlite::memory:');
    await db.execute("CREATE TABLE t (v TEXT UNIQUE); INSERT INTO t VALUES ('kept')");
    const add = { query: 'INSERT INTO t VALUES ($1)', values: ['new'] };
    const drop = { query: "DELETE FROM t WHERE v = 'kept'" };
    const control = 'A batch runs as one transaction, so its statements must not use BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE.';
    // Kept prepared from calls of their own.
    await db.execute('SAVEPOINT s');
    await db.execute('RELEASE s');
    const cases: [Statement[], string][] = [
      [[add, drop, add], 'UNIQUE constraint failed: t.v'],
      [[add, { query: 'INSERT INTO t VALUES ($2)', values: ['x'] }], 'The query parameter $2 has no value.'],
      [[add, { query: 'nope' }], 'near "nope": syntax error'],
      ...[
        'COMMIT',
        'END',
        'ROLLBACK',
        'ROLLBACK; BEGIN',
        'rollback transaction; begin immediate',
        'SELECT 1; /* done */ COMMIT',
        '-- now\nEND TRANSACTION',
        'BEGIN',
        'SAVEPOINT s',
        'RELEASE s',
        'SAVEPOINT s; DELETE FROM t; ROLLBACK TO s',
      ].map((query): [Statement[], string] => [[add, { query }, drop], control]),
    ];
    for (const [statements, text] of cases) {
      expect(await rejection(db.batch(statements))).toBe(text);
      expect(await db.select('SELECT v FROM t')).toEqual([{ v: 'kept' }]);
    }
    // Nothing was left open.
    expect((await db.execute("BEGIN; INSERT INTO t VALUES ('next'); COMMIT")).rowsAffected).toBe(1);
    // The words in a text, a name or a trigger's body are none of those statements.
    expect(
      await db.batch([
        { query: `CREATE TRIGGER "rollback" AFTER DELETE ON t BEGIN SELECT 'COMMIT'; END` },
        { query: 'DELETE FROM t WHERE v = $1 RETURNING v AS "savepoint"', values: ['next'] },
        { query: "INSERT INTO t VALUES ('ROLLBACK; BEGIN')" },
      ]),
    ).toEqual([
      { rows: [], rowsAffected: 0, lastInsertId: 2 },
      { rows: [{ savepoint: 'next' }], rowsAffected: 1, lastInsertId: 2 },
      { rows: [], rowsAffected: 1, lastInsertId: 2 },
    ]);
  });
});

describe('errors reject with SQLite’s bare text', () => {
  it.each([
    { name: 'a missing table', query: 'SELECT * FROM nope', text: 'no such table: nope' },
    { name: 'a syntax error', query: 'SELEC 1', text: 'near "SELEC": syntax error' },
    { name: 'a constraint', query: 'INSERT INTO t (id) VALUES (NULL)', text: 'NOT NULL constraint failed: t.id' },
  ])('$name', async ({ query, text }) => {
    const db = await Database.load('sqlite::memory:');
    await db.execute('CREATE TABLE t (id TEXT NOT NULL)');
    expect(await rejection(db.execute(query))).toBe(text);
  });

  it('a write while another connection holds the file is "database is locked"', async () => {
    const mine = await Database.load('sqlite:shared.db');
    await mine.execute('CREATE TABLE t (x)');
    setTransport(open());
    const theirs = await Database.load('sqlite:shared.db');
    await theirs.execute('BEGIN EXCLUSIVE');
    setTransport(transports[0] ?? null);
    expect(await rejection(mine.execute('INSERT INTO t VALUES (1)'))).toBe('database is locked');
    expect(await rejection(mine.batch([{ query: 'INSERT INTO t VALUES (1)' }]))).toBe('database is locked');
  });
});

describe('load and close', () => {
  it.each([
    { name: 'empty', path: 'sqlite:' },
    { name: 'a slash', path: 'sqlite:a/b.db' },
    { name: 'a backslash', path: 'sqlite:a\\b.db' },
    { name: 'a parent step', path: 'sqlite:..' },
  ])('a name with $name is "Bad name"', async ({ path }) => {
    expect(await rejection(Database.load(path))).toBe('Bad name');
  });

  it('opens NAME in the config folder and shares one connection per name', async () => {
    const a = await Database.load('sqlite:vistrel.db');
    expect(a.path).toBe('sqlite:vistrel.db');
    expect(existsSync(join(dir, 'vistrel.db'))).toBe(true);
    // A TEMP table lives only on its own connection.
    await a.execute('CREATE TEMP TABLE here (x)');
    const b = await Database.load('sqlite:vistrel.db');
    expect(await b.select("SELECT name FROM temp.sqlite_master WHERE name = 'here'")).toEqual([{ name: 'here' }]);
  });

  it('closes once, and a closed database rejects until it is loaded again', async () => {
    const db = await Database.load('sqlite:vistrel.db');
    expect(await db.close()).toBe(true);
    expect(await rejection(db.close())).toBe("The database sqlite:vistrel.db isn't open.");
    expect(await rejection(db.select('SELECT 1'))).toBe("The database sqlite:vistrel.db isn't open.");
    await Database.load('sqlite:vistrel.db');
    expect(await db.select('SELECT 1 AS one')).toEqual([{ one: 1 }]);
  });
});
