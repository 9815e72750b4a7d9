// The lead store: the `leads` table as `Lead` records, the merge of every find into it without
// duplicates, and the do-not-contact list.

import type { LeadEvent, LeadTag, Stage } from './types';

export * from './types';

// What every lead source builds from a find, named after the places service's fields.
export interface Place {
  // The source's own key, stored as place_id.
  id: string;
  displayName?: { text: string };
  formattedAddress?: string;
  location?: { latitude: number; longitude: number };
  nationalPhoneNumber?: string;
  websiteUri?: string;
  rating?: number;
  userRatingCount?: number;
  priceLevel?: string;
  types?: string[];
  googleMapsUri?: string;
  source?: 'google' | 'osm' | 'registry';
  email?: string;
  socials?: Record<string, string>;
  event?: LeadEvent;
  // A filing's start date: a year or a full date.
  startDate?: string;
  businessStatus?: string;
  addressComponents?: unknown[];
}

// What the finder knows about a find beyond the place itself.
export interface PlaceMeta {
  industry?: string;
  distanceKm?: number | null;
  stage?: Stage | null;
  tags?: LeadTag[];
  note?: string;
  contactName?: string;
}
