// Google's places service (text search) with the user's own key: the lead finder's paid map source.

import { fetch } from '../../../framework/js/http';
import { PLACES_API_BASE } from '../../core/settings/config';
import { errorText } from '../../core/lib/errors';
import { getSecret } from '../../core/settings/secrets';
import { readAnswer } from '../../core/ai/webAnswer';
import type { Point } from '../shared/geocode';
import type { Place } from '../store';

export const NO_PLACES_KEY_TEXT = 'Add a Google API key (Places API enabled) in Settings → Integrations.';
const PLACES_WORKING_TEXT = 'Places API is working.';
const PLACES_NO_RESULTS_TEXT = 'Connected, but no results came back.';
const PLACES_UNREADABLE_TEXT = "Google Places sent an answer that couldn't be read.";

const KEY_ENTRY = 'google_api_key';
const PAGE_SIZE = 20;
const MAX_PAGES = 3;
// The service accepts a bias circle of at most 50 km.
const MAX_BIAS_M = 50_000;
const CONNECT_TIMEOUT_MS = 20_000;
const TIMEOUT_MS = 30_000;

const PLACES_FIELD_MASK = [
  'places.id',
  'places.displayName',
  'places.formattedAddress',
  'places.location',
  'places.websiteUri',
  'places.nationalPhoneNumber',
  'places.rating',
  'places.userRatingCount',
  'places.priceLevel',
  'places.types',
  'places.businessStatus',
  'places.googleMapsUri',
  'places.addressComponents',
  'nextPageToken',
].join(',');

interface PlacesPage {
  places?: Place[];
  nextPageToken?: string;
}

interface AddressComponent {
  shortText?: string;
  types?: string[];
}

// One searchText request; the service's own message when it refuses.
async function placesTextSearch({
  body,
  fieldMask,
}: {
  body: Record<string, unknown>;
  fieldMask: string;
}): Promise<PlacesPage> {
  const key = await getSecret(KEY_ENTRY);
  if (!key) throw new Error(NO_PLACES_KEY_TEXT);
  let res: Response;
  try {
    res = await fetch(`${PLACES_API_BASE}:searchText`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'X-Goog-Api-Key': key, 'X-Goog-FieldMask': fieldMask },
      body: JSON.stringify(body),
      connectTimeout: CONNECT_TIMEOUT_MS,
      timeout: TIMEOUT_MS,
    });
  } catch (e) {
    throw new Error(errorText(e));
  }
  return readAnswer<PlacesPage>(res, { failed: (status) => `Google Places error ${status}`, unreadable: PLACES_UNREADABLE_TEXT });
}

function inUsAndOpen(place: Place): boolean {
  const components = (place.addressComponents ?? []) as AddressComponent[];
  const country = components.find((c) => c.types?.includes('country'));
  return country?.shortText === 'US' && place.businessStatus !== 'CLOSED_PERMANENTLY';
}

// Up to `count` open places in the US for the query, biased to the circle around `center`.
export async function searchPlaces({
  query,
  center,
  radiusKm,
  count,
}: {
  query: string;
  center: Point;
  radiusKm: number;
  count: number;
}): Promise<Place[]> {
  const found: Place[] = [];
  let pageToken: string | undefined;
  for (let page = 0; page < MAX_PAGES && found.length < count; page++) {
    const body: Record<string, unknown> = {
      textQuery: query,
      pageSize: PAGE_SIZE,
      regionCode: 'US',
      locationBias: {
        circle: {
          center: { latitude: center.lat, longitude: center.lng },
          radius: Math.min(radiusKm * 1000, MAX_BIAS_M),
        },
      },
    };
    if (pageToken) body.pageToken = pageToken;
    const answer = await placesTextSearch({ body, fieldMask: PLACES_FIELD_MASK });
    for (const place of answer.places ?? []) if (inUsAndOpen(place)) found.push({ ...place, source: 'google' });
    pageToken = answer.nextPageToken;
    if (!pageToken) break;
  }
  return found.slice(0, count);
}

// The key check of Settings: one small search.
export async function testPlacesKey(): Promise<string> {
  const answer = await placesTextSearch({
    body: { textQuery: 'coffee in Philadelphia, PA', pageSize: 1 },
    fieldMask: 'places.displayName',
  });
  return answer.places?.some((p) => p.displayName?.text) ? PLACES_WORKING_TEXT : PLACES_NO_RESULTS_TEXT;
}
