// What the pages ask of the bookings above them: the page where a lead or a visitor books a call,
// and whether one can be booked. The app's top floor connects each at start-up
// (front/app/hooks.ts); unconnected, the only call address is his own booking link.

import type { Settings } from '../core/settings/settings';
import { httpLink } from './pageParts';

interface PageHooks {
  // The public call type's booking page, which the inquiry form's thank-you offers, or null.
  callAddress?(s: Settings): Promise<string | null>;
  // The address a lead is offered for booking a call (carrying the lead's Snapshot slug), or ''.
  callLink?(s: Settings, leadSnapshotSlug?: string): Promise<string>;
  // Makes a call type bookable if none is; answers whether one is now.
  callBookable?(): Promise<boolean>;
}

export const PAGE_HOOKS: PageHooks = {};

export async function callLinkFor(s: Settings, leadSnapshotSlug?: string): Promise<string> {
  return PAGE_HOOKS.callLink ? PAGE_HOOKS.callLink(s, leadSnapshotSlug) : httpLink(s.callUrl);
}
