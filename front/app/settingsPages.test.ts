import { expect, it } from 'vitest';
import { DEFAULTS, type Settings } from '../core/settings/settings';
import { stepDone } from './settingsPages';
import { SETUP_STEPS, setupComplete } from './setupSteps';

const base = structuredClone(DEFAULTS) as Settings;
const none = { services: 0, sessionTypes: 0 };
const step = (id: string) => {
  const found = SETUP_STEPS.find((s) => s.id === id);
  if (!found) throw new Error(id);
  return found;
};

it('has the fifteen steps in order, the first four required', () => {
  expect(SETUP_STEPS.map((s) => s.id)).toEqual([
    'claude', 'home', 'sending', 'domain', 'inbox', 'voice', 'targets', 'hosting', 'integrations',
    'business', 'services', 'scheduling', 'galleries', 'webform', 'backups',
  ]);
  expect(SETUP_STEPS.filter((s) => s.required).map((s) => s.id)).toEqual(['claude', 'home', 'sending', 'domain']);
});

// One row per rule: what makes the step done, and a near miss that doesn't.
it.each<{ id: string; done: Partial<Settings>; counts?: typeof none; notDone: Partial<Settings>; notCounts?: typeof none }>([
  ...['claude', 'home', 'sending', 'domain', 'inbox', 'voice', 'targets', 'hosting', 'integrations'].map((id) => ({
    id,
    done: { setupDone: { [id]: true } },
    notDone: { setupDone: { [id]: false, other: true } },
  })),
  { id: 'business', done: { businessName: 'North Light' }, notDone: { businessName: '   ' } },
  { id: 'services', done: {}, counts: { services: 1, sessionTypes: 0 }, notDone: {}, notCounts: { services: 0, sessionTypes: 5 } },
  {
    id: 'scheduling',
    done: { calendarProvider: 'google' },
    counts: { services: 0, sessionTypes: 1 },
    notDone: { calendarProvider: 'none' },
    notCounts: { services: 0, sessionTypes: 3 },
  },
  { id: 'galleries', done: { galleriesFolder: '/home/ana/Galleries' }, notDone: { galleriesFolder: '' } },
  { id: 'webform', done: { webhookToken: 'abc' }, notDone: { webhookToken: '', inquiryPublished: '' } },
  { id: 'backups', done: { backupLast: '2026-12-01T09:00:00Z' }, notDone: { backupLast: '' } },
])('step $id', ({ id, done, counts = none, notDone, notCounts = none }) => {
  expect(stepDone(step(id), { ...base, ...done } as Settings, counts)).toBe(true);
  expect(stepDone(step(id), { ...base, ...notDone } as Settings, notCounts)).toBe(false);
  // Ticked off by hand counts for every step.
  expect(stepDone(step(id), { ...base, ...notDone, setupDone: { [id]: true } } as Settings, notCounts)).toBe(true);
});

it('a published inquiry form alone ticks the website form step', () => {
  expect(stepDone(step('webform'), { ...base, inquiryPublished: '2026-12-01' } as Settings, none)).toBe(true);
});

it.each<{ done: Record<string, boolean>; complete: boolean }>([
  { done: {}, complete: false },
  { done: { claude: true, home: true, sending: true }, complete: false },
  { done: { claude: true, home: true, sending: true, domain: false }, complete: false },
  { done: { claude: true, home: true, sending: true, domain: true }, complete: true },
])('set-up complete with $done: $complete', ({ done, complete }) => {
  expect(setupComplete({ setupDone: done })).toBe(complete);
});
