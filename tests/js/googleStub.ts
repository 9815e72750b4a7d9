// A loopback stand-in for two Google services at once: PageSpeed Insights v5 (runPagespeed) and
// the places service's place details, routed by path. It records every request and answers with
// the replies a test queued, in order, else with a success in the service's documented shape.
// Free of test-runner imports: end-to-end tests start it from plain Node.

import { type IncomingHttpHeaders, type Server, type ServerResponse, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';

export const PAGESPEED_PATH = '/pagespeedonline/v5/runPagespeed';
export const PLACES_PATH = '/v1/places';

export interface GoogleRequest {
  method: string;
  // With the query, as sent.
  path: string;
  // The query's keys and values, decoded.
  query: Record<string, string>;
  headers: IncomingHttpHeaders;
}

export interface GoogleReply {
  status?: number;
  headers?: Record<string, string>;
  // Sent as JSON; `raw` is sent as it is instead.
  json?: unknown;
  raw?: string;
  // Wait this long before answering.
  delayMs?: number;
}

export interface GoogleStub {
  url: string;
  requests: GoogleRequest[];
  // Queues replies for PageSpeed runs of any strategy, in order.
  pageSpeed(...replies: GoogleReply[]): void;
  // Queues replies for runs of one strategy; these go before the shared queue.
  pageSpeedFor(strategy: 'mobile' | 'desktop', ...replies: GoogleReply[]): void;
  // Queues replies for the place details of `id`.
  placeDetails(id: string, ...replies: GoogleReply[]): void;
  // Forgets the recorded requests and the replies not yet used.
  reset(): void;
  close(): Promise<void>;
}

// ---- documented shapes ----

// Two different 2 × 2 JPEGs, so a test can tell the strategies' screenshots apart.
export const SCREENSHOTS = {
  mobile:
    'data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAACAAIDASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAf/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFAEBAAAAAAAAAAAAAAAAAAAABP/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/AJAAcK//2Q==',
  desktop:
    'data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAACAAIDASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAb/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFAEBAAAAAAAAAAAAAAAAAAAABf/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/ALgAEZf/2Q==',
} as const;

// The default scores: 0.42 on mobile, 0.87 on desktop.
export const SCORES = { mobile: 0.42, desktop: 0.87 } as const;

// A runPagespeed answer, trimmed to what matters plus the fields around it. `score` null leaves
// the performance category without a score; `screenshot` null leaves the audit out.
export function pageSpeedResult({
  url = 'https://example.com/',
  strategy = 'mobile' as 'mobile' | 'desktop',
  score = SCORES[strategy] as number | null,
  screenshot = SCREENSHOTS[strategy] as string | null,
} = {}) {
  const audits: Record<string, unknown> = {
    'first-contentful-paint': {
      id: 'first-contentful-paint',
      title: 'First Contentful Paint',
      score: 0.5,
      scoreDisplayMode: 'numeric',
      numericValue: 2400,
      displayValue: '2.4 s',
    },
  };
  if (screenshot !== null) {
    audits['final-screenshot'] = {
      id: 'final-screenshot',
      title: 'Final Screenshot',
      description: 'The last screenshot captured of the pageload.',
      score: null,
      scoreDisplayMode: 'informative',
      details: { type: 'screenshot', timing: 1830, timestamp: 1765700000000, data: screenshot },
    };
  }
  return {
    captchaResult: 'CAPTCHA_NOT_NEEDED',
    kind: 'pagespeedonline#result',
    id: url,
    lighthouseResult: {
      requestedUrl: url,
      finalUrl: url,
      mainDocumentUrl: url,
      finalDisplayedUrl: url,
      lighthouseVersion: '12.8.2',
      fetchTime: '2026-12-14T02:00:00.000Z',
      runWarnings: [],
      configSettings: { formFactor: strategy, locale: 'en-US', onlyCategories: ['performance'] },
      categories: {
        performance: { id: 'performance', title: 'Performance', score, auditRefs: [] },
      },
      audits,
    },
    analysisUTCTimestamp: '2026-12-14T02:00:00.000Z',
  };
}

// Google's error answer, as its JSON APIs send it.
export function googleError(code: number, message: string, status: string, reason = 'rateLimitExceeded') {
  return { error: { code, message, errors: [{ message, domain: 'global', reason }], status } };
}

// PageSpeed's answer when a key has used its day, or the shared quota (no key) is used up.
export const pageSpeedQuotaReply = (withKey: boolean): GoogleReply => ({
  status: 429,
  json: googleError(
    429,
    withKey
      ? "Quota exceeded for quota metric 'Queries' and limit 'Queries per day' of service 'pagespeedonline.googleapis.com' for consumer 'project_number:123456789'."
      : "Quota exceeded for quota metric 'Queries' and limit 'Queries per minute' of service 'pagespeedonline.googleapis.com' for consumer 'project_number:583797351490'.",
    'RESOURCE_EXHAUSTED',
  ),
});

// Place details with the field mask "photos": each photo with its author attributions.
export function placePhotos(id: string, authors: readonly string[]) {
  return {
    photos: authors.map((displayName, i) => ({
      name: `places/${id}/photos/AUc7tXW${i}`,
      widthPx: 4032,
      heightPx: 3024,
      authorAttributions: [
        {
          displayName,
          uri: `https://maps.google.com/maps/contrib/10${i}`,
          photoUri: `https://lh3.googleusercontent.com/a/photo${i}=s100-p-k-no-mo`,
        },
      ],
      flagContentUri: `https://www.google.com/local/imagery/report/?cb_client=maps_api_places&image_key=${i}`,
      googleMapsUri: `https://www.google.com/maps/place//data=!3m4!1e2!3m2!1s${i}`,
    })),
  };
}

function defaultReply(method: string, path: string, query: Record<string, string>): GoogleReply {
  if (method === 'GET' && path === PAGESPEED_PATH) {
    const strategy = query.strategy === 'desktop' ? 'desktop' : 'mobile';
    return { json: pageSpeedResult({ url: query.url, strategy }) };
  }
  // A place without photos: the field mask leaves an empty object.
  if (method === 'GET' && path.startsWith(`${PLACES_PATH}/`)) return { json: {} };
  return { status: 404, json: googleError(404, `No route ${method} ${path}`, 'NOT_FOUND', 'notFound') };
}

// ---- the server ----

export async function startGoogleStub(): Promise<GoogleStub> {
  const requests: GoogleRequest[] = [];
  const queued = new Map<string, GoogleReply[]>();
  const waiting = new Set<ReturnType<typeof setTimeout>>();

  const answer = (res: ServerResponse, reply: GoogleReply) => {
    res.writeHead(reply.status ?? 200, {
      'content-type': reply.raw === undefined ? 'application/json; charset=UTF-8' : 'text/html',
      connection: 'close',
      ...reply.headers,
    });
    res.end(reply.raw ?? JSON.stringify(reply.json ?? {}));
  };

  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const full = new URL(req.url ?? '/', 'http://stub');
      const method = req.method ?? 'GET';
      const query = Object.fromEntries(full.searchParams);
      requests.push({ method, path: req.url ?? '/', query, headers: req.headers });
      const route = full.pathname;
      const reply =
        (route === PAGESPEED_PATH ? queued.get(`${route}#${query.strategy}`)?.shift() : undefined) ??
        queued.get(route)?.shift() ??
        defaultReply(method, route, query);
      res.on('error', () => {});
      if (!reply.delayMs) {
        answer(res, reply);
        return;
      }
      const timer = setTimeout(() => {
        waiting.delete(timer);
        answer(res, reply);
      }, reply.delayMs);
      waiting.add(timer);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  hosts.url = url;

  const queue = (route: string, replies: GoogleReply[]) => queued.set(route, [...(queued.get(route) ?? []), ...replies]);
  return {
    url,
    requests,
    pageSpeed: (...replies) => queue(PAGESPEED_PATH, replies),
    pageSpeedFor: (strategy, ...replies) => queue(`${PAGESPEED_PATH}#${strategy}`, replies),
    placeDetails: (id, ...replies) => queue(`${PLACES_PATH}/${id}`, replies),
    reset() {
      requests.length = 0;
      queued.clear();
    },
    close() {
      for (const t of waiting) clearTimeout(t);
      waiting.clear();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// ---- the config module ----

// The last started stub's address, shared by every copy of this module: a page's module reset
// makes new copies, while the mocked config module that reads it outlives them.
const hosts: { url: string } = ((globalThis as Record<symbol, unknown>)[Symbol.for('vistrel.googleStub')] ??= {
  url: '',
}) as { url: string };

// The config module with PageSpeed and the places service on the last started stub, read when a
// request is built. For
//   vi.mock('../core/config', async (original) => (await import('../../tests/js/googleStub')).onGoogleStub(await original()));
export function onGoogleStub<T extends object>(config: T): T {
  return {
    ...config,
    get PAGESPEED_API_BASE() {
      return `${hosts.url}${PAGESPEED_PATH}`;
    },
    get PLACES_API_BASE() {
      return `${hosts.url}${PLACES_PATH}`;
    },
  };
}
