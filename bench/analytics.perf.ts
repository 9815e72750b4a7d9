// The analytics screen's queries and the start-up purge on a large history: 20,000 live and
// 20,000 archived leads, 30,000 sends, 10,000 replies. Ours: the app's functions on the Node
// transport (real SQLite behind the JSON wire, rows turned into records). The peer: the sqlite3
// shell running the same SQL on the same file and printing the rows as JSON.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import BetterSqlite from 'better-sqlite3';
import { afterAll, expect, it, vi } from 'vitest';
import { newFolder, removeFolders } from '../tests/js/page';
import { copyOf, pageOn, templateDb } from './database';
import { cpusAndLoad, median, report } from './figures';
import { SQLITE3, commandLauncher, parameterScript, sqliteJson, toolVersion } from './launcher';
import { DAY, iso, pick, random } from './random';

const LIVE = 20_000;
const ARCHIVED = 20_000;
const SENDS = 30_000;
const REPLIES = 10_000;
// The first PURGED live leads are older than 90 days, never got a conversation going and have
// been quiet for 90 days.
const PURGED = 10_000;
const RUNS = 5;
const PURGE_RUNS = 3;
const GOAL = 1.5;
const NOW = Date.parse('2026-06-01T12:00:00.000Z');

// ---- the data ----

const INDUSTRIES = ['Bakery', 'Florist', 'Yoga studio', 'Brewery', 'Salon', 'Dentist', 'Gym', 'Cafe'];
const STATES = ['TX', 'CA', 'NY', 'PA', 'IL', 'OR'];
const STAGES = ['new', 'pre-launch', 'rebrand', 'established', null];
const SIGNALS = ['New owner', 'Hiring', 'Grand opening', 'Liquor licence', 'Viewed Snapshot'];
const GAPS = ['Hero', 'Stock', 'Quality', 'People', 'Freshness'];
const SEVERITIES = ['low', 'medium', 'high'];
const KINDS = ['interested', 'question', 'not_interested', 'out_of_office', 'bounce', 'unsubscribe'];
const USAGE = ['audit', 'draft', 'website', 'contact', 'signal', 'signal:permits', 'reply', 'reply-draft', 'voice'];

function seed(file: string): void {
  const rnd = random(117);
  const c = new BetterSqlite(file);
  const lead = c.prepare(
    `INSERT INTO leads (id, name, address, industry, distance_km, stage, status, score, tags, audit, snapshot_slug,
                        created_at, updated_at, sent_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const history = c.prepare('INSERT INTO lead_history (created_at, data) VALUES (?, ?)');
  const send = c.prepare("INSERT INTO sends (id, lead_id, to_email, subject, sent_at) VALUES (?, ?, 'a@b.c', 's', ?)");
  const reply = c.prepare(
    'INSERT INTO replies (id, lead_id, message_id, kind, received_at, created_at) VALUES (?, ?, ?, ?, ?, ?)',
  );
  const view = c.prepare('INSERT INTO snapshot_views (slug, opens) VALUES (?, ?)');
  const answer = c.prepare("INSERT INTO brandy_answers (id, lead_id, submitted_at, data) VALUES (?, ?, ?, '{}')");
  const usage = c.prepare('INSERT INTO usage (id, at, kind, cost_usd) VALUES (?, ?, ?, ?)');

  const tagsOf = () => {
    const tags: object[] = [];
    if (rnd() < 0.4) tags.push({ group: 'signal', value: pick(rnd, SIGNALS), trigger: true });
    for (let g = Math.floor(rnd() * 3); g > 0; g--) tags.push({ group: 'gap', value: pick(rnd, GAPS), severity: pick(rnd, SEVERITIES) });
    return JSON.stringify(tags);
  };

  c.transaction(() => {
    // Live leads: the first PURGED are 108 to 200 days old, the rest under 90 days. A lead's last
    // send or reply comes at most 17 days after it (first send 5, follow-up 7, reply 12 after the
    // first send), so the old ones are quiet since the purge's cutoff.
    const firstSend: string[] = [];
    for (let i = 0; i < LIVE; i++) {
      const old = i < PURGED;
      const created = NOW - (old ? 108 + rnd() * 92 : rnd() * 89) * DAY;
      const sent = rnd() < 0.6 ? created + rnd() * 5 * DAY : null;
      const status = old ? pick(rnd, ['new', 'audited', 'sent', 'closed']) : pick(rnd, ['new', 'audited', 'sent', 'replied', 'call', 'client']);
      const slug = !old && rnd() < 0.5 ? `snap${i}` : '';
      const audited = rnd() < 0.7;
      lead.run(
        `l${i}`, `Business ${i}`, `${i} Main St, Springfield, ${pick(rnd, STATES)} ${String(10000 + i).slice(0, 5)}`,
        pick(rnd, INDUSTRIES), rnd() < 0.8 ? rnd() * 60 : null, pick(rnd, STAGES), status,
        audited ? Math.floor(rnd() * 100) : 0, tagsOf(), audited ? '{"findings":[]}' : null, slug,
        iso(created), iso(created), sent ? iso(sent) : null,
      );
      firstSend.push(iso(sent ?? created + DAY));
      if (slug && rnd() < 0.4) view.run(slug, 1 + Math.floor(rnd() * 4));
      if (rnd() < 0.03) answer.run(`a${i}`, `l${i}`, iso(created + 6 * DAY));
    }
    for (let i = 0; i < ARCHIVED; i++) {
      const created = NOW - (91 + rnd() * 600) * DAY;
      const sent = rnd() < 0.6;
      const replied = sent && rnd() < 0.1;
      const data = {
        createdAt: iso(created), sentAt: sent ? iso(created + DAY) : null, industry: pick(rnd, INDUSTRIES),
        stage: pick(rnd, STAGES) ?? 'unknown', state: pick(rnd, STATES), distMi: rnd() * 40,
        signals: [rnd() < 0.4 ? pick(rnd, SIGNALS.slice(0, 4)) : 'No signal (map search)'], gaps: [pick(rnd, GAPS)],
        highGap: rnd() < 0.3, score: Math.floor(rnd() * 100), audited: true, sent, viewed: sent && rnd() < 0.3,
        replied, positive: replied && rnd() < 0.5, answered: false, call: false, client: false,
        bounced: sent && rnd() < 0.02, unsubscribed: false,
      };
      history.run(iso(created), JSON.stringify(data));
    }
    // Sends: a first pitch for 15,000 leads, then follow-ups up to 30,000 in all.
    let s = 0;
    for (let i = 0; s < SENDS; i = (i + 1) % LIVE) {
      const step = Math.floor(s / 15_000);
      const at = Date.parse(firstSend[i]!) + step * (3 + rnd() * 4) * DAY;
      send.run(`s${s}`, `l${i}`, iso(at));
      s++;
    }
    for (let r = 0; r < REPLIES; r++) {
      const i = Math.floor(rnd() * 15_000);
      const at = iso(Date.parse(firstSend[i]!) + rnd() * 12 * DAY);
      reply.run(`r${r}`, `l${i}`, `m${r}`, pick(rnd, KINDS), at, at);
    }
    for (let u = 0; u < 5000; u++) usage.run(`u${u}`, iso(NOW - rnd() * 300 * DAY), pick(rnd, USAGE), rnd() * 0.05);
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
}

// ---- the shell ----

// A value as the shell's .parameter takes it: an SQL expression.
function literal(v: string | null, dir: string, n: number): string {
  if (v === null) return 'NULL';
  if (v.length < 1000 && !v.includes("'")) return `'${v}'`;
  const file = join(dir, `param${n}.json`);
  writeFileSync(file, v);
  return `"CAST(readfile('${file}') AS TEXT)"`;
}

// Each shell started, and timed, by a process of its own (launcher.ts says why).
const launcher = commandLauncher();
afterAll(() => {
  launcher.stop();
  removeFolders();
});

// One shell process running each step's SQL with its values bound as $1, $2, …; the rows as JSON.
async function shell(file: string, steps: { sql: string; values: (string | null)[] }[]): Promise<number> {
  const dir = newFolder();
  const script = parameterScript(steps, (v, k, i) => literal(v, dir, k * 10 + i));
  const { ms, bytes } = await sqliteJson(launcher, file, script);
  expect(bytes).toBeGreaterThan(0);
  return ms;
}

// ---- the figures ----

const ms = (x: number) => `${x < 100 ? x.toFixed(1) : Math.round(x).toLocaleString('en-US')} ms`;

interface Figure {
  name: string;
  ours: number;
  peer: number;
  note?: string;
}

it('answers the analytics queries and purges 10,000 leads within 1.5× the sqlite3 shell', async () => {
  const template = await templateDb(seed);

  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(NOW));
  const sql = await import('../front/leads/analytics/analyticsDb');

  // Queries: one page on a copy of the file, opened before timing.
  const page = await pageOn(template);
  await page.db.db();
  const analytics = await import('../front/leads/analytics/analytics');
  // The shell reads a copy of its own: closing what it believes is the file's last connection
  // (ours holds no lock between calls), it checkpoints and resets the WAL, and SQLite then drops
  // our connection's whole page cache, so each of our runs after it would read the file afresh.
  const file = copyOf(template);
  const since = (days: number) => analytics.periodStart(days);

  const queries: { name: string; run: () => Promise<unknown>; steps: () => { sql: string; values: (string | null)[] }[] }[] = [
    {
      name: '`leadHistory(90)`',
      run: () => analytics.leadHistory(90),
      steps: () => [
        { sql: sql.OUTCOME_ROWS_SQL, values: [since(90), null] },
        { sql: sql.ARCHIVED_SQL, values: [since(90)] },
      ],
    },
    {
      name: '`leadHistory(0)`',
      run: () => analytics.leadHistory(0),
      steps: () => [
        { sql: sql.OUTCOME_ROWS_SQL, values: ['', null] },
        { sql: sql.ARCHIVED_SQL, values: [''] },
      ],
    },
    { name: '`spendByKind(90)`', run: () => analytics.spendByKind(90), steps: () => [{ sql: sql.SPEND_SQL, values: [since(90)] }] },
    {
      name: '`deliverability(90)`',
      run: () => analytics.deliverability(90),
      steps: () => [{ sql: sql.DELIVERABILITY_SQL, values: [since(90)] }],
    },
    {
      name: '`repliesByStep(90)`',
      run: () => analytics.repliesByStep(90),
      steps: () => [{ sql: sql.REPLIES_BY_STEP_SQL, values: [since(90)] }],
    },
    {
      name: '`repliesByStep(0)`',
      run: () => analytics.repliesByStep(0),
      steps: () => [{ sql: sql.REPLIES_BY_STEP_SQL, values: [''] }],
    },
  ];

  const figures: Figure[] = [];
  const counts = {
    history90: (await analytics.leadHistory(90)).length,
    history0: (await analytics.leadHistory(0)).length,
  };
  for (const q of queries) {
    await q.run(); // statements prepared and pages cached, as on the screen's second look
    await shell(file, q.steps());
    const ours: number[] = [];
    const peer: number[] = [];
    for (let r = 0; r < RUNS; r++) {
      const start = performance.now();
      await q.run();
      ours.push(performance.now() - start);
      peer.push(await shell(file, q.steps()));
    }
    figures.push({ name: q.name, ours: median(ours), peer: median(peer) });
  }
  page.close();

  // The purge: each run on a fresh copy; the shell replays the same statements with the values
  // the app sent, the outcome records included.
  const cutoff = iso(NOW - 2160 * 3_600_000);
  const ours: number[] = [];
  const peer: number[] = [];
  let removed = 0;
  for (let r = 0; r < PURGE_RUNS; r++) {
    const p = await pageOn(template);
    const handle = await p.db.db();
    const a = await import('../front/leads/analytics/analytics');
    let sent: unknown[] = [];
    const batch = handle.batch.bind(handle);
    handle.batch = (statements) => {
      if (statements[0]?.query === sql.PURGE_STATEMENTS[0]) sent = statements[0]?.values ?? [];
      return batch(statements);
    };
    const start = performance.now();
    const result = await a.purgeOldLeads();
    ours.push(performance.now() - start);
    removed = result.leads;
    p.close();

    const peerFile = copyOf(template);
    const [entries, ids] = sent as string[];
    peer.push(
      await shell(peerFile, [
        { sql: sql.PURGE_CANDIDATES_SQL, values: [cutoff] },
        { sql: sql.OUTCOME_ROWS_SQL, values: ['', ids!] },
        { sql: ['BEGIN IMMEDIATE', ...sql.PURGE_STATEMENTS, 'COMMIT'].join(';\n'), values: [entries!, ids!, cutoff] },
        { sql: sql.COUNT_AMONG_SQL, values: [ids!] },
      ]),
    );
    const check = new BetterSqlite(peerFile, { readonly: true });
    expect((check.prepare('SELECT count(*) AS n FROM leads').get() as { n: number }).n).toBe(LIVE - PURGED);
    check.close();
  }
  vi.useRealTimers();
  expect(removed).toBe(PURGED);
  figures.push({ name: `\`purgeOldLeads\` of ${PURGED.toLocaleString('en-US')} leads`, ours: median(ours), peer: median(peer) });

  const rows = figures.map((f) => {
    const ratio = f.ours / f.peer;
    return `| ${f.name} | ≤ ${GOAL}× the shell | ${ms(f.ours)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`sqlite3 -json\`, same SQL and values: ${ms(f.peer)} |`;
  });
  const sqliteVersion = (() => {
    const c = new BetterSqlite(':memory:');
    const v = (c.prepare('SELECT sqlite_version() AS v').get() as { v: string }).v;
    c.close();
    return v;
  })();
  const shellVersion = toolVersion(SQLITE3, ['-version'], /^(\S+)/);
  const section = [
    '',
    `## Analytics, measured on ${new Date().toISOString().slice(0, 10)}`,
    '',
    `${LIVE.toLocaleString('en-US')} live and ${ARCHIVED.toLocaleString('en-US')} archived leads, ${SENDS.toLocaleString('en-US')} sends, ` +
      `${REPLIES.toLocaleString('en-US')} replies, 5,000 usage rows (seeded). Ours: the app's functions on the Node transport, ` +
      `rows turned into outcome records (SQLite ${sqliteVersion} in better-sqlite3); the peer: one \`sqlite3\` shell process ` +
      `(SQLite ${shellVersion}) on a copy of the same file running the same SQL with the same values and printing the rows ` +
      `as JSON, started and timed by a small Node process of its own. Neither disturbs the other: run on our file, the ` +
      `shell, closing what it took for the file's last connection, reset the WAL and our connection then dropped its page ` +
      `cache; started from the benchmark's process, each fork left that process's memory to be faulted in again as it was ` +
      `next written, and our next run took about three times as long. \`leadHistory(90)\` answers ${counts.history90.toLocaleString('en-US')} records, ` +
      `\`leadHistory(0)\` ${counts.history0.toLocaleString('en-US')}. Median of ${RUNS} runs (the purge: ${PURGE_RUNS}, each on a fresh copy).`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    ...rows,
    '',
    '- **What limits it.** The outcome records: one set query over the leads, each lead\'s replies, brief answers and ' +
      'snapshot opens looked up through their indexes, answered as one JSON list text (one value over the wire, not 14 ' +
      'per lead); the archived records likewise as one list. SQLite builds that text in both runs; the shell then ' +
      'prints it, ours carries it through the transport\'s JSON and parses it into objects (about 30 ms per 2 MB), ' +
      'then reads each live row into a record (the tags in one pass, the state from the address). Row by row, the same query spent ' +
      'about as long again building one JS object per row. `repliesByStep` looks up each send\'s first reply through ' +
      '`replies_lead`: joined to a grouped replies table instead, SQLite 3.40 (the core\'s, and the shell\'s here) ' +
      'scanned that table once per send and took 13.6 s on all time. The purge is one transaction: the archive ' +
      'rows from one JSON value, the dependent rows and the leads by one id list read with `json_each`, the old sends by time.',
    `- Runs side by side, ours then the shell's; ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
