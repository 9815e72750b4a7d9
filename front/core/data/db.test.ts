import BetterSqlite from 'better-sqlite3';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Page, newFolder, openPage, removeFolders } from '../../../tests/js/page';

let pages: Page[];
let counted: number;

async function page(dir?: string): Promise<Page> {
  const p = await openPage(dir);
  pages.push(p);
  return p;
}

// Runs statements on the page's own connection, as the core would, bypassing the db module.
function raw(p: Page, query: string): Promise<unknown> {
  return p.transport.invoke('plugin:sql|execute', { db: 'sqlite:vistrel.db', query, values: [] });
}

const rejection = (promise: Promise<unknown>) => promise.then(() => 'resolved', (e: unknown) => e);

beforeEach(() => {
  pages = [];
  counted = 0;
  const target = new EventTarget();
  vi.stubGlobal('window', target);
  target.addEventListener('app:counts-changed', () => counted++);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  for (const p of pages) p.close();
  removeFolders();
});

const LEAD = "INSERT INTO leads (id, name, created_at, updated_at) VALUES ('l1', 'Lead', 'now', 'now')";

describe('opening', () => {
  it('shares one opening between callers that arrive before it ends', async () => {
    const p = await page();
    const invoke = vi.spyOn(p.transport, 'invoke');
    const [a, b] = await Promise.all([p.db.db(), p.db.db()]);
    expect(a).toBe(b);
    expect(await p.db.db()).toBe(a);
    const creates = invoke.mock.calls.filter(([, args]) => String(args?.query).includes('CREATE TABLE IF NOT EXISTS settings'));
    expect(creates).toHaveLength(1);
  });

  it('sends only the ALTER steps whose column is missing', async () => {
    const dir = newFolder();
    const first = await page(dir);
    await first.db.db();
    first.close();
    new BetterSqlite(`${dir}/vistrel.db`).exec('ALTER TABLE drafts DROP COLUMN reader').close();

    const p = await page(dir);
    const invoke = vi.spyOn(p.transport, 'invoke');
    await p.db.db();
    const steps = invoke.mock.calls.map(([, args]) => String(args?.query)).filter((q) => /^(ALTER|UPDATE)/.test(q));
    expect(steps).toEqual([
      "UPDATE bookings SET token = lower(hex(randomblob(8))) WHERE token IS NULL OR token = ''",
      "ALTER TABLE drafts ADD COLUMN reader TEXT DEFAULT ''",
    ]);
  });

  it('opens the file in WAL mode with the busy timeout set', async () => {
    const p = await page();
    const handle = await p.db.db();
    expect(await handle.select('PRAGMA journal_mode')).toEqual([{ journal_mode: 'wal' }]);
    expect(await handle.select('PRAGMA busy_timeout')).toEqual([{ timeout: 15000 }]);
  });

  it('stays failed for the page when a CREATE fails, and a new page tries again', async () => {
    const dir = newFolder();
    // An older "leads" without the column an index needs.
    const file = new BetterSqlite(`${dir}/vistrel.db`);
    file.exec('CREATE TABLE leads (id TEXT PRIMARY KEY, name TEXT)');
    const p = await page(dir);
    const first = await rejection(p.db.db());
    expect(first).toMatch(/no such column: domain/);
    expect(await rejection(p.db.db())).toBe(first);

    file.exec('DROP TABLE leads');
    file.close();
    const again = await page(dir);
    await expect(again.db.db()).resolves.toBeDefined();
  });
});

describe('writing', () => {
  it.each([
    { statement: LEAD, fires: true },
    { statement: "  update DRAFTS set status = 'sent'", fires: true },
    { statement: 'DELETE FROM replies', fires: true },
    { statement: "UPDATE projects SET title = 't'", fires: true },
    { statement: 'DELETE FROM activity', fires: true },
    // An underscore joins words: lead_notes is not leads.
    { statement: "INSERT INTO lead_notes (id, at, body, created_at) VALUES ('n', 'a', 'b', 'c')", fires: false },
    {
      statement: "INSERT INTO lead_notes (id, lead_id, at, body, created_at) SELECT 'n2', id, 'a', 'b', 'c' FROM leads",
      fires: true,
    },
    { statement: "INSERT INTO settings (key, value) VALUES ('k', '1')", fires: false },
    { statement: 'SELECT * FROM leads', fires: false },
    { statement: "REPLACE INTO leads (id, name, created_at, updated_at) VALUES ('l9', 'x', 'n', 'n')", fires: false },
    { statement: 'CREATE TABLE IF NOT EXISTS leads_extra (id TEXT)', fires: false },
  ])('"$statement" announces the counts: $fires', async ({ statement, fires }) => {
    const handle = await (await page()).db.db();
    counted = 0;
    await handle.execute(statement);
    expect(counted).toBe(fires ? 1 : 0);
  });

  it('treats a write that reads rows back as a write, and a plain read as a read', async () => {
    const handle = await (await page()).db.db();
    counted = 0;
    expect(await handle.select(`${LEAD} RETURNING id`)).toEqual([{ id: 'l1' }]);
    expect(counted).toBe(1);
    await handle.select('SELECT * FROM leads');
    expect(counted).toBe(1);
  });

  it('passes other errors on at once, without announcing anything', async () => {
    const handle = await (await page()).db.db();
    counted = 0;
    vi.useFakeTimers();
    const wait = vi.spyOn(globalThis, 'setTimeout');
    expect(await rejection(handle.execute("INSERT INTO leads (id) VALUES ('x')"))).toMatch(/NOT NULL/);
    expect(wait).not.toHaveBeenCalled();
    expect(counted).toBe(0);
  });

  describe('against a lock held by another connection', () => {
    let holder: BetterSqlite.Database;
    let p: Page;

    beforeEach(async () => {
      p = await page();
      await p.db.db();
      // SQLite's own wait would hold each attempt for 15 s.
      await raw(p, 'PRAGMA busy_timeout = 0');
      holder = new BetterSqlite(p.dbFile);
      holder.exec('BEGIN EXCLUSIVE');
      counted = 0;
      vi.useFakeTimers();
    });

    afterEach(() => {
      if (holder.inTransaction) holder.exec('ROLLBACK');
      holder.close();
    });

    it('retries after 250, 500 and 750 ms and then succeeds', async () => {
      const wait = vi.spyOn(globalThis, 'setTimeout');
      const writing = (await p.db.db()).execute(LEAD);
      const outcome = rejection(writing);
      await vi.advanceTimersByTimeAsync(250 + 500);
      expect(counted).toBe(0);
      holder.exec('COMMIT');
      await vi.advanceTimersByTimeAsync(750);
      expect(await outcome).toBe('resolved');
      expect(wait.mock.calls.map(([, ms]) => ms)).toEqual([250, 500, 750]);
      expect((await writing).rowsAffected).toBe(1);
      expect(counted).toBe(1);
    });

    it('retries a write made through select as well', async () => {
      const wait = vi.spyOn(globalThis, 'setTimeout');
      const outcome = rejection((await p.db.db()).select(`${LEAD} RETURNING id`));
      await vi.advanceTimersByTimeAsync(250);
      holder.exec('COMMIT');
      await vi.advanceTimersByTimeAsync(500);
      expect(await outcome).toBe('resolved');
      expect(wait.mock.calls.map(([, ms]) => ms)).toEqual([250, 500]);
      expect(counted).toBe(1);
    });

    it('retries a batch whole and announces it once if one of its writes counts', async () => {
      const outcome = rejection(
        (await p.db.db()).batch([{ query: "INSERT INTO settings (key, value) VALUES ('k', '1')" }, { query: LEAD }]),
      );
      await vi.advanceTimersByTimeAsync(250);
      holder.exec('COMMIT');
      await vi.advanceTimersByTimeAsync(500);
      expect(await outcome).toBe('resolved');
      expect(holder.prepare('SELECT id FROM leads').all()).toEqual([{ id: 'l1' }]);
      expect(counted).toBe(1);
      await (await p.db.db()).batch([{ query: "UPDATE settings SET value = '2' WHERE key = 'k'" }]);
      expect(counted).toBe(1);
    });

    it('passes the seventh failure on, after 5.25 s of waiting', async () => {
      const wait = vi.spyOn(globalThis, 'setTimeout');
      const outcome = rejection((await p.db.db()).execute(LEAD));
      await vi.runAllTimersAsync();
      expect(await outcome).toMatch(/database is locked/);
      expect(wait.mock.calls.map(([, ms]) => ms)).toEqual([250, 500, 750, 1000, 1250, 1500]);
      expect(counted).toBe(0);
    });
  });
});

describe('ids and times', () => {
  it.each([
    { n: undefined, length: 16 },
    { n: 20, length: 20 },
    { n: 0, length: 0 },
  ])('uid($n) has $length characters of the alphabet', async ({ n, length }) => {
    const { uid } = (await page()).db;
    for (let i = 0; i < 50; i++) {
      const id = uid(n);
      expect(id).toHaveLength(length);
      expect(id).toMatch(/^[abcdefghijkmnpqrstuvwxyz23456789]*$/);
    }
  });

  it('uses every letter of the alphabet', async () => {
    const { uid } = (await page()).db;
    expect(new Set(uid(4000)).size).toBe(32);
  });

  it('writes times as UTC ISO-8601 with milliseconds', async () => {
    const { now } = (await page()).db;
    expect(now()).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });
});

describe('the one-time text repair', () => {
  it('mends leads and pending drafts once, and leaves sent drafts alone', async () => {
    const dir = newFolder();
    const first = await page(dir);
    await first.db.db();
    // Make the database look as if it predates the repair.
    const file = new BetterSqlite(`${dir}/vistrel.db`);
    file.exec(`
      DELETE FROM settings WHERE key = 'textRepaired';
      INSERT INTO leads (id, name, notes, shows, contact_name, created_at, updated_at)
        VALUES ('bad', 'CafÃ© MÃ¼nster', NULL, '["FÃªte"]', 'JosÃ©', 'c', 'u'),
               ('good', 'Plain Café', 'Â is fine here', '[]', '', 'c', 'u');
      INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at)
        VALUES ('pending', 'bad', 'Hi Ã‰milie', 'Itâ€™s great', 's', 'b', 'pending', 'c'),
               ('sent', 'bad', 'Hi Ã‰milie', 'Itâ€™s great', 's', 'b', 'sent', 'c');
    `);
    first.close();

    await (await page(dir)).db.db();
    const leads = file.prepare('SELECT id, name, notes, shows, contact_name FROM leads ORDER BY id').all();
    expect(leads).toEqual([
      { id: 'bad', name: 'Café Münster', notes: null, shows: '["Fête"]', contact_name: 'José' },
      { id: 'good', name: 'Plain Café', notes: 'Â is fine here', shows: '[]', contact_name: '' },
    ]);
    const drafts = file.prepare('SELECT id, subject, body FROM drafts ORDER BY id').all();
    expect(drafts).toEqual([
      { id: 'pending', subject: 'Hi Émilie', body: 'It’s great' },
      { id: 'sent', subject: 'Hi Ã‰milie', body: 'Itâ€™s great' },
    ]);
    expect(file.prepare("SELECT value FROM settings WHERE key = 'textRepaired'").get()).toEqual({ value: '1' });

    // Once per database: later text is never touched.
    file.exec("UPDATE leads SET name = 'CafÃ©' WHERE id = 'bad'");
    await (await page(dir)).db.db();
    expect(file.prepare("SELECT name FROM leads WHERE id = 'bad'").get()).toEqual({ name: 'CafÃ©' });
    file.close();
  });
});
