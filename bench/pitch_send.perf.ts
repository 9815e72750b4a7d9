// 200 first pitches sent with `sendDraft` in the real window, each publishing its lead's Snapshot
// page (brief and page in one `sftp_publish`) over the sshd peer and sending over the SMTP peer,
// against the same run's floor: the same `sftp_publish` and `smtp_send` calls with the same
// payloads, made straight from the window with no checks, no SQL and no composing.

import { appendFileSync, readdirSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { openPage, removeFolders } from '../tests/js/page';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { timedTransport } from './timedTransport';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { type Peers, ensureTrusted, startPeers, vtestFolder } from './peers';

const SENDS = 200;
const GOAL = 1.25;
const APP_ID = 'com.vistrel.desktop';

// A reviewed lead with findings to show, so each page carries what a real Snapshot does.
const AUDIT = {
  stage: 'established',
  findings: [
    { check: 'hero', severity: 'high', observation: 'The first photo is dark and soft.', evidence: 'Hero 1600 px.', confidence: 0.8, pitchable: true },
    { check: 'menu', severity: 'medium', observation: 'The menu shows no dishes.', evidence: 'Menu page.', confidence: 0.7, pitchable: true },
    { check: 'team', severity: 'low', observation: 'No photo of the owners.', evidence: 'About page.', confidence: 0.6, pitchable: false },
  ],
  quickWin: 'Retake the counter shot by the window.',
  summary: 'The site is clear, but its photos undersell the room and the food.',
  shootIdea: 'A morning at the counter, 20 images, for the site.',
  shotIdeas: ['Loaves at dawn', 'The counter', 'Hands at work'],
  ownerName: null,
  auditedAt: '2026-12-01T10:00:00.000Z',
};
const BODY = `Hi,

I walked past the bakery last week and had a look at your site. Your loaves deserve better light than the
photos give them, so I put a few notes together: {{snapshot}}

Happy to talk it through.`;

let peers: Peers;
let folder: ReturnType<typeof vtestFolder>;
let app: AppWindow;

// Leads 0..SENDS-1 are measured, lead "warm" goes first; each has one pending first draft.
async function seed(home: string): Promise<void> {
  const page = await openPage(join(home, 'config', APP_ID));
  await page.settings.saveSettings({
    setupDone: { claude: true, home: true, sending: true, domain: true },
    smtpHost: '127.0.0.1',
    smtpPort: 10465,
    smtpSecurity: 'ssl',
    smtpUsername: 'vtest',
    fromName: 'Arlo Reyes',
    fromEmail: 'arlo@harborlight.photo',
    postalAddress: '12 Pier St, Springfield, PA 19064',
    dailySendCap: 1000,
    sftpHost: '127.0.0.1',
    sftpPort: 10022,
    sftpUsername: 'vtest',
    sftpBasePath: folder.path,
    snapshotBaseUrl: 'https://harborlight.photo/review/',
    hostProtocol: 'sftp',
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
  peers = await startPeers(['sshd', 'smtp']);
  folder = vtestFolder(`bench-pitch-${process.pid}`);
  app = await openAppWindow('vistrel-bench-pitch-', { prepare: seed });
});

afterAll(async () => {
  await app?.close();
  folder?.remove();
  peers?.stop();
  removeFolders();
});

interface Bridge {
  calls: number;
  ms: number;
}

interface Sent {
  ms: number[];
  bridge: Record<string, Bridge>;
  captured: number;
}

const run = <T>(code: string, body: string, ...args: unknown[]) => runBundled<T>(app.session, code, body, ...args);

// Sends the drafts one after another through a transport that times each command (SQL by
// statement and table) and keeps the publish and send payloads in window.__pitchPayloads.
const SEND_BODY = `
  const [ids, subject, text] = args;
  const payloads = (window.__pitchPayloads = []);
  ${timedTransport('pitch', "if (command === 'sftp_publish' || command === 'smtp_send') payloads.push([command, a]);")}
  const ms = [];
  try {
    for (const id of ids) {
      const t = performance.now();
      await pitch.sendDraft(id, subject, text);
      ms.push(performance.now() - t);
    }
  } finally {
    pitch.setTransport(null);
  }
  return { ms, bridge, captured: payloads.length };`;

// The floor: the kept payloads again, in their order, straight to the core.
const DIRECT_BODY = `
  const payloads = window.__pitchPayloads;
  const ms = [];
  for (let i = 0; i < payloads.length; i += 2) {
    const t = performance.now();
    for (const [command, a] of payloads.slice(i, i + 2)) await window.vistrel.invoke(command, a);
    ms.push(performance.now() - t);
  }
  return ms;`;

const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const secs = (ms: number) => `${(ms / 1000).toFixed(2)} s`;
const ms1 = (x: number) => `${x.toFixed(1)} ms`;

const received = () => readdirSync(join(peers.dir, 'received')).reduce((n, to) => n + readdirSync(join(peers.dir, 'received', to)).length, 0);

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

  await ensureTrusted(peers);
  // Warm-up: the tracker's first install, the host key, both logins, the window's code paths.
  const warm = await run<Sent>(code, SEND_BODY, ['dwarm'], 'Your loaves, in better light', BODY);
  expect(warm.ms).toHaveLength(1);

  const ids = Array.from({ length: SENDS }, (_, i) => `d${i}`);
  await ensureTrusted(peers);
  const ours = await run<Sent>(code, SEND_BODY, ids, 'Your loaves, in better light', BODY);
  expect(ours.captured).toBe(2 * SENDS);
  const rows = await run<{ status: string; n: number }[]>(
    code,
    `return (await pitch.db()).select("SELECT status, count(*) AS n FROM drafts WHERE id != 'dwarm' GROUP BY status", []);`,
  );
  expect(rows).toEqual([{ status: 'sent', n: SENDS }]);
  expect(received()).toBe(SENDS + 1);

  await ensureTrusted(peers);
  const direct = await run<number[]>(code, DIRECT_BODY);
  expect(direct).toHaveLength(SENDS);
  expect(received()).toBe(2 * SENDS + 1);

  const oursMs = sum(ours.ms);
  const directMs = sum(direct);
  const ratio = oursMs / directMs;
  const b = ours.bridge;
  const pick = (pred: (name: string) => boolean) =>
    Object.entries(b).reduce((acc, [n, x]) => (pred(n) ? { calls: acc.calls + x.calls, ms: acc.ms + x.ms } : acc), { calls: 0, ms: 0 });
  const wire = pick((n) => n === 'sftp_publish' || n === 'smtp_send');
  const sql = pick((n) => n.startsWith('plugin:sql|'));
  const other = pick((n) => n !== 'sftp_publish' && n !== 'smtp_send' && !n.startsWith('plugin:sql|'));
  const page = oursMs - wire.ms - sql.ms - other.ms;
  const detail = Object.entries(b)
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([n, x]) => `${n} ${x.calls}× ${ms1(x.ms / x.calls)}`)
    .join(', ');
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
    `- ${cpus().length} CPUs; load average at the end ${loadavg().map((x) => x.toFixed(2)).join(' ')}.`,
    '',
  ].join('\n');
  console.log(section);
  if (process.env.VISTREL_BENCH_OUT) appendFileSync(process.env.VISTREL_BENCH_OUT, section);
});
