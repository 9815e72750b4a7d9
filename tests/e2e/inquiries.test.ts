// Website requests in the real window, with the hosting on the sshd peer served by php -S: the
// Website form page publishes the form, a visitor sends it from MiniBrowser, the webhook is set
// up and an outside form posts to it, once more while the app is closed; after a restart the
// studio log's reader files them all as inquiry projects, says so in a desktop notification,
// mails one thank-you per address and day through the SMTP peer, and the published form's folder
// was cleared at the Cloudflare stand-in (reached through the test web proxy).

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { afterAll, expect, it } from 'vitest';
import { CLOUDFLARE_TOKEN, type CloudflareStub, startCloudflareStub } from '../js/cloudflareStub';
import { appScripts } from './bundle';
import { clearPitchPeers, pitchPeers, receivedAll, sendingSecrets, sendingSettings } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';
import { type OwnProxy, anyWebProxy, hostPort, proxyEnv, routeHosts } from './webproxy';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const base = `e2e-inquiries-${process.pid}-${Date.now()}`;
const VISITOR = `robin-iq-${process.pid}@example.test`;
const WEBHOOK_VISITOR = `jo-iq-${process.pid}@example.test`;

const found = pitchPeers();
let cloudflare: CloudflareStub | undefined;
let proxy: OwnProxy | undefined;
let home = '';
let driver: WebDriver | undefined;
let session: Session | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;

afterAll(async () => {
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) {
    await routeHosts(proxy, { 'api.cloudflare.com': null }).catch(() => {});
    proxy.stop();
  }
  await cloudflare?.close();
  if (home) rmSync(home, { recursive: true, force: true });
  clearPitchPeers(base, VISITOR);
  try {
    const { execFileSync } = await import('node:child_process');
    execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', 'cloudflare_api_token']);
  } catch {
    // not there
  }
  const mailPeers = process.env.VISTREL_MAIL_PEERS;
  if (mailPeers) rmSync(join(mailPeers, 'received', WEBHOOK_VISITOR), { recursive: true, force: true });
});

async function open(): Promise<Session> {
  driver = await WebDriver.start({ env: { ...appFolders(home), ...proxyEnv(proxy!) } });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  await session.setWindowRect({ width: 1360, height: 900 });
  return session;
}

// Settings, then one of its pages, from the side bar's gear.
async function settingsPage(s: Session, name: string): Promise<void> {
  const page = screenDriver(s);
  await page.click('nav.side .foot button[title="Settings"]', null);
  await page.click('.settings-list button', name);
}

it.skipIf(!found)('files form and webhook requests as inquiries, with one thank-you per address', async () => {
  const peers = found!;
  const clientsUrl = `http://${peers.web}/${base}/clients`;
  cloudflare = await startCloudflareStub();
  cloudflare.addZone('127.0.0.1', 'zone-e2e');
  proxy = await anyWebProxy();
  await routeHosts(proxy, { 'api.cloudflare.com': hostPort(cloudflare.url) });
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-inquiries-'));

  let s = await open();
  let { run, select } = await appScripts(s, 'iq');
  await run(
    `const [settings, secrets] = args;
     for (const [key, value] of Object.entries(secrets)) await iq.invoke('secret_set', { key, value });
     await iq.saveSettings(settings);`,
    // Not the computer that runs the background jobs yet: the first window only publishes, and
    // nothing it reads can be cut off half-way when it closes.
    {
      ...sendingSettings(peers, `${base}/photo-review`),
      timezone: 'America/New_York',
      businessName: 'Harbor Light',
      notifyWhenFocused: true,
      syncEnabled: true,
      syncMain: false,
    },
    { ...sendingSecrets('sk-ant-e2e-inquiries'), cloudflare_api_token: CLOUDFLARE_TOKEN },
  );
  await s.refresh();
  // Toasts replace each other, and a request filed meanwhile has one of its own.
  const toastSeen = await watchToasts(s);

  // ---- Settings → Website form → Publish the form ----
  await settingsPage(s, 'Website form');
  await screenDriver(s).click('.settings-card button', 'Publish the form');
  expect(await toastSeen('Form published.')).toContain('Form published.');
  expect(readFileSync(join(peers.webDir, base, 'clients', 'inquire', 'index.html'), 'utf8')).toContain('Send request');
  expect(cloudflare.purges().flatMap((p) => p.prefixes)).toContain(`127.0.0.1/${base}/clients/inquire/`);

  // ---- a visitor sends the form from a plain browser ----
  browserDriver = await WebDriver.start();
  browser = await browserDriver.newSession({
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
  });
  await browser.navigate(`${clientsUrl}/inquire/`);
  await sleep(3_200);
  await browser.execute(
    `const form = document.querySelector('.vl-form');
     form.querySelector('input[name="kind"][value="nightlife"]').click();
     for (const [name, value] of Object.entries(arguments[0])) form.querySelector('[name="' + name + '"]').value = value;
     form.querySelector('.vl-send').click();`,
    { title: 'Neon Night', date: '2027-06-05', start: '22:00', end: '02:00', where: 'Pier 7', name: 'Robin Vale', email: VISITOR },
  );
  await until('the thank-you card', async () =>
    (await browser!.execute<string>(`const c = document.querySelector('.vl-thanks'); return c ? c.innerText : ''`)).includes(
      'Got it, thank you.',
    ),
  );

  // ---- the webhook, and an outside form posting to it ----
  await screenDriver(s).click('.settings-card button', 'Set up the webhook');
  expect(await toastSeen('Webhook ready. Copy the URL into your form.')).toContain('Webhook ready. Copy the URL into your form.');
  const [token] = await select<{ value: string }>("SELECT value FROM settings WHERE key = 'webhookToken'");
  const hook = `${clientsUrl}/_studio/w.php?t=${JSON.parse(token!.value)}`;
  const post = (fields: Record<string, string>) =>
    fetch(hook, { method: 'POST', body: new URLSearchParams(fields) }).then((r) => r.status);
  const elementor = { 'First Name': 'Jo', 'Last Name': 'Park', 'Your Email': WEBHOOK_VISITOR, 'Event Date': '3/14/2027', form_name: 'Contact' };
  expect(await post({ ...elementor, Message: 'A rooftop launch party.' })).toBe(200);

  // ---- closed: one more request comes in meanwhile ----
  // The next start is the main computer's (the open window keeps what it read).
  expect(await select("SELECT count(*) AS n FROM projects")).toEqual([{ n: 0 }]);
  await run('await iq.saveSettings({ syncMain: true });');
  await session?.delete().catch(() => {});
  await driver?.stop();
  session = undefined;
  expect(await post({ ...elementor, Message: 'And the after-party, same night.' })).toBe(200);

  // ---- restarted: the reader files all three ----
  s = await open();
  ({ run, select } = await appScripts(s, 'iq'));
  const projects = await until(
    'three inquiry projects',
    async () => {
      const rows = await select<{ title: string; notes: string; status: string }>(
        'SELECT title, notes, status FROM projects ORDER BY created_at, rowid',
      );
      return rows.length === 3 && rows;
    },
    120_000,
  );
  expect(projects.map((p) => p.status)).toEqual(['inquiry', 'inquiry', 'inquiry']);
  const robin = projects.find((p) => p.title === 'Neon Night');
  expect(robin?.notes).toContain("Request from your website's booking form");
  expect(robin?.notes).toContain('Where: Pier 7');
  expect(projects.filter((p) => p.notes.includes('Request from your website (Contact form)'))).toHaveLength(2);
  expect(await select('SELECT count(*) AS n FROM clients')).toEqual([{ n: 2 }]);

  // One thank-you per address and day, through the SMTP peer.
  await until(
    'the thank-you mails',
    async () => receivedAll(peers.mailPeers, VISITOR).length === 1 && receivedAll(peers.mailPeers, WEBHOOK_VISITOR).length === 1,
    60_000,
  ).catch(async (e: Error) => {
    const outbox = await select('SELECT to_email, status, error, created_at, sending_at FROM outbox');
    throw new Error(`${e.message}; the outbox holds ${JSON.stringify(outbox)}`);
  });
  await sleep(1_000);
  expect(receivedAll(peers.mailPeers, WEBHOOK_VISITOR)).toHaveLength(1);
  expect(receivedAll(peers.mailPeers, VISITOR)[0]).toContain('Subject: Got your request');

  const log = process.env.VISTREL_NOTIFY_LOG;
  if (log) {
    await until('the notification', async () => readFileSync(log, 'utf8').includes('New request from Robin Vale'));
  }
}, 300_000);
