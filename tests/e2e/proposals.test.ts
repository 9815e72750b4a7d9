// Proposals and contracts in the real window. A proposal goes up over the sshd peer and runs on
// php -S; a client opens it in MiniBrowser (under WebKitWebDriver), adds an add-on and signs; the
// app's studio poll accepts the signature (hashed by the page's own SHA-256, as a plain-http page
// has no crypto.subtle), countersigns and invoices it, and the signed agreement is saved as a PDF
// through the real save_file, then read back by qpdf and pdftotext. The Settings pages: Contracts
// writes one with Claude (a loopback stand-in behind the test web proxy) and saves it as the
// photographer's own; Pricing profile shows the hourly floor the default numbers come to.

import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import { type ClaudeAsk, clearPitchPeers, pitchPeers, sendingSecrets, sendingSettings, startClaude, studioLog } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';
import { type ProxiedWindow, windowBehindProxy } from './webproxy';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const base = `e2e-proposals-${process.pid}-${Date.now()}`;
const CLIENT_EMAIL = `lucja-${process.pid}@client.test`;
// Outside Latin-1: the PDF must carry it through its embedded font, not drop letters.
const CLIENT_NAME = 'Łucja Żółć';
const SIGNED_EMAIL = `lucja.signs-${process.pid}@client.test`;

const found = pitchPeers();
let home = '';
let galleries = '';
let driver: WebDriver | undefined;
let session: Session | undefined;
let browserDriver: WebDriver | undefined;
let browser: Session | undefined;
let claude: Server | undefined;
let settingsApp: ProxiedWindow | undefined;

afterAll(async () => {
  await browser?.delete().catch(() => {});
  await browserDriver?.stop();
  await session?.delete().catch(() => {});
  await driver?.stop();
  await settingsApp?.close();
  claude?.closeAllConnections();
  claude?.close();
  for (const folder of [home, galleries]) if (folder) rmSync(folder, { recursive: true, force: true });
  if (found) clearPitchPeers(base, CLIENT_EMAIL);
});

const installed = (tool: string) => spawnSync('which', [tool]).status === 0;


it.skipIf(!found)('a client picks an add-on and signs in a browser; the app accepts, invoices and saves the PDF', async () => {
  const peers = found!;
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-proposals-'));
  galleries = mkdtempSync(join(tmpdir(), 'vistrel-e2e-galleries-'));
  driver = await WebDriver.start({ env: appFolders(home) });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  const { run, select } = await appScripts(
    session,
    'pr',
    `export { createClient, createProject, saveService } from '${root}/front/work/clients/clients';
     export { createProposal, sendProposal, getProposal, signaturesFor } from '${root}/front/work/proposals/proposals';
     export { seedContractTemplates } from '${root}/front/work/proposals/contracts';
     export { pollStudioLog } from '${root}/front/pages/clientSite';
     export { saveSignedContractPdf } from '${root}/front/work/proposals/contractPdf';
     export { connectHooks } from '${root}/front/app/hooks';`,
  );

  // ---- hosting on the sshd peer, a client, a project and its offer, sent ----
  // Not the computer that runs the background jobs: the poll below is the only reader of the
  // studio log, so nothing else takes the signature first. The starter contracts go in as the
  // background jobs' first run puts them.
  const sent = await run<{ id: string; url: string; addons: { id: string; name: string }[] }>(
    `const [settings, secrets, email, name] = args;
     for (const [key, value] of Object.entries(secrets)) await pr.invoke('secret_set', { key, value });
     await pr.saveSettings(settings);
     await pr.seedContractTemplates();
     const client = await pr.createClient({ name, email });
     const project = await pr.createProject({ clientId: client.id, title: 'Harbor Lights Gala', genre: 'events' });
     await pr.saveService({ kind: 'package', name: 'Evening coverage', description: 'Four hours from doors open', deliverables: '300 edited photos', priceCents: 180000, hours: 4 });
     await pr.saveService({ kind: 'addon', name: 'Second shooter', description: 'Another angle on every moment', priceCents: 45000 });
     await pr.saveService({ kind: 'addon', name: 'Next-day preview', description: 'Twenty photos by the morning', priceCents: 30000 });
     const id = await pr.createProposal(project.id);
     const url = await pr.sendProposal(id);
     const p = await pr.getProposal(id);
     return { id, url, addons: p.offer.addons.map((a) => ({ id: a.id, name: a.name })) };`,
    {
      ...sendingSettings(peers, `${base}/photo-review`),
      timezone: 'America/New_York',
      businessName: 'Harbor Light',
      homeState: 'ME',
      galleriesFolder: galleries,
      syncEnabled: true,
      syncMain: false,
    },
    sendingSecrets('sk-ant-e2e-proposals'),
    CLIENT_EMAIL,
    CLIENT_NAME,
  );
  expect(sent.url).toMatch(new RegExp(`^http://${peers.web}/${base}/clients/[0-9a-z]+/p-[0-9a-z]{20}/$`));
  const second = sent.addons.find((a) => a.name === 'Second shooter')!;
  expect(second).toBeDefined();

  // ---- the client opens the page, adds the second shooter and signs ----
  browserDriver = await WebDriver.start();
  browser = await browserDriver.newSession({
    alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } },
  });
  const b = browser;
  await b.navigate(sent.url);
  expect(await b.title()).toBe('Proposal: Harbor Lights Gala · Harbor Light');
  const agreement = () => b.execute<string>('return document.getElementById("doc").innerText');
  const summary = () =>
    b.execute<string[][]>(
      'return [...document.querySelectorAll("#sum-rows tr")].map((tr) => [...tr.cells].map((c) => c.textContent))',
    );
  expect(await agreement()).toContain('The fee for the work is $1,800, which includes Evening coverage.');
  await b.click(await b.findElement(`input[name="add"][value="${second.id}"]`));
  await until('the agreement with the add-on', async () =>
    (await agreement()).includes('The fee for the work is $2,250, which includes Evening coverage, plus Second shooter.'),
  );
  expect(await summary()).toEqual([
    ['Subtotal', '$2,250'],
    ['Total', '$2,250'],
    ['Retainer due when you sign', '$675'],
    ['Balance due later', '$1,575'],
  ]);

  // The form comes filled with the client's details; they sign with another address.
  expect(await b.execute('return [document.getElementById("name").value, document.getElementById("email").value]')).toEqual([
    CLIENT_NAME,
    CLIENT_EMAIL,
  ]);
  await b.execute('document.getElementById("email").value = ""');
  await b.sendKeys(await b.findElement('#email'), SIGNED_EMAIL);
  await b.click(await b.findElement('#consent'));
  await b.click(await b.findElement('#go'));
  const done = await until('the thanks', async () => {
    const text = await b.execute<string>('return document.getElementById("signbox").innerText');
    return text.includes('Signed. Thank you.') && text;
  });
  expect(done).toContain('A copy of the contract and your retainer invoice will be on your project page shortly');
  const logged = studioLog(peers.webDir, base);
  expect(logged.map((l) => [l.k, l.d.t])).toEqual([
    ['view', 'proposal'],
    ['sign', 'proposal'],
  ]);
  expect(logged[1]!.d).toMatchObject({ add: [second.id], name: CLIENT_NAME, email: SIGNED_EMAIL, consent: true, total: 225000 });

  // ---- the studio poll: viewed, then signed, countersigned and invoiced ----
  const notes = await run<string[]>('pr.connectHooks(); return pr.pollStudioLog();');
  expect(notes).toEqual([`${CLIENT_NAME} signed the contract for Harbor Lights Gala.`]);
  const proposal = await run<{
    status: string;
    viewedAt: string | null;
    accepted: { addonIds: string[]; subtotalCents: number; totalCents: number };
    contractText: string;
    contractHash: string;
  }>('return pr.getProposal(args[0]);', sent.id);
  expect(proposal.status).toBe('accepted');
  expect(proposal.viewedAt).not.toBeNull();
  expect(proposal.accepted).toMatchObject({ addonIds: [second.id], subtotalCents: 225000, totalCents: 225000 });
  // The stored text is what the page showed, the hash the page's own.
  expect(proposal.contractText).toContain('The fee for the work is $2,250, which includes Evening coverage, plus Second shooter.');
  expect(proposal.contractHash).toBe(logged[1]!.d.hash);
  const signatures = await run<{ signer: string; name: string; email: string; docHash: string }[]>(
    'return pr.signaturesFor(args[0]);',
    sent.id,
  );
  expect(signatures.map((s) => [s.signer, s.name, s.email])).toEqual([
    ['client', CLIENT_NAME, SIGNED_EMAIL],
    ['studio', 'Arlo Reyes', 'arlo@harborlight.test'],
  ]);
  expect(signatures.every((s) => s.docHash === proposal.contractHash)).toBe(true);
  expect(
    await select('SELECT i.label, i.amount_cents FROM installments i JOIN invoices v ON v.id = i.invoice_id ORDER BY i.sort'),
  ).toEqual([
    { label: 'Retainer', amount_cents: 67500 },
    { label: 'Balance', amount_cents: 157500 },
  ]);
  // The retainer invoice is up for the client on the web server.
  const [invoice] = await select<{ url: string }>('SELECT url FROM invoices');
  expect(invoice!.url.startsWith(`http://${peers.web}/${base}/clients/`)).toBe(true);
  const invoicePage = await fetch(invoice!.url).then((r) => r.text());
  expect(invoicePage).toContain('Retainer');
  expect(invoicePage).toContain('Balance');
  // A second poll finds nothing new.
  expect(await run('pr.connectHooks(); return pr.pollStudioLog();')).toEqual([]);
  expect(await select('SELECT count(*) AS n FROM signatures')).toEqual([{ n: 2 }]);

  // ---- the signed agreement as a PDF in the project's folder ----
  const path = await run<string>('pr.connectHooks(); return pr.saveSignedContractPdf(args[0]);', sent.id);
  expect(path.startsWith(join(galleries, CLIENT_NAME, 'Harbor Lights Gala'))).toBe(true);
  expect(path).toMatch(/Harbor Lights Gala - signed agreement \d{4}-\d{2}-\d{2}\.pdf$/);
  expect(readFileSync(path).subarray(0, 5).toString('latin1')).toBe('%PDF-');
  if (!installed('qpdf') || !installed('pdftotext')) {
    console.warn('qpdf or pdftotext missing (poppler-utils, qpdf): the PDF is not read back');
    return;
  }
  expect(spawnSync('qpdf', ['--check', path]).status).toBe(0);
  const text = execFileSync('pdftotext', ['-layout', path, '-'], { encoding: 'utf8' });
  expect(text).toContain(CLIENT_NAME);
  expect(text).toContain('page 1 of');
  expect(text.replace(/\s+/g, ' ')).toContain('Evening coverage, plus Second shooter');
}, 300_000);

// ---- Settings: the contract assistant and the pricing profile ----

const proxy = peerEnv('VISTREL_WEB_PROXY', 'VISTREL_WEB_PROXY_DIR');

// Claude's draft, in its three marked parts; a note holding markup must show as text.
const DRAFT = [
  '===NAME===',
  'Gala coverage agreement',
  '===BODY===',
  '# Photography agreement',
  '',
  '## The job',
  '',
  'I, {{business}}, photograph {{project}} for {{client_name}}{{client_company_line}} on {{shoot_date}} at {{location}}.',
  '',
  '## Fees',
  '',
  'The fee is {{total}} for {{package}}{{addons_line}}. A retainer of {{deposit}} is due when you sign; the balance of {{balance}} is due by {{balance_due}}.',
  '',
  '## The whole agreement',
  '',
  'The law of the State of {{state}} governs this agreement.',
  '===CHECK===',
  '- Have a lawyer confirm the retainer wording <img src=x onerror="window.pwned=1">',
].join('\n');

it.skipIf(!proxy)('writes a contract with Claude and saves it as yours; the pricing profile shows the default floor', async () => {
  const asked: ClaudeAsk[] = [];
  const stub = await startClaude((ask) => {
    asked.push(ask);
    return DRAFT;
  });
  claude = stub.server;
  settingsApp = await windowBehindProxy('vistrel-e2e-contracts-', { 'api.anthropic.com': `127.0.0.1:${stub.port}` }, { scriptMs: 120_000 });
  const s = settingsApp.session;
  await s.setWindowRect({ width: 1360, height: 900 });
  const { run } = await appScripts(s, 'ct');
  await run(
    `await ct.invoke('secret_set', { key: 'claude_api_key', value: 'sk-ant-e2e-contracts' });
     await ct.saveSettings({ setupDone: { claude: true, home: true, sending: true, domain: true }, homeState: 'ME', businessName: 'Harbor Light' });`,
  );
  await s.refresh();
  const toastSeen = await watchToasts(s);
  const page = screenDriver(s);
  const openSettings = async (name: string) => {
    await page.click('nav.side .foot button[title="Settings"]', null);
    await page.click('.settings-list button', name);
  };

  // ---- Contracts → Write one with AI → Write the draft → Save ----
  await openSettings('Contracts');
  await page.click('.sect button', 'Write one with AI');
  await s.sendKeys(await page.field('.sect', "What's it for"), 'A gala evening with a second shooter');
  await page.click('.sect button', 'Write the draft');
  // The editor opens with the draft once Claude has answered.
  let name = '';
  await page.waitFor('the contract editor', async () => {
    name = await page.field('[aria-label="Contract editor"]', 'Name').catch(() => '');
    return name !== '';
  });
  await page.waitFor('the draft in the editor', async () =>
    (await s.execute<string>('return arguments[0].value', { [ELEMENT]: name })) === 'Gala coverage agreement',
  );
  const body = await s.execute<string>('return arguments[0].value', { [ELEMENT]: await page.field('.sect', 'Text') });
  expect(body).toContain('The fee is {{total}} for {{package}}{{addons_line}}.');
  // The model's note is text: the markup shows, nothing runs.
  const notes = await page.textOf('.sect .notice li');
  expect(notes).toContain('Have a lawyer confirm the retainer wording <img src=x onerror="window.pwned=1">');
  expect(await s.execute('return [document.querySelectorAll(".sect .notice img").length, window.pwned ?? null]')).toEqual([0, null]);
  expect(asked).toHaveLength(1);
  expect(asked[0]!.messages[0]!.content).toContain('Write a contract for: A gala evening with a second shooter');
  expect(asked[0]!.system?.[0]?.text).toContain('photographer in Maine');

  await page.click('.sect button', 'Save');
  expect(await toastSeen('Saved.')).toContain('Saved.');
  await page.waitFor('the contract listed as yours', async () => {
    const rows = await s.execute<string[][]>(
      'return [...document.querySelectorAll(".sect-table tr")].map((tr) => [...tr.cells].slice(0, 2).map((c) => c.textContent.trim()))',
    );
    return rows.some(([n, kind]) => n === 'Gala coverage agreement' && kind === 'yours');
  });

  // ---- Pricing profile: the floor the default numbers come to ----
  await openSettings('Pricing profile');
  const notice = await until('the floor notice', async () => (await page.textOf('.sect .notice'))[0]);
  expect(notice).toContain('Right now an hour of your time has to bring in $115.');
}, 180_000);
