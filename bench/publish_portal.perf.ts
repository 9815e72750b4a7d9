// `publishPortal` in the real window for a project with everything the portal shows (a signed
// proposal with its contract, invoices with installments paid and owed, bookings, private session
// types, the brief stage), its four files going up to the sshd peer. The peer, same run: OpenSSH's
// `sftp` in batch mode, with the same password login, putting the very same four files.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { removeFolders } from '../tests/js/page';
import { insertRow } from '../tests/js/rows';
import { BUILTIN_CONTRACTS } from '../front/work/proposals/contracts';
import { sha256Hex } from '../front/work/proposals/contractScript';
import { cpusAndLoad, medianBy, report } from './figures';
import { VTEST_PASSWORD, sftpBatch, sshdHosting, usePeers } from './peers';
import { HARBOR_LIGHT, appPage, forgetSecrets } from './appWindow';
import { WEDDING_AT as AT, WEDDING_SLUG as SLUG, chenWedding } from './database';
import { DAY, isoDay } from './random';
import { timedPublish } from './timedTransport';

const RUNS = 11;
const WARM_UPS = 3;
const GOAL = 1.5;

const hosted = usePeers(['sshd'], 'portal');
let app: AppWindow | undefined;
let local = '';

// The starter contracts one after another, as a long agreement reads, with a line of its own.
const CONTRACT = [...BUILTIN_CONTRACTS.map((c) => c.body), 'Signed for the Chen and Okafor wedding on Pier 9.'].join('\n\n');

// Hosting on the sshd peer (the clients site is <folder>/clients, its fixed files already there),
// and one project booked for a wedding: the proposal signed by both, two invoices (the retainer
// paid, two payments owed with card links; a second shooter's invoice owed), three bookings,
// two private session types to book, the brief not yet sent.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...sshdHosting(hosted.folder),
    ...HARBOR_LIGHT,
    fromName: 'Arlo Reyes',
    paymentNote: 'Checks to Harbor Light LLC, or bank transfer: details on the invoice.',
    syncEnabled: true,
    syncMain: false,
  });
  const db = await page.db.db();
  const base = `https://harborlight.photo/clients/${SLUG}`;
  const shoot = Date.now() + 120 * DAY;
  await chenWedding(db, { shoot_start: isoDay(shoot), location: 'Pier 9, Philadelphia', portal_url: `${base}/` });
  const hash = sha256Hex(CONTRACT);
  await insertRow(db, 'proposals', {
    id: 'pr1',
    project_id: 'p1',
    slug: 'prop7f3k9q2m',
    status: 'accepted',
    intro: 'Here is what I have in mind for your day.',
    contract_text: CONTRACT,
    contract_hash: hash,
    url: `${base}/p-prop7f3k9q2m/`,
    created_at: AT,
    sent_at: AT,
    accepted_at: '2026-11-04T15:20:00.000Z',
  });
  for (const [i, [signer, name, email]] of [
    ['client', 'Maya Chen', 'maya@example.com'],
    ['studio', 'Arlo Reyes', 'arlo@harborlight.photo'],
  ].entries()) {
    await insertRow(db, 'signatures', {
      id: `s${i}`,
      proposal_id: 'pr1',
      signer,
      name,
      email,
      signed_at: `2026-11-04T15:2${i}:00.000Z`,
      ip: '203.0.113.7',
      doc_hash: hash,
      consent: 'I agree to sign electronically.',
    });
  }
  const invoices = [
    { id: 'inv1', number: 'VT-1041', total: 640_000, installments: [['Retainer', 192_000, 'paid'], ['Payment 2', 224_000, 'due'], ['Balance', 224_000, 'due']] },
    { id: 'inv2', number: 'VT-1042', total: 45_000, installments: [['Second shooter', 45_000, 'due']] },
  ] as const;
  for (const inv of invoices) {
    await insertRow(db, 'invoices', {
      id: inv.id,
      project_id: 'p1',
      number: inv.number,
      status: 'partial',
      total_cents: inv.total,
      slug: `s-${inv.id}`,
      url: `${base}/i-s-${inv.id}/`,
      created_at: AT,
      sent_at: AT,
    });
    for (const [k, [label, cents, status]] of inv.installments.entries()) {
      await insertRow(db, 'installments', {
        id: `${inv.id}-${k}`,
        invoice_id: inv.id,
        label,
        amount_cents: cents,
        due_date: isoDay(shoot - (inv.installments.length - 1 - k) * 45 * DAY),
        status,
        method: status === 'paid' ? 'stripe' : '',
        paid_at: status === 'paid' ? '2026-11-05T10:00:00.000Z' : null,
        paid_cents: status === 'paid' ? cents : 0,
        stripe_link_url: `https://buy.stripe.com/test_${inv.id}_${k}`,
        sort: k,
      });
    }
  }
  for (const [i, [name, slug]] of [
    ['Engagement walk', 'engagement-ab12'],
    ['Planning call', 'planning-cd34'],
  ].entries()) {
    await insertRow(db, 'session_types', { id: `t${i}`, name, slug, public: 0, active: 1, created_at: AT });
  }
  await insertRow(db, 'session_types', { id: 't9', name: 'Intro call', slug: 'intro-ef56', public: 1, active: 1, created_at: AT });
  for (const [i, [title, offset, hours, location]] of [
    ['Engagement walk', -60, 1.5, 'Wissahickon Valley Park'],
    ['Planning call', -14, 1, 'Zoom'],
    ['Wedding day', 0, 9, 'Pier 9, Philadelphia'],
  ].entries()) {
    const start = shoot + Number(offset) * DAY + 15 * 3_600_000;
    await insertRow(db, 'bookings', {
      id: `b${i}`,
      project_id: 'p1',
      client_id: 'c1',
      title,
      start: new Date(start).toISOString(),
      end: new Date(start + Number(hours) * 3_600_000).toISOString(),
      status: 'confirmed',
      location,
      created_at: AT,
    });
  }
  page.close();
}

beforeAll(async () => {
  hosted.folder.mkdir('clients');
  local = mkdtempSync(join(tmpdir(), 'vistrel-bench-portal-'));
  app = await openAppWindow('vistrel-bench-portal-', { prepare: seed });
});

afterAll(async () => {
  await app?.close();
  if (local) rmSync(local, { recursive: true, force: true });
  removeFolders();
  forgetSecrets('sftp_password');
});

interface OursRun {
  ms: number;
  url: string;
  files: { path: string; base64: string }[] | null;
  bridge: Record<string, { calls: number; ms: number }>;
}

const oursBody = timedPublish('portal', "p.publishPortal('p1')", 'url');

const ms0 = (x: number) => `${x.toFixed(0)} ms`;

it(`publishes a full project's portal within ${GOAL}× OpenSSH's sftp putting the same files`, async () => {
  const code = await bundle(
    `export { publishPortal } from '${root}/front/work/portal/portal';
     export { db } from '${root}/front/core/data/db';
     export { loadSettings } from '${root}/front/core/settings/settings';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'portal' },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(app!.session, code, body, ...args);
  // As Settings stores it: in the keyring, through the core.
  await run(`await portal.invoke('secret_set', { key: 'sftp_password', value: args[0] });`, VTEST_PASSWORD);

  // Warm-up of ours: the host key and login, the window's code; and what it sent, for the peer.
  const warm = await run<OursRun>(oursBody, true);
  const site = join(hosted.folder.path, 'clients');
  expect(warm.url).toBe(`https://harborlight.photo/clients/${SLUG}/`);
  const files = warm.files!;
  expect(files.map((f) => f.path).sort()).toEqual(
    ['brief/index.html', 'contract/index.html', 'index.html', 'me.json'].map((f) => `${SLUG}/${f}`),
  );
  // The peer: OpenSSH's sftp in batch mode, the password through sshpass, putting the same four
  // files where publishPortal put them.
  const batch = files
    .map((f) => {
      const from = join(local, f.path);
      mkdirSync(dirname(from), { recursive: true });
      writeFileSync(from, Buffer.from(f.base64, 'base64'));
      return `put ${from} ${join(site, f.path)}\n`;
    })
    .join('');
  const bytes = files.reduce((a, f) => a + Buffer.from(f.base64, 'base64').length, 0);
  const portalHtml = Buffer.from(files.find((f) => f.path.endsWith('/index.html') && !f.path.includes('/', SLUG.length + 1))!.base64, 'base64').toString();
  // The page shows every section of a project under way, the next step the owed payment.
  for (const text of ['Proposal and contract', 'Payments', 'Schedule', 'Shoot brief', 'Pay the payment 2']) expect(portalHtml).toContain(text);
  for (let w = 1; w < WARM_UPS; w++) {
    await run<OursRun>(oursBody, false);
    sftpBatch(batch);
  }

  const ours: OursRun[] = [];
  const peer: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      peer.push(sftpBatch(batch));
      ours.push(await run<OursRun>(oursBody, false));
    } else {
      ours.push(await run<OursRun>(oursBody, false));
      peer.push(sftpBatch(batch));
    }
  }
  for (const o of ours) expect(o.url).toBe(warm.url);
  // What is on the site is what both sent.
  for (const f of files) expect(readFileSync(join(site, f.path)).equals(Buffer.from(f.base64, 'base64'))).toBe(true);

  const o = medianBy(ours, (x) => x.ms);
  const p = medianBy(peer, (x) => x);
  const ratio = o.ms / p;
  const waited = Object.values(o.bridge).reduce((a, x) => a + x.ms, 0);
  const publishMs = o.bridge['sftp_publish']?.ms ?? 0;
  const detail = Object.entries(o.bridge)
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([n, x]) => `${n} ${x.calls}× ${x.ms.toFixed(1)} ms`)
    .join(', ');
  const calls = Object.values(o.bridge).reduce((a, x) => a + x.calls, 0);
  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Publishing a client portal, measured on ${today}`,
    '',
    `From \`bench/publish_portal.perf.ts\`: \`publishPortal\` in the real window (the module bundled by Vite and run by ` +
      `WebDriver on the app's database and bridges) for a booked wedding with everything the portal shows: the proposal ` +
      `signed by both (a ${(Buffer.byteLength(CONTRACT) / 1024).toFixed(1)} KB contract, its fingerprint checked), two ` +
      `invoices of four installments (one paid, three owed with card links), three bookings, two private session types ` +
      `to book, the brief stage. It reads the project, builds the portal page, me.json, the signed contract page and the ` +
      `brief page, and sends the four files (${(bytes / 1024).toFixed(1)} KB) in one \`sftp_publish\` to the loopback ` +
      `sshd peer (password login; the address is unchanged, so nothing is written back). The peer, same run: OpenSSH's ` +
      `\`sftp\` in batch mode with the same password login (through \`sshpass\`) putting the very same four files in the ` +
      `same places, timed from the process's start to its exit. Median of ${RUNS} runs after ${WARM_UPS} warm-ups, in ` +
      `turn, which goes first alternating.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| A full project's portal, read, built and published (4 files) | ≤ ${GOAL}× the peer | ${ms0(o.ms)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`sftp -b\` putting the same files: ${ms0(p)} |`,
    '',
    `- **Where ours goes.** Waiting on the core: ${ms0(waited)} over ${calls} calls, of which the upload ` +
      `(\`sftp_publish\`: connection, login, folders, the four files) ${ms0(publishMs)}; the rest of the ${ms0(o.ms)} ` +
      `(${ms0(o.ms - waited)}) is the page's own work: the records read into shape and the four pages built. Commands ` +
      `of the median run: ${detail}.`,
    `- Runs: ours ${ours.map((x) => ms0(x.ms)).join(', ')}; the peer ${peer.map(ms0).join(', ')}. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
