// The trademark step of a lead search in the real window: `runTrademarks` fetching one day's
// file from a loopback stand-in for the USPTO portal (api.uspto.gov through the test web proxy)
// and placing 150 owners from a warm geocache, against the lead store's upserts of the same 150
// places alone, in one import as the step makes them. The bundled modules' calls to the core go
// through a counting transport.

import { loadavg } from 'node:os';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { type MapStub, startMapStub } from '../tests/js/mapStub';
import { type CaseFileXml, DAY_FILE_PREFIX, USPTO_HOST, type UsptoStub, dailyXml, startUsptoStub, zipOf } from '../tests/js/usptoStub';
import { bundle, root } from '../tests/e2e/bundle';
import type { Session } from '../tests/e2e/webdriver';
import { type ProxiedWindow, hostPort, windowBehindProxy } from '../tests/e2e/webproxy';
import { median, report } from './figures';

const OWNERS = 150;
const RUNS = 7;
// Other leads already in the table, for the figure of a used database.
const OTHER_LEADS = 3000;
const RUNS_WITH_OTHERS = 3;
// runTrademarks may take at most this many times the upserts alone.
const GOAL = 2;
const KEY = 'bench-uspto-key-4c2e';
const GEOCODER_HOST = 'nominatim.openstreetmap.org';
const STATE = 'PA';
const CENTRE = { lat: 39.9168, lng: -75.3877 };
const RADIUS_KM = 40;
const KM_PER_DEGREE = (6371 * Math.PI) / 180;

// 30 towns within 30 km of the centre; five owners in each.
const TOWN_NAMES = [
  'MEDIA', 'SWARTHMORE', 'MORTON', 'RIDLEY PARK', 'SPRINGFIELD', 'DREXEL HILL', 'HAVERTOWN', 'BROOMALL',
  'NEWTOWN SQUARE', 'WAYNE', 'BRYN MAWR', 'ARDMORE', 'NARBERTH', 'CHESTER', 'ASTON', 'BROOKHAVEN', 'GLEN MILLS',
  'WEST CHESTER', 'EXTON', 'MALVERN', 'BERWYN', 'PAOLI', 'FOLCROFT', 'SHARON HILL', 'LANSDOWNE', 'UPPER DARBY',
  'CONSHOHOCKEN', 'KING OF PRUSSIA', 'NORRISTOWN', 'PHOENIXVILLE',
];
const TOWNS = TOWN_NAMES.map((name, i) => {
  const km = 3 + (i % 10) * 2.7;
  const angle = (i * 37 * Math.PI) / 180;
  return {
    name,
    lat: CENTRE.lat + (km * Math.cos(angle)) / KM_PER_DEGREE,
    lng: CENTRE.lng + (km * Math.sin(angle)) / (KM_PER_DEGREE * Math.cos((CENTRE.lat * Math.PI) / 180)),
  };
});

const ADJECTIVES = ['BLUE', 'GOLDEN', 'QUIET', 'RUSTY', 'SILVER', 'WILD', 'LITTLE', 'NORTHERN', 'HONEST', 'EMBER'];
const NOUNS = ['HERON', 'OAK', 'KETTLE', 'LANTERN', 'FOX', 'MILL', 'HARBOR', 'ORCHARD', 'SPOON', 'BRIDGE', 'WILLOW', 'FORGE', 'MEADOW', 'ANCHOR', 'CEDAR'];
const KINDS = ['BAKERY', 'KITCHEN', 'ROASTERS', 'TAVERN', 'CAFE'];
const PEOPLE = ['MARY O\'NEIL', 'JAMES PARK', 'ANA RUIZ', 'DAVID CHEN', 'GRACE OKAFOR', 'TOM WALSH'];

const serialOf = (i: number) => String(98_000_000 + i);

// The day's case files: the 150 owners placed, then filings that never become leads.
function cases(filed: string): CaseFileXml[] {
  const out: CaseFileXml[] = [];
  const at = Date.UTC(Number(filed.slice(0, 4)), Number(filed.slice(4, 6)) - 1, Number(filed.slice(6)));
  const week = new Date(at - 7 * 24 * 3600 * 1000).toISOString().slice(0, 10).replaceAll('-', '');
  for (let i = 0; i < OWNERS; i++) {
    const mark = `${ADJECTIVES[i % 10]} ${NOUNS[Math.floor(i / 10)]} ${KINDS[i % 5]}`;
    const person = i % 5 === 4;
    out.push({
      serial: serialOf(i),
      filingDate: filed,
      mark: i % 11 === 3 ? '' : mark,
      drawingCode: i % 3 === 0 ? '3000' : '4000',
      owners: [
        {
          name: person ? `${PEOPLE[i % PEOPLE.length]} ${i}` : `${mark} ${i} LLC`,
          entityType: person ? '01' : '03',
          address: i % 7 === 0 ? '' : `${100 + i} MARKET ST`,
          city: TOWNS[i % TOWNS.length]!.name,
          state: STATE,
          postcode: '19063',
        },
      ],
      classes: i % 2 ? ['043'] : ['030', '035'],
      goods: i % 4 === 0 ? 'Bakery goods, namely, bread and pastries.' : '',
    });
  }
  // An earlier filing of an owner already listed: one lead per owner.
  for (let i = 0; i < 20; i++) {
    out.push({ ...out[i]!, serial: String(98_100_000 + i), mark: `SECOND MARK ${i}` });
  }
  // Owners in other states: the core keeps only the state asked.
  for (let i = 0; i < 40; i++) {
    out.push({
      serial: String(98_200_000 + i),
      filingDate: filed,
      mark: `ELSEWHERE ${i}`,
      owners: [{ name: `ELSEWHERE ${i} INC`, city: 'CAMDEN', state: ['NJ', 'DE', 'NY', 'MD'][i % 4]!, postcode: '08101' }],
      classes: ['043'],
    });
  }
  // Classes of no industry of the search.
  for (let i = 0; i < 30; i++) {
    out.push({
      serial: String(98_300_000 + i),
      filingDate: filed,
      mark: `GADGET ${i}`,
      owners: [{ name: `GADGET WORKS ${i} LLC`, city: TOWNS[i % TOWNS.length]!.name, state: STATE }],
      classes: ['009', '012'],
    });
  }
  // Filed before the days looked at.
  for (let i = 0; i < 10; i++) {
    out.push({
      serial: String(98_400_000 + i),
      filingDate: week,
      mark: `OLD NEWS ${i}`,
      owners: [{ name: `OLD NEWS ${i} LLC`, city: 'MEDIA', state: STATE }],
      classes: ['043'],
    });
  }
  return out;
}

const archiveOf = (yymmdd: string) => zipOf([{ name: `apc${yymmdd}.xml`, data: dailyXml(cases(`20${yymmdd}`)) }]);

const context = {
  areaLabel: 'Media, PA',
  ...CENTRE,
  state: STATE,
  radiusKm: RADIUS_KM,
  industries: ['restaurants'],
  customIndustries: [],
};

let portal: UsptoStub;
let geocoder: MapStub;
let app: ProxiedWindow;
let session: Session;

beforeAll(async () => {
  portal = await startUsptoStub({ key: KEY });
  portal.everyDay(archiveOf);
  geocoder = await startMapStub();
  app = await windowBehindProxy('vistrel-bench-tm-', { [USPTO_HOST]: hostPort(portal.url), [GEOCODER_HOST]: hostPort(geocoder.url) });
  session = app.session;
});

afterAll(async () => {
  await app?.close();
  await portal?.close();
  await geocoder?.close();
});

// Calls to the core while counting was on, by command (SQL by its statement), each with its
// time from call to answer.
type CallLog = Record<string, { n: number; ms: number }>;

interface Outcome {
  ms: number;
  added: number;
  leads: number;
  calls: CallLog;
  result?: { found: number; added: number; note?: string };
}

interface Item {
  place: Record<string, unknown>;
  meta: Record<string, unknown>;
}

// Runs once per page: keeps the bundled modules on the window (one database handle, one
// settings cache, as the app has) and puts the counting transport in front of the core's.
const SETUP = `
  window.__tm = tmBundle;
  const core = window.vistrel;
  const log = (window.__tmLog = { on: false, calls: {} });
  tmBundle.setTransport({
    invoke(name, args) {
      if (!log.on) return core.invoke(name, args);
      const q = args && typeof args.query === 'string' ? ' ' + args.query.replace(/\\s+/g, ' ').trim().slice(0, 90) : '';
      const e = (log.calls[name + q] ??= { n: 0, ms: 0 });
      e.n++;
      const t = performance.now();
      return core.invoke(name, args).finally(() => { e.ms += performance.now() - t; });
    },
    listen: (event, handler) => core.listen(event, handler),
  });
`;

async function inWindow<T>(code: string, body: string, ...args: unknown[]): Promise<T> {
  const out = await session.executeAsync<T | { error: string }>(
    `${code}
     const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     (async () => {
       if (!window.__tm) { ${SETUP} }
       const tm = window.__tm, log = window.__tmLog, h = await tm.db();
       ${body}
     })().catch((e) => done({ error: String(e && e.message || e) }));`,
    ...args,
  );
  if (out && typeof out === 'object' && 'error' in out) throw new Error(out.error);
  return out as T;
}

// Fresh leads and a fresh ledger before each run, outside the timing; the other leads stay.
const FRESH = `
  await h.execute("DELETE FROM leads WHERE place_id IS NULL OR place_id NOT LIKE 'other:%'");
  await h.execute('DELETE FROM uspto_days');
  log.calls = {};
  log.on = true;
`;

const runTrademarks = (code: string) =>
  inWindow<Outcome>(
    code,
    `${FRESH}
     const t0 = performance.now();
     const result = await tm.runTrademarks(args[0], () => {});
     const ms = performance.now() - t0;
     log.on = false;
     const [{ n }] = await h.select("SELECT COUNT(*) AS n FROM leads WHERE place_id LIKE 'uspto:%'");
     done({ ms, result, added: result.added, leads: n, calls: log.calls });`,
    context,
  );

const upserts = (code: string, items: Item[]) =>
  inWindow<Outcome>(
    code,
    `${FRESH}
     let added = 0;
     const t0 = performance.now();
     tm.beginImport();
     try {
       for (const { place, meta } of args[0]) if ((await tm.upsertFromPlace(place, meta)).isNew) added++;
     } finally {
       tm.endImport();
     }
     const ms = performance.now() - t0;
     log.on = false;
     const [{ n }] = await h.select("SELECT COUNT(*) AS n FROM leads WHERE place_id LIKE 'uspto:%'");
     done({ ms, added, leads: n, calls: log.calls });`,
    items,
  );

// The duplicate index's read of every lead's keys, in the one form or the other.
const DUPLICATE_KEYS = /json_array\(id, name, address, phone\)|^plugin:sql\|select SELECT id, name, address, phone FROM leads/;
const total = (log: CallLog) => Object.values(log).reduce((s, e) => s + e.n, 0);
// Calls and their time of the entries whose key matches.
function part(log: CallLog, match: RegExp): { n: number; ms: number } {
  let n = 0;
  let ms = 0;
  for (const [key, e] of Object.entries(log)) {
    if (match.test(key)) {
      n += e.n;
      ms += e.ms;
    }
  }
  return { n, ms };
}

it(`places ${OWNERS} trademark owners in the window within ${GOAL}× the lead store's upserts of them alone`, async () => {
  const code = await bundle(
    `export { runTrademarks } from '${root}/front/leads/search/trademarks';
     export { beginImport, endImport, upsertFromPlace } from '${root}/front/leads/store/store';
     export { setSecret } from '${root}/front/core/settings/secrets';
     export { saveSettings } from '${root}/front/core/settings/settings';
     export { db } from '${root}/front/core/data/db';
     export { setTransport } from '${root}/framework/js/transport';`,
    { name: 'tmBundle' },
  );

  // The key in the keyring as Settings → Integrations saves it, one day to look at, home at the
  // centre, and every owner's town already in the geocache.
  const geocache = TOWNS.map((t) => ({ q: `${t.name}, ${STATE}`.toLowerCase(), lat: t.lat, lng: t.lng }));
  await inWindow<null>(
    code,
    `await tm.setSecret('uspto_api_key', args[0]);
     await tm.saveSettings({ usptoLookbackDays: 1, homeLat: args[2].lat, homeLng: args[2].lng });
     await h.execute('DELETE FROM geocache');
     await h.execute(
       "INSERT INTO geocache (q, lat, lng, created_at) SELECT json_extract(value, '$.q'), json_extract(value, '$.lat'), json_extract(value, '$.lng'), $2 FROM json_each($1)",
       [JSON.stringify(args[1]), new Date().toISOString()],
     );
     done(null);`,
    KEY,
    geocache,
    CENTRE,
  );

  // Warm-up: the proxy's certificate for the portal's host, WebKit's and the core's code paths.
  // Its leads are the places the upserts alone are given, read back as runTrademarks stored them.
  const first = await runTrademarks(code);
  expect(first.result).toEqual({ found: OWNERS, added: OWNERS });
  const items = await inWindow<Item[]>(
    code,
    `const rows = await h.select('SELECT * FROM leads ORDER BY rowid');
     done(rows.map((r) => ({
       place: {
         id: r.place_id,
         displayName: { text: r.name },
         formattedAddress: r.address,
         location: { latitude: r.lat, longitude: r.lng },
         types: JSON.parse(r.types),
         googleMapsUri: r.maps_url,
       },
       meta: {
         industry: r.industry,
         distanceKm: r.distance_km,
         stage: r.stage,
         tags: JSON.parse(r.tags),
         contactName: r.contact_name,
         note: r.notes,
       },
     })));`,
  );
  expect(items.map((x) => x.place.id).sort()).toEqual(Array.from({ length: OWNERS }, (_, i) => `uspto:${serialOf(i)}`));
  await upserts(code, items);

  portal.requests.length = 0;
  const tms: Outcome[] = [];
  const ups: Outcome[] = [];
  for (let r = 0; r < RUNS; r++) {
    const t = await runTrademarks(code);
    expect(t.result).toEqual({ found: OWNERS, added: OWNERS });
    expect(t.leads).toBe(OWNERS);
    tms.push(t);
    const u = await upserts(code, items);
    expect(u.added).toBe(OWNERS);
    expect(u.leads).toBe(OWNERS);
    ups.push(u);
  }

  // The same with a used database: other leads in the table, which every upsert's duplicate
  // index reads.
  await inWindow<null>(
    code,
    `await h.execute(
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) " +
       "INSERT INTO leads (id, place_id, name, address, phone, status, created_at, updated_at) " +
       "SELECT 'other' || i, 'other:' || i, 'Studio ' || i, i || ' Main St, Media, PA 19063, USA', " +
       "printf('(610) 555-%04d', i % 10000), 'new', $2, $2 FROM n",
       [args[0], new Date().toISOString()],
     );
     done(null);`,
    OTHER_LEADS,
  );
  const withOthers: Outcome[] = [];
  const upsWithOthers: Outcome[] = [];
  for (let r = 0; r < RUNS_WITH_OTHERS; r++) {
    const t = await runTrademarks(code);
    expect(t.result).toEqual({ found: OWNERS, added: OWNERS });
    expect(t.leads).toBe(OWNERS);
    withOthers.push(t);
    const u = await upserts(code, items);
    expect(u.added).toBe(OWNERS);
    expect(u.leads).toBe(OWNERS);
    upsWithOthers.push(u);
  }
  const othersLeft = await inWindow<number>(code, `const [{ n }] = await h.select('SELECT COUNT(*) AS n FROM leads'); done(n);`);
  expect(othersLeft).toBe(OTHER_LEADS + OWNERS);

  // Each run fetched the day once, with the key; no geocoder was asked, by the page or the core.
  expect(portal.requests).toHaveLength(RUNS + RUNS_WITH_OTHERS);
  for (const q of portal.requests) {
    expect(q.path).toMatch(new RegExp(`^${DAY_FILE_PREFIX}\\d{6}\\.zip$`));
    expect(q.headers['x-api-key']).toBe(KEY);
  }
  expect(geocoder.requests).toEqual([]);
  for (const t of tms) expect(part(t.calls, /^plugin:http\|/).n).toBe(0);

  const ours = median(tms.map((t) => t.ms));
  const peer = median(ups.map((u) => u.ms));
  const ratio = ours / peer;
  const mid = [...tms].sort((a, b) => a.ms - b.ms)[Math.floor(RUNS / 2)]!;
  const midUp = [...ups].sort((a, b) => a.ms - b.ms)[Math.floor(RUNS / 2)]!;
  const callsPerOwner = total(mid.calls) / OWNERS;
  const upCallsPerOwner = total(midUp.calls) / OWNERS;

  // Where the median run's time went, by the calls' own time (WebKit's clock ticks in whole ms,
  // so each part is a sum of many rounded calls).
  const download = part(mid.calls, /^uspto_trademarks_day$/);
  const geo = part(mid.calls, /FROM geocache/);
  const match = part(mid.calls, /FROM leads WHERE place_id = /);
  const dupKeys = part(mid.calls, DUPLICATE_KEYS);
  const suppressed = part(mid.calls, /JOIN suppression/);
  const insert = part(mid.calls, /INSERT INTO leads/);
  const inCalls = part(mid.calls, /./);
  const upInCalls = part(midUp.calls, /./);
  const rest = { n: inCalls.n - download.n - geo.n - match.n - dupKeys.n - suppressed.n - insert.n };
  const restMs = inCalls.ms - download.ms - geo.ms - match.ms - dupKeys.ms - suppressed.ms - insert.ms;
  const ms = (x: number) => `${x.toFixed(0)} ms`;
  const range = (xs: Outcome[]) => `runs ${ms(Math.min(...xs.map((x) => x.ms)))}–${ms(Math.max(...xs.map((x) => x.ms)))}`;
  const big = median(withOthers.map((t) => t.ms));
  const bigPeer = median(upsWithOthers.map((u) => u.ms));
  const bigMid = [...withOthers].sort((a, b) => a.ms - b.ms)[Math.floor(RUNS_WITH_OTHERS / 2)]!;
  const bigDupKeys = part(bigMid.calls, DUPLICATE_KEYS);
  const perCall = inCalls.ms / inCalls.n;
  const towns = new Set(items.map((x) => String(x.place.formattedAddress).split(', ').at(-3))).size;
  const per = (x: { n: number; ms: number }) => `${(x.n / OWNERS).toFixed(2)} calls/owner, ${ms(x.ms)}`;
  const calls = (x: { n: number; ms: number }) => `${x.n} call${x.n === 1 ? '' : 's'}, ${ms(x.ms)}`;
  const others = Object.entries(mid.calls)
    .filter(([k]) => !/^uspto_trademarks_day$|FROM geocache|FROM leads WHERE place_id = |json_array\(id, name, address, phone\)|SELECT id, name, address, phone FROM leads|JOIN suppression|INSERT INTO leads/.test(k))
    .map(([k, e]) => `\`${k.replace(/^plugin:sql\|/, '').slice(0, 60)}\` ×${e.n}`)
    .join(', ');

  const section = [
    '',
    '### Trademark leads',
    '',
    `\`runTrademarks\` in the real window (the module bundled by Vite and run by WebDriver): one day's file ` +
      `(a ${(archiveOf('000101').length / 1024).toFixed(0)} kB zip of ${cases('20000101').length} case files) from a loopback ` +
      `stand-in for api.uspto.gov behind the test web proxy, the key in the keyring; ${OWNERS} distinct owners in the ` +
      `search's state within its radius, plus 20 second filings of the same owners, 40 owners in other states, ` +
      `30 filings in classes of no industry of the search and 10 filed before the day. Every owner's town is in ` +
      `the geocache (no geocoder request was made). A fresh ledger and no leads before each run; median of ${RUNS} runs, ` +
      `each run adding ${OWNERS} leads. Load average at the end ${loadavg().map((x) => x.toFixed(2)).join(' ')}.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| \`runTrademarks\`, ${OWNERS} owners end to end | ≤ ${GOAL}× the peer | ${ms(ours)} (×${ratio.toFixed(2)}; ${(ours / OWNERS).toFixed(2)} ms/owner; ${range(tms)}) | ${ratio <= GOAL ? 'met' : 'missed'} | \`upsertFromPlace\` of the same ${OWNERS} places alone, fresh table, in one import: ${ms(peer)} (${(peer / OWNERS).toFixed(2)} ms/place; ${range(ups)}) |`,
    `| Core calls (IPC) per owner during a run | | ${callsPerOwner.toFixed(2)} (${total(mid.calls)} in all) | | the upserts alone: ${upCallsPerOwner.toFixed(2)} per place |`,
    `| Of which: the day's download and read in the core (\`uspto_trademarks_day\`, through the proxy) | | ${ms(download.ms)} | | |`,
    `| The same with ${OTHER_LEADS.toLocaleString('en-US')} other leads in the table, median of ${RUNS_WITH_OTHERS} | | ${ms(big)} (×${(big / bigPeer).toFixed(2)}) | | the upserts alone: ${ms(bigPeer)} |`,
    '',
    `- **Where the time goes** (the median run's calls, each timed from call to answer; ${ms(inCalls.ms)} of ${ms(ours)} is ` +
      `waiting on the core, the upserts alone ${ms(upInCalls.ms)} of ${ms(peer)}): the day's file ${ms(download.ms)}; ` +
      `the geocache read for every owner's town ${calls(geo)}; the duplicate index's read of every lead's id, name, ` +
      `address and phone ${calls(dupKeys)}; then per owner the upsert's match look-up by place id ${per(match)}, its ` +
      `do-not-contact look-up ${per(suppressed)} and the insert ${per(insert)}; everything else ${rest.n} calls, ` +
      `${ms(restMs)} (${others}).`,
    `- **What limits it.** Round trips to the core, one after another: an owner costs ${callsPerOwner.toFixed(0)} calls ` +
      `(about ${perCall.toFixed(2)} ms each here, each a JSON message through WebKit's script message handler to the ` +
      `core's main loop and its database thread and back), the upsert's three: the match by place id, the do-not-contact ` +
      `look-up and the INSERT … RETURNING. The geocache is read once for the owners' ${towns} towns ` +
      `(\`WHERE q IN (SELECT value FROM json_each($1))\`), and the step holds an import open, as the lead search around ` +
      `it does, so the duplicate index is read once per run, not once per owner. What the step adds to the upserts is ` +
      `that geocache read (${ms(geo.ms)}) and the day's file (${ms(download.ms)}: the tunnel and TLS through the proxy, ` +
      `the zip inflated and the XML read in the core; a real day's file is tens of megabytes, this one is small). With ` +
      `${OTHER_LEADS.toLocaleString('en-US')} other leads the duplicate-index read took ${ms(bigDupKeys.ms)} of a ` +
      `${ms(big)} run.`,
    '',
  ];
  const text = section.join('\n');
  report(text);
});
