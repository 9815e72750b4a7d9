// The two scripts published to the hosting, run by PHP's built-in server on a temporary folder.

import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { type PhpServer, passTime, postFrom, startPhp } from '../../tests/js/phpServer';
import answersScript from './php/a.php?raw';
import loggerScript from './php/logger.php?raw';
import viewsScript from './php/t.php?raw';

const HEAD = '<?php exit; ?>\n';
// The answers log's first line also names its generation.
const FIRST_LINE = /^<\?php exit;( \/\* [0-9a-f]{12} \*\/)? \?>\n/;
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

let root = '';
let folder = '';
let php: PhpServer;

// A lead's brief page beside the tracker folder, as the app publishes it with the Snapshot.
const putBrief = (slug: string) => {
  mkdirSync(join(root, slug, 'brief'), { recursive: true });
  writeFileSync(join(root, slug, 'brief', 'index.html'), '<!doctype html><title>A shoot brief</title>');
};

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'vistrel-php-'));
  folder = join(root, '_vistrel');
  mkdirSync(folder);
  writeFileSync(join(folder, 't.php'), viewsScript);
  writeFileSync(join(folder, 'a.php'), answersScript);
  writeFileSync(join(folder, 'logger.php'), loggerScript);
  for (const slug of ['abcd', 'a'.repeat(64), 'form1', 'lead1', 'lead2', ...Array.from({ length: 50 }, (_, i) => `lead${i}`)]) putBrief(slug);
  php = await startPhp(root, 8, { visitors: true });
});

afterAll(async () => {
  await php?.stop();
  rmSync(root, { recursive: true, force: true });
});

beforeEach(() => {
  for (const name of ['views.log.php', 'answers.log.php', 'answers.rate.php', 'answers.refused.php']) rmSync(join(folder, name), { force: true });
});

const log = (name: string) => {
  try {
    return readFileSync(join(folder, name), 'utf8');
  } catch {
    return '';
  }
};
// The log after its first line, which only stops PHP.
const body = (name: string) => {
  const text = log(name);
  if (!text) return '';
  const [head] = FIRST_LINE.exec(text) ?? [''];
  expect(head).not.toBe('');
  return text.slice(head.length);
};
const lines = (name: string) => body(name).split('\n').filter(Boolean).map((l) => JSON.parse(l) as Record<string, unknown>);
// The posts the inbox turned away, as it counts them for the app.
const refused = () => {
  try {
    return JSON.parse(readFileSync(join(folder, 'answers.refused.php'), 'utf8').replace(HEAD, '')) as unknown;
  } catch {
    return {};
  }
};

// A raw request, so the user agent can carry bytes that are not UTF-8.
// Header values go out as Latin-1: one character a byte.
function get(path: string, headers: Record<string, string> = {}): Promise<{ status: number; type: string; body: Buffer }> {
  return new Promise((resolve, reject) => {
    const req = request(`${php.url}${path}`, { headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, type: String(res.headers['content-type']), body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

const post = (body: string, type = 'text/plain;charset=UTF-8') =>
  globalThis.fetch(`${php.url}/_vistrel/a.php`, { method: 'POST', headers: { 'Content-Type': type }, body });

it('passes php -l', () => {
  for (const name of ['t.php', 'a.php', 'logger.php']) {
    expect(execFileSync('php', ['-l', join(folder, name)], { encoding: 'utf8' })).toContain('No syntax errors');
  }
});

describe('the view counter', () => {
  it('answers the GIF with its headers and logs a cleaned line', async () => {
    const res = await get('/_vistrel/t.php?s=ab%2Fc%0Ad-_9&e=ping&t=5000', { 'User-Agent': 'Mozilla <b>\tx' });
    expect(res).toMatchObject({ status: 200, type: 'image/gif', body: GIF });
    const [line] = lines('views.log.php');
    expect(Object.keys(line ?? {})).toEqual(['at', 's', 'e', 't', 'ua']);
    expect(line).toMatchObject({ s: 'abcd-_9', e: 'ping', t: 3600, ua: 'Mozilla <b> x' });
    expect(line?.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);
    // No "<" after the first line, so nothing in the log can open PHP code.
    expect(body('views.log.php')).not.toContain('<');
  });

  it.each([
    { name: 'open by default', query: 's=abcd', expected: { e: 'open', t: 0 } },
    { name: 'any other kind is an open', query: 's=abcd&e=PING&t=-5', expected: { e: 'open', t: 0 } },
    { name: 'a slug given twice is no text', query: 's[]=abcd&s[]=x', expected: null },
    { name: 'no slug', query: 'e=open', expected: null },
    { name: 'a slug of other characters only', query: 's=%C3%A9%2F', expected: null },
    { name: 'the first 64 characters of a long slug', query: `s=${'é'.repeat(10)}${'a'.repeat(70)}`, expected: { s: 'a'.repeat(54) } },
  ])('$name', async ({ query, expected }) => {
    const res = await get(`/_vistrel/t.php?${encodeURI(query).replaceAll('%25', '%')}`);
    expect(res.body).toEqual(GIF);
    if (expected === null) expect(lines('views.log.php')).toEqual([]);
    else expect(lines('views.log.php')[0]).toMatchObject(expected);
  });

  it('cuts the user agent at 200 characters and replaces bytes that are not UTF-8', async () => {
    await get('/_vistrel/t.php?s=abcd', {
      'User-Agent': Buffer.concat([Buffer.from([0xff]), Buffer.from('é'.repeat(300))]).toString('latin1'),
    });
    expect(lines('views.log.php')[0]?.ua).toBe(`\uFFFD${'é'.repeat(199)}`);
  });

  it('stops logging at 5,000,000 bytes', async () => {
    const file = join(folder, 'views.log.php');
    closeSync(openSync(file, 'w'));
    truncateSync(file, 4_999_999);
    await get('/_vistrel/t.php?s=abcd');
    const grown = readFileSync(file).length;
    expect(grown).toBeGreaterThan(5_000_000);
    const res = await get('/_vistrel/t.php?s=abcd');
    expect(res.body).toEqual(GIF);
    expect(readFileSync(file).length).toBe(grown);
  });
});

describe('the answer inbox', () => {
  it('refuses other methods than POST', async () => {
    const res = await get('/_vistrel/a.php');
    expect(res.status).toBe(405);
    expect(JSON.parse(res.body.toString())).toEqual({ ok: false });
  });

  it.each([
    { name: 'a plain body', body: '{"s":"abcd","a":{"name":"Ann <b>"}}', status: 200 },
    { name: 'the slug at 64 characters', body: JSON.stringify({ s: 'a'.repeat(64) }), status: 200 },
    { name: 'not JSON', body: '{"s":"abcd"', status: 400 },
    { name: 'JSON that is no object', body: '"abcd"', status: 400 },
    { name: 'a short slug', body: '{"s":"abc"}', status: 400 },
    { name: 'a slug with a line feed', body: '{"s":"abcd\\n"}', status: 400 },
    { name: 'a slug with a slash', body: '{"s":"ab/cd"}', status: 400 },
    { name: 'a slug of 65 characters', body: JSON.stringify({ s: 'a'.repeat(65) }), status: 400 },
    { name: 'a slug that is a number', body: '{"s":12345}', status: 400 },
    { name: 'a filled honeypot', body: '{"s":"abcd","website":"x"}', status: 400 },
    { name: 'a honeypot that is no text', body: '{"s":"abcd","website":[]}', status: 400 },
    { name: 'answers that cannot be written back as JSON', body: '{"s":"abcd","a":{"n":1e999}}', status: 400 },
  ])('$name: $status', async ({ body, status }) => {
    const res = await post(body);
    expect(res.status).toBe(status);
    expect(await res.json()).toEqual({ ok: status === 200 });
    expect(lines('answers.log.php')).toHaveLength(status === 200 ? 1 : 0);
  });

  it('takes the form field "payload" before the body, and an empty list for answers that are no object', async () => {
    const form = new URLSearchParams({ payload: '{"s":"form1","a":"text"}' }).toString();
    expect((await post(form, 'application/x-www-form-urlencoded')).status).toBe(200);
    const [line] = lines('answers.log.php');
    expect(Object.keys(line ?? {})).toEqual(['at', 's', 'a', 'id']);
    expect(line).toMatchObject({ s: 'form1', a: [] });
    expect(body('answers.log.php')).not.toContain('<');
  });

  it('answers 503 once the log is past 10,000,000 bytes', async () => {
    const file = join(folder, 'answers.log.php');
    closeSync(openSync(file, 'w'));
    truncateSync(file, 10_000_000);
    expect((await post('{"s":"abcd"}')).status).toBe(200);
    const full = readFileSync(file).length;
    expect((await post('{"s":"abcd"}')).status).toBe(503);
    expect(readFileSync(file).length).toBe(full);
    expect(refused()).toEqual({ lead: 1 });
  });

  it('writes 50 answers posted at once from 50 addresses as 50 whole lines', async () => {
    const posts = Array.from({ length: 50 }, (_, i) =>
      postFrom(`${php.url}/_vistrel/a.php`, JSON.stringify({ s: `lead${i}`, a: { text: 'x'.repeat(2000) } }), `127.0.1.${i + 1}`),
    );
    expect((await Promise.all(posts)).map((r) => r.status)).toEqual(Array(50).fill(200));
    expect(new Set(lines('answers.log.php').map((l) => l.s)).size).toBe(50);
  });

  // A brief whose line takes exactly `bytes` bytes of the log: its fields, the id and the line feed.
  const sized = (bytes: number, s = 'lead1') => {
    const id = `${'0'.repeat(12)}.${'0'.repeat(16)}`;
    const shell = JSON.stringify({ at: '2026-01-01T00:00:00+00:00', s, a: { text: '' }, id }).length + 1;
    return JSON.stringify({ s, a: { text: 'x'.repeat(bytes - shell) } });
  };
  const from = (text: string, address?: string, visitor?: string) => postFrom(`${php.url}/_vistrel/a.php`, text, address, visitor);

  it('takes 10 briefs whose lines take 32,000 bytes at most an hour from one address, so a flood leaves room for a brief from another', async () => {
    expect((await from(sized(32_001))).status).toBe(413);
    // "<" and any other character but ASCII take six bytes in the log.
    const escaped = JSON.stringify({ s: 'lead1', a: { text: '<é'.repeat(3000) } });
    expect(Buffer.byteLength(escaped)).toBeLessThan(10_000);
    expect((await from(escaped)).status).toBe(413);
    expect((await from(sized(32_000))).status).toBe(200);
    expect(statSync(join(folder, 'answers.log.php')).size).toBe(FIRST_LINE.exec(log('answers.log.php'))![0].length + 32_000);
    // A refused post uses no place.
    expect((await from(JSON.stringify({ s: 'lead1', website: 'bot' }))).status).toBe(400);
    let taken = 1;
    while ((await from(sized(32_000))).status === 200 && taken < 100) taken++;
    expect(taken).toBe(10);
    expect((await from(sized(100))).status).toBe(429);
    expect(statSync(join(folder, 'answers.log.php')).size).toBeLessThan(400_000);

    expect((await from(sized(32_000, 'lead2'), '127.0.0.2')).status).toBe(200);
    expect(lines('answers.log.php').map((l) => l.s)).toEqual([...Array<string>(10).fill('lead1'), 'lead2']);
    // Too big twice, and the two past the hour's posts.
    expect(refused()).toEqual({ lead: 4 });
    // The counters are private like the log.
    expect(readFileSync(join(folder, 'answers.rate.php'), 'utf8').startsWith(HEAD)).toBe(true);
  });

  it("takes briefs only for a lead's brief page that is up: a made-up slug, or a page taken down, takes no room and counts nothing", async () => {
    expect((await post('{"s":"lead7","a":{}}')).status).toBe(200);
    for (const s of ['nolead99', '_vistrel', 'lead7-x']) {
      const res = await post(JSON.stringify({ s, a: {} }));
      expect([s, res.status, await res.json()]).toEqual([s, 404, { ok: false }]);
    }
    rmSync(join(root, 'lead7'), { recursive: true });
    try {
      expect((await post('{"s":"lead7","a":{}}')).status).toBe(404);
    } finally {
      putBrief('lead7');
    }
    expect(lines('answers.log.php').map((l) => l.s)).toEqual(['lead7']);
    expect(refused()).toEqual({});
  });

  it("answers the hosting check's own post without limiting, logging or counting it, and tells a full log", async () => {
    const check = JSON.stringify({ s: '_vistrel-test', a: { test: true } });
    for (let i = 0; i < 12; i++) expect((await from(check)).status).toBe(200);
    expect(log('answers.log.php')).toBe('');
    expect(existsSync(join(folder, 'answers.rate.php'))).toBe(false);
    // A lead's brief from the same address still has its hour.
    for (let i = 0; i < 10; i++) expect((await from(sized(1000))).status).toBe(200);
    expect((await from(check)).status).toBe(200);

    const file = join(folder, 'answers.log.php');
    truncateSync(file, 10_000_001);
    expect(await from(check)).toEqual({ status: 503, body: '{"ok":false,"log":"full"}' });
    expect(statSync(file).size).toBe(10_000_001);
    expect(refused()).toEqual({});
  });

  // Every post at its limits, hour after hour for a day, the counters' clock moved on an hour
  // between.
  it.each([
    { name: 'one address', visitors: ['203.0.113.7'], most: 500_000 },
    { name: 'sixteen /64s of one /56', visitors: Array.from({ length: 16 }, (_, i) => `2001:db8:aa:bb0${i.toString(16)}::1`), most: 1_000_000 },
  ])("$name posting briefs at their limits all day leaves room for a lead's brief", async ({ visitors, most }) => {
    const file = join(folder, 'answers.log.php');
    for (let hour = 0; hour < 24; hour++) {
      if (hour) passTime(join(folder, 'answers.rate.php'), 3600);
      await Promise.all(
        visitors.map(async (v) => {
          for (let i = 0; i <= 10; i++) if ((await from(sized(32_000), undefined, v)).status !== 200) break;
        }),
      );
    }
    expect(statSync(file).size).toBeLessThanOrEqual(most + 100);
    expect((await from(sized(32_000, 'lead2'), undefined, '198.51.100.9')).status).toBe(200);
    expect(lines('answers.log.php').at(-1)).toMatchObject({ s: 'lead2' });
  }, 120_000);
});

it('shows nothing of the logs to a web request', async () => {
  await get('/_vistrel/t.php?s=abcd');
  await post('{"s":"abcd","a":{"email":"ann@example.com"}}');
  for (const name of ['views.log.php', 'answers.log.php', 'answers.rate.php', 'logger.php']) {
    if (name.endsWith('log.php')) expect(log(name)).toContain('abcd');
    const res = await get(`/_vistrel/${name}`);
    expect(res.body.length).toBe(0);
  }
});
