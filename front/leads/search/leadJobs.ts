// The lead finder's background jobs: at most one search and one bulk audit at a time. Their state
// lives here, outside any screen, so a search goes on when the Find screen is left; screens read
// it with useJobs.

import { useSyncExternalStore } from 'react';
import { db } from '../../core/data/db';
import { errorText } from '../../core/lib/errors';
import { announceJobDone } from '../../core/ui/jobDone';
import { plural } from '../../core/lib/words';
import type { BatchLead, BatchOutcome, BatchProgress } from '../research';
import type { SearchInput, SearchProgress, SearchResult } from './search';
import { selectNewLeadsAmong } from './searchDb';

export interface SearchJob {
  input: SearchInput;
  progress: SearchProgress | null;
  result: SearchResult | null;
  error: string | null;
  running: boolean;
  // The leads this search made, once it finished: its audit buttons are for these.
  leadIds: string[];
}

interface AuditJob {
  progress: BatchProgress | null;
  result: BatchOutcome | null;
  running: boolean;
  // The leads it audits: new until their audit is done, but paid for already.
  leadIds: string[];
}

// A job that never ran, or was cleared, is absent.
interface JobStates {
  search?: SearchJob;
  audit?: AuditJob;
}

let states: JobStates = {};
const listeners = new Set<() => void>();

function publish(next: JobStates): void {
  states = next;
  for (const listener of listeners) listener();
}

const change = (patch: JobStates) => publish({ ...states, ...patch });

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function jobStates(): JobStates {
  return states;
}

export function useJobs(): JobStates {
  return useSyncExternalStore(subscribe, jobStates);
}

export function searchDoneMessage(result: SearchResult): string {
  if (result.added > 0) return `Search finished: ${plural(result.added, 'new lead')} (${result.found} found).`;
  return result.found > 0
    ? `Search finished. All ${result.found} were already on your list.`
    : 'Search finished. Nothing new turned up.';
}

export function auditDoneMessage(result: BatchOutcome): { message: string; tone?: 'error' } {
  const failed = result.failed > 0 ? `, ${result.failed} failed` : '';
  const message = `Audits finished: ${plural(result.ok, 'lead')} audited${failed}.`;
  return result.failed > 0 && result.ok === 0 ? { message, tone: 'error' } : { message };
}

export function startSearchJob(input: SearchInput): boolean {
  if (states.search?.running) return false;
  change({ search: { input, progress: null, result: null, error: null, running: true, leadIds: [] } });
  const update = (patch: Partial<SearchJob>) => {
    const current = states.search;
    if (current) change({ search: { ...current, ...patch } });
  };
  // The search and the audits load with their first job, so the app's start doesn't carry them.
  const made: string[] = [];
  const find = async () => (await import('./search')).findLeads(input, (progress) => update({ progress }), null, (id) => made.push(id));
  void find().then(
    (result) => {
      update({ result, running: false, leadIds: made });
      announceJobDone(searchDoneMessage(result));
    },
    (e: unknown) => {
      const error = errorText(e);
      update({ error, running: false });
      announceJobDone(`The search stopped: ${error}`, 'error');
    },
  );
  return true;
}

export function startAuditJob(leads: readonly BatchLead[]): boolean {
  if (states.audit?.running || !leads.length) return false;
  change({ audit: { progress: null, result: null, running: true, leadIds: leads.map((l) => l.id) } });
  const update = (patch: Partial<AuditJob>) => {
    const current = states.audit;
    if (current) change({ audit: { ...current, ...patch } });
  };
  void import('../research').then(({ runLeadBatch }) => runLeadBatch(leads, 'audit', (progress) => update({ progress }))).then(
    (result) => {
      update({ result, running: false });
      const { message, tone } = auditDoneMessage(result);
      announceJobDone(message, tone);
    },
    (e: unknown) => {
      update({ running: false });
      announceJobDone(`Audits stopped: ${errorText(e)}`, 'error');
    },
  );
  return true;
}

// The leads a finished search made that are still new, less those waiting in a half-price batch
// and those the running audits hold: its audit buttons pay for each lead once, and never for a
// lead found before it.
export async function leadsToAudit(job: SearchJob): Promise<BatchLead[]> {
  const { leadsInOpenBatches } = await import('../research');
  const [fresh, waiting] = await Promise.all([selectNewLeadsAmong(await db(), job.leadIds), leadsInOpenBatches()]);
  const auditing = new Set(states.audit?.running ? states.audit.leadIds : []);
  return fresh.filter((l) => !waiting.has(l.id) && !auditing.has(l.id));
}

// Forgets what finished; a running job stays.
export function clearFinishedJobs(): void {
  const next: JobStates = {};
  if (states.search?.running) next.search = states.search;
  if (states.audit?.running) next.audit = states.audit;
  publish(next);
}
