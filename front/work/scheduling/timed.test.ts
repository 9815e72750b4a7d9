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
  ['a shoot with a time (Saturday 18:00 in Phoenix), the evening before: keyed by its day there', { project: { shoot_start: '2026-06-21T01:00:00.000Z' } }, '2026-06-20T04:00:00.000Z', ['rule-tpl-tomorrow:P1:2026-06-20']],
  ['the same shoot reminded by an older build under its UTC day', { project: { shoot_start: '2026-06-21T01:00:00.000Z' }, queued: ['rule-tpl-tomorrow:P1:2026-06-21'] }, '2026-06-20T04:00:00.000Z', ['rule-tpl-tomorrow:P1:2026-06-21']],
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
  ['a gallery closing in six days (23:59 on 26 June in Phoenix)', { gallery: { expires_at: '2026-06-27T06:59:00.000Z' } }, '2026-06-21T06:59:00.000Z', ['rule-tpl-closing:G1:2026-06-26']],
  ['the same gallery told by an older build under its UTC day', { gallery: { expires_at: '2026-06-27T06:59:00.000Z' }, queued: ['rule-tpl-closing:G1:2026-06-27'] }, '2026-06-21T06:59:00.000Z', ['rule-tpl-closing:G1:2026-06-27']],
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

  // The project form stores a wall time as its instant, so a 16:30 shoot in Phoenix moved half an
  // hour later crosses 00:00 UTC while it stays on the same day there.
  it('does not mail again when a shoot moves within its day across midnight UTC', async () => {
    const { runTimedAutomations } = await import('./timed');
    await given({ project: { shoot_start: '2026-06-20T23:30:00.000Z' } });
    vi.setSystemTime(new Date(before(6.5)));
    expect(await runTimedAutomations()).toBe(1);
    await handle.execute("UPDATE projects SET shoot_start = '2026-06-21T00:00:00.000Z' WHERE id = 'P1'");
    expect(await runTimedAutomations()).toBe(0);
    await handle.execute("UPDATE projects SET shoot_start = '2026-06-20T18:00' WHERE id = 'P1'");
    expect(await runTimedAutomations()).toBe(0);
    expect((await handle.select<Row>('SELECT dedupe FROM outbox')).map((r) => r.dedupe)).toEqual([prep]);
  });

  // Publishing sets the closing instant a keep period after the publish; saving the gallery form
  // stores the day it shows as 23:59 on the studio's clock, another UTC day west or east of UTC.
  it.each([
    ['America/Phoenix', '2026-06-27T20:00:00.000Z', '2026-06-28T06:59:00.000Z', '2026-06-27'],
    ['America/Los_Angeles', '2026-06-27T20:00:00.000Z', '2026-06-28T06:59:00.000Z', '2026-06-27'],
    ['Europe/Berlin', '2026-06-27T23:00:00.000Z', '2026-06-28T21:59:00.000Z', '2026-06-28'],
  ])('mails a gallery closing once when the form saves its day again in %s', async (timezone, published, saved, day) => {
    const { runTimedAutomations } = await import('./timed');
    await given({ gallery: { expires_at: published }, settings: { timezone } });
    vi.setSystemTime(new Date(Date.parse(published) - 3 * DAY));
    expect(await runTimedAutomations()).toBe(1);
    await handle.execute('UPDATE galleries SET expires_at = $1', [saved]);
    expect(await runTimedAutomations()).toBe(0);
    expect((await handle.select<Row>('SELECT dedupe FROM outbox')).map((r) => r.dedupe)).toEqual([`rule-tpl-closing:G1:${day}`]);
  });

  // Moved onto another day on the studio's clock whose stored instant reads, in UTC, as the day
  // the first mail was keyed by; the older build's key for the new time is this one's for the old.
  it.each([
    // Saturday 10:00 in Phoenix, then Friday 20:00.
    ['a shoot moved to the evening before, west of UTC', 'America/Phoenix', 'shoot_start', '2026-06-20T17:00:00.000Z', '2026-06-20T03:00:00.000Z', '2026-06-14T12:00:00.000Z', ['rule-tpl-prep:P1:2026-06-19', prep]],
    // Saturday 10:00 in Berlin, then 00:30 on Sunday.
    ['a shoot moved past midnight into the next day, east of UTC', 'Europe/Berlin', 'shoot_start', '2026-06-20T08:00:00.000Z', '2026-06-20T22:30:00.000Z', '2026-06-14T12:00:00.000Z', [prep, 'rule-tpl-prep:P1:2026-06-21']],
    // Closing at 23:59 on Saturday 27 June in Phoenix, then on Friday.
    ['a gallery closing a day earlier, west of UTC', 'America/Phoenix', 'expires_at', '2026-06-28T06:59:00.000Z', '2026-06-27T06:59:00.000Z', '2026-06-21T12:00:00.000Z', ['rule-tpl-closing:G1:2026-06-26', 'rule-tpl-closing:G1:2026-06-27']],
  ])('mails again for %s', async (_, timezone, column, from, to, at, dedupes) => {
    const { runTimedAutomations } = await import('./timed');
    const table = column === 'shoot_start' ? 'projects' : 'galleries';
    await given({ settings: { timezone }, ...(table === 'projects' ? { project: { shoot_start: from } } : { gallery: { expires_at: from } }) });
    vi.setSystemTime(new Date(at));
    expect(await runTimedAutomations()).toBe(1);
    await handle.execute(`UPDATE ${table} SET ${column} = $1`, [to]);
    expect(await runTimedAutomations()).toBe(1);
    expect((await handle.select<Row>('SELECT dedupe FROM outbox ORDER BY dedupe')).map((r) => r.dedupe)).toEqual(dedupes);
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

// An instant rule's mail is queued after its event is written; the event's write records the mail
// it owes, for the rules on at that moment, so a stop in between leaves the intent, which this pass
// makes up for once the live trigger had its time. Nothing else is made up for.
describe('runTimedAutomations: instant mail the app stopped before queueing', () => {
  const NOW = Date.parse('2026-06-10T12:00:00.000Z');
  const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();
  const HOUR_AGO = ago(60);

  interface Owed {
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
  // What the event's write recorded.
  const intent = (rule: string, trigger: string, key: string, i: Row = {}): [string, Row] => [
    'mail_intents',
    { dedupe: `${rule}:${key}`, automation_id: rule, trigger, event_key: key, project_id: 'P1', created_at: HOUR_AGO, ...i },
  ];
  const sentIntent = intent('rule-tpl-proposal', 'proposal_sent', 'PR1');
  const paidIntents = [
    intent('rule-tpl-paid', 'payment_received', 'N1', { installment_id: 'N1', amount_cents: 90_000 }),
    intent('rule-full', 'paid_in_full', 'I1', { amount_cents: 90_000 }),
  ];
  const bookedIntent = intent('rule-tpl-booked', 'booking_confirmed', 'B1', { booking_id: 'B1' });

  const OWED: [string, Owed, string[]][] = [
    ['a proposal sent an hour ago', { rows: [proposal({ sent_at: HOUR_AGO }), sentIntent] }, ['rule-tpl-proposal:PR1']],
    ['a proposal signed an hour ago', { rows: [proposal({ status: 'accepted', sent_at: ago(5000), accepted_at: HOUR_AGO }), intent('rule-tpl-signed', 'contract_signed', 'PR1')] }, ['rule-tpl-signed:PR1']],
    ['a payment that paid the invoice in full', { rows: [...paid(), ...paidIntents] }, ['rule-full:I1', 'rule-tpl-paid:N1']],
    ['a booking confirmed an hour ago', { rows: [booking({}), bookedIntent] }, ['rule-tpl-booked:B1']],
    ['an event that recorded no mail: its rule was off, or an older build wrote it', { rows: [...paid(), proposal({ sent_at: HOUR_AGO }), booking({})] }, []],
    ['ten minutes ago: left to the live trigger', { rows: [proposal({ sent_at: ago(10) }), intent('rule-tpl-proposal', 'proposal_sent', 'PR1', { created_at: ago(10) })] }, []],
    ['four days ago: past making up for', { rows: [...paid(), ...paidIntents.map(([t, r]): [string, Row] => [t, { ...r, created_at: ago(4 * 1440) }])] }, []],
    ['its mail queued already (and skipped)', { rows: [proposal({ sent_at: HOUR_AGO }), sentIntent], queued: ['rule-tpl-proposal:PR1'] }, ['rule-tpl-proposal:PR1']],
    ['its rule switched off since', { rows: [proposal({ sent_at: HOUR_AGO }), sentIntent, ['automations', { id: 'rule-off', trigger: 'proposal_sent', template_id: 'tpl-proposal', enabled: 0, sort: 30 }], intent('rule-off', 'proposal_sent', 'PR1')] }, ['rule-tpl-proposal:PR1']],
    ['the payment undone since', { rows: [...paid({ status: 'due', paid_at: null }), ...paidIntents.slice(0, 1)] }, []],
    ['a booking moved since: the move told them', { rows: [booking({ sequence: 1 }), bookedIntent] }, []],
    ['a booking cancelled since', { rows: [booking({ status: 'cancelled' }), bookedIntent] }, []],
    ['a computer that is not the main one', { rows: [proposal({ sent_at: HOUR_AGO }), sentIntent], settings: { syncEnabled: true, syncMain: false } }, []],
  ];

  it.each(OWED)('%s', async (_, f, dedupes) => {
    await given({ queued: f.queued, settings: f.settings });
    for (const [table, row] of f.rows) await insert(table, row);
    vi.setSystemTime(new Date(NOW));
    const { runTimedAutomations } = await import('./timed');
    expect(await runTimedAutomations()).toBe(dedupes.length - (f.queued?.length ?? 0));
    expect((await handle.select<{ dedupe: string }>('SELECT dedupe FROM outbox ORDER BY dedupe')).map((r) => r.dedupe)).toEqual(dedupes);
  });

  it('mails the invitation with an owed booking mail', async () => {
    await given({});
    await insert(...booking({}));
    await insert(...bookedIntent);
    vi.setSystemTime(new Date(NOW));
    await (await import('./timed')).runTimedAutomations();
    const [row] = await handle.select<Row>('SELECT to_email, subject, attach_ics FROM outbox');
    expect(row).toMatchObject({ to_email: 'ana@example.com' });
    expect(String(row!.attach_ics)).toContain('UID:B1');
  });

  it('forgets intents past the days it makes up for', async () => {
    await given({});
    await insert(...intent('rule-tpl-proposal', 'proposal_sent', 'PR1', { created_at: ago(4 * 1440) }));
    await insert(...intent('rule-tpl-proposal', 'proposal_sent', 'PR2', { created_at: ago(2 * 1440) }));
    vi.setSystemTime(new Date(NOW));
    await (await import('./timed')).runTimedAutomations();
    expect(await handle.select('SELECT dedupe FROM mail_intents')).toEqual([{ dedupe: 'rule-tpl-proposal:PR2' }]);
  });

  // Each event's write records the mail of the rules on at that moment, in its own transaction.
  it('records the mail each event owes with the event, for the rules on then', async () => {
    await given({});
    const { recordIntents } = await import('../mail');
    await insert('automations', { id: 'rule-off', trigger: 'payment_received', template_id: 'tpl-paid', enabled: 0, sort: 30 });
    await insert('automations', { id: 'rule-full', trigger: 'paid_in_full', template_id: 'tpl-paid', mode: 'ask', enabled: 1, sort: 20 });
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 'i1', status: 'sent', total_cents: 90_000, created_at: CREATED });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Balance', amount_cents: 90_000, due_date: '2026-06-20' });
    await insert('proposals', { id: 'PR1', project_id: 'P1', slug: 'pr1', status: 'draft', created_at: CREATED });
    await insert('proposals', { id: 'PR2', project_id: 'P1', slug: 'pr2', status: 'sent', created_at: CREATED });
    await insert(...booking({ id: 'B2', status: 'requested' }));
    const at = '2026-06-10T11:00:00.000Z';

    const invoices = await import('../money/invoicesDb');
    expect(await invoices.claimPaid(handle, 'N1', 'cash', at, 0, '')).not.toBeNull();
    // A claim that changes nothing records nothing.
    expect(await invoices.claimPaid(handle, 'N1', 'cash', '2026-06-10T11:30:00.000Z', 0, '')).toBeNull();
    const proposals = await import('../proposals/proposalsDb');
    expect(await proposals.markSent(handle, 'PR1', 'https://c.example/p/pr1/', at)).toBe(true);
    // Sending again is no first sending.
    expect(await proposals.markSent(handle, 'PR1', 'https://c.example/p/pr1/', '2026-06-10T11:30:00.000Z')).toBe(true);
    const accepted = (id: string) => ({
      proposalId: 'PR2', projectId: 'P1', clientId: 'C1', accepted: '{}', at, text: 't', hash: 'h', consent: 'c',
      client: { id, name: 'Ana', email: 'ana@example.com', ip: '', ua: '' }, studio: null, clientEmail: '',
      activity: { id: `a-${id}`, at, text: 'Signed.' },
    });
    expect(await proposals.acceptProposal(handle, accepted('S1'))).toBe(true);
    expect(await proposals.acceptProposal(handle, accepted('S2'))).toBe(false);
    const bookings = await import('./bookingsDb');
    await bookings.insertBooking(handle, { ...bookingRow('B3'), status: 'confirmed' }, true);
    await bookings.insertBooking(handle, { ...bookingRow('B4'), status: 'confirmed' }, false);
    await bookings.insertBooking(handle, { ...bookingRow('B5'), status: 'requested' }, true);
    expect(await bookings.confirmRequestedRow(handle, 'B2', at)).toBe(true);
    expect(await bookings.confirmRequestedRow(handle, 'B2', at)).toBe(false);

    expect(await handle.select('SELECT dedupe, trigger, event_key, project_id, installment_id, booking_id, amount_cents, created_at FROM mail_intents ORDER BY dedupe')).toEqual([
      { dedupe: 'rule-full:I1', trigger: 'paid_in_full', event_key: 'I1', project_id: 'P1', installment_id: null, booking_id: null, amount_cents: 90_000, created_at: at },
      { dedupe: 'rule-tpl-booked:B2', trigger: 'booking_confirmed', event_key: 'B2', project_id: 'P1', installment_id: null, booking_id: 'B2', amount_cents: null, created_at: at },
      { dedupe: 'rule-tpl-booked:B3', trigger: 'booking_confirmed', event_key: 'B3', project_id: 'P1', installment_id: null, booking_id: 'B3', amount_cents: null, created_at: CREATED },
      { dedupe: 'rule-tpl-paid:N1', trigger: 'payment_received', event_key: 'N1', project_id: 'P1', installment_id: 'N1', booking_id: null, amount_cents: 90_000, created_at: at },
      { dedupe: 'rule-tpl-proposal:PR1', trigger: 'proposal_sent', event_key: 'PR1', project_id: 'P1', installment_id: null, booking_id: null, amount_cents: null, created_at: at },
      { dedupe: 'rule-tpl-signed:PR2', trigger: 'contract_signed', event_key: 'PR2', project_id: 'P1', installment_id: null, booking_id: null, amount_cents: null, created_at: at },
    ]);
    expect(() => recordIntents('booking_moved' as never, 'SELECT 1')).toThrow();
  });

  const bookingRow = (id: string) => ({
    id, project_id: 'P1', client_id: 'C1', session_type_id: null, title: 'Call', start: '2026-06-20T16:00:00.000Z', end: '2026-06-20T17:00:00.000Z',
    status: 'confirmed', name: 'Ana', email: 'ana@example.com', notes: '', location: '', calendar: '', calendar_event_id: '', source: 'manual',
    sequence: 0, token: `t-${id}`, client_tz: '', created_at: CREATED,
  });

  // The stop: every write to the outbox fails on the first run, after the payment is written; the
  // app starts again 45 and 50 minutes later. The rule is on, off or added as each case says.
  const STOPS: [string, { before?: string; after?: string }, string[]][] = [
    ['the rule on: one mail, start after start', {}, ['rule-tpl-paid:N1']],
    ['the rule off at the payment, on again before the next start: none', {
      before: "UPDATE automations SET enabled = 0 WHERE id = 'rule-tpl-paid'",
      after: "UPDATE automations SET enabled = 1 WHERE id = 'rule-tpl-paid'",
    }, []],
    ['a second rule added after the payment: only the first', {
      after: "INSERT INTO automations (id, trigger, offset_days, template_id, mode, enabled, sort) VALUES ('rule-new', 'payment_received', 0, 'tpl-paid', 'auto', 1, 99)",
    }, ['rule-tpl-paid:N1']],
  ];

  it.each(STOPS)("a payment's mail after the app stopped before queueing it: %s", async (_, rule, expected) => {
    await given({});
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 'i1', status: 'sent', total_cents: 90_000, created_at: CREATED });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Balance', amount_cents: 90_000, due_date: '2026-06-20' });
    if (rule.before) await handle.execute(rule.before);
    const { INVOICE_STEPS, recordPayment } = await import('../money/invoices');
    const { WORK_HOOKS } = await import('../shared/hooks');
    INVOICE_STEPS.publish = INVOICE_STEPS.closeLink = async () => undefined;
    WORK_HOOKS.unlockGalleries = WORK_HOOKS.refreshProofPages = async () => undefined;
    WORK_HOOKS.publishPortal = async () => '';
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
          if (rule.after) await db.execute(rule.after);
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
    expect(dedupes).toEqual([expected, expected]);
  });

  // Without a stop the live trigger mails; the catch-up adds nothing for a rule that came on after.
  it('never mails a payment recorded while its rule was off, when the rule comes on again', async () => {
    await given({});
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '1', slug: 'i1', status: 'sent', total_cents: 90_000, created_at: CREATED });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Balance', amount_cents: 90_000, due_date: '2026-06-20' });
    const { saveAutomation } = await import('../mail/templates');
    const paidRule = { id: 'rule-tpl-paid', trigger: 'payment_received', offsetDays: 0, templateId: 'tpl-paid', mode: 'auto' as const };
    await saveAutomation({ ...paidRule, enabled: false });
    const { INVOICE_STEPS, recordPayment } = await import('../money/invoices');
    const { WORK_HOOKS } = await import('../shared/hooks');
    INVOICE_STEPS.publish = INVOICE_STEPS.closeLink = async () => undefined;
    WORK_HOOKS.unlockGalleries = WORK_HOOKS.refreshProofPages = async () => undefined;
    WORK_HOOKS.publishPortal = async () => '';
    expect(await recordPayment('N1', { method: 'cash' })).toBe(true);
    vi.setSystemTime(new Date(Date.parse(CREATED) + 2 * 3_600_000));
    await saveAutomation({ ...paidRule, enabled: true });
    const { runTimedAutomations } = await import('./timed');
    expect(await runTimedAutomations()).toBe(0);
    expect(await handle.select('SELECT dedupe FROM outbox')).toEqual([]);
  });
});
