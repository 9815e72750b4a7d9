// The sweep takes down only its own leftovers: page-shaped names nobody owns that still hold the
// page's file, on both sites, once per installation.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { insertRow } from '../../tests/js/rows';

// The hosting as folders of files (name → size) under each base path.
type Tree = Record<string, Record<string, Record<string, number>>>;
let tree: Tree = {};
let calls: [string, Record<string, unknown>][] = [];
let failing: Record<string, string> = {};
// The base path whose folder removals the host refuses.
let refusedAt = '';

const baseOf = (args: Record<string, unknown>) => (args.config as { basePath: string }).basePath;
const answered =
  (name: string, answer: (args: Record<string, unknown>) => unknown) =>
  (args: Record<string, unknown>): unknown => {
    calls.push([name, args]);
    if (failing[name]) throw failing[name];
    return answer(args);
  };

const pages = usePage({
  commands: {
    sftp_list_dirs: answered('sftp_list_dirs', (a) => Object.keys(tree[baseOf(a)] ?? {})),
    sftp_read_many: answered('sftp_read_many', (a) =>
      (a.reads as { path: string }[]).map(({ path }) => {
        const [folder, file] = path.split('/');
        return { size: tree[baseOf(a)]?.[folder!]?.[file!] ?? 0, text: '' };
      }),
    ),
    sftp_delete: answered('sftp_delete', (a) => {
      if (baseOf(a) === refusedAt) throw `Couldn't remove ${refusedAt}/${(a.folders as string[])[0]}/index.html: Permission denied`;
      const site = tree[baseOf(a)] ?? {};
      const gone = (a.folders as string[]).filter((f) => f in site);
      for (const f of gone) delete site[f];
      return gone.length;
    }),
  },
});

const HOSTING = { sftpHost: 'host.example', sftpUsername: 'sam', sftpBasePath: '/www/snap', snapshotBaseUrl: 'https://studio.example/snap/' };
const AT = '2026-01-01T00:00:00.000Z';

// Names of 20 characters from the id alphabet, and near misses.
const ORPHAN = 'abcdefghijkmnpqrstuv';
const LEAD_SLUG = 'wxyz23456789abcdefgh';
const PROJECT_SLUG = 'qrstuvwxyz2345678923';
const CLIENT_ORPHAN = 'zzzzyyyyxxxxwwwwvvvv';
const PAGE = { 'index.html': 4000 };
const PORTAL = { 'index.html': 3000, 'me.json': 200 };

beforeEach(() => {
  calls = [];
  failing = {};
  refusedAt = '';
  tree = {
    '/www/snap': {
      [ORPHAN]: PAGE,
      ABCDEFGHIJKMNPQRSTUV: PAGE,
      abcdefghijkmnpqrstu: PAGE,
      abcdefghijkmnpqrstuvw: PAGE,
      abcdefghijklmnpqrstu: PAGE,
      abcdefghijk0mnpqrstu: PAGE,
      [LEAD_SLUG]: PAGE,
      // A project's folder where the sites share a folder: owned all the same.
      [PROJECT_SLUG]: PAGE,
      mnpqrstuvwxyz2345678: { 'notes.txt': 10 },
      nnnnpqrstuvwxyz23456: { 'index.html': 0 },
      _vistrel: { 'index.html': 1 },
    },
    '/www/clients': {
      [CLIENT_ORPHAN]: PORTAL,
      [PROJECT_SLUG]: PORTAL,
      [LEAD_SLUG]: PORTAL,
      // A Snapshot-like folder with no portal file is not a client page.
      ppppqqqqrrrrsssstttt: PAGE,
      _studio: { 'me.json': 5 },
      inquire: { 'index.html': 900 },
    },
  };
});

async function load(settings: Record<string, unknown> = HOSTING) {
  const { page } = pages;
  await page.settings.saveSettings(settings);
  const db = await page.db.db();
  await insertRow(db, 'leads', { id: 'l1', name: 'Harbor Bakery', created_at: AT, updated_at: AT, snapshot_slug: LEAD_SLUG });
  await insertRow(db, 'leads', { id: 'l2', name: 'No Page', created_at: AT, updated_at: AT, snapshot_slug: '' });
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Lin', created_at: AT, updated_at: AT });
  await insertRow(db, 'projects', { id: 'p1', client_id: 'c1', title: 'Headshots', slug: PROJECT_SLUG, created_at: AT, updated_at: AT });
  return { sweep: await import('./orphans'), settings: page.settings };
}

const deleted = () => calls.filter(([n]) => n === 'sftp_delete').map(([, a]) => [baseOf(a), a.folders]);

describe('sweepOrphanPages', () => {
  it('takes only unowned page folders that hold the page file, on both sites', async () => {
    const { sweep } = await load();
    expect(await sweep.sweepOrphanPages()).toEqual({ snapshots: 1, projects: 1 });
    expect(deleted()).toEqual([
      ['/www/snap', [ORPHAN]],
      ['/www/clients', [CLIENT_ORPHAN]],
    ]);
    // Only page-shaped, unowned names were read.
    const read = calls.filter(([n]) => n === 'sftp_read_many').map(([, a]) => (a.reads as { path: string }[]).map((r) => r.path));
    expect(read).toEqual([
      [`${ORPHAN}/index.html`, 'mnpqrstuvwxyz2345678/index.html', 'nnnnpqrstuvwxyz23456/index.html'],
      [`${CLIENT_ORPHAN}/me.json`, 'ppppqqqqrrrrsssstttt/me.json'],
    ]);
  });

  it.each([
    { what: 'hosting not set up', settings: { ...HOSTING, sftpHost: '' }, result: { snapshots: 0, projects: 0 }, sites: [] },
    // A Snapshot address at a site root gives no clients address: only the Snapshot site.
    { what: 'no clients site', settings: { ...HOSTING, snapshotBaseUrl: 'https://studio.example/' }, result: { snapshots: 1, projects: 0 }, sites: ['/www/snap'] },
  ])('leaves alone what is not set up: $what', async ({ settings, result, sites }) => {
    const { sweep } = await load(settings);
    expect(await sweep.sweepOrphanPages()).toEqual(result);
    expect(calls.filter(([n]) => n === 'sftp_list_dirs').map(([, a]) => baseOf(a))).toEqual(sites);
  });

  it('reads nothing more when no name is a leftover', async () => {
    tree = { '/www/snap': { [LEAD_SLUG]: PAGE, _vistrel: {} }, '/www/clients': { [PROJECT_SLUG]: PORTAL } };
    const { sweep } = await load();
    expect(await sweep.sweepOrphanPages()).toEqual({ snapshots: 0, projects: 0 });
    expect(calls.map(([n]) => n)).toEqual(['sftp_list_dirs', 'sftp_list_dirs']);
  });
});

describe('sweepOrphanPagesOnce', () => {
  it('runs once, and again after a failure', async () => {
    const { sweep, settings } = await load();
    failing = { sftp_delete: 'Connection lost' };
    await expect(sweep.sweepOrphanPagesOnce()).rejects.toThrow('Connection lost');
    expect((await settings.loadSettings()).orphansSwept).toBe(false);

    failing = {};
    expect(await sweep.sweepOrphanPagesOnce()).toEqual({ snapshots: 1, projects: 1 });
    expect((await settings.loadSettings()).orphansSwept).toBe(true);
    calls = [];
    expect(await sweep.sweepOrphanPagesOnce()).toBeNull();
    expect(calls).toEqual([]);
  });
});

describe('a removal the host refuses', () => {
  it('is reported and fails the sweep after the other site is swept, so the sweep runs again', async () => {
    const { sweep, settings } = await load();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    refusedAt = '/www/snap';
    const refused = `Couldn't remove /www/snap/${ORPHAN}/index.html: Permission denied`;
    await expect(sweep.sweepOrphanPagesOnce()).rejects.toBe(refused);
    expect(error).toHaveBeenCalledWith(expect.any(String), refused);
    expect(Object.keys(tree['/www/clients']!)).not.toContain(CLIENT_ORPHAN);
    expect((await settings.loadSettings()).orphansSwept).toBe(false);

    refusedAt = '';
    expect(await sweep.sweepOrphanPagesOnce()).toEqual({ snapshots: 1, projects: 0 });
    expect((await settings.loadSettings()).orphansSwept).toBe(true);
  });
});

describe('an installation that gets its hosting later', () => {
  it('is swept once the hosting is set, not marked done before', async () => {
    const { sweep, settings } = await load({});
    expect(await sweep.sweepOrphanPagesOnce()).toBeNull();
    expect((await settings.loadSettings()).orphansSwept).toBe(false);
    await settings.saveSettings(HOSTING);
    expect(await sweep.sweepOrphanPagesOnce()).toEqual({ snapshots: 1, projects: 1 });
    expect((await settings.loadSettings()).orphansSwept).toBe(true);
  });
});
