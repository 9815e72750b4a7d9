// The clients site on real SQLite with the hosting commands recorded and answered in memory (the
// studio log is a byte buffer, read by offset as the core reads it); the page cache purge is
// recorded here and tested on its own.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openPage, usePage } from '../../tests/js/page';
import type { StudioEvent } from './clientSite';

const purge = vi.hoisted(() => ({ lists: [] as string[][], fail: false }));
vi.mock('./cloudflare', () => ({
  purgeCloudflare: async (addresses: string[]) => {
    purge.lists.push([...addresses]);
    if (purge.fail) throw new Error('Cloudflare error 500');
    return addresses.length;
  },
}));

const LOG = '_studio/studio.log.php';
const HEAD = '<?php exit; ?>\n';
const php = (name: string) => readFileSync(join(__dirname, 'php', name), 'utf8');
const text = (base64: string) => Buffer.from(base64, 'base64').toString('utf8');

type Args = Record<string, unknown>;
type Read = { size: number; text: string };
interface PublishedFile {
  path: string;
  base64: string;
}

// The hosting: every command with its arguments, the log's bytes, and stand-ins a test puts in.
const host = {
  calls: [] as [string, Args][],
  log: Buffer.alloc(0),
  // When set, answers sftp_read instead of the log.
  read: null as null | ((offset: number) => Promise<Read>),
  // What sftp_remove_files answers for the log.
  removes: true,
  // Other files of the clients site, by path.
  files: {} as Record<string, string>,
  // When set, sftp_publish fails with this text, as the core does for a host that refuses.
  refuses: '',
};
// The most the core answers a read with.
const READ_MAX = 8 * 1024 * 1024;
const called = (name: string) => host.calls.filter(([n]) => n === name).map(([, a]) => a);
const record = (name: string) => (a: Args) => void host.calls.push([name, a]);

const COMMANDS = {
  sftp_publish: (a: Args) => {
    record('sftp_publish')(a);
    if (host.refuses) throw host.refuses;
    return (a.files as unknown[]).length;
  },
  // One of other files isn't there; a log the host keeps fails the removal, as the core answers a
  // file it can't remove.
  sftp_remove_files: (a: Args) => {
    record('sftp_remove_files')(a);
    const files = a.files as string[];
    if (!files.includes(LOG)) return files.length - 1;
    if (!host.removes) throw `Couldn't remove ${BASE_PATH}/${LOG}: Permission denied`;
    host.log = Buffer.alloc(0);
    return 1;
  },
  sftp_delete: (a: Args) => (record('sftp_delete')(a), (a.folders as unknown[]).length),
  sftp_read: (a: Args) => {
    record('sftp_read')(a);
    const offset = a.offset as number;
    if (a.path !== LOG) {
      const file = Buffer.from(host.files[a.path as string] ?? '');
      return { size: file.length, text: file.subarray(offset).toString('utf8') };
    }
    if (host.read) return host.read(offset);
    const from = Math.min(offset, host.log.length);
    return { size: host.log.length, text: host.log.subarray(from, from + READ_MAX).toString('utf8') };
  },
};
const ctx = usePage({ commands: COMMANDS });

let site: typeof import('./clientSite');

const HOSTING = {
  sftpHost: 'host.test',
  sftpUsername: 'u',
  sftpBasePath: '/home/u/public_html/photo-review/',
  snapshotBaseUrl: 'https://harborlight.photo/photo-review/',
};
const BASE = 'https://harborlight.photo/clients';
const BASE_PATH = '/home/u/public_html/clients';

const settings = () => ctx.page.settings.loadSettings();
const save = (patch: Record<string, unknown>) => ctx.page.settings.saveSettings(patch as never);
const storedOffset = async () => {
  const rows = await (await ctx.page.db.db()).select<{ value: string }>(
    "SELECT value FROM settings WHERE key = 'studioLogOffset'",
  );
  return rows[0] ? Number(JSON.parse(rows[0].value)) : 0;
};

beforeEach(async () => {
  host.calls = [];
  host.log = Buffer.alloc(0);
  host.read = null;
  host.removes = true;
  host.files = {};
  host.refuses = '';
  purge.lists = [];
  purge.fail = false;
  site = await import('./clientSite');
  await save({ ...HOSTING, studioPhpVersion: 6 });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// ---- where the site lives ----

describe('clientSiteBase', () => {
  it.each([
    {
      name: 'a trailing slash',
      s: {},
      basePath: BASE_PATH,
      baseUrl: BASE,
    },
    {
      name: 'no slash at all',
      s: { sftpBasePath: 'photo-review', snapshotBaseUrl: 'https://harborlight.photo/a/b/photo-review' },
      basePath: 'clients',
      baseUrl: 'https://harborlight.photo/a/b/clients',
    },
    {
      name: 'the studio fields set, which win (one trailing slash removed)',
      s: { studioBasePath: '/srv/client-pages', studioBaseUrl: 'https://clients.harborlight.photo/' },
      basePath: '/srv/client-pages',
      baseUrl: 'https://clients.harborlight.photo',
    },
    {
      name: 'a Snapshot address at a site root, which has no folder to replace',
      s: { snapshotBaseUrl: 'https://harborlight.photo/' },
      basePath: BASE_PATH,
      baseUrl: '',
    },
    {
      name: 'a site root with the studio address set by hand',
      s: { snapshotBaseUrl: 'https://harborlight.photo', studioBaseUrl: 'https://harborlight.photo/client' },
      basePath: BASE_PATH,
      baseUrl: 'https://harborlight.photo/client',
    },
  ])('$name', async ({ s, basePath, baseUrl }) => {
    await save(s);
    const all = await settings();
    expect(site.clientSiteBase(all)).toEqual({ basePath, baseUrl });
    expect(site.clientPagesReady(all)).toBe(baseUrl !== '');
    expect(site.clientSftpConfig(all)).toMatchObject({ host: 'host.test', username: 'u', basePath });
  });

  it('is not ready without hosting, whatever the studio address', async () => {
    await save({ sftpHost: '', studioBaseUrl: 'https://clients.harborlight.photo' });
    expect(site.clientPagesReady(await settings())).toBe(false);
  });
});

// ---- the fixed files ----

describe('installStudioHelpers', () => {
  it.each([
    { version: 0, force: false, uploads: true },
    { version: 5, force: false, uploads: true },
    { version: 6, force: false, uploads: false },
    { version: 6, force: true, uploads: true },
  ])('at version $version with force $force uploads: $uploads', async ({ version, force, uploads }) => {
    await save({ studioPhpVersion: version });
    await site.installStudioHelpers(undefined, { force });
    const publishes = called('sftp_publish');
    expect(publishes).toHaveLength(uploads ? 1 : 0);
    if (!uploads) return;
    const files = publishes[0]!.files as PublishedFile[];
    expect(publishes[0]!.config).toMatchObject({ basePath: BASE_PATH });
    expect(files.map((f) => f.path)).toEqual([
      '_studio/logger.php',
      '_studio/c.php',
      '_studio/.htaccess',
      '_studio/index.html',
      'robots.txt',
      '.htaccess',
      'index.html',
    ]);
    const empty = '<!doctype html><meta name=robots content=noindex><title></title>';
    expect(files.map((f) => text(f.base64))).toEqual([
      php('logger.php'),
      php('c.php'),
      php('studio.htaccess'),
      empty,
      'User-agent: *\nDisallow: /\n',
      php('clients.htaccess'),
      empty,
    ]);
    expect((await settings()).studioPhpVersion).toBe(6);
  });

  // Many shared hosts let .htaccess set only AuthConfig, FileInfo and Limit directives, and answer
  // 500 for the whole folder at any other (Options among them): listings are kept off by index pages.
  it.each(['clients.htaccess', 'studio.htaccess', 'htaccess.txt'])('%s sets only what such hosts allow', (name) => {
    const directives = php(name)
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line && !line.startsWith('#'))
      .map((line) => /^<?\/?([A-Za-z]+)/.exec(line)?.[1]);
    expect(new Set(directives)).toEqual(new Set(['IfModule', 'FilesMatch', ...(name === 'clients.htaccess' ? ['Header'] : ['Require', 'Order', 'Deny'])]));
  });

  it('does nothing while the clients site has no address, even with force', async () => {
    await save({ snapshotBaseUrl: 'https://harborlight.photo/', studioPhpVersion: 0 });
    await site.installStudioHelpers(await settings(), { force: true });
    expect(host.calls).toEqual([]);
  });
});

// ---- publishing and taking down ----

describe('publishClientFiles', () => {
  it('installs old fixed files first, publishes every file with the index pages last, then purges each changed folder once', async () => {
    await save({ studioPhpVersion: 1 });
    const answer = await site.publishClientFiles([
      { path: 'p1/index.html', html: '<p>Café ✓</p>' },
      { path: 'p1/me.json', base64: Buffer.from('{"a":1}').toString('base64') },
      { path: 'p1/p-abc/index.html', html: 'x' },
      { path: 'p1/empty.txt' },
      { path: 'robots.txt', html: 'User-agent: *' },
      { path: 'p2/g-x/photo.jpg', base64: 'AAEC' },
    ]);
    expect(answer).toBe(BASE);
    const publishes = called('sftp_publish');
    expect(publishes).toHaveLength(2);
    expect((publishes[0]!.files as PublishedFile[]).map((f) => f.path)).toContain('_studio/c.php');
    const files = publishes[1]!.files as PublishedFile[];
    expect(files.map((f) => [f.path, f.base64])).toEqual([
      ['p1/me.json', Buffer.from('{"a":1}').toString('base64')],
      ['p1/empty.txt', ''],
      ['robots.txt', Buffer.from('User-agent: *').toString('base64')],
      ['p2/g-x/photo.jpg', 'AAEC'],
      ['p1/index.html', Buffer.from('<p>Café ✓</p>').toString('base64')],
      ['p1/p-abc/index.html', Buffer.from('x').toString('base64')],
    ]);
    expect(purge.lists).toEqual([[`${BASE}/p1/`, `${BASE}/p1/p-abc/`, `${BASE}/robots.txt`, `${BASE}/p2/g-x/`]]);
  });

  it('publishes in spite of a failing purge, and logs it', async () => {
    purge.fail = true;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(site.publishClientFiles([{ path: 'p1/index.html', html: 'x' }])).resolves.toBe(BASE);
    expect(warn).toHaveBeenCalledWith('cloudflare purge', expect.any(Error));
    expect(called('sftp_publish')).toHaveLength(1);
  });

  it('refuses without a clients address and touches nothing', async () => {
    await save({ snapshotBaseUrl: 'https://harborlight.photo/' });
    await expect(site.publishClientFiles([{ path: 'a/index.html', html: '' }])).rejects.toThrow(
      'Set up hosting in Settings → Hosting first; client pages publish next to your Snapshot folder.',
    );
    expect(host.calls).toEqual([]);
  });
});

describe('removeClientFiles and deleteClientFolders', () => {
  it('removes files and purges each distinct folder, a top-level file as its own folder', async () => {
    purge.fail = true;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const paths = ['p1/a.html', 'p1/b.html', 'top.txt', 'p2/g-x/index.html'];
    expect(await site.removeClientFiles(paths)).toBe(3);
    expect(called('sftp_remove_files')).toEqual([{ config: expect.objectContaining({ basePath: BASE_PATH }), files: paths }]);
    expect(purge.lists).toEqual([[`${BASE}/p1/`, `${BASE}/top.txt/`, `${BASE}/p2/g-x/`]]);
  });

  it('deletes only plain folder names, each purged; the rest are refused', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const refused = ['_studio', '..', '.', '', 'a/b', '/abs', 'ABCdef', 'x y', 'p1/..', 'inquire\n'];
    const n = await site.deleteClientFolders(['k3xq9m2pz7wr4tn8bh5c', ...refused, 'inquire', 'k3xq9m2pz7wr4tn8bh5c']);
    expect(n).toBe(2);
    expect(called('sftp_delete')).toEqual([
      { config: expect.objectContaining({ basePath: BASE_PATH }), folders: ['k3xq9m2pz7wr4tn8bh5c', 'inquire'] },
    ]);
    expect(purge.lists).toEqual([[`${BASE}/k3xq9m2pz7wr4tn8bh5c/`, `${BASE}/inquire/`]]);
    expect(warn).toHaveBeenCalledWith(expect.any(String), refused);

    host.calls = [];
    expect(await site.deleteClientFolders(refused)).toBe(0);
    expect(host.calls).toEqual([]);
  });

  it("takes a project's gallery folder, and no other two-segment path", async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const refused = ['p1/g-', 'p1/x-abc', 'p1/g-abc/x', 'p1/g-../a', '../g-abc', '_studio/g-abc', 'p1/g-ab c', 'p1//g-abc', 'g-abc/'];
    expect(await site.deleteClientFolders(['k3xq9m2pz7wr4tn8bh5c/g-m2pz7wr4tn8bh5cq', ...refused])).toBe(1);
    expect(called('sftp_delete')).toEqual([
      { config: expect.objectContaining({ basePath: BASE_PATH }), folders: ['k3xq9m2pz7wr4tn8bh5c/g-m2pz7wr4tn8bh5cq'] },
    ]);
    expect(purge.lists).toEqual([[`${BASE}/k3xq9m2pz7wr4tn8bh5c/g-m2pz7wr4tn8bh5cq/`]]);
    expect(warn).toHaveBeenCalledWith(expect.any(String), refused);
  });

  it('answers 0 without a request when the list is empty or the site is not ready', async () => {
    expect(await site.removeClientFiles([])).toBe(0);
    expect(await site.deleteClientFolders([])).toBe(0);
    await save({ studioBaseUrl: '', snapshotBaseUrl: 'https://harborlight.photo/' });
    expect(await site.removeClientFiles(['p1/a.html'])).toBe(0);
    expect(await site.deleteClientFolders(['p1'])).toBe(0);
    expect(host.calls).toEqual([]);
    expect(purge.lists).toEqual([]);
  });
});

// ---- the webhook ----

describe('publishWebhook', () => {
  const GOOD = '0123456789abcdef0123456789abcdef0123';
  it.each([
    { name: 'no token', stored: '', kept: false },
    { name: 'a good token', stored: GOOD, kept: true },
    { name: 'capitals', stored: GOOD.toUpperCase(), kept: false },
    { name: '35 digits', stored: GOOD.slice(1), kept: false },
    { name: 'PHP in the token', stored: `${GOOD.slice(0, 30)}';x();`, kept: false },
    { name: 'a number', stored: 12345, kept: false },
  ])('$name: kept $kept', async ({ stored, kept }) => {
    await save({ webhookToken: stored });
    const url = await site.publishWebhook();
    const token = (await settings()).webhookToken;
    expect(token).toMatch(/^[0-9a-f]{36}$/);
    if (kept) expect(token).toBe(GOOD);
    expect(url).toBe(`${BASE}/_studio/w.php?t=${token}`);
    const files = called('sftp_publish').at(-1)!.files as PublishedFile[];
    // The logger first: w.php is never live without the file it requires.
    expect(files.map((f) => f.path)).toEqual(['_studio/logger.php', '_studio/w.php']);
    expect(text(files[0]!.base64)).toBe(php('logger.php'));
    expect(text(files[1]!.base64)).toBe(php('w.php').split('__WEBHOOK_TOKEN__').join(token));
    expect(text(files[1]!.base64)).toContain(`'${token}'`);
  });

  it.each([
    { name: 'unreachable', error: "Couldn't reach host.test on port 22: Connection refused" },
    { name: 'refusing the password', error: 'Authentication failed: the hosting password was refused.' },
    { name: 'out of space', error: 'Disk quota exceeded' },
  ])('keeps no token while the host is $name, so no address is offered', async ({ error }) => {
    host.refuses = error;
    await expect(site.publishWebhook()).rejects.toBe(error);
    const s = await settings();
    expect(s.webhookToken).toBe('');
    expect(site.webhookUrl(s)).toBe('');
    // A token already up stays as it is.
    await save({ webhookToken: GOOD });
    await expect(site.publishWebhook()).rejects.toBe(error);
    expect((await settings()).webhookToken).toBe(GOOD);
  });

  it('makes a different token each time one is needed', async () => {
    await site.publishWebhook();
    const first = (await settings()).webhookToken;
    await save({ webhookToken: '' });
    await site.publishWebhook();
    expect((await settings()).webhookToken).not.toBe(first);
  });

  it('has no address without a token or a site address', async () => {
    const s = await settings();
    expect(site.webhookUrl({ ...s, webhookToken: '' })).toBe('');
    expect(site.webhookUrl({ ...s, webhookToken: 'ab', snapshotBaseUrl: 'https://harborlight.photo/' })).toBe('');
  });
});

// ---- what pages carry ----

describe('page parts', () => {
  it.each([
    [0, '_studio/c.php'],
    [1, '../_studio/c.php'],
    [3, '../../../_studio/c.php'],
  ])('inboxPhpPath(%i) is %s', (depth, path) => {
    expect(site.inboxPhpPath(depth)).toBe(path);
  });

  it.each([
    { name: 'paragraphs and line breaks', md: 'One\ntwo\r\n\r\n\n\nThree', html: '<p>One<br>two</p>\n<p>Three</p>' },
    { name: 'a heading followed by lines', md: '## Terms\nPay **half** now.\nRest later.', html: '<h3>Terms</h3>\n<p>Pay <strong>half</strong> now.<br>Rest later.</p>' },
    { name: 'a heading and a list', md: '# Scope\n- Photos\n  • Prints', html: '<h3>Scope</h3>\n<ul><li>Photos</li><li>Prints</li></ul>' },
    { name: 'not a heading without a blank, nor four marks', md: '#Tag\n\n#### Four', html: '<p>#Tag</p>\n<p>#### Four</p>' },
    { name: 'a list broken by a plain line', md: '- a\nb', html: '<p>- a<br>b</p>' },
    { name: 'escaped first', md: '<b>Rock & "Roll"</b> **<i>**', html: '<p>&lt;b&gt;Rock &amp; &quot;Roll&quot;&lt;/b&gt; <strong>&lt;i&gt;</strong></p>' },
    { name: 'empty blocks vanish', md: '\n\n  \n\n', html: '' },
  ])('simpleMarkdown: $name', ({ md, html }) => {
    expect(site.simpleMarkdown(md)).toBe(html);
  });

  it('builds the shell from escaped text: title with the studio name, header, footer, script', async () => {
    await save({
      businessName: 'Harbor & Light',
      snapshotBrandName: 'Not this',
      fromEmail: 'ann@harborlight.photo',
      postalAddress: '1 Main St <b>',
      snapshotAccent: '',
      brandColor: '#123456',
    });
    const s = await settings();
    const html = site.clientPageShell(s, {
      title: 'Proposal for "Ann" <3',
      body: '<p id="body">Hi</p>',
      extraHead: '<meta name="x-extra" content="1">',
      script: 'var a = "</script><b>";',
    });
    expect(html).toMatch(/^<!doctype html>\n<html lang="en">/);
    expect(html).toContain('<meta name="robots" content="noindex, nofollow">');
    expect(html).toContain('<title>Proposal for &quot;Ann&quot; &lt;3 · Harbor &amp; Light</title>');
    expect(html).toContain('<meta name="x-extra" content="1">\n</head>');
    expect(html).toContain('--accent:#123456');
    expect(html).toContain('max-width:780px');
    expect(html).toContain('<header class="top"><strong>Harbor &amp; Light</strong></header>');
    expect(html).toContain(
      '<footer>Harbor &amp; Light · 1 Main St &lt;b&gt; · <a href="mailto:ann@harborlight.photo">ann@harborlight.photo</a>' +
        "<br>This page is private to you. Please don&#39;t share the link.</footer>",
    );
    expect(html).toContain('<script>var a = "<\\/script><b>";</script>\n</body>');

    const wide = site.clientPageShell({ ...s, businessName: '', snapshotBrandName: '', fromName: '', logoUrl: 'javascript:x' }, {
      title: 'Gallery',
      body: '',
      wide: true,
      footerNote: 'Link <expires>',
    });
    expect(wide).toContain('<title>Gallery</title>');
    expect(wide).toContain('max-width:1180px');
    expect(wide).not.toContain('<header class="top">');
    expect(wide).not.toContain('<script>');
    expect(wide).toContain('<br>Link &lt;expires&gt;</footer>');
  });
});

// ---- studio events ----

// Log lines as the scripts write them (objects as JSON, strings as they are), each with its line feed.
const lines = (...items: (object | string)[]) => items.map((l) => `${typeof l === 'string' ? l : JSON.stringify(l)}\n`).join('');
const event = (k: string, d: unknown, extra: object = {}) => ({
  at: '2026-12-14T10:00:00+00:00',
  s: 'k3xq9m2pz7wr4tn8bh5c',
  k,
  d,
  ip: '203.0.113.9',
  ua: 'Mozilla/5.0',
  ...extra,
});

// Handlers that record what they got, answering `say` (a function of the event) or failing.
function listen(kinds: string[], say: (e: StudioEvent) => unknown = () => undefined) {
  const got: StudioEvent[] = [];
  for (const k of kinds) {
    site.onStudioEvent(k, async (e) => {
      got.push(e);
      const out = say(e);
      if (out instanceof Error) throw out;
      return out as string | undefined;
    });
  }
  return got;
}

describe('onStudioEvent', () => {
  it('refuses "sign" and allows "view"', () => {
    expect(() => site.onStudioEvent('sign', async () => undefined)).toThrow('sign already handled');
    expect(() => site.onStudioEvent('view', async () => undefined)).not.toThrow();
    // A count is for a kind of its own.
    for (const k of ['sign', 'view']) expect(() => site.onStudioCount(k, async () => [])).toThrow(`${k} already handled`);
  });
});

describe('pollStudioLog', () => {
  it('dispatches whole lines by kind, leaves a partial line for later, and counts bytes', async () => {
    const built: string[] = [];
    site.STUDIO_HANDLERS.view = async (e) => void built.push(`proposal ${JSON.stringify(e.d)}`);
    site.STUDIO_HANDLERS.sign = null;
    const got = listen(['inquire', 'view', 'fav'], (e) => (e.k === 'inquire' ? `New request from ${String((e.d as { name?: string }).name)}` : ''));
    host.log = Buffer.from(
      HEAD +
        lines(
          event('inquire', { name: 'Zoë ✓ 𝄞' }),
          event('view', { t: 'proposal' }),
          event('view', { t: 'gallery' }),
          event('sign', { name: 'x' }),
          event('zzz', {}),
          event('fav', 'not an object'),
          event('fav', []),
          { ...event('fav', {}), s: 7 },
          '',
          'not json',
          '[1,2]',
        ) +
        '{"at":"2026-12-14T10:01:00+00:00","s":"k3xq9m2pz7wr4tn8bh5c","k":"inquire","d":{"name":"Bo',
    );
    const whole = host.log.lastIndexOf('\n') + 1;

    expect(await site.pollStudioLog()).toEqual(['New request from Zoë ✓ 𝄞']);
    expect(got.map((e) => [e.k, e.d])).toEqual([
      ['inquire', { name: 'Zoë ✓ 𝄞' }],
      ['view', { t: 'gallery' }],
      ['fav', {}],
      ['fav', []],
    ]);
    expect(got[0]).toEqual({ ...event('inquire', { name: 'Zoë ✓ 𝄞' }), replay: false });
    expect(built).toEqual(['proposal {"t":"proposal"}']);
    expect((await settings()).studioLogOffset).toBe(whole);
    expect(await storedOffset()).toBe(whole);

    host.log = Buffer.concat([host.log, Buffer.from('"}}\n')]);
    expect(await site.pollStudioLog()).toEqual(['New request from Bo']);
    expect(called('sftp_read').at(-1)).toMatchObject({ path: LOG, offset: whole });
    expect((await settings()).studioLogOffset).toBe(host.log.length);
  });

  // Hearts counted as the galleries count them: a statement each, here an INSERT into `hearts`,
  // committed by the poll with the line's mark.
  async function countHearts(on: typeof site = site, build: (e: StudioEvent) => Promise<void> = async () => undefined) {
    await (await ctx.page.db.db()).execute('CREATE TABLE IF NOT EXISTS hearts (i INTEGER)');
    on.onStudioCount('fav', async (e) => {
      await build(e);
      return [{ query: 'INSERT INTO hearts (i) VALUES ($1)', values: [(e.d as { i: number }).i] }];
    });
  }
  const counted = async () =>
    (await (await ctx.page.db.db()).select<{ i: number }>('SELECT i FROM hearts ORDER BY i')).map((r) => r.i);
  const marks = async () => (await (await ctx.page.db.db()).select('SELECT id FROM studio_handled')).length;
  const upTo = (n: number) => Array.from({ length: n }, (_, i) => i);

  it.each([
    { name: 'the position', failing: "BEFORE UPDATE ON settings WHEN NEW.key = 'studioLogOffset' AND CAST(NEW.value AS INTEGER) > 0" },
    { name: "a heart's count", failing: 'BEFORE INSERT ON hearts WHEN NEW.i = 1' },
  ])('a batch that fails at $name keeps neither counts nor marks, and the next poll counts each heart once', async ({ failing }) => {
    await countHearts();
    const briefs = listen(['brief']);
    host.log = Buffer.from(HEAD + lines(event('fav', { i: 0 }), event('brief', {}), event('fav', { i: 1 }), event('fav', { i: 2 })));
    await save({ studioLogOffset: 0 });
    const handle = await ctx.page.db.db();
    await handle.execute(`CREATE TRIGGER full_disk ${failing} BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`);
    await expect(site.pollStudioLog()).rejects.toThrow('database or disk is full');
    expect([await counted(), await marks(), await storedOffset()]).toEqual([[], 0, 0]);

    await handle.execute('DROP TRIGGER full_disk');
    await site.pollStudioLog();
    expect([await counted(), await marks(), await storedOffset()]).toEqual([upTo(3), 4, host.log.length]);
    // The brief's handler finds what its first run did.
    expect(briefs).toHaveLength(2);
  });

  it.each([
    { name: "the second group's batch fails", quit: 'batch' },
    { name: "the app quits while the second group's hearts are read", quit: 'read' },
  ])('$name: no heart is lost and none is counted twice', async ({ quit }) => {
    const hearts = upTo(600).map((i) => event('fav', { i }));
    host.log = Buffer.from(HEAD + lines(...hearts));
    const after = (n: number) => Buffer.byteLength(HEAD + lines(...hearts.slice(0, n)));
    await save({ studioLogOffset: 0 });
    const handle = await ctx.page.db.db();
    let stuck = () => undefined as void;
    const reached = new Promise<void>((resolve) => (stuck = resolve));
    await countHearts(site, async (e) => {
      if (quit !== 'read' || (e.d as { i: number }).i !== 550) return;
      // The read for the 550th heart never answers: the app is gone.
      stuck();
      await new Promise(() => undefined);
    });
    if (quit === 'batch') {
      await handle.execute(
        `CREATE TRIGGER full_disk BEFORE UPDATE ON settings WHEN NEW.key = 'studioLogOffset' AND CAST(NEW.value AS INTEGER) > ${after(500)}
         BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`,
      );
      await expect(site.pollStudioLog()).rejects.toThrow('database or disk is full');
    } else {
      void site.pollStudioLog();
      await reached;
    }
    // The first group's hearts are counted and marked, and the offset is past them; no more.
    expect([await counted(), await marks(), await storedOffset()]).toEqual([upTo(500), 500, after(500)]);

    if (quit === 'batch') {
      await handle.execute('DROP TRIGGER full_disk');
      await site.pollStudioLog();
    } else {
      // Started again on the same database.
      const again = await openPage(ctx.page.configDir, { commands: COMMANDS });
      try {
        const reader = await import('./clientSite');
        await countHearts(reader);
        await reader.pollStudioLog();
      } finally {
        again.close();
      }
    }
    expect([await counted(), await marks(), await storedOffset()]).toEqual([upTo(600), 600, host.log.length]);
  });

  it('logs a failing handler, goes on, and never reads its line again', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const got = listen(['brief', 'fav'], (e) => (e.k === 'brief' ? new Error('bad brief') : 'faved'));
    let builds = 0;
    site.onStudioCount('like', async () => {
      builds += 1;
      throw new Error('bad like');
    });
    host.log = Buffer.from(HEAD + lines(event('brief', {}), event('like', {}), event('fav', {})));
    expect(await site.pollStudioLog()).toEqual(['faved']);
    expect(error).toHaveBeenCalledWith('studio event', 'brief', expect.objectContaining({ message: 'bad brief' }));
    expect(error).toHaveBeenCalledWith('studio event', 'like', expect.objectContaining({ message: 'bad like' }));
    expect(await site.pollStudioLog()).toEqual([]);
    expect(got.map((e) => e.k)).toEqual(['brief', 'fav']);
    expect(builds).toBe(1);
  });

  it('reads a log replaced by a shorter one from its start, marking events older than the last read', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-14T10:00:30.000Z'));
    const got = listen(['fav']);
    host.log = Buffer.from(HEAD + lines(...Array.from({ length: 20 }, (_, i) => event('fav', { i }))));
    await site.pollStudioLog();
    expect((await settings()).studioLastCheck).toBe('2026-12-14T10:00:30.000Z');
    got.length = 0;

    const cases: [string, boolean][] = [
      ['2026-12-14T10:00:29+00:00', true],
      // The same instant: not older.
      ['2026-12-14T10:00:30+00:00', false],
      // Later as text, earlier as an instant.
      ['2026-12-14T11:00:00+01:00', true],
      ['2026-12-14T10:00:31Z', false],
      ['', true],
    ];
    host.log = Buffer.from(HEAD + lines(...cases.map(([at], i) => event('fav', { i }, { at }))));
    vi.setSystemTime(new Date('2026-12-14T10:05:00.000Z'));
    await site.pollStudioLog();
    expect(got.map((e) => [e.at, e.replay])).toEqual(cases);
    expect(called('sftp_read').slice(-2).map((a) => a.offset)).toEqual([expect.any(Number), 0]);
    expect((await settings()).studioLogOffset).toBe(host.log.length);

    // Read on as usual: new lines are no replay.
    host.log = Buffer.concat([host.log, Buffer.from(lines(event('fav', {}, { at: '2026-12-14T09:00:00+00:00' })))]);
    got.length = 0;
    await site.pollStudioLog();
    expect(got.map((e) => e.replay)).toEqual([false]);
  });

  it('fails a read that takes a minute, and the next run reads again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    host.read = () => new Promise(() => undefined);
    const run = site.pollStudioLog();
    const failed = expect(run).rejects.toThrow("The studio log didn't answer within a minute.");
    await vi.advanceTimersByTimeAsync(59_999);
    expect(await Promise.race([run.then(() => 'done', () => 'done'), Promise.resolve('pending')])).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    await failed;
    expect((await settings()).studioLogOffset).toBe(0);

    host.read = null;
    listen(['fav'], () => 'ok');
    host.log = Buffer.from(HEAD + lines(event('fav', {})));
    expect(await site.pollStudioLog()).toEqual(['ok']);
  });

  it('runs once at a time: a second caller gets [] at once', async () => {
    listen(['fav'], () => 'ok');
    host.log = Buffer.from(HEAD + lines(event('fav', {})));
    let answer = (_: Read) => undefined as void;
    host.read = () => new Promise<Read>((done) => (answer = done));
    const first = site.pollStudioLog();
    await vi.waitFor(() => expect(called('sftp_read')).toHaveLength(1));
    expect(await site.pollStudioLog()).toEqual([]);
    answer({ size: host.log.length, text: host.log.toString('utf8') });
    expect(await first).toEqual(['ok']);
    expect(called('sftp_read')).toHaveLength(1);
  });

  it('moves only the last check when there is no whole line, and reads nothing before it is ready', async () => {
    host.log = Buffer.from('<?php exit; ?>');
    await save({ studioLogOffset: 0, studioLastCheck: '' });
    expect(await site.pollStudioLog()).toEqual([]);
    const s = await settings();
    expect([s.studioLogOffset, s.studioLastCheck !== '']).toEqual([0, true]);

    host.calls = [];
    await save({ snapshotBaseUrl: 'https://harborlight.photo/' });
    expect(await site.pollStudioLog()).toEqual([]);
    expect(host.calls).toEqual([]);
  });

  describe('a full log', () => {
    const CAP = 20_000_000;
    const tail = lines(event('fav', { last: true }));
    // A log of `size` bytes whose last `tail` is unread.
    function fullLog(size: number, partial = ''): void {
      const filler = size - HEAD.length - tail.length - partial.length - 1;
      host.log = Buffer.concat([Buffer.from(HEAD), Buffer.alloc(filler, 0x78), Buffer.from(`\n${tail}${partial}`)]);
    }

    it.each([
      { name: 'past the cap, read to its end, is removed', size: CAP + 1, partial: '', removes: true, removed: true },
      { name: 'at the cap still takes lines, so it stays', size: CAP, partial: '', removes: true, removed: false },
      { name: 'past the cap with a partial line stays', size: CAP + 40, partial: '{"at":"', removes: true, removed: false },
      { name: 'past the cap that could not be removed keeps its offset', size: CAP + 1, partial: '', removes: false, removed: false },
    ])('$name', async ({ size, partial, removes, removed }) => {
      fullLog(size, partial);
      host.removes = removes;
      const got = listen(['fav']);
      await save({ studioLogOffset: size - tail.length - partial.length, studioLogGeneration: '' });
      await site.pollStudioLog();
      expect(got).toHaveLength(1);
      const removals = called('sftp_remove_files');
      expect(removals).toEqual(size > CAP && !partial ? [{ config: expect.any(Object), files: [LOG] }] : []);
      expect((await settings()).studioLogOffset).toBe(removed ? 0 : size - partial.length);
    });
  });
});

describe('a log behind', () => {
  const genHead = (gen: string) => `<?php exit; /* ${gen} */ ?>\n`;
  // Lines of a kind no handler takes, `bytes` of them at least.
  const filler = (bytes: number) => {
    const shell = JSON.stringify({ ...event('zz', { x: '' }) });
    return `${JSON.stringify({ ...event('zz', { x: 'x'.repeat(999 - shell.length) }) })}\n`.repeat(Math.ceil(bytes / 1000));
  };

  it('is read to its end in one run, a read at a time, three at most', async () => {
    const got = listen(['fav']);
    host.log = Buffer.from(HEAD + lines(event('fav', { i: 0 })) + filler(9e6) + lines(event('fav', { i: 1 })) + filler(9e6) + lines(event('fav', { i: 2 })));
    await site.pollStudioLog();
    expect(got.map((e) => (e.d as { i: number }).i)).toEqual([0, 1, 2]);
    expect(called('sftp_read')).toHaveLength(3);
    expect((await settings()).studioLogOffset).toBe(host.log.length);

    host.log = Buffer.concat([host.log, Buffer.from(filler(26e6) + lines(event('fav', { i: 3 })))]);
    host.calls = [];
    await site.pollStudioLog();
    expect(called('sftp_read')).toHaveLength(3);
    expect(got).toHaveLength(3);
    await site.pollStudioLog();
    expect(got).toHaveLength(4);
    expect((await settings()).studioLogOffset).toBe(host.log.length);
  });

  // The scripts take only signatures, bookings, inquiries and briefs past 15,000,000 bytes, and
  // begin a new log once told that this one was read to its end.
  it.each([
    { name: 'past its room and read to its end: the scripts are told, once', size: 15_000_001, partial: '', told: true },
    { name: 'within its room', size: 15_000_000, partial: '', told: false },
    { name: 'past its room, ending in a partial line', size: 15_000_100, partial: '{"at":"', told: false },
  ])('a log $name', async ({ size, partial, told }) => {
    const gen = '0123456789ab';
    const tail = lines({ ...event('fav', {}), id: `${gen}.00000000000000aa` });
    const fill = filler(size).slice(0, size - genHead(gen).length - tail.length - partial.length);
    // Whole lines up to the tail: what the size leaves over is a line of its own.
    host.log = Buffer.from(genHead(gen) + fill.slice(0, fill.lastIndexOf('\n') + 1) + '0'.repeat(fill.length - fill.lastIndexOf('\n') - 2) + `\n${tail}${partial}`);
    expect(host.log.length).toBe(size);
    listen(['fav']);
    await site.pollStudioLog();
    await site.pollStudioLog();
    const end = size - partial.length;
    expect(called('sftp_publish')).toEqual(
      told
        ? [{ config: expect.objectContaining({ basePath: BASE_PATH }), files: [{ path: '_studio/studio.read.php', base64: Buffer.from(`<?php exit; ?>\n{"gen":"${gen}","end":${end}}\n`).toString('base64') }] }]
        : [],
    );
  });
});

describe('checkRefusedPosts', () => {
  const REFUSED = '_studio/studio.refused.php';
  const counts = (c: object) => (host.files[REFUSED] = `<?php exit; ?>\n${JSON.stringify(c)}\n`);

  it('names the posts turned away since the last look, once', async () => {
    expect(await site.checkRefusedPosts()).toEqual([]);
    counts({ fav: 3000, sign: 2, zz: 4, other: 1, view: 'many' });
    expect(await site.checkRefusedPosts()).toEqual([
      'Your pages turned away 2 signatures, 3000 gallery favorites and 1 other post: too many came from one address, a post was too big, or a log was full. Whoever sent them saw an error and can try again.',
    ]);
    expect(await site.checkRefusedPosts()).toEqual([]);
    counts({ fav: 3000, sign: 3, other: 1, brief: 1 });
    expect(await site.checkRefusedPosts()).toEqual([expect.stringMatching(/^Your pages turned away 1 signature and 1 shoot brief: /)]);
    // Counts begun again (the file removed): all of them are new.
    counts({ fav: 5 });
    expect(await site.checkRefusedPosts()).toEqual([expect.stringMatching(/^Your pages turned away 5 gallery favorites: /)]);
    expect((await settings()).studioRefusedSeen).toEqual({ fav: 5 });
  });

  it("names the lead briefs the tracker's inbox turned away in the same notice, with or without the clients site", async () => {
    const LEADS = '_vistrel/answers.refused.php';
    host.files[LEADS] = '<?php exit; ?>\n{"lead":2,"sign":9}\n';
    counts({ sign: 1 });
    // No tracker installed yet: its count is not read.
    expect(await site.checkRefusedPosts()).toEqual([expect.stringMatching(/^Your pages turned away 1 signature: /)]);
    await save({ trackerVersion: 4 });
    counts({ sign: 2 });
    expect(await site.checkRefusedPosts()).toEqual([expect.stringMatching(/^Your pages turned away 1 signature and 2 shoot briefs from leads: /)]);
    const reads = called('sftp_read').slice(-2);
    expect(reads.map((a) => [a.path, (a.config as { basePath: string }).basePath])).toEqual([
      ['_studio/studio.refused.php', BASE_PATH],
      [LEADS, HOSTING.sftpBasePath],
    ]);

    // A Snapshot folder at the site's root has no clients site beside it; what it saw is kept.
    await save({ snapshotBaseUrl: 'https://harborlight.photo/' });
    host.files[LEADS] = '<?php exit; ?>\n{"lead":3}\n';
    expect(await site.checkRefusedPosts()).toEqual([
      'Your pages turned away 1 shoot brief from a lead: too many came from one address, a post was too big, or a log was full. Whoever sent them saw an error and can try again.',
    ]);
    expect((await settings()).studioRefusedSeen).toEqual({ sign: 2, lead: 3 });
  });

  it('reads nothing while the hosting is not set up', async () => {
    await save({ snapshotBaseUrl: '', trackerVersion: 4 });
    expect(await site.checkRefusedPosts()).toEqual([]);
    expect(host.calls).toEqual([]);
  });
});

describe('each line handled once', () => {
  // A log as the scripts now write it: its generation in the first line, and in each line's id.
  const genHead = (gen: string) => `<?php exit; /* ${gen} */ ?>\n`;
  let serial = 0;
  const withId = (gen: string, e: object) => ({ ...e, id: `${gen}.${(++serial).toString(16).padStart(16, '0')}` });
  const handledIds = async () =>
    (await (await ctx.page.db.db()).select<{ id: string; gen: string }>('SELECT id, gen FROM studio_handled ORDER BY id')).map(
      (r) => `${r.gen}:${r.id}`,
    );
  const numbers = (got: StudioEvent[]) => got.map((e) => (e.d as { i: number }).i);

  it('marks and the offset past them go in together, up to 500 lines to a call: a call that fails keeps neither', async () => {
    const gen = '0000000000cc';
    const got = listen(['brief']);
    const all = Array.from({ length: 1100 }, (_, i) => withId(gen, event('brief', { i })));
    host.log = Buffer.from(genHead(gen) + lines(...all));
    const at = (n: number) => Buffer.byteLength(genHead(gen) + lines(...all.slice(0, n)));
    await save({ studioLogOffset: 0 });
    const handle = await ctx.page.db.db();
    await handle.execute(
      `CREATE TRIGGER full_disk BEFORE UPDATE ON settings WHEN NEW.key = 'studioLogOffset' AND CAST(NEW.value AS INTEGER) > ${at(500)}
       BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`,
    );
    await expect(site.pollStudioLog()).rejects.toThrow('database or disk is full');
    expect(got).toHaveLength(1000);
    expect([(await handledIds()).length, await storedOffset()]).toEqual([500, at(500)]);

    await handle.execute('DROP TRIGGER full_disk');
    got.length = 0;
    await site.pollStudioLog();
    // The failed call's lines run again (their handlers find what they did); the first call's don't.
    expect(numbers(got)).toEqual(Array.from({ length: 600 }, (_, i) => 500 + i));
    expect([(await handledIds()).length, await storedOffset()]).toEqual([1100, host.log.length]);
  });

  it('a failing last save of the offset: the next run handles none of the lines again', async () => {
    const got = listen(['brief']);
    host.log = Buffer.from(HEAD + lines(event('brief', { i: 1 }), event('brief', { i: 2 }), event('zzz', {})));
    await save({ studioLastCheck: '2026-12-01T00:00:00.000Z' });
    const handle = await ctx.page.db.db();
    await handle.execute(
      `CREATE TRIGGER full_disk BEFORE UPDATE ON settings WHEN NEW.key = 'studioLastCheck'
       BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`,
    );
    await expect(site.pollStudioLog()).rejects.toThrow('database or disk is full');
    await handle.execute('DROP TRIGGER full_disk');
    await site.pollStudioLog();
    expect(numbers(got)).toEqual([1, 2]);
    expect((await settings()).studioLogOffset).toBe(host.log.length);
  });

  it.each([
    { name: 'at a line boundary of the new one', pad: 0 },
    { name: 'inside a line of the new one', pad: 7 },
  ])('a log replaced by a new generation longer than the old offset, which falls $name: read from its start', async ({ pad }) => {
    const got = listen(['fav']);
    host.log = Buffer.from(genHead('0000000000aa') + lines(...[1, 2, 3].map((i) => withId('0000000000aa', event('fav', { i })))));
    await site.pollStudioLog();
    const old = host.log.length;
    // Removed when full, and begun again by the scripts.
    host.log = Buffer.from(
      genHead('0000000000bb') + lines(...[4, 5, 6, 7, 8].map((i) => withId('0000000000bb', event('fav', { i, pad: 'x'.repeat(pad) })))),
    );
    expect(host.log.length).toBeGreaterThan(old);
    await site.pollStudioLog();
    expect(numbers(got)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(called('sftp_read').slice(-2).map((a) => a.offset)).toEqual([old, 0]);
    // The lines of the removed log can't be read again: their ids go.
    expect((await handledIds()).map((h) => h.slice(0, 13))).toEqual(Array(5).fill('0000000000bb:'));
    expect((await settings()).studioLogOffset).toBe(host.log.length);
  });

  it('old lines without ids: handled once when read again, equal lines twice, and the lines before an offset kept from before ids never', async () => {
    const got = listen(['brief']);
    const before = lines(event('brief', { i: 1 }), event('brief', { i: 2 }));
    host.log = Buffer.from(HEAD + before + lines(event('brief', { i: 3 }), event('brief', { i: 3 })));
    // Read up to here by the app before lines had ids.
    await save({ studioLogOffset: Buffer.byteLength(HEAD + before) });
    await site.pollStudioLog();
    expect(numbers(got)).toEqual([3, 3]);

    // Read from the start, as by a computer that never read it: nothing is new.
    await save({ studioLogOffset: 0 });
    host.log = Buffer.concat([host.log, Buffer.from(lines(event('brief', { i: 4 })))]);
    await site.pollStudioLog();
    expect(numbers(got)).toEqual([3, 3, 4]);
    expect(await handledIds()).toHaveLength(5);
  });

  it.each([
    { name: "a heart's count is built before its line is marked, and goes in with the mark", line: event('fav', {}), marked: false },
    { name: 'a brief after its handler ran', line: event('brief', {}), marked: false },
    { name: 'a booking after its handler ran', line: event('book', {}), marked: false },
    { name: 'an inquiry after its handler ran', line: event('inquire', {}), marked: false },
    { name: 'a gallery view after its handler ran', line: event('view', { t: 'gallery' }), marked: false },
    { name: 'a signature after its handler ran', line: event('sign', {}), marked: false },
  ])('$name', async ({ line, marked }) => {
    const seen: number[] = [];
    const handler = async () => void seen.push((await handledIds()).length);
    if (line.k === 'sign') site.STUDIO_HANDLERS.sign = handler;
    else if (line.k === 'fav') site.onStudioCount('fav', async () => (await handler(), []));
    else site.onStudioEvent(line.k, handler);
    host.log = Buffer.from(genHead('0000000000cc') + lines(withId('0000000000cc', line)));
    await site.pollStudioLog();
    expect(seen).toEqual([marked ? 1 : 0]);
    expect(await handledIds()).toHaveLength(1);
  });
});
