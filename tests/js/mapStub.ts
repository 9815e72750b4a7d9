// A loopback stand-in for the map services at once: Google's places service, four Overpass
// mirrors, OpenStreetMap's geocoder and OSRM's routes, routed by path. It records every request with the
// (fake) time it arrived and answers with the replies a test queued for that path, in order, else
// with an empty answer in the service's documented shape. A reply may hang, so a request runs
// into its time-out; onStubClock lets those and the clients' own waits pass without real time.

import { type IncomingHttpHeaders, type Server, type ServerResponse, createServer } from 'node:http';
import { vi } from 'vitest';
import { onStub } from './aiStub';
import { closeServer, enqueue, listenOnLoopback, onTheWire, sharedState, stepUntilSettled, watchTheWire } from './loopback';
import { type Page, usePage, useStub } from './page';

export const PLACES_PATH = '/places/v1/places:searchText';
export const MIRROR_PATHS = [1, 2, 3, 4].map((i) => `/overpass/${i}/api/interpreter`);
export const GEOCODER_PATH = '/nominatim/search';
// Every route request, whatever its points, is answered from this path's queue.
export const OSRM_PATH = '/osrm/route/v1/driving';

interface MapRequest {
  method: string;
  // With the query, as sent.
  path: string;
  headers: IncomingHttpHeaders;
  body: string;
  // Date.now() when it arrived: on onStubClock's fake clock, when the client sent it.
  at: number;
}

export interface MapReply {
  status?: number;
  headers?: Record<string, string>;
  // Sent as JSON; `raw` is sent as it is (as HTML) instead.
  json?: unknown;
  raw?: string;
  // 'head': never answers; 'body': sends the head and part of a body, then nothing more;
  // 'trickle': as 'body', then a blank every 10 s, so only the client's own limit ends it.
  hang?: 'head' | 'body' | 'trickle';
}

export interface MapStub {
  url: string;
  requests: MapRequest[];
  // Queues replies for requests whose path (without the query) is `path`.
  reply(path: string, ...replies: MapReply[]): void;
  // Forgets the recorded requests, the replies not yet used and hanging requests.
  reset(): void;
  close(): Promise<void>;
}

// ---- documented shapes ----

export const overpassAnswer = (elements: unknown[] = [], extra: Record<string, unknown> = {}) => ({
  version: 0.6,
  generator: 'Overpass API 0.7.62.1 084b4234',
  osm3s: {
    timestamp_osm_base: '2026-12-13T12:00:00Z',
    copyright:
      'The data included in this document is from www.openstreetmap.org. The data is made available under ODbL.',
  },
  elements,
  ...extra,
});

// The page a mirror sends when it has no slot for the caller.
export const OVERPASS_BUSY_PAGE = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en" lang="en">
<head><meta http-equiv="content-type" content="text/html; charset=utf-8" lang="en"/><title>OSM3S Response</title></head>
<body>
<p>The data included in this document is from www.openstreetmap.org. The data is made available under ODbL.</p>
<p><strong style="color:#FF0000">Error</strong>: runtime error: open64: 0 Success /osm3s_osm_base Dispatcher_Client::request_read_and_idx::timeout. The server is probably too busy to handle your request. </p>
</body>
</html>
`;

export const OVERPASS_BAD_QUERY_PAGE = `<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en" lang="en">
<head><title>OSM3S Response</title></head>
<body>
<p><strong style="color:#FF0000">Error</strong>: line 3: parse error: ';' expected - ')' found. </p>
</body>
</html>
`;

export const QUERY_TIMED_OUT_REMARK = 'runtime error: Query timed out in "query" at line 3 after 61 seconds.';

// One jsonv2 result with address details.
export const nominatimResult = ({
  display = 'Philadelphia, Philadelphia County, Pennsylvania, United States',
  lat = '39.9527237',
  lon = '-75.1635262',
  address = { city: 'Philadelphia', county: 'Philadelphia County', state: 'Pennsylvania', 'ISO3166-2-lvl4': 'US-PA' } as Record<
    string,
    string
  >,
} = {}) => ({
  place_id: 330395417,
  licence: 'Data © OpenStreetMap contributors, ODbL 1.0. http://osm.org/copyright',
  osm_type: 'relation',
  osm_id: 188022,
  lat,
  lon,
  category: 'boundary',
  type: 'administrative',
  place_rank: 16,
  importance: 0.79,
  addresstype: 'city',
  name: display.split(',')[0],
  display_name: display,
  address: { ...address, country: 'United States', country_code: 'us' },
  boundingbox: ['39.8670050', '40.1379593', '-75.2802977', '-74.9557629'],
});

// A route of overview=false: one leg, distance in metres and duration in seconds.
export const osrmRoute = ({ distance = 160934, duration = 6000 }: { distance?: unknown; duration?: unknown } = {}) => ({
  code: 'Ok',
  routes: [
    {
      legs: [{ steps: [], summary: '', weight: duration, duration, distance }],
      weight_name: 'routability',
      weight: duration,
      duration,
      distance,
    },
  ],
  waypoints: [
    { hint: 'AAAAAAAAAAA', distance: 4.2, name: 'Main Street', location: [-75.163526, 39.952724] },
    { hint: 'BBBBBBBBBBB', distance: 9.1, name: 'Market Street', location: [-74.005974, 40.712776] },
  ],
});

export const placesError = (code: number, message: string, status: string) => ({
  error: { code, message, status },
});

function defaultReply(method: string, path: string): MapReply {
  // The places service answers a search without results with an empty object.
  if (method === 'POST' && path === PLACES_PATH) return { json: {} };
  if (method === 'POST' && MIRROR_PATHS.includes(path)) return { json: overpassAnswer() };
  if (method === 'GET' && path === GEOCODER_PATH) return { json: [] };
  if (method === 'GET' && path === OSRM_PATH) return { status: 400, json: { code: 'NoRoute', message: 'Impossible route between points' } };
  return { status: 404, raw: `No route ${method} ${path}` };
}

// ---- the clock ----

// The client ports of the requests the stub holds on purpose: a held request's connection is the
// client's own.
const held = new Set<number>();

// Runs call on a fake clock (timers and Date). Time moves only while nothing is on the wire
// except held replies: then to the next timer of a second or more (a wait of the client's, or a
// request's time-out), so each request arrives at the fake time the client sent it.
export async function onStubClock<T>(call: () => Promise<T>): Promise<{ outcome: Promise<T> }> {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  const fakeSet = globalThis.setTimeout;
  const fakeClear = globalThis.clearTimeout;
  // When each timer of a second or more is due; shorter ones are Node's own HTTP housekeeping.
  const due = new Map<unknown, number>();
  const set = vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: () => void, ms = 0, ...args: unknown[]) => {
    const id = fakeSet(fn, ms, ...args);
    if (ms >= 1000) due.set(id, Date.now() + ms);
    return id;
  }) as typeof setTimeout);
  const clear = vi.spyOn(globalThis, 'clearTimeout').mockImplementation((id) => {
    due.delete(id);
    fakeClear(id);
  });
  const unwatch = watchTheWire();
  try {
    return await stepUntilSettled(call, async () => {
      await new Promise((resolve) => setImmediate(resolve));
      if (![...onTheWire].every((r) => held.has(r.socket?.localPort ?? -1))) return;
      const nowMs = Date.now();
      const next = Math.min(...[...due.values()].filter((at) => at > nowMs));
      if (Number.isFinite(next)) await vi.advanceTimersByTimeAsync(next - nowMs);
    });
  } finally {
    unwatch();
    clear.mockRestore();
    set.mockRestore();
    vi.useRealTimers();
  }
}

// ---- the server ----

export async function startMapStub(): Promise<MapStub> {
  const requests: MapRequest[] = [];
  const queued = new Map<string, MapReply[]>();
  const hanging = new Set<ServerResponse>();

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const path = req.url ?? '/';
      const method = req.method ?? 'GET';
      const headers = req.headers;
      requests.push({ method, path, headers, body: Buffer.concat(chunks).toString(), at: Date.now() });
      const bare = path.split('?')[0] ?? path;
      const route = bare.startsWith(`${OSRM_PATH}/`) ? OSRM_PATH : bare;
      const reply = queued.get(route)?.shift() ?? defaultReply(method, route);
      const head = {
        'content-type': reply.raw === undefined ? 'application/json' : 'text/html; charset=utf-8',
        // No idle connections: their keep-alive timer would run on a test's fake clock.
        connection: 'close',
        ...reply.headers,
      };
      if (reply.hang) {
        const port = req.socket.remotePort ?? -1;
        held.add(port);
        hanging.add(res);
        res.on('close', () => {
          hanging.delete(res);
          held.delete(port);
        });
        if (reply.hang !== 'head') {
          res.writeHead(200, head);
          res.write('{"version":0.6,"elements":[');
        }
        if (reply.hang === 'trickle') {
          const drip = () => {
            if (res.writableEnded || res.destroyed) return;
            res.write(' ');
            timer = setTimeout(drip, 10_000);
          };
          let timer = setTimeout(drip, 10_000);
          res.on('close', () => clearTimeout(timer));
        }
        return;
      }
      res.writeHead(reply.status ?? 200, head);
      res.end(reply.raw ?? JSON.stringify(reply.json ?? {}));
    });
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    reply(path, ...replies) {
      enqueue(queued, path, replies);
    },
    reset() {
      requests.length = 0;
      queued.clear();
      for (const res of hanging) res.destroy();
      held.clear();
    },
    close: () => closeServer(server),
  };
}

// ---- the config module ----

// `geocoder` overrides the geocoder's address (a closed port, say) until the next test.
const hosts = sharedState('mapStub', { url: '', geocoder: '' });

export function pointGeocoderAt(url: string): void {
  hosts.geocoder = url;
}

// The config module with every map service on the stub, read when a request is built. For
//   vi.mock('../core/config', async (original) => (await import('../../tests/js/mapStub')).onMapStub(await original()));
export function onMapStub<T extends object>(config: T): T {
  return {
    ...config,
    get PLACES_API_BASE() {
      return `${hosts.url}/places/v1/places`;
    },
    get OVERPASS_MIRRORS() {
      return MIRROR_PATHS.map((p) => `${hosts.url}${p}`);
    },
    get GEOCODER_BASE() {
      return hosts.geocoder || `${hosts.url}/nominatim`;
    },
    get OSRM_BASE() {
      return `${hosts.url}/osrm`;
    },
  };
}

// The config module with the map services and every AI host on their stubs, for files that
// use both.
export function onAiAndMapStubs<T extends object>(config: T): T {
  return onMapStub(onStub(config));
}

// An address on which nothing listens: a server's port, closed again.
export async function closedPortUrl(): Promise<string> {
  const server = createServer();
  const url = await listenOnLoopback(server);
  await new Promise<void>((resolve) => server.close(() => resolve()));
  return url;
}

// Starts the stub for a test file, on its own: for files whose pages come from another helper
// (useAiStub, say). Read `.map` inside the tests.
export function useMapServer(): { readonly map: MapStub } {
  return useStub(startMapStub, { hosts, as: 'map', onEach: () => (hosts.geocoder = '') });
}

// Starts the stub for a test file and gives each test a fresh page; read them in the tests.
export function useMapStub(): { readonly map: MapStub; readonly page: Page } {
  const server = useMapServer();
  const pages = usePage();
  return {
    get map() {
      return server.map;
    },
    get page() {
      return pages.page;
    },
  };
}

// The Overpass query a recorded request carried.
export function sentQuery(req: MapRequest): string {
  return new URLSearchParams(req.body).get('data') ?? '';
}

// The geocoder's q of a recorded request.
export function sentQ(req: MapRequest): string {
  return new URL(req.path, 'http://stub').searchParams.get('q') ?? '';
}
