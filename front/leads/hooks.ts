// What the lead finder asks of the subsystems above it: a deleted or purged lead's page comes
// down, a moved event's page is published again, an audited lead gets its pitch. The app's top
// floor connects each handler at start-up (front/app/hooks.ts), so no lead module imports a
// higher layer.

import type { Lead } from './types';

export interface LeadHooks {
  // Takes down the published pages of these slugs and answers how many went; throws when the
  // hosting can't be reached.
  removePages(slugs: readonly string[]): Promise<number>;
  // Publishes a lead's live page again.
  republishPage(lead: Lead): Promise<void>;
  // Drafts the pitch of an audited lead.
  draftPitch(leadId: string): Promise<void>;
}

// A hook's stand-in until the app connects it.
export const unconnected = (what: string) => async (): Promise<never> => {
  throw new Error(`${what} is not connected.`);
};

export const LEAD_HOOKS: LeadHooks = {
  removePages: unconnected('Taking pages down'),
  republishPage: unconnected('Publishing a page'),
  draftPitch: unconnected('Drafting'),
};
