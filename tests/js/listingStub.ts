// A loopback stand-in for every event listing service at once, each under its own path prefix:
// Ticketmaster's Discovery API, SeatGeek, RunSignup, the National Park Service, SerpApi's Google
// Events and Eventbrite's site. It records every request with its query keys as sent and answers
// with the replies a test queued for the service, in order, else with an empty answer in the
// service's documented shape (Eventbrite: a city page without events).

import { type IncomingHttpHeaders, type Server, createServer } from 'node:http';
import { closeServer, enqueue, listenOnLoopback, sharedState } from './loopback';
import { useStub } from './page';

type Service = 'ticketmaster' | 'seatgeek' | 'runsignup' | 'nps' | 'serpapi' | 'eventbrite';

// The path each service's base stands for on the stub.
const PREFIX: Readonly<Record<Service, string>> = {
  ticketmaster: '/ticketmaster/discovery/v2',
  seatgeek: '/seatgeek/2',
  runsignup: '/runsignup/rest',
  nps: '/nps/api/v1',
  serpapi: '/serpapi',
  eventbrite: '/eventbrite',
};

interface ListingRequest {
  service: Service | '';
  // Below the service's base, without the query.
  path: string;
  // The decoded query keys.
  query: Record<string, string>;
  // The whole request target, as sent.
  raw: string;
  headers: IncomingHttpHeaders;
}

interface ListingReply {
  status?: number;
  // Sent as JSON; `html` is sent as a page instead.
  json?: unknown;
  html?: string;
  // Only for a request whose path (below the base) is this.
  path?: string;
}

interface ListingStub {
  url: string;
  requests: ListingRequest[];
  // Requests to one service.
  to(service: Service): ListingRequest[];
  // Queues replies for the service.
  reply(service: Service, ...replies: ListingReply[]): void;
  reset(): void;
  close(): Promise<void>;
}

// ---- documented shapes ----

export const ticketmasterEvents = (events: unknown[]) => ({
  ...(events.length ? { _embedded: { events } } : {}),
  _links: { self: { href: '/discovery/v2/events.json?page=0&size=20' } },
  page: { size: 20, totalElements: events.length, totalPages: events.length ? 1 : 0, number: 0 },
});

export const TICKETMASTER_BAD_KEY = {
  fault: { faultstring: 'Invalid ApiKey', detail: { errorcode: 'oauth.v2.InvalidApiKey' } },
};

export const seatgeekEvents = (events: unknown[]) => ({
  events,
  meta: { total: events.length, took: 3, page: 1, per_page: 10, geolocation: null },
});

export const SEATGEEK_BAD_ID = { status: 'error', code: 403, message: 'Invalid client_id' };

export const runsignupRaces = (races: unknown[]) => ({ races: races.map((race) => ({ race })) });

export const npsEvents = (data: unknown[]) => ({
  total: String(data.length),
  data,
  limit: '200',
  start: '0',
  dates: [],
  pagenumber: '1',
  pagesize: '200',
  errors: [],
});

export const NPS_OVER_LIMIT = {
  error: {
    code: 'OVER_RATE_LIMIT',
    message: 'You have exceeded your rate limit. Try again later or contact us at https://api.data.gov:443/contact/ for assistance',
  },
};

export const googleEvents = (events: unknown[]) => ({
  search_metadata: { id: '675d1e0f', status: 'Success' },
  search_parameters: { engine: 'google_events', hl: 'en', gl: 'us' },
  ...(events.length ? { events_results: events } : {}),
});

export const SERPAPI_BAD_KEY = { error: 'Invalid API key. Your API key should be here: https://serpapi.com/manage-api-key' };

// A city page with the events as schema.org data, as Eventbrite's listing pages carry them.
export const eventbritePage = (events: unknown[]) => `<!DOCTYPE html>
<html lang="en-us"><head><title>Events in town</title>
<script type="application/ld+json">${JSON.stringify({
  '@context': 'https://schema.org',
  '@type': 'ItemList',
  itemListElement: events.map((item, i) => ({ '@type': 'ListItem', position: i + 1, item })),
})}</script></head><body><main>Events</main></body></html>`;

function defaultReply(service: Service | ''): ListingReply {
  switch (service) {
    case 'ticketmaster':
      return { json: ticketmasterEvents([]) };
    case 'seatgeek':
      return { json: seatgeekEvents([]) };
    case 'runsignup':
      return { json: runsignupRaces([]) };
    case 'nps':
      return { json: npsEvents([]) };
    case 'serpapi':
      return { json: { ...googleEvents([]), error: "Google hasn't returned any results for this query." } };
    case 'eventbrite':
      return { html: eventbritePage([]) };
    default:
      return { status: 404, html: 'Not found' };
  }
}

// ---- the server ----

async function startListingStub(): Promise<ListingStub> {
  const requests: ListingRequest[] = [];
  const queued = new Map<Service, ListingReply[]>();

  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const raw = req.url ?? '/';
      const url = new URL(raw, 'http://stub');
      const entry = (Object.entries(PREFIX) as [Service, string][]).find(([, p]) => url.pathname.startsWith(`${p}/`));
      const service = entry?.[0] ?? '';
      const path = entry ? url.pathname.slice(entry[1].length) : url.pathname;
      requests.push({ service, path, query: Object.fromEntries(url.searchParams), raw, headers: req.headers });
      const list = service ? (queued.get(service) ?? []) : [];
      const i = list.findIndex((r) => r.path === undefined || r.path === path);
      const reply = i >= 0 ? (list.splice(i, 1)[0] as ListingReply) : defaultReply(service);
      const html = reply.html !== undefined;
      res.writeHead(reply.status ?? 200, {
        'content-type': html ? 'text/html; charset=utf-8' : 'application/json; charset=utf-8',
        connection: 'close',
      });
      res.end(html ? reply.html : JSON.stringify(reply.json ?? {}));
    });
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    requests,
    to: (service) => requests.filter((r) => r.service === service),
    reply(service, ...replies) {
      enqueue(queued, service, replies);
    },
    reset() {
      requests.length = 0;
      queued.clear();
    },
    close: () => closeServer(server),
  };
}

// ---- the config module ----

// `moved` points a service elsewhere (a closed port, say) until the next test.
const hosts = sharedState('listingStub', { url: '', moved: {} as Partial<Record<Service, string>> });

export function pointServiceAt(service: Service, url: string): void {
  hosts.moved[service] = url;
}

// The config module with every listing service on the stub, read when a request is built. For
//   vi.mock('../core/config', async (original) => (await import('../../tests/js/listingStub')).onListingStub(await original()));
export function onListingStub<T extends object>(config: T): T {
  const base = (s: Service) => hosts.moved[s] ?? `${hosts.url}${PREFIX[s]}`;
  return {
    ...config,
    get TICKETMASTER_API_BASE() {
      return base('ticketmaster');
    },
    get SEATGEEK_API_BASE() {
      return base('seatgeek');
    },
    get RUNSIGNUP_API_BASE() {
      return base('runsignup');
    },
    get NPS_API_BASE() {
      return base('nps');
    },
    get SERPAPI_BASE() {
      return base('serpapi');
    },
    get EVENTBRITE_BASE() {
      return base('eventbrite');
    },
  };
}

// The address Eventbrite pages have on the stub (for the transport's loopback allowance).
export function listingHost(): string {
  return new URL(hosts.url).host;
}

// Starts the stub for a test file and forgets each test's requests; read `.stub` in the tests.
export function useListingStub(): { readonly stub: ListingStub } {
  return useStub(startListingStub, { hosts, onEach: () => (hosts.moved = {}) });
}
