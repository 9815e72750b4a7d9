import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useAiStub } from '../../../tests/js/aiStub';
import { MIRROR_PATHS, overpassAnswer, useMapServer } from '../../../tests/js/mapStub';
import { searchInput as input } from '../../../tests/js/searchInput';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onAiAndMapStubs(await original<object>()));

const stub = useAiStub();
const server = useMapServer();


const node = (id: number, name: string) => ({ type: 'node', id, lat: 40.01, lon: -75.01, tags: { name, amenity: 'restaurant' } });

async function jobs(home = true) {
  await stub.page.settings.saveSettings(home ? { homeLat: 40, homeLng: -75, homeLabel: 'Springfield, PA' } : {});
  // The jobs load the search and the audits on first use; loaded here, the waits time only the job.
  await Promise.all([import('./search'), import('../research/audit')]);
  return import('./leadJobs');
}

function doneEvents(): { message: string; tone?: string }[] {
  const seen: { message: string; tone?: string }[] = [];
  window.addEventListener('vl-job-done', (e) => seen.push((e as CustomEvent).detail));
  return seen;
}

describe('job messages', () => {
  it.each([
    [{ added: 1, found: 4 }, 'Search finished: 1 new lead (4 found).'],
    [{ added: 3, found: 3 }, 'Search finished: 3 new leads (3 found).'],
    [{ added: 0, found: 5 }, 'Search finished. All 5 were already on your list.'],
    [{ added: 0, found: 0 }, 'Search finished. Nothing new turned up.'],
  ])('search %j', async (counts, message) => {
    const { searchDoneMessage } = await import('./leadJobs');
    expect(searchDoneMessage({ ...counts, notes: [], mapFailed: 0, mapTotal: 1 })).toBe(message);
  });

  it.each([
    [{ ok: 1, failed: 0 }, { message: 'Audits finished: 1 lead audited.' }],
    [{ ok: 4, failed: 2 }, { message: 'Audits finished: 4 leads audited, 2 failed.' }],
    [{ ok: 0, failed: 2 }, { message: 'Audits finished: 0 leads audited, 2 failed.', tone: 'error' }],
  ])('audit %j', async (counts, answer) => {
    const { auditDoneMessage } = await import('./leadJobs');
    expect(auditDoneMessage({ ...counts, errors: [] })).toEqual(answer);
  });
});

describe('the search job', () => {
  it('runs in the background, one at a time, and tells the screens and the app', async () => {
    const { startSearchJob, useJobs, clearFinishedJobs } = await jobs();
    server.map.reply(MIRROR_PATHS[0]!, { json: overpassAnswer([node(1, 'Corner Diner')]) });
    const seen = doneEvents();
    const { result } = renderHook(() => useJobs());
    let started = false;
    act(() => {
      started = startSearchJob(input());
    });
    expect(started).toBe(true);
    expect(result.current.search?.running).toBe(true);
    expect(startSearchJob(input())).toBe(false);
    await vi.waitFor(() => expect(result.current.search?.running).toBe(false));
    expect(result.current.search).toMatchObject({ result: { added: 1, found: 1 }, error: null });
    expect(seen).toEqual([{ message: 'Search finished: 1 new lead (1 found).' }]);
    act(() => clearFinishedJobs());
    expect(result.current.search).toBeUndefined();
  });

  it('announces a search that stopped as an error', async () => {
    const { startSearchJob, jobStates } = await jobs(false);
    const seen = doneEvents();
    expect(startSearchJob(input())).toBe(true);
    await vi.waitFor(() => expect(jobStates().search?.running).toBe(false));
    expect(jobStates().search?.error).toBe('Set a home location in Settings, or type an area to search.');
    expect(seen).toEqual([{ message: 'The search stopped: Set a home location in Settings, or type an area to search.', tone: 'error' }]);
  });

  it('and a scheduled run of the same search side by side add each place once', async () => {
    const { startSearchJob, jobStates } = await jobs();
    const saved = await import('./savedSearches');
    const places = overpassAnswer([node(1, 'Corner Diner'), node(2, 'Side Bistro'), node(3, 'Third Place')]);
    server.map.reply(MIRROR_PATHS[0]!, { json: places }, { json: places });
    const id = await saved.saveSearch('Cafes', input());
    const [search] = await saved.listSavedSearches();
    expect(startSearchJob(input())).toBe(true);
    const scheduled = await saved.runSearch(search!);
    await vi.waitFor(() => expect(jobStates().search?.running).toBe(false));
    const db = await stub.page.db.db();
    expect(await db.select('SELECT name FROM leads ORDER BY name')).toHaveLength(3);
    expect(scheduled.added + (jobStates().search?.result?.added ?? 0)).toBe(3);
    expect(id).toBeTruthy();
  });
});

describe('the audit job', () => {
  it('answers false for an empty list or while one runs', async () => {
    const { startAuditJob, jobStates } = await jobs();
    expect(startAuditJob([])).toBe(false);
    const seen = doneEvents();
    const db = await stub.page.db.db();
    await db.execute(
      "INSERT INTO leads (id, name, status, created_at, updated_at) VALUES ('a', 'No Site Cafe', 'new', '2026-01-01', '2026-01-01')",
    );
    expect(startAuditJob([{ id: 'a', name: 'No Site Cafe' }])).toBe(true);
    expect(startAuditJob([{ id: 'a', name: 'No Site Cafe' }])).toBe(false);
    await vi.waitFor(() => expect(jobStates().audit?.running).toBe(false));
    expect(jobStates().audit?.result).toMatchObject({ ok: 1, failed: 0 });
    expect(seen).toEqual([{ message: 'Audits finished: 1 lead audited.' }]);
  });
});
