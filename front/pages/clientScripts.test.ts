// The clients site's scripts, run by PHP's built-in server on a temporary folder; the few cases
// that need a request from another address run the script on PHP's command line.

import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { type IncomingHttpHeaders, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { type PhpServer, counters, passTime, startPhp } from '../../tests/js/phpServer';
import inboxScript from './php/c.php?raw';
import clientsAccess from './php/clients.htaccess?raw';
import loggerScript from './php/logger.php?raw';
import studioAccess from './php/studio.htaccess?raw';
import webhookScript from './php/w.php?raw';

// A log's first line: the guard that stops PHP, naming the log's generation.
const HEAD = /^<\?php exit; \/\* ([0-9a-f]{12}) \*\/ \?>\n/;
const TOKEN = '0123456789abcdef0123456789abcdef0123';
// The pages that post here, as the app publishes them, named by what they post as `s`: booking
// pages, a project's proposal and gallery pages and its brief, and the inquiry form.
const PROJECT = 'prj0123456789abcdefg';
const PAGES: Record<string, string> = {
  abcd: 'book/abcd',
  ['a'.repeat(64)]: `book/${'a'.repeat(64)}`,
  proposal1: `${PROJECT}/p-proposal1`,
  'proposal_1-x': `${PROJECT}/p-proposal_1-x`,
  form1: 'form1/brief',
  inquiry: 'inquire',
  ...Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`gallery${i}`, `${PROJECT}/g-gallery${i}`])),
};

let root = '';
let folder = '';
let php: PhpServer;

const putPage = (s: string) => {
  mkdirSync(join(root, PAGES[s]!), { recursive: true });
  writeFileSync(join(root, PAGES[s]!, 'index.html'), '<!doctype html><title>A page</title>');
};

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'vistrel-studio-'));
  folder = join(root, '_studio');
  mkdirSync(folder);
  for (const s of Object.keys(PAGES)) putPage(s);
  writeFileSync(join(folder, 'logger.php'), loggerScript);
  writeFileSync(join(folder, 'c.php'), inboxScript);
  writeFileSync(join(folder, 'w.php'), webhookScript.replace('__WEBHOOK_TOKEN__', TOKEN));
  // As uploaded before the app wrote a token in.
  writeFileSync(join(folder, 'w0.php'), webhookScript);
  // Fills $_POST and the webhook's token on the command line, where there is no request.
  writeFileSync(join(root, 'form.php'), "<?php $_POST['payload'] = getenv('VL_PAYLOAD'); $_GET['t'] = getenv('VL_TOKEN');\n");
  php = await startPhp(root, 8, { visitors: true });
});

afterAll(async () => {
  await php?.stop();
  rmSync(root, { recursive: true, force: true });
});

beforeEach(() => {
  for (const name of ['studio.log.php', 'studio.rate.php', 'studio.refused.php', 'studio.read.php']) rmSync(join(folder, name), { force: true });
});

const LOG = () => join(folder, 'studio.log.php');
const logText = () => {
  try {
    return readFileSync(LOG(), 'latin1');
  } catch {
    return '';
  }
};
// The JSON lines after the log's first line, which stops PHP; every byte of them ASCII, so the
// app's byte offsets and character counts agree. Each line's id is the log's generation, a dot
// and 16 random hexadecimal digits.
const lines = () => {
  const text = logText();
  if (!text) return [];
  const [head, gen] = HEAD.exec(text) ?? [''];
  expect(head).not.toBe('');
  const body = text.slice(head.length);
  expect(body).toMatch(/^[\x20-\x7e\n]*$/);
  expect(body).not.toContain('<');
  const parsed = body
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as Record<string, unknown>);
  for (const line of parsed) expect(line.id).toMatch(new RegExp(`^${gen}\\.[0-9a-f]{16}$`));
  return parsed;
};

interface Answer {
  status: number;
  headers: IncomingHttpHeaders;
  body: string;
}

// A raw request, so bodies and header values can carry bytes that are not UTF-8 (header values
// go out as Latin-1: one character a byte).
// `from` is the loopback address it comes from: all of 127/8 is the loopback on Linux.
function send(
  method: string,
  path: string,
  body: string | Buffer = '',
  headers: Record<string, string> = {},
  from = '127.0.0.1',
): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const options = { method, localAddress: from, headers: { 'Content-Type': 'text/plain;charset=UTF-8', ...headers } };
    const req = request(`${php.url}${path}`, options, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const inbox = (body: unknown, headers: Record<string, string> = {}, from?: string) =>
  send('POST', '/_studio/c.php', typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body), headers, from);
// The posts turned away, by kind, as the scripts count them for the app.
const refused = () => {
  try {
    return JSON.parse(readFileSync(join(folder, 'studio.refused.php'), 'utf8').replace(/^<\?php exit; \?>\n/, '')) as unknown;
  } catch {
    return {};
  }
};
const RATE = () => join(folder, 'studio.rate.php');

// A script on the command line, as if the request came from `remote`; w.php gets the token and
// logs the body as the field "payload".
function postFrom(script: 'c.php' | 'w.php', remote: string, cf: string, body: unknown): unknown {
  const out = execFileSync('php', ['-d', `auto_prepend_file=${join(root, 'form.php')}`, join(folder, script)], {
    encoding: 'utf8',
    env: {
      ...process.env,
      REQUEST_METHOD: 'POST',
      REMOTE_ADDR: remote,
      HTTP_CF_CONNECTING_IP: cf,
      VL_PAYLOAD: JSON.stringify(body),
      VL_TOKEN: TOKEN,
    },
  });
  return JSON.parse(out);
}
const inboxFrom = (remote: string, cf: string, body: unknown) => postFrom('c.php', remote, cf, body);

it('passes php -l', () => {
  for (const name of ['logger.php', 'c.php', 'w.php']) {
    expect(execFileSync('php', ['-l', join(folder, name)], { encoding: 'utf8' })).toContain('No syntax errors');
  }
});

describe('the client inbox', () => {
  it('sends its headers, refuses other methods than POST and answers the preflight', async () => {
    const get = await send('GET', '/_studio/c.php');
    expect(get).toMatchObject({ status: 405, body: '{"ok":false}' });
    expect(get.headers).toMatchObject({
      'content-type': 'application/json',
      'cache-control': 'no-store',
      'x-robots-tag': 'noindex',
      'access-control-allow-origin': '*',
    });
    const ok = await inbox({ s: 'abcd', k: 'fav', d: { id: 'p1', on: true } });
    expect(ok).toMatchObject({ status: 200, body: '{"ok":true}' });
    expect(ok.headers['access-control-allow-origin']).toBe('*');
    const preflight = await send('OPTIONS', '/_studio/c.php', '', { Origin: 'https://studio.example.com', 'Access-Control-Request-Method': 'POST' });
    expect(preflight.status).toBe(204);
    expect(preflight.headers).toMatchObject({
      'access-control-allow-origin': '*',
      'access-control-allow-methods': 'POST',
      'access-control-allow-headers': 'Content-Type',
    });
    expect(lines()).toHaveLength(1);
  });

  it('logs one line with its keys in order', async () => {
    await inbox({ s: 'proposal_1-x', k: 'sign', d: { name: 'Zoë <b>Lee</b>', n: [1, 2] } }, { 'User-Agent': 'Mozilla/5.0\tx' });
    const [line] = lines();
    expect(Object.keys(line ?? {})).toEqual(['at', 's', 'k', 'd', 'ip', 'ua', 'id']);
    expect(line).toMatchObject({ s: 'proposal_1-x', k: 'sign', d: { name: 'Zoë <b>Lee</b>', n: [1, 2] }, ip: '127.0.0.1', ua: 'Mozilla/5.0 x' });
    expect(line?.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);
    expect(logText()).toContain('Zo\\u00eb \\u003Cb\\u003ELee');
  });

  const sixty = (extra: number) => {
    const shell = JSON.stringify({ s: 'abcd', k: 'brief', d: { a: '' } });
    return JSON.stringify({ s: 'abcd', k: 'brief', d: { a: 'x'.repeat(60_000 + extra - shell.length) } });
  };
  it.each([
    { name: 'the shortest slug and kind', body: { s: 'abcd', k: 'ab' }, status: 200 },
    { name: 'the longest slug and kind', body: { s: 'a'.repeat(64), k: 'a'.repeat(16) }, status: 200 },
    { name: 'not JSON', body: '{"s":"abcd","k":"sign"', status: 400 },
    { name: 'JSON that is a list', body: '["abcd","sign"]', status: 400 },
    { name: 'a slug of 3 characters', body: { s: 'abc', k: 'sign' }, status: 400 },
    { name: 'a slug ending in a line feed', body: { s: 'abcd\n', k: 'sign' }, status: 400 },
    { name: 'a slug of 65 characters', body: { s: 'a'.repeat(65), k: 'sign' }, status: 400 },
    { name: 'a slug that is a number', body: { s: 12345, k: 'sign' }, status: 400 },
    { name: 'a slug that is a list', body: { s: ['abcd'], k: 'sign' }, status: 400 },
    { name: 'no kind', body: { s: 'abcd' }, status: 400 },
    { name: 'a capital in the kind', body: { s: 'abcd', k: 'Sign' }, status: 400 },
    { name: 'a kind of one letter', body: { s: 'abcd', k: 'x' }, status: 400 },
    { name: 'a kind of 17 letters', body: { s: 'abcd', k: 'a'.repeat(17) }, status: 400 },
    { name: 'a kind ending in a line feed', body: { s: 'abcd', k: 'sign\n' }, status: 400 },
    { name: 'a kind that is a list', body: { s: 'abcd', k: ['sign'] }, status: 400 },
    { name: 'a filled honeypot', body: { s: 'abcd', k: 'sign', website: 'x' }, status: 400 },
    { name: 'a honeypot that is a list', body: { s: 'abcd', k: 'sign', website: [] }, status: 400 },
    // Read whole, and too big once its line has the time, the address and the id.
    { name: 'a body of 60,000 bytes', body: sixty(0), status: 413 },
    { name: 'a body of 60,001 bytes, cut', body: sixty(1), status: 400 },
    { name: 'data that cannot be written back as JSON', body: '{"s":"abcd","k":"sign","d":{"n":1e999}}', status: 500 },
  ])('$name: $status', async ({ body, status }) => {
    const res = await inbox(body);
    expect(res.status).toBe(status);
    expect(JSON.parse(res.body)).toEqual({ ok: status === 200 });
    expect(lines()).toHaveLength(status === 200 ? 1 : 0);
  });

  it('takes the form field "payload" before the body', async () => {
    const form = new URLSearchParams({ payload: '{"s":"form1","k":"book","d":{"slot":"x"}}' }).toString();
    expect((await inbox(form, { 'Content-Type': 'application/x-www-form-urlencoded' })).status).toBe(200);
    expect(lines()[0]).toMatchObject({ s: 'form1', k: 'book', d: { slot: 'x' } });
  });

  it.each([
    { name: 'missing', d: undefined },
    { name: 'text', d: 'hello' },
    { name: 'a number', d: 5 },
    { name: 'null', d: null },
    { name: 'an empty object', d: {} },
  ])('logs data that is $name as an empty list', async ({ d }) => {
    await inbox({ s: 'abcd', k: 'view', d });
    expect(logText()).toContain('"d":[]');
    expect(lines()[0]?.d).toEqual([]);
  });

  it('logs bytes that are not UTF-8 as replacement characters on an ASCII line', async () => {
    const body = Buffer.concat([Buffer.from('{"s":"abcd","k":"brief","d":{"a":"x'), Buffer.from([0xff, 0xc3]), Buffer.from('é"}}')]);
    const ua = Buffer.concat([Buffer.from([0xfe]), Buffer.from('ü'.repeat(400))]).toString('latin1');
    expect((await inbox(body, { 'User-Agent': ua })).status).toBe(200);
    const [line] = lines();
    expect(line?.d).toEqual({ a: 'x\uFFFD\uFFFDé' });
    // Cut by characters, not bytes.
    expect(line?.ua).toBe(`\uFFFD${'ü'.repeat(299)}`);
  });

  it('takes 10 inquiries and bookings an hour from one address, and other kinds past them', async () => {
    // A refused post uses no place.
    expect((await inbox({ s: 'inquiry', k: 'inquire', website: 'bot' })).status).toBe(400);
    for (let i = 0; i < 10; i++) {
      expect((await inbox({ s: 'inquiry', k: i % 2 ? 'book' : 'inquire', d: { i } })).status).toBe(200);
    }
    const refused = await inbox({ s: 'inquiry', k: 'inquire' });
    expect(refused).toMatchObject({ status: 429, body: '{"ok":false}' });
    expect(Number(refused.headers['retry-after'])).toBeGreaterThan(3500);
    expect((await inbox({ s: 'inquiry', k: 'book' })).status).toBe(429);
    for (const k of ['fav', 'view', 'sign', 'brief']) expect((await inbox({ s: 'abcd', k })).status).toBe(200);
    expect(lines().map((l) => l.k)).toEqual([...Array.from({ length: 10 }, (_, i) => (i % 2 ? 'book' : 'inquire')), 'fav', 'view', 'sign', 'brief']);
    // The counters are private like the log.
    expect(readFileSync(join(folder, 'studio.rate.php'), 'utf8').startsWith('<?php exit; ?>\n')).toBe(true);
  });

  // A post whose line takes exactly `bytes` bytes of the log: its fields, the visitor's address,
  // no user agent (Node sends none), the id and the line feed.
  const sized = (k: string, bytes: number, s = 'abcd', ip = '127.0.0.1') => {
    const id = `${'0'.repeat(12)}.${'0'.repeat(16)}`;
    const shell = JSON.stringify({ at: '2026-01-01T00:00:00+00:00', s, k, d: { a: '' }, ip, ua: '', id }).length + 1;
    return JSON.stringify({ s, k, d: { a: 'x'.repeat(bytes - shell) } });
  };
  it.each([
    { k: 'sign', posts: 10, bytes: 16_000 },
    { k: 'brief', posts: 10, bytes: 60_000 },
    { k: 'view', posts: 120, bytes: 1024 },
    { k: 'fav', posts: 600, bytes: 1024 },
    { k: 'zz', posts: 30, bytes: 1024, counted: 'other' },
  ])('takes $posts posts of $k an hour from one address, whose lines take $bytes bytes at most, and counts those turned away', async ({ k, posts, bytes, counted = k }) => {
    expect((await inbox(sized(k, bytes + 1))).status).toBe(413);
    // "<" and any other character but ASCII take six bytes in the log.
    const escaped = { s: 'abcd', k, d: { a: '<é'.repeat(Math.ceil(bytes / 10)) } };
    expect(Buffer.byteLength(JSON.stringify(escaped))).toBeLessThan(bytes);
    expect((await inbox(escaped)).status).toBe(413);
    expect((await inbox(sized(k, bytes))).status).toBe(200);
    expect(statSync(LOG()).size).toBe(HEAD.exec(logText())![0].length + bytes);
    for (let i = 1; i < posts; i++) expect((await inbox({ s: 'abcd', k, d: { i } })).status).toBe(200);
    const over = await inbox({ s: 'abcd', k });
    expect(over.status).toBe(429);
    expect(Number(over.headers['retry-after'])).toBeGreaterThan(3500);
    expect((await inbox({ s: 'abcd', k }, {}, '127.0.0.2')).status).toBe(200);
    expect(lines()).toHaveLength(posts + 1);
    expect(refused()).toEqual({ [counted]: 3 });
  });

  it('a flood of every kind from one address fills little of the log, and a signature from another lands', async () => {
    const kinds = { sign: 16_000, book: 16_000, brief: 60_000, view: 1024, fav: 1024, zz: 1024 };
    for (const [k, bytes] of Object.entries(kinds)) {
      while ((await inbox(sized(k, bytes))).status === 200);
    }
    expect(statSync(LOG()).size).toBeLessThan(2_000_000);
    expect((await inbox({ s: 'proposal1', k: 'sign', d: { name: 'Ann' } }, {}, '127.0.0.2')).status).toBe(200);
    expect(lines().at(-1)).toMatchObject({ s: 'proposal1', k: 'sign', ip: '127.0.0.2' });
  });

  it('takes posts only for a page that is up: a made-up name, or a page taken down, takes no room and counts nothing', async () => {
    for (const s of ['abcd', 'proposal1', 'gallery7', 'form1', 'inquiry']) expect((await inbox({ s, k: 'sign' })).status, s).toBe(200);
    // A project's own folder, or a gallery named by its project, is no page that posts.
    for (const s of ['zzzz1234', PROJECT, 'inquire', 'brief', 'g-gallery7', 'p-proposal1']) {
      expect(await inbox({ s, k: 'sign' }), s).toMatchObject({ status: 404, body: '{"ok":false}' });
    }
    rmSync(join(root, PAGES.gallery7!), { recursive: true });
    try {
      expect((await inbox({ s: 'gallery7', k: 'fav' })).status).toBe(404);
    } finally {
      putPage('gallery7');
    }
    expect(lines().map((l) => l.s)).toEqual(['abcd', 'proposal1', 'gallery7', 'form1', 'inquiry']);
    expect(refused()).toEqual({});
    expect(Object.keys(counters(RATE()))).toEqual(['127.0.0.1 sign', '127.0.0.1 kept']);
  });

  describe('a log past its room', () => {
    const GEN = '0123456789ab';
    const ROOM = 15_000_000;
    // A log of the scripts' own, of `size` bytes.
    const logOf = (size: number) => {
      const head = `<?php exit; /* ${GEN} */ ?>\n`;
      writeFileSync(LOG(), head + 'x'.repeat(size - head.length - 1) + '\n');
    };

    it('takes only what the photographer cannot lose, up to the cap', async () => {
      logOf(ROOM + 1);
      for (const k of ['fav', 'view', 'zz']) expect((await inbox({ s: 'abcd', k })).status).toBe(503);
      for (const k of ['sign', 'book', 'brief']) expect((await inbox({ s: 'abcd', k }, {}, '127.0.0.2')).status).toBe(200);
      expect((await send('POST', `/_studio/w.php?t=${TOKEN}`, 'Email=a%40b.co', { 'Content-Type': 'application/x-www-form-urlencoded' })).status).toBe(200);
      const added = logText().slice(ROOM + 1).split('\n').filter(Boolean);
      expect(added.map((l) => (JSON.parse(l) as { k: string }).k)).toEqual(['sign', 'book', 'brief', 'inquire']);
      expect(refused()).toEqual({ fav: 1, view: 1, other: 1 });
    });

    it.each([
      { name: 'read to its end: the next post begins a new log', read: (size: number) => ({ gen: GEN, end: size }), fresh: true },
      { name: 'read short of its end', read: (size: number) => ({ gen: GEN, end: size - 1 }), fresh: false },
      { name: 'read in another log', read: (size: number) => ({ gen: 'ba9876543210', end: size }), fresh: false },
    ])('$name', async ({ read, fresh }) => {
      logOf(ROOM + 1);
      writeFileSync(join(folder, 'studio.read.php'), `<?php exit; ?>\n${JSON.stringify(read(ROOM + 1))}\n`);
      expect((await inbox({ s: 'abcd', k: 'fav' })).status).toBe(fresh ? 200 : 503);
      if (fresh) {
        expect(HEAD.exec(logText())?.[1]).not.toBe(GEN);
        expect(lines().map((l) => l.k)).toEqual(['fav']);
      } else expect(statSync(LOG()).size).toBe(ROOM + 1);
    });

    // Every kind at its limits, hour after hour for a day, the counters' clock moved on an hour
    // between; the log already holds its room of other posts, as after a long flood of hearts.
    const KEPT = { sign: 16_000, book: 16_000, inquire: 16_000, brief: 60_000 };
    const OTHERS = { view: 1024, fav: 1024, zz: 1024 };
    const atLimits = async (visitor: string, kinds: Record<string, number>) => {
      for (const [k, bytes] of Object.entries(kinds)) {
        for (let i = 0; i <= 10; i++) {
          if ((await inbox(sized(k, bytes, 'abcd', visitor), { 'X-Visitor': visitor })).status !== 200) break;
        }
      }
    };
    const aDay = async (visitors: string[]) => {
      for (let hour = 0; hour < 24; hour++) {
        if (hour) passTime(RATE(), 3600);
        await atLimits(visitors[0]!, OTHERS);
        await Promise.all(visitors.map((v) => atLimits(v, KEPT)));
        if (hour === 1) {
          // The day's share is spent: a refusal says when the day is over, not the hour.
          const refusal = await inbox(sized('sign', 16_000, 'abcd', visitors[0]), { 'X-Visitor': visitors[0]! });
          expect(refusal.status).toBe(429);
          expect(Number(refusal.headers['retry-after'])).toBeGreaterThan(22 * 3600);
        }
      }
    };
    const CLIENT = '198.51.100.9';
    // The lines after the room, as [address, kind, bytes].
    const added = () =>
      logText()
        .slice(ROOM + 1)
        .split('\n')
        .filter(Boolean)
        .map((l) => [(JSON.parse(l) as { ip: string }).ip, (JSON.parse(l) as { k: string }).k, l.length + 1] as const);

    it.each([
      { name: 'one address', visitors: ['203.0.113.7'], most: 500_000 },
      { name: 'sixteen /64s of one /56', visitors: Array.from({ length: 16 }, (_, i) => `2001:db8:aa:bb0${i.toString(16)}::1`), most: 1_000_000 },
    ])('$name posting every kind at its limits all day leaves room for a client', async ({ visitors, most }) => {
      logOf(ROOM + 1);
      await aDay(visitors);
      const theirs = added().filter(([ip]) => visitors.includes(ip));
      expect(theirs.reduce((sum, [, , bytes]) => sum + bytes, 0)).toBeLessThanOrEqual(most);
      for (const k of ['sign', 'book', 'inquire']) {
        expect((await inbox({ s: 'abcd', k, d: { name: 'Ann' } }, { 'X-Visitor': CLIENT })).status, k).toBe(200);
      }
      expect(added().filter(([ip]) => ip === CLIENT).map(([, k]) => k)).toEqual(['sign', 'book', 'inquire']);
    }, 120_000);
  });

  it('counts an IPv6 visitor by the /64', () => {
    for (let i = 1; i <= 10; i++) expect(inboxFrom('2606:4700::1', `2001:db8:0:5::${i}`, { s: 'inquiry', k: 'inquire' })).toEqual({ ok: true });
    expect(inboxFrom('2606:4700::1', '2001:db8:0:5::ffff', { s: 'inquiry', k: 'inquire' })).toEqual({ ok: false });
    expect(inboxFrom('2606:4700::1', '2001:db8:0:6::1', { s: 'inquiry', k: 'inquire' })).toEqual({ ok: true });
    expect(lines()).toHaveLength(11);
  });

  it('writes 50 posts sent at once as 50 whole lines', async () => {
    const posts = Array.from({ length: 50 }, (_, i) => inbox({ s: `gallery${i}`, k: 'fav', d: { id: 'x'.repeat(800) } }));
    expect((await Promise.all(posts)).map((r) => r.status)).toEqual(Array(50).fill(200));
    expect(new Set(lines().map((l) => l.s)).size).toBe(50);
    expect(new Set(lines().map((l) => l.id)).size).toBe(50);
  });

  it('names a new generation in each new log; in a log an earlier script began, ids name none', async () => {
    await inbox({ s: 'abcd', k: 'fav' });
    const first = HEAD.exec(logText())?.[1];
    rmSync(LOG());
    await inbox({ s: 'abcd', k: 'fav' });
    const second = HEAD.exec(logText())?.[1];
    expect([first, second]).toEqual([expect.stringMatching(/^[0-9a-f]{12}$/), expect.stringMatching(/^[0-9a-f]{12}$/)]);
    expect(second).not.toBe(first);

    const old = '<?php exit; ?>\n{"at":"2026-01-01T00:00:00+00:00","s":"abcd","k":"fav","d":[],"ip":"","ua":""}\n';
    writeFileSync(LOG(), old);
    await inbox({ s: 'abcd', k: 'fav' });
    expect((await send('POST', `/_studio/w.php?t=${TOKEN}`, 'Email=a%40b.co', { 'Content-Type': 'application/x-www-form-urlencoded' })).status).toBe(200);
    const added = logText().slice(old.length).split('\n').filter(Boolean);
    expect(added.map((l) => (JSON.parse(l) as { id: string }).id)).toEqual([
      expect.stringMatching(/^\.[0-9a-f]{16}$/),
      expect.stringMatching(/^\.[0-9a-f]{16}$/),
    ]);
  });

  it('answers 503 and appends nothing once the log is past 20,000,000 bytes, and starts a removed log afresh', async () => {
    closeSync(openSync(LOG(), 'w'));
    truncateSync(LOG(), 20_000_000);
    expect((await inbox({ s: 'abcd', k: 'sign' })).status).toBe(200);
    const full = readFileSync(LOG());
    expect((await inbox({ s: 'abcd', k: 'sign' })).status).toBe(503);
    expect(readFileSync(LOG()).equals(full)).toBe(true);
    // As the app does once it has read a full log to its end.
    rmSync(LOG());
    expect((await inbox({ s: 'abcd', k: 'sign' })).status).toBe(200);
    expect(lines()).toHaveLength(1);
  });
});

describe('the webhook', () => {
  const hook = (body: string, query = `?t=${TOKEN}`, type = 'application/x-www-form-urlencoded', script = 'w.php') =>
    send('POST', `/_studio/${script}${query}`, body, { 'Content-Type': type });
  const posted = () => {
    const [line] = lines();
    expect(line).toMatchObject({ s: 'elementor', k: 'inquire', ip: '127.0.0.1', ua: 'Elementor webhook' });
    return (line?.d as { elementor: unknown }).elementor;
  };

  it.each([
    { name: 'no token', query: '', method: 'POST' },
    { name: 'a wrong token', query: `?t=${TOKEN.replace('0', '1')}`, method: 'POST' },
    { name: 'the token with a line feed', query: `?t=${TOKEN}%0A`, method: 'POST' },
    { name: 'the token as a list', query: `?t[]=${TOKEN}`, method: 'POST' },
    { name: 'a GET with the token', query: `?t=${TOKEN}`, method: 'GET' },
    { name: 'a script without its token', query: '?t=__WEBHOOK_TOKEN__', method: 'POST', script: 'w0.php' },
  ])('refuses $name with 403', async ({ query, method, script = 'w.php' }) => {
    const res = await send(method, `/_studio/${script}${query}`, 'Email=a%40b.co', { 'Content-Type': 'application/x-www-form-urlencoded' });
    expect(res).toMatchObject({ status: 403, body: '{"ok":false}' });
    expect(lines()).toEqual([]);
  });

  it.each([
    {
      name: 'the simple shape keeps labels as written',
      body: 'Name=Ann+Lee&Your+Email=ann%40example.com&Event.Date=3%2F14%2F2026&Page+URL=https%3A%2F%2Fexample.com%2Fcontact&Message=Hi+%26+hello',
      type: 'application/x-www-form-urlencoded',
      expected: {
        Name: 'Ann Lee',
        'Your Email': 'ann@example.com',
        'Event.Date': '3/14/2026',
        'Page URL': 'https://example.com/contact',
        Message: 'Hi & hello',
      },
    },
    {
      name: 'the Advanced Data shape',
      body: [
        'form%5Bid%5D=3f2a1b&form%5Bname%5D=Contact',
        'fields%5Bemail%5D%5Bid%5D=email&fields%5Bemail%5D%5Btitle%5D=Your+Email&fields%5Bemail%5D%5Bvalue%5D=ann%40example.com',
        'fields%5Bdate%5D%5Btitle%5D=Event+Date&fields%5Bdate%5D%5Bvalue%5D=&fields%5Bdate%5D%5Braw_value%5D=2026-03-14',
        'meta%5Bpage_url%5D%5Btitle%5D=Page+URL&meta%5Bpage_url%5D%5Bvalue%5D=https%3A%2F%2Fexample.com%2F',
      ].join('&'),
      type: 'application/x-www-form-urlencoded',
      expected: {
        form: { id: '3f2a1b', name: 'Contact' },
        fields: {
          email: { id: 'email', title: 'Your Email', value: 'ann@example.com' },
          date: { title: 'Event Date', value: '', raw_value: '2026-03-14' },
        },
        meta: { page_url: { title: 'Page URL', value: 'https://example.com/' } },
      },
    },
    {
      name: 'a JSON body, its values as text',
      body: JSON.stringify({ fields: { email: { title: 'Email', value: 'ann@example.com' } }, n: 5, yes: true, none: null }),
      type: 'application/json',
      expected: { fields: { email: { title: 'Email', value: 'ann@example.com' } }, n: '5', yes: 'true', none: '' },
    },
  ])('$name', async ({ body, type, expected }) => {
    const res = await hook(body, undefined, type);
    expect(res).toMatchObject({ status: 200, body: '{"ok":true}' });
    expect(posted()).toEqual(expected);
  });

  it('takes a multipart post', async () => {
    const form = new FormData();
    form.append('Email', 'ann@example.com');
    const res = await globalThis.fetch(`${php.url}/_studio/w.php?t=${TOKEN}`, { method: 'POST', body: form });
    expect(res.status).toBe(200);
    expect(posted()).toEqual({ Email: 'ann@example.com' });
  });

  it('clips deep, long and wide input', async () => {
    const wide = Object.fromEntries(Array.from({ length: 81 }, (_, i) => [`f${i}`, String(i)]));
    const res = await hook(
      JSON.stringify({ a: { b: { c: { d: { e: { f: 'x' } } } } }, wide, long: 'é'.repeat(3001), ['k'.repeat(81)]: 'v', list: ['a', ['b']] }),
      undefined,
      'application/json',
    );
    expect(res.status).toBe(200);
    const clipped = posted() as Record<string, unknown>;
    // The input is depth 0: what sits at depth 5 gives way to an empty list.
    expect(clipped.a).toEqual({ b: { c: { d: { e: [] } } } });
    expect(Object.keys(clipped.wide as object)).toEqual(Array.from({ length: 80 }, (_, i) => `f${i}`));
    expect(clipped.long).toBe('é'.repeat(3000));
    expect(clipped['k'.repeat(80)]).toBe('v');
    expect(clipped.list).toEqual(['a', ['b']]);
  });

  it('answers 503 and appends nothing once the log is full, and counts the inquiry turned away', async () => {
    closeSync(openSync(LOG(), 'w'));
    truncateSync(LOG(), 20_000_001);
    expect((await hook('Email=a%40b.co')).status).toBe(503);
    expect(readFileSync(LOG()).length).toBe(20_000_001);
    expect(refused()).toEqual({ inquire: 1 });
  });
});

// c.php and w.php each require logger.php from beside them, for the log, the visitor's address
// and the answer.
describe('what both scripts share', () => {
  it('passes the Cloudflare visitor header through only from Cloudflare', async () => {
    await inbox({ s: 'abcd', k: 'sign' }, { 'CF-Connecting-IP': '203.0.113.9' });
    expect((await send('POST', `/_studio/w.php?t=${TOKEN}`, 'a=1', { 'CF-Connecting-IP': '203.0.113.9' })).status).toBe(200);
    expect(lines().map((l) => l.ip)).toEqual(['127.0.0.1', '127.0.0.1']);
  });

  it.each([
    { remote: '173.245.48.1', cf: '203.0.113.9', ip: '203.0.113.9' },
    { remote: '104.16.0.1', cf: '2001:db8::7', ip: '2001:db8::7' },
    { remote: '104.27.255.254', cf: '203.0.113.9', ip: '203.0.113.9' },
    { remote: '::ffff:162.159.1.1', cf: '203.0.113.9', ip: '203.0.113.9' },
    { remote: '2a06:98c7:ffff::1', cf: '203.0.113.9', ip: '203.0.113.9' },
    { remote: '2606:4700::1', cf: '203.0.113.9', ip: '203.0.113.9' },
    // Just outside the ranges.
    { remote: '104.15.255.255', cf: '203.0.113.9', ip: '104.15.255.255' },
    { remote: '104.28.0.1', cf: '203.0.113.9', ip: '104.28.0.1' },
    { remote: '172.72.0.1', cf: '203.0.113.9', ip: '172.72.0.1' },
    { remote: '2a06:98c8::1', cf: '203.0.113.9', ip: '2a06:98c8::1' },
    // From Cloudflare, but no address in the header.
    { remote: '104.16.0.1', cf: 'evil, 1.2.3.4', ip: '104.16.0.1' },
  ])('from $remote with the header $cf, both log $ip', ({ remote, cf, ip }) => {
    expect(postFrom('c.php', remote, cf, { s: 'abcd', k: 'sign' })).toEqual({ ok: true });
    expect(postFrom('w.php', remote, cf, { s: 'abcd', k: 'sign' })).toEqual({ ok: true });
    expect(lines().map((l) => [l.s, l.ip])).toEqual([
      ['abcd', ip],
      ['elementor', ip],
    ]);
  });


  it('appends posts to both, sent at once, to one log as whole lines of one generation', async () => {
    const posts = Array.from({ length: 40 }, (_, i) =>
      i % 2
        ? send('POST', `/_studio/w.php?t=${TOKEN}`, JSON.stringify({ i, x: 'x'.repeat(2000) }), { 'Content-Type': 'application/json' })
        : inbox({ s: `gallery${i}`, k: 'fav', d: { id: 'x'.repeat(800) } }),
    );
    expect((await Promise.all(posts)).map((r) => [r.status, r.body])).toEqual(Array(40).fill([200, '{"ok":true}']));
    const logged = lines();
    expect(logged.filter((l) => l.s === 'elementor')).toHaveLength(20);
    expect(new Set(logged.filter((l) => l.s !== 'elementor').map((l) => l.s)).size).toBe(20);
    expect(new Set(logged.map((l) => l.id)).size).toBe(40);
  });

  // A publish's temporary copy (a hidden name beside it) is guarded the same way.
  it.each([
    { name: 'logger.php', method: 'GET' },
    { name: 'logger.php', method: 'POST' },
    { name: '.logger.tmp-k3x9m2pq.php', method: 'POST' },
  ])('answers a $method for $name itself as a missing file', async ({ name, method }) => {
    if (name !== 'logger.php') writeFileSync(join(folder, name), loggerScript);
    try {
      const res = await send(method, `/_studio/${name}`, method === 'POST' ? JSON.stringify({ s: 'abcd', k: 'fav' }) : '');
      expect(res).toMatchObject({ status: 404, body: '' });
      expect(logText()).toBe('');
    } finally {
      if (name !== 'logger.php') rmSync(join(folder, name));
    }
  });
});

it('shows nothing of the log and the counters to a web request', async () => {
  await inbox({ s: 'abcd', k: 'inquire', d: { email: 'ann@example.com' } });
  expect(logText()).toContain('ann@example.com');
  expect((await inbox({ s: 'abcd', k: 'view', d: { x: 'x'.repeat(1100) } })).status).toBe(413);
  writeFileSync(join(folder, 'studio.read.php'), '<?php exit; ?>\n{"gen":"0123456789ab","end":1}\n');
  for (const name of ['studio.log.php', 'studio.rate.php', 'studio.refused.php', 'studio.read.php']) {
    const res = await send('GET', `/_studio/${name}`);
    expect(res.body).toBe('');
  }
});

// The access files' patterns, read as Apache reads them (PCRE, which JavaScript's syntax covers here).
it.each([
  { text: studioAccess, matched: ['studio.log.php', 'studio.rate.php', 'old.log'], passed: ['c.php', 'w.php', 'catalog.php'] },
  {
    text: clientsAccess,
    matched: ['index.html', 'me.json', 'c.php', 'robots.txt', 'embed.js', 'slots.json'],
    passed: ['photo.jpg', 'album.zip', 'index.html.bak'],
  },
])('the access file covers its files', ({ text, matched, passed }) => {
  const pattern = /<FilesMatch "([^"]+)">/.exec(text)?.[1] ?? '';
  const re = new RegExp(pattern);
  for (const name of matched) expect(re.test(name), name).toBe(true);
  for (const name of passed) expect(re.test(name), name).toBe(false);
});
