// The app's routes and their screens, in one list. A screen whose module is not part of the app
// yet shows only its title; each module connects its own screen here when it lands.

import type { ComponentType } from 'react';
import { AnalyticsPage } from '../leads/AnalyticsPage';
import { FindPage } from '../leads/FindPage';
import { LeadPage } from '../leads/LeadPage';
import { LeadsPage } from '../leads/LeadsPage';
import { TodayPage } from '../leads/TodayPage';
import { QueuePage } from '../outreach/QueuePage';
import { AboutPage } from './AboutPage';
import { SettingsPage } from './SettingsPage';
import { SetupPage } from './SetupPage';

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

interface Screen {
  title: string;
  component?: ComponentType<ScreenProps>;
}

export const SCREENS: Record<Route, Screen> = {
  dashboard: { title: 'Today', component: TodayPage },
  setup: { title: 'Set-up', component: SetupPage },
  discover: { title: 'Find leads', component: FindPage },
  leads: { title: 'Leads', component: LeadsPage },
  lead: { title: 'Lead', component: LeadPage },
  queue: { title: 'Approval queue', component: QueuePage },
  replies: { title: 'Replies' },
  analytics: { title: 'Analytics', component: AnalyticsPage },
  about: { title: 'About VISTREL', component: AboutPage },
  clients: { title: 'Clients' },
  project: { title: 'Project' },
  calendar: { title: 'Calendar' },
  money: { title: 'Money' },
  galleries: { title: 'Galleries' },
  gallery: { title: 'Gallery' },
  settings: { title: 'Settings', component: SettingsPage },
};

// Any route the app does not know shows Today.
export function screenOf(route: string): Screen {
  return Object.hasOwn(SCREENS, route) ? SCREENS[route as Route] : SCREENS.dashboard;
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
