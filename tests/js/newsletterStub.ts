// A loopback stand-in for the five newsletter services' read interfaces, one server with a path
// prefix per service (the config's bases point at them):
//   /emailoctopus          GET /lists/{id}, /lists/{id}/contacts (status, limit ≤ 100, created_at.gte,
//                          last_updated_at.gte, starting_after → paging.next.starting_after); Bearer key
//   /mailchimp/{dc}/3.0    GET /lists/{id}?fields=name, /lists/{id}/members (status, count ≤ 1000,
//                          offset, since_timestamp_opt, since_last_changed); Basic any:key
//   /kit/v4                GET /account, /subscribers (status active|cancelled, created_after,
//                          updated_after, include=canceled_at), /forms/{id}/subscribers (added_after);
//                          per_page ≤ 1000, after → pagination.end_cursor; X-Kit-Api-Key
//   /mailerlite/api        GET /subscribers, /groups/{id}/subscribers (filter[status], limit ≤ 1000,
//                          cursor → meta.next_cursor); Bearer key; times as "YYYY-MM-DD HH:MM:SS"
//   /flodesk/v1            GET /subscribers (status, per_page ≤ 100, page → meta.total_pages); Basic key:
// Each answers from one shared list of people the test fills, refuses a wrong key with the
// service's documented error body, and records every request.

import { type Server, createServer } from 'node:http';
import { closeServer, listenOnLoopback, sharedState, withGetter } from './loopback';
import { useStub } from './page';

export type NewsletterService = 'emailoctopus' | 'mailchimp' | 'kit' | 'mailerlite' | 'flodesk';

// The key each service accepts; Mailchimp's names its data centre.
export const NEWSLETTER_KEYS: Record<NewsletterService, string> = {
  emailoctopus: 'eo-key-1234',
  mailchimp: '0123456789abcdef-us21',
  kit: 'kit_v4_key',
  mailerlite: 'ml.token.5678',
  flodesk: 'fd_key_90',
};

export interface Person {
  email: string;
  // ISO times.
  joinedAt: string;
  leftAt?: string;
  // The list, form, group or segment ids the person is on.
  lists?: string[];
}

export interface NewsletterRequest {
  service: NewsletterService | '';
  // The path after the service's prefix (and, for Mailchimp, the data centre and version).
  path: string;
  query: Record<string, string>;
  authorization: string;
  kitKey: string;
  accept: string;
  // Mailchimp only: the data centre the request went to.
  dc?: string;
}

interface NewsletterReply {
  status: number;
  // A JSON value, or raw text for a body that is not JSON.
  json?: unknown;
  raw?: string;
}

export interface NewsletterStub {
  url: string;
  requests: NewsletterRequest[];
  people: Person[];
  // The next requests answer these, in order, whatever they asked.
  failNext(...replies: NewsletterReply[]): void;
  // Runs before each answer: a test holds a request here to overlap two callers.
  gate: ((req: NewsletterRequest) => Promise<void>) | null;
  reset(): void;
  close(): Promise<void>;
}

const PREFIXES: [NewsletterService, RegExp][] = [
  ['emailoctopus', /^\/emailoctopus(\/.*)$/],
  ['mailchimp', /^\/mailchimp\/([^/]+)\/3\.0(\/.*)$/],
  ['kit', /^\/kit\/v4(\/.*)$/],
  ['mailerlite', /^\/mailerlite\/api(\/.*)$/],
  ['flodesk', /^\/flodesk\/v1(\/.*)$/],
];

// The documented refusals of a missing or wrong key.
const UNAUTHORISED: Record<NewsletterService, unknown> = {
  emailoctopus: {
    type: 'https://emailoctopus.com/api-documentation/v2#unauthorised',
    title: 'Unauthorised.',
    status: 401,
    detail: 'Your API key is invalid or has been revoked.',
  },
  mailchimp: {
    type: 'https://mailchimp.com/developer/marketing/docs/errors/',
    title: 'API Key Invalid',
    status: 401,
    detail: "Your API key may be invalid, or you've attempted to access the wrong datacenter.",
    instance: 'f2f5b4a1-0000-4000-8000-000000000000',
  },
  kit: { errors: ['The API key is invalid'] },
  mailerlite: { message: 'Unauthenticated.' },
  flodesk: { message: 'Invalid API key', code: 'unauthorized' },
};

const NOT_FOUND: Record<NewsletterService, unknown> = {
  emailoctopus: { type: 'https://emailoctopus.com/api-documentation/v2#not-found', title: 'Not found.', status: 404, detail: 'The list could not be found.' },
  mailchimp: { type: 'https://mailchimp.com/developer/marketing/docs/errors/', title: 'Resource Not Found', status: 404, detail: 'The requested resource could not be found.', instance: '' },
  kit: { errors: ['Not Found'] },
  mailerlite: { message: 'Resource not found.' },
  flodesk: { message: 'Not found', code: 'not_found' },
};

const ms = (iso: string) => Date.parse(iso);
// "2026-03-01 12:00:00", as MailerLite writes times.
const mailerLiteTime = (iso: string) => new Date(iso).toISOString().slice(0, 19).replace('T', ' ');
const onList = (p: Person, id: string | undefined) => !id || (p.lists ?? []).includes(id);
const since = (value: string | undefined, at: string | undefined) => !value || (!!at && ms(at) >= ms(value));
const limitOf = (value: string | undefined, fallback: number, max: number) => Math.min(max, Math.max(1, Number(value) || fallback));
// Opaque cursors, as the services' are: here the index of the next record.
const cursor = (index: number) => Buffer.from(`i:${index}`).toString('base64');
const fromCursor = (text: string | undefined) => (text ? Number(Buffer.from(text, 'base64').toString().slice(2)) || 0 : 0);

function authorised(service: NewsletterService, req: NewsletterRequest): boolean {
  const key = NEWSLETTER_KEYS[service];
  switch (service) {
    case 'kit':
      return req.kitKey === key;
    case 'mailchimp': {
      // Any user name, the key as the password, at the key's own data centre.
      const [, encoded = ''] = /^Basic (.*)$/.exec(req.authorization) ?? [];
      const decoded = Buffer.from(encoded, 'base64').toString();
      const colon = decoded.indexOf(':');
      return colon > 0 && decoded.slice(colon + 1) === key && req.dc === key.slice(key.lastIndexOf('-') + 1);
    }
    case 'flodesk':
      return req.authorization === `Basic ${Buffer.from(`${key}:`).toString('base64')}`;
    default:
      return req.authorization === `Bearer ${key}`;
  }
}

function answer(service: NewsletterService, path: string, q: Record<string, string>, people: Person[]): NewsletterReply {
  let m: RegExpExecArray | null;
  switch (service) {
    case 'emailoctopus': {
      if ((m = /^\/lists\/([^/]+)$/.exec(path))) return { status: 200, json: { id: decodeURIComponent(m[1]!), name: 'Studio notes' } };
      if (!(m = /^\/lists\/([^/]+)\/contacts$/.exec(path))) break;
      const list = decodeURIComponent(m[1]!);
      const left = q.status === 'unsubscribed';
      const rows = people
        .filter((p) => onList(p, list) && !!p.leftAt === left)
        .filter((p) => since(q['created_at.gte'], p.joinedAt) && since(q['last_updated_at.gte'], p.leftAt ?? p.joinedAt));
      // A contact's id is its place in the list, so the cursor names the place after it.
      const start = q.starting_after ? Number(q.starting_after.slice(1)) + 1 : 0;
      const limit = limitOf(q.limit, 100, 100);
      const data = rows.slice(start, start + limit).map((p, i) => ({
        id: `c${start + i}`,
        email_address: p.email,
        fields: {},
        tags: [],
        status: left ? 'unsubscribed' : 'subscribed',
        created_at: p.joinedAt,
        last_updated_at: p.leftAt ?? p.joinedAt,
      }));
      const more = start + limit < rows.length;
      const last = data[data.length - 1]?.id;
      return { status: 200, json: { data, paging: { next: more ? { url: `/lists/${list}/contacts?starting_after=${last}`, starting_after: last } : null } } };
    }
    case 'mailchimp': {
      if ((m = /^\/lists\/([^/]+)$/.exec(path))) return { status: 200, json: { name: 'Studio friends' } };
      if (!(m = /^\/lists\/([^/]+)\/members$/.exec(path))) break;
      const list = decodeURIComponent(m[1]!);
      const left = q.status === 'unsubscribed';
      const rows = people
        .filter((p) => onList(p, list) && !!p.leftAt === left)
        .filter((p) => since(q.since_timestamp_opt, p.joinedAt) && since(q.since_last_changed, p.leftAt ?? p.joinedAt));
      const offset = Number(q.offset) || 0;
      const count = limitOf(q.count, 10, 1000);
      const members = rows
        .slice(offset, offset + count)
        .map((p) => ({ email_address: p.email, last_changed: (p.leftAt ?? p.joinedAt).replace('Z', '+00:00') }));
      return { status: 200, json: { members, total_items: rows.length } };
    }
    case 'kit': {
      if (path === '/account') {
        return { status: 200, json: { user: { email: 'me@studio.example' }, account: { name: 'Studio North', plan_type: 'creator', primary_email_address: 'me@studio.example' } } };
      }
      const form = /^\/forms\/([^/]+)\/subscribers$/.exec(path);
      if (!form && path !== '/subscribers') break;
      const list = form ? decodeURIComponent(form[1]!) : undefined;
      const left = q.status === 'cancelled';
      const withCanceled = (q.include ?? '').split(',').includes('canceled_at');
      const rows = people
        .filter((p) => onList(p, list) && !!p.leftAt === left)
        .filter((p) =>
          since(q.created_after, p.joinedAt) && since(q.added_after, p.joinedAt) && since(q.updated_after, p.leftAt ?? p.joinedAt),
        );
      const start = fromCursor(q.after);
      const perPage = limitOf(q.per_page, 500, 1000);
      const page = rows.slice(start, start + perPage).map((p, i) => ({
        id: 1000 + start + i,
        first_name: null,
        email_address: p.email,
        state: left ? 'cancelled' : 'active',
        created_at: p.joinedAt,
        ...(form ? { added_at: p.joinedAt } : {}),
        ...(withCanceled ? { canceled_at: p.leftAt ?? null } : {}),
        fields: {},
      }));
      const more = start + perPage < rows.length;
      return {
        status: 200,
        json: {
          subscribers: page,
          pagination: {
            has_previous_page: start > 0,
            has_next_page: more,
            start_cursor: page.length ? cursor(start) : null,
            end_cursor: page.length ? cursor(start + page.length) : null,
            per_page: perPage,
          },
        },
      };
    }
    case 'mailerlite': {
      const group = /^\/groups\/([^/]+)\/subscribers$/.exec(path);
      if (!group && path !== '/subscribers') break;
      const list = group ? decodeURIComponent(group[1]!) : undefined;
      const left = q['filter[status]'] === 'unsubscribed';
      const rows = people.filter((p) => onList(p, list) && !!p.leftAt === left);
      const start = fromCursor(q.cursor);
      const limit = limitOf(q.limit, 25, 1000);
      const more = start + limit < rows.length;
      return {
        status: 200,
        json: {
          data: rows.slice(start, start + limit).map((p, i) => ({
            id: String(9000 + start + i),
            email: p.email,
            status: left ? 'unsubscribed' : 'active',
            subscribed_at: mailerLiteTime(p.joinedAt),
            unsubscribed_at: p.leftAt ? mailerLiteTime(p.leftAt) : null,
            updated_at: mailerLiteTime(p.leftAt ?? p.joinedAt),
            created_at: mailerLiteTime(p.joinedAt),
            fields: {},
          })),
          links: { first: null, last: null, prev: null, next: null },
          meta: { path: `/api${path}`, per_page: limit, next_cursor: more ? cursor(start + limit) : null, prev_cursor: null },
        },
      };
    }
    case 'flodesk': {
      if (path !== '/subscribers') break;
      const left = q.status === 'unsubscribed';
      const rows = people.filter((p) => !!p.leftAt === left);
      const perPage = limitOf(q.per_page, 20, 100);
      const page = Math.max(1, Number(q.page) || 1);
      const start = (page - 1) * perPage;
      return {
        status: 200,
        json: {
          meta: { page, per_page: perPage, total_items: rows.length, total_pages: Math.ceil(rows.length / perPage) },
          data: rows.slice(start, start + perPage).map((p, i) => ({
            id: `fd${start + i}`,
            status: left ? 'unsubscribed' : 'active',
            email: p.email,
            source: 'form',
            first_name: '',
            last_name: '',
            segments: (p.lists ?? []).map((id) => ({ id, name: `Segment ${id}` })),
            custom_fields: {},
            optin_ip: '',
            optin_timestamp: p.joinedAt,
            created_at: p.joinedAt,
          })),
        },
      };
    }
  }
  return { status: 404, json: NOT_FOUND[service] };
}

export async function startNewsletterStub(): Promise<NewsletterStub> {
  const requests: NewsletterRequest[] = [];
  const queued: NewsletterReply[] = [];
  const stub = {} as NewsletterStub;

  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://stub');
      const header = (name: string) => String(req.headers[name] ?? '');
      const found = PREFIXES.map(([service, pattern]) => [service, pattern.exec(url.pathname)] as const).find(([, m]) => m);
      const service = found?.[0] ?? '';
      const match = found?.[1];
      const recorded: NewsletterRequest = {
        service,
        path: (service === 'mailchimp' ? match?.[2] : match?.[1]) ?? url.pathname,
        query: Object.fromEntries(url.searchParams),
        authorization: header('authorization'),
        kitKey: header('x-kit-api-key'),
        accept: header('accept'),
        ...(service === 'mailchimp' ? { dc: match?.[1] } : {}),
      };
      requests.push(recorded);
      if (stub.gate) await stub.gate(recorded);
      let reply: NewsletterReply;
      if (queued.length) reply = queued.shift()!;
      else if (!service || req.method !== 'GET') reply = { status: 404, json: {} };
      else if (!authorised(service, recorded)) reply = { status: 401, json: UNAUTHORISED[service] };
      else reply = answer(service, recorded.path, recorded.query, stub.people);
      // No idle connections: their keep-alive timer would run on a test's fake clock.
      res.writeHead(reply.status, { 'content-type': 'application/json', connection: 'close' });
      res.end(reply.raw ?? JSON.stringify(reply.json ?? {}));
    });
  });
  const url = await listenOnLoopback(server);

  return Object.assign(stub, {
    url,
    requests,
    people: [],
    gate: null,
    failNext(...replies: NewsletterReply[]) {
      queued.push(...replies);
    },
    reset() {
      requests.length = 0;
      queued.length = 0;
      stub.people = [];
      stub.gate = null;
    },
    close: () => closeServer(server),
  });
}

const hosts = sharedState('newsletterStub', { url: '' });

// The config module with the newsletter services on the stub; composes with other stubs:
//   vi.mock('../core/config', async (original) =>
//     (await import('../../tests/js/newsletterStub')).onNewsletterStub(await original()));
export function onNewsletterStub<T extends object>(config: T): T {
  return withGetter(config, 'NEWSLETTER_API_BASE', () => ({
    emailoctopus: `${hosts.url}/emailoctopus`,
    mailchimp: `${hosts.url}/mailchimp/{dc}/3.0`,
    kit: `${hosts.url}/kit/v4`,
    mailerlite: `${hosts.url}/mailerlite/api`,
    flodesk: `${hosts.url}/flodesk/v1`,
  }));
}

// Starts the stub for a test file and forgets each test's requests and people. The newsletter
// requests are public-only, so the page must list the stub as reachable (`newsletterReachable`).
export function useNewsletterStub(): { readonly newsletter: NewsletterStub } {
  return useStub(startNewsletterStub, { hosts, as: 'newsletter' });
}

// For usePage's options, once the stub has started.
export const newsletterReachable = () => [new URL(hosts.url).host];
