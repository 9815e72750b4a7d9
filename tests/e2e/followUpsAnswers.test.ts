// After the pitch, in the real window: a lead pitched four days ago gets its follow-up from the
// five-minute job, approved in the queue and sent to the SMTP peer in the pitch's thread; the
// lead's answer lands in the dovecot peer's INBOX and is answered from its card, in the same
// thread, as plain text with the signature. Then the newsletter's "Test connection" and "Sync
// now" read the stand-in for EmailOctopus, and "Send me one now" mails a digest. Claude and
// EmailOctopus are loopback stand-ins behind the test web proxy.

import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { type Server, createServer, request } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { NEWSLETTER_KEYS, type NewsletterStub, startNewsletterStub } from '../js/newsletterStub';
import { appScripts, root } from './bundle';
import {
  BODY,
  FROM,
  NAME,
  SUBJECT,
  bakeryReview,
  clearPitchPeers,
  header,
  pitchPeers,
  plainText,
  sendingSecrets,
  sendingSettings,
  startClaude,
  waitForMail,
} from './pitchPeers';
import { type Session, screenDriver, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const DAY = 86_400_000;
// The photographer's own mailbox on the dovecot peer; the leads' addresses are outside
// inbox.test, so what is sent to them stays at the SMTP peer.
const USER = `followups-${process.pid}`;
const TO = `dana-fu-${process.pid}@harborbakery.test`;
const OTHER_TO = `sam-fu-${process.pid}@piercoffee.test`;
const DIGEST_TO = `digest-${process.pid}@harborlight.test`;
const LEFT = `gone-${process.pid}@example.test`;
const LIST = 'list-e2e';
const SIGNATURE = 'Arlo Reyes\nHarbor Light Photography';
const PITCH_ID = `<pitch-${process.pid}@harborlight.test>`;
const ANSWER_ID = `answer-fu-${process.pid}@harborbakery.test`;

const FOLLOW_UP_TOAST = '1 follow-up drafted and waiting in the approval queue.';
const WATCH_LINE = 'Watching your inbox, so new replies show up within seconds.';
const FOLLOW_UP_BODY =
  'Hi Dana, the same morning light would make a strong card for the spring menu too. I could shoot both on one early visit before you open, in about an hour, with nothing for your staff to set up. Want me to hold a morning that week?';
const REPLY_TEXT = 'Yes, a morning that week works. Could you do Thursday before seven?';
const ANSWER_BODY =
  'Thursday before seven works for me. I will be at the back door at six with one light and a small bag, and out before your first customer. I will send the shot list tomorrow so you can add anything I missed.';
const READING = { kind: 'interested', summary: 'Dana wants a Thursday morning.', next_step: 'Confirm Thursday.' };

const base = `e2e-followups-${process.pid}-${Date.now()}`;

// What Claude was asked, by the prompt's kind.
const asked = { followUp: [] as string[], reply: [] as string[], sort: 0, other: [] as string[] };

function claudeAnswer(system: string, content: string): string {
  if (system.includes('FOLLOW-UP RULES:')) {
    asked.followUp.push(content);
    return JSON.stringify({ body: FOLLOW_UP_BODY });
  }
  if (system.startsWith('You sort replies')) {
    asked.sort++;
    return JSON.stringify(READING);
  }
  if (system.startsWith('You write a short e-mail reply')) {
    asked.reply.push(content);
    return JSON.stringify({ body: ANSWER_BODY });
  }
  // The humanizer: the version it was given back, as it stands.
  if (system.startsWith('Revise one short email')) {
    return JSON.stringify({ body: content.includes(ANSWER_BODY) ? ANSWER_BODY : FOLLOW_UP_BODY });
  }
  asked.other.push(system.slice(0, 80));
  return '{}';
}

// The stand-in serves each service under a path prefix; the app asks EmailOctopus's own host, so
// this front puts the prefix on.
async function prefixed(target: string, prefix: string): Promise<{ server: Server; port: number }> {
  const to = new URL(target);
  const server = createServer((req, res) => {
    const upstream = request(
      { host: to.hostname, port: to.port, method: req.method, path: `${prefix}${req.url}`, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', () => res.writeHead(502).end());
    req.pipe(upstream);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: (server.address() as AddressInfo).port };
}

// ---- the window ----

const found = pitchPeers();
let claude: Server | undefined;
let newsletter: NewsletterStub | undefined;
let front: Server | undefined;
let app: ProxiedWindow | undefined;
let session: Session;
let page: ReturnType<typeof screenDriver>;
let toastSeen: (text: string, ms?: number) => Promise<string[]>;
let run: <T>(body: string, ...args: unknown[]) => Promise<T>;
let select: <T>(query: string, values?: unknown[]) => Promise<T[]>;
let leadId = '';
let otherId = '';

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  front?.closeAllConnections();
  front?.close();
  await newsletter?.close();
  clearPitchPeers(base, TO);
  try {
    execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', 'emailoctopus_api_key']);
  } catch {
    // not there
  }
  const mailPeers = process.env.VISTREL_MAIL_PEERS;
  if (mailPeers) {
    for (const to of [OTHER_TO, DIGEST_TO]) rmSync(join(mailPeers, 'received', to), { recursive: true, force: true });
    rmSync(join(mailPeers, 'mail', USER), { recursive: true, force: true });
  }
});

const side = (label: string) => page.side(label);

beforeAll(async () => {
  if (!found) return;
  const peers = found;
  const stub = await startClaude((ask) => claudeAnswer(ask.system?.[0]?.text ?? '', String(ask.messages[0]?.content ?? '')));
  claude = stub.server;
  newsletter = await startNewsletterStub();
  const octopus = await prefixed(newsletter.url, '/emailoctopus');
  front = octopus.server;
  app = await windowBehindProxy(
    'vistrel-e2e-followups-',
    { 'api.anthropic.com': `127.0.0.1:${stub.port}`, 'api.emailoctopus.com': `127.0.0.1:${octopus.port}` },
    { scriptMs: 120_000 },
  );
  session = app.session;
  await session.setWindowRect({ width: 1360, height: 900 });

  ({ run, select } = await appScripts(
    session,
    'fu',
    `export { upsertFromPlace, updateLead, getLead } from '${root}/front/leads/store/store';
     export { recordSend } from '${root}/front/outreach/db';`,
  ));

  // ---- a photographer who sends, reads the peer's mailbox and has a newsletter without its key yet ----
  const settings = {
    ...sendingSettings(peers, base),
    imapHost: '127.0.0.1',
    imapPort: 10993,
    imapUsername: USER,
    inboxCheckMinutes: 0,
    signature: SIGNATURE,
    followUps: 2,
    followUpDays: [4, 7],
    newsletterProvider: 'emailoctopus',
    newsletterListId: LIST,
    newsletterFormUrl: 'https://eocampaign1.com/form/e2e',
    digestOn: false,
    digestTo: DIGEST_TO,
  };
  // Two pitched leads: one four days ago (due its first follow-up), one two days ago (not yet).
  // They are pitched just now at first: the page open while they are seeded runs its jobs on its
  // own timer, and a follow-up it drafted would toast on a page about to go.
  const now = Date.now();
  const pitched = [
    {
      place: {
        id: `e2e-fu-${process.pid}`,
        displayName: { text: NAME },
        formattedAddress: '40 Commercial Street, Portland, ME 04101',
        websiteUri: 'https://harborbakery.test/',
        email: TO,
        source: 'osm',
      },
      patch: {
        status: 'audited',
        contactName: 'Dana',
        snapshotUrl: `http://${peers.web}/${base}/harbor/`,
        ...bakeryReview(new Date(now - 5 * DAY).toISOString()),
      },
      pitchedAt: new Date(now - 4 * DAY - 3_600_000).toISOString(),
      messageId: PITCH_ID,
      domain: 'harborbakery.test',
    },
    {
      place: {
        id: `e2e-fu-other-${process.pid}`,
        displayName: { text: 'Pier Coffee' },
        formattedAddress: '3 Custom House Wharf, Portland, ME 04101',
        websiteUri: 'https://piercoffee.test/',
        email: OTHER_TO,
        source: 'osm',
      },
      patch: {
        status: 'audited',
        contactName: 'Sam',
        snapshotUrl: `http://${peers.web}/${base}/pier/`,
        ...bakeryReview(new Date(now - 3 * DAY).toISOString()),
      },
      pitchedAt: new Date(now - 2 * DAY).toISOString(),
      messageId: `<pitch-other-${process.pid}@harborlight.test>`,
      domain: 'piercoffee.test',
    },
  ];
  const ids = await run<string[]>(
    `const [settings, secrets, pitched, subject, body, sentAt] = args;
     for (const [key, value] of Object.entries(secrets)) await fu.invoke('secret_set', { key, value });
     await fu.saveSettings(settings);
     const ids = [];
     for (const p of pitched) {
       const { lead } = await fu.upsertFromPlace(p.place, { industry: 'Bakery' });
       await fu.updateLead(lead.id, p.patch);
       const h = await fu.db();
       const draftId = 'pitch-' + lead.id;
       await h.execute(
         "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at, step, reader) VALUES ($1, $2, $3, $4, $3, $4, 'approved', $5, 0, $6)",
         [draftId, lead.id, subject, body, sentAt, 'The owner-baker'],
       );
       await fu.recordSend(h, {
         id: 'send-' + lead.id, draft_id: draftId, lead_id: lead.id, to_email: p.place.email, subject, sent_at: sentAt,
         result: '250 OK', message_id: p.messageId, first: true,
         entries: [[p.place.email, 'email'], [p.domain, 'domain']], reason: 'Pitched ' + sentAt.slice(0, 10),
       });
       ids.push(lead.id);
     }
     return ids;`,
    settings,
    sendingSecrets('sk-ant-e2e-followups'),
    pitched,
    SUBJECT,
    BODY,
    new Date(now).toISOString(),
  );
  [leadId, otherId] = [ids[0]!, ids[1]!];

  // ---- the app starts on these settings; its five-minute jobs first run 6 s in, by when the
  // pitches are dated back ----
  await session.refresh();
  toastSeen = await watchToasts(session);
  await run(
    `const h = await fu.db();
     for (const [id, at] of args[0]) {
       await h.execute('UPDATE sends SET sent_at = $2 WHERE lead_id = $1', [id, at]);
       await h.execute("UPDATE drafts SET created_at = $2, sent_at = $2 WHERE lead_id = $1 AND status = 'sent'", [id, at]);
       await h.execute('UPDATE leads SET sent_at = $2 WHERE id = $1', [id, at]);
     }`,
    [
      [leadId, pitched[0]!.pitchedAt],
      [otherId, pitched[1]!.pitchedAt],
    ],
  );
  page = screenDriver(session);
}, 180_000);

it.skipIf(!found)('drafts a due follow-up in the background, sends it in the thread, and answers the reply from its card', async () => {
  const peers = found!;

  // ---- the five-minute job drafts one follow-up: the due lead's, not the one pitched two days ago ----
  expect(await toastSeen(FOLLOW_UP_TOAST, 30_000)).toContain(FOLLOW_UP_TOAST);
  const drafts = await select<{ lead_id: string; subject: string; body: string; step: number; status: string }>(
    "SELECT lead_id, subject, body, step, status FROM drafts WHERE status = 'pending'",
  );
  expect(drafts).toEqual([{ lead_id: leadId, subject: `Re: ${SUBJECT}`, body: FOLLOW_UP_BODY, step: 1, status: 'pending' }]);
  // Written from the thread: the pitch as sent, its Snapshot token as words.
  expect(asked.followUp).toHaveLength(1);
  expect(asked.followUp[0]).toContain('EMAILS ALREADY SENT IN THIS THREAD:');
  expect(asked.followUp[0]).toContain(BODY.split('{{snapshot}}').join('[link to their free photo review]'));
  expect(asked.followUp[0]).toContain('This is follow-up 1 of 2.');

  // ---- approved in the queue: it goes out as a reply to the pitch ----
  await side('Approval queue');
  await page.waitFor(
    'the follow-up',
    async () => (await page.textOf('.queue-draft-head h2')).join() === `Follow-up 1 · To Dana at ${NAME}`,
  );
  const snapshot = `http://${peers.web}/${base}/harbor/`;
  await page.click('.queue-draft button', 'Approve and send');
  const sentToast = `Sent. Snapshot: ${snapshot}`;
  expect(await toastSeen(sentToast)).toContain(sentToast);

  const [, followUpSend] = await select<{ message_id: string; subject: string }>(
    'SELECT message_id, subject FROM sends WHERE lead_id = $1 ORDER BY sent_at',
    [leadId],
  );
  expect(followUpSend?.subject).toBe(`Re: ${SUBJECT}`);
  const followUpId = followUpSend!.message_id;
  const followUp = await waitForMail(peers.mailPeers, TO, 1);
  expect(header(followUp, 'Message-ID')).toBe(followUpId);
  expect(header(followUp, 'Subject')).toBe(`Re: ${SUBJECT}`);
  expect(header(followUp, 'In-Reply-To')).toBe(PITCH_ID);
  expect(header(followUp, 'References')).toBe(PITCH_ID);
  expect(header(followUp, 'List-Unsubscribe')).toBe(`<mailto:${FROM}?subject=unsubscribe>`);
  expect(plainText(followUp)).toContain(FOLLOW_UP_BODY);
  expect(await select('SELECT status FROM leads WHERE id = $1', [leadId])).toEqual([{ status: 'sent' }]);

  // ---- the lead answers the follow-up; the watcher's push files it, and its answer is drafted ----
  await side('Replies');
  await page.waitFor('the watcher live', async () => (await page.textOf('.rp-lead')).some((t) => t.includes(WATCH_LINE)), 30_000);
  execFileSync('doveadm', ['-c', join(peers.mailPeers, 'dovecot-idle.conf'), 'save', '-u', USER, '-m', 'INBOX'], {
    input: [
      `From: Dana Price <${TO}>`,
      `To: ${FROM}`,
      `Subject: Re: ${SUBJECT}`,
      `Date: ${new Date().toUTCString()}`,
      `Message-ID: <${ANSWER_ID}>`,
      `In-Reply-To: ${followUpId}`,
      `References: ${PITCH_ID} ${followUpId}`,
      'MIME-Version: 1.0',
      'Content-Type: text/plain; charset=utf-8',
      '',
      REPLY_TEXT,
      '',
    ].join('\r\n'),
  });
  const repliedToast = `${NAME} replied to your pitch.`;
  expect(await toastSeen(repliedToast, 15_000)).toContain(repliedToast);
  await page.waitFor(
    'the drafted answer',
    async () =>
      (await select<{ n: number }>("SELECT count(*) AS n FROM replies WHERE lead_id = $1 AND draft_body != ''", [leadId]))[0]?.n === 1,
  );
  expect(asked.reply).toHaveLength(1);
  // Drafted from the follow-up, the last e-mail he sent, and their answer to it.
  expect(asked.reply[0]).toContain(`THE SENDER'S ORIGINAL PITCH:\n${FOLLOW_UP_BODY}`);
  expect(asked.reply[0]).toContain(REPLY_TEXT);

  // ---- answered from its card: the stored draft, which the open page picks up, then "Send to …" twice ----
  await page.waitFor('the card', async () => (await page.textOf('.replies-page article.reply')).length === 1);
  await page.waitFor(
    'the waiting answer',
    async () => (await page.textOf('.replies-page .rp-waiting')).join() === 'Your answer is written and waiting. Nothing sends until you do.',
  );
  await page.click('.replies-page button', 'Open your reply');
  await page.waitFor('the composer', async () => (await page.textOf('.rp-compose')).length === 1);
  expect(await session.execute('return document.querySelector(".rp-compose-body").value')).toBe(ANSWER_BODY);
  // Opening the stored draft asks Claude nothing more.
  expect(asked.reply).toHaveLength(1);
  await page.click('.rp-compose button', `Send to ${TO}`);
  await page.click('.rp-compose button', 'Click again to send');
  const answeredToast = "Sent. It's in the same thread as their reply.";
  expect(await toastSeen(answeredToast)).toContain(answeredToast);

  const answer = await waitForMail(peers.mailPeers, TO, 2);
  expect(header(answer, 'Subject')).toBe(`Re: ${SUBJECT}`);
  expect(header(answer, 'In-Reply-To')).toBe(`<${ANSWER_ID}>`);
  expect(header(answer, 'References')).toBe(`${PITCH_ID} ${followUpId} <${ANSWER_ID}>`);
  expect(header(answer, 'List-Unsubscribe')).toBeUndefined();
  expect(header(answer, 'Content-Type')).toMatch(/^text\/plain\b/i);
  expect(plainText(answer).trimEnd()).toBe(`${ANSWER_BODY}\n\n${SIGNATURE}`);

  // Recorded: the reply answered and handled, the card gone; an answer is no pitch.
  await page.waitFor('the empty tab', async () => (await page.textOf('.rp-empty')).join() === 'No replies waiting.');
  const [reply] = await select<{ handled: number; answered_at: string | null }>(
    'SELECT handled, answered_at FROM replies WHERE lead_id = $1',
    [leadId],
  );
  expect(reply?.handled).toBe(1);
  expect(reply?.answered_at).toBeTruthy();
  expect(await select('SELECT count(*) AS n FROM sends WHERE lead_id = $1', [leadId])).toEqual([{ n: 2 }]);
  expect(await select('SELECT status FROM leads WHERE id IN ($1, $2) ORDER BY name', [leadId, otherId])).toEqual([
    { status: 'replied' },
    { status: 'sent' },
  ]);
  expect(asked.other).toEqual([]);
}, 180_000);

it.skipIf(!found)('tests the newsletter key, syncs who joined and left, and mails a digest on demand', async () => {
  const peers = found!;
  const stub = newsletter!;
  stub.people = [
    { email: TO, joinedAt: new Date(Date.now() - 3_600_000).toISOString(), lists: [LIST] },
    {
      email: LEFT,
      joinedAt: new Date(Date.now() - 20 * DAY).toISOString(),
      leftAt: new Date(Date.now() - 2 * 3_600_000).toISOString(),
      lists: [LIST],
    },
  ];
  const saveKey = async (key: string) => {
    await session.sendKeys(await page.field('.settings-card', 'EmailOctopus API key'), key);
    await page.click('.secret-field button', 'Save');
    // Saved: the input empties and shows the stored key's mask.
    await page.waitFor('the saved key', () =>
      session.execute<boolean>(
        'const i = document.querySelector(".secret-field input"); return !!i && i.value === "" && i.placeholder.startsWith("Saved ");',
      ),
    );
  };

  // ---- Settings → Newsletter: a wrong key is refused in the service's words, the right one connects ----
  await side('Settings');
  await page.click('.settings-list button', 'Newsletter');
  await saveKey('eo-wrong-key');
  await page.click('.settings-card button', 'Test connection');
  const refused = 'Your API key is invalid or has been revoked.';
  expect(await toastSeen(refused)).toContain(refused);

  await saveKey(NEWSLETTER_KEYS.emailoctopus);
  await page.click('.settings-card button', 'Test connection');
  const connected = 'Connected to "Studio notes".';
  expect(await toastSeen(connected)).toContain(connected);

  // ---- "Sync now": the lead who joined is tagged, the one who left goes on do-not-contact ----
  await page.click('.settings-card button', 'Sync now');
  const synced = `${NAME} joined your list.`;
  expect(await toastSeen(synced)).toContain(synced);
  const tags = await run<{ value: string }[]>('return (await fu.getLead(args[0])).tags;', leadId);
  expect(tags.map((t) => t.value)).toContain('Joined newsletter');
  const leftOn = new Date(Date.now() - 2 * 3_600_000).toISOString().slice(0, 10);
  expect(await select('SELECT value, reason FROM suppression WHERE value = $1', [LEFT])).toEqual([
    { value: LEFT, reason: `Unsubscribed from EmailOctopus newsletter ${leftOn}` },
  ]);
  expect((await run<{ newsletterLastSync: string }>('return fu.loadSettings();')).newsletterLastSync).not.toBe('');
  // Every read went to the list, with the key as a bearer token.
  const reads = stub.requests.filter((r) => r.authorization === `Bearer ${NEWSLETTER_KEYS.emailoctopus}`);
  expect(reads.map((r) => `${r.path} ${r.query.status ?? ''}`.trim()).sort()).toEqual([
    `/lists/${LIST}`,
    `/lists/${LIST}/contacts subscribed`,
    `/lists/${LIST}/contacts unsubscribed`,
  ]);

  // ---- Settings → Digest and schedules: "Send me one now" ----
  await page.click('.settings-list button', 'Digest and schedules');
  await page.click('.settings-card button', 'Send me one now');
  const digestToast = `Sent a digest of the last 24 hours to ${DIGEST_TO}.`;
  expect(await toastSeen(digestToast)).toContain(digestToast);
  const digest = await waitForMail(peers.mailPeers, DIGEST_TO, 1);
  expect(header(digest, 'Subject')).toBe('VISTREL: a quiet day');
  expect(header(digest, 'Content-Type')).toMatch(/^multipart\/alternative/i);
  const text = plainText(digest);
  // Of the three sends, only the follow-up went out in the last day.
  expect(text).toContain('SINCE THE LAST DIGEST\n- 1 pitch sent');
  expect(text).not.toContain('REPLIES WAITING');
  expect(text).toMatch(/Sent by VISTREL from your \S+\.\s*$/);
}, 120_000);
