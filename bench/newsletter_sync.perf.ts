// The newsletter sync on a busy list: `syncNewsletter` against the loopback Mailchimp stand-in
// (`tests/js/newsletterStub.ts`), 9,500 members who left and 9,500 who joined since the last sync,
// all of them among 19,000 leads (20 pages of 1,000), on the Node transport (real SQLite behind the JSON wire). The
// peer, same run: curl fetching the same pages (the same URLs and headers, from the same stub),
// then the sqlite3 shell applying the same rows in one transaction to a copy of the same database.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterAll, beforeAll, expect, it, vi } from 'vitest';
import { NEWSLETTER_KEYS, type NewsletterStub, type Person, startNewsletterStub } from '../tests/js/newsletterStub';
import { type Page, removeFolders } from '../tests/js/page';
import { copyOf, pageOn, templateDb } from './database';
import { cpusAndLoad, median, ms1, report } from './figures';
import { CURL, SQLITE3, commandLauncher, toolVersion } from './launcher';
import { DAY } from './random';

vi.mock('../front/core/settings/config', async (original) =>
  (await import('../tests/js/newsletterStub')).onNewsletterStub(await original<object>()),
);

const LEADS = 19_000;
// Even leads left the list, odd ones joined it.
const LEFT = LEADS / 2;
const JOINED = LEADS / 2;
const RUNS = 5;
const GOAL = 2;
const LIST = 'a1b2c3d4e5';
const JOINED_TAGS = JSON.stringify([{ group: 'signal', value: 'Joined newsletter', trigger: true }]);

let stub: NewsletterStub;
beforeAll(async () => {
  stub = await startNewsletterStub();
  ((globalThis as Record<symbol, unknown>)[Symbol.for('vistrel.newsletterStub')] as { url: string }).url = stub.url;
});
afterAll(async () => {
  launcher.stop();
  await stub?.close();
  removeFolders();
});

// ---- the data ----

const email = (i: number) => `owner${i}@studio-${i}.example`;

function people(now: number): Person[] {
  const iso = (daysAgo: number, i: number) => new Date(now - daysAgo * DAY + i * 1000).toISOString();
  return Array.from({ length: LEADS }, (_, i) =>
    i % 2 === 0
      ? { email: email(i), joinedAt: iso(200, i), leftAt: iso(1, i), lists: [LIST] }
      : { email: email(i), joinedAt: iso(1, i), lists: [LIST] },
  );
}

function seed(file: string, now: number): void {
  const at = new Date(now - 300 * DAY).toISOString();
  const c = new BetterSqlite(file);
  const lead = c.prepare(
    `INSERT INTO leads (id, name, address, website, domain, industry, status, email, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, 'Photographer', ?, ?, ?, ?)`,
  );
  const setting = c.prepare('INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value');
  c.transaction(() => {
    for (let i = 0; i < LEADS; i++) {
      const status = i % 3 === 0 ? 'sent' : 'new';
      lead.run(`lead${i}`, `Studio ${i}`, `${i} Main St, Springfield, PA`, `https://studio-${i}.example`, `studio-${i}.example`, status, email(i), at, at);
    }
    for (const [key, value] of Object.entries({
      newsletterProvider: 'mailchimp',
      newsletterListId: LIST,
      newsletterFormUrl: 'https://eepurl.com/bench',
      newsletterLastSync: new Date(now - 2 * DAY).toISOString(),
    })) {
      setting.run(key, JSON.stringify(value));
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
}

// ---- ours ----

interface Timed {
  calls: number;
  ms: number;
}

interface Fetched {
  url: string;
  headers: [string, string][];
}

interface OursRun {
  ms: number;
  names: number;
  fetches: Fetched[];
  // From the first request's start to the last answer.
  fetchSpanMs: number;
  // SQL, each call's own (synchronous) time on this transport, by statement kind and table.
  sql: Record<string, Timed>;
  counts: Counts;
}

interface Counts {
  leads: number;
  suppressed: number;
  tagged: number;
}

function countsOf(file: string): Counts {
  const c = new BetterSqlite(file, { readonly: true });
  const one = (q: string) => (c.prepare(q).get() as { n: number }).n;
  const counts = {
    leads: one('SELECT count(*) AS n FROM leads'),
    suppressed: one("SELECT count(*) AS n FROM suppression WHERE reason LIKE 'Unsubscribed from Mailchimp newsletter %'"),
    tagged: one("SELECT count(*) AS n FROM leads WHERE tags LIKE '%Joined newsletter%'"),
  };
  c.close();
  return counts;
}

function instrument(page: Page, run: { fetches: Fetched[]; sql: Record<string, Timed>; first: number; last: number }): void {
  const invoke = page.transport.invoke.bind(page.transport);
  page.transport.invoke = (name, args) => {
    const t = performance.now();
    const answer = invoke(name, args);
    if (name === 'plugin:http|fetch') {
      const a = args as { url: string; headers: [string, string][] };
      run.fetches.push({ url: a.url, headers: a.headers });
      run.first = Math.min(run.first, t);
      return answer.finally(() => (run.last = Math.max(run.last, performance.now())));
    }
    const q = name.startsWith('plugin:sql|') && typeof args?.query === 'string' ? args.query.trim() : '';
    if (q) {
      const verb = q.split(/\s+/, 1)[0]!.toUpperCase();
      const table = [...q.matchAll(/\b(?:FROM|INTO|UPDATE|JOIN)\s+(\w+)/gi)].map((x) => x[1]).find((x) => x !== 'json_each');
      const b = (run.sql[`${verb} ${table ?? ''}`.trim()] ??= { calls: 0, ms: 0 });
      b.calls++;
      b.ms += performance.now() - t;
    }
    return answer;
  };
}

async function oursRun(template: string): Promise<OursRun> {
  const secrets = new Map([['mailchimp_api_key', NEWSLETTER_KEYS.mailchimp]]);
  const page = await pageOn(template, { secrets, reachable: [new URL(stub.url).host] });
  const { syncNewsletter } = await import('../front/inbox/newsletter');
  // The database opened before the clock starts, as in the app, where the sync runs long after.
  await page.db.db();
  const run = { fetches: [] as Fetched[], sql: {} as Record<string, Timed>, first: Infinity, last: 0 };
  instrument(page, run);
  const t = performance.now();
  const names = await syncNewsletter();
  const ms = performance.now() - t;
  page.close();
  return { ms, names: names.length, fetches: run.fetches, fetchSpanMs: run.last - run.first, sql: run.sql, counts: countsOf(page.dbFile) };
}

// ---- the peer ----

// curl and the shell are started, and timed, by a process of their own (launcher.ts says why).
const launcher = commandLauncher();

const literal = (v: string) => `'${v.replace(/'/g, "''")}'`;

// The rows the sync writes, as plain statements in one transaction: the leavers listed, their
// leads and those leads' children deleted, the joiners' leads tagged, the last sync time saved.
function peerScript(now: number): string {
  const at = new Date(now).toISOString();
  const leftDay = (i: number) => new Date(now - DAY + i * 1000).toISOString().slice(0, 10);
  const leavers = Array.from({ length: LEFT }, (_, k) => 2 * k);
  const ids = `(${leavers.map((i) => literal(`lead${i}`)).join(', ')})`;
  return [
    'BEGIN IMMEDIATE;',
    ...leavers.map(
      (i) =>
        `INSERT INTO suppression (value, kind, reason, created_at) VALUES (${literal(email(i))}, 'email', ` +
        `${literal(`Unsubscribed from Mailchimp newsletter ${leftDay(i)}`)}, ${literal(at)}) ` +
        `ON CONFLICT(value) DO UPDATE SET reason = excluded.reason, created_at = excluded.created_at;`,
    ),
    ...['drafts', 'brandy_answers', 'batch_items', 'lead_contacts', 'lead_notes', 'leads'].map(
      (t) => `DELETE FROM ${t} WHERE ${t === 'leads' ? 'id' : 'lead_id'} IN ${ids};`,
    ),
    ...Array.from({ length: JOINED }, (_, k) => 2 * k + 1).map(
      (i) => `UPDATE leads SET tags = ${literal(JOINED_TAGS)}, updated_at = ${literal(at)} WHERE id = ${literal(`lead${i}`)};`,
    ),
    `INSERT INTO settings (key, value) VALUES ('newsletterLastSync', ${literal(JSON.stringify(at))}) ON CONFLICT(key) DO UPDATE SET value = excluded.value;`,
    'COMMIT;',
    '',
  ].join('\n');
}

interface PeerRun {
  ms: number;
  fetchMs: number;
  applyMs: number;
  counts: Counts;
}

async function peerRun(template: string, fetches: Fetched[], now: number): Promise<PeerRun> {
  const file = copyOf(template, 'peer.db');
  const dir = dirname(file);
  const script = join(dir, 'apply.sql');
  writeFileSync(script, peerScript(now));
  // As the sync reads them: the joiners' pages and the leavers' pages, two at a time.
  const headers = fetches[0]!.headers.flatMap(([k, v]) => ['-H', `${k}: ${v}`]);
  const curlArgs = ['-sS', '--fail', '--parallel', '--parallel-max', '2', ...headers];
  fetches.forEach((f, n) => curlArgs.push(f.url, '-o', join(dir, `page${n}.json`)));
  const before = stub.requests.length;
  const [{ ms: fetchMs }, { ms: applyMs }] = await launcher.run([
    { file: CURL, args: curlArgs, options: { stdio: 'ignore' } },
    { file: SQLITE3, args: [file, `.read ${script}`], options: { stdio: ['ignore', 'ignore', 'inherit'] } },
  ]);
  expect(stub.requests.length - before).toBe(fetches.length);
  return { ms: fetchMs + applyMs, fetchMs, applyMs, counts: countsOf(file) };
}

// ---- the figures ----

it(`syncs ${LEFT.toLocaleString('en-US')} leavers and ${JOINED.toLocaleString('en-US')} joiners within ${GOAL}× curl and sqlite3`, async () => {
  const now = Date.now();
  const template = await templateDb((file) => seed(file, now));
  stub.people = people(now);

  // Warm-up of both: the modules loaded and compiled, the launcher started, the programs cached.
  const warm = await oursRun(template);
  expect(warm.counts).toEqual({ leads: LEADS - LEFT, suppressed: LEFT, tagged: JOINED });
  await peerRun(template, warm.fetches, now);

  const ours: OursRun[] = [];
  const peer: PeerRun[] = [];
  // In turn, ours first on even runs: a busy machine drifts, and a pair shares its moment.
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      const p = await peerRun(template, ours.at(-1)!.fetches, now);
      ours.push(await oursRun(template));
      peer.push(p);
    } else {
      const o = await oursRun(template);
      ours.push(o);
      peer.push(await peerRun(template, o.fetches, now));
    }
  }
  for (const [i, o] of ours.entries()) {
    expect(o.names).toBe(JOINED);
    expect(o.counts).toEqual(peer[i]!.counts);
    expect(o.fetches.map((f) => f.url)).toEqual(warm.fetches.map((f) => f.url));
  }

  const ratio = median(ours.map((o, i) => o.ms / peer[i]!.ms));
  const oursMs = median(ours.map((o) => o.ms));
  const mid = [...ours].sort((a, b) => a.ms - b.ms)[Math.floor(RUNS / 2)]!;
  const p = median(peer.map((x) => x.ms));
  const pFetch = median(peer.map((x) => x.fetchMs));
  const pApply = median(peer.map((x) => x.applyMs));
  const sqlMs = Object.values(mid.sql).reduce((a, x) => a + x.ms, 0);
  const sqlCalls = Object.values(mid.sql).reduce((a, x) => a + x.calls, 0);
  const detail = Object.entries(mid.sql)
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([k, x]) => `${k} ${x.calls}× ${ms1(x.ms)}`)
    .join(', ');
  const pages = warm.fetches.length;

  const section = [
    '',
    '## Newsletter sync',
    '',
    `\`syncNewsletter\` on the Node transport (better-sqlite3 behind the JSON wire) against the loopback Mailchimp ` +
      `stand-in (\`tests/js/newsletterStub.ts\`, in the benchmark's own process): since the last sync ` +
      `${LEFT.toLocaleString('en-US')} members left and ${JOINED.toLocaleString('en-US')} joined, every one of them a lead ` +
      `by e-mail among ${LEADS.toLocaleString('en-US')}. Read as the sync reads Mailchimp, 1,000 members a page, the ` +
      `joiners and the leavers at the same time: ${pages} pages. The leavers go on the do-not-contact list and their leads ` +
      `are removed with their children, the joiners' leads tagged, the last sync time saved. The peer, same run: curl ` +
      `${CURL_VERSION} fetching the same ${pages} URLs with the same headers from the same stub, two at a time ` +
      `(\`--parallel-max 2\`), then the sqlite3 shell ${SQLITE_VERSION} applying the same rows (the ${LEFT.toLocaleString('en-US')} ` +
      `entries, the deletes, ${JOINED.toLocaleString('en-US')} updates, the setting) as plain statements in one transaction ` +
      `to a copy of the same database; both processes started by a helper process, inside the peer's time. Each run on a ` +
      `fresh copy of the database, ours with its modules loaded and its database opened before the clock starts; medians ` +
      `of ${RUNS} runs after a warm-up, the two in turn; the ratio is the median of each run's pair.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${pages} pages read, ${(LEFT + JOINED).toLocaleString('en-US')} changes applied | ≤ ${GOAL}× the peer | ${ms1(oursMs)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | curl + sqlite3: ${ms1(p)} (the fetch ${ms1(pFetch)}, the rows ${ms1(pApply)}) |`,
    `| Of which: the pages read (first request to last answer) | | ${ms1(mid.fetchSpanMs)} | | curl: ${ms1(pFetch)} |`,
    `| Of which: SQL, each call's own time | | ${ms1(sqlMs)} over ${sqlCalls} calls | | sqlite3: ${ms1(pApply)} |`,
    '',
    `- **Where the time goes** (the median run, ${ms1(mid.ms)}): the pages ${ms1(mid.fetchSpanMs)}, SQL ${ms1(sqlMs)}, ` +
      `the page's own work (the answers parsed, addresses matched, rows built) the rest, ` +
      `${ms1(Math.max(0, mid.ms - mid.fetchSpanMs - sqlMs))}. SQL by statement: ${detail}.`,
    `- Runs: ours ${ours.map((o) => ms1(o.ms)).join(', ')}; the peer ${peer.map((x) => ms1(x.ms)).join(', ')}. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});

const CURL_VERSION = toolVersion(CURL, ['--version'], /^curl (\S+)/);
const SQLITE_VERSION = toolVersion(SQLITE3, ['--version'], /^(\S+)/);
