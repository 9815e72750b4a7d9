import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InboxMessage } from '../../framework/js/commands';
import { claudeMessage, useAiStub } from '../../tests/js/aiStub';
import { message } from '../../tests/js/eml';
import { type Row, insertRow } from '../../tests/js/rows';
import { useTimeZone } from '../../tests/js/timeZone';
import type { ReplyRow } from './db';

vi.mock('../core/settings/config', async (original) => (await import('../../tests/js/aiStub')).onStub(await original<object>()));

// The core's search: recorded, answering `found` (or failing with a text).
const search = { calls: [] as Record<string, unknown>[], found: [] as InboxMessage[] | string };
const pages = useAiStub({
  claudeKey: true,
  commands: {
    imap_search_from: (args) => {
      search.calls.push(args);
      if (typeof search.found === 'string') throw search.found;
      return search.found;
    },
  },
});

beforeEach(() => {
  search.calls = [];
  search.found = [];
});

const handle = () => pages.page.db.db();
const replies = () => import('./replies');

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

let n = 0;
async function addReply(fields: Row = {}): Promise<string> {
  const id = `r${++n}`;
  await insertRow(await handle(), 'replies', {
    id,
    message_id: `${id}@mail.test`,
    kind: 'other',
    received_at: '2026-03-02T10:00:00.000Z',
    created_at: '2026-03-02T10:00:00.000Z',
    ...fields,
  });
  return id;
}

async function inbox(settings: Record<string, unknown> = {}): Promise<void> {
  await pages.page.settings.saveSettings({
    imapHost: 'imap.studio.test',
    imapUsername: 'sam@studio.test',
    fromEmail: 'sam@studio.test',
    replyTo: 'hello@studio.test',
    ...settings,
  });
}

async function stored() {
  return (await handle()).select<{ message_id: string; kind: string; handled: number; summary: string; from_email: string }>(
    'SELECT message_id, kind, handled, summary, from_email FROM replies ORDER BY received_at, rowid',
  );
}
async function status(id: string): Promise<string | undefined> {
  return (await (await handle()).select<{ status: string }>('SELECT status FROM leads WHERE id = $1', [id]))[0]?.status;
}

describe('rowToReply', () => {
  it('reads empty columns as empty text, and people and event changes only when they are readable', async () => {
    const { rowToReply } = await replies();
    const bare = { id: 'r', kind: 'other', created_at: 'c' } as ReplyRow;
    expect(rowToReply(bare)).toEqual({
      id: 'r', leadId: '', leadName: '', messageId: '', fromEmail: '', fromName: '', subject: '', receivedAt: '', body: '',
      kind: 'other', summary: '', nextStep: '', handled: false, answeredAt: null, answerState: '', draftSubject: '', draftBody: '',
      projectId: '', bookingId: '', moveTo: '', people: [], eventChange: null, createdAt: 'c',
    });
    const unreadable: [string, string][] = [['{"a":1}', '{'], ['not json', '[]'], ['[{"name":"x"}]', '{"date":"soon"}']];
    for (const [people, event_change] of unreadable) {
      const r = rowToReply({ ...bare, people, event_change });
      expect([r.people, r.eventChange]).toEqual([[], null]);
    }
    const r = rowToReply({
      ...bare,
      handled: 1,
      answered_at: '2026-03-03T00:00:00.000Z',
      people: '[{"email":"a@b.test","name":"A"},{"email":"c@d.test"}]',
      event_change: '{"date":"2026-09-19","start":"9:00 pm","venue":"Hall"}',
    });
    expect(r.people).toEqual([{ email: 'a@b.test', name: 'A' }, { email: 'c@d.test', name: '' }]);
    expect(r.eventChange).toMatchObject({ date: '2026-09-19', venue: 'Hall' });
    expect([r.handled, r.answeredAt]).toEqual([true, '2026-03-03T00:00:00.000Z']);
  });
});

describe('the list and its changes', () => {
  it("lists newest first by instant, names each by its lead, client or project, and narrows to one lead", async () => {
    const db = await handle();
    await addLead('bakery', { name: 'Corner Bakery' });
    await insertRow(db, 'clients', { id: 'cl', name: 'Lena Ortiz', created_at: 'x', updated_at: 'x' });
    await insertRow(db, 'clients', { id: 'nameless', name: '', created_at: 'x', updated_at: 'x' });
    await insertRow(db, 'projects', { id: 'p1', client_id: 'cl', title: 'Wedding', slug: 'p1', created_at: 'x', updated_at: 'x' });
    await insertRow(db, 'projects', { id: 'p2', client_id: 'nameless', title: 'Headshots', slug: 'p2', created_at: 'x', updated_at: 'x' });
    // Stored with the sender's offset before times were kept in UTC: 17:00 UTC, the newest.
    const legacy = await addReply({ lead_id: 'bakery', received_at: '2026-03-02T09:00:00-08:00' });
    const lead = await addReply({ lead_id: 'bakery', received_at: '2026-03-02T16:30:00.000Z' });
    const client = await addReply({ kind: 'client', project_id: 'p1', received_at: '2026-03-01T10:00:00.000Z' });
    const project = await addReply({ kind: 'client', project_id: 'p2', received_at: '2026-02-01T10:00:00.000Z' });
    const { listReplies } = await replies();
    expect((await listReplies()).map((r) => [r.id, r.leadName])).toEqual([
      [legacy, 'Corner Bakery'],
      [lead, 'Corner Bakery'],
      [client, 'Lena Ortiz'],
      [project, 'Headshots'],
    ]);
    expect((await listReplies('bakery')).map((r) => r.id)).toEqual([legacy, lead]);
    expect(await listReplies('nobody')).toEqual([]);
  });

  it('counts, marks handled and back, and drops an event change', async () => {
    const { unhandledReplyCount, setReplyHandled, clearEventChange, listReplies } = await replies();
    const a = await addReply({ event_change: '{"date":"2026-09-19"}' });
    await addReply({ handled: 1 });
    expect(await unhandledReplyCount()).toBe(1);
    await setReplyHandled(a, true);
    expect(await unhandledReplyCount()).toBe(0);
    await setReplyHandled(a, false);
    expect(await unhandledReplyCount()).toBe(1);
    await clearEventChange(a);
    expect((await listReplies()).find((r) => r.id === a)?.eventChange).toBeNull();
  });

  it.each([
    { kind: 'unsubscribe', handled: 1, lead: undefined, blocked: ['cornerbakery', 'cornerbakery.test', 'dana@cornerbakery.test', 'owner@cornerbakery.test'] },
    { kind: 'not_interested', handled: 0, lead: 'closed', blocked: [] },
    { kind: 'out_of_office', handled: 1, lead: 'sent', blocked: [] },
    { kind: 'interested', handled: 0, lead: 'replied', blocked: [] },
  ])('changing other to $kind applies it to the lead', async ({ kind, handled, lead, blocked }) => {
    await addLead('bakery', { name: 'Corner Bakery', email: 'dana@cornerbakery.test', domain: 'cornerbakery.test' });
    const id = await addReply({ lead_id: 'bakery', from_email: 'owner@cornerbakery.test' });
    const { listReplies, setReplyKind } = await replies();
    const [reply] = await listReplies();
    await setReplyKind(reply!, kind);
    const [row] = await (await handle()).select<{ kind: string; handled: number }>('SELECT kind, handled FROM replies WHERE id = $1', [id]);
    expect(row).toEqual({ kind, handled });
    expect(await status('bakery')).toBe(lead);
    expect((await (await handle()).select<{ value: string }>('SELECT value FROM suppression ORDER BY value')).map((r) => r.value)).toEqual(blocked);
  });

  it('changes the kind of client mail without touching any lead', async () => {
    const id = await addReply({ kind: 'client', from_email: 'lena@ortiz.test' });
    const { setReplyKind, listReplies } = await replies();
    await setReplyKind((await listReplies())[0]!, 'unsubscribe');
    expect((await stored()).map((r) => [r.kind, r.handled])).toEqual([['unsubscribe', 1]]);
    expect(await (await handle()).select('SELECT * FROM suppression')).toEqual([]);
    expect(id).toBeTruthy();
  });
});

describe('searchInboxForLead', () => {
  useTimeZone('America/Los_Angeles');

  async function pitched(): Promise<void> {
    await inbox();
    await addLead('bakery', { name: 'Corner Bakery', email: ' Dana@CornerBakery.test ', domain: 'cornerbakery.test' });
    const db = await handle();
    // Pitched on 1 March, morning in California.
    await insertRow(db, 'sends', { id: 's1', lead_id: 'bakery', to_email: 'orders@cornerbakery.test', subject: 'Hi', sent_at: '2026-03-01T18:00:00.000Z' });
    await insertRow(db, 'sends', { id: 's2', lead_id: 'bakery', to_email: 'dana@cornerbakery.test', subject: 'Hi again', sent_at: '2026-03-08T18:00:00.000Z' });
    await addReply({ lead_id: 'bakery', from_email: 'owner@cornerbakery.test', message_id: 'filed@x' });
    await addReply({ lead_id: 'bakery', kind: 'bounce', from_email: 'gone@cornerbakery.test' });
    await insertRow(db, 'lead_contacts', { id: 'c1', lead_id: 'bakery', name: 'Pat', email: 'pat@gmail.com', created_at: 'x' });
    await insertRow(db, 'lead_contacts', { id: 'c2', lead_id: 'bakery', name: 'Me', email: 'Hello@Studio.test', created_at: 'x' });
    await insertRow(db, 'lead_contacts', { id: 'c3', lead_id: 'bakery', name: 'Phone only', created_at: 'x' });
  }

  it('searches every address of the lead since 30 days before the first pitch', async () => {
    await pitched();
    const { searchInboxForLead } = await replies();
    const result = await searchInboxForLead('bakery');
    expect(result).toEqual({
      found: 0,
      added: 0,
      addresses: ['dana@cornerbakery.test', 'orders@cornerbakery.test', 'owner@cornerbakery.test', 'pat@gmail.com'],
    });
    expect(search.calls).toEqual([
      {
        config: { host: 'imap.studio.test', port: 993, username: 'sam@studio.test' },
        addresses: result.addresses,
        sinceDate: '30-Jan-2026',
      },
    ]);
  });

  it('files what it finds in date order, sorted by the AI, and applies a kind only to a new row', async () => {
    await pitched();
    const from = (fields: Partial<InboxMessage>) => message({ fromEmail: 'dana@cornerbakery.test', ...fields });
    search.found = [
      from({ messageId: 'later@x', date: '2026-03-09T10:00:00-08:00', text: 'Yes, let us talk.\n\nOn Mon, Mar 8, 2026 at 10:00 AM Sam wrote:\n> Hi' }),
      // Before the pitch: the check passes such mail over, the search files it.
      from({ messageId: 'earlier@x', date: '2026-02-20T10:00:00Z', text: 'Are you the photographer from the market?' }),
      from({ messageId: 'ooo@x', date: '2026-03-02T10:00:00Z', autoSubmitted: true, text: 'Away.' }),
      from({ messageId: 'FILED@x', date: '2026-03-03T10:00:00Z', text: 'Already filed by the check.' }),
      from({ messageId: 'bounce@x', date: '2026-03-03T10:00:00Z', isBounce: true }),
      message({ messageId: 'own@x', fromEmail: 'sam@studio.test', date: '2026-03-03T10:00:00Z' }),
    ];
    pages.ai.reply(
      '/v1/messages',
      { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'bad' } } },
      { json: claudeMessage(JSON.stringify({ kind: 'interested', summary: 'Wants to talk.', next_step: 'Call.' })) },
    );
    const { searchInboxForLead } = await replies();
    expect(await searchInboxForLead('bakery')).toMatchObject({ found: 6, added: 3 });
    expect((await stored()).filter((r) => r.message_id !== 'filed@x' && r.kind !== 'bounce')).toEqual([
      { message_id: 'earlier@x', kind: 'other', handled: 0, summary: 'Found by searching their address. Give it a read.', from_email: 'dana@cornerbakery.test' },
      { message_id: 'ooo@x', kind: 'out_of_office', handled: 1, summary: 'Automatic reply.', from_email: 'dana@cornerbakery.test' },
      { message_id: 'later@x', kind: 'interested', handled: 0, summary: 'Wants to talk.', from_email: 'dana@cornerbakery.test' },
    ]);
    expect(pages.ai.requests).toHaveLength(2);
    expect(JSON.stringify((pages.ai.requests[1]?.body as { messages: unknown[] }).messages)).toContain('Yes, let us talk.');
    expect(JSON.stringify((pages.ai.requests[1]?.body as { messages: unknown[] }).messages)).not.toContain('> Hi');
    expect(await status('bakery')).toBe('replied');

    // Found again: counted, not added, and not applied a second time.
    await (await handle()).execute("UPDATE leads SET status = 'call'");
    search.found = search.found.slice(0, 1);
    expect(await searchInboxForLead('bakery')).toMatchObject({ found: 1, added: 0 });
    expect(await status('bakery')).toBe('call');
    expect(pages.ai.requests).toHaveLength(2);
  });

  it('an automatic reply is stored handled and leaves the lead alone', async () => {
    await pitched();
    search.found = [message({ fromEmail: 'pat@gmail.com', autoSubmitted: true, subject: 'Re: Hi', date: '2026-03-02T10:00:00Z' })];
    const { searchInboxForLead } = await replies();
    await searchInboxForLead('bakery');
    expect(await stored()).toContainEqual(expect.objectContaining({ kind: 'out_of_office', handled: 1, from_email: 'pat@gmail.com' }));
    expect(await status('bakery')).toBe('sent');
  });

  it.each([
    { name: 'no inbox', setup: async () => undefined, lead: 'bakery', error: 'Add your inbox server in Settings → Inbox.' },
    { name: 'no lead', setup: () => inbox(), lead: 'nobody', error: 'Lead not found.' },
    {
      name: "only the photographer's own reply-to",
      setup: async () => {
        await inbox();
        await addLead('bakery', { email: 'HELLO@studio.test' });
      },
      lead: 'bakery',
      error: 'No email addresses on this lead yet. Add a person with their email first.',
    },
    {
      name: 'a failing search',
      setup: async () => {
        await inbox();
        await addLead('bakery', { email: 'dana@cornerbakery.test' });
        search.found = 'Couldn\'t reach imap.studio.test:993: refused';
      },
      lead: 'bakery',
      error: "Couldn't reach imap.studio.test:993: refused",
    },
  ])('throws for $name', async ({ setup, lead, error }) => {
    await setup();
    const { searchInboxForLead } = await replies();
    await expect(searchInboxForLead(lead)).rejects.toSatisfy((e) => String(e).includes(error));
  });

  it('a lead never pitched searches from 30 days before it was added', async () => {
    await inbox();
    await addLead('new', { email: 'a@new.test', created_at: '2026-05-10T12:00:00.000Z' });
    const { searchInboxForLead } = await replies();
    await searchInboxForLead('new');
    expect(search.calls[0]?.sinceDate).toBe('10-Apr-2026');
  });
});
