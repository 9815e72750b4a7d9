// A client asks by mail to move their session, in the real window: the mail lands in the
// photographer's INBOX on the dovecot peer, the inbox check files it against the client's project
// and has Claude (a loopback stand-in behind the test web proxy) read the new time, and the card
// on the Replies screen offers the move on the studio's clock, which is not the computer's. Two
// clicks move the booking, and the client gets the updated invitation through the SMTP peer.
// Another client's asked-for time that has passed since is not offered, and an invitation the
// SMTP peer refuses (it refuses recipients whose name starts with "refuse") shows on the card,
// after a reload too.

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
const REFUSED_EMAIL = `refuse-bm-${process.pid}@client.test`;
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
let opened: ReturnType<typeof openApp> | undefined;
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

// The window on a photographer who pitched a bakery, whose owner became a client with a session
// booked, on the Replies screen once its first check has run; opened once for the tests here.
async function openApp() {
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
  return { peers, session, run, select, page, toastSeen };
}

it.skipIf(!found)('moves a session to the time a client asked for by mail, and mails them the new invite', async () => {
  const { peers, select, page, toastSeen } = await (opened ??= openApp());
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

it.skipIf(!found)('offers no move to a time that has passed, and shows on the card an invite the server refused', async () => {
  const { peers, session, run, select, page } = await (opened ??= openApp());

  // ---- a second client, whose address the SMTP peer refuses, with two replies filed earlier: one
  // asks for yesterday morning, the other for 3 PM twelve days out ----
  const at = new Date(Date.now() - 3 * DAY).toISOString();
  const later = dateInZone(Date.now() + 12 * DAY, STUDIO_ZONE);
  const [ly, lm, ld] = later.split('-').map(Number) as [number, number, number];
  const start = new Date(zoned(ly, lm, ld, '10:00', STUDIO_ZONE)).toISOString();
  const moveTo = new Date(zoned(ly, lm, ld, '15:00', STUDIO_ZONE)).toISOString();
  const yesterday = dateInZone(Date.now() - DAY, STUDIO_ZONE);
  const [py, pm, pd] = yesterday.split('-').map(Number) as [number, number, number];
  const passedTo = new Date(zoned(py, pm, pd, '09:00', STUDIO_ZONE)).toISOString();
  await run(
    `const [at, email, start, end, replies] = args;
     const h = await bm.db();
     await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('C2', 'Rafe Okoro', $1, $2, $2)", [email, at]);
     await h.execute("INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('P2', 'C2', 'Okoro headshots', 'booked', 'okorobm', $1, $1)", [at]);
     await h.execute(
       'INSERT INTO bookings (id, project_id, client_id, title, start, "end", status, name, email, source, sequence, token, created_at) ' +
       "VALUES ('B2', 'P2', 'C2', 'Headshots', $1, $2, 'confirmed', 'Rafe Okoro', $3, 'manual', 0, 'tok-b2-0123456789', $4)",
       [start, end, email, at],
     );
     for (const [id, summary, moveTo] of replies) {
       await h.execute(
         'INSERT INTO replies (id, lead_id, message_id, from_email, from_name, subject, received_at, body, kind, summary, next_step, handled, created_at, project_id, booking_id, move_to) ' +
         "VALUES ($1, NULL, $2, $3, 'Rafe Okoro', 'Re: Booked', $4, 'Could we move it?', 'client', $5, '', 0, $4, 'P2', 'B2', $6)",
         [id, id + '@client.test', email, at, summary, moveTo],
       );
     }`,
    at,
    REFUSED_EMAIL,
    start,
    new Date(Date.parse(start) + HOUR).toISOString(),
    [
      ['R-passed', 'Rafe asks to move it to yesterday morning.', passedTo],
      ['R-later', 'Rafe asks to move it to 3 PM.', moveTo],
    ],
  );
  await session.refresh();
  const toastSeen = await watchToasts(session);
  await page.side('Replies');
  await page.waitFor('both cards', async () => (await page.textOf('.replies-page .rp-move')).length === 2);

  // The time gone by is said, and only the time to come is offered.
  const card = (summary: string, part: string) =>
    run<string[]>(
      `const [summary, part] = args;
       const card = [...document.querySelectorAll('.replies-page article.reply')].find((a) => a.querySelector('.rp-summary')?.textContent === summary);
       return [...(card?.querySelectorAll(part) ?? [])].map((e) => e.textContent.trim());`,
      summary,
      part,
    );
  const passed = 'Rafe asks to move it to yesterday morning.';
  expect(await card(passed, '.rp-move p')).toEqual([`They asked for ${momentText(passedTo, STUDIO_ZONE)}, which has passed. Reply to find another time.`]);
  expect(await card(passed, 'button')).not.toContainEqual(expect.stringMatching(/^Move it to /));
  const label = `Move it to ${momentText(moveTo, STUDIO_ZONE)}`;
  expect(await card('Rafe asks to move it to 3 PM.', '.rp-move button')).toEqual([label]);

  // ---- two clicks move it; the peer refuses the invitation, and the toast says so ----
  await page.waitFor('the calendar free', async () => (await page.textOf('.replies-page .rp-free')).join() === 'That time is free.');
  await page.click('.replies-page .rp-move button', label);
  await page.click('.replies-page .rp-move button', 'Click again to move it and email them');
  const reason = `The server refused the recipient: 550 5.1.1 <${REFUSED_EMAIL}>: Recipient address rejected: User unknown`;
  const refused = `Moved, but the new invite didn't go out: ${reason}`;
  expect(await toastSeen(refused)).toContain(refused);
  expect(await select("SELECT start, sequence FROM bookings WHERE id = 'B2'")).toEqual([{ start: moveTo, sequence: 1 }]);
  expect(await select("SELECT status, error FROM outbox WHERE dedupe LIKE '%:B2:1'")).toEqual([{ status: 'failed', error: expect.stringContaining(reason) }]);
  expect(receivedAll(peers.mailPeers, REFUSED_EMAIL)).toEqual([]);
  // The reply asking for the time gone by still waits for him.
  expect(await select("SELECT id, handled FROM replies WHERE id LIKE 'R-%' ORDER BY id")).toEqual([
    { id: 'R-later', handled: 1 },
    { id: 'R-passed', handled: 0 },
  ]);

  // ---- the handled card keeps the refusal, after a reload too ----
  const unsent = `The new invite didn't go out: ${reason}`;
  for (const reload of [false, true]) {
    if (reload) {
      await session.refresh();
      await page.side('Replies');
    }
    // Counted once the list is in: the first move's reply and this one.
    await page.waitFor('the tabs', async () => (await page.textOf('.rp-tabs button')).includes('Handled (2)'));
    await page.click('.rp-tabs button', 'Handled (2)');
    await page.waitFor('the refusal on the card', async () => (await card('Rafe asks to move it to 3 PM.', '.rp-move p')).join() === unsent);
  }
}, 180_000);
