import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { socrataError, useSocrataStub } from '../../../tests/js/socrataStub';
import type { MessagesBody } from '../../core/ai/claude';
import type { EventContext } from '../events/events';

vi.mock('../../core/settings/config', async (original) => {
  const { onStub } = await import('../../../tests/js/aiStub');
  const { onMapStub } = await import('../../../tests/js/mapStub');
  const { onSocrataStub } = await import('../../../tests/js/socrataStub');
  return onMapStub(onStub(onSocrataStub(await original<typeof import('../../core/settings/config')>())));
});

const env = useAiStub();
const socrata = useSocrataStub();

// The window of 12 weeks then runs from 22:00 on 15 December to 22:00 on 7 March, New York time.
const NOW = new Date('2026-12-14T03:00:00Z');
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const MANHATTAN = { lat: 40.7831, lng: -73.9712 };
const BROOKLYN = { lat: 40.6782, lng: -73.9442 };

const context = (extra: Partial<EventContext> = {}): EventContext => ({
  areaLabel: 'New York, NY',
  ...MANHATTAN,
  state: 'NY',
  radiusKm: 30,
  max: 25,
  focus: '',
  ...extra,
});

async function permits() {
  await env.storeClaudeKey();
  return { ...(await import('./permits')), store: await import('../store/store') };
}

const permit = (name: string, type: string, borough: string, location: string, extra: Record<string, unknown> = {}) => ({
  event_id: name,
  event_name: name,
  start_date_time: '2026-12-20T10:00:00.000',
  end_date_time: '2026-12-20T18:00:00.000',
  event_agency: 'Street Activity Permit Office',
  event_type: type,
  event_borough: borough,
  event_location: location,
  ...extra,
});

describe('searchPermits in New York City', () => {
  it("reads the city's permits in the window, one event per name, kinds by permit type", async () => {
    const { searchPermits, store } = await permits();
    socrata.stub.reply('tvpp-9vvx', {
      rows: [
        permit('Atlantic Antic', 'Street Festival', 'Brooklyn', 'ATLANTIC AVENUE between HENRY STREET and 4 AVENUE'),
        permit('ATLANTIC ANTIC!', 'Street Festival', 'Brooklyn', 'ATLANTIC AVENUE', { start_date_time: '2026-12-27T10:00:00.000' }),
        permit('Turkey Trot 5K', 'Athletic Race / Tour', 'Manhattan', 'Central Park: East Drive', { event_agency: '' }),
        permit('Winter Plaza Market', 'Plaza Event', '', '', { end_date_time: null }),
      ],
    });

    expect(await searchPermits(context(), 12)).toEqual({ found: 3, added: 3 });
    expect(socrata.stub.requests).toMatchObject([
      {
        where:
          "event_type in ('Street Festival', 'Single Block Festival', 'BID Multi-Block', 'Street Event', 'Parade', " +
          "'Athletic Race / Tour', 'Special Event', 'Plaza Event', 'Plaza Partner Event', 'Open Street Partner Event') " +
          "AND start_date_time between '2026-12-15T22:00:00' and '2027-03-07T22:00:00'",
        order: 'start_date_time',
        limit: '2000',
      },
    ]);
    expect(env.ai.requests).toEqual([]);

    const page = `${socrata.stub.url}/d/tvpp-9vvx`;
    const leads = await store.listLeads();
    expect(leads.map((l) => l.name).sort()).toEqual(['Atlantic Antic', 'Turkey Trot 5K', 'Winter Plaza Market']);
    const byName = (name: string) => leads.find((l) => l.name === name);
    expect(byName('Atlantic Antic')).toMatchObject({
      ...{ lat: BROOKLYN.lat, lng: BROOKLYN.lng },
      event: { start: '2026-12-20T10:00', end: '2026-12-20T18:00', type: 'festivals', source: 'permits', url: page },
    });
    expect(byName('Atlantic Antic')?.notes).toContain(
      'Street Festival permit (Street Activity Permit Office) at ATLANTIC AVENUE between HENRY STREET and 4 AVENUE.',
    );
    const trot = byName('Turkey Trot 5K');
    expect(trot).toMatchObject({ lat: MANHATTAN.lat, event: { type: 'races', venue: 'Central Park' } });
    expect(trot?.notes).toContain('Athletic Race / Tour permit (city) at Central Park: East Drive.');
    expect(byName('Winter Plaza Market')).toMatchObject({ lat: 40.7128, lng: -74.006, event: { type: 'outdoor', end: null } });
  });

  it("notes the city's data service failing", async () => {
    const { searchPermits } = await permits();
    socrata.stub.reply('tvpp-9vvx', { status: 500, raw: JSON.stringify(socrataError('Internal error', 'internal')) });
    expect(await searchPermits(context(), 12)).toEqual({
      found: 0,
      added: 0,
      note: "NYC permits: the city's data service answered 500.",
    });
  });
});

describe('searchPermits elsewhere', () => {
  const PHILADELPHIA = { areaLabel: 'Philadelphia, PA', lat: 39.9526, lng: -75.1652, state: 'PA' };
  const answer = (text: string) => env.ai.reply('/v1/messages', { json: claudeMessage(text) });

  it('searches the web for permitted events and saves those with a listing as festivals', async () => {
    const { searchPermits, store } = await permits();
    const result = (name: string, url: string | null) => ({
      name,
      start: '2027-01-16',
      end: null,
      venue: null,
      address: null,
      city: null,
      state: null,
      organizer: 'Old City District',
      organizer_website: null,
      organizer_email: null,
      organizer_instagram: null,
      event_url: url,
      recurring: true,
      past_photos_url: null,
      evidence: 'Named in the special event permits for January.',
    });
    answer(
      JSON.stringify({
        results: [result('Old City Winter Fest', 'https://www.phila.gov/events/winter-fest'), result('No Page Parade', null)],
      }),
    );

    expect(await searchPermits(context({ ...PHILADELPHIA, max: 5 }), 12)).toEqual({ found: 1, added: 1 });
    expect(socrata.stub.requests).toEqual([]);
    const body = env.ai.requests[0]?.body as MessagesBody;
    const lines = String(body.messages[0].content).split('\n');
    expect(lines[0]).toBe(
      'Find up to 5 upcoming events named in approved or pending special event permits, street closure permits and park event permits.',
    );
    expect(lines).toContain(
      'Good places to look: city special event permit lists and calendars, city council and parks board agendas, police street-closure notices, local news.',
    );
    const usage = await (await env.page.db.db()).select<{ kind: string }>('SELECT kind FROM usage');
    expect(usage.map((u) => u.kind)).toEqual(['events:permits']);
    expect((await store.listLeads())[0]).toMatchObject({
      name: 'Old City Winter Fest',
      event: { type: 'festivals', source: 'permits', url: 'https://www.phila.gov/events/winter-fest' },
    });
  });

  it('notes a search that fails', async () => {
    const { searchPermits } = await permits();
    answer('Sorry, nothing found.');
    expect(await searchPermits(context(PHILADELPHIA), 12)).toEqual({
      found: 0,
      added: 0,
      note: "Event permits: Claude's answer couldn't be read.",
    });
  });
});
