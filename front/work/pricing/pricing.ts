// The pricing assistant: the photographer's own numbers for one package or add-on (the hourly
// floor, the hours a job really takes, its costs and multipliers, card fees grossed up), then
// Claude with web search for what similar work fetches locally. The suggestion never goes below
// the floor, and every run is kept in price_quotes.

import { fetch } from '../../../framework/js/http';
import { niche } from '../../core/settings/catalogs';
import { callClaude, extractJson } from '../../core/ai/claude';
import { fence, fenceRule } from '../../core/ai/fence';
import { OSRM_BASE } from '../../core/settings/config';
import { DEFAULTS } from '../../core/settings/defaults';
import { db, now, uid } from '../../core/data/db';
import { type Settings, loadSettings, updateSettings } from '../../core/settings/settings';
import { charsText, trimmedText } from '../../core/lib/values';
import { KM_TO_MILES, distanceKm, geocodeArea, userAgent } from '../../leads/shared/geocode';
import { httpLink } from '../../pages/pageParts';
import { insertPriceQuote } from './pricingDb';

// ---- catalogs ----

export const EXPERIENCE_LEVELS = [
  { id: 'emerging', label: 'Emerging', multiplier: 0.85, note: 'building a portfolio, under 2 years paid work' },
  { id: 'established', label: 'Established', multiplier: 1, note: 'steady paid work and a solid portfolio' },
  { id: 'senior', label: 'Senior', multiplier: 1.25, note: 'known in your niche, repeat and referred clients' },
  { id: 'expert', label: 'Expert', multiplier: 1.5, note: 'sought out by name, published or awarded' },
] as const;

export const USAGE_TYPES = [
  { id: 'personal', label: 'Personal use', multiplier: 1 },
  { id: 'editorial', label: 'Editorial or event recap', multiplier: 1.15 },
  { id: 'local', label: 'Commercial, local', multiplier: 1.4 },
  { id: 'regional', label: 'Commercial, regional', multiplier: 1.75 },
  { id: 'national', label: 'Commercial, national or paid ads', multiplier: 2.25 },
] as const;

export const CLIENT_TYPES = ['Individual or family', 'Small business', 'Nonprofit', 'Corporate or agency'] as const;

// ---- the profile ----

interface GasCache {
  state: string;
  price: number;
  at: string;
  source: string;
}

interface OverheadEntry {
  name: string;
  monthly: number;
}

export type PricingProfile = Omit<Settings['pricing'], 'gasCache' | 'overhead' | 'vehicleMode'> & {
  vehicleMode: 'irs' | 'actual';
  overhead: OverheadEntry[];
  gasCache: GasCache | null;
};

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function gasCacheOf(v: unknown): GasCache | null {
  const c = v as Partial<GasCache> | null;
  if (!c || typeof c !== 'object' || !finite(c.price) || typeof c.at !== 'string') return null;
  return { state: String(c.state ?? ''), price: c.price, at: c.at, source: String(c.source ?? '') };
}

// The stored `pricing` setting laid over the defaults, field by field: a value of the wrong type
// (an older build's, or hand-edited) falls back to its default instead of turning sums into NaN.
export function pricingProfile(settings: Pick<Settings, 'pricing'>): PricingProfile {
  const base = DEFAULTS.pricing;
  const stored = (settings.pricing ?? {}) as Record<string, unknown>;
  const num = (key: keyof typeof base) => (finite(stored[key]) ? (stored[key] as number) : (base[key] as number));
  const ratios: Record<string, number> = { ...base.editRatio };
  if (stored.editRatio && typeof stored.editRatio === 'object') {
    for (const [k, v] of Object.entries(stored.editRatio as Record<string, unknown>)) if (finite(v)) ratios[k] = v;
  }
  const overhead = Array.isArray(stored.overhead)
    ? (stored.overhead as unknown[])
        .filter((o): o is Record<string, unknown> => !!o && typeof o === 'object')
        .map((o) => ({ name: String(o.name ?? ''), monthly: finite(o.monthly) ? o.monthly : 0 }))
    : base.overhead.map((o) => ({ ...o }));
  return {
    level: typeof stored.level === 'string' ? stored.level : base.level,
    years: num('years'),
    takeHomeGoal: num('takeHomeGoal'),
    billableHoursPerYear: num('billableHoursPerYear'),
    taxPct: num('taxPct'),
    cardFeePct: num('cardFeePct'),
    cardFeeFlat: num('cardFeeFlat'),
    vehicleMode: stored.vehicleMode === 'actual' ? 'actual' : 'irs',
    irsRate: num('irsRate'),
    mpg: num('mpg'),
    wearPerMile: num('wearPerMile'),
    gasCache: gasCacheOf(stored.gasCache),
    freeMiles: num('freeMiles'),
    driveTimePct: num('driveTimePct'),
    overnightAfterHours: num('overnightAfterHours'),
    lodgingFallback: num('lodgingFallback'),
    mealsFallback: num('mealsFallback'),
    adminHours: num('adminHours'),
    roundTo: num('roundTo'),
    overhead,
    editRatio: ratios,
  };
}

// ---- arithmetic ----

const round2 = (x: number): number => Math.round(x * 100) / 100;

export function monthlyOverhead(profile: Pick<PricingProfile, 'overhead'>): number {
  return profile.overhead.reduce((sum, o) => sum + (finite(o.monthly) ? o.monthly : 0), 0);
}

// What an hour must earn: the take-home goal before tax plus a year of overhead, over the
// billable hours.
export function hourlyFloor(
  profile: Pick<PricingProfile, 'takeHomeGoal' | 'taxPct' | 'billableHoursPerYear' | 'overhead'>,
): number {
  const beforeTax = profile.takeHomeGoal / Math.max(0.05, 1 - profile.taxPct / 100);
  return (beforeTax + 12 * monthlyOverhead(profile)) / Math.max(100, profile.billableHoursPerYear);
}

// The smallest multiple of step (at least 1) that is not below x. The tiny allowance keeps a
// sum like 774.9999999 from climbing a whole step.
export function roundUpTo(x: number, step: number): number {
  const s = Math.max(1, step);
  return Math.ceil(x / s - 1e-9) * s || 0;
}

const DAY_MS = 86_400_000;

// Days from now to noon (local time) of a "YYYY-MM-DD" date; null without a valid date.
function daysUntil(date: string, nowMs = Date.now()): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date.trim());
  if (!m) return null;
  const noon = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12).getTime();
  return Number.isFinite(noon) ? (noon - nowMs) / DAY_MS : null;
}

// ---- the drive ----

interface Route {
  miles: number;
  minutes: number;
  routed: boolean;
}

const ROUTE_TIMEOUT_MS = 15_000;

function straightLine(homeLat: number, homeLng: number, lat: number, lng: number): Route {
  // Roads wind: a quarter more than the crow flies, at 50 miles an hour.
  const miles = distanceKm({ lat: homeLat, lng: homeLng }, { lat, lng }) * KM_TO_MILES * 1.25;
  return { miles, minutes: (miles / 50) * 60, routed: false };
}

interface OsrmAnswer {
  code?: unknown;
  routes?: { distance?: unknown; duration?: unknown }[];
}

// The driving route from home, or the straight-line estimate when the route service fails in
// any way, including figures that aren't plain non-negative numbers.
async function driveRoute(homeLat: number, homeLng: number, lat: number, lng: number): Promise<Route> {
  const url = `${OSRM_BASE}/route/v1/driving/${homeLng},${homeLat};${lng},${lat}?overview=false`;
  try {
    const res = await fetch(url, { headers: { 'User-Agent': userAgent() }, timeout: ROUTE_TIMEOUT_MS });
    const answer = JSON.parse(await res.text()) as OsrmAnswer;
    const route = res.ok && answer.code === 'Ok' ? answer.routes?.[0] : undefined;
    const { distance, duration } = route ?? {};
    if (finite(distance) && finite(duration) && distance >= 0 && duration >= 0) {
      return { miles: (distance / 1000) * KM_TO_MILES, minutes: duration / 60, routed: true };
    }
  } catch {
    // Below: the estimate.
  }
  return straightLine(homeLat, homeLng, lat, lng);
}

// ---- the job and the quote ----

export interface PricingJob {
  name: string;
  kind: 'package' | 'addon';
  genre: string;
  description: string;
  deliverables: string;
  shootHours: number;
  finalImages: number | null;
  location: string;
  date: string;
  clientType: string;
  usage: string;
  secondShooter: number;
  assistant: number;
  rentals: number;
  permits: number;
  tollsParking: number;
  products: number;
  nights: number | null;
  notes: string;
  serviceId: string | null;
  projectId: string | null;
}

interface Line {
  label: string;
  amount: number;
  note: string;
}

interface Rates {
  gas: number | null;
  lodging: number;
  meals: number;
}

interface Breakdown {
  nights: number;
  perMile: number;
  hourlyFloor: number;
  hours: Line[];
  laborHours: number;
  laborCost: number;
  creativeFee: number;
  multipliers: { label: string; amount: number }[];
  expenses: Line[];
  expenseTotal: number;
  cardFees: number;
  floor: number;
  calculated: number;
  travelFee: number;
}

interface Market {
  low: number;
  typical: number;
  high: number;
  notes: string;
}

export interface Quote extends Omit<Breakdown, 'perMile'> {
  at: string;
  destination: string;
  milesOneWay: number;
  driveMinutesOneWay: number;
  routed: boolean;
  market: Market | null;
  sources: { title: string; url: string }[];
  recommended: number;
  rationale: string;
  warnings: string[];
  gas: { price: number; source: string } | null;
  costUsd: number;
}

const levelOf = (id: string) => EXPERIENCE_LEVELS.find((l) => l.id === id) ?? EXPERIENCE_LEVELS[1];
const usageOf = (id: string) => USAGE_TYPES.find((u) => u.id === id) ?? USAGE_TYPES[0];

// Dollars as a note shows them: "$113", "$3.45", "$1,200".
const dollars = (x: number): string =>
  `$${x.toLocaleString('en-US', { minimumFractionDigits: Number.isInteger(x) ? 0 : 2, maximumFractionDigits: 2 })}`;

const positive = (x: unknown): number => (finite(x) && x > 0 ? x : 0);

export function costBreakdown(job: PricingJob, profile: PricingProfile, route: Route, rates: Rates, nowMs = Date.now()): Breakdown {
  const rate = hourlyFloor(profile);
  const ratio = profile.editRatio[job.genre] ?? profile.editRatio.default ?? 2;
  const driveHours = (route.minutes * 2) / 60;
  const shoot = positive(job.shootHours);

  const hours: Line[] = [
    { label: 'Shooting', amount: shoot, note: '' },
    { label: 'Culling and editing', amount: round2(shoot * ratio), note: `${ratio} h per hour shot` },
    { label: 'Planning, email and delivery', amount: profile.adminHours, note: '' },
  ];
  if (driveHours > 0.25) {
    hours.push({
      label: 'Driving',
      amount: round2((driveHours * profile.driveTimePct) / 100),
      note: `${driveHours.toFixed(1)} h round trip at ${profile.driveTimePct}%`,
    });
  }
  const laborHours = shoot + shoot * ratio + profile.adminHours + (driveHours > 0.25 ? (driveHours * profile.driveTimePct) / 100 : 0);
  const laborCost = laborHours * rate;

  const nights =
    job.nights !== null && finite(job.nights) && job.nights >= 0
      ? Math.floor(job.nights)
      : route.minutes / 60 > profile.overnightAfterHours
        ? Math.max(1, Math.ceil(shoot / 10))
        : 0;

  const actual = profile.vehicleMode === 'actual' && rates.gas !== null;
  const perMile = actual ? (rates.gas as number) / Math.max(5, profile.mpg) + profile.wearPerMile : profile.irsRate;

  const expenses: Line[] = [];
  const roundTrip = route.miles * 2;
  if (roundTrip >= 1) {
    const how = actual
      ? ` (gas $${(rates.gas as number).toFixed(2)}, ${profile.mpg} mpg, wear $${profile.wearPerMile.toFixed(2)})`
      : ' (IRS rate)';
    expenses.push({
      label: 'Mileage',
      amount: round2(roundTrip * perMile),
      note: `${Math.round(roundTrip)} mi round trip at $${perMile.toFixed(3)}/mi${how}`,
    });
  }
  let lodging = 0;
  let meals = 0;
  if (nights > 0) {
    lodging = nights * rates.lodging;
    meals = rates.meals * (1.5 + nights - 1);
    expenses.push({
      label: 'Lodging',
      amount: round2(lodging),
      note: `${nights} ${nights === 1 ? 'night' : 'nights'} at ${dollars(rates.lodging)}`,
    });
    expenses.push({
      label: 'Meals on the road',
      amount: round2(meals),
      note: `${nights + 1} days at ${dollars(rates.meals)}, travel days at 75%`,
    });
  }
  const tolls = positive(job.tollsParking);
  const extras: [string, number][] = [
    ['Tolls and parking', tolls],
    ['Second shooter', positive(job.secondShooter)],
    ['Assistant', positive(job.assistant)],
    ['Gear or studio rental', positive(job.rentals)],
    ['Permits and location fees', positive(job.permits)],
    ['Prints, albums and products', positive(job.products)],
  ];
  for (const [label, amount] of extras) if (amount > 0) expenses.push({ label, amount, note: '' });
  const expenseTotal =
    (roundTrip >= 1 ? roundTrip * perMile : 0) + lodging + meals + extras.reduce((sum, [, amount]) => sum + amount, 0);

  const level = levelOf(profile.level);
  const usage = usageOf(job.usage);
  const multipliers: { label: string; amount: number }[] = [
    { label: `Seniority (${level.label})`, amount: level.multiplier },
    { label: `Usage (${usage.label})`, amount: usage.multiplier },
  ];
  const days = daysUntil(job.date ?? '', nowMs);
  const rush = days !== null && days >= 0 && days < 7 ? 1.2 : 1;
  if (rush !== 1) multipliers.push({ label: 'Rush (under a week away)', amount: rush });
  const creativeFee = laborCost * level.multiplier * usage.multiplier * rush;

  const gross = (x: number) => (x + profile.cardFeeFlat) / (1 - profile.cardFeePct / 100);
  const floor = roundUpTo(gross(laborCost + expenseTotal), profile.roundTo);
  const withFees = gross(creativeFee + expenseTotal);
  const calculated = roundUpTo(withFees, profile.roundTo);

  const travel = Math.max(0, roundTrip - 2 * profile.freeMiles) * perMile + lodging + meals + tolls;

  return {
    nights,
    perMile,
    hourlyFloor: round2(rate),
    hours,
    laborHours: round2(laborHours),
    laborCost: round2(laborCost),
    creativeFee: round2(creativeFee),
    multipliers,
    expenses,
    expenseTotal: round2(expenseTotal),
    cardFees: round2(withFees - creativeFee - expenseTotal),
    floor,
    calculated,
    travelFee: travel > 0 ? roundUpTo(travel, 5) : 0,
  };
}

// ---- the AI's part ----

// The first call's research, read back in the second, is written from web pages.
const RESEARCH_FENCE = 'research';

export const PRICING_PROMPT = `You help a working photographer price one job. You get the photographer's own cost math and the job's details.

Rules:
1. Use web search to find what photographers at a similar level charge for this kind of job in or near the job's location now: price pages, rate surveys, industry guides. Prefer sources from the last two years and from the same metro area or state. Only if asked, find the current average price of regular gas in the state (AAA or EIA). Only if the job needs an overnight stay, find the federal per-diem (GSA) lodging and meals rates for the destination.
2. Suggest one price. Never suggest less than the floor you're given. If the local market pays less than the floor, say so in a warning instead.
3. Account for seniority, usage rights, the client type, travel and anything unusual in the notes.
4. Round to a price a photographer would quote: ending in 0 or 5, usually a multiple of 25.
5. A number you can't support with a source is an estimate: say so in the market notes and give a wide range.
6. The rationale is 2 to 4 plain sentences ("we" is fine), with no em dashes and no hype words. Name the one or two things that moved the number most.
7. Answer with JSON only, in this shape:
{"market": {"low": 0, "typical": 0, "high": 0, "notes": ""}, "gas_price": null, "gas_source": "", "lodging": null, "meals": null, "travel_source": "", "recommended": 0, "rationale": "", "warnings": [], "sources": [{"title": "", "url": ""}]}
All money in whole US dollars.
${fenceRule(RESEARCH_FENCE, 'your research so far, from web pages')}`;

export const UNUSABLE_ANSWER_TEXT =
  "Claude's market check didn't come back in a usable form, so this price is from your own numbers only.";
export const UNUSABLE_PRICE_TEXT = "Claude's suggested price wasn't a usable number, so this uses your own numbers.";
export const ESTIMATED_DRIVE_TEXT =
  "Driving distance is an estimate (the route service didn't answer), so mileage may be a little off.";
const NO_HOURS_TEXT = 'Add how many hours of shooting this covers.';
const NO_HOME_TEXT = 'Set your home base in Settings → Home and area so distances can be worked out.';

const GAS_CACHE_DAYS = 7;
const MAX_PRICE = 1_000_000;

interface PricingAnswer {
  market?: { low?: unknown; typical?: unknown; high?: unknown; notes?: unknown } | null;
  gas_price?: unknown;
  gas_source?: unknown;
  lodging?: unknown;
  meals?: unknown;
  travel_source?: unknown;
  recommended?: unknown;
  rationale?: unknown;
  warnings?: unknown;
  sources?: unknown;
}

// A number the answer gave as a number or as plain digits; "1,250" or "$900" are not.
function answerNumber(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(v)) return Number(v);
  return Number.NaN;
}

const inRange = (v: unknown, low: number, high: number): number | null => {
  const n = answerNumber(v);
  return Number.isFinite(n) && n >= low && n <= high ? n : null;
};

// The answer's recommendation: a whole-dollar price, null when it gave none (missing or zero),
// or 'unusable' for anything else that isn't a plausible price.
function recommendationOf(v: unknown): number | null | 'unusable' {
  if (v === undefined || v === null || v === '' || v === 0 || v === '0') return null;
  const n = answerNumber(v);
  if (n === 0) return null;
  return Number.isFinite(n) && n >= 1 && n <= MAX_PRICE ? Math.round(n) : 'unusable';
}

function marketOf(m: PricingAnswer['market']): Market | null {
  if (!m || typeof m !== 'object') return null;
  const coerce = (v: unknown) => {
    const n = answerNumber(v);
    return Number.isFinite(n) && n >= 0 && n <= MAX_PRICE ? Math.round(n) : 0;
  };
  const market = { low: coerce(m.low), typical: coerce(m.typical), high: coerce(m.high), notes: trimmedText(m.notes) };
  return market.low || market.typical || market.high ? market : null;
}

function sourcesOf(v: unknown): { title: string; url: string }[] {
  if (!Array.isArray(v)) return [];
  const out: { title: string; url: string }[] = [];
  for (const s of v as { title?: unknown; url?: unknown }[]) {
    const url = httpLink(s?.url);
    if (!url) continue;
    out.push({ title: trimmedText(s.title) || url, url });
  }
  return out;
}

const gasUsable = (cache: GasCache | null, state: string, nowMs: number): cache is GasCache =>
  !!cache && cache.state === state && nowMs - Date.parse(cache.at) < GAS_CACHE_DAYS * DAY_MS;

function typeOfPhotography(genre: string): string {
  return niche(genre)?.label ?? (genre.trim() || 'general photography');
}

interface Place {
  destination: string;
  state: string;
  route: Route;
}

async function placeOf(job: PricingJob, settings: Settings): Promise<Place> {
  const place: Place = {
    destination: settings.homeLabel || 'near home',
    state: settings.homeState,
    route: { miles: 0, minutes: 0, routed: false },
  };
  if (!job.location.trim()) return place;
  const { homeLat, homeLng } = settings;
  if (!finite(homeLat) || !finite(homeLng)) throw new Error(NO_HOME_TEXT);
  const found = await geocodeArea({ text: job.location.trim() });
  return {
    destination: found.label || job.location.trim(),
    state: found.state || settings.homeState,
    route: await driveRoute(homeLat, homeLng, found.lat, found.lng),
  };
}

function requestOf(job: PricingJob, profile: PricingProfile, settings: Settings, place: Place, b: Breakdown, askGas: boolean) {
  const level = levelOf(profile.level);
  const overnight = b.nights > 0;
  return {
    job: {
      name: job.name,
      kind: job.kind === 'addon' ? 'add-on to a larger booking' : 'package',
      type_of_photography: typeOfPhotography(job.genre),
      description: job.description,
      deliverables: job.deliverables,
      shoot_hours: job.shootHours,
      final_images: job.finalImages,
      date: job.date || 'not set',
      client_type: job.clientType,
      usage_rights: usageOf(job.usage).label,
      notes: job.notes,
    },
    location: {
      shoot: place.destination,
      state: place.state,
      photographer_home: settings.homeLabel,
      miles_one_way: Math.round(place.route.miles),
      drive_minutes_one_way: Math.round(place.route.minutes),
      nights_away: b.nights,
    },
    photographer: { level: `${level.label} (${level.note})`, years_paid_work: profile.years },
    cost_math: {
      hourly_floor: Math.round(b.hourlyFloor),
      labor_hours: b.laborHours,
      expenses: b.expenses.map((e) => `${e.label}: $${Math.round(e.amount)}`),
      floor_price: b.floor,
      calculated_price_with_seniority_and_usage: b.calculated,
      travel_fee_part: b.travelFee,
    },
    also_find: {
      gas_price_for_state: askGas ? place.state : null,
      per_diem_for_destination: overnight ? place.destination : null,
    },
  };
}

// Claude's answer as JSON: the searching call, then once more without search asking for the
// JSON alone. Null when neither came back in a readable form.
async function askClaude(content: string, webSearches: number): Promise<{ answer: PricingAnswer | null; costUsd: number }> {
  const first = await callClaude({ kind: 'pricing', system: PRICING_PROMPT, content, maxTokens: 2500, webSearches });
  let costUsd = first.costUsd;
  const read = (t: string): PricingAnswer | null => {
    try {
      const value = extractJson<unknown>(t);
      return value && typeof value === 'object' && !Array.isArray(value) ? (value as PricingAnswer) : null;
    } catch {
      return null;
    }
  };
  const answer = read(first.text);
  if (answer) return { answer, costUsd };
  try {
    const again = await callClaude({
      kind: 'pricing',
      system: PRICING_PROMPT,
      content: `${content}\n\nYour research so far:\n${fence(RESEARCH_FENCE, charsText(first.text, 8000))}\n\nReply with the JSON only, nothing before or after it.`,
      maxTokens: 2000,
    });
    costUsd += again.costUsd;
    return { answer: read(again.text), costUsd };
  } catch {
    // The research call's numbers stand; the price comes from the photographer's own.
    return { answer: null, costUsd };
  }
}

export async function priceJob(job: PricingJob, progress?: (step: string) => void): Promise<Quote> {
  if (!(finite(job.shootHours) && job.shootHours > 0)) throw new Error(NO_HOURS_TEXT);
  const settings = await loadSettings();
  const profile = pricingProfile(settings);

  progress?.('Working out the drive');
  const place = await placeOf(job, settings);
  const { route } = place;

  const nowMs = Date.now();
  const cached = gasUsable(profile.gasCache, place.state, nowMs) ? profile.gasCache : null;
  const askGas = profile.vehicleMode === 'actual' && !cached && route.miles > 0;
  const first = costBreakdown(
    job,
    profile,
    route,
    { gas: cached?.price ?? null, lodging: profile.lodgingFallback, meals: profile.mealsFallback },
    nowMs,
  );
  const overnight = first.nights > 0;

  progress?.('Checking local rates');
  const request = requestOf(job, profile, settings, place, first, askGas);
  const content = `Price this job.\n\n${JSON.stringify(request, null, 2)}`;
  const { answer, costUsd } = await askClaude(content, 5 + (askGas ? 1 : 0) + (overnight ? 1 : 0));

  const foundGas = askGas && answer ? inRange(answer.gas_price, 1, 10) : null;
  const lodging = overnight && answer ? inRange(answer.lodging, 40, 1000) : null;
  const meals = overnight && answer ? inRange(answer.meals, 20, 200) : null;
  let gas: Quote['gas'] = cached && profile.vehicleMode === 'actual' ? { price: cached.price, source: cached.source } : null;
  if (foundGas !== null) {
    const source = trimmedText(answer?.gas_source);
    gas = { price: foundGas, source };
    const entry: GasCache = { state: place.state, price: foundGas, at: now(), source };
    await updateSettings((current) => ({ pricing: { ...current.pricing, gasCache: entry } }));
  }
  const b = costBreakdown(
    job,
    profile,
    route,
    { gas: gas?.price ?? null, lodging: lodging ?? profile.lodgingFallback, meals: meals ?? profile.mealsFallback },
    nowMs,
  );

  const warnings: string[] = [];
  const suggested = answer ? recommendationOf(answer.recommended) : null;
  let recommended = typeof suggested === 'number' ? suggested : b.calculated;
  if (recommended < b.floor) {
    warnings.push(`The market suggestion ($${recommended.toLocaleString('en-US')}) was under your floor, so this uses the floor instead.`);
    recommended = b.floor;
  }
  if (suggested === 'unusable') warnings.push(UNUSABLE_PRICE_TEXT);
  recommended = roundUpTo(recommended, Math.min(profile.roundTo, 25));
  if (answer && Array.isArray(answer.warnings)) warnings.push(...answer.warnings.map(trimmedText).filter(Boolean));
  if (!route.routed && route.miles > 0) warnings.push(ESTIMATED_DRIVE_TEXT);

  const { perMile: _perMile, ...figures } = b;
  const quote: Quote = {
    at: now(),
    destination: place.destination,
    milesOneWay: round2(route.miles),
    driveMinutesOneWay: Math.round(route.minutes),
    routed: route.routed,
    ...figures,
    market: answer ? marketOf(answer.market) : null,
    sources: answer ? sourcesOf(answer.sources) : [],
    recommended,
    rationale: answer ? trimmedText(answer.rationale) : UNUSABLE_ANSWER_TEXT,
    warnings,
    gas,
    costUsd,
  };
  await insertPriceQuote(await db(), {
    id: uid(),
    createdAt: quote.at,
    label: job.name,
    serviceId: job.serviceId || null,
    projectId: job.projectId || null,
    input: JSON.stringify(job),
    result: JSON.stringify(quote),
    costUsd,
  });
  return quote;
}
