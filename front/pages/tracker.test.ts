// The tracker's readers and installer on real SQLite, with the hosting commands answered from a
// folder on disk (which PHP's built-in server also serves, for the settings check).

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, truncateSync, unlinkSync, writeFileSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { type PhpServer, startPhp } from '../../tests/js/phpServer';
import type { Db } from '../core/data/db';

// The AI reading of a brief: what it was asked, and whether it fails.
const ai = vi.hoisted(() => ({ asked: [] as unknown[], fail: false }));
vi.mock('./briefAnswers', () => ({
  readBriefAnswers: async (_lead: unknown, answers: unknown) => {
    ai.asked.push(answers);
    if (ai.fail) throw new Error('The AI is down.');
    return { summary: 'read' };
  },
}));

const MAX_READ = 8 * 1024 * 1024;
const HEAD = '<?php exit; ?>\n';
const VIEWS = '_vistrel/views.log.php';
const ANSWERS = '_vistrel/answers.log.php';

// The hosting: sftp commands over the folder `remote`, as the core answers them.
let remote = '';
let calls: string[] = [];
// Files the host won't remove.
const kept = new Set<string>();
function readOne(path: string, offset: number) {
  const file = join(remote, path);
  if (!existsSync(file)) return { size: 0, text: '' };
  const bytes = readFileSync(file);
  if (bytes.length <= offset) return { size: bytes.length, text: '' };
  return { size: bytes.length, text: bytes.subarray(offset, offset + MAX_READ).toString('utf8') };
}
type Args = Record<string, unknown>;
const ctx = usePage({
  commands: {
    sftp_read: (a: Args) => (calls.push('read'), readOne(a.path as string, a.offset as number)),
    sftp_read_many: (a: Args) => (calls.push('read_many'), (a.reads as { path: string; offset: number }[]).map((r) => readOne(r.path, r.offset))),
    sftp_publish: (a: Args) => {
      calls.push('publish');
      const files = a.files as { path: string; base64: string }[];
      for (const f of files) {
        mkdirSync(dirname(join(remote, f.path)), { recursive: true });
        writeFileSync(join(remote, f.path), Buffer.from(f.base64, 'base64'));
      }
      return files.length;
    },
    // A file that isn't there counts nowhere; one the host keeps fails the removal once the
    // others are tried, as the core does.
    sftp_remove_files: (a: Args) => {
      calls.push('remove');
      let n = 0;
      let refused = '';
      for (const name of a.files as string[]) {
        if (kept.has(name)) refused ||= `Couldn't remove ${join(remote, name)}: Permission denied`;
        else if (existsSync(join(remote, name))) {
          unlinkSync(join(remote, name));
          n++;
        }
      }
      if (refused) throw refused;
      return n;
    },
  },
});

let t: typeof import('./tracker');
let handle: Db;

const HOSTING = { sftpHost: 'host.test', sftpUsername: 'u', snapshotBaseUrl: 'https://photos.test/s/' };

beforeEach(async () => {
  remote = mkdtempSync(join(tmpdir(), 'vistrel-remote-'));
  mkdirSync(join(remote, '_vistrel'));
  calls = [];
  kept.clear();
  ai.asked = [];
  ai.fail = false;
  t = await import('./tracker');
  handle = await ctx.page.db.db();
  await ctx.page.settings.saveSettings({ ...HOSTING, sftpBasePath: remote, trackerVersion: 5 });
});

afterEach(() => rmSync(remote, { recursive: true, force: true }));

// ---- fixtures ----

async function lead(id: string, fields: Record<string, unknown> = {}): Promise<void> {
  const row = { id, name: id, created_at: '2026-01-01', updated_at: '2026-01-01', ...fields };
  const columns = Object.keys(row);
  await handle.execute(
    `INSERT INTO leads (${columns.join(', ')}) VALUES (${columns.map((_, i) => `$${i + 1}`).join(', ')})`,
    Object.values(row),
  );
}

// Appends lines (objects as JSON, strings as they are) to a log, starting it as the scripts do.
function append(path: string, ...lines: (object | string)[]): void {
  const file = join(remote, path);
  const start = existsSync(file) ? '' : HEAD;
  writeFileSync(file, start + lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join(''), { flag: 'a' });
}

const settings = () => ctx.page.settings.loadSettings();
const viewRow = async (slug: string) => (await handle.select('SELECT * FROM snapshot_views WHERE slug = $1', [slug]))[0];
const leadRow = async (id: string) =>
  (await handle.select<{ status: string; tags: string; contact_name: string | null }>('SELECT * FROM leads WHERE id = $1', [id]))[0];
const tagsOf = async (id: string) => (JSON.parse((await leadRow(id))?.tags ?? '[]') as { value: string }[]).map((x) => x.value);

const UA = 'Mozilla/5.0 (iPhone)';
const view = (s: string, e: string, at: string, extra: object = {}) => ({ at, s, e, t: 0, ua: UA, ...extra });

// ---- views ----

describe('syncViews', () => {
  it('folds opens and reading time per slug, skips robots and test lines, and names a lead at its first view only', async () => {
    await lead('Ann', { snapshot_slug: 'ann1', tags: JSON.stringify([{ group: 'custom', value: 'Keep' }]) });
    append(
      VIEWS,
      view('ann1', 'ping', '2026-12-02T10:00:00+00:00', { t: 5000 }),
      view('ann1', 'open', '2026-12-01T10:00:00+00:00'),
      view('ann1', 'ping', '2026-12-01T10:01:00+00:00', { t: '12' }),
      view('ann1', 'open', '2026-11-01T10:00:00+00:00', { ua: 'Mozilla (compatible; Googlebot/2.1)' }),
      view('_vistrel-test', 'open', '2026-12-01T10:00:00+00:00'),
      view('', 'open', '2026-12-01T10:00:00+00:00'),
      view('nolead', 'open', '2026-12-03T10:00:00+00:00'),
      'not json',
    );
    // A line still being written is left for the next read.
    writeFileSync(join(remote, VIEWS), '{"at":"2026-12-04T00:00:00+00:00","s":"ann1"', { flag: 'a' });
    const whole = readFileSync(join(remote, VIEWS)).lastIndexOf('\n') + 1;

    expect(await t.syncViews()).toEqual({ names: ['Ann'], unknown: 1 });
    expect(await viewRow('ann1')).toEqual({
      slug: 'ann1', opens: 1, seconds: 3600, first_at: '2026-12-01T10:00:00+00:00', last_at: '2026-12-02T10:00:00+00:00',
    });
    expect(await viewRow('nolead')).toBeUndefined();
    expect(await handle.select("SELECT slug FROM snapshot_views WHERE slug LIKE '\\_%' ESCAPE '\\' OR slug = ''")).toEqual([]);
    expect(await tagsOf('Ann')).toEqual(['Keep', 'Viewed Snapshot']);
    expect((await settings()).viewsLogOffset).toBe(whole);
    expect((await settings()).viewsLastCheck).not.toBe('');

    writeFileSync(join(remote, VIEWS), ',"e":"open","t":0,"ua":"x"}\n', { flag: 'a' });
    append(VIEWS, view('ann1', 'ping', '2026-11-30T09:00:00+00:00', { t: 30 }));
    expect(await t.syncViews()).toEqual({ names: [], unknown: 0 });
    expect(await t.viewsFor('ann1')).toEqual({ opens: 2, seconds: 3630, firstAt: '2026-11-30T09:00:00+00:00', lastAt: '2026-12-04T00:00:00+00:00' });
    expect(await tagsOf('Ann')).toEqual(['Keep', 'Viewed Snapshot']);
    expect(await t.viewsFor('')).toBeNull();
  });

  it('reads a log shorter than its offset from the start', async () => {
    await lead('Ann', { snapshot_slug: 'ann1' });
    await ctx.page.settings.saveSettings({ viewsLogOffset: 100_000 });
    append(VIEWS, view('ann1', 'open', '2026-12-01T10:00:00+00:00'));
    expect((await t.syncViews()).names).toEqual(['Ann']);
    expect((await settings()).viewsLogOffset).toBe(readFileSync(join(remote, VIEWS)).length);
  });

  // A 5 MB log read whole through the transport: seconds on a busy machine. One the host keeps
  // stays read to its end, its lines counted once, and the next run tries again.
  it.each([false, true])('removes a full log once read to its end and starts again at 0; the host refusing: %s', async (refusing) => {
    await lead('S1', { snapshot_slug: 's1' });
    append(VIEWS, view('s1', 'open', '2026-12-01T10:00:00+00:00'));
    // Blank lines up to the cap: the script takes no more lines, so the log can't change now.
    writeFileSync(join(remote, VIEWS), '\n'.repeat(5_000_000 - readFileSync(join(remote, VIEWS)).length), { flag: 'a' });
    if (refusing) {
      kept.add(VIEWS);
      expect((await t.syncViews()).names).toEqual(['S1']);
      expect(existsSync(join(remote, VIEWS))).toBe(true);
      expect((await settings()).viewsLogOffset).toBe(5_000_000);
      kept.clear();
    }
    await t.syncViews();
    expect(await t.viewsFor('s1')).toMatchObject({ opens: 1 });
    expect(existsSync(join(remote, VIEWS))).toBe(false);
    expect((await settings()).viewsLogOffset).toBe(0);

    append(VIEWS, view('s1', 'open', '2026-12-02T10:00:00+00:00'));
    await t.syncViews();
    expect(await t.viewsFor('s1')).toMatchObject({ opens: 2 });
  }, 30_000);

  it('keeps a log below its cap', async () => {
    append(VIEWS, view('s1', 'open', '2026-12-01T10:00:00+00:00'));
    await t.syncViews();
    expect(existsSync(join(remote, VIEWS))).toBe(true);
    expect(calls).not.toContain('remove');
  });

  it('reads nothing before a tracker is installed or the hosting is set up', async () => {
    append(VIEWS, view('s1', 'open', '2026-12-01T10:00:00+00:00'));
    await ctx.page.settings.saveSettings({ trackerVersion: 0 });
    expect(await t.syncViews()).toEqual({ names: [], unknown: 0 });
    await ctx.page.settings.saveSettings({ trackerVersion: 5, snapshotBaseUrl: '' });
    expect(await t.syncViews()).toEqual({ names: [], unknown: 0 });
    expect(calls).toEqual([]);
  });
});

it('reads both logs over one login and hands each result to its reader once', async () => {
  await lead('Ann', { snapshot_slug: 'ann1' });
  append(VIEWS, view('ann1', 'open', '2026-12-01T10:00:00+00:00'));
  append(ANSWERS, { at: '2026-12-01T10:00:00+00:00', s: 'ann1', a: {} });
  await t.prefetchLogs();
  expect((await t.collectAnswers()).names).toEqual(['Ann']);
  expect((await t.collectViews()).names).toEqual(['Ann']);
  expect(calls).toEqual(['read_many']);
  // Taken already: the next read goes to the hosting.
  await t.readCachedLog(await settings(), VIEWS, 0);
  expect(calls).toEqual(['read_many', 'read']);
});

// ---- answers ----

describe('syncAnswers', () => {
  beforeEach(async () => {
    await lead('Sent Co', { snapshot_slug: 'sent1', status: 'sent' });
    await lead('Call Co', { snapshot_slug: 'call1', status: 'call', contact_name: 'Bo' });
  });

  const filed = () =>
    handle.select<{ lead_id: string; submitted_at: string; data: string; read: string | null }>(
      'SELECT lead_id, submitted_at, data, read FROM brandy_answers ORDER BY submitted_at, lead_id',
    );

  it('files each answer, reads the latest of each lead once, and moves and names the leads', async () => {
    append(
      ANSWERS,
      { at: '2026-12-01T10:00:00+00:00', s: 'sent1', a: { name: `Ann ${'x'.repeat(100)}` } },
      { at: '2026-12-01T10:05:00+00:00', s: 'sent1', a: { name: 'Ann Again', kind: 'new' } },
      { at: '2026-12-01T10:00:00+00:00', s: 'call1', a: { name: 'Someone' } },
      { at: '2026-12-01T10:00:00+00:00', s: 'nobody', a: {} },
      { at: '2026-12-01T10:00:00+00:00', s: '_vistrel-test', a: { test: true } },
    );
    expect(await t.syncAnswers()).toEqual({ names: ['Sent Co', 'Call Co'], unknown: 1 });
    expect(ai.asked).toEqual([{ name: 'Ann Again', kind: 'new' }, { name: 'Someone' }]);
    const rows = await filed();
    expect(rows.map((r) => [r.lead_id, r.read])).toEqual([
      ['Call Co', '{"summary":"read"}'],
      ['Sent Co', null],
      ['Sent Co', '{"summary":"read"}'],
    ]);
    expect(await leadRow('Sent Co')).toMatchObject({ status: 'brandy', contact_name: `Ann ${'x'.repeat(76)}` });
    expect(await leadRow('Call Co')).toMatchObject({ status: 'call', contact_name: 'Bo' });
    expect(await tagsOf('Sent Co')).toEqual(['Sent shoot brief']);
    expect((await settings()).answersLogOffset).toBe(readFileSync(join(remote, ANSWERS)).length);

    // The same log read again from its start files nothing twice and asks the AI nothing.
    await ctx.page.settings.saveSettings({ answersLogOffset: 0 });
    ai.asked = [];
    expect((await t.syncAnswers()).names).toEqual([]);
    expect(ai.asked).toEqual([]);
    expect(await filed()).toHaveLength(3);
  });

  it('files the answers without a reading when the AI fails', async () => {
    ai.fail = true;
    append(ANSWERS, { at: '2026-12-01T10:00:00+00:00', s: 'sent1', a: { budget: '$750 to $1,500' } });
    expect((await t.syncAnswers()).names).toEqual(['Sent Co']);
    expect(await filed()).toEqual([
      { lead_id: 'Sent Co', submitted_at: '2026-12-01T10:00:00+00:00', data: '{"budget":"$750 to $1,500"}', read: null },
    ]);
  });

  // A 10 MB log read in two passes through the transport: seconds on a busy machine.
  it('reads a full answers log through in one run and removes it', async () => {
    append(ANSWERS, { at: '2026-12-01T10:00:00+00:00', s: 'sent1', a: {} });
    writeFileSync(join(remote, ANSWERS), '\n'.repeat(10_000_001 - readFileSync(join(remote, ANSWERS)).length - 100), { flag: 'a' });
    append(ANSWERS, { at: '2026-12-01T11:00:00+00:00', s: 'call1', a: {} });
    writeFileSync(join(remote, ANSWERS), '\n'.repeat(10_000_001 - readFileSync(join(remote, ANSWERS)).length), { flag: 'a' });
    // More than one read's worth (a read stops at 8 MiB): the run reads on, past the line beyond it.
    await t.prefetchLogs();
    expect((await t.syncAnswers()).names).toEqual(['Sent Co', 'Call Co']);
    expect(existsSync(join(remote, ANSWERS))).toBe(false);
    expect((await settings()).answersLogOffset).toBe(0);
    expect(await filed()).toHaveLength(2);
    expect(calls).toEqual(['read_many', 'read', 'remove']);
  }, 30_000);
});

// The counter's address is in every published page, so anyone can fill its logs with made-up slugs.
describe.each([
  {
    log: 'views',
    path: VIEWS,
    line: (slug: string) => view(slug, 'open', '2026-12-01T10:00:00+00:00'),
    sync: () => t.syncViews(),
    rows: () => handle.select('SELECT slug FROM snapshot_views'),
    offset: async () => (await settings()).viewsLogOffset,
  },
  {
    log: 'answers',
    path: ANSWERS,
    line: (slug: string) => ({ at: '2026-12-01T10:00:00+00:00', s: slug, a: { name: 'X' } }),
    sync: () => t.syncAnswers(),
    rows: () => handle.select('SELECT lead_id FROM brandy_answers'),
    offset: async () => (await settings()).answersLogOffset,
  },
])('the $log log full of slugs no lead has', ({ path, line, sync, rows, offset }) => {
  it('stores the two leads\' lines only, counts the rest, and reads none of them again', async () => {
    await lead('Ann', { snapshot_slug: 'ann1' });
    await lead('Bo', { snapshot_slug: 'bo1' });
    const junk = Array.from({ length: 1000 }, (_, i) => line(`junk${i}`));
    append(path, ...junk.slice(0, 500), line('ann1'), ...junk.slice(500), line('bo1'));

    expect(await sync()).toEqual({ names: ['Ann', 'Bo'], unknown: 1000 });
    expect(await rows()).toHaveLength(2);
    expect(await offset()).toBe(readFileSync(join(remote, path)).length);

    append(path, line('junk1'));
    expect(await sync()).toEqual({ names: [], unknown: 1 });
    expect(await rows()).toHaveLength(2);
  });
});

// ---- what the screens read ----

it.each([
  [0, '0s'],
  [45, '45s'],
  [59.6, '1m'],
  [120, '2m'],
  [125, '2m 5s'],
  [3600, '60m'],
])('formatSeconds(%s) is %s', (seconds, text) => {
  expect(t.formatSeconds(seconds)).toBe(text);
});

it('lists the leads whose Snapshot was read in the last days, newest first', async () => {
  const at = (daysAgo: number) => new Date(Date.now() - daysAgo * 86_400_000).toISOString().slice(0, 19) + '+00:00';
  await lead('Old', { snapshot_slug: 'old1' });
  await lead('Mid', { snapshot_slug: 'mid1', status: 'sent' });
  await lead('New', { snapshot_slug: 'new1' });
  for (const [slug, days] of [['old1', 8], ['mid1', 3], ['new1', 1], ['orphan', 0]] as const) {
    await handle.execute('INSERT INTO snapshot_views (slug, opens, seconds, first_at, last_at) VALUES ($1, 1, 30, $2, $2)', [slug, at(days)]);
  }
  expect(await t.recentViews()).toEqual([
    { leadId: 'New', name: 'New', opens: 1, seconds: 30, lastAt: at(1), status: 'new' },
    { leadId: 'Mid', name: 'Mid', opens: 1, seconds: 30, lastAt: at(3), status: 'sent' },
  ]);
  expect((await t.recentViews(2)).map((r) => r.name)).toEqual(['New']);
});

// ---- installing and the settings check ----

describe('installTracker', () => {
  it('uploads the scripts, an empty index page where the Snapshot folder has none, and records the version', async () => {
    await ctx.page.settings.saveSettings({ trackerVersion: 0 });
    await t.installTracker();
    expect(readdirSync(join(remote, '_vistrel')).sort()).toEqual(['.htaccess', 'a.php', 'index.html', 'logger.php', 't.php']);
    // What a.php requires goes up with it.
    expect(readFileSync(join(remote, '_vistrel/logger.php'), 'utf8')).toContain('function vl_limited(');
    expect(readFileSync(join(remote, '_vistrel/t.php'), 'utf8')).toContain('// VISTREL Snapshot view counter.');
    expect(readFileSync(join(remote, 'index.html'), 'utf8')).toBe('');
    expect((await settings()).trackerVersion).toBe(5);

    calls = [];
    await t.installTracker();
    expect(calls).toEqual([]);
  });

  it("leaves the site's own index page alone, and uploads again when forced", async () => {
    writeFileSync(join(remote, 'index.php'), '<?php echo "home";');
    await t.installTracker(undefined, { force: true });
    expect(calls).toEqual(['read_many', 'publish']);
    expect(existsSync(join(remote, 'index.html'))).toBe(false);
    expect(existsSync(join(remote, '_vistrel/a.php'))).toBe(true);
  });
});

describe('testTracker', () => {
  let php: PhpServer;
  // Stands in for hosts that answer differently: by the last part of the path.
  let odd: Server;
  let oddUrl = '';
  let mode = '';

  beforeAll(async () => {
    odd = createServer((req, res) => {
      const [path = '', query = ''] = (req.url ?? '').split('?');
      if (path.endsWith('/t.php')) {
        // A counter that runs writes its line, unless its log can't be written ("stuck").
        const s = new URLSearchParams(query).get('s') ?? '';
        if (mode !== 'html' && mode !== 'stuck') append(VIEWS, { at: '2026-03-01T12:00:00+00:00', s, e: 'open', t: 0, ua: 'VISTREL setup check' });
        res.writeHead(200, { 'Content-Type': mode === 'html' ? 'text/html' : 'image/gif' }).end('x');
      } else if (path.endsWith('/a.php')) {
        // The inbox names what keeps it from logging; a firewall in front of it names nothing.
        const [status, body] = {
          inbox: [403, '<html>Forbidden</html>'],
          full: [503, '{"ok":false,"log":"full"}'],
          unwritable: [500, '{"ok":false,"log":"unwritable"}'],
        }[mode] ?? [200, '{"ok":true}'];
        res.writeHead(status as number, { 'Content-Type': 'application/json' }).end(body);
      } else if (path.endsWith('/views.log.php')) {
        // A host that ignores .htaccess serves the log as it is.
        res.writeHead(200, { 'Content-Type': 'text/plain' }).end(readFileSync(join(remote, VIEWS)));
      } else if (path === '/clients/') {
        // A host that refuses a line of the clients site's .htaccess answers 500 for all of it.
        res.writeHead(mode === 'clients' ? 500 : 200, { 'Content-Type': 'text/html' }).end('');
      } else res.writeHead(404).end();
    });
    await new Promise<void>((resolve) => odd.listen(0, '127.0.0.1', resolve));
    oddUrl = `http://127.0.0.1:${(odd.address() as { port: number }).port}/s`;
  });
  afterAll(() => new Promise<void>((resolve) => odd.close(() => resolve())));
  beforeEach(async () => {
    php = await startPhp(remote);
  });
  afterEach(() => php.stop());

  it('uploads afresh and finds the counter, its log and the inbox working and the logs private', async () => {
    await ctx.page.settings.saveSettings({ snapshotBaseUrl: `${php.url}/` });
    expect(await t.testTracker()).toBe('View tracking and the questionnaire inbox both work, and their logs are private.');
    expect(calls[0]).toBe('read_many');
    expect(calls[1]).toBe('publish');
    expect((await settings()).trackerVersion).toBe(5);
    // The test lines stay in the logs and are never counted.
    expect(await t.syncViews()).toEqual({ names: [], unknown: 0 });
    expect(await handle.select('SELECT * FROM snapshot_views')).toEqual([]);
  });

  it.each([
    { name: 'hosting not set up', set: () => ({ sftpHost: '' }), message: 'Finish the hosting settings first.' },
    {
      name: 'the counter missing',
      set: () => ({ snapshotBaseUrl: `${php.url}/elsewhere` }),
      message: () => `The counter answered 404. Your host or a security plugin may be blocking ${php.url}/elsewhere/_vistrel/t.php.`,
    },
    {
      name: 'PHP not running',
      set: () => ((mode = 'html'), { snapshotBaseUrl: oddUrl }),
      message: 'The counter URL returned a web page instead of running. Check that PHP runs in your Snapshot folder.',
    },
    {
      // An earlier check's line is no proof that this one was written.
      name: 'the log no longer written',
      set: () => (append(VIEWS, view('_vistrel-test', 'open', '2026-01-01T00:00:00+00:00')), (mode = 'stuck'), { snapshotBaseUrl: oddUrl }),
      message: "The counter ran but couldn't write its log. The folder may not be writable.",
    },
    {
      name: 'the log at its cap',
      set: () => {
        append(VIEWS, view('_vistrel-test', 'open', '2026-01-01T00:00:00+00:00'));
        truncateSync(join(remote, VIEWS), 5_000_000);
        return { snapshotBaseUrl: `${php.url}/` };
      },
      message:
        "The counter ran, but its log is full, so views aren't being counted. VISTREL empties it the next time it collects views; run this check again in a few minutes.",
    },
    {
      name: 'the inbox refused',
      set: () => ((mode = 'inbox'), { snapshotBaseUrl: oddUrl }),
      message: () =>
        `Views work, but the questionnaire inbox answered 403. A firewall or security plugin may be blocking form posts to ${oddUrl}/_vistrel/a.php.`,
    },
    {
      name: "the inbox's log full",
      set: () => ((mode = 'full'), { snapshotBaseUrl: oddUrl }),
      message:
        "Views work, but the questionnaire inbox's log is full, so briefs from leads are turned away. VISTREL empties it the next time it collects briefs; run this check again in a few minutes.",
    },
    {
      name: "the inbox's log not writable",
      set: () => ((mode = 'unwritable'), { snapshotBaseUrl: oddUrl }),
      message: "Views work, but the questionnaire inbox couldn't write its log. The folder may not be writable, or your hosting space may be full.",
    },
    {
      name: 'the client pages refused',
      set: () => ((mode = 'clients'), { snapshotBaseUrl: oddUrl }),
      message: () =>
        `Views work, but your client pages answered 500 at ${oddUrl.replace(/\/s$/, '/clients/')}. Your host may be refusing a setting in that folder's .htaccess file, or a security plugin may be blocking it.`,
    },
  ])('fails with $name', async ({ set, message }) => {
    await ctx.page.settings.saveSettings(set());
    await expect(t.testTracker()).rejects.toThrow(typeof message === 'string' ? message : message());
  });

  it("passes however often it runs, with the photographer's address out of briefs for the hour, and counts nothing refused", async () => {
    await ctx.page.settings.saveSettings({ snapshotBaseUrl: `${php.url}/` });
    const ok = 'View tracking and the questionnaire inbox both work, and their logs are private.';
    expect(await t.testTracker()).toBe(ok);
    mkdirSync(join(remote, 'lead-1/brief'), { recursive: true });
    writeFileSync(join(remote, 'lead-1/brief/index.html'), '<!doctype html>');
    const brief = () => globalThis.fetch(`${php.url}/_vistrel/a.php`, { method: 'POST', body: '{"s":"lead-1","a":{}}' });
    let taken = 0;
    while ((await brief()).status === 200 && taken < 20) taken++;
    expect(taken).toBe(10);
    expect(await t.testTracker()).toBe(ok);
    expect(readFileSync(join(remote, '_vistrel/answers.refused.php'), 'utf8')).toBe(`${HEAD}{"lead":1}\n`);
    // Each run looked for its own line.
    expect(readFileSync(join(remote, VIEWS), 'utf8').match(/"s":"_vistrel-test-[a-z0-9]+"/g)).toHaveLength(2);
  });

  it('reports a log that the host serves as it is, once the client pages answer too', async () => {
    mode = '';
    await ctx.page.settings.saveSettings({ snapshotBaseUrl: oddUrl, studioPhpVersion: 6 });
    expect(await t.testTracker()).toBe(
      "Counting works, but the log is publicly readable. Your host is ignoring .htaccess; tell me and I'll move the log.",
    );
    // The clients site's fixed files went up afresh before its page was tried.
    expect(existsSync(join(remote, '_studio/c.php'))).toBe(true);
  });

  it('keeps the poll going when the upload fails', async () => {
    await ctx.page.settings.saveSettings({ snapshotBaseUrl: `${php.url}/` });
    rmSync(remote, { recursive: true });
    writeFileSync(remote, 'a file where the folder was');
    await expect(t.testTracker()).rejects.toThrow();
    expect((await settings()).trackerVersion).toBe(5);
    rmSync(remote);
    mkdirSync(remote);
  });
});
