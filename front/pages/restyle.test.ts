// Re-styling live pages on real SQLite: the publishers are recorders (the Snapshot one too),
// except where the cache purge is tested, where a publisher goes through the clients site with
// the upload command recorded and Cloudflare is a loopback stub.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOUDFLARE_TOKEN, cloudflareFailure, useCloudflareStub } from '../../tests/js/cloudflareStub';
import { openPage, usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';
import type { Lead } from '../leads/shared/types';

vi.mock('../core/settings/config', async (original) =>
  (await import('../../tests/js/cloudflareStub')).onCloudflareStub(await original<object>()),
);

// Every publish as "kind id" in order; `before` runs first inside it (a test's gate or change),
// and a name in `failing` then throws.
const rec = vi.hoisted(() => ({
  log: [] as string[],
  failing: new Set<string>(),
  before: null as null | ((name: string) => Promise<void> | void),
}));
async function published(name: string): Promise<void> {
  await rec.before?.(name);
  if (rec.failing.has(name)) throw new Error(`${name} couldn't be reached`);
  rec.log.push(name);
}
vi.mock('./snapshot', async (original) => ({
  ...(await original<object>()),
  publishSnapshot: (lead: Lead) => published(`snapshot ${lead.id}`),
}));

type Args = Record<string, unknown>;
const uploads: string[][] = [];
const commands = {
  sftp_publish: (a: Args) => {
    uploads.push((a.files as { path: string }[]).map((f) => f.path));
    return (a.files as unknown[]).length;
  },
};
const current = usePage({ commands });
const stub = useCloudflareStub();

const HOSTING = {
  sftpHost: 'host.test',
  sftpUsername: 'u',
  sftpBasePath: '/home/u/public_html/photo-review/',
  snapshotBaseUrl: 'https://harborlight.photo/photo-review/',
  studioPhpVersion: 6,
};
const BASE = 'https://harborlight.photo/clients';
const AT = '2026-10-01T12:00:00.000Z';
const day = (n: number) => `2026-10-${String(n).padStart(2, '0')}T12:00:00.000Z`;

type Restyle = typeof import('./restyle');

// The module on the current page, its client publishers recording.
async function restyle(): Promise<Restyle> {
  const r = await import('./restyle');
  Object.assign(r.RESTYLE_PUBLISHERS, {
    proposal: (id: string) => published(`proposal ${id}`),
    invoice: (id: string) => published(`invoice ${id}`),
    gallery: (id: string) => published(`gallery ${id}`),
    portal: (id: string) => published(`portal ${id}`),
    slots: () => published('slots'),
  });
  return r;
}

const handle = () => current.page.db.db();
const save = (patch: Record<string, unknown>) => current.page.settings.saveSettings(patch as never);
const set = async (table: string, id: string, column: string, value: string) =>
  (await handle()).execute(`UPDATE ${table} SET ${column} = $1 WHERE id = $2`, [value, id]);

async function lead(id: string, created: number, patch: Record<string, unknown> = {}) {
  await insertRow(await handle(), 'leads', {
    id,
    name: `Lead ${id}`,
    status: 'sent',
    audit: JSON.stringify({ auditedAt: AT, findings: [] }),
    snapshot_slug: `slug${id.toLowerCase()}`,
    snapshot_url: `https://harborlight.photo/photo-review/slug${id.toLowerCase()}/`,
    created_at: day(created),
    updated_at: AT,
    ...patch,
  });
}

// One of each kind of page, live or not; rows are added out of date order, which the run follows.
async function studio(): Promise<void> {
  const db = await handle();
  await lead('L2', 5);
  await lead('L1', 2);
  await lead('L3', 3, { status: 'closed' });
  await lead('L4', 4, { audit: null });
  await lead('L5', 6, { snapshot_url: '' });
  await insertRow(db, 'clients', { id: 'C1', name: 'Maya Chen', created_at: AT, updated_at: AT });
  for (const [id, portal, at] of [['J1', `${BASE}/j1/`, 1], ['J2', '', 2]] as const) {
    await insertRow(db, 'projects', { id, client_id: 'C1', title: id, slug: id.toLowerCase(), portal_url: portal, created_at: day(at), updated_at: AT });
  }
  for (const [id, status, at] of [['P2', 'viewed', 3], ['P1', 'sent', 1], ['P3', 'accepted', 2], ['P4', 'draft', 4]] as const) {
    await insertRow(db, 'proposals', { id, project_id: 'J1', slug: id.toLowerCase(), status, created_at: day(at) });
  }
  for (const [id, status, url] of [['I1', 'sent', `${BASE}/j1/i1/`], ['I2', 'void', `${BASE}/j1/i2/`], ['I3', 'paid', `${BASE}/j1/i3/`], ['I4', 'draft', '']] as const) {
    await insertRow(db, 'invoices', { id, project_id: 'J1', number: id, slug: id.toLowerCase(), status, url, created_at: AT });
  }
  for (const [id, status] of [['G1', 'published'], ['G2', 'closed'], ['G3', 'draft']] as const) {
    await insertRow(db, 'galleries', { id, project_id: 'J1', slug: id.toLowerCase(), title: id, status, created_at: AT });
  }
}

const LIVE = ['snapshot L1', 'snapshot L2', 'proposal P1', 'proposal P2', 'invoice I1', 'invoice I3', 'gallery G1', 'portal J1', 'slots'];
const LABELS = ['Snapshots', 'Snapshots', 'Proposals', 'Proposals', 'Invoices', 'Invoices', 'Galleries', 'Project pages', 'Booking pages'];

type Call = [string, number, number];
const progress = () => {
  const calls: Call[] = [];
  return { calls, on: (label: string, index: number, total: number) => void calls.push([label, index, total]) };
};

beforeEach(() => {
  rec.log = [];
  rec.failing.clear();
  rec.before = null;
  uploads.length = 0;
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('republishAllPages', () => {
  it('publishes every live page by kind and age, telling each task before it, then "Done"', async () => {
    await save(HOSTING);
    await studio();
    const r = await restyle();
    const p = progress();
    expect(await r.republishAllPages(p.on)).toEqual({ done: LIVE.length, failed: 0 });
    expect(rec.log).toEqual(LIVE);
    expect(p.calls).toEqual([...LABELS.map((l, i): Call => [l, i, LIVE.length]), ['Done', LIVE.length, LIVE.length]]);
  });

  it.each([
    { name: 'hosting not set up', settings: {}, log: [] as string[] },
    {
      name: 'the Snapshot folder at the site root, so no clients site',
      settings: { ...HOSTING, snapshotBaseUrl: 'https://harborlight.photo/' },
      log: ['snapshot L1', 'snapshot L2'],
    },
  ])('with $name publishes only what can go up', async ({ settings, log }) => {
    await save(settings);
    await studio();
    const r = await restyle();
    const p = progress();
    expect(await r.republishAllPages(p.on)).toEqual({ done: log.length, failed: 0 });
    expect(rec.log).toEqual(log);
    expect(p.calls.at(-1)).toEqual(['Done', log.length, log.length]);
    expect(p.calls).toHaveLength(log.length + 1);
  });

  it('passes over pages that stopped being live after the list was made, counting them neither way', async () => {
    await save(HOSTING);
    await studio();
    const r = await restyle();
    // While the first page goes up: a proposal is signed, an invoice voided, a gallery closed and
    // the next lead closed.
    rec.before = async (name) => {
      if (name !== 'snapshot L1') return;
      await set('leads', 'L2', 'status', 'closed');
      await set('proposals', 'P1', 'status', 'accepted');
      await set('invoices', 'I3', 'status', 'void');
      await set('galleries', 'G1', 'status', 'closed');
    };
    const p = progress();
    expect(await r.republishAllPages(p.on)).toEqual({ done: 5, failed: 0 });
    expect(rec.log).toEqual(['snapshot L1', 'proposal P2', 'invoice I1', 'portal J1', 'slots']);
    expect(p.calls.map(([l]) => l)).toEqual([...LABELS, 'Done']);
  });

  it('logs a failing page, counts it and goes on', async () => {
    await save(HOSTING);
    await studio();
    const r = await restyle();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    rec.failing.add('proposal P1').add('slots');
    expect(await r.republishAllPages()).toEqual({ done: LIVE.length - 2, failed: 2 });
    expect(rec.log).toEqual(LIVE.filter((n) => n !== 'proposal P1' && n !== 'slots'));
    expect(error.mock.calls).toEqual([
      ['theme republish', 'Proposals', new Error("proposal P1 couldn't be reached")],
      ['theme republish', 'Booking pages', new Error("slots couldn't be reached")],
    ]);
  });

  it('runs one at a time: calls during a run share one more run, which goes up in the newest look', async () => {
    await save({ ...HOSTING, snapshotAccent: '#111111' });
    await lead('L1', 1);
    await lead('L2', 2);
    const r = await restyle();
    delete r.RESTYLE_PUBLISHERS.slots;
    let active = 0;
    let most = 0;
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let started!: () => void;
    const first = new Promise<void>((resolve) => (started = resolve));
    const looks: string[] = [];
    // Each publisher reads the look as it starts; the first holds the run until told.
    rec.before = async (name) => {
      most = Math.max(most, ++active);
      const accent = (await current.page.settings.loadSettings()).snapshotAccent;
      if (!looks.length) {
        started();
        await held;
      }
      looks.push(`${name} ${accent}`);
      active -= 1;
    };
    const [a, b, c] = [progress(), progress(), progress()];
    const one = r.republishAllPages(a.on);
    await first;
    await save({ snapshotAccent: '#222222' });
    const two = r.republishAllPages(b.on);
    await save({ snapshotAccent: '#333333' });
    const three = r.republishAllPages(c.on);
    expect(three).toBe(two);
    release();
    expect(await one).toEqual({ done: 2, failed: 0 });
    expect(await two).toEqual({ done: 2, failed: 0 });
    expect(most).toBe(1);
    expect(looks).toEqual(['snapshot L1 #111111', 'snapshot L2 #333333', 'snapshot L1 #333333', 'snapshot L2 #333333']);
    const twice: Call[] = [['Snapshots', 0, 2], ['Snapshots', 1, 2], ['Done', 2, 2]];
    expect(a.calls).toEqual(twice);
    expect(b.calls).toEqual(twice);
    expect(c.calls).toEqual(twice);
    // Once both have ended, a call starts a run of its own.
    rec.log = [];
    await r.republishAllPages();
    expect(rec.log).toEqual(['snapshot L1', 'snapshot L2']);
  });
});

describe('the pending look change', () => {
  it('stays through a run with failures and a restart, until a run gets through', async () => {
    await save(HOSTING);
    await studio();
    const r = await restyle();
    expect(await r.restylePending()).toBe(false);
    expect(await r.resumeRestyle()).toBeNull();
    await r.markRestylePending();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    rec.failing.add('gallery G1');
    expect(await r.republishAllPages()).toEqual({ done: LIVE.length - 1, failed: 1 });
    expect(await r.restylePending()).toBe(true);
    // On this computer only: the mark is no setting.
    expect(Object.keys(await current.page.settings.reloadSettings())).not.toContain('restylePending');

    current.page.close();
    const again = await openPage(current.page.configDir, { commands });
    try {
      const r2 = await restyle();
      rec.failing.clear();
      rec.log = [];
      expect(await r2.restylePending()).toBe(true);
      expect(await r2.resumeRestyle()).toEqual({ done: LIVE.length, failed: 0 });
      expect(rec.log).toEqual(LIVE);
      expect(await r2.restylePending()).toBe(false);
      expect(await r2.resumeRestyle()).toBeNull();
    } finally {
      again.close();
    }
  });

  it('is kept when the look changes again during a run that then gets through', async () => {
    await save(HOSTING);
    await lead('L1', 1);
    const r = await restyle();
    delete r.RESTYLE_PUBLISHERS.slots;
    rec.before = () => r.markRestylePending();
    expect(await r.republishAllPages()).toEqual({ done: 1, failed: 0 });
    expect(await r.restylePending()).toBe(true);
    rec.before = null;
    await r.republishAllPages();
    expect(await r.restylePending()).toBe(false);
  });
});

describe('purges and upload order', () => {
  // Galleries whose pages go up through the clients site: a data file and the page each.
  async function galleries(n: number): Promise<Restyle> {
    await save(HOSTING);
    await current.page.transport.invoke('secret_set', { key: 'cloudflare_api_token', value: CLOUDFLARE_TOKEN });
    stub.cloudflare.addZone('harborlight.photo', 'z1');
    const db = await handle();
    await insertRow(db, 'clients', { id: 'C1', name: 'Maya Chen', created_at: AT, updated_at: AT });
    await insertRow(db, 'projects', { id: 'J1', client_id: 'C1', title: 'J1', slug: 'j1', created_at: AT, updated_at: AT });
    for (let i = 0; i < n; i++) {
      const id = `g${String(i).padStart(3, '0')}`;
      await insertRow(db, 'galleries', { id, project_id: 'J1', slug: id, title: id, status: 'published', created_at: AT });
    }
    const r = await import('./restyle');
    const { publishClientFiles } = await import('./clientSite');
    r.RESTYLE_PUBLISHERS.gallery = async (id) => {
      // Nothing is purged while pages are still going up.
      expect(stub.cloudflare.purges()).toEqual([]);
      await publishClientFiles([
        { path: `j1/${id}/index.html`, html: '<p>page</p>' },
        { path: `j1/${id}/photos.json`, html: '[]' },
      ]);
    };
    return r;
  }

  it.each([
    { pages: 60, batches: [60] },
    { pages: 150, batches: [100, 50] },
  ])('purges $pages pages at the end in $batches.length request(s), each page index last', async ({ pages, batches }) => {
    const r = await galleries(pages);
    expect(await r.republishAllPages()).toEqual({ done: pages, failed: 0 });
    const purges = stub.cloudflare.purges();
    expect(purges.map((p) => p.prefixes.length)).toEqual(batches);
    expect(purges.flatMap((p) => p.prefixes)).toEqual(
      Array.from({ length: pages }, (_, i) => `harborlight.photo/clients/j1/g${String(i).padStart(3, '0')}/`),
    );
    expect(uploads).toHaveLength(pages);
    for (const files of uploads) expect(files.map((f) => f.split('/').at(-1))).toEqual(['photos.json', 'index.html']);
  });

  it('logs a failed purge and still answers the pages as done', async () => {
    const r = await galleries(3);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    stub.cloudflare.reply({ status: 500, json: cloudflareFailure(10000, 'Internal error') });
    expect(await r.republishAllPages()).toEqual({ done: 3, failed: 0 });
    expect(warn).toHaveBeenCalledWith('cloudflare purge', new Error('Internal error'));
    expect(await r.restylePending()).toBe(false);
  });
});
