// `publishSlots` in the real window: five session types (one a shoot, so the busy read spans 180
// days) against a calendar of 1,000 busy intervals on a loopback stand-in for Google Calendar
// (`tests/js/googleStub.ts`, www.googleapis.com through the test web proxy), every page and
// slots.json going up to the sshd peer. The floor, same window and run: the bare freeBusy read of
// the same window and one `sftp_publish` of the very files publishSlots sent.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { bundle, root, runBundled } from '../tests/e2e/bundle';
import { type AppWindow, openAppWindow } from '../tests/e2e/webdriver';
import { type OwnProxy, anyWebProxy, hostPort, proxyEnv, routeHosts } from '../tests/e2e/webproxy';
import { GOOGLE_CLIENT, type GoogleStub, PRIMARY_CALENDAR, startGoogleStub } from '../tests/js/googleStub';
import { removeFolders } from '../tests/js/page';
import { cpusAndLoad, medianBy, report } from './figures';
import { sshdHosting, usePeers } from './peers';
import { DAY, iso, random } from './random';
import { timedPublish } from './timedTransport';
import { HARBOR_LIGHT, appPage, forgetSecrets } from './appWindow';

const BUSY = 1_000;
const HORIZON_DAYS = 180;
const RUNS = 7;
const GOAL = 1.3;
const HOSTS = ['www.googleapis.com', 'oauth2.googleapis.com'];
const REFRESH_TOKEN = '1//0bench-refresh-token';

const TYPES = [
  { name: 'Intro call', durationMin: 30, bufferMin: 0, public: true, kind: 'meeting' },
  { name: 'Portfolio review', durationMin: 60, bufferMin: 30, public: true, kind: 'meeting' },
  { name: 'Planning session', durationMin: 90, bufferMin: 15, public: false, kind: 'meeting' },
  { name: 'Headshot consult', durationMin: 45, bufferMin: 0, public: true, kind: 'meeting' },
  { name: 'Event coverage', durationMin: 240, bufferMin: 60, public: true, kind: 'shoot', location: 'On location' },
] as const;

// 1,000 intervals of half an hour to five hours over the next 180 days, at any hour, sorted.
function busyIntervals(now: number): { start: string; end: string }[] {
  const rnd = random(20261215);
  const out: { start: number; end: number }[] = [];
  for (let i = 0; i < BUSY; i++) {
    const start = now + 3_600_000 + Math.floor((rnd() * (HORIZON_DAYS - 2) * DAY) / 900_000) * 900_000;
    out.push({ start, end: start + (1 + Math.floor(rnd() * 10)) * 1_800_000 });
  }
  return out.sort((a, b) => a.start - b.start).map((b) => ({ start: iso(b.start), end: iso(b.end) }));
}

let stub: GoogleStub | undefined;
let proxy: OwnProxy | undefined;
const hosted = usePeers(['sshd'], 'slots');
let app: AppWindow | undefined;

// Hosting on the sshd peer (the clients site is <folder>/clients), Google as the calendar, the
// five types. Not the computer that runs background jobs: the app's own refresh never publishes
// beside a measured run.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...sshdHosting(hosted.folder),
    ...HARBOR_LIGHT,
    calendarProvider: 'google',
    googleClientId: GOOGLE_CLIENT.id,
    videoZoom: 'https://zoom.us/j/5551234567',
    syncEnabled: true,
    syncMain: false,
  });
  const { saveSessionType } = await import('../front/work/scheduling/sessions');
  for (const t of TYPES) await saveSessionType({ description: `About the ${t.name.toLowerCase()}: what we cover and how.`, ...t });
  page.close();
}

beforeAll(async () => {
  hosted.folder.mkdir('clients');
  stub = await startGoogleStub();
  stub.account.busy[PRIMARY_CALENDAR] = busyIntervals(Date.now());
  stub.account.refreshTokens.add(REFRESH_TOKEN);
  // After the peers: the proxy's own CA is the one its TLS needs; sshd needs none.
  proxy = await anyWebProxy();
  await routeHosts(proxy, Object.fromEntries(HOSTS.map((h) => [h, hostPort(stub!.url)])));
  app = await openAppWindow('vistrel-bench-slots-', { prepare: seed, env: proxyEnv(proxy) });
});

afterAll(async () => {
  await app?.close();
  if (proxy) {
    await routeHosts(proxy, Object.fromEntries(HOSTS.map((h) => [h, null]))).catch(() => {});
    proxy.stop();
  }
  await stub?.close();
  removeFolders();
  forgetSecrets('sftp_password', 'google_client_secret', 'google_refresh_token');
});

interface OursRun {
  ms: number;
  published: number;
  files: { path: string; base64: string }[] | null;
  bridge: Record<string, { calls: number; ms: number }>;
}

interface BareRun {
  ms: number;
  freeBusy: number;
  publish: number;
  busy: number;
}

// One Google token for all runs too, as the app has.
const oursBody = timedPublish('slots', 'p.publishSlots()', 'published');

const bareBody = `
  const p = (window.__slots ??= slots);
  const [files, days] = args;
  const s = await p.loadSettings();
  const config = p.clientSftpConfig(s);
  const t0 = performance.now();
  const at = performance.timeOrigin + t0;
  const body = { timeMin: new Date(at).toISOString(), timeMax: new Date(at + days * 86400000).toISOString(), items: [{ id: 'primary' }] };
  const answer = await p.googleApi('/freeBusy', { method: 'POST', body });
  const t1 = performance.now();
  await p.invoke('sftp_publish', { config, files });
  const t2 = performance.now();
  return { ms: t2 - t0, freeBusy: t1 - t0, publish: t2 - t1, busy: answer.calendars.primary.busy.length };`;

const ms1 = (x: number) => `${x.toFixed(0)} ms`;

it(`publishes ${TYPES.length} session types against ${BUSY} busy intervals within ${GOAL}× the bare read and upload`, async () => {
  const code = await bundle(
    `export { publishSlots } from '${root}/front/work/scheduling/sessions';
     export { googleApi } from '${root}/front/work/scheduling/calendars';
     export { clientSftpConfig } from '${root}/front/pages/clientSite';
     export { db } from '${root}/front/core/data/db';
     export { loadSettings } from '${root}/front/core/settings/settings';
     export { setTransport } from '${root}/framework/js/transport';
     export { invoke } from '${root}/framework/js/index';`,
    { name: 'slots' },
  );
  const run = <T>(body: string, ...args: unknown[]) => runBundled<T>(app!.session, code, body, ...args);
  // As Settings stores them: in the keyring, through the core.
  await run(`for (const [key, value] of args[0]) await slots.invoke('secret_set', { key, value });`, [
    ['sftp_password', 'vtest-pw'],
    ['google_client_secret', GOOGLE_CLIENT.secret],
    ['google_refresh_token', REFRESH_TOKEN],
  ]);

  // Warm-up of both: the host key and login, the proxy's tunnel, the token, the window's code.
  const warm = await run<OursRun>(oursBody, true);
  expect(warm.published).toBe(TYPES.length);
  const files = warm.files!;
  expect(files.map((f) => f.path).filter((p) => p.endsWith('/slots.json'))).toHaveLength(TYPES.length);
  const bareWarm = await run<BareRun>(bareBody, files, HORIZON_DAYS);
  expect(bareWarm.busy).toBe(BUSY);
  // What went up is what was computed: open times for the calls, busy days for the shoot.
  const lists = files
    .filter((f) => f.path.endsWith('/slots.json'))
    .map((f) => JSON.parse(readFileSync(join(hosted.folder.path, 'clients', f.path), 'utf8')) as { slots?: string[]; busyDays?: string[] });
  expect(lists.filter((l) => l.busyDays)).toHaveLength(1);
  expect(lists.filter((l) => (l.slots?.length ?? 0) > 0)).toHaveLength(TYPES.length - 1);
  const slotCounts = lists.filter((l) => l.slots).map((l) => l.slots!.length);
  const busyDayCount = lists.find((l) => l.busyDays)!.busyDays!.length;
  const kb = files.reduce((a, f) => a + (f.base64.length * 3) / 4, 0) / 1024;
  for (let w = 0; w < 2; w++) {
    await run<OursRun>(oursBody, false);
    await run<BareRun>(bareBody, files, HORIZON_DAYS);
  }

  const ours: OursRun[] = [];
  const bare: BareRun[] = [];
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      bare.push(await run<BareRun>(bareBody, files, HORIZON_DAYS));
      ours.push(await run<OursRun>(oursBody, false));
    } else {
      ours.push(await run<OursRun>(oursBody, false));
      bare.push(await run<BareRun>(bareBody, files, HORIZON_DAYS));
    }
  }
  for (const o of ours) expect(o.published).toBe(TYPES.length);

  const o = medianBy(ours, (x) => x.ms);
  const b = medianBy(bare, (x) => x.ms);
  const ratio = o.ms / b.ms;
  const waited = Object.values(o.bridge).reduce((a, x) => a + x.ms, 0);
  const detail = Object.entries(o.bridge)
    .sort((x, y) => y[1].ms - x[1].ms)
    .map(([n, x]) => `${n} ${x.calls}× ${x.ms.toFixed(1)} ms`)
    .join(', ');
  const fetchMs = o.bridge['plugin:http|fetch']?.ms ?? 0;
  const publishMs = o.bridge['sftp_publish']?.ms ?? 0;
  const today = new Date().toISOString().slice(0, 10);
  const section = [
    '',
    `## Publishing open times, measured on ${today}`,
    '',
    `From \`bench/publish_slots.perf.ts\`: \`publishSlots\` in the real window (the module bundled by Vite and run by ` +
      `WebDriver on the app's database and bridges) with ${TYPES.length} active session types (${TYPES.length - 1} calls and ` +
      `meetings of 30 to 90 minutes with buffers, one shoot, so the busy read spans ${HORIZON_DAYS} days), the studio in ` +
      `New York on weekday office hours, and Google Calendar as the calendar: a loopback stand-in answering freeBusy with ` +
      `${BUSY.toLocaleString('en-US')} busy intervals, reached as www.googleapis.com through the test web proxy (TLS). ` +
      `It reads the busy times, computes each call's open times (${slotCounts.join(', ')}) and the shoot's ` +
      `${busyDayCount} busy days, builds the ${TYPES.length} pages and sends the ${files.length} files ` +
      `(${kb.toFixed(1)} KB) in one \`sftp_publish\` to the loopback sshd peer (password login), then records the ` +
      `publication. The floor, same window and run: the bare freeBusy read of the same ${HORIZON_DAYS} days (\`googleApi\`, ` +
      `the token already held, as in ours) and one \`sftp_publish\` of the very files publishSlots sent. Median of ${RUNS} ` +
      `runs after three warm-ups, in turn, which goes first alternating.`,
    '',
    '| Figure | Goal | Measured | | Floor, same run |',
    '|---|---|---|---|---|',
    `| ${TYPES.length} types, ${BUSY.toLocaleString('en-US')} busy intervals, read, computed and published | ≤ ${GOAL}× the floor | ${ms1(o.ms)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | freeBusy + \`sftp_publish\`: ${ms1(b.ms)} (the read ${ms1(b.freeBusy)}, the upload ${ms1(b.publish)}) |`,
    '',
    `- **Where ours goes.** Waiting on the core: ${ms1(waited)}, of which the freeBusy read ${ms1(fetchMs)} and the ` +
      `upload ${ms1(publishMs)}; the rest of the ${ms1(o.ms)} (${ms1(o.ms - waited)}) is the page's own work: the slot ` +
      `arithmetic over the busy list, the busy days and the pages built. Commands of the median run: ${detail}.`,
    `- Runs: ours ${ours.map((x) => ms1(x.ms)).join(', ')}; the floor ${bare.map((x) => ms1(x.ms)).join(', ')}. ` +
      `${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
