import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InboxMessage, InboxResult, Known } from '../../framework/js/commands';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { inboxResult, mailFixture, message, readEml } from '../../tests/js/eml';
import { type Row, insertRow } from '../../tests/js/rows';
import { useTimeZone } from '../../tests/js/timeZone';
import type { MessagesBody } from '../core/ai/claude';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

// ---- the core's inbox commands: each fetch takes the next queued answer (a text fails it) ----

interface FetchArgs {
  sinceUid: number;
  uidValidity: number;
  sinceDate: string;
  known: Known;
}
const imap = {
  answers: [] as (InboxResult | string)[],
  fetches: [] as FetchArgs[],
  // While set, a fetch waits for it.
  hold: null as Promise<void> | null,
};

const pages = useAiStub({
  claudeKey: true,
  commands: {
    imap_fetch: async (args) => {
      imap.fetches.push(args as unknown as FetchArgs);
      await imap.hold;
      const next = imap.answers.shift() ?? inboxResult([]);
      if (typeof next === 'string') throw next;
      return next;
    },
  },
});

beforeEach(() => {
  imap.answers = [];
  imap.fetches = [];
  imap.hold = null;
});

const aiAnswers = (...answers: Record<string, unknown>[]) =>
  pages.ai.reply('/v1/messages', ...answers.map((a) => ({ json: claudeMessage(JSON.stringify(a)) })));
const aiBody = (i = 0) => pages.ai.requests[i]?.body as MessagesBody;

// ---- the studio: two pitched leads, a platform-hosted one, a contact and the photographer ----

const A_ID = '<a1.vistrel@studio.test>';
const B_ID = '<b1.vistrel@studio.test>';
const SENT = '2026-03-01T17:00:00.000Z';

async function handle() {
  return pages.page.db.db();
}

async function addLead(id: string, fields: Row = {}): Promise<void> {
  await insertRow(await handle(), 'leads', {
    id,
    name: id,
    status: 'sent',
    created_at: '2026-02-01T00:00:00.000Z',
    updated_at: '2026-02-01T00:00:00.000Z',
    ...fields,
  });
}

async function addSend(leadId: string, to: string, messageId: string, sentAt = SENT): Promise<void> {
  await insertRow(await handle(), 'sends', {
    id: `send-${leadId}-${messageId}`,
    lead_id: leadId,
    to_email: to,
    subject: 'Photos for your shop',
    sent_at: sentAt,
    message_id: messageId,
  });
}

async function studio(settings: Record<string, unknown> = {}): Promise<void> {
  await pages.page.settings.saveSettings({
    imapHost: 'imap.studio.test',
    imapUsername: 'sam@studio.test',
    fromEmail: 'sam@studio.test',
    replyTo: 'hello@studio.test',
    fromName: 'Sam Lee',
    ...settings,
  });
  await addLead('bakery', { name: 'Corner Bakery', email: 'dana@cornerbakery.test', domain: 'cornerbakery.test' });
  await addSend('bakery', 'dana@cornerbakery.test', A_ID);
  await addLead('blueroom', { name: 'Blue Room', email: 'info@blueroom.test', domain: 'blueroom.test' });
  await addSend('blueroom', 'info@blueroom.test', B_ID);
  await insertRow(await handle(), 'lead_contacts', {
    id: 'c1',
    lead_id: 'blueroom',
    name: 'Mia',
    email: 'Mia.Booker@gmail.com',
    created_at: SENT,
  });
  // A band whose only site is its channel: youtube.com is no address of theirs.
  await addLead('band', { name: 'The Band', email: 'band@bandmail.test', domain: 'youtube.com', website: 'https://youtube.com/@band' });
  await addSend('band', 'band@bandmail.test', '<c1.vistrel@studio.test>');
}

async function check(...messages: InboxMessage[]) {
  imap.answers.push(inboxResult(messages));
  const { checkInbox } = await import('./check');
  return checkInbox();
}

interface StoredReply {
  lead_id: string | null;
  message_id: string;
  from_email: string;
  kind: string;
  summary: string;
  next_step: string;
  handled: number;
  received_at: string;
  body: string;
  project_id: string | null;
  booking_id: string | null;
  move_to: string | null;
}
async function rows(): Promise<StoredReply[]> {
  return (await handle()).select<StoredReply>('SELECT * FROM replies ORDER BY created_at, rowid');
}
async function leadRow(id: string) {
  return (await (await handle()).select<{ status: string; notes: string }>('SELECT status, notes FROM leads WHERE id = $1', [id]))[0];
}
async function blocked(): Promise<string[]> {
  return (await (await handle()).select<{ value: string }>('SELECT value FROM suppression ORDER BY value')).map((r) => r.value);
}

const fromDana = (fields: Partial<InboxMessage> = {}) =>
  message({ fromEmail: 'dana@cornerbakery.test', fromName: 'Dana', date: '2026-03-02T09:00:00-08:00', text: 'Sounds good, call me.', ...fields });

// ---- matching ----

describe('matching mail to leads', () => {
  it.each([
    {
      name: "In-Reply-To of A's pitch wins over a sender who is B's contact",
      m: { fromEmail: 'mia.booker@gmail.com', inReplyTo: ['a1.vistrel@studio.test'] },
      lead: 'bakery',
    },
    { name: 'a free-mail stranger without references is dropped', m: { fromEmail: 'someone@gmail.com' }, lead: null },
    { name: "a contact's address", m: { fromEmail: 'mia.booker@gmail.com' }, lead: 'blueroom' },
    { name: "an unknown sender at a lead's own domain", m: { fromEmail: 'owner@cornerbakery.test' }, lead: 'bakery' },
    { name: 'a notice from the platform a lead is hosted on', m: { fromEmail: 'noreply@youtube.com' }, lead: null },
    {
      name: 'a stranger who copies the lead in',
      m: { fromEmail: 'pat@agency.test', others: [{ email: 'sam@studio.test', name: '' }, { email: 'info@blueroom.test', name: '' }] },
      lead: 'blueroom',
    },
  ])('$name', async ({ m, lead }) => {
    await studio();
    await check(message({ date: '2026-03-02T09:00:00Z', text: 'Hello there', ...m }));
    expect((await rows()).map((r) => r.lead_id)).toEqual(lead ? [lead] : []);
  });

  // Only the lead, from its own address or domain, or an answer to its pitch, speaks for it.
  it.each([
    { name: 'a stranger who only copies the lead in', m: { fromEmail: 'pat@agency.test', others: [{ email: 'info@blueroom.test', name: '' }] }, status: 'sent' },
    { name: "someone at the lead's own domain", m: { fromEmail: 'owner@blueroom.test' }, status: 'closed' },
    { name: 'a stranger answering the pitch itself', m: { fromEmail: 'pat@agency.test', inReplyTo: ['b1.vistrel@studio.test'] }, status: 'closed' },
  ])('a "no thanks" from $name is filed for the lead, which ends up $status', async ({ m, status }) => {
    await studio();
    aiAnswers({ kind: 'not_interested', summary: 'Not for them.', next_step: 'Leave it.' });
    const summary = await check(message({ date: '2026-03-02T09:00:00Z', text: 'No thanks.', ...m }));
    expect((await rows()).map((r) => [r.lead_id, r.kind, r.handled])).toEqual([['blueroom', 'not_interested', 0]]);
    expect((await leadRow('blueroom'))?.status).toBe(status);
    expect(await blocked()).toEqual([]);
    expect(summary).toMatchObject({ replies: 1, names: ['Blue Room'] });
  });

  it('never sends shared platform or free-mail domains as known domains; a YouTube notice stays unfiled', async () => {
    await studio();
    const summary = await check(mailFixture('youtube-notice.eml'));
    const known = imap.fetches[0]?.known as Known;
    expect(known.domains.sort()).toEqual(['blueroom.test', 'cornerbakery.test']);
    expect(known.emails.sort()).toEqual(['band@bandmail.test', 'dana@cornerbakery.test', 'info@blueroom.test', 'mia.booker@gmail.com']);
    expect(known.messageIds.sort()).toEqual(['a1.vistrel@studio.test', 'b1.vistrel@studio.test', 'c1.vistrel@studio.test']);
    expect(summary).toMatchObject({ scanned: 1, replies: 0 });
    expect(await rows()).toEqual([]);
  });

  it('passes over mail from the photographer, and a lead removed earlier in the same check', async () => {
    await studio();
    const summary = await check(
      fromDana({ subject: 'unsubscribe', text: '' }),
      fromDana({ text: 'Actually, wait.' }),
      message({ fromEmail: 'Hello@Studio.test', inReplyTo: ['b1.vistrel@studio.test'], text: 'note to self' }),
    );
    expect(await leadRow('bakery')).toBeUndefined();
    expect((await rows()).map((r) => r.kind)).toEqual(['unsubscribe']);
    expect(summary).toMatchObject({ replies: 1, unsubscribes: 1, names: ['Corner Bakery'] });
    expect(pages.ai.requests).toHaveLength(0);
  });
});

// ---- sorting ----

describe('sorting', () => {
  it.each([
    'Automatic reply: Photos for your shop',
    'Auto-Reply: Photos',
    'AutoReply',
    'auto reply',
    'Out of Office: Re: Photos',
    'OUT OF THE OFFICE until Monday',
  ])('the subject "%s" is an automatic reply: handled, and the lead stays as it was', async (subject) => {
    await studio();
    const summary = await check(fromDana({ subject, text: 'I will be back soon, email me then to unsubscribe.' }));
    expect(await rows()).toMatchObject([{ kind: 'out_of_office', summary: 'Automatic reply.', handled: 1 }]);
    expect((await leadRow('bakery'))?.status).toBe('sent');
    expect(summary).toMatchObject({ replies: 0, names: [] });
    expect(pages.ai.requests).toHaveLength(0);
  });

  it('the Auto-Submitted flag makes an automatic reply; "Automation reply" is no such subject', async () => {
    await studio();
    aiAnswers({ kind: 'question', summary: 'Asks about automation.', next_step: 'Answer.' });
    await check(mailFixture('auto-reply.eml', { quoted: A_ID }), fromDana({ subject: 'Automation reply', text: 'Do you shoot machines?' }));
    expect((await rows()).map((r) => [r.kind, r.handled])).toEqual([
      ['out_of_office', 1],
      ['question', 0],
    ]);
  });

  it('a short request to be taken off the list unsubscribes without the AI; the same words in 600 characters go to the AI', async () => {
    await studio();
    const long = `${'We love what you do with light and we have been following your work for a while. '.repeat(7)}Please take me off one list though.`;
    expect(long.length).toBeGreaterThan(590);
    aiAnswers({ kind: 'not_now', summary: 'Maybe next year.', next_step: 'Write in January.' });
    const summary = await check(
      message({ fromEmail: 'info@blueroom.test', date: '2026-03-02T09:00:00Z', text: 'Please take me off your list.' }),
      fromDana({ text: long }),
    );
    expect((await rows()).map((r) => [r.lead_id, r.kind, r.handled])).toEqual([
      ['blueroom', 'unsubscribe', 1],
      ['bakery', 'not_now', 0],
    ]);
    expect(pages.ai.requests).toHaveLength(1);
    expect(await leadRow('blueroom')).toBeUndefined();
    expect(await blocked()).toEqual(['blueroom', 'blueroom.test', 'info@blueroom.test']);
    expect((await leadRow('bakery'))?.status).toBe('replied');
    expect(summary).toMatchObject({ replies: 2, unsubscribes: 1 });
  });

  it.each([
    { name: 'our footer quoted in a way stripQuoted misses', m: () => mailFixture('reply-foreign-quote.eml', { quoted: A_ID }) },
    { name: '600 characters that mention unsubscribing', m: () => fromDana({ text: `${'x '.repeat(300)}how do I unsubscribe my staff from your newsletter?` }) },
  ])('when the AI fails, $name is left as other for the photographer', async ({ m }) => {
    await studio();
    pages.ai.reply('/v1/messages', { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'bad' } } });
    const summary = await check(m());
    expect(await rows()).toMatchObject([{ kind: 'other', handled: 0, summary: "Couldn't sort this one automatically. Give it a read.", next_step: '' }]);
    expect(await blocked()).toEqual([]);
    expect((await leadRow('bakery'))?.status).toBe('replied');
    expect(summary).toMatchObject({ replies: 1, unsubscribes: 0 });
  });

  it('an unsubscribe from someone only copied in with the lead blocks that sender alone', async () => {
    await studio();
    await check(
      message({
        fromEmail: 'pat@agency.test',
        date: '2026-03-02T09:00:00Z',
        text: 'Unsubscribe',
        others: [{ email: 'dana@cornerbakery.test', name: 'Dana' }],
      }),
    );
    expect(await blocked()).toEqual(['pat@agency.test']);
    expect((await leadRow('bakery'))?.status).toBe('sent');
    const [row] = await rows();
    expect(row).toMatchObject({ lead_id: 'bakery', kind: 'unsubscribe', handled: 1 });
    expect(row?.summary).toContain('only copied in');
  });

  it('asks the AI with the event line and keeps the event change it reads', async () => {
    await studio();
    const event = { start: '2026-09-12T22:00', end: null, type: 'concert', venue: 'The Blue Room', organizer: '', url: '', source: '', pastPhotosUrl: null, recurring: false };
    await (await handle()).execute('UPDATE leads SET event = $1 WHERE id = $2', [JSON.stringify(event), 'bakery']);
    aiAnswers({ kind: 'interested', summary: 'Moved to the 19th.', next_step: 'Confirm.', event_change: { date: '2026-09-19', start: '21:00' } });
    await check(fromDana({ subject: 'Re: Photos', text: '> quoted\nWe moved it to the 19th at 9pm, come by!' }));
    const body = aiBody();
    expect(body.model).toBe('claude-haiku-5-5');
    expect(body.max_tokens).toBe(800);
    const content = String(typeof body.messages[0]?.content === 'string' ? body.messages[0].content : JSON.stringify(body.messages[0]?.content));
    expect(content).toContain(
      '<lead_data>\nBusiness: Corner Bakery\nTheir event as listed: 2026-09-12T22:00 at The Blue Room.\n</lead_data>\n' +
        '<their_email>\nSubject: Re: Photos\n\nWe moved it to the 19th at 9pm, come by!\n</their_email>',
    );
    expect(JSON.stringify(body.system)).toContain('event_change');
    const [row] = await (await handle()).select<{ event_change: string; body: string }>('SELECT event_change, body FROM replies');
    expect(JSON.parse(row?.event_change ?? '')).toEqual({ date: '2026-09-19', start: '21:00', end: '', venue: '', address: '' });
    expect(row?.body).toBe('We moved it to the 19th at 9pm, come by!');
  });
});

// ---- bounces ----

describe('bounces', () => {
  const dsn = (fill: Record<string, string>) =>
    mailFixture('dsn.eml', { first: 'dana@cornerbakery.test', second: 'info@blueroom.test', firstAction: 'failed', quoted: A_ID, references: B_ID, ...fill });

  it.each([
    {
      name: 'a delivery report naming two leads, quoting both pitches',
      m: () => dsn({}),
      bounced: ['dana@cornerbakery.test', 'info@blueroom.test'],
      unproven: [],
    },
    {
      name: 'a delivery report that quotes only the first pitch',
      m: () => dsn({ references: '<other@studio.test>' }),
      bounced: ['dana@cornerbakery.test'],
      unproven: ['info@blueroom.test'],
    },
    {
      name: 'a delay notice for the first and a failure for the second',
      m: () => dsn({ firstAction: 'delayed' }),
      bounced: ['info@blueroom.test'],
      unproven: [],
    },
    {
      name: 'a forged report that quotes no pitch',
      m: () => dsn({ quoted: '<made-up@spam.test>', references: '<made-up-2@spam.test>' }),
      bounced: [],
      unproven: ['dana@cornerbakery.test', 'info@blueroom.test'],
    },
    { name: 'a read receipt from the lead', m: () => mailFixture('read-receipt.eml', { lead: 'dana@cornerbakery.test', quoted: A_ID }), bounced: [], unproven: [] },
    {
      name: 'a postmaster notice for joann@ when only ann@ is known',
      m: () => mailFixture('plain-bounce.eml', { failed: 'joann@cornerbakery.test', quoted: A_ID }),
      bounced: [],
      unproven: [],
    },
    {
      name: 'a postmaster notice for the lead, quoting the pitch',
      m: () => mailFixture('plain-bounce.eml', { failed: 'dana@cornerbakery.test', quoted: A_ID }),
      bounced: ['dana@cornerbakery.test'],
      unproven: [],
    },
    {
      name: 'a postmaster notice with only the address in its text, quoting no pitch',
      m: () => mailFixture('plain-bounce.eml', { failed: 'info@blueroom.test', quoted: '<made-up@spam.test>' }),
      bounced: [],
      unproven: ['info@blueroom.test'],
    },
    {
      name: 'a delivery report naming nobody known',
      m: () => dsn({ first: 'gone@elsewhere.test', second: 'old@elsewhere.test' }),
      bounced: [],
      unproven: [],
    },
  ])('$name', async ({ m, bounced, unproven }) => {
    await studio();
    await (await handle()).execute("UPDATE leads SET email = 'ann@cornerbakery.test' WHERE id = 'band'");
    await addSend('band', 'ann@cornerbakery.test', '<ann.vistrel@studio.test>');
    const bounce = m();
    const summary = await check(bounce);
    // Every address a report names is filed as a handled bounce; only a proven one says so.
    const filed = (await rows()).map((r) => [r.message_id, r.from_email, r.kind, r.handled, r.summary]);
    const want = [
      ...bounced.map((a) => [`${bounce.messageId}#${a}`, a, 'bounce', 1, `The email to ${a} couldn't be delivered.`]),
      ...unproven.map((a) => [
        `${bounce.messageId}#${a}`,
        a,
        'bounce',
        1,
        `This looks like a bounce for ${a}, but it doesn't quote your email, so nothing was changed.`,
      ]),
    ];
    const byAddress = (x: unknown[], y: unknown[]) => String(x[1]).localeCompare(String(y[1]));
    expect(filed.sort(byAddress)).toEqual(want.sort(byAddress));
    expect(await blocked()).toEqual(bounced);
    const leadOf: Record<string, string> = { 'dana@cornerbakery.test': 'bakery', 'info@blueroom.test': 'blueroom' };
    for (const [address, id] of Object.entries(leadOf)) {
      const lead = await leadRow(id);
      expect(lead?.status).toBe(bounced.includes(address) ? 'closed' : 'sent');
      expect(lead?.notes).toBe(bounced.includes(address) ? `Email to ${address} bounced on 2026-03-03.` : '');
    }
    expect(summary).toMatchObject({ bounces: bounced.length, replies: 0 });
    // Nothing in a delivery report is answered.
    const { draftOpenReplies } = await import('./answers');
    expect(await draftOpenReplies()).toBe(0);
    expect(pages.ai.requests).toHaveLength(0);
  });

  it('keeps a call lead at call, notes the bounce once, and files the same bounce once', async () => {
    await studio();
    await (await handle()).execute("UPDATE leads SET status = 'call', notes = 'Met at the fair.' WHERE id = 'bakery'");
    const bounce = mailFixture('plain-bounce.eml', { failed: 'dana@cornerbakery.test', quoted: A_ID });
    await check(bounce);
    await check(bounce);
    expect(await leadRow('bakery')).toEqual({ status: 'call', notes: 'Met at the fair.\nEmail to dana@cornerbakery.test bounced on 2026-03-03.' });
    expect(await rows()).toHaveLength(1);
  });
});

// ---- client mail ----

describe('client mail', () => {
  async function client(): Promise<void> {
    const db = await handle();
    await insertRow(db, 'clients', { id: 'cl1', name: 'Lena Ortiz', email: 'Lena@Ortiz.test', created_at: '2026-01-10T12:00:00.000Z', updated_at: '2026-01-10T00:00:00.000Z' });
    const project = (id: string, status: string, updated: string) =>
      insertRow(db, 'projects', { id, client_id: 'cl1', title: `Project ${id}`, status, slug: id, created_at: updated, updated_at: updated });
    await project('p-done', 'complete', '2026-03-01T00:00:00.000Z');
    await project('p-old', 'booked', '2026-01-01T00:00:00.000Z');
    await project('p-open', 'booked', '2026-02-01T00:00:00.000Z');
    const booking = (id: string, start: string, end: string, status = 'confirmed') =>
      insertRow(db, 'bookings', { id, project_id: 'p-open', client_id: 'cl1', title: 'Engagement session', start, end, status, created_at: start });
    await booking('b-over', '2026-01-05T17:00:00.000Z', '2026-01-05T18:00:00.000Z');
    await booking('b-cancelled', '2099-05-01T17:00:00.000Z', '2099-05-01T18:00:00.000Z', 'cancelled');
    await booking('b-late', '2099-06-02T17:00:00.000Z', '2099-06-02T18:00:00.000Z');
    await booking('b-next', '2099-06-01T17:00:00.000Z', '2099-06-01T18:00:00.000Z');
  }

  it("files a client's mail with the open project and its next booking; their automatic reply is dropped", async () => {
    await studio({ timezone: 'America/New_York' });
    await client();
    aiAnswers({ summary: 'Wants to bring the dog.', next_step: 'Say yes.', move_to: '2099-06-03T10:00' });
    const summary = await check(
      message({ fromEmail: 'lena@ortiz.test', fromName: '', subject: 'Dog?', date: '2026-03-02T09:00:00Z', text: 'Can we bring Max?' }),
      message({ fromEmail: 'lena@ortiz.test', subject: 'Automatic reply: Dog?', date: '2026-03-02T09:00:00Z', text: 'Away.' }),
    );
    expect(await rows()).toMatchObject([
      { lead_id: null, kind: 'client', summary: 'Wants to bring the dog.', next_step: 'Say yes.', handled: 0, project_id: 'p-open', booking_id: 'b-next', move_to: '2099-06-03T14:00:00.000Z' },
    ]);
    const [row] = await (await handle()).select<{ from_name: string }>('SELECT from_name FROM replies');
    expect(row?.from_name).toBe('Lena Ortiz');
    const content = JSON.stringify(aiBody().messages[0]?.content);
    expect(content).toContain('(America/New_York).');
    expect(content).toContain('Their booking:\\n<booking>\\nEngagement session, Monday, June 1, 2099 at 1:00 PM.\\n</booking>');
    expect(aiBody().max_tokens).toBe(500);
    expect(summary).toMatchObject({ clients: ['Lena Ortiz'], replies: 0 });
    // Client mail needs no lead: the check's known addresses carry the client.
    expect(imap.fetches[0]?.known.emails).toContain('lena@ortiz.test');
    // The earliest of sends and clients, less a day, as a local date.
    expect(imap.fetches[0]?.sinceDate).toBe('09-Jan-2026');
  });

  it.each([
    ['a clear new time', '2099-06-03T10:00', true, '2099-06-03T14:00:00.000Z'],
    ['a winter time, an hour further from UTC', '2099-12-03T10:00', true, '2099-12-03T15:00:00.000Z'],
    ['a time already past', '2020-06-03T10:00', true, null],
    ['a day the calendar lacks', '2099-06-31T10:00', true, null],
    ['an hour the clock lacks', '2099-06-03T24:00', true, null],
    ['words, not a time', 'next Tuesday at 10', true, null],
    ['nothing', '', true, null],
    ['a clear time with no booking to move', '2099-06-03T10:00', false, null],
  ])('reads %s as the time to move the booking to', async (_, moveTo, booked, want) => {
    await studio({ timezone: 'America/New_York' });
    await client();
    if (!booked) await (await handle()).execute("UPDATE bookings SET status = 'cancelled'");
    aiAnswers({ summary: 'Asks to move the session.', next_step: 'Offer the new time.', move_to: moveTo });
    const { clientReply } = await import('./check');
    await clientReply(message({ fromEmail: 'lena@ortiz.test', subject: 'Move?', text: 'Could we do another day?' }), 'cl1', 'Lena Ortiz');
    expect(await rows()).toMatchObject([{ booking_id: booked ? 'b-next' : null, move_to: want }]);
  });

  it("notes the mail in the open project's history once, by the client's name or else the address", async () => {
    await studio({ timezone: 'Not/AZone' });
    await client();
    const { clientReply } = await import('./check');
    aiAnswers({ summary: 'Wants to bring the dog.', next_step: 'Say yes.' });
    const mail = message({ fromEmail: 'lena@ortiz.test', subject: 'Dog?', text: 'Can we bring Max?' });
    expect(await clientReply(mail, 'cl1', 'Lena Ortiz')).toBe(true);
    // The same message again files nothing and notes nothing.
    expect(await clientReply(mail, 'cl1', 'Lena Ortiz')).toBe(false);
    // Unreadable by the AI, from a client without a name: the defaults, by address.
    await clientReply(message({ fromEmail: 'lena@ortiz.test', subject: 'Hi', text: 'Hello' }), 'cl1', '');
    // An unknown zone setting falls back to the system's rather than failing the AI call.
    expect(JSON.stringify(aiBody().messages[0]?.content)).toContain('Their booking:\\n<booking>\\nEngagement session,');
    const history = await (await handle()).select('SELECT project_id, kind, text FROM activity ORDER BY rowid');
    expect(history).toEqual([
      { project_id: 'p-open', kind: 'reply', text: 'Lena Ortiz wrote back: Wants to bring the dog.' },
      { project_id: 'p-open', kind: 'reply', text: 'lena@ortiz.test wrote back: Wrote back. Give it a read.' },
    ]);
  });

  it('cuts a long mail for the AI on a whole character', async () => {
    await studio();
    await client();
    aiAnswers({ summary: 'Loves the photos.', next_step: 'Say thanks.' });
    const { clientReply } = await import('./check');
    await clientReply(message({ fromEmail: 'lena@ortiz.test', subject: 'Photos', text: `${'a'.repeat(2999)}😀 and more` }), 'cl1', 'Lena Ortiz');
    expect(await rows()).toMatchObject([{ kind: 'client', summary: 'Loves the photos.' }]);
  });

  it('keeps defaults when the AI fails; a client who is also a lead is filed as a lead unless answering studio mail', async () => {
    await studio();
    await client();
    await (await handle()).execute("UPDATE clients SET email = 'dana@cornerbakery.test'");
    await check(
      fromDana({ text: 'About the pitch: yes.' }),
      fromDana({ inReplyTo: ['x1.studio@studio.test'], text: 'About the invoice.' }),
    );
    expect((await rows()).map((r) => [r.kind, r.lead_id, r.summary])).toEqual([
      ['other', 'bakery', "Couldn't sort this one automatically. Give it a read."],
      ['client', null, 'Wrote back. Give it a read.'],
    ]);
  });

  it('files a client\'s mail before anything was pitched', async () => {
    await studio();
    await (await handle()).execute('DELETE FROM sends');
    await client();
    aiAnswers({ summary: 'Asks to reschedule.', next_step: 'Offer two times.' });
    const summary = await check(message({ fromEmail: 'lena@ortiz.test', subject: 'Reschedule?', date: '2026-03-02T09:00:00Z', text: 'Can we move it?' }));
    expect(await rows()).toMatchObject([{ lead_id: null, kind: 'client', summary: 'Asks to reschedule.', project_id: 'p-open' }]);
    expect(summary).toMatchObject({ clients: ['Lena Ortiz'], replies: 0 });
  });

  // Two open projects: the engagement session, and the wedding, updated since. The studio mailed
  // her the engagement booking and the wedding's invoice.
  async function twoProjects(): Promise<void> {
    const db = await handle();
    await insertRow(db, 'clients', { id: 'cl1', name: 'Lena Ortiz', email: 'lena@ortiz.test', created_at: '2026-01-10T12:00:00.000Z', updated_at: '2026-01-10T00:00:00.000Z' });
    for (const [id, title, updated] of [['p-eng', 'Engagement', '2026-02-01T00:00:00.000Z'], ['p-wed', 'Wedding', '2026-02-20T00:00:00.000Z']] as const) {
      await insertRow(db, 'projects', { id, client_id: 'cl1', title, status: 'booked', slug: id, created_at: updated, updated_at: updated });
    }
    for (const [id, project, start] of [['b-eng', 'p-eng', '2099-04-04T17:00:00.000Z'], ['b-wed', 'p-wed', '2099-09-12T17:00:00.000Z']] as const) {
      await insertRow(db, 'bookings', { id, project_id: project, client_id: 'cl1', title: `${project} session`, start, end: start.replace('T17', 'T19'), status: 'confirmed', created_at: start });
    }
    const mail = (id: string, project: string, dedupe: string, messageId: string) =>
      insertRow(db, 'outbox', { id, project_id: project, client_id: 'cl1', dedupe, to_email: 'lena@ortiz.test', subject: 's', body: 'b', status: 'sent', message_id: messageId, created_at: SENT });
    await mail('o-eng', 'p-eng', 'rule-tpl-booked:b-eng', '<E1.studio@studio.test>');
    await mail('o-wed', 'p-wed', 'invoice:i1:1772384400000', '<w1.studio@studio.test>');
  }

  it.each([
    ["the engagement booking's mail, from her address", 'lena@ortiz.test', ['e1.studio@studio.test'], 'p-eng', 'b-eng'],
    ["the engagement booking's mail, from her other address, named in References", 'lena.work@gmail.test', ['other@mail.test', 'e1.studio@studio.test'], 'p-eng', 'b-eng'],
    ["the wedding's invoice mail: that project's next booking", 'lena.work@gmail.test', ['w1.studio@studio.test'], 'p-wed', 'b-wed'],
    ['no studio mail: her most recently updated open project', 'lena@ortiz.test', [], 'p-wed', 'b-wed'],
  ])('files a client reply answering %s', async (_, from, inReplyTo, projectId, bookingId) => {
    await studio();
    await twoProjects();
    const summary = await check(message({ fromEmail: from, subject: 'Re: Booked', date: '2026-03-02T09:00:00Z', inReplyTo, text: 'Could we move it?' }));
    expect(await rows()).toMatchObject([{ lead_id: null, kind: 'client', from_email: from, project_id: projectId, booking_id: bookingId }]);
    expect(summary).toMatchObject({ clients: ['Lena Ortiz'] });
    // The server is asked for answers to client mail too, whoever sends them.
    expect(imap.fetches[0]?.known.messageIds).toEqual(expect.arrayContaining(['e1.studio@studio.test', 'w1.studio@studio.test']));
  });

  it("offers no move of another booking when the booking the mail was about is cancelled", async () => {
    await studio();
    await twoProjects();
    await (await handle()).execute("UPDATE bookings SET status = 'cancelled' WHERE id = 'b-eng'");
    await check(message({ fromEmail: 'lena@ortiz.test', date: '2026-03-02T09:00:00Z', inReplyTo: ['e1.studio@studio.test'], text: 'Move it?' }));
    expect(await rows()).toMatchObject([{ kind: 'client', project_id: 'p-eng', booking_id: null }]);
  });

  // ---- client mail that bounces ----

  async function sentMail(id: string, subject: string, sentAt: string, messageId: string, status = 'sent'): Promise<void> {
    await insertRow(await handle(), 'outbox', {
      id,
      project_id: 'p-open',
      client_id: 'cl1',
      dedupe: id,
      to_email: 'Lena@Ortiz.test',
      subject,
      body: 'Hi Lena',
      status,
      created_at: sentAt,
      sent_at: status === 'sent' ? sentAt : null,
      message_id: messageId,
    });
  }
  async function outbox() {
    return (await handle()).select<{ id: string; status: string; error: string }>('SELECT id, status, error FROM outbox ORDER BY id');
  }
  async function history() {
    return (await (await handle()).select<{ text: string }>('SELECT text FROM activity ORDER BY rowid')).map((a) => a.text);
  }

  it("marks the client mail a delivery report quotes as bounced, with the report's reason, and says so once", async () => {
    await studio();
    await client();
    await sentMail('o-invoice', 'Invoice for Project p-open', '2026-03-02T10:00:00.000Z', '<inv1.studio@studio.test>');
    await sentMail('o-photos', 'Your photos are ready', '2026-03-03T09:00:00.000Z', '<pho1.studio@studio.test>');
    const bounce = mailFixture('dsn.eml', {
      first: 'lena@ortiz.test',
      second: 'gone@elsewhere.test',
      firstAction: 'failed',
      quoted: '<inv1.studio@studio.test>',
      references: '<other@studio.test>',
    });
    const summary = await check(bounce);
    const line = 'Your email “Invoice for Project p-open” didn\'t reach lena@ortiz.test: User unknown.';
    expect(await outbox()).toEqual([
      { id: 'o-invoice', status: 'bounced', error: 'User unknown' },
      { id: 'o-photos', status: 'sent', error: '' },
    ]);
    expect(summary).toMatchObject({ bounces: 0, replies: 0, clientBounces: [line] });
    expect(await rows()).toMatchObject([
      { lead_id: null, message_id: `${bounce.messageId}#lena@ortiz.test`, from_email: 'lena@ortiz.test', kind: 'bounce', handled: 1, project_id: 'p-open', summary: line },
    ]);
    expect(await history()).toEqual([line]);
    // Nothing is closed or blocked for a client.
    expect(await blocked()).toEqual([]);

    expect(await check(bounce)).toMatchObject({ clientBounces: [] });
    expect(await rows()).toHaveLength(1);
    expect(await history()).toEqual([line]);
  });

  it.each([
    {
      name: 'a notice that quotes no mail marks the newest sent to the address, with its own words',
      rows: [['o-old', 'sent'], ['o-new', 'sent'], ['o-waiting', 'pending']],
      want: [
        { id: 'o-new', status: 'bounced', error: 'The email account that you tried to reach does not exist.' },
        { id: 'o-old', status: 'sent', error: '' },
        { id: 'o-waiting', status: 'pending', error: '' },
      ],
      line: 'Your email “Subject o-new” didn\'t reach lena@ortiz.test: The email account that you tried to reach does not exist.',
    },
    {
      name: 'a notice for a client nothing was sent to is dropped',
      rows: [['o-waiting', 'pending']],
      want: [{ id: 'o-waiting', status: 'pending', error: '' }],
      line: null,
    },
  ])('$name', async ({ rows: mail, want, line }) => {
    await studio();
    await client();
    for (const [i, [id, status]] of mail.entries()) {
      await sentMail(id as string, `Subject ${id}`, `2026-03-0${i + 1}T10:00:00.000Z`, `<${id}.studio@studio.test>`, status);
    }
    const summary = await check(mailFixture('plain-bounce.eml', { failed: 'lena@ortiz.test', quoted: '<made-up@spam.test>' }));
    expect(await outbox()).toEqual(want);
    expect(summary).toMatchObject({ bounces: 0, clientBounces: line ? [line] : [] });
    expect((await rows()).map((r) => r.summary)).toEqual(line ? [line] : []);
  });
});

// ---- times ----

describe('times, in Los Angeles', () => {
  useTimeZone('America/Los_Angeles');

  it('stores UTC, compares instants with the pitch, and trusts a reply that names the pitch', async () => {
    await studio();
    const before = new Date().toISOString();
    await check(
      // 09:30 in California is after the 17:00 UTC pitch, though its text sorts before it.
      fromDana({ messageId: 'late@x', date: '2026-03-01T09:30:00-08:00' }),
      // Before the pitch, from the lead's address: older mail, not an answer.
      fromDana({ messageId: 'old@x', date: '2026-03-01T08:00:00-08:00' }),
      // Before the pitch by its own clock, yet it answers it.
      fromDana({ messageId: 'skewed@x', date: '2026-03-01T08:00:00-08:00', inReplyTo: ['a1.vistrel@studio.test'] }),
      // From the future.
      fromDana({ messageId: 'future@x', date: '2031-01-01T00:00:00+09:00' }),
    );
    const after = new Date().toISOString();
    const stored = Object.fromEntries((await rows()).map((r) => [r.message_id, r.received_at]));
    expect(Object.keys(stored).sort()).toEqual(['future@x', 'late@x', 'skewed@x']);
    expect(stored['late@x']).toBe('2026-03-01T17:30:00.000Z');
    expect(stored['skewed@x']).toBe('2026-03-01T16:00:00.000Z');
    expect(stored['future@x']! >= before && stored['future@x']! <= after).toBe(true);
    // The pitch went out at 9 in the morning local time on 1 March; a day before is 28 February.
    expect(imap.fetches[0]?.sinceDate).toBe('28-Feb-2026');
  });
});

// ---- the mailbox position ----

describe('the last UID', () => {
  async function stored() {
    const s = await pages.page.settings.loadSettings();
    return { lastUid: s.inboxLastUid, validity: s.inboxUidValidity, checked: s.inboxLastCheck };
  }

  it.each([
    { name: 'the same mailbox never goes back', result: { uidValidity: 5, lastUid: 0 }, want: { lastUid: 900, validity: 5 } },
    { name: 'the same mailbox moves on', result: { uidValidity: 5, lastUid: 950 }, want: { lastUid: 950, validity: 5 } },
    { name: 'a rebuilt mailbox starts from its own numbers', result: { uidValidity: 6, lastUid: 12 }, want: { lastUid: 12, validity: 6 } },
  ])('$name', async ({ result, want }) => {
    await studio({ inboxLastUid: 900, inboxUidValidity: 5 });
    imap.answers.push(inboxResult([], result));
    const { checkInbox } = await import('./check');
    await checkInbox();
    expect(imap.fetches[0]).toMatchObject({ sinceUid: 900, uidValidity: 5 });
    expect(await stored()).toMatchObject(want);
    expect((await stored()).checked).not.toBe('');
  });

  it('a failed fetch throws its text and saves nothing', async () => {
    await studio({ inboxLastUid: 900, inboxUidValidity: 5 });
    imap.answers.push('The mailbox refused the login: bad password');
    const { checkInbox } = await import('./check');
    await expect(checkInbox()).rejects.toBe('The mailbox refused the login: bad password');
    expect(await stored()).toEqual({ lastUid: 900, validity: 5, checked: '' });
  });

  it('an error in the middle of the list keeps the rows written and the old UID; the next check files the rest once', async () => {
    await studio({ inboxLastUid: 10, inboxUidValidity: 1 });
    const list = [
      message({ uid: 11, fromEmail: 'dana@cornerbakery.test', autoSubmitted: true }),
      message({ uid: 12, fromEmail: 'info@blueroom.test', autoSubmitted: true }),
      message({ uid: 13, fromEmail: 'band@bandmail.test', autoSubmitted: true }),
    ];
    // The second message's row cannot be written, as on a full disk.
    const db = await handle();
    await db.execute(
      "CREATE TRIGGER full_disk BEFORE INSERT ON replies WHEN NEW.lead_id = 'blueroom' BEGIN SELECT RAISE(ABORT, 'The disk is full.'); END",
    );
    imap.answers.push(inboxResult(list));
    const { checkInbox } = await import('./check');
    await expect(checkInbox()).rejects.toSatisfy((e) => String(e).includes('The disk is full.'));
    expect((await rows()).map((r) => r.lead_id)).toEqual(['bakery']);
    expect((await stored()).lastUid).toBe(10);

    await db.execute('DROP TRIGGER full_disk');
    imap.answers.push(inboxResult(list));
    await checkInbox();
    expect((await rows()).map((r) => r.lead_id)).toEqual(['bakery', 'blueroom', 'band']);
    expect((await stored()).lastUid).toBe(13);
  });

  it('two checks started together make one fetch; one asked for now reads the mailbox again after it', async () => {
    await studio();
    let release = () => undefined as void;
    imap.hold = new Promise<void>((resolve) => {
      release = resolve;
    });
    imap.answers.push(inboxResult([fromDana({ subject: 'unsubscribe' })]));
    const { checkReplies, checkRepliesNow } = await import('./check');
    const first = checkReplies();
    const second = checkReplies();
    // A push or a click while that fetch is out: the mail it is for may have come after the read.
    const pushed = checkRepliesNow();
    const clicked = checkRepliesNow();
    release();
    expect(await second).toBe(await first);
    expect(await clicked).toBe(await pushed);
    expect(imap.fetches).toHaveLength(2);
    await checkReplies();
    expect(imap.fetches).toHaveLength(3);
  });

  it('without inbox settings, or with nothing sent, nothing is fetched', async () => {
    const { checkInbox } = await import('./check');
    expect(await checkInbox()).toEqual({ scanned: 0, replies: 0, unsubscribes: 0, bounces: 0, skipped: 'Add your inbox server in Settings → Inbox.' });
    await pages.page.settings.saveSettings({ imapHost: 'imap.studio.test', smtpUsername: 'sam@studio.test' });
    expect((await checkInbox()).skipped).toBe("Nothing sent yet, so there's nothing to listen for.");
    expect(imap.fetches).toHaveLength(0);
    // A client without an address gives nothing to listen for; one with an address does.
    const db = await handle();
    await insertRow(db, 'clients', { id: 'cl1', name: 'Lena Ortiz', email: ' ', created_at: SENT, updated_at: SENT });
    expect((await checkInbox()).skipped).toBe("Nothing sent yet, so there's nothing to listen for.");
    await db.execute("UPDATE clients SET email = 'lena@ortiz.test'");
    expect(await checkInbox()).toMatchObject({ scanned: 0, clients: [] });
    expect(imap.fetches.map((f) => f.known.emails)).toEqual([['lena@ortiz.test']]);
  });
});

// ---- the kind's effect ----

const BOUNCED = 'Email to owner@cornerbakery.test bounced on 2026-03-02.';

// The verbs of the statements on the leads table the page sends while `run` goes.
async function leadStatements(run: () => Promise<unknown>): Promise<string[]> {
  const { setTransport } = await import('../../framework/js/transport');
  const real = pages.page.transport;
  const sent: string[] = [];
  setTransport({
    listen: (event, handler) => real.listen(event, handler),
    invoke: (name, args) => {
      // A batch's statements each count as one.
      const batched = Array.isArray(args?.statements) ? (args.statements as { query: string }[]) : [];
      for (const text of [args?.query, ...batched.map((s) => s.query)]) {
        const q = typeof text === 'string' ? text.trim() : '';
        if (/\bleads\b/i.test(q)) sent.push((q.split(/\s+/, 1)[0] ?? '').toUpperCase());
      }
      return real.invoke(name, args);
    },
  });
  try {
    await run();
  } finally {
    setTransport(real);
  }
  return sent;
}

describe('applyReplyKind', () => {
  const STATUSES = ['sent', 'call', 'client', 'brandy'] as const;
  const kept = (s: string) => s !== 'sent';
  it.each(
    (['interested', 'question', 'not_now', 'other', 'not_interested', 'out_of_office', 'bounce', 'unsubscribe'] as const).flatMap((kind) =>
      STATUSES.map((status) => ({ kind, status })),
    ),
  )('$kind on a $status lead', async ({ kind, status }) => {
    await addLead('lead', { name: 'Corner Bakery', status, email: 'dana@cornerbakery.test', domain: 'cornerbakery.test', notes: '' });
    const { applyReplyKind } = await import('./check');
    await applyReplyKind('lead', kind, 'Owner@CornerBakery.test', '2026-03-02T17:00:00.000Z');
    const lead = await leadRow('lead');
    const want: Record<string, string | undefined> = {
      interested: kept(status) ? status : 'replied',
      question: kept(status) ? status : 'replied',
      not_now: kept(status) ? status : 'replied',
      other: kept(status) ? status : 'replied',
      not_interested: kept(status) ? status : 'closed',
      out_of_office: status,
      bounce: kept(status) ? status : 'closed',
      // Removed for good, unless in conversation or a client: closed, and blocked all the same.
      unsubscribe: status === 'sent' ? undefined : 'closed',
    };
    expect(lead?.status).toBe(want[kind]);
    const entries = await blocked();
    if (kind === 'unsubscribe') expect(entries).toEqual(['cornerbakery', 'cornerbakery.test', 'dana@cornerbakery.test', 'owner@cornerbakery.test']);
    else if (kind === 'bounce') expect(entries).toEqual(['owner@cornerbakery.test']);
    else expect(entries).toEqual([]);
    if (kind === 'bounce') expect(lead?.notes).toBe('Email to owner@cornerbakery.test bounced on 2026-03-02.');
  });

  // Each write commits on its own: a lead that already has what the kind sets is left alone.
  it.each([
    { status: 'replied', kind: 'interested', notes: '', want: 'replied', writes: [] },
    { status: 'closed', kind: 'not_interested', notes: '', want: 'closed', writes: [] },
    { status: 'closed', kind: 'bounce', notes: BOUNCED, want: 'closed', writes: [] },
    { status: 'sent', kind: 'out_of_office', notes: '', want: 'sent', writes: [], read: false },
    { status: 'replied', kind: 'not_interested', notes: '', want: 'closed', writes: ['UPDATE'] },
    { status: 'closed', kind: 'question', notes: '', want: 'replied', writes: ['UPDATE'] },
    { status: 'replied', kind: 'bounce', notes: BOUNCED, want: 'closed', writes: ['UPDATE'] },
    { status: 'call', kind: 'bounce', notes: 'Met at the fair.', want: 'call', writes: ['UPDATE'] },
  ])('$kind on a $status lead writes $writes', async ({ status, kind, notes, want, writes, read = true }) => {
    await addLead('lead', { name: 'Corner Bakery', status, email: 'dana@cornerbakery.test', domain: 'cornerbakery.test', notes });
    const { applyReplyKind } = await import('./check');
    const sent = await leadStatements(() => applyReplyKind('lead', kind, 'Owner@CornerBakery.test', '2026-03-02T17:00:00.000Z'));
    expect(sent).toEqual([...(read ? ['SELECT'] : []), ...writes]);
    const lead = await leadRow('lead');
    expect(lead?.status).toBe(want);
    if (kind === 'bounce') expect(lead?.notes.split('\n').filter((l) => l === BOUNCED)).toHaveLength(1);
  });

  it('files what comes along in one transaction with the lead\'s move: a failing row leaves the lead as it was', async () => {
    await addLead('lead', { name: 'Corner Bakery', status: 'sent', email: 'dana@cornerbakery.test', domain: 'cornerbakery.test' });
    const { applyReplyKind } = await import('./check');
    const failing = { query: 'INSERT INTO no_such_table VALUES (1)' };
    await expect(applyReplyKind('lead', 'question', 'dana@cornerbakery.test', '2026-03-02T17:00:00.000Z', [failing])).rejects.toMatch(
      /no such table/,
    );
    expect((await leadRow('lead'))?.status).toBe('sent');
  });

  it('does nothing for a lead that is gone, and never blocks a shared domain', async () => {
    const { applyReplyKind } = await import('./check');
    await applyReplyKind('nobody', 'unsubscribe', 'x@y.test', '2026-03-02');
    await addLead('band', { name: 'The Band', email: 'band@bandmail.test', domain: 'youtube.com' });
    await applyReplyKind('band', 'unsubscribe', 'band@bandmail.test', '2026-03-02');
    expect(await blocked()).toEqual(['band@bandmail.test', 'theband']);
  });
});

// ---- text rules ----

describe('stripQuoted', () => {
  it.each([
    ['plain', 'Yes please!\r\nCall me.', 'Yes please!\nCall me.'],
    ['a Gmail attribution', 'Sure.\n\nOn Mon, Mar 2, 2026 at 9:00 AM Sam Lee <sam@studio.test> wrote:\n> Hi Dana', 'Sure.'],
    ['an attribution wrapped over two lines', 'Sure.\nOn Mon, Mar 2, 2026 at 9:00 AM Sam Lee <\nsam@studio.test> wrote:\n\n> Hi Dana', 'Sure.'],
    ['quoted lines inline', '> earlier\nMy answer\n>> older\nmore', 'My answer\nmore'],
    ['an Outlook separator', 'Fine.\n-----Original Message-----\nFrom: Sam', 'Fine.'],
    ['a forward', 'FYI\n---------- Forwarded message ---------\nstuff', 'FYI'],
    ['underscores', 'Ok\n________________________________\nFrom: Sam', 'Ok'],
    ['From: after a kept line', 'Thanks\nFrom: Sam Lee\nSent: Monday', 'Thanks'],
    ['From: as the first line is kept', 'From: the owner\nYes.', 'From: the owner\nYes.'],
    ['too short to be an attribution', 'On it wrote:\nhi', 'On it wrote:\nhi'],
    ['only a quote', '> all quoted', ''],
  ])('%s', async (_name, text, want) => {
    const { stripQuoted } = await import('./check');
    expect(stripQuoted(text)).toBe(want);
  });

  // What mail programs write above the quote, on one line and wrapped where they wrap it.
  it.each([
    ['Gmail', 'On Mon, Mar 3, 2025 at 10:02 AM Jane Doe <jane@x.com> wrote:'],
    ['Gmail, wrapped before wrote:', 'On Mon, Mar 3, 2025 at 10:02 AM Jane Doe <jane@x.com>\nwrote:'],
    ['Gmail, wrapped inside the address', 'On Mon, Mar 3, 2025 at 10:02 AM Jane Doe <\njane@x.com> wrote:'],
    ['Gmail, no name', 'On Mon, Mar 3, 2025 at 10:02 AM <jane@x.com> wrote:'],
    ['Gmail, a name with an initial', 'On Mon, Mar 3, 2025 at 10:02 AM Jane Q. Doe <jane@x.com> wrote:'],
    ['Outlook for phones', 'On Mon, Mar 3, 2025 at 10:02 AM, Jane Doe <jane@x.com> wrote:'],
    ['Apple Mail', 'On 3 Mar 2025, at 10:02, Jane Doe <jane@x.com> wrote:'],
    ['Apple Mail, wrapped before the address', 'On 3 Mar 2025, at 10:02, Jane Doe\n<jane@x.com> wrote:'],
    ['Apple Mail on a phone', 'On Mar 3, 2025, at 10:02 AM, Jane Doe <jane@x.com> wrote:'],
    ['Yahoo', 'On Monday, March 3, 2025, Jane <jane@x.com> wrote:'],
    ['Yahoo with the time', 'On Monday, March 3, 2025, 10:02 AM, Jane Doe <jane@x.com> wrote:'],
    ['Thunderbird', 'On 3/3/25 10:02 AM, Jane Doe wrote:'],
    ['Thunderbird, European dates', 'On 03.03.2025 10:02, Jane Doe wrote:'],
    ['Thunderbird, ISO dates, wrapped', 'On 2025-03-03 10:02, Jane Doe\nwrote:'],
    ['a phone, wrapped before wrote:', 'On Mon, 5 Jan 2026 at 10:00, Ana Ruiz <ana@x.com>\nwrote:'],
    ['Gmail in French', 'Le lun. 3 mars 2025 à 10:02, Jane Doe <jane@x.com> a écrit :'],
    ['Gmail in French, a shortened month', 'Le ven. 10 janv. 2025 à 10:02, Jane Doe <jane@x.com> a\u00a0écrit\u00a0:'],
    ['Apple Mail in French, wrapped', 'Le 3 mars 2025 à 10:02, Jane Doe <jane@x.com>\na écrit :'],
    ['Thunderbird in French', 'Le 03/03/2025 à 10:02, Jane Doe a écrit :'],
    ['Gmail in German', 'Am Mo., 3. März 2025 um 10:02 Uhr schrieb Jane Doe <jane@x.com>:'],
    ['Apple Mail in German', 'Am 03.03.2025 um 10:02 schrieb Jane Doe <jane@x.com>:'],
    ['Thunderbird in German, wrapped', 'Am 03.03.25 um 10:02 schrieb Jane Doe\n<jane@x.com>:'],
    ['Gmail in Spanish', 'El lun, 3 mar 2025 a las 10:02, Jane Doe (<jane@x.com>) escribió:'],
    ['Apple Mail in Spanish', 'El 3 mar 2025, a las 10:02, Jane Doe <jane@x.com> escribió:'],
    ['Yahoo in Spanish', 'El lunes, 3 de marzo de 2025, Jane Doe <jane@x.com> escribió:'],
  ])('cuts at the attribution of %s', async (_client, attribution) => {
    const { stripQuoted } = await import('./check');
    expect(stripQuoted(`Tuesday works.\n\n${attribution}\n\n> Hi Dana, here are the dates\n> for the shoot`)).toBe('Tuesday works.');
  });

  // The sender's own words that only look like an attribution stay, with all that follows them.
  it.each([
    [
      'a new date, then a quote of their manager',
      "Hi Sam,\nOn the date: it's May 3 now, not April 12.\nOur manager wrote:\n> we are booked",
      "Hi Sam,\nOn the date: it's May 3 now, not April 12.\nOur manager wrote:",
    ],
    ['a day without a date', 'Yes!\nOn Monday our manager wrote:\n> booked', 'Yes!\nOn Monday our manager wrote:'],
    ['a month and day only', 'On May 3 the venue wrote:\nthey can fit us in', 'On May 3 the venue wrote:\nthey can fit us in'],
    [
      'a dated sentence before a wrote: line',
      'On March 3, 2025 we open the new room.\nThe landlord wrote:\n> keys on Friday',
      'On March 3, 2025 we open the new room.\nThe landlord wrote:',
    ],
    [
      'a time and a question',
      'On Friday at 10:30, can you shoot? My partner wrote:\n> ask him',
      'On Friday at 10:30, can you shoot? My partner wrote:',
    ],
    [
      'a sentence that ends in a number',
      'Fine by me.\nOn 3/3/25 we move to room 12. Jane\nwrote:\n> see you there',
      'Fine by me.\nOn 3/3/25 we move to room 12. Jane\nwrote:',
    ],
  ])('keeps %s', async (_name, text, want) => {
    const { stripQuoted } = await import('./check');
    expect(stripQuoted(text)).toBe(want);
  });

  // Outlook writes no attribution: the quote starts with a block of its headers, in the
  // language of the program.
  it.each([
    ['Outlook', 'From: Sam Lee <sam@studio.test>\nSent: Monday, March 3, 2025 10:02 AM\nTo: Dana Park\nSubject: Photos'],
    ['Outlook for Mac', 'From: Sam Lee <sam@studio.test>\nDate: Monday, 3 March 2025 at 10:02\nTo: Dana Park'],
    ['Apple Mail, forwarded', 'From: Sam Lee <sam@studio.test>\nSubject: Photos\nDate: 3 March 2025 at 10:02:00 GMT\nTo: Dana Park'],
    ['Outlook in German', 'Von: Sam Lee <sam@studio.test>\nGesendet: Montag, 3. März 2025 10:02\nAn: Dana Park\nBetreff: Fotos'],
    ['Outlook in French', 'De\u00a0: Sam Lee <sam@studio.test>\nEnvoyé\u00a0: lundi 3 mars 2025 10:02\nÀ\u00a0: Dana Park\nObjet\u00a0: Photos'],
    ['Outlook in Spanish', 'De: Sam Lee <sam@studio.test>\nEnviado: lunes, 3 de marzo de 2025 10:02\nPara: Dana Park\nAsunto: Fotos'],
    ['Outlook on the web in Spanish', 'De: Sam Lee <sam@studio.test>\nFecha: lunes, 3 de marzo de 2025, 10:02\nPara: Dana Park'],
  ])('cuts at the header block of %s', async (_client, headers) => {
    const { stripQuoted } = await import('./check');
    expect(stripQuoted(`Tuesday works.\n\n${headers}\n\nHi Dana, here are the dates for the shoot`)).toBe('Tuesday works.');
  });

  // A line shaped like an attribution or a header is the sender's own unless the quote follows it.
  it.each([
    [
      'a dated sentence wrapped onto a wrote: line',
      'Hi Sam,\nOn 12/05/2025 at 14:00 the venue moves to the Grand Hall\nthe planner wrote:\nso please come at 13:30 instead',
    ],
    ['a sentence that starts On Friday we', 'Sounds good.\nOn Friday we start at 9:00, as Ana wrote:\nthe hall opens at 8:30.'],
    [
      'a dated wrote: line before their own words',
      'Passing on what the venue said.\n\nOn 3/3/25 at 10:02 the manager <ops@venue.test> wrote:\n\nwe can open at 8.\n> Can we start early?',
    ],
    ['a German one', 'Gerne.\nAm 3. März 2025 um 10:00 schrieb uns der Wirt:\nder Saal ist frei.'],
    ['From: in their prose', "Happy to.\nFrom: the planner's notes, the hall opens at 9.\nSee you there."],
    ['From: and Sent: apart', 'Happy to.\nFrom: the planner, all good.\nThe hall opens at 9.\nThe van comes at 10.\nOur crew gets in at 11.\nSent: from my phone'],
    ['a From: line with the date word of another language', 'Danke.\nVon: unserer Seite alles klar.\nDate: the 3rd works.'],
  ])("leaves %s as the sender's own", async (_name, text) => {
    const { stripQuoted } = await import('./check');
    expect(stripQuoted(text)).toBe(text.split('\n').filter((l) => !l.startsWith('>')).join('\n'));
  });
});

describe('UNSUBSCRIBE_WORDS', () => {
  it.each([
    ['Please REMOVE ME', true],
    ['don’t email us', true],
    ['dont contact', true],
    ['How do I opt-out?', true],
    ['optout', true],
    ['no more\nemails', true],
    ['Stop sending these', true],
    ['I unsubscribed already, but thanks', false],
    ['remove meat from the menu', false],
    ['do not hesitate to email', false],
  ])('%j → %s', async (text, want) => {
    const { UNSUBSCRIBE_WORDS } = await import('./check');
    expect(UNSUBSCRIBE_WORDS.test(text)).toBe(want);
  });
});

describe('bouncedAddresses', () => {
  const m = (raw: string, fromEmail = 'mailer-daemon@mx.test', text = '') => ({ raw, text, fromEmail });

  it('reads only failed recipients of a delivery report, whatever their spelling', async () => {
    const { bouncedAddresses } = await import('./check');
    const raw = [
      'Content-Type: multipart/report;',
      '  report-type="delivery-status"; boundary=xx',
      '',
      '--xx',
      'Content-Type: message/delivery-status',
      '',
      'Reporting-MTA: dns; mx.test',
      '',
      'Action: failed',
      'Final-Recipient: RFC822; <Ann@Shop.test>',
      '',
      'Final-Recipient: rfc822; bob@shop.test',
      'Action: delivered',
      '',
      'Original-Recipient: rfc822;cy@shop.test',
      'Action: failed',
      '--xx--',
    ].join('\r\n');
    const known = ['ann@shop.test', 'bob@shop.test', 'cy@shop.test', 'dee@shop.test'];
    expect(bouncedAddresses(m(raw), known)).toEqual(['ann@shop.test', 'cy@shop.test']);
    // Any other kind of report names nobody, whatever its parts hold.
    expect(bouncedAddresses(m(raw.replace('"delivery-status"', 'disposition-notification')), known)).toEqual([]);
  });

  it('finds whole addresses only in a plain notice, and nothing in a message that is neither', async () => {
    const { bouncedAddresses } = await import('./check');
    const text = 'Could not deliver to joann@shop.test. Also <Ann@Shop.test>.';
    expect(bouncedAddresses(m('', 'postmaster@mx.test', text), ['ann@shop.test', 'nn@shop.test'])).toEqual(['ann@shop.test']);
    expect(bouncedAddresses(m('', 'postmaster@mx.test', 'joann@shop.test'), ['ann@shop.test'])).toEqual([]);
    expect(bouncedAddresses(m('', 'friend@shop.test', text), ['ann@shop.test'])).toEqual([]);
  });

  it('reads a 40 KB hostile source', async () => {
    const { bouncedAddresses } = await import('./check');
    const known = ['ann@shop.test'];
    const runs = ['a'.repeat(40_000), `${'a.'.repeat(20_000)}`, `${'-'.repeat(40_000)}`, `On ${'x'.repeat(40_000)}`, '\n\t'.repeat(20_000)];
    for (const run of runs) {
      expect(bouncedAddresses(m(run), known)).toEqual([]);
      expect(bouncedAddresses(m(`Content-Type: multipart/report; report-type=delivery-status\n\n${run}`), known)).toEqual([]);
      expect(bouncedAddresses(m(`Content-Type: multipart/report\n\nContent-Type: message/delivery-status\n\n${run}`), known)).toEqual([]);
    }
    const { stripQuoted } = await import('./check');
    for (const run of runs) expect(stripQuoted(run).length).toBeLessThanOrEqual(run.length);
    const { bounceReason } = await import('./sorting');
    const said = `Content-Type: multipart/report\n\nContent-Type: message/delivery-status\n\nFinal-Recipient: rfc822; ann@shop.test\nAction: failed\nDiagnostic-Code: `;
    for (const run of [...runs, `${'said: '.repeat(7000)}`, `${'550-5.1.1 '.repeat(4000)}`]) {
      expect(bounceReason(m(`${said}${run}`, 'mailer-daemon@mx.test', run), 'ann@shop.test').length).toBeLessThanOrEqual(160);
    }
  });
});

describe('bounceReason', () => {
  const report = (fields: string[], text = '') => ({
    raw: [
      'Content-Type: multipart/report; report-type=delivery-status; boundary=xx',
      '',
      '--xx',
      'Content-Type: message/delivery-status',
      '',
      'Reporting-MTA: dns; mx.test',
      '',
      'Final-Recipient: rfc822; <Ann@Shop.test>',
      'Action: failed',
      ...fields,
      '--xx--',
    ].join('\r\n'),
    text,
  });

  it.each([
    [
      "Gmail's diagnostic, folded, with its codes on each line",
      report([
        'Status: 5.1.1',
        'Diagnostic-Code: smtp; 550-5.1.1 The email account that you tried to reach does',
        '    not exist. Please try 550-5.1.1 double-checking the address.',
      ]),
      'The email account that you tried to reach does not exist.',
    ],
    [
      "a relay's diagnostic",
      report(['Diagnostic-Code: X-Postfix; host mx.shop.test[10.0.0.1] said: 550 5.1.1 <ann@shop.test>: Recipient address rejected: User unknown']),
      'Recipient address rejected: User unknown',
    ],
    [
      "the notice's line that names the address",
      report(['Status: 5.2.2'], 'Could not deliver.\n<ann@shop.test>: host mx.shop.test said: 552 5.2.2 Mailbox full'),
      'Mailbox full',
    ],
    ['only a status', report(['Status: 5.2.2']), 'Status 5.2.2'],
    ['a long diagnostic, cut at a word', report([`Diagnostic-Code: smtp; 550 ${'word '.repeat(60)}`]), `${Array(31).fill('word').join(' ')}…`],
    ['a plain notice that says nothing of why', { raw: '', text: 'Delivery failed.\n\n  ann@shop.test\n' }, ''],
  ])('%s', async (_name, m, want) => {
    const { bounceReason } = await import('./sorting');
    expect(bounceReason(m, 'ann@shop.test')).toBe(want);
  });
});

// Bounces that real mailers wrote, read from the shared corpus.
const CORPUS = join(process.cwd(), '../shared/corpus/python-email');
describe.skipIf(!existsSync(CORPUS))('bouncedAddresses on real bounces', () => {
  const read = (name: string) => readEml(readFileSync(join(CORPUS, name), 'latin1'));

  it.each([
    // A report that leaves the report type out, with the action before the recipient.
    { file: 'msg_16.txt', known: ['jangel1@cougar.noc.ucla.edu', 'scr-admin@socal-raves.org'], want: ['jangel1@cougar.noc.ucla.edu'] },
    { file: 'msg_25.txt', known: ['scoffman@wellpartner.com', 'linuxuser-admin@www.linux.org.uk'], want: ['scoffman@wellpartner.com'] },
    // Forty addresses in the text, 25 failed in the report; xxxx@ and xxxxx@ are not among them.
    {
      file: 'msg_43.txt',
      known: ['xxx@dot.ca.gov', 'xxxx@dot.ca.gov', 'xxxxx@dot.ca.gov', 'xxxxxxx@dot.ca.gov'],
      want: ['xxxxxxx@dot.ca.gov', 'xxx@dot.ca.gov'],
    },
    // A delivery report without its delivery-status part names nobody.
    { file: 'msg_05.txt', known: ['nobody@python.org', 'baz'], want: [] },
  ])('$file', async ({ file, known, want }) => {
    const { bouncedAddresses } = await import('./check');
    const bounce = read(file);
    expect(bounce.isBounce).toBe(true);
    expect(bouncedAddresses(bounce, known)).toEqual(want);
  });

  it('never fails on any message of the corpus', async () => {
    const { bouncedAddresses, stripQuoted } = await import('./check');
    for (const file of readdirSync(CORPUS)) {
      const source = readFileSync(join(CORPUS, file), 'latin1');
      const m = { ...readEml(source), raw: source.slice(0, 40_000) };
      expect(Array.isArray(bouncedAddresses(m, ['a@b.c']))).toBe(true);
      expect(typeof stripQuoted(m.text)).toBe('string');
    }
  });
});

// Real mail from the shared corpus: a message that opens with its own words keeps them.
describe.skipIf(!existsSync(CORPUS))('stripQuoted on real mail', () => {
  it('keeps the opening words of every message that starts with its own text', async () => {
    const { stripQuoted } = await import('./check');
    const quoteStart = /^(?:>|-{2,}\s*(?:original|forwarded)|_{5,})/i;
    let read = 0;
    for (const file of readdirSync(CORPUS)) {
      const { text } = readEml(readFileSync(join(CORPUS, file), 'latin1'));
      const first = text.split('\n').map((l) => l.trim()).find(Boolean);
      if (!first || quoteStart.test(first)) continue;
      read++;
      expect(stripQuoted(text).startsWith(first), file).toBe(true);
    }
    expect(read).toBeGreaterThan(20);
  });

  // A delivery report lists the headers of the mail it returns, From: among them, then says why.
  it('reads past a From: line that heads no Outlook block', async () => {
    const { stripQuoted } = await import('./check');
    const { text } = readEml(readFileSync(join(CORPUS, 'msg_16.txt'), 'latin1'));
    expect(stripQuoted(text)).toContain('Reason: recipient reached disk quota');
  });
});

describe('replySummaryText', () => {
  it.each([
    [{ replies: 1, names: ['Corner Bakery'] }, 'Corner Bakery replied to your pitch.'],
    [{ replies: 2, names: ['Corner Bakery', 'Blue Room'] }, 'Corner Bakery and Blue Room replied to your pitches.'],
    [{ replies: 2, names: ['Corner Bakery', 'Corner Bakery'] }, '2 new replies to your pitches.'],
    [{ replies: 3, names: ['A', 'B', 'C'] }, '3 new replies to your pitches.'],
    [{ replies: 1, names: [] }, '1 new reply to your pitches.'],
    [{ replies: 0, names: [], clients: ['Lena'] }, "Lena wrote back. It's on the Replies page."],
    [{ replies: 0, clients: ['Lena', 'Lena', 'Max', 'Ida', 'Bo'] }, "Lena and Max and 2 more wrote back. It's on the Replies page."],
    [{ replies: 1, names: ['Corner Bakery'], clients: ['Lena'] }, 'Corner Bakery replied to your pitch.'],
  ])('%j', async (summary, want) => {
    const { replySummaryText } = await import('./check');
    expect(replySummaryText(summary)).toBe(want);
  });
});
