// The app killed mid-send, in the real window: a pitch, an answer to a reply, a call invite after
// a shoot brief, a client mail from the outbox and the daily digest all go to recipients on which
// the SMTP peer keeps the message and holds back its answer to DATA. Once the peer holds all five
// the app is killed (SIGKILL), then started again on the same profile. After its start-up work and
// first five-minute jobs: nothing was sent a second time, each send that may have gone out says
// so where it is shown and is offered again, the database is sound and every row is still there.
// Then the answer and the invite are sent again, the peer answers, and the app is killed at its
// first write after that answer (strace holds each write to the database's log): what the send
// records is there whole. Last, a payment is recorded and the app killed at its next write, before
// the payment's mail is queued: the next start's jobs send that mail once.

import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { crashAndRelaunch, dbFile, integrity, lostRows, rowIds, slowWrites } from './crash';
import { BODY, NAME, SUBJECT, bakeryReview, clearPitchPeers, pitchPeers, receivedAll, sendingSecrets, sendingSettings } from './pitchPeers';
import { type ProfileWindow, openProfile, removeProfile, seedProfile, sqliteRows } from './profile';
import { until } from './webdriver';

const found = pitchPeers();
const straced = spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', 'true']).status === 0;
if (!straced) console.warn('strace is missing or may not trace here: skipping the kills between writes');
const base = `e2e-crashes-${process.pid}-${Date.now()}`;
// The SMTP peer keeps mail for "stall…" recipients and answers DATA only once a file in its go
// folder lets it.
const stall = (what: string) => `stall-${what}-${process.pid}@client.test`;
const DAY = 86_400_000;
const JOBS_RAN = 'Closed 1 lead whose event has passed.';

let home = '';
let w: ProfileWindow | undefined;
let before: Record<string, string[]> = {};
let ids: Record<string, string> = {};

interface Case {
  name: string;
  to: string;
  // Where the send shows again, what it says there and the button that offers it; the digest
  // goes to the photographer himself and shows nowhere.
  screen?: (w: ProfileWindow) => Promise<void>;
  says?: string;
  offer?: string;
  // Its row as the start-up left it.
  state: () => unknown;
  expected: unknown;
}

const row = (sql: string) => sqliteRows(dbFile(home), sql)[0];
const setting = (key: string) => JSON.parse(String(row(`SELECT value FROM settings WHERE key = '${key}'`)?.value ?? 'null'));

const side = (w: ProfileWindow, label: string) => w.page.side(label);

const CASES: Case[] = [
  {
    name: 'a pitch',
    to: stall('pitch'),
    screen: (w) => side(w, 'Approval queue'),
    says: 'Last attempt: Sending was interrupted; it may have gone out.',
    offer: 'Approve and send',
    state: () => row("SELECT status, error FROM drafts WHERE id = 'd-pitch'"),
    expected: { status: 'pending', error: 'Sending was interrupted; it may have gone out.' },
  },
  {
    name: 'an answer to a reply',
    to: stall('answer'),
    screen: (w) => side(w, 'Replies'),
    says: 'Sending your answer was interrupted; it may have gone out. Check your Sent folder before you send it again.',
    offer: 'Open your reply',
    state: () => row("SELECT answered_at, answer_state, handled FROM replies WHERE id = 'r-answer'"),
    expected: { answered_at: null, answer_state: 'interrupted', handled: 0 },
  },
  {
    name: 'a call invite',
    to: stall('invite'),
    screen: async (w) => {
      await side(w, 'Leads');
      await w.page.click('.leads-open', 'Lantern Cafe');
    },
    says: 'Sending the call invite was interrupted; it may have gone out. Check your Sent folder before you send it again.',
    offer: 'Draft a call invite',
    state: () => row(`SELECT json_extract(call_invite, '$.state') AS state FROM leads WHERE id = '${ids.invite}'`),
    expected: { state: 'interrupted' },
  },
  {
    name: 'a client mail from the outbox',
    to: stall('client'),
    screen: (w) => side(w, 'Clients'),
    says: "didn't send: The app closed while this was sending. Check your Sent folder before sending it again.",
    offer: 'Send',
    state: () => row("SELECT status, error FROM outbox WHERE id = 'ob-client'"),
    expected: { status: 'failed', error: 'The app closed while this was sending. Check your Sent folder before sending it again.' },
  },
  {
    name: 'the digest',
    to: stall('digest'),
    // The day counts as done; the next digest starts where the last one that surely went ended.
    state: () => {
      const last = new Date(setting('digestLastAt'));
      return { today: last.toDateString() === new Date().toDateString(), window: last.getTime() - Date.parse(setting('digestSentAt')) };
    },
    expected: { today: true, window: DAY },
  },
];

afterAll(async () => {
  await w?.close();
  if (home) await removeProfile(home);
  clearPitchPeers(base, CASES[0]!.to);
  const mailPeers = process.env.VISTREL_MAIL_PEERS;
  for (const c of mailPeers ? CASES : []) {
    rmSync(join(mailPeers!, 'received', c.to), { recursive: true, force: true });
    rmSync(join(mailPeers!, 'go', c.to), { force: true });
  }
});

beforeAll(async () => {
  if (!found) return;
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-crashes-'));
  // The digest is due from the first five-minute jobs, 6 s after the start, quiet day or not.
  await seedProfile(home, [], {
    ...sendingSettings(found, base),
    digestOn: true,
    digestHour: 0,
    digestSkipQuiet: false,
    digestTo: stall('digest'),
  });
  w = await openProfile(home);
  const { run } = await appScripts(
    w.session,
    'cr',
    `export { upsertFromPlace, updateLead, getLead } from '${root}/front/leads/store/store';
     export { sendDraft } from '${root}/front/outreach/send';
     export { sendResponse, sendFollowUp } from '${root}/front/inbox/answers';
     export { sendOutboxItem } from '${root}/front/work/mail/outbox';`,
  );

  // ---- a lead to pitch, a reply to answer, a brief to invite to a call, a client mail waiting ----
  const at = new Date().toISOString();
  ids = await run<Record<string, string>>(
    `const [secrets, at, review, places, subject, body, client] = args;
     for (const [key, value] of Object.entries(secrets)) await cr.invoke('secret_set', { key, value });
     const h = await cr.db();
     const ids = {};
     for (const [key, name, email] of places) {
       const { lead } = await cr.upsertFromPlace(
         { id: 'crash-' + key, displayName: { text: name }, formattedAddress: '40 Commercial Street, Portland, ME 04101',
           websiteUri: 'https://' + key + '.test/', email, source: 'osm' },
         { industry: 'Bakery' },
       );
       await cr.updateLead(lead.id, { status: 'audited', contactName: 'Dana', ...review });
       ids[key] = lead.id;
     }
     await h.execute(
       "INSERT INTO drafts (id, lead_id, subject, body, original_subject, original_body, status, created_at, step) VALUES ('d-pitch', $1, $2, $3, $2, $3, 'pending', $4, 0)",
       [ids.pitch, subject, body, at],
     );
     await h.execute(
       \`INSERT INTO replies (id, lead_id, message_id, from_email, from_name, subject, received_at, body, kind, summary, created_at, draft_subject, draft_body)
        VALUES ('r-answer', $1, '<r-answer@client.test>', $2, 'Sam', $3, $4, 'Yes, Thursday works.', 'interested', 'Sam wants Thursday.', $4, $3, 'Thursday it is.')\`,
       [ids.answer, places[1][2], 'Re: ' + subject, at],
     );
     await h.execute(
       "INSERT INTO brandy_answers (id, lead_id, submitted_at, data) VALUES ('b-invite', $1, $2, $3)",
       [ids.invite, at.slice(0, 19) + '+00:00', JSON.stringify({ name: 'Lee', timing: 'This spring', budget: 'About $800' })],
     );
     await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('c-client', 'Maya Chen', $1, $2, $2)", [client, at]);
     await h.execute("INSERT INTO projects (id, client_id, title, slug, created_at, updated_at) VALUES ('p-client', 'c-client', 'Maya and Theo', 'slug-crash', $1, $1)", [at]);
     await h.execute(
       "INSERT INTO outbox (id, project_id, client_id, to_email, subject, body, status, created_at) VALUES ('ob-client', 'p-client', 'c-client', $1, 'Your gallery is ready', 'Hi Maya, the photos are up.', 'pending', $2)",
       [client, at],
     );
     return ids;`,
    sendingSecrets('sk-ant-e2e-crashes'),
    at,
    bakeryReview(at),
    [
      ['pitch', NAME, stall('pitch')],
      ['answer', 'Pier Coffee', stall('answer')],
      ['invite', 'Lantern Cafe', stall('invite')],
    ],
    SUBJECT,
    BODY,
    stall('client'),
  );

  // ---- the four sends a press starts, left running; the digest is the five-minute jobs' own ----
  await run(
    `const [ids, subject, body, to] = args;
     const lead = await cr.getLead(ids.invite);
     const [brief] = await (await cr.db()).select("SELECT submitted_at FROM brandy_answers WHERE id = 'b-invite'");
     const sends = [
       cr.sendDraft('d-pitch', subject, body),
       cr.sendResponse({ id: 'r-answer', leadId: ids.answer, fromEmail: to.answer, messageId: '<r-answer@client.test>', kind: 'interested' },
         'Re: ' + subject, 'Thursday it is.', 'Thursday it is.'),
       cr.sendFollowUp(lead, { submittedAt: brief.submitted_at }, to.invite, 'Re: ' + subject, 'Thanks for the brief.', 'Thanks for the brief.'),
       cr.sendOutboxItem('ob-client'),
     ];
     window.__crashSends = sends.map((p) => p.then(() => 'sent', (e) => String(e)));`,
    ids,
    SUBJECT,
    BODY,
    { answer: stall('answer'), invite: stall('invite') },
  );
  const peers = found;
  await until('every mail kept at the SMTP peer', async () => CASES.every((c) => receivedAll(peers.mailPeers, c.to).length === 1), 60_000).catch(
    async (e: Error) => {
      const ends = await w!.session.executeAsync<string[]>('Promise.all(window.__crashSends).then(arguments[0])');
      throw new Error(`${e.message}; the sends ended: ${ends.join(' | ')}`);
    },
  );

  // ---- killed with all five held between DATA and its answer, and started again ----
  before = rowIds(home, ['leads', 'drafts', 'replies', 'brandy_answers', 'clients', 'projects', 'outbox']);
  w = await crashAndRelaunch(home, w, () =>
    // A lead whose event has passed: the first five-minute jobs close it and say so just before
    // the digest's turn, which shows they ran.
    execFileSync('sqlite3', [
      dbFile(home),
      `INSERT INTO leads (id, place_id, name, status, event, created_at, updated_at)
       VALUES ('past-event', 'past-event', 'Spring Fair', 'new', '{"start":"2020-04-01"}', '${new Date().toISOString()}', '${new Date().toISOString()}')`,
    ]),
  );
  const seen = await w.toasts(JOBS_RAN, 60_000);
  expect(seen, 'the first five-minute jobs after the start').toContain(JOBS_RAN);
}, 180_000);

it.skipIf(!found).each(CASES)('$name that may have gone out is not sent again, and says so where it shows', async (c) => {
  expect(receivedAll(found!.mailPeers, c.to)).toHaveLength(1);
  expect(c.state()).toEqual(c.expected);
  if (!c.screen) return;
  await c.screen(w!);
  await w!.page.waitFor(`"${c.says}"`, async () => (await w!.page.textOf('main')).join().includes(c.says!));
  await w!.page.find('main button', c.offer!);
}, 60_000);

it.skipIf(!found)('the database is sound and holds every row it held before the kill', () => {
  expect(integrity(home)).toBe('ok');
  expect(lostRows(home, before)).toEqual([]);
});

// ---- sent again: killed at the first write after the server's answer ----

interface Recording {
  name: string;
  to: string;
  // The send, given `ids` and `to`.
  send: string;
  state: () => unknown;
  sending: unknown;
  recorded: unknown;
}

const RECORDINGS: Recording[] = [
  {
    name: 'an answer',
    to: stall('answer'),
    send: `return cr.sendResponse({ id: 'r-answer', leadId: ids.answer, fromEmail: to, messageId: '<r-answer@client.test>', kind: 'interested' },
             'Re: ' + subject, 'Thursday it is.', 'Thursday it is.');`,
    state: () => row("SELECT r.answer_state, r.handled, l.status FROM replies r JOIN leads l ON l.id = r.lead_id WHERE r.id = 'r-answer'"),
    sending: { answer_state: 'sending', handled: 0, status: 'audited' },
    recorded: { answer_state: '', handled: 1, status: 'replied' },
  },
  {
    name: 'a call invite',
    to: stall('invite'),
    send: `const [brief] = await (await cr.db()).select("SELECT submitted_at FROM brandy_answers WHERE id = 'b-invite'");
           return cr.sendFollowUp(await cr.getLead(ids.invite), { submittedAt: brief.submitted_at }, to, 'Re: ' + subject, 'Thanks for the brief.', 'Thanks for the brief.');`,
    state: () =>
      row(
        `SELECT json_extract(call_invite, '$.state') AS state, instr(coalesce(notes, ''), 'Sent call invite after the shoot brief on') > 0 AS noted
           FROM leads WHERE id = '${ids.invite}'`,
      ),
    sending: { state: 'sending', noted: 0 },
    recorded: { state: 'sent', noted: 1 },
  },
];

it.skipIf(!found || !straced).each(RECORDINGS)('$name sent again is recorded whole when the app is killed after the server took it', async (c) => {
  const peers = found!;
  const { run } = await appScripts(
    w!.session,
    'cr',
    `export { getLead } from '${root}/front/leads/store/store';
     export { sendResponse, sendFollowUp } from '${root}/front/inbox/answers';`,
  );
  await run(`const [ids, to, subject] = args; void (async () => { ${c.send} })().catch(() => {});`, ids, c.to, SUBJECT);
  await until('the mail sent again kept at the SMTP peer', async () => receivedAll(peers.mailPeers, c.to).length === 2);
  expect(c.state()).toEqual(c.sending);
  await slowWrites(home, 1000);
  mkdirSync(join(peers.mailPeers, 'go'), { recursive: true });
  writeFileSync(join(peers.mailPeers, 'go', c.to), '');
  await until('the first write after the answer', async () => JSON.stringify(c.state()) !== JSON.stringify(c.sending), 30_000);
  w = await crashAndRelaunch(home, w!);
  expect(c.state()).toEqual(c.recorded);
  expect(integrity(home)).toBe('ok');
}, 90_000);

// ---- a payment's mail: killed at the first write after the payment, before its mail is queued ----

it.skipIf(!found || !straced)("a payment's mail the kill left unqueued goes once, from the next start's jobs", async () => {
  const peers = found!;
  const to = `paid-${process.pid}@client.test`;
  try {
    const { run } = await appScripts(w!.session, 'cp', `export { recordPayment } from '${root}/front/work/money/invoices';`);
    await run(
      `const [to, at] = args;
       const h = await cp.db();
       await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('c-paid', 'Ines Roy', $1, $2, $2)", [to, at]);
       await h.execute("INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('p-paid', 'c-paid', 'Roy portraits', 'booked', 'slug-paid', $1, $1)", [at]);
       await h.execute("INSERT INTO invoices (id, project_id, number, status, total_cents, slug, created_at) VALUES ('i-paid', 'p-paid', 'VT-1001', 'sent', 40000, 'inv-paid', $1)", [at]);
       await h.execute("INSERT INTO installments (id, invoice_id, label, amount_cents, due_date) VALUES ('n-paid', 'i-paid', 'Payment in full', 40000, $1)", [at.slice(0, 10)]);`,
      to,
      new Date().toISOString(),
    );
    await slowWrites(home, 1000);
    await run(`void cp.recordPayment('n-paid', { method: 'cash' }).catch(() => {});`);
    await until('the payment written', async () => row("SELECT status FROM installments WHERE id = 'n-paid'")?.status === 'paid');
    // Started again an hour later, as far as the payment and the mail it owes know: its live mail
    // had its time.
    w = await crashAndRelaunch(home, w!, () => {
      expect(sqliteRows(dbFile(home), "SELECT id FROM outbox WHERE project_id = 'p-paid'")).toEqual([]);
      expect(sqliteRows(dbFile(home), "SELECT dedupe FROM mail_intents WHERE project_id = 'p-paid'")).toEqual([{ dedupe: 'rule-tpl-paid:n-paid' }]);
      const hourAgo = new Date(Date.now() - 3_600_000).toISOString();
      execFileSync('sqlite3', [
        dbFile(home),
        `UPDATE installments SET paid_at = '${hourAgo}' WHERE id = 'n-paid'; UPDATE mail_intents SET created_at = '${hourAgo}' WHERE project_id = 'p-paid'`,
      ]);
    });
    await until("the payment's mail at the SMTP peer", async () => receivedAll(peers.mailPeers, to).length > 0, 60_000);
    await until('its row recorded sent', async () => row("SELECT status FROM outbox WHERE project_id = 'p-paid'")?.status === 'sent');
    expect(sqliteRows(dbFile(home), "SELECT dedupe FROM outbox WHERE project_id = 'p-paid'")).toEqual([{ dedupe: 'rule-tpl-paid:n-paid' }]);
    expect(receivedAll(peers.mailPeers, to)).toHaveLength(1);
    expect(integrity(home)).toBe('ok');
  } finally {
    rmSync(join(peers.mailPeers, 'received', to), { recursive: true, force: true });
  }
}, 90_000);
