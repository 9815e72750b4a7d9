// A loopback stand-in for the part of Cloudflare's API v4 the page cache purge uses, under
// "/client/v4" as the real one is (so the test web proxy can hand it api.cloudflare.com as is):
//   GET  /user/tokens/verify
//   GET  /zones?name=NAME              the zones the test added whose name is NAME
//   POST /zones/{id}/purge_cache       {"prefixes": [...]}: 1 to 100 prefixes without a scheme
// Every answer is Cloudflare's envelope {success, errors, messages, result}; a request without
// "Authorization: Bearer" and the accepted token is refused as Cloudflare refuses it. Requests
// are recorded; replies a test queues answer the next requests instead, in order.

import { type Server, createServer } from 'node:http';
import { closeServer, listenOnLoopback, sharedState, withGetter } from './loopback';
import { useStub } from './page';

const CLOUDFLARE_PATH = '/client/v4';
// The token the stub accepts.
export const CLOUDFLARE_TOKEN = 'cf-test-token_0123456789';

interface CloudflareRequest {
  method: string;
  // After CLOUDFLARE_PATH, with the query.
  path: string;
  authorization: string;
  contentType: string;
  // The parsed JSON body; null without one.
  body: unknown;
}

export interface CloudflareReply {
  status?: number;
  // A JSON value, or raw text for a body that is not JSON.
  json?: unknown;
  raw?: string;
}

export interface CloudflareStub {
  url: string;
  requests: CloudflareRequest[];
  // Zones Cloudflare knows for this token, by name.
  addZone(name: string, id: string): void;
  reply(...replies: CloudflareReply[]): void;
  // The prefixes every purge request carried, in order, one list per request.
  purges(): { zone: string; prefixes: string[] }[];
  reset(): void;
  close(): Promise<void>;
}

interface CloudflareError {
  code: number;
  message: string;
}

export const envelope = (result: unknown, errors: CloudflareError[] = []) => ({
  success: errors.length === 0,
  errors,
  messages: [],
  result: errors.length ? null : result,
});

export const cloudflareFailure = (code: number, message: string) => envelope(null, [{ code, message }]);

export async function startCloudflareStub(): Promise<CloudflareStub> {
  const requests: CloudflareRequest[] = [];
  const queued: CloudflareReply[] = [];
  const zones = new Map<string, string>();

  function answer(req: CloudflareRequest, url: URL): CloudflareReply {
    if (req.authorization !== `Bearer ${CLOUDFLARE_TOKEN}`) {
      return { status: 401, json: cloudflareFailure(10000, 'Authentication error') };
    }
    const path = url.pathname.slice(CLOUDFLARE_PATH.length);
    if (req.method === 'GET' && path === '/user/tokens/verify') {
      return {
        json: {
          ...envelope({ id: 'a1b2c3', status: 'active' }),
          messages: [{ code: 10000, message: 'This API Token is valid and active', type: null }],
        },
      };
    }
    if (req.method === 'GET' && path === '/zones') {
      const name = url.searchParams.get('name') ?? '';
      const found = [...zones].filter(([n]) => n === name).map(([n, id]) => ({ id, name: n, status: 'active' }));
      return {
        json: {
          ...envelope(found),
          result_info: { page: 1, per_page: 20, count: found.length, total_count: found.length, total_pages: 1 },
        },
      };
    }
    const purge = /^\/zones\/([^/]+)\/purge_cache$/.exec(path);
    if (req.method === 'POST' && purge) {
      const id = decodeURIComponent(purge[1] ?? '');
      if (![...zones.values()].includes(id)) {
        const text = 'Could not route to /zones/purge_cache, perhaps your object identifier is invalid?';
        return { status: 404, json: cloudflareFailure(7003, text) };
      }
      const prefixes = (req.body as { prefixes?: unknown } | null)?.prefixes;
      const valid =
        Array.isArray(prefixes) &&
        prefixes.length > 0 &&
        prefixes.length <= 100 &&
        prefixes.every((p) => typeof p === 'string' && p !== '' && !/^[a-z]+:\/\//i.test(p));
      if (!valid) {
        const text = 'Request must contain one of "purge_everything", "files", "tags", "hosts" or "prefixes"';
        return { status: 400, json: cloudflareFailure(1012, text) };
      }
      return { json: envelope({ id }) };
    }
    return { status: 404, json: cloudflareFailure(7000, 'No route for that URI') };
  }

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://stub');
      const text = Buffer.concat(chunks).toString('utf8');
      let body: unknown = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = text;
      }
      const request: CloudflareRequest = {
        method: req.method ?? 'GET',
        path: url.pathname.slice(CLOUDFLARE_PATH.length) + url.search,
        authorization: req.headers.authorization ?? '',
        contentType: req.headers['content-type'] ?? '',
        body,
      };
      requests.push(request);
      const reply: CloudflareReply = !url.pathname.startsWith(`${CLOUDFLARE_PATH}/`)
        ? { status: 404, json: cloudflareFailure(7000, 'No route for that URI') }
        : (queued.shift() ?? answer(request, url));
      // No idle connections: their keep-alive timer would run on a test's fake clock.
      res.writeHead(reply.status ?? 200, { 'content-type': 'application/json', connection: 'close' });
      res.end(reply.raw ?? JSON.stringify(reply.json ?? {}));
    });
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    addZone(name, id) {
      zones.set(name, id);
    },
    reply(...replies) {
      queued.push(...replies);
    },
    purges() {
      return requests.flatMap((r) => {
        const m = r.method === 'POST' ? /^\/zones\/([^/]+)\/purge_cache$/.exec(r.path) : null;
        const prefixes = (r.body as { prefixes?: string[] } | null)?.prefixes;
        return m && Array.isArray(prefixes) ? [{ zone: decodeURIComponent(m[1] ?? ''), prefixes }] : [];
      });
    },
    reset() {
      requests.length = 0;
      queued.length = 0;
      zones.clear();
    },
    close: () => closeServer(server),
  };
}

const hosts = sharedState('cloudflareStub', { url: '' });

// The config module with Cloudflare on the stub. Other stubs' getters are kept, so it composes
// with them in any order:
//   vi.mock('../core/config', async (original) =>
//     (await import('../../tests/js/cloudflareStub')).onCloudflareStub(await original()));
export function onCloudflareStub<T extends object>(config: T): T {
  return withGetter(config, 'CLOUDFLARE_API_BASE', () => `${hosts.url}${CLOUDFLARE_PATH}`);
}

// Starts the stub for a test file and forgets each test's requests and zones; pair it with a page.
export function useCloudflareStub(): { readonly cloudflare: CloudflareStub } {
  return useStub(startCloudflareStub, { hosts, as: 'cloudflare' });
}
