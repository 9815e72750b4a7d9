// The client-work step of the five-minute jobs: the upkeep of client mail, hosted client pages and
// galleries, in a fixed order, each on its own so one failure never stops the rest. The last
// failure is kept in the settings for the Settings screen. Each job's module connects it below
// when it lands; a job not connected is skipped.

import { singleOrFresh } from '../core/lib/async';
import { errorText } from '../core/lib/errors';
import { type Settings, loadSettings, saveSettings } from '../core/settings/settings';
import {
  closeExpiredGalleries,
  closeOldProjectPages,
  markMissedUnlocks,
  resumeUnlocks,
  rewriteGalleryPage,
} from '../galleries/lifecycle';
import { checkRefusedPosts, clientPagesReady, collectingPurges, pollStudioLog } from '../pages/clientSite';
import { RESTYLE_PUBLISHERS, clientPageTasks } from '../pages/restyle';
import { takeDownListedPages } from '../pages/takeDown';
// Loading these modules (and the galleries' lifecycle above) also routes the booking pages'
// requests, the website form's requests, the shoot briefs and the gallery pages' hearts and views
// to them, before the first poll.
import '../work/scheduling/bookings';
import '../work/clients/inquiries';
import '../work/brief/projectBrief';
import { seedContractTemplates } from '../work/proposals/contracts';
import { publishInvoice } from '../work/money/invoicePage';
import { settleInvoiceStatuses } from '../work/money/invoices';
import { failStuckOutbox } from '../work/mail/outbox';
import { checkPayments } from '../work/money/payLinks';
import { publishPortal } from '../work/portal/portal';
// Loading the proposals module also routes the studio log's signatures and proposal views to it.
import { invoiceSignedProposals, republishProposal } from '../work/proposals/proposals';
import { ensureCallBookable, publishSlots, refreshSlotsIfStale } from '../work/scheduling/sessions';
import { seedTemplates } from '../work/mail/templates';
import { runTimedAutomations } from '../work/scheduling/timed';

type Job = () => Promise<unknown>;

interface StudioJobs {
  // Once per page, before the first run's steps.
  seedContractTemplates?: Job;
  seedTemplates?: Job;
  // Each answers the texts to show, when it has any.
  pollStudioLog?: Job;
  checkRefusedPosts?: Job;
  invoiceSignedProposals?: Job;
  checkPayments?: Job;
  markMissedUnlocks?: Job;
  settleInvoiceStatuses?: Job;
  runTimedAutomations?: Job;
  resumeUnlocks?: Job;
  closeExpiredGalleries?: Job;
  closeOldProjectPages?: Job;
  takeDownListedPages?: Job;
  failStuckOutbox?: Job;
  ensureCallBookable?: Job;
  refreshSlotsIfStale?: Job;
}

export const STUDIO_JOBS: StudioJobs = {
  pollStudioLog,
  checkRefusedPosts,
  invoiceSignedProposals,
  // Payments it records are in the projects' history; the minute timer is what tells of them.
  checkPayments,
  markMissedUnlocks,
  settleInvoiceStatuses,
  seedContractTemplates,
  seedTemplates,
  runTimedAutomations,
  failStuckOutbox,
  ensureCallBookable,
  refreshSlotsIfStale,
  resumeUnlocks,
  closeExpiredGalleries,
  closeOldProjectPages,
  takeDownListedPages,
};

// The client pages' publishers, for `republishLook` and the Theme screen's run alike.
Object.assign(RESTYLE_PUBLISHERS, {
  proposal: republishProposal,
  invoice: publishInvoice,
  gallery: rewriteGalleryPage,
  portal: publishPortal,
  slots: publishSlots,
});

// The look the published client pages should carry.
const STUDIO_LOOK_VERSION = 3;

const lookIsOld = (s: Settings) => (Number(s.studioLookVersion) || 0) < STUDIO_LOOK_VERSION;

interface StudioStep {
  label: string;
  // Runs only while the clients site is set up.
  onlyWhenReady: boolean;
  job: (s: Settings) => Promise<unknown> | undefined;
}

// Counts of refused posts change only under a flood: a look each quarter hour tells of one soon
// enough, without another login to each site every minute.
const REFUSED_LOOK_MS = 15 * 60_000;
let refusedLookedAt = Number.NEGATIVE_INFINITY;
function refusedLookDue(): boolean {
  if (Date.now() - refusedLookedAt < REFUSED_LOOK_MS) return false;
  refusedLookedAt = Date.now();
  return true;
}

export const STUDIO_STEPS: readonly StudioStep[] = [
  { label: 'inbox', onlyWhenReady: true, job: () => STUDIO_JOBS.pollStudioLog?.() },
  // The posts the public pages turned away meanwhile, which no line of a log shows: the client
  // pages' and the lead brief inbox's, each read while its site is set up.
  { label: 'refused', onlyWhenReady: false, job: () => (refusedLookDue() ? STUDIO_JOBS.checkRefusedPosts?.() : undefined) },
  // The invoice of a signature accepted just before the app quit; the first run follows each start.
  { label: 'signed', onlyWhenReady: false, job: () => STUDIO_JOBS.invoiceSignedProposals?.() },
  { label: 'payments', onlyWhenReady: false, job: () => STUDIO_JOBS.checkPayments?.() },
  // The unlocks a stop left unmarked, run by the unlocks' step. Before the invoices' step, so the
  // galleries that step opens for an invoice it finds paid are not marked twice at once.
  { label: 'paid galleries', onlyWhenReady: false, job: () => STUDIO_JOBS.markMissedUnlocks?.() },
  // Before the timed rules, whose catch-up then mails an invoice it finds paid in full.
  { label: 'invoices', onlyWhenReady: false, job: () => STUDIO_JOBS.settleInvoiceStatuses?.() },
  { label: 'timed', onlyWhenReady: false, job: () => STUDIO_JOBS.runTimedAutomations?.() },
  { label: 'unlocks', onlyWhenReady: true, job: () => STUDIO_JOBS.resumeUnlocks?.() },
  { label: 'closing', onlyWhenReady: true, job: () => STUDIO_JOBS.closeExpiredGalleries?.() },
  { label: 'old pages', onlyWhenReady: true, job: () => STUDIO_JOBS.closeOldProjectPages?.() },
  // Pages of removed leads and projects that the hosting couldn't take down then, on either site.
  { label: 'removed pages', onlyWhenReady: false, job: () => STUDIO_JOBS.takeDownListedPages?.() },
  { label: 'stuck', onlyWhenReady: false, job: () => STUDIO_JOBS.failStuckOutbox?.() },
  { label: 'call', onlyWhenReady: false, job: () => STUDIO_JOBS.ensureCallBookable?.() },
  { label: 'slots', onlyWhenReady: false, job: () => STUDIO_JOBS.refreshSlotsIfStale?.() },
  { label: 'look', onlyWhenReady: true, job: (s) => (lookIsOld(s) ? republishLook() : undefined) },
];

// Set before the first attempt: a seed that failed waits for the next start.
let seeded = false;

async function run(): Promise<string[]> {
  // The sync's module loads with the first run, as the app root's jobs load theirs.
  if (!(await (await import('../backup/syncRuns')).isMainComputer())) return [];
  if (!seeded) {
    seeded = true;
    await STUDIO_JOBS.seedContractTemplates?.();
    await STUDIO_JOBS.seedTemplates?.();
  }
  const settings = await loadSettings();
  const ready = clientPagesReady(settings);
  const messages: string[] = [];
  for (const step of STUDIO_STEPS) {
    if (step.onlyWhenReady && !ready) continue;
    try {
      const out = await step.job(settings);
      if (Array.isArray(out)) messages.push(...out.filter((m): m is string => typeof m === 'string'));
    } catch (e) {
      console.error(`Studio job "${step.label}" failed:`, e);
      await saveSettings({ studioLastError: `${new Date().toISOString()} ${step.label}: ${errorText(e)}` }).catch(
        () => undefined,
      );
    }
  }
  return messages;
}

// One run at a time: the timer's tick shares the one in flight, while "Check now" clicked during a
// run gets one more after it, so it reports what changed since that run began.
const studioRuns = singleOrFresh(run);
export const runStudioJobs: () => Promise<string[]> = studioRuns.shared;
export const checkStudioNow: () => Promise<string[]> = studioRuns.fresh;

// Every live client page is built again in the current look, once per database: the version is
// saved even when some pages failed, which the console records.
export async function republishLook(): Promise<void> {
  const tasks = await clientPageTasks();
  await collectingPurges(async () => {
    for (const task of tasks) {
      try {
        await task.run();
      } catch (e) {
        console.error(`look ${task.kind}`, ...(task.id ? [task.id] : []), e);
      }
    }
  });
  await saveSettings({ studioLookVersion: STUDIO_LOOK_VERSION });
}
