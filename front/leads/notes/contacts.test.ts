// Lead contacts on real SQLite: who counts as one person, merging, and the people suggested
// from a lead's replies, with the AI stub reading their signatures.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { type Row, insertRow } from '../../../tests/js/rows';
import type { MessagesBody } from '../../core/ai/claude';
import type { Db } from '../../core/data/db';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

const stub = useAiStub({ claudeKey: true });
let contacts: typeof import('./contacts');
let handle: Db;

const AT = '2026-03-01T10:00:00.000Z';

beforeEach(async () => {
  await stub.page.settings.saveSettings({
    fromEmail: 'me@studio.example',
    replyTo: 'Hello@Studio.example',
    smtpUsername: '',
    imapUsername: 'inbox@studio.example',
  });
  contacts = await import('./contacts');
  handle = await stub.page.db.db();
  await insertRow(handle, 'leads', {
    id: 'L1',
    name: 'Blue Room',
    email: 'info@blueroom.example',
    contact_name: 'Dana',
    created_at: AT,
    updated_at: AT,
  });
});

const contactRows = () =>
  handle.select<Row>('SELECT name, role, email, phone, source FROM lead_contacts ORDER BY created_at, rowid');

describe('samePerson', () => {
  it.each([
    ['e-mails ignoring case', { email: 'Ann@X.example' }, { email: 'ann@x.example ' }, true],
    ['phones written differently', { phone: '+1 (555) 010-2030' }, { phone: '555.010.2030' }, true],
    ['the last ten digits only', { phone: '001 555 010 2030' }, { phone: '5550102030' }, true],
    ['trimmed names ignoring case', { name: ' Ann Lee ' }, { name: 'ann lee' }, true],
    ['different everything', { name: 'Ann', email: 'a@x.example' }, { name: 'Bob', email: 'b@x.example' }, false],
    ['two empty e-mails, phones and names', { name: '', email: '', phone: '' }, { name: '', email: '', phone: '' }, false],
    ['two people without an e-mail', { name: 'Ann' }, { name: 'Bob', email: '' }, false],
    ['a phone of only dashes', { name: 'Ann', phone: '--' }, { name: 'Bob', phone: ' - ' }, false],
  ])('%s', (_, a, b, same) => {
    expect(contacts.samePerson(a, b)).toBe(same);
    expect(contacts.samePerson(b, a)).toBe(same);
  });
});

describe('the store', () => {
  it('refuses a person without a name, email or phone', async () => {
    await expect(contacts.addContact('L1', { name: ' ', role: 'Owner', email: '', phone: '  ' })).rejects.toThrow(
      'Add a name, email or phone.',
    );
    expect(await contactRows()).toEqual([]);
  });

  it('trims, lower-cases the e-mail and keeps the source, manual by default', async () => {
    await contacts.addContact('L1', { name: ' Ann Lee ', role: ' Owner ', email: ' Ann@Blue.Example ', phone: ' 555 ' });
    await contacts.addContact('L1', { name: 'Bob', source: 'call' });
    expect(await contactRows()).toEqual([
      { name: 'Ann Lee', role: 'Owner', email: 'ann@blue.example', phone: '555', source: 'manual' },
      { name: 'Bob', role: '', email: '', phone: '', source: 'call' },
    ]);
  });

  it('keeps two people without an e-mail apart', async () => {
    const ann = await contacts.addContact('L1', { name: 'Ann' });
    const bob = await contacts.addContact('L1', { name: 'Bob' });
    expect(bob).not.toBe(ann);
    expect((await contacts.listContacts('L1')).map((c) => c.name)).toEqual(['Ann', 'Bob']);
  });

  it('updates the saved person whose phone differs only by formatting: blanks filled, the new role taken', async () => {
    const id = await contacts.addContact('L1', { name: 'Ann', role: 'Booker', phone: '(555) 010-2030' });
    const again = await contacts.addContact('L1', {
      name: 'Annie',
      role: 'Manager',
      email: 'Ann@Blue.example',
      phone: '+1 555 010 2030',
    });
    expect(again).toBe(id);
    // The name she was saved under stays; the empty e-mail is filled; the role is the newer one.
    expect(await contactRows()).toEqual([
      { name: 'Ann', role: 'Manager', email: 'ann@blue.example', phone: '(555) 010-2030', source: 'manual' },
    ]);
    // No role given keeps the saved one.
    await contacts.addContact('L1', { email: 'ann@blue.example' });
    expect((await contactRows())[0]?.role).toBe('Manager');
  });

  it('merges only within the lead', async () => {
    await insertRow(handle, 'leads', { id: 'L2', name: 'Other', created_at: AT, updated_at: AT });
    await contacts.addContact('L1', { name: 'Ann' });
    await contacts.addContact('L2', { name: 'Ann' });
    expect(await contactRows()).toHaveLength(2);
  });

  it('edits, removes and lists every e-mail with its lead', async () => {
    const id = await contacts.addContact('L1', { name: 'Ann', email: 'ann@blue.example' });
    await contacts.addContact('L1', { name: 'Bob' });
    await contacts.updateContact(id, { name: ' Ann Lee ', email: ' ANN.LEE@Blue.example ' });
    await contacts.updateContact('missing', { name: 'Nobody' });
    expect(await contactRows()).toEqual([
      { name: 'Ann Lee', role: '', email: 'ann.lee@blue.example', phone: '', source: 'manual' },
      { name: 'Bob', role: '', email: '', phone: '', source: 'manual' },
    ]);
    expect(await contacts.allContactEmails()).toEqual([{ email: 'ann.lee@blue.example', leadId: 'L1' }]);
    await contacts.removeContact(id);
    expect((await contacts.listContacts('L1')).map((c) => c.name)).toEqual(['Bob']);
  });
});

describe('suggestContacts', () => {
  let n = 0;
  const reply = (fields: Row) =>
    insertRow(handle, 'replies', {
      id: `r${++n}`,
      lead_id: 'L1',
      message_id: `m${n}`,
      kind: 'interested',
      created_at: AT,
      body: '',
      people: '[]',
      ...fields,
    });

  beforeEach(async () => {
    n = 0;
    await reply({
      from_email: 'dana@blueroom.example',
      from_name: 'Dana Fox',
      received_at: '2026-03-02T10:00:00Z',
      body: 'Thanks! Looping in Sam.\n\nDana Fox\nEvents manager\n555-0100',
      people: JSON.stringify([
        { email: 'sam@blueroom.example', name: 'Sam Roe' },
        { email: 'hello@studio.example', name: 'Me' },
        { email: 'info@blueroom.example', name: '' },
      ]),
    });
    await reply({ from_email: 'sam@blueroom.example', from_name: 'Sam Roe', received_at: '2026-03-03T10:00:00Z', body: 'Hi from Sam' });
    await reply({ from_email: 'mailer-daemon@x.example', kind: 'bounce', received_at: '2026-03-04T10:00:00Z' });
    await reply({ from_email: 'away@blueroom.example', kind: 'out_of_office', received_at: '2026-03-04T11:00:00Z' });
  });

  it('offers the senders and the people copied in, never mine, the lead\'s own or the saved ones', async () => {
    await contacts.addContact('L1', { name: 'Someone', phone: '555-0199' });
    const found = await contacts.suggestContacts('L1', false);
    expect(found).toEqual([
      { name: 'Sam Roe', role: '', email: 'sam@blueroom.example', phone: '', source: 'reply', why: 'Wrote back to you.' },
      { name: 'Dana Fox', role: '', email: 'dana@blueroom.example', phone: '', source: 'reply', why: 'Wrote back to you.' },
    ]);
    expect(stub.ai.requests).toEqual([]);

    await contacts.addContact('L1', { email: 'sam@blueroom.example' });
    expect((await contacts.suggestContacts('L1', false)).map((s) => s.name)).toEqual(['Dana Fox']);
  });

  it('tells who copied a person in', async () => {
    await contacts.addContact('L1', { name: 'Sam Roe' });
    const found = await contacts.suggestContacts('L1', false);
    expect(found.map((s) => [s.name, s.why])).toEqual([['Dana Fox', 'Wrote back to you.']]);
    await handle.execute('DELETE FROM lead_contacts');
    await handle.execute("DELETE FROM replies WHERE id = 'r2'");
    expect((await contacts.suggestContacts('L1', false)).map((s) => [s.source, s.why])).toEqual([
      ['reply', 'Wrote back to you.'],
      ['copied', 'Copied in by Dana Fox.'],
    ]);
  });

  it('reads the signatures: fills earlier suggestions, adds to saved people, drops the lead\'s bare e-mail', async () => {
    await contacts.addContact('L1', { name: 'Pat Kim', email: 'pat@blueroom.example' });
    await contacts.addContact('L1', { name: 'Lee', role: 'Owner' });
    const people = [
      { name: 'Dana Fox', role: 'Events manager', email: '', phone: '555-0100' },
      { name: 'Pat Kim', role: 'Bar manager', email: '', phone: '' },
      { name: 'Lee', role: 'Owner', email: '', phone: '' },
      { name: '', role: '', email: 'INFO@blueroom.example', phone: '' },
      { name: 'Me', role: 'Photographer', email: 'me@studio.example', phone: '' },
      { name: 'Jo Park', role: 'Planner', email: 'jo@planners.example', phone: 5550111 },
      { name: '', role: 'Ghost', email: '', phone: '555' },
    ];
    stub.ai.reply('/v1/messages', { json: claudeMessage(JSON.stringify({ people })) });
    const found = await contacts.suggestContacts('L1', true);
    expect(found).toEqual([
      { name: 'Sam Roe', role: '', email: 'sam@blueroom.example', phone: '', source: 'reply', why: 'Wrote back to you.' },
      {
        name: 'Dana Fox',
        role: 'Events manager',
        email: 'dana@blueroom.example',
        phone: '555-0100',
        source: 'reply',
        why: 'Wrote back to you.',
      },
      {
        name: 'Pat Kim',
        role: 'Bar manager',
        email: 'pat@blueroom.example',
        phone: '',
        source: 'signature',
        why: 'More about someone you saved.',
      },
      { name: 'Jo Park', role: 'Planner', email: 'jo@planners.example', phone: '5550111', source: 'signature', why: 'Named in an email.' },
    ]);

    const request = stub.ai.requests[0]?.body as MessagesBody;
    expect(request).toMatchObject({ model: 'claude-haiku-5-5', max_tokens: 700 });
    expect(request.system?.[0].text).toMatch(/never guess/i);
    expect(request.messages[0].content).toBe(
      'Lead:\n<lead_name>\nBlue Room\n</lead_name>\n\n<email>\nFrom: Sam Roe <sam@blueroom.example>\nHi from Sam\n</email>\n\n' +
        '<email>\nFrom: Dana Fox <dana@blueroom.example>\nThanks! Looping in Sam.\n\nDana Fox\nEvents manager\n555-0100\n</email>',
    );
    expect(await handle.select('SELECT kind FROM usage')).toEqual([{ kind: 'contacts-read' }]);
  });

  it('keeps what the headers show when the AI fails, and asks nothing without replies', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    stub.ai.reply('/v1/messages', { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'bad' } } });
    const found = await contacts.suggestContacts('L1', true);
    expect(found.map((s) => s.name)).toEqual(['Sam Roe', 'Dana Fox']);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
    stub.ai.reset();
    await handle.execute('DELETE FROM replies');
    expect(await contacts.suggestContacts('L1', true)).toEqual([]);
    expect(stub.ai.requests).toEqual([]);
  });
});
