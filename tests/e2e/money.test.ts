// Card payments in the real window: a "Retainer, then balance" invoice is published to the sshd
// peer with a Stripe link per payment (Stripe being the stand-in, reached as api.stripe.com
// through the test web proxy); the client pays the retainer; Money → "Check Stripe now" records
// it, lists the balance as waiting and the retainer as received, and the page served by php -S
// shows the retainer paid and the balance payable. A second check finds nothing new.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { STRIPE_TEST_KEY, type StripeStub, startStripeStub } from '../js/stripeStub';
import { appScripts, root } from './bundle';
import { clearPitchPeers, pitchPeers, sendingSecrets, sendingSettings } from './pitchPeers';
import { type Session, WebDriver, appCapabilities, appFolders, screenDriver, until, watchToasts } from './webdriver';
import { type OwnProxy, anyWebProxy, hostPort, proxyEnv, routeHosts } from './webproxy';

const base = `e2e-money-${process.pid}-${Date.now()}`;
const CLIENT = `maya-money-${process.pid}@client.test`;

const found = pitchPeers();
let stripe: StripeStub | undefined;
let proxy: OwnProxy | undefined;
let home = '';
let driver: WebDriver | undefined;
let session: Session | undefined;

afterAll(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  if (proxy) {
    await routeHosts(proxy, { 'api.stripe.com': null }).catch(() => {});
    proxy.stop();
  }
  await stripe?.close();
  if (home) rmSync(home, { recursive: true, force: true });
  clearPitchPeers(base, CLIENT);
  try {
    const { execFileSync } = await import('node:child_process');
    execFileSync('secret-tool', ['clear', 'service', 'com.vistrel.desktop', 'account', 'stripe_secret_key']);
  } catch {
    // not there
  }
});

// The text of the card under a heading.
const cardText = (s: Session, title: string) =>
  s.execute<string>(
    `const h = [...document.querySelectorAll('.card h2')].find((e) => e.textContent.trim() === arguments[0]);
     return h ? h.closest('.card').innerText : '';`,
    title,
  );

it.skipIf(!found)('records a retainer paid through Stripe and shows it on the Money screen and the invoice page', async () => {
  const peers = found!;
  stripe = await startStripeStub();
  proxy = await anyWebProxy();
  await routeHosts(proxy, { 'api.stripe.com': hostPort(stripe.url) });
  home = mkdtempSync(join(tmpdir(), 'vistrel-e2e-money-'));
  driver = await WebDriver.start({ env: { ...appFolders(home), ...proxyEnv(proxy) } });
  session = await driver.newSession(appCapabilities());
  await session.setTimeouts({ script: 120_000 });
  await session.setWindowRect({ width: 1360, height: 900 });
  const s = session;
  const { run, select } = await appScripts(
    s,
    'mo',
    `export { createInvoice } from '${root}/front/work/money/invoices';
     export { depositSplit } from '${root}/front/work/shared/money';
     export { publishInvoice } from '${root}/front/work/money/invoicePage';`,
  );

  // ---- a project and its invoice, published with its pay links ----
  const url = await run<string>(
    `const [settings, secrets, to] = args;
     for (const [key, value] of Object.entries(secrets)) await mo.invoke('secret_set', { key, value });
     await mo.saveSettings(settings);
     const h = await mo.db();
     const at = new Date().toISOString();
     await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('C1', 'Maya Chen', $1, $2, $2)", [to, at]);
     await h.execute(
       "INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('P1', 'C1', 'Chen wedding', 'proposal', 'chen', $1, $1)",
       [at],
     );
     const { deposit, balance } = mo.depositSplit(320000, 30);
     const id = await mo.createInvoice({
       projectId: 'P1',
       items: [{ name: 'Wedding day', description: 'Eight hours', qty: 1, unitCents: 320000 }],
       schedule: [
         { label: 'Retainer', amountCents: deposit, dueDate: null },
         { label: 'Balance', amountCents: balance, dueDate: '2099-06-01' },
       ],
     });
     return mo.publishInvoice(id);`,
    { ...sendingSettings(peers, `${base}/photo-review`), timezone: 'America/New_York', businessName: 'Harbor Light' },
    { ...sendingSecrets('sk-ant-e2e-money'), stripe_secret_key: STRIPE_TEST_KEY },
    CLIENT,
  );
  expect(url.startsWith(`http://${peers.web}/${base}/clients/chen/invoice-`)).toBe(true);
  const links = await select<{ label: string; stripe_link_id: string; stripe_link_url: string }>(
    'SELECT label, stripe_link_id, stripe_link_url FROM installments ORDER BY sort',
  );
  expect(links.map((l) => l.label)).toEqual(['Retainer', 'Balance']);
  expect(links.every((l) => l.stripe_link_url.startsWith('https://buy.stripe.com/'))).toBe(true);

  // ---- the client pays the retainer by card ----
  stripe.pay(links[0]!.stripe_link_id, 'card');

  // ---- Money → Check Stripe now ----
  await s.refresh();
  const toastSeen = await watchToasts(s);
  const page = screenDriver(s);
  await page.click('nav.side button', 'Money');
  await page.click('button', 'Check Stripe now');
  expect(await toastSeen('1 new payment recorded.')).toContain('1 new payment recorded.');
  await until('the lists', async () => (await cardText(s, 'Received')).includes('Retainer'));
  const waiting = await cardText(s, 'Waiting on');
  expect(waiting).toContain('Balance');
  expect(waiting).not.toContain('Retainer');
  expect(await cardText(s, 'Received')).toContain('$960');

  // ---- the invoice page on the web server ----
  const html = await until('the page with the payment', async () => {
    const text = await fetch(url).then((r) => r.text());
    return text.includes('<span class="pill paid">Paid</span>') && text;
  });
  expect(html).toContain(`<a class="btn" href="${links[1]!.stripe_link_url}">Pay</a>`);
  expect(html).not.toContain(links[0]!.stripe_link_url);

  // ---- nothing more came in ----
  await page.click('button', 'Check Stripe now');
  expect(await toastSeen('No new payments.')).toContain('No new payments.');
  expect(await select('SELECT status, method, paid_cents FROM installments ORDER BY sort')).toEqual([
    { status: 'paid', method: 'stripe', paid_cents: 96_000 },
    { status: 'due', method: '', paid_cents: 0 },
  ]);
}, 300_000);
