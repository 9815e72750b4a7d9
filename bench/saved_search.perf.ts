// One saved search of 40 map steps in the real window: `saveSearch` and `runSearch` on the app's
// own database and bridges, Google's places service and Overpass each a loopback stub behind the
// test web proxy that waits 300 ms and answers 20 new places. The figure is the run's wall time
// (its last_run_at to its search_runs row) over the waits the stubs served.

import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Plugin } from 'vite';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import { bundle, root } from '../tests/e2e/bundle';
import { cpusAndLoad, report, secs } from './figures';
import { bridgeSum, commandsBySlowest, timedTransport } from './timedTransport';
import type { Session } from '../tests/e2e/webdriver';
import { type ProxiedWindow, windowBehindProxy } from '../tests/e2e/webproxy';
import { SET_UP, appPage } from './appWindow';

// 30 typed industries: one places step each, and ten open-map steps of three.
const INDUSTRIES = 30;
const STEPS = INDUSTRIES + INDUSTRIES / 3;
const PER_ANSWER = 20;
const DELAY_MS = 300;
const RUNS = 3;
const GOAL = 1.2;
const PLACES_HOST = 'places.googleapis.com';
const OVERPASS_HOST = 'overpass-api.de';

// Two digits, so no keyword is part of another and each stub name matches its own group only.
const keyword = (i: number) => `trade${String(i).padStart(2, '0')}`;

// The pause between open-map queries is there for the public service; the stubs don't need it,
// and the figure is about the run's own overhead.
const noSpacing: Plugin = {
  name: 'no-osm-spacing',
  transform(code, id) {
    if (!id.endsWith('/front/leads/search/search.ts')) return null;
    const out = code.replace(/OSM_SPACING_MS = 1200\b/, 'OSM_SPACING_MS = 0');
    if (out === code) throw new Error('OSM_SPACING_MS = 1200 is not in front/leads/search/search.ts any more');
    return { code: out, map: null };
  },
};

// ---- the stub ----

interface Stub {
  server: Server;
  placesCalls: number;
  overpassCalls: number;
  // The waits as served, each from the request's end to its answer.
  servedMs: number;
  reset(): void;
}

let serial = 0;
const phoneOf = (n: number) => {
  const d = String(n).padStart(7, '0');
  return `(215) ${d.slice(0, 3)}-${d.slice(3)}`;
};

function placesAnswer(): unknown {
  return {
    places: Array.from({ length: PER_ANSWER }, () => {
      const n = ++serial;
      return {
        id: `ChIJbench${n}`,
        displayName: { text: `Bench Studio ${n}`, languageCode: 'en' },
        formattedAddress: `${n} Market St, Springfield, PA 19064, USA`,
        location: { latitude: 40 + (n % 100) / 1000, longitude: -75 - (n % 97) / 1000 },
        websiteUri: `https://studio-${n}.example.com/`,
        nationalPhoneNumber: phoneOf(n),
        rating: 4.5,
        userRatingCount: 3,
        types: ['photographer', 'point_of_interest'],
        businessStatus: 'OPERATIONAL',
        googleMapsUri: `https://maps.google.com/?cid=${n}`,
        addressComponents: [
          { longText: 'Springfield', shortText: 'Springfield', types: ['locality', 'political'] },
          { longText: 'Pennsylvania', shortText: 'PA', types: ['administrative_area_level_1', 'political'] },
          { longText: 'United States', shortText: 'US', types: ['country', 'political'] },
        ],
      };
    }),
  };
}

// Twenty elements shared out among the query's keywords (as sent in its name filters).
function overpassAnswer(body: string): unknown {
  const query = new URLSearchParams(body).get('data') ?? '';
  const words = [...query.matchAll(/\["name"~"([^"]+)",i\]/g)].map((m) => m[1]!);
  if (!words.length) throw new Error(`no keywords in the query: ${query}`);
  const elements = Array.from({ length: PER_ANSWER }, (_, i) => {
    const n = ++serial;
    return {
      type: 'node',
      id: 900_000_000 + n,
      lat: 40 + (n % 100) / 1000,
      lon: -75 - (n % 97) / 1000,
      tags: {
        name: `${words[i % words.length]} Shop ${n}`,
        shop: 'gift',
        phone: phoneOf(n),
        'addr:housenumber': String(n),
        'addr:street': 'Mill Street',
        'addr:city': 'Springfield',
        'addr:state': 'PA',
        website: `https://shop-${n}.example.com/`,
      },
    };
  });
  return { version: 0.6, generator: 'Overpass API 0.7.62.1', elements };
}

async function startStub(): Promise<Stub> {
  const stub = {
    placesCalls: 0,
    overpassCalls: 0,
    servedMs: 0,
    reset() {
      stub.placesCalls = stub.overpassCalls = stub.servedMs = 0;
    },
  } as Stub;
  stub.server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const arrived = performance.now();
      setTimeout(() => {
        let json: unknown;
        if (req.method === 'POST' && req.url === '/v1/places:searchText') {
          stub.placesCalls++;
          json = placesAnswer();
        } else if (req.method === 'POST' && req.url === '/api/interpreter') {
          stub.overpassCalls++;
          json = overpassAnswer(Buffer.concat(chunks).toString());
        } else {
          res.writeHead(404).end();
          return;
        }
        stub.servedMs += performance.now() - arrived;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(json));
      }, DELAY_MS);
    });
  });
  await new Promise<void>((r) => stub.server.listen(0, '127.0.0.1', r));
  return stub;
}

// ---- the window ----

// Home, the places service on: written by the real settings code before the app starts.
async function seed(home: string): Promise<void> {
  const page = await appPage(home);
  await page.settings.saveSettings({
    ...SET_UP,
    homeLat: 40,
    homeLng: -75,
    homeLabel: 'Springfield, PA',
    homeState: 'PA',
    useGooglePlaces: true,
  });
  page.close();
}

let stub: Stub;
let app: ProxiedWindow;
let session: Session;

beforeAll(async () => {
  stub = await startStub();
  const at = `127.0.0.1:${(stub.server.address() as AddressInfo).port}`;
  app = await windowBehindProxy('vistrel-bench-search-', { [PLACES_HOST]: at, [OVERPASS_HOST]: at }, { prepare: seed });
  session = app.session;
});

afterAll(async () => {
  await app?.close();
  stub?.server.closeAllConnections();
  stub?.server.close();
  removeFolders();
});

interface Bridge {
  calls: number;
  ms: number;
}

interface WindowRun {
  started: string;
  at: string;
  found: number;
  added: number;
  runAdded: number;
  error: string | null;
  // The page's own clock around runSearch.
  pageMs: number;
  // Time spent waiting on each bridge command, summed.
  bridge: Record<string, Bridge>;
  // The database's journal mode and sync level, for what a commit costs.
  journal: string;
  // Writes announced to the screens (COUNTS_EVENT) during the run.
  announced: number;
}

const input = (industries: number) => ({
  area: '',
  radiusKm: 20,
  perQuery: PER_ANSWER,
  mapSearch: true,
  onlyFewReviews: false,
  onlyNoWebsite: false,
  industries: [],
  customIndustries: Array.from({ length: industries }, (_, i) => keyword(i)),
  signals: [],
  customSignals: [],
  events: {},
  categories: [],
  findPlaces: true,
  findEvents: false,
});

// Saves and runs one search in the window, the bridge timed per command, then reads its
// last_run_at and its search_runs row back with SQL.
async function runInWindow(code: string, industries: number, name: string): Promise<WindowRun> {
  const out = await session.executeAsync<WindowRun | { error: string }>(
    `${code}
     const [input, name, done] = arguments;
     (async () => {
       ${timedTransport('search')}
       await search.setSecret('google_api_key', 'AIza-bench-key');
       const id = await search.saveSearch(name, input);
       const [saved] = (await search.listSavedSearches()).filter((s) => s.id === id);
       for (const k of Object.keys(bridge)) delete bridge[k];
       let announced = 0;
       const onCounts = () => announced++;
       window.addEventListener('app:counts-changed', onCounts);
       const t0 = performance.now();
       const run = await search.runSearch(saved);
       const pageMs = performance.now() - t0;
       window.removeEventListener('app:counts-changed', onCounts);
       search.setTransport(null);
       const select = (query, values) => real.invoke('plugin:sql|select', { db: 'sqlite:vistrel.db', query, values });
       const [row] = await select('SELECT last_run_at FROM searches WHERE id = $1', [id]);
       const runs = await select('SELECT at, found, added FROM search_runs WHERE search_id = $1', [id]);
       if (runs.length !== 1) throw new Error(runs.length + ' search_runs rows');
       const [{ journal_mode }] = await select('PRAGMA journal_mode', []);
       const [{ synchronous }] = await select('PRAGMA synchronous', []);
       done({ started: row.last_run_at, at: runs[0].at, found: runs[0].found, added: runs[0].added,
              runAdded: run.added, error: run.error ?? run.note ?? null, pageMs, bridge,
              journal: journal_mode + ', synchronous ' + synchronous, announced });
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    input(industries),
    name,
  );
  if ('error' in out && !('started' in out)) throw new Error(out.error);
  return out as WindowRun;
}

const ms = (x: number) => `${x.toFixed(1)} ms`;

it('runs a saved search of 40 steps within 1.2 times the stubs’ waits', async () => {
  const code = await bundle(
    `export { saveSearch, listSavedSearches, runSearch } from '${root}/front/leads/search/savedSearches';
     export { setSecret } from '${root}/front/core/settings/secrets';
     export { setTransport } from '${root}/framework/js/transport';`,
    { name: 'search', plugins: [noSpacing] },
  );

  // Warm-up: the proxy's certificates for both hosts, the window's code paths.
  const warm = await runInWindow(code, 3, 'Warm-up');
  expect(warm.error).toBeNull();
  expect(warm.added).toBe(4 * PER_ANSWER);

  const runs: (WindowRun & { wallMs: number; servedMs: number; ratio: number })[] = [];
  for (let r = 0; r < RUNS; r++) {
    stub.reset();
    const run = await runInWindow(code, INDUSTRIES, `Bench ${r}`);
    expect(run.error).toBeNull();
    expect(stub.placesCalls + stub.overpassCalls).toBe(STEPS);
    expect(run.found).toBe(STEPS * PER_ANSWER);
    expect(run.added).toBe(STEPS * PER_ANSWER);
    expect(run.runAdded).toBe(STEPS * PER_ANSWER);
    const wallMs = Date.parse(run.at) - Date.parse(run.started);
    runs.push({ ...run, wallMs, servedMs: stub.servedMs, ratio: wallMs / stub.servedMs });
  }

  const mid = [...runs].sort((a, b) => a.ratio - b.ratio)[Math.floor(RUNS / 2)]!;
  const ratio = mid.ratio;
  const places = STEPS * PER_ANSWER;
  const rate = (places * 1000) / mid.wallMs;
  const over = mid.wallMs - mid.servedMs;
  const b = mid.bridge;
  const sum = (pred: (name: string) => boolean) => bridgeSum(b, pred);
  const sql = sum((n) => n.startsWith('plugin:sql|'));
  const http = sum((n) => n.startsWith('plugin:http|'));
  const secret = sum((n) => n.startsWith('secret_'));
  const other = sum((n) => !n.startsWith('plugin:sql|') && !n.startsWith('plugin:http|') && !n.startsWith('secret_'));
  const outsideBridge = mid.pageMs - sql.ms - http.ms - secret.ms - other.ms;
  const detail = commandsBySlowest(b).join(', ');
  console.log(
    runs.map((r) => `wall ${secs(r.wallMs)} served ${secs(r.servedMs)} ×${r.ratio.toFixed(3)} page ${secs(r.pageMs)}`).join('\n'),
    '\n',
    detail,
  );

  const section = [
    '',
    '## Saved search run',
    '',
    `One saved search of ${STEPS} map steps (${INDUSTRIES} typed industries: ${INDUSTRIES} places-service steps and ` +
      `${INDUSTRIES / 3} open-map steps of three) saved and run with \`runSearch\` in the real window, the modules bundled by ` +
      `Vite and run by WebDriver on the app's database and bridges. Google's places service and Overpass are loopback ` +
      `stubs behind the test web proxy; each answer waits ${DELAY_MS} ms, then brings ${PER_ANSWER} places never seen ` +
      `before, so all ${places} are saved as new leads. The 1.2 s pause between open-map queries is set to 0 in the ` +
      `bundle, so the run holds only its own work and the stubs' waits. The window stays on the screen it opens on ` +
      `(Today), as a scheduled run finds it. Wall time from the search's \`last_run_at\` to its \`search_runs\` row; ` +
      `the median of ${RUNS} runs.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| Wall time ÷ the waits the stubs served | ≤ ${GOAL} | ×${ratio.toFixed(2)} (${secs(mid.wallMs)}) | ${ratio <= GOAL ? 'met' : 'missed'} | the waits: ${secs(mid.servedMs)} |`,
    `| Places found and saved per second | | ${rate.toFixed(0)} | | |`,
    '',
    `- **Where the rest goes.** ${secs(over)} beyond the waits, ${ms(over / places)} a place. Time waiting on the bridge, ` +
      `summed: SQL ${secs(sql.ms)} over ${sql.calls} calls (${ms(sql.ms / sql.calls)} each, ${(sql.calls / places).toFixed(1)} a place), ` +
      `HTTP ${secs(http.ms)} over ${http.calls} calls (the waits included), the keyring ${secs(secret.ms)} over ${secret.calls} calls` +
      `${other.calls ? `, the rest ${secs(other.ms)} over ${other.calls} calls` : ''}; the page's own work between calls ` +
      `${secs(Math.max(0, outsideBridge))}. By command: ${detail}. The database: ${mid.journal}. The run announced ` +
      `${mid.announced} writes to the screens; the open screen's own reads on hearing them share the bridge and the ` +
      `database with the run and are not in these sums.`,
    `- Runs: ${runs.map((r) => `×${r.ratio.toFixed(2)}`).join(', ')}. ${cpusAndLoad()}.`,
    '',
  ].join('\n');
  report(section);
});
