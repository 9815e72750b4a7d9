// The inbox check in the real window: `checkReplies` run until nothing is new on a 2,000-message
// INBOX at the dovecot peer (50 pitched leads; their answers, colleagues, auto-replies,
// unsubscribes and bounces among unrelated mail), Claude's sorting answered by a loopback stub
// behind the test web proxy. Against the same run's floor: every call the checks made to the core
// (the `imap_fetch` calls, Claude's requests, and the database and keyring calls), made bare from
// the window in the same order with the same arguments, on the database as it was before the
// checks. The former floor, the fetches and Claude's requests alone, is reported beside it.

import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import type { Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { startClaude } from '../tests/e2e/pitchPeers';
import { type AppWindow, freePort, openAppWindow } from '../tests/e2e/webdriver';
import { type WebProxy, proxyEnv, proxyIn, routeHosts } from '../tests/e2e/webproxy';
import { machineLine, median, ms1, report, secs } from './figures';
import { type Peers, ensureTrusted, startPeers } from './peers';
import { DAY } from './random';
import { bridgeSum, commandsBySlowest, timedTransport } from './timedTransport';
import { SET_UP, appPage } from './appWindow';

const LEADS = 50;
const MESSAGES = 2000;
// Against the fetches and requests alone. Beside it, every bridge call made bare shows what limits
// the check: filing 120 replies one message at a time (a failure mid-check keeps what was written)
// takes some 800 database and keyring calls, each a bridge round trip of about a millisecond and
// each write a commit synced on its own.
const GOAL = 1.3;
const RUNS = 7;
const USER = `bench-replies-${process.pid}`;
const FROM = 'arlo@harborlight.photo';
// Each lead's stretch of the mailbox: its answer, a colleague, and by turns an auto-reply, an
// unsubscribe and a bounce, the rest unrelated mail.
const STRETCH = MESSAGES / LEADS;
const KINDS = ['interested', 'question', 'not_now', 'not_interested'];

const pitchId = (g: number) => `pitch-${g}.bench@harborlight.photo`;
const leadEmail = (g: number) => `hello@bakery-${g}.example`;

let peers: Peers;
let proxy: WebProxy;
let claude: Server;
let app: AppWindow;
let sortRequests = 0;

const FILLER = 'We have new arrivals this week, with a few of last season\u2019s favourites back in stock. '.repeat(24);

function eml(head: Record<string, string>, text: string): string {
  const lines = Object.entries(head).map(([k, v]) => `${k}: ${v}`);
  return [...lines, 'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', '', text, ''].join('\r\n');
}

// Message `i` of the mailbox, dated after the pitches.
function mail(i: number, sentAt: number): string {
  const g = Math.floor(i / STRETCH);
  const slot = i % STRETCH;
  const date = new Date(sentAt + DAY + i * 1000).toUTCString();
  const id = `m${i}.bench@mail.example`;
  const base = { To: FROM, Date: date, 'Message-ID': `<${id}>` };
  if (slot === 0) {
    return eml(
      { ...base, From: `Dana ${g} <${leadEmail(g)}>`, Subject: 'Re: Your loaves, in better light', 'In-Reply-To': `<${pitchId(g)}>` },
      `Thanks for the note. Could you tell me more about a morning shoot, and what it would cost?\r\n\r\nOn Mon, Arlo wrote:\r\n> Your loaves deserve better light.`,
    );
  }
  if (slot === 10) {
    return eml(
      { ...base, From: `Sam ${g} <sam@bakery-${g}.example>`, Subject: 'Photos' },
      'Dana passed your email on to me. I run the website; what would you need from us for a shoot?',
    );
  }
  if (slot === 20 && g % 5 === 0) {
    return eml(
      { ...base, From: leadEmail(g), Subject: 'Automatic reply: Your loaves, in better light', 'Auto-Submitted': 'auto-replied' },
      'I am away until Monday with limited access to email.',
    );
  }
  if (slot === 30 && g % 10 === 1) {
    return eml({ ...base, From: leadEmail(g), Subject: 'Re: Your loaves, in better light' }, 'Please remove me from your list.');
  }
  if (slot === 35 && g % 10 === 3) {
    return eml(
      { ...base, From: 'Mail Delivery System <MAILER-DAEMON@mx.mail.example>', Subject: 'Undelivered Mail Returned to Sender' },
      `This is the mail system. Your message could not be delivered.\r\n\r\nFinal-Recipient: rfc822; ${leadEmail(g)}\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\nMessage-ID: <${pitchId(g)}>\r\nSubject: Your loaves, in better light`,
    );
  }
  return eml({ ...base, From: `Shop ${i} <news@shop-${i % 300}.example>`, Subject: `This week at shop ${i % 300}` }, FILLER);
}

// The mailbox written as a maildir, which dovecot numbers on its first look.
function fillMailbox(sentAt: number): void {
  const box = join(peers.dir, 'mail', USER, 'Maildir');
  for (const sub of ['cur', 'new', 'tmp']) mkdirSync(join(box, sub), { recursive: true });
  const t = Math.floor(Date.now() / 1000);
  for (let i = 0; i < MESSAGES; i++) {
    writeFileSync(join(box, 'new', `${t}.M${String(i).padStart(6, '0')}P${process.pid}.bench`), mail(i, sentAt));
  }
  const r = spawnSync('chown', ['-R', 'vtest:vtest', join(peers.dir, 'mail', USER)]);
  if (r.status !== 0) throw new Error(`chown failed: ${r.stderr.toString()}`);
}

// The pitched leads and their sends.
function pitched(sentAt: number): [string, unknown[]][] {
  return Array.from({ length: LEADS }, (_, g): [string, unknown[]][] => {
    const at = new Date(sentAt + g * 1000).toISOString();
    return [
      [
        `INSERT INTO leads (id, name, website, domain, email, status, created_at, updated_at)
         VALUES ($1, $2, $3, $4, $5, 'sent', $6, $6)`,
        [`l${g}`, `Bakery ${g}`, `https://bakery-${g}.example/`, `bakery-${g}.example`, leadEmail(g), at],
      ],
      [
        'INSERT INTO sends (id, lead_id, to_email, subject, sent_at, message_id) VALUES ($1, $2, $3, $4, $5, $6)',
        [`s${g}`, `l${g}`, leadEmail(g), 'Your loaves, in better light', at, `<${pitchId(g)}>`],
      ],
    ];
  }).flat();
}

// What the checks write, undone between runs; the inbox is read from its start again.
const RESET = ['DELETE FROM replies', 'DELETE FROM suppression', 'DELETE FROM usage', 'DELETE FROM sends', 'DELETE FROM leads'];
const UNREAD = { inboxLastUid: 0, inboxUidValidity: 0, inboxLastCheck: '' };

async function seed(home: string, sentAt: number): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...SET_UP,
    smtpHost: '127.0.0.1',
    smtpUsername: 'vtest',
    fromName: 'Arlo Reyes',
    fromEmail: FROM,
    imapHost: '127.0.0.1',
    imapPort: 10993,
    imapUsername: USER,
    // Not the main computer of a synced set: the app's own timed check and the watcher's push
    // stay off, and the bench runs the checks itself.
    syncEnabled: true,
    syncMain: false,
  });
  const db = await page.db.db();
  await db.execute('BEGIN');
  for (const [query, values] of pitched(sentAt)) await db.execute(query, values);
  await db.execute('COMMIT');
  page.close();
}

// Claude's sort: a kind by turns, as a real reading would vary.
function answer(system: string): string {
  if (!system.startsWith('You sort replies')) return '{}';
  const kind = KINDS[sortRequests++ % KINDS.length];
  return JSON.stringify({ kind, summary: 'They asked what a morning shoot would cost.', next_step: 'Send a price and two dates.' });
}

const sentAt = Date.now() - 3 * DAY;

beforeAll(async () => {
  peers = await startPeers(['dovecot']);
  // The proxy in the peers' folder, so one test CA serves both.
  const port = await freePort();
  const started = spawnSync(join(root, 'tests/peers/webproxy.sh'), ['start', peers.dir, String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (started.status !== 0) throw new Error(`webproxy.sh failed: ${started.stderr.toString()}`);
  proxy = proxyIn(peers.dir, `127.0.0.1:${port}`);
  const stub = await startClaude((ask) => answer(ask.system?.[0]?.text ?? ''));
  claude = stub.server;
  await routeHosts(proxy, { 'api.anthropic.com': `127.0.0.1:${stub.port}` });
  fillMailbox(sentAt);
  app = await openAppWindow('vistrel-bench-replies-', { prepare: (home) => seed(home, sentAt), env: proxyEnv(proxy) });
});

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  if (peers) spawnSync(join(root, 'tests/peers/webproxy.sh'), ['stop', peers.dir]);
  peers?.stop();
  removeFolders();
});

interface Bridge {
  calls: number;
  ms: number;
}

interface Checked {
  ms: number;
  checks: { scanned: number; replies: number; unsubscribes: number; bounces: number }[];
  bridge: Record<string, Bridge>;
  ops: number;
}

const run = <T>(code: string, body: string, ...args: unknown[]) => runBundled<T>(app.session, code, body, ...args);

// Claude's requests cross the same bridge as the core's commands (the framework's fetch).
const AI = 'plugin:http|fetch';

// The checks until one finds nothing new, through a transport that times each command; every
// command and its arguments are kept, in order, in window.__checkOps.
const CHECK_BODY = `
  // The window's modules are fresh copies: their database handle and settings opened first, as
  // a running app has them.
  await bench.db();
  await bench.loadSettings();
  const ops = (window.__checkOps = []);
  ${timedTransport('bench', 'ops.push([command, a]);')}
  const checks = [];
  let ms = 0;
  try {
    const t0 = performance.now();
    for (;;) {
      const s = await bench.checkReplies();
      checks.push({ scanned: s.scanned, replies: s.replies, unsubscribes: s.unsubscribes, bounces: s.bounces });
      if (s.scanned === 0) break;
    }
    ms = performance.now() - t0;
  } finally {
    bench.setTransport(null);
  }
  return { ms, checks, bridge, ops: ops.length };`;

// The floor: the kept calls again, in their order, straight to the core (all of them, or with
// args[0] the fetches and Claude's requests alone); each of Claude's answers read into JSON as
// the check reads it. The same ids and values go to the database as in the check (the rows it
// made, written again on the database put back), so each statement does the same work.
const BARE_BODY = `
  const onlyRemote = args[0];
  const ops = window.__checkOps.filter(([command]) => !onlyRemote || command === 'imap_fetch' || command === '${AI}');
  const parts = { fetch: 0, ai: 0, sql: 0, other: 0 };
  const t0 = performance.now();
  for (const [command, a] of ops) {
    const t = performance.now();
    const answer = await window.vistrel.invoke(command, a);
    if (command === '${AI}') JSON.parse(new TextDecoder().decode(Uint8Array.fromBase64(answer.body)));
    const part = command === 'imap_fetch' ? 'fetch' : command === '${AI}' ? 'ai' : command.startsWith('plugin:sql|') ? 'sql' : 'other';
    parts[part] += performance.now() - t;
  }
  return { ms: performance.now() - t0, calls: ops.length, parts };`;

interface Bare {
  ms: number;
  calls: number;
  parts: { fetch: number; ai: number; sql: number; other: number };
}

// What the checks leave behind, to show the bare calls left the same.
const STATE_BODY = `
  const db = await bench.db();
  const read = (q) => db.select(q, []);
  return {
    leads: await read('SELECT id, status, notes, updated_at FROM leads ORDER BY id'),
    replies: await read('SELECT id, lead_id, message_id, kind, created_at FROM replies ORDER BY id'),
    suppression: await read('SELECT value, kind, reason, created_at FROM suppression ORDER BY value'),
    usage: await read('SELECT * FROM usage ORDER BY id'),
    // From the table: the bare calls write it past the page's cached copy.
    settings: await read("SELECT key, value FROM settings WHERE key LIKE 'inbox%' ORDER BY key"),
  };`;

// Warms dovecot's indexes and caches, the logins and the proxy's tunnel: the same fetches the
// checks make, and one request to Claude.
const WARM_BODY = `
  const [config, known, sinceDate] = args;
  let sinceUid = 0;
  let uidValidity = 0;
  for (;;) {
    const r = await window.vistrel.invoke('imap_fetch', { config, sinceUid, uidValidity, sinceDate, known });
    if (r.scanned === 0) break;
    sinceUid = r.lastUid;
    uidValidity = r.uidValidity;
  }
  await window.vistrel.invoke('${AI}', {
    rid: 1e9, method: 'POST', url: 'https://api.anthropic.com/v1/messages',
    headers: [['content-type', 'application/json']], body: { text: '{"model":"x","messages":[]}' },
  });
  return null;`;

it(`checks a ${MESSAGES}-message inbox within ${GOAL} times its own core calls made bare`, async () => {
  const code = await bundle(
    `export { checkReplies } from '${root}/front/inbox/check';
     export { imapDate } from '${root}/front/inbox/inbox';
     export { loadSettings, saveSettings } from '${root}/front/core/settings/settings';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';
     export { db } from '${root}/front/core/data/db';`,
    { name: 'bench' },
  );
  await run(code, `await bench.invoke('secret_set', { key: 'imap_password', value: 'vtest-pw' });
                   await bench.invoke('secret_set', { key: 'claude_api_key', value: 'sk-ant-bench' });`);

  await ensureTrusted(peers);
  const known = {
    emails: Array.from({ length: LEADS }, (_, g) => leadEmail(g)),
    domains: Array.from({ length: LEADS }, (_, g) => `bakery-${g}.example`),
    messageIds: Array.from({ length: LEADS }, (_, g) => pitchId(g)),
  };
  const sinceDate = await run<string>(code, 'return bench.imapDate(new Date(args[0]));', sentAt - DAY);
  await run(code, WARM_BODY, { host: '127.0.0.1', port: 10993, username: USER }, known, sinceDate);

  const putBack = () =>
    run(
      code,
      `const [reset, rows, unread] = args;
       const db = await bench.db();
       for (const q of reset) await db.execute(q, []);
       for (const [q, v] of rows) await db.execute(q, v);
       await bench.saveSettings(unread);`,
      RESET,
      pitched(sentAt),
      UNREAD,
    );
  const runs: { ours: Checked; bare: Bare; remote: Bare; rows: number }[] = [];
  for (let r = 0; r < RUNS; r++) {
    await putBack();
    sortRequests = 0;
    await ensureTrusted(peers);
    const ours = await run<Checked>(code, CHECK_BODY);
    const sorts = sortRequests;
    const total = (k: 'scanned' | 'replies' | 'unsubscribes' | 'bounces') => ours.checks.reduce((n, c) => n + c[k], 0);
    expect(total('scanned')).toBe(MESSAGES);
    expect(ours.checks.at(-1)!.scanned).toBe(0);
    // Every answer and every colleague is read by Claude; auto-replies, unsubscribes and bounces are not.
    expect(sorts).toBe(2 * LEADS);
    expect(ours.bridge[AI]?.calls).toBe(sorts);
    expect(ours.ops).toBe(Object.values(ours.bridge).reduce((n, x) => n + x.calls, 0));
    expect({ unsubscribes: total('unsubscribes'), bounces: total('bounces'), replies: total('replies') }).toEqual({
      unsubscribes: LEADS / 10,
      bounces: LEADS / 10,
      replies: 2 * LEADS + LEADS / 10,
    });
    const [filed] = await run<{ n: number }[]>(code, "return (await bench.db()).select('SELECT count(*) AS n FROM replies', []);");
    const rows = filed!.n;
    expect(rows).toBe(2 * LEADS + LEADS / 5 + LEADS / 10 + LEADS / 10);

    const after = await run<unknown>(code, STATE_BODY);

    await ensureTrusted(peers);
    const remote = await run<Bare>(code, BARE_BODY, true);
    expect(remote.calls).toBe(ours.checks.length + sorts);
    await putBack();
    await ensureTrusted(peers);
    const bare = await run<Bare>(code, BARE_BODY, false);
    expect(bare.calls).toBe(ours.ops);
    expect(sortRequests).toBe(3 * sorts);
    // The bare calls did the check's work: the same rows, ids and times.
    expect(await run<unknown>(code, STATE_BODY)).toEqual(after);
    runs.push({ ours, bare, remote, rows });
    console.log(
      `run ${r + 1}: ours ${secs(ours.ms)} bare ${secs(bare.ms)} ×${(ours.ms / bare.ms).toFixed(3)}; ` +
        `fetches and requests ${secs(remote.ms)} ×${(ours.ms / remote.ms).toFixed(3)}`,
    );
  }

  const oursMs = median(runs.map((x) => x.ours.ms));
  const bareMs = median(runs.map((x) => x.bare.ms));
  const remoteMs = median(runs.map((x) => x.remote.ms));
  const ratio = oursMs / bareMs;
  const remoteRatio = oursMs / remoteMs;
  const spread = (of: (x: (typeof runs)[number]) => number) => {
    const rs = runs.map((x) => x.ours.ms / of(x)).sort((p, q) => p - q);
    return `runs ×${rs[0]!.toFixed(2)} to ×${rs.at(-1)!.toFixed(2)}`;
  };
  // The breakdown of the run with the median time.
  const { ours, rows } = runs.find((x) => x.ours.ms === oursMs)!;
  const { bare } = runs.find((x) => x.bare.ms === bareMs)!;
  const ai = ours.bridge[AI]!;
  const b = ours.bridge;
  const pick = (pred: (name: string) => boolean) => bridgeSum(b, pred);
  const fetches = pick((n) => n === 'imap_fetch');
  const sql = pick((n) => n.startsWith('plugin:sql|'));
  const other = pick((n) => n !== 'imap_fetch' && n !== AI && !n.startsWith('plugin:sql|'));
  const page = ours.ms - fetches.ms - ai.ms - sql.ms - other.ms;
  const byCommand = commandsBySlowest(b);
  const detail = byCommand.slice(0, 8).join(', ');
  console.log(
    `median: ours ${secs(oursMs)} bare ${secs(bareMs)} ×${ratio.toFixed(3)}; fetches and requests ${secs(remoteMs)} ` +
      `×${remoteRatio.toFixed(3)}\nbare: ${JSON.stringify(bare)}\n${byCommand.join('\n')}`,
  );

  const section = [
    '',
    '## Inbox check',
    '',
    `\`checkReplies\` in the real window (the module bundled by Vite and run by WebDriver on the app's database and ` +
      `bridges), run until a check finds nothing new, on a ${MESSAGES.toLocaleString('en-US')}-message INBOX at the ` +
      `loopback dovecot peer (implicit TLS) with ${LEADS} pitched leads: each lead's answer to its pitch and a ` +
      `colleague's mail from its domain (both sorted by Claude), ${LEADS / 5} auto-replies, ${LEADS / 10} short ` +
      `unsubscribes and ${LEADS / 10} bounces, the rest unrelated mail of about 2 KB. Claude is a loopback stub reached ` +
      `through the test web proxy. ${ours.checks.length} checks (${ours.checks.length - 1} of the core's 400-message ` +
      `batches and the one that finds nothing); ${ai.calls} Claude requests; ${rows} replies filed. The peer, same ` +
      `run and window: the fetches and Claude requests alone. Beside it, what limits the check: all ${bare.calls} calls the checks made to the core, in their order and with their arguments, ` +
      `made bare from the window: the ${fetches.calls} \`imap_fetch\` calls, the ${ai.calls} Claude requests and ` +
      `the ${sql.calls + other.calls} database and keyring calls, on the database put back as it was before the ` +
      `checks (the same ids and values, so each statement does the same work; the rows it leaves are checked to be ` +
      `the check's). Medians of ${RUNS} runs ` +
      `(the database put back and the inbox read from its start before each), after a warm-up of the same fetches ` +
      `and one request.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${MESSAGES.toLocaleString('en-US')} messages checked, wall time | ≤ ${GOAL}× the peer | ${secs(oursMs)} ` +
      `(×${remoteRatio.toFixed(2)}; ${spread((x) => x.remote.ms)}) | ${remoteRatio <= GOAL ? 'met' : 'missed'} | the ` +
      `fetches and requests alone: ${secs(remoteMs)} |`,
    `| the same, against every core call the check made, made bare (what limits it) | — | ×${ratio.toFixed(2)} ` +
      `(${spread((x) => x.bare.ms)}) | | every core call made bare: ${secs(bareMs)} |`,
    `| Calls to the core for the ${ours.checks.length} checks | | ${ours.ops} (SQL ${sql.calls}; ` +
      `${(ours.ops / Math.max(1, rows)).toFixed(1)} a filed reply) | | |`,
    '',
    `- **Where the time goes** (the median run). \`imap_fetch\` ${secs(fetches.ms)} over ${fetches.calls} calls; Claude ` +
      `${secs(ai.ms)} over ${ai.calls} requests (${ms1(ai.ms / Math.max(1, ai.calls))} each); SQL ` +
      `${secs(sql.ms)} over ${sql.calls} calls (${ms1(sql.ms / Math.max(1, sql.calls))} each)` +
      `${other.calls ? `; the rest ${secs(other.ms)} over ${other.calls} calls` : ''}; the page's own work between ` +
      `calls ${secs(Math.max(0, page))}. Slowest commands: ${detail}.`,
    `- **The peer's time** (its median run). \`imap_fetch\` ${secs(bare.parts.fetch)}; Claude ${secs(bare.parts.ai)}; SQL ` +
      `${secs(bare.parts.sql)} (${ms1(bare.parts.sql / Math.max(1, sql.calls))} a call); the rest ` +
      `${secs(bare.parts.other)}.`,
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
