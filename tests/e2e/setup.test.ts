// A fresh profile set up in the real window the way a new user does it, with the keyboard and the
// pointer: the Claude key tested against a loopback stand-in, home found through a stand-in
// geocoder, a test mail sent over STARTTLS to the SMTP peer, and the sending domain checked through
// the DNS-over-HTTPS peer (the web services all reached through the test web proxy). The finished
// set-up opens Today, a restart on the same profile starts there, and About shows the version of
// a build without an update key.

import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { peerEnv } from './peers';
import { clearPitchPeers, receivedMail, startClaude } from './pitchPeers';
import { HOME_LABEL, setupPage as pageOf, startGeocoder } from './setupSteps';
import { type Session, WebDriver, appCapabilities, appFolders, watchToasts } from './webdriver';
import { type WebProxy, proxyEnv, routeHosts, runWebProxy } from './webproxy';

const ENTER = '\uE007';

const CLAUDE_KEY = `sk-ant-e2e-setup-${process.pid}`;
// A domain of the DNS peer's zones whose SPF, DKIM (selector s1) and DMARC records are in order.
const FROM = `setup-${process.pid}@studio.example.com`;
const TOWN = 'Portland, ME';
const POSTAL = '12 Wharf Street, Portland, ME 04101';

let claude: Server | undefined;
let geocoder: Server | undefined;
let driver: WebDriver | undefined;
let session: Session | undefined;
let home = '';
let proxy: WebProxy | undefined;
const routes: Record<string, string> = {};

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) await routeHosts(proxy, Object.fromEntries(Object.keys(routes).map((h) => [h, null]))).catch(() => {});
  for (const server of [claude, geocoder]) {
    server?.closeAllConnections();
    server?.close();
  }
  if (home) rmSync(home, { recursive: true, force: true });
  clearPitchPeers(`e2e-setup-${process.pid}`, FROM);
});

async function openApp(env: NodeJS.ProcessEnv): Promise<Session> {
  driver = await WebDriver.start({ env });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 60_000 });
  await session.setWindowRect({ width: 1360, height: 900 });
  return session;
}

const peers = peerEnv('VISTREL_WEB_PROXY', 'VISTREL_WEB_PROXY_DIR', 'VISTREL_MAIL_PEERS', 'VISTREL_DOH', 'VISTREL_DOH_DIR');

it.skipIf(!peers)('leads a fresh profile through steps 1 to 4 into Today, where a restart starts again', async () => {
  const { VISTREL_MAIL_PEERS: mailPeers, VISTREL_DOH: doh, VISTREL_DOH_DIR: dohDir } = peers!;
  proxy = runWebProxy()!;
  // The keyring is shared with the other window tests: no key of theirs may make a step look done.
  clearPitchPeers(`e2e-setup-${process.pid}`, FROM);

  const keysSeen: string[] = [];
  const stub = await startClaude((_ask, req) => {
    keysSeen.push(String(req.headers['x-api-key']));
    return 'ready';
  });
  claude = stub.server;
  const places: string[] = [];
  const osm = await startGeocoder(places);
  geocoder = osm.server;
  Object.assign(routes, {
    'api.anthropic.com': `127.0.0.1:${stub.port}`,
    'nominatim.openstreetmap.org': `127.0.0.1:${osm.port}`,
    'cloudflare-dns.com': doh,
  });
  await routeHosts(proxy, routes);

  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-setup-'));
  const env = { ...appFolders(home), ...proxyEnv(proxy) };
  let s = await openApp(env);
  let page = pageOf(s);
  let toasts = await watchToasts(s);

  // ---- a fresh profile opens on Set-up, the way on closed ----
  await page.waitFor('the Set-up screen', async () => (await page.textOf('main h1')).includes('Set up VISTREL'));
  expect(await page.mainButton()).toEqual({ text: 'Finish steps 1 to 4', disabled: true });
  expect((await page.steps()).slice(0, 4)).toEqual(
    ['AI Assistance', 'Home location', 'Sending mailbox', 'Domain health'].map((label) => ({ label, done: false })),
  );
  expect(await page.cardTitle()).toBe('1. AI Assistance');

  // ---- 1: the key pasted into the keyring, then tested ----
  await s.sendKeys(await page.field('Claude API key'), CLAUDE_KEY + ENTER);
  expect(await toasts('Saved to your keyring.')).toContain('Saved to your keyring.');
  await page.click('.settings-card button', 'Test key');
  expect(await toasts('Claude says: ready')).toContain('Claude says: ready');
  expect(keysSeen).toEqual([CLAUDE_KEY]);
  await page.waitFor('step 1 ticked', async () => (await page.done()).includes('AI Assistance'));

  // ---- 2: home found by its name ----
  await page.click('.settings-card .card-actions button', 'Next');
  await page.waitFor('step 2', async () => (await page.cardTitle()) === '2. Home location');
  await page.type('Home town or ZIP', TOWN);
  await page.click('.settings-card button', 'Find');
  expect(await toasts(`Home set to ${HOME_LABEL}`)).toContain(`Home set to ${HOME_LABEL}`);
  expect(places).toEqual([TOWN]);
  await page.waitFor('step 2 ticked', async () => (await page.done()).includes('Home location'));

  // ---- 3: the mailbox, and a test mail over STARTTLS that lands at the SMTP peer ----
  await page.click('.settings-card .card-actions button', 'Next');
  await page.fillMailbox(FROM);
  const sent = `Test email sent to ${FROM}. Check your inbox.`;
  expect(await toasts(sent, 60_000)).toContain(sent);
  const mail = receivedMail({ mailPeers } as Parameters<typeof receivedMail>[0], FROM);
  expect(mail).toMatch(/^Subject: VISTREL test email\r?$/m);
  expect(mail).toMatch(new RegExp(`^From: .*Arlo Reyes.*<${FROM}>\\r?$`, 'm'));
  expect(mail).toContain("If you're reading this, VISTREL can send from your mailbox.");
  await page.waitFor('step 3 ticked', async () => (await page.done()).includes('Sending mailbox'));

  // ---- 4: the postal address, and the domain checked through DNS-over-HTTPS ----
  await page.click('.settings-card .card-actions button', 'Next');
  await page.waitFor('step 4', async () => (await page.cardTitle()) === '4. Domain health');
  expect(await page.mainButton()).toEqual({ text: 'Finish steps 1 to 4', disabled: true });
  const logFile = join(dohDir, 'doh-requests.log');
  const mark = statSync(logFile).size;
  await page.type('Business postal address', POSTAL);
  await page.type('DKIM selector', 's1');
  await page.click('.settings-card button', 'Check my domain');
  await page.waitFor('the findings', async () => (await page.textOf('.sect-findings .sect-pill')).length === 3);
  expect(await page.textOf('.settings-card h3.sect-heading')).toContain('studio.example.com');
  expect(await page.textOf('.sect-findings .sect-pill')).toEqual(['Pass', 'Pass', 'Pass']);
  const asked = readFileSync(logFile).subarray(mark).toString('utf8').split('\n').filter(Boolean);
  expect(asked.map((l) => (JSON.parse(l) as { name: string }).name).sort()).toEqual(
    ['_dmarc.studio.example.com', 's1._domainkey.studio.example.com', 'studio.example.com'],
  );
  await page.waitFor('step 4 ticked', async () => (await page.done()).includes('Domain health'));

  // ---- the four done: on to Today ----
  await page.waitFor('the main button enabled', async () => !(await page.mainButton()).disabled);
  expect(await page.mainButton()).toEqual({ text: 'Start finding leads', disabled: false });
  await page.click('.setup .page-head button.primary', 'Start finding leads');
  await page.waitFor('Today', async () => (await page.textOf('main h1')).includes('Today'));

  // ---- closed and opened again on the same profile: it starts on Today, home kept ----
  await s.closeWindow().catch(() => {});
  session = undefined;
  await driver?.stop();
  driver = undefined;
  s = await openApp(env);
  page = pageOf(s);
  await page.waitFor('Today after the restart', async () => (await page.textOf('main h1')).length > 0);
  expect(await page.textOf('main h1')).toEqual(['Today']);
  // The line under the heading waits for the settings, which a busy machine reads after the first paint.
  await page.waitFor('the home line', async () => (await page.textOf('.today-title .hint')).length > 0);
  expect(await page.textOf('.today-title .hint')).toEqual([`Home: ${HOME_LABEL}`]);
  expect(await page.textOf('nav.side > button')).not.toContain('Setup');

  // ---- About: the version, and no update check in a build without an update key ----
  toasts = await watchToasts(s);
  await page.click('nav.side .foot button[title="About VISTREL"]', null);
  await page.waitFor('About', async () => (await page.textOf('.about-version')).length === 1);
  expect(await page.textOf('.about-version')).toEqual(['Version 1.0.0 · US only']);
  await page.waitFor('the update line', async () => ((await page.textOf('.about-update'))[0] ?? '') !== '');
  expect(await page.textOf('.about-update')).toEqual(["Updates aren't set up in this build."]);
  expect(await page.textOf('main button')).not.toContain('Check for updates');
}, 240_000);
