// One lead's road through the screens, in the real window with the keyboard and the pointer: the
// Leads list filtered by typing, the lead opened, a person added, a call logged and read by Claude
// (a loopback stand-in behind the test web proxy) and its plan applied, a pitch drafted, and the
// draft approved in the queue: the mail lands at the SMTP peer and the Snapshot page on the sshd
// peer's web folder.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { claudeMessage } from '../js/aiStub';
import { bundle, root, runBundled } from './bundle';
import { type Session, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const sshd = process.env.VISTREL_SSHD;
const web = process.env.VISTREL_WEB;
const webDir = process.env.VISTREL_WEB_DIR;
const mailPeers = process.env.VISTREL_MAIL_PEERS;
const proxy = process.env.VISTREL_WEB_PROXY;

const NAME = 'Harbor Bakery';
const FROM = 'arlo@harborlight.test';
const TO = `flow-${process.pid}@inbox.test`;
const SUBJECT = 'The first loaves at Harbor Bakery';
const BODY = [
  'Hi Dana,',
  'The oven at Harbor Bakery throws a warm light across the counter before six. One frame of the first loaves coming out, steam and all, tells people why they should get there early.',
  'I shoot food and small shops around the harbor, mostly in the quiet hours before a place opens.',
  'I put the idea together here: {{snapshot}}',
  'Want me to send over the shot list?',
].join('\n\n');
const SECRETS = ['claude_api_key', 'smtp_password', 'sftp_password'];
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const ENTER = '\uE007';

const base = `e2e-flow-${process.pid}-${Date.now()}`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Claude's Messages API: the note's reading for the note reader, the pitch for everything else.
const asked: string[] = [];
let claude: Server | undefined;
let app: ProxiedWindow | undefined;

async function startClaude(): Promise<number> {
  claude = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const body = JSON.parse(Buffer.concat(chunks).toString() || '{}') as { model: string; system?: { text: string }[] };
      const system = body.system?.[0]?.text ?? '';
      asked.push(system.slice(0, 80));
      const text = system.includes('logged a note about a prospective client')
        ? JSON.stringify({
            summary: 'Dana wants the morning idea by email.',
            next_step: 'Send the pitch.',
            event_change: {},
            contacts: [],
            status: 'replied',
            going_ahead: false,
          })
        : JSON.stringify({ reader: 'The owner-baker of a neighbourhood bakery', subject: SUBJECT, body: BODY, gallery: null });
      res.writeHead(200, { 'content-type': 'application/json', connection: 'close' });
      res.end(JSON.stringify(claudeMessage(text, { model: body.model, usage: { input_tokens: 900, output_tokens: 200 } })));
    });
  });
  await new Promise<void>((r) => claude!.listen(0, '127.0.0.1', r));
  return (claude.address() as AddressInfo).port;
}

afterAll(async () => {
  await app?.close();
  claude?.closeAllConnections();
  claude?.close();
  for (const key of SECRETS) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', key]);
    } catch {
      // not there
    }
  }
  if (webDir) rmSync(join(webDir, base), { recursive: true, force: true });
  if (mailPeers) rmSync(join(mailPeers, 'received', TO), { recursive: true, force: true });
});

// The page as a user reaches it: elements found by what they say, waited for as a screen loads.
function pageOf(session: Session) {
  const find = async (selector: string, text: string | null, ms = 20_000): Promise<string> => {
    const until = Date.now() + ms;
    for (;;) {
      const found = await session.execute<Record<string, string> | null>(
        `const [selector, text] = arguments;
         const el = [...document.querySelectorAll(selector)].find((e) => text === null || e.textContent.trim() === text);
         return el && !el.disabled ? el : null;`,
        selector,
        text,
      );
      if (found?.[ELEMENT]) return found[ELEMENT];
      if (Date.now() > until) throw new Error(`no enabled ${selector} reading "${text}"`);
      await sleep(100);
    }
  };
  const textOf = (selector: string) =>
    session.execute<string[]>('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', selector);
  const waitFor = async (what: string, check: () => Promise<boolean>, ms = 20_000) => {
    const until = Date.now() + ms;
    while (!(await check())) {
      if (Date.now() > until) {
        const toasts = await session.execute<string[]>('return window.__toasts ?? []');
        throw new Error(`waited for ${what}; toasts: ${toasts.join(' | ')}`);
      }
      await sleep(100);
    }
  };
  // A field by its label's own text, as the screen kit's Field wraps its control.
  const field = (scope: string, label: string) =>
    session
      .execute<Record<string, string> | null>(
        `const [scope, label] = arguments;
         const l = [...document.querySelectorAll(scope + ' label.field')].find((f) => f.querySelector('.field-label')?.firstChild?.textContent.trim() === label);
         return l?.querySelector('input, textarea') ?? null;`,
        scope,
        label,
      )
      .then((el) => {
        if (!el?.[ELEMENT]) throw new Error(`no field "${label}"`);
        return el[ELEMENT];
      });
  return {
    find,
    textOf,
    waitFor,
    field,
    click: async (selector: string, text: string | null) => session.click(await find(selector, text)),
  };
}

it('finds a lead by typing, adds a person, applies a call, drafts and approves its pitch into the peers', async () => {
  if (!sshd || !web || !webDir || !mailPeers || !proxy) {
    console.warn(
      'VISTREL_SSHD, VISTREL_WEB, VISTREL_WEB_DIR, VISTREL_MAIL_PEERS or VISTREL_WEB_PROXY is not set: this test needs the peers that scripts/test starts',
    );
    return;
  }
  const [sftpHost, sftpPort] = sshd.split(':');
  const siteUrl = `http://${web}/${base}`;
  const claudePort = await startClaude();
  app = await windowBehindProxy('vistrel-e2e-flow-', { 'api.anthropic.com': `127.0.0.1:${claudePort}` }, { scriptMs: 120_000 });
  const { session } = app;
  await session.setWindowRect({ width: 1360, height: 900 });

  const code = await bundle(
    `export { invoke } from '${root}/framework/js/index';
     export { saveSettings } from '${root}/front/core/settings';
     export { db } from '${root}/front/core/db';
     export { upsertFromPlace, updateLead } from '${root}/front/leads/store';`,
    { name: 'flow' },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(session, code, body, ...args);
  const select = <T>(query: string, values: unknown[] = []) =>
    run<T[]>('const [q, v] = args; return (await flow.db()).select(q, v);', query, values);

  // ---- a photographer set up to send and to host, one audited lead among others ----
  const auditedAt = new Date().toISOString();
  const audit = {
    stage: 'established',
    findings: [
      {
        check: 'hero',
        severity: 'high',
        observation: 'The home page opens on a dim photo of an empty counter.',
        evidence: 'hero image, home page',
        confidence: 0.9,
        pitchable: true,
      },
    ],
    quickWin: 'Swap the home page photo for one taken by the front window in the morning.',
    summary: 'A bakery whose mornings look better in person than online.',
    shootIdea: 'The first loaves out of the oven at dawn.',
    shotIdeas: ['First loaves out of the oven'],
    ownerName: 'Dana',
    auditedAt,
  };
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
    {
      setupDone: { claude: true, home: true, sending: true, domain: true },
      smtpHost: '127.0.0.1',
      smtpPort: 10465,
      smtpSecurity: 'ssl',
      smtpUsername: 'vtest',
      fromName: 'Arlo Reyes',
      fromEmail: FROM,
      postalAddress: '12 Wharf Street, Portland, ME 04101',
      sftpHost,
      sftpPort: Number(sftpPort),
      sftpUsername: 'vtest',
      sftpBasePath: join(webDir, base),
      snapshotBaseUrl: `${siteUrl}/`,
    },
    { claude_api_key: 'sk-ant-e2e-flow', smtp_password: 'vtest-pw', sftp_password: 'vtest-pw' },
    [
      [
        { id: `e2e-flow-${process.pid}`, displayName: { text: NAME }, formattedAddress: '40 Commercial Street, Portland, ME 04101', websiteUri: 'https://harborbakery.test/' },
        {
          status: 'audited',
          email: TO,
          contactName: 'Dana',
          audit,
          audienceRead: {
            reader: 'The owner-baker',
            readerCares: 'A full counter on weekday mornings',
            demographics: ['Likely neighbours and commuters'],
            psychographics: ['Likely value fresh, local food'],
            tone: 'Plain and warm',
            confidence: 0.8,
            at: auditedAt,
          },
        },
      ],
      [{ id: `e2e-flow-b-${process.pid}`, displayName: { text: 'Dune Books' }, formattedAddress: '9 Fore Street, Portland, ME 04101' }, {}],
      [{ id: `e2e-flow-c-${process.pid}`, displayName: { text: 'Pier Coffee' }, formattedAddress: '2 Pier Road, Portland, ME 04101' }, {}],
    ],
  );

  // The screens read the settings as they start.
  await session.refresh();
  await watchToasts(session);
  const page = pageOf(session);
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

  const eml = join(mailPeers, 'received', TO, '1.eml');
  expect(existsSync(eml)).toBe(true);
  const mail = readFileSync(eml, 'utf8');
  expect(mail).toMatch(new RegExp(`^Subject: ${SUBJECT}\\r?$`, 'm'));
  const slug = url.slice(siteUrl.length + 1).replace(/\/$/, '');
  const published = join(webDir, base, slug, 'index.html');
  expect(existsSync(published)).toBe(true);
  expect(readFileSync(published, 'utf8')).toContain(NAME);
  expect(await select('SELECT status FROM drafts WHERE lead_id = $1', [leadId])).toEqual([{ status: 'sent' }]);
}, 180_000);
