// One line on what the audit measured of a lead's photos, for the lead page.

import { plural } from '../../core/lib/words';
import type { PhotoFacts, StoredFacts } from '../shared/types';

// Listings rarely show more than ten photos at once, so larger counts read the same.
const LISTING_CAP = 10;

// "12 photos on the homepage · 3 of 6 measured under 1000 px (largest 1600 px) · …", ended with a
// full stop; '' when the facts hold no photo record.
export function photoFactsLine(facts: Pick<StoredFacts, 'photos'> | null | undefined): string {
  const p: PhotoFacts | undefined = facts?.photos;
  if (!p) return '';
  const parts = [`${plural(p.imageCount, 'photo')} on the homepage`];
  if (p.measuredCount > 0) {
    const largest = p.maxLongSide != null ? ` (largest ${p.maxLongSide} px)` : '';
    parts.push(`${p.lowResCount} of ${p.measuredCount} measured under 1000 px${largest}`);
  }
  if (p.stockSources.length) parts.push(`stock from ${p.stockSources.join(', ')}`);
  if (p.cameraFileNames.length) parts.push(`${p.cameraFileNames.length} straight off a phone or camera`);
  if (p.hasGallery) parts.push('gallery page linked');
  if (p.listingPhotoCount != null) {
    const listed = p.listingPhotoCount >= LISTING_CAP ? `${LISTING_CAP}+` : String(p.listingPhotoCount);
    parts.push(`${listed} listing photos, ${p.listingOwnerPhotoCount ?? 0} from the owner`);
  }
  return `${parts.join(' · ')}.`;
}
