import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Trademark } from '../../../framework/js/commands';
import {
  GEOCODER_PATH,
  type MapReply,
  nominatimResult,
  onStubClock,
  sentQ,
  useMapServer,
} from '../../../tests/js/mapStub';
import { usePage } from '../../../tests/js/page';
import { INDUSTRIES } from '../../core/settings/catalogs';
import type { SearchContext } from '../shared/types';

vi.mock('../../core/settings/config', async (original) => (await import('../../../tests/js/mapStub')).onMapStub(await original<object>()));

type DayArgs = { day: string; state: string; since: string };
// The core command's stand-in: what each asked day (YYMMDD) answers; a string is thrown as the
// command's error, a missing day answers null (no file).
let portal: Record<string, Trademark[] | string> = {};
let asked: DayArgs[] = [];

const pages = usePage({
  commands: {
    uspto_trademarks_day: (args) => {
      const a = args as DayArgs;
      asked.push(a);
      const answer = portal[a.day];
      if (typeof answer === 'string') throw answer;
      return answer ?? null;
    },
  },
});

const server = useMapServer();
beforeEach(() => {
  portal = {};
  asked = [];
});

const DAY_MS = 24 * 3600 * 1000;
const utc = (back: number) => new Date(Date.now() - back * DAY_MS).toISOString().slice(0, 10).replaceAll('-', '');
// The day `back` days before today, as the command takes it.
const day = (back: number) => utc(back).slice(2);
const shortDay = (back: number) =>
  new Date(Date.now() - back * DAY_MS).toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });

const CENTRE = { lat: 40, lng: -75 };
const KM_PER_DEGREE = (6371 * Math.PI) / 180;
// A geocoder answer `km` north of the centre.
const placed = (km: number): MapReply => ({
  json: [nominatimResult({ display: 'Somewhere, PA', lat: String(CENTRE.lat + km / KM_PER_DEGREE), lon: String(CENTRE.lng) })],
});

const context = (extra: Partial<SearchContext> = {}): SearchContext => ({
  areaLabel: 'Media, PA',
  ...CENTRE,
  state: 'PA',
  radiusKm: 20,
  industries: ['restaurants'],
  customIndustries: [],
  ...extra,
});

const filing = (serial: string, extra: Partial<Trademark> = {}): Trademark => ({
  serial,
  filingDate: utc(1),
  mark: 'BLUE HERON BAKERY',
  drawingCode: '4000',
  owner: 'BLUE HERON LLC',
  entityType: '03',
  address: '12 STATE ST',
  city: 'MEDIA',
  state: 'PA',
  postcode: '19063',
  classes: ['030'],
  goods: '',
  ...extra,
});

async function trademarks({ lookback = 7, key = true } = {}) {
  const { page } = pages;
  if (key) await page.transport.invoke('secret_set', { key: 'uspto_api_key', value: 'test-key' });
  await page.settings.saveSettings({ usptoLookbackDays: lookback, homeLat: CENTRE.lat, homeLng: CENTRE.lng });
  const handle = await page.db.db();
  return {
    ...(await import('./trademarks')),
    store: await import('../store/store'),
    ledger: await import('../shared/db'),
    handle,
    days: () => handle.select<{ key: string; found: number }>('SELECT key, found FROM uspto_days ORDER BY key'),
  };
}

async function run(ctx = context()) {
  const { runTrademarks } = await import('./trademarks');
  const lines: string[] = [];
  const result = await runTrademarks(ctx, (line) => lines.push(line));
  return { result, lines };
}

describe('runTrademarks', () => {
  it('keeps what the days before a failure brought, makes leads of it and notes the failure', async () => {
    const { days, store } = await trademarks();
    portal[day(1)] = [
      filing('97000001', { mark: '', drawingCode: '3000', owner: "MARY O'NEIL", entityType: '01', goods: 'Bakery goods.' }),
      filing('97000002', { mark: 'HERON ROASTERS', owner: 'HERON CO', address: '', postcode: '', classes: ['043', '030'] }),
    ];
    portal[day(2)] = 'The USPTO is rate-limiting requests. Try again in a few minutes.';
    server.map.reply(GEOCODER_PATH, placed(5));

    const { result, lines } = await run();

    expect(result).toEqual({
      found: 2,
      added: 2,
      note: 'USPTO trademark filings: The USPTO is rate-limiting requests. Try again in a few minutes.',
    });
    // No day after the failure is asked; only the day that answered is in the ledger.
    expect(asked).toEqual([
      { day: day(1), state: 'PA', since: utc(7) },
      { day: day(2), state: 'PA', since: utc(7) },
    ]);
    expect(await days()).toEqual([{ key: `PA:${day(1)}`, found: 2 }]);
    expect(lines).toEqual([
      `USPTO filings for ${shortDay(1)}`,
      `USPTO filings for ${shortDay(2)}`,
      'Placing trademark owners on the map (1 of 2)',
    ]);
    expect(server.map.requests.map(sentQ)).toEqual(['MEDIA, PA']);

    const leads = await store.listLeads();
    const design = leads.find((l) => l.placeId === 'uspto:97000001');
    const words = leads.find((l) => l.placeId === 'uspto:97000002');
    const link = (serial: string) =>
      `https://tsdr.uspto.gov/#caseNumber=${serial}&caseType=SERIAL_NO&searchType=statusSearch`;
    const filed = `${utc(1).slice(0, 4)}-${utc(1).slice(4, 6)}-${utc(1).slice(6)}`;
    expect(design).toMatchObject({
      name: "Mary O'Neil",
      address: '12 State St, Media, PA 19063, USA',
      types: ['class 030'],
      mapsUrl: link('97000001'),
      industry: 'Restaurants, cafes and bars',
      stage: 'new',
      contactName: "Mary O'Neil",
      tags: [{ group: 'signal', value: 'Trademark', trigger: true }],
      notes:
        `Trademark filed ${filed}: "(design only)" with a design/logo, serial 97000001, by Mary O'Neil. ` +
        `Classes 030. Covers: Bakery goods. ${link('97000001')}`,
    });
    expect(design?.distanceKm).toBeCloseTo(5, 3);
    expect(words).toMatchObject({
      name: 'Heron Roasters',
      address: 'Media, PA, USA',
      types: ['class 043', 'class 030'],
      contactName: '',
      tags: [
        { group: 'signal', value: 'Trademark', trigger: true },
        { group: 'signal', value: 'No logo filed', trigger: true },
      ],
      notes:
        `Trademark filed ${filed}: "HERON ROASTERS", words only (no logo filed), serial 97000002, by Heron CO. ` +
        `Classes 043, 030. ${link('97000002')}`,
    });
  });

  it.each([
    { name: 'the first day', recorded: [] as number[], failing: 1 },
    { name: 'the first day not yet checked', recorded: [1], failing: 2 },
  ])('throws when $name asked fails, recording nothing more', async ({ recorded, failing }) => {
    const { days, ledger, handle } = await trademarks();
    for (const back of recorded) await ledger.recordUsptoDay(handle, `PA:${day(back)}`, 4, 'earlier');
    const rejected =
      'The USPTO rejected the API key. Check it in Settings → Integrations, and that your USPTO profile is complete.';
    portal[day(failing)] = rejected;

    await expect(run()).rejects.toBe(rejected);
    expect(asked.map((a) => a.day)).toEqual([day(failing)]);
    expect((await days()).map((d) => d.key)).toEqual(recorded.map((back) => `PA:${day(back)}`));
  });

  it('never asks a day in the ledger again; a recent day without a file is asked again', async () => {
    const { days, ledger, handle } = await trademarks({ lookback: 5 });
    await ledger.recordUsptoDay(handle, `PA:${day(1)}`, 3, 'earlier');
    await ledger.recordUsptoDay(handle, `PA:${day(3)}`, 0, 'earlier');
    // Another state's ledger is its own.
    await ledger.recordUsptoDay(handle, `NJ:${day(2)}`, 1, 'earlier');

    const first = await run(context({ state: 'pa' }));
    expect(asked.map((a) => a.day)).toEqual([day(2), day(4), day(5)]);
    expect(first.result).toEqual({
      found: 0,
      added: 0,
      note: 'Trademarks: no new filings in your state for the days checked (days already checked are skipped).',
    });
    // Days without a file: more than three days back they are recorded as checked, with none found.
    expect(await days()).toEqual([
      { key: `NJ:${day(2)}`, found: 1 },
      { key: `PA:${day(5)}`, found: 0 },
      { key: `PA:${day(4)}`, found: 0 },
      { key: `PA:${day(3)}`, found: 0 },
      { key: `PA:${day(1)}`, found: 3 },
    ]);

    asked = [];
    portal[day(2)] = [];
    await run();
    expect(asked.map((a) => a.day)).toEqual([day(2)]);
    expect((await days()).find((d) => d.key === `PA:${day(2)}`)?.found).toBe(0);
  });

  it.each([
    {
      name: 'without the USPTO key',
      key: false,
      state: 'PA',
      note: 'Trademarks: add your USPTO API key in Settings → Integrations.',
    },
    {
      name: 'without a state',
      key: true,
      state: ' ',
      note: "Trademarks: couldn't tell which state to search. Set your home location.",
    },
  ])('asks nothing $name', async ({ key, state, note }) => {
    await trademarks({ key });
    expect((await run(context({ state }))).result).toEqual({ found: 0, added: 0, note });
    expect(asked).toEqual([]);
  });

  const FOOD = 'Restaurants, cafes and bars';
  const OTHER = 'Trademark filing';
  it.each([
    {
      name: "the plan's industries",
      industries: ['restaurants', 'retail'],
      custom: [],
      leads: { 1: FOOD, 2: 'Boutiques and makers' },
    },
    { name: 'custom industries', industries: ['restaurants'], custom: ['bakeries'], leads: { 1: FOOD, 2: OTHER, 3: OTHER } },
    { name: 'no industry', industries: [], custom: [], leads: { 1: OTHER, 2: OTHER, 3: OTHER } },
  ])('counts the filings in the classes of $name', async ({ industries, custom, leads }) => {
    const { store } = await trademarks({ lookback: 1 });
    portal[day(1)] = [
      filing('1', { owner: 'A', mark: 'ONE', classes: ['009', '043'] }),
      filing('2', { owner: 'B', mark: 'TWO', classes: ['025'] }),
      filing('3', { owner: 'C', mark: 'THREE', classes: ['009'] }),
    ];
    server.map.reply(GEOCODER_PATH, placed(1));
    await run(context({ industries, customIndustries: custom }));
    // Each lead's industry: the first of the plan's industries that shares a class with it.
    const made = Object.fromEntries((await store.listLeads()).map((l) => [l.placeId?.replace('uspto:', ''), l.industry]));
    expect(made).toEqual(leads);
  });

  it("places each owner's newest filing and drops owners beyond the radius or not on the map", async () => {
    const { store } = await trademarks({ lookback: 1 });
    portal[day(1)] = [
      filing('10', { owner: 'Heron LLC', mark: 'OLD MARK', filingDate: utc(3) }),
      filing('11', { owner: 'HERON LLC', mark: 'NEW MARK' }),
      filing('12', { owner: 'FAR AWAY INC', city: 'PITTSBURGH' }),
      filing('13', { owner: 'NOWHERE INC', city: 'NOPLACE' }),
      filing('14', { owner: 'NO CITY INC', city: '' }),
    ];
    server.map.reply(GEOCODER_PATH, placed(5), placed(25), { json: [] });

    const { outcome } = await onStubClock(() => run());
    const { result, lines } = await outcome;

    expect(result).toEqual({ found: 1, added: 1 });
    expect(lines.at(-1)).toBe('Placing trademark owners on the map (1 of 4)');
    expect(server.map.requests.map(sentQ)).toEqual(['MEDIA, PA', 'PITTSBURGH, PA', 'NOPLACE, PA']);
    expect((await store.listLeads()).map((l) => [l.placeId, l.name])).toEqual([['uspto:11', 'New Mark']]);
  });

  it('reads the geocache once for every owner, asks only the towns it lacks, and reads the leads once', async () => {
    const { handle } = await trademarks({ lookback: 1 });
    const towns = ['MEDIA', 'WAYNE', 'NOPLACE', 'EXTON'];
    portal[day(1)] = Array.from({ length: 12 }, (_, i) => filing(String(20 + i), { owner: `OWNER ${i} LLC`, mark: `MARK ${i}`, city: towns[i % 4]! }));
    const north = (km: number) => CENTRE.lat + km / KM_PER_DEGREE;
    await handle.execute(
      "INSERT INTO geocache (q, lat, lng, created_at) VALUES ('media, pa', $1, $3, ''), ('wayne, pa', $2, $3, ''), ('noplace, pa', NULL, NULL, '')",
      [north(5), north(25), CENTRE.lng],
    );
    server.map.reply(GEOCODER_PATH, placed(10));
    const invoke = vi.spyOn(pages.page.transport, 'invoke');

    const { outcome } = await onStubClock(() => run());
    const { result } = await outcome;

    // Media and Exton within 20 km, three owners each; Wayne beyond; Noplace known as nowhere.
    expect(result).toEqual({ found: 6, added: 6 });
    expect(server.map.requests.map(sentQ)).toEqual(['EXTON, PA']);
    const queries = invoke.mock.calls.map(([, args]) => String((args as { query?: unknown } | undefined)?.query ?? ''));
    expect(queries.filter((q) => q.includes('FROM geocache WHERE q IN'))).toHaveLength(1);
    expect(queries.filter((q) => q.includes('id, name, address, phone FROM leads'))).toHaveLength(1);
  });
});

describe('titleCase', () => {
  it.each([
    ['BLUE HERON BAKERY', 'Blue Heron Bakery'],
    ['blue heron llc', 'Blue Heron LLC'],
    ['ACME INC.', 'Acme INC.'],
    ['SMITH & CO', 'Smith & CO'],
    ['NORTH LTD', 'North LTD'],
    ['COCO LLC', 'Coco LLC'],
    ['INCLINE STUDIO', 'Incline Studio'],
    ["JOE'S PIZZA", "Joe's Pizza"],
    ["O'BRIEN & D'ANGELO", "O'Brien & D'Angelo"],
    ['MAIN-STREET CAFÉ', 'Main-Street Café'],
    ['ÉCOLE 3RD AVE', 'École 3rd Ave'],
    ['', ''],
  ])('%s → %s', (text, expected) => {
    return import('./trademarks').then(({ titleCase }) => expect(titleCase(text)).toBe(expected));
  });
});

describe('INDUSTRY_CLASSES', () => {
  it('gives three-digit classes to every industry of the catalog and nothing else', async () => {
    const { INDUSTRY_CLASSES } = await import('./trademarks');
    expect(Object.keys(INDUSTRY_CLASSES).sort()).toEqual(INDUSTRIES.map((i) => i.id).sort());
    for (const classes of Object.values(INDUSTRY_CLASSES)) for (const c of classes) expect(c).toMatch(/^\d{3}$/);
  });
});
