// `republishAllPages` in the real window putting 200 live pages on the sshd peer in a new look:
// 150 Snapshots (the page and its brief, in the review folder) and 50 proposals (in the clients
// site), each record read at its turn, its page built and sent in its own `sftp_publish`, the
// cache purge once at the end. The peer, same run: the very same files, as the run sent them,
// put by bare `sftp_publish` calls from the window, one per page in the same order.

import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { uid } from '../front/core/data/db';
import { BUILTIN_CONTRACTS } from '../front/work/proposals/contracts';
import type { Offer } from '../front/work/proposals/contractScript';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { removeFolders } from '../tests/js/page';
import { insertRow } from '../tests/js/rows';
import { VTEST_PASSWORD, sshdHosting, usePeers } from './peers';
import { cpusAndLoad, median, report } from './figures';
import { timedTransport } from './timedTransport';
import { appPage, forgetSecrets } from './appWindow';

const SNAPSHOTS = 150;
const PROJECTS = 10;
const PROPOSALS_EACH = 5;
const PAGES = SNAPSHOTS + PROJECTS * PROPOSALS_EACH;
const RUNS = Number(process.env.VISTREL_RESTYLE_RUNS || 5);
const GOAL = 1.3;
const AT = '2026-11-02T17:00:00.000Z';
const ACCENTS = ['#0b6e4f', '#8a2be2', '#c2410c', '#1d4ed8', '#be123c', '#4d7c0f', '#0e7490', '#a16207'];

const OFFER: Offer = {
  packages: [
    { id: 'p1', name: 'Evening coverage', description: 'Four hours from doors open', deliverables: '300 edited photos', hours: 4, priceCents: 180000 },
    { id: 'p2', name: 'Full night', description: 'Doors to last dance', deliverables: '600 edited photos', hours: 8, priceCents: 320000 },
  ],
  addons: [{ id: 'a1', name: 'Second shooter', description: 'Another angle on every moment', priceCents: 45000 }],
};

const AUDIT = {
  stage: 'established',
  findings: [
    { check: 'hero', severity: 'high', observation: 'The first photo is a dark storefront.', evidence: '', confidence: 0.9, pitchable: true },
    { check: 'stock', severity: 'medium', observation: 'Two stock photos on the menu page.', evidence: '', confidence: 0.9, pitchable: true },
    { check: 'people', severity: 'low', observation: 'No faces anywhere.', evidence: '', confidence: 0.9, pitchable: true },
  ],
  quickWin: 'Swap the homepage photo for the patio at dusk.',
  summary: 'Good food, photographed in the dark.',
  shootIdea: 'A late-afternoon shoot on the patio.',
  shotIdeas: ['The patio at golden hour', 'Hands plating the special'],
  ownerName: null,
  auditedAt: AT,
};

const hosted = usePeers(['sshd'], 'restyle');
let app: AppWindow | undefined;
const snapshotSlugs: string[] = [];
const proposalFolders: string[] = [];

// Hosting on the sshd peer (view tracker and studio files already there), 150 leads whose
// Snapshot is live and 10 booked projects with 5 proposals out each.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...sshdHosting(hosted.folder),
    trackerVersion: 3,
    timezone: 'America/New_York',
    businessName: 'Harbor Light',
    fromName: 'Arlo Reyes',
    fromEmail: 'arlo@harborlight.photo',
    snapshotAccent: ACCENTS[0],
  });
  const db = await page.db.db();
  for (let i = 0; i < SNAPSHOTS; i++) {
    const slug = uid(20);
    snapshotSlugs.push(slug);
    await insertRow(db, 'leads', {
      id: `l${i}`,
      name: `Restaurant ${i + 1}`,
      status: 'sent',
      industry: 'restaurant',
      audit: JSON.stringify(AUDIT),
      snapshot_slug: slug,
      snapshot_url: `https://harborlight.photo/review/${slug}/`,
      created_at: AT,
      updated_at: AT,
    });
  }
  await insertRow(db, 'clients', { id: 'c1', name: 'Maya Chen', email: 'maya@example.com', created_at: AT, updated_at: AT });
  const contract = BUILTIN_CONTRACTS[0]!.body;
  for (let j = 0; j < PROJECTS; j++) {
    const slug = uid(20);
    await insertRow(db, 'projects', { id: `j${j}`, client_id: 'c1', title: `Gala ${j + 1}`, slug, status: 'proposal', created_at: AT, updated_at: AT });
    for (let k = 0; k < PROPOSALS_EACH; k++) {
      const ps = uid(12);
      proposalFolders.push(`${slug}/p-${ps}`);
      await insertRow(db, 'proposals', {
        id: `pr${j}-${k}`,
        project_id: `j${j}`,
        slug: ps,
        status: 'sent',
        intro: 'Here is what I have in mind for your night.',
        offer: JSON.stringify(OFFER),
        contract_text: contract,
        created_at: AT,
        sent_at: AT,
      });
    }
  }
  page.close();
}

beforeAll(async () => {
  hosted.folder.mkdir('review');
  hosted.folder.mkdir('clients');
  app = await openAppWindow('vistrel-bench-restyle-', { prepare: seed });
}, 1_200_000);

afterAll(async () => {
  await app?.close();
  removeFolders();
  forgetSecrets('sftp_password');
});

interface OursRun {
  ms: number;
  counts: { done: number; failed: number };
  uploads: number;
  bridge: Record<string, { calls: number; ms: number }>;
}

// One run in one copy of the bundle for all runs (one database handle, one settings cache, as
// the app has), the new accent saved before the clock starts; the uploads it sent are kept in
// the window for the peer.
const oursBody = `
  const p = (window.__restyle ??= restyle);
  await p.db();
  await p.loadSettings();
  p.RESTYLE_PUBLISHERS.proposal = p.republishProposal;
  await p.saveSettings({ snapshotAccent: args[0] });
  const sent = [];
  ${timedTransport('p', "if (command === 'sftp_publish') sent.push({ config: a.config, files: a.files });")}
  const t0 = performance.now();
  let counts;
  try {
    counts = await p.republishAllPages();
  } finally {
    p.setTransport(null);
  }
  const ms = performance.now() - t0;
  window.__sent = sent;
  return { ms, counts, uploads: sent.length, bridge };`;

// The same uploads again, bare, one call a page.
const peerBody = `
  const t0 = performance.now();
  for (const upload of window.__sentFirst) await restyle.invoke('sftp_publish', upload);
  return performance.now() - t0;`;

const s2 = (ms: number) => `${(ms / 1000).toFixed(2)} s`;

it(`re-styles ${PAGES} live pages within ${GOAL}× bare sftp_publish of the same files page by page`, async () => {
  const code = await bundle(
    `export { republishAllPages, RESTYLE_PUBLISHERS } from '${root}/front/pages/restyle';
     export { republishProposal } from '${root}/front/work/proposals/proposals';
     export { db } from '${root}/front/core/data/db';
     export { loadSettings, saveSettings } from '${root}/front/core/settings/settings';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'restyle' },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(app!.session, code, body, ...args);
  await run(`await restyle.invoke('secret_set', { key: 'sftp_password', value: args[0] });`, VTEST_PASSWORD);

  // Warm-up: the host key and login, the window's code; its uploads are what the peer sends.
  const warm = await run<OursRun>(oursBody, ACCENTS[1]);
  expect(warm.counts).toEqual({ done: PAGES, failed: 0 });
  expect(warm.uploads).toBe(PAGES);
  const bytes = await run<number>(
    `window.__sentFirst = window.__sent;
     return window.__sentFirst.reduce((n, u) => n + u.files.reduce((m, f) => m + Math.floor(f.base64.length * 3 / 4), 0), 0);`,
  );
  await run<number>(peerBody);

  const ours: OursRun[] = [];
  const peer: number[] = [];
  let accent = ACCENTS[1]!;
  for (let r = 0; r < RUNS; r++) {
    accent = ACCENTS[(r + 2) % ACCENTS.length]!;
    const oursRun = async () => ours.push(await run<OursRun>(oursBody, accent));
    const peerRun = async () => peer.push(await run<number>(peerBody));
    if (r % 2) {
      await peerRun();
      await oursRun();
    } else {
      await oursRun();
      await peerRun();
    }
  }
  for (const o of ours) expect(o.counts).toEqual({ done: PAGES, failed: 0 });
  // The peer's last round put the warm-up's look back; one more run of ours leaves the newest.
  const last = await run<OursRun>(oursBody, accent);
  expect(last.counts).toEqual({ done: PAGES, failed: 0 });
  for (const slug of snapshotSlugs) {
    const page = join(hosted.folder.path, 'review', slug, 'index.html');
    expect(readFileSync(page, 'utf8')).toContain(accent);
    expect(existsSync(join(hosted.folder.path, 'review', slug, 'brief', 'index.html'))).toBe(true);
  }
  for (const f of proposalFolders) expect(readFileSync(join(hosted.folder.path, 'clients', f, 'index.html'), 'utf8')).toContain(accent);

  const oursMs = median(ours.map((o) => o.ms));
  const o = ours.find((x) => x.ms === oursMs)!;
  const p = median(peer);
  const ratio = oursMs / p;
  const waited = Object.values(o.bridge).reduce((a, x) => a + x.ms, 0);
  const detail = Object.entries(o.bridge)
    .sort((x, y) => y[1].ms - x[1].ms)
    .slice(0, 8)
    .map(([n, x]) => `${n} ${x.calls}× ${x.ms.toFixed(0)} ms`)
    .join(', ');
  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Re-styling the live pages, measured on ${today}`,
    '',
    `From \`bench/restyle.perf.ts\`: \`republishAllPages\` in the real window (the module bundled by Vite and run by ` +
      `WebDriver on the app's database and bridges) after a change of accent, for ${PAGES} live pages on the loopback ` +
      `sshd peer (password login): ${SNAPSHOTS} Snapshots (the page and its brief page each, in the review folder) and ` +
      `${PROJECTS * PROPOSALS_EACH} proposals out for signature (${PROPOSALS_EACH} in each of ${PROJECTS} projects, in the ` +
      `clients site). Each task reads its record, builds its page in the new look and sends it in an \`sftp_publish\` of ` +
      `its own (a connection and login each, the index page last); the cache purge goes once at the end (no Cloudflare ` +
      `token here, so it only reads the keyring). The peer, same run: the same ${PAGES} uploads (${(bytes / 1e6).toFixed(2)} MB), ` +
      `as the warm-up sent them, by bare \`sftp_publish\` calls from the window, one a page in the same order. Median of ` +
      `${RUNS} runs after a warm-up of each, in turn, which goes first alternating.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| ${PAGES} live pages re-styled | ≤ ${GOAL}× the peer | ${s2(oursMs)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | ` +
      `${PAGES} bare \`sftp_publish\` calls: ${s2(p)} |`,
    '',
    `- **Where ours goes.** Waiting on the core: ${s2(waited)}; the rest (${s2(oursMs - waited)}) is the pages' own ` +
      `building. Commands of the median run: ${detail}.`,
    `- Runs: ours ${ours.map((x) => s2(x.ms)).join(', ')}; the peer ${peer.map(s2).join(', ')}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
}, 1_800_000);
