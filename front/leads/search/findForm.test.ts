import { describe, expect, it } from 'vitest';
import { searchInput } from '../../../tests/js/searchInput';
import { FILING_FEEDS } from './filings';
import {
  NO_EVENTS_WARNING,
  costSentences,
  countsSentence,
  coverageLine,
  loadedInput,
  milesOf,
  noEventsPicked,
  noPlacesPicked,
  radiusKmOf,
  runLine,
  runNowMessage,
  searchSummary,
  toggleGenre,
} from './findForm';
import type { SearchInput } from './search';

describe('the radius field', () => {
  it.each([
    ['400', 150],
    ['150', 150],
    ['', 30],
    ['  ', 30],
    ['0', 30],
    ['-5', 30],
    ['miles', 30],
    ['12', 12],
    ['0.4', 1],
  ])('"%s" is %i miles', (typed, miles) => {
    expect(milesOf(radiusKmOf(typed))).toBe(miles);
  });
});

describe('photography genres', () => {
  const none = () => searchInput({ categories: [], customIndustries: ['tattoo studio'], events: {} });

  it('bring their categories, extra industries and extra event kinds, once each', () => {
    let input = toggleGenre(none(), 'concerts');
    input = toggleGenre(input, 'events');
    expect(input.genres).toEqual(['concerts', 'events']);
    expect(input.categories).toEqual(['music', 'festivals', 'galas', 'professional', 'popups']);
    expect(input.customIndustries).toEqual(['tattoo studio', 'record label', 'artist management']);
    input = toggleGenre(input, 'portraits');
    expect(input.events.customTypes).toEqual(['headshot days at conferences and coworking spaces']);
    expect(input.customIndustries).toHaveLength(5);
  });

  it('un-chosen, take back only what no other chosen genre brings', () => {
    let input = toggleGenre(toggleGenre(toggleGenre(none(), 'concerts'), 'events'), 'portraits');
    input = toggleGenre(input, 'concerts');
    // festivals stays for Events; music and the label searches go; the typed kind stays.
    expect(input.categories).toEqual(['festivals', 'galas', 'professional', 'popups', 'portraits', 'wellness']);
    expect(input.customIndustries).toEqual(['tattoo studio', 'coworking space', 'real estate brokerage']);
    input = toggleGenre(input, 'portraits');
    // professional is still one of Events' categories.
    expect(input.categories).toEqual(['festivals', 'galas', 'professional', 'popups']);
    expect(input.events.customTypes).toEqual([]);
    input = toggleGenre(input, 'events');
    expect(input.categories).toEqual([]);
    expect(input.genres).toEqual([]);
  });

  it('a genre with no categories brings only its extra industries', () => {
    const input = toggleGenre(none(), 'boudoir');
    expect(input.categories).toEqual([]);
    expect(input.customIndustries).toEqual(['tattoo studio', 'lingerie boutique', 'bridal shop', 'med spa']);
  });
});

describe('warnings', () => {
  it('with no event kind chosen and no custom kind, the event warning shows', () => {
    const input = searchInput({ categories: ['restaurants'], findEvents: true });
    expect(noEventsPicked(input)).toBe(true);
    expect(NO_EVENTS_WARNING).toBe(
      'Nothing picked has events yet. Pick one marked "events", type your own below, or paste a calendar page.',
    );
    expect(noEventsPicked({ ...input, events: { customTypes: ['dog shows'] } })).toBe(false);
    expect(noEventsPicked({ ...input, categories: ['galas'] })).toBe(false);
    expect(noEventsPicked({ ...input, events: { calendarUrls: ['https://example.com/cal'] } })).toBe(false);
    expect(noEventsPicked({ ...input, findEvents: false })).toBe(false);
  });

  it('events without any business kind warn that only the listings run', () => {
    const input = searchInput({ categories: ['galas'], findEvents: true });
    expect(noPlacesPicked(input)).toBe(true);
    expect(noPlacesPicked({ ...input, customIndustries: ['florist'] })).toBe(false);
    expect(noPlacesPicked({ ...input, categories: ['music'] })).toBe(false);
  });
});

describe('the cost line', () => {
  const events = (extra: Partial<SearchInput['events']>): SearchInput =>
    searchInput({
      categories: ['festivals', 'galas'],
      findPlaces: false,
      findEvents: true,
      events: { sources: [], customTypes: [], calendarUrls: [], platforms: [], ...extra },
    });

  it.each<{ name: string; input: SearchInput; places?: boolean; line: string[] }>([
    {
      name: 'web searches per kind, typed kinds counted',
      input: events({ sources: ['web'], customTypes: ['dog shows'] }),
      line: ['3 event searches, about 15¢ of Claude usage.'],
    },
    {
      name: 'one listing site and the free sources',
      input: events({ sources: ['platforms', 'eventbrite', 'ticketmaster', 'permits'], platforms: ['posh'] }),
      line: [
        '1 listing-site search, about 5¢ of Claude usage.',
        'Eventbrite listings and venue calendars are free.',
        'Ticketmaster, SeatGeek, RunSignup and park events are free.',
        'Permits are free in NYC, about 5¢ elsewhere.',
      ],
    },
    {
      name: 'Google Events and calendar pages',
      input: events({ sources: ['google', 'calendar'], calendarUrls: ['a.example/cal', 'b.example/cal'] }),
      line: ['Google Events uses about 4 SerpApi searches.', '2 calendar pages, about 2¢ of Claude usage at most.'],
    },
    {
      name: 'map search without the places service',
      input: searchInput({ categories: ['restaurants'], perQuery: 60 }),
      line: ['Map search is free.'],
    },
    {
      name: 'map search with Google and every signal kind',
      input: searchInput({
        categories: ['restaurants'],
        perQuery: 40,
        customIndustries: ['florist'],
        signals: ['opening', 'trademark', 'registration'],
        customSignals: ['new chef'],
      }),
      places: true,
      line: [
        'Map search is free; Google adds about 8 calls.',
        '2 signal searches, about 10¢ of Claude usage.',
        'Trademarks are free.',
        'Business filings are free.',
      ],
    },
    {
      name: 'signals without the map',
      input: searchInput({ categories: ['restaurants'], mapSearch: false, signals: ['jobpost'] }),
      places: true,
      line: ['1 signal search, about 5¢ of Claude usage.'],
    },
  ])('$name', ({ input, places = false, line }) => {
    expect(costSentences(input, places)).toEqual(line);
  });
});

describe('the filing coverage line', () => {
  it('names the feeds around home, or what is covered now', () => {
    const co = FILING_FEEDS.find((f) => f.id === 'co')!;
    const chicago = FILING_FEEDS.find((f) => f.id === 'chicago')!;
    expect(coverageLine([co, chicago])).toBe(
      'Around home this checks: Colorado Secretary of State filings, Chicago new business licenses',
    );
    const covered = 'CO, NY, CT, OR, PA statewide, plus Mesa, AZ, Chicago, Los Angeles, Seattle, New Orleans, Norfolk, VA.';
    expect(coverageLine([])).toBe(`No free feed reaches your home area yet. Covered now: ${covered}`);
    expect(coverageLine(null)).toBe(`Free filing feeds cover ${covered} The search uses whichever ones reach your area.`);
  });
});

describe('the search box', () => {
  it.each([
    [{ findPlaces: true, findEvents: false }, 5, 5, '5 businesses matched, 5 new to your list.'],
    [{ findPlaces: false, findEvents: true }, 4, 1, '4 events matched, 1 new to your list (3 were already saved).'],
    [{ findPlaces: true, findEvents: true }, 0, 0, '0 businesses and events matched, 0 new to your list.'],
  ])('%j found %i added %i', (plan, found, added, sentence) => {
    expect(countsSentence(found, added, plan)).toBe(sentence);
  });
});

describe('saved searches', () => {
  it('sum up genres, kinds, signals, sources, area and radius on one line', () => {
    const input = searchInput({
      genres: ['concerts', 'nightlife'],
      categories: ['music', 'festivals'],
      customIndustries: ['record label'],
      signals: ['opening', 'trademark'],
      findEvents: true,
      events: { sources: ['web', 'venues'], customTypes: ['DJ nights'] },
      area: 'Denver, CO',
      radiusKm: radiusKmOf('25'),
    });
    expect(searchSummary(input)).toBe(
      'Live concerts and music + Nightlife · businesses + events: Music: venues, concerts and festivals, Festivals and fairs, ' +
        'record label, DJ nights · signals: Grand opening or coming soon, New trademark filing, ' +
        'Claude web search across local calendars and news, Venue calendars · Denver, CO · 25 miles',
    );
    expect(searchSummary(searchInput({ categories: ['restaurants'] }))).toBe(
      'businesses: Restaurants, cafes and bars · around home · 19 miles',
    );
    // Saved before categories existed: the industries it named.
    const old = { ...searchInput({ industries: ['venues'] }), categories: undefined, radiusKm: radiusKmOf('30') };
    expect(searchSummary(old)).toBe('businesses: Event and wedding venues · around home · 30 miles');
  });

  it('load over the form defaults, keeping an old input without categories', () => {
    const defaults = searchInput({ categories: ['restaurants'], events: { weeksAhead: 12, sources: ['web'] } });
    const old = { area: 'Boise', industries: ['venues'], events: { weeksAhead: 4 } } as unknown as SearchInput;
    const loaded = loadedInput(old, defaults);
    expect(loaded.categories).toBeUndefined();
    expect(loaded.area).toBe('Boise');
    expect(loaded.events).toEqual({ weeksAhead: 4, sources: ['web'] });
    expect(loaded.perQuery).toBe(20);
  });

  it('say when they last ran and will run next', () => {
    const last = new Date(2026, 11, 14, 9, 30).toISOString();
    const next = new Date(2026, 11, 21, 7, 0).toISOString();
    expect(runLine({ lastRunAt: last, lastAdded: 3, nextRunAt: next })).toBe('Last run Dec 14, 3 new · next Mon 7 AM');
    expect(runLine({ lastRunAt: last, lastAdded: null, nextRunAt: null })).toBe('Last run Dec 14');
    expect(runLine({ lastRunAt: null, lastAdded: null, nextRunAt: next })).toBe('Not run yet · next Mon 7 AM');
  });

  it.each([
    [{ added: 1, queued: 0 }, { message: '1 new lead.' }],
    [{ added: 4, queued: 4 }, { message: '4 new leads, 4 sent for half-price audits.' }],
    [{ added: 0, queued: 0, note: 'The map search was skipped: busy' }, { message: 'The map search was skipped: busy 0 new leads.' }],
    [{ added: 0, queued: 0, error: 'Set a home location in Settings, or type an area to search.' }, {
      message: 'Failed: Set a home location in Settings, or type an area to search.',
      tone: 'error',
    }],
  ])('"Run now" of %j says so', (run, said) => {
    expect(runNowMessage({ name: 'Weekly', ...run })).toEqual(said);
  });
});
