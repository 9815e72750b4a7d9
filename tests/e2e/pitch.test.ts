// A pitch's whole road in the real window: an audited lead is drafted by Claude (a loopback stand-in
// reached through the test web proxy), sent through the SMTP peer into the dovecot peer's inbox,
// its Snapshot page goes up over the sshd peer and runs on php -S; a real browser (MiniBrowser,
// under WebKitWebDriver) opens the page, its beacon logs the open, and the app's own poll reads it
// back and says who opened it.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import {
  FROM,
  NAME,
  PITCH,
  SUBJECT,
  bakeryReview,
  clearPitchPeers,
  pitchPeers,
  plainText,
  receivedMail,
  sendingSecrets,
  sendingSettings,
  startClaude,
} from './pitchPeers';
import { type Session, WebDriver, appFolders, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
// A mailbox of its own on the dovecot peer (any user logs in there), so no other test's mail mixes in.
const USER = `pitch-${process.pid}`;
const TO = `${USER}@inbox.test`;
const TOAST = `${NAME} just opened their Snapshot.`;

const base = `e2e-pitch-${process.pid}-${Date.now()}`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Claude answers every request with the pitch (the draft asks for it, the polish for a rewrite
// of it), and what was asked is kept.
interface Asked {
  system: string;
  content: string;
  apiKey: string;
}
const asked: Asked[] = [];
let claude: Server | undefined;
let app: ProxiedWindow | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;
let browserHome = '';

afterAll(async () => {
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  if (browserHome) rmSync(browserHome, { recursive: true, force: true });
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  clearPitchPeers(base, TO);
});

// "14-Dec-2026", the date form of an IMAP search.
function imapDate(d: Date): string {
  const month = d.toLocaleString('en-US', { month: 'short', timeZone: 'UTC' });
  return `${String(d.getUTCDate()).padStart(2, '0')}-${month}-${d.getUTCFullYear()}`;
}

const found = pitchPeers();

it.skipIf(!found)('drafts, sends and publishes a pitch, and hears when the lead opens the Snapshot', async () => {
  const peers = found!;
  const siteUrl = `http://${peers.web}/${base}`;
  const stub = await startClaude((ask, req) => {
    asked.push({
      system: ask.system?.[0]?.text ?? '',
      content: String(ask.messages[0]?.content ?? ''),
      apiKey: String(req.headers['x-api-key'] ?? ''),
    });
    return PITCH;
  });
  claude = stub.server;
  const claudePort = stub.port;
  app = await windowBehindProxy('vistrel-e2e-pitch-', { 'api.anthropic.com': `127.0.0.1:${claudePort}` }, { scriptMs: 120_000 });
  const { session } = app;

  const { run, select } = await appScripts(
    session,
    'pitch',
    `export { upsertFromPlace, updateLead, getLead } from '${root}/front/leads/store/store';
     export { draftPitch } from '${root}/front/outreach/pitch';
     export { sendDraft } from '${root}/front/outreach/send';
     export { testTracker, viewsFor } from '${root}/front/pages/tracker';`,
  );

  // ---- a photographer set up to send and to host, and one audited lead ----
  const auditedAt = new Date().toISOString();
  const leadId = await run<string>(
    `const [settings, secrets, place, patch] = args;
     for (const [key, value] of Object.entries(secrets)) await pitch.invoke('secret_set', { key, value });
     await pitch.saveSettings(settings);
     const { lead } = await pitch.upsertFromPlace(place, { industry: 'Bakery' });
     await pitch.updateLead(lead.id, patch);
     return lead.id;`,
    sendingSettings(peers, base),
    sendingSecrets('sk-ant-e2e-pitch'),
    {
      id: `e2e-pitch-${process.pid}`,
      displayName: { text: NAME },
      formattedAddress: '40 Commercial Street, Portland, ME 04101',
      websiteUri: 'https://harborbakery.test/',
      email: TO,
      source: 'osm',
    },
    { status: 'audited', ...bakeryReview(auditedAt) },
  );

  // ---- drafted by Claude, then sent as the queue would send it ----
  const draftId = await run<string>('return pitch.draftPitch(args[0]);', leadId);
  const draftAsk = asked.find((a) => a.system.includes('Write one short cold e-mail'));
  expect(draftAsk, `asked: ${asked.map((a) => a.system.slice(0, 60)).join(' | ')}`).toBeDefined();
  expect(draftAsk!.content).toContain(`BUSINESS: ${NAME}`);
  expect(draftAsk!.apiKey).toBe('sk-ant-e2e-pitch');
  const [draft] = await select<{ subject: string; body: string; status: string }>(
    'SELECT subject, body, status FROM drafts WHERE id = $1',
    [draftId],
  );
  expect(draft).toMatchObject({ subject: SUBJECT, status: 'pending' });
  expect(draft!.body).toContain('{{snapshot}}');

  const url = await run<string>('const [id, s, b] = args; return pitch.sendDraft(id, s, b);', draftId, draft!.subject, draft!.body);
  expect(url).toMatch(new RegExp(`^${siteUrl.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/[a-z0-9]{20}/$`));
  const slug = url.slice(siteUrl.length + 1, -1);

  // What went out: at the SMTP peer, and in the recipient's inbox on the dovecot peer.
  const sent = receivedMail(peers, TO);
  expect(sent).toMatch(new RegExp(`^Subject: ${SUBJECT}\\r?$`, 'm'));
  const text = plainText(sent);
  expect(text).toContain(url);
  expect(text).not.toContain('{{');
  const inbox = await run<{ subject: string; text: string; fromEmail: string }[]>(
    `const [config, from, since] = args;
     return pitch.invoke('imap_search_from', { config, addresses: [from], sinceDate: since });`,
    { host: '127.0.0.1', port: 10993, username: USER },
    FROM,
    imapDate(new Date(Date.now() - 86_400_000)),
  );
  expect(inbox).toHaveLength(1);
  expect(inbox[0]).toMatchObject({ subject: SUBJECT, fromEmail: FROM });
  expect(inbox[0]!.text).toContain(url);

  // What was recorded.
  expect(await select('SELECT status FROM drafts WHERE id = $1', [draftId])).toEqual([{ status: 'sent' }]);
  expect(await select('SELECT to_email, subject FROM sends WHERE lead_id = $1', [leadId])).toEqual([
    { to_email: TO, subject: SUBJECT },
  ]);
  expect(await run('return (await pitch.getLead(args[0])).status;', leadId)).toBe('sent');

  // The page is live.
  const page = await fetch(url);
  expect(page.status).toBe(200);
  expect(await page.text()).toContain(NAME);

  // ---- a reader opens it in a real browser; its beacon logs the open ----
  browserHome = mkdtempSync(join(tmpdir(), 'vistrel-e2e-minibrowser-'));
  browserDriver = await WebDriver.start({ env: { ...appFolders(browserHome), HOME: browserHome, no_proxy: '*', NO_PROXY: '*' } });
  browser = await browserDriver.newSession({
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
  });
  await browser.navigate(url);
  expect(await browser.title()).toContain(NAME);
  const log = join(peers.webDir, base, '_vistrel', 'views.log.php');
  const logged = (kind: string) =>
    existsSync(log) && readFileSync(log, 'utf8').split('\n').some((l) => l.includes(`"s":"${slug}","e":"${kind}"`));
  const waitFor = async (kind: string) => {
    for (let i = 0; i < 200 && !logged(kind); i++) await sleep(100);
    expect(logged(kind), `views log: ${existsSync(log) ? readFileSync(log, 'utf8') : 'none'}`).toBe(true);
  };
  await waitFor('open');
  // Closing the window hides the page: the beacon reports the seconds it was read.
  await browser.delete();
  browser = undefined;
  await waitFor('ping');

  // ---- the app's poll (4 s after start, with the hosting and tracker ready) names the lead ----
  await session.refresh();
  const toastSeen = await watchToasts(session);
  const seen = await toastSeen(TOAST, 60_000);
  expect(seen).toContain(TOAST);
  const views = await run<{ opens: number; seconds: number }>('return pitch.viewsFor(args[0]);', slug);
  expect(views.opens).toBe(1);
  // Shown for at least the 2.5 s before the open was sent.
  expect(views.seconds).toBeGreaterThanOrEqual(2);
  const tags = await run<{ value: string }[]>('return (await pitch.getLead(args[0])).tags;', leadId);
  expect(tags.map((t) => t.value)).toContain('Viewed Snapshot');

  expect(await run<string>('return pitch.testTracker();')).toBe(
    'View tracking and the questionnaire inbox both work, and their logs are private.',
  );
}, 180_000);
