// A lead search as the Find form would send it: restaurants around home, businesses only, no
// filters, signals or event options. Free of test-runner imports, for the end-to-end tests too.

import type { SearchInput } from '../../front/leads/search/search';

export function searchInput(extra: Partial<SearchInput> = {}): SearchInput {
  return {
    area: '',
    radiusKm: 30,
    perQuery: 20,
    mapSearch: true,
    onlyFewReviews: false,
    onlyNoWebsite: false,
    industries: [],
    customIndustries: [],
    signals: [],
    customSignals: [],
    events: {},
    categories: ['restaurants'],
    genres: [],
    findPlaces: true,
    findEvents: false,
    ...extra,
  };
}
