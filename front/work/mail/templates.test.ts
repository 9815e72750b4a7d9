// Client e-mail templates, their tokens and the built-in automation rules, on real SQLite. The
// process runs in Auckland and the photographer in Phoenix, so a date read in the wrong zone shows.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Page, newFolder, openPage, usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { Db } from '../../core/data/db';

useTimeZone('Pacific/Auckland');

const current = usePage();
let tpl: typeof import('./templates');
let handle: Db;

const NOW = '2026-06-10T18:00:00.000Z';
const EARLIER = '2026-01-01T00:00:00.000Z';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  tpl = await import('./templates');
  handle = await current.page.db.db();
  await current.page.settings.saveSettings({ timezone: 'America/Phoenix' });
});

afterEach(() => {
  vi.useRealTimers();
});

const insert = (table: string, row: Row) => insertRow(handle, table, row);
const rows = (sql: string, values: unknown[] = []) => handle.select<Row>(sql, values);
const p = (...parts: string[]) => parts.join('\n\n');

describe('built-in texts', () => {
  // Every product text exactly: a changed character is a changed e-mail to a client.
  const EXPECTED: [string, string, string, string][] = [
    ['tpl-proposal', 'Proposal', 'Your proposal for {{project}}', p('Hi {{first_name}},', "Here's your proposal for {{project}}. Pick the package that fits, add anything extra, and sign right on the page.", '{{proposal_link}}', "Once it's signed, the date is yours as soon as the retainer is paid. Any questions, just reply here.")],
    ['tpl-signed', 'Contract signed', "You're almost booked for {{project}}", p('Hi {{first_name}},', 'Got your signature, thank you. Your project page has a copy of the contract and the retainer invoice:', '{{portal_link}}', 'Once the retainer goes through, the date is officially yours.')],
    ['tpl-paid', 'Payment received', 'Payment received for {{project}}', p('Hi {{first_name}},', 'Got it: {{amount}} came through. Thank you. Everything for {{project}} is on your project page:', '{{portal_link}}')],
    ['tpl-booked', 'Session booked', 'Booked: {{booking_time}}', p('Hi {{first_name}},', "You're booked for {{booking_time}}{{booking_location_line}}. A calendar invite is attached.", 'Plans shift sometimes. If you need a different time, pick one here: {{reschedule_link}}', "Or just reply and we'll sort it out.")],
    ['tpl-moved', 'Session moved', 'Moved: {{booking_time}}', p('Hi {{first_name}},', "Done. You're now booked for {{booking_time}}{{booking_location_line}}. The updated invite is attached and replaces the old one in your calendar.", 'If that changes too, pick another time here: {{reschedule_link}}')],
    ['tpl-prep', 'Shoot prep (a week before)', 'Getting ready for {{project}}', p('Hi {{first_name}},', "Quick check-in before {{shoot_date}}. If you haven't yet, take a few minutes with the shoot brief this week: the schedule, who matters and the shots you'd hate to miss. I'll plan the day around it.", '{{brief_link}}', 'Everything else lives on your project page: {{portal_link}}')],
    ['tpl-tomorrow', 'See you tomorrow', 'See you tomorrow', p('Hi {{first_name}},', 'All set for tomorrow{{shoot_time_line}} at {{location}}. Should anything change tonight, text me or reply here.')],
    ['tpl-due', 'Payment reminder', 'Reminder: {{amount}} due {{due_date}}', p('Hi {{first_name}},', 'A friendly reminder that the {{installment}} of {{amount}} for {{project}} is due {{due_date}}. You can pay it here:', '{{invoice_link}}')],
    ['tpl-overdue', 'Payment overdue', '{{amount}} for {{project}}', p('Hi {{first_name}},', "The {{installment}} of {{amount}} was due {{due_date}} and I haven't seen it come through yet. Already on its way? Then ignore this one. Otherwise it's here:", '{{invoice_link}}')],
    ['tpl-invoice', 'Invoice (sent by hand)', 'Invoice for {{project}}', p('Hi {{first_name}},', "Here's the invoice for {{project}}. The {{installment}} of {{amount}} is due {{due_date}}, and you can pay it here:", '{{invoice_link}}', 'Thank you.')],
    ['tpl-gallery', 'Gallery delivered', 'Your photos from {{project}} are ready', p('Hi {{first_name}},', "They're up:", '{{gallery_link}}', '{{gallery_note}}')],
    ['tpl-inquiry', 'Booking request received', 'Got your request', p('Hi {{first_name}},', "Thanks for reaching out. I have everything you sent, and I'll write back soon with my availability and a few thoughts on how I'd shoot it.", 'If anything changes or you think of something you left out, just reply to this email.')],
    ['tpl-closing', 'Gallery closing soon', 'Your gallery comes down {{close_date}}', p('Hi {{first_name}},', 'Quick heads-up: the online gallery from {{project}} comes down on {{close_date}}. If there are photos you still want, grab them before then:', '{{gallery_link}}', "Need something after that? Reply to this email and I'll sort it out.")],
    ['tpl-unlocked', 'Photos unlocked', 'Your full-size photos from {{project}}', p('Hi {{first_name}},', "Thank you, that's everything paid. The watermarks are off and every photo from {{project}} is ready to download at full size:", '{{gallery_link}}', "Grab them whenever you like. It's worth keeping a copy somewhere safe.")],
    ['tpl-review', 'Review request', 'A small favor', p('Hi {{first_name}},', "I hope the photos from {{project}} are getting some use. If you were happy with them, a short review would mean a lot. A couple of lines about what the day was like, or how the photos ended up getting used, is plenty, and it helps the next person who's on the fence about booking.", '{{review_line}}', 'Thank you either way.')],
  ];

  it('are the fifteen templates, byte for byte, and seeding stores them so', async () => {
    expect(tpl.DEFAULT_TEMPLATES.map((t) => [t.id, t.name, t.subject, t.body])).toEqual(EXPECTED);
    const stored = await tpl.listTemplates();
    expect(stored.map((t) => [t.id, t.name, t.subject, t.body])).toEqual([...EXPECTED].sort((a, b) => a[1].localeCompare(b[1])));
    expect(new Set(stored.map((t) => t.updatedAt))).toEqual(new Set([NOW]));
  });

  it('are the fourteen rules: fixed ids, every template but the invoice, triggers in their order', () => {
    expect(tpl.DEFAULT_AUTOMATIONS.map((r) => `${r.id} ${r.trigger} ${r.offsetDays} ${r.mode} ${r.sort} ${r.enabled}`)).toEqual([
      'rule-tpl-inquiry inquiry_received 0 auto -1 true',
      'rule-tpl-proposal proposal_sent 0 auto 0 true',
      'rule-tpl-signed contract_signed 0 auto 1 true',
      'rule-tpl-paid payment_received 0 auto 2 true',
      'rule-tpl-booked booking_confirmed 0 auto 3 true',
      'rule-tpl-moved booking_moved 0 auto 3.5 true',
      'rule-tpl-prep before_shoot 7 auto 4 true',
      'rule-tpl-tomorrow before_shoot 1 ask 5 true',
      'rule-tpl-due installment_due 3 auto 6 true',
      'rule-tpl-overdue installment_overdue 2 ask 7 true',
      'rule-tpl-gallery gallery_published 0 auto 8 true',
      'rule-tpl-unlocked gallery_unlocked 0 auto 8.5 true',
      'rule-tpl-review after_delivery 14 ask 9 true',
      'rule-tpl-closing gallery_closing 7 auto 9.5 true',
    ]);
    expect(tpl.AUTOMATION_TRIGGERS.map((t) => t.id + (t.timed ? ` (${t.offsetLabel})` : ''))).toEqual([
      'inquiry_received', 'proposal_sent', 'contract_signed', 'payment_received', 'paid_in_full', 'booking_confirmed',
      'booking_moved', 'gallery_published', 'gallery_unlocked', 'before_shoot (days before)', 'after_shoot (days after)',
      'installment_due (days before due)', 'installment_overdue (days after due)', 'after_delivery (days after delivery)',
      'gallery_closing (days before it closes)',
    ]);
  });
});

describe('seedTemplates', () => {
  // Each earlier built-in wording, stored unchanged, moves to today's; a single character of
  // the user's own keeps the stored text.
  it.each(['tpl-review', 'tpl-prep', 'tpl-gallery', 'tpl-booked', 'tpl-proposal'])('upgrades an untouched earlier %s and leaves an edited one', async (id) => {
    const earlier = tpl.EARLIER_TEMPLATE_TEXTS.filter((u) => u.id === id);
    const body = earlier.find((u) => u.column === 'body')!.from;
    const subject = earlier.find((u) => u.column === 'subject')?.from ?? 'Old subject';
    const wanted = tpl.DEFAULT_TEMPLATES.find((t) => t.id === id)!;
    await insert('email_templates', { id, name: 'Mine', subject, body, updated_at: EARLIER });
    await tpl.seedTemplates();
    expect((await rows('SELECT name, subject, body FROM email_templates WHERE id = $1', [id]))[0]).toEqual({
      name: 'Mine',
      subject: subject === 'Old subject' ? subject : wanted.subject,
      body: wanted.body,
    });

    await handle.execute('UPDATE email_templates SET body = $1, subject = $2 WHERE id = $3', [body + '!', subject + '!', id]);
    await tpl.seedTemplates();
    expect((await rows('SELECT subject, body FROM email_templates WHERE id = $1', [id]))[0]).toEqual({ subject: subject + '!', body: body + '!' });
  });

  it('keeps a template the user edited and adds only the missing ones', async () => {
    await insert('email_templates', { id: 'tpl-paid', name: 'Thanks', subject: 'Thank you', body: 'Got it.', updated_at: EARLIER });
    await tpl.seedTemplates();
    await tpl.seedTemplates();
    expect(await rows("SELECT name, subject, body, updated_at FROM email_templates WHERE id = 'tpl-paid'")).toEqual([
      { name: 'Thanks', subject: 'Thank you', body: 'Got it.', updated_at: EARLIER },
    ]);
    expect((await rows('SELECT count(*) AS n FROM email_templates'))[0]!.n).toBe(15);
  });

  const ruleIds = async (db: Db) => (await db.select<{ id: string }>('SELECT id FROM automations ORDER BY id')).map((r) => r.id);

  it('gives two databases the same fourteen rule ids, and a second run adds nothing', async () => {
    await tpl.seedTemplates();
    await tpl.seedTemplates();
    const first = await ruleIds(handle);
    expect(first).toEqual(tpl.DEFAULT_AUTOMATIONS.map((r) => r.id).sort());

    const other: Page = await openPage(newFolder());
    try {
      await (await import('./templates')).seedTemplates();
      expect(await ruleIds(await other.db.db())).toEqual(first);
    } finally {
      other.close();
    }
  });

  it('seeds templates but no rules on a synced computer that is not the main one', async () => {
    await current.page.settings.saveSettings({ syncEnabled: true, syncMain: false });
    await tpl.seedTemplates();
    expect(await ruleIds(handle)).toEqual([]);
    expect((await rows('SELECT count(*) AS n FROM email_templates'))[0]!.n).toBe(15);
    expect(await rows("SELECT value FROM settings WHERE key = 'automationsAdded'")).toEqual([]);
  });

  it('adds each later trigger once: a deleted rule stays deleted, a trigger the user already covers is not doubled', async () => {
    // A database seeded before four triggers existed, where the user has their own closing rule.
    for (const r of tpl.DEFAULT_AUTOMATIONS.filter((r) => !['gallery_unlocked', 'inquiry_received', 'booking_moved', 'gallery_closing'].includes(r.trigger))) {
      await insert('automations', { id: 'old-' + r.templateId, trigger: r.trigger, offset_days: r.offsetDays, template_id: r.templateId, mode: r.mode, enabled: 1, sort: r.sort });
    }
    await insert('automations', { id: 'mine', trigger: 'gallery_closing', offset_days: 3, template_id: 'tpl-closing', mode: 'ask', enabled: 0, sort: 20 });
    await tpl.seedTemplates();
    const added = await rows("SELECT id FROM automations WHERE id LIKE 'rule-%' ORDER BY id");
    expect(added.map((r) => r.id)).toEqual(['rule-tpl-inquiry', 'rule-tpl-moved', 'rule-tpl-unlocked']);
    expect(JSON.parse(String((await rows("SELECT value FROM settings WHERE key = 'automationsAdded'"))[0]!.value)).sort()).toEqual(
      ['booking_moved', 'gallery_closing', 'gallery_unlocked', 'inquiry_received'],
    );

    await tpl.deleteAutomation('rule-tpl-unlocked');
    await tpl.deleteAutomation('mine');
    await tpl.seedTemplates();
    expect((await tpl.listAutomations()).map((r) => r.id)).not.toContain('rule-tpl-unlocked');
    expect((await tpl.listAutomations()).some((r) => r.trigger === 'gallery_closing')).toBe(false);
  });

  it('saves rules: a new one is enabled, asks by default and goes last; an update writes all five fields', async () => {
    const id = await tpl.saveAutomation({ trigger: 'after_shoot', offsetDays: 2, templateId: 'tpl-review' });
    let rules = await tpl.listAutomations();
    expect(rules.at(-1)).toEqual({ id, trigger: 'after_shoot', offsetDays: 2, templateId: 'tpl-review', mode: 'ask', enabled: true, sort: 99 });
    await tpl.saveAutomation({ id, trigger: 'before_shoot', offsetDays: 3, templateId: 'tpl-prep', mode: 'auto', enabled: false });
    rules = await tpl.listAutomations();
    expect(rules.find((r) => r.id === id)).toEqual({ id, trigger: 'before_shoot', offsetDays: 3, templateId: 'tpl-prep', mode: 'auto', enabled: false, sort: 99 });
    expect(rules.map((r) => r.sort)).toEqual([...rules.map((r) => r.sort)].sort((a, b) => a - b));
  });

  it('saves templates: an update keeps the id, a new one gets its own', async () => {
    await tpl.seedTemplates();
    vi.setSystemTime(new Date('2026-06-11T00:00:00.000Z'));
    expect(await tpl.saveTemplate({ id: 'tpl-due', name: 'Nudge', subject: 'Due {{due_date}}', body: 'Pay me.' })).toBe('tpl-due');
    const id = await tpl.saveTemplate({ name: 'Thank-you card', subject: 'Thanks', body: 'Thanks, {{first_name}}.' });
    const saved = await tpl.listTemplates();
    expect(saved.find((t) => t.id === 'tpl-due')).toEqual({ id: 'tpl-due', name: 'Nudge', subject: 'Due {{due_date}}', body: 'Pay me.', updatedAt: '2026-06-11T00:00:00.000Z' });
    expect(saved.find((t) => t.id === id)?.name).toBe('Thank-you card');
  });
});

describe('fillTokens and fillSubject', () => {
  const vars = { project: 'Ruiz wedding', amount: '$1,200', first_name: 'Ana' };

  it.each([
    ['Hi {{first_name}}, {{amount}} for {{project}}', 'Hi Ana, $1,200 for Ruiz wedding'],
    ['a token no context fills: [{{gallery_link}}]', 'a token no context fills: []'],
    ['not a prototype key: [{{constructor}}][{{toString}}]', 'not a prototype key: [][]'],
    ['no word, no token: {{ project }} {{}} {project}', 'no word, no token: {{ project }} {{}} {project}'],
  ])('%s', (text, filled) => {
    expect(tpl.fillTokens(text, vars)).toBe(filled);
  });

  it('does not fill a value a second time', () => {
    expect(tpl.fillTokens('{{project}}', { project: '{{amount}}', amount: '$5' })).toBe('{{amount}}');
  });

  it.each([
    ['a title from a form with line breaks', 'Booked: {{project}}', { project: 'Spring\r\n  gala\n\nnight ' }, 'Booked: Spring gala night'],
    ['a break at the end', '{{project}}', { project: 'Gala\n' }, 'Gala'],
    ['blanks without a break stay', 'A  {{project}}', { project: 'b c' }, 'A  b c'],
    // The mail server takes no control character in a subject: a tab pasted into a title is a blank.
    ['a tab, a form feed, DEL and a C1 control', '{{project}}: {{amount}}', { project: 'Spring\tgala', amount: 'a\fb\u007fc\u0085d' }, 'Spring gala: a b c d'],
    ['a control at the end', '{{project}}', { project: 'Gala\u0000' }, 'Gala'],
    ['a Unicode line separator', '{{project}}', { project: 'Gala\u2028night' }, 'Gala night'],
  ])('a filled subject is one line: %s', (_, text, values, subject) => {
    expect(tpl.fillSubject(text, values)).toBe(subject);
  });
});

describe('bookingLocationLine', () => {
  it.each([
    ['Zoom: https://zoom.us/j/123', ' on Zoom (https://zoom.us/j/123)'],
    ['Google Meet: https://meet.google.com/abc-defg-hij', ' on Google Meet (https://meet.google.com/abc-defg-hij)'],
    ['FaceTime: https://facetime.apple.com/join#v=1', ' on FaceTime (https://facetime.apple.com/join#v=1)'],
    ['Phone', ' by phone'],
    ['Phone: I call you at 555 0100', ' by phone. I call you at 555 0100'],
    ['Zoom: ask me for the link', ' at Zoom: ask me for the link'],
    ['Griffith Park, north lawn', ' at Griffith Park, north lawn'],
    ['  ', ''],
  ])('%j', (location, line) => {
    expect(tpl.bookingLocationLine(location)).toBe(line);
  });
});

describe('templateContext', () => {
  const PORTAL = 'https://clients.harborlight.photo/k3v9';

  beforeEach(async () => {
    await insert('clients', { id: 'C1', name: '  Ana María Ruiz ', email: ' ana@example.com ', created_at: EARLIER, updated_at: EARLIER });
    await insert('projects', {
      id: 'P1', client_id: 'C1', title: 'Ruiz wedding', status: 'booked', shoot_start: '2026-06-14', location: '',
      portal_url: PORTAL, slug: 'k3v9', created_at: EARLIER, updated_at: EARLIER,
    });
    await insert('proposals', { id: 'R1', project_id: 'P1', slug: 'a', url: 'https://x.example/old/', created_at: '2026-02-01T00:00:00Z' });
    await insert('proposals', { id: 'R2', project_id: 'P1', slug: 'b', url: 'https://x.example/new/', created_at: '2026-03-01T00:00:00Z' });
    await insert('invoices', { id: 'I1', project_id: 'P1', number: '7', slug: 'i', url: '', created_at: EARLIER });
    await insert('installments', { id: 'N1', invoice_id: 'I1', label: 'Retainer', amount_cents: 125_050, due_date: '2026-07-01' });
    await insert('session_types', { id: 'T1', name: 'Call', slug: 'call', kind: 'meeting', created_at: EARLIER });
    await insert('session_types', { id: 'T2', name: 'Shoot', slug: 'shoot', kind: 'shoot', created_at: EARLIER });
    await insert('bookings', { id: 'B1', project_id: 'P1', session_type_id: 'T1', start: '2026-06-13T02:30:00.000Z', end: '2026-06-13T03:00:00.000Z', location: 'Phone: 555 0100', token: 'tok9', created_at: EARLIER });
    await insert('bookings', { id: 'B2', project_id: 'P1', session_type_id: 'T2', start: '2026-06-20T17:00:00.000Z', end: '2026-06-20T23:00:00.000Z', location: 'Mesa Arts Center', token: 'tok8', created_at: EARLIER });
    await insert('galleries', { id: 'G1', project_id: 'P1', slug: 'g', title: 'Day', status: 'published', url: 'https://g.example/1/', expires_at: '2026-07-20T06:59:00.000Z', lock: 'auto', created_at: EARLIER, published_at: '2026-06-01T00:00:00Z' });
  });

  const context = async (ctx: Partial<import('./templates').TemplateContextInput>) => (await tpl.templateContext({ projectId: 'P1', ...ctx }))!;

  it('fills the project, client and settings tokens', async () => {
    await current.page.settings.saveSettings({ fromName: 'Arlo Reyes', snapshotBrandName: 'Harbor Light', reviewUrl: 'https://g.page/r/harbor' });
    const c = await context({});
    expect(c.to).toBe('ana@example.com');
    expect(c.clientId).toBe('C1');
    expect(c.vars).toMatchObject({
      first_name: 'Ana',
      client_name: '  Ana María Ruiz ',
      project: 'Ruiz wedding',
      shoot_date: 'Sunday, June 14',
      shoot_time_line: '',
      location: 'the location we agreed',
      portal_link: PORTAL,
      brief_link: PORTAL + '/brief/',
      proposal_link: 'https://x.example/new/',
      business: 'Harbor Light',
      your_name: 'Arlo Reyes',
      review_line: "If you have a minute, here's the link: https://g.page/r/harbor",
      reschedule_link: PORTAL,
    });
    expect(c.vars.amount).toBeUndefined();
  });

  it.each([
    ['a shoot time shows in the settings zone', { shoot_start: '2026-06-14T02:30:00.000Z' }, { shoot_date: 'Saturday, June 13', shoot_time_line: ' at 7:30 PM' }],
    ['a wall time without an offset stays that time in the settings zone', { shoot_start: '2026-06-14T18:30' }, { shoot_date: 'Sunday, June 14', shoot_time_line: ' at 6:30 PM' }],
    ['no shoot, no portal', { shoot_start: null, portal_url: '' }, { shoot_date: 'the shoot date', portal_link: '(your project page link)', brief_link: '(your shoot brief link)', reschedule_link: '(reply to this email)' }],
    ['a portal address with its slash', { portal_url: PORTAL + '/' }, { brief_link: PORTAL + '/brief/' }],
  ])('%s', async (_, fields, expected) => {
    const sets = Object.keys(fields).map((k, i) => `${k} = $${i + 1}`).join(', ');
    await handle.execute(`UPDATE projects SET ${sets} WHERE id = 'P1'`, Object.values(fields));
    expect((await context({})).vars).toMatchObject(expected);
  });

  it('reads the installment, with the portal when its invoice has no page yet', async () => {
    expect((await context({ installmentId: 'N1' })).vars).toMatchObject({ amount: '$1,250.50', installment: 'retainer', due_date: 'Wednesday, July 1', invoice_link: PORTAL });
    await handle.execute("UPDATE invoices SET url = 'https://x.example/inv/' WHERE id = 'I1'");
    expect((await context({ installmentId: 'N1', amountCents: 50_000 })).vars).toMatchObject({ amount: '$500', invoice_link: 'https://x.example/inv/' });
  });

  it('reads the booking: its time in the settings zone, its place, and a reschedule page only for a call with a site', async () => {
    expect((await context({ bookingId: 'B1' })).vars).toMatchObject({
      booking_time: 'Friday, June 12 at 7:30 PM',
      booking_location_line: ' by phone. 555 0100',
      reschedule_link: PORTAL,
    });
    await current.page.settings.saveSettings({ studioBaseUrl: 'https://clients.harborlight.photo/' });
    expect((await context({ bookingId: 'B1' })).vars.reschedule_link).toBe('https://clients.harborlight.photo/book/call/?r=B1&k=tok9');
    expect((await context({ bookingId: 'B2' })).vars).toMatchObject({ reschedule_link: PORTAL, booking_location_line: ' at Mesa Arts Center' });
  });

  it.each([
    ['open', 40_000, false],
    ['auto', 0, false],
    ['auto', 40_000, true],
    ['locked', 40_000, true],
  ])('gallery lock %s with %s cents due: locked note %s', async (lock, due, locked) => {
    await handle.execute('UPDATE galleries SET lock = $1', [lock]);
    // The project's one installment: still owed, or paid.
    await handle.execute("UPDATE installments SET amount_cents = $1, status = $2 WHERE id = 'N1'", [due || 90_000, due ? 'due' : 'paid']);
    const c = await context({});
    expect(c.vars).toMatchObject({ gallery_link: 'https://g.example/1/', close_date: 'Sunday, July 19' });
    expect(c.vars.gallery_note).toBe(
      locked
        ? `These are watermarked proofs for now, so heart the ones you love. The full-size photos unlock on their own once the balance of $400 is paid, and I'll email you when they're ready to download. Everything you need to pay is on your project page: ${PORTAL}`
        : "Heart the ones you love so I know which frames made the cut for you, and grab downloads right from the gallery page whenever you're ready.",
    );
  });

  it('is null without the project or its client, and has no address for a client without one', async () => {
    expect(await tpl.templateContext({ projectId: 'nope' })).toBeNull();
    await handle.execute("UPDATE projects SET client_id = 'gone' WHERE id = 'P1'");
    expect(await tpl.templateContext({ projectId: 'P1' })).toBeNull();
    await handle.execute("UPDATE projects SET client_id = 'C1'; UPDATE clients SET email = NULL");
    expect((await context({})).to).toBe('');
  });
});

