// The Set-up screen's steps, and whether the required ones are done: the root reads that at
// start to choose its first screen, so this stays apart from the settings pages' sections.

import type { Settings } from '../core/settings/settings';

export interface SetupStep {
  id: string;
  label: string;
  required: boolean;
  group: string;
}

const FINDING = 'Finding and pitching';
const CLIENTS = 'Taking on clients';

export const SETUP_STEPS: readonly SetupStep[] = [
  { id: 'claude', label: 'AI Assistance', required: true, group: FINDING },
  { id: 'home', label: 'Home location', required: true, group: FINDING },
  { id: 'sending', label: 'Sending mailbox', required: true, group: FINDING },
  { id: 'domain', label: 'Domain health', required: true, group: FINDING },
  { id: 'inbox', label: 'Replies inbox', required: false, group: FINDING },
  { id: 'voice', label: 'Your voice', required: false, group: FINDING },
  { id: 'targets', label: 'Industries and signals', required: false, group: FINDING },
  { id: 'hosting', label: 'Hosting', required: false, group: FINDING },
  { id: 'integrations', label: 'Integrations', required: false, group: FINDING },
  { id: 'business', label: 'Business and payments', required: false, group: CLIENTS },
  { id: 'services', label: 'Services and pricing', required: false, group: CLIENTS },
  { id: 'scheduling', label: 'Scheduling', required: false, group: CLIENTS },
  { id: 'galleries', label: 'Galleries', required: false, group: CLIENTS },
  { id: 'webform', label: 'Website form', required: false, group: CLIENTS },
  { id: 'backups', label: 'Backups', required: false, group: CLIENTS },
];

export const CLIENTS_GROUP = CLIENTS;

// The steps that must be done before the app starts on Today.
const REQUIRED_STEPS = SETUP_STEPS.filter((step) => step.required).map((step) => step.id);

export function setupComplete(s: Pick<Settings, 'setupDone'>): boolean {
  return REQUIRED_STEPS.every((id) => s.setupDone?.[id] === true);
}
