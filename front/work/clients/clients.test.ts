// Clients, projects, their history and the services catalogue on real SQLite, with the clock
// fixed at noon UTC on 10 March 2026.

import { type Mock, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import type { Db } from '../../core/data/db';

// The clients site's folder removals, as the hosting took them; while it is down each fails as
// the core's connect does.
let siteCalls: string[] = [];
let siteDown = true;
const UNREACHABLE = "Couldn't reach sftp.example.test on port 65002: Connection timed out";
const current = usePage({
  commands: {
    sftp_delete: (args) => {
      siteCalls.push(...(args.folders as string[]).map((f) => 'folders ' + f));
      if (siteDown) throw UNREACHABLE;
      return (args.folders as string[]).length;
    },
  },
});
let work: typeof import('./clients');
let hooks: typeof import('../shared/hooks');
let handle: Db;

const NOW = '2026-03-10T12:00:00.000Z';
const EARLIER = '2026-01-01T00:00:00.000Z';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  work = await import('./clients');
  hooks = await import('../shared/hooks');
  handle = await current.page.db.db();
  siteDown = true;
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const insert = (table: string, row: Row) => insertRow(handle, table, row);
const one = async (sql: string, values: unknown[] = []) => (await handle.select<Row>(sql, values))[0];
const count = async (table: string, where = '1', values: unknown[] = []) =>
  Number((await one(`SELECT count(*) AS n FROM ${table} WHERE ${where}`, values))!.n);

async function client(id: string, fields: Row = {}): Promise<void> {
  await insert('clients', { id, name: 'Client ' + id, created_at: EARLIER, updated_at: EARLIER, ...fields });
}

async function project(id: string, fields: Row = {}): Promise<void> {
  await insert('projects', { id, client_id: 'C1', title: 'Job ' + id, slug: 'slug-' + id.toLowerCase(), created_at: EARLIER, updated_at: EARLIER, ...fields });
}

describe('patch', () => {
  beforeEach(async () => {
    await project('P1');
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 's', created_at: EARLIER });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Deposit', amount_cents: 100 });
    await insert('proposals', { id: 'R1', project_id: 'P1', slug: 's', created_at: EARLIER });
    await insert('services', { id: 'S1', name: 'Half day', created_at: EARLIER });
  });

  it.each([
    ['installments', 'N1', { stripeLinkUrl: 'https://pay.example/x', paidAt: undefined }, { stripe_link_url: 'https://pay.example/x', paid_at: null }],
    ['services', 'S1', { active: false, hours: null }, { active: 0, hours: null }],
    ['proposals', 'R1', { offer: { packages: ['a'] }, accepted: [1, 2] }, { offer: '{"packages":["a"]}', accepted: '[1,2]' }],
  ])('%s: camelCase fields become their columns, typed as stored', async (table, id, fields, expected) => {
    await work.patch(table, id, fields, false);
    expect(await one(`SELECT ${Object.keys(expected).join(', ')} FROM ${table} WHERE id = $1`, [id])).toEqual(expected);
  });

  it('binds values, so quotes and SQL in a value are stored as text', async () => {
    const nasty = "x'; DROP TABLE projects; --";
    await work.patch('projects', 'P1', { title: nasty, notes: '$1' });
    expect(await one('SELECT title, notes, updated_at FROM projects WHERE id = $1', ['P1'])).toEqual({ title: nasty, notes: '$1', updated_at: NOW });
  });

  it.each([
    ['an unknown field', 'projects', { title: 'New', nickname: 'y' }, /no column nickname/],
    ['a key that smuggles SQL', 'projects', { "title = 'x', notes": 'y' }, /no column/],
    ['a table that does not exist', 'projects; DROP TABLE clients', { title: 'x' }, /no table/],
  ])('refuses %s and writes nothing', async (_, table, fields, error) => {
    await expect(work.patch(table, 'P1', fields)).rejects.toThrow(error);
    expect(await one('SELECT title, updated_at FROM projects WHERE id = $1', ['P1'])).toEqual({ title: 'Job P1', updated_at: EARLIER });
    expect(await count('clients')).toBe(0);
  });

  it('issues no statement for an empty patch without touch, and only updated_at with it', async () => {
    const execute = vi.spyOn(handle, 'execute');
    const select = vi.spyOn(handle, 'select');
    await work.patch('projects', 'P1', { title: undefined }, false);
    expect(execute).not.toHaveBeenCalled();
    expect(select).not.toHaveBeenCalled();
    await work.patch('projects', 'P1', {});
    expect(await one('SELECT title, updated_at FROM projects WHERE id = $1', ['P1'])).toEqual({ title: 'Job P1', updated_at: NOW });
  });

  it('accepts a column added after the first patch of the table', async () => {
    await work.patch('projects', 'P1', { title: 'A' });
    await handle.execute("ALTER TABLE projects ADD COLUMN mood TEXT DEFAULT ''");
    await work.patch('projects', 'P1', { mood: 'calm' });
    expect(await one('SELECT mood FROM projects WHERE id = $1', ['P1'])).toEqual({ mood: 'calm' });
  });
});

describe('clients', () => {
  it('creates with empty texts, reads back and updates', async () => {
    const made = await work.createClient({ name: 'Dana Reyes', email: 'Dana@Example.com' });
    expect(made).toEqual({
      id: expect.stringMatching(/^[a-z2-9]{16}$/),
      name: 'Dana Reyes',
      email: 'Dana@Example.com',
      phone: '',
      company: '',
      address: '',
      notes: '',
      leadId: null,
      createdAt: NOW,
      updatedAt: NOW,
    });
    expect(await work.getClient(made.id)).toEqual(made);
    vi.setSystemTime(new Date('2026-03-11T00:00:00.000Z'));
    await work.updateClient(made.id, { phone: '555-0100', leadId: 'L9' });
    expect(await work.getClient(made.id)).toEqual({ ...made, phone: '555-0100', leadId: 'L9', updatedAt: '2026-03-11T00:00:00.000Z' });
    expect(await work.getClient('nobody')).toBeNull();
  });

  it('reads NULL texts as empty', async () => {
    await client('C1', { email: null, phone: null, company: null, address: null, notes: null });
    expect(await work.getClient('C1')).toMatchObject({ email: '', phone: '', company: '', address: '', notes: '', leadId: null });
  });

  it.each([
    ['  DANA@example.COM ', 'C1'],
    ['dana@example.com', 'C1'],
    ['other@example.com', null],
    ['', null],
    ['   ', null],
  ])('finds %j as client %s', async (email, id) => {
    await client('C1', { email: 'Dana@Example.com' });
    await client('C2', { email: '' });
    expect((await work.findClientByEmail(email))?.id ?? null).toBe(id);
  });
});

describe('projects', () => {
  beforeEach(() => client('C1', { name: 'Dana', email: 'dana@example.com', company: 'Blue Room' }));

  it('creates in inquiry with a 20-character slug and logs its creation', async () => {
    const made = await work.createProject({ clientId: 'C1', title: 'Spring menu' });
    expect(made).toMatchObject({
      clientId: 'C1',
      leadId: null,
      title: 'Spring menu',
      genre: '',
      status: 'inquiry',
      shootStart: null,
      shootEnd: null,
      location: '',
      notes: '',
      portalUrl: '',
      createdAt: NOW,
      updatedAt: NOW,
    });
    expect(made.slug).toMatch(/^[a-z2-9]{20}$/);
    expect(await work.getProject(made.id)).toEqual(made);
    expect(await work.activityFor(made.id)).toEqual([{ id: expect.any(String), projectId: made.id, at: NOW, kind: 'created', text: 'Project created.' }]);
  });

  it('reads a NULL status as inquiry', async () => {
    await project('P1', { status: null, genre: null, portal_url: null });
    expect(await work.getProject('P1')).toMatchObject({ status: 'inquiry', genre: '', portalUrl: '' });
  });

  it('lists newest shoot first, undated by creation, with the client and the newest clash', async () => {
    await project('Old', { shoot_start: '2026-01-05' });
    await project('New', { shoot_start: '2026-06-01T18:00:00.000Z' });
    await project('Undated', { created_at: '2026-03-01T00:00:00.000Z' });
    await insert('activity', { id: 'A1', project_id: 'New', at: '2026-03-01T00:00:00.000Z', kind: 'clash', text: 'Clashes with the Fair.' });
    await insert('activity', { id: 'A2', project_id: 'New', at: '2026-03-02T00:00:00.000Z', kind: 'clash', text: 'Clashes with the Gala.' });
    await insert('activity', { id: 'A3', project_id: 'New', at: '2026-03-03T00:00:00.000Z', kind: 'note', text: 'Call: later' });
    const list = await work.listProjects();
    expect(list.map((p) => [p.id, p.clientName, p.clientEmail, p.clash])).toEqual([
      ['New', 'Dana', 'dana@example.com', 'Clashes with the Gala.'],
      ['Undated', 'Dana', 'dana@example.com', ''],
      ['Old', 'Dana', 'dana@example.com', ''],
    ]);
  });

  // Shoot starts come as instants, wall-clock times with or without seconds, and days: the list
  // follows the moments on the studio's clock, whatever their text.
  it.each([
    { zone: 'America/New_York', newestFirst: ['2026-06-20T18:00', '2026-06-20T17:00:00', '2026-06-20T20:00:00.000Z'] },
    { zone: 'America/Phoenix', newestFirst: ['2026-06-20T18:00', '2026-06-20T17:30:00', '2026-06-21T00:00:00.000Z'] },
    { zone: 'Europe/London', newestFirst: ['2026-06-20T17:30:00.000Z', '2026-06-20T18:15:00', '2026-06-20T18:00'] },
    { zone: 'Australia/Lord_Howe', newestFirst: ['2026-06-19T23:00:00.000Z', '2026-06-20T09:00:00', '2026-06-20T08:00'] },
    { zone: 'Pacific/Auckland', newestFirst: ['2026-06-19T22:00:00.000Z', '2026-06-20T09:00:00', '2026-06-20T08:00'] },
  ])('lists same-day shoots in their order on the clock of $zone', async ({ zone, newestFirst }) => {
    await current.page.settings.saveSettings({ timezone: zone });
    for (const [i, start] of [...newestFirst].reverse().entries()) await project(start, { shoot_start: start, created_at: `2026-03-0${i + 1}T00:00:00.000Z` });
    expect((await work.listProjects()).map((p) => p.id)).toEqual(newestFirst);
  });

  it('puts a day without a time at 09:00, and an unreadable shoot date by when the project was made', async () => {
    await current.page.settings.saveSettings({ timezone: 'America/New_York' });
    await project('Evening', { shoot_start: '2026-06-20T22:00:00.000Z' });
    await project('Day', { shoot_start: '2026-06-20' });
    await project('Dawn', { shoot_start: '2026-06-20T08:30' });
    await project('Someday', { shoot_start: 'next spring', created_at: '2026-06-20T12:59:00.000Z' });
    await project('Undated', { created_at: '2026-06-20T13:30:00.000Z' });
    expect((await work.listProjects()).map((p) => p.id)).toEqual(['Evening', 'Undated', 'Day', 'Someday', 'Dawn']);
  });

  describe('moving along the pipeline', () => {
    let booked: Mock<(projectId: string) => Promise<void>>;
    beforeEach(async () => {
      booked = vi.fn(async () => {});
      hooks.WORK_HOOKS.onProjectBooked = booked;
      await project('P1', { status: 'lost', genre: 'food', location: '12 Main St, Portland, OR', shoot_start: '2026-02-14' });
    });

    const moves = async () => (await work.activityFor('P1')).map((a) => [a.kind, a.text]);
    const experience = async () => ((await current.page.settings.loadSettings()).experience ?? []).map((e) => (e as { text: string }).text);

    it('logs nothing and calls nothing when the status stays', async () => {
      await work.updateProject('P1', { status: 'lost', title: 'Renamed' });
      expect(await moves()).toEqual([]);
      expect(booked).not.toHaveBeenCalled();
      expect((await work.getProject('P1'))!.title).toBe('Renamed');
    });

    it('from lost to delivered logs the move, notes the experience and books the project', async () => {
      await work.updateProject('P1', { status: 'delivered' });
      expect(await moves()).toEqual([['status', 'Moved to delivered.']]);
      expect(await experience()).toEqual(['Food for Blue Room in Portland, Feb 2026']);
      expect(booked).toHaveBeenCalledWith('P1');
    });

    it.each([
      ['lost', 'proposal', false, false],
      ['inquiry', 'booked', false, true],
      ['booked', 'delivered', true, false],
      ['delivered', 'complete', false, false],
    ])('%s → %s: experience %s, booked %s', async (from, to, adds, books) => {
      await handle.execute('UPDATE projects SET status = $1', [from]);
      await work.updateProject('P1', { status: to });
      expect(await moves()).toEqual([['status', `Moved to ${to}.`]]);
      expect((await experience()).length).toBe(adds ? 1 : 0);
      expect(booked).toHaveBeenCalledTimes(books ? 1 : 0);
    });

    it('keeps the update when the side steps fail or are not connected', async () => {
      hooks.WORK_HOOKS.onProjectBooked = vi.fn(async () => {
        throw new Error('disk full');
      });
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      await work.updateProject('P1', { status: 'booked' });
      delete hooks.WORK_HOOKS.onProjectBooked;
      await work.updateProject('P1', { status: 'lost' });
      await work.updateProject('P1', { status: 'shot' });
      expect((await work.getProject('P1'))!.status).toBe('shot');
      expect((await moves()).map((m) => m[1])).toEqual(['Moved to shot.', 'Moved to lost.', 'Moved to booked.']);
    });
  });
});

describe('deleting a project', () => {
  // Two projects with the same children; only P1's may go.
  beforeEach(async () => {
    await client('C1');
    for (const p of ['P1', 'P2']) {
      await project(p);
      await insert('invoices', { id: `${p}-inv`, project_id: p, number: '1', slug: 's', created_at: EARLIER });
      await insert('installments', { id: `${p}-ins`, invoice_id: `${p}-inv`, label: 'Deposit', amount_cents: 100 });
      await insert('proposals', { id: `${p}-pro`, project_id: p, slug: 's', created_at: EARLIER });
      await insert('signatures', { id: `${p}-sig`, proposal_id: `${p}-pro`, signer: 'client', name: 'Dana', signed_at: EARLIER, doc_hash: 'h' });
      await insert('galleries', { id: `${p}-gal`, project_id: p, slug: 's', title: 'G', created_at: EARLIER });
      await insert('gallery_photos', { id: `${p}-pho`, gallery_id: `${p}-gal`, file_name: 'a.jpg', local_path: '/a.jpg' });
      await insert('bookings', { id: `${p}-boo`, project_id: p, start: EARLIER, end: EARLIER, created_at: EARLIER });
      await insert('bookings', { id: `${p}-gone`, project_id: p, start: EARLIER, end: EARLIER, status: 'cancelled', created_at: EARLIER });
      for (const status of ['pending', 'sent', 'failed']) {
        await insert('outbox', { id: `${p}-${status}`, project_id: p, to_email: 'a@b.c', subject: 's', body: 'b', status, created_at: EARLIER });
      }
      await insert('activity', { id: `${p}-act`, project_id: p, at: EARLIER, kind: 'note', text: 'Call: hi' });
      await insert('project_briefs', { project_id: p, data: '{}', submitted_at: EARLIER });
      await insert('price_quotes', { id: `${p}-quo`, project_id: p, created_at: EARLIER, input: '{}', result: '{}' });
      await insert('replies', { id: `${p}-rep`, project_id: p, booking_id: `${p}-boo`, move_to: '2026-05-01', kind: 'other', created_at: EARLIER });
    }
  });

  const TABLES = ['projects', 'invoices', 'installments', 'proposals', 'signatures', 'galleries', 'gallery_photos', 'bookings', 'outbox', 'activity', 'project_briefs', 'price_quotes', 'replies'];
  const ids = async () => Object.fromEntries(await Promise.all(TABLES.map(async (t) => [t, (await handle.select<{ k: string }>(`SELECT ${t === 'project_briefs' ? 'project_id' : 'id'} AS k FROM ${t} ORDER BY k`)).map((r) => r.k)])));

  it('takes the project and its records, keeping sent mail, the client, the brief and quotes', async () => {
    const before = await ids();
    await work.deleteProject('P1');
    const after = await ids();
    const gone = Object.fromEntries(TABLES.map((t) => [t, before[t].filter((k: string) => !after[t].includes(k))]));
    expect(gone).toEqual({
      projects: ['P1'],
      invoices: ['P1-inv'],
      installments: ['P1-ins'],
      proposals: ['P1-pro'],
      signatures: ['P1-sig'],
      galleries: ['P1-gal'],
      gallery_photos: ['P1-pho'],
      bookings: ['P1-boo', 'P1-gone'],
      outbox: ['P1-pending'],
      activity: ['P1-act'],
      project_briefs: [],
      price_quotes: [],
      replies: [],
    });
    expect(await count('clients')).toBe(1);
  });

  it('keeps everything when a delete fails part-way, and can be done again', async () => {
    const before = await ids();
    await handle.execute("CREATE TRIGGER stop BEFORE DELETE ON activity BEGIN SELECT RAISE(ABORT, 'activity must stay'); END");
    await expect(work.deleteProject('P1')).rejects.toThrow(/activity must stay/);
    expect(await ids()).toEqual(before);
    await handle.execute('DROP TRIGGER stop');
    await work.deleteProject('P1');
    expect(await work.getProject('P1')).toBeNull();
  });

  it('removes calendar events of live bookings, the site folder, the brief and the reply links', async () => {
    const calls: string[] = [];
    siteCalls = calls;
    await current.page.settings.saveSettings({
      sftpHost: 'sftp.example.test',
      sftpUsername: 'me',
      sftpBasePath: '/www/photo-review',
      snapshotBaseUrl: 'https://example.test/photo-review/',
    });
    hooks.WORK_HOOKS.removeCalendarEvent = async (id) => {
      calls.push('calendar ' + id);
      throw new Error('offline');
    };
    hooks.WORK_HOOKS.publishSlots = async () => {
      calls.push('slots');
      throw new Error('offline');
    };
    await work.removeProject('P1');
    expect(calls).toEqual(['calendar P1-boo', 'folders slug-p1', 'slots']);
    expect(await work.getProject('P1')).toBeNull();
    expect(await count('project_briefs', 'project_id = $1', ['P1'])).toBe(0);
    expect(await one('SELECT project_id, booking_id, move_to FROM replies WHERE id = $1', ['P1-rep'])).toEqual({ project_id: null, booking_id: null, move_to: '' });
    expect(await one('SELECT project_id, booking_id FROM replies WHERE id = $1', ['P2-rep'])).toEqual({ project_id: 'P2', booking_id: 'P2-boo' });
    calls.length = 0;
    await work.removeProject('P1');
    expect(calls).toEqual([]);
  });

  // The project page with the client's name, her address in me.json: the folder stays listed and
  // the screen says the pages stay online until a later run reaches the host and takes them down.
  it.each([
    { name: 'can’t be reached', down: true },
    { name: 'takes the pages down', down: false },
  ])('removing a project while the host $name', async ({ down }) => {
    await current.page.settings.saveSettings({
      sftpHost: 'sftp.example.test',
      sftpUsername: 'me',
      sftpBasePath: '/www/photo-review',
      snapshotBaseUrl: 'https://example.test/photo-review/',
    });
    const { pagesStayText, takeDownListedPages } = await import('../../pages/takeDown');
    const listed = () => handle.select('SELECT site, folder FROM pages_to_take_down');
    siteDown = down;
    siteCalls = [];
    expect(await work.removeProject('P1')).toBe(down ? pagesStayText(UNREACHABLE) : null);
    expect(await work.getProject('P1')).toBeNull();
    expect(siteCalls).toEqual(['folders slug-p1']);
    expect(await listed()).toEqual(down ? [{ site: 'clients', folder: 'slug-p1' }] : []);
    if (!down) return;

    // Down still: the run fails and the folder stays listed.
    await expect(takeDownListedPages()).rejects.toBe(UNREACHABLE);
    expect(await listed()).toHaveLength(1);
    siteDown = false;
    siteCalls = [];
    expect(await takeDownListedPages()).toBe(1);
    expect(siteCalls).toEqual(['folders slug-p1']);
    expect(await listed()).toEqual([]);
  });

  it('removes a project with no hooks connected', async () => {
    await work.removeProject('P2');
    expect(await work.getProject('P2')).toBeNull();
    expect(await work.getProject('P1')).not.toBeNull();
  });
});

describe('activity', () => {
  it('answers the newest 200 of the project, newest first', async () => {
    for (let i = 0; i < 205; i++) {
      vi.setSystemTime(new Date(Date.parse(EARLIER) + i * 60_000));
      await work.logActivity('P1', 'note', `Note ${i}`);
    }
    await work.logActivity('P2', 'note', 'Elsewhere');
    const rows = await work.activityFor('P1');
    expect(rows).toHaveLength(200);
    expect(rows[0]).toMatchObject({ projectId: 'P1', kind: 'note', text: 'Note 204', at: '2026-01-01T03:24:00.000Z' });
    expect(rows[199]!.text).toBe('Note 5');
  });

  it('keeps the order of entries written in the same millisecond', async () => {
    await work.logActivity('P1', 'status', 'Moved to booked.');
    await work.logActivity('P1', 'status', 'Moved to shot.');
    expect((await work.activityFor('P1')).map((a) => a.text)).toEqual(['Moved to shot.', 'Moved to booked.']);
  });

  it.each([
    [(w) => w.fromLeadText('Blue Room'), 'Started from the lead "Blue Room".'],
    [(w) => w.emailedText('Your gallery'), 'Emailed "Your gallery".'],
    [(w) => w.briefText('', false), 'The client sent the shoot brief.'],
    [(w) => w.briefText('Dana', true), 'Dana updated the shoot brief.'],
    [(w) => w.movedText('booked'), 'Moved to booked.'],
    [(w) => w.noteText('Call', 'wants June'), 'Call: wants June'],
  ] as [(w: typeof work) => string, string][])('texts: %#', (make, expected) => {
    expect(make(work)).toBe(expected);
  });
});

describe('services', () => {
  it('adds with defaults, lists packages first by order, hides inactive ones unless asked', async () => {
    const addon = await work.saveService({ kind: 'addon', name: 'Extra hour', priceCents: 15000 });
    vi.setSystemTime(new Date('2026-03-10T12:00:01.000Z'));
    const late = await work.saveService({ name: 'Full day', sort: 2, hours: 8, contractId: 'K1', sessionTypeId: 'T1' });
    const early = await work.saveService({ name: 'Half day', sort: 1 });
    expect((await work.listServices()).map((s) => s.id)).toEqual([early, late, addon]);
    expect((await work.listServices()).find((s) => s.id === early)).toEqual({
      id: early,
      kind: 'package',
      name: 'Half day',
      description: '',
      deliverables: '',
      genre: '',
      priceCents: 0,
      hours: null,
      contractId: null,
      sessionTypeId: null,
      active: true,
      sort: 1,
    });
    expect(await work.saveService({ id: late, active: false, priceCents: 90000 })).toBe(late);
    expect((await work.listServices()).map((s) => s.id)).toEqual([early, addon]);
    expect((await work.listServices(true)).find((s) => s.id === late)).toMatchObject({ active: false, priceCents: 90000, hours: 8, contractId: 'K1', sessionTypeId: 'T1' });
    await work.deleteService(early);
    expect((await work.listServices(true)).map((s) => s.id)).toEqual([late, addon]);
  });
});

describe('genreForLead', () => {
  it.each([
    ['conference', 'music festival', 'concerts'],
    ['', 'Rave night', 'nightlife'],
    ['restaurants', '', 'food'],
    ['hospitality', '', 'realestate'],
    ['venues', 'galas', 'events'],
    ['', 'Comic convention', 'cosplay'],
    ['salon', 'fashion show', 'fashion'],
    ['venues', '', ''],
    ['', '', ''],
    [null, undefined, ''],
  ])('%j with %j → %j', (industry, type, genre) => {
    expect(work.genreForLead(industry, type)).toBe(genre);
  });
});

describe('starting a project from a lead', () => {
  const EVENT = { start: '2026-09-12T19:00', end: '2026-09-12T23:00', type: 'music festival', venue: 'The Blue Room', organizer: 'Friends of Jazz', url: '', source: 'manual', pastPhotosUrl: null, recurring: false };

  async function lead(id: string, fields: Row = {}): Promise<void> {
    await insert('leads', { id, name: 'Blue Room', address: '12 Main St, Portland', phone: '555-0001', industry: 'conference', status: 'sent', created_at: EARLIER, updated_at: EARLIER, ...fields });
  }

  it('fails for a lead that does not exist', async () => {
    await expect(work.startProjectFromLead('nope')).rejects.toThrow('Lead not found.');
  });

  it('makes an event lead into a client and a dated project', async () => {
    await lead('L1', { event: JSON.stringify(EVENT), notes: 'x'.repeat(700), contact_name: '', email: '' });
    const made = await work.startProjectFromLead('L1', { note: '  Wants the horn section.  ' });
    expect(made).toMatchObject({
      leadId: 'L1',
      title: 'Blue Room',
      genre: 'concerts',
      status: 'inquiry',
      shootStart: '2026-09-12T19:00',
      shootEnd: '2026-09-12T23:00',
      location: 'The Blue Room, 12 Main St, Portland',
      notes: 'From the call: Wants the horn section.',
    });
    expect(await work.getClient(made.clientId)).toMatchObject({
      name: 'Friends of Jazz',
      company: 'Friends of Jazz',
      address: '',
      phone: '555-0001',
      leadId: 'L1',
      notes: 'From the lead: ' + 'x'.repeat(600),
    });
    expect((await work.activityFor(made.id)).map((a) => a.text)).toEqual(['Started from the lead "Blue Room".', 'Project created.']);
    expect(await one('SELECT status FROM leads WHERE id = $1', ['L1'])).toEqual({ status: 'client' });
  });

  it('makes a business lead into a shoot with the review idea', async () => {
    await lead('L2', { industry: 'restaurants', contact_name: 'Sam', audit: JSON.stringify({ shootIdea: 'Steam over the noodles.', findings: [] }) });
    const made = await work.startProjectFromLead('L2', { note: 'y'.repeat(1600) });
    expect(made).toMatchObject({ title: 'Blue Room shoot', genre: 'food', location: '12 Main St, Portland', shootStart: null, shootEnd: null });
    expect(made.notes).toBe('From the call: ' + 'y'.repeat(1500) + '\n\nShoot idea from the review: Steam over the noodles.');
    expect(await work.getClient(made.clientId)).toMatchObject({ name: 'Sam', company: 'Blue Room', address: '12 Main St, Portland', notes: '' });
  });

  it('attaches to the client with that e-mail in any case instead of making a second', async () => {
    await client('C1', { email: 'Sam@Blue.example' });
    await client('C2', { email: 'owner@blue.example', lead_id: 'L0' });
    await lead('L3', { email: 'sam@BLUE.example' });
    await lead('L4', { email: 'OWNER@blue.example ' });
    expect((await work.startProjectFromLead('L3')).clientId).toBe('C1');
    expect((await work.startProjectFromLead('L4')).clientId).toBe('C2');
    expect(await count('clients')).toBe(2);
    expect((await work.getClient('C1'))!.leadId).toBe('L3');
    expect((await work.getClient('C2'))!.leadId).toBe('L0');
  });

  describe('who the client is', () => {
    beforeEach(async () => {
      await lead('L5', { email: 'lead@blue.example', contact_name: 'Lee', phone: '555-LEAD' });
      await insert('lead_contacts', { id: 'K1', lead_id: 'L5', name: 'Kim', email: 'kim@blue.example', phone: '555-KIM', created_at: EARLIER });
      await insert('lead_contacts', { id: 'K2', lead_id: 'L5', name: 'LEE', email: '', phone: '555-LEE', created_at: EARLIER });
    });

    const clientOf = async (options: Parameters<typeof work.startProjectFromLead>[1] = {}) => {
      const made = await work.startProjectFromLead('L5', options);
      const c = (await work.getClient(made.clientId))!;
      return [c.email, c.name, c.phone];
    };

    it.each([
      ['the lead and the contact named as the lead names', null, {}, ['lead@blue.example', 'Lee', '555-LEE']],
      ['the brief over the lead', { email: ' brief@blue.example ', name: 'Bo', phone: '555-BRIEF' }, {}, ['brief@blue.example', 'Bo', '555-BRIEF']],
      ['the options over the brief', { email: 'brief@blue.example', name: 'Bo', phone: '555-BRIEF' }, { email: 'opt@blue.example', contactName: 'Kim', phone: '555-OPT' }, ['opt@blue.example', 'Kim', '555-OPT']],
      ['the named contact\'s phone over the lead\'s', null, { contactName: 'kim' }, ['lead@blue.example', 'kim', '555-KIM']],
    ])('%s', async (_, brief, options, expected) => {
      if (brief) await insert('brandy_answers', { id: 'B1', lead_id: 'L5', submitted_at: EARLIER, data: JSON.stringify(brief) });
      expect(await clientOf(options)).toEqual(expected);
    });

    it('falls back to the contacts when the lead has no e-mail or name', async () => {
      await handle.execute("UPDATE leads SET email = '', contact_name = '', phone = ''");
      expect(await clientOf()).toEqual(['kim@blue.example', 'Kim', '555-KIM']);
    });
  });
});
