// A project run from the Clients screen through its portal and shoot brief, in the real window.
// The business named on the Set-up screen's client step, whose client pages go up over the sshd
// peer and run on php -S; a project made by hand, booked and published; the client, in MiniBrowser,
// follows the portal's next step and sends the brief; "Check now" takes it and Claude (a loopback
// stand-in behind the test web proxy) writes the shot list the project shows; delivered, the brief
// page leaves the host. A client e-mail rule switched off stays off after a restart.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts } from './bundle';
import { type ClaudeAsk, clearPitchPeers, pitchPeers, sendingSecrets, sendingSettings, startClaude, studioLog } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';
import { type WebProxy, proxyEnv, routeHosts, runWebProxy } from './webproxy';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const ENTER = '\uE007';
const base = `e2e-portal-${process.pid}-${Date.now()}`;
const CLIENT_NAME = 'Dana Whitfield';
const CLIENT_EMAIL = `dana-portal-${process.pid}@client.test`;
const TITLE = 'Harbor Lights Gala';
const BRIEF_SENT = `${CLIENT_NAME} sent their shoot brief. Your shot list is on the project page.`;
// Claude's plan for the day.
const PLAN = {
  summary: 'A sponsor gala where the speeches and the sponsor wall matter most.',
  shotList: ['6:00 PM the empty room and the sponsor wall', '7:30 PM the speeches from the side aisle', 'The band from the front'],
  questions: ['Who may stand on the stage during the speeches?'],
};
const SHOT_LIST_ASK = 'You help an independent photographer get ready for a booked shoot';

const found = pitchPeers();
let home = '';
let proxy: WebProxy | undefined;
let claude: Server | undefined;
let driver: WebDriver | undefined;
let session: Session | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;

afterAll(async () => {
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) await routeHosts(proxy, { 'api.anthropic.com': null }).catch(() => {});
  claude?.closeAllConnections();
  claude?.close();
  if (home) rmSync(home, { recursive: true, force: true });
  if (found) clearPitchPeers(base, CLIENT_EMAIL);
});

async function openApp(env: NodeJS.ProcessEnv): Promise<Session> {
  driver = await WebDriver.start({ env });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  await session.setWindowRect({ width: 1360, height: 900 });
  return session;
}

// The screen as a user works it: fields by label, a drop-down's choice by its text.
function pageOf(s: Session) {
  const screen = screenDriver(s);
  const type = async (scope: string, label: string, text: string) => s.sendKeys(await screen.field(scope, label), text);
  const choose = async (select: string, choice: string) => {
    const option = await s.execute<Record<string, string> | null>(
      'return [...document.querySelectorAll(arguments[0] + " option")].find((o) => o.textContent.trim() === arguments[1]) ?? null',
      select,
      choice,
    );
    if (!option?.[ELEMENT]) throw new Error(`no choice "${choice}" in ${select}`);
    await s.click(option[ELEMENT]);
  };
  // The named card's element texts.
  const inCard = (title: string, selector: string) =>
    s.execute<string[]>(
      `const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.card-head h2')?.textContent === arguments[0]);
       return card ? [...card.querySelectorAll(arguments[1])].map((e) => e.textContent.trim()) : [];`,
      title,
      selector,
    );
  const openSettings = async (name: string) => {
    await screen.click('nav.side .foot button[title="Settings"]', null);
    await screen.click('.settings-list button', name);
    await screen.waitFor(`the ${name} page`, async () => (await screen.textOf('#settings-page-title'))[0] === name);
  };
  return { ...screen, type, choose, inCard, openSettings };
}

it.skipIf(!found)(
  'runs a project from the Clients screen through its portal and shoot brief to delivery',
  async () => {
    const peers = found!;
    proxy = runWebProxy()!;
    const asked: ClaudeAsk[] = [];
    const stub = await startClaude((ask) => {
      asked.push(ask);
      return ask.system?.some((b) => b.text.includes(SHOT_LIST_ASK)) ? JSON.stringify(PLAN) : 'ok';
    });
    claude = stub.server;
    await routeHosts(proxy, { 'api.anthropic.com': `127.0.0.1:${stub.port}` });
    home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-portal-'));
    const env = { ...appFolders(home), ...proxyEnv(proxy) };
    let s = await openApp(env);

    // ---- a photographer hosting on the sshd peer, sending over the SMTP peer, no business yet ----
    const { run, select } = await appScripts(s, 'cp');
    await run(
      `const [settings, secrets] = args;
       for (const [key, value] of Object.entries(secrets)) await cp.invoke('secret_set', { key, value });
       await cp.saveSettings(settings);`,
      { ...sendingSettings(peers, `${base}/photo-review`), timezone: 'America/New_York' },
      sendingSecrets('sk-ant-e2e-portal'),
    );
    await s.refresh();
    const toasts = await watchToasts(s);
    let page = pageOf(s);

    // ---- Set-up: the client steps, and the business step done by its name ----
    await page.click('nav.side .foot button[title="Settings"]', null);
    await page.click('.settings .page-head button', 'Run setup guide again');
    await page.waitFor('the Set-up screen', async () => (await page.textOf('main h1')).includes('Set up VISTREL'));
    expect(await page.textOf('.setup .settings-list h3')).toContain('Taking on clients');
    const stepDot = async (label: string) =>
      s.execute<string>(
        `const b = [...document.querySelectorAll('.setup .settings-list button')].find((x) => x.querySelector('span:last-child')?.textContent.trim() === arguments[0]);
         return b?.querySelector('.setup-dot')?.textContent ?? '';`,
        label,
      );
    const businessStep = 'Business and payments · optional';
    expect(await stepDot(businessStep)).toBe('10');
    await page.click('.setup .settings-list button', `10${businessStep}`);
    await page.waitFor('step 10', async () => (await page.textOf('.settings-card h2'))[0] === '10. Business and payments');
    await page.type('.settings-card', 'Business name', 'Harbor Light');
    // The page's own Save, not the keyring fields' ones.
    await page.click('.settings-card .sect > .actions button', 'Save');
    expect(await toasts('Saved.')).toContain('Saved.');
    await page.waitFor('step 10 ticked', async () => (await stepDot(businessStep)) === '✓');

    // The studio inbox goes up beside where the client pages will be.
    await page.click('.settings-card .sect > .actions button', 'Set up client pages');
    expect(await toasts('Client pages are set up on your host.', 60_000)).toContain('Client pages are set up on your host.');
    const clientsDir = join(peers.webDir, base, 'clients');
    expect(existsSync(join(clientsDir, '_studio', 'c.php'))).toBe(true);

    // ---- Clients → New project ----
    await page.click('nav.side > button', 'Clients');
    await page.click('.clients-page .page-head button', 'New project');
    const form = 'form[aria-label="New project"]';
    await page.type(form, 'Client name', CLIENT_NAME);
    await page.type(form, 'Client email', CLIENT_EMAIL);
    await page.type(form, 'Project title', TITLE);
    await page.click(`${form} button`, 'Create project');
    await page.waitFor('the project screen', async () => (await page.textOf('.project-page h1'))[0] === TITLE);

    // ---- booked and published: the portal is live with the brief as the client's next step ----
    await page.choose('select[aria-label="Stage"]', 'Booked');
    // The picker as last seen, for a wait that runs out.
    let stage = '';
    await page
      .waitFor('the stage booked', async () => {
        stage = await s.execute<string>(
          'const el = document.querySelector(\'select[aria-label="Stage"]\'); return el ? el.value + (el.disabled ? " (disabled)" : "") : "none"',
        );
        return stage === 'booked';
      })
      .catch(async (e: unknown) => {
        const [row] = await select<{ status: string }>('SELECT status FROM projects');
        throw new Error(`${e instanceof Error ? e.message : String(e)}; the picker: ${stage}; the project: ${row?.status}`);
      });
    await page.click('.portal-figure button', 'Publish');
    expect(await toasts('Project page updated.', 60_000)).toContain('Project page updated.');
    const [project] = await select<{ slug: string; portal_url: string }>('SELECT slug, portal_url FROM projects');
    const portal = `http://${peers.web}/${base}/clients/${project!.slug}/`;
    expect(project!.portal_url).toBe(portal);
    const briefFile = join(clientsDir, project!.slug, 'brief', 'index.html');
    expect(existsSync(briefFile)).toBe(true);
    expect(await fetch(portal).then((r) => r.text())).toContain('Fill in your shoot brief');
    // Until the client answers, the card points at the page.
    await page.waitFor('the brief card', async () => (await page.inCard('Shoot brief', 'p.hint')).length > 0);

    // ---- the client follows the next step and sends the brief ----
    browserDriver = await WebDriver.start();
    browser = await browserDriver.newSession({
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
    });
    const b = browser;
    await b.navigate(portal);
    const next = await b.execute<Record<string, string> | null>(
      'return [...document.querySelectorAll("a")].find((a) => a.textContent.trim() === "Fill in your shoot brief") ?? null',
    );
    expect(next?.[ELEMENT]).toBeDefined();
    await b.click(next![ELEMENT]!);
    await until('the brief page', async () => (await b.url()) === `${portal}brief/`);
    await b.sendKeys(await b.findElement('#q-contact'), 'Dana at the front desk, 207-555-0143');
    await b.sendKeys(await b.findElement('#q-schedule'), `6:00 doors${ENTER}7:30 speeches`);
    await b.click(await b.findElement('input[name="uses"][value="Sponsor or partner recap"]'));
    await b.click(await b.findElement('#go'));
    await until('the thanks', async () =>
      b.execute<boolean>('return document.getElementById("done").getClientRects().length > 0'),
    );
    expect(studioLog(peers.webDir, base).filter((l) => l.k === 'brief').map((l) => l.s)).toEqual([project!.slug]);

    // ---- "Check now" takes it; the shot list is written from the answers ----
    // The minute timer may read the log first: it tells of the brief with the same toast.
    await page.click('nav.side > button', 'Clients');
    await page.click('.clients-page .page-head button', 'Check now');
    expect(await toasts(BRIEF_SENT, 60_000)).toContain(BRIEF_SENT);
    await page.click('.clients-table button', TITLE);
    await page.waitFor('the shot list', async () => (await page.inCard('Shoot brief', 'ol li')).length > 0, 60_000);
    expect(await page.inCard('Shoot brief', 'ol li')).toEqual(PLAN.shotList);
    expect(await page.inCard('Shoot brief', 'p:not(.hint)')).toEqual([PLAN.summary]);
    expect(await page.inCard('Shoot brief', 'ul li')).toEqual(PLAN.questions);
    const shotAsks = asked.filter((a) => a.system?.some((x) => x.text.includes(SHOT_LIST_ASK)));
    expect(shotAsks).toHaveLength(1);
    const content = shotAsks[0]!.messages[0]!.content;
    expect(content).toContain("Who should I find when I get there?\nDana at the front desk, 207-555-0143");
    expect(content).toContain("What's the schedule?\n6:00 doors\n7:30 speeches");
    expect(content).toContain('Where will the photos go?\nSponsor or partner recap');

    // ---- delivered: the brief page leaves the host, and the portal stops asking ----
    await page.choose('select[aria-label="Stage"]', 'Delivered');
    await page.waitFor('the brief page removed', async () => !existsSync(briefFile), 60_000);
    expect(await fetch(`${portal}brief/`).then((r) => r.status)).toBe(404);
    await page.waitFor('the portal without the brief', async () =>
      fetch(portal).then(async (r) => !(await r.text()).includes('Shoot brief')),
    );

    // ---- Client emails: a rule switched off stays off after a restart ----
    await page.openSettings('Client emails');
    const rules = () =>
      s.execute<[string, boolean][]>(
        'return [...document.querySelectorAll(".rules-table tbody input[type=checkbox]")].map((c) => [c.getAttribute("aria-label"), c.checked])',
      );
    await page.waitFor('the rules', async () => (await rules()).length > 0);
    const before = await rules();
    const at = before.findIndex(([, on]) => on);
    expect(at).toBeGreaterThanOrEqual(0);
    await s.click(await s.findElement(`.rules-table tbody tr:nth-child(${at + 1}) input[type=checkbox]`));
    const switched = before.map(([label, on], i): [string, boolean] => [label, i === at ? false : on]);
    await page.waitFor('the rule stored off', async () => {
      const rows = await select<{ enabled: number }>('SELECT enabled FROM automations ORDER BY sort, rowid');
      return rows.filter((r) => r.enabled === 0).length === switched.filter(([, on]) => !on).length;
    });
    expect(await rules()).toEqual(switched);

    await s.closeWindow().catch(() => {});
    session = undefined;
    await driver?.stop();
    driver = undefined;
    s = await openApp(env);
    page = pageOf(s);
    await page.waitFor('the window again', async () => (await page.textOf('main h1')).length > 0);
    await page.openSettings('Client emails');
    await page.waitFor('the rules', async () => (await rules()).length > 0);
    expect(await rules()).toEqual(switched);
  },
  300_000,
);
