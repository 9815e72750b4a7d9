// Shoot times in every form they are stored in (a day alone, a wall-clock time without an offset
// as event leads keep it, a UTC instant, an instant with its offset) read on the studio's clock
// whatever zone this computer is set to: the project form and the Clients list, the shoot a signed
// package books, and its booking following when the event lead moves. Each case puts the computer
// in another zone than the studio, and the move crosses the studio's daylight-saving change.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { insertRow } from '../../../tests/js/rows';

vi.setConfig({ testTimeout: 20_000 });

const own = process.env.TZ;
afterEach(() => {
  if (own === undefined) delete process.env.TZ;
  else process.env.TZ = own;
});

type Form = 'day' | 'wall' | 'utc' | 'offset';
const FORMS: readonly Form[] = ['day', 'wall', 'utc', 'offset'];

interface Studio {
  zone: string;
  // The shoot, 18:00 to 22:00 on the studio's clock, the day before its daylight-saving change.
  day: string;
  weekday: string;
  // Its start and end in each stored form.
  start: Record<Form, string>;
  end: Record<Form, string>;
  // The day after the change: where the event moves to, and that 18:00 as an instant.
  movedDay: string;
  movedUtc: string;
}

const STUDIOS: readonly Studio[] = [
  {
    // Clocks go forward on Sunday 14 March 2027.
    zone: 'America/New_York',
    day: '2027-03-13',
    weekday: 'Sat, Mar 13',
    start: { day: '2027-03-13', wall: '2027-03-13T18:00', utc: '2027-03-13T23:00:00.000Z', offset: '2027-03-13T18:00:00-05:00' },
    end: { day: '2027-03-13', wall: '2027-03-13T22:00', utc: '2027-03-14T03:00:00.000Z', offset: '2027-03-13T22:00:00-05:00' },
    movedDay: '2027-03-14',
    movedUtc: '2027-03-14T22:00:00.000Z',
  },
  {
    // Clocks go back on Sunday 4 April 2027.
    zone: 'Pacific/Auckland',
    day: '2027-04-03',
    weekday: 'Sat, Apr 3',
    start: { day: '2027-04-03', wall: '2027-04-03T18:00', utc: '2027-04-03T05:00:00.000Z', offset: '2027-04-03T18:00:00+13:00' },
    end: { day: '2027-04-03', wall: '2027-04-03T22:00', utc: '2027-04-03T09:00:00.000Z', offset: '2027-04-03T22:00:00+13:00' },
    movedDay: '2027-04-04',
    movedUtc: '2027-04-04T06:00:00.000Z',
  },
];

// Each studio with computers elsewhere.
const CASES = STUDIOS.flatMap((studio) =>
  ['Pacific/Auckland', 'America/Los_Angeles', 'UTC'].filter((computer) => computer !== studio.zone).map((computer) => ({ studio, computer })),
);

const HOUR = 3_600_000;
const plus = (iso: string, hours: number) => new Date(Date.parse(iso) + hours * HOUR).toISOString();

describe('the project form and the Clients list', () => {
  it.each(CASES)('read the studio clock in $studio.zone from a computer in $computer', async ({ studio, computer }) => {
    process.env.TZ = computer;
    const { shootInput, shootTimes } = await import('../projects/ProjectPage');
    const { formatDay } = await import('../../core/lib/zones');
    for (const form of FORMS) {
      const stored = { shootStart: studio.start[form], shootEnd: studio.end[form] };
      const input = shootInput(stored, studio.zone);
      if (form === 'day') {
        expect(input, form).toEqual({ date: studio.day, start: '', end: '' });
        expect(shootTimes(input, studio.zone), form).toEqual({ shootStart: studio.day, shootEnd: null });
        expect(formatDay(stored.shootStart, studio.zone), form).toBe(`${studio.weekday}, 2027`);
        continue;
      }
      expect(input, form).toEqual({ date: studio.day, start: '18:00', end: '22:00' });
      // Saved back, the form stores the same moments.
      expect(shootTimes(input, studio.zone), form).toEqual({ shootStart: studio.start.utc, shootEnd: studio.end.utc });
      expect(formatDay(stored.shootStart, studio.zone), form).toBe(`${studio.weekday}, 6:00 PM`);
      expect(formatDay(stored.shootStart, studio.zone, true), form).toBe(`${studio.weekday}, 2027`);
    }
  });
});

const t = usePage();
const AT = '2027-01-05T10:00:00.000Z';

// One project per stored form, each from its own event lead with a signed four-hour package.
async function seed(studio: Studio): Promise<void> {
  await t.page.settings.saveSettings({ timezone: studio.zone });
  const db = await t.page.db.db();
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', email: 'maya@example.com', created_at: AT, updated_at: AT });
  await insertRow(db, 'services', { id: 's1', kind: 'package', name: 'Four hours', price_cents: 100, hours: 4, created_at: AT });
  for (const form of FORMS) {
    await insertRow(db, 'leads', { id: `L-${form}`, name: `Gala ${form}`, status: 'client', created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', {
      id: `p-${form}`, client_id: 'c1', lead_id: `L-${form}`, title: `Gala ${form}`, slug: `gala-${form}-0123456789`, status: 'booked',
      shoot_start: studio.start[form], created_at: AT, updated_at: AT,
    });
    await insertRow(db, 'proposals', {
      id: `pr-${form}`, project_id: `p-${form}`, slug: `prop-${form}`, status: 'accepted', offer: '{}',
      accepted: JSON.stringify({ packageId: 's1', addonIds: [] }), created_at: AT, accepted_at: AT,
    });
  }
}

const bookingOf = async (projectId: string) =>
  (await t.page.db.db()).select<{ start: string; end: string; sequence: number }>(
    "SELECT start, \"end\", sequence FROM bookings WHERE project_id = $1 AND status <> 'cancelled'",
    [projectId],
  );

describe('the shoot booking', () => {
  it.each(CASES)('is booked and follows a moved event on the clock of $studio.zone from a computer in $computer', async ({ studio, computer }) => {
    process.env.TZ = computer;
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2027-02-01T12:00:00.000Z'));
    try {
      await seed(studio);
      const { bookShootFromPackage } = await import('../scheduling/bookings');
      const { moveProjectsOfLead } = await import('./clients');
      for (const form of FORMS) {
        const id = await bookShootFromPackage(`p-${form}`, false);
        if (form === 'day') {
          expect(id, form).toBeNull();
          continue;
        }
        expect(await bookingOf(`p-${form}`), form).toEqual([{ start: studio.start.utc, end: plus(studio.start.utc, 4), sequence: 0 }]);
        // The event moves a day on, past the change, as the lead keeps its times: without an offset.
        const move = { start: `${studio.movedDay}T18:00`, end: `${studio.movedDay}T22:00`, venue: 'Pier 9', address: '', note: 'Moved.' };
        expect(await moveProjectsOfLead(`L-${form}`, move), form).toBe(true);
        expect(await bookingOf(`p-${form}`), form).toEqual([{ start: studio.movedUtc, end: plus(studio.movedUtc, 4), sequence: 1 }]);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});
