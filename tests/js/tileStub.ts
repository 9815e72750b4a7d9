// A loopback stand-in for OpenStreetMap's tile service: GET /{z}/{x}/{y}.png answers a small PNG.
// It records every request with its headers, and a test may make a tile fail with a status or
// hold its answer (the request then stays open until the client gives up or the test resets).

import { type IncomingHttpHeaders, type Server, type ServerResponse, createServer } from 'node:http';
import { closeServer, listenOnLoopback, sharedState, withGetter } from './loopback';
import { useStub } from './page';

// A 1×1 grey PNG; the map stretches it over the tile's square.
export const TILE_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGN4BgAA6ADnJ9uH/gAAAABJRU5ErkJggg==',
  'base64',
);

interface TileRequest {
  // "z/x/y" of /z/x/y.png, else the path as sent.
  key: string;
  headers: IncomingHttpHeaders;
  // The client closed the connection before the answer was sent.
  cancelled: boolean;
}

export interface TileStub {
  url: string;
  requests: TileRequest[];
  // The next asks for tile "z/x/y" answer this status.
  fail(key: string, status: number): void;
  // The next asks for tile "z/x/y" get no answer until reset() or the client leaves.
  hold(key: string): void;
  reset(): void;
  close(): Promise<void>;
}

export async function startTileStub(): Promise<TileStub> {
  const requests: TileRequest[] = [];
  const failing = new Map<string, number>();
  const held = new Set<string>();
  const open = new Set<ServerResponse>();

  const server: Server = createServer((req, res) => {
    req.resume();
    const m = /^\/(\d+\/\d+\/\d+)\.png$/.exec(req.url ?? '');
    const record: TileRequest = { key: m?.[1] ?? req.url ?? '', headers: req.headers, cancelled: false };
    requests.push(record);
    res.on('close', () => {
      open.delete(res);
      if (!res.writableFinished) record.cancelled = true;
    });
    if (!m || req.method !== 'GET') {
      res.writeHead(404, { 'content-type': 'text/plain', connection: 'close' });
      res.end('Not found');
      return;
    }
    if (held.has(record.key)) {
      open.add(res);
      return;
    }
    const status = failing.get(record.key);
    if (status) {
      res.writeHead(status, { 'content-type': 'text/plain', connection: 'close' });
      res.end(`Tile ${status}`);
      return;
    }
    res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'max-age=604800', connection: 'close' });
    res.end(TILE_PNG);
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    fail(key, status) {
      failing.set(key, status);
    },
    hold(key) {
      held.add(key);
    },
    reset() {
      requests.length = 0;
      failing.clear();
      held.clear();
      for (const res of open) res.destroy();
    },
    close: () => closeServer(server),
  };
}

const hosts = sharedState('tileStub', { url: '' });

// The config module with the tile service on the stub; other stubs' getters are kept:
//   vi.mock('../core/config', async (original) => (await import('../../tests/js/tileStub')).onTileStub(await original()));
export function onTileStub<T extends object>(config: T): T {
  return withGetter(config, 'TILE_BASE', () => hosts.url);
}

// Starts the stub for a test file and forgets each test's requests; pair it with a page.
export function useTileStub(): { readonly tiles: TileStub } {
  return useStub(startTileStub, { hosts, as: 'tiles' });
}
