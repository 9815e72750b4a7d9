// A loopback stand-in for Google's services at once, routed by path: PageSpeed Insights v5
// (runPagespeed), the places service's place details, OAuth 2.0 for installed apps (consent page
// and token endpoint, with PKCE) and Calendar v3 (calendarList, freeBusy, events insert and
// delete) over one account whose state a test reads and changes. It records every request and answers with
// the replies a test queued, in order, else with a success in the service's documented shape.
// Free of test-runner imports: end-to-end tests start it from plain Node.

import { type IncomingHttpHeaders, type Server, type ServerResponse, createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { closeServer, enqueue, listenOnLoopback, sharedState } from './loopback';

export const PAGESPEED_PATH = '/pagespeedonline/v5/runPagespeed';
const PLACES_PATH = '/v1/places';
const AUTH_PATH = '/o/oauth2/v2/auth';
export const TOKEN_PATH = '/token';
export const CALENDAR_PATH = '/calendar/v3';

// The OAuth client the stub knows, as the photographer would copy it from Google's console.
export const GOOGLE_CLIENT = {
  id: '281956453109-l0o2c4tq8n3v.apps.googleusercontent.com',
  secret: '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',
} as const;

// The account's main calendar; "primary" in a request means this one.
export const PRIMARY_CALENDAR = 'ana.reyes@example.com';

interface GoogleRequest {
  method: string;
  // With the query, as sent.
  path: string;
  // The query's keys and values, decoded.
  query: Record<string, string>;
  headers: IncomingHttpHeaders;
  body: string;
}

interface GoogleReply {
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
  // Queues replies for any path (without the query); these go before the stub's own answers.
  reply(route: string, ...replies: GoogleReply[]): void;
  // The signed-in account behind the OAuth and Calendar routes.
  account: GoogleAccount;
  // Forgets the recorded requests, the replies not yet used and the account's changes.
  reset(): void;
  close(): Promise<void>;
}

interface BusyPeriod {
  start: string;
  end: string;
}

interface GoogleAccount {
  // What the person on the consent page does next.
  consent: 'allow' | 'deny';
  // calendarList entries, as Google lists them.
  calendars: Record<string, unknown>[];
  // Busy periods by calendar id. freeBusy answers a listed calendar with the periods that overlap
  // the window, and any other id with Google's notFound error.
  busy: Record<string, BusyPeriod[]>;
  // Inserted events by "{calendar id}/{event id}", "primary" resolved.
  events: Map<string, Record<string, unknown>>;
  // Tokens Google still honours; deleting one revokes it.
  refreshTokens: Set<string>;
  accessTokens: Set<string>;
  // The token answers' expires_in; null leaves it out.
  expiresIn: number | null;
}

const LIST_ENTRY = { kind: 'calendar#calendarListEntry', timeZone: 'America/New_York' };

function newAccount(): GoogleAccount {
  return {
    consent: 'allow',
    calendars: [
      { ...LIST_ENTRY, id: PRIMARY_CALENDAR, summary: PRIMARY_CALENDAR, accessRole: 'owner', primary: true },
      { ...LIST_ENTRY, id: 'c_5f1e0b7a@group.calendar.google.com', summary: 'Studio', summaryOverride: 'Shoots', accessRole: 'writer' },
      { ...LIST_ENTRY, id: 'en.usa#holiday@group.v.calendar.google.com', summary: 'Holidays in United States', accessRole: 'reader' },
    ],
    busy: {},
    events: new Map(),
    refreshTokens: new Set(),
    accessTokens: new Set(),
    expiresIn: 3599,
  };
}

// The scopes a refreshed token carries: those a calendar sign-in asks for.
const CALENDAR_SCOPES = [
  'https://www.googleapis.com/auth/calendar.events',
  'https://www.googleapis.com/auth/calendar.freebusy',
  'https://www.googleapis.com/auth/calendar.calendarlist.readonly',
].join(' ');

// RFC 7636's S256: the verifier's SHA-256 in URL-safe Base64 without padding.
const s256 = (verifier: string) => createHash('sha256').update(verifier).digest('base64url');

// What a browser does with the consent page: follows it to Google's 302 back to the loopback and
// reads the answer there, as oauth_loopback returns it. A usePage `oauth_loopback` stand-in; an
// error page instead of the redirect throws its status.
export async function consentInBrowser(url: string, port = 53682) {
  const real = url.replaceAll('{port}', String(port)).replaceAll('%7Bport%7D', String(port));
  const res = await fetch(real, { redirect: 'manual' });
  const location = res.headers.get('location');
  if (res.status !== 302 || !location) throw `Google answered the consent page with ${res.status}.`;
  const back = new URL(location).searchParams;
  return { code: back.get('code'), state: back.get('state'), error: back.get('error'), port };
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
const SCORES = { mobile: 0.42, desktop: 0.87 } as const;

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
  let account = newAccount();
  // Codes handed out by the consent page, until exchanged.
  const codes = new Map<string, { challenge: string; redirectUri: string; scope: string }>();
  const token = (prefix: string) => prefix + randomBytes(24).toString('base64url');
  const calendarId = (id: string) => (id === 'primary' ? PRIMARY_CALENDAR : id);
  const known = (id: string) => account.calendars.some((c) => c.id === id) || Object.hasOwn(account.busy, id);

  // The consent page: Google's documented 302 back to redirect_uri, or its 400 page.
  const consentReply = (query: Record<string, string>): GoogleReply => {
    const redirect = query.redirect_uri ?? '';
    const valid =
      query.client_id === GOOGLE_CLIENT.id &&
      query.response_type === 'code' &&
      query.code_challenge_method === 'S256' &&
      /^[A-Za-z0-9_-]{43,128}$/.test(query.code_challenge ?? '') &&
      /^http:\/\/127\.0\.0\.1:\d{1,5}\/?$/.test(redirect);
    if (!valid) return { status: 400, raw: '<title>Error 400: invalid_request</title>' };
    const back = new URL(redirect);
    if (query.state !== undefined) back.searchParams.set('state', query.state);
    if (account.consent === 'deny') {
      back.searchParams.set('error', 'access_denied');
    } else {
      const code = token('4/0A');
      codes.set(code, { challenge: query.code_challenge ?? '', redirectUri: redirect, scope: query.scope ?? '' });
      back.searchParams.set('code', code);
      back.searchParams.set('scope', query.scope ?? '');
    }
    return { status: 302, headers: { location: back.toString() }, raw: '' };
  };

  const issued = (scope: string, refresh?: string): GoogleReply => {
    const access = token('ya29.');
    account.accessTokens.add(access);
    if (refresh) account.refreshTokens.add(refresh);
    return {
      json: {
        access_token: access,
        ...(account.expiresIn === null ? {} : { expires_in: account.expiresIn }),
        ...(refresh ? { refresh_token: refresh } : {}),
        scope,
        token_type: 'Bearer',
      },
    };
  };

  const tokenReply = (form: URLSearchParams): GoogleReply => {
    const fail = (status: number, error: string, error_description: string): GoogleReply => ({
      status,
      json: { error, error_description },
    });
    if (form.get('client_id') !== GOOGLE_CLIENT.id || form.get('client_secret') !== GOOGLE_CLIENT.secret) {
      return fail(401, 'invalid_client', 'Unauthorized');
    }
    if (form.get('grant_type') === 'authorization_code') {
      const grant = codes.get(form.get('code') ?? '');
      if (!grant) return fail(400, 'invalid_grant', 'Malformed auth code.');
      codes.delete(form.get('code') ?? '');
      if (form.get('redirect_uri') !== grant.redirectUri) return fail(400, 'redirect_uri_mismatch', 'Bad Request');
      if (s256(form.get('code_verifier') ?? '') !== grant.challenge) return fail(400, 'invalid_grant', 'Bad Request');
      return issued(grant.scope, token('1//0'));
    }
    if (form.get('grant_type') === 'refresh_token') {
      if (!account.refreshTokens.has(form.get('refresh_token') ?? '')) {
        return fail(400, 'invalid_grant', 'Token has been expired or revoked.');
      }
      return issued(CALENDAR_SCOPES);
    }
    return fail(400, 'unsupported_grant_type', 'Invalid grant_type: ' + (form.get('grant_type') ?? ''));
  };

  const calendarReply = (method: string, route: string, headers: IncomingHttpHeaders, body: string): GoogleReply => {
    const bearer = /^Bearer (.+)$/.exec(headers.authorization ?? '')?.[1] ?? '';
    if (!account.accessTokens.has(bearer)) {
      return {
        status: 401,
        json: googleError(
          401,
          'Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other valid authentication credential.',
          'UNAUTHENTICATED',
          'authError',
        ),
      };
    }
    const path = route.slice(CALENDAR_PATH.length);
    const notFound: GoogleReply = { status: 404, json: googleError(404, 'Not Found', 'NOT_FOUND', 'notFound') };
    if (method === 'GET' && path === '/users/me/calendarList') {
      const list = { kind: 'calendar#calendarList', etag: '"p33c9v0jmkb2v00o"', nextSyncToken: 'CPDAlvWDx4ICEhI=' };
      return { json: { ...list, items: account.calendars } };
    }
    if (method === 'POST' && path === '/freeBusy') {
      const ask = JSON.parse(body || '{}') as { timeMin: string; timeMax: string; items?: { id: string }[] };
      const from = Date.parse(ask.timeMin);
      const to = Date.parse(ask.timeMax);
      const calendars: Record<string, unknown> = {};
      for (const { id } of ask.items ?? []) {
        const real = calendarId(id);
        calendars[id] = known(real)
          ? { busy: (account.busy[real] ?? []).filter((b) => Date.parse(b.start) < to && Date.parse(b.end) > from) }
          : { errors: [{ domain: 'global', reason: 'notFound' }], busy: [] };
      }
      return { json: { kind: 'calendar#freeBusy', timeMin: ask.timeMin, timeMax: ask.timeMax, calendars } };
    }
    const events = /^\/calendars\/([^/]+)\/events(?:\/([^/]+))?$/.exec(path);
    if (!events) return notFound;
    const calendar = calendarId(decodeURIComponent(events[1] ?? ''));
    if (!known(calendar)) return notFound;
    if (method === 'POST' && events[2] === undefined) {
      const id = randomBytes(13).toString('hex');
      const event = {
        kind: 'calendar#event',
        etag: '"3481267893546000"',
        id,
        status: 'confirmed',
        htmlLink: `https://www.google.com/calendar/event?eid=${id}`,
        created: new Date().toISOString(),
        updated: new Date().toISOString(),
        ...(JSON.parse(body || '{}') as Record<string, unknown>),
        creator: { email: PRIMARY_CALENDAR, self: true },
        organizer: { email: calendar, self: true },
        iCalUID: `${id}@google.com`,
        sequence: 0,
        reminders: { useDefault: true },
        eventType: 'default',
      };
      account.events.set(`${calendar}/${id}`, event);
      return { json: event };
    }
    if (method === 'DELETE' && events[2] !== undefined) {
      const key = `${calendar}/${decodeURIComponent(events[2])}`;
      if (!account.events.delete(key)) return notFound;
      return { status: 204, raw: '' };
    }
    return notFound;
  };

  const answer = (res: ServerResponse, reply: GoogleReply) => {
    res.writeHead(reply.status ?? 200, {
      'content-type': reply.raw === undefined ? 'application/json; charset=UTF-8' : 'text/html',
      connection: 'close',
      ...reply.headers,
    });
    res.end(reply.raw ?? JSON.stringify(reply.json ?? {}));
  };

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (chunk: Buffer) => chunks.push(chunk));
    req.on('end', () => {
      const full = new URL(req.url ?? '/', 'http://stub');
      const method = req.method ?? 'GET';
      const query = Object.fromEntries(full.searchParams);
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method, path: req.url ?? '/', query, headers: req.headers, body });
      const route = full.pathname;
      const reply =
        (route === PAGESPEED_PATH ? queued.get(`${route}#${query.strategy}`)?.shift() : undefined) ??
        queued.get(route)?.shift() ??
        (method === 'GET' && route === AUTH_PATH ? consentReply(query) : undefined) ??
        (method === 'POST' && route === TOKEN_PATH ? tokenReply(new URLSearchParams(body)) : undefined) ??
        (route.startsWith(`${CALENDAR_PATH}/`) ? calendarReply(method, route, req.headers, body) : undefined) ??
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
  const url = await listenOnLoopback(server);
  hosts.url = url;

  const queue = (route: string, replies: GoogleReply[]) => enqueue(queued, route, replies);
  return {
    url,
    requests,
    pageSpeed: (...replies) => queue(PAGESPEED_PATH, replies),
    pageSpeedFor: (strategy, ...replies) => queue(`${PAGESPEED_PATH}#${strategy}`, replies),
    placeDetails: (id, ...replies) => queue(`${PLACES_PATH}/${id}`, replies),
    reply: (route, ...replies) => queue(route, replies),
    get account() {
      return account;
    },
    set account(next) {
      account = next;
    },
    reset() {
      requests.length = 0;
      queued.clear();
      codes.clear();
      account = newAccount();
    },
    close() {
      for (const t of waiting) clearTimeout(t);
      waiting.clear();
      return closeServer(server);
    },
  };
}

// ---- the config module ----

// The last started stub's address.
const hosts = sharedState('googleStub', { url: '' });

// The config module with Google's services on the last started stub, read when a request is built. For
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
    get GOOGLE_AUTH_URL() {
      return `${hosts.url}${AUTH_PATH}`;
    },
    get GOOGLE_TOKEN_URL() {
      return `${hosts.url}${TOKEN_PATH}`;
    },
    get GOOGLE_CALENDAR_API_BASE() {
      return `${hosts.url}${CALENDAR_PATH}`;
    },
  };
}
