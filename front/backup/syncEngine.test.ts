import { existsSync, readFileSync, readdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterEach, describe, expect, it } from 'vitest';
import { newFolder, removeFolders } from '../../tests/js/page';
import {
  Cloud,
  type Device,
  closeDevices,
  devicesPage,
  failingAt,
  fsFolder,
  openDevice,
  quiesce,
} from '../../tests/js/syncDevices';
import type { Db } from '../core/data/db';
import { DEFAULTS } from '../core/settings/defaults';
import type { SyncFolder } from './folder';
import { SyncMerger, installSyncTriggers, makeAlias, readSyncDevice } from './syncEngine';
import { LOCAL_SETTINGS_PATTERN, SYNC_TABLES, UNSYNCED_REFERENCES, syncedSettingsKeys } from './syncTables';

afterEach(() => {
  closeDevices();
  removeFolders();
});

const T = '2026-12-01T10:00:00.000Z';

function shared(): { root: string; folder: SyncFolder } {
  const root = newFolder();
  return { root, folder: fsFolder(root) };
}

async function pair(): Promise<{ root: string; folder: SyncFolder; a: Device; b: Device }> {
  const { root, folder } = shared();
  const a = await openDevice('a', folder);
  const b = await openDevice('b', folder);
  await a.pass();
  await b.pass();
  return { root, folder, a, b };
}

const addLead = (d: Device, id: string, name = 'Lead', place: string | null = null) =>
  d.run('INSERT INTO leads (id, place_id, name, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)', [id, place, name, T]);

async function one<V = unknown>(db: Db, sql: string, values: unknown[] = []): Promise<V | undefined> {
  const rows = await db.select<Record<string, V>>(sql, values);
  return rows[0] ? Object.values(rows[0])[0] : undefined;
}

const leadName = (d: Device, id: string) => one<string>(d.db, 'SELECT name FROM leads WHERE id = $1', [id]);
const pendingCount = (d: Device) => one<number>(d.db, 'SELECT count(*) FROM _sync_changes');

// Rows made on one computer and synced, then two edits of them on two computers, in both orders:
// the first edit goes out before the second is made, later, on the other computer. Once both are
// level, `check` runs on each.
async function editedOnBoth(
  made: (a: Device) => Promise<unknown>,
  edits: readonly string[],
  check: (d: Device, order: number[]) => Promise<void>,
): Promise<void> {
  for (const order of [[0, 1], [1, 0]]) {
    const { a, b } = await pair();
    await made(a);
    await quiesce([a, b]);
    await a.run(edits[order[0] as number] as string);
    await a.pass();
    await new Promise((r) => setTimeout(r, 5));
    await b.run(edits[order[1] as number] as string);
    await quiesce([a, b]);
    await expectConverged([a, b]);
    for (const d of [a, b]) await check(d, order);
    closeDevices();
  }
}

// At quiescence: the same synced rows everywhere, nothing waiting, no echo flag left.
async function expectConverged(devices: Device[]): Promise<void> {
  const first = await (devices[0] as Device).dump();
  for (const d of devices) {
    expect(await d.dump()).toEqual(first);
    expect(await pendingCount(d)).toBe(0);
    expect(await one(d.db, 'SELECT count(*) FROM _sync_row WHERE echo <> 0')).toBe(0);
  }
}

describe('the catalogue', () => {
  it('syncs every setting but the 32 that stay on each computer', () => {
    const local = Object.keys(DEFAULTS).filter((k) => !syncedSettingsKeys().includes(k));
    expect(local.sort()).toEqual(
      [
        'inboxLastUid', 'inboxUidValidity', 'inboxLastCheck', 'galleryScanAt', 'inquiryPublished', 'inquirySeen',
        'backupEnabled', 'backupFolder', 'backupLast', 'backupError', 'backupTried', 'syncEnabled', 'syncFolder',
        'syncLast', 'syncError', 'syncMain', 'answersLogOffset', 'answersLastCheck', 'viewsLogOffset',
        'viewsLastCheck', 'newsletterLastSync', 'digestLastAt', 'weightsTunedAt', 'studioLogOffset',
        'studioLastCheck', 'themeSeeded', 'orphansSwept', 'studioLastError', 'slotsPublishedAt', 'galleriesFolder',
        'setupDone', 'setupDismissed',
      ].sort(),
    );
    expect(syncedSettingsKeys()).toContain('dailySendCap');
    expect(LOCAL_SETTINGS_PATTERN.test('textRepaired')).toBe(true);
  });

  it('names only tables and columns the schema has', async () => {
    const page = await devicesPage();
    const db = await page.db.openDatabase('sqlite:catalogue.db');
    const columnsOf = async (table: string) =>
      (await db.select<{ name: string }>('SELECT name FROM pragma_table_info($1)', [table])).map((r) => r.name);
    for (const t of SYNC_TABLES) {
      const cols = await columnsOf(t.name);
      const combined = t.combine ? [...Object.keys(t.combine.blank), ...t.combine.joined] : [];
      const named = [
        t.pk, ...t.natural, ...Object.keys(t.refs), ...(t.tsCol ? [t.tsCol] : []), ...Object.keys(t.local), ...(t.devices ?? []),
        ...combined,
      ];
      expect({ table: t.name, missing: named.filter((c) => !cols.includes(c)) }).toEqual({ table: t.name, missing: [] });
      for (const target of Object.values(t.refs)) expect(SYNC_TABLES.some((s) => s.name === target)).toBe(true);
    }
    for (const t of UNSYNCED_REFERENCES) {
      const cols = await columnsOf(t.name);
      expect({ table: t.name, missing: Object.keys(t.refs).filter((c) => !cols.includes(c)) }).toEqual({ table: t.name, missing: [] });
      for (const target of Object.values(t.refs)) expect(SYNC_TABLES.some((s) => s.name === target)).toBe(true);
    }
  });
});

describe('recording local changes', () => {
  async function recorded(setup: string[], change: string): Promise<number | undefined> {
    const { folder } = shared();
    const d = await openDevice('a', folder);
    await d.pass();
    for (const s of setup) await d.run(s);
    await d.pass(); // sends the setup, leaving no changes
    await d.run(change);
    return pendingCount(d);
  }

  const gallery = [
    "INSERT INTO galleries (id, project_id, slug, title, created_at) VALUES ('g1', 'p1', 's', 'G', 'x')",
    "INSERT INTO gallery_photos (id, gallery_id, file_name, local_path) VALUES ('f1', 'g1', 'a.jpg', '/a.jpg')",
  ];
  it.each([
    { name: "a gallery's source_folder only", setup: gallery, change: "UPDATE galleries SET source_folder = '/x'", n: 0 },
    { name: "a photo's local_path and src_sig only", setup: gallery, change: "UPDATE gallery_photos SET local_path = '/b', src_sig = 's'", n: 0 },
    { name: 'a column set to the value it has', setup: gallery, change: "UPDATE galleries SET title = 'G'", n: 0 },
    { name: 'a synced column', setup: gallery, change: "UPDATE galleries SET title = 'H'", n: 1 },
    { name: 'a deletion', setup: gallery, change: 'DELETE FROM gallery_photos', n: 1 },
    { name: 'dailySendCap', setup: [], change: "INSERT INTO settings (key, value) VALUES ('dailySendCap', '5')", n: 1 },
    { name: 'backupFolder', setup: [], change: "INSERT INTO settings (key, value) VALUES ('backupFolder', '\"/b\"')", n: 0 },
    { name: 'syncMain', setup: [], change: "INSERT INTO settings (key, value) VALUES ('syncMain', 'false')", n: 0 },
    { name: 'a stored key that is no setting', setup: [], change: "INSERT INTO settings (key, value) VALUES ('onceFlag', '1')", n: 0 },
    {
      name: 'an edit under INSERT OR IGNORE',
      setup: ["INSERT INTO suppression (value, kind, created_at) VALUES ('x@y', 'email', 'x')"],
      change: "INSERT OR IGNORE INTO suppression (value, kind, created_at) VALUES ('z@y', 'email', 'x')",
      n: 1,
    },
  ])('$name: $n change rows', async ({ setup, change, n }) => {
    expect(await recorded(setup, change)).toBe(n);
  });

  it('keeps one change row per record, with the newest sequence number', async () => {
    const { folder } = shared();
    const d = await openDevice('a', folder);
    await d.pass();
    await addLead(d, 'l1');
    const first = await one<number>(d.db, 'SELECT seq FROM _sync_changes');
    for (const name of ['B', 'C', 'D']) await d.run("UPDATE leads SET name = $1 WHERE id = 'l1'", [name]);
    expect(await d.db.select('SELECT tbl, pk FROM _sync_changes')).toEqual([{ tbl: 'leads', pk: 'l1' }]);
    expect(await one<number>(d.db, 'SELECT seq FROM _sync_changes')).toBeGreaterThan(first as number);
  });

  it('installs 96 triggers once, and again when a column is added', async () => {
    const page = await devicesPage();
    const { folder } = shared();
    const d = await openDevice('a', folder, { file: 'columns.db' });
    await d.pass();
    const count = "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '_sync_%'";
    expect(await one(d.db, count)).toBe(96);
    const print = await one<string>(d.db, "SELECT v FROM _sync_state WHERE k = 'triggers'");
    expect(print).toMatch(/^-?\d+:96$/);
    await installSyncTriggers(d.db);
    expect(await one(d.db, "SELECT v FROM _sync_state WHERE k = 'triggers'")).toBe(print);

    await d.db.execute("ALTER TABLE leads ADD COLUMN mood TEXT DEFAULT ''");
    const reopened = await page.db.openDatabase('sqlite:columns.db'); // a new handle reads the columns again
    await installSyncTriggers(reopened);
    expect(await one(reopened, "SELECT v FROM _sync_state WHERE k = 'triggers'")).not.toBe(print);
    await reopened.execute("INSERT INTO leads (id, name, created_at, updated_at) VALUES ('m', 'M', 'x', 'x')");
    await reopened.execute('DELETE FROM _sync_changes');
    await reopened.execute("UPDATE leads SET mood = 'sunny'");
    expect(await one(reopened, 'SELECT count(*) FROM _sync_changes')).toBe(1);
  });
});

describe('two computers', () => {
  it('carries an added lead, an edit on the other computer and a deletion', async () => {
    const { a, b } = await pair();
    await addLead(a, 'l1', 'One');
    await a.pass();
    expect((await b.pass()).applied).toBe(1);
    expect(await leadName(b, 'l1')).toBe('One');
    await b.run("UPDATE leads SET name = 'Uno' WHERE id = 'l1'");
    await b.pass();
    await a.pass();
    expect(await leadName(a, 'l1')).toBe('Uno');
    await a.run("DELETE FROM leads WHERE id = 'l1'");
    await quiesce([a, b]);
    expect(await leadName(b, 'l1')).toBeUndefined();
    await expectConverged([a, b]);
  });

  it('lists the other computers with a readable meta.json', async () => {
    const { root, folder, a } = await pair();
    const r = await a.pass();
    expect(r.others).toEqual([{ id: 'b00000000001', name: 'Computer b', seen: expect.any(String) }]);
    const meta = JSON.parse(readFileSync(join(root, 'devices', r.device, 'meta.json'), 'utf8'));
    expect(Object.keys(meta)).toEqual(['id', 'name', 'seen', 'app', 'snap']);
    expect(await readSyncDevice(a.db)).toBe(r.device);
    const c = await openDevice('c', folder);
    expect(await readSyncDevice(c.db)).toBeNull();
  });

  it.each([
    {
      name: 'an edit at the same millisecond on both: the greater device id wins on both',
      run: async (a: Device, b: Device) => {
        await addLead(a, 'l1');
        await quiesce([a, b]);
        await a.run("UPDATE leads SET name = 'from a' WHERE id = 'l1'");
        await b.run("UPDATE leads SET name = 'from b' WHERE id = 'l1'");
        for (const d of [a, b]) await d.db.execute('UPDATE _sync_changes SET ts = $1', [T.replace('2026-12-01', '2027-01-01')]);
        await quiesce([a, b]);
        expect(await leadName(a, 'l1')).toBe('from b');
      },
    },
    {
      name: 'a natural-key check with an empty natural column merges nothing',
      run: async (a: Device, b: Device) => {
        const act = "INSERT INTO activity (id, project_id, at, kind, text) VALUES ($1, 'p1', $2, 'note', '')";
        await a.run(act, ['x1', T]);
        await b.run(act, ['x2', T]);
        await quiesce([a, b]);
        expect(await one(a.db, 'SELECT count(*) FROM activity')).toBe(2);
      },
    },
    {
      name: 'the same activity made on both computers becomes one row',
      run: async (a: Device, b: Device) => {
        const act = "INSERT INTO activity (id, project_id, at, kind, text) VALUES ($1, 'p1', $2, 'note', 'Called')";
        await a.run(act, ['x1', T]);
        await b.run(act, ['x2', T]);
        await quiesce([a, b]);
        expect(await a.db.select('SELECT id FROM activity')).toEqual([{ id: 'x1' }]);
      },
    },
    {
      name: 'a deletion leaves a tombstone, so an older copy arriving later is skipped',
      run: async (a: Device, b: Device) => {
        await addLead(a, 'l1');
        await quiesce([a, b]);
        await b.run("DELETE FROM leads WHERE id = 'l1'");
        await quiesce([a, b]);
        const merger = new SyncMerger(a.db, 'a00000000001');
        await merger.load();
        await merger.apply([{ t: 'leads', pk: 'l1', ts: T, dev: 'zzz', row: { id: 'l1', name: 'Back', created_at: T, updated_at: T } }]);
        expect({ applied: merger.applied, skipped: merger.skipped }).toEqual({ applied: 0, skipped: 1 });
        expect(await one(a.db, "SELECT del FROM _sync_row WHERE tbl = 'leads' AND pk = 'l1'")).toBe(1);
      },
    },
    {
      name: 'a deletion against a later edit: the edit wins',
      run: async (a: Device, b: Device) => {
        await addLead(a, 'l1');
        await quiesce([a, b]);
        await a.run("DELETE FROM leads WHERE id = 'l1'");
        await b.run("UPDATE leads SET name = 'Kept' WHERE id = 'l1'");
        await b.db.execute("UPDATE _sync_changes SET ts = '2099-01-01T00:00:00.000Z'");
        await quiesce([a, b]);
        expect(await leadName(a, 'l1')).toBe('Kept');
      },
    },
    {
      name: 'backupFolder and syncMain stay; dailySendCap goes',
      run: async (a: Device, b: Device) => {
        for (const [k, v] of [['backupFolder', '"/a"'], ['syncMain', 'false'], ['dailySendCap', '7']]) {
          await a.run('INSERT INTO settings (key, value) VALUES ($1, $2)', [k, v]);
        }
        await quiesce([a, b]);
        const keys = "SELECT key, value FROM settings WHERE key IN ('backupFolder', 'syncMain', 'dailySendCap')";
        expect(await b.db.select(keys)).toEqual([{ key: 'dailySendCap', value: '7' }]);
      },
    },
    {
      name: 'a local-only column keeps its value here',
      run: async (a: Device, b: Device) => {
        await a.run("INSERT INTO galleries (id, project_id, slug, title, source_folder, created_at) VALUES ('g1', 'p', 's', 'G', '/on/a', 'x')");
        await quiesce([a, b]);
        expect(await one(b.db, 'SELECT source_folder FROM galleries')).toBe('');
        await b.run("UPDATE galleries SET source_folder = '/on/b'");
        await a.run("UPDATE galleries SET title = 'H'");
        await quiesce([a, b]);
        expect(await b.db.select('SELECT title, source_folder FROM galleries')).toEqual([{ title: 'H', source_folder: '/on/b' }]);
      },
    },
  ])('$name', async ({ run }) => {
    const { a, b } = await pair();
    await run(a, b);
    await expectConverged([a, b]);
  });

  it('merges a lead found on both computers into the lower key, references included', async () => {
    const { a, b } = await pair();
    await addLead(a, 'k1', 'On a', 'place-1');
    await addLead(b, 'k2', 'On b', 'place-1');
    const children = [
      "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, created_at) VALUES ('d1', 'k2', 's', 'b', 's', 'b', 'x')",
      "INSERT INTO sends (id, lead_id, to_email, subject, sent_at) VALUES ('s1', 'k2', 'a@b', 's', 'x')",
      "INSERT INTO replies (id, lead_id, kind, created_at) VALUES ('r1', 'k2', 'reply', 'x')",
      "INSERT INTO lead_contacts (id, lead_id, created_at) VALUES ('c1', 'k2', 'x')",
      "INSERT INTO lead_notes (id, lead_id, at, body, created_at) VALUES ('n1', 'k2', 'x', 'b', 'x')",
      "INSERT INTO clients (id, name, lead_id, created_at, updated_at) VALUES ('cl1', 'C', 'k2', 'x', 'x')",
      "INSERT INTO projects (id, client_id, lead_id, title, slug, created_at, updated_at) VALUES ('p1', 'cl1', 'k2', 'P', 'p', 'x', 'x')",
    ];
    for (const s of children) await b.run(s);
    await quiesce([a, b]);
    await expectConverged([a, b]);
    for (const d of [a, b]) {
      expect(await d.db.select('SELECT id FROM leads')).toEqual([{ id: 'k1' }]);
      for (const t of ['drafts', 'sends', 'replies', 'lead_contacts', 'lead_notes', 'clients', 'projects']) {
        expect({ t, ids: await d.db.select(`SELECT DISTINCT lead_id FROM ${t}`) }).toEqual({ t, ids: [{ lead_id: 'k1' }] });
      }
      expect(await d.db.select('SELECT tbl, loser, winner FROM _sync_alias')).toEqual([{ tbl: 'leads', loser: 'k2', winner: 'k1' }]);
    }
    // An entry for the merged-away key is skipped.
    const merger = new SyncMerger(a.db, 'a00000000001');
    await merger.load();
    await merger.apply([{ t: 'leads', pk: 'k2', ts: '2099-01-01T00:00:00.000Z', dev: 'z', row: { id: 'k2', name: 'x', created_at: T, updated_at: T } }]);
    expect(merger.skipped).toBe(1);
    // A child arriving later for the merged-away key points at the survivor.
    await merger.apply([{ t: 'drafts', pk: 'd9', ts: T, dev: 'z', row: { id: 'd9', lead_id: 'k2', subject: 's', body: 'b', original_subject: 's', original_body: 'b', created_at: 'x' } }]);
    expect(await one(a.db, "SELECT lead_id FROM drafts WHERE id = 'd9'")).toBe('k1');
  });

  // The same venue on both computers: only found on the desktop (a, the lower key), worked on the
  // laptop (b). Whichever edit is later, the merged lead keeps what each side knew.
  const found = {
    status: 'new', phone: '555 0100', email: '', contact_name: '', website: 'https://hall.example', notes: 'Found near Main St',
  };
  const worked = {
    status: 'call', phone: '', email: 'events@hall.example', contact_name: 'Sam', website: 'https://thehall.example',
    notes: 'Found near Main St\nBooked a call on Dec 2, 2026',
  };
  it.each([
    {
      name: 'the laptop edited later',
      desktop: found, laptop: worked, later: 'laptop',
      merged: { ...worked, phone: '555 0100' },
    },
    {
      name: 'the desktop edited later',
      desktop: { ...found, status: 'audited', notes: 'Found near Main St\nAudited' }, laptop: worked, later: 'desktop',
      merged: { ...worked, status: 'audited', phone: '555 0100', website: 'https://hall.example', notes: `${worked.notes}\nAudited` },
    },
  ])('merges a lead found on both field by field: $name', async ({ desktop, laptop, later, merged }) => {
    const { a, b } = await pair();
    const insert = (d: Device, id: string, lead: typeof found) =>
      d.run(
        `INSERT INTO leads (id, place_id, name, status, phone, email, contact_name, website, notes, created_at, updated_at)
         VALUES ($1, 'place-1', 'The Hall', $2, $3, $4, $5, $6, $7, $8, $8)`,
        [id, lead.status, lead.phone, lead.email, lead.contact_name, lead.website, lead.notes, T],
      );
    await insert(a, 'k1', desktop);
    await insert(b, 'k2', laptop);
    for (const [d, who] of [[a, 'desktop'], [b, 'laptop']] as const) {
      await d.db.execute('UPDATE _sync_changes SET ts = $1', [who === later ? '2026-12-02T10:00:00.000Z' : T]);
    }
    // Logged on each computer; brief answers and audit batches stay on the computer that has them.
    for (const [d, lead] of [[a, 'k1'], [b, 'k2']] as const) {
      await d.run("INSERT INTO lead_notes (id, lead_id, at, body, created_at) VALUES ($1, $2, 'x', 'Called', 'x')", [`n-${d.name}`, lead]);
      await d.run("INSERT INTO brandy_answers (id, lead_id, submitted_at, data) VALUES ($1, $2, 'x', '{}')", [`ba-${d.name}`, lead]);
    }
    await b.run("INSERT INTO batch_items (id, batch_id, lead_id, facts, emails) VALUES ('bi', 'job', 'k2', '{}', '[]')");
    await quiesce([a, b]);
    await expectConverged([a, b]);
    const columns = Object.keys(found).join(', ');
    for (const d of [a, b]) {
      expect(await d.db.select(`SELECT id, ${columns} FROM leads`)).toEqual([{ id: 'k1', ...merged }]);
      expect(await d.db.select('SELECT id, lead_id FROM lead_notes ORDER BY id')).toEqual([
        { id: 'n-a', lead_id: 'k1' },
        { id: 'n-b', lead_id: 'k1' },
      ]);
      expect(await d.db.select('SELECT id, lead_id FROM brandy_answers')).toEqual([{ id: `ba-${d.name}`, lead_id: 'k1' }]);
    }
    expect(await b.db.select('SELECT lead_id FROM batch_items')).toEqual([{ lead_id: 'k1' }]);
  });

  // `_id` columns that hold no key of a synced row: outside services' ids, a brief's key (its
  // project's; projects never merge) and an audit batch's job, which stays on each computer.
  const NOT_REFERENCES: Record<string, readonly string[]> = {
    leads: ['place_id'],
    drafts: ['message_id'],
    sends: ['message_id'],
    replies: ['message_id', 'answer_message_id'],
    outbox: ['message_id'],
    installments: ['stripe_price_id', 'stripe_link_id', 'stripe_session_id', 'extra_session_id'],
    bookings: ['calendar_event_id'],
    project_briefs: ['project_id'],
    pay_links_to_close: ['link_id', 'session_id'],
    batch_items: ['batch_id'],
  };

  it('declares every _id column of every table, and a merge points every reference at the winner on both', async () => {
    const { a, b } = await pair();
    type Ref = { table: string; col: string; target: string };
    const refsOf = (tables: readonly { name: string; refs: Readonly<Record<string, string>> }[]): Ref[] =>
      tables.flatMap((t) => Object.entries(t.refs).map(([col, target]) => ({ table: t.name, col, target })));
    const refs = refsOf(SYNC_TABLES);
    // Rows of the tables that don't sync never travel: each computer rewrites its own.
    const kept = refsOf(UNSYNCED_REFERENCES);
    const tables = await b.db.select<{ name: string }>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT GLOB 'sqlite_*' AND name NOT GLOB '_sync_*'",
    );
    expect(tables.length).toBeGreaterThan(SYNC_TABLES.length);
    for (const { name } of tables) {
      const ids = (await b.db.select<{ name: string }>('SELECT name FROM pragma_table_info($1)', [name]))
        .map((c) => c.name)
        .filter((c) => c.endsWith('_id'));
      const declared = [...refs, ...kept].filter((r) => r.table === name).map((r) => r.col);
      const undeclared = ids.filter((c) => !declared.includes(c) && !NOT_REFERENCES[name]?.includes(c));
      expect({ table: name, undeclared }).toEqual({ table: name, undeclared: [] });
    }

    // A row of every referencing table, pointing at a row that a's merge makes a loser: synced ones
    // on b, one written before the merge reaches b, one after; the others on a, before the merge.
    const addChild = async (d: Device, id: string, { table, col, target }: Ref) => {
      const columns = await d.db.select<{ name: string; notnull: number; dflt_value: unknown; pk: number }>(
        'SELECT name, "notnull", dflt_value, pk FROM pragma_table_info($1)',
        [table],
      );
      const row: Record<string, string> = {};
      // Every value its own, so no two rows share a natural key.
      for (const c of columns) if (c.pk || (c.notnull && c.dflt_value === null)) row[c.name] = `${id}-${c.name}`;
      row[col] = `loser-${target}`;
      const names = Object.keys(row);
      await d.run(`INSERT INTO ${table} (${names.join(', ')}) VALUES (${names.map((_, i) => `$${i + 1}`).join(', ')})`, Object.values(row));
    };
    for (const [i, r] of refs.entries()) await addChild(b, `before${i}`, r);
    for (const [i, r] of kept.entries()) await addChild(a, `kept${i}`, r);
    await quiesce([a, b]);
    for (const target of new Set([...refs, ...kept].map((r) => r.target))) await makeAlias(a.db, target, `loser-${target}`, `winner-${target}`);
    for (const [i, r] of refs.entries()) await addChild(b, `after${i}`, r);
    await quiesce([a, b]);

    await expectConverged([a, b]);
    const held = async (d: Device, { table, col, target }: Ref) => {
      const v = await d.db.select(`SELECT DISTINCT ${col} AS v FROM ${table} WHERE ${col} LIKE '%-${target}'`);
      expect({ at: d.name, table, col, v }).toEqual({ at: d.name, table, col, v: [{ v: `winner-${target}` }] });
    };
    for (const d of [a, b]) for (const r of refs) await held(d, r);
    for (const r of kept) await held(a, r);
  });

  it('tells the others a merged-away lead is gone, even after an edit there and without the survivor', async () => {
    const cloud = new Cloud(newFolder());
    const a = await openDevice('a', cloud.view('a'));
    const b = await openDevice('b', cloud.view('b'));
    await a.pass();
    await b.pass();
    await addLead(a, 'k1', 'On a', 'place-1');
    await a.pass();
    await addLead(b, 'k2', 'On b', 'place-1');
    await b.pass();
    await cloud.deliver('a');
    await a.pass(); // k2 merged into k1 here
    await a.run("DELETE FROM leads WHERE id = 'k1'");
    await a.pass({ compactAfter: 1 }); // b will read a's snapshot, which holds no k1 to merge with
    await b.run("UPDATE leads SET name = 'edited on b, later' WHERE id = 'k2'");
    await quiesce([a, b], async () => {
      await cloud.deliver('a');
      await cloud.deliver('b');
    });
    await expectConverged([a, b]);
    expect(await b.db.select('SELECT id FROM leads')).toEqual([]);
  });

  it('sends again a row whose reference it pointed at a merge winner', async () => {
    const cloud = new Cloud(newFolder());
    const [a, b] = [await openDevice('a', cloud.view('a')), await openDevice('b', cloud.view('b'))];
    await a.pass();
    await b.pass();
    await addLead(b, 'k2', 'On b', 'place-1');
    await b.pass();
    await b.run(
      "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, created_at) VALUES ('d1', 'k2', 's', 'b', 's', 'b', 'x')",
    );
    await b.run("DELETE FROM leads WHERE id = 'k2'"); // b never meets k1 while it has k2
    await addLead(a, 'k1', 'On a', 'place-1');
    await quiesce([a, b], async () => {
      await cloud.deliver('a');
      await cloud.deliver('b');
    });
    await expectConverged([a, b]);
    expect(await b.db.select('SELECT lead_id FROM drafts')).toEqual([{ lead_id: 'k1' }]);
  });

  it('reads a compacted device from its snapshot, then the segments after it', async () => {
    const { root, folder } = shared();
    const a = await openDevice('a', folder);
    // l1 predates the first pass (its snapshot carries it); l2 to l4 are segments 1 to 3, which
    // the snapshot of the fourth pass covers; l5 is segment 4.
    for (let i = 1; i <= 4; i++) {
      await addLead(a, `l${i}`);
      await a.pass({ compactAfter: 3 });
    }
    await addLead(a, 'l5');
    await a.pass({ compactAfter: 3 });
    const dir = join(root, 'devices', 'a00000000001');
    expect(readdirSync(dir).sort()).toEqual(['meta.json', 'seg-00000004.json', 'snapshot.json']);
    const c = await openDevice('c', folder);
    await c.pass();
    expect(await one(c.db, "SELECT v FROM _sync_state WHERE k = 'cur:a00000000001'")).toBe('4');
    expect(await one(c.db, 'SELECT count(*) FROM leads')).toBe(5);
  });

  it('stops at a missing segment until it arrives', async () => {
    const { root, a, b } = await pair();
    for (const id of ['l1', 'l2', 'l3']) {
      await addLead(a, id);
      await a.pass();
    }
    const seg2 = join(root, 'devices', 'a00000000001', 'seg-00000002.json');
    renameSync(seg2, `${seg2}.away`);
    await b.pass();
    expect(await b.db.select('SELECT id FROM leads')).toEqual([{ id: 'l1' }]);
    renameSync(`${seg2}.away`, seg2);
    await b.pass();
    expect(await one(b.db, 'SELECT count(*) FROM leads')).toBe(3);
  });
});

describe('mended behaviour', () => {
  // The page edits the row just before the merger's batch reaches the database.
  function editingBeforeApply(db: Db, edit: () => Promise<void>): Db {
    let armed = true;
    return {
      execute: (s, v) => db.execute(s, v),
      batch: (s) => db.batch(s),
      select: async (s, v) => {
        if (armed && s.includes('SAVEPOINT sync_apply')) {
          armed = false;
          await edit();
        }
        return db.select(s, v);
      },
    };
  }

  it('keeps an edit the page makes while an older entry applies', async () => {
    const { a, b } = await pair();
    await addLead(a, 'l1');
    await quiesce([a, b]);
    await a.run("UPDATE leads SET name = 'older, from a' WHERE id = 'l1'");
    await a.pass();
    await new Promise((r) => setTimeout(r, 5)); // the page's edit is later
    const page = editingBeforeApply(b.db, () => b.run("UPDATE leads SET name = 'newer, on b' WHERE id = 'l1'"));
    const r = await b.pass({ db: page });
    expect(r).toMatchObject({ applied: 0, skipped: 1 });
    expect(await leadName(b, 'l1')).toBe('newer, on b');
    await quiesce([a, b]);
    expect(await leadName(a, 'l1')).toBe('newer, on b');
    await expectConverged([a, b]);
  });

  it('drops a pending local change that a newer entry beat', async () => {
    const { a, b } = await pair();
    await addLead(a, 'l1');
    await quiesce([a, b]);
    await a.run("UPDATE leads SET name = 'from a' WHERE id = 'l1'");
    await a.pass();
    const page = editingBeforeApply(b.db, async () => {
      await b.run("UPDATE leads SET name = 'stale on b' WHERE id = 'l1'");
      await b.db.execute("UPDATE _sync_changes SET ts = '2000-01-01T00:00:00.000Z'");
    });
    const r = await b.pass({ db: page });
    expect(r.applied).toBe(1);
    expect(await pendingCount(b)).toBe(0);
    await quiesce([a, b]);
    expect(await leadName(b, 'l1')).toBe('from a');
    await expectConverged([a, b]);
  });

  it('tries an entry that failed here again at the next pass, without the row being edited again', async () => {
    const { a, b } = await pair();
    await b.run("CREATE TRIGGER held BEFORE INSERT ON leads WHEN NEW.id = 'l1' BEGIN SELECT RAISE(ABORT, 'held back'); END");
    await addLead(a, 'l1', 'One');
    await a.pass();
    expect(await b.pass()).toMatchObject({ applied: 0, failed: 1, firstError: 'leads: held back' });
    expect(await b.pass()).toMatchObject({ applied: 0, failed: 1 });
    await b.run('DROP TRIGGER held');
    expect(await b.pass()).toMatchObject({ applied: 1, failed: 0 });
    expect(await leadName(b, 'l1')).toBe('One');
    expect(await b.pass()).toMatchObject({ applied: 0, skipped: 0, failed: 0 });
    await expectConverged([a, b]);
  });

  it('clears an echo flag left by a crash, so the row syncs again', async () => {
    const { a, b } = await pair();
    await addLead(a, 'l1');
    await quiesce([a, b]);
    await b.db.execute("UPDATE _sync_row SET echo = 1 WHERE pk = 'l1'");
    await b.pass();
    await b.run("UPDATE leads SET name = 'after the crash' WHERE id = 'l1'");
    await quiesce([a, b]);
    expect(await leadName(a, 'l1')).toBe('after the crash');
  });

  it('converges when a computer’s clock is an hour behind', async () => {
    const { folder } = shared();
    const a = await openDevice('a', folder);
    const b = await openDevice('b', folder, { offset: -3_600_000 });
    await addLead(a, 'l1');
    await quiesce([a, b]);
    await a.run("UPDATE leads SET name = 'a, on time' WHERE id = 'l1'");
    await quiesce([a, b]);
    await b.run("UPDATE leads SET name = 'b, an hour behind' WHERE id = 'l1'");
    await quiesce([a, b]);
    expect(await leadName(a, 'l1')).toBe('b, an hour behind');
    await expectConverged([a, b]);
  });

  it('never writes a segment number again after a crash before segN was stored', async () => {
    const { root, a, b } = await pair();
    await addLead(a, 'l1');
    await a.pass();
    const n = Number(await one(a.db, "SELECT v FROM _sync_state WHERE k = 'segN'"));
    await a.db.execute("UPDATE _sync_state SET v = $1 WHERE k = 'segN'", [String(n - 1)]);
    await addLead(a, 'l2');
    await a.pass();
    const dir = join(root, 'devices', 'a00000000001');
    expect(readdirSync(dir).filter((f) => f.startsWith('seg-'))).toEqual([
      `seg-${String(n).padStart(8, '0')}.json`,
      `seg-${String(n + 1).padStart(8, '0')}.json`,
    ]);
    await quiesce([a, b]);
    expect(await one(b.db, 'SELECT count(*) FROM leads')).toBe(2);
  });

  it('writes a snapshot at once into a folder without one of this device', async () => {
    const { a } = await pair();
    await addLead(a, 'l1');
    await a.pass();
    const other = newFolder();
    await a.pass({ folder: fsFolder(other) });
    const snap = JSON.parse(readFileSync(join(other, 'devices', 'a00000000001', 'snapshot.json'), 'utf8'));
    expect(snap.entries.map((e: { pk: string }) => e.pk)).toEqual(['l1']);
  });

  it('sends edits made while sync was off when it is back on, with the same device id', async () => {
    const { a, b } = await pair();
    await addLead(a, 'l1');
    await quiesce([a, b]);
    // Off: no passes, triggers still installed.
    await addLead(a, 'l2');
    for (const n of ['x', 'y', 'z']) await a.run("UPDATE leads SET name = $1 WHERE id = 'l1'", [n]);
    expect(await pendingCount(a)).toBe(2);
    const r = await a.pass();
    expect(r).toMatchObject({ device: 'a00000000001', exported: 2 });
    await quiesce([a, b]);
    expect(await leadName(b, 'l1')).toBe('z');
    await expectConverged([a, b]);
  });

  it('makes a database copied to another computer a new device that reads the others afresh', async () => {
    const { folder, a, b } = await pair();
    await addLead(a, 'l1');
    await addLead(b, 'l2');
    await quiesce([a, b]);
    const page = await devicesPage();
    const copy = join(page.configDir, 'restored.db');
    new BetterSqlite(join(page.configDir, a.file)).exec(`VACUUM INTO '${copy}'`).close();
    const c = await openDevice('c', folder, { file: 'restored.db', machineKey: 'another-machine' });
    const r = await c.pass();
    expect(r.device).not.toBe('a00000000001');
    expect(await one(c.db, "SELECT v FROM _sync_state WHERE k = 'prev'")).toBe('a00000000001');
    await addLead(c, 'l3');
    await quiesce([a, b, c]);
    await expectConverged([a, b, c]);
    expect(await one(b.db, 'SELECT count(*) FROM leads')).toBe(3);
  });
});

describe('files from the folder are outside input', () => {
  async function merged(entries: unknown[]) {
    const { a } = await pair();
    await a.run("INSERT INTO leads (id, name, created_at, updated_at) VALUES ('old', 'Old', 'x', 'x')");
    const merger = new SyncMerger(a.db, 'a00000000001');
    await merger.load();
    await merger.apply(entries);
    return { a, merger };
  }
  const lead = (row: unknown, more: object = {}) => ({ t: 'leads', pk: 'n1', ts: T, dev: 'z', row, ...more });
  const good = { id: 'n1', name: 'New', created_at: T, updated_at: T };

  it.each([
    { name: 'not an object', entry: 5, outcome: 'failed', error: "An entry isn't an object." },
    { name: 'a table outside the catalogue', entry: { ...lead(good), t: 'usage' }, outcome: 'skipped' },
    { name: 'a key that is not text', entry: lead(good, { pk: 7 }), outcome: 'skipped' },
    { name: 'a setting that stays on each computer', entry: { t: 'settings', pk: 'syncMain', ts: T, dev: 'z', row: { key: 'syncMain', value: '1' } }, outcome: 'skipped' },
    { name: 'a time that is no time', entry: lead(good, { ts: 'yesterday' }), outcome: 'failed', error: "leads: The entry's time or device isn't valid." },
    { name: 'a row that is a list', entry: lead([1]), outcome: 'failed', error: "leads: The entry's row isn't an object." },
    { name: 'a value that is an object', entry: lead({ ...good, name: { x: 1 } }), outcome: 'failed', error: "leads: The value of name isn't a plain value." },
    { name: 'a value that is a list', entry: lead({ ...good, tags: ['a'] }), outcome: 'failed', error: "leads: The value of tags isn't a plain value." },
    { name: "a row whose key isn't the entry's", entry: lead({ ...good, id: 'old' }), outcome: 'failed', error: "leads: The row's key isn't the entry's key." },
    { name: 'a row missing a required column', entry: lead({ id: 'n1' }), outcome: 'failed', error: 'leads: NOT NULL constraint failed: leads.name' },
    { name: 'columns this table does not have', entry: lead({ ...good, 'name" = 1; --': 'x', nope: 1 }), outcome: 'applied' },
  ])('$name: $outcome', async ({ entry, outcome, error }) => {
    const { a, merger } = await merged([entry]);
    expect({ applied: merger.applied, skipped: merger.skipped, failed: merger.failed }).toEqual({
      applied: 0, skipped: 0, failed: 0, [outcome]: 1,
    });
    expect(merger.firstError).toBe(error ?? '');
    expect(await leadName(a, 'old')).toBe('Old');
    expect(await one(a.db, 'SELECT count(*) FROM _sync_row WHERE echo <> 0')).toBe(0);
  });

  it('stores booleans as 1 and 0, and a number key equal as text', async () => {
    const { a, merger } = await merged([
      { t: 'searches', pk: 's1', ts: T, dev: 'z', row: { id: 's1', name: 'S', query: 'q', created_at: T, saved: true, auto_audit: false } },
      { t: 'suppression', pk: '5', ts: T, dev: 'z', row: { value: 5, kind: 'email', created_at: T } },
    ]);
    expect(merger.applied).toBe(2);
    expect(await a.db.select('SELECT saved, auto_audit FROM searches')).toEqual([{ saved: 1, auto_audit: 0 }]);
    expect(await one(a.db, 'SELECT value FROM suppression')).toBe('5');
  });

  it('counts the failing entry of a batch and applies the rest', async () => {
    const rows = Array.from({ length: 5 }, (_, i) => lead({ ...good, id: `n${i}` }, { pk: `n${i}` }));
    (rows[2] as { row: object }).row = { id: 'n2' }; // name missing: NOT NULL fails in SQL
    const { a, merger } = await merged(rows);
    expect({ applied: merger.applied, failed: merger.failed }).toEqual({ applied: 4, failed: 1 });
    expect(await one(a.db, "SELECT count(*) FROM leads WHERE id LIKE 'n%'")).toBe(4);
  });

  it('treats unreadable files as missing: a bad meta leaves the device unlisted, a bad segment stops it', async () => {
    const { root, a, b } = await pair();
    await addLead(a, 'l1');
    await a.pass();
    await addLead(a, 'l2');
    await a.pass();
    const dir = join(root, 'devices', 'a00000000001');
    const segs = readdirSync(dir).filter((f) => f.startsWith('seg-')).sort();
    const last = join(dir, segs[segs.length - 1] as string);
    const whole = readFileSync(last, 'utf8');
    await fsFolder(root).write(`devices/a00000000001/${segs[segs.length - 1]}`, whole.slice(0, 20));
    await fsFolder(root).write('devices/a00000000001/meta.json', '{"id": 5}');
    const r = await b.pass();
    expect(r.others).toEqual([]);
    expect(await b.db.select('SELECT id FROM leads')).toEqual([{ id: 'l1' }]);
    await fsFolder(root).write(`devices/a00000000001/${segs[segs.length - 1]}`, whole);
    await b.pass();
    expect(await one(b.db, 'SELECT count(*) FROM leads')).toBe(2);
    expect(existsSync(last)).toBe(true);
  });

  it("names another computer's file it couldn't read, and still applies the others'", async () => {
    const { folder, a, b } = await pair();
    const c = await openDevice('c', folder);
    await addLead(c, 'c1');
    await c.pass();
    await addLead(a, 'a1');
    await a.pass();
    // As the core refuses a file past the size limit (or a link): the read fails with its text.
    const refused = "Couldn't read /cloud/devices/a00000000001/seg-00000001.json: it's over 64 MiB, more than a sync file holds";
    const refusing: SyncFolder = {
      ...folder,
      read: (path) => (path.includes('a00000000001/seg-') ? Promise.reject(refused) : folder.read(path)),
    };
    const r = await b.pass({ folder: refusing });
    expect({ failed: r.failed, firstError: r.firstError }).toEqual({ failed: 1, firstError: refused });
    expect(await b.db.select('SELECT id FROM leads ORDER BY id')).toEqual([{ id: 'c1' }]);
    // Nothing is lost: once the file reads, its entries come in.
    expect((await b.pass()).failed).toBe(0);
    expect(await b.db.select('SELECT id FROM leads ORDER BY id')).toEqual([{ id: 'a1' }, { id: 'c1' }]);
  });
});

describe('a cloud between the computers', () => {
  async function overCloud() {
    const cloud = new Cloud(newFolder());
    const a = await openDevice('a', cloud.view('a'));
    const b = await openDevice('b', cloud.view('b'));
    return { cloud, a, b };
  }
  const all = (cloud: Cloud) => async () => {
    await cloud.deliver('a');
    await cloud.deliver('b');
  };

  it.each([
    { name: 'late: segments held back a pass', how: { hold: (p: string) => p.includes('seg-') } },
    { name: 'out of order', how: { order: <U>(u: U[]) => [...u].reverse() } },
    { name: 'truncated, then whole', how: { truncate: (p: string) => p.endsWith('.json') } },
    { name: 'conflicted copies next to the files', how: { conflict: (p: string) => p.endsWith('meta.json') || p.includes('seg-') } },
    { name: 'segments gone before the new snapshot', how: { hold: (p: string) => p.endsWith('snapshot.json') } },
  ])('$name', async ({ how }) => {
    const { cloud, a, b } = await overCloud();
    await addLead(a, 'l1', 'One');
    await addLead(b, 'l9', 'Nine');
    for (let i = 0; i < 4; i++) {
      await a.run("UPDATE leads SET name = $1 WHERE id = 'l1'", [`a${i}`]);
      await a.pass({ compactAfter: 2 });
      await cloud.deliver('b', how);
      await b.run("UPDATE leads SET name = $1 WHERE id = 'l9'", [`b${i}`]);
      await b.pass({ compactAfter: 2 });
      await cloud.deliver('a', how);
      await a.pass({ compactAfter: 2 });
    }
    await quiesce([a, b], all(cloud));
    await expectConverged([a, b]);
    expect(await leadName(b, 'l1')).toBe('a3');
  });
});

describe('a folder call failing part-way through a pass', () => {
  it('loses nothing: after each failure, more passes bring both computers level', async () => {
    const { folder, a, b } = await pair();
    // How many folder calls one pass with work makes.
    await addLead(a, 'seed');
    await a.pass();
    await b.run("UPDATE leads SET name = 'counted' WHERE id = 'seed'");
    await addLead(b, 'count');
    const counting = failingAt(folder, -1);
    await b.pass({ folder: counting });
    for (let at = 0; at < counting.calls; at++) {
      await a.run("UPDATE leads SET name = $1 WHERE id = 'seed'", [`a${at}`]);
      await addLead(a, `a${at}`);
      await a.pass();
      await b.run("UPDATE leads SET name = $1 WHERE id = 'count'", [`b${at}`]);
      await addLead(b, `b${at}`);
      await b.pass({ folder: failingAt(folder, at) }).catch(() => null);
      await quiesce([a, b]);
      await expectConverged([a, b]);
    }
    expect(await one(a.db, 'SELECT count(*) FROM leads')).toBe(2 + 2 * counting.calls);
  });
});

// A gallery and its photos are worked on both computers at once: the main one marks unlocks and
// counts hearts, the one with the photos publishes and marks uploads, either edits the message.
describe('gallery rows edited on both computers', () => {
  const GALLERY = "INSERT INTO galleries (id, project_id, slug, title, created_at) VALUES ('g1', 'p1', 's', 'Lin wedding', $1)";
  const PHOTO = "INSERT INTO gallery_photos (id, gallery_id, file_name, local_path, sort) VALUES ($1, 'g1', $1, '/p/' || $1, $2)";
  const gallery = (d: Device) =>
    d.db.select('SELECT status, variant, message, unlock_pending, removed_photos FROM galleries');
  const photos = (d: Device) => d.db.select('SELECT id, uploaded, width, favorites FROM gallery_photos ORDER BY id');
  const start = { status: 'draft', variant: '', message: '', unlock_pending: 0, removed_photos: '' };
  const photo = (id: string, more = {}) => ({ id, uploaded: 0, width: null, favorites: 0, ...more });

  it.each([
    {
      name: 'an unlock marked against a publish',
      edits: ['UPDATE galleries SET unlock_pending = 1', "UPDATE galleries SET status = 'published', variant = 'proof'"],
      gallery: { ...start, status: 'published', variant: 'proof', unlock_pending: 1 },
      photos: [photo('ph1'), photo('ph2')],
    },
    {
      name: 'a photo removed against a new message',
      edits: [
        "UPDATE galleries SET removed_photos = '[\"ph2\"]'; DELETE FROM gallery_photos WHERE id = 'ph2'",
        "UPDATE galleries SET message = 'See you soon'",
      ],
      gallery: { ...start, message: 'See you soon', removed_photos: '["ph2"]' },
      photos: [photo('ph1')],
    },
    {
      name: 'a heart counted against uploads marked',
      edits: ["UPDATE gallery_photos SET favorites = 1 WHERE id = 'ph1'", 'UPDATE gallery_photos SET uploaded = 1, width = 1600'],
      gallery: start,
      photos: [photo('ph1', { uploaded: 1, width: 1600, favorites: 1 }), photo('ph2', { uploaded: 1, width: 1600 })],
    },
    {
      name: 'a photo removed against an earlier removal forgotten once its files were gone',
      setup: `UPDATE galleries SET removed_photos = '["ph0"]'`,
      edits: [
        "UPDATE galleries SET removed_photos = '[]'",
        `UPDATE galleries SET removed_photos = '["ph0","ph2"]'; DELETE FROM gallery_photos WHERE id = 'ph2'`,
      ],
      gallery: { ...start, removed_photos: '["ph2"]' },
      photos: [photo('ph1')],
    },
    {
      // The removal wins: the heart goes with the photo.
      name: 'a photo removed against a heart counted on it',
      edits: [
        `UPDATE galleries SET removed_photos = '["ph2"]'; DELETE FROM gallery_photos WHERE id = 'ph2'`,
        "UPDATE gallery_photos SET favorites = favorites + 1 WHERE id = 'ph2'",
      ],
      gallery: { ...start, removed_photos: '["ph2"]' },
      photos: [photo('ph1')],
    },
  ])('keeps both sides of $name, whichever computer edits first', async ({ setup, edits, gallery: want, photos: wantPhotos }) => {
    const made = async (a: Device) => {
      await a.run(GALLERY, [T]);
      for (const [i, id] of ['ph1', 'ph2'].entries()) await a.run(PHOTO, [id, i]);
      if (setup) await a.run(setup);
    };
    await editedOnBoth(made, edits, async (d, order) => {
      expect({ order, on: d.name, gallery: await gallery(d) }).toEqual({ order, on: d.name, gallery: [want] });
      expect({ order, on: d.name, photos: await photos(d) }).toEqual({ order, on: d.name, photos: wantPhotos });
    });
  });

  it('keeps the later of two edits of one column, and an older whole row from an older build changes nothing', async () => {
    const { a, b } = await pair();
    await a.run(GALLERY, [T]);
    await quiesce([a, b]);
    await a.run("UPDATE galleries SET message = 'first'");
    await a.pass();
    await new Promise((r) => setTimeout(r, 5));
    await b.run("UPDATE galleries SET message = 'second', unlock_pending = 1");
    await quiesce([a, b]);
    await expectConverged([a, b]);
    expect(await one(a.db, 'SELECT message FROM galleries')).toBe('second');
    // A whole row without column versions, older than the row here.
    const merger = new SyncMerger(a.db, 'a00000000001');
    await merger.load();
    const row = { id: 'g1', project_id: 'p1', slug: 's', title: 'Lin wedding', message: 'old', unlock_pending: 0, created_at: T };
    await merger.apply([{ t: 'galleries', pk: 'g1', ts: T, dev: 'zzz', row }]);
    expect({ applied: merger.applied, skipped: merger.skipped }).toEqual({ applied: 0, skipped: 1 });
    expect(await a.db.select('SELECT message, unlock_pending FROM galleries')).toEqual([{ message: 'second', unlock_pending: 1 }]);
  });
});

// One computer updated days before the other: the older build's database lacks columns the newer
// one sets, and gains them (with their defaults) when it is updated.
describe('a computer on the build before a column', () => {
  const NEW_COLUMNS = [
    { table: 'installments', col: 'extra_cents', value: 500, edit: "UPDATE installments SET label = 'Final'" },
    { table: 'leads', col: 'why_me', value: 'Your menu shots', edit: "UPDATE leads SET name = 'Cafe Uno'" },
    { table: 'galleries', col: 'file_key', value: 'k9x2', edit: "UPDATE galleries SET title = 'Lin wedding'" },
  ];
  const rows = [
    "INSERT INTO installments (id, invoice_id, label, amount_cents) VALUES ('i1', 'inv', 'Balance', 90000)",
    `INSERT INTO leads (id, name, created_at, updated_at) VALUES ('l1', 'Cafe', '${T}', '${T}')`,
    `INSERT INTO galleries (id, project_id, slug, title, created_at) VALUES ('g1', 'p1', 's', 'Lin', '${T}')`,
  ];
  const newValues = (d: Device) =>
    Promise.all(NEW_COLUMNS.map(async ({ table, col }) => ({ table, v: await one(d.db, `SELECT ${col} FROM ${table}`) })));
  const want = NEW_COLUMNS.map(({ table, value }) => ({ table, v: value }));

  it.each([
    { name: "the newer build's values arrive before the older one edits", olderEditsFirst: false },
    { name: 'the older build edits before they arrive', olderEditsFirst: true },
  ])('keeps what the newer build set in them once it is updated too: $name', async ({ olderEditsFirst }) => {
    const { folder } = shared();
    const a = await openDevice('a', folder);
    const old = await openDevice('b', folder);
    for (const { table, col } of NEW_COLUMNS) await old.db.execute(`ALTER TABLE ${table} DROP COLUMN ${col}`);
    for (const r of rows) await a.run(r);
    await quiesce([a, old]);
    if (olderEditsFirst) {
      await old.run("UPDATE installments SET due_date = '2027-05-01'");
      await old.pass();
    }
    for (const { table, col, value } of NEW_COLUMNS) await a.run(`UPDATE ${table} SET ${col} = $1`, [value]);
    await a.pass();
    await old.pass();
    // Still on the older build, it edits the rows: what it sends keeps the newer values.
    await old.run("UPDATE leads SET notes = 'Called'");
    await old.pass();

    // Updated: the same database opened by the newer build's schema, the columns at their defaults.
    const b = await openDevice('b', folder, { file: old.file, machineKey: old.machineKey });
    for (const { edit } of NEW_COLUMNS) await b.run(edit);
    await quiesce([a, b]);
    await expectConverged([a, b]);
    for (const d of [a, b]) expect({ on: d.name, values: await newValues(d) }).toEqual({ on: d.name, values: want });
    // A computer that joins now reads them too, whichever computer's versions it takes.
    const c = await openDevice('c', folder);
    await quiesce([a, b, c]);
    expect(await newValues(c)).toEqual(want);
  });
});

// What the main computer's jobs write (a payment, a reply filed, a signature, a mail sent) against
// what the photographer edits on another computer meanwhile: both stay, whichever is first.
describe('rows the main computer and the photographer both edit', () => {
  const AT = '2027-02-01T10:00:00.000Z';
  it.each([
    {
      name: "an installment's card payment against its due date moved",
      row: "INSERT INTO installments (id, invoice_id, label, amount_cents, due_date) VALUES ('x', 'inv', 'Balance', 90000, '2027-03-01')",
      edits: [`UPDATE installments SET status = 'paid', paid_cents = 90000, paid_at = '${AT}', method = 'card'`, "UPDATE installments SET due_date = '2027-04-01'"],
      read: 'SELECT status, paid_cents, paid_at, method, due_date FROM installments',
      want: { status: 'paid', paid_cents: 90000, paid_at: AT, method: 'card', due_date: '2027-04-01' },
    },
    {
      name: "an invoice's status recounted against its notes",
      row: "INSERT INTO invoices (id, project_id, number, status, slug, created_at) VALUES ('x', 'p', 'VT-1001', 'sent', 's', 'x')",
      edits: ["UPDATE invoices SET status = 'paid'", "UPDATE invoices SET notes = 'Thank you!'"],
      read: 'SELECT status, notes FROM invoices',
      want: { status: 'paid', notes: 'Thank you!' },
    },
    {
      name: 'a booking confirmed against its move',
      row: "INSERT INTO bookings (id, start, end, status, created_at) VALUES ('x', '2027-03-01T10:00:00Z', '2027-03-01T11:00:00Z', 'requested', 'x')",
      edits: ["UPDATE bookings SET status = 'confirmed'", "UPDATE bookings SET start = '2027-03-02T10:00:00Z', end = '2027-03-02T11:00:00Z'"],
      read: 'SELECT status, start, end FROM bookings',
      want: { status: 'confirmed', start: '2027-03-02T10:00:00Z', end: '2027-03-02T11:00:00Z' },
    },
    {
      name: "a lead's reply filed against its notes",
      row: `INSERT INTO leads (id, name, status, created_at, updated_at) VALUES ('x', 'Cafe', 'sent', '${T}', '${T}')`,
      edits: ["UPDATE leads SET status = 'replied'", "UPDATE leads SET notes = 'Loves film'"],
      read: 'SELECT status, notes FROM leads',
      want: { status: 'replied', notes: 'Loves film' },
    },
    {
      name: "a project booked by a signature against its notes",
      row: `INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('x', 'c', 'Lin', 'proposal', 's', '${T}', '${T}')`,
      edits: ["UPDATE projects SET status = 'booked'", "UPDATE projects SET notes = 'Two cameras'"],
      read: 'SELECT status, notes FROM projects',
      want: { status: 'booked', notes: 'Two cameras' },
    },
    {
      name: 'a proposal signed against edits saved on it',
      row: "INSERT INTO proposals (id, project_id, slug, status, created_at) VALUES ('x', 'p', 's', 'sent', 'x')",
      edits: [`UPDATE proposals SET status = 'accepted', accepted_at = '${AT}'`, `UPDATE proposals SET pending = '{"intro":"Hi"}'`],
      read: 'SELECT status, accepted_at, pending FROM proposals',
      want: { status: 'accepted', accepted_at: AT, pending: '{"intro":"Hi"}' },
    },
    {
      name: 'a client e-mail sent against its subject edited',
      row: "INSERT INTO outbox (id, dedupe, to_email, subject, body, created_at) VALUES ('x', 'd', 'a@b.c', 'Hi', 'Body', 'x')",
      edits: [`UPDATE outbox SET status = 'sent', sent_at = '${AT}'`, "UPDATE outbox SET subject = 'Hello'"],
      read: 'SELECT status, sent_at, subject FROM outbox',
      want: { status: 'sent', sent_at: AT, subject: 'Hello' },
    },
    {
      name: 'a follow-up sent against its body edited',
      row: "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at) VALUES ('x', 'l', 's', 'b', 's', 'b', 'approved', 'x')",
      edits: [`UPDATE drafts SET status = 'sent', sent_at = '${AT}'`, "UPDATE drafts SET body = 'better'"],
      read: 'SELECT status, sent_at, body FROM drafts',
      want: { status: 'sent', sent_at: AT, body: 'better' },
    },
    {
      name: 'a reply sorted against its answer drafted',
      row: "INSERT INTO replies (id, message_id, kind, created_at) VALUES ('x', 'm@x', 'other', 'x')",
      edits: ["UPDATE replies SET kind = 'interested', summary = 'Wants May'", "UPDATE replies SET draft_body = 'May works'"],
      read: 'SELECT kind, summary, draft_body FROM replies',
      want: { kind: 'interested', summary: 'Wants May', draft_body: 'May works' },
    },
    {
      name: "a project brief's new answers against its shot list",
      row: "INSERT INTO project_briefs (project_id, data, submitted_at) VALUES ('x', '{}', 'x')",
      edits: [`UPDATE project_briefs SET data = '{"a":1}', submitted_at = '${AT}'`, "UPDATE project_briefs SET plan = 'Wide first'"],
      read: 'SELECT data, submitted_at, plan FROM project_briefs',
      want: { data: '{"a":1}', submitted_at: AT, plan: 'Wide first' },
    },
  ])('keeps both sides of $name, whichever computer edits first', async ({ row, edits, read, want }) => {
    await editedOnBoth((a) => a.run(row), edits, async (d, order) => {
      expect({ order, on: d.name, row: await d.db.select(read) }).toEqual({ order, on: d.name, row: [want] });
    });
  });
});

describe('three computers', () => {
  it('agree on the latest of three concurrent edits and on every row', async () => {
    const { folder } = shared();
    const [a, b, c] = await Promise.all(['a', 'b', 'c'].map((n) => openDevice(n, folder)));
    const devices = [a, b, c] as Device[];
    await addLead(devices[0] as Device, 'l1');
    await quiesce(devices);
    for (const [i, d] of devices.entries()) {
      await d.run("UPDATE leads SET name = $1 WHERE id = 'l1'", [d.name]);
      await d.db.execute('UPDATE _sync_changes SET ts = $1', [`2030-01-0${3 - i}T00:00:00.000Z`]);
      await addLead(d, `own-${d.name}`);
    }
    await quiesce(devices);
    await expectConverged(devices);
    expect(await leadName(devices[2] as Device, 'l1')).toBe('a');
    expect(await one((devices[1] as Device).db, 'SELECT count(*) FROM leads')).toBe(4);
  });
});
