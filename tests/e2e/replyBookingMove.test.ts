// A client asks by mail to move their session, in the real window: the mail lands in the
// photographer's INBOX on the dovecot peer, the inbox check files it against the client's project
// and has Claude (a loopback stand-in behind the test web proxy) read the new time, and the card
// on the Replies screen offers the move on the studio's clock, which is not the computer's. Two
// clicks move the booking, and the client gets the updated invitation through the SMTP peer.

import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { dateInZone, momentText, zoned } from '../../front/core/lib/zones';
import { appScripts } from './bundle';
import {
  FROM,
  clearPitchPeers,
  events,
  header,
  icsUtc,
  mimeParts,
  pitchPeers,
  receivedAll,
  sendingSecrets,
  sendingSettings,
  startClaude,
  waitForMail,
} from './pitchPeers';
import { screenDriver, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const STUDIO_ZONE = 'America/New_York';
// The computer's own clock: the card must not show the move on it.
const COMPUTER_ZONE = 'Europe/Berlin';
const USER = `bookmove-${process.pid}`;
const CLIENT_NAME = 'Dana Whitfield';
const CLIENT_EMAIL = `dana-bm-${process.pid}@client.test`;
const LEAD_EMAIL = `hello-bm-${process.pid}@harborbakery.test`;
const TITLE = 'Portrait session';
const MOVED = 'Moved. Your calendar is updated and they have the new invite.';
const DAY = 86_400_000;
const HOUR = 3_600_000;
const base = `e2e-bookmove-${process.pid}-${Date.now()}`;

// The session ten days out, 2 to 3 PM in New York; she asks for 5 PM the same day.
const day = dateInZone(Date.now() + 10 * DAY, STUDIO_ZONE);
const [y, m, d] = day.split('-').map(Number) as [number, number, number];
const OLD_START = new Date(zoned(y, m, d, '14:00', STUDIO_ZONE)).toISOString();
const NEW_START = new Date(zoned(y, m, d, '17:00', STUDIO_ZONE)).toISOString();
const READING = { summary: 'Dana asks to move the session to 5 PM.', next_step: 'Move it if 5 PM works.', move_to: `${day}T17:00` };

let claude: Server | undefined;
let app: ProxiedWindow | undefined;
const asked: string[] = [];

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  clearPitchPeers(base, CLIENT_EMAIL);
  const mailPeers = process.env.VISTREL_MAIL_PEERS;
  if (mailPeers) rmSync(join(mailPeers, 'mail', USER), { recursive: true, force: true });
});

const found = pitchPeers();

it.skipIf(!found)('moves a session to the time a client asked for by mail, and mails them the new invite', async () => {
  const peers = found!;
  const stub = await startClaude((ask) => {
    asked.push(`${ask.system?.[0]?.text ?? ''}\n---\n${String(ask.messages[0]?.content ?? '')}`);
    return JSON.stringify(READING);
  });
  claude = stub.server;
  app = await windowBehindProxy(
    'vistrel-e2e-bookmove-',
    { 'api.anthropic.com': `127.0.0.1:${stub.port}` },
    { env: { TZ: COMPUTER_ZONE }, scriptMs: 120_000 },
  );
  const { session } = app;
  await session.setWindowRect({ width: 1360, height: 900 });
  const { run, select } = await appScripts(session, 'bm');

  // ---- a photographer who pitched a bakery, whose owner became a client with a session booked ----
  const at = new Date(Date.now() - 20 * DAY).toISOString();
  const settings = {
    ...sendingSettings(peers, base),
    timezone: STUDIO_ZONE,
    businessName: 'Harbor Light',
    imapHost: '127.0.0.1',
    imapPort: 10993,
    imapUsername: USER,
    inboxCheckMinutes: 0,
  };
  await run(
    `const [settings, secrets, at, client, lead, booking] = args;
     for (const [key, value] of Object.entries(secrets)) await bm.invoke('secret_set', { key, value });
     await bm.saveSettings(settings);
     const h = await bm.db();
     await h.execute("INSERT INTO leads (id, name, status, email, created_at, updated_at) VALUES ('L1', 'Harbor Bakery', 'client', $1, $2, $2)", [lead, at]);
     await h.execute("INSERT INTO sends (id, lead_id, to_email, subject, sent_at, message_id) VALUES ('S1', 'L1', $1, 'The first loaves', $2, '<pitch-bm@harborlight.test>')", [lead, at]);
     await h.execute("INSERT INTO clients (id, name, email, lead_id, created_at, updated_at) VALUES ('C1', $1, $2, 'L1', $3, $3)", [client.name, client.email, at]);
     await h.execute("INSERT INTO projects (id, client_id, lead_id, title, status, slug, created_at, updated_at) VALUES ('P1', 'C1', 'L1', 'Whitfield portraits', 'booked', 'whitfieldbm', $1, $1)", [at]);
     await h.execute(
       'INSERT INTO bookings (id, project_id, client_id, title, start, "end", status, name, email, source, sequence, token, created_at) ' +
       "VALUES ('B1', 'P1', 'C1', $1, $2, $3, 'confirmed', $4, $5, 'manual', 0, 'tok-b1-0123456789', $6)",
       [booking.title, booking.start, booking.end, client.name, client.email, at],
     );`,
    settings,
    sendingSecrets('sk-ant-e2e-bookmove'),
    at,
    { name: CLIENT_NAME, email: CLIENT_EMAIL },
    LEAD_EMAIL,
    { title: TITLE, start: OLD_START, end: new Date(Date.parse(OLD_START) + HOUR).toISOString() },
  );

  // ---- the app starts on these settings; its first check runs ----
  const before = new Date().toISOString();
  await session.refresh();
  const toastSeen = await watchToasts(session);
  const page = screenDriver(session);
  await page.click('.side button', 'Replies');
  await page.waitFor('the first check', async () => (await run<{ inboxLastCheck: string }>('return bm.loadSettings();')).inboxLastCheck > before, 30_000);
  expect(await page.textOf('.rp-empty')).toEqual(['No replies waiting.']);

  // ---- her answer to the booking's mail arrives; "Check now" files it ----
  const eml = [
    `From: ${CLIENT_NAME} <${CLIENT_EMAIL}>`,
    `To: ${FROM}`,
    `Subject: Re: Booked: ${TITLE}`,
    `Date: ${new Date().toUTCString()}`,
    `Message-ID: <move-${process.pid}@client.test>`,
    'In-Reply-To: <abcdefghijkmnpqrstuvwxyz2.studio@harborlight.test>',
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    'Something came up at two. Could we push it to 5 the same day?',
    '',
    'On Monday, Arlo Reyes wrote:',
    "> You're booked.",
    '',
  ].join('\r\n');
  execFileSync('doveadm', ['-c', join(peers.mailPeers, 'dovecot-idle.conf'), 'save', '-u', USER, '-m', 'INBOX'], { input: eml });
  await page.click('.replies-page button', 'Check now');
  await page.waitFor('the card', async () => (await page.textOf('.replies-page article.reply')).length === 1, 30_000);
  expect(await page.textOf('.replies-page .rp-kind')).toEqual(['Client']);
  expect(await page.textOf('.replies-page .rp-summary')).toEqual([READING.summary]);
  // Claude was shown the booking and the studio's clock.
  const read = asked.filter((a) => a.startsWith('You read an e-mail from a client'));
  expect(read).toHaveLength(1);
  expect(read[0]).toContain(`Their booking:\n<booking>\n${TITLE}, `);
  expect(read[0]).toContain(`(${STUDIO_ZONE}).`);

  // ---- the move, on the studio's clock, with the calendar's answer beside it ----
  const label = `Move it to ${momentText(NEW_START, STUDIO_ZONE)}`;
  expect(momentText(NEW_START, COMPUTER_ZONE)).not.toBe(momentText(NEW_START, STUDIO_ZONE));
  await page.waitFor('the move', async () => (await page.textOf('.replies-page .rp-move button')).includes(label));
  await page.waitFor('the calendar free', async () => (await page.textOf('.replies-page .rp-free')).join() === 'That time is free.');

  const again = 'Click again to move it and email them';
  await page.click('.replies-page .rp-move button', label);
  // One click only arms it: nothing has moved and nothing has gone out.
  await page.waitFor('the armed button', async () => (await page.textOf('.replies-page .rp-move button')).includes(again));
  expect(receivedAll(peers.mailPeers, CLIENT_EMAIL)).toEqual([]);
  expect(await select('SELECT sequence FROM bookings')).toEqual([{ sequence: 0 }]);
  await page.click('.replies-page .rp-move button', again);
  expect(await toastSeen(MOVED)).toContain(MOVED);

  // Handled: out of "Needs you", and no move offered on it any more.
  await page.waitFor('the empty tab', async () => (await page.textOf('.rp-empty')).join() === 'No replies waiting.');
  expect(await page.textOf('.rp-tabs button')).toEqual(['Needs you (0)', 'Handled (1)']);
  await page.click('.rp-tabs button', 'Handled (1)');
  await page.waitFor('the handled card', async () => (await page.textOf('.replies-page article.reply.handled')).length === 1);
  expect(await page.textOf('.replies-page .rp-move')).toEqual([]);

  // ---- what she gets: the moved session's invitation, same event, next revision ----
  const mail = await waitForMail(peers.mailPeers, CLIENT_EMAIL, 1);
  expect(header(mail, 'Subject')).toMatch(/^Moved: /);
  const parts = mimeParts(mail);
  const text = parts.find((p) => /content-type:\s*text\/plain/i.test(p.head))?.text ?? '';
  expect(text).toContain('The updated invite is attached and replaces the old one in your calendar.');
  const invite = parts.find((p) => /filename="?invite\.ics"?/i.test(p.head));
  expect(invite?.head).toMatch(/content-type:\s*text\/calendar;[^\r\n]*method=REQUEST/i);
  expect(events(invite!.text)).toEqual([
    expect.objectContaining({
      UID: 'B1@vistrel',
      SEQUENCE: '1',
      DTSTART: icsUtc(NEW_START),
      DTEND: icsUtc(new Date(Date.parse(NEW_START) + HOUR).toISOString()),
    }),
  ]);
  expect(await select('SELECT start, sequence, status FROM bookings')).toEqual([{ start: NEW_START, sequence: 1, status: 'confirmed' }]);
}, 180_000);
