// Logged calls and notes on real SQLite, with the AI stub reading them and the clock fixed at
// noon on 10 March 2026 in Los Angeles.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { MessagesBody } from '../../core/ai/claude';
import type { Db } from '../../core/data/db';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/aiStub')).onStub(await original<object>()));

useTimeZone('America/Los_Angeles');

const stub = useAiStub({ claudeKey: true });
let notes: typeof import('./notes');
let store: typeof import('../store/store');
let handle: Db;

const EARLIER = '2026-01-01T00:00:00.000Z';
const EVENT = {
  start: '2026-09-12T19:00',
  end: '2026-09-12T23:00',
  type: 'galas',
  venue: 'The Blue Room',
  organizer: 'Friends of the Library',
  url: '',
  source: 'manual',
  pastPhotosUrl: null,
  recurring: false,
};

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-03-10T19:00:00.000Z'));
  await stub.page.settings.saveSettings({ timezone: 'America/Los_Angeles' });
  notes = await import('./notes');
  store = await import('../store/store');
  handle = await stub.page.db.db();
  await insert('leads', {
    id: 'L1',
    name: 'Library Gala',
    contact_name: 'Dana',
    email: 'dana@library.example',
    status: 'sent',
    notes: 'Found on the library site.',
    event: JSON.stringify(EVENT),
    created_at: EARLIER,
    updated_at: EARLIER,
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const insert = (table: string, row: Row) => insertRow(handle, table, row);
const answer = (body: Record<string, unknown>) => ({ json: claudeMessage(JSON.stringify(body)) });
const reading = (over: Record<string, unknown> = {}) =>
  answer({
    summary: 'Dana moved the gala to the 19th and wants a call.',
    next_step: 'Call Dana on Friday.',
    event_change: { date: '2026-09-19', start: '', end: '', venue: '', address: '' },
    contacts: [],
    status: 'call',
    going_ahead: false,
    ...over,
  });

async function openWork(): Promise<void> {
  for (const [id, status] of [['d1', 'pending'], ['d2', 'pending'], ['d3', 'sent']] as const) {
    await insert('drafts', {
      id, lead_id: 'L1', subject: 's', body: 'b', original_subject: 's', original_body: 'b', status, created_at: EARLIER,
    });
  }
  for (const [id, handled] of [['r1', 0], ['r2', 1]] as const) {
    await insert('replies', {
      id, lead_id: 'L1', message_id: id, kind: 'question', handled, draft_subject: 'Re', draft_body: 'Answer', created_at: EARLIER,
    });
  }
}

describe('addNote and the reading', () => {
  it('refuses an empty note', async () => {
    await expect(notes.addNote({ leadId: 'L1', kind: 'call', body: '  \n ' })).rejects.toThrow('Write what was said first.');
    expect(await handle.select('SELECT id FROM lead_notes')).toEqual([]);
  });

  it('asks with what the app knows and keeps the clean parts of the answer', async () => {
    await insert('lead_contacts', { id: 'c1', lead_id: 'L1', name: 'Sam Roe', role: 'Booker', email: 'sam@library.example', phone: '', created_at: EARLIER });
    await insert('lead_contacts', { id: 'c2', lead_id: 'L1', name: 'Ann', created_at: EARLIER });
    stub.ai.reply(
      '/v1/messages',
      reading({
        contacts: [
          { name: ' Pat Kim ', role: ' Florist ', email: ' PAT@Flowers.example ', phone: '' },
          { name: '', role: 'Someone', email: '', phone: '' },
          'nobody',
        ],
        status: 'maybe',
        going_ahead: 'yes',
      }),
    );
    const body = `Talked to Dana <b>today</b>. ${'x'.repeat(4100)}`;
    const note = await notes.addNote({ leadId: 'L1', kind: 'call', at: '2026-03-10T09:30', body });

    const request = stub.ai.requests[0]?.body as MessagesBody;
    expect(request).toMatchObject({ model: 'claude-haiku-5-5', max_tokens: 900 });
    expect(request.messages[0].content).toBe(
      'Note date: 2026-03-10 (America/Los_Angeles)\nKind: call\n<lead_data>\nLead: Library Gala (contact: Dana)\n' +
        'Event as listed: 2026-09-12T19:00 to 2026-09-12T23:00 at The Blue Room\n' +
        'People saved: Sam Roe, Booker, sam@library.example; Ann\n</lead_data>\n\n' +
        body.slice(0, 4000),
    );
    expect(await handle.select('SELECT kind FROM usage')).toEqual([{ kind: 'note-read' }]);

    expect(note).toMatchObject({ leadId: 'L1', kind: 'call', at: '2026-03-10T09:30', body, applied: '' });
    expect(note.summary).toBe('Dana moved the gala to the 19th and wants a call.');
    expect(note.parsed).toEqual({
      summary: 'Dana moved the gala to the 19th and wants a call.',
      nextStep: 'Call Dana on Friday.',
      eventChange: { date: '2026-09-19', start: '', end: '', venue: '', address: '' },
      contacts: [{ name: 'Pat Kim', role: 'Florist', email: 'pat@flowers.example', phone: '' }],
      status: '',
      goingAhead: false,
    });
    // What was stored reads back the same.
    expect(await notes.listNotes({ leadId: 'L1' })).toEqual([note]);
  });

  it.each([
    ['the listed date and start', { date: '2026-09-12', start: '19:00' }],
    ['a venue holding the listed one', { venue: 'Blue Room' }],
    ['nothing at all', {}],
  ])('drops an event change that is %s', async (_, change) => {
    stub.ai.reply('/v1/messages', reading({ event_change: change, status: 'client', going_ahead: true }));
    const note = await notes.addNote({ leadId: 'L1', kind: 'meeting', body: 'They are in.' });
    expect(note.parsed).toMatchObject({ eventChange: null, status: 'client', goingAhead: true });
  });

  it('keeps a note the AI could not read, without summary or plan from it, at the local minute', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    stub.ai.reply('/v1/messages', { json: claudeMessage('Sorry, no JSON today.') });
    const note = await notes.addNote({ leadId: 'L1', kind: 'bogus', body: 'Left a voicemail.' });
    expect(note).toMatchObject({ kind: 'note', at: '2026-03-10T12:00', summary: '', parsed: null });
    expect(warn).toHaveBeenCalledOnce();
    expect((await notes.listNotes({ leadId: 'L1' }))[0]).toEqual(note);
  });

  it("does not read a project note but writes it in the project's history, and lists notes newest first", async () => {
    const older = await notes.addNote({ projectId: 'P1', kind: 'text', at: '2026-03-01T08:00', body: 'Sent the contract.' });
    const newer = await notes.addNote({ projectId: 'P1', kind: 'call', at: '2026-03-02T08:00', body: `Signed. ${'z'.repeat(400)}` });
    expect(stub.ai.requests).toEqual([]);
    expect(await handle.select('SELECT project_id, kind, text FROM activity ORDER BY rowid')).toEqual([
      { project_id: 'P1', kind: 'note', text: 'Text: Sent the contract.' },
      { project_id: 'P1', kind: 'note', text: `Phone call: ${newer.body.slice(0, 300)}` },
    ]);
    expect((await notes.listNotes({ projectId: 'P1' })).map((n) => n.id)).toEqual([newer.id, older.id]);
    await notes.deleteNote(newer.id);
    expect((await notes.listNotes({ projectId: 'P1' })).map((n) => n.id)).toEqual([older.id]);
  });
});

describe('notePlan', () => {
  it.each([
    ['a call the AI did not read', 'call', null, 'replied'],
    ['a meeting the AI did not read', 'meeting', null, 'replied'],
    ['a text the AI did not read', 'text', null, ''],
    ['a text read as closed', 'text', 'closed', 'closed'],
    ['a call read as unclear', 'call', '', 'replied'],
  ])('status for %s', async (_, kind, status, want) => {
    if (status === null) stub.ai.reply('/v1/messages', { json: claudeMessage('no') });
    else stub.ai.reply('/v1/messages', reading({ status }));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const note = await notes.addNote({ leadId: 'L1', kind, body: 'Spoke.' });
    expect((await notes.notePlan(note)).status).toBe(want);
  });

  it('offers to make a client only for a lead note that says going ahead while no project points to the lead', async () => {
    stub.ai.reply('/v1/messages', reading({ going_ahead: false }), reading({ status: 'client', going_ahead: true }));
    const unsure = await notes.addNote({ leadId: 'L1', kind: 'call', body: 'Thinking about it.' });
    const yes = await notes.addNote({ leadId: 'L1', kind: 'call', body: "They're in." });
    expect((await notes.notePlan(unsure)).makeClient).toBe(false);
    expect((await notes.notePlan(yes)).makeClient).toBe(true);
    // The same reading on a note kept with a project.
    expect((await notes.notePlan({ ...yes, projectId: 'P9' })).makeClient).toBe(false);
  });

  it('clears replies only when some are open, and offers no client for a lead that has a project', async () => {
    await insert('clients', { id: 'C1', name: 'Library', created_at: EARLIER, updated_at: EARLIER });
    await insert('projects', { id: 'P1', client_id: 'C1', lead_id: 'L1', title: 'Gala', slug: 'gala', created_at: EARLIER, updated_at: EARLIER });
    stub.ai.reply('/v1/messages', reading({ status: 'client', going_ahead: true }));
    const note = await notes.addNote({ leadId: 'L1', kind: 'call', body: "They're going ahead, send the contract." });
    expect(await notes.notePlan(note)).toEqual({
      status: 'client',
      eventChange: { date: '2026-09-19', start: '', end: '', venue: '', address: '' },
      contacts: [],
      stopFollowUps: true,
      clearReplies: false,
      makeClient: false,
    });
    await openWork();
    expect(await notes.notePlan(note)).toMatchObject({ clearReplies: true, makeClient: false });
  });
});

describe('applyNote', () => {
  it('refuses a missing note and a note on no lead', async () => {
    const plan: import('./notes').NotePlan = {
      status: '', eventChange: null, contacts: [], stopFollowUps: true, clearReplies: true, makeClient: false,
    };
    await expect(notes.applyNote('nope', plan)).rejects.toThrow('Note not found.');
    const note = await notes.addNote({ projectId: 'P1', kind: 'note', body: 'Paid.' });
    await expect(notes.applyNote(note.id, plan)).rejects.toThrow("This note isn't on a lead.");
  });

  it('does the whole plan and says so in order, adding its line to the notes once', async () => {
    await openWork();
    // Another client's session on the new day.
    await insert('bookings', { id: 'b1', title: 'Headshots', start: '2026-09-19T17:00:00.000Z', end: '2026-09-19T18:00:00.000Z', created_at: EARLIER });
    stub.ai.reply(
      '/v1/messages',
      reading({
        contacts: [
          { name: 'Dana', role: 'Chair', email: '', phone: '' },
          { name: 'Pat Kim', role: 'Florist', email: '', phone: '' },
          { name: '', role: '', email: 'ops@library.example', phone: '' },
        ],
      }),
    );
    const note = await notes.addNote({ leadId: 'L1', kind: 'call', at: '2026-03-10T09:30', body: 'Long call with Dana.' });
    const plan = await notes.notePlan(note);
    const result = await notes.applyNote(note.id, plan);

    expect(result).toEqual({
      sayings: [
        'Saved Pat Kim and ops@library.example.',
        'Withdrew 2 queued emails.',
        'Marked 1 open reply as handled.',
        'Moved to Saturday, September 19, 7 to 11 PM, at The Blue Room.',
        'Moved the lead to call booked.',
      ],
      clashes: ['Headshots at 10:00 AM'],
      projectId: null,
    });
    // Dana with nothing but her name is the lead's contact already.
    expect(await handle.select('SELECT name, email, source FROM lead_contacts ORDER BY rowid')).toEqual([
      { name: 'Pat Kim', email: '', source: 'call' },
      { name: '', email: 'ops@library.example', source: 'call' },
    ]);
    expect(await handle.select('SELECT id, status, error FROM drafts ORDER BY id')).toEqual([
      { id: 'd1', status: 'rejected', error: 'Withdrawn: you spoke by phone on 2026-03-10.' },
      { id: 'd2', status: 'rejected', error: 'Withdrawn: you spoke by phone on 2026-03-10.' },
      { id: 'd3', status: 'sent', error: '' },
    ]);
    expect(await handle.select('SELECT id, handled, draft_subject, draft_body FROM replies ORDER BY id')).toEqual([
      { id: 'r1', handled: 1, draft_subject: '', draft_body: '' },
      { id: 'r2', handled: 1, draft_subject: 'Re', draft_body: 'Answer' },
    ]);
    const lead = (await store.getLead('L1'))!;
    expect(lead.status).toBe('call');
    expect(lead.event?.start).toBe('2026-09-19T19:00');
    const line = '2026-03-10 phone call: Dana moved the gala to the 19th and wants a call.';
    expect(lead.notes).toBe(
      `Found on the library site.\n2026-03-10: Moved to Saturday, September 19, 7 to 11 PM, at The Blue Room.\n${line}`,
    );
    expect((await notes.listNotes({ leadId: 'L1' }))[0]?.applied).toBe(result.sayings.join(' '));

    // Applied again: the people merge, nothing is left to withdraw or mark, and no line is written twice.
    const again = await notes.applyNote(note.id, plan);
    expect(again.sayings).toEqual([
      'Saved Pat Kim and ops@library.example.',
      'Moved to Saturday, September 19, 7 to 11 PM, at The Blue Room.',
    ]);
    expect((await store.getLead('L1'))?.notes).toBe(lead.notes);
    expect(await handle.select('SELECT id FROM lead_contacts')).toHaveLength(2);
  });

  it('says so when nothing else needed changing, noting the body when there is no summary', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    stub.ai.reply('/v1/messages', { json: claudeMessage('no') });
    const note = await notes.addNote({ leadId: 'L1', kind: 'text', at: '2026-03-09T20:15', body: `Texted Dana. ${'y'.repeat(300)}` });
    const result = await notes.applyNote(note.id, { ...(await notes.notePlan(note)), status: 'sent' as never });
    expect(result.sayings).toEqual(['Saved. Nothing else needed changing.']);
    expect((await store.getLead('L1'))?.notes).toBe(`Found on the library site.\n2026-03-09 text: ${note.body.slice(0, 200)}`);
    expect((await notes.listNotes({ leadId: 'L1' }))[0]?.applied).toBe('Saved. Nothing else needed changing.');
  });

  it('withdraws drafts naming how they spoke', async () => {
    await openWork();
    stub.ai.reply('/v1/messages', reading({ event_change: {}, status: '' }));
    const note = await notes.addNote({ leadId: 'L1', kind: 'meeting', at: '2026-03-08T10:00', body: 'Met Dana.' });
    const result = await notes.applyNote(note.id, { ...(await notes.notePlan(note)), clearReplies: false, status: '' });
    expect(result.sayings).toEqual(['Withdrew 2 queued emails.']);
    expect((await handle.select<{ error: string }>("SELECT error FROM drafts WHERE id = 'd1'"))[0]?.error).toBe(
      'Withdrawn: you spoke in person on 2026-03-08.',
    );
  });

  describe('making a client', () => {
    const person = (name: string, role = '', email = '', phone = '') => ({ name, role, email, phone });
    it.each([
      {
        name: 'the person named like the lead contact comes first',
        people: [person('Pat Kim', 'Chair'), person('dana', '', '', '555-0100')],
        client: { name: 'dana', email: 'dana@library.example', phone: '555-0100' },
      },
      {
        name: 'else a named person with no other address, in no role around the event',
        people: [
          person('Sam Roe', 'Venue manager'),
          person('Lee', 'Assistant to the chair'),
          person('Jo', 'Planner for the gala'),
          person('Ann Fox', 'Treasurer', 'ann@elsewhere.example'),
          person('Pat Kim', 'Chair', 'DANA@library.example'),
        ],
        client: { name: 'Pat Kim', email: 'dana@library.example', phone: '' },
      },
      {
        name: 'else the lead speaks for itself',
        people: [person('Sam Roe', 'Venue manager', '', '555-0199'), person('', '', 'ops@library.example')],
        client: { name: 'Dana', email: 'dana@library.example', phone: '' },
      },
      {
        name: 'a lead with no address takes the first who can be reached',
        leadEmail: '',
        people: [person('Sam Roe', 'Manager of the venue'), person('', '', '', '555-0142'), person('', '', 'ops@library.example')],
        client: { name: 'Dana', email: 'ops@library.example', phone: '555-0142' },
      },
    ])('$name', async ({ people, client, leadEmail }) => {
      if (leadEmail !== undefined) await store.updateLead('L1', { email: leadEmail });
      stub.ai.reply('/v1/messages', reading({ event_change: {}, status: 'client', going_ahead: true }));
      const note = await notes.addNote({ leadId: 'L1', kind: 'call', at: '2026-03-10T09:30', body: 'Dana says go. Send the contract.' });
      const plan = { ...(await notes.notePlan(note)), contacts: people, stopFollowUps: false };
      expect(plan.makeClient).toBe(true);
      const result = await notes.applyNote(note.id, plan);

      const [project] = await handle.select<{ id: string; client_id: string; notes: string }>('SELECT id, client_id, notes FROM projects');
      expect(project?.notes).toBe('From the call: Dana says go. Send the contract.');
      expect(await handle.select('SELECT name, email, phone FROM clients')).toEqual([client]);
      expect(result.projectId).toBe(project?.id);
      // The project's start speaks for the status: the lead is a client now.
      expect(result.sayings.at(-1)).toBe('Started the project "Library Gala".');
      expect(result.sayings.join(' ')).not.toContain('Moved the lead');
      expect((await store.getLead('L1'))?.status).toBe('client');
      expect((await notes.listNotes({ projectId: project!.id })).map((n) => n.id)).toEqual([note.id]);
    });

    it('makes one project however often the note is applied, and none when unticked', async () => {
      stub.ai.reply('/v1/messages', reading({ event_change: {}, status: 'client', going_ahead: true }));
      const note = await notes.addNote({ leadId: 'L1', kind: 'call', body: "They're going ahead." });
      const plan = await notes.notePlan(note);
      const first = await notes.applyNote(note.id, { ...plan, makeClient: false });
      expect(first).toMatchObject({ sayings: ['Moved the lead to client.'], projectId: null });
      expect(await handle.select('SELECT id FROM projects')).toEqual([]);

      const made = await notes.applyNote(note.id, plan);
      const again = await notes.applyNote(note.id, plan);
      expect(made.projectId).toBeTruthy();
      expect(again).toMatchObject({ sayings: ['Saved. Nothing else needed changing.'], projectId: null });
      expect(await handle.select('SELECT id FROM projects')).toHaveLength(1);
      // The note still names the project it made.
      expect((await notes.listNotes({ leadId: 'L1' }))[0]?.projectId).toBe(made.projectId);
    });
  });

  it('keeps the note unapplied when the move fails', async () => {
    await store.updateLead('L1', { event: null });
    stub.ai.reply('/v1/messages', reading({ event_change: { venue: 'Town Hall' } }));
    const note = await notes.addNote({ leadId: 'L1', kind: 'call', body: 'Moving to Town Hall, date to come.' });
    const plan = await notes.notePlan(note);
    expect(plan.eventChange).toMatchObject({ venue: 'Town Hall', date: '' });
    await expect(notes.applyNote(note.id, plan)).rejects.toThrow("There's no date to move this to yet.");
    expect((await notes.listNotes({ leadId: 'L1' }))[0]?.applied).toBe('');
  });
});
