// The app's screens, one per route. A screen whose module is not part of the app yet shows only
// its title; each module connects its own screen here when it lands.

import { type ComponentType, createElement } from 'react';
import { AboutPage } from '../core/AboutPage';
import { GalleriesPage } from '../galleries/GalleriesPage';
import { GalleryPage } from '../galleries/GalleryPage';
import type { Route, ScreenProps } from '../core/routes';
import { RepliesPage } from '../inbox/RepliesPage';
import { AnalyticsPage } from '../leads/AnalyticsPage';
import { FindPage } from '../leads/FindPage';
import { LeadsPage } from '../leads/LeadsPage';
import { QueuePage } from '../outreach/QueuePage';
import { CalendarPage } from '../work/CalendarPage';
import { ClientsPage } from '../work/ClientsPage';
import { MoneyPage } from '../work/MoneyPage';
import { ProjectPage } from '../work/ProjectPage';
import { LeadPage } from './LeadPage';
import { SettingsPage } from './SettingsPage';
import { SetupPage } from './SetupPage';
import { TodayPage } from './TodayPage';

export interface Screen {
  title: string;
  component?: ComponentType<ScreenProps>;
}

// Every reload of the list recounts the side bar's badge.
function RepliesScreen({ go, recountReplies }: ScreenProps) {
  return createElement(RepliesPage, { go, onCount: recountReplies });
}

export const SCREENS: Record<Route, Screen> = {
  dashboard: { title: 'Today', component: TodayPage },
  setup: { title: 'Set-up', component: SetupPage },
  discover: { title: 'Find leads', component: FindPage },
  leads: { title: 'Leads', component: LeadsPage },
  lead: { title: 'Lead', component: LeadPage },
  queue: { title: 'Approval queue', component: QueuePage },
  replies: { title: 'Replies', component: RepliesScreen },
  analytics: { title: 'Analytics', component: AnalyticsPage },
  about: { title: 'About VISTREL', component: AboutPage },
  clients: { title: 'Clients', component: ClientsPage },
  project: { title: 'Project', component: ProjectPage },
  calendar: { title: 'Calendar', component: CalendarPage },
  money: { title: 'Money', component: MoneyPage },
  galleries: { title: 'Galleries', component: GalleriesPage },
  gallery: { title: 'Gallery', component: GalleryPage },
  settings: { title: 'Settings', component: SettingsPage },
};

// Any route the app does not know shows Today.
export function screenOf(route: string): Screen {
  return Object.hasOwn(SCREENS, route) ? SCREENS[route as Route] : SCREENS.dashboard;
}

