// The background jobs and start-up work the app root runs on its timers, in one list. A job whose
// module is not part of the app yet is left out, and the root skips it: each module connects its
// own job here when it lands.

import { runBackup } from '../backup/backup';
import { runSync } from '../backup/syncRuns';
import { type Settings, loadSettings, runsBackgroundJobs } from '../core/settings';
import { type UpdateOffer, checkForUpdate, installUpdate } from '../core/updates';
import { resumeUnlocks } from '../galleries/lifecycle';
import { draftOpenReplies, releaseInterruptedAnswers } from '../inbox/answers';
import { type CheckSummary, checkReplies, replySummaryText } from '../inbox/check';
import { sendDigestIfDue } from '../inbox/digest';
import { draftFollowUps } from '../inbox/followUps';
import { inboxProblem, setWatchState, watchInbox } from '../inbox/inbox';
import { newsletterBoxReady, syncNewsletter } from '../inbox/newsletter';
import { unhandledReplyCount } from '../inbox/replies';
import { purgeOldLeads } from '../leads/analytics';
import { pollAuditBatchesOnce } from '../leads/batches';
import { useJobs } from '../leads/leadJobs';
import { runDueSearchesOnce, watchScheduleHour } from '../leads/savedSearches';
import { closeEventsOfClosedVenues, closePastEvents, counts, sweepOptedOut } from '../leads/store';
import { galleryUpkeep } from '../outreach/galleries';
import { releaseInterruptedSends } from '../outreach/send';
import { clientPagesReady, pollStudioLog } from '../pages/clientSite';
import { hostingReady } from '../pages/hosting';
import { watchInquiryForm } from '../pages/inquiryForm';
import { resumeRestyle } from '../pages/restyle';
import { refreshGalleryButtonOnce, refreshSnapshotCtaOnce, refreshSnapshotsOnce } from '../pages/snapshot';
import { type LogSync, collectAnswers, collectViews, prefetchLogs } from '../pages/tracker';
import { releaseInterruptedOutbox } from '../work/outbox';
import { checkPayments } from '../work/payLinks';
import { watchCallWays } from '../work/sessions';
// Registers the handler of website requests with the studio log's reader.
import '../work/inquiries';
import { runStudioJobs } from './studio';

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

export interface UpkeepResult {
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
  draftOpenReplies?: () => Promise<unknown>;
  replySummaryText?: (result: InboxResult) => string;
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
  checkForUpdate,
  installUpdate,
  inboxProblem,
  checkReplies,
  replySummaryText,
  unhandledReplyCount,
  sendDigestIfDue,
  draftFollowUps,
  draftOpenReplies,
  newsletterBoxReady,
  syncNewsletter,
  watchInbox,
  setWatchState,
  hostingReady,
  prefetchLogs,
  collectAnswers,
  collectViews,
  sweepOptedOut,
  closePastEvents,
  closeEventsOfClosedVenues,
  counts,
  galleryUpkeep,
  refreshSnapshotsOnce,
  refreshSnapshotCtaOnce,
  refreshGalleryButtonOnce,
  resumeRestyle,
  useJobs,
  watchScheduleHour,
  watchInquiryForm,
  watchCallWays,
  purgeOldLeads,
  releaseInterruptedSends: async () =>
    (await releaseInterruptedSends()) + (await releaseInterruptedOutbox()) + (await releaseInterruptedAnswers()),
  runStudioJobs,
  resumeUnlocks: async () => (clientPagesReady(await loadSettings()) ? resumeUnlocks() : 0),
  pollStudioLog,
  checkPayments,
  runSync,
  runBackup: () => runBackup(),
  // Loaded only when it runs: once per installation.
  sweepOrphanPagesOnce: async () => (await import('../pages/orphans')).sweepOrphanPagesOnce(),
  pollAuditBatchesOnce: async () => (await pollAuditBatchesOnce()).finished,
  runDueSearchesOnce: async () =>
    (await runDueSearchesOnce()).map((r) => ({
      name: r.name,
      added: r.added,
      ...(r.error ? { error: r.error } : {}),
      ...(r.note ? { note: r.note } : {}),
      ...(r.queued > 0 ? { audited: true } : {}),
    })),
};

export { runsBackgroundJobs };
