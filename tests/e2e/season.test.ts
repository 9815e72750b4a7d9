// One season of a photographer's business in the real window, on one fresh profile, through the
// screens as they are clicked: set-up, a search that finds a venue, its audit, a pitch approved and
// sent, the lead's reply sorted and answered, the project, a proposal the client signs in a browser,
// the retainer paid through Stripe, a session the client books, the brief and its shot list, a
// proof gallery hearted and unlocked by the balance, a backup and its restore, and a second
// computer that syncs it all. Each step reads what the photographer and the client would see: the
// screen, the mail at the SMTP peer, the pages php -S serves from the sshd peer's folder, the
// calendar on Radicale. The outside services (the geocoder, open map data, Claude, Stripe, the
// venue's own site) are loopback stand-ins behind the test web proxy.
//
// The steps share one window and one profile; a step after a failed one is skipped, naming it.
// VISTREL_SEASON_REPORT names a file for the season's figures (bench/season.sh).

import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SYNC_TABLES } from '../../front/backup/syncTables';
import { overpassAnswer } from '../js/mapStub';
import { type SiteServer, startSiteServer } from '../js/siteServer';
import { STRIPE_TEST_KEY, type StripeStub, startStripeStub } from '../js/stripeStub';
import { root } from './bundle';
import { peerEnv } from './peers';
import { events, header, icsUtc, mimeParts, pitchPeers, plainText, receivedAll, startClaude, studioLog } from './pitchPeers';
import {
  ELEMENT,
  type ProfileWindow,
  attachRelaunched,
  checkFile,
  clearToasts,
  configDir,
  leadNames,
  openProfile,
  openSettings,
  removeProfile,
  retype,
  seedProfile,
  sqliteRows,
} from './profile';
import { HOME_LABEL, setupPage, startGeocoder } from './setupSteps';
import { syncNow, turnOn } from './syncSteps';
import { type Session, WebDriver, until } from './webdriver';
import { type WebProxy, hostPort, proxyEnv, routeHosts, runWebProxy } from './webproxy';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ENTER = '\uE007';
const PID = process.pid;
const base = `e2e-season-${PID}-${Date.now()}`;

// The photographer: a sending domain of the DNS peer's zones whose records are in order, and a
// mailbox of his own on the dovecot peer (any user logs in there with the sending password).
const FROM = `season-${PID}@studio.example.com`;
const USER = `season-${PID}`;
const CLAUDE_KEY = `sk-ant-e2e-season-${PID}`;
// The venue the search finds, its owner and her address (outside inbox.test: what is sent to her
// stays at the SMTP peer).
const VENUE = 'Harbor Hall';
const VENUE_HOST = 'harborhall.test';
const OWNER = 'Dana Price';
const CLIENT = `dana-${PID}@harborhall.test`;
const TITLE = `${VENUE} shoot`;
const CALENDAR = 'Shoots';
const ZONE = 'America/New_York';

// ---- what Claude answers, by what it is asked ----

const SUBJECT = 'The first dance at Harbor Hall';
const BODY = [
  'Hi Dana,',
  'The west windows at Harbor Hall fill the room with gold an hour before sunset. Couples choosing a venue want to see that light on a full room, not an empty floor.',
  'I photograph weddings and events around the harbor, mostly in the hour the light is best.',
  'I put the idea together here: {{snapshot}}',
  'Want me to send over a shot list?',
].join('\n\n');
const REPLY_TEXT = 'Yes, send the shot list. We have an open house on a Saturday next month.';
const ANSWER_BODY =
  'The open house is a good day for it. I will come at four with one light, walk the room with you and be gone before the doors open. I will send a proposal today so you can hold the date.';
const AUDIT = {
  stage: 'established',
  findings: [
    {
      check: 'hero',
      severity: 'high',
      observation: 'The home page opens on the empty hall under ceiling lights.',
      evidence: 'hero image, home page',
      confidence: 0.9,
      pitchable: true,
    },
  ],
  quick_win: 'Swap the home page photo for one of the hall at sunset with the west windows lit.',
  summary: 'A venue whose best hour never shows online. The photos are of an empty room at midday.',
  owner_name: OWNER,
  shoot_idea: 'The hall at golden hour during an open house: twenty edited images for the site and listings.',
  shot_ideas: ['The west windows at sunset', 'The dance floor full'],
  audience: {
    reader: 'The owner of the hall',
    reader_cares: 'Booked Saturdays',
    crowd: 'Couples choosing a venue',
    crowd_values: 'A room that looks like their day',
    tone: 'Plain and warm',
    confidence: 0.8,
  },
};
const PLAN = {
  summary: 'An open house where the west windows at sunset matter most.',
  shotList: ['4:30 PM the hall empty in the low sun', '6:00 PM the open house in full swing', 'The terrace at dusk'],
  questions: ['May guests be photographed without asking each one?'],
};
const BRIEF_ASK = 'You help an independent photographer get ready for a booked shoot';

const asked = { audit: 0, pitch: 0, sort: 0, answer: 0, plan: 0, other: [] as string[] };

function claudeAnswer(system: string, content: string): string {
  if (system.includes('reviewing a small business')) {
    asked.audit++;
    return JSON.stringify(AUDIT);
  }
  if (system.includes('Write one short cold e-mail')) {
    asked.pitch++;
    return JSON.stringify({ reader: 'The owner of the hall', subject: SUBJECT, body: BODY, gallery: null });
  }
  if (system.includes("work out who will read a photographer's cold e-mail")) {
    return JSON.stringify({
      reader: 'The owner of an event hall',
      reader_cares: 'Booked Saturdays',
      demographics: ['Likely couples planning a wedding'],
      psychographics: ['Likely value a room with natural light'],
      tone: 'Plain and warm',
      confidence: 0.8,
    });
  }
  if (system.startsWith('You sort replies')) {
    asked.sort++;
    return JSON.stringify({ kind: 'interested', summary: 'Dana wants the shot list.', next_step: 'Send the shot list.' });
  }
  if (system.startsWith('You write a short e-mail reply')) {
    asked.answer++;
    return JSON.stringify({ body: ANSWER_BODY });
  }
  // The humanizer: the version it was given, as it stands.
  if (system.startsWith('Revise one short email')) return JSON.stringify({ body: content.includes(ANSWER_BODY) ? ANSWER_BODY : BODY });
  if (system.includes(BRIEF_ASK)) {
    asked.plan++;
    return JSON.stringify(PLAN);
  }
  if (system === '' && content.startsWith('Reply with the single word')) return 'ready';
  asked.other.push(system.slice(0, 80) || content.slice(0, 80));
  return '{}';
}

// What the app tells of the season's events as they come in: once each.
const SEASON_NEWS = /replied to your pitch|signed the contract|booked|sent their shoot brief|new payment|opened|hearted|favorite/i;

// ---- the stand-ins ----

// Open map data: every query finds the one venue, with its site and its owner's address.
async function startOverpass(queries: string[]): Promise<{ server: Server; port: number }> {
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      queries.push(Buffer.concat(chunks).toString());
      res.writeHead(200, { 'content-type': 'application/json', connection: 'close' });
      res.end(
        JSON.stringify(
          overpassAnswer([
            {
              type: 'node',
              id: 4242,
              lat: 43.6591,
              lon: -70.2568,
              tags: {
                name: VENUE,
                amenity: 'events_venue',
                website: `http://${VENUE_HOST}/`,
                email: CLIENT,
                'addr:housenumber': '40',
                'addr:street': 'Commercial Street',
                'addr:city': 'Portland',
                'addr:state': 'ME',
                'addr:postcode': '04101',
              },
            },
          ]),
        ),
      );
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: (server.address() as AddressInfo).port };
}

// ---- the figures: bridge calls from the window, round trips to each peer ----

const REPORT = process.env.VISTREL_SEASON_REPORT;
// Counts each command the window's pages post to the core, kept across the season in the test:
// a page that loads again (a restore restarts the app) starts its count afresh.
const COUNT_CALLS = `
  const h = window.webkit?.messageHandlers?.vistrel;
  if (!h || window.__seasonCalls) return !!h;
  const calls = (window.__seasonCalls = {});
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => {
    try { const n = JSON.parse(m).n; calls[n] = (calls[n] ?? 0) + 1; } catch {}
    return post(m);
  };
  return true;`;
const callTotals: Record<string, number> = {};
// Each finished step's time, in order.
const stepMs: [string, number][] = [];
async function collectCalls(s: Session | undefined) {
  if (!REPORT || !s) return;
  const got = await s.execute<Record<string, number> | null>('const c = window.__seasonCalls ?? null; window.__seasonCalls = null; return c;').catch(() => null);
  for (const [n, k] of Object.entries(got ?? {})) callTotals[n] = (callTotals[n] ?? 0) + k;
  await s.execute(COUNT_CALLS).catch(() => false);
}

// ---- the season's shared state ----

const found = pitchPeers();
const calendarPeers = peerEnv('VISTREL_RADICALE', 'VISTREL_EDS_DIR', 'VISTREL_DOH', 'VISTREL_DOH_DIR');
const ready = !!found && !!calendarPeers;

let proxy: WebProxy | undefined;
const routes: Record<string, string> = {};
const servers: Server[] = [];
let site: SiteServer | undefined;
let stripe: StripeStub | undefined;
let home = '';
let homeB = '';
let galleries = '';
let backupsDir = '';
let shared = '';
let w: ProfileWindow | undefined;
let wB: ProfileWindow | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;
const started = Date.now();
let failed = '';
// Where the peers' logs stood at the start: their growth is the season's.
const marks: Record<string, number> = {};

const state = {
  leadId: '',
  snapshot: '',
  projectId: '',
  slug: '',
  portal: '',
  proposalUrl: '',
  invoiceUrl: '',
  folder: '',
  gallery: { id: '', url: '' },
  summary: null as Awaited<ReturnType<typeof projectSummary>> | null,
};

const web = () => `http://${found!.web}/${base}`;
const clientsDir = () => join(found!.webDir, base, 'clients');

function sizeOf(file: string): number {
  try {
    return statSync(file).size;
  } catch {
    return 0;
  }
}
const logFiles = () => {
  const peers = found!.mailPeers;
  const dovecot = readdirSync(peers).filter((n) => /^dovecot.*\.log$/.test(n)).map((n) => join(peers, n));
  return { proxy: join(process.env.VISTREL_WEB_PROXY_DIR!, 'webproxy.out'), sshd: join(peers, 'sshd.log'), dovecot };
};
const grown = (file: string) => {
  try {
    return readFileSync(file).subarray(marks[file] ?? 0).toString('utf8');
  } catch {
    return '';
  }
};

// The client's own browser, the same one all season.
async function clientBrowser(): Promise<Session> {
  if (browser) return browser;
  browserDriver = await WebDriver.start({ env: { ...process.env, TZ: ZONE, no_proxy: '*', NO_PROXY: '*' } });
  browser = await browserDriver.newSession({
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
  });
  await browser.setWindowRect({ width: 1280, height: 900 });
  return browser;
}

const win = () => w!;
const side = (label: string) => win().page.side(label);
const heading = async () => (await win().page.textOf('main h1'))[0] ?? '';
const mainText = () => win().session.execute<string>('return document.querySelector("main")?.innerText ?? ""');
// The text of the card under a heading.
const cardText = (title: string) =>
  win().session.execute<string>(
    `const h = [...document.querySelectorAll('.card h2')].find((e) => e.textContent.trim() === arguments[0]);
     return h ? h.closest('.card').innerText : '';`,
    title,
  );
// The named card's element texts.
const inCard = (title: string, selector: string) =>
  win().session.execute<string[]>(
    `const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.card-head h2')?.textContent === arguments[0]);
     return card ? [...card.querySelectorAll(arguments[1])].map((e) => e.textContent.trim()) : [];`,
    title,
    selector,
  );
// A toast seen since the last look, waited for.
const toast = async (text: string, ms = 30_000) => expect(await win().toasts(text, ms)).toContain(text);
// "Check Stripe now" records one payment. The minute's own check may have found it just before
// the click, when the button finds none and the timer's note says it came in.
async function stripeChecked() {
  const since = (await win().session.execute<string[]>('return window.__toasts ?? []')).length;
  await win().page.click('button', 'Check Stripe now');
  const said = ['1 new payment recorded.', '1 payment came in through Stripe.'];
  await until('the payment recorded', async () =>
    (await win().session.execute<string[]>('return window.__toasts ?? []')).slice(since).some((t) => said.includes(t)),
  );
}
// The mail the client has had, in order.
const clientMail = () => receivedAll(found!.mailPeers, CLIENT);
const mailWith = async (what: string, test: (eml: string) => boolean, ms = 30_000) =>
  until(what, async () => clientMail().find(test), ms);

// The settings page's own Save, once what was typed made it one to press.
async function saveCard() {
  const el = await win().page.find('.settings-card .sect > .actions button.primary', 'Save', 10_000).catch(async () => {
    const why = await win().session.execute<string>(
      'return [...document.querySelectorAll(".settings-card button")].map((b) => b.textContent.trim() + (b.disabled ? " (off)" : "")).join(" | ") + " // " + document.querySelector(".settings-card")?.innerText',
    );
    throw new Error(`no Save to press: ${why}`);
  });
  await win().session.click(el);
}

async function openProject() {
  await side('Clients');
  await win().page.click('.clients-table button', TITLE);
  await win().page.waitFor('the project screen', async () => (await win().page.textOf('.project-page h1'))[0] === TITLE);
}

// The project's screen on a computer, as the photographer reads it: the proposal, each payment's
// badge, the shot list, and the gallery card's line.
async function projectSummary(pw: ProfileWindow) {
  await pw.page.click('nav.side > button', 'Clients');
  await pw.page.click('.clients-table button', TITLE);
  await pw.page.waitFor('the project screen', async () => (await pw.page.textOf('.project-page h1'))[0] === TITLE);
  const read = () =>
    pw.session.execute<{ proposal: string[]; payments: string[]; shots: string[]; galleries: string[] }>(
      `const card = (title) => [...document.querySelectorAll('.card')].find((c) => c.querySelector('.card-head h2')?.textContent === title);
       const texts = (el, sel) => el ? [...el.querySelectorAll(sel)].map((e) => e.textContent.trim()) : [];
       return {
         proposal: [...document.querySelectorAll('li[aria-label^="Proposal "]')].map((e) => e.getAttribute('aria-label')),
         payments: texts(document, 'li.inv-step .inv-badge'),
         shots: texts(card('Shoot brief'), 'ol li'),
         galleries: texts(card('Galleries'), 'li'),
       };`,
    );
  await pw.page.waitFor('the cards read', async () => {
    const r = await read();
    return r.proposal.length > 0 && r.payments.length === 2 && r.shots.length > 0 && r.galleries.length > 0;
  });
  return read();
}

async function openLead() {
  await side('Leads');
  await win().page.click('.leads-open', VENUE);
  await win().page.waitFor('the lead page', async () => (await heading()) === VENUE);
}

// The client on her project page: its next step is the Stripe link reading `label`; answers the
// stand-in's id of that link, which she then pays.
async function payNext(b: Session, label: string): Promise<string> {
  await b.navigate(state.portal);
  const href = await until(`"${label}"`, async () =>
    b.execute<string | null>(
      'return [...document.querySelectorAll("a")].find((a) => a.textContent.trim() === arguments[0])?.href ?? null',
      label,
    ),
  );
  const link = [...stripe!.links.values()].find((l) => l.url === href);
  if (!link) throw new Error(`"${label}" leads to ${href}, no Stripe link`);
  return link.id;
}

async function checkClients() {
  await side('Clients');
  await win().page.click('.clients-page .page-head button', 'Check now');
}

beforeAll(async () => {
  if (!ready) return;
  proxy = runWebProxy()!;
  const claude = await startClaude((ask) => claudeAnswer(ask.system?.[0]?.text ?? '', String(ask.messages[0]?.content ?? '')));
  const geocoder = await startGeocoder([]);
  const overpass = await startOverpass([]);
  servers.push(claude.server, geocoder.server, overpass.server);
  site = await startSiteServer();
  stripe = await startStripeStub();
  Object.assign(routes, {
    'api.anthropic.com': `127.0.0.1:${claude.port}`,
    'nominatim.openstreetmap.org': `127.0.0.1:${geocoder.port}`,
    'overpass-api.de': `127.0.0.1:${overpass.port}`,
    'cloudflare-dns.com': calendarPeers!.VISTREL_DOH,
    'api.stripe.com': hostPort(stripe.url),
    [VENUE_HOST]: hostPort(site.url),
  });
  await routeHosts(proxy, routes);
  // The keyring is shared with the other window tests: no key of theirs may make a step look done.
  for (const key of ['claude_api_key', 'smtp_password', 'sftp_password', 'stripe_secret_key', 'imap_password']) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', key]);
    } catch {
      // not there
    }
  }
  rmSync(join(found!.mailPeers, 'received', CLIENT), { recursive: true, force: true });
  rmSync(join(found!.mailPeers, 'received', FROM), { recursive: true, force: true });
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-season-'));
  // Where the photos go unless the photographer picks another folder.
  galleries = join(home, 'Pictures', 'VISTREL');
  backupsDir = join(home, 'cloud', 'Studio Backups');
  shared = mkdtempSync(join(tmpdir(), 'vistrel-e2e-season-sync-'));
  const logs = logFiles();
  for (const f of [logs.proxy, logs.sshd, ...logs.dovecot]) marks[f] = sizeOf(f);
}, 60_000);

afterAll(async () => {
  if (REPORT && ready) writeFigures();
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  await wB?.close().catch(() => {});
  await w?.close().catch(() => {});
  if (home) await removeProfile(home);
  if (homeB) await removeProfile(homeB);
  if (proxy) await routeHosts(proxy, Object.fromEntries(Object.keys(routes).map((h) => [h, null]))).catch(() => {});
  for (const s of servers) {
    s.closeAllConnections();
    s.close();
  }
  await site?.close();
  await stripe?.close();
  if (shared) rmSync(shared, { recursive: true, force: true });
  if (found) {
    rmSync(join(found.webDir, base), { recursive: true, force: true });
    for (const to of [CLIENT, FROM]) rmSync(join(found.mailPeers, 'received', to), { recursive: true, force: true });
    rmSync(join(found.mailPeers, 'mail', USER), { recursive: true, force: true });
  }
  for (const key of ['claude_api_key', 'smtp_password', 'sftp_password', 'stripe_secret_key']) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', key]);
    } catch {
      // not there
    }
  }
}, 60_000);

// One step of the season: skipped, naming the step that failed, once one has.
function step(name: string, body: () => Promise<void>, ms = 120_000) {
  it.skipIf(!ready)(
    name,
    async (ctx) => {
      if (failed) ctx.skip(`the season stopped at "${failed}"`);
      const t0 = Date.now();
      try {
        await body();
        await collectCalls(w?.session);
        stepMs.push([name, Date.now() - t0]);
      } catch (e) {
        failed = name;
        throw e;
      }
    },
    ms,
  );
}

describe('a season', () => {
  step('sets up a fresh profile through its four required steps', async () => {
    const peers = found!;
    w = await openProfile(home, proxyEnv(proxy!));
    await w.session.setWindowRect({ width: 1360, height: 900 });
    await collectCalls(w.session);
    const s = w.session;
    const page = setupPage(s);
    await page.waitFor('the Set-up screen', async () => (await page.textOf('main h1')).includes('Set up VISTREL'));
    expect(await page.mainButton()).toEqual({ text: 'Finish steps 1 to 4', disabled: true });

    // 1: the Claude key, tested.
    await s.sendKeys(await page.field('Claude API key'), CLAUDE_KEY + ENTER);
    await toast('Saved to your keyring.');
    await page.click('.settings-card button', 'Test key');
    await toast('Claude says: ready');
    // 2: home by its name.
    await page.click('.settings-card .card-actions button', 'Next');
    await page.waitFor('step 2', async () => (await page.cardTitle()) === '2. Home location');
    await page.type('Home town or ZIP', 'Portland, ME');
    await page.click('.settings-card button', 'Find');
    await toast(`Home set to ${HOME_LABEL}`);
    // 3: the mailbox, and a test mail over STARTTLS.
    await page.click('.settings-card .card-actions button', 'Next');
    await page.fillMailbox(FROM);
    await toast(`Test email sent to ${FROM}. Check your inbox.`, 60_000);
    expect(header(receivedAll(peers.mailPeers, FROM)[0] ?? '', 'Subject')).toBe('VISTREL test email');
    // 4: the domain.
    await page.click('.settings-card .card-actions button', 'Next');
    await page.waitFor('step 4', async () => (await page.cardTitle()) === '4. Domain health');
    await page.type('Business postal address', '12 Wharf Street, Portland, ME 04101');
    await page.type('DKIM selector', 's1');
    await page.click('.settings-card button', 'Check my domain');
    await page.waitFor('the findings', async () => (await page.textOf('.sect-findings .sect-pill')).length === 3);
    expect(await page.textOf('.sect-findings .sect-pill')).toEqual(['Pass', 'Pass', 'Pass']);
    await page.waitFor('the main button enabled', async () => !(await page.mainButton()).disabled);
    await page.click('.setup .page-head button.primary', 'Start finding leads');
    await page.waitFor('Today', async () => (await heading()) === 'Today');

    // ---- the settings pages for the rest of the season: the inbox, the hosting ----
    await openSettings(w, 'Inbox');
    await retype(w, 'IMAP server', '127.0.0.1');
    await retype(w, 'Port', '10993');
    await retype(w, 'Username', USER);
    await saveCard();
    await toast('Saved.');
    await openSettings(w, 'Hosting');
    await retype(w, 'Server (host)', peers.sftpHost);
    await retype(w, 'Port', String(peers.sftpPort));
    await retype(w, 'Username', 'vtest');
    await s.sendKeys(await w.page.field('.settings-card', 'Password'), 'vtest-pw' + ENTER);
    await retype(w, 'Folder for your Snapshot pages', join(peers.webDir, base, 'photo-review'));
    await retype(w, 'Public URL of that folder', `${web()}/photo-review/`);
    await saveCard();
    await toast('Saved.');
    await openSettings(w, 'Business and payments');
    await retype(w, 'Business name', 'Harbor Light');
    await s.sendKeys(await w.page.field('.settings-card', 'Stripe secret key'), STRIPE_TEST_KEY + ENTER);
    await toast('Test key saved. Payments are pretend until you swap in the live key.');
    await saveCard();
    await toast('Saved.');
    // The desktop calendar, its calendars on the Radicale peer.
    await openSettings(w, 'Scheduling');
    await page.chooseValue('Calendar', 'apple');
    await w.page.click('.settings-card button', 'Load my calendars');
    await until('the calendars', async () => page.chooseValue('Add new sessions to', CALENDAR).then(() => true, () => false));
    await saveCard();
    await toast('Saved.');
  }, 240_000);

  step('finds the venue with a search near home', async () => {
    await side('Find leads');
    await win().page.click('main button.find-go', 'Search');
    await win().page.waitFor('the search finished', async () => (await cardText('Search finished')).length > 0, 60_000);
    expect(await win().page.textOf('.find-counts')).toEqual([expect.stringMatching(/^1 \w+ matched, 1 new to your list\.$/)]);
    await win().page.click('main button', 'View leads');
    await win().page.waitFor('the venue listed', async () => (await win().page.textOf('.leads-open')).includes(VENUE));
    expect(await win().page.textOf('.leads-open')).toEqual([VENUE]);
  });

  step('audits the venue from its page', async () => {
    await win().page.click('.leads-open', VENUE);
    await win().page.waitFor('the lead page', async () => (await heading()) === VENUE);
    await win().page.click('main button', 'Run audit');
    await toast('Audit finished.', 90_000);
    await win().page.waitFor('the audit card', async () => (await win().page.textOf('.lp-summary')).length > 0);
    expect(await win().page.textOf('.lp-summary')).toEqual([AUDIT.summary]);
    expect(asked.audit).toBe(1);
    // The venue's site was read through the proxy.
    expect(site!.hits.get('/')).toBeGreaterThan(0);
  });

  step('drafts the pitch, approves it in the queue and sends it', async () => {
    await win().page.click('main button', 'Draft pitch');
    await toast('Draft ready in the approval queue.', 60_000);
    await win().page.click('main button', 'Open in queue');
    await win().page.waitFor('the queue on its draft', async () => (await win().page.textOf('.queue-draft h2')).some((t) => t.includes(VENUE)));
    expect(await win().session.execute<string>("return document.querySelector('.queue-draft input').value")).toBe(SUBJECT);
    await win().page.click('button', 'Approve and send');
    const sent = await until(
      'the sent toast',
      async () => (await win().session.execute<string[]>('return window.__toasts')).find((t) => t.startsWith('Sent. Snapshot: ')),
      60_000,
    );
    state.snapshot = sent.slice('Sent. Snapshot: '.length);
    expect(state.snapshot.startsWith(`${web()}/photo-review/`)).toBe(true);
    await win().page.waitFor('the empty queue', async () =>
      (await win().page.textOf('.queue-empty p')).includes('Nothing waiting. Draft pitches from the Leads page.'),
    );
    // What Dana got, and the page it links to.
    const [pitch] = clientMail();
    expect(header(pitch!, 'Subject')).toBe(SUBJECT);
    expect(plainText(pitch!)).toContain(state.snapshot);
    const b = await clientBrowser();
    await b.navigate(state.snapshot);
    expect(await b.title()).toContain(VENUE);
  });

  step("files the lead's reply as it arrives", async () => {
    const [pitch] = clientMail();
    const pitchId = header(pitch!, 'Message-ID')!;
    await side('Replies');
    await win().page.waitFor('the watcher live', async () =>
      (await win().page.textOf('.rp-lead')).some((t) => t.includes('Watching your inbox')), 30_000);
    execFileSync('doveadm', ['-c', join(found!.mailPeers, 'dovecot-idle.conf'), 'save', '-u', USER, '-m', 'INBOX'], {
      input: [
        `From: ${OWNER} <${CLIENT}>`,
        `To: ${FROM}`,
        `Subject: Re: ${SUBJECT}`,
        `Date: ${new Date().toUTCString()}`,
        `Message-ID: <answer-${PID}@harborhall.test>`,
        `In-Reply-To: ${pitchId}`,
        `References: ${pitchId}`,
        'MIME-Version: 1.0',
        'Content-Type: text/plain; charset=utf-8',
        '',
        REPLY_TEXT,
        '',
      ].join('\r\n'),
    });
    await toast(`${VENUE} replied to your pitch.`, 15_000);
    await win().page.waitFor('the card', async () => (await win().page.textOf('.replies-page article.reply')).length === 1);
    expect(await win().page.textOf('.replies-page .rp-kind')).toEqual(['Interested']);
    expect(await win().page.textOf('.replies-page .rp-who')).toEqual([VENUE]);
  });

  step('answers the reply from its card', async () => {
    await win().page.waitFor(
      'the waiting answer',
      async () => (await win().page.textOf('.replies-page .rp-waiting')).join() === 'Your answer is written and waiting. Nothing sends until you do.',
      30_000,
    );
    await win().page.click('.replies-page button', 'Open your reply');
    await win().page.waitFor('the composer', async () => (await win().page.textOf('.rp-compose')).length === 1);
    await win().page.click('.rp-compose button', `Send to ${CLIENT}`);
    await win().page.click('.rp-compose button', 'Click again to send');
    await toast("Sent. It's in the same thread as their reply.");
    const answer = await mailWith('the answer at the peer', (m) => plainText(m).includes(ANSWER_BODY));
    expect(header(answer, 'Subject')).toBe(`Re: ${SUBJECT}`);
    expect(header(answer, 'In-Reply-To')).toBe(`<answer-${PID}@harborhall.test>`);
    await win().page.waitFor('the empty tab', async () => (await win().page.textOf('.rp-empty')).join() === 'No replies waiting.');
  });

  step('starts the project from the lead', async () => {
    await openLead();
    await win().page.click('.lp-head button', 'Start project');
    await win().page.waitFor('the project page', async () => (await win().page.textOf('.project-page h1'))[0] === TITLE);
    await openLead();
    await win().page.find('.lp-head button', 'Open project');
    expect(await win().session.execute<string>("return document.querySelector('.lp-status').value")).toBe('client');
  });

  step('sends a proposal that the client opens and signs in a browser', async () => {
    const s = win().session;
    await openProject();
    await win().page.click('.card button', 'New proposal');
    await win().page.click('.pc-editor button', 'Custom package');
    await s.sendKeys(await win().page.field('.pc-item', 'Name'), 'Open house coverage');
    await s.sendKeys(await win().page.field('.pc-item', 'Price'), '1200');
    // The first contract of the list, picked with the pointer.
    const contract = await until('the contracts', async () =>
      (
        await s.execute<Record<string, string> | null>(
          `const l = [...document.querySelectorAll('.pc-editor label.field')].find((f) => f.querySelector('.field-label')?.firstChild?.textContent.trim() === 'Contract');
           return [...(l?.querySelectorAll('option') ?? [])].find((o) => o.value) ?? null;`,
        )
      )?.[ELEMENT],
    );
    await s.click(contract);
    await win().page.click('.pc-editor button', 'Publish and send');
    await toast('Proposal published and on its way to the client.', 60_000);
    const mail = await mailWith('the proposal mail', (m) => /\/p-[0-9a-z]{20}\//.test(plainText(m)), 60_000);
    state.proposalUrl = /(http:\/\/\S+\/p-[0-9a-z]{20}\/)/.exec(plainText(mail))![1]!;
    expect(state.proposalUrl.startsWith(`${web()}/clients/`)).toBe(true);

    // ---- Dana opens it from the mail and signs ----
    const b = await clientBrowser();
    await b.navigate(state.proposalUrl);
    expect(await b.title()).toBe(`Proposal: ${TITLE} · Harbor Light`);
    await until('the agreement', async () => (await b.execute<string>('return document.getElementById("doc").innerText')).includes('$1,200'));
    await b.click(await b.findElement('#consent'));
    await b.click(await b.findElement('#go'));
    await until('the thanks', async () =>
      (await b.execute<string>('return document.getElementById("signbox").innerText')).includes('Signed. Thank you.'),
    );

    // ---- "Check now": signed, countersigned, invoiced ----
    await checkClients();
    await toast(`${OWNER} signed the contract for ${TITLE}.`, 60_000);
    await openProject();
    await win().page.waitFor('the signed proposal', async () =>
      s.execute<boolean>('return !!document.querySelector(\'li[aria-label="Proposal accepted"]\')'),
    );
    await win().page.waitFor('the invoice steps', async () => (await win().page.textOf('li.inv-step .inv-step-label')).length === 2);
    expect(await win().page.textOf('li.inv-step .inv-step-label')).toEqual(['Retainer', 'Balance']);
  });

  step('records the retainer paid through Stripe', async () => {
    const s = win().session;
    // Dana follows the mail to her project page, whose next step is the retainer's Stripe link.
    const signed = await mailWith('the signed mail', (m) => header(m, 'Subject') === `You're almost booked for ${TITLE}`);
    state.portal = new RegExp(`(${web()}/clients/[0-9a-z]+/)`).exec(plainText(signed))![1]!;
    const b = await clientBrowser();
    const retainer = await payNext(b, 'Pay the retainer: $360');
    stripe!.pay(retainer, 'card');

    await side('Money');
    await stripeChecked();
    await until('the lists', async () => (await cardText('Received')).includes('Retainer'));
    expect(await cardText('Waiting on')).toContain('Balance');
    await mailWith('the receipt', (m) => header(m, 'Subject') === `Payment received for ${TITLE}`);
    // Her invoice shows the retainer paid and the balance payable.
    await b.navigate(state.portal);
    state.invoiceUrl = await until('the invoice link', async () =>
      b.execute<string | null>('return [...document.querySelectorAll("a")].find((a) => a.href.includes("/invoice-"))?.href ?? null'),
    );
    const html = await until('the invoice with the payment', async () => {
      const text = await fetch(state.invoiceUrl).then((r) => r.text());
      return text.includes('<span class="pill paid">Paid</span>') && text;
    });
    expect(html).not.toContain(stripe!.links.get(retainer)!.url);
    // Paid, the project is booked.
    await openProject();
    await until('the project booked', async () =>
      s.execute<boolean>('return document.querySelector(\'select[aria-label="Stage"]\')?.value === "booked"'),
    );
  });

  step('confirms a session the client books on the booking page', async () => {
    const s = win().session;
    await side('Calendar');
    await win().page.click('.cal-page button', 'New session type');
    const form = 'form[aria-label="Session type"]';
    const type = async (label: string, text: string) => {
      const el = await win().page.field(form, label);
      const length = await s.execute<number>('return arguments[0].value.length', { [ELEMENT]: el });
      await s.sendKeys(el, '\uE010' + '\uE003'.repeat(length) + text);
    };
    await type('Name', 'Planning call');
    await type('Length', '30');
    await type('Gap around it', '0');
    // For clients only: it is offered on their project pages, not to the public.
    await win().page.click(`${form} button`, 'Save');
    await toast('Saved.');
    await win().page.click('.cal-page .page-head button', 'Refresh open times');
    await toast('Open times refreshed for 1 session type.', 60_000);
    const bookDir = join(clientsDir(), 'book');
    const [slug] = readdirSync(bookDir).filter((n) => existsSync(join(bookDir, n, 'slots.json')));
    const offered = (JSON.parse(readFileSync(join(bookDir, slug!, 'slots.json'), 'utf8')) as { slots: string[] }).slots;
    expect(offered.length).toBeGreaterThan(0);

    // ---- Dana books the first time offered, from her project page ----
    // The page goes up again with the new type after the type's save, which may end after the open
    // times' refresh: each look loads it afresh.
    const b = await clientBrowser();
    const book = await until('the booking button', async () => {
      await b.navigate(state.portal);
      return (
        await b.execute<Record<string, string> | null>(
          'return [...document.querySelectorAll("a")].find((a) => a.textContent.trim() === "Book: Planning call") ?? null',
        )
      )?.[ELEMENT];
    }).catch(async () => {
      throw new Error(`her project page reads: ${await b.execute<string>('return document.body.innerText')}`);
    });
    await b.click(book);
    await until('the booking page', async () => (await b.url()).startsWith(`${web()}/clients/book/${slug}/`));
    await until('the open times', async () => b.execute<boolean>('return document.querySelectorAll("#times button").length > 0'));
    await b.click(await b.findElement('#times button'));
    for (const [id, text] of [['name', OWNER], ['email', CLIENT]] as const) {
      await b.execute('document.getElementById(arguments[0]).value = ""', id);
      await b.sendKeys(await b.findElement(`#${id}`), text);
    }
    // How to talk, where the page asks: the first way offered, and her number once a call is the way.
    const way = await b.execute<string | null>('return document.querySelector("input[name=way]")?.value ?? null');
    if (way) await b.click(await b.findElement('input[name="way"]'));
    if (await b.execute<boolean>('return (document.getElementById("phone")?.getClientRects().length ?? 0) > 0')) {
      await b.sendKeys(await b.findElement('#phone'), '207-555-0143');
    }
    await b.click(await b.findElement('#go'));
    await until('the request sent', async () => {
      const [pick, err] = await b.execute<string[]>('return [document.getElementById("pick").innerText, document.getElementById("err")?.innerText ?? ""]');
      if (err) throw new Error(`the booking page says: ${err}`);
      return pick!.includes('Request sent');
    });
    const start = offered[0]!;

    // ---- the check confirms it: on the Calendar page, on Radicale, and the invite in her mail ----
    await checkClients();
    await toast(`${OWNER} booked Planning call for`, 1).catch(() => {});
    await side('Calendar');
    // Each row of "Coming up": when, what and who, the project, where.
    const comingUp = () =>
      s.execute<string[][]>(
        `const card = [...document.querySelectorAll('.cal-page .card')].find((c) => c.querySelector('h2')?.textContent === 'Coming up');
         return card ? [...card.querySelectorAll('li .inv-head')].map((row) => [...row.children].slice(0, 4).map((e) => e.textContent.trim())) : [];`,
      );
    await win().page.waitFor('the booking under "Coming up"', async () => (await comingUp()).length > 0, 60_000);
    // Hers, and on her project: no second project for a client who has one.
    expect((await comingUp()).map((row) => row.slice(1, 3))).toEqual([[`Planning call · ${OWNER}`, TITLE]]);
    const invite = await mailWith('the invitation', (m) => (header(m, 'Subject') ?? '').startsWith('Booked: '), 60_000);
    const ics = mimeParts(invite).find((p) => /filename="?invite\.ics"?/i.test(p.head));
    expect(events(ics!.text)[0]).toMatchObject({ DTSTART: icsUtc(start) });
    const exported = await fetch(`http://${calendarPeers!.VISTREL_RADICALE}/vtest/shoots.ics/`).then((r) => r.text());
    expect(events(exported).some((e) => e.SUMMARY === `Planning call: ${OWNER}` && e.DTSTART === icsUtc(start))).toBe(true);
  });

  step("takes the client's brief and writes its shot list", async () => {
    await openProject();
    const [project] = sqliteRows<{ slug: string; portal_url: string }>(
      join(configDir(home), 'vistrel.db'),
      `SELECT slug, portal_url FROM projects WHERE title = '${TITLE}'`,
    );
    state.slug = project!.slug;
    expect(state.portal).toBe(`${web()}/clients/${project!.slug}/`);
    const b = await clientBrowser();
    await b.navigate(state.portal);
    // The balance is the next step the portal offers; the brief has its own link further down.
    const next = await until('the brief link', async () =>
      (
        await b.execute<Record<string, string> | null>(
          'return [...document.querySelectorAll("a")].find((a) => a.getAttribute("href")?.endsWith("/brief/")) ?? null',
        )
      )?.[ELEMENT],
    );
    await b.click(next);
    await until('the brief page', async () => (await b.url()) === `${state.portal}brief/`);
    await b.sendKeys(await b.findElement('#q-contact'), 'Dana at the front door, 207-555-0143');
    await b.sendKeys(await b.findElement('#q-schedule'), `4:00 set-up${ENTER}6:00 doors open`);
    await b.click(await b.findElement('#go'));
    await until('the thanks', async () => b.execute<boolean>('return document.getElementById("done").getClientRects().length > 0'));
    expect(studioLog(found!.webDir, base).filter((l) => l.k === 'brief').map((l) => l.s)).toEqual([state.slug]);

    await checkClients();
    await toast(`${OWNER} sent their shoot brief. Your shot list is on the project page.`, 60_000);
    await openProject();
    await win().page.waitFor('the shot list', async () => (await inCard('Shoot brief', 'ol li')).length > 0, 60_000);
    expect(await inCard('Shoot brief', 'ol li')).toEqual(PLAN.shotList);
    expect(asked.plan).toBe(1);
  });

  step('delivers proofs, brings back the hearts and unlocks the gallery when the balance is paid', async () => {
    const s = win().session;
    // The photos as an editor exports them into the project's folder.
    const [client] = sqliteRows<{ name: string }>(join(configDir(home), 'vistrel.db'), 'SELECT name FROM clients');
    state.folder = join(galleries, client!.name, TITLE);
    await until('the project folder', async () => existsSync(state.folder));
    const names = ['Hall-01.jpg', 'Hall-02.jpg', 'Hall-03.jpg'];
    for (const [i, from] of ['hero.jpg', 'room-1600.jpg', 'IMG_1234.jpg'].entries()) {
      copyFileSync(join(root, 'tests/fixtures/sites/main/img', from), join(state.folder, names[i]!));
    }
    await openProject();
    // The brief's toast sits over the card's button.
    await clearToasts(win());
    await win().page.click('.card button', 'New gallery');
    await win().page.waitFor('the gallery screen', async () => (await heading()) === TITLE);
    await win().page.waitFor('the photos', async () => (await mainText()).includes('3 photos'));
    await win().page.click('main button', 'Upload and deliver');
    await toast('Gallery delivered.', 120_000);
    const [gallery] = sqliteRows<{ id: string; url: string }>(join(configDir(home), 'vistrel.db'), 'SELECT id, url FROM galleries');
    state.gallery = gallery!;
    // Dana's mail links the gallery: proofs, while the balance is open.
    const ready = await mailWith('the gallery mail', (m) => header(m, 'Subject') === `Your photos from ${TITLE} are ready`);
    expect(plainText(ready)).toContain(state.gallery.url);
    const proof = await fetch(state.gallery.url).then((r) => r.text());
    expect(proof).toContain('These are watermarked proofs.');

    // ---- Dana hearts two in her browser; "Check now" brings them back ----
    const b = await clientBrowser();
    await b.navigate(state.gallery.url);
    await until('the grid', async () => b.execute<boolean>('return document.querySelectorAll("#grid figure button").length === 3'));
    for (const n of [1, 2]) await b.click(await b.findElement(`#grid figure:nth-of-type(${n}) button`));
    await until('two favorites on the page', async () => (await b.execute<string>('return document.body.innerText')).includes('2 favorites'));
    await checkClients();
    await side('Galleries');
    await win().page.click('main tr button', TITLE);
    await win().page.waitFor('the hearts', async () => (await mainText()).includes('2 hearted by the client'), 60_000);

    // ---- the balance paid through Stripe: the gallery unlocks ----
    // From the proofs' "Pay the balance" to her project page, whose next step is the balance's link.
    await b.click(
      await until('"Pay the balance"', async () =>
        (
          await b.execute<Record<string, string> | null>(
            'return [...document.querySelectorAll("a")].find((a) => a.textContent.trim() === "Pay the balance") ?? null',
          )
        )?.[ELEMENT],
      ),
    );
    await until('her project page', async () => (await b.url()) === state.portal);
    stripe!.pay(await payNext(b, 'Pay the balance: $840'), 'card');
    await side('Money');
    await stripeChecked();
    const clean = await until(
      'the clean page',
      async () => {
        const text = await fetch(state.gallery.url).then((r) => r.text());
        return text.includes('Your photos are ready.') && text;
      },
      120_000,
    );
    expect(clean).toContain('Download all');
    // Nothing owed: the Money screen waits on nothing, and her project page's next step is her photos.
    await until('the balance received', async () => (await cardText('Received')).includes('Balance'));
    expect(await cardText('Waiting on')).not.toMatch(/Retainer|Balance/);
    await b.navigate(state.portal);
    const links = await until('the portal with the photos first', async () => {
      const found = await b.execute<[string, string][]>('return [...document.querySelectorAll("a")].map((a) => [a.textContent.trim(), a.href])');
      return found.some(([t]) => t === 'See your photos') && found;
    }, 60_000).catch(async () => {
      throw new Error(`the portal reads: ${await b.execute<string>('return document.body.innerText')}`);
    });
    expect(links.find(([t]) => t === 'See your photos')![1]).toBe(state.gallery.url);
    expect(links.filter(([t]) => t.startsWith('Pay the '))).toEqual([]);
    const full = await mailWith('the full-size mail', (m) => header(m, 'Subject') === `Your full-size photos from ${TITLE}`, 60_000);
    expect(plainText(full)).toContain(state.gallery.url);
    await b.navigate(state.gallery.url);
    await until('the hearts kept', async () => (await b.execute<string>('return document.body.innerText')).includes('2 favorites'));

    // What came to Dana all season, each once, in the order it happened.
    expect(clientMail().map((m) => header(m, 'Subject'))).toEqual([
      SUBJECT,
      `Re: ${SUBJECT}`,
      `Your proposal for ${TITLE}`,
      `You're almost booked for ${TITLE}`,
      `Payment received for ${TITLE}`,
      expect.stringMatching(/^Booked: /),
      `Your photos from ${TITLE} are ready`,
      `Payment received for ${TITLE}`,
      `Your full-size photos from ${TITLE}`,
    ]);
    // And Claude was asked nothing the season doesn't know of.
    expect(asked.other).toEqual([]);
  }, 300_000);

  step('backs up and restores that copy', async () => {
    state.summary = await projectSummary(win());
    expect(state.summary).toMatchObject({ proposal: ['Proposal accepted'], shots: PLAN.shotList });
    await openSettings(win(), 'Backups');
    await retype(win(), 'Save backups in', backupsDir);
    await win().page.click('.settings-card button', 'Save');
    await toast('Saved.');
    await win().page.click('.settings-card button', 'Back up now');
    await toast('Backed up.', 60_000);
    const [copy] = readdirSync(backupsDir).filter((n) => n.endsWith('.db'));
    expect(checkFile(join(backupsDir, copy!), 'quick_check')).toBe('ok');
    await collectCalls(win().session);
    // What this window told. A view the background rounds had not yet folded (they run 4 s after a
    // start, then every 15 minutes) is news the restarted app tells for the first time, not again.
    const toldBefore = await win().session.execute<string[]>('return window.__toasts');
    await win().page.click('.settings-card button', 'Restore');
    await win().page.click('.settings-card button', 'Replace everything with this copy?');
    w = await attachRelaunched(home, win());
    const relaunched = Date.now();
    await collectCalls(win().session);
    expect(await leadNames(win())).toEqual([VENUE]);
    expect(await projectSummary(win())).toEqual(state.summary);
    expect(checkFile(join(configDir(home), 'vistrel.db'), 'integrity_check')).toBe('ok');
    // Past the restarted app's first background rounds, none of the season's news is told again.
    await until('the first rounds', async () => Date.now() - relaunched > 12_000, 15_000);
    const told = await win().session.execute<string[]>('return window.__toasts');
    expect(told.filter((t) => SEASON_NEWS.test(t) && toldBefore.includes(t))).toEqual([]);
    expect(clientMail()).toHaveLength(9);
  }, 180_000);

  step('syncs the whole season to a second computer', async () => {
    await turnOn(win(), shared);
    homeB = mkdtempSync(join(tmpdir(), 'vistrel-e2e-season-b-'));
    await seedProfile(homeB, []);
    wB = await openProfile(homeB, proxyEnv(proxy!));
    const startedB = Date.now();
    await turnOn(wB, shared);
    await syncNow(win());
    await syncNow(wB);
    // Every synced table holds as many rows on B as on A, and B has A's synced settings.
    const rows = (h: string, sql: string) => sqliteRows(join(configDir(h), 'vistrel.db'), sql);
    const tables = SYNC_TABLES.filter((t) => !t.only);
    const count = (h: string) => Object.fromEntries(tables.map((t) => [t.name, rows(h, `SELECT count(*) AS n FROM ${t.name}`)[0]!.n]));
    expect(count(homeB)).toEqual(count(home));
    const keys = SYNC_TABLES.find((t) => t.only)!.only!.map((k) => `'${k}'`).join(', ');
    const settingsOf = (h: string) => rows(h, `SELECT key, value FROM settings WHERE key IN (${keys}) ORDER BY key`) as { key: string }[];
    const onA = settingsOf(home);
    expect(settingsOf(homeB).filter((r) => onA.some((a) => a.key === r.key))).toEqual(onA);
    // And its screens show the season.
    expect(await leadNames(wB)).toEqual([VENUE]);
    await wB.page.click('nav.side > button', 'Clients');
    await wB.page.find('.clients-table button', TITLE);
    await wB.page.click('nav.side > button', 'Galleries');
    await wB.page.find('main tr button', TITLE);
    expect(await projectSummary(wB)).toEqual(state.summary);
    await wB.page.click('nav.side > button', 'Calendar');
    await wB.page.waitFor('the booking on B', async () =>
      wB!.session.execute<boolean>(
        `const card = [...document.querySelectorAll('.cal-page .card')].find((c) => c.querySelector('h2')?.textContent === 'Coming up');
         return !!card && card.innerText.includes(arguments[0]);`,
        `Planning call · ${OWNER}`,
      ),
    );
    // The reply handled, and both payments received, there too.
    await wB.page.click('nav.side > button', 'Replies');
    await wB.page.waitFor('the replies on B', async () => (await wB!.page.textOf('.rp-tabs button')).join() === 'Needs you (0),Handled (1)');
    await wB.page.click('nav.side > button', 'Money');
    await wB.page.waitFor('the payments on B', async () => {
      const received = await wB!.session.execute<string>(
        `const h = [...document.querySelectorAll('.card h2')].find((e) => e.textContent.trim() === 'Received');
         return h ? h.closest('.card').innerText : '';`,
      );
      return received.includes('Retainer') && received.includes('Balance');
    });
    // Past both computers' first background round (6 s after each start), nothing went to Dana again.
    await until('B past its first round', async () => Date.now() - startedB > 15_000, 20_000);
    expect(clientMail()).toHaveLength(9);
    const told = await wB.session.execute<string[]>('return window.__toasts');
    expect(told.filter((t) => SEASON_NEWS.test(t))).toEqual([]);
  }, 180_000);
});

// ---- the season's figures ----

function writeFigures() {
  const logs = logFiles();
  const proxied = grown(logs.proxy).split('\n').filter(Boolean);
  const byHost: Record<string, number> = {};
  for (const line of proxied) {
    const host = line.split(' ')[1] ?? '';
    byHost[host] = (byHost[host] ?? 0) + 1;
  }
  const mail = [CLIENT, FROM].map((to) => receivedAll(found!.mailPeers, to).length).reduce((a, b) => a + b, 0);
  const figures = {
    // The steps alone, and the whole file with its stand-ins, windows and clean-up.
    stepsSeconds: Math.round(stepMs.reduce((a, [, ms]) => a + ms, 0) / 1000),
    seconds: Math.round((Date.now() - started) / 1000),
    steps: stepMs,
    failed,
    calls: Object.values(callTotals).reduce((a, b) => a + b, 0),
    sqlCalls: Object.entries(callTotals)
      .filter(([n]) => n.startsWith('plugin:sql|'))
      .reduce((a, [, k]) => a + k, 0),
    topCalls: Object.entries(callTotals)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 8),
    smtpSends: callTotals.smtp_send ?? 0,
    smtpMessages: mail,
    imapLogins: logs.dovecot
      .map((f) => (grown(f).match(new RegExp(`imap-login: (?:Info: )?Login: user=<${USER}>`, 'g')) ?? []).length)
      .reduce((a, b) => a + b, 0),
    sftpLogins: (grown(logs.sshd).match(/Accepted password for vtest/g) ?? []).length,
    http: proxied.length,
    byHost,
  };
  writeFileSync(REPORT!, JSON.stringify(figures, null, 2));
}
