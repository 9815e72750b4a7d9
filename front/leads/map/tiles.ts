// The lead map's tiles, fetched through the HTTP bridge (so the tile service sees who asks, as
// its usage policy wants) and kept as object URLs. Only the map's own chunk imports this.

import { ABORTED_TEXT, fetch } from '../../../framework/js/http';
import { TILE_BASE, TILE_CONTACT_URL } from '../../core/settings/config';

export const TILE_CACHE_SIZE = 800;

const CONNECT_TIMEOUT_MS = 10_000;
const TIMEOUT_MS = 30_000;
// A tile is a few tens of kilobytes; anything far larger is not a tile.
const MAX_TILE_BYTES = 2 * 1024 * 1024;

function tileUserAgent(): string {
  return `VISTREL/1.0 (lead map; ${TILE_CONTACT_URL})`;
}

// "z/x/y" → object URL, oldest first: panning back and forth finds its tiles here, and the
// number of decoded PNGs held stays bounded.
const cache = new Map<string, string>();

// One request per tile in flight, however many ask; it is cancelled once every asker has gone.
interface Pending {
  answer: Promise<string>;
  controller: AbortController;
  waiting: number;
}
const pending = new Map<string, Pending>();

function remember(key: string, url: string): void {
  cache.set(key, url);
  while (cache.size > TILE_CACHE_SIZE) {
    const [oldest, oldUrl] = cache.entries().next().value as [string, string];
    cache.delete(oldest);
    URL.revokeObjectURL(oldUrl);
  }
}

function aborted(): DOMException {
  return new DOMException(ABORTED_TEXT, 'AbortError');
}

async function download(key: string, signal: AbortSignal): Promise<string> {
  const res = await fetch(`${TILE_BASE}/${key}.png`, {
    headers: { 'User-Agent': tileUserAgent(), Accept: 'image/png,image/*;q=0.8' },
    signal,
    connectTimeout: CONNECT_TIMEOUT_MS,
    timeout: TIMEOUT_MS,
    maxBytes: MAX_TILE_BYTES,
  });
  if (!res.ok) throw new Error(`tile ${res.status}`);
  const bytes = await res.arrayBuffer();
  // Given up on while the body was read: not kept, nobody wants it.
  if (signal.aborted) throw aborted();
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  remember(key, url);
  return url;
}

// The object URL of tile z/x/y. A failing status throws "tile " and the status; a failed or
// cancelled tile is not kept, so the next ask tries again.
export function fetchTile(z: number, x: number, y: number, signal?: AbortSignal): Promise<string> {
  const key = `${z}/${x}/${y}`;
  const hit = cache.get(key);
  if (hit) return Promise.resolve(hit);
  if (signal?.aborted) return Promise.reject(aborted());

  let p = pending.get(key);
  if (!p) {
    const controller = new AbortController();
    const entry: Pending = { answer: download(key, controller.signal), controller, waiting: 0 };
    entry.answer
      .finally(() => {
        if (pending.get(key) === entry) pending.delete(key);
      })
      .catch(() => {});
    pending.set(key, entry);
    p = entry;
  }
  const shared = p;
  shared.waiting++;
  if (!signal) return shared.answer;

  return new Promise<string>((resolve, reject) => {
    const leave = () => {
      reject(aborted());
      if (--shared.waiting === 0) {
        if (pending.get(key) === shared) pending.delete(key);
        shared.controller.abort();
      }
    };
    signal.addEventListener('abort', leave, { once: true });
    shared.answer.then(
      (url) => {
        signal.removeEventListener('abort', leave);
        resolve(url);
      },
      (e: unknown) => {
        signal.removeEventListener('abort', leave);
        reject(e);
      },
    );
  });
}
