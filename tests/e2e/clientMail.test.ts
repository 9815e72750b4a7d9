// Client mail in the real window, through the SMTP peer: a booked project six days out gets its
// prep mail from the first run of the five-minute jobs, in the card look with a ".studio"
// Message-ID. Then a client whose server answers DATA only after 20 s: the window closes while
// the message is being sent, and after a restart the mail reads failed and no tick sends it again.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { clearPitchPeers, header, pitchPeers, plainText, receivedAll, sendingSecrets, sendingSettings } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, appPid, processRunning, until } from './webdriver';

const TO = `maya-cm-${process.pid}@client.test`;
const SLOW = `slow-cm-${process.pid}@client.test`;
const SIGNATURE = 'Arlo Reyes\nHarbor Light Photography';
const CLOSED_TEXT = 'The app closed while this was sending. Check your Sent folder before sending it again.';
const DAY = 86_400_000;
const base = `e2e-clientmail-${process.pid}-${Date.now()}`;

const found = pitchPeers();
let home = '';
let driver: WebDriver | undefined;
let session: Session | undefined;

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
  clearPitchPeers(base, TO);
  const mailPeers = process.env.VISTREL_MAIL_PEERS;
  if (mailPeers) rmSync(join(mailPeers, 'received', SLOW), { recursive: true, force: true });
});

async function open(): Promise<Session> {
  driver = await WebDriver.start({ env: appFolders(home) });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  return session;
}

// The local calendar day `days` from now, as a date-only shoot start.
function dayFromNow(days: number): string {
  const d = new Date(Date.now() + days * DAY);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

interface OutboxRow {
  project_id: string;
  status: string;
  error: string;
  subject: string;
  message_id: string;
  sent_at: string | null;
}

it.skipIf(!found)('mails a booked client their prep once, and never twice across a crash mid-send', async () => {
  const peers = found!;
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-clientmail-'));
  let s = await open();
  let { run, select } = await appScripts(s, 'cm', `export { runStudioJobs } from '${root}/front/app/studio';`);

  // Seeded with the shoot two months out, so the page open now queues nothing.
  const at = new Date().toISOString();
  await run(
    `const [settings, secrets, at, far, to, slow] = args;
     for (const [key, value] of Object.entries(secrets)) await cm.invoke('secret_set', { key, value });
     await cm.saveSettings(settings);
     const h = await cm.db();
     for (const [c, p, email, title] of [['C1', 'P1', to, 'Maya and Theo'], ['C2', 'P2', slow, 'The Lindqvist wedding']]) {
       await h.execute('INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)', [c, 'Maya Chen', email, at]);
       await h.execute(
         "INSERT INTO projects (id, client_id, title, status, shoot_start, slug, created_at, updated_at) VALUES ($1, $2, $3, 'booked', $4, $5, $6, $6)",
         [p, c, title, far, 'slug-' + p, at],
       );
     }`,
    { ...sendingSettings(peers, base), signature: SIGNATURE },
    sendingSecrets('sk-ant-e2e-clientmail'),
    at,
    dayFromNow(60),
    TO,
    SLOW,
  );

  // ---- the first jobs run of a fresh start, 6 s in, mails the prep ----
  await s.refresh();
  await run(`await (await cm.db()).execute("UPDATE projects SET shoot_start = $1 WHERE id = 'P1'", [args[0]]);`, dayFromNow(6));
  const mail = await until('the prep mail at the SMTP peer', async () => receivedAll(peers.mailPeers, TO)[0]);
  expect(header(mail, 'Subject')).toBe('Getting ready for Maya and Theo');
  expect(header(mail, 'Message-ID')).toMatch(/^<[a-z2-9]{24}\.studio@harborlight\.test>$/);
  expect(header(mail, 'List-Unsubscribe')).toBeUndefined();
  expect(header(mail, 'Content-Type')).toMatch(/^multipart\/alternative/i);
  expect(mail).toContain('em-card');
  const text = plainText(mail);
  expect(text).toMatch(/^Hi Maya,\n\nQuick check-in before \w+day, \w+ \d+\. /);
  expect(text).toContain('(your shoot brief link)');
  expect(text.trimEnd().endsWith(SIGNATURE)).toBe(true);
  const sent = await until('the sent row', async () =>
    (await select<OutboxRow>("SELECT * FROM outbox WHERE project_id = 'P1' AND status = 'sent'"))[0],
  );
  expect(sent.message_id).toBe(header(mail, 'Message-ID'));
  expect(await select("SELECT kind, text FROM activity WHERE project_id = 'P1' AND kind = 'email'")).toEqual([
    { kind: 'email', text: 'Emailed "Getting ready for Maya and Theo".' },
  ]);

  // ---- a slow server: the window closes during DATA ----
  await run(
    `await (await cm.db()).execute("UPDATE projects SET shoot_start = $1 WHERE id = 'P2'", [args[0]]);
     void cm.runStudioJobs();`,
    dayFromNow(6),
  );
  await until('the slow mail being sent', async () =>
    (await select<OutboxRow>("SELECT * FROM outbox WHERE project_id = 'P2' AND status = 'sending'"))[0],
  );
  // In DATA by now: the peer holds its answer for 20 s.
  await sleep(2000);
  const pid = appPid(home);
  expect(pid).toBeGreaterThan(0);
  void s.closeWindow().catch(() => {});
  await until('the app to end', async () => !processRunning(pid), 10_000);
  await session?.delete().catch(() => {});
  await driver?.stop();

  // ---- restarted: the interrupted mail reads failed, and a tick leaves it so ----
  s = await open();
  ({ run, select } = await appScripts(s, 'cm', `export { runStudioJobs } from '${root}/front/app/studio';`));
  const failed = await until('the interrupted mail marked failed', async () =>
    (await select<OutboxRow>("SELECT * FROM outbox WHERE project_id = 'P2' AND status = 'failed'"))[0],
  );
  expect(failed.error).toBe(CLOSED_TEXT);
  await run('await cm.runStudioJobs();');
  const rows = await select<OutboxRow>("SELECT * FROM outbox WHERE project_id = 'P2'");
  expect(rows).toHaveLength(1);
  expect(rows[0]).toMatchObject({ status: 'failed', error: CLOSED_TEXT, sent_at: null });
  // The prep mail went once.
  expect(receivedAll(peers.mailPeers, TO)).toHaveLength(1);
}, 180_000);
