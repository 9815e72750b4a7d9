// Every test file starts as the app does: the reactions that cross subsystems are connected.
import { vi } from 'vitest';
import { connectHooks } from '../../front/app/hooks';

connectHooks();

// vi.waitFor gives up after one second by default, which a busy two-CPU machine outlasts; like
// Testing Library's waits (domSetup.ts), it waits up to 10 s, inside the test's own limit.
const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === 'number' ? options : { timeout: 10_000, ...options })) as typeof vi.waitFor;
