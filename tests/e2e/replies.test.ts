// A reply's road in the real window: a pitch goes out to the SMTP peer; the lead's answer to it
// lands in the photographer's INBOX on the dovecot peer, the core's watcher hears it, and the
// app's check files it within seconds: the toast, the side bar's count, the card under "Needs
// you" and, once done, under "Handled". On the lead page, "Find their emails" files the lead's
// older mail that the check passes over because it predates the pitch. Claude is a loopback
// stand-in behind the test web proxy.

import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import {
  NAME,
  PITCH,
  SUBJECT,
  bakeryReview,
  clearPitchPeers,
  pitchPeers,
  receivedMail,
  sendingSecrets,
  sendingSettings,
  startClaude,
} from './pitchPeers';
import { type Session, screenDriver, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

// The photographer's own mailbox on the dovecot peer (any user logs in there); the lead's address
// is outside inbox.test, so the pitch stays at the SMTP peer and never mixes in.
const USER = `replies-${process.pid}`;
const TO = `dana-${process.pid}@harborbakery.test`;
const TOAST = `${NAME} replied to your pitch.`;
const WATCH_LINE = 'Watching your inbox, so new replies show up within seconds.';
// From a save into the INBOX to the toast: the watcher's push, the app's 3 s wait, the check.
const PUSH_MS = 10_000;
const DAY = 86_400_000;

const base = `e2e-replies-${process.pid}-${Date.now()}`;

const REPLY_TEXT = 'Yes, please send the shot list. Mornings before seven work best for us.';
const OLDER_TEXT = 'Do you also shoot the spring menu? We are printing new cards in March.';
// Claude's readings: the older mail is a question, the answer to the pitch an interested reply.
const READINGS = {
  interested: { kind: 'interested', summary: 'Dana wants the shot list.', next_step: 'Send the shot list.' },
  question: { kind: 'question', summary: 'Dana asks about the spring menu.', next_step: 'Say yes and give a price.' },
};

let claude: Server | undefined;
let app: ProxiedWindow | undefined;
const sorted: string[] = [];

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  clearPitchPeers(base, TO);
  const mailPeers = process.env.VISTREL_MAIL_PEERS;
  if (mailPeers) rmSync(join(mailPeers, 'mail', USER), { recursive: true, force: true });
});

function answer(system: string, content: string): string {
  if (!system.startsWith('You sort replies')) return PITCH;
  sorted.push(content);
  return JSON.stringify(content.includes('spring menu') ? READINGS.question : READINGS.interested);
}

// A message as a mail client sends it, CRLF line ends.
function message(head: Record<string, string>, text: string): string {
  const lines = Object.entries(head).map(([k, v]) => `${k}: ${v}`);
  return [...lines, 'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', '', text, ''].join('\r\n');
}

// Into the photographer's INBOX, as a delivery would put it: the watcher sees the mailbox grow.
function deliver(mailPeers: string, eml: string): void {
  execFileSync('doveadm', ['-c', join(mailPeers, 'dovecot-idle.conf'), 'save', '-u', USER, '-m', 'INBOX'], { input: eml });
}

// The side bar's Replies entry: its count, or 0 without a badge.
const repliesBadge = (session: Session) =>
  session.execute<number>(
    `const b = [...document.querySelectorAll('.side button')].find((e) => e.firstChild && e.textContent.trim().startsWith('Replies'));
     const n = b?.querySelector('.badge')?.textContent;
     return n ? Number(n) : 0;`,
  );

const found = pitchPeers();

it.skipIf(!found)('files a reply to a pitch within seconds of its arrival, and the older mail the lead search finds', async () => {
  const peers = found!;
  const stub = await startClaude((ask) => answer(ask.system?.[0]?.text ?? '', String(ask.messages[0]?.content ?? '')));
  claude = stub.server;
  app = await windowBehindProxy('vistrel-e2e-replies-', { 'api.anthropic.com': `127.0.0.1:${stub.port}` }, { scriptMs: 120_000 });
  const { session } = app;
  await session.setWindowRect({ width: 1360, height: 900 });

  const { run, select } = await appScripts(
    session,
    'replies',
    `export { upsertFromPlace, updateLead } from '${root}/front/leads/store/store';
     export { draftPitch } from '${root}/front/outreach/pitch';
     export { sendDraft } from '${root}/front/outreach/send';`,
  );

  // ---- a photographer who sends, hosts and reads the peer's mailbox; one audited lead ----
  // No timed checks after the first: what files the reply is the watcher's push.
  const settings = { ...sendingSettings(peers, base), imapHost: '127.0.0.1', imapPort: 10993, imapUsername: USER, inboxCheckMinutes: 0 };
  const leadId = await run<string>(
    `const [settings, secrets, place, patch] = args;
     for (const [key, value] of Object.entries(secrets)) await replies.invoke('secret_set', { key, value });
     await replies.saveSettings(settings);
     const { lead } = await replies.upsertFromPlace(place, { industry: 'Bakery' });
     await replies.updateLead(lead.id, patch);
     return lead.id;`,
    settings,
    sendingSecrets('sk-ant-e2e-replies'),
    {
      id: `e2e-replies-${process.pid}`,
      displayName: { text: NAME },
      formattedAddress: '40 Commercial Street, Portland, ME 04101',
      websiteUri: 'https://harborbakery.test/',
      email: TO,
      source: 'osm',
    },
    { status: 'audited', contactName: 'Dana', ...bakeryReview(new Date().toISOString()) },
  );

  // ---- the pitch, drafted by Claude and sent to the SMTP peer ----
  const draftId = await run<string>('return replies.draftPitch(args[0]);', leadId);
  const [draft] = await select<{ subject: string; body: string }>('SELECT subject, body FROM drafts WHERE id = $1', [draftId]);
  await run('const [id, s, b] = args; return replies.sendDraft(id, s, b);', draftId, draft!.subject, draft!.body);
  const [send] = await select<{ message_id: string; sent_at: string }>('SELECT message_id, sent_at FROM sends WHERE lead_id = $1', [leadId]);
  expect(send!.message_id).toMatch(/^<.+@.+>$/);
  expect(receivedMail(peers, TO)).toContain(`Message-ID: ${send!.message_id}`);

  // ---- the app starts on these settings: its first check runs, the watcher goes live ----
  const before = new Date().toISOString();
  await session.refresh();
  const toastSeen = await watchToasts(session);
  const page = screenDriver(session);
  await page.click('.side button', 'Replies');
  await page.waitFor('the watcher live', async () => (await page.textOf('.rp-lead')).some((t) => t.includes(WATCH_LINE)), 30_000);
  await page.waitFor('the first check', async () => (await run<{ inboxLastCheck: string }>('return replies.loadSettings();')).inboxLastCheck > before);
  expect(await page.textOf('.rp-empty')).toEqual(['No replies waiting.']);

  // ---- two mails from the lead: one from before the pitch, then the answer to it ----
  const pitchedAt = Date.parse(send!.sent_at);
  deliver(
    peers.mailPeers,
    message(
      {
        From: `Dana Price <${TO}>`,
        To: settings.fromEmail,
        Subject: 'Spring menu photos',
        Date: new Date(pitchedAt - 2 * DAY).toUTCString(),
        'Message-ID': `<older-${process.pid}@harborbakery.test>`,
      },
      OLDER_TEXT,
    ),
  );
  const arrived = Date.now();
  deliver(
    peers.mailPeers,
    message(
      {
        From: `Dana Price <${TO}>`,
        To: settings.fromEmail,
        Subject: `Re: ${SUBJECT}`,
        Date: new Date().toUTCString(),
        'Message-ID': `<answer-${process.pid}@harborbakery.test>`,
        'In-Reply-To': send!.message_id,
        References: send!.message_id,
      },
      `${REPLY_TEXT}\r\n\r\nOn Mon, Mar 2, 2026 at 9:00 AM Sam Lee <${settings.fromEmail}> wrote:\r\n> ${SUBJECT}`,
    ),
  );

  // ---- filed by the push: the toast, the count, the card under "Needs you" ----
  const seen = await toastSeen(TOAST, PUSH_MS);
  if (!seen.includes(TOAST)) {
    // Which step stalled: the push (no check since the arrival), the check, or the page.
    const { inboxLastCheck } = await run<{ inboxLastCheck: string }>('return replies.loadSettings();');
    expect.fail(
      `no "${TOAST}" ${Date.now() - arrived} ms after the arrival at ${new Date(arrived).toISOString()}; ` +
        `last check ${inboxLastCheck}; toasts: ${seen.join(' | ') || 'none'}; ${(await page.textOf('.rp-lead')).join(' ')}`,
    );
  }
  const filed = await select<{ kind: string; from_email: string; handled: number; body: string }>(
    'SELECT kind, from_email, handled, body FROM replies WHERE lead_id = $1',
    [leadId],
  );
  // The older mail predates the pitch: the check passes over it.
  expect(filed).toEqual([{ kind: 'interested', from_email: TO, handled: 0, body: REPLY_TEXT }]);
  expect(sorted).toHaveLength(1);
  expect(await select('SELECT status FROM leads WHERE id = $1', [leadId])).toEqual([{ status: 'replied' }]);

  await page.waitFor('the badge', async () => (await repliesBadge(session)) === 1);
  await page.waitFor('the card', async () => (await page.textOf('.replies-page article.reply')).length === 1);
  expect(await page.textOf('.rp-tabs button')).toEqual(['Needs you (1)', 'Handled (0)']);
  expect(await page.textOf('.replies-page .rp-kind')).toEqual(['Interested']);
  expect(await page.textOf('.replies-page .rp-who')).toEqual([NAME]);
  expect(await page.textOf('.replies-page .rp-summary')).toEqual([READINGS.interested.summary]);

  // ---- "Done": the card moves to "Handled" and the count goes ----
  await page.click('.replies-page button', 'Done');
  await page.waitFor('the empty tab', async () => (await page.textOf('.rp-empty')).join() === 'No replies waiting.');
  expect(await page.textOf('.rp-tabs button')).toEqual(['Needs you (0)', 'Handled (1)']);
  await page.waitFor('no badge', async () => (await repliesBadge(session)) === 0);
  await page.click('.rp-tabs button', 'Handled (1)');
  await page.waitFor('the handled card', async () => (await page.textOf('.replies-page article.reply.handled')).length === 1);
  expect(await page.textOf('.replies-page article.reply button')).toContain('Move back to inbox');
  expect(await select('SELECT handled FROM replies WHERE lead_id = $1', [leadId])).toEqual([{ handled: 1 }]);

  // ---- the lead page shows it; the search files the older mail ----
  await page.click('.replies-page .rp-who', NAME);
  await page.waitFor('the lead page', async () => (await page.textOf('h1')).includes(NAME));
  await page.waitFor('its reply', async () => (await page.textOf('.lp-replies article.reply')).length === 1);
  expect(await page.textOf('.lp-replies .rp-summary')).toEqual([READINGS.interested.summary]);

  await page.click('button', 'Find their emails');
  const searched = `Found 1 new email from ${TO}.`;
  expect(await toastSeen(searched)).toContain(searched);
  await page.waitFor('both replies', async () => (await page.textOf('.lp-replies article.reply')).length === 2);
  // Newest first: the answer to the pitch, then the older question.
  expect(await page.textOf('.lp-replies .rp-kind')).toEqual(['Interested', 'Question']);
  expect(await page.textOf('.lp-replies .rp-summary')).toEqual([READINGS.interested.summary, READINGS.question.summary]);
  expect(sorted).toHaveLength(2);
  expect(sorted[1]).toContain(OLDER_TEXT);
  expect(
    await select<{ message_id: string; kind: string; handled: number }>(
      'SELECT message_id, kind, handled FROM replies WHERE lead_id = $1 ORDER BY received_at',
      [leadId],
    ),
  ).toEqual([
    { message_id: `older-${process.pid}@harborbakery.test`, kind: 'question', handled: 0 },
    { message_id: `answer-${process.pid}@harborbakery.test`, kind: 'interested', handled: 1 },
  ]);
  // A new question waits again.
  await page.waitFor('the badge back', async () => (await repliesBadge(session)) === 1);
}, 180_000);
