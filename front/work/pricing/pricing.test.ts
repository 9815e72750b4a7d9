import { describe, expect, it, vi } from 'vitest';
import { claudeMessage, useAiStub } from '../../../tests/js/aiStub';
import { GEOCODER_PATH, OSRM_PATH, nominatimResult, osrmRoute, useMapServer } from '../../../tests/js/mapStub';
import type { MessagesBody } from '../../core/ai/claude';
import { DEFAULTS } from '../../core/settings/defaults';
import type { PricingJob, PricingProfile } from './pricing';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onAiAndMapStubs(await original<object>()));

const stub = useAiStub();
const server = useMapServer();

const DAY_MS = 86_400_000;
// New York; the stub's geocoder answers Philadelphia, about 100 miles on by road.
const HOME = { homeLat: 40.7128, homeLng: -74.006, homeLabel: 'New York, NY', homeState: 'NY' };

const job = (over: Partial<PricingJob> = {}): PricingJob => ({
  name: 'Event coverage, 2 hours',
  kind: 'package',
  genre: 'events',
  description: 'Candid coverage of a company party.',
  deliverables: '60 edited photos',
  shootHours: 2,
  finalImages: 60,
  location: '',
  date: '',
  clientType: 'Small business',
  usage: 'personal',
  secondShooter: 0,
  assistant: 0,
  rentals: 0,
  permits: 0,
  tollsParking: 0,
  products: 0,
  nights: null,
  notes: '',
  serviceId: null,
  projectId: null,
  ...over,
});

async function pricing(settings: Record<string, unknown> = {}) {
  await stub.storeClaudeKey();
  await stub.page.settings.saveSettings({ ...HOME, ...settings });
  return import('./pricing');
}

async function profile(over: Partial<PricingProfile> = {}): Promise<PricingProfile> {
  const { pricingProfile } = await import('./pricing');
  return { ...pricingProfile({ pricing: DEFAULTS.pricing }), ...over };
}

const reply = (answer: unknown) => ({ json: claudeMessage(typeof answer === 'string' ? answer : JSON.stringify(answer)) });
const replyAnswers = (...answers: unknown[]) => stub.ai.reply('/v1/messages', ...answers.map(reply));

const bodies = () => stub.ai.requests.filter((r) => r.path === '/v1/messages').map((r) => r.body as MessagesBody);
const sentRequest = (i = 0) => {
  const content = bodies()[i]!.messages[0].content as string;
  return JSON.parse(content.slice('Price this job.\n\n'.length));
};

const localDate = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

describe('the numbers', () => {
  it('a two-hour events package near home on the default profile', async () => {
    const { costBreakdown, hourlyFloor } = await import('./pricing');
    const p = await profile();
    expect(hourlyFloor(p)).toBeCloseTo(115.0629, 4);
    const b = costBreakdown(job(), p, { miles: 0, minutes: 0, routed: false }, { gas: null, lodging: 113, meals: 68 });
    expect(b.hours.map((h) => [h.label, h.amount, h.note])).toEqual([
      ['Shooting', 2, ''],
      ['Culling and editing', 3, '1.5 h per hour shot'],
      ['Planning, email and delivery', 1.5, ''],
    ]);
    expect(b).toMatchObject({ laborHours: 6.5, laborCost: 747.91, creativeFee: 747.91, expenses: [], expenseTotal: 0, nights: 0 });
    expect(b).toMatchObject({ floor: 775, calculated: 775, travelFee: 0 });
    // (747.91 + 0.30) / 0.971 = 770.55: the fee on the client's side.
    expect(b.cardFees).toBe(22.65);
    expect(b.multipliers).toEqual([
      { label: 'Seniority (Established)', amount: 1 },
      { label: 'Usage (Personal use)', amount: 1 },
    ]);
  });

  it.each([
    { name: 'four days away is a rush', days: 4, rush: true },
    { name: 'later today is a rush', days: 0, rush: true },
    { name: 'yesterday is not', days: -1, rush: false },
    { name: 'ten days away is not', days: 10, rush: false },
  ])('$name', async ({ days, rush }) => {
    const { costBreakdown } = await import('./pricing');
    // 08:00 local, so noon of the shoot day is a few hours past the whole days.
    const at = new Date(2026, 5, 10, 8).getTime();
    const date = localDate(at + days * DAY_MS);
    const b = costBreakdown(job({ date }), await profile(), { miles: 0, minutes: 0, routed: false }, { gas: null, lodging: 113, meals: 68 }, at);
    expect(b.multipliers.some((m) => m.label === 'Rush (under a week away)' && m.amount === 1.2)).toBe(rush);
    expect(b.creativeFee).toBeCloseTo(rush ? 747.91 * 1.2 : 747.91, 1);
    // The floor is the break-even: no multiplier lifts it.
    expect(b.floor).toBe(775);
  });

  it.each([
    { name: '3.5 h each way, 8 h shooting: one night', minutes: 210, shootHours: 8, nights: null, expected: 1 },
    { name: '3.5 h each way, 12 h shooting: two nights', minutes: 210, shootHours: 12, nights: null, expected: 2 },
    { name: '2 h each way: none', minutes: 120, shootHours: 8, nights: null, expected: 0 },
    { name: 'nights given win over the drive', minutes: 210, shootHours: 8, nights: 0, expected: 0 },
    { name: 'nights given near home', minutes: 0, shootHours: 2, nights: 3, expected: 3 },
  ])('nights away: $name', async ({ minutes, shootHours, nights, expected }) => {
    const { costBreakdown } = await import('./pricing');
    const b = costBreakdown(job({ shootHours, nights }), await profile(), { miles: 0, minutes, routed: true }, { gas: null, lodging: 113, meals: 68 });
    expect(b.nights).toBe(expected);
    const lodging = b.expenses.find((e) => e.label === 'Lodging');
    const meals = b.expenses.find((e) => e.label === 'Meals on the road');
    if (!expected) return expect([lodging, meals]).toEqual([undefined, undefined]);
    expect(lodging).toEqual({ label: 'Lodging', amount: 113 * expected, note: `${expected} ${expected === 1 ? 'night' : 'nights'} at $113` });
    expect(meals).toEqual({ label: 'Meals on the road', amount: 68 * (expected + 0.5), note: `${expected + 1} days at $68, travel days at 75%` });
  });

  it.each([
    {
      name: 'IRS rate',
      over: {},
      gas: 3.6,
      mileage: { amount: 319.2, note: '420 mi round trip at $0.760/mi (IRS rate)' },
      travelFee: 510,
    },
    {
      name: 'gas plus wear',
      over: { vehicleMode: 'actual' as const },
      gas: 3.6,
      mileage: { amount: 100.8, note: '420 mi round trip at $0.240/mi (gas $3.60, 30 mpg, wear $0.12)' },
      travelFee: 325,
    },
    {
      name: 'gas plus wear without a gas price falls back to the IRS rate',
      over: { vehicleMode: 'actual' as const },
      gas: null,
      mileage: { amount: 319.2, note: '420 mi round trip at $0.760/mi (IRS rate)' },
      travelFee: 510,
    },
  ])('a far job, its costs in order and the travel part: $name', async ({ over, gas, mileage, travelFee }) => {
    const { costBreakdown } = await import('./pricing');
    const far = job({ shootHours: 8, tollsParking: 20, secondShooter: 400, products: 75, permits: -5 });
    const b = costBreakdown(far, await profile(over), { miles: 210, minutes: 210, routed: true }, { gas, lodging: 113, meals: 68 });
    expect(b.expenses.map((e) => e.label)).toEqual([
      'Mileage',
      'Lodging',
      'Meals on the road',
      'Tolls and parking',
      'Second shooter',
      'Prints, albums and products',
    ]);
    expect(b.expenses[0]).toEqual({ label: 'Mileage', ...mileage });
    expect(b.expenseTotal).toBeCloseTo(mileage.amount + 113 + 102 + 20 + 400 + 75, 2);
    // Driving: 7 h round trip charged at half the rate.
    expect(b.hours.at(-1)).toEqual({ label: 'Driving', amount: 3.5, note: '7.0 h round trip at 50%' });
    // (420 − 60 free miles) at the rate per mile, plus lodging, meals, tolls; up to a multiple of 5.
    expect(b.travelFee).toBe(travelFee);
  });

  it.each([
    [774.000001, 25, 775],
    [775, 25, 775],
    [775.01, 25, 800],
    [12.2, 0, 13],
    [12.2, 0.5, 13],
    [0, 25, 0],
  ])('roundUpTo(%s, %s) = %s', async (x, step, expected) => {
    const { roundUpTo } = await import('./pricing');
    expect(roundUpTo(x, step)).toBe(expected);
  });

  it('the stored profile lies over the defaults field by field', async () => {
    const { pricingProfile } = await import('./pricing');
    const p = pricingProfile({
      pricing: { taxPct: 25, mpg: 'thirty', editRatio: { events: 2, weddings: 3 }, overhead: [{ name: 'Studio', monthly: 900 }, null] },
    } as never);
    expect(p).toMatchObject({ taxPct: 25, mpg: 30, takeHomeGoal: 75000, vehicleMode: 'irs', gasCache: null });
    expect(p.editRatio).toMatchObject({ default: 2, events: 2, fashion: 3, weddings: 3 });
    expect(p.overhead).toEqual([{ name: 'Studio', monthly: 900 }]);
  });
});

describe('priceJob', () => {
  it('asks Claude with the cost math, keeps the floor and stores the run', async () => {
    const { priceJob, PRICING_PROMPT } = await pricing();
    replyAnswers({
      market: { low: '900', typical: 1200, high: 1500, notes: 'Three local price pages.' },
      recommended: 1250,
      rationale: 'Local rates sit well above your floor.',
      warnings: ['Prices vary widely.', 7],
      sources: [
        { title: 'Rates 2026', url: 'https://rates.example/2026' },
        { url: 'https://survey.example/x' },
        { title: 'Script', url: 'javascript:alert(1)' },
        { title: 'No link' },
      ],
    });
    const steps: string[] = [];
    const quote = await priceJob(job({ shootHours: 4, serviceId: 's1' }), (s) => steps.push(s));

    expect(steps).toEqual(['Working out the drive', 'Checking local rates']);
    const [body] = bodies();
    expect(body).toMatchObject({ max_tokens: 2500, tools: [{ type: 'web_search_20250305', max_uses: 5 }] });
    expect(body!.system![0].text).toBe(PRICING_PROMPT);
    expect(sentRequest()).toEqual({
      job: {
        name: 'Event coverage, 2 hours',
        kind: 'package',
        type_of_photography: 'Events',
        description: 'Candid coverage of a company party.',
        deliverables: '60 edited photos',
        shoot_hours: 4,
        final_images: 60,
        date: 'not set',
        client_type: 'Small business',
        usage_rights: 'Personal use',
        notes: '',
      },
      location: { shoot: 'New York, NY', state: 'NY', photographer_home: 'New York, NY', miles_one_way: 0, drive_minutes_one_way: 0, nights_away: 0 },
      photographer: { level: 'Established (steady paid work and a solid portfolio)', years_paid_work: 5 },
      cost_math: {
        hourly_floor: 115,
        labor_hours: 11.5,
        expenses: [],
        floor_price: 1375,
        calculated_price_with_seniority_and_usage: 1375,
        travel_fee_part: 0,
      },
      also_find: { gas_price_for_state: null, per_diem_for_destination: null },
    });

    // 1,250 is under the 1,375 floor.
    expect(quote).toMatchObject({
      recommended: 1375,
      floor: 1375,
      calculated: 1375,
      destination: 'New York, NY',
      market: { low: 900, typical: 1200, high: 1500, notes: 'Three local price pages.' },
      rationale: 'Local rates sit well above your floor.',
      warnings: ['The market suggestion ($1,250) was under your floor, so this uses the floor instead.', 'Prices vary widely.'],
      gas: null,
    });
    expect(quote.sources).toEqual([
      { title: 'Rates 2026', url: 'https://rates.example/2026' },
      { title: 'https://survey.example/x', url: 'https://survey.example/x' },
    ]);
    expect(quote.costUsd).toBeGreaterThan(0);

    const rows = await (await stub.page.db.db()).select<Record<string, unknown>>('SELECT * FROM price_quotes');
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ label: 'Event coverage, 2 hours', service_id: 's1', project_id: null, cost_usd: quote.costUsd });
    expect(JSON.parse(rows[0]!.result as string)).toEqual(quote);
    expect(JSON.parse(rows[0]!.input as string)).toMatchObject({ shootHours: 4, serviceId: 's1' });
  });

  it.each([
    { name: 'a usable suggestion, rounded up to 25', recommended: 1234, price: 1250, warned: false },
    { name: 'plain digits as text', recommended: '980.4', price: 1000, warned: false },
    { name: 'none given', recommended: undefined, price: 775, warned: false },
    { name: 'zero', recommended: 0, price: 775, warned: false },
    { name: 'null', recommended: null, price: 775, warned: false },
    { name: 'thousands separator', recommended: '1,250', price: 775, warned: true },
    { name: 'a dollar sign', recommended: '$900', price: 775, warned: true },
    { name: 'NaN as text', recommended: 'NaN', price: 775, warned: true },
    { name: 'far too large', recommended: 1e20, price: 775, warned: true },
    { name: 'over a million', recommended: 1_000_001, price: 775, warned: true },
    { name: 'under a dollar', recommended: 0.4, price: 775, warned: true },
    { name: 'negative', recommended: -300, price: 775, warned: true },
    { name: 'an object', recommended: { amount: 900 }, price: 775, warned: true },
  ])('the suggested price: $name', async ({ recommended, price, warned }) => {
    const { priceJob, UNUSABLE_PRICE_TEXT } = await pricing();
    replyAnswers({ recommended, rationale: 'Because.', warnings: [] });
    const quote = await priceJob(job());
    expect(quote.recommended).toBe(price);
    expect(Number.isSafeInteger(quote.recommended * 100)).toBe(true);
    expect(quote.warnings).toEqual(warned ? [UNUSABLE_PRICE_TEXT] : []);
  });

  it('a suggestion under the floor gives the floor, its warning first', async () => {
    const { priceJob, UNUSABLE_PRICE_TEXT } = await pricing();
    replyAnswers({ recommended: 500, warnings: ['Local demand is soft.'] });
    expect((await priceJob(job())).warnings).toEqual([
      'The market suggestion ($500) was under your floor, so this uses the floor instead.',
      'Local demand is soft.',
    ]);
    // Not a market figure at all: only the unusable warning.
    replyAnswers({ recommended: '1,250' });
    expect((await priceJob(job())).warnings).toEqual([UNUSABLE_PRICE_TEXT]);
  });

  it('an unreadable answer is reformatted once without search', async () => {
    const { priceJob } = await pricing();
    const research = 'I found three studios in town charging 900 to 1,400 for two hours.';
    replyAnswers(research, `Here it is:\n\`\`\`json\n${JSON.stringify({ recommended: 900, rationale: 'Mid-market.' })}\n\`\`\``);
    const quote = await priceJob(job());
    const [first, second] = bodies();
    expect(second!.tools).toBeUndefined();
    expect(second!.max_tokens).toBe(2000);
    expect(second!.messages[0].content).toBe(
      `${first!.messages[0].content}\n\nYour research so far:\n<research>\n${research}\n</research>\n\nReply with the JSON only, nothing before or after it.`,
    );
    expect(quote).toMatchObject({ recommended: 900, rationale: 'Mid-market.', warnings: [] });
  });

  it('two unreadable answers leave the price to your own numbers', async () => {
    const { priceJob, UNUSABLE_ANSWER_TEXT } = await pricing();
    replyAnswers('x'.repeat(9000), 'Sorry, I cannot.');
    const quote = await priceJob(job());
    // The research is cut at 8,000 characters.
    expect(bodies()[1]!.messages[0].content).toContain(`\n\nYour research so far:\n<research>\n${'x'.repeat(8000)}\n</research>\n\nReply`);
    expect(quote).toMatchObject({ recommended: 775, rationale: UNUSABLE_ANSWER_TEXT, warnings: [], market: null, sources: [] });
    const [row] = await (await stub.page.db.db()).select<{ cost_usd: number }>('SELECT cost_usd FROM price_quotes');
    // Both calls are paid for.
    expect(row!.cost_usd).toBeCloseTo(quote.costUsd, 10);
    expect(stub.ai.requests).toHaveLength(2);
  });

  it.each([
    { name: 'no shooting hours', over: { shootHours: 0 }, settings: {}, error: 'Add how many hours of shooting this covers.' },
    {
      name: 'a place without a home base',
      over: { location: 'Philadelphia' },
      settings: { homeLat: null, homeLng: null },
      error: 'Set your home base in Settings → Home and area so distances can be worked out.',
    },
  ])('stops before any call: $name', async ({ over, settings, error }) => {
    const { priceJob } = await pricing(settings);
    await expect(priceJob(job(over))).rejects.toThrow(error);
    expect(stub.ai.requests).toEqual([]);
    expect(server.map.requests).toEqual([]);
  });
});

describe('the drive', () => {
  it('routes from home to the place found', async () => {
    const { priceJob } = await pricing();
    server.map.reply(GEOCODER_PATH, { json: [nominatimResult()] });
    server.map.reply(OSRM_PATH, { json: osrmRoute({ distance: 160934, duration: 6000 }) });
    replyAnswers({ recommended: 0 });
    const quote = await priceJob(job({ location: 'Philly' }));
    const route = server.map.requests.find((r) => r.path.startsWith(OSRM_PATH))!;
    expect(route.path).toBe(`${OSRM_PATH}/-74.006,40.7128;-75.1635262,39.9527237?overview=false`);
    expect(quote).toMatchObject({
      destination: 'Philadelphia, Philadelphia County, Pennsylvania',
      milesOneWay: 100,
      driveMinutesOneWay: 100,
      routed: true,
      warnings: [],
    });
    expect(sentRequest().location).toMatchObject({ state: 'PA', miles_one_way: 100, drive_minutes_one_way: 100 });
  });

  it('a place the geocoder can not find stops before Claude', async () => {
    const { priceJob } = await pricing();
    await expect(priceJob(job({ location: 'Nowhere at all' }))).rejects.toThrow("Couldn't find that place in the US.");
    expect(server.map.requests.some((r) => r.path.startsWith(OSRM_PATH))).toBe(false);
    expect(stub.ai.requests).toEqual([]);
  });

  it.each([
    { name: 'no route', reply: {} },
    { name: 'a server error page', reply: { status: 502, raw: '<html>Bad gateway</html>' } },
    { name: 'no routes listed', reply: { json: { code: 'Ok', routes: [], waypoints: [] } } },
    { name: 'a negative distance', reply: { json: osrmRoute({ distance: -5 }) } },
    { name: 'a distance as text', reply: { json: osrmRoute({ distance: '160934' }) } },
    { name: 'a missing duration', reply: { json: osrmRoute({ duration: null }) } },
    { name: 'an infinite distance', reply: { raw: '{"code":"Ok","routes":[{"distance":1e400,"duration":6000}]}' } },
  ])('falls back to the straight line and says so: $name', async ({ reply: answer }) => {
    const { priceJob, ESTIMATED_DRIVE_TEXT } = await pricing();
    server.map.reply(GEOCODER_PATH, { json: [nominatimResult()] });
    if ('status' in answer || 'json' in answer || 'raw' in answer) server.map.reply(OSRM_PATH, answer);
    replyAnswers({ recommended: 0 });
    const quote = await priceJob(job({ location: 'Philly' }));
    // 129.5 km as the crow flies, a quarter more by road, at 50 mph.
    expect(quote.routed).toBe(false);
    expect(quote.milesOneWay).toBeCloseTo(100.58, 2);
    expect(quote.driveMinutesOneWay).toBe(121);
    expect(quote.warnings).toEqual([ESTIMATED_DRIVE_TEXT]);
  });
});

describe('gas, lodging and meals', () => {
  const fresh = (days: number, state = 'PA') => ({ state, price: 3.2, at: new Date(Date.now() - days * DAY_MS).toISOString(), source: 'AAA' });

  it.each([
    { name: 'a fresh price for the state is used as it is', mode: 'actual', cache: fresh(2), found: 3.5, asked: false, gas: { price: 3.2, source: 'AAA' } },
    { name: 'a week-old price is asked again', mode: 'actual', cache: fresh(8), found: 3.5, asked: true, gas: { price: 3.5, source: 'EIA' } },
    { name: "another state's price is asked again", mode: 'actual', cache: fresh(1, 'NJ'), found: 3.5, asked: true, gas: { price: 3.5, source: 'EIA' } },
    { name: 'an implausible price found is ignored', mode: 'actual', cache: null, found: 14, asked: true, gas: null },
    { name: 'the IRS rate never asks', mode: 'irs', cache: null, found: 3.5, asked: false, gas: null },
  ])('$name', async ({ mode, cache, found, asked, gas }) => {
    const { priceJob } = await pricing({ pricing: { ...DEFAULTS.pricing, vehicleMode: mode, gasCache: cache } });
    server.map.reply(GEOCODER_PATH, { json: [nominatimResult()] });
    server.map.reply(OSRM_PATH, { json: osrmRoute() });
    replyAnswers({ recommended: 0, gas_price: found, gas_source: 'EIA' });
    const quote = await priceJob(job({ location: 'Philly' }));

    expect(bodies()[0]!.tools![0].max_uses).toBe(asked ? 6 : 5);
    expect(sentRequest().also_find.gas_price_for_state).toBe(asked ? 'PA' : null);
    expect(quote.gas).toEqual(gas);
    const mileage = quote.expenses.find((e) => e.label === 'Mileage')!;
    expect(mileage.note).toContain(gas ? `(gas $${gas.price.toFixed(2)}, 30 mpg, wear $0.12)` : '(IRS rate)');
    const stored = (await stub.page.settings.reloadSettings()).pricing.gasCache;
    if (asked && gas) expect(stored).toMatchObject({ state: 'PA', price: 3.5, source: 'EIA' });
    else expect(stored).toEqual(cache);
  });

  it('an overnight job asks for per-diem rates and takes only plausible ones', async () => {
    const { priceJob } = await pricing();
    server.map.reply(GEOCODER_PATH, { json: [nominatimResult()] }, { json: [nominatimResult()] });
    // Four hours each way.
    server.map.reply(OSRM_PATH, { json: osrmRoute({ distance: 400_000, duration: 14_400 }) }, { json: osrmRoute({ distance: 400_000, duration: 14_400 }) });
    replyAnswers({ recommended: 0, lodging: 150, meals: 900 }, { recommended: 0, lodging: 30, meals: 74 });

    const first = await priceJob(job({ location: 'Philly', shootHours: 8 }));
    expect(bodies()[0]!.tools![0].max_uses).toBe(6);
    expect(sentRequest(0).also_find.per_diem_for_destination).toBe('Philadelphia, Philadelphia County, Pennsylvania');
    expect(first.nights).toBe(1);
    expect(first.expenses.filter((e) => e.label !== 'Mileage')).toEqual([
      { label: 'Lodging', amount: 150, note: '1 night at $150' },
      { label: 'Meals on the road', amount: 102, note: '2 days at $68, travel days at 75%' },
    ]);

    const second = await priceJob(job({ location: 'Philly', shootHours: 8 }));
    expect(second.expenses.filter((e) => e.label !== 'Mileage')).toEqual([
      { label: 'Lodging', amount: 113, note: '1 night at $113' },
      { label: 'Meals on the road', amount: 111, note: '2 days at $74, travel days at 75%' },
    ]);
  });
});
