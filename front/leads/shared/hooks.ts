// What the lead finder asks of the subsystems above it: a deleted or purged lead's page comes
// down, a moved event's page is published again, an audited lead gets its pitch, a lead going
// ahead becomes a client and its projects follow a moved event, the Leads screen's records go out
// as spreadsheets. The app's top
// floor connects each handler at start-up (front/app/hooks.ts), so no lead module imports a
// higher layer.

import type { Lead } from './types';

interface LeadHooks {
  // Takes down the published pages of these slugs and answers how many went; throws when the
  // hosting can't be reached.
  removePages(slugs: readonly string[]): Promise<number>;
  // The same for deleted leads, whose pages must come off whatever happens now: where the hosting
  // can't be reached or refuses, they are kept for a later run to take down, and the answer is
  // what the screen says of them (null once they went).
  takeDownPages(slugs: readonly string[]): Promise<string | null>;
  // Publishes a lead's live page again.
  republishPage(lead: Lead): Promise<void>;
  // Drafts the pitch of an audited lead.
  draftPitch(leadId: string): Promise<void>;
  // Makes the lead a client with a new project, with this person and what was said on the call.
  startProject(leadId: string, person: ProjectPerson, note: string): Promise<{ id: string; title: string }>;
  // Moves the lead's open projects, and their shoot bookings, to the event's new time and place;
  // answers whether any moved.
  moveProjects(leadId: string, move: ShootMove): Promise<boolean>;
  // Writes the leads, sends, replies and do-not-contact list as spreadsheets; answers the folder.
  exportLeads(): Promise<string>;
}

// Who a project is with; empty fields fall back to what the lead knows.
export interface ProjectPerson {
  name: string;
  email: string;
  phone: string;
}

// A moved event, as its projects take it.
export interface ShootMove {
  start: string;
  end: string | null;
  venue: string;
  address: string;
  // The "Moved to …" sentence, for the project's history.
  note: string;
}

// A hook's stand-in until the app connects it.
export const unconnected = (what: string) => async (): Promise<never> => {
  throw new Error(`${what} is not connected.`);
};

export const LEAD_HOOKS: LeadHooks = {
  removePages: unconnected('Taking pages down'),
  takeDownPages: unconnected('Taking pages down'),
  republishPage: unconnected('Publishing a page'),
  draftPitch: unconnected('Drafting'),
  startProject: unconnected('Starting a project'),
  moveProjects: unconnected('Moving projects'),
  exportLeads: unconnected('Exporting'),
};
