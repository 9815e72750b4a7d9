// The timed automation rules over real SQLite with the built-in rules, a fixed clock, the process
// in Auckland and the photographer in Phoenix (UTC-7 all year): 09:00 there is 16:00 UTC. What a
// run queued is read back from the outbox by its dedupe keys.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openPage, usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { Db } from '../../core/data/db';

useTimeZone('Pacific/Auckland');

const current = usePage();
let handle: Db;

const CREATED = '2026-01-01T00:00:00.000Z';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(CREATED));
  handle = await current.page.db.db();
  await current.page.settings.saveSettings({ timezone: 'America/Phoenix' });
  await (await import('../mail/templates')).seedTemplates();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const insert = (table: string, row: Row) => insertRow(handle, table, row);

interface Fixture {
  // The project P1 of client C1; booked, without a shoot unless given.
  project?: Row;
  client?: Row;
  // Installment N1 of invoice I1.
  installment?: Row;
  invoice?: Row;
  // Gallery G1 of P1.
  gallery?: Row;
  // Dedupe keys already in the outbox.
  queued?: string[];
  settings?: Record<string, unknown>;
}

async function given(f: Fixture): Promise<void> {
  if (f.settings) await current.page.settings.saveSettings(f.settings);
  await insert('clients', { id: 'C1', name: 'Ana Ruiz', email: 'ana@example.com', created_at: CREATED, updated_at: CREATED, ...f.client });
  await insert('projects', {
    id: 'P1', client_id: 'C1', title: 'Ruiz wedding', status: 'booked', slug: 's1', portal_url: 'https://c.example/s1/',
    created_at: CREATED, updated_at: CREATED, ...f.project,
  });
  if (f.installment) {
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 'i1', created_at: CREATED, ...f.invoice });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Balance', amount_cents: 90_000, ...f.installment });
  }
  if (f.gallery) {
    await insert('galleries', { id: 'G1', project_id: 'P1', slug: 'g1', title: 'Day', status: 'published', url: 'https://g.example/', created_at: CREATED, ...f.gallery });
  }
  for (const dedupe of f.queued ?? []) {
    await insert('outbox', { id: 'old-' + dedupe, dedupe, to_email: 'ana@example.com', subject: 's', body: 'b', status: 'sent', created_at: CREATED });
  }
}

// The shoot of most rows: a day without a time, so its moment is 09:00 in Phoenix.
const SHOOT = { shoot_start: '2026-06-20' };
const SHOOT_AT = Date.parse('2026-06-20T16:00:00.000Z');
const DAY = 86_400_000;
const before = (days: number) => new Date(SHOOT_AT - days * DAY).toISOString();
const prep = 'rule-tpl-prep:P1:2026-06-20';
const tomorrow = 'rule-tpl-tomorrow:P1:2026-06-20';

const CASES: [string, Fixture, string, string[]][] = [
  // Shoots.
  ['a day-only shoot 6.5 days away: the week-before mail', { project: SHOOT }, before(6.5), [prep]],
  ['7.5 days away: nothing yet', { project: SHOOT }, before(7.5), []],
  ['0.5 days away: only the nearest reminder', { project: SHOOT }, before(0.5), [tomorrow]],
  ['23:30 the evening before', { project: SHOOT }, '2026-06-20T06:30:00.000Z', [tomorrow]],
  ['waking at 00:30 on the shoot day: no "see you tomorrow"', { project: SHOOT }, '2026-06-20T07:30:00.000Z', []],
  ['waking on the shoot morning', { project: SHOOT }, '2026-06-20T15:00:00.000Z', []],
  ['a shoot with a time (Saturday 18:00 in Phoenix), the evening before', { project: { shoot_start: '2026-06-21T01:00:00.000Z' } }, '2026-06-20T04:00:00.000Z', ['rule-tpl-tomorrow:P1:2026-06-21']],
  ['a shoot at 18:00 written without an offset is 18:00 in Phoenix: 23:30 the evening before', { project: { shoot_start: '2026-06-20T18:00' } }, '2026-06-20T06:30:00.000Z', ['rule-tpl-tomorrow:P1:2026-06-20']],
  ['the same shoot on its own day, before the start', { project: { shoot_start: '2026-06-21T01:00:00.000Z' } }, '2026-06-20T18:00:00.000Z', []],
  ['already queued for this shoot day', { project: SHOOT, queued: [prep] }, before(6), [prep]],
  ['a moved shoot mails again under its new day', { project: SHOOT, queued: ['rule-tpl-prep:P1:2026-06-18'] }, before(6), ['rule-tpl-prep:P1:2026-06-18', prep]],
  ['a client without an e-mail address', { project: SHOOT, client: { email: '' } }, before(6.5), []],
  ['a project still at inquiry', { project: { ...SHOOT, status: 'inquiry' } }, before(6.5), []],
  ['a lost project', { project: { ...SHOOT, status: 'lost' } }, before(0.5), []],

  // Installments: due 2026-06-20, so its moment is the shoot's.
  ['an invoice made weeks before: reminded 3 days ahead', { installment: { due_date: '2026-06-20' } }, before(2.5), ['rule-tpl-due:N1:2026-06-20']],
  ['still reminded until a day after the due moment', { installment: { due_date: '2026-06-20' } }, before(-0.9), ['rule-tpl-due:N1:2026-06-20']],
  ['an invoice created two days before the due date: no reminder', { installment: { due_date: '2026-06-20' }, invoice: { created_at: before(2) } }, before(1), []],
  ['two days overdue', { installment: { due_date: '2026-06-20' } }, before(-2.1), ['rule-tpl-overdue:N1:2026-06-20']],
  ['overdue a month and more: no longer', { installment: { due_date: '2026-06-20' } }, before(-32.5), []],
  ['a paid installment', { installment: { due_date: '2026-06-20', status: 'paid' } }, before(-2.1), []],
  ['a void invoice', { installment: { due_date: '2026-06-20' }, invoice: { status: 'void' } }, before(-2.1), []],
  ['a zero amount', { installment: { due_date: '2026-06-20', amount_cents: 0 } }, before(-2.1), []],
  ['a lost project owes nothing by mail', { project: { status: 'lost' }, installment: { due_date: '2026-06-20' } }, before(-2.1), []],

  // Galleries.
  ['a gallery closing in six days', { gallery: { expires_at: '2026-06-27T06:59:00.000Z' } }, '2026-06-21T06:59:00.000Z', ['rule-tpl-closing:G1:2026-06-27']],
  ['a gallery that has closed', { gallery: { expires_at: '2026-06-27T06:59:00.000Z' } }, '2026-06-27T07:00:00.000Z', []],
  ['delivered fifteen days ago: the review request', { gallery: { published_at: '2026-06-01T00:00:00.000Z' } }, '2026-06-16T00:00:00.000Z', ['rule-tpl-review:G1']],
  ['a draft gallery', { gallery: { status: 'draft', published_at: '2026-06-01T00:00:00.000Z', expires_at: '2026-06-20T00:00:00.000Z' } }, '2026-06-16T00:00:00.000Z', []],
  ['a lost project\'s gallery', { project: { status: 'lost' }, gallery: { published_at: '2026-06-01T00:00:00.000Z', expires_at: '2026-06-20T00:00:00.000Z' } }, '2026-06-16T00:00:00.000Z', []],

  // New York springs forward at 02:00 on Sunday 8 March 2026: that day has 23 hours, 09:00 is
  // 13:00 UTC and its midnight 05:00 UTC (still winter time).
  ['DST: 23:30 before a shoot on the change day', { project: { shoot_start: '2026-03-08' }, settings: { timezone: 'America/New_York' } }, '2026-03-08T04:30:00.000Z', ['rule-tpl-tomorrow:P1:2026-03-08']],
  ['DST: 00:30 on the change day', { project: { shoot_start: '2026-03-08' }, settings: { timezone: 'America/New_York' } }, '2026-03-08T05:30:00.000Z', []],
  ['DST: a payment due the Tuesday after, reminded from Saturday 08:00 winter time', { installment: { due_date: '2026-03-10' }, settings: { timezone: 'America/New_York' } }, '2026-03-07T13:05:00.000Z', ['rule-tpl-due:N1:2026-03-10']],
  ['DST: and not an hour earlier', { installment: { due_date: '2026-03-10' }, settings: { timezone: 'America/New_York' } }, '2026-03-07T12:55:00.000Z', []],

  // Only the main computer mails clients.
  ['a synced computer that is not the main one', { project: SHOOT, settings: { syncEnabled: true, syncMain: false } }, before(6.5), []],
];

describe('runTimedAutomations', () => {
  it.each(CASES)('%s', async (_, fixture, at, dedupes) => {
    await given(fixture);
    vi.setSystemTime(new Date(at));
    const { runTimedAutomations } = await import('./timed');
    const queued = await runTimedAutomations();
    const rows = await handle.select<{ dedupe: string }>('SELECT dedupe FROM outbox ORDER BY dedupe');
    expect(rows.map((r) => r.dedupe)).toEqual(dedupes);
    expect(queued).toBe(dedupes.length - (fixture.queued?.length ?? 0));
  });

  it('queues each case once however often it runs, and queues the move', async () => {
    const { runTimedAutomations } = await import('./timed');
    await given({ project: SHOOT });
    vi.setSystemTime(new Date(before(6.5)));
    expect(await runTimedAutomations()).toBe(1);
    expect(await runTimedAutomations()).toBe(0);
    await handle.execute("UPDATE projects SET shoot_start = '2026-06-19' WHERE id = 'P1'");
    expect(await runTimedAutomations()).toBe(1);
    const rows = await handle.select<Row>('SELECT dedupe, automation_id, project_id, to_email, subject, body FROM outbox ORDER BY dedupe');
    expect(rows.map((r) => r.dedupe)).toEqual(['rule-tpl-prep:P1:2026-06-19', prep]);
    expect(rows[1]).toMatchObject({ automation_id: 'rule-tpl-prep', project_id: 'P1', to_email: 'ana@example.com', subject: 'Getting ready for Ruiz wedding' });
    expect(rows[1]!.body).toContain('Quick check-in before Saturday, June 20.');
    expect(rows[1]!.body).toContain('https://c.example/s1/brief/');
  });

  it('asks before sending a rule in ask mode, and skips disabled rules', async () => {
    const { runTimedAutomations } = await import('./timed');
    const { saveAutomation } = await import('../mail/templates');
    await given({ project: SHOOT, installment: { due_date: '2026-06-20' } });
    await saveAutomation({ id: 'rule-tpl-due', trigger: 'installment_due', offsetDays: 3, templateId: 'tpl-due', mode: 'auto', enabled: false });
    vi.setSystemTime(new Date(before(0.5)));
    expect(await runTimedAutomations()).toBe(1);
    expect(await handle.select<Row>('SELECT dedupe, status, subject FROM outbox')).toEqual([{ dedupe: tomorrow, status: 'pending', subject: 'See you tomorrow' }]);
  });

  it('answers 0 without enabled timed rules', async () => {
    const { runTimedAutomations } = await import('./timed');
    await given({ project: SHOOT });
    await handle.execute("UPDATE automations SET enabled = 0 WHERE trigger = 'before_shoot'");
    vi.setSystemTime(new Date(before(0.5)));
    expect(await runTimedAutomations()).toBe(0);
  });
});

// An instant rule's mail is queued after its event is written; the app stopped in between leaves
// the event without its mail, which this pass makes up for once the live trigger had its time.
describe('runTimedAutomations: instant mail the app stopped before queueing', () => {
  const NOW = Date.parse('2026-06-10T12:00:00.000Z');
  const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();
  const HOUR_AGO = ago(60);

  interface Missed {
    rows: [string, Row][];
    queued?: string[];
    settings?: Record<string, unknown>;
  }
  const booking = (b: Row): [string, Row] => [
    'bookings',
    { id: 'B1', project_id: 'P1', client_id: 'C1', title: 'Portrait call', start: '2026-06-20T16:00:00.000Z', end: '2026-06-20T17:00:00.000Z', email: 'ana@example.com', source: 'page', status: 'confirmed', created_at: HOUR_AGO, ...b },
  ];
  const proposal = (p: Row): [string, Row] => ['proposals', { id: 'PR1', project_id: 'P1', slug: 'pr1', status: 'sent', created_at: ago(20_000), ...p }];
  const paid = (n: Row = {}): [string, Row][] => [
    ['invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 'i1', status: 'paid', total_cents: 90_000, created_at: CREATED }],
    ['installments', { id: 'N1', invoice_id: 'I1', label: 'Balance', amount_cents: 90_000, status: 'paid', paid_cents: 90_000, paid_at: HOUR_AGO, ...n }],
    ['automations', { id: 'rule-full', trigger: 'paid_in_full', template_id: 'tpl-paid', mode: 'ask', enabled: 1, sort: 20 }],
  ];

  const MISSED: [string, Missed, string[]][] = [
    ['a proposal sent an hour ago', { rows: [proposal({ sent_at: HOUR_AGO })] }, ['rule-tpl-proposal:PR1']],
    ['a proposal signed an hour ago, sent days before', { rows: [proposal({ status: 'accepted', sent_at: ago(5000), accepted_at: HOUR_AGO })] }, ['rule-tpl-signed:PR1']],
    ['a payment that paid the invoice in full', { rows: paid() }, ['rule-full:I1', 'rule-tpl-paid:N1']],
    ['a booking the client made on a page', { rows: [booking({})] }, ['rule-tpl-booked:B1']],
    ['ten minutes ago: left to the live trigger', { rows: [proposal({ sent_at: ago(10) })] }, []],
    ['four days ago: past making up for', { rows: paid({ paid_at: ago(4 * 1440) }) }, []],
    ['its mail queued already (and skipped)', { rows: [proposal({ sent_at: HOUR_AGO })], queued: ['rule-tpl-proposal:PR1'] }, ['rule-tpl-proposal:PR1']],
    ['a booking he made himself, maybe untold', { rows: [booking({ source: 'manual' })] }, []],
    ['a page booking moved since', { rows: [booking({ sequence: 1 })] }, []],
    ['a page booking still asked for', { rows: [booking({ status: 'requested' })] }, []],
    ['a computer that is not the main one', { rows: [proposal({ sent_at: HOUR_AGO })], settings: { syncEnabled: true, syncMain: false } }, []],
  ];

  it.each(MISSED)('%s', async (_, f, dedupes) => {
    await given({ queued: f.queued, settings: f.settings });
    for (const [table, row] of f.rows) await insert(table, row);
    vi.setSystemTime(new Date(NOW));
    const { runTimedAutomations } = await import('./timed');
    expect(await runTimedAutomations()).toBe(dedupes.length - (f.queued?.length ?? 0));
    expect((await handle.select<{ dedupe: string }>('SELECT dedupe FROM outbox ORDER BY dedupe')).map((r) => r.dedupe)).toEqual(dedupes);
  });

  it('mails the invitation with a missed page booking', async () => {
    await given({});
    await insert(...booking({}));
    vi.setSystemTime(new Date(NOW));
    await (await import('./timed')).runTimedAutomations();
    const [row] = await handle.select<Row>('SELECT to_email, subject, attach_ics FROM outbox');
    expect(row).toMatchObject({ to_email: 'ana@example.com' });
    expect(String(row!.attach_ics)).toContain('UID:B1');
  });

  it('queues a payment\'s mail once after the app stopped before queueing it, start after start', async () => {
    await given({});
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 'i1', status: 'sent', total_cents: 90_000, created_at: CREATED });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Balance', amount_cents: 90_000, due_date: '2026-06-20' });
    const { INVOICE_STEPS, recordPayment } = await import('../money/invoices');
    const { WORK_HOOKS } = await import('../shared/hooks');
    INVOICE_STEPS.publish = INVOICE_STEPS.closeLink = async () => undefined;
    WORK_HOOKS.unlockGalleries = WORK_HOOKS.refreshProofPages = async () => undefined;
    WORK_HOOKS.publishPortal = async () => '';
    // The stop: every write to the outbox fails on this run, after the payment is written.
    await handle.execute("CREATE TEMP TRIGGER stopped BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'stopped'); END");
    expect(await recordPayment('N1', { method: 'cash' })).toBe(true);
    current.page.close();

    const dedupes: string[][] = [];
    for (const minutes of [45, 50]) {
      const page = await openPage(current.page.configDir);
      try {
        const db = await page.db.db();
        if (!dedupes.length) {
          expect(await db.select('SELECT status FROM installments')).toEqual([{ status: 'paid' }]);
          expect(await db.select('SELECT id FROM outbox')).toEqual([]);
        }
        vi.setSystemTime(new Date(Date.parse(CREATED) + minutes * 60_000));
        const { runTimedAutomations } = await import('./timed');
        await runTimedAutomations();
        await runTimedAutomations();
        dedupes.push((await db.select<{ dedupe: string }>('SELECT dedupe FROM outbox')).map((r) => r.dedupe));
      } finally {
        page.close();
      }
    }
    expect(dedupes).toEqual([['rule-tpl-paid:N1'], ['rule-tpl-paid:N1']]);
  });
});
