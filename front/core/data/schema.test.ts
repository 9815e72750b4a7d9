// The schema the front end leaves behind when it opens vistrel.db, read back from the file with a
// separate connection, so the checks don't depend on how the page's own connection reports things.

import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterEach, describe, expect, it } from 'vitest';
import { newFolder, openPage, type Page, removeFolders } from '../../../tests/js/page';
import { BUSINESS_CREATE, CORE_CREATE } from './schema';

// Every table's columns as "name TYPE [default literal] [NOT NULL] [PRIMARY KEY]". A leading "+"
// marks a column the CREATE statements lack and a later ALTER or upgrade step adds, on new
// databases too. UNIQUE columns are checked on their own below.
const TABLES: Record<string, string> = {
  settings: `key TEXT PRIMARY KEY, value TEXT NOT NULL, +updated_at TEXT`,
  leads: `id TEXT PRIMARY KEY, place_id TEXT, name TEXT NOT NULL, address TEXT '', lat REAL, lng REAL,
    phone TEXT '', website TEXT '', domain TEXT '', rating REAL, review_count INTEGER 0, price_level TEXT '',
    types TEXT '[]', maps_url TEXT '', industry TEXT '', distance_km REAL, stage TEXT, status TEXT 'new',
    score INTEGER 0, tags TEXT '[]', email TEXT '', contact_name TEXT '', contact_source TEXT '', audit TEXT,
    snapshot_slug TEXT '', snapshot_url TEXT '', notes TEXT '', created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL, sent_at TEXT,
    +socials TEXT '{}', +event TEXT, +shows TEXT '[]', +why_me TEXT '', +pitch_gallery TEXT '',
    +audience_read TEXT '', +call_invite TEXT ''`,
  drafts: `id TEXT PRIMARY KEY, lead_id TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL,
    original_subject TEXT NOT NULL, original_body TEXT NOT NULL, status TEXT 'pending', error TEXT '',
    created_at TEXT NOT NULL, sent_at TEXT,
    +step INTEGER 0, +grade TEXT '', +grade_notes TEXT '', +reader TEXT '', +message_id TEXT ''`,
  sends: `id TEXT PRIMARY KEY, lead_id TEXT NOT NULL, to_email TEXT NOT NULL, subject TEXT NOT NULL,
    sent_at TEXT NOT NULL, result TEXT '',
    +message_id TEXT ''`,
  replies: `id TEXT PRIMARY KEY, lead_id TEXT, message_id TEXT, from_email TEXT '', from_name TEXT '',
    subject TEXT '', received_at TEXT, body TEXT '', kind TEXT NOT NULL, summary TEXT '', next_step TEXT '',
    handled INTEGER 0, created_at TEXT NOT NULL,
    +answered_at TEXT, +draft_subject TEXT '', +draft_body TEXT '', +project_id TEXT, +booking_id TEXT,
    +move_to TEXT '', +people TEXT '[]', +event_change TEXT '', +answer_state TEXT '', +answer_message_id TEXT ''`,
  snapshot_views: `slug TEXT PRIMARY KEY, opens INTEGER 0, seconds INTEGER 0, first_at TEXT, last_at TEXT`,
  brandy_answers: `id TEXT PRIMARY KEY, lead_id TEXT NOT NULL, submitted_at TEXT NOT NULL, data TEXT NOT NULL,
    read TEXT`,
  lead_history: `id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, data TEXT NOT NULL`,
  batch_jobs: `id TEXT PRIMARY KEY, kind TEXT NOT NULL, created_at TEXT NOT NULL, total INTEGER 0,
    status TEXT NOT NULL`,
  batch_items: `id TEXT PRIMARY KEY, batch_id TEXT NOT NULL, lead_id TEXT NOT NULL, facts TEXT NOT NULL,
    emails TEXT NOT NULL`,
  search_runs: `id TEXT PRIMARY KEY, search_id TEXT, at TEXT NOT NULL, found INTEGER 0, added INTEGER 0`,
  suppression: `value TEXT PRIMARY KEY, kind TEXT NOT NULL, reason TEXT '', created_at TEXT NOT NULL, +ties TEXT`,
  usage: `id TEXT PRIMARY KEY, at TEXT NOT NULL, kind TEXT NOT NULL, model TEXT '', input_tokens INTEGER 0,
    output_tokens INTEGER 0, web_searches INTEGER 0, cost_usd REAL 0`,
  voice_edits: `id TEXT PRIMARY KEY, before_text TEXT NOT NULL, after_text TEXT NOT NULL,
    created_at TEXT NOT NULL`,
  geocache: `q TEXT PRIMARY KEY, lat REAL, lng REAL, created_at TEXT NOT NULL`,
  uspto_days: `key TEXT PRIMARY KEY, found INTEGER 0, done_at TEXT NOT NULL`,
  searches: `id TEXT PRIMARY KEY, name TEXT NOT NULL, query TEXT NOT NULL, created_at TEXT NOT NULL,
    last_run_at TEXT,
    +saved INTEGER 0, +schedule TEXT 'off', +auto_audit INTEGER 0, +next_run_at TEXT, +last_note TEXT ''`,
  lead_contacts: `id TEXT PRIMARY KEY, lead_id TEXT NOT NULL, name TEXT '', role TEXT '', email TEXT '',
    phone TEXT '', source TEXT '', created_at TEXT NOT NULL`,
  lead_notes: `id TEXT PRIMARY KEY, lead_id TEXT, project_id TEXT, kind TEXT 'call', at TEXT NOT NULL,
    body TEXT NOT NULL, summary TEXT '', parsed TEXT '{}', applied TEXT '', created_at TEXT NOT NULL`,
  studio_handled: `id TEXT PRIMARY KEY, gen TEXT NOT NULL, at TEXT NOT NULL`,
  pages_to_take_down: `id TEXT PRIMARY KEY, site TEXT NOT NULL, folder TEXT NOT NULL, listed_at TEXT NOT NULL`,

  clients: `id TEXT PRIMARY KEY, name TEXT NOT NULL, email TEXT '', phone TEXT '', company TEXT '',
    address TEXT '', notes TEXT '', lead_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL`,
  projects: `id TEXT PRIMARY KEY, client_id TEXT NOT NULL, lead_id TEXT, title TEXT NOT NULL, genre TEXT '',
    status TEXT 'inquiry', shoot_start TEXT, shoot_end TEXT, location TEXT '', notes TEXT '',
    slug TEXT NOT NULL, portal_url TEXT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL`,
  services: `id TEXT PRIMARY KEY, kind TEXT 'package' NOT NULL, name TEXT NOT NULL, description TEXT '',
    price_cents INTEGER 0 NOT NULL, hours REAL, deliverables TEXT '', genre TEXT '', contract_id TEXT,
    active INTEGER 1, sort INTEGER 0, created_at TEXT NOT NULL,
    +session_type_id TEXT`,
  contract_templates: `id TEXT PRIMARY KEY, name TEXT NOT NULL, genre TEXT '', body TEXT NOT NULL,
    builtin INTEGER 0, updated_at TEXT NOT NULL`,
  proposals: `id TEXT PRIMARY KEY, project_id TEXT NOT NULL, slug TEXT NOT NULL, status TEXT 'draft',
    intro TEXT '', offer TEXT '{}' NOT NULL, contract_template_id TEXT, deposit_pct REAL 30,
    balance_days_before INTEGER 7, tax_rate REAL 0, expires_at TEXT, accepted TEXT, contract_text TEXT '',
    contract_hash TEXT '', url TEXT '', created_at TEXT NOT NULL, sent_at TEXT, viewed_at TEXT,
    accepted_at TEXT,
    +pending TEXT, +invoice_id TEXT`,
  signatures: `id TEXT PRIMARY KEY, proposal_id TEXT NOT NULL, signer TEXT NOT NULL, name TEXT NOT NULL,
    email TEXT '', signed_at TEXT NOT NULL, ip TEXT '', user_agent TEXT '', doc_hash TEXT NOT NULL,
    consent TEXT ''`,
  invoices: `id TEXT PRIMARY KEY, project_id TEXT NOT NULL, number TEXT NOT NULL, status TEXT 'draft',
    items TEXT '[]' NOT NULL, tax_rate REAL 0, subtotal_cents INTEGER 0, tax_cents INTEGER 0,
    total_cents INTEGER 0, notes TEXT '', slug TEXT NOT NULL, url TEXT '', created_at TEXT NOT NULL,
    sent_at TEXT`,
  installments: `id TEXT PRIMARY KEY, invoice_id TEXT NOT NULL, label TEXT NOT NULL,
    amount_cents INTEGER NOT NULL, due_date TEXT, status TEXT 'due', method TEXT '', paid_at TEXT,
    paid_cents INTEGER 0, stripe_price_id TEXT '', stripe_link_id TEXT '', stripe_link_url TEXT '',
    stripe_session_id TEXT '', sort INTEGER 0, +extra_cents INTEGER 0, +extra_session_id TEXT ''`,
  session_types: `id TEXT PRIMARY KEY, name TEXT NOT NULL, slug TEXT NOT NULL, duration_min INTEGER 60 NOT NULL,
    buffer_min INTEGER 30, location TEXT '', description TEXT '', public INTEGER 0, active INTEGER 1,
    created_at TEXT NOT NULL,
    +kind TEXT 'meeting'`,
  bookings: `id TEXT PRIMARY KEY, project_id TEXT, client_id TEXT, session_type_id TEXT, title TEXT '',
    start TEXT NOT NULL, end TEXT NOT NULL, status TEXT 'confirmed', name TEXT '', email TEXT '',
    notes TEXT '', location TEXT '', calendar TEXT '', calendar_event_id TEXT '', source TEXT 'manual',
    created_at TEXT NOT NULL,
    +sequence INTEGER 0, +token TEXT '', +client_tz TEXT ''`,
  galleries: `id TEXT PRIMARY KEY, project_id TEXT NOT NULL, slug TEXT NOT NULL, title TEXT NOT NULL,
    status TEXT 'draft', downloads TEXT 'web', message TEXT '', expires_at TEXT, url TEXT '',
    source_folder TEXT '', created_at TEXT NOT NULL, published_at TEXT,
    +unlock_pending INTEGER 0, +lock TEXT 'auto', +variant TEXT '', +zip TEXT '', +removed_photos TEXT '', +home TEXT '', +file_key TEXT ''`,
  gallery_photos: `id TEXT PRIMARY KEY, gallery_id TEXT NOT NULL, file_name TEXT NOT NULL,
    local_path TEXT NOT NULL, width INTEGER, height INTEGER, uploaded INTEGER 0, favorites INTEGER 0,
    sort INTEGER 0,
    +src_sig TEXT '', +hearted_by TEXT ''`,
  email_templates: `id TEXT PRIMARY KEY, name TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL,
    updated_at TEXT NOT NULL`,
  automations: `id TEXT PRIMARY KEY, trigger TEXT NOT NULL, offset_days INTEGER 0, template_id TEXT NOT NULL,
    mode TEXT 'auto', enabled INTEGER 1, sort INTEGER 0`,
  outbox: `id TEXT PRIMARY KEY, project_id TEXT, client_id TEXT, automation_id TEXT, dedupe TEXT,
    to_email TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL, attach_ics TEXT '',
    status TEXT 'pending', error TEXT '', created_at TEXT NOT NULL, sent_at TEXT,
    +message_id TEXT '', +sending_at TEXT`,
  price_quotes: `id TEXT PRIMARY KEY, created_at TEXT NOT NULL, label TEXT '', service_id TEXT, project_id TEXT,
    input TEXT NOT NULL, result TEXT NOT NULL, cost_usd REAL 0`,
  activity: `id TEXT PRIMARY KEY, project_id TEXT NOT NULL, at TEXT NOT NULL, kind TEXT NOT NULL,
    text TEXT NOT NULL`,
  mail_intents: `dedupe TEXT PRIMARY KEY, automation_id TEXT NOT NULL, trigger TEXT NOT NULL, event_key TEXT NOT NULL,
    project_id TEXT NOT NULL, installment_id TEXT, booking_id TEXT, amount_cents INTEGER, created_at TEXT NOT NULL`,
  pay_links_to_close: `link_id TEXT PRIMARY KEY, installment_id TEXT '' NOT NULL, noted INTEGER 0, off INTEGER 0,
    session_id TEXT '', key_entry TEXT '', client_id TEXT '', label TEXT '', number TEXT '', title TEXT '', listed_at TEXT NOT NULL`,
  project_briefs: `project_id TEXT PRIMARY KEY, data TEXT NOT NULL, plan TEXT '', submitted_at TEXT NOT NULL`,
};

// Named indexes, none unique.
const INDEXES = [
  'leads_domain leads(domain)',
  'leads_status leads(status)',
  'projects_client projects(client_id)',
  'proposals_project proposals(project_id)',
  'invoices_project invoices(project_id)',
  'installments_invoice installments(invoice_id)',
  'bookings_start bookings(start)',
  'photos_gallery gallery_photos(gallery_id)',
  'activity_project activity(project_id, at)',
  'outbox_status outbox(status)',
  'drafts_lead drafts(lead_id)',
  'drafts_status drafts(status)',
  'drafts_sent drafts(status, sent_at)',
  'sends_lead sends(lead_id)',
  'sends_at sends(sent_at)',
  'replies_lead replies(lead_id)',
  'replies_handled replies(handled)',
  'answers_lead brandy_answers(lead_id)',
  'usage_at usage(at)',
  'runs_search search_runs(search_id, at)',
  'batch_items_batch batch_items(batch_id)',
  'leads_slug leads(snapshot_slug)',
  'contacts_lead lead_contacts(lead_id)',
  'contacts_email lead_contacts(email)',
  'notes_lead lead_notes(lead_id)',
];

const UNIQUE = ['leads.place_id', 'outbox.dedupe', 'replies.message_id'];

interface Column {
  type: string;
  dflt: string | null;
  notnull: number;
  pk: number;
}

interface Index {
  table: string;
  columns: string[];
  unique: number;
}

interface Schema {
  tables: Record<string, Record<string, Column>>;
  indexes: Record<string, Index>;
  // Columns behind UNIQUE constraints, as "table.column".
  unique: string[];
}

const COLUMN = /^(\+?)(\w+) (TEXT|INTEGER|REAL)(?: ('[^']*'|\d+))?( NOT NULL)?( PRIMARY KEY)?$/;

// withAdded false gives the columns of the CREATE statements alone.
function expectedTables(withAdded = true): Schema['tables'] {
  const tables: Schema['tables'] = {};
  for (const [table, text] of Object.entries(TABLES)) {
    const columns: Record<string, Column> = {};
    for (const def of text.split(',').map((s) => s.trim())) {
      const m = COLUMN.exec(def);
      if (!m) throw new Error(`bad column ${table}: ${def}`);
      const [, added, name = '', type = '', dflt, notnull, pk] = m;
      if (added && !withAdded) continue;
      columns[name] = { type, dflt: dflt ?? null, notnull: notnull ? 1 : 0, pk: pk ? 1 : 0 };
    }
    tables[table] = columns;
  }
  return tables;
}

function expectedIndexes(): Schema['indexes'] {
  const indexes: Schema['indexes'] = {};
  for (const def of INDEXES) {
    const m = /^(\w+) (\w+)\(([\w, ]+)\)$/.exec(def);
    if (!m) throw new Error(`bad index ${def}`);
    const [, name = '', table = '', columns = ''] = m;
    indexes[name] = { table, columns: columns.split(', '), unique: 0 };
  }
  return indexes;
}

function readSchema(file: string): Schema {
  const c = new BetterSqlite(file, { readonly: true });
  try {
    const schema: Schema = { tables: {}, indexes: {}, unique: [] };
    const names = c
      .prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT GLOB 'sqlite_*'")
      .pluck()
      .all() as string[];
    const columnsOf = c.prepare('SELECT name, type, dflt_value AS dflt, "notnull", pk FROM pragma_table_info(?)');
    const indexesOf = c.prepare('SELECT name, "unique", origin FROM pragma_index_list(?)');
    const indexColumns = c.prepare('SELECT name FROM pragma_index_info(?) ORDER BY seqno').pluck();
    for (const table of names) {
      const columns: Record<string, Column> = {};
      for (const col of columnsOf.all(table) as (Column & { name: string })[]) {
        // The declared type's case is not a difference worth failing on.
        columns[col.name] = { type: col.type.toUpperCase(), dflt: col.dflt, notnull: col.notnull, pk: col.pk };
      }
      schema.tables[table] = columns;
      for (const ix of indexesOf.all(table) as { name: string; unique: number; origin: string }[]) {
        const cols = indexColumns.all(ix.name) as string[];
        if (ix.origin === 'c') schema.indexes[ix.name] = { table, columns: cols, unique: ix.unique };
        if (ix.origin === 'u') schema.unique.push(`${table}.${cols.join(',')}`);
      }
    }
    schema.unique.sort();
    return schema;
  } finally {
    c.close();
  }
}

function withFile<T>(file: string, use: (c: BetterSqlite.Database) => T): T {
  const c = new BetterSqlite(file);
  try {
    return use(c);
  } finally {
    c.close();
  }
}

function bookingTokens(file: string): Record<string, string> {
  const rows = withFile(file, (c) => c.prepare('SELECT id, token FROM bookings').all()) as {
    id: string;
    token: string;
  }[];
  return Object.fromEntries(rows.map((r) => [r.id, r.token]));
}

function addBooking(c: BetterSqlite.Database, id: string, token?: string | null): void {
  if (token === undefined) {
    c.prepare(`INSERT INTO bookings (id, "start", "end", created_at) VALUES (?, 'a', 'b', 't')`).run(id);
  } else {
    c.prepare(`INSERT INTO bookings (id, "start", "end", created_at, token) VALUES (?, 'a', 'b', 't', ?)`).run(
      id,
      token,
    );
  }
}

// A database as an older version left it: the CREATE statements only, none of the added columns,
// and a few rows.
function olderDatabase(file: string): void {
  withFile(file, (c) => {
    for (const sql of [...CORE_CREATE, ...BUSINESS_CREATE]) c.exec(sql);
    c.exec(`
      INSERT INTO leads (id, place_id, name, created_at, updated_at) VALUES ('L1', 'p1', 'Harbor Cafe', 't', 't');
      INSERT INTO settings (key, value) VALUES ('theme', '"minimal"');
      INSERT INTO galleries (id, project_id, slug, title, created_at) VALUES ('G1', 'P1', 'g', 'Rings', 't');
    `);
    addBooking(c, 'B1');
    addBooking(c, 'B2');
  });
}

// Table names come from the fixed list above.
function rowCounts(file: string): Record<string, number> {
  return withFile(file, (c) =>
    Object.fromEntries(
      Object.keys(TABLES).map((t) => [t, c.prepare('SELECT count(*) FROM "' + t + '"').pluck().get() as number]),
    ),
  );
}

const HEX16 = /^[0-9a-f]{16}$/;

const pages: Page[] = [];

async function opened(dir = newFolder()): Promise<Page> {
  const page = await openPage(dir);
  pages.push(page);
  await page.db.db();
  return page;
}

afterEach(() => {
  for (const p of pages.splice(0)) p.close();
  removeFolders();
});

describe('a fresh database', () => {
  it('has exactly the tables, each with exactly its columns', async () => {
    const { tables } = readSchema((await opened()).dbFile);
    expect(Object.keys(tables).sort()).toEqual(Object.keys(TABLES).sort());
    expect(tables).toEqual(expectedTables());
  });

  it('has exactly the named indexes, and UNIQUE only on place_id, message_id and dedupe', async () => {
    const { indexes, unique } = readSchema((await opened()).dbFile);
    expect(indexes).toEqual(expectedIndexes());
    expect(unique).toEqual(UNIQUE);
  });
});

describe('a database from an older version', () => {
  it('gains every added column, keeps its rows, and every booking gets a hex token', async () => {
    const dir = newFolder();
    const file = join(dir, 'vistrel.db');
    olderDatabase(file);
    // Otherwise this fixture would not be older than the current schema.
    expect(readSchema(file).tables).toEqual(expectedTables(false));

    await opened(dir);
    expect(readSchema(file).tables).toEqual(expectedTables());
    withFile(file, (c) => {
      expect(c.prepare('SELECT id, place_id, name FROM leads').all()).toEqual([
        { id: 'L1', place_id: 'p1', name: 'Harbor Cafe' },
      ]);
      expect(c.prepare('SELECT key, value FROM settings WHERE key = ?').all('theme')).toEqual([
        { key: 'theme', value: '"minimal"' },
      ]);
      // Rows that predate a column take its default.
      expect(c.prepare('SELECT id, lock, unlock_pending FROM galleries').all()).toEqual([
        { id: 'G1', lock: 'auto', unlock_pending: 0 },
      ]);
    });
    const tokens = bookingTokens(file);
    expect(Object.keys(tokens).sort()).toEqual(['B1', 'B2']);
    expect(tokens.B1).toMatch(HEX16);
    expect(tokens.B2).toMatch(HEX16);
    expect(tokens.B1).not.toBe(tokens.B2);
  });

  it('on a later opening, a booking keeps its token and an empty or NULL one gets a new one', async () => {
    const first = await opened();
    const { configDir, dbFile } = first;
    withFile(dbFile, (c) => {
      addBooking(c, 'kept', '0123456789abcdef');
      addBooking(c, 'empty', '');
      addBooking(c, 'null', null);
    });
    first.close();

    await opened(configDir);
    const tokens = bookingTokens(dbFile);
    expect(tokens.kept).toBe('0123456789abcdef');
    expect(tokens.empty).toMatch(HEX16);
    expect(tokens.null).toMatch(HEX16);
  });
});

it('opening again changes neither the schema nor any row count', async () => {
  const dump = (file: string) => ({
    master: withFile(file, (c) =>
      c.prepare('SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name').all(),
    ),
    counts: rowCounts(file),
  });
  const first = await opened();
  withFile(first.dbFile, (c) => addBooking(c, 'B1', 'fedcba9876543210'));
  const before = dump(first.dbFile);
  first.close();

  await opened(first.configDir);
  expect(dump(first.dbFile)).toEqual(before);
});

// Each case runs its statements in order on a freshly opened database; with `fails`, the last one
// must fail with that error, otherwise `query` must give `rows`.
type Step = [sql: string, ...values: unknown[]];
const lead = (id: string, placeId: string | null): Step => [
  `INSERT INTO leads (id, place_id, name, created_at, updated_at) VALUES (?, ?, 'n', 't', 't')`,
  id,
  placeId,
];
const reply = (id: string, messageId: string): Step => [
  `INSERT INTO replies (id, message_id, kind, created_at) VALUES (?, ?, 'human', 't')`,
  id,
  messageId,
];
const outbox = (id: string, dedupe: string | null): Step => [
  `INSERT INTO outbox (id, dedupe, to_email, subject, body, created_at) VALUES (?, ?, 'a@b.c', 's', 'b', 't')`,
  id,
  dedupe,
];

describe('constraints', () => {
  it.each<{ name: string; sql: Step[]; fails?: RegExp; query?: string; rows?: unknown[] }>([
    {
      name: 'a second lead with the same place_id fails',
      sql: [lead('a', 'p1'), lead('b', 'p1')],
      fails: /UNIQUE constraint failed: leads\.place_id/,
    },
    {
      name: 'many leads may have no place_id',
      sql: [lead('a', null), lead('b', null), lead('c', null)],
      query: 'SELECT count(*) AS n FROM leads',
      rows: [{ n: 3 }],
    },
    {
      name: 'a second reply with the same message_id fails',
      sql: [reply('a', '<m1@x>'), reply('b', '<m1@x>')],
      fails: /UNIQUE constraint failed: replies\.message_id/,
    },
    {
      name: 'a second outbox row with the same dedupe fails',
      sql: [outbox('a', 'k1'), outbox('b', 'k1')],
      fails: /UNIQUE constraint failed: outbox\.dedupe/,
    },
    {
      name: 'outbox rows without a dedupe never collide',
      sql: [outbox('a', null), outbox('b', null)],
      query: 'SELECT count(*) AS n FROM outbox',
      rows: [{ n: 2 }],
    },
    {
      name: 'a setting without a value is refused',
      sql: [[`INSERT INTO settings (key, value) VALUES ('k', NULL)`]],
      fails: /NOT NULL constraint failed: settings\.value/,
    },
    {
      name: 'a service without kind or price gets package and 0',
      sql: [[`INSERT INTO services (id, name, created_at) VALUES ('s', 'Half day', 't')`]],
      query: 'SELECT kind, price_cents FROM services',
      rows: [{ kind: 'package', price_cents: 0 }],
    },
    {
      name: 'a service kind of NULL is refused',
      sql: [[`INSERT INTO services (id, kind, name, created_at) VALUES ('s', NULL, 'n', 't')`]],
      fails: /NOT NULL constraint failed: services\.kind/,
    },
    {
      name: 'a service price of NULL is refused',
      sql: [[`INSERT INTO services (id, price_cents, name, created_at) VALUES ('s', NULL, 'n', 't')`]],
      fails: /NOT NULL constraint failed: services\.price_cents/,
    },
    {
      name: 'a proposal offer defaults to {} and invoice items to []',
      sql: [
        [`INSERT INTO proposals (id, project_id, slug, created_at) VALUES ('p', 'P', 's', 't')`],
        [`INSERT INTO invoices (id, project_id, number, slug, created_at) VALUES ('i', 'P', '1', 's', 't')`],
      ],
      query: 'SELECT (SELECT offer FROM proposals) AS offer, (SELECT items FROM invoices) AS items',
      rows: [{ offer: '{}', items: '[]' }],
    },
    {
      name: 'a proposal offer of NULL is refused',
      sql: [[`INSERT INTO proposals (id, project_id, slug, offer, created_at) VALUES ('p', 'P', 's', NULL, 't')`]],
      fails: /NOT NULL constraint failed: proposals\.offer/,
    },
    {
      name: 'invoice items of NULL are refused',
      sql: [
        [`INSERT INTO invoices (id, project_id, number, items, slug, created_at) VALUES ('i', 'P', '1', NULL, 's', 't')`],
      ],
      fails: /NOT NULL constraint failed: invoices\.items/,
    },
  ])('$name', async ({ sql, fails, query, rows }) => {
    const { dbFile } = await opened();
    withFile(dbFile, (c) => {
      sql.forEach(([text, ...values], i) => {
        const run = () => c.prepare(text).run(...values);
        if (fails && i === sql.length - 1) expect(run).toThrow(fails);
        else run();
      });
      if (query) expect(c.prepare(query).all()).toEqual(rows);
    });
  });
});
