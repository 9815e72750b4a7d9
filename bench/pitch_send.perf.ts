// 200 first pitches sent with `sendDraft` in the real window, each publishing its lead's Snapshot
// page (brief and page in one `sftp_publish`) over the sshd peer and sending over the SMTP peer,
// against the same run's floor: the same `sftp_publish` and `smtp_send` calls with the same
// payloads, made straight from the window with no checks, no SQL and no composing.

import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { machineLine, median, ms1, report, secs, sum } from './figures';
import { type TimedCalls, bridgeParts, commandsBySlowest, replayPayloads, timedCalls } from './timedTransport';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { ensureTrusted, mailsReceived, smtpSending, sshdReviewPages, usePeers } from './peers';
import { bakeryAudit } from './random';
import { appPage } from './appWindow';

const SENDS = 200;
const GOAL = 1.25;

// A reviewed lead with findings to show, so each page carries what a real Snapshot does.
const AUDIT = bakeryAudit([
  { check: 'hero', severity: 'high', observation: 'The first photo is dark and soft.', evidence: 'Hero 1600 px.', confidence: 0.8, pitchable: true },
  { check: 'menu', severity: 'medium', observation: 'The menu shows no dishes.', evidence: 'Menu page.', confidence: 0.7, pitchable: true },
  { check: 'team', severity: 'low', observation: 'No photo of the owners.', evidence: 'About page.', confidence: 0.6, pitchable: false },
]);
const BODY = `Hi,

I walked past the bakery last week and had a look at your site. Your loaves deserve better light than the
photos give them, so I put a few notes together: {{snapshot}}

Happy to talk it through.`;

const hosted = usePeers(['sshd', 'smtp'], 'pitch');
let app: AppWindow;

// Leads 0..SENDS-1 are measured, lead "warm" goes first; each has one pending first draft.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...smtpSending(),
    dailySendCap: 1000,
    ...sshdReviewPages(hosted.folder.path),
  });
  const db = await page.db.db();
  const at = new Date().toISOString();
  await db.execute('BEGIN');
  for (const n of ['warm', ...Array.from({ length: SENDS }, (_, i) => String(i))]) {
    await db.execute(
      `INSERT INTO leads (id, name, website, domain, email, status, audit, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, 'drafted', $6, $7, $7)`,
      [`l${n}`, `Bakery ${n}`, `https://bakery-${n}.example/`, `bakery-${n}.example`, `hello@bakery-${n}.example`, JSON.stringify(AUDIT), at],
    );
    await db.execute(
      "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at, step) VALUES ($1, $2, $3, $4, $3, $4, 'pending', $5, 0)",
      [`d${n}`, `l${n}`, `Your loaves, in better light`, BODY, at],
    );
  }
  await db.execute('COMMIT');
  page.close();
}

beforeAll(async () => {
  app = await openAppWindow('vistrel-bench-pitch-', { prepare: seed });
});

afterAll(async () => {
  await app?.close();
  removeFolders();
});

const run = <T>(code: string, body: string, ...args: unknown[]) => runBundled<T>(app.session, code, body, ...args);

// Sends the drafts (args[0]; the subject and text args[1] and args[2]) one after another, each
// command timed (SQL by statement and table), the publish and send payloads kept.
const SEND_BODY = timedCalls('pitch', 'pitch.sendDraft(id, args[1], args[2])', ['sftp_publish', 'smtp_send']);

// The floor: the kept payloads again, in their order, straight to the core, a send's two at a time.
const DIRECT_BODY = replayPayloads(2);

const received = () => mailsReceived(hosted.peers);

it(`sends ${SENDS} first pitches within ${GOAL} times the publishes and sends alone`, async () => {
  const code = await bundle(
    `export { sendDraft } from '${root}/front/outreach/send';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';
     export { db } from '${root}/front/core/data/db';`,
    { name: 'pitch' },
  );
  await run(code, `await pitch.invoke('secret_set', { key: 'smtp_password', value: 'vtest-pw' });
                   await pitch.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });`);

  await ensureTrusted(hosted.peers);
  // Warm-up: the tracker's first install, the host key, both logins, the window's code paths.
  const warm = await run<TimedCalls>(code, SEND_BODY, ['dwarm'], 'Your loaves, in better light', BODY);
  expect(warm.ms).toHaveLength(1);

  const ids = Array.from({ length: SENDS }, (_, i) => `d${i}`);
  await ensureTrusted(hosted.peers);
  const ours = await run<TimedCalls>(code, SEND_BODY, ids, 'Your loaves, in better light', BODY);
  expect(ours.captured).toBe(2 * SENDS);
  const rows = await run<{ status: string; n: number }[]>(
    code,
    `return (await pitch.db()).select("SELECT status, count(*) AS n FROM drafts WHERE id != 'dwarm' GROUP BY status", []);`,
  );
  expect(rows).toEqual([{ status: 'sent', n: SENDS }]);
  expect(received()).toBe(SENDS + 1);

  await ensureTrusted(hosted.peers);
  const direct = await run<number[]>(code, DIRECT_BODY);
  expect(direct).toHaveLength(SENDS);
  expect(received()).toBe(2 * SENDS + 1);

  const oursMs = sum(ours.ms);
  const directMs = sum(direct);
  const ratio = oursMs / directMs;
  const b = ours.bridge;
  const { wire, sql, other } = bridgeParts(b, ['sftp_publish', 'smtp_send']);
  const page = oursMs - wire.ms - sql.ms - other.ms;
  const detail = commandsBySlowest(b).join(', ');
  console.log(`ours ${secs(oursMs)} direct ${secs(directMs)} ×${ratio.toFixed(3)}\n${detail}`);

  const section = [
    '',
    '## Pitch sending',
    '',
    `${SENDS} first pitches sent one after another with \`sendDraft\` in the real window (the module bundled by Vite and ` +
      `run by WebDriver on the app's database and bridges; \`dailySendCap\` 1000), each to its own audited lead with one ` +
      `pending draft: every check, the draft claimed, the lead's Snapshot page and brief published with one \`sftp_publish\` ` +
      `over the loopback sshd peer (password login), the pitch composed and sent with \`smtp_send\` to the loopback aiosmtpd ` +
      `peer over implicit TLS, the send recorded. The peer, same run and window: the same ${SENDS} \`sftp_publish\` and ` +
      `\`smtp_send\` calls with the payloads the sends made, straight to the core, in the same order. One run each, after ` +
      `one warm-up send; the sends' transport is wrapped to time each command.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${SENDS} sends, wall time | ≤ ${GOAL}× the peer | ${secs(oursMs)} (×${ratio.toFixed(2)}; median ${ms1(median(ours.ms))} a send) | ${ratio <= GOAL ? 'met' : 'missed'} | the publishes and sends alone: ${secs(directMs)} (median ${ms1(median(direct))} a pair) |`,
    '',
    `- **Where the rest goes.** ${secs(oursMs - directMs)} beyond the peer, ${ms1((oursMs - directMs) / SENDS)} a send. ` +
      `Waiting on the core, summed: the publishes and sends ${secs(wire.ms)} over ${wire.calls} calls; SQL ` +
      `${secs(sql.ms)} over ${sql.calls} calls (${(sql.calls / SENDS).toFixed(1)} a send, ${ms1(sql.ms / sql.calls)} each)` +
      `${other.calls ? `; the rest ${secs(other.ms)} over ${other.calls} calls` : ''}; the page's own work between calls ` +
      `(checks, the page built, the mail composed) ${secs(Math.max(0, page))}. By command: ${detail}.`,
    machineLine(),
    '',
  ].join('\n');
  report(section);
});
