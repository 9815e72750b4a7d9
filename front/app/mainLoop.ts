// The app's only scheduler: the background jobs on fixed timers, the start-up work, the badge
// counts and the inbox watcher. On a computer that is not the main one of a synced set, only
// jobs that neither send, publish nor fetch run, so nothing goes out twice, and the unlocks of
// galleries whose photos are on it.

import { useCallback, useEffect, useRef } from 'react';
import { listen } from '../../framework/js/index';
import { afterWritesSettle } from '../core/data/db';
import { errorText } from '../core/lib/errors';
import { JOB_DONE_EVENT } from '../core/ui/jobDone';
import { type NotifyKind, ensureNotifyPermission, setDockBadge } from '../core/ui/notify';
import { type Settings, loadSettings } from '../core/settings/settings';
import type { UpdateOffer } from '../core/ui/updates';
import { plural } from '../core/lib/words';
import { type InboxResult, JOBS, type SearchRun, runsBackgroundJobs } from './jobs';

export { plural };

export { JOB_DONE_EVENT };

const SECOND = 1000;
const MINUTE = 60 * SECOND;

interface LoopHandlers {
  // A toast, and a desktop notification of that kind.
  report(message: string, kind: NotifyKind, tone?: 'error'): void;
  toast(message: string, tone?: 'error'): void;
  offerUpdate(offer: UpdateOffer): void;
  // Counts for the side bar; a key left out keeps its badge as it is.
  setBadges(badges: { queue?: number; replies?: number }): void;
}


// "A", "A and B", "A and B and 3 more".
export function nameList(names: readonly string[]): string {
  const shown = names.slice(0, 2).join(' and ');
  return names.length > 2 ? `${shown} and ${names.length - 2} more` : shown;
}

export function searchReport(run: SearchRun): { message: string; tone?: 'error' } | null {
  const name = `Scheduled search "${run.name}"`;
  if (run.error) return { message: `${name} failed: ${run.error}`, tone: 'error' };
  if (run.note && !run.added) return { message: `${name}: ${run.note}`, tone: 'error' };
  if (run.added > 0) {
    const audited = run.audited ? ', sent for half-price audits' : '';
    return { message: `${name} found ${plural(run.added, 'new lead')}${audited}.` };
  }
  return null;
}

// The inbox's watch key while the inbox is set up, else ''. A change restarts the watcher.
function inboxWatchKey(s: Settings | null): string {
  if (!s || !JOBS.inboxProblem || JOBS.inboxProblem(s)) return '';
  return [s.imapHost, s.imapPort, s.imapUsername || s.smtpUsername].join('|');
}

// With sync on, the stored `syncMain` may be stale: another computer may have become main while
// this one was off. Jobs that send, charge, publish or fetch wait for this run's first pass (or
// its failure, which the Sync page shows), and each run of them asks the shared folder's
// "main.json" first, which names a new main computer before this one's next pass does.
let firstPassEnded: () => void = () => undefined;
const firstPass = new Promise<void>((resolve) => (firstPassEnded = resolve));
// A pass that ends after this (`syncLast`, whoever ran it) brought the other computers' rows.
const pageStarted = new Date().toISOString();

async function mainComputer(): Promise<boolean> {
  if ((await loadSettings()).syncEnabled && JOBS.runSync) await firstPass;
  return JOBS.isMainComputer ? JOBS.isMainComputer() : runsBackgroundJobs(await loadSettings());
}

async function runSyncPass(): Promise<unknown> {
  try {
    return await JOBS.runSync?.();
  } finally {
    firstPassEnded();
  }
}

// Page folders nothing owns come down once per installation, on the main computer with the
// hosting set; with sync on only after a pass of this run, so a page another computer made is
// never taken for a leftover because its lead or project hasn't arrived yet.
async function sweepNow(toast: (message: string) => void): Promise<void> {
  if (!(await mainComputer())) return;
  const s = await loadSettings();
  if (s.orphansSwept || !JOBS.hostingReady?.(s) || (s.syncEnabled && !(s.syncLast > pageStarted))) return;
  const swept = (await JOBS.sweepOrphanPagesOnce?.().catch(() => null)) ?? null;
  const n = swept ? swept.snapshots + swept.projects : 0;
  if (n > 0) toast(`Took down ${plural(n, 'leftover page folder')} from deleted leads and projects.`);
}

// One after another, none dropped: a call that finds the hosting or a pass missing leaves the
// sweep to the next one.
let sweeps: Promise<void> = Promise.resolve();
function sweepOrphans(toast: (message: string) => void): Promise<void> {
  sweeps = sweeps.then(() => sweepNow(toast)).catch(() => undefined);
  return sweeps;
}

// Runs each step on its own: a failure ends only that step.
async function quietly(step: () => Promise<unknown> | undefined): Promise<void> {
  try {
    await step();
  } catch {
    // Background steps try again at their next turn.
  }
}

// Once per page: React's StrictMode mounts the root twice while developing.
let startedOnce = false;

// Returns the badge recount, for screens that change what the badges count.
export function useMainLoop(
  settings: Settings | null,
  currentRoute: string | null,
  handlers: LoopHandlers,
): { recount: () => void } {
  const h = useRef(handlers);
  h.current = handlers;

  // ---- the badge counts ----
  const recount = useRef<() => void>(() => undefined);
  recount.current = () => {
    const { counts, unhandledReplyCount } = JOBS;
    if (counts) void quietly(async () => h.current.setBadges({ queue: (await counts()).pending }));
    if (unhandledReplyCount) {
      void quietly(async () => {
        const replies = await unhandledReplyCount();
        h.current.setBadges({ replies });
        await setDockBadge(replies);
      });
    }
  };

  useEffect(() => {
    recount.current();
  }, [currentRoute]);

  // ---- the inbox check, for its timer and the watcher's push (which needs a check begun after it) ----
  const checkInbox = useRef(async (afterNow = false) => {
    const { replySummaryText, draftOpenReplies } = JOBS;
    const check = afterNow ? JOBS.checkRepliesNow : JOBS.checkReplies;
    if (!check) return;
    const result: InboxResult = await check();
    recount.current();
    const found = result.replies > 0 || (result.clients?.length ?? 0) > 0;
    if (found && replySummaryText) h.current.report(await replySummaryText(result), 'replies');
    // Client mail that didn't arrive is client news, one line each.
    for (const line of result.clientBounces ?? []) h.current.report(line, 'clients');
    void quietly(() => draftOpenReplies?.());
  });

  // ---- the fixed timers and the start-up work ----
  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const intervals: ReturnType<typeof setInterval>[] = [];
    const every = (first: number, period: number, run: () => void) => {
      timers.push(
        setTimeout(() => {
          run();
          intervals.push(setInterval(run, period));
        }, first),
      );
    };
    const report = (message: string, kind: NotifyKind, tone?: 'error') => h.current.report(message, kind, tone);
    const toast = (message: string) => h.current.toast(message);

    every(8 * SECOND, 4 * 60 * MINUTE, () =>
      quietly(async () => {
        const offer = await JOBS.checkForUpdate?.();
        if (offer) h.current.offerUpdate(offer);
      }),
    );

    // A pass that went through may be the first to bring what the orphan sweep waits for.
    const sync = () =>
      void quietly(async () => {
        if (await runSyncPass()) await sweepOrphans(toast);
      });
    every(3 * SECOND, 120 * SECOND, sync);
    window.addEventListener('focus', sync);

    every(MINUTE, MINUTE, async () => {
      if (!(await mainComputer())) return;
      await Promise.all([
        quietly(async () => {
          for (const message of (await JOBS.pollStudioLog?.()) ?? []) report(message, 'clients');
        }),
        quietly(async () => {
          const n = (await JOBS.checkPayments?.()) ?? 0;
          if (n > 0) report(`${plural(n, 'payment')} came in through Stripe.`, 'clients');
        }),
      ]);
    });

    every(6 * SECOND, 300 * SECOND, async () => {
      try {
        await JOBS.runBackup?.();
      } catch (e) {
        report(`Backup didn't work: ${errorText(e)}. It'll try again in an hour; see Settings → Backups.`, 'other', 'error');
      }
      if (!(await mainComputer().catch(() => false))) {
        // A gallery's unlock goes up from the computer that holds its photos, main or not; on the
        // main computer the studio jobs run it.
        await quietly(() => JOBS.resumeUnlocks?.());
        return;
      }
      await quietly(async () => {
        const n = (await JOBS.pollAuditBatchesOnce?.()) ?? 0;
        if (n > 0) report(`${plural(n, 'half-price audit')} finished.`, 'other');
      });
      await quietly(async () => {
        for (const run of (await JOBS.runDueSearchesOnce?.()) ?? []) {
          const r = searchReport(run);
          if (r) report(r.message, 'other', r.tone);
        }
      });
      await quietly(async () => {
        const n = (await JOBS.draftFollowUps?.()) ?? 0;
        if (n > 0) report(`${plural(n, 'follow-up')} drafted and waiting in the approval queue.`, 'other');
      });
      await quietly(async () => {
        for (const message of (await JOBS.runStudioJobs?.()) ?? []) report(message, 'clients');
      });
      await quietly(async () => {
        const past = (await JOBS.closePastEvents?.()) ?? 0;
        if (past > 0) toast(`Closed ${plural(past, 'lead')} whose event has passed.`);
        const venues = (await JOBS.closeEventsOfClosedVenues?.()) ?? 0;
        if (venues > 0) toast(`Closed ${plural(venues, 'event lead')} whose venue said no.`);
      });
      // A digest that didn't go says why; the next one still starts from the last one sent.
      try {
        await JOBS.sendDigestIfDue?.();
      } catch (e) {
        report(errorText(e), 'other', 'error');
      }
    });

    // Badges follow every write to the tables behind them, once a burst of writes has settled.
    const stopRecounts = afterWritesSettle(() => recount.current(), 250);

    const onJobDone = (e: Event) => {
      const { message, tone } = ((e as CustomEvent).detail ?? {}) as { message?: string; tone?: 'error' };
      if (message) report(message, 'other', tone === 'error' ? 'error' : undefined);
    };
    window.addEventListener(JOB_DONE_EVENT, onJobDone);

    // Started and stopped with the root, like the timers.
    const stopCallWays = JOBS.watchCallWays?.();
    const stopScheduleHour = JOBS.watchScheduleHour?.();
    const stopInquiryForm = JOBS.watchInquiryForm?.();

    if (!startedOnce) {
      startedOnce = true;
      void ensureNotifyPermission(true);
      void startUpWork(toast);
    }

    return () => {
      for (const t of timers) clearTimeout(t);
      for (const i of intervals) clearInterval(i);
      stopRecounts();
      window.removeEventListener('focus', sync);
      window.removeEventListener(JOB_DONE_EVENT, onJobDone);
      stopCallWays?.();
      stopScheduleHour?.();
      stopInquiryForm?.();
    };
  }, []);

  // ---- the inbox, newsletter and page trackers: armed while one of them is set up ----
  const inboxReady = inboxWatchKey(settings) !== '';
  const newsletterReady = !!settings && !!JOBS.newsletterBoxReady?.(settings);
  const trackersReady = !!settings && !!JOBS.hostingReady?.(settings) && settings.trackerVersion > 0;
  const minutes = settings?.inboxCheckMinutes ?? 0;
  useEffect(() => {
    if (!inboxReady && !newsletterReady && !trackersReady) return;
    const run = async () => {
      if (!(await mainComputer().catch(() => false))) return;
      const s = await loadSettings();
      const report = h.current.report;
      await Promise.all([
        JOBS.inboxProblem && !JOBS.inboxProblem(s) ? quietly(() => checkInbox.current()) : undefined,
        JOBS.newsletterBoxReady?.(s)
          ? quietly(async () => {
              const names = (await JOBS.syncNewsletter?.()) ?? [];
              if (names.length) h.current.toast(`${nameList(names)} joined your newsletter.`);
            })
          : undefined,
        JOBS.hostingReady?.(s) && s.trackerVersion > 0
          ? (async () => {
              await quietly(() => JOBS.prefetchLogs?.());
              await quietly(async () => {
                const names = (await JOBS.collectAnswers?.())?.names ?? [];
                if (names.length)
                  report(`${names.join(', ')} sent their shoot brief. Your shot list is on the lead page.`, 'views');
              });
              await quietly(async () => {
                const names = (await JOBS.collectViews?.())?.names ?? [];
                if (names.length) report(`${nameList(names)} just opened their Snapshot.`, 'views');
              });
            })()
          : undefined,
      ]);
    };
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void run();
      if (minutes > 0) interval = setInterval(() => void run(), minutes * MINUTE);
    }, 4 * SECOND);
    return () => {
      clearTimeout(first);
      clearInterval(interval);
    };
  }, [inboxReady, newsletterReady, trackersReady, minutes]);

  // ---- a hosting first set during this run gets the orphan sweep that start-up had to skip ----
  const settingsKnown = settings !== null;
  const hostingSet = settingsKnown && !!JOBS.hostingReady?.(settings);
  const hadHosting = useRef<boolean | null>(null);
  useEffect(() => {
    if (!settingsKnown) return;
    const before = hadHosting.current;
    hadHosting.current = hostingSet;
    if (before === false && hostingSet) void sweepOrphans((message) => h.current.toast(message));
  }, [settingsKnown, hostingSet]);

  // ---- the inbox watcher: the core watches the mailbox and says when something arrives ----
  const watchKey = inboxWatchKey(settings);
  useEffect(() => {
    if (!watchKey) return;
    let push: ReturnType<typeof setTimeout> | undefined;
    const stopChanged = listen('inbox-changed', () => {
      clearTimeout(push);
      push = setTimeout(() => {
        void quietly(async () => {
          if (await mainComputer()) await checkInbox.current(true);
        });
      }, 3 * SECOND);
    });
    const stopWatch = listen<{ state?: string }>('inbox-watch', (payload) => {
      if (payload?.state) JOBS.setWatchState?.(payload.state);
    });
    // The settings may arrive after this effect was cleaned up; arming then would undo the disarm.
    let gone = false;
    void quietly(async () => {
      const s = await loadSettings();
      if (!gone) await JOBS.watchInbox?.(s);
    });
    return () => {
      gone = true;
      clearTimeout(push);
      stopChanged();
      stopWatch();
      void quietly(() => JOBS.watchInbox?.(null));
      JOBS.setWatchState?.('off');
    };
  }, [watchKey]);

  return { recount: useCallback(() => recount.current(), []) };
}

// Once at start. The lead purge and the upkeep that publishes or deletes on the hosting run only
// on the main computer; the do-not-contact sweep is local and runs everywhere.
async function startUpWork(toast: (message: string) => void): Promise<void> {
  // Local state: a send cut off by the app stopping, on whichever computer sent it.
  void quietly(() => JOBS.releaseInterruptedSends?.());

  const optedOut = quietly(async () => {
    const n = (await JOBS.sweepOptedOut?.()) ?? 0;
    if (n > 0) toast(`Removed ${plural(n, 'lead')} that ${n === 1 ? 'is' : 'are'} on your do-not-contact list.`);
  });

  const main = await mainComputer().catch(() => false);
  if (main) void quietly(() => JOBS.purgeOldLeads?.());

  const upkeep = quietly(async () => {
    if (!main) return;
    await JOBS.refreshSnapshotsOnce?.();
    await JOBS.refreshSnapshotCtaOnce?.();
    const found = (await JOBS.galleryUpkeep?.().catch(() => null)) ?? null;
    await JOBS.refreshGalleryButtonOnce?.();
    if (found?.added) {
      const one = found.added === 1;
      toast(`Found ${found.added} new ${one ? 'gallery' : 'galleries'} on your site. Pitches can link ${one ? 'it' : 'them'} now.`);
    }
    if (found?.gear) {
      toast(`Filled in ${found.gear} cameras and lenses from your photos. Add lights or a drone in Settings → Your voice.`);
    }
    if (found?.backfilled) toast(`Added a matching gallery button to ${plural(found.backfilled, 'live Snapshot page')}.`);
    await sweepOrphans(toast);
    // The Theme page offers the same run while the mark stays.
    await JOBS.resumeRestyle?.().catch(() => null);
  });

  await Promise.all([optedOut, upkeep]);
}
