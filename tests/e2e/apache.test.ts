// The published scripts and access files under Apache with mod_php, which reads .htaccess as
// shared hosts do, allowing only AuthConfig, FileInfo and Limit there (tests/peers/apache.sh). The
// app publishes the tracker, the clients site's fixed files, a client's invoice and portal, the
// booking pages, the inquiry form and the webhook over the sshd peer into the test user's folder,
// which Apache and php -S both serve. Under Apache the logs and post counters answer 403, every
// folder shows an index page rather than its files, and client pages are neither cached nor
// indexed; every page and script answers there as under php -S.

import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { appScripts, root } from './bundle';
import { peerEnv } from './peers';
import { type AppWindow, openAppWindow } from './webdriver';

const env = peerEnv('VISTREL_SSHD', 'VISTREL_WEB', 'VISTREL_WEB_DIR', 'VISTREL_APACHE');
const base = `e2e-apache-${process.pid}-${Date.now()}`;
const PROJECT_SLUG = 'apacheprojectk7q2m9x';
const PRIVATE = [
  'photo-review/_vistrel/views.log.php',
  'photo-review/_vistrel/answers.log.php',
  'photo-review/_vistrel/answers.rate.php',
  'clients/_studio/studio.log.php',
  'clients/_studio/studio.rate.php',
];
// Files that answer a visitor through their script (compared request by request below) or not at all.
const NOT_PAGES = /(\.php|\/\.htaccess)$/;

let app: AppWindow | undefined;
let site = '';
let published: { check: string; webhook: string };

afterAll(async () => {
  await app?.close();
  if (site) rmSync(site, { recursive: true, force: true });
});

// The folders and files the app published: the Snapshot folder and the clients site with all
// below them, as paths relative to the test's folder.
function tree(): { folders: string[]; files: string[] } {
  const folders = ['photo-review', 'clients'];
  const files: string[] = [];
  for (let i = 0; i < folders.length; i++) {
    for (const entry of readdirSync(join(site, folders[i]!), { withFileTypes: true })) {
      (entry.isDirectory() ? folders : files).push(`${folders[i]}/${entry.name}`);
    }
  }
  return { folders, files };
}

// A page's address: its folder's for an index page, as the app links them.
const address = (path: string) => path.replace(/(^|\/)index\.html$/, '$1');

// The slug of the booking page the app published: c.php takes posts only for a page that is up.
const bookingSlug = () => tree().folders.find((f) => /^clients\/book\/[^/]+$/.test(f))!.slice('clients/book/'.length);

const apache = (path: string) => `http://${env!.VISTREL_APACHE}/${base}/${path}`;
const phpS = (path: string) => `http://${env!.VISTREL_WEB}/${base}/${path}`;

describe.skipIf(!env)('the published site under Apache', () => {
  beforeAll(async () => {
    const { VISTREL_SSHD: sshd, VISTREL_WEB_DIR: webDir } = env!;
    const [host, port] = sshd.split(':');
    site = join(webDir, base);
    app = await openAppWindow('vistrel-e2e-apache-', { scriptMs: 180_000 });
    const { run } = await appScripts(
      app.session,
      'ap',
      `export { connectHooks } from '${root}/front/app/hooks';
       export { testTracker } from '${root}/front/pages/tracker';
       export { publishWebhook } from '${root}/front/pages/clientSite';
       export { publishInquiryForm } from '${root}/front/pages/inquiryForm';
       export { createInvoice } from '${root}/front/work/money/invoices';
       export { publishInvoice } from '${root}/front/work/money/invoicePage';
       export { saveSessionType, publishSlots } from '${root}/front/work/scheduling/sessions';`,
    );
    // The Snapshot folder's address is Apache's, so the app's own check runs against it; the
    // clients site lies beside it.
    published = await run(
      `const [settings, slug] = args;
       ap.connectHooks();
       await ap.invoke('secret_set', { key: 'sftp_password', value: 'vtest-pw' });
       await ap.saveSettings(settings);
       const check = await ap.testTracker();
       const h = await ap.db();
       const at = new Date().toISOString();
       await h.execute("INSERT INTO clients (id, name, email, created_at, updated_at) VALUES ('C1', 'Rosa Delgado', 'rosa@client.test', $1, $1)", [at]);
       await h.execute("INSERT INTO projects (id, client_id, title, status, slug, created_at, updated_at) VALUES ('P1', 'C1', 'Delgado wedding', 'proposal', $1, $2, $2)", [slug, at]);
       const invoice = await ap.createInvoice({
         projectId: 'P1',
         items: [{ name: 'Wedding day', description: 'Eight hours', qty: 1, unitCents: 320000 }],
         schedule: [{ label: 'Retainer', amountCents: 96000, dueDate: null }, { label: 'Balance', amountCents: 224000, dueDate: '2099-06-01' }],
       });
       await ap.publishInvoice(invoice);
       await ap.saveSessionType({ name: 'Intro call', durationMin: 30, bufferMin: 0, public: true, active: true, kind: 'meeting' });
       await ap.publishSlots();
       await ap.publishInquiryForm();
       return { check, webhook: await ap.publishWebhook() };`,
      {
        timezone: 'America/New_York',
        businessName: 'Harbor Light',
        fromName: 'Arlo Reyes',
        fromEmail: 'arlo@harborlight.test',
        sftpHost: host,
        sftpPort: Number(port),
        sftpUsername: 'vtest',
        sftpBasePath: join(site, 'photo-review'),
        snapshotBaseUrl: apache('photo-review/'),
      },
      PROJECT_SLUG,
    );
  });

  it("passes the app's own tracker check", () => {
    expect(published.check).toBe('View tracking and the questionnaire inbox both work, and their logs are private.');
  });

  it('answers every page and script as php -S does', async () => {
    const token = new URL(published.webhook).searchParams.get('t')!;
    // A lead's Snapshot with its brief page, which a.php takes briefs for.
    for (const folder of ['photo-review/apache-compare', 'photo-review/apache-compare/brief']) {
      mkdirSync(join(site, folder), { recursive: true });
      writeFileSync(join(site, folder, 'index.html'), '<!doctype html><title>Apache compare</title>');
    }
    const pages = tree().files.filter((f) => !NOT_PAGES.test(f) && !PRIVATE.includes(f));
    // Each kind of page the app published, so a page missing from the folder fails here.
    const kinds = ['photo-review/index.html', 'clients/robots.txt', 'clients/index.html', 'clients/inquire/embed.js'];
    for (const page of [...kinds, `clients/${PROJECT_SLUG}/me.json`, `clients/${PROJECT_SLUG}/invoice-`, 'clients/book/']) {
      expect(pages.some((p) => p.startsWith(page)), page).toBe(true);
    }
    const post = (body: string, type = 'text/plain;charset=UTF-8') => ({
      method: 'POST',
      body,
      headers: { 'Content-Type': type },
    });
    const event = (fields: object) =>
      JSON.stringify({ s: bookingSlug(), k: 'view', d: { t: 'apache-compare' }, website: '', ...fields });
    const requests: [string, RequestInit?][] = [
      ...pages.map((p): [string] => [address(p)]),
      ['photo-review/_vistrel/t.php?s=apache-compare&e=open&r=1'],
      ['photo-review/_vistrel/t.php?s=apache-compare&e=ping&t=5000'],
      ['photo-review/_vistrel/t.php'],
      ['photo-review/_vistrel/a.php'],
      ['photo-review/_vistrel/a.php', post(JSON.stringify({ s: 'apache-compare', a: { name: 'Rosa' }, website: '' }))],
      ['photo-review/_vistrel/a.php', post(JSON.stringify({ s: 'x', a: {} }))],
      ['clients/_studio/c.php'],
      ['clients/_studio/c.php', { method: 'OPTIONS', headers: { Origin: 'https://harborlight.test' } }],
      ['clients/_studio/c.php', post(event({}))],
      ['clients/_studio/c.php', post(`payload=${encodeURIComponent(event({}))}`, 'application/x-www-form-urlencoded')],
      ['clients/_studio/c.php', post(event({ k: 'Sign' }))],
      ['clients/_studio/c.php', post(event({ website: 'https://spam.test/' }))],
      ['clients/_studio/w.php', post('name=Rosa')],
      ['clients/_studio/logger.php'],
      ['clients/_studio/logger.php', post(event({}))],
      [`clients/_studio/w.php?t=${token}`],
      [`clients/_studio/w.php?t=${token}`, post('name=Rosa&email=rosa%40client.test', 'application/x-www-form-urlencoded')],
    ];
    const answer = async (url: string, init?: RequestInit) => {
      const res = await fetch(url, init);
      const gif = /image\/gif/.test(res.headers.get('content-type') ?? '');
      return { status: res.status, gif, body: Buffer.from(await res.arrayBuffer()).toString('base64') };
    };
    for (const [path, init] of requests) {
      const [there, here] = [await answer(apache(path), init), await answer(phpS(path), init)];
      expect(there, `${init?.method ?? 'GET'} ${path}`).toEqual(here);
    }
    // Both servers' scripts wrote: PHP under Apache runs as the hosting user.
    const lines = (path: string) =>
      readFileSync(join(site, path), 'utf8')
        .split('\n')
        .filter((l) => l.includes('"apache-compare"'));
    expect(lines('photo-review/_vistrel/views.log.php')).toHaveLength(4);
    expect(lines('photo-review/_vistrel/answers.log.php')).toHaveLength(2);
    expect(lines('clients/_studio/studio.log.php')).toHaveLength(4);
  });

  it('keeps the logs and the post counters private', async () => {
    // A booking request is counted per address, so the counters' file exists.
    const booked = await fetch(apache('clients/_studio/c.php'), {
      method: 'POST',
      body: JSON.stringify({ s: bookingSlug(), k: 'book', d: {}, website: '' }),
    });
    expect(booked.status).toBe(200);
    for (const path of PRIVATE) {
      expect(existsSync(join(site, path)), path).toBe(true);
      expect((await fetch(apache(path))).status, path).toBe(403);
      expect((await fetch(apache(`${path}/x`))).status, `${path}/x`).toBe(403);
    }
    // What c.php, w.php and a.php require answers as a missing file, by its own guard.
    for (const path of ['clients/_studio/logger.php', 'photo-review/_vistrel/logger.php']) expect((await fetch(apache(path))).status, path).toBe(404);
  });

  it('lists no folder: each shows its index page, the script folder and the booking pages\' parent an empty one', async () => {
    const { folders, files } = tree();
    expect(folders).toEqual(expect.arrayContaining(['clients/_studio', 'clients/book']));
    for (const folder of folders) {
      const res = await fetch(apache(`${folder}/`));
      const index = join(site, folder, 'index.html');
      expect({ folder, status: res.status, body: await res.text() }).toEqual({
        folder,
        status: 200,
        body: files.includes(`${folder}/index.html`) ? readFileSync(index, 'utf8') : `(${folder} has no index page)`,
      });
    }
    const empty = '<!doctype html><meta name=robots content=noindex><title></title>';
    for (const folder of ['clients/_studio', 'clients/book']) expect(readFileSync(join(site, folder, 'index.html'), 'utf8')).toBe(empty);
  });

  it('sends client pages and answers uncached and unindexed', async () => {
    const clientFiles = tree().files.filter(
      (f) => f.startsWith('clients/') && !f.endsWith('/.htaccess') && !PRIVATE.includes(f),
    );
    expect(clientFiles.length).toBeGreaterThan(8);
    for (const path of clientFiles) {
      const res = await fetch(apache(address(path)));
      const header = (name: string) => res.headers.get(name) ?? '';
      const seen = {
        path,
        cache: header('cache-control'),
        cdn: header('cdn-cache-control'),
        cloudflare: header('cloudflare-cdn-cache-control'),
        robots: header('x-robots-tag'),
      };
      expect(seen).toEqual({
        path,
        cache: expect.stringMatching(/no-store/),
        cdn: expect.stringMatching(/no-store/),
        cloudflare: expect.stringMatching(/no-store/),
        robots: expect.stringMatching(/noindex.*nofollow/),
      });
    }
  });
});
