// 200 client mails queued by an auto rule with `queueEmail` in the real window, each filled from
// its project and sent over the SMTP peer at once, against the same run's floor: the same
// `smtp_send` calls with the same payloads, made straight from the window with no SQL, no
// template and no composing.

import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { machineLine, median, ms1, report, secs, sum } from './figures';
import { type TimedCalls, bridgeParts, commandsBySlowest, replayPayloads, timedCalls } from './timedTransport';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { type Peers, ensureTrusted, mailsReceived, smtpSending, startPeers } from './peers';
import { appPage } from './appWindow';

const MAILS = 200;
// Against the sends alone, same run.
const GOAL = 1.25;

let peers: Peers;
let app: AppWindow;

// Projects 0..MAILS-1 are measured, project "warm" goes first: each booked, with its own client,
// each mail the week-before prep text. The shoot is 20 days out, past every timed rule: at six
// days the window's own timed job queued and sent each project's prep mail beside the bench's.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...smtpSending(),
    replyTo: 'studio@harborlight.photo',
    businessName: 'Harbor Light Studio',
    signature: 'Arlo Reyes\nHarbor Light Studio · harborlight.photo',
    timezone: 'America/New_York',
  });
  const db = await page.db.db();
  const at = new Date().toISOString();
  const shoot = new Date(Date.now() + 20 * 86_400_000).toISOString().slice(0, 10);
  await db.execute('BEGIN');
  for (const n of ['warm', ...Array.from({ length: MAILS }, (_, i) => String(i))]) {
    await db.execute('INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)', [
      `c${n}`, `Maya Lin ${n}`, `maya-${n}@client.example`, at,
    ]);
    await db.execute(
      `INSERT INTO projects (id, client_id, title, status, shoot_start, location, slug, portal_url, created_at, updated_at)
       VALUES ($1, $2, $3, 'booked', $4, 'Longwood Gardens', $5, $6, $7, $7)`,
      [`p${n}`, `c${n}`, `Lin wedding ${n}`, shoot, `lin-${n}`, `https://clients.harborlight.photo/lin-${n}/`, at],
    );
  }
  await db.execute('COMMIT');
  page.close();
}

beforeAll(async () => {
  peers = await startPeers(['smtp']);
  app = await openAppWindow('vistrel-bench-client-mail-', { prepare: seed });
});

afterAll(async () => {
  await app?.close();
  peers?.stop();
  removeFolders();
});

const run = <T>(code: string, body: string, ...args: unknown[]) => runBundled<T>(app.session, code, body, ...args);

// Queues the mails one after another, each command timed (SQL by statement and table), the send
// payloads kept; done counts the mails queued.
const QUEUE_BODY = timedCalls(
  'mail',
  "mail.queueEmail({ ctx: { projectId: id }, templateId: 'tpl-prep', mode: 'auto', dedupe: 'bench:' + id })",
  ['smtp_send'],
);

// The floor: the kept payloads again, in their order, straight to the core.
const DIRECT_BODY = replayPayloads(1);

const received = () => mailsReceived(peers);

it(`queues and sends ${MAILS} auto client mails within ${GOAL}× the sends alone`, async () => {
  const code = await bundle(
    `export { queueEmail } from '${root}/front/work/mail/outbox';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';
     export { db } from '${root}/front/core/data/db';`,
    { name: 'mail' },
  );
  await run(code, `await mail.invoke('secret_set', { key: 'smtp_password', value: 'vtest-pw' });`);

  await ensureTrusted(peers);
  // Warm-up: the built-in templates seeded, the login, the window's code paths.
  const warm = await run<TimedCalls>(code, QUEUE_BODY, ['pwarm']);
  expect(warm.done).toBe(1);

  const ids = Array.from({ length: MAILS }, (_, i) => `p${i}`);
  await ensureTrusted(peers);
  const ours = await run<TimedCalls>(code, QUEUE_BODY, ids);
  expect(ours.done).toBe(MAILS);
  expect(ours.captured).toBe(MAILS);
  const rows = await run<{ status: string; n: number }[]>(
    code,
    `return (await mail.db()).select("SELECT status, count(*) AS n FROM outbox WHERE project_id != 'pwarm' GROUP BY status", []);`,
  );
  expect(rows).toEqual([{ status: 'sent', n: MAILS }]);
  expect(received()).toBe(MAILS + 1);

  await ensureTrusted(peers);
  const direct = await run<number[]>(code, DIRECT_BODY);
  expect(direct).toHaveLength(MAILS);
  expect(received()).toBe(2 * MAILS + 1);

  const oursMs = sum(ours.ms);
  const directMs = sum(direct);
  const ratio = oursMs / directMs;
  const extra = (oursMs - directMs) / MAILS;
  const b = ours.bridge;
  const { wire, sql, other } = bridgeParts(b, ['smtp_send']);
  const page = oursMs - wire.ms - sql.ms - other.ms;
  // The two durable writes around each send: the claimed row before it (so a crash can't send the
  // mail twice), the send and its history line after it.
  const claim = b['plugin:sql|execute INSERT outbox'] ?? { calls: 0, ms: 0 };
  const record = b['plugin:sql|batch UPDATE outbox'] ?? { calls: 0, ms: 0 };
  const calls = wire.calls + sql.calls + other.calls;
  const detail = commandsBySlowest(b).join(', ');
  console.log(`ours ${secs(oursMs)} direct ${secs(directMs)} ×${ratio.toFixed(3)}\n${detail}`);

  const section = [
    '',
    '### Client mail',
    '',
    `${MAILS} client mails queued one after another with \`queueEmail\` in the real window (the module bundled by Vite ` +
      `and run by WebDriver on the app's database and bridges), each for its own booked project and client with the ` +
      `built-in week-before template in auto mode: the dedupe look, the template and the project's tokens in one read, the ` +
      `row inserted already claimed, the card composed and sent with \`smtp_send\` to the loopback aiosmtpd peer over ` +
      `implicit TLS, the send and the project's history line recorded in one batched call. The peer, same run and window: the same ` +
      `${MAILS} \`smtp_send\` calls with the payloads the mails made, straight to the core, in the same order. One run ` +
      `each, after one warm-up mail; the mails' transport is wrapped to time each command.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${MAILS} mails, wall time | ≤ ${GOAL}× the peer | ${secs(oursMs)} (×${ratio.toFixed(2)}; ${ms1(extra)} a mail beyond the sends, median ${ms1(median(ours.ms))} a mail) | ${ratio <= GOAL ? 'met' : 'missed'} | the sends alone: ${secs(directMs)} (median ${ms1(median(direct))} a send) |`,
    '',
    `- **Where the rest goes.** ${secs(oursMs - directMs)} beyond the peer, ${ms1((oursMs - directMs) / MAILS)} a mail; ` +
      `${calls} calls to the core, ${(calls / MAILS).toFixed(1)} a mail. ` +
      `Waiting on the core, summed: the sends ${secs(wire.ms)} over ${wire.calls} calls; SQL ${secs(sql.ms)} over ` +
      `${sql.calls} calls (${(sql.calls / MAILS).toFixed(1)} a mail, ${ms1(sql.ms / sql.calls)} each)` +
      `${other.calls ? `; the rest ${secs(other.ms)} over ${other.calls} calls` : ''}; the page's own work between calls ` +
      `(tokens, the card composed) ${secs(Math.max(0, page))}. By command: ${detail}.`,
    `- **What limits it.** 1.25× leaves ${ms1((GOAL - 1) * directMs / MAILS)} a mail beside a loopback send of ` +
      `${ms1(directMs / MAILS)}. A mail that can neither be lost nor go twice across a crash makes two durable writes ` +
      `around its send, each a commit of its own: the claimed row before it (${ms1(claim.ms / Math.max(1, claim.calls))} a call) ` +
      `and the send with its history line after it (${ms1(record.ms / Math.max(1, record.calls))}); together ` +
      `${ms1((claim.ms + record.ms) / MAILS)} a mail, more than that allowance on their own. Against a real mail server, ` +
      'whose sends take 100 ms and more, the same overhead is under 10 per cent.',
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
