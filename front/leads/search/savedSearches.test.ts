import { describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { MIRROR_PATHS, OVERPASS_BAD_QUERY_PAGE, onStubClock, overpassAnswer, useMapServer } from '../../../tests/js/mapStub';
import { useTimeZone } from '../../../tests/js/timeZone';
import { searchInput as input } from '../../../tests/js/searchInput';

// The first test loads everything a search runs on cold: seconds on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

// The schedule is local time: New York has both changes of summer time.
useTimeZone('America/New_York');

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onAiAndMapStubs(await original<object>()));

const stub = useAiStub();
const server = useMapServer();


async function searches(settings: Record<string, unknown> = { homeLat: 40, homeLng: -75, homeLabel: 'Springfield, PA' }) {
  await stub.storeClaudeKey();
  await stub.page.settings.saveSettings(settings);
  return { ...(await import('./savedSearches')), db: await stub.page.db.db() };
}

const node = (id: number, name: string) => ({
  type: 'node',
  id,
  lat: 40.01,
  lon: -75.01,
  tags: { name, amenity: 'restaurant', website: `https://${name.toLowerCase().replace(/\W/g, '')}.invalid` },
});

describe('nextRunTime', () => {
  it.each([
    ['at the hour exactly: tomorrow', 'daily', '2026-06-10T07:00:00-04:00', '2026-06-11T07:00:00-04:00'],
    ['a minute before: today', 'daily', '2026-06-10T06:59:00-04:00', '2026-06-10T07:00:00-04:00'],
    ['weekly on its own day after the hour: a week on', 'weekly-0', '2026-06-14T08:00:00-04:00', '2026-06-21T07:00:00-04:00'],
    ['weekly from midweek', 'weekly-5', '2026-06-10T12:00:00-04:00', '2026-06-12T07:00:00-04:00'],
    ['into summer time: 23 hours later', 'daily', '2026-03-07T08:00:00-05:00', '2026-03-08T07:00:00-04:00'],
    ['out of summer time: 25 hours later', 'daily', '2026-10-31T08:00:00-04:00', '2026-11-01T07:00:00-05:00'],
    ['off', 'off', '2026-06-10T12:00:00-04:00', null],
  ])('%s', async (_, schedule, from, next) => {
    const { nextRunTime } = await import('./savedSearches');
    const at = nextRunTime(schedule, 7, new Date(from));
    expect(at).toBe(next === null ? null : new Date(next).toISOString());
  });
});

describe('saved searches', () => {
  it('saves, lists, patches and deletes, keeping the runs', async () => {
    const { saveSearch, listSavedSearches, updateSavedSearch, deleteSavedSearch, db } = await searches();
    const id = await saveSearch('  ', input());
    expect(await listSavedSearches()).toEqual([
      expect.objectContaining({ id, name: 'Saved search', schedule: 'off', autoAudit: false, nextRunAt: null, lastAdded: null, lastNote: '' }),
    ]);
    await updateSavedSearch(id, { name: 'Cafes', schedule: 'daily', autoAudit: true });
    const [saved] = await listSavedSearches();
    expect(saved).toMatchObject({ name: 'Cafes', schedule: 'daily', autoAudit: true, input: input() });
    expect(Date.parse(saved!.nextRunAt!)).toBeGreaterThan(Date.now());
    await db.execute("INSERT INTO search_runs (id, search_id, at, found, added) VALUES ('r1', $1, '2026-01-01', 5, 2)", [id]);
    expect((await listSavedSearches())[0]?.lastAdded).toBe(2);
    await deleteSavedSearch(id);
    expect(await listSavedSearches()).toEqual([]);
    expect(await db.select('SELECT id FROM search_runs')).toEqual([{ id: 'r1' }]);
  });

  it('moves the next run first, records a failure and answers it', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, runSearch } = await searches({ homeLat: null, homeLng: null });
    const id = await saveSearch('Cafes', input());
    await updateSavedSearch(id, { schedule: 'daily' });
    const [saved] = await listSavedSearches();
    const run = await runSearch({ ...saved!, nextRunAt: '2020-01-01T00:00:00.000Z' });
    expect(run).toEqual({ name: 'Cafes', added: 0, queued: 0, error: 'Set a home location in Settings, or type an area to search.' });
    const [after] = await listSavedSearches();
    expect(after?.lastNote).toBe('Failed: Set a home location in Settings, or type an area to search.');
    expect(after?.nextRunAt).toBe(saved?.nextRunAt);
    expect(after?.lastRunAt).not.toBeNull();
  });

  it('tries a weekly search again in an hour when open map data was down', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, runSearch } = await searches();
    for (const path of [...MIRROR_PATHS, MIRROR_PATHS[0]!]) server.map.reply(path, { status: 400, raw: OVERPASS_BAD_QUERY_PAGE });
    const id = await saveSearch('Cafes', input());
    await updateSavedSearch(id, { schedule: 'weekly-3' });
    const [saved] = await listSavedSearches();
    const { outcome } = await onStubClock(() => runSearch(saved!));
    const run = await outcome;
    expect(run.note).toMatch(/^The map search was skipped: /);
    const [after] = await listSavedSearches();
    const inMs = Date.parse(after!.nextRunAt!) - Date.parse(after!.lastRunAt!);
    expect(inMs).toBeGreaterThanOrEqual(3600_000);
    expect(inMs).toBeLessThan(3600_000 + 60_000);
    expect(after?.lastNote).toMatch(/^The map search was skipped: /);
  });

  it('sends only the leads this run added that are still new to the half-price audits', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, runSearch, db } = await searches();
    await db.execute(
      "INSERT INTO leads (id, name, status, created_at, updated_at, website) VALUES ('old', 'Old Cafe', 'new', '2026-01-01', '2026-01-01', 'https://oldcafe.invalid')",
    );
    server.map.reply(MIRROR_PATHS[0]!, { json: overpassAnswer([node(1, 'Corner Diner'), node(2, 'Side Bistro')]) });
    const id = await saveSearch('Cafes', input());
    await updateSavedSearch(id, { autoAudit: true });
    const [saved] = await listSavedSearches();
    const run = await runSearch(saved!);
    expect(run).toMatchObject({ name: 'Cafes', added: 2 });
    const sent = await db.select<{ lead_id: string }>('SELECT lead_id FROM batch_items');
    expect(sent.map((r) => r.lead_id)).not.toContain('old');
    expect(run.queued).toBe(sent.length);
    expect(run.queued).toBe(2);
  });

  it('audits none of the leads added by hand while it runs', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, runSearch, db } = await searches();
    server.map.reply(MIRROR_PATHS[0]!, { json: overpassAnswer([node(1, 'Corner Diner'), node(2, 'Side Bistro')]) });
    const id = await saveSearch('Cafes', input());
    await updateSavedSearch(id, { autoAudit: true });
    const [saved] = await listSavedSearches();
    // A lead typed in by hand in the same minute, after the run began and before it ends.
    const original = db.execute.bind(db);
    const spy = vi.spyOn(db, 'execute').mockImplementation(async (text, values) => {
      if (text.startsWith('INSERT INTO search_runs')) {
        const at = new Date().toISOString();
        await original(
          "INSERT INTO leads (id, name, status, created_at, updated_at, website) VALUES ('hand', 'Hand Cafe', 'new', $1, $1, 'https://handcafe.invalid')",
          [at],
        );
      }
      return original(text, values);
    });
    try {
      expect(await runSearch(saved!)).toMatchObject({ added: 2, queued: 2 });
    } finally {
      spy.mockRestore();
    }
    const sent = await db.select<{ name: string }>('SELECT l.name FROM batch_items i JOIN leads l ON l.id = i.lead_id ORDER BY l.name');
    expect(sent.map((r) => r.name)).toEqual(['Corner Diner', 'Side Bistro']);
  });

  it('two overlapping runs send each lead to one batch', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, runSearch, db } = await searches();
    // Their finds overlap: each run makes some of the leads.
    server.map.reply(
      MIRROR_PATHS[0]!,
      { json: overpassAnswer([node(1, 'Corner Diner'), node(2, 'Side Bistro')]) },
      { json: overpassAnswer([node(2, 'Side Bistro'), node(3, 'Dock Grill')]) },
    );
    for (const name of ['Cafes', 'Diners']) await updateSavedSearch(await saveSearch(name, input()), { autoAudit: true });
    const runs = await Promise.all((await listSavedSearches()).map((s) => runSearch(s)));
    expect(runs.reduce((n, r) => n + r.added, 0)).toBe(3);
    const items = await db.select<{ lead_id: string; batches: number }>(
      'SELECT lead_id, count(*) AS batches FROM batch_items GROUP BY lead_id',
    );
    expect(items.map((i) => i.batches)).toEqual([1, 1, 1]);
    expect(runs.reduce((n, r) => n + r.queued, 0)).toBe(3);
  });

  it('runs each due search once, answers a second asker the same run, and mends a clock set back', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, runDueSearches, runSearch, db } = await searches();
    stub.ai.reply('/v1/messages', { json: claudeMessage('{"results":[]}') });
    const due = await saveSearch('Due', input({ categories: [], mapSearch: false, signals: ['opening'] }));
    const ahead = await saveSearch('Far ahead', input());
    const off = await saveSearch('Off', input());
    for (const id of [due, ahead]) await updateSavedSearch(id, { schedule: 'daily' });
    const past = new Date(Date.now() - 60_000).toISOString();
    const tenDays = new Date(Date.now() + 10 * 86_400_000).toISOString();
    await db.execute('UPDATE searches SET next_run_at = $1 WHERE id IN ($2, $3)', [past, due, off]);
    await db.execute('UPDATE searches SET next_run_at = $1 WHERE id = $2', [tenDays, ahead]);

    const [dueSearch] = await listSavedSearches();
    const running = runDueSearches();
    // A hand run of the search the timer is running is that run.
    const byHand = runSearch(dueSearch!);
    const results = await running;
    expect(results).toEqual([{ name: 'Due', added: 0, queued: 0 }]);
    expect(await byHand).toBe(results[0]);
    expect(stub.ai.requests).toHaveLength(1);

    const after = Object.fromEntries((await listSavedSearches()).map((s) => [s.name, s]));
    expect(Date.parse(after['Far ahead']!.nextRunAt!) - Date.now()).toBeLessThan(86_400_000 + 3600_000);
    expect(after.Off?.lastRunAt).toBeNull();
    expect(await runDueSearches()).toEqual([]);
  });

  it('runs a scheduled search again at the next tick when a run here was cut off, though its next run was moved', async () => {
    const { saveSearch, updateSavedSearch, runDueSearches } = await searches();
    stub.ai.reply('/v1/messages', { json: claudeMessage('{"results":[]}') });
    const id = await saveSearch('Cut off', input({ categories: [], mapSearch: false, signals: ['opening'] }));
    await updateSavedSearch(id, { schedule: 'daily' });
    // What a run killed after it moved the next run leaves.
    await stub.page.settings.setFlag(`searchRunning:${id}`);
    expect(await runDueSearches()).toEqual([{ name: 'Cut off', added: 0, queued: 0 }]);
    expect(await runDueSearches()).toEqual([]);
  });

  it('moves every next run when the hour changes', async () => {
    const { saveSearch, updateSavedSearch, listSavedSearches, watchScheduleHour } = await searches();
    const id = await saveSearch('Cafes', input());
    await updateSavedSearch(id, { schedule: 'daily' });
    const stop = watchScheduleHour();
    await stub.page.settings.saveSettings({ scheduleHour: 9 });
    await vi.waitFor(async () => expect(new Date((await listSavedSearches())[0]!.nextRunAt!).getHours()).toBe(9));
    stop();
  });

  it('sums what each saved search added since a time, for the digest', async () => {
    const { saveSearch, searchAddsSince, db } = await searches();
    const a = await saveSearch('Cafes', input());
    const b = await saveSearch('Salons', input());
    const runs: [string, string, number][] = [
      [a, '2026-12-01T10:00:00.000Z', 2],
      [a, '2026-12-02T10:00:00.000Z', 3],
      [a, '2026-11-01T10:00:00.000Z', 7],
      [b, '2026-12-02T10:00:00.000Z', 0],
    ];
    for (const [id, at, added] of runs) {
      await db.execute('INSERT INTO search_runs (id, search_id, at, found, added) VALUES ($1, $2, $3, 9, $4)', [`${id}${at}`, id, at, added]);
    }
    expect(await searchAddsSince('2026-11-30T00:00:00.000Z')).toEqual([{ name: 'Cafes', added: 5 }]);
  });
});
