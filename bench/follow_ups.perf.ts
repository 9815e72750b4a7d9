// The follow-up job on a long history: `draftDueFollowUps` over 5,000 pitched leads of which 10
// are due, Claude answered by the loopback AI stub, on the Node transport (real SQLite behind the
// JSON wire). Against the same run's floor: the AI requests the job made, replayed bare through
// the same transport to the same stub, with the same bodies and the same answers.

import BetterSqlite from 'better-sqlite3';
import { afterAll, beforeAll, expect, it, vi } from 'vitest';
import { type AiStub, type StubReply, claudeMessage, startAiStub } from '../tests/js/aiStub';
import { type Page, removeFolders } from '../tests/js/page';
import * as followUpsSql from '../front/inbox/followUpsDb';
import { pageOn, templateDb } from './database';
import { cpusAndLoad, median, ms1, report } from './figures';
import { DAY } from './random';

vi.mock('../front/core/settings/config', async (original) => (await import('../tests/js/aiStub')).onStub(await original<object>()));

const LEADS = 5_000;
// Every 500th lead is due its first follow-up.
const DUE_EVERY = 500;
const DUE = LEADS / DUE_EVERY;
// Follow-ups already waiting in the queue, which the job looks at again each run.
const PENDING = 20;
const RUNS = 5;
// Against the stub answering at once, whose requests take a millisecond or two each.
const GOAL = 1.2;
// For scale: a short answer from Claude takes seconds; this is well under.
const LATE_MS = 500;

let ai: AiStub;
beforeAll(async () => {
  ai = await startAiStub();
  ((globalThis as Record<symbol, unknown>)[Symbol.for('vistrel.aiStub')] as { url: string }).url = ai.url;
});
afterAll(async () => {
  await ai?.close();
  removeFolders();
});

// ---- the data ----

const AUDIT = {
  stage: 'established',
  findings: [
    { check: 'hero', severity: 'high', observation: 'The first photo is a dark, blurry dining room.', evidence: 'hero 640 px', confidence: 0.9, pitchable: true },
    { check: 'people', severity: 'medium', observation: 'No one on the team is pictured.', evidence: 'about page', confidence: 0.85, pitchable: true },
    { check: 'freshness', severity: 'low', observation: 'The menu photos are from 2019.', evidence: 'menu', confidence: 0.7, pitchable: false },
  ],
  quickWin: 'Swap the first photo for a daylight one.',
  summary: 'Dim photos.',
  shootIdea: 'The bar at golden hour.',
  shotIdeas: ['Bar at golden hour', 'Chef plating the short rib'],
  ownerName: null,
  audience: { reader: 'the owner-chef', readerCares: 'full tables', crowd: 'locals', crowdValues: 'value', tone: 'plain and warm', confidence: 0.8 },
  auditedAt: '2026-01-01T10:00:00.000Z',
};
const AUDIT_TEXT = JSON.stringify(AUDIT);

const PITCH = (i: number) =>
  `Hi Dana,\n\nI was looking at the site for Bistro ${i} and the first photo does the room no favours. ` +
  `I put a few notes together on what would fix it: {{snapshot}}\n\nWant me to send over a couple of ideas for the bar?`;

type Kind = 'due' | 'pending' | 'recent' | 'replied' | 'finished' | 'stale';

// What each lead's thread looks like: most are old and quiet, some answered, some early, some done.
function kindOf(i: number): Kind {
  if (i % DUE_EVERY === 0) return 'due';
  if (i % 250 === 125 && i < PENDING * 250) return 'pending';
  const r = i % 10;
  return r === 1 ? 'recent' : r === 2 ? 'replied' : r === 3 ? 'finished' : 'stale';
}

// The sends of lead i, as days before now, oldest first.
function sendsOf(i: number): number[] {
  switch (kindOf(i)) {
    case 'due':
      return [5];
    case 'pending':
      return [6];
    case 'recent':
      return [1 + (i % 2)];
    case 'replied':
      return [12];
    case 'finished':
      return [20, 16, 10];
    case 'stale':
      return (i % 3 === 0 ? [90 + (i % 300), 84 + (i % 300)] : [40 + (i % 360)]);
  }
}

function seed(file: string, now: number): void {
  const iso = (daysAgo: number) => new Date(now - daysAgo * DAY).toISOString();
  const c = new BetterSqlite(file);
  const lead = c.prepare(
    `INSERT INTO leads (id, name, address, website, domain, industry, status, email, contact_name, audit, created_at, updated_at, sent_at)
     VALUES (?, ?, ?, ?, ?, 'Restaurant', 'sent', ?, 'Dana Reyes', ?, ?, ?, ?)`,
  );
  const send = c.prepare('INSERT INTO sends (id, lead_id, to_email, subject, sent_at, result, message_id) VALUES (?, ?, ?, ?, ?, ?, ?)');
  const draft = c.prepare(
    `INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at, sent_at, step, reader)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const reply = c.prepare(
    "INSERT INTO replies (id, lead_id, message_id, from_email, subject, received_at, body, kind, created_at) VALUES (?, ?, ?, ?, 'Re: Short rib at dusk', ?, 'Sounds good, tell me more.', 'interested', ?)",
  );
  c.transaction(() => {
    for (let i = 0; i < LEADS; i++) {
      const id = `lead${i}`;
      const email = `dana@bistro-${i}.example`;
      const sends = sendsOf(i);
      const created = iso(sends[0]! + 3);
      lead.run(id, `Bistro ${i}`, `${i} Main St, Springfield, PA`, `https://bistro-${i}.example`, `bistro-${i}.example`, email, AUDIT_TEXT, created, iso(sends.at(-1)!), iso(sends[0]!));
      sends.forEach((days, k) => {
        const subject = k ? 'Re: Short rib at dusk' : 'Short rib at dusk';
        const body = k ? `Dana, one shot I keep thinking about for Bistro ${i}: the bar at golden hour, step ${k}. Worth a look?` : PITCH(i);
        send.run(`s${i}-${k}`, id, email, subject, iso(days), '250 ok', `<m${i}-${k}.bench@harborlight.photo>`);
        draft.run(`d${i}-${k}`, id, subject, body, subject, body, 'sent', iso(days + 0.1), iso(days), k, k ? '' : 'the owner-chef, busy at dinner service');
      });
      if (kindOf(i) === 'replied') reply.run(`r${i}`, id, `<r${i}.bench@mail.example>`, email, iso(10), iso(10));
      if (kindOf(i) === 'pending') {
        const body = `Dana, the bar at Bistro ${i} at golden hour would sell next month's tasting menu. Want me to send a sketch?`;
        draft.run(`f${i}`, id, 'Re: Short rib at dusk', body, 'Re: Short rib at dusk', body, 'pending', iso(1), null, 1, '');
      }
    }
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
}

const SENT_DRAFTS = Array.from({ length: LEADS }, (_, i) => sendsOf(i).length).reduce((a, b) => a + b, 0);

// Claude's follow-up for lead n of the run: plain, specific, one question; distinct per lead.
const ANSWERS: StubReply[] = Array.from({ length: 4 * DUE }, (_, n) => ({
  json: claudeMessage(
    JSON.stringify({
      body:
        `Saw the bar again on Friday. Golden hour hits it around six, and frame ${n + 1} on my list would carry ` +
        `your tasting menu posts for a month. I'd shoot it before service, twenty minutes tops. Should I hold an evening for it?`,
    }),
  ),
}));

// ---- one run ----

interface Timed {
  calls: number;
  ms: number;
}

interface OursRun {
  ms: number;
  drafted: number;
  // The AI requests the job made, as they crossed the wire.
  requests: Record<string, unknown>[];
  byCommand: Record<string, Timed>;
  byStatement: Record<string, Timed>;
}

// Times every call the page makes to the core. SQL runs synchronously inside the call on this
// transport, so its own time is the call's synchronous part: calls the job makes at once (three
// look-ups under one Promise.all) would otherwise each count the others' time. Fetches are timed
// to their answer. SQL is keyed by statement kind and first table, and also by its text.
function timeCalls(page: Page, record: (name: string, args: Record<string, unknown>) => void = () => {}) {
  const byCommand: Record<string, Timed> = {};
  const byStatement: Record<string, Timed> = {};
  const add = (into: Record<string, Timed>, key: string, ms: number) => {
    const b = (into[key] ??= { calls: 0, ms: 0 });
    b.calls++;
    b.ms += ms;
  };
  const invoke = page.transport.invoke.bind(page.transport);
  page.transport.invoke = (name, args) => {
    record(name, (args ?? {}) as Record<string, unknown>);
    // A batch by its first statement.
    const statements = args?.statements as { query?: unknown }[] | undefined;
    const text = name === 'plugin:sql|batch' ? statements?.[0]?.query : args?.query;
    const q = name.startsWith('plugin:sql|') && typeof text === 'string' ? text.trim() : '';
    const t = performance.now();
    const answer = invoke(name, args);
    if (q) {
      const ms = performance.now() - t;
      const verb = (name === 'plugin:sql|batch' ? 'BATCH ' : '') + q.split(/\s+/, 1)[0]!.toUpperCase();
      const table = [...q.matchAll(/\b(?:FROM|INTO|UPDATE|JOIN)\s+(\w+)/gi)].map((x) => x[1]).find((x) => x !== 'json_each');
      add(byCommand, `${verb} ${table ?? ''}`.trim(), ms);
      add(byStatement, q.replace(/\s+/g, ' ').slice(0, 90), ms);
      return answer;
    }
    return answer.finally(() => add(byCommand, name, performance.now() - t));
  };
  return { byCommand, byStatement };
}

async function freshPage(template: string): Promise<Page> {
  const page = await pageOn(template);
  await page.transport.invoke('secret_set', { key: 'claude_api_key', value: 'sk-ant-bench' });
  return page;
}

async function oursRun(template: string, delayMs = 0): Promise<OursRun> {
  const page = await freshPage(template);
  const { draftDueFollowUps } = await import('../front/inbox/followUps');
  // The database opened and the settings read before the clock starts, as in the app, where the
  // job runs long after both.
  await page.db.db();
  await page.settings.loadSettings();
  ai.reset();
  ai.reply('/v1/messages', ...ANSWERS.map((a) => ({ ...a, delayMs })));
  const requests: Record<string, unknown>[] = [];
  const { byCommand, byStatement } = timeCalls(page, (name, args) => {
    if (name === 'plugin:http|fetch') requests.push(structuredClone(args));
  });
  const t = performance.now();
  const drafted = await draftDueFollowUps(DUE);
  const ms = performance.now() - t;
  page.close();
  return { ms, drafted, requests, byCommand, byStatement };
}

// The floor: the same requests, in the same order, through the same transport, answered the same.
async function replayRun(template: string, requests: Record<string, unknown>[], delayMs = 0): Promise<number> {
  const page = await freshPage(template);
  ai.reset();
  ai.reply('/v1/messages', ...ANSWERS.slice(0, requests.length).map((a) => ({ ...a, delayMs })));
  let rid = 1_000_000;
  const t = performance.now();
  for (const r of requests) {
    const answer = (await page.transport.invoke('plugin:http|fetch', { ...r, rid: rid++ })) as { status: number };
    if (answer.status !== 200) throw new Error(`the replayed request answered ${answer.status}`);
  }
  const ms = performance.now() - t;
  page.close();
  return ms;
}

// How SQLite runs the due leads' query and a lead's thread read, on the benchmark's database.
function plans(template: string): string {
  const c = new BetterSqlite(template, { readonly: true });
  // The tables' look-ups only.
  const plan = (q: string, args: Record<number, unknown>) =>
    (c.prepare(`EXPLAIN QUERY PLAN ${q}`).all(args) as { detail: string }[])
      .map((r) => r.detail)
      .filter((d) => /^(SCAN|SEARCH) (?!json_each)/.test(d))
      .join(', ');
  const out = [
    `the due leads: ${plan(followUpsSql.DUE_LEADS_SQL, { 1: 3, 2: '[]', 3: 4, 4: new Date().toISOString(), 5: 30, 6: 1 / 1440 })}`,
    `a thread: ${plan(followUpsSql.THREAD_PARTS_SQL, { 1: '["lead0"]' })}`,
  ].join('; ');
  c.close();
  return out;
}

// ---- the figures ----

it(`drafts the ${DUE} due follow-ups of ${LEADS.toLocaleString('en-US')} pitched leads within ${GOAL}× the AI requests alone`, async () => {
  const template = await templateDb((file) => seed(file, Date.now()));

  // Warm-up of both: the modules loaded and compiled, the stub's first connections.
  const warm = await oursRun(template);
  expect(warm.drafted).toBe(DUE);
  await replayRun(template, warm.requests);

  const ours: OursRun[] = [];
  const replay: number[] = [];
  // In turn, ours first on even runs: a busy machine drifts, and a pair shares its moment.
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      const floor = await replayRun(template, ours.at(-1)?.requests ?? warm.requests);
      ours.push(await oursRun(template));
      replay.push(floor);
    } else {
      const o = await oursRun(template);
      ours.push(o);
      replay.push(await replayRun(template, o.requests));
    }
  }
  for (const o of ours) {
    expect(o.drafted).toBe(DUE);
    expect(o.requests.length).toBe(warm.requests.length);
  }

  // For scale: one pair with Claude's answers as late as a short real one, the same for both.
  const lateOurs = await oursRun(template, LATE_MS);
  const lateReplay = await replayRun(template, lateOurs.requests, LATE_MS);
  expect(lateOurs.drafted).toBe(DUE);

  const ratio = median(ours.map((o, i) => o.ms / replay[i]!));
  const oursMs = median(ours.map((o) => o.ms));
  const replayMs = median(replay);
  const mid = [...ours].sort((a, b) => a.ms - b.ms)[Math.floor(RUNS / 2)]!;
  const entries = Object.entries(mid.byCommand).sort((x, y) => y[1].ms - x[1].ms);
  const sum = (pred: (k: string) => boolean) =>
    entries.filter(([k]) => pred(k)).reduce((a, [, x]) => ({ calls: a.calls + x.calls, ms: a.ms + x.ms }), { calls: 0, ms: 0 });
  const http = sum((k) => k === 'plugin:http|fetch');
  const sql = sum((k) => k !== 'plugin:http|fetch' && !k.startsWith('secret') && !k.startsWith('plugin:'));
  const rest = sum((k) => k !== 'plugin:http|fetch' && (k.startsWith('secret') || k.startsWith('plugin:')));
  const page = mid.ms - http.ms - sql.ms - rest.ms;
  const detail = entries.map(([k, x]) => `${k} ${x.calls}× ${ms1(x.ms)}`).join(', ');
  const slowest = Object.entries(mid.byStatement)
    .sort((x, y) => y[1].ms - x[1].ms)
    .slice(0, 4)
    .map(([q, x]) => `\`${q}…\` ${x.calls}× ${ms1(x.ms)} (${ms1(x.ms / x.calls)} each)`)
    .join('; ');
  const lateRatio = lateOurs.ms / lateReplay;
  const perRequestBytes = median(mid.requests.map((r) => String((r.body as { text?: string } | null)?.text ?? '').length));

  const section = [
    '',
    '## Follow-ups',
    '',
    `\`draftDueFollowUps(${DUE})\` on the Node transport (better-sqlite3 behind the JSON wire) over ` +
      `${LEADS.toLocaleString('en-US')} pitched leads (status sent, each with its audit, sends and sent drafts): ${DUE} due ` +
      `their first follow-up, ${PENDING} with a follow-up already waiting (looked at again by the withdrawal pass), and the ` +
      `rest not due: a tenth early, a tenth answered, a tenth through the sequence, the rest quiet for 40 days or more. Claude ` +
      `answered by the loopback AI stub (after ${LATE_MS} ms for the goal's pair, at once for the rest; \`tests/js/aiStub.ts\`). The peer, same run: the AI requests the job made ` +
      `(${mid.requests.length}, bodies of about ${perRequestBytes.toLocaleString('en-US')} characters), replayed in order ` +
      `through the same transport to the same stub with the same answers. Each run on a fresh copy of the same database, the ` +
      `page's modules loaded and its database opened before the clock starts; medians of ${RUNS} runs after a warm-up, the ` +
      `two in turn; the ratio is the median of each run's pair.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${DUE} follow-ups drafted among ${LEADS.toLocaleString('en-US')} leads, answered at once | ≤ ${GOAL}× the peer | ${ms1(oursMs)} (×${ratio.toFixed(2)}; the job's own part ${ms1((oursMs - replayMs) / DUE)} a follow-up) | ${ratio <= GOAL ? 'met' : 'missed'} | the AI requests alone: ${ms1(replayMs)} |`,
    `| The same, each answer ${LATE_MS} ms late (one pair) | | ${ms1(lateOurs.ms)} (×${lateRatio.toFixed(2)}) | | the AI requests alone: ${ms1(lateReplay)} |`,
    '',
    `- **Where the time goes** (the median run, ${ms1(mid.ms)}, ${http.calls + sql.calls + rest.calls} calls to the core): the AI requests ${ms1(http.ms)} over ${http.calls}; SQL ` +
      `${ms1(sql.ms)} over ${sql.calls} calls (their own time, run in the call); the keyring and other bridge calls ${ms1(rest.ms)} over ${rest.calls}; the ` +
      `page's own work between calls (prompts built, answers read, the human score) ${ms1(Math.max(0, page))}. By command: ${detail}.`,
    `- **The slowest statements:** ${slowest}. Their plans: ${plans(template)} (${SENT_DRAFTS.toLocaleString('en-US')} sent drafts in all).`,
    `- Runs: ours ${ours.map((o) => ms1(o.ms)).join(', ')}; the peer ${replay.map(ms1).join(', ')}. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
