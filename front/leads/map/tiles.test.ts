import { resolveObjectURL } from 'node:buffer';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../../tests/js/page';
import { TILE_PNG, useTileStub } from '../../../tests/js/tileStub';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/tileStub')).onTileStub(await original<object>()));

usePage();
const stub = useTileStub();

// A fresh copy per test (the page reset the modules), so each starts with an empty cache.
const tiles = () => import('./tiles');

afterEach(() => vi.restoreAllMocks());

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(check()).toBe(true);
}

describe('fetchTile', () => {
  it('fetches a tile once with the app’s user agent and answers it as a PNG object URL', async () => {
    const { fetchTile } = await tiles();
    const [a, b] = await Promise.all([fetchTile(5, 9, 12), fetchTile(5, 9, 12)]);
    expect(a).toBe(b);
    expect(await fetchTile(5, 9, 12)).toBe(a);
    expect(stub.tiles.requests.map((r) => r.key)).toEqual(['5/9/12']);
    expect(stub.tiles.requests[0]!.headers['user-agent']).toBe('VISTREL/1.0 (lead map; https://vistrel.app/contact)');

    const blob = resolveObjectURL(a)!;
    expect(blob.type).toBe('image/png');
    expect(Buffer.from(await blob.arrayBuffer())).toEqual(TILE_PNG);
  });

  // 800 fetches over loopback HTTP fill the cache: seconds on a busy machine.
  it('keeps 800 tiles: the 801st revokes and forgets the first fetched', async () => {
    const { fetchTile, TILE_CACHE_SIZE } = await tiles();
    const revoke = vi.spyOn(URL, 'revokeObjectURL');
    const urls: string[] = [];
    for (let i = 0; i < TILE_CACHE_SIZE; i += 50) {
      urls.push(...(await Promise.all(Array.from({ length: 50 }, (_, j) => fetchTile(10, i + j, 7)))));
    }
    expect(revoke).not.toHaveBeenCalled();
    // Asking the first again doesn't make it newer: the cache keeps the order tiles arrived in.
    await fetchTile(10, 0, 7);

    await fetchTile(10, 800, 7);
    expect(revoke.mock.calls).toEqual([[urls[0]]]);
    expect(resolveObjectURL(urls[0]!)).toBeUndefined();
    stub.tiles.reset();
    await fetchTile(10, 1, 7);
    expect(stub.tiles.requests).toEqual([]);
    await fetchTile(10, 0, 7);
    expect(stub.tiles.requests.map((r) => r.key)).toEqual(['10/0/7']);
    // That pushed out the second.
    expect(revoke.mock.calls[1]).toEqual([urls[1]]);
  }, 30_000);

  it.each([
    { name: 'not found', status: 404 },
    { name: 'refused by the usage policy', status: 403 },
    { name: 'server error', status: 503 },
  ])('throws "tile " and the status when $name, and asks again next time', async ({ status }) => {
    const { fetchTile } = await tiles();
    stub.tiles.fail('3/1/2', status);
    await expect(fetchTile(3, 1, 2)).rejects.toThrow(`tile ${status}`);
    stub.tiles.reset();
    await expect(fetchTile(3, 1, 2)).resolves.toMatch(/^blob:/);
    expect(stub.tiles.requests).toHaveLength(1);
  });

  it('cancels the request when every asker has given up, and keeps nothing of it', async () => {
    const { fetchTile } = await tiles();
    stub.tiles.hold('7/3/3');
    const first = new AbortController();
    const second = new AbortController();
    const asks = [fetchTile(7, 3, 3, first.signal), fetchTile(7, 3, 3, second.signal)];
    await until(() => stub.tiles.requests.length === 1);

    first.abort();
    await expect(asks[0]).rejects.toMatchObject({ name: 'AbortError' });
    await new Promise((r) => setTimeout(r, 50));
    // The other asker still wants it.
    expect(stub.tiles.requests[0]!.cancelled).toBe(false);

    second.abort();
    await expect(asks[1]).rejects.toMatchObject({ name: 'AbortError' });
    await until(() => stub.tiles.requests[0]!.cancelled);

    stub.tiles.reset();
    await expect(fetchTile(7, 3, 3)).resolves.toMatch(/^blob:/);
    expect(stub.tiles.requests.map((r) => r.key)).toEqual(['7/3/3']);
  });

  it('refuses at once when asked with a signal already aborted', async () => {
    const { fetchTile } = await tiles();
    await expect(fetchTile(1, 0, 0, AbortSignal.abort())).rejects.toMatchObject({ name: 'AbortError' });
    expect(stub.tiles.requests).toEqual([]);
  });
});
