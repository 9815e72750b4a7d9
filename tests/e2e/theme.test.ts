// Settings → Theme in the real window. The photographer's own site (a WordPress-like fixture on
// lighttpd, reached through the test web proxy) is read and the AI stand-in answers a theme that
// "Use this" lays over the preview, whose dark mode is dark while the window is light. Save puts
// the new look on the live Snapshot, proposal and booking page over the sshd peer, served by
// php -S. The hosting is reached through a relay this file can cut: cut after the first page, the
// screen counts the pages it couldn't reach, and after a restart "Update live pages" finishes them.

import { cpSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { type Socket, connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import { bakeryReview, clearPitchPeers, pitchPeers, sendingSecrets, sendingSettings, startClaude } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';
import { type OwnProxy, anyWebProxy, proxyEnv, routeHosts } from './webproxy';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const END = '\uE010';
const BACKSPACE = '\uE003';
const base = `e2e-theme-${process.pid}-${Date.now()}`;
const CLIENT_EMAIL = `wren-${process.pid}@client.test`;
const SITE_HOST = 'lumen-studio.test';
const FIXTURE = join(root, 'tests/fixtures/sites/theme');
const FIRST_ACCENT = '#b4532a';
const PAPER = '#faf6ef';
const SECOND_ACCENT = '#0f766e';

// What the AI stand-in suggests for the fixture site: its paper background, ink and accent.
const SUGGESTION = JSON.stringify({
  theme: { bg: PAPER, ink: '#2a2420', btnRadius: 2, pageCss: 'body{display:none}' },
  accent: FIRST_ACCENT,
  fontFamily: '',
  fontCss: '',
  notes: 'A warm paper background with a rust accent, as on your site.',
});

const found = pitchPeers();
const lighttpd = peerEnv('VISTREL_LIGHTTPD', 'VISTREL_LIGHTTPD_DIR');

// A TCP relay in front of the sshd peer whose new connections can be refused from one moment on:
// to the app, the host stops answering in the middle of a run.
class Relay {
  private readonly server = createServer((client) => this.take(client));
  private readonly sockets = new Set<Socket>();
  port = 0;
  taken = 0;
  limit = Infinity;

  constructor(private readonly target: { host: string; port: number }) {}

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = (this.server.address() as { port: number }).port;
  }

  private take(client: Socket): void {
    if (this.taken >= this.limit) {
      client.destroy();
      return;
    }
    this.taken++;
    const peer = connect(this.target.port, this.target.host);
    for (const end of [client, peer]) {
      this.sockets.add(end);
      end.on('close', () => this.sockets.delete(end));
      end.on('error', () => {
        client.destroy();
        peer.destroy();
      });
    }
    client.pipe(peer);
    peer.pipe(client);
  }

  async close(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }
}

let home = '';
let relay: Relay | undefined;
let proxy: OwnProxy | undefined;
let claude: Server | undefined;
let driver: WebDriver | undefined;
let session: Session | undefined;
const placed: string[] = [];

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) {
    await routeHosts(proxy, { [SITE_HOST]: null, 'api.anthropic.com': null }).catch(() => {});
    proxy.stop();
  }
  claude?.closeAllConnections();
  claude?.close();
  await relay?.close();
  for (const path of placed) rmSync(path, { recursive: true, force: true });
  if (home) rmSync(home, { recursive: true, force: true });
  if (found) clearPitchPeers(base, CLIENT_EMAIL);
});

async function openApp(): Promise<Session> {
  driver = await WebDriver.start({ env: { ...appFolders(home), ...proxyEnv(proxy!) } });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  await session.setWindowRect({ width: 1400, height: 950 });
  return session;
}

async function closeApp(): Promise<void> {
  await session?.delete().catch(() => {});
  await driver?.stop();
  session = undefined;
  driver = undefined;
}

const fetchText = async (url: string) => {
  const res = await fetch(url);
  expect(res.status, url).toBe(200);
  return res.text();
};

// The relative luminance of a computed "rgb(r, g, b)" colour.
function luminance(rgb: string): number {
  const [r, g, b] = (rgb.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

it.skipIf(!found || !lighttpd)(
  'reads the site, previews the suggestion light and dark, and puts the new look on every live page',
  async () => {
    const peers = found!;
    // The fixture site at the root of the lighttpd peer's site, beside the event pages.
    const siteRoot = join(lighttpd!.VISTREL_LIGHTTPD_DIR, 'lighttpd-site');
    for (const name of readdirSync(FIXTURE)) {
      cpSync(join(FIXTURE, name), join(siteRoot, name), { recursive: true, errorOnExist: true, force: false });
      placed.push(join(siteRoot, name));
    }
    const asked: string[] = [];
    const stub = await startClaude((ask) => {
      asked.push(ask.messages[0]!.content);
      return SUGGESTION;
    });
    claude = stub.server;
    proxy = await anyWebProxy();
    await routeHosts(proxy, { [SITE_HOST]: lighttpd!.VISTREL_LIGHTTPD, 'api.anthropic.com': `127.0.0.1:${stub.port}` });
    relay = new Relay({ host: peers.sftpHost, port: peers.sftpPort });
    await relay.start();

    home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-theme-'));
    const s = await openApp();
    const { run } = await appScripts(
      s,
      'th',
      `export { upsertFromPlace, updateLead, getLead } from '${root}/front/leads/store/store';
       export { publishSnapshot } from '${root}/front/pages/snapshot';
       export { createClient, createProject, saveService } from '${root}/front/work/clients/clients';
       export { createProposal, sendProposal } from '${root}/front/work/proposals/proposals';
       export { seedContractTemplates } from '${root}/front/work/proposals/contracts';
       export { saveSessionType, publishSlots, bookingUrl, listSessionTypes } from '${root}/front/work/scheduling/sessions';
       export { connectHooks } from '${root}/front/app/hooks';`,
    );

    // ---- live pages: a Snapshot, a sent proposal and a call's booking page ----
    // Not the computer that runs the background jobs: nothing but this test publishes.
    const live = await run<{ snapshot: string; proposal: string; booking: string }>(
      `const [settings, secrets, place, patch, email] = args;
       for (const [key, value] of Object.entries(secrets)) await th.invoke('secret_set', { key, value });
       await th.saveSettings(settings);
       th.connectHooks();
       await th.seedContractTemplates();
       const { lead } = await th.upsertFromPlace(place, { industry: 'Bakery' });
       await th.updateLead(lead.id, patch);
       const snapshot = await th.publishSnapshot(await th.getLead(lead.id));
       const client = await th.createClient({ name: 'Wren Calloway', email });
       const project = await th.createProject({ clientId: client.id, title: 'Calloway garden wedding', genre: 'weddings' });
       await th.saveService({ kind: 'package', name: 'Afternoon coverage', description: 'Ceremony to first dance', deliverables: '400 edited photos', priceCents: 240000, hours: 5 });
       const proposal = await th.sendProposal(await th.createProposal(project.id));
       await th.saveSessionType({ name: 'Intro call', durationMin: 30, bufferMin: 0, public: true, active: true, kind: 'meeting' });
       await th.publishSlots();
       const s = await th.loadSettings();
       const booking = th.bookingUrl(s, (await th.listSessionTypes())[0]);
       return { snapshot, proposal, booking };`,
      {
        ...sendingSettings(peers, base),
        sftpHost: '127.0.0.1',
        sftpPort: relay.port,
        timezone: 'America/New_York',
        businessName: 'Lumen Studio',
        homeState: 'ME',
        syncEnabled: true,
        syncMain: false,
      },
      sendingSecrets('sk-ant-e2e-theme'),
      {
        id: `e2e-theme-${process.pid}`,
        displayName: { text: 'Juniper Bakehouse' },
        formattedAddress: '9 Fore Street, Portland, ME 04101',
        websiteUri: 'https://juniperbakehouse.test/',
        source: 'osm',
      },
      { status: 'audited', ...bakeryReview(new Date().toISOString()) },
      CLIENT_EMAIL,
    );
    const pages = [live.snapshot, live.proposal, live.booking];
    for (const url of pages) expect(url.startsWith(`http://${peers.web}/`), url).toBe(true);
    for (const url of pages) expect((await fetchText(url)).toLowerCase()).not.toContain(FIRST_ACCENT);

    // ---- Settings → Theme: Design with AI on his own site ----
    await s.refresh();
    const toastSeen = await watchToasts(s);
    const page = screenDriver(s);
    const openTheme = async () => {
      await page.click('nav.side .foot button[title="Settings"]', null);
      await page.click('.settings-list button', 'Theme');
    };
    await openTheme();
    const address = await page.find('.theme-ai input', null);
    const typed = await s.execute<string>('return arguments[0].value', { [ELEMENT]: address });
    await s.sendKeys(address, END + BACKSPACE.repeat(typed.length) + `https://${SITE_HOST}/`);
    await page.click('.theme-ai button', 'Design with AI');
    await page.waitFor('the suggestion', async () =>
      (await page.textOf('.sect')).some((t) => t.includes("Here's a suggestion. It's only in the preview for now.")),
    );
    expect(asked).toHaveLength(1);
    expect(asked[0]).toContain(`SITE: https://${SITE_HOST}/`);
    // The theme's own sheets were read through the proxy; the font sheet only listed.
    expect(asked[0]).toContain('FONT STYLESHEETS:\n<site_css>\nhttps://fonts.googleapis.com/');
    await page.click('.sect button', 'Use this');
    await page.waitFor('the suggestion taken', async () =>
      (await page.textOf('.sect')).some((t) => t.includes('Added to your theme. Look it over, then Save to put it live.')),
    );

    // ---- the preview: its own document, light, then dark with the window light ----
    const frameBackground = async () => {
      const frame = await page.find('iframe.theme-frame', null);
      expect(await s.execute('return arguments[0].getAttribute("sandbox")', { [ELEMENT]: frame })).toBe('allow-scripts');
      await s.switchToFrame({ [ELEMENT]: frame });
      try {
        return await until('the preview drawn', () =>
          s.execute<string | null>('return document.body ? getComputedStyle(document.body).backgroundColor : null'),
        );
      } finally {
        await s.switchToFrame(null);
      }
    };
    expect(await s.execute('return matchMedia("(prefers-color-scheme: dark)").matches')).toBe(false);
    await page.click('.theme-preview button', 'Proposal and client pages');
    await until('the light preview on paper', async () => (await frameBackground()) === 'rgb(250, 246, 239)');
    await page.click('.theme-preview button', 'Dark');
    await until('the dark preview', async () => luminance(await frameBackground()) < 0.05);

    // ---- Save: every live page in the new look ----
    await page.click('.sect button', 'Save');
    const updated = await toastSeen('4 live pages updated to the new look.', 120_000);
    expect(updated.at(-1)).toBe('4 live pages updated to the new look.');
    for (const url of pages) {
      const html = (await fetchText(url)).toLowerCase();
      expect(html, url).toContain(FIRST_ACCENT);
      expect(html, url).toContain(PAPER);
      // The AI's page CSS never reaches a page.
      expect(html, url).not.toContain('body{display:none}');
    }

    // ---- the host stops answering after the first page ----
    const accent = await page.field('.sect', 'Accent color');
    await s.sendKeys(accent, END + BACKSPACE.repeat(FIRST_ACCENT.length) + SECOND_ACCENT);
    relay.limit = relay.taken + 1;
    await page.click('.sect button', 'Save');
    const CUT = "1 pages updated, 3 couldn't be reached. Saving again retries them.";
    const cut = await toastSeen(CUT, 120_000);
    if (!cut.includes(CUT)) {
      // Whether the run started, where it stands, and how many connections reached the relay.
      const line = /Updating your live pages[^)]*\)/.exec((await page.textOf('.sect')).join(' '))?.[0] ?? 'no updating line';
      expect.fail(`no "${CUT}"; toasts: ${cut.join(' | ')}; ${line}; relay connections ${relay.taken}, limit ${relay.limit}`);
    }
    expect((await fetchText(live.snapshot)).toLowerCase()).toContain(SECOND_ACCENT);
    for (const url of [live.proposal, live.booking]) expect((await fetchText(url)).toLowerCase(), url).toContain(FIRST_ACCENT);
    await page.find('.sect button', 'Update live pages');

    // ---- after a restart, with the host back, "Update live pages" finishes the job ----
    await closeApp();
    relay.limit = Infinity;
    const again = await openApp();
    const toastAgain = await watchToasts(again);
    const pageAgain = screenDriver(again);
    await pageAgain.click('nav.side .foot button[title="Settings"]', null);
    await pageAgain.click('.settings-list button', 'Theme');
    await pageAgain.click('.sect button', 'Update live pages');
    expect(await toastAgain('4 live pages updated to the new look.', 120_000)).toContain('4 live pages updated to the new look.');
    for (const url of pages) expect((await fetchText(url)).toLowerCase(), url).toContain(SECOND_ACCENT);
    await pageAgain.waitFor('the offer gone', async () => !(await pageAgain.textOf('.sect button')).includes('Update live pages'));
  },
  400_000,
);
