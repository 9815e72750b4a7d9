// The Settings screen's pages and the Set-up screen's steps, in one list each. A page whose
// module is not part of the app yet has no component: it is left off both screens, and each
// module connects its own page here when it lands.

import { type ComponentType, createElement } from 'react';
import { BackupsSection } from '../backup/BackupsSection';
import { SyncSection } from '../backup/SyncSection';
import { NotificationsSection } from '../core/ui/NotificationsSection';
import { ClaudeSection } from '../core/ai/ClaudeSection';
import { TargetsSection } from '../core/settings/TargetsSection';
import type { Settings } from '../core/settings/settings';
import { GalleriesSection } from '../galleries/GalleriesSection';
import { sendTestDigest } from '../inbox/digest';
import { InboxSection } from '../inbox/InboxSection';
import { NewsletterSection } from '../inbox/NewsletterSection';
import { AutomationSection } from '../leads/search/AutomationSection';
import { DncSection } from '../leads/store/DncSection';
import { HomeSection } from '../leads/search/HomeSection';
import { IntegrationsSection } from '../leads/search/IntegrationsSection';
import { ScoringSection } from '../leads/store/ScoringSection';
import { DesignSection } from '../outreach/DesignSection';
import { DomainSection } from '../outreach/DomainSection';
import { SendingSection } from '../outreach/SendingSection';
import { VoiceSection } from '../outreach/VoiceSection';
import { HostingSection } from '../pages/HostingSection';
import { WebformSection } from '../pages/WebformSection';
import { listServices } from '../work/clients/clients';
import { BusinessSection } from '../work/money/BusinessSection';
import { ClientEmailsSection } from '../work/mail/ClientEmailsSection';
import { ContractsSection } from '../work/proposals/ContractsSection';
import { SchedulingSection } from '../work/scheduling/SchedulingSection';
import { ServicesSection } from '../work/proposals/ServicesSection';
import { ThemeSection } from '../work/theme/ThemeSection';
import { PricingSection } from '../work/pricing/PricingSection';
import { listSessionTypes } from '../work/scheduling/sessions';
import { JOBS } from './jobs';
import { SETUP_STEPS, type SetupStep } from './setupSteps';

interface SettingsPageEntry {
  id: string;
  label: string;
  group: string;
  component?: ComponentType;
}

const SETTINGS_PAGES: readonly SettingsPageEntry[] = [
  { id: 'claude', label: 'AI Assistance', group: 'The basics', component: ClaudeSection },
  { id: 'home', label: 'Home and area', group: 'The basics', component: HomeSection },
  { id: 'hosting', label: 'Hosting', group: 'The basics', component: HostingSection },
  { id: 'integrations', label: 'Integrations', group: 'The basics', component: IntegrationsSection },
  { id: 'automation', label: 'Digest and schedules', group: 'The basics', component: () => createElement(AutomationSection, { sendTestDigest }) },
  { id: 'backups', label: 'Backups', group: 'The basics', component: BackupsSection },
  { id: 'sync', label: 'Sync computers', group: 'The basics', component: SyncSection },
  { id: 'notifications', label: 'Notifications', group: 'The basics', component: NotificationsSection },
  { id: 'theme', label: 'Theme', group: 'The basics', component: ThemeSection },
  { id: 'targets', label: 'Industries and signals', group: 'Finding leads', component: TargetsSection },
  { id: 'scoring', label: 'Scoring weights', group: 'Finding leads', component: ScoringSection },
  { id: 'voice', label: 'Your voice', group: 'Pitching', component: VoiceSection },
  { id: 'sending', label: 'Sending', group: 'Pitching', component: SendingSection },
  { id: 'design', label: 'Email design', group: 'Pitching', component: DesignSection },
  { id: 'inbox', label: 'Inbox', group: 'Pitching', component: () => createElement(InboxSection, { checkReplies: JOBS.checkRepliesNow }) },
  { id: 'domain', label: 'Domain health', group: 'Pitching', component: DomainSection },
  { id: 'newsletter', label: 'Newsletter', group: 'Pitching', component: NewsletterSection },
  { id: 'dnc', label: 'Do-not-contact', group: 'Pitching', component: DncSection },
  { id: 'business', label: 'Business and payments', group: 'Clients and jobs', component: BusinessSection },
  { id: 'webform', label: 'Website form', group: 'Clients and jobs', component: WebformSection },
  { id: 'services', label: 'Services and pricing', group: 'Clients and jobs', component: ServicesSection },
  { id: 'pricing', label: 'Pricing profile', group: 'Clients and jobs', component: PricingSection },
  { id: 'contracts', label: 'Contracts', group: 'Clients and jobs', component: ContractsSection },
  { id: 'scheduling', label: 'Scheduling', group: 'Clients and jobs', component: SchedulingSection },
  { id: 'galleries', label: 'Galleries', group: 'Clients and jobs', component: GalleriesSection },
  { id: 'clientemails', label: 'Client emails', group: 'Clients and jobs', component: ClientEmailsSection },
];

export type ListedPage = SettingsPageEntry & { component: ComponentType };

// The pages the app has, in display order.
export const LISTED_PAGES: readonly ListedPage[] = SETTINGS_PAGES.filter((p): p is ListedPage => !!p.component);

export function pageById(id: string): ListedPage | undefined {
  return LISTED_PAGES.find((p) => p.id === id);
}

// A step shows only with its page; numbering and progress follow the steps shown.
export const SHOWN_STEPS: readonly SetupStep[] = SETUP_STEPS.filter((step) => pageById(step.id));

export interface StepCounts {
  services: number;
  sessionTypes: number;
}

// The readers of the counts some steps need; each module connects its own when it lands. A
// missing or failed read counts as 0.
const STEP_COUNTERS: { services?: () => Promise<number>; sessionTypes?: () => Promise<number> } = {
  services: async () => (await listServices()).length,
  sessionTypes: async () => (await listSessionTypes()).length,
};

export async function readStepCounts(): Promise<StepCounts> {
  const read = async (counter?: () => Promise<number>) => {
    try {
      return (await counter?.()) ?? 0;
    } catch {
      return 0;
    }
  };
  const [services, sessionTypes] = await Promise.all([read(STEP_COUNTERS.services), read(STEP_COUNTERS.sessionTypes)]);
  return { services, sessionTypes };
}

const filled = (value: unknown) => typeof value === 'string' && value.trim() !== '';

// Whether a step is done: ticked off by its page, or, for the client steps, judged by what is set up.
export function stepDone(step: Pick<SetupStep, 'id'>, s: Settings, counts: StepCounts): boolean {
  if (s.setupDone?.[step.id] === true) return true;
  switch (step.id) {
    case 'business':
      return filled(s.businessName);
    case 'services':
      return counts.services > 0;
    case 'scheduling':
      return s.calendarProvider !== 'none' && counts.sessionTypes > 0;
    case 'galleries':
      return filled(s.galleriesFolder);
    case 'webform':
      return !!s.inquiryPublished || filled(s.webhookToken);
    case 'backups':
      return filled(s.backupLast);
    default:
      return false;
  }
}
