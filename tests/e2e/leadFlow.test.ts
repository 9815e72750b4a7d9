// One lead's road through the screens, in the real window with the keyboard and the pointer: the
// Leads list filtered by typing, the lead opened, a person added, a call logged and read by Claude
// (a loopback stand-in behind the test web proxy) and its plan applied, a pitch drafted, and the
// draft approved in the queue: the mail lands at the SMTP peer and the Snapshot page on the sshd
// peer's web folder.

import { existsSync, readFileSync } from 'node:fs';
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

const TO = `flow-${process.pid}@inbox.test`;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const ENTER = '\uE007';

const base = `e2e-flow-${process.pid}-${Date.now()}`;

// Claude: the note's reading for the note reader, the pitch for everything else.
const asked: string[] = [];
let claude: Server | undefined;
let app: ProxiedWindow | undefined;

function answer(system: string): string {
  asked.push(system.slice(0, 80));
  return system.includes('logged a note about a prospective client')
    ? JSON.stringify({
        summary: 'Dana wants the morning idea by email.',
        next_step: 'Send the pitch.',
        event_change: {},
        contacts: [],
        status: 'replied',
        going_ahead: false,
      })
    : PITCH;
}

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  clearPitchPeers(base, TO);
});

const found = pitchPeers();

it.skipIf(!found)('finds a lead by typing, adds a person, applies a call, drafts and approves its pitch into the peers', async () => {
  const peers = found!;
  const siteUrl = `http://${peers.web}/${base}`;
  const stub = await startClaude((ask) => answer(ask.system?.[0]?.text ?? ''));
  claude = stub.server;
  const claudePort = stub.port;
  app = await windowBehindProxy('vistrel-e2e-flow-', { 'api.anthropic.com': `127.0.0.1:${claudePort}` }, { scriptMs: 120_000 });
  const { session } = app;
  await session.setWindowRect({ width: 1360, height: 900 });

  const { run, select } = await appScripts(
    session,
    'flow',
    `export { upsertFromPlace, updateLead } from '${root}/front/leads/store/store';`,
  );

  // ---- a photographer set up to send and to host, one audited lead among others ----
  const auditedAt = new Date().toISOString();
  const leadId = await run<string>(
    `const [settings, secrets, leads] = args;
     for (const [key, value] of Object.entries(secrets)) await flow.invoke('secret_set', { key, value });
     await flow.saveSettings(settings);
     let first = '';
     for (const [place, patch] of leads) {
       const { lead } = await flow.upsertFromPlace(place, { industry: 'Bakery' });
       await flow.updateLead(lead.id, patch);
       first ||= lead.id;
     }
     return first;`,
    sendingSettings(peers, base),
    sendingSecrets('sk-ant-e2e-flow'),
    [
      [
        { id: `e2e-flow-${process.pid}`, displayName: { text: NAME }, formattedAddress: '40 Commercial Street, Portland, ME 04101', websiteUri: 'https://harborbakery.test/' },
        { status: 'audited', email: TO, contactName: 'Dana', ...bakeryReview(auditedAt) },
      ],
      [{ id: `e2e-flow-b-${process.pid}`, displayName: { text: 'Dune Books' }, formattedAddress: '9 Fore Street, Portland, ME 04101' }, {}],
      [{ id: `e2e-flow-c-${process.pid}`, displayName: { text: 'Pier Coffee' }, formattedAddress: '2 Pier Road, Portland, ME 04101' }, {}],
    ],
  );

  // The screens read the settings as they start.
  await session.refresh();
  await watchToasts(session);
  const page = screenDriver(session);
  const names = () => page.textOf('.leads-open');

  // ---- Leads: typing in the search box narrows the list; Enter on the name opens the lead ----
  await page.click('.side button', 'Leads');
  await page.waitFor('three leads', async () => (await names()).length === 3);
  await session.sendKeys(await page.find('input[aria-label="Search leads"]', null), 'harbor');
  await page.waitFor('the one match', async () => (await names()).join() === NAME);
  await session.sendKeys(await page.find('.leads-open', NAME), ENTER);
  await page.waitFor('the lead page', async () => (await page.textOf('h1')).includes(NAME));

  // ---- a person added by hand ----
  await page.click('button', 'Add a person');
  await session.sendKeys(await page.field('.people-form', 'Name'), 'Sam Ortiz');
  await session.sendKeys(await page.field('.people-form', 'Role'), 'Baker');
  await session.sendKeys(await page.field('.people-form', 'Email'), 'sam@harborbakery.test');
  await page.click('.people-form button[type="submit"]', 'Save');
  await page.waitFor('the person saved', async () =>
    (await select<{ n: number }>('SELECT count(*) AS n FROM lead_contacts WHERE lead_id = $1 AND email = $2', [leadId, 'sam@harborbakery.test']))[0]?.n === 1,
  );

  // ---- a call logged, read, and its plan applied ----
  await session.sendKeys(await page.field('.notes-form', 'What was said'), 'Called Dana. She wants the morning idea by email.');
  await page.click('.notes-form button[type="submit"]', 'Save and read it');
  await page.click('button', 'Update the lead');
  await page.waitFor('the note applied', async () => (await page.textOf('.notes-done')).length === 1);
  expect(asked.some((s) => s.includes('logged a note'))).toBe(true);
  expect(await select('SELECT status FROM leads WHERE id = $1', [leadId])).toEqual([{ status: 'replied' }]);

  // ---- a pitch drafted, then opened in the queue ----
  await page.click('button', 'Draft pitch');
  await page.click('button', 'Open in queue');
  await page.waitFor('the queue on its draft', async () =>
    (await page.textOf('.queue-draft h2')).includes(`To Dana at ${NAME}`),
  );
  expect((await page.textOf('.queue-thread li')).length).toBe(0);
  const subject = await session.execute<string>("return document.querySelector('.queue-draft input').value");
  expect(subject).toBe(SUBJECT);

  // ---- approved: the mail at the SMTP peer, the Snapshot page on the hosting ----
  await page.click('button', 'Approve and send');
  let sentToast = '';
  await page.waitFor(
    'the sent toast',
    async () => {
      sentToast = (await session.execute<string[]>('return window.__toasts')).find((t) => t.startsWith('Sent. Snapshot: ')) ?? '';
      return sentToast !== '';
    },
    60_000,
  );
  const url = sentToast.slice('Sent. Snapshot: '.length);
  expect(url.startsWith(`${siteUrl}/`)).toBe(true);
  await page.waitFor('the empty queue', async () =>
    (await page.textOf('.queue-empty p')).includes('Nothing waiting. Draft pitches from the Leads page.'),
  );

  const mail = receivedMail(peers, TO);
  expect(mail).toMatch(new RegExp(`^Subject: ${SUBJECT}\\r?$`, 'm'));
  const slug = url.slice(siteUrl.length + 1).replace(/\/$/, '');
  const published = join(peers.webDir, base, slug, 'index.html');
  expect(existsSync(published)).toBe(true);
  expect(readFileSync(published, 'utf8')).toContain(NAME);
  expect(await select('SELECT status FROM drafts WHERE lead_id = $1', [leadId])).toEqual([{ status: 'sent' }]);
}, 180_000);
