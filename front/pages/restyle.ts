// Every published page carries its look inline, so a change of look reaches visitors only when
// the live pages go up again. A run publishes each of them once more, one page at a time.
//
// The list holds ids, not records: each task reads its record at its turn and passes over a page
// that stopped being live meanwhile (a proposal signed, an invoice voided, a lead closed), so the
// run never puts back an older, signable or payable copy. Runs never overlap, and a look change
// that a run may not have carried everywhere is remembered on this computer until a run gets
// through without failures.

import { db } from '../core/data/db';
import { clearFlag, hasFlag, loadSettings, setFlag } from '../core/settings/settings';
import { getLead } from '../leads/store';
import type { Lead } from '../leads/shared/types';
import { clientPagesReady, collectingPurges } from './clientSite';
import { hostingReady } from './hosting';

// The settings whose change is a change of look.
export const LOOK_KEYS = [
  'theme',
  'snapshotBrandName',
  'snapshotAccent',
  'logoUrl',
  'snapshotFontCss',
  'snapshotFontFamily',
  'brandColor',
] as const;

// Told when a run starts or ends and when a look change is marked, so a screen can refresh its
// offer to update the live pages.
export const RESTYLE_CHANGED = 'studio:restyle-changed';

// The client pages' publishers, each given its record's id (the booking pages take none). They
// live in higher layers, which fill this in; a kind left empty is not republished.
interface RestylePublishers {
  proposal?: (id: string) => Promise<unknown>;
  invoice?: (id: string) => Promise<unknown>;
  gallery?: (id: string) => Promise<unknown>;
  portal?: (id: string) => Promise<unknown>;
  slots?: () => Promise<unknown>;
}

export const RESTYLE_PUBLISHERS: RestylePublishers = {};

interface PageTask {
  label: string;
  kind: 'snapshot' | keyof RestylePublishers;
  // '' for the booking pages.
  id: string;
  // Publishes the page when it is still live; false when it no longer is.
  run: () => Promise<boolean>;
}

type RestyleProgress = (label: string, index: number, total: number) => void;

interface RestyleCounts {
  done: number;
  failed: number;
}

// The client pages by kind, in run order, and what makes a record's page live. The same test
// lists the records and passes each one again at its turn.
const CLIENT_KINDS = [
  { kind: 'proposal', label: 'Proposals', table: 'proposals', live: "status IN ('sent', 'viewed')" },
  { kind: 'invoice', label: 'Invoices', table: 'invoices', live: "url <> '' AND status <> 'void'" },
  { kind: 'gallery', label: 'Galleries', table: 'galleries', live: "status = 'published'" },
  { kind: 'portal', label: 'Project pages', table: 'projects', live: "portal_url <> ''" },
] as const;

const ids = async (query: string, params: unknown[] = []): Promise<string[]> =>
  (await (await db()).select<{ id: string }>(query, params)).map((r) => r.id);

// Every live client page's task, for a caller that has checked the clients site is set up.
export async function clientPageTasks(): Promise<PageTask[]> {
  const tasks: PageTask[] = [];
  for (const { kind, label, table, live } of CLIENT_KINDS) {
    const publish = RESTYLE_PUBLISHERS[kind];
    if (!publish) continue;
    for (const id of await ids(`SELECT id FROM ${table} WHERE ${live} ORDER BY created_at, id`)) {
      const run = async () => {
        if (!(await ids(`SELECT id FROM ${table} WHERE id = $1 AND ${live}`, [id])).length) return false;
        await publish(id);
        return true;
      };
      tasks.push({ label, kind, id, run });
    }
  }
  const slots = RESTYLE_PUBLISHERS.slots;
  if (slots) {
    tasks.push({ label: 'Booking pages', kind: 'slots', id: '', run: async () => (await slots(), true) });
  }
  return tasks;
}

const liveSnapshot = (lead: Lead | null): lead is Lead =>
  !!lead && !!lead.snapshotSlug && !!lead.snapshotUrl && !!lead.audit && lead.status !== 'closed';

async function snapshotTasks(): Promise<PageTask[]> {
  const leads = await ids(
    "SELECT id FROM leads WHERE snapshot_slug <> '' AND snapshot_url <> '' AND audit IS NOT NULL AND status <> 'closed' ORDER BY created_at, id",
  );
  return leads.map((id) => ({
    label: 'Snapshots',
    kind: 'snapshot',
    id,
    run: async () => {
      const lead = await getLead(id);
      if (!liveSnapshot(lead)) return false;
      const { publishSnapshot } = await import('./snapshot');
      await publishSnapshot(lead);
      return true;
    },
  }));
}

// ---- the pending mark ----

// A settings row outside the synced settings: it belongs to the computer whose run fell short.
const PENDING_FLAG = 'restylePending';

// Look changes marked in this session, so a run clears only the mark of changes it started after.
let marks = 0;

function tell(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(RESTYLE_CHANGED));
}

export function restylePending(): Promise<boolean> {
  return hasFlag(PENDING_FLAG);
}

// Called when a look change is saved, before its run starts: closing the app before the run ends
// leaves the mark for the next start.
export async function markRestylePending(): Promise<void> {
  marks += 1;
  await setFlag(PENDING_FLAG);
  tell();
}

// ---- the run ----

async function runOnce(listeners: ReadonlySet<RestyleProgress>): Promise<RestyleCounts> {
  const progress = (label: string, index: number, total: number) => {
    for (const listener of listeners) listener(label, index, total);
  };
  const seen = marks;
  await setFlag(PENDING_FLAG);
  tell();
  try {
    const s = await loadSettings();
    const tasks = [
      ...(hostingReady(s) ? await snapshotTasks() : []),
      ...(clientPagesReady(s) ? await clientPageTasks() : []),
    ];
    let done = 0;
    let failed = 0;
    await collectingPurges(async () => {
      for (const [index, task] of tasks.entries()) {
        progress(task.label, index, tasks.length);
        try {
          if (await task.run()) done += 1;
        } catch (e) {
          failed += 1;
          console.error('theme republish', task.label, e);
        }
      }
    });
    progress('Done', tasks.length, tasks.length);
    if (failed === 0 && marks === seen) await clearFlag(PENDING_FLAG);
    return { done, failed };
  } finally {
    tell();
  }
}

let running: Promise<RestyleCounts> | null = null;
// The run waiting for the running one; every call made meanwhile shares it.
let queued: { listeners: Set<RestyleProgress>; promise: Promise<RestyleCounts> } | null = null;

// Publishes every live page again in the current look; answers how many went up and how many
// failed (a page no longer live counts as neither). A call while a run is going is answered by
// one more run, started after it and reading the settings then, so the newest look ends up live.
export function republishAllPages(onProgress?: RestyleProgress): Promise<RestyleCounts> {
  if (queued) {
    if (onProgress) queued.listeners.add(onProgress);
    return queued.promise;
  }
  const listeners = new Set(onProgress ? [onProgress] : []);
  const start = () => {
    const run: Promise<RestyleCounts> = runOnce(listeners).finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  };
  if (!running) return start();
  const settled = running.then(
    () => undefined,
    () => undefined,
  );
  const next = {
    listeners,
    promise: settled.then(() => {
      queued = null;
      return start();
    }),
  };
  queued = next;
  return next.promise;
}

// At start, on the computer that runs the background jobs: a look change that didn't reach every
// page is tried again. Null when nothing was pending.
export async function resumeRestyle(): Promise<RestyleCounts | null> {
  return (await restylePending()) ? republishAllPages() : null;
}
