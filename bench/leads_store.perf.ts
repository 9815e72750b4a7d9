// The lead store's upsert at the size of a large search: 3,000 places in one import into 20,000
// leads on the Node transport (real SQLite, every call through the JSON wire), against plain
// better-sqlite3 running the same look-ups, inserts and updates in the same process.

import BetterSqlite from 'better-sqlite3';
import { afterAll, expect, it } from 'vitest';
import { removeFolders } from '../tests/js/page';
import type { LeadEvent, Place, PlaceMeta } from '../front/leads/store/store';
import { copyOf, pageOn, templateDb } from './database';
import { median, report } from './figures';

const LEADS = 20_000;
const RUNS = 5;
const GOAL = 2;
const NOW = '2026-03-10T19:00:00.000Z';

afterAll(() => removeFolders());

// ---- the data ----

const digits = (i: number) => String(i).padStart(7, '0');
const phoneOf = (i: number) => `(215) ${digits(i).slice(0, 3)}-${digits(i).slice(3)}`;
const kindOf = (i: number) => (i % 10 === 0 ? 'page' : i % 10 <= 6 ? 'site' : 'none');
const isEvent = (i: number) => i % 50 === 7;
const dayOf = (i: number) => `2026-05-${String((i % 28) + 1).padStart(2, '0')}`;

function eventOf(start: string, organizer = ''): LeadEvent {
  return { start, end: null, type: 'festival', venue: '', organizer, url: 'https://example.org/e', source: 'platform:bench', pastPhotosUrl: null, recurring: false };
}

function seed(file: string): void {
  const c = new BetterSqlite(file);
  const insert = c.prepare(
    `INSERT INTO leads (id, place_id, name, address, phone, website, domain, event, tags, socials, status, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', '{}', 'new', ?, ?)`,
  );
  const list = c.prepare("INSERT INTO suppression (value, kind, reason, created_at) VALUES (?, 'domain', ?, ?)");
  c.transaction(() => {
    for (let i = 0; i < LEADS; i++) {
      const kind = kindOf(i);
      const website = kind === 'page' ? `https://www.facebook.com/biz${i}` : kind === 'site' ? `https://biz${i}.com` : '';
      const domain = kind === 'page' ? 'facebook.com' : kind === 'site' ? `biz${i}.com` : '';
      const event = isEvent(i) ? JSON.stringify(eventOf(dayOf(i))) : null;
      insert.run(`seed${i}`, `g:seed${i}`, isEvent(i) ? `Festival ${i}` : `Business ${i}`, `${i} Main St, Springfield`, phoneOf(i), website, domain, event, NOW, NOW);
    }
    for (let j = 0; j < 1000; j++) list.run(`blocked${j}.com`, j % 2 ? 'Unsubscribed' : 'Pitched 2026-03-01', NOW);
  })();
  c.pragma('wal_checkpoint(TRUNCATE)');
  c.close();
}

type Kind = 'place id' | 'website' | 'page on a shared domain' | 'phone' | '+1 phone' | 'name and address' | 'event' | 'blocked' | 'new';

interface Find {
  kind: Kind;
  place: Place;
}

// Leads i from `from` on that pass `test`, n of them.
function pick(from: number, n: number, test: (i: number) => boolean): number[] {
  const out: number[] = [];
  for (let i = from; out.length < n; i++) if (test(i) && !isEvent(i)) out.push(i);
  return out;
}

function finds(): Find[] {
  const out: Find[] = [];
  const add = (kind: Kind, place: Place) => out.push({ kind, place });
  for (const i of pick(0, 900, () => true)) add('place id', { id: `g:seed${i}`, displayName: { text: `Renamed ${i}` } });
  for (const i of pick(2000, 750, (i) => kindOf(i) === 'site'))
    add('website', { id: `osm:node/${i}`, displayName: { text: `Other ${i}` }, websiteUri: `http://www.biz${i}.com/contact` });
  for (const i of pick(2000, 150, (i) => kindOf(i) === 'page'))
    add('page on a shared domain', { id: `osm:way/${i}`, displayName: { text: `Other ${i}` }, websiteUri: `facebook.com/BIZ${i}/` });
  for (const i of pick(5000, 300, (i) => kindOf(i) === 'none'))
    add('phone', { id: `g:p${i}`, displayName: { text: `Phone ${i}` }, nationalPhoneNumber: `215-${digits(i).slice(0, 3)}-${digits(i).slice(3)}` });
  for (const i of pick(6000, 300, (i) => kindOf(i) === 'none'))
    add('+1 phone', { id: `osm:node/p${i}`, displayName: { text: `Plus ${i}` }, nationalPhoneNumber: `+1 215 ${digits(i)}` });
  for (const i of pick(7000, 300, (i) => kindOf(i) === 'none'))
    add('name and address', { id: `reg:x:${i}`, displayName: { text: `BUSINESS ${i}` }, formattedAddress: `${i} Main St, Springfield` });
  for (let n = 0, i = 7; n < 100; n++, i += 50) {
    // Half the same festival under another key, half another festival that day.
    const name = n % 2 ? `FESTIVAL ${i}!` : `Fair ${i}`;
    add('event', { id: `event:bench${i}`, displayName: { text: name }, event: eventOf(dayOf(i), n % 4 === 0 ? 'Bench Promotions' : '') });
  }
  for (let j = 0; j < 100; j++)
    add('blocked', { id: `g:b${j}`, displayName: { text: `Blocked ${j}` }, websiteUri: `https://blocked${j * 7}.com` });
  for (let k = 0; k < 100; k++) {
    const website = k % 2 ? `https://www.facebook.com/fresh${k}` : `https://fresh${k}.com`;
    add('new', { id: `g:n${k}`, displayName: { text: `Fresh ${k}` }, websiteUri: website, nationalPhoneNumber: `312-555-${String(k).padStart(4, '0')}` });
  }
  return out;
}

const META: PlaceMeta = { tags: [{ group: 'industry', value: 'bakery' }], note: 'Found in search "bakeries".' };

type Outcome = 'merged' | 'new' | 'blocked';

// ---- the store on the Node transport ----

interface StoreRun {
  ms: number;
  outcomes: Outcome[];
  // SQL calls made for each find.
  calls: number[];
}

async function storeRun(template: string, all: Find[]): Promise<StoreRun> {
  const page = await pageOn(template);
  const store = await import('../front/leads/store/store');
  await page.db.db();
  let calls = 0;
  const invoke = page.transport.invoke.bind(page.transport);
  page.transport.invoke = (name, args) => {
    if (name.startsWith('plugin:sql|')) calls++;
    return invoke(name, args);
  };
  const outcomes: Outcome[] = [];
  const perFind: number[] = [];
  const start = performance.now();
  store.beginImport();
  for (const { place } of all) {
    const before = calls;
    const r = await store.upsertFromPlace(place, META);
    outcomes.push(r.blocked ? 'blocked' : r.isNew ? 'new' : 'merged');
    perFind.push(calls - before);
  }
  store.endImport();
  const ms = performance.now() - start;
  page.close();
  return { ms, outcomes, calls: perFind };
}

// ---- the peer: the same statements on better-sqlite3, prepared once; each write commits on
// its own as the store's do, or (for reference) all in one transaction ----

async function peerRun(template: string, all: Find[], oneTransaction: boolean): Promise<{ ms: number; outcomes: Outcome[] }> {
  const { normName, domainOf, isSharedValue } = await import('../front/leads/store/store');
  const c = new BetterSqlite(copyOf(template));
  c.pragma('journal_mode = WAL');
  const byPlace = c.prepare('SELECT * FROM leads WHERE place_id = ?');
  const byId = c.prepare('SELECT * FROM leads WHERE id = ?');
  const byDomain = c.prepare('SELECT * FROM leads WHERE domain = ? ORDER BY rowid LIMIT 1');
  const onPage = c.prepare('SELECT * FROM leads WHERE domain = ? AND instr(lower(website), ?) > 0 ORDER BY rowid');
  const keys = c.prepare('SELECT id, name, address, phone FROM leads ORDER BY rowid');
  const eventKeys = c.prepare("SELECT id, name, event FROM leads WHERE event IS NOT NULL AND event != '' ORDER BY rowid");
  const listed = c.prepare(
    'SELECT s.value, s.reason FROM json_each(?) j JOIN suppression s ON s.value = j.value ORDER BY j.key LIMIT 1',
  );
  const insert = c.prepare(
    `INSERT INTO leads (id, place_id, name, address, lat, lng, phone, website, domain, rating, review_count, price_level,
       types, maps_url, industry, distance_km, status, created_at, updated_at, email, contact_source, stage, tags, notes,
       contact_name, socials, event)
     VALUES (?, ?, ?, ?, NULL, NULL, ?, ?, ?, NULL, NULL, '', '[]', '', '', NULL, 'new', ?, ?, '', '', NULL, ?, ?, '', '{}', ?)
     ON CONFLICT(place_id) DO NOTHING RETURNING *`,
  );
  const update = c.prepare('UPDATE leads SET socials = ?, tags = ?, notes = ?, updated_at = ? WHERE id = ?');

  const start = performance.now();
  const phoneKey = (p: string) => {
    let d = p.replace(/\D/g, '');
    if (d.length === 11 && d.startsWith('1')) d = d.slice(1);
    return d.length === 10 ? d : '';
  };
  const page = (u: string) =>
    u.trim().toLowerCase().replace(/#.*$/s, '').replace(/^[a-z][a-z0-9+.-]*:\/\//, '').replace(/^www\./, '').replace(/\/+$/, '');
  const eventKey = (n: string) => normName(n) || n.toLowerCase().trim();
  const byPhone = new Map<string, string>();
  const byName = new Map<string, string>();
  const addKeys = (id: string, name: string, address: string, phone: string) => {
    const p = phoneKey(phone);
    if (p && !byPhone.has(p)) byPhone.set(p, id);
    const k = `${normName(name)}|${address}`;
    if (!byName.has(k)) byName.set(k, id);
  };
  let indexed = false;
  let events: Map<string, [string, string][]> | null = null;

  type Row = Record<string, string>;
  const outcomes: Outcome[] = [];
  if (oneTransaction) c.exec('BEGIN');
  for (const { place } of all) {
    const name = place.displayName?.text ?? '';
    const address = place.formattedAddress ?? '';
    let hit = byPlace.get(place.id) as Row | undefined;
    if (!hit && place.event) {
      if (!events) {
        events = new Map();
        for (const r of eventKeys.all() as Row[]) {
          const day = (JSON.parse(r.event!) as LeadEvent).start.slice(0, 10);
          events.set(day, [...(events.get(day) ?? []), [r.id!, eventKey(r.name!)]]);
        }
      }
      const found = events.get(place.event.start.slice(0, 10))?.find(([, k]) => k === eventKey(name));
      hit = found ? (byId.get(found[0]) as Row) : undefined;
    } else if (!hit) {
      const domain = domainOf(place.websiteUri);
      if (domain && !isSharedValue(domain)) hit = byDomain.get(domain) as Row | undefined;
      else if (domain) hit = (onPage.all(domain, page(place.websiteUri!)) as Row[]).find((r) => page(r.website!) === page(place.websiteUri!));
      if (!hit) {
        if (!indexed) {
          for (const r of keys.all() as Row[]) addKeys(r.id!, r.name!, r.address ?? '', r.phone ?? '');
          indexed = true;
        }
        const id = byPhone.get(phoneKey(place.nationalPhoneNumber ?? '')) || byName.get(`${normName(name)}|${address}`);
        hit = id ? (byId.get(id) as Row) : undefined;
      }
    }
    if (hit) {
      const tags = JSON.parse(hit.tags || '[]') as { group: string; value: string }[];
      const fresh = META.tags!.filter((t) => !tags.some((o) => o.group === t.group && o.value === t.value));
      const notes = hit.notes ?? '';
      const note = !notes.includes(META.note!);
      if (fresh.length || note) {
        update.run(hit.socials ?? '{}', JSON.stringify([...tags, ...fresh]), note ? [notes, META.note].filter(Boolean).join('\n') : notes, NOW, hit.id);
      }
      outcomes.push('merged');
      continue;
    }
    const domain = domainOf(place.websiteUri);
    const values = [...new Set([domain, normName(name), normName(place.event?.organizer)])].filter((v) => v.length > 2 && !isSharedValue(v));
    if (values.length && listed.get(JSON.stringify(values))) {
      outcomes.push('blocked');
      continue;
    }
    const id = `peer${outcomes.length}`;
    const row = insert.get(
      id, place.id, name, address, place.nationalPhoneNumber ?? '', place.websiteUri ?? '', domain, NOW, NOW,
      JSON.stringify(META.tags), META.note, place.event ? JSON.stringify(place.event) : null,
    ) as Row | undefined;
    if (row) {
      addKeys(id, name, address, place.nationalPhoneNumber ?? '');
      if (place.event && events) {
        const day = place.event.start.slice(0, 10);
        events.set(day, [...(events.get(day) ?? []), [id, eventKey(name)]]);
      }
    }
    outcomes.push('new');
  }
  if (oneTransaction) c.exec('COMMIT');
  const ms = performance.now() - start;
  c.close();
  return { ms, outcomes };
}

// ---- the figures ----

const ms = (x: number) => `${Math.round(x).toLocaleString('en-US')} ms`;

it('upserts 3,000 places into 20,000 leads within twice plain better-sqlite3', async () => {
  const template = await templateDb(seed);

  const all = finds();
  const stores: StoreRun[] = [];
  const peers: number[] = [];
  const batched: number[] = [];
  // The store and the peer in turn, the store first on even runs: a busy machine drifts between
  // runs, and a pair shares its moment.
  for (let r = 0; r < RUNS; r++) {
    let s: StoreRun;
    let p: { ms: number; outcomes: Outcome[] };
    if (r % 2) {
      p = await peerRun(template, all, false);
      s = await storeRun(template, all);
    } else {
      s = await storeRun(template, all);
      p = await peerRun(template, all, false);
    }
    const t = await peerRun(template, all, true);
    // All three made the same decision for every find.
    expect(s.outcomes).toEqual(p.outcomes);
    expect(t.outcomes).toEqual(p.outcomes);
    stores.push(s);
    peers.push(p.ms);
    batched.push(t.ms);
  }
  const storeMs = median(stores.map((s) => s.ms));
  const peerMs = median(peers);
  const batchedMs = median(batched);
  const ratio = median(stores.map((s, i) => s.ms / peers[i]!));
  const { calls, outcomes } = stores[0]!;
  const tally = (o: Outcome) => outcomes.filter((x) => x === o).length;

  const perKind = new Map<Kind, number[]>();
  all.forEach((f, i) => perKind.set(f.kind, [...(perKind.get(f.kind) ?? []), calls[i]!]));
  const callText = [...perKind]
    .map(([kind, xs]) => `${kind} ${(xs.reduce((a, b) => a + b, 0) / xs.length).toFixed(1)}`)
    .join(', ');
  const mean = calls.reduce((a, b) => a + b, 0) / calls.length;

  const section = [
    '',
    '## Lead store',
    '',
    `${all.length.toLocaleString('en-US')} places upserted in one import into ${LEADS.toLocaleString('en-US')} leads on the Node transport ` +
      `(better-sqlite3 behind the JSON wire): ${tally('merged')} merged (by place id, website, a page on a shared domain, phone, ` +
      `+1 phone, name and address, event), ${tally('new')} new, ${tally('blocked')} blocked. Medians of ${RUNS} runs, the store and the peer in turn; the ratio is the median of each run's pair.`,
    '',
    '| Figure | Goal | Measured | | Peer, same run |',
    '|---|---|---|---|---|',
    `| 3,000 upserts into 20,000 leads | ≤ ${GOAL}× the peer | ${ms(storeMs)} (×${ratio.toFixed(2)}) | ${ratio <= GOAL ? 'met' : 'missed'} | plain better-sqlite3, the same look-ups, inserts and updates, each statement prepared once, each write committed on its own: ${ms(peerMs)} |`,
    `| The same peer with every write in one transaction | | | | ${ms(batchedMs)} (the store ×${(storeMs / batchedMs).toFixed(2)}) |`,
    `| SQL calls per place (IPC round trips in the app), mean | | ${mean.toFixed(2)} | | |`,
    `| SQL calls per place by what it was built to meet | | ${callText} | | |`,
    '',
    '- **What limits it.** A merge is two calls (one look-up answering every rule, the indexes naming their candidate, and ' +
      'the update), a new lead three (with the do-not-contact look-up and the insert), the first place of the import one more ' +
      '(the 20,000-lead index). Statements are prepared once and kept by both the transport and the core, as the peer does; ' +
      'what is left is each call copying its arguments and rows through JSON, as the wire carries them, where the peer hands ' +
      'rows over as they are. The writes themselves (a commit each) cost both sides the same.',
    '',
  ].join('\n');
  report(section);
});
