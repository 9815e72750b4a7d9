// The newsletter sync against loopback stand-ins of the five services, on real SQLite, with the
// clock fixed.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  NEWSLETTER_KEYS,
  type NewsletterRequest,
  type NewsletterService,
  type Person,
  newsletterReachable,
  useNewsletterStub,
} from '../../tests/js/newsletterStub';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import type { Db } from '../core/data/db';
import type { SettingsPatch } from '../core/settings/settings';

vi.mock('../core/settings/config', async (original) =>
  (await import('../../tests/js/newsletterStub')).onNewsletterStub(await original<typeof import('../core/settings/config')>()),
);

const stub = useNewsletterStub();
const secrets = new Map<string, string>();
const ctx = usePage(() => ({ secrets, reachable: newsletterReachable() }));

const NOW = '2026-03-10T12:00:00.000Z';
// The first sync looks back 30 days and an hour.
const FIRST_SINCE = '2026-02-08T11:00:00Z';
const EARLIER = '2026-01-01T00:00:00.000Z';
// A list id that would leave its path segment if it were not encoded.
const LIST = 'L 1/x?y';
const ENCODED = encodeURIComponent(LIST);

let nl: typeof import('./newsletter');
let handle: Db;

beforeEach(async () => {
  secrets.clear();
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  nl = await import('./newsletter');
  handle = await ctx.page.db.db();
});

afterEach(() => {
  vi.useRealTimers();
});

const b64 = (text: string) => Buffer.from(text).toString('base64');

async function setUp(service: NewsletterService, patch: SettingsPatch = {}): Promise<void> {
  secrets.set(nl.NEWSLETTER_PROVIDERS[service].secret, NEWSLETTER_KEYS[service]);
  await ctx.page.settings.saveSettings({
    newsletterProvider: service,
    newsletterFormUrl: 'https://list.example/join',
    newsletterListId: LIST,
    ...patch,
  });
}

async function lead(id: string, fields: Row = {}): Promise<void> {
  await insertRow(handle, 'leads', { id, name: id, created_at: EARLIER, updated_at: EARLIER, ...fields });
}

const tagsOf = async (id: string) =>
  ((await (await import('../leads/store/store')).getLead(id))?.tags ?? []).map((t) => t.value);

const suppression = () =>
  handle.select<{ value: string; reason: string; created_at: string }>('SELECT value, reason, created_at FROM suppression ORDER BY value');

const person = (email: string, joinedAt: string, fields: Partial<Person> = {}): Person => ({ email, joinedAt, lists: [LIST], ...fields });

// Each service: how it authorises, the path and first query of its two reads, the status word of
// a joiner's read, its page size and page cap.
const SERVICES: {
  service: NewsletterService;
  auth: Pick<NewsletterRequest, 'authorization' | 'kitKey'>;
  joined: { path: string; query: Record<string, string> };
  left: { path: string; query: Record<string, string> };
  isJoinedRead: (r: NewsletterRequest) => boolean;
  pageOf: (r: NewsletterRequest) => string;
  size: number;
  cap: number;
  // The day a leaver's entry is dated: the service's own time, or Flodesk's none (the sync's day).
  leftDay: string;
}[] = [
  {
    service: 'emailoctopus',
    auth: { authorization: `Bearer ${NEWSLETTER_KEYS.emailoctopus}`, kitKey: '' },
    joined: { path: `/lists/${ENCODED}/contacts`, query: { status: 'subscribed', limit: '100', 'created_at.gte': FIRST_SINCE } },
    left: { path: `/lists/${ENCODED}/contacts`, query: { status: 'unsubscribed', limit: '100', 'last_updated_at.gte': FIRST_SINCE } },
    isJoinedRead: (r) => r.query.status === 'subscribed',
    pageOf: (r) => r.query.starting_after ?? '',
    size: 100,
    cap: 20,
    leftDay: '2026-03-05',
  },
  {
    service: 'mailchimp',
    auth: { authorization: `Basic ${b64(`vistrel:${NEWSLETTER_KEYS.mailchimp}`)}`, kitKey: '' },
    joined: {
      path: `/lists/${ENCODED}/members`,
      query: {
        status: 'subscribed',
        count: '1000',
        offset: '0',
        fields: 'members.email_address,members.last_changed,total_items',
        since_timestamp_opt: FIRST_SINCE,
      },
    },
    left: {
      path: `/lists/${ENCODED}/members`,
      query: {
        status: 'unsubscribed',
        count: '1000',
        offset: '0',
        fields: 'members.email_address,members.last_changed,total_items',
        since_last_changed: FIRST_SINCE,
      },
    },
    isJoinedRead: (r) => r.query.status === 'subscribed',
    pageOf: (r) => r.query.offset ?? '',
    size: 1000,
    cap: 20,
    leftDay: '2026-03-05',
  },
  {
    service: 'kit',
    auth: { authorization: '', kitKey: NEWSLETTER_KEYS.kit },
    joined: { path: `/forms/${ENCODED}/subscribers`, query: { status: 'active', added_after: FIRST_SINCE, per_page: '1000' } },
    left: {
      path: '/subscribers',
      query: { status: 'cancelled', updated_after: FIRST_SINCE, include: 'canceled_at', per_page: '1000' },
    },
    isJoinedRead: (r) => r.query.status === 'active',
    pageOf: (r) => r.query.after ?? '',
    size: 1000,
    cap: 20,
    leftDay: '2026-03-05',
  },
  {
    service: 'mailerlite',
    auth: { authorization: `Bearer ${NEWSLETTER_KEYS.mailerlite}`, kitKey: '' },
    joined: { path: `/groups/${ENCODED}/subscribers`, query: { 'filter[status]': 'active', limit: '1000' } },
    left: { path: `/groups/${ENCODED}/subscribers`, query: { 'filter[status]': 'unsubscribed', limit: '1000' } },
    isJoinedRead: (r) => r.query['filter[status]'] === 'active',
    pageOf: (r) => r.query.cursor ?? '',
    size: 1000,
    cap: 20,
    leftDay: '2026-03-05',
  },
  {
    service: 'flodesk',
    auth: { authorization: `Basic ${b64(`${NEWSLETTER_KEYS.flodesk}:`)}`, kitKey: '' },
    joined: { path: '/subscribers', query: { status: 'active', per_page: '100', page: '1' } },
    left: { path: '/subscribers', query: { status: 'unsubscribed', per_page: '100', page: '1' } },
    isJoinedRead: (r) => r.query.status === 'active',
    pageOf: (r) => r.query.page ?? '',
    size: 100,
    cap: 50,
    leftDay: '2026-03-10',
  },
];

describe.each(SERVICES)('$service', (c) => {
  it('reads who joined and left since the look-back with its own key, lists the leaver and tags the joiner', async () => {
    await setUp(c.service);
    await lead('rosa', { email: 'Owner@Rosa.com' });
    await lead('bay', { domain: 'bay.com' });
    await lead('quay', { email: 'gone@quay.com' });
    await lead('elm', { domain: 'elm.com' });
    stub.newsletter.people.push(
      person('owner@rosa.com', '2026-03-01T09:00:00Z'),
      // Joined before the look-back: known already.
      person('old@bay.com', '2026-01-02T00:00:00Z'),
      person('gone@quay.com', '2025-12-01T00:00:00Z', { leftAt: '2026-03-05T10:00:00Z' }),
      // On another list, form, group or segment.
      person('new@elm.com', '2026-03-02T00:00:00Z', { lists: ['another'] }),
    );

    expect(await nl.syncNewsletter()).toEqual(['rosa']);

    const requests = stub.newsletter.requests;
    for (const r of requests) {
      expect(r).toMatchObject({ service: c.service, ...c.auth, accept: 'application/json' });
      if (c.service === 'mailchimp') expect(r.dc).toBe('us21');
    }
    expect(requests.filter(c.isJoinedRead).map(({ path, query }) => ({ path, query }))).toEqual([c.joined]);
    expect(requests.filter((r) => !c.isJoinedRead(r)).map(({ path, query }) => ({ path, query }))).toEqual([c.left]);

    expect(await tagsOf('rosa')).toEqual(['Joined newsletter']);
    expect(await tagsOf('bay')).toEqual([]);
    expect(await tagsOf('elm')).toEqual([]);
    expect(await (await import('../leads/store/store')).getLead('quay')).toBeNull();
    const name = nl.NEWSLETTER_PROVIDERS[c.service].name;
    expect(await suppression()).toEqual([
      { value: 'gone@quay.com', reason: `Unsubscribed from ${name} newsletter ${c.leftDay}`, created_at: NOW },
    ]);
    expect((await ctx.page.settings.loadSettings()).newsletterLastSync).toBe(NOW);
  });

  it.each([
    { name: 'stops after the last page', extra: 1, pages: 3, read: 2 },
    { name: 'never asks past the page cap', extra: 0, pages: 0, read: 0 },
  ])('$name', async ({ extra, pages, read }) => {
    // The stop case has two full pages and one more joiner; the cap case one more than the cap holds.
    const count = pages ? c.size * read + extra : c.size * c.cap + 1;
    stub.newsletter.people = Array.from({ length: count }, (_, i) => person(`p${i}@list.example`, '2026-03-01T00:00:00Z'));
    await setUp(c.service);
    const changes = await nl.newsletterChanges(await ctx.page.settings.loadSettings(), NEWSLETTER_KEYS[c.service], FIRST_SINCE);
    const joinedReads = stub.newsletter.requests.filter(c.isJoinedRead);
    expect(joinedReads).toHaveLength(pages || c.cap);
    expect(new Set(joinedReads.map(c.pageOf)).size).toBe(joinedReads.length);
    expect(changes.joined).toHaveLength(pages ? count : c.size * c.cap);
    expect(changes.left).toEqual([]);
    // The cap case reads up to 20,000 subscribers through the loopback stub.
  }, 20_000);

  it("fails with the service's own words on a wrong key and keeps the last sync where it was", async () => {
    await setUp(c.service, { newsletterLastSync: EARLIER });
    secrets.set(nl.NEWSLETTER_PROVIDERS[c.service].secret, c.service === 'mailchimp' ? 'wrong-us21' : 'wrong');
    const words = {
      emailoctopus: 'Your API key is invalid or has been revoked.',
      mailchimp: "Your API key may be invalid, or you've attempted to access the wrong datacenter.",
      kit: 'The API key is invalid',
      mailerlite: 'Unauthenticated.',
      flodesk: 'Invalid API key',
    }[c.service];
    await expect(nl.syncNewsletter()).rejects.toThrow(words);
    await expect(nl.testNewsletter()).rejects.toThrow(words);
    expect((await ctx.page.settings.loadSettings()).newsletterLastSync).toBe(EARLIER);
  });
});

describe('newsletterGet', () => {
  it.each([
    { name: 'detail first', status: 401, json: { detail: 'D', title: 'T', message: 'M' }, text: 'D' },
    { name: 'a blank detail gives way to the title', status: 404, json: { detail: ' ', title: 'T', message: 'M' }, text: 'T' },
    { name: 'then message', status: 422, json: { message: 'M', error: { message: 'E' } }, text: 'M' },
    { name: "then the error's message", status: 400, json: { error: { message: 'E' }, errors: ['a', 'b'] }, text: 'E' },
    { name: 'then the errors joined', status: 401, json: { error: 'Unauthorized', errors: ['a', 'b'] }, text: 'a, b' },
    { name: 'else the status', status: 403, json: {}, text: 'Kit answered 403. Check the API key.' },
    { name: 'an HTML error page', status: 502, raw: '<html>Bad gateway</html>', text: 'Kit answered 502. Check the API key.' },
  ])('$name', async ({ status, json, raw, text }) => {
    stub.newsletter.failNext({ status, json, raw });
    await expect(nl.newsletterGet(`${stub.newsletter.url}/kit/v4/account`, {}, 'Kit')).rejects.toThrow(new Error(text));
  });

  it('reads an unreadable answer as an empty one', async () => {
    stub.newsletter.failNext({ status: 200, raw: 'not json' });
    expect(await nl.newsletterGet(`${stub.newsletter.url}/kit/v4/account`, { 'X-Kit-Api-Key': 'k' }, 'Kit')).toEqual({});
  });
});

describe('Mailchimp keys', () => {
  it.each(['0123456789abcdef', '0123-US21', '0123-us21.evil.example', '0123-us21/x', '0123-us21@evil.example', '0123-', '0123-21', '0123-us 21'])(
    '%j is refused before anything is sent',
    async (key) => {
      await setUp('mailchimp');
      secrets.set('mailchimp_api_key', key);
      const text = "That doesn't look like a Mailchimp API key. It should end in something like -us21.";
      await expect(nl.syncNewsletter()).rejects.toThrow(text);
      await expect(nl.testNewsletter()).rejects.toThrow(text);
      expect(stub.newsletter.requests).toEqual([]);
    },
  );
});

describe('testNewsletter', () => {
  it.each([
    { service: 'emailoctopus', list: LIST, text: 'Connected to "Studio notes".' },
    { service: 'mailchimp', list: LIST, text: 'Connected to Mailchimp audience "Studio friends".' },
    { service: 'kit', list: '', text: 'Connected to Kit (Studio North).' },
    { service: 'kit', list: LIST, text: 'Connected to Kit (Studio North), watching that form.' },
    { service: 'mailerlite', list: '', text: 'Connected to MailerLite.' },
    { service: 'mailerlite', list: LIST, text: 'Connected to MailerLite, watching that group.' },
    { service: 'flodesk', list: LIST, text: 'Connected to Flodesk.' },
  ] as const)('$service with list $list', async ({ service, list, text }) => {
    await setUp(service, { newsletterListId: list });
    expect(await nl.testNewsletter()).toBe(text);
  });

  it.each([
    { service: 'kit', key: false, list: LIST, text: 'Add your Kit API key first.' },
    { service: 'mailchimp', key: true, list: ' ', text: 'Add the Audience ID first.' },
    { service: 'emailoctopus', key: true, list: '', text: 'Add the List ID first.' },
  ] as const)('$text', async ({ service, key, list, text }) => {
    await setUp(service, { newsletterListId: list });
    if (!key) secrets.clear();
    await expect(nl.testNewsletter()).rejects.toThrow(text);
    expect(stub.newsletter.requests).toEqual([]);
  });
});

describe('syncNewsletter', () => {
  it.each([
    { name: 'no form link', patch: { newsletterFormUrl: ' ' }, key: true },
    { name: 'a service that needs a list without one', patch: { newsletterListId: '' }, key: true },
    { name: 'no key', patch: {}, key: false },
  ])('asks nothing and answers no names with $name', async ({ patch, key }) => {
    await setUp('emailoctopus', patch);
    if (!key) secrets.clear();
    stub.newsletter.people.push(person('owner@rosa.com', '2026-03-01T00:00:00Z'));
    expect(await nl.syncNewsletter()).toEqual([]);
    expect(stub.newsletter.requests).toEqual([]);
    expect((await ctx.page.settings.loadSettings()).newsletterLastSync).toBe('');
  });

  it('matches by e-mail first, then by domain, never by a shared domain, and names a lead once', async () => {
    await setUp('mailchimp');
    await lead('by-domain', { domain: 'rosa.com' });
    await lead('by-email', { email: 'owner@rosa.com', domain: 'rosa-studio.com' });
    await lead('page', { domain: 'facebook.com' });
    await lead('mailbox', { domain: 'gmail.com' });
    await lead('tagged', { email: 'hi@elm.com', tags: JSON.stringify([{ group: 'signal', value: 'Joined newsletter', trigger: true }]) });
    await lead('two', { domain: 'quay.com' });
    stub.newsletter.people.push(
      ...['OWNER@rosa.com', 'staff@rosa.com', 'fan@facebook.com', 'me@gmail.com', 'hi@elm.com', 'a@quay.com', 'b@quay.com'].map(
        (email) => person(email, '2026-03-01T00:00:00Z'),
      ),
    );
    expect(await nl.syncNewsletter()).toEqual(['by-email', 'by-domain', 'two']);
    expect(await tagsOf('by-email')).toEqual(['Joined newsletter']);
    expect(await tagsOf('page')).toEqual([]);
    expect(await tagsOf('mailbox')).toEqual([]);
    expect(await tagsOf('tagged')).toEqual(['Joined newsletter']);
    // A second sync finds them all tagged.
    expect(await nl.syncNewsletter()).toEqual([]);
  });

  it('looks back from the last sync with an hour of overlap', async () => {
    await setUp('emailoctopus', { newsletterLastSync: '2026-03-09T08:30:15.250Z' });
    await nl.syncNewsletter();
    expect(stub.newsletter.requests.map((r) => r.query['created_at.gte'] ?? r.query['last_updated_at.gte'])).toEqual([
      '2026-03-09T07:30:15Z',
      '2026-03-09T07:30:15Z',
    ]);
  });

  it('keeps an earlier leaver entry as it is when Flodesk names the same unsubscriber again', async () => {
    await setUp('flodesk');
    stub.newsletter.people.push(person('gone@quay.com', '2025-12-01T00:00:00Z', { leftAt: '2026-03-05T00:00:00Z' }));
    await nl.syncNewsletter();
    vi.setSystemTime(new Date('2026-03-12T12:00:00.000Z'));
    await nl.syncNewsletter();
    expect(await suppression()).toEqual([
      { value: 'gone@quay.com', reason: 'Unsubscribed from Flodesk newsletter 2026-03-10', created_at: NOW },
    ]);
  });

  it('lists thousands of leavers as one write and one removal of their leads', async () => {
    await setUp('mailchimp');
    for (let i = 0; i < 30; i++) await lead(`l${i}`, { email: `p${i}@quay.example` });
    // A pitch's entry gives way to the unsubscribe; an earlier unsubscribe stays as it is.
    await insertRow(handle, 'suppression', { value: 'p0@quay.example', kind: 'email', reason: 'Pitched 2026-02-01', created_at: EARLIER });
    await insertRow(handle, 'suppression', { value: 'p1@quay.example', kind: 'email', reason: 'Unsubscribed by reply 2026-02-01', created_at: EARLIER });
    stub.newsletter.people = Array.from({ length: 2500 }, (_, i) =>
      person(`p${i}@quay.example`, '2025-12-01T00:00:00Z', { leftAt: '2026-03-05T00:00:00Z' }),
    );
    const { setTransport } = await import('../../framework/js/transport');
    const real = ctx.page.transport;
    const writes: string[] = [];
    setTransport({
      invoke: (name, args) => {
        if (name === 'plugin:sql|execute') writes.push(String((args as { query: string }).query).trim().split(/\s+/).slice(0, 3).join(' '));
        return real.invoke(name, args);
      },
      listen: (event, handler) => real.listen(event, handler),
    });
    try {
      await nl.syncNewsletter();
    } finally {
      setTransport(real);
    }
    const entries = await suppression();
    expect(entries.length).toBe(2500);
    expect(entries.filter((e) => e.value === 'p0@quay.example' || e.value === 'p1@quay.example')).toEqual([
      { value: 'p0@quay.example', reason: 'Unsubscribed from Mailchimp newsletter 2026-03-05', created_at: NOW },
      { value: 'p1@quay.example', reason: 'Unsubscribed by reply 2026-02-01', created_at: EARLIER },
    ]);
    expect(await handle.select('SELECT id FROM leads')).toEqual([]);
    expect(writes.filter((w) => w.startsWith('INSERT INTO suppression'))).toHaveLength(1);
    expect(writes.filter((w) => w.startsWith('DELETE FROM leads'))).toHaveLength(1);
  });

  it('does not move the last sync for a service chosen while it ran', async () => {
    await setUp('emailoctopus', { newsletterLastSync: EARLIER });
    stub.newsletter.gate = async () => {
      stub.newsletter.gate = null;
      await ctx.page.settings.saveSettings({ newsletterProvider: 'kit', newsletterListId: '', newsletterLastSync: '' });
    };
    await nl.syncNewsletter();
    expect((await ctx.page.settings.loadSettings()).newsletterLastSync).toBe('');
  });

  it('runs once when the timer and Sync now start it together', async () => {
    await setUp('emailoctopus');
    await lead('rosa', { email: 'owner@rosa.com' });
    stub.newsletter.people.push(person('owner@rosa.com', '2026-03-01T00:00:00Z'));
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    stub.newsletter.gate = () => held;
    const first = nl.syncNewsletter();
    const second = nl.syncNewsletter();
    release();
    expect(await Promise.all([first, second])).toEqual([['rosa'], ['rosa']]);
    expect(stub.newsletter.requests).toHaveLength(2);
    expect(await tagsOf('rosa')).toEqual(['Joined newsletter']);
    // Once it has finished, the next call is a run of its own.
    stub.newsletter.gate = null;
    await nl.syncNewsletter();
    expect(stub.newsletter.requests).toHaveLength(4);
  });
});
