// The app's screens, one per route. A screen whose module is not part of the app yet shows only
// its title; each module connects its own screen here when it lands.

import { type ComponentType, createElement, lazy } from 'react';
import type { Route, ScreenProps } from '../core/ui/routes';

// Each screen is a chunk of its own, loaded when first shown, so start-up parses only the shell
// and the start screen.
function screen<M>(load: () => Promise<M>, pick: (m: M) => ComponentType<ScreenProps>) {
  return lazy(async () => ({ default: pick(await load()) }));
}

interface Screen {
  title: string;
  component?: ComponentType<ScreenProps>;
}

// Every reload of the list recounts the side bar's badge.
const RepliesScreen = screen(
  () => import('../inbox/RepliesPage'),
  ({ RepliesPage }) =>
    function RepliesScreen({ go, recountReplies }: ScreenProps) {
      return createElement(RepliesPage, { go, onCount: recountReplies });
    },
);

const SCREENS: Record<Route, Screen> = {
  dashboard: { title: 'Today', component: screen(() => import('./TodayPage'), (m) => m.TodayPage) },
  setup: { title: 'Set-up', component: screen(() => import('./SetupPage'), (m) => m.SetupPage) },
  discover: { title: 'Find leads', component: screen(() => import('../leads/search/FindPage'), (m) => m.FindPage) },
  leads: { title: 'Leads', component: screen(() => import('../leads/list/LeadsPage'), (m) => m.LeadsPage) },
  lead: { title: 'Lead', component: screen(() => import('./LeadPage'), (m) => m.LeadPage) },
  queue: { title: 'Approval queue', component: screen(() => import('../outreach/QueuePage'), (m) => m.QueuePage) },
  replies: { title: 'Replies', component: RepliesScreen },
  analytics: { title: 'Analytics', component: screen(() => import('../leads/analytics/AnalyticsPage'), (m) => m.AnalyticsPage) },
  about: { title: 'About VISTREL', component: screen(() => import('../core/ui/AboutPage'), (m) => m.AboutPage) },
  clients: { title: 'Clients', component: screen(() => import('../work/clients/ClientsPage'), (m) => m.ClientsPage) },
  project: { title: 'Project', component: screen(() => import('../work/projects/ProjectPage'), (m) => m.ProjectPage) },
  calendar: { title: 'Calendar', component: screen(() => import('../work/scheduling/CalendarPage'), (m) => m.CalendarPage) },
  money: { title: 'Money', component: screen(() => import('../work/money/MoneyPage'), (m) => m.MoneyPage) },
  galleries: { title: 'Galleries', component: screen(() => import('../galleries/GalleriesPage'), (m) => m.GalleriesPage) },
  gallery: { title: 'Gallery', component: screen(() => import('../galleries/GalleryPage'), (m) => m.GalleryPage) },
  settings: { title: 'Settings', component: screen(() => import('./SettingsPage'), (m) => m.SettingsPage) },
};

// Any route the app does not know shows Today.
export function screenOf(route: string): Screen {
  return Object.hasOwn(SCREENS, route) ? SCREENS[route as Route] : SCREENS.dashboard;
}

