// A loopback stand-in for Socrata's SODA endpoints, `/resource/{dataset}.json`, on whatever host
// name a request was routed to it under. It records every request with its query keys as sent and
// answers with the replies a test queued for the dataset, in order, else with no rows. Rows go out
// as a JSON array, cut to the query's $limit as the real service does; $where is not evaluated.

import { type IncomingHttpHeaders, type Server, createServer } from 'node:http';
import { closeServer, enqueue, listenOnLoopback, sharedState } from './loopback';
import { useStub } from './page';

interface SocrataRequest {
  method: string;
  // The Host header the request carried.
  host: string;
  dataset: string;
  // With the query, as sent.
  path: string;
  // The decoded query keys.
  where: string | null;
  order: string | null;
  limit: string | null;
  select: string | null;
  headers: IncomingHttpHeaders;
}

interface SocrataReply {
  status?: number;
  // Sent as a JSON array; `raw` is sent as it is instead.
  rows?: unknown[];
  raw?: string;
}

interface SocrataStub {
  url: string;
  requests: SocrataRequest[];
  // Queues replies for the dataset id.
  reply(dataset: string, ...replies: SocrataReply[]): void;
  // Forgets the recorded requests and the replies not yet used.
  reset(): void;
  close(): Promise<void>;
}

// The service's error body, as it answers a query it can't compile.
export const socrataError = (message = "Could not parse SoQL query", code = 'query.compiler.malformed') => ({
  code,
  error: true,
  message,
  data: {},
});

// A GeoJSON point, as location columns come.
export const point = (lat: number, lng: number) => ({ type: 'Point', coordinates: [lng, lat] });

const RESOURCE = /^\/resource\/([a-z0-9]{4}-[a-z0-9]{4})\.json$/;

async function startSocrataStub(): Promise<SocrataStub> {
  const requests: SocrataRequest[] = [];
  const queued = new Map<string, SocrataReply[]>();

  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const path = req.url ?? '/';
      const url = new URL(path, 'http://stub');
      const dataset = RESOURCE.exec(url.pathname)?.[1] ?? '';
      const q = url.searchParams;
      requests.push({
        method: req.method ?? 'GET',
        host: req.headers.host ?? '',
        dataset,
        path,
        where: q.get('$where'),
        order: q.get('$order'),
        limit: q.get('$limit'),
        select: q.get('$select'),
        headers: req.headers,
      });
      const head = { 'content-type': 'application/json; charset=utf-8', connection: 'close' };
      if (!dataset) {
        res.writeHead(404, head);
        res.end(JSON.stringify(socrataError(`Not found: ${url.pathname}`, 'not_found')));
        return;
      }
      const reply = queued.get(dataset)?.shift() ?? { rows: [] };
      res.writeHead(reply.status ?? 200, head);
      if (reply.raw !== undefined) {
        res.end(reply.raw);
        return;
      }
      const limit = Number(q.get('$limit') ?? 1000);
      res.end(JSON.stringify((reply.rows ?? []).slice(0, limit)));
    });
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    reply(dataset, ...replies) {
      enqueue(queued, dataset, replies);
    },
    reset() {
      requests.length = 0;
      queued.clear();
    },
    close: () => closeServer(server),
  };
}

// ---- the config module ----

const hosts = sharedState('socrataStub', { url: '' });

// The config module with every open-data portal on the stub, read when a request is built. For
//   vi.mock('../core/config', async (original) => (await import('../../tests/js/socrataStub')).onSocrataStub(await original()));
export function onSocrataStub<T extends { OPEN_DATA_HOSTS: Readonly<Record<string, string>> }>(config: T): T {
  const portals = Object.keys(config.OPEN_DATA_HOSTS);
  return {
    ...config,
    get OPEN_DATA_HOSTS() {
      return Object.fromEntries(portals.map((id) => [id, hosts.url]));
    },
  };
}

// Starts the stub for a test file and forgets each test's requests; read `.stub` in the tests.
export function useSocrataStub(): { readonly stub: SocrataStub } {
  return useStub(startSocrataStub, { hosts });
}
