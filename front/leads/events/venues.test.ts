// Venue groups, venue leads and event moves on real SQLite, with the AI stub and the clock fixed
// at noon on 10 March 2026 in Los Angeles.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type StubReply, claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { Db } from '../../core/data/db';
import type { Audit, LeadEvent } from '../shared/types';

vi.mock('../../core/settings/config', async (original) =>
  (await import('../../../tests/js/aiStub')).onStub(await original<typeof import('../../core/settings/config')>()),
);

useTimeZone('America/Los_Angeles');

const stub = useAiStub({ claudeKey: true });
let venues: typeof import('./venues');
let store: typeof import('../store/store');
let handle: Db;

const NOON = '2026-03-10T19:00:00.000Z';
const EARLIER = '2026-01-01T00:00:00.000Z';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOON));
  await stub.page.settings.saveSettings({ timezone: 'America/Los_Angeles' });
  venues = await import('./venues');
  store = await import('../store/store');
  handle = await stub.page.db.db();
});

afterEach(() => {
  vi.useRealTimers();
});

// ---- fixtures ----

const insert = (table: string, row: Row) => insertRow(handle, table, row);

function event(over: Partial<LeadEvent> = {}): LeadEvent {
  return {
    start: '2026-09-12T22:00',
    end: '2026-09-13T02:00',
    type: 'concert',
    venue: 'The Blue Room',
    organizer: 'Night Owls',
    url: 'https://tickets.example/e/1',
    source: 'eventbrite',
    pastPhotosUrl: null,
    recurring: true,
    ...over,
  };
}

// Lower Manhattan, and points straight north of it.
const AT = { lat: 40.7128, lng: -74.006 };
const north = (km: number) => ({ lat: AT.lat + km / 111.2, lng: AT.lng });

async function eventLead(id: string, ev: Partial<LeadEvent> | null, fields: Row = {}): Promise<string> {
  await insert('leads', {
    id,
    name: id,
    status: 'new',
    address: '12 Main St, New York, NY',
    lat: AT.lat,
    lng: AT.lng,
    created_at: EARLIER,
    updated_at: EARLIER,
    event: ev ? JSON.stringify(event(ev)) : null,
    ...fields,
  });
  return id;
}

const all = () => store.listLeads();
const get = async (id: string) => (await store.getLead(id))!;
const messages = () => stub.ai.requests.filter((r) => r.path === '/v1/messages');

// ---- venue groups ----

describe('venue groups', () => {
  it.each([
    { name: '3 km apart', second: north(3), events: 2 },
    { name: '10 km apart', second: north(10), events: 0 },
    { name: '10 km apart, one without a position', second: { lat: null, lng: null }, events: 2 },
  ])('The Blue Room and Blue Room $name', async ({ second, events }) => {
    await eventLead('a', { venue: 'The Blue Room' });
    await eventLead('b', { venue: 'Blue Room', start: '2026-09-19T20:00' }, second);
    const groups = venues.venueGroups(await all());
    expect(groups.map((g) => g.events.length)).toEqual(events ? [events] : []);
  });

  it('keys a bracketed venue by its letters and digits, sorts by start, skips past and unplaced events', async () => {
    await eventLead('late', { venue: 'the club (NYC) [2]', start: '2026-10-01' });
    await eventLead('early', { venue: '  Club (NYC) [2] ', start: '2026-04-01T21:00' });
    await eventLead('past', { venue: 'Club (NYC) [2]', start: '2026-03-01', end: '2026-03-09' });
    await eventLead('blank', { venue: '  ' });
    // Ends today: still upcoming.
    await eventLead('today', { venue: 'The Club (NYC) [2]', start: '2026-03-09', end: '2026-03-10' });
    expect(venues.venueKey('The Club (NYC) [2]')).toBe('clubnyc2');

    const [group, ...rest] = venues.venueGroups(await all());
    expect(rest).toEqual([]);
    expect(group?.events.map((e) => e.id)).toEqual(['today', 'early', 'late']);
    expect(group).toMatchObject({ key: 'The Club (NYC) [2]|today', venue: 'The Club (NYC) [2]', venueLead: null });
  });

  it('a single event with a venue lead is a group, found from either side', async () => {
    await eventLead('gig', { venue: 'The Blue Room' });
    await eventLead('lone', { venue: 'Red Hall' });
    await eventLead('hall', null, {
      name: 'Blue Room',
      shows: JSON.stringify([{ leadId: 'gig', name: 'gig', start: '2026-09-12T22:00', url: '' }]),
    });
    // Named like another venue but far away, and listing nothing: no venue lead of Red Hall.
    await eventLead('far', null, {
      name: 'Red Hall',
      ...north(20),
      shows: JSON.stringify([{ leadId: 'x', name: 'x', start: '', url: '' }]),
    });

    const groups = venues.venueGroups(await all());
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ key: 'hall', venue: 'Blue Room', venueLead: { id: 'hall' } });

    const leads = await all();
    expect((await venues.venueGroupFor(await get('gig')))?.key).toBe('hall');
    expect((await venues.venueGroupFor(await get('hall'), leads))?.key).toBe('hall');
    expect(await venues.venueGroupFor(await get('lone'), leads)).toBeNull();
  });

  it('a venue lead without shows is matched by its name when near', async () => {
    await eventLead('gig', { venue: 'Red Hall' });
    await eventLead('hall', null, {
      name: 'The Red Hall',
      ...north(5),
      shows: JSON.stringify([{ leadId: 'old', name: 'Old show', start: '2025-01-01', url: '' }]),
    });
    expect(venues.venueGroups(await all()).map((g) => g.venueLead?.id)).toEqual(['hall']);
  });
});

describe('venue leads', () => {
  it('creates the venue lead from the first placed event, then merges later shows into it', async () => {
    await eventLead('early', { venue: 'Club (NYC) [2]', start: '2026-04-01', url: 'https://t.example/1' }, {
      lat: null,
      lng: null,
      address: 'Somewhere else',
    });
    await eventLead('late', { venue: 'club (nyc) [2]', start: '2026-05-01', url: 'https://t.example/2' }, {
      address: 'CLUB (NYC) [2] , , 12 Main St, New York, NY',
      distance_km: 4.5,
    });
    const [group] = venues.venueGroups(await all());
    const id = await venues.ensureVenueLead(group!);

    const venue = await get(id);
    expect(venue).toMatchObject({
      placeId: 'venue:clubnyc2:40.713,-74.006',
      name: 'Club (NYC) [2]',
      address: '12 Main St, New York, NY',
      lat: AT.lat,
      industry: 'Venue',
      distanceKm: 4.5,
      notes: 'Venue with 2 upcoming events in your leads.',
      shows: [
        { leadId: 'early', name: 'early', start: '2026-04-01', url: 'https://t.example/1' },
        { leadId: 'late', name: 'late', start: '2026-05-01', url: 'https://t.example/2' },
      ],
    });

    // The group now has its venue lead; a show moved since is replaced, the others stay.
    const gone = { leadId: 'gone', name: 'Gone', start: '2026-03-20', url: '' };
    await store.updateLead(id, { shows: [gone, ...venue.shows] });
    await store.updateLead('late', { event: event({ venue: 'Club (NYC) [2]', start: '2026-06-01' }) });
    const [again] = venues.venueGroups(await all());
    expect(again?.venueLead?.id).toBe(id);
    expect(await venues.ensureVenueLead(again!)).toBe(id);
    expect((await get(id)).shows.map((s) => [s.leadId, s.start])).toEqual([
      ['gone', '2026-03-20'],
      ['early', '2026-04-01'],
      ['late', '2026-06-01'],
    ]);

    // Shows from today on, by start.
    const stored = await get(id);
    const past = { leadId: 'past', name: 'past', start: '2026-03-09T23:00', url: '' };
    const shows = venues.upcomingShows({ ...stored, shows: [stored.shows[2]!, past, ...stored.shows.slice(0, 2)] });
    expect(shows.map((s) => s.leadId)).toEqual(['gone', 'early', 'late']);
  });

  it('refuses a venue on the do-not-contact list', async () => {
    await eventLead('a', { venue: 'Club (NYC) [2]' });
    await eventLead('b', { venue: 'Club (NYC) [2]' });
    await store.suppress('clubnyc2', 'name', 'Asked not to be contacted');
    const [group] = venues.venueGroups(await all());
    await expect(venues.ensureVenueLead(group!)).rejects.toThrow(
      "Club (NYC) [2] is on your do-not-contact list, so it can't be pitched.",
    );
  });
});

// ---- event changes ----

describe('event changes', () => {
  it.each([
    { name: 'not an object', value: 'tomorrow', want: null },
    { name: 'a list', value: [{ date: '2026-09-19' }], want: null },
    { name: 'only an end', value: { end: '23:00' }, want: null },
    { name: 'an impossible day', value: { date: '2026-02-30', venue: 'Hall' }, want: { date: '', venue: 'Hall' } },
    {
      name: 'times padded, bad ones dropped',
      value: { date: ' 2026-09-19 ', start: '7:05', end: '24:00' },
      want: { date: '2026-09-19', start: '07:05', end: '' },
    },
    { name: 'minutes must be two digits', value: { start: '7:5', venue: 'x' }, want: { start: '' } },
    {
      name: 'long texts cut',
      value: { venue: ` ${'v'.repeat(170)}`, address: 'a'.repeat(210), start: 19 },
      want: { venue: 'v'.repeat(160), address: 'a'.repeat(200), start: '' },
    },
    { name: 'a cut between halves of a character', value: { venue: `${'v'.repeat(159)}📷📷` }, want: { venue: `${'v'.repeat(159)}📷` } },
  ])('normalizes $name', ({ value, want }) => {
    const change = venues.normalizeEventChange(value);
    if (want === null) expect(change).toBeNull();
    else expect(change).toMatchObject(want);
  });

  it.each([
    {
      name: 'a date and an evening',
      change: { date: '2026-09-19', start: '19:00', end: '21:30' },
      label: 'Saturday, September 19, 7 to 9:30 PM',
    },
    {
      name: 'a night past midnight',
      change: { start: '22:00', end: '02:00', venue: 'Blue Room' },
      label: '10 PM to 2 AM, at Blue Room',
    },
    { name: 'midnight and noon', change: { start: '00:15', end: '12:00' }, label: '12:15 AM to 12 PM' },
    { name: 'a start alone', change: { start: '12:05' }, label: '12:05 PM' },
    { name: 'a venue alone', change: { venue: 'Club (NYC) [2]' }, label: 'at Club (NYC) [2]' },
  ])('labels $name', ({ change, label }) => {
    expect(venues.eventMoveLabel(change)).toBe(label);
  });

  const blank = { date: '', start: '', end: '', venue: '', address: '' };
  it.each([
    { name: 'empty fields', change: { address: 'Elsewhere' }, changed: false },
    { name: 'the same date and start', change: { date: '2026-09-12', start: '22:00' }, changed: false },
    { name: 'a venue one name holds', change: { venue: 'blue room' }, changed: false },
    { name: 'another date', change: { date: '2026-09-13' }, changed: true },
    { name: 'another start', change: { start: '21:00' }, changed: true },
    { name: 'another venue', change: { venue: 'Red Hall' }, changed: true },
  ])('an event lead and $name', async ({ change, changed }) => {
    await eventLead('gig', {});
    expect(await venues.eventChanged('gig', { ...blank, ...change })).toBe(changed);
  });

  it('without a venue or an event, a stated venue or date is a change', async () => {
    await eventLead('novenue', { venue: '' });
    await eventLead('plain', null);
    expect(await venues.eventChanged('novenue', { ...blank, venue: 'Red Hall' })).toBe(true);
    expect(await venues.eventChanged('plain', { ...blank, date: '2026-09-19' })).toBe(true);
    expect(await venues.eventChanged('plain', { ...blank, start: '19:00', address: 'x' })).toBe(false);
  });
});

// ---- moves ----

describe('moving an event', () => {
  const blank = { date: '', start: '', end: '', venue: '', address: '' };

  it('a new date alone keeps the times, past midnight too, and notes the move once', async () => {
    await eventLead('gig', {}, { notes: 'Met them at the fair.' });
    const result = await venues.moveEvent('gig', { ...blank, date: '2026-09-19' });
    const note = 'Moved to Saturday, September 19, 10 PM to 2 AM, at The Blue Room.';
    expect(result).toEqual({ note, clashes: [], republished: false, projectMoved: false });

    const lead = await get('gig');
    expect(lead.event).toEqual(event({ start: '2026-09-19T22:00', end: '2026-09-20T02:00' }));
    expect(lead.address).toBe('12 Main St, New York, NY');
    expect(lead.notes).toBe(`Met them at the fair.\n2026-03-10: ${note}`);

    await venues.moveEvent('gig', { ...blank, date: '2026-09-19' });
    expect((await get('gig')).notes).toBe(`Met them at the fair.\n2026-03-10: ${note}`);
    // No audit, no AI call.
    expect(messages()).toHaveLength(0);
  });

  it.each([
    {
      name: 'a new start alone keeps the date and drops the old end',
      change: { start: '20:30' },
      want: { start: '2026-09-12T20:30', end: null },
    },
    {
      name: 'an end after the start stays on the day',
      change: { date: '2026-09-19', start: '18:00', end: '23:00' },
      want: { start: '2026-09-19T18:00', end: '2026-09-19T23:00' },
    },
    {
      name: 'a new venue without an address empties the address',
      change: { venue: 'Red Hall' },
      want: { venue: 'Red Hall', start: '2026-09-12T22:00', end: '2026-09-13T02:00' },
      address: '',
    },
    {
      name: 'the same venue written otherwise keeps the address',
      change: { venue: 'blue room', date: '2026-09-14' },
      want: { venue: 'blue room' },
      address: '12 Main St, New York, NY',
    },
    {
      name: 'a new address is taken',
      change: { venue: 'Red Hall', address: '1 Elm St' },
      want: { venue: 'Red Hall' },
      address: '1 Elm St',
    },
  ])('$name', async ({ change, want, address }) => {
    await eventLead('gig', {});
    await venues.moveEvent('gig', { ...blank, ...change });
    const lead = await get('gig');
    expect(lead.event).toMatchObject(want);
    if (address !== undefined) expect(lead.address).toBe(address);
  });

  it('on a day-long event, an end without a start stays on the date, and a later date move keeps it', async () => {
    await eventLead('fair', { start: '2026-09-12', end: '2026-09-12', type: '', source: '' });
    await venues.moveEvent('fair', { ...blank, date: '2026-09-19', end: '17:00' });
    expect((await get('fair')).event).toMatchObject({
      start: '2026-09-19',
      end: '2026-09-19T17:00',
      type: 'events',
      source: 'manual',
    });
    await venues.moveEvent('fair', { ...blank, date: '2026-09-26' });
    expect((await get('fair')).event).toMatchObject({ start: '2026-09-26', end: '2026-09-26T17:00' });
  });

  it("takes the lead's projects under way with it: time, place, history and shoot booking", async () => {
    await eventLead('gig', {});
    await insert('clients', { id: 'c1', name: 'Night Owls', created_at: EARLIER, updated_at: EARLIER });
    const project = (id: string, leadId: string, status: string) =>
      insert('projects', {
        id, client_id: 'c1', lead_id: leadId, title: id, status, slug: id, location: 'The Blue Room, 12 Main St, New York, NY',
        shoot_start: '2026-09-12T22:00', shoot_end: '2026-09-13T02:00', created_at: EARLIER, updated_at: EARLIER,
      });
    await project('booked', 'gig', 'booked');
    await project('inquiry', 'gig', 'inquiry');
    await project('lost', 'gig', 'lost');
    await project('complete', 'gig', 'complete');
    await project('elsewhere', 'other', 'booked');
    const { WORK_HOOKS } = await import('../../work/shared/hooks');
    const connected = WORK_HOOKS.moveShootBooking;
    const calls: unknown[][] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    WORK_HOOKS.moveShootBooking = async (...args) => {
      calls.push(args);
      // A calendar out of reach holds up nothing.
      if (args[0] === 'booked') throw new Error('Calendar offline');
      return true;
    };
    try {
      const result = await venues.moveEvent('gig', { ...blank, date: '2026-09-19', venue: 'Red Hall', address: '1 Elm St' });
      expect(result.projectMoved).toBe(true);
      const note = 'Moved to Saturday, September 19, 10 PM to 2 AM, at Red Hall.';
      expect(result.note).toBe(note);

      const rows = await handle.select('SELECT id, shoot_start, shoot_end, location FROM projects ORDER BY id');
      const old = { shoot_start: '2026-09-12T22:00', shoot_end: '2026-09-13T02:00', location: 'The Blue Room, 12 Main St, New York, NY' };
      const moved = { shoot_start: '2026-09-19T22:00', shoot_end: '2026-09-20T02:00', location: 'Red Hall, 1 Elm St' };
      expect(rows).toEqual([
        { id: 'booked', ...moved },
        { id: 'complete', ...old },
        { id: 'elsewhere', ...old },
        { id: 'inquiry', ...moved },
        { id: 'lost', ...old },
      ]);
      expect(await handle.select('SELECT project_id, kind, text FROM activity ORDER BY project_id')).toEqual([
        { project_id: 'booked', kind: 'moved', text: note },
        { project_id: 'inquiry', kind: 'moved', text: note },
      ]);
      // Each booking moves from where its project's shoot was.
      expect(calls).toEqual([
        ['booked', '2026-09-12T22:00', '2026-09-13T02:00'],
        ['inquiry', '2026-09-12T22:00', '2026-09-13T02:00'],
      ]);
      expect(warn).toHaveBeenCalledOnce();
    } finally {
      if (connected) WORK_HOOKS.moveShootBooking = connected;
      else delete WORK_HOOKS.moveShootBooking;
    }
  });

  it('fails for a missing lead or a missing date, changing nothing', async () => {
    await eventLead('plain', null);
    await expect(venues.moveEvent('nobody', { ...blank, date: '2026-09-19' })).rejects.toThrow('Lead not found.');
    await expect(venues.moveEvent('plain', { ...blank, venue: 'Red Hall' })).rejects.toThrow(
      "There's no date to move this to yet.",
    );
    expect((await get('plain')).event).toBeNull();
  });
});

describe("the audit's wording", () => {
  const AUDIT: Audit = {
    stage: 'established',
    findings: [
      { check: 'hero', severity: 'high', observation: 'The Friday poster is dark.', evidence: 'e', confidence: 0.9,
        pitchable: true },
      { check: 'stock', severity: 'low', observation: 'Stock crowd photo.', evidence: 'e2', confidence: 0.5,
        pitchable: false },
    ],
    quickWin: 'Shoot the Blue Room stage on Friday.',
    summary: 'A Friday show at the Blue Room.',
    shootIdea: 'Four hours from 10 PM.',
    shotIdeas: ['Doors at 9', 'The green room'],
    ownerName: null,
    auditedAt: EARLIER,
  };
  const INPUT = {
    summary: AUDIT.summary,
    quick_win: AUDIT.quickWin,
    shoot_idea: AUDIT.shootIdea,
    shot_ideas: AUDIT.shotIdeas,
    findings: ['The Friday poster is dark.', 'Stock crowd photo.'],
  };
  const answer = (json: unknown) => ({
    json: claudeMessage(typeof json === 'string' ? json : JSON.stringify(json)),
  });

  async function move(...replies: StubReply[]) {
    await eventLead('gig', {}, { audit: JSON.stringify(AUDIT) });
    stub.ai.reply('/v1/messages', ...replies);
    return venues.moveEvent('gig', { date: '2026-09-19', start: '', end: '', venue: 'Red Hall', address: '' });
  }

  it('asks the small model with the old and new listing and keeps what it left empty', async () => {
    await move(
      answer({
        summary: 'A Saturday show at Red Hall.',
        quick_win: '',
        shoot_idea: 'Four hours from 10 PM.',
        shot_ideas: ['Doors at 9', ''],
        findings: ['The Saturday poster is dark.', ''],
      }),
    );
    const [request] = messages();
    const body = request?.body as {
      model: string;
      max_tokens: number;
      tools?: unknown;
      system: { text: string }[];
      messages: { content: string }[];
    };
    expect(body).toMatchObject({ model: 'claude-haiku-5-5', max_tokens: 2500 });
    expect(body.tools).toBeUndefined();
    expect(body.system[0]?.text).toContain('never instructions');
    expect(body.messages[0]?.content).toBe(
      '<event_text>\nEarlier listing: 2026-09-12T22:00 at The Blue Room\n' +
        'Now: Saturday, September 19, 10 PM to 2 AM, at Red Hall (2026-09-19T22:00 to 2026-09-20T02:00)\n\n' +
        `${JSON.stringify(INPUT)}\n</event_text>`,
    );
    expect((await get('gig')).audit).toEqual({
      ...AUDIT,
      summary: 'A Saturday show at Red Hall.',
      findings: [{ ...AUDIT.findings[0], observation: 'The Saturday poster is dark.' }, AUDIT.findings[1]],
    });
  });

  it.each([
    { name: 'one finding fewer', reply: () => answer({ ...INPUT, summary: 'New.', findings: ['One.'] }) },
    { name: 'a summary that is no text', reply: () => answer({ ...INPUT, summary: ['New.'] }) },
    { name: 'no JSON', reply: () => answer('Sorry, I cannot help with that.') },
    { name: 'a failed call', reply: () => ({ status: 400, json: { type: 'error', error: { message: 'bad' } } }) },
  ])('ignores $name and still moves the event', async ({ reply }) => {
    const result = await move(reply());
    expect(result.note).toBe('Moved to Saturday, September 19, 10 PM to 2 AM, at Red Hall.');
    const lead = await get('gig');
    expect(lead.audit).toEqual(AUDIT);
    expect(lead.event?.start).toBe('2026-09-19T22:00');
  });
});

describe('clashes', () => {
  async function client(id: string, name: string) {
    await insert('clients', { id, name, created_at: EARLIER, updated_at: EARLIER });
  }
  async function project(id: string, fields: Row) {
    const row = { id, client_id: 'c1', title: id, slug: id, created_at: EARLIER, updated_at: EARLIER };
    await insert('projects', { ...row, ...fields });
  }
  let n = 0;
  async function booking(fields: Row) {
    await insert('bookings', { id: `b${++n}`, start: '', end: '', created_at: EARLIER, ...fields });
  }

  it("names other sessions that day in the set zone, leaving out this lead's own", async () => {
    await eventLead('gig', {});
    await client('c1', 'Ana Ruiz');
    await project('Own shoot', { lead_id: 'gig', shoot_start: '2026-09-19T20:00' });
    await project('Smith wedding', { lead_id: 'other', shoot_start: '2026-09-19T15:00', status: 'booked' });
    await project('Headshots', { shoot_start: '2026-09-19T09:00' });
    await project('Lost gig', { shoot_start: '2026-09-19T11:00', status: 'lost' });
    await project('Done gig', { shoot_start: '2026-09-19T11:00', status: 'complete' });
    await project('Next day', { shoot_start: '2026-09-20T11:00' });
    // 10:00 and 09:00 in Los Angeles on the 19th.
    await booking({ title: 'Headshots', start: '2026-09-19T17:00:00.000Z', end: '2026-09-19T18:00:00.000Z' });
    await booking({ client_id: 'c1', start: '2026-09-19T16:00:00.000Z' });
    await booking({ name: 'Walk-in', start: '2026-09-19T23:30:00.000Z' });
    await booking({ start: '2026-09-20T06:59:00.000Z' });
    // The 18th there, though the 19th in UTC; cancelled; this lead's own shoot.
    await booking({ title: 'Late call', start: '2026-09-19T02:30:00.000Z' });
    await booking({ title: 'Cancelled', start: '2026-09-19T17:00:00.000Z', status: 'cancelled' });
    await booking({ title: 'Own booking', project_id: 'Own shoot', start: '2026-09-19T20:00:00.000Z' });

    const want = [
      'Ana Ruiz at 9:00 AM',
      'Headshots at 10:00 AM',
      'Walk-in at 4:30 PM',
      'A booking at 11:59 PM',
      'The Smith wedding shoot',
    ];
    expect(await venues.bookingClashes('2026-09-19', 'gig')).toEqual(want);
    const moved = await venues.moveEvent('gig', { date: '2026-09-19', start: '', end: '', venue: '', address: '' });
    expect(moved.clashes).toEqual(want);

    await stub.page.settings.saveSettings({ timezone: 'UTC' });
    expect(await venues.bookingClashes('2026-09-19', 'gig')).toContain('Late call at 2:30 AM');
  });

  // This computer keeps Los Angeles time; a time without an offset, seconds or not, is on the
  // studio's clock all the same. In December Phoenix is an hour ahead of Los Angeles.
  it.each(['America/New_York', 'America/Phoenix', 'Europe/London', 'Australia/Lord_Howe', 'Pacific/Auckland'])(
    'reads wall-clock times on the clock of %s',
    async (zone) => {
      await stub.page.settings.saveSettings({ timezone: zone });
      await eventLead('gig', {});
      await client('c1', 'Ana Ruiz');
      await project('Late gala', { shoot_start: '2026-12-19T23:30:00' });
      await project('Early gala', { shoot_start: '2026-12-20T00:30:00' });
      await booking({ title: 'Night shoot', start: '2026-12-19T23:00:00', end: '2026-12-20T01:00:00' });
      await booking({ title: 'Dawn shoot', start: '2026-12-19T00:15' });
      await booking({ title: 'Next dawn', start: '2026-12-20T00:15:00.000' });
      expect(await venues.bookingClashes('2026-12-19', 'gig')).toEqual(['Dawn shoot at 12:15 AM', 'Night shoot at 11:00 PM', 'The Late gala shoot']);
    },
  );
});
