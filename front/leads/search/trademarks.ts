// New trademark filings as leads: the core downloads and reads one day of the USPTO's
// application files at a time (uspto_trademarks_day); this keeps a ledger of the days checked,
// keeps the filings that fit the photographer's industries, places each owner on the map and
// hands those within the search radius to the lead store.

import type { Trademark } from '../../../framework/js/commands';
import { invoke } from '../../../framework/js/index';
import { INDUSTRIES } from '../../core/settings/catalogs';
import { db, now } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { hasSecret } from '../../core/settings/secrets';
import { loadSettings } from '../../core/settings/settings';
import { recordUsptoDay, selectCheckedUsptoDays } from '../shared/db';
import { cachedPoints, distanceKm, geocodeCached } from '../shared/geocode';
import { type Place, type PlaceMeta, beginImport, endImport, upsertFromPlace } from '../store';
import type { DiscoveryResult, LeadTag, SearchContext } from '../shared/types';

// The Nice classes of each industry id of INDUSTRIES.
export const INDUSTRY_CLASSES: Readonly<Record<string, readonly string[]>> = {
  restaurants: ['043', '030', '032', '033', '029'],
  hospitality: ['043', '036', '039'],
  venues: ['041', '043', '033'],
  realestate: ['036', '037', '042', '020'],
  retail: ['014', '018', '025', '020', '035'],
  products: ['029', '030', '032', '033', '003', '005'],
  wellness: ['044', '041', '003'],
  professional: ['045', '036', '044', '035'],
  music: ['041', '009'],
  nightlife: ['041', '043', '033'],
  fashion: ['025', '018', '014', '035', '041'],
  portraits: ['041', '009'],
  tourism: ['039', '041', '043', '035'],
  views: ['043', '041', '033', '036'],
  publications: ['016', '009', '041', '028', '025'],
};

const USPTO_KEY = 'uspto_api_key';
// The label the lead search puts before a failure of this step.
const TRADEMARKS_LABEL = 'USPTO trademark filings';

const NO_KEY_NOTE = 'Trademarks: add your USPTO API key in Settings → Integrations.';
const NO_STATE_NOTE = "Trademarks: couldn't tell which state to search. Set your home location.";
const NOTHING_NEW_NOTE =
  'Trademarks: no new filings in your state for the days checked (days already checked are skipped).';

// The portal's case status page; the serial goes into its fragment.
const CASE_STATUS_PAGE = 'https://tsdr.uspto.gov/';

const DAY_MS = 24 * 3600 * 1000;
const DEFAULT_LOOKBACK = 7;
const MAX_LOOKBACK = 30;
// A day this recent without a file may still be published, so it is asked again next time.
const RECENT_DAYS = 3;
const MAX_OWNERS = 150;
const PROGRESS_EVERY = 10;

// Drawing codes of marks filed with a design (2, 3 and 5 start them).
const hasLogo = (drawingCode: string) => /^[235]/.test(drawingCode);

// A letter after an apostrophe starts a word ("O'Brien") unless it is an English ending ("Joe's").
const ENDING = /^(s|t|d|m|ll|re|ve)(?![\p{L}\p{N}])/u;

// Owner names and marks arrive in capitals: "JOE'S PIZZA LLC" → "Joe's Pizza LLC".
export function titleCase(text: string): string {
  const lower = text.toLowerCase();
  return lower
    .replace(/(?<![\p{L}\p{N}])\p{L}/gu, (letter, at: number) =>
      /['’]/u.test(lower[at - 1] ?? '') && /\p{L}/u.test(lower[at - 2] ?? '') && ENDING.test(lower.slice(at))
        ? letter
        : letter.toUpperCase(),
    )
    .replace(/(?<![\p{L}\p{N}])(Llc|Inc|Co|Ltd)(?![\p{L}\p{N}])/gu, (word) => word.toUpperCase());
}

// The UTC date `days` days before `at`, as YYYYMMDD.
function utcDate(at: number, days: number): string {
  return new Date(at - days * DAY_MS).toISOString().slice(0, 10).replaceAll('-', '');
}

function shortDay(at: number, days: number): string {
  return new Date(at - days * DAY_MS).toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });
}

function lookbackDays(setting: unknown): number {
  const n = typeof setting === 'number' && Number.isFinite(setting) ? Math.round(setting) : DEFAULT_LOOKBACK;
  return Math.min(MAX_LOOKBACK, Math.max(1, n));
}

function isoDay(yyyymmdd: string): string {
  return /^\d{8}$/.test(yyyymmdd) ? `${yyyymmdd.slice(0, 4)}-${yyyymmdd.slice(4, 6)}-${yyyymmdd.slice(6)}` : yyyymmdd;
}

function caseLink(serial: string): string {
  return `${CASE_STATUS_PAGE}#caseNumber=${encodeURIComponent(serial)}&caseType=SERIAL_NO&searchType=statusSearch`;
}

interface Collected {
  filings: Trademark[];
  // The failure that ended the asking after some days were recorded; those days' filings are kept.
  failure: string | null;
}

// Asks each day not yet in the ledger, from yesterday backwards, and records each answer. A
// failure stops the asking; it is thrown only when no day was asked before it, so the filings of
// days already recorded in this run are never lost.
async function collect(state: string, days: number, progress: (line: string) => void): Promise<Collected> {
  const at = Date.now();
  const since = utcDate(at, days);
  const keys = Array.from({ length: days }, (_, i) => `${state}:${utcDate(at, i + 1).slice(2)}`);
  const checked = await selectCheckedUsptoDays(await db(), keys);
  const filings: Trademark[] = [];
  let asked = 0;
  for (const [i, key] of keys.entries()) {
    if (checked.has(key)) continue;
    const back = i + 1;
    progress(`USPTO filings for ${shortDay(at, back)}`);
    let answer: Trademark[] | null;
    try {
      answer = await invoke('uspto_trademarks_day', { day: key.slice(state.length + 1), state, since });
    } catch (e) {
      if (asked === 0) throw e;
      return { filings, failure: errorText(e) };
    }
    asked++;
    if (answer === null) {
      if (back > RECENT_DAYS) await recordUsptoDay(await db(), key, 0, now());
      continue;
    }
    filings.push(...answer);
    await recordUsptoDay(await db(), key, answer.length, now());
  }
  return { filings, failure: null };
}

// Every filing counts when the plan has its own industries or no classes; else only filings
// in at least one of its industries' classes.
function fitting(filings: Trademark[], ctx: SearchContext): Trademark[] {
  const classes = new Set(ctx.industries.flatMap((id) => INDUSTRY_CLASSES[id] ?? []));
  const custom = ctx.customIndustries.some((c) => c.trim() !== '');
  if (custom || classes.size === 0) return filings;
  return filings.filter((f) => f.classes.some((c) => classes.has(c)));
}

// The newest filing of each owner, newest first.
function newestPerOwner(filings: Trademark[]): Trademark[] {
  const sorted = [...filings].sort((a, b) => (a.filingDate < b.filingDate ? 1 : a.filingDate > b.filingDate ? -1 : 0));
  const seen = new Set<string>();
  return sorted.filter((f) => {
    const owner = f.owner.toLowerCase();
    if (seen.has(owner)) return false;
    seen.add(owner);
    return true;
  });
}

function industryOf(f: Trademark, ctx: SearchContext): string {
  const id = ctx.industries.find((i) => (INDUSTRY_CLASSES[i] ?? []).some((c) => f.classes.includes(c)));
  return INDUSTRIES.find((i) => i.id === id)?.label ?? 'Trademark filing';
}

function placeOf(f: Trademark, point: { lat: number; lng: number }): Place {
  const address = [
    ...(f.address.trim() ? [titleCase(f.address)] : []),
    titleCase(f.city),
    `${f.state} ${f.postcode}`.trim(),
  ].join(', ');
  return {
    id: `uspto:${f.serial}`,
    displayName: { text: titleCase(f.mark) || titleCase(f.owner) },
    formattedAddress: `${address}, USA`,
    location: { latitude: point.lat, longitude: point.lng },
    types: f.classes.map((c) => `class ${c}`),
    googleMapsUri: caseLink(f.serial),
  };
}

function noteOf(f: Trademark): string {
  const kind = hasLogo(f.drawingCode) ? ' with a design/logo' : ', words only (no logo filed)';
  const covers = f.goods ? ` Covers: ${f.goods}` : '';
  return (
    `Trademark filed ${isoDay(f.filingDate)}: "${f.mark || '(design only)'}"${kind}, serial ${f.serial}, ` +
    `by ${titleCase(f.owner)}. Classes ${f.classes.join(', ')}.${covers} ${caseLink(f.serial)}`
  );
}

function metaOf(f: Trademark, ctx: SearchContext, distanceFromHome: number | null): PlaceMeta {
  const tags: LeadTag[] = [{ group: 'signal', value: 'Trademark', trigger: true }];
  if (!hasLogo(f.drawingCode)) tags.push({ group: 'signal', value: 'No logo filed', trigger: true });
  return {
    industry: industryOf(f, ctx),
    distanceKm: distanceFromHome,
    stage: 'new',
    tags,
    contactName: f.entityType === '01' ? titleCase(f.owner) : '',
    note: noteOf(f),
    onNewLead: ctx.onNewLead,
  };
}

// The trademark step of a lead search: filings of the days not yet checked whose owners lie
// within the search radius become new leads.
export async function runTrademarks(ctx: SearchContext, progress: (line: string) => void): Promise<DiscoveryResult> {
  if (!(await hasSecret(USPTO_KEY))) return { found: 0, added: 0, note: NO_KEY_NOTE };
  const state = ctx.state.trim().toUpperCase();
  if (!state) return { found: 0, added: 0, note: NO_STATE_NOTE };

  const settings = await loadSettings();
  const { filings, failure } = await collect(state, lookbackDays(settings.usptoLookbackDays), progress);

  const owners = newestPerOwner(fitting(filings, ctx)).slice(0, MAX_OWNERS);
  const centre = { lat: ctx.lat, lng: ctx.lng };
  const { homeLat, homeLng } = settings;
  const home = homeLat != null && homeLng != null ? { lat: homeLat, lng: homeLng } : null;
  const townOf = (f: Trademark) => `${f.city}, ${f.state}`;
  // The towns the cache knows, in one read; the others are asked one by one below.
  const cached = await cachedPoints(owners.filter((f) => f.city.trim()).map(townOf));
  let found = 0;
  let added = 0;
  // An import: the lead store's duplicate index is read once for all the owners.
  beginImport();
  try {
    for (const [i, f] of owners.entries()) {
      if (i % PROGRESS_EVERY === 0) progress(`Placing trademark owners on the map (${i + 1} of ${owners.length})`);
      if (!f.city.trim()) continue;
      const town = townOf(f);
      const point = cached.has(town) ? (cached.get(town) ?? null) : await geocodeCached({ text: town });
      if (!point || distanceKm(centre, point) > ctx.radiusKm) continue;
      found++;
      const meta = metaOf(f, ctx, home ? distanceKm(home, point) : null);
      if ((await upsertFromPlace(placeOf(f, point), meta)).isNew) added++;
    }
  } finally {
    endImport();
  }

  if (failure !== null) return { found, added, note: `${TRADEMARKS_LABEL}: ${failure}` };
  if (filings.length === 0) return { found, added, note: NOTHING_NEW_NOTE };
  return { found, added };
}
