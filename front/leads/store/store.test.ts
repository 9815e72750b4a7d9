// The lead store on real SQLite, with the clock fixed in a time zone west of UTC.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { type Row, insertRow } from '../../../tests/js/rows';
import { useTimeZone } from '../../../tests/js/timeZone';
import type { Db } from '../../core/data/db';
import type { LeadEvent, Place } from './store';

useTimeZone('America/Los_Angeles');

const ctx = usePage();
let store: typeof import('./store');
let handle: Db;

// 12:00 on 10 March 2026 in Los Angeles (PDT, UTC−7).
const NOON = '2026-03-10T19:00:00.000Z';
const EARLIER = '2026-01-01T00:00:00.000Z';

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOON));
  store = await import('./store');
  handle = await ctx.page.db.db();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// ---- fixtures ----

const insert = (table: string, row: Row) => insertRow(handle, table, row);

async function lead(id: string, fields: Row = {}): Promise<string> {
  await insert('leads', { id, name: id, created_at: EARLIER, updated_at: EARLIER, ...fields });
  return id;
}

async function draft(id: string, leadId: string, fields: Row = {}): Promise<void> {
  await insert('drafts', {
    id,
    lead_id: leadId,
    subject: 's',
    body: 'b',
    original_subject: 's',
    original_body: 'b',
    created_at: EARLIER,
    ...fields,
  });
}

async function send(leadId: string, sentAt = EARLIER): Promise<void> {
  await insert('sends', { id: `send-${leadId}-${sentAt}`, lead_id: leadId, to_email: 'x@y.z', subject: 's', sent_at: sentAt });
}

async function listed(value: string, reason: string, kind = 'domain'): Promise<void> {
  await insert('suppression', { value, kind, reason, created_at: EARLIER });
}

function event(fields: Partial<LeadEvent>): LeadEvent {
  return {
    start: '2026-04-01',
    end: null,
    type: 'festival',
    venue: '',
    organizer: '',
    url: 'https://example.org/e',
    source: 'platform:test',
    pastPhotosUrl: null,
    recurring: false,
    ...fields,
  };
}

function place(id: string, name: string, fields: Partial<Place> = {}): Place {
  return { id, displayName: { text: name }, ...fields };
}

async function leadIds(): Promise<string[]> {
  return (await handle.select<{ id: string }>('SELECT id FROM leads ORDER BY id')).map((r) => r.id);
}

async function column<T>(table: string, col: string, id: string): Promise<T> {
  const rows = await handle.select<Row>(`SELECT ${col} AS v FROM ${table} WHERE id = $1`, [id]);
  return rows[0]?.v as T;
}

// ---- matching ----

// Every existing lead of the matching cases.
async function matchingLeads(): Promise<void> {
  await lead('byPlace', { place_id: 'g:1', name: 'Old Name' });
  await lead('byPhone', { name: 'Rosa Cakes', address: '1 Elm St', phone: '(215) 555-0100' });
  await lead('byAddress', { name: "Joe's Bakery", address: '9 Oak Ave, Philadelphia', phone: '' });
  await lead('byDomain', { name: 'Harbor Florist', website: 'http://harborflorist.com', domain: 'harborflorist.com' });
  await lead('byPage', {
    name: 'Lark Studio',
    website: 'https://www.facebook.com/LarkStudio#about',
    domain: 'facebook.com',
  });
  await lead('byEvent', {
    name: 'Spring Jazz Night!',
    place_id: 'web:abc',
    event: JSON.stringify(event({ start: '2026-04-01T19:00' })),
  });
  await lead('byScript', { name: '春祭り', event: JSON.stringify(event({ start: '2026-04-02' })) });
  await listed('blocked.com', 'Unsubscribed');
  await listed('promoterco', 'Unsubscribed by reply 2026-02-01', 'name');
  await listed('facebook.com', 'Added by hand');
}

const NEW = 'new';

describe('upsertFromPlace matches a find against the leads', () => {
  it.each([
    { name: 'same place id, whatever the name', place: place('g:1', 'New Name'), hit: 'byPlace' },
    {
      name: 'a phone that belongs to a lead, under another name',
      place: place('g:2', 'Rosa Cakes & Coffee', { nationalPhoneNumber: '215.555.0100' }),
      hit: 'byPhone',
    },
    {
      name: 'the +1 form of a lead’s phone',
      place: place('osm:node/7', 'Rosa', { nationalPhoneNumber: '+1 215-555-0100' }),
      hit: 'byPhone',
    },
    {
      name: 'a ten-digit phone of no lead, then name and address',
      place: place('g:3', 'Joes Bakery', { formattedAddress: '9 Oak Ave, Philadelphia', nationalPhoneNumber: '267 555 0199' }),
      hit: 'byAddress',
    },
    {
      name: 'the same name at another address',
      place: place('g:4', "Joe's Bakery", { formattedAddress: '10 Oak Ave, Philadelphia' }),
      hit: NEW,
    },
    {
      name: 'the same domain on another page',
      place: place('g:5', 'Harbor Flowers', { websiteUri: 'https://www.harborflorist.com/about' }),
      hit: 'byDomain',
    },
    {
      name: 'the same page on a shared domain',
      place: place('g:6', 'Lark', { websiteUri: 'facebook.com/larkstudio/' }),
      hit: 'byPage',
    },
    {
      name: 'another page on a shared domain',
      place: place('g:7', 'Wren Studio', { websiteUri: 'https://facebook.com/wrenstudio' }),
      hit: NEW,
    },
    {
      name: 'an event of the same name on the same day, from another source',
      place: place('event:x', 'spring jazz night', { event: event({ start: '2026-04-01' }) }),
      hit: 'byEvent',
    },
    {
      name: 'an event of the same name on another day',
      place: place('event:y', 'Spring Jazz Night', { event: event({ start: '2026-04-08' }) }),
      hit: NEW,
    },
    {
      name: 'an event named in another script, another event that day',
      place: place('event:z', '夏祭り', { event: event({ start: '2026-04-02' }) }),
      hit: NEW,
    },
    {
      name: 'an event on a lead’s website (no other rule applies to events)',
      place: place('event:w', 'Florist Fair', { websiteUri: 'harborflorist.com', event: event({}) }),
      hit: NEW,
    },
    {
      name: 'a listed domain',
      place: place('g:8', 'Blocked Co', { websiteUri: 'https://blocked.com' }),
      hit: { blocked: 'blocked.com (Unsubscribed)' },
    },
    {
      name: 'a listed mail domain',
      place: place('g:9', 'Other Co', { email: 'Hi@Blocked.com' }),
      hit: { blocked: 'blocked.com (Unsubscribed)' },
    },
    {
      name: 'a listed event organiser',
      place: place('event:v', 'Block Party', { event: event({ organizer: 'Promoter Co.' }) }),
      hit: { blocked: 'promoterco (Unsubscribed by reply 2026-02-01)' },
    },
    {
      name: 'a page on a listed shared domain',
      place: place('g:10', 'Finch', { websiteUri: 'https://facebook.com/finch', email: 'finch@gmail.com' }),
      hit: NEW,
    },
  ])('$name', async ({ place: p, hit }) => {
    await matchingLeads();
    const before = await leadIds();
    const result = await store.upsertFromPlace(p);
    if (hit === NEW) {
      expect(result.isNew).toBe(true);
      expect(await leadIds()).toHaveLength(before.length + 1);
      expect(result.lead?.placeId).toBe(p.id);
    } else if (typeof hit === 'string') {
      expect(result).toMatchObject({ isNew: false, lead: { id: hit } });
      expect(await leadIds()).toEqual(before);
    } else {
      expect(result).toEqual({ lead: null, isNew: false, blocked: hit.blocked });
      expect(await leadIds()).toEqual(before);
    }
  });

  it('adds to a match only what it lacks, and writes nothing when nothing is new', async () => {
    await lead('a', {
      place_id: 'g:1',
      tags: JSON.stringify([{ group: 'signal', value: 'hiring' }]),
      socials: JSON.stringify({ instagram: 'https://www.instagram.com/old/' }),
      notes: 'Met at the fair.',
      stage: null,
    });
    const meta = {
      tags: [
        { group: 'signal' as const, value: 'hiring' },
        { group: 'custom' as const, value: 'vip' },
      ],
      note: 'Found in search "florists".',
      stage: 'rebrand' as const,
      industry: 'ignored on a match',
    };
    const first = await store.upsertFromPlace(
      place('g:1', 'A', { socials: { instagram: 'new', facebook: 'fb.com/a' } }),
      meta,
    );
    expect(first.lead).toMatchObject({
      tags: [
        { group: 'signal', value: 'hiring' },
        { group: 'custom', value: 'vip' },
      ],
      socials: { instagram: 'https://www.instagram.com/old/', facebook: 'https://fb.com/a' },
      notes: 'Met at the fair.\nFound in search "florists".',
      stage: 'rebrand',
      industry: '',
      updatedAt: NOON,
    });
    expect(await store.getLead('a')).toEqual(first.lead);

    vi.setSystemTime(new Date('2026-03-11T19:00:00.000Z'));
    const again = await store.upsertFromPlace(place('g:1', 'A'), meta);
    expect(again.lead?.updatedAt).toBe(NOON);
    expect(await column('leads', 'updated_at', 'a')).toBe(NOON);
  });

  it.each([
    {
      name: 'a business from the places service',
      place: place('g:1', 'CafÃ© Rosa', {
        source: 'google',
        formattedAddress: 'MÃ¼nchner Str. 1',
        websiteUri: 'https://www.CafeRosa.com/menu',
        location: { latitude: 40.1, longitude: -75.2 },
        types: ['cafe'],
      }),
      want: {
        name: 'Café Rosa',
        address: 'Münchner Str. 1',
        domain: 'caferosa.com',
        reviewCount: 0,
        lat: 40.1,
        types: ['cafe'],
        contactSource: '',
        stage: null,
      },
    },
    {
      name: 'an open map element with an e-mail',
      place: place('osm:node/1', '', { source: 'osm', email: 'a@b.com', userRatingCount: 9 }),
      want: { name: 'Unnamed business', reviewCount: null, contactSource: 'OpenStreetMap', lat: null },
    },
    {
      name: 'a registry filing of this year',
      place: place('reg:x:1', 'New LLC', { source: 'registry', email: 'a@b.com', startDate: '2026' }),
      want: { contactSource: 'State registry', stage: 'new' },
    },
    {
      name: 'a filing a year and a day old',
      place: place('reg:x:2', 'Old LLC', { startDate: '2025-03-09' }),
      want: { stage: null },
    },
    {
      name: 'an unnamed event with an e-mail',
      place: place('event:1', '', { email: 'a@b.com', event: event({}) }),
      want: { name: 'Unnamed event', contactSource: 'Event listing', event: event({}) },
    },
  ])('inserts $name', async ({ place: p, want }) => {
    const result = await store.upsertFromPlace(p, {});
    expect(result.isNew).toBe(true);
    expect(result.lead).toMatchObject({ status: 'new', createdAt: NOON, ...want });
    expect(await store.getLead(result.lead!.id)).toEqual(result.lead);
  });

  it('announces a new lead to the badges', async () => {
    const target = new EventTarget();
    let announced = 0;
    target.addEventListener('app:counts-changed', () => announced++);
    vi.stubGlobal('window', target);
    await store.upsertFromPlace(place('g:1', 'A'));
    expect(announced).toBe(1);
  });
});

describe('imports', () => {
  const INDEX_READ = 'SELECT json_group_array(json_array(id, name, address, phone))';
  const queries = () => {
    const invoke = vi.spyOn(ctx.page.transport, 'invoke');
    return (start: string) => invoke.mock.calls.filter(([, a]) => String(a?.query).startsWith(start)).length;
  };

  it('merge two imports inserting one place at once into one lead', async () => {
    const count = queries();
    store.beginImport();
    store.beginImport();
    const tag = (value: string) => ({ tags: [{ group: 'custom' as const, value }] });
    const [a, b] = await Promise.all([
      store.upsertFromPlace(place('g:1', 'Rosa'), tag('first')),
      store.upsertFromPlace(place('g:1', 'Rosa'), tag('second')),
    ]);
    store.endImport();
    store.endImport();

    expect(count('INSERT INTO leads')).toBe(2);
    expect([a.isNew, b.isNew]).toEqual([true, false]);
    expect(b.lead?.id).toBe(a.lead?.id);
    expect(await leadIds()).toEqual([a.lead?.id]);
    expect((await store.getLead(a.lead!.id))?.tags.map((t) => t.value)).toEqual(['first', 'second']);
  });

  it('build the duplicate index once, keep it current, and drop it at the last end', async () => {
    const count = queries();
    store.beginImport();
    await store.upsertFromPlace(place('g:1', 'Rosa', { nationalPhoneNumber: '215-555-0100' }));
    const second = await store.upsertFromPlace(place('g:2', 'Rosa Two', { nationalPhoneNumber: '+1 (215) 555-0100' }));
    expect(second.isNew).toBe(false);
    await store.upsertFromPlace(place('g:3', 'Third', { formattedAddress: '1 Elm' }));
    expect(count(INDEX_READ)).toBe(1);
    store.endImport();
    store.endImport(); // never below zero

    // A lead written elsewhere meanwhile is seen once no import is open.
    await lead('outside', { name: 'Fourth', address: '2 Elm' });
    expect((await store.upsertFromPlace(place('g:4', 'Fourth', { formattedAddress: '2 Elm' }))).lead?.id).toBe('outside');
    store.beginImport();
    expect((await store.upsertFromPlace(place('g:5', 'Third', { formattedAddress: '1 Elm' }))).isNew).toBe(false);
    store.endImport();
    expect(count(INDEX_READ)).toBe(3);
  });

  it('take the first lead in table order that has the phone, or the name and address, in an import and out of one', async () => {
    // Ids against their table order; quotes, curly apostrophes and NULLs carried as they are.
    await lead('z-first', { name: 'Rosa’s "Bakery"', address: '1 Elm', phone: '215-555-0100' });
    await lead('a-second', { name: 'ROSAS BAKERY', address: '1 Elm', phone: '(215) 555-0100' });
    await lead('m-third', { name: 'Rosas Bakery', address: null, phone: null });
    for (const importing of [false, true]) {
      if (importing) store.beginImport();
      const found = [
        await store.upsertFromPlace(place(`g:phone-${importing}`, 'Other', { nationalPhoneNumber: '+1 215 555 0100' })),
        await store.upsertFromPlace(place(`g:name-${importing}`, 'rosas bakery', { formattedAddress: '1 Elm' })),
        await store.upsertFromPlace(place(`g:bare-${importing}`, 'Rosa’s Bakery')),
      ];
      if (importing) store.endImport();
      expect(found.map((r) => r.lead?.id)).toEqual(['z-first', 'z-first', 'm-third']);
    }
  });

  // One name on one evening at two venues, each also found by a second source that writes the
  // venue another way, leaves the address out, or names no venue.
  it.each([false, true])('tell one name on one day apart by venue or street (in an import: %s)', async (importing) => {
    const MIC = 'Open Mic Night';
    const START = '2026-04-03T19:00';
    const find = (venue: string, address: string, note: string) =>
      store.upsertFromPlace(
        place(store.eventPlaceId(MIC, START), MIC, {
          formattedAddress: [venue, address].filter(Boolean).join(', '),
          event: event({ start: START, venue }),
        }),
        { note },
      );
    if (importing) store.beginImport();
    const bar = await find('The Blue Bar', '12 Main St, Springfield, IL', 'At the bar.');
    const library = await find('Springfield Library', '400 Oak Ave, Springfield, IL', 'At the library.');
    const barAgain = await find('Blue Bar', '', 'The bar lists it too.');
    const libraryAgain = await find('', '400 Oak Ave, Springfield', 'A web page lists it.');
    const unplaced = await find('', '', 'Somewhere in town.');
    if (importing) store.endImport();

    expect([bar.isNew, library.isNew]).toEqual([true, true]);
    expect(barAgain).toMatchObject({ isNew: false, lead: { id: bar.lead!.id } });
    expect(libraryAgain).toMatchObject({ isNew: false, lead: { id: library.lead!.id } });
    expect(unplaced).toMatchObject({ isNew: false, lead: { id: bar.lead!.id } });
    const notes = async (id: string) => (await store.getLead(id))?.notes;
    expect(await notes(bar.lead!.id)).toBe('At the bar.\nThe bar lists it too.\nSomewhere in town.');
    expect(await notes(library.lead!.id)).toBe('At the library.\nA web page lists it.');
  });

  it('match events inserted earlier in the same import', async () => {
    store.beginImport();
    await lead('before', { name: 'Fair', event: JSON.stringify(event({ start: '2026-05-01' })) });
    const first = await store.upsertFromPlace(place('event:1', 'Street Fair', { event: event({ start: '2026-05-02' }) }));
    const again = await store.upsertFromPlace(place('event:2', 'STREET FAIR', { event: event({ start: '2026-05-02T10:00' }) }));
    const old = await store.upsertFromPlace(place('event:3', 'fair', { event: event({ start: '2026-05-01' }) }));
    store.endImport();
    expect(again).toMatchObject({ isNew: false, lead: { id: first.lead?.id } });
    expect(old).toMatchObject({ isNew: false, lead: { id: 'before' } });
  });
});

// ---- the do-not-contact list ----

describe('suppress', () => {
  it.each([
    { name: 'an unsubscribe replaces a pitch', first: 'Pitched 2026-03-01', then: 'Unsubscribed by reply 2026-03-10', kept: 'then' },
    { name: 'a bounce replaces a pitch', first: 'Pitched 2026-03-01', then: 'Bounced 2026-03-10', kept: 'then' },
    { name: 'an unsubscribe replaces a bounce', first: 'Bounced 2026-03-01', then: 'unsubscribed', kept: 'then' },
    { name: 'a pitch keeps an unsubscribe', first: 'Unsubscribed', then: 'Pitched 2026-03-10', kept: 'first' },
    { name: 'a bounce keeps an unsubscribe', first: 'UNSUBSCRIBED by reply 2026-03-01', then: 'Bounced 2026-03-10', kept: 'first' },
    { name: 'a hand entry keeps a pitch', first: 'Pitched 2026-03-01', then: 'Added by hand', kept: 'first' },
  ])('$name', async ({ first, then, kept }) => {
    await listed('rosa.com', first);
    await store.suppress('  Rosa.COM ', 'email', then);
    expect(await store.listSuppression()).toEqual([
      {
        value: 'rosa.com',
        kind: 'domain',
        reason: kept === 'then' ? then : first,
        createdAt: kept === 'then' ? NOON : EARLIER,
      },
    ]);
  });

  it('ignores an empty value, and unsuppress takes an entry out by its lower-cased value', async () => {
    await store.suppress('  ', 'name', 'Added by hand');
    await store.suppress('Rosa', 'name', 'Added by hand');
    await store.unsuppress('ROSA');
    expect(await store.listSuppression()).toEqual([]);
  });

  // Every lead a value could match, each with a draft, a contact and a note.
  async function removalLeads(): Promise<void> {
    await lead('pitched', { email: 'owner@rosa.com', domain: 'rosa.com' });
    await send('pitched');
    await lead('unpitched', { email: 'Info@Rosa.com' });
    await lead('client', { domain: 'rosa.com', status: 'client' });
    await lead('project', { domain: 'rosa.com' });
    await insert('projects', { id: 'p1', client_id: 'c1', lead_id: 'project', title: 't', slug: 's', created_at: EARLIER, updated_at: EARLIER });
    await lead('organized', { name: 'Block Party', event: JSON.stringify(event({ organizer: 'Rosa Events' })) });
    await lead('page', { name: 'Rosa', website: 'https://facebook.com/rosa', domain: 'facebook.com', email: 'rosa@gmail.com' });
    for (const id of await leadIds()) {
      await draft(`d-${id}`, id);
      await insert('lead_contacts', { id: `c-${id}`, lead_id: id, created_at: EARLIER });
    }
  }

  const ALL = ['client', 'organized', 'page', 'pitched', 'project', 'unpitched'];

  it.each([
    { name: 'a pitch removes the unpitched leads of a domain', value: 'rosa.com', reason: 'Pitched 2026-03-10', gone: ['unpitched'] },
    { name: 'an unsubscribe removes pitched ones too', value: 'rosa.com', reason: 'Unsubscribed', gone: ['pitched', 'unpitched'] },
    { name: 'a bounce removes nothing', value: 'owner@rosa.com', reason: 'Bounced 2026-03-10', gone: [] },
    { name: 'an e-mail, in any case', value: 'info@rosa.com', reason: 'Imported', gone: ['unpitched'] },
    { name: 'an organiser’s name', value: 'rosaevents', reason: 'Added by hand', gone: ['organized'] },
    { name: 'a lead’s name', value: 'rosa', reason: 'Added by hand', gone: ['page'] },
    { name: 'a shared domain', value: 'facebook.com', reason: 'Unsubscribed', gone: [] },
    { name: 'a shared mail domain', value: 'gmail.com', reason: 'Unsubscribed', gone: [] },
    { name: 'a value of two characters', value: 'ro', reason: 'Unsubscribed', gone: [] },
  ])('$name', async ({ value, reason, gone }) => {
    await removalLeads();
    await store.suppress(value, 'domain', reason);
    const kept = ALL.filter((id) => !gone.includes(id));
    expect(await leadIds()).toEqual(kept);
    for (const table of ['drafts', 'lead_contacts']) {
      const owners = await handle.select<{ lead_id: string }>(`SELECT lead_id FROM ${table} ORDER BY lead_id`);
      expect(owners.map((r) => r.lead_id)).toEqual(kept);
    }
  });

  it('sweeps every removing entry at start and answers the number removed', async () => {
    await removalLeads();
    await listed('rosa.com', 'Pitched 2026-03-01');
    await listed('rosaevents', 'Unsubscribed from Studio newsletter 2026-03-02', 'name');
    await listed('info@rosa.com', 'Bounced 2026-03-03', 'email');
    await listed('facebook.com', 'Added by hand');
    expect(await store.sweepOptedOut()).toBe(2);
    expect(await leadIds()).toEqual(['client', 'page', 'pitched', 'project']);
    expect(await store.sweepOptedOut()).toBe(0);
  });

  it.each([
    { name: 'replied', status: 'replied' },
    { name: 'brief sent', status: 'brandy' },
    { name: 'call booked', status: 'call' },
    { name: 'holding brief answers', child: 'brandy_answers' },
    { name: 'holding a logged note', child: 'lead_notes' },
  ])('never removes a lead in conversation or holding what came of it: $name', async ({ status, child }) => {
    await lead('quiet', { domain: 'rosa.com' });
    await lead('talking', { domain: 'rosa.com', status: status ?? 'sent' });
    await send('talking');
    if (child === 'brandy_answers') await insert(child, { id: 'a1', lead_id: 'talking', submitted_at: EARLIER, data: '{}' });
    if (child === 'lead_notes') await insert(child, { id: 'n1', lead_id: 'talking', at: EARLIER, body: 'Called them.', created_at: EARLIER });
    await store.suppress('rosa.com', 'domain', 'Unsubscribed');
    expect(await leadIds()).toEqual(['talking']);
    expect(await store.blockedReason((await store.getLead('talking'))!, true)).toBe('On the do-not-contact list (Unsubscribed).');
  });

  // A pitched "Open Mic Night", and another of that name sharing one thing or nothing with it: a
  // name listed by a pitch marks the same business only together with something else.
  const MIC = 'Open Mic Night';

  // The bar's "Open Mic Night", pitched, with the name entry as sends have always written it: the
  // name, and nothing that says what else it needs.
  async function pitchedBar(fields: Row): Promise<void> {
    await lead('bar', {
      name: MIC,
      phone: '217-555-0100',
      address: '12 Main St, Springfield, IL 62701',
      event: JSON.stringify(event({ start: '2026-03-01', venue: 'The Blue Bar', organizer: 'Blue Bar LLC' })),
      ...fields,
    });
    await send('bar');
    await listed('openmicnight', 'Pitched 2026-03-01', 'name');
  }
  it.each([
    { name: 'the same phone', fields: { phone: '+1 (217) 555-0100' }, same: true },
    { name: 'the same street address', fields: { address: '12 Main St, Springfield, IL 62701' }, same: true },
    { name: 'the same Facebook page', fields: { website: 'https://www.facebook.com/BlueBar', domain: 'facebook.com' }, same: true },
    { name: 'the same organiser', fields: { event: JSON.stringify(event({ organizer: 'Blue Bar LLC' })) }, same: true },
    { name: 'the same venue', fields: { event: JSON.stringify(event({ venue: 'Blue Bar' })) }, same: true },
    { name: 'nothing else', fields: {}, same: false },
    { name: 'only the city', fields: { address: 'Springfield, IL 62701' }, same: false },
    { name: 'another page on the same host', fields: { website: 'https://facebook.com/library', domain: 'facebook.com' }, same: false },
  ])('a pitched name takes another lead of that name with $name: $same', async ({ fields, same }) => {
    await pitchedBar({ website: 'https://facebook.com/bluebar', domain: 'facebook.com' });
    const other = await lead('other', { name: 'OPEN MIC NIGHT!', address: 'Springfield, IL 62701', ...fields });
    await draft('d-other', other);
    const blocked = await store.blockedReason((await store.getLead(other))!);
    expect(blocked).toBe(same ? 'On the do-not-contact list (Pitched 2026-03-01).' : null);
    expect(await store.sweepOptedOut()).toBe(same ? 1 : 0);
    expect(await leadIds()).toEqual(same ? ['bar'] : ['bar', 'other']);
  });

  it('refuses a new find of a pitched name only when it shares something else with the pitched lead', async () => {
    await lead('bar', { name: MIC, event: JSON.stringify(event({ start: '2026-03-01', venue: 'Blue Bar' })) });
    await send('bar');
    await listed('openmicnight', 'Pitched 2026-03-01', 'name');
    const at = (venue: string, start: string) => place(`event:${venue}`, MIC, { event: event({ start, venue }) });
    expect(await store.upsertFromPlace(at('The Blue Bar', '2026-03-08'))).toMatchObject({ lead: null, blocked: 'openmicnight (Pitched 2026-03-01)' });
    expect(await store.upsertFromPlace(at('Springfield Library', '2026-03-08'))).toMatchObject({ isNew: true });
    // A name listed without ties (by hand, or an unsubscribe an older build listed) is every
    // business of that name.
    await store.suppress('openmicnight', 'name', 'Unsubscribed');
    expect(await store.upsertFromPlace(at('Bean There', '2026-03-09'))).toMatchObject({ lead: null });
  });

  // The bar's pitched "Open Mic Night" unsubscribes; another lead of that name shares one thing
  // with it, or nothing.
  const UNSUBSCRIBED = 'Unsubscribed by reply 2026-03-10';
  async function barUnsubscribes(): Promise<void> {
    await pitchedBar({
      status: 'sent',
      sent_at: EARLIER,
      email: 'owner@bluebar.example',
      website: 'https://bluebar.example/',
      domain: 'bluebar.example',
      address: 'The Blue Bar, 12 Main St, Springfield, IL 62701',
    });
    await store.suppressMany(store.unsubscribeEntries((await store.getLead('bar'))!, UNSUBSCRIBED, 'Boss@BlueBar.example'));
  }

  it.each([
    { name: 'the same phone', fields: { phone: '(217) 555-0100' }, same: true },
    { name: 'the same street address', fields: { address: '12 Main St, Springfield, IL 62701' }, same: true },
    { name: 'the same organiser', fields: { event: JSON.stringify(event({ organizer: 'Blue Bar LLC' })) }, same: true },
    { name: 'the same venue', fields: { event: JSON.stringify(event({ venue: 'Blue Bar' })) }, same: true },
    { name: 'nothing else', fields: {}, same: false },
    { name: 'only the city', fields: { address: 'Springfield, IL 62701' }, same: false },
    { name: 'another venue, pitched itself', fields: { event: JSON.stringify(event({ venue: 'Springfield Library' })) }, same: false, pitched: true },
  ])('an unsubscribe takes another lead of its name with $name: $same', async ({ fields, same, pitched }) => {
    await lead('other', { name: 'OPEN MIC NIGHT!', address: 'Springfield, IL 62701', ...fields });
    await draft('d-other', 'other');
    if (pitched) await send('other');
    await barUnsubscribes();
    expect(await leadIds()).toEqual(same ? [] : ['other']);
    expect(await column('drafts', 'status', 'd-other')).toBe(same ? undefined : 'pending');
    if (!same) expect(await store.blockedReason((await store.getLead('other'))!, true)).toBeNull();
    // Its address and domain block as before.
    expect(await store.findSuppressed(['owner@bluebar.example', 'boss@bluebar.example', 'bluebar.example'])).toBe(
      `owner@bluebar.example (${UNSUBSCRIBED})`,
    );
    expect(await store.sweepOptedOut()).toBe(0);
  });

  it('refuses a new find of an unsubscribed name only when it is that business, as each unsubscribe adds its own', async () => {
    await barUnsubscribes();
    const at = (venue: string, start: string) => place(`event:${venue}:${start}`, MIC, { event: event({ start, venue }) });
    const refused = { lead: null, blocked: `openmicnight (${UNSUBSCRIBED})` };
    expect(await store.upsertFromPlace(at('Blue Bar', '2026-03-15'))).toMatchObject(refused);
    expect(await store.upsertFromPlace(at('Springfield Library', '2026-03-15'))).toMatchObject({ isNew: true });
    expect(await store.upsertFromPlace(at('Bean There Cafe', '2026-03-15'))).toMatchObject({ isNew: true });

    // The café's own open mic unsubscribes too: its nights are refused, the library's still come in.
    const cafe = (await store.upsertFromPlace(at('Bean There Cafe', '2026-03-22'))).lead!;
    await store.suppressMany(store.unsubscribeEntries(cafe, 'Unsubscribed'));
    expect(await store.upsertFromPlace(at('Bean There Cafe', '2026-03-29'))).toMatchObject(refused);
    expect(await store.upsertFromPlace(at('The Blue Bar', '2026-03-29'))).toMatchObject(refused);
    expect(await store.upsertFromPlace(at('Springfield Library', '2026-03-29'))).toMatchObject({ isNew: true });

    // Typed by hand, the name is every business of that name.
    await store.suppress('openmicnight', 'name', 'Added by hand');
    expect(await store.upsertFromPlace(at('Springfield Library', '2026-04-05'))).toMatchObject(refused);
  });

  it('lists a business known by its name alone by its name alone', async () => {
    await lead('bare', { name: 'Pop-Up Supper Club' });
    await lead('namesake', { name: 'Pop Up Supper Club', phone: '217-555-0100' });
    await store.suppressMany(store.unsubscribeEntries((await store.getLead('bare'))!, 'Unsubscribed'));
    expect(await leadIds()).toEqual([]);
    expect(await store.findSuppressed(['popupsupperclub'])).toBe('popupsupperclub (Unsubscribed)');
  });

  it('archives the outcome of a pitched lead it removes, so its pitch still counts; an unpitched one goes as before', async () => {
    await lead('twin', { name: MIC, phone: '217-555-0100' });
    await barUnsubscribes();
    expect(await leadIds()).toEqual([]);
    const archived = await handle.select<{ data: string; created_at: string }>('SELECT data, created_at FROM lead_history');
    expect(archived.map((r) => [r.created_at, JSON.parse(r.data).sent])).toEqual([[EARLIER, true]]);
  });

  it.each([
    { name: 'the first listed value, in order', values: ['a@rosa.com', 'rosa.com', 'rosa'], hit: 'rosa.com (Pitched 2026-03-01)' },
    { name: 'a value with no reason', values: [' ROSA '], hit: 'rosa (do-not-contact)' },
    { name: 'nothing short, shared or generic', values: ['gmail.com', 'tba', 'ro', '', null], hit: null },
  ])('findSuppressed answers $name', async ({ values, hit }) => {
    await listed('rosa.com', 'Pitched 2026-03-01');
    await listed('rosa', '', 'name');
    await listed('gmail.com', 'Added by hand');
    await listed('tba', 'Added by hand', 'name');
    expect(await store.findSuppressed(values)).toBe(hit);
  });
});

describe('blockedReason', () => {
  const PITCHED_BEFORE = 'Already pitched. VISTREL sends one thread per business; any follow-ups come from the approval queue.';

  it.each([
    { name: 'a pitched domain blocks a first pitch', entry: ['rosa.com', 'Pitched 2026-03-01'], followUp: false, want: 'On the do-not-contact list (Pitched 2026-03-01).' },
    { name: 'but not a follow-up', entry: ['rosa.com', 'Pitched 2026-03-01'], followUp: true, want: null },
    { name: 'an unsubscribe blocks a follow-up', entry: ['rosa.com', 'Unsubscribed'], followUp: true, want: 'On the do-not-contact list (Unsubscribed).' },
    { name: 'an entry without a reason names its value', entry: ['rosacafe', ''], followUp: true, want: 'On the do-not-contact list (rosacafe).' },
    { name: 'a listed organiser', entry: ['rosaevents', 'Added by hand'], followUp: false, want: 'On the do-not-contact list (Added by hand).' },
    { name: 'a listed shared mail domain is no match', entry: ['gmail.com', 'Pitched 2026-03-01'], followUp: false, want: null, email: 'rosa@gmail.com' },
    { name: 'a lead already pitched', send: 'me', followUp: false, want: PITCHED_BEFORE },
    { name: 'a lead already pitched, on a follow-up', send: 'me', followUp: true, want: null },
    { name: 'another lead on its website pitched', send: 'sibling', followUp: false, want: 'Another lead with this website was already pitched.' },
    { name: 'another lead on its shared page host pitched', send: 'sibling', followUp: false, want: null, domain: 'facebook.com' },
  ])('$name', async ({ entry, followUp, want, send: sent, email, domain = 'rosa.com' }) => {
    await lead('me', { name: 'Rosa Cafe', domain, email: email ?? `hi@${domain}`, event: JSON.stringify(event({ organizer: 'Rosa Events' })) });
    await lead('sibling', { domain });
    if (entry) await listed(entry[0]!, entry[1]!);
    if (sent) await send(sent);
    expect(await store.blockedReason((await store.getLead('me'))!, followUp)).toBe(want);
  });
});

// ---- records, patches, drafts and counts ----

describe('records', () => {
  it('reads NULL and unreadable JSON as each field’s empty value', async () => {
    await handle.execute(
      "INSERT INTO leads (id, name, created_at, updated_at, address, review_count, status, score, tags, types, socials, event, shows, audit, audience_read) VALUES ('a', 'A', $1, $1, NULL, NULL, NULL, NULL, '{not json', '\"text\"', '[]', 'null', '{}', '', 'x')",
      [EARLIER],
    );
    expect(await store.getLead('a')).toMatchObject({
      address: '',
      reviewCount: null,
      status: 'new',
      score: 0,
      tags: [],
      types: [],
      socials: {},
      event: null,
      shows: [],
      audit: null,
      audienceRead: null,
      sentAt: null,
    });
  });

  it('lists summaries in list order, with the audit only as a flag', async () => {
    await lead('empty', { audit: '', score: 90 });
    await lead('nulled', { audit: 'null', score: 80 });
    await lead('none', { score: 70, status: 'drafted' });
    await lead('done', { audit: '{"findings":[]}', score: 60, event: '{"start":"2026-04-01"}', tags: '[{"group":"gap","value":"dark"}]' });
    const summaries = await store.listLeadSummaries();
    expect(summaries.map((l) => [l.id, l.audited])).toEqual([
      ['empty', false],
      ['nulled', false],
      ['none', false],
      ['done', true],
    ]);
    const full = (await store.listLeads()).find((l) => l.id === 'done');
    const { audited, ...shared } = summaries[3] as NonNullable<(typeof summaries)[number]>;
    expect(audited).toBe(true);
    expect(full).toMatchObject(shared);
    expect(summaries[3]).not.toHaveProperty('audit');
    expect((await store.listLeadSummaries({ limit: 2 })).map((l) => l.id)).toEqual(['empty', 'nulled']);
    expect((await store.listLeadSummaries({ statuses: ['drafted', 'closed'] })).map((l) => l.id)).toEqual(['none']);
  });

  it('reads a summary as the full record reads the same row, whatever its columns hold', async () => {
    const tag = { group: 'gap', value: 'Hero "dark"', severity: 'high' };
    const cases: Row[] = [
      { tags: JSON.stringify([tag, tag, { group: 'signal', value: 'Hiring', trigger: true }]), lat: 39.91234567890123, lng: -75.1 },
      { tags: JSON.stringify(['plain', 3, 2.5, true, null, { nested: { deep: [1, { x: 0.1 }] } }, [tag]]), distance_km: 0.1 + 0.2 },
      { tags: '{"group":"gap"}', event: '["not", "a record"]', shows: '{"leadId":"x"}' },
      { tags: ' [ {"group" : "stage", "value":"New"} ] ', event: '{"start":"2026-04-01","venue":"Caf\\u00e9 \\"Q\\""}', shows: '[{"leadId":"a"}]' },
      { tags: '[oops', event: '{oops', shows: '', name: 'Line\nbreak \u{1F600} \u0007' },
      { tags: null, event: null, shows: null, address: null, industry: null, status: null, email: null },
    ];
    for (const [i, row] of cases.entries()) await lead(`c${i}`, { score: 10 - i, ...row });
    const full = new Map((await store.listLeads()).map((l) => [l.id, l]));
    const summaries = await store.listLeadSummaries();
    expect(summaries.map((s) => s.id)).toEqual(cases.map((_, i) => `c${i}`));
    for (const { audited, ...shared } of summaries) {
      expect(audited).toBe(false);
      expect(full.get(shared.id)).toMatchObject(shared);
    }
    // Two leads never share a tag object.
    const [a] = summaries;
    expect(a?.tags[0]).toEqual(a?.tags[1]);
    expect(a?.tags[0]).not.toBe(a?.tags[1]);
  });

  it('updateLead writes known fields as JSON or as they are, and nothing for an empty patch', async () => {
    await lead('a', { notes: 'x', industry: 'cafe' });
    await store.updateLead('a', {});
    await store.updateLead('a', { name: 'Renamed', industry: 'bar' } as never);
    expect(await column('leads', 'updated_at', 'a')).toBe(EARLIER);

    await store.updateLead('a', { contactName: 'Rosa', tags: [{ group: 'custom', value: 'vip' }], notes: null as never, score: 70 });
    expect(await handle.select('SELECT name, industry, contact_name, tags, notes, score, updated_at FROM leads')).toEqual([
      { name: 'a', industry: 'cafe', contact_name: 'Rosa', tags: '[{"group":"custom","value":"vip"}]', notes: null, score: 70, updated_at: NOON },
    ]);
  });

  it('updateLeads writes what updateLead would, for every lead in one announced write, or for none', async () => {
    const patches: [string, Record<string, unknown>][] = [
      ['a', { tags: [{ group: 'signal', value: 'Viewed Snapshot', trigger: true }] }],
      ['b', { tags: [], notes: 'say "hi" \u00e9\ud83d\ude00', score: 0 }],
      ['c', { notes: '{"not":"parsed"}', score: 71.5, contactName: null, sentAt: undefined }],
      ['d', { name: 'ignored' }],
      ['e', {}],
    ];
    for (const [id] of patches) {
      await lead(id, { name: id, notes: 'x', score: 5, contact_name: 'Kim' });
      await lead(`one-${id}`, { name: id, notes: 'x', score: 5, contact_name: 'Kim' });
    }
    for (const [id, patch] of patches) await store.updateLead(`one-${id}`, patch);
    const target = new EventTarget();
    let announced = 0;
    target.addEventListener('app:counts-changed', () => announced++);
    vi.stubGlobal('window', target);
    await store.updateLeads(new Map(patches));
    expect(announced).toBe(1);
    const rows = await handle.select<Record<string, unknown>>('SELECT * FROM leads ORDER BY id');
    const byId = new Map(rows.map(({ id, ...rest }) => [id, rest]));
    for (const [id] of patches) expect([id, byId.get(id)]).toEqual([id, byId.get(`one-${id}`)]);
    expect(byId.get('a')).toMatchObject({ updated_at: NOON });
    expect(byId.get('d')).toMatchObject({ updated_at: EARLIER });

    // A failure in one column set's UPDATE takes back the other's.
    await handle.execute(
      "CREATE TEMP TRIGGER no_boom BEFORE UPDATE OF notes ON leads WHEN new.notes = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END",
    );
    await expect(store.updateLeads(new Map([['a', { score: 99 }], ['b', { notes: 'boom' }]]))).rejects.toThrow(/boom/);
    expect(await column('leads', 'score', 'a')).toBe(5);
    await store.updateLeads(new Map());
    expect(announced).toBe(1);
  });

  it('deleteLead takes its drafts, replies, answers, contacts and notes with it', async () => {
    await lead('a');
    await lead('b');
    for (const id of ['a', 'b']) {
      await draft(`d-${id}`, id);
      await insert('replies', { id: `r-${id}`, lead_id: id, kind: 'interested', created_at: EARLIER });
      await insert('brandy_answers', { id: `x-${id}`, lead_id: id, submitted_at: EARLIER, data: '{}' });
      await insert('lead_contacts', { id: `c-${id}`, lead_id: id, created_at: EARLIER });
      await insert('lead_notes', { id: `n-${id}`, lead_id: id, at: EARLIER, body: 'x', created_at: EARLIER });
    }
    await store.deleteLead('a');
    for (const table of ['leads', 'drafts', 'replies', 'brandy_answers', 'lead_contacts', 'lead_notes']) {
      const rows = await handle.select<{ n: number }>(`SELECT count(*) AS n FROM ${table}`);
      expect([table, rows[0]?.n]).toEqual([table, 1]);
    }
  });

  it('pairs pending drafts with their leads, oldest first, leaving out orphans', async () => {
    await lead('a');
    await draft('new', 'a', { created_at: '2026-03-02T00:00:00.000Z', step: 1 });
    await draft('old', 'a', { created_at: '2026-03-01T00:00:00.000Z' });
    await draft('sent', 'a', { status: 'sent' });
    await draft('orphan', 'gone');
    expect((await store.pendingDrafts()).map((p) => [p.draft.id, p.lead.id])).toEqual([
      ['old', 'a'],
      ['new', 'a'],
    ]);
    expect((await store.draftsFor('a')).map((d) => [d.id, d.step, d.error])).toEqual([
      ['new', 1, ''],
      ['old', 0, ''],
      ['sent', 0, ''],
    ]);
  });
});

describe('the local day', () => {
  // 00:30 on 10 March in Los Angeles: already the 10th there, 07:30 UTC.
  const AFTER_MIDNIGHT = '2026-03-10T07:30:00.000Z';

  it('counts sends from the last local midnight as today', async () => {
    vi.setSystemTime(new Date(AFTER_MIDNIGHT));
    await lead('a');
    await lead('b', { status: 'audited' });
    await draft('d', 'a');
    await send('a', '2026-03-10T06:59:59.999Z');
    await send('a', '2026-03-10T07:00:00.000Z');
    expect(await store.counts()).toEqual({ leads: 2, newLeads: 1, pending: 1, sentToday: 1, sentTotal: 2 });
  });

  it('closes events whose local day has passed, with the note', async () => {
    vi.setSystemTime(new Date(AFTER_MIDNIGHT));
    const ev = (fields: Partial<LeadEvent>) => JSON.stringify(event(fields));
    await lead('yesterday', { event: ev({ start: '2026-03-09' }), notes: 'Met them.' });
    await lead('lateYesterday', { event: ev({ start: '2026-03-01', end: '2026-03-09T23:30', recurring: true }), status: 'sent' });
    await lead('today', { event: ev({ start: '2026-03-10' }) });
    await lead('replied', { event: ev({ start: '2026-03-01' }), status: 'replied' });
    await lead('unreadable', { event: ev({ start: 'next spring' }) });
    await draft('pending', 'yesterday');
    await draft('approved', 'yesterday', { status: 'approved' });

    expect(await store.closePastEvents()).toBe(2);
    const rows = await handle.select('SELECT id, status, notes FROM leads ORDER BY id');
    expect(rows).toEqual([
      {
        id: 'lateYesterday',
        status: 'closed',
        notes:
          "Closed on Mar 10, 2026: the event (Mar 9, 2026) has passed. It runs every year, so next year's edition may be worth pitching.",
      },
      { id: 'replied', status: 'replied', notes: '' },
      { id: 'today', status: 'new', notes: '' },
      { id: 'unreadable', status: 'new', notes: '' },
      { id: 'yesterday', status: 'closed', notes: 'Met them.\nClosed on Mar 10, 2026: the event (Mar 9, 2026) has passed.' },
    ]);
    expect(await handle.select('SELECT id, status FROM drafts ORDER BY id')).toEqual([
      { id: 'approved', status: 'approved' },
      { id: 'pending', status: 'rejected' },
    ]);
  });

  const shows = (ids: string[]) => JSON.stringify(ids.map((leadId) => ({ leadId, name: leadId, start: '2026-04-01', url: '' })));
  const saidNo = (leadId: string, kind = 'not_interested') =>
    insert('replies', { id: `r-${leadId}-${kind}`, lead_id: leadId, kind, created_at: EARLIER });

  it('closes the open event leads of a venue that said no, once when two such venues list one', async () => {
    await lead('venue', { name: 'The Fillmore', status: 'closed', shows: shows(['open', 'booked', 'gone']) });
    await lead('venue2', { name: 'The Fillmore Annex', status: 'closed', shows: shows(['open']) });
    await saidNo('venue');
    await saidNo('venue2', 'unsubscribe');
    await lead('openVenue', { status: 'new', shows: shows(['other']) });
    await lead('open', { status: 'drafted' });
    await lead('booked', { status: 'call' });
    await lead('other');
    await draft('d', 'open');
    expect(await store.closeEventsOfClosedVenues()).toBe(1);
    expect(await handle.select("SELECT id, status, notes FROM leads WHERE id IN ('open', 'booked', 'other') ORDER BY id")).toEqual([
      { id: 'booked', status: 'call', notes: '' },
      { id: 'open', status: 'closed', notes: 'Closed on Mar 10, 2026: the venue, The Fillmore, is closed (they passed on the venue pitch).' },
      { id: 'other', status: 'new', notes: '' },
    ]);
    expect(await column('drafts', 'status', 'd')).toBe('rejected');
  });

  // The venue closed for a reason of its own, and two of its events: one waiting for its pitch,
  // one pitched with a follow-up waiting.
  it.each([
    { name: 'its audit scored under the minimum', why: async () => {}, closes: false },
    { name: 'it bounced', why: () => saidNo('venue', 'bounce'), closes: false },
    { name: 'it said no thanks', why: () => saidNo('venue'), closes: true },
    { name: 'it asked to unsubscribe', why: () => saidNo('venue', 'unsubscribe'), closes: true },
    { name: 'it was marked unsubscribed', why: () => listed('fillmore.example', 'Unsubscribed'), closes: true },
  ])('a venue closed because $name closes its waiting events: $closes, never a pitched one', async ({ why, closes }) => {
    await lead('venue', { name: 'The Fillmore', status: 'closed', domain: 'fillmore.example', shows: shows(['waiting', 'pitched']) });
    await lead('waiting', { status: 'drafted' });
    await lead('pitched', { status: 'sent' });
    await send('pitched');
    await draft('d-waiting', 'waiting');
    await draft('d-follow-up', 'pitched', { step: 1 });
    await why();
    expect(await store.closeEventsOfClosedVenues()).toBe(closes ? 1 : 0);
    expect(await handle.select("SELECT id, status FROM leads WHERE id IN ('waiting', 'pitched') ORDER BY id")).toEqual([
      { id: 'pitched', status: 'sent' },
      { id: 'waiting', status: closes ? 'closed' : 'drafted' },
    ]);
    expect(await handle.select('SELECT id, status FROM drafts ORDER BY id')).toEqual([
      { id: 'd-follow-up', status: 'pending' },
      { id: 'd-waiting', status: closes ? 'rejected' : 'pending' },
    ]);
  });
});

describe('keys and values', () => {
  it.each([
    { name: 'a bare host', url: 'RosaCafe.com/menu', domain: 'rosacafe.com' },
    { name: 'www and a port', url: 'http://www.rosa.com:8080/x', domain: 'rosa.com' },
    { name: 'a subdomain', url: 'https://shop.rosa.co.uk', domain: 'shop.rosa.co.uk' },
    { name: 'no host with a dot', url: 'n/a', domain: '' },
    { name: 'not an address', url: 'call us', domain: '' },
  ])('domainOf: $name', ({ url, domain }) => {
    expect(store.domainOf(url)).toBe(domain);
  });

  it.each([
    { value: 'gmail.com', shared: true },
    { value: 'rosa.wixsite.com', shared: true },
    { value: 'variousartists', shared: true },
    { value: 'rosa@gmail.com', shared: false },
    { value: 'notgmail.com', shared: false },
  ])('isSharedValue($value) is $shared', ({ value, shared }) => {
    expect(store.isSharedValue(value)).toBe(shared);
  });

  it('keeps 47 shared domains and 17 generic names', () => {
    expect(new Set(store.SHARED_MAIL_DOMAINS).size).toBe(47);
    expect(new Set(store.GENERIC_NAMES).size).toBe(17);
    expect(store.isGenericName('T.B.A.')).toBe(true);
  });

  it('keys events by their name and day, and names in other scripts apart', () => {
    expect(store.djb2Key('')).toBe((5381).toString(36));
    expect(store.djb2Key('a')).toBe((5381 * 33 + 97).toString(36));
    // Kept to 32 unsigned bits.
    expect(store.djb2Key('the quick brown fox')).toMatch(/^[0-9a-z]{1,7}$/);
    expect(store.eventPlaceId("Jazz Night!", '2026-04-01T19:00')).toBe(store.eventPlaceId('jazz night', '2026-04-01'));
    expect(store.eventPlaceId('春祭り', '2026-04-01')).not.toBe(store.eventPlaceId('夏祭り', '2026-04-01'));
    expect(store.eventPlaceId(' 春祭り ', '2026-04-01')).toBe(`event:${store.djb2Key('春祭り|2026-04-01')}`);
    expect(store.webPlaceId('Rosa', 'Philadelphia')).toBe(`web:${store.djb2Key('rosa|philadelphia')}`);
    expect(store.venuePlaceId('The Fillmore', 37.78412, -122.4331)).toBe('venue:fillmore:37.784,-122.433');
    expect(store.venuePlaceId('Theater Works')).toBe('venue:theaterworks:');
  });

  it('labels the two statuses shown in other words', () => {
    expect(store.LEAD_STATUSES.map(store.statusLabel)).toEqual([
      'new', 'audited', 'drafted', 'approved', 'sent', 'replied', 'brief sent', 'call booked', 'client', 'closed',
    ]);
  });
});
