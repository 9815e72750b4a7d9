// The app's routes, what a screen is given, and the side bar's entries.

export type Route =
  | 'dashboard'
  | 'setup'
  | 'discover'
  | 'leads'
  | 'lead'
  | 'queue'
  | 'replies'
  | 'analytics'
  | 'about'
  | 'clients'
  | 'project'
  | 'calendar'
  | 'money'
  | 'galleries'
  | 'gallery'
  | 'settings';

// The current page: the route, and for some routes the record it shows.
export interface Page {
  page: Route;
  id?: string;
  leadId?: string;
}

export type Go = (page: Page) => void;

export interface ScreenProps {
  go: Go;
  id?: string;
  leadId?: string;
  // The Replies screen asks for a recount of its badge after handling replies.
  recountReplies?: () => void;
}

export const NAV_ITEMS: readonly { label: string; page: Route }[] = [
  { label: 'Today', page: 'dashboard' },
  { label: 'Find leads', page: 'discover' },
  { label: 'Leads', page: 'leads' },
  { label: 'Approval queue', page: 'queue' },
  { label: 'Replies', page: 'replies' },
  { label: 'Analytics', page: 'analytics' },
  { label: 'Clients', page: 'clients' },
  { label: 'Calendar', page: 'calendar' },
  { label: 'Money', page: 'money' },
  { label: 'Galleries', page: 'galleries' },
];

// The side-bar entry that is active on a route: a record's page marks its list.
export function navPageOf(route: Route): Route {
  if (route === 'lead') return 'leads';
  if (route === 'project') return 'clients';
  if (route === 'gallery') return 'galleries';
  return route;
}
