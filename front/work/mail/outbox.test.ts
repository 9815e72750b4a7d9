// @vitest-environment jsdom
// The HTML signature is cleaned in a page, and the logo's size comes from local storage.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutgoingEmail, SmtpConfig } from '../../../framework/js/commands';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';

// The first test loads everything a send runs on cold: seconds on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

type Call = { config: SmtpConfig; email: OutgoingEmail };

// The core's stand-in. A call is recorded when it starts; `refuse` makes sends fail with that
// text, `hold` keeps them waiting until released.
let calls: Call[] = [];
let refuse: string | null = null;
let hold: Promise<void> | null = null;

const pages = usePage({
  commands: {
    smtp_send: async (args) => {
      calls.push(args as Call);
      if (hold) await hold;
      if (refuse) throw refuse;
      return 'OK id=Q001';
    },
  },
});

beforeEach(() => {
  calls = [];
  refuse = null;
  hold = null;
  localStorage.clear();
});

const SENDING = {
  smtpHost: 'smtp.example',
  smtpUsername: 'arlo',
  fromEmail: 'Arlo@Harborlight.Photo',
  fromName: 'Arlo Reyes',
  postalAddress: '12 Pier St, Springfield, PA',
  replyTo: 'studio@harborlight.photo',
  businessName: 'Harbor Light Studio',
  brandColor: '#0a7d55',
  signature: 'Arlo\nHarbor Light',
  signatureHtml: '',
  logoUrl: '',
};

const AT = '2026-12-01T10:00:00.000Z';
const TEMPLATE = { id: 'tpl-test', name: 'Test', subject: 'Plans for {{project}}', body: 'Hi {{first_name}},\n\nAll set: https://harborlight.photo/p/lin/', updated_at: AT };

async function setUp(settings: Record<string, unknown> = {}) {
  const { page } = pages;
  await page.settings.saveSettings({ ...SENDING, ...settings });
  const db = await page.db.db();
  const outbox = await import('./outbox');
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Lin wedding', slug: 'lin', status: 'booked', created_at: AT, updated_at: AT });
  await insertRow(db, 'email_templates', TEMPLATE);
  let n = 0;
  // A row as an earlier send or queueing left it.
  const item = async (status: string, extra: Record<string, unknown> = {}) => {
    const id = `o${++n}`;
    await insertRow(db, 'outbox', {
      id, project_id: 'p1', client_id: 'c1', dedupe: `d-${id}`, to_email: 'maya@example.com', subject: 'Hello',
      body: 'Hi Maya', status, created_at: AT, ...extra,
    });
    return id;
  };
  const row = async (id: string) =>
    (await db.select<Record<string, unknown>>('SELECT status, error, subject, body, message_id, sent_at FROM outbox WHERE id = $1', [id]))[0];
  const activity = () => db.select<{ kind: string; text: string }>('SELECT kind, text FROM activity ORDER BY rowid');
  return { db, outbox, item, row, activity };
}

const STUDIO_ID = /^<[a-z2-9]{24}\.studio@harborlight\.photo>$/;

describe('sending a client email', () => {
  it('sends the card with its text part, Message-ID and invitation, and records it once', async () => {
    localStorage.setItem('emailLogoSizes', JSON.stringify({ 'https://harborlight.photo/logo.png': { width: 160, height: 40 } }));
    const { outbox, row, activity } = await setUp({ logoUrl: 'https://harborlight.photo/logo.png' });
    const ics = 'BEGIN:VCALENDAR\r\nSUMMARY:Café shoot\r\nEND:VCALENDAR\r\n';
    expect(await outbox.queueEmail({ ctx: { projectId: 'p1' }, templateId: 'tpl-test', mode: 'auto', dedupe: 'x:p1', automationId: 'x', ics })).toBe(true);

    expect(calls).toHaveLength(1);
    const { config, email } = calls[0]!;
    expect(config).toEqual({ host: 'smtp.example', port: 465, security: 'ssl', username: 'arlo', fromName: 'Arlo Reyes', fromEmail: 'Arlo@Harborlight.Photo' });
    expect(email).toMatchObject({
      to: 'maya@example.com',
      subject: 'Plans for Lin wedding',
      text: 'Hi Maya,\n\nAll set: https://harborlight.photo/p/lin/\n\nArlo\nHarbor Light',
      replyTo: 'studio@harborlight.photo',
      listUnsubscribe: null,
      attachments: [{ filename: 'invite.ics', contentType: 'text/calendar; method=REQUEST; charset=UTF-8', base64: Buffer.from(ics, 'utf8').toString('base64') }],
    });
    expect(email.messageId).toMatch(STUDIO_ID);
    const html = email.html!;
    expect(html).toContain('class="em-card"');
    expect(html).toContain('border-radius:12px');
    expect(html).toContain('<a href="https://harborlight.photo/p/lin/" class="em-link" style="color:#0a7d55;word-break:break-all">');
    expect(html).toContain('<img src="https://harborlight.photo/logo.png" alt="Harbor Light Studio" width="160" height="40"');
    expect(html).toContain('<div class="em-ink" style="margin-top:8px">Arlo<br>Harbor Light</div>');
    // Clients asked for this mail: no unsubscribe footer.
    expect(html).not.toContain('em-muted" style');
    expect(email.text).not.toContain('unsubscribe');

    expect(await row((await outbox.outboxByDedupe('x:p1'))!.id)).toMatchObject({ status: 'sent', error: '', message_id: email.messageId, sent_at: expect.any(String) });
    expect(await activity()).toEqual([{ kind: 'email', text: 'Emailed "Plans for Lin wedding".' }]);
  });

  it('takes its link colour, gap and logo text from the theme and the names, and its signature from the HTML one', async () => {
    const { outbox } = await setUp({
      brandColor: '',
      businessName: '',
      logoUrl: 'https://harborlight.photo/logo.png',
      theme: { emailParaGap: 22 },
      signatureHtml: '<p onclick="x()">Arlo <a href="https://harborlight.photo">Harbor Light</a></p><script>bad()</script>',
    });
    localStorage.setItem('emailLogoSizes', JSON.stringify({ 'https://harborlight.photo/logo.png': { width: 160, height: 40 } }));
    await outbox.sendClientEmail({ toEmail: 'maya@example.com', subject: 'Hi', body: '  One\n\nhttps://x.test/a  ' });
    const { text, html } = calls[0]!.email;
    expect(text).toBe('One\n\nhttps://x.test/a\n\nArlo Harbor Light (https://harborlight.photo)');
    expect(html).toContain('<p style="margin:0 0 22px">One</p>');
    expect(html).toContain('style="color:#1a5fb4;word-break:break-all"');
    expect(html).toContain('alt="Arlo Reyes"');
    expect(html).toContain('<div class="em-ink" style="margin-top:8px"><p>Arlo <a href="https://harborlight.photo">Harbor Light</a></p></div>');
    expect(html).not.toMatch(/onclick|script/);
    // Without a row, a fresh Message-ID; without an invitation, no attachment.
    expect(calls[0]!.email.messageId).toMatch(STUDIO_ID);
    expect(calls[0]!.email.attachments).toBeNull();
  });

  it('refuses while sending is not set up, before anything is sent', async () => {
    const { outbox } = await setUp({ postalAddress: ' ' });
    await expect(outbox.sendClientEmail({ toEmail: 'maya@example.com', subject: 'Hi', body: 'x' })).rejects.toThrow(
      'Add your business postal address (US law requires it in every email).',
    );
    expect(calls).toEqual([]);
  });
});

describe('sendOutboxItem and skipOutboxItem', () => {
  // From each state: what a send does (resolves, or the error), how many messages leave, the state
  // after it; and what a skip answers.
  it.each([
    ['pending', null, 1, 'sent', true],
    ['failed', null, 1, 'sent', true],
    ['sent', null, 0, 'sent', false],
    ['skipped', null, 0, 'skipped', false],
    // It went out once; only the photographer can say it is dealt with.
    ['bounced', null, 0, 'bounced', true],
    ['sending', 'This email is already being sent.', 0, 'sending', false],
  ])('a %s row: send fails with %j, %i sent, then %s; skip answers %s', async (status, error, sent, after, skips) => {
    const s = await setUp();
    const id = await s.item(status);
    const send = s.outbox.sendOutboxItem(id);
    if (error) await expect(send).rejects.toThrow(error);
    else await send;
    expect(calls).toHaveLength(sent);
    expect((await s.row(id))!.status).toBe(after);

    const other = await s.item(status);
    expect(await s.outbox.skipOutboxItem(other)).toBe(skips);
    expect((await s.row(other))!.status).toBe(skips ? 'skipped' : status);
  });

  it('answers a row that is gone', async () => {
    const { outbox } = await setUp();
    await expect(outbox.sendOutboxItem('nope')).rejects.toThrow('That email is gone.');
  });

  it('sends once when two sends of a row start together', async () => {
    const { outbox, item, row, activity } = await setUp();
    const id = await item('pending');
    let release: () => void = () => undefined;
    hold = new Promise((r) => (release = r));
    const both = Promise.allSettled([outbox.sendOutboxItem(id), outbox.sendOutboxItem(id)]);
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    release();
    const results = await both;
    expect(results.map((r) => r.status).sort()).toEqual(['fulfilled', 'rejected']);
    expect(results.find((r) => r.status === 'rejected')).toMatchObject({ reason: new Error('This email is already being sent.') });
    expect(calls).toHaveLength(1);
    expect((await row(id))!.status).toBe('sent');
    expect(await activity()).toHaveLength(1);
  });

  it('keeps the edits and the Message-ID when a send fails, and a resend uses both', async () => {
    const { outbox, item, row } = await setUp();
    const id = await item('pending');
    refuse = '550 5.1.1 <maya@example.com>: Recipient address rejected';
    await expect(outbox.sendOutboxItem(id, { subject: 'New\r\ndate', body: 'Edited body' })).rejects.toBe(refuse);
    const failed = await row(id);
    expect(failed).toMatchObject({ status: 'failed', error: refuse, subject: 'New date', body: 'Edited body', sent_at: null });
    expect(failed!.message_id).toMatch(STUDIO_ID);

    refuse = null;
    await outbox.sendOutboxItem(id);
    expect(calls.map((c) => [c.email.subject, c.email.text.split('\n\n')[0], c.email.messageId])).toEqual([
      ['New date', 'Edited body', failed!.message_id],
      ['New date', 'Edited body', failed!.message_id],
    ]);
    expect(await row(id)).toMatchObject({ status: 'sent', error: '' });
  });

  it('writes a late failure only over a row still sending', async () => {
    const { db, outbox, item, row } = await setUp();
    const id = await item('pending');
    let release: () => void = () => undefined;
    hold = new Promise((r) => (release = r));
    refuse = 'Timed out';
    const send = outbox.sendOutboxItem(id);
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    // Meanwhile another computer's send of it was recorded.
    await db.execute("UPDATE outbox SET status = 'sent' WHERE id = $1", [id]);
    release();
    await expect(send).rejects.toBe('Timed out');
    expect(await row(id)).toMatchObject({ status: 'sent', error: '' });
  });

  it('keeps an error object with its "Error: " prefix, the core\'s text as it is', async () => {
    const { outbox, item, row } = await setUp({ smtpHost: '' });
    const id = await item('pending');
    await expect(outbox.sendOutboxItem(id)).rejects.toThrow('Finish Settings → Sending.');
    expect(await row(id)).toMatchObject({ status: 'failed', error: 'Error: Finish Settings → Sending.' });
  });

  it('leaves an accepted row sending, with no history line, when recording fails', async () => {
    const { db, outbox, item, row } = await setUp();
    const id = await item('pending');
    await db.execute('DROP TABLE activity');
    await expect(outbox.sendOutboxItem(id)).rejects.toThrow(/^Sent, but recording it failed: .*activity/);
    expect(calls).toHaveLength(1);
    // Not failed: it went out, and nothing may offer to send it again as if it had not.
    expect(await row(id)).toMatchObject({ status: 'sending', sent_at: null });
  });
});

describe('rows left sending', () => {
  it('fails every sending row an earlier run left at start, with the warning, and nothing else', async () => {
    const { outbox, item, row } = await setUp();
    const minuteAgo = new Date(Date.now() - 60_000).toISOString();
    const ids = [
      await item('sending'),
      await item('sending', { sending_at: minuteAgo }),
      // Claimed by this run before the start-up release got to the database.
      await item('sending', { sending_at: new Date().toISOString() }),
      await item('pending'),
      await item('failed', { error: 'old' }),
      await item('sent'),
    ];
    expect(await outbox.releaseInterruptedOutbox()).toBe(2);
    const after = await Promise.all(ids.map(async (id) => [(await row(id))!.status, (await row(id))!.error]));
    const warning = 'The app closed while this was sending. Check your Sent folder before sending it again.';
    expect(after).toEqual([['failed', warning], ['failed', warning], ['sending', ''], ['pending', ''], ['failed', 'old'], ['sent', '']]);
  });

  it('fails a send begun over 10 minutes ago, not a younger one, not an old row sent just now, not one in flight', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      vi.setSystemTime(new Date('2026-12-14T12:00:00.000Z'));
      const { outbox, item, row } = await setUp();
      const ago = (min: number) => new Date(Date.now() - min * 60_000).toISOString();
      const old = await item('sending', { created_at: ago(30), sending_at: ago(11) });
      const young = await item('sending', { created_at: ago(30), sending_at: ago(5) });
      // From before sends were stamped: its age is its creation's.
      const unstamped = await item('sending', { created_at: ago(11) });
      // An ask row queued days ago, whose send began now and is waiting on the server.
      const asked = await item('pending', { created_at: ago(3 * 24 * 60) });
      let release: () => void = () => undefined;
      hold = new Promise((r) => (release = r));
      const sending = outbox.sendOutboxItem(asked);
      await vi.waitFor(() => expect(calls).toHaveLength(1));
      expect(await outbox.failStuckOutbox()).toBe(2);
      // The server is slow: 11 minutes on, this page is still sending it.
      vi.setSystemTime(new Date(Date.now() + 11 * 60_000));
      expect(await outbox.failStuckOutbox()).toBe(1);
      release();
      await sending;
      expect(await Promise.all([old, young, unstamped, asked].map(async (id) => (await row(id))!.status))).toEqual(['failed', 'failed', 'failed', 'sent']);
      expect((await row(old))!.error).toBe('The app closed while this was sending. Check your Sent folder before sending it again.');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('queueEmail', () => {
  it('queues an ask row with a one-line subject, unsent, once per dedupe even when two race', async () => {
    const { db, outbox } = await setUp();
    await db.execute("UPDATE projects SET title = 'Lin\nwedding' WHERE id = 'p1'");
    const req = { ctx: { projectId: 'p1' }, templateId: 'tpl-test', mode: 'ask' as const, dedupe: 'r:p1' };
    expect((await Promise.all([outbox.queueEmail(req), outbox.queueEmail(req)])).sort()).toEqual([false, true]);
    expect(await outbox.queueEmail(req)).toBe(false);
    expect(calls).toEqual([]);
    expect(await outbox.listOutbox()).toEqual([
      expect.objectContaining({ projectId: 'p1', clientId: 'c1', automationId: null, dedupe: 'r:p1', toEmail: 'maya@example.com', status: 'pending', error: '', attachIcs: '', messageId: '', sendingAt: null }),
    ]);
    expect((await outbox.listOutbox())[0]!.subject).toMatch(/^Plans for Lin\s+wedding$/);
    expect((await outbox.listOutbox())[0]!.subject).not.toMatch(/[\r\n]/);
  });

  it.each([
    ['a template that does not exist', { templateId: 'tpl-none' }, async () => undefined],
    ['a client without an address', {}, async (db: Awaited<ReturnType<typeof setUp>>['db']) => { await db.execute("UPDATE clients SET email = '' WHERE id = 'c1'"); }],
    ['a project whose client is gone', {}, async (db: Awaited<ReturnType<typeof setUp>>['db']) => { await db.execute("DELETE FROM clients WHERE id = 'c1'"); }],
    ['a project that does not exist', { ctx: { projectId: 'p-none' } }, async () => undefined],
  ])('queues nothing for %s', async (_, change, prepare) => {
    const { db, outbox } = await setUp();
    await prepare(db);
    expect(await outbox.queueEmail({ ctx: { projectId: 'p1' }, templateId: 'tpl-test', mode: 'auto', dedupe: 'q:1', ...change })).toBe(false);
    expect(await outbox.listOutbox()).toEqual([]);
    expect(calls).toEqual([]);
  });

  it('sends an auto mail with one read before its claim and one call recording it, the send between', async () => {
    const { outbox, row } = await setUp();
    const { transport } = pages.page;
    const invoke = transport.invoke.bind(transport);
    const commands: string[] = [];
    transport.invoke = (name, args) => {
      commands.push(name);
      return invoke(name, args);
    };
    expect(await outbox.queueEmail({ ctx: { projectId: 'p1' }, templateId: 'tpl-test', mode: 'auto', dedupe: 'n:p1' })).toBe(true);
    expect(commands).toEqual(['plugin:sql|select', 'plugin:sql|execute', 'smtp_send', 'plugin:sql|batch']);
    expect(calls.map((c) => c.email.subject)).toEqual(['Plans for Lin wedding']);
    expect(await row((await outbox.outboxByDedupe('n:p1'))!.id)).toMatchObject({ status: 'sent' });
  });

  it("keeps an auto row's failure on the row, where the caller can read it", async () => {
    const { outbox } = await setUp();
    refuse = 'Connection refused';
    expect(await outbox.queueEmail({ ctx: { projectId: 'p1' }, templateId: 'tpl-test', mode: 'auto', dedupe: 'a:p1' })).toBe(true);
    expect(await outbox.outboxByDedupe('a:p1')).toMatchObject({ status: 'failed', error: 'Connection refused' });
    expect(await outbox.outboxByDedupe('other')).toBeNull();
  });

  it('lists newest first, by status and project', async () => {
    const { db, outbox, item } = await setUp();
    await insertRow(db, 'projects', { id: 'p2', client_id: 'c1', title: 'Second', slug: 'second', created_at: AT, updated_at: AT });
    const a = await item('pending', { created_at: '2026-12-01T10:00:00.000Z' });
    const b = await item('sent', { created_at: '2026-12-02T10:00:00.000Z' });
    const c = await item('pending', { created_at: '2026-12-03T10:00:00.000Z', project_id: 'p2' });
    const d = await item('bounced', { created_at: '2026-11-30T10:00:00.000Z', error: 'User unknown' });
    const ids = async (...args: Parameters<typeof outbox.listOutbox>) => (await outbox.listOutbox(...args)).map((i) => i.id);
    expect(await ids()).toEqual([c, b, a, d]);
    expect(await outbox.listOutbox('bounced')).toMatchObject([{ id: d, status: 'bounced', error: 'User unknown' }]);
    expect(await ids('pending')).toEqual([c, a]);
    expect(await ids(null, 'p1')).toEqual([b, a, d]);
    expect(await ids('pending', 'p2')).toEqual([c]);
  });
});

describe('fireTrigger', () => {
  it('queues each enabled rule of the trigger, keyed by the first id the event names', async () => {
    const { db, outbox } = await setUp();
    // The built-in rules stay out of the way.
    await (await import('./templates')).listAutomations();
    await db.execute('UPDATE automations SET enabled = 0');
    const rule = (id: string, extra: Record<string, unknown> = {}) =>
      insertRow(db, 'automations', { id, trigger: 'payment_received', offset_days: 0, template_id: 'tpl-test', mode: 'ask', enabled: 1, sort: 50, ...extra });
    await rule('r-a');
    await rule('r-off', { enabled: 0 });
    await rule('r-missing', { template_id: 'tpl-none', sort: 40 });
    await rule('r-other', { trigger: 'proposal_sent' });

    const ctx = { projectId: 'p1', installmentId: 'i1', bookingId: 'b1', galleryId: 'g1' };
    await outbox.fireTrigger('payment_received', ctx, { key: 'k1' });
    await outbox.fireTrigger('payment_received', ctx);
    await outbox.fireTrigger('payment_received', { projectId: 'p1', bookingId: 'b1', galleryId: 'g1' });
    await outbox.fireTrigger('payment_received', { projectId: 'p1', galleryId: 'g1' });
    await outbox.fireTrigger('payment_received', { projectId: 'p1' });
    // Again: nothing new.
    await outbox.fireTrigger('payment_received', { projectId: 'p1' }, { ics: 'BEGIN:VCALENDAR' });

    const rows = await outbox.listOutbox();
    expect(rows.map((r) => r.dedupe).sort()).toEqual(['r-a:b1', 'r-a:g1', 'r-a:i1', 'r-a:k1', 'r-a:p1']);
    expect(rows.every((r) => r.automationId === 'r-a' && r.status === 'pending' && r.attachIcs === '')).toBe(true);
    expect(calls).toEqual([]);
  });

  it('sends an auto rule at once, with the invitation', async () => {
    const { db, outbox } = await setUp();
    await (await import('./templates')).listAutomations();
    await db.execute('UPDATE automations SET enabled = 0');
    await insertRow(db, 'automations', { id: 'r-b', trigger: 'booking_confirmed', offset_days: 0, template_id: 'tpl-test', mode: 'auto', enabled: 1, sort: 3 });
    await outbox.fireTrigger('booking_confirmed', { projectId: 'p1', bookingId: 'b9' }, { ics: 'BEGIN:VCALENDAR' });
    expect(calls.map((c) => c.email.attachments?.[0]?.filename)).toEqual(['invite.ics']);
    expect(await outbox.outboxByDedupe('r-b:b9')).toMatchObject({ status: 'sent', automationId: 'r-b' });
  });
});
