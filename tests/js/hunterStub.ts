// A loopback stand-in for Hunter's domain search (GET /v2/domain-search?domain=&limit=&api_key=).
// It records every request and answers with the replies a test queued, in order, else with a
// domain that has no addresses; a request without api_key is refused as Hunter refuses it.

import { type Server, createServer } from 'node:http';
import { closeServer, listenOnLoopback, sharedState, withGetter } from './loopback';
import { useStub } from './page';

const DOMAIN_SEARCH_PATH = '/v2/domain-search';

interface HunterRequest {
  method: string;
  // With the query, as sent.
  path: string;
}

interface HunterReply {
  status?: number;
  json?: unknown;
}

interface HunterStub {
  url: string;
  requests: HunterRequest[];
  reply(...replies: HunterReply[]): void;
  reset(): void;
  close(): Promise<void>;
}

interface HunterEmail {
  value: string;
  confidence: number;
  first_name: string | null;
  last_name: string | null;
}

// A domain search answer in Hunter's documented shape.
export function domainSearch(domain: string, emails: HunterEmail[]) {
  return {
    data: {
      domain,
      disposable: false,
      webmail: false,
      accept_all: false,
      pattern: '{first}',
      organization: null,
      emails: emails.map((e) => ({
        type: 'personal',
        sources: [],
        position: null,
        seniority: null,
        department: null,
        linkedin: null,
        twitter: null,
        phone_number: null,
        verification: { date: null, status: null },
        ...e,
      })),
    },
    meta: { results: emails.length, limit: 5, offset: 0, params: { domain, type: null } },
  };
}

export const hunterError = (code: number, id: string, details: string) => ({ errors: [{ id, code, details }] });

async function startHunterStub(): Promise<HunterStub> {
  const requests: HunterRequest[] = [];
  const queued: HunterReply[] = [];

  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const path = req.url ?? '/';
      const method = req.method ?? 'GET';
      requests.push({ method, path });
      const url = new URL(path, 'http://stub');
      let reply: HunterReply;
      if (method !== 'GET' || url.pathname !== DOMAIN_SEARCH_PATH) {
        reply = { status: 404, json: hunterError(404, 'route_not_found', 'The route does not exist') };
      } else if (!url.searchParams.get('api_key')) {
        const details = 'No user found for the API key supplied';
        reply = { status: 401, json: hunterError(401, 'authentication_failed', details) };
      } else {
        reply = queued.shift() ?? { json: domainSearch(url.searchParams.get('domain') ?? '', []) };
      }
      // No idle connections: their keep-alive timer would run on a test's fake clock.
      res.writeHead(reply.status ?? 200, { 'content-type': 'application/json', connection: 'close' });
      res.end(JSON.stringify(reply.json ?? {}));
    });
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    reply(...replies) {
      queued.push(...replies);
    },
    reset() {
      requests.length = 0;
      queued.length = 0;
    },
    close: () => closeServer(server),
  };
}

const hosts = sharedState('hunterStub', { url: '' });

// The config module with Hunter on the stub. Other stubs' getters are kept, so it composes with
// them in any order:
//   vi.mock('../core/config', async (original) =>
//     (await import('../../tests/js/hunterStub')).onHunterStub(await original()));
export function onHunterStub<T extends object>(config: T): T {
  return withGetter(config, 'HUNTER_API_BASE', () => `${hosts.url}${DOMAIN_SEARCH_PATH}`);
}

// Starts the stub for a test file and forgets each test's requests; pair it with a page.
export function useHunterStub(): { readonly hunter: HunterStub } {
  return useStub(startHunterStub, { hosts, as: 'hunter' });
}
