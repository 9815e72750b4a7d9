// The background jobs and start-up work the app root runs on its timers, in one list. A job whose
// module is not part of the app yet is left out, and the root skips it: each module connects its
// own job here when it lands.

import type { LogSync } from '../pages/tracker';
import { type Settings, loadSettings, runsBackgroundJobs } from '../core/settings/settings';
import type { UpdateOffer } from '../core/ui/updates';
import type { CheckSummary } from '../inbox/check';
import { inboxProblem, setWatchState, watchInbox } from '../inbox/inbox';
import { newsletterBoxReady, syncNewsletter } from '../inbox/newsletter';
import { useJobs } from '../leads/search/leadJobs';
import { clientPagesReady, pollStudioLog } from '../pages/clientSite';
import { hostingReady } from '../pages/hosting';

// Loading the studio jobs' module connects the handlers lower layers call back (the studio log's
// requests, invoice pages and pay links, re-styled pages) before any job or screen may reach one.
import { runStudioJobs } from './studio';

// Each other job's module loads on the job's first run, a chunk of its own, so none of them weighs
// on the start; the timers first run seconds after it.
const updates = () => import('../core/ui/updates');
const inboxCheck = () => import('../inbox/check');
const tracker = () => import('../pages/tracker');
const snapshot = () => import('../pages/snapshot');
const leadStore = () => import('../leads/store/store');
// A watcher's stopper is wanted at once; it stops the watcher once its module has loaded.
function lazyWatch(load: () => Promise<() => () => void>): () => () => void {
  return () => {
    let stop: (() => void) | null = null;
    let stopped = false;
    void load().then((watch) => {
      if (!stopped) stop = watch();
    });
    return () => {
      stopped = true;
      stop?.();
    };
  };
}

// A saved search that ran on schedule, as the report needs it.
export interface SearchRun {
  name: string;
  error?: string;
  note?: string;
  added: number;
  // The new leads went to the half-price audits.
  audited?: boolean;
}

// The inbox check's summary; replies or client e-mail came in when `replies` or `clients` is set.
export type InboxResult = CheckSummary;

interface UpkeepResult {
  added?: number;
  gear?: number;
  backfilled?: number;
}

// The lead finder's running jobs, as the side bar shows them.
export interface JobsView {
  search?: { running: boolean; progress?: { done?: number; total?: number } | null };
  audit?: { running: boolean; progress?: { done?: number; total?: number } | null };
}

export interface Jobs {
  // Updates
  checkForUpdate?: () => Promise<UpdateOffer | null>;
  installUpdate?: (progress: (percent: number | null) => void) => Promise<void>;
  // Sync and backup
  runSync?: () => Promise<unknown>;
  // Whether the jobs that send, publish or fetch may run here now; the stored role when left out.
  isMainComputer?: () => Promise<boolean>;
  runBackup?: () => Promise<unknown>;
  // Studio and payments
  pollStudioLog?: () => Promise<string[]>;
  checkPayments?: () => Promise<number>;
  runStudioJobs?: () => Promise<string[]>;
  // The unlocks owed to galleries whose photos are on this computer, on a computer that isn't the
  // main one (the studio jobs run them there).
  resumeUnlocks?: () => Promise<number>;
  // Leads
  pollAuditBatchesOnce?: () => Promise<number>;
  runDueSearchesOnce?: () => Promise<SearchRun[]>;
  closePastEvents?: () => Promise<number>;
  closeEventsOfClosedVenues?: () => Promise<number>;
  purgeOldLeads?: () => Promise<unknown>;
  sweepOptedOut?: () => Promise<number>;
  counts?: () => Promise<{ pending: number }>;
  useJobs?: () => JobsView;
  // Pitches, client mail, answers and call invites that a send left half-way: drafts go back to
  // the queue, client mail reads failed, and answers and invites are offered again with a warning,
  // at start, on every computer.
  releaseInterruptedSends?: () => Promise<number>;
  // Inbox, follow-ups and the digest
  draftFollowUps?: () => Promise<number>;
  sendDigestIfDue?: () => Promise<unknown>;
  inboxProblem?: (s: Settings) => string | null;
  checkReplies?: () => Promise<InboxResult>;
  // A check that starts after any running one: for a push or a click that must see new mail.
  checkRepliesNow?: () => Promise<InboxResult>;
  draftOpenReplies?: () => Promise<unknown>;
  replySummaryText?: (result: InboxResult) => Promise<string>;
  unhandledReplyCount?: () => Promise<number>;
  watchInbox?: (s: Settings | null) => Promise<unknown>;
  setWatchState?: (state: string) => void;
  newsletterBoxReady?: (s: Settings) => boolean;
  syncNewsletter?: () => Promise<string[]>;
  // Pages on the photographer's hosting
  hostingReady?: (s: Settings) => boolean;
  prefetchLogs?: () => Promise<unknown>;
  collectAnswers?: () => Promise<LogSync>;
  collectViews?: () => Promise<LogSync>;
  refreshSnapshotsOnce?: () => Promise<unknown>;
  refreshSnapshotCtaOnce?: () => Promise<unknown>;
  galleryUpkeep?: () => Promise<UpkeepResult | null>;
  refreshGalleryButtonOnce?: () => Promise<unknown>;
  sweepOrphanPagesOnce?: () => Promise<{ snapshots: number; projects: number } | null>;
  // A look change that didn't reach every live page: published again; null when none was pending.
  resumeRestyle?: () => Promise<{ done: number; failed: number } | null>;
  // Bookings: republishes the open slots when the booking settings change; returns the stopper.
  watchCallWays?: () => () => void;
  // Saved searches: moves their next runs when the hour they run at changes; returns the stopper.
  watchScheduleHour?: () => () => void;
  // The website form: published again a few seconds after a change that shows on it; returns the stopper.
  watchInquiryForm?: () => () => void;
}

// Jobs that can overlap themselves (sync, audits, saved searches, follow-ups, the inbox check,
// reply drafting, the page-tracker reads, the payment checks) are connected through `single`, as
// the timers never wait for each other.
export const JOBS: Jobs = {
  checkForUpdate: async () => (await updates()).checkForUpdate(),
  installUpdate: async (progress) => (await updates()).installUpdate(progress),
  inboxProblem,
  checkReplies: async () => (await inboxCheck()).checkReplies(),
  checkRepliesNow: async () => (await inboxCheck()).checkRepliesNow(),
  replySummaryText: async (result) => (await inboxCheck()).replySummaryText(result),
  unhandledReplyCount: async () => (await import('../inbox/replies')).unhandledReplyCount(),
  sendDigestIfDue: async () => (await import('../inbox/digest')).sendDigestIfDue(),
  draftFollowUps: async () => (await import('../inbox/followUps')).draftFollowUps(),
  draftOpenReplies: async () => (await import('../inbox/answers')).draftOpenReplies(),
  newsletterBoxReady,
  syncNewsletter,
  watchInbox,
  setWatchState,
  hostingReady,
  prefetchLogs: async () => (await tracker()).prefetchLogs(),
  collectAnswers: async () => (await tracker()).collectAnswers(),
  collectViews: async () => (await tracker()).collectViews(),
  sweepOptedOut: async () => (await leadStore()).sweepOptedOut(),
  closePastEvents: async () => (await leadStore()).closePastEvents(),
  closeEventsOfClosedVenues: async () => (await leadStore()).closeEventsOfClosedVenues(),
  counts: async () => (await leadStore()).counts(),
  galleryUpkeep: async () => (await import('../outreach/galleries')).galleryUpkeep(),
  refreshSnapshotsOnce: async () => (await snapshot()).refreshSnapshotsOnce(),
  refreshSnapshotCtaOnce: async () => (await snapshot()).refreshSnapshotCtaOnce(),
  refreshGalleryButtonOnce: async () => (await snapshot()).refreshGalleryButtonOnce(),
  resumeRestyle: async () => (await import('../pages/restyle')).resumeRestyle(),
  useJobs,
  watchScheduleHour: lazyWatch(async () => (await import('../leads/search/savedSearches')).watchScheduleHour),
  watchInquiryForm: lazyWatch(async () => (await import('../pages/inquiryForm')).watchInquiryForm),
  watchCallWays: lazyWatch(async () => (await import('../work/scheduling/sessions')).watchCallWays),
  purgeOldLeads: async () => (await import('../leads/analytics/analytics')).purgeOldLeads(),
  releaseInterruptedSends: async () =>
    (await (await import('../outreach/send')).releaseInterruptedSends()) +
    (await (await import('../work/mail/outbox')).releaseInterruptedOutbox()) +
    (await (await import('../inbox/answers')).releaseInterruptedAnswers()),
  runStudioJobs,
  resumeUnlocks: async () =>
    clientPagesReady(await loadSettings()) ? (await import('../galleries/lifecycle')).resumeUnlocks() : 0,
  pollStudioLog,
  checkPayments: async () => (await import('../work/money/payLinks')).checkPayments(),
  runSync: async () => (await import('../backup/syncRuns')).runSync(),
  isMainComputer: async () => (await import('../backup/syncRuns')).isMainComputer(),
  runBackup: async () => (await import('../backup/backup')).runBackup(),
  sweepOrphanPagesOnce: async () => (await import('../pages/orphans')).sweepOrphanPagesOnce(),
  pollAuditBatchesOnce: async () => (await (await import('../leads/research/batches')).pollAuditBatchesOnce()).finished,
  runDueSearchesOnce: async () =>
    (await (await import('../leads/search/savedSearches')).runDueSearchesOnce()).map((r) => ({
      name: r.name,
      added: r.added,
      ...(r.error ? { error: r.error } : {}),
      ...(r.note ? { note: r.note } : {}),
      ...(r.queued > 0 ? { audited: true } : {}),
    })),
};

export { runsBackgroundJobs };
