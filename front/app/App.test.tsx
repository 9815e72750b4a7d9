import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Page, newFolder, openPage, removeFolders } from '../../tests/js/page';
import { syncFolderCommands } from '../../tests/js/syncFolder';
import type { Jobs } from './jobs';

// The jobs the root runs, replaced per test; the module's JOBS object is this one.
const fake = vi.hoisted(() => ({ jobs: {} as Record<string, unknown> }));
vi.mock('./jobs', async (importOriginal) => ({ ...(await importOriginal<object>()), JOBS: fake.jobs }));

let page: Page;

function useJobs(jobs: Partial<Jobs>): void {
  for (const k of Object.keys(fake.jobs)) delete fake.jobs[k];
  Object.assign(fake.jobs, jobs);
}

// Lets promises settle and React commit, with the clock moved on by ms.
// Screens load as chunks of their own: a move waits for its chunk before the timers run.
async function pass(ms = 0): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(() => vi.advanceTimersByTimeAsync(i === 0 ? ms : 0));
    await act(() => vi.dynamicImportSettled());
  }
}

async function show(settings: Record<string, unknown> = {}): Promise<void> {
  await page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const { App } = await import('./App');
  render(
    <StrictMode>
      <ToastProvider>
        <App />
      </ToastProvider>
    </StrictMode>,
  );
  await pass();
}

const DONE = { setupDone: { claude: true, home: true, sending: true, domain: true } };

beforeEach(async () => {
  useJobs({});
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  page = await openPage();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  page.close();
  removeFolders();
});

describe('start screen and side bar', () => {
  it('opens a fresh profile on Set-up, with the Setup entry', async () => {
    await show();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Set up VISTREL');
    expect(screen.getByRole('button', { name: 'Finish steps 1 to 4' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Setup' }).className).toBe('active');
    expect(screen.getByText('US only · v1.0')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'VISTREL' })).toBeTruthy();
  });

  it('opens on Today once the required steps are done, and later changes never move the user', async () => {
    await show(DONE);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Today');
    expect(screen.queryByRole('button', { name: 'Setup' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Leads' }));
    await pass();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Leads');
    expect(screen.getByRole('button', { name: 'Leads' }).className).toBe('active');
    await act(() => page.settings.saveSettings({ setupDone: {} }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Leads');
    fireEvent.click(screen.getByRole('button', { name: 'About VISTREL' }));
    await pass();
    expect(screen.getByRole('button', { name: 'About VISTREL' }).className).toBe('active');
  });

  // A screen that stayed up, or stayed in the page hidden, while the next one's chunk loaded went
  // when the chunk came in, so a click meant for it landed on the next screen or on nothing.
  it("leaves the last screen at the click: the next one's title and side-bar entry stand until its chunk is in", async () => {
    await show(DONE);
    fireEvent.click(screen.getByRole('button', { name: 'Galleries' }));
    expect(document.querySelector('main')!.innerHTML).toBe('<header class="page-head"><h1>Galleries</h1></header>');
    expect(screen.getByRole('button', { name: 'Galleries' }).className).toBe('active');
    expect(screen.getByRole('button', { name: 'Today' }).className).toBe('');
    await pass();
    expect(document.querySelector('main .galleries-page h1')?.textContent).toBe('Galleries');
  });

  it('draws an icon on every side-bar button that adds no text, and names the icon-only ones', async () => {
    await show();
    const buttons = [...document.querySelectorAll('nav.side button')];
    expect(buttons.map((b) => b.textContent)).toEqual([
      ...['Today', 'Find leads', 'Leads', 'Approval queue', 'Replies', 'Analytics'],
      ...['Clients', 'Calendar', 'Money', 'Galleries', 'Setup', '', ''],
    ]);
    for (const b of buttons) {
      expect(b.querySelectorAll('svg'), b.textContent ?? '').toHaveLength(1);
      const icon = b.querySelector('svg');
      expect(icon?.getAttribute('aria-hidden')).toBe('true');
      expect(icon?.children.length).toBeGreaterThan(0);
    }
    for (const name of ['Settings', 'About VISTREL']) {
      expect(screen.getByRole('button', { name }).getAttribute('title')).toBe(name);
    }
  });

  it('shows the lead finder\'s running job and opens Find leads from it', async () => {
    useJobs({ useJobs: () => ({ search: { running: true, progress: { done: 2, total: 9 } } }) });
    await show(DONE);
    fireEvent.click(screen.getByTitle('Open Find leads'));
    await pass();
    expect(screen.getByTitle('Open Find leads').textContent).toBe('Searching 2/9');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Find leads');
  });
});

describe('timers', () => {
  it('runs each job at its first time and period, once under StrictMode', async () => {
    const runSync = vi.fn(async () => undefined);
    const checkForUpdate = vi.fn(async () => null);
    const runBackup = vi.fn(async () => undefined);
    const pollStudioLog = vi.fn(async () => []);
    useJobs({ runSync, checkForUpdate, runBackup, pollStudioLog });
    await show(DONE);

    await pass(2999);
    expect(runSync).not.toHaveBeenCalled();
    await pass(1);
    expect(runSync).toHaveBeenCalledTimes(1);
    await pass(3000); // 6 s
    expect(runBackup).toHaveBeenCalledTimes(1);
    await pass(2000); // 8 s
    expect(checkForUpdate).toHaveBeenCalledTimes(1);
    await pass(52_000); // 60 s
    expect(pollStudioLog).toHaveBeenCalledTimes(1);
    await pass(63_000); // 123 s
    expect(runSync).toHaveBeenCalledTimes(2);
    await pass(183_000); // 306 s
    expect(runSync).toHaveBeenCalledTimes(3); // 3, 123 and 243 s
    expect(runBackup).toHaveBeenCalledTimes(2);
    expect(pollStudioLog).toHaveBeenCalledTimes(5);

    fireEvent.focus(window);
    expect(runSync).toHaveBeenCalledTimes(4);
  });

  it('gives a second caller of a running job that run', async () => {
    const { single } = await import('../core/lib/async');
    let finish: () => void = () => undefined;
    const run = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const guarded = single(run);
    const a = guarded();
    expect(guarded()).toBe(a);
    finish();
    await a;
    guarded();
    expect(run).toHaveBeenCalledTimes(2);
  });

  it.each([
    { name: 'the main computer', settings: { syncEnabled: true, syncMain: true }, main: true },
    { name: 'sync off', settings: { syncEnabled: false, syncMain: false }, main: true },
    { name: 'another computer of a synced set', settings: { syncEnabled: true, syncMain: false }, main: false },
  ])('on $name runs the jobs that send, publish or fetch: $main', async ({ settings, main }) => {
    const jobs = {
      runSync: vi.fn(async () => undefined),
      runBackup: vi.fn(async () => undefined),
      checkForUpdate: vi.fn(async () => null),
      pollAuditBatchesOnce: vi.fn(async () => 0),
      draftFollowUps: vi.fn(async () => 0),
      checkPayments: vi.fn(async () => 0),
      purgeOldLeads: vi.fn(async () => undefined),
      refreshSnapshotsOnce: vi.fn(async () => undefined),
      sweepOptedOut: vi.fn(async () => 0),
    };
    useJobs(jobs);
    await show({ ...DONE, ...settings });
    await pass(61_000);
    for (const everywhere of ['runSync', 'runBackup', 'checkForUpdate', 'sweepOptedOut'] as const) {
      expect(jobs[everywhere], everywhere).toHaveBeenCalled();
    }
    for (const mainOnly of ['pollAuditBatchesOnce', 'draftFollowUps', 'checkPayments', 'purgeOldLeads', 'refreshSnapshotsOnce'] as const) {
      expect(jobs[mainOnly].mock.calls.length > 0, mainOnly).toBe(main);
    }
  });

  it.each([
    { name: 'the main computer', syncMain: true, studio: 1, unlocks: 0 },
    { name: 'another computer of a synced set', syncMain: false, studio: 0, unlocks: 1 },
  ])("on $name sends the unlocks of galleries whose photos are there, in the five-minute round", async ({ syncMain, studio, unlocks }) => {
    const jobs = { runSync: vi.fn(async () => undefined), runStudioJobs: vi.fn(async () => []), resumeUnlocks: vi.fn(async () => 0) };
    useJobs(jobs);
    await show({ ...DONE, syncEnabled: true, syncMain });
    await pass(6_000);
    // On the main computer the studio jobs run them.
    expect(jobs.runStudioJobs).toHaveBeenCalledTimes(studio);
    expect(jobs.resumeUnlocks).toHaveBeenCalledTimes(unlocks);
  });

  it('recounts the badges at start and once after a burst of writes', async () => {
    const counts = vi.fn(async () => ({ pending: 3 }));
    const unhandledReplyCount = vi.fn(async () => 2);
    useJobs({ counts, unhandledReplyCount });
    await show(DONE);
    const atStart = counts.mock.calls.length;
    expect(atStart).toBeGreaterThan(0);
    expect(screen.getByRole('button', { name: 'Approval queue 3' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Replies 2' })).toBeTruthy();
    expect(page.transport.desktop.badge).toBe(2);

    for (let i = 0; i < 3; i++) {
      window.dispatchEvent(new Event('app:counts-changed'));
      await pass(100);
    }
    expect(counts).toHaveBeenCalledTimes(atStart);
    unhandledReplyCount.mockResolvedValue(0);
    await pass(150);
    expect(counts).toHaveBeenCalledTimes(atStart + 1);
    expect(screen.queryByRole('button', { name: 'Replies 2' })).toBeNull();
    expect(page.transport.desktop.badge).toBe(0);
  });

  it('checks the inbox once when the interval is 0, and once after a burst of pushes', async () => {
    const checkReplies = vi.fn(async () => ({ scanned: 1, replies: 1, unsubscribes: 0, bounces: 0 }));
    const watchInbox = vi.fn(async () => undefined);
    const setWatchState = vi.fn();
    useJobs({
      inboxProblem: () => null,
      checkReplies,
      checkRepliesNow: checkReplies,
      replySummaryText: async () => '1 new reply.',
      watchInbox,
      setWatchState,
    });
    await show({ ...DONE, inboxCheckMinutes: 0, imapHost: 'imap.test', imapUsername: 'me' });
    expect(watchInbox).toHaveBeenCalledWith(expect.objectContaining({ imapHost: 'imap.test' }));
    await pass(4000);
    expect(checkReplies).toHaveBeenCalledTimes(1);
    expect(screen.getByText('1 new reply.')).toBeTruthy();
    await pass(3_600_000);
    expect(checkReplies).toHaveBeenCalledTimes(1);

    for (let i = 0; i < 3; i++) {
      act(() => page.transport.emit('inbox-changed'));
      await pass(1000);
    }
    expect(checkReplies).toHaveBeenCalledTimes(1);
    await pass(2000);
    expect(checkReplies).toHaveBeenCalledTimes(2);

    act(() => page.transport.emit('inbox-watch', { state: 'idle' }));
    expect(setWatchState).toHaveBeenCalledWith('idle');
    // A new mailbox stops the watcher and starts it again.
    await act(() => page.settings.saveSettings({ imapUsername: 'other' }));
    await pass();
    expect(watchInbox).toHaveBeenCalledWith(null);
    expect(setWatchState).toHaveBeenCalledWith('off');
    expect(watchInbox).toHaveBeenLastCalledWith(expect.objectContaining({ imapUsername: 'other' }));
  });

  it('files mail that arrives during a running check with a check that starts after it', async () => {
    // The mailbox as the check reads it: the timer's check is under way when the reply lands.
    const { singleOrFresh } = await import('../core/lib/async');
    let inbox = 0;
    let release = () => {};
    let runs = 0;
    const runs$ = singleOrFresh(async () => {
      runs++;
      const seen = inbox;
      if (runs === 1) await new Promise<void>((r) => (release = r));
      return { scanned: seen, replies: seen, unsubscribes: 0, bounces: 0 };
    });
    useJobs({
      inboxProblem: () => null,
      checkReplies: runs$.shared,
      checkRepliesNow: runs$.fresh,
      replySummaryText: async (r) => `${r.replies} new replies.`,
      watchInbox: async () => undefined,
      setWatchState: () => undefined,
    });
    await show({ ...DONE, inboxCheckMinutes: 0, imapHost: 'imap.test', imapUsername: 'me' });
    await pass(4000);
    expect(runs).toBe(1);
    inbox = 1;
    act(() => page.transport.emit('inbox-changed'));
    await pass(3000);
    release();
    await pass();
    expect(runs).toBe(2);
    expect(screen.getByText('1 new replies.')).toBeTruthy();
  });

  it('arms the core watcher on the mailbox, shows its state, and disarms it on a change and at the end', async () => {
    // The inbox jobs as jobs.ts connects them.
    const { JOBS } = await vi.importActual<typeof import('./jobs')>('./jobs');
    useJobs({ inboxProblem: JOBS.inboxProblem, watchInbox: JOBS.watchInbox, setWatchState: JOBS.setWatchState });
    const inbox = await import('../inbox/inbox');
    const watches: unknown[] = [];
    const invoke = page.transport.invoke.bind(page.transport);
    vi.spyOn(page.transport, 'invoke').mockImplementation(async (name, args) => {
      if (name !== 'imap_watch') return invoke(name, args);
      watches.push(args?.config);
      return null;
    });
    const mailbox = { host: 'imap.test', port: 993, username: 'me@x.test' };

    await show({ ...DONE, imapHost: 'imap.test', imapUsername: '', smtpUsername: 'me@x.test' });
    expect(watches.at(-1)).toEqual(mailbox);
    act(() => page.transport.emit('inbox-watch', { state: 'live', detail: '' }));
    expect(inbox.getWatchState()).toBe('live');

    await act(() => page.settings.saveSettings({ imapPort: 143 }));
    await pass();
    expect(watches.slice(-2)).toEqual([null, { ...mailbox, port: 143 }]);
    expect(inbox.getWatchState()).toBe('off');

    // An inbox that is no longer set up is not watched.
    await act(() => page.settings.saveSettings({ imapHost: '' }));
    await pass();
    expect(watches.at(-1)).toBeNull();
    const count = watches.length;
    act(() => page.transport.emit('inbox-watch', { state: 'offline', detail: 'x' }));
    expect(inbox.getWatchState()).toBe('off');

    await act(() => page.settings.saveSettings({ imapHost: 'imap.test' }));
    await pass();
    cleanup();
    expect(watches.slice(count)).toEqual([{ ...mailbox, port: 143 }, null]);
  });
});

describe('reports', () => {
  it('shows what the jobs did, and tells the desktop when asked to', async () => {
    useJobs({
      checkPayments: async () => 2,
      runBackup: async () => Promise.reject('The backup folder is gone.'),
    });
    await show({ ...DONE, notifyWhenFocused: true });
    await pass(6000);
    expect(screen.getByRole('alert').textContent).toBe(
      "Backup didn't work: The backup folder is gone.. It'll try again in an hour; see Settings → Backups.",
    );
    await pass(54_000);
    expect(screen.getByRole('status').textContent).toBe('2 payments came in through Stripe.');
    expect(page.transport.desktop.notifications.map((n) => n.body)).toEqual(['2 payments came in through Stripe.']);
  });

  it("tells of client mail that bounced as client news, with the inbox's summary of replies apart", async () => {
    const line = 'Your email “Invoice for Spring Gala” didn\'t reach lena@ortiz.tset: User unknown.';
    useJobs({
      inboxProblem: () => null,
      checkReplies: async () => ({ scanned: 2, replies: 0, unsubscribes: 0, bounces: 0, clients: [], clientBounces: [line] }),
      replySummaryText: async () => 'Should not show.',
    });
    await show({ ...DONE, notifyWhenFocused: true, notifyReplies: false, inboxCheckMinutes: 0, imapHost: 'imap.test', imapUsername: 'me' });
    await pass(4000);
    expect(screen.getByRole('status').textContent).toBe(line);
    expect(page.transport.desktop.notifications.map((n) => n.body)).toEqual([line]);
  });

  it.each([
    { n: 1, text: '1 half-price audit finished.' },
    { n: 3, text: '3 half-price audits finished.' },
  ])('reports finished half-price audits: $text', async ({ n, text }) => {
    useJobs({ pollAuditBatchesOnce: async () => n });
    await show(DONE);
    await pass(6000);
    expect(screen.getByRole('status').textContent).toBe(text);
  });

  it('says when the daily digest did not send', async () => {
    useJobs({ sendDigestIfDue: async () => Promise.reject(new Error("The daily digest didn't send: The mail server refused the login.")) });
    await show(DONE);
    await pass(6000);
    expect(screen.getByRole('alert').textContent).toBe("The daily digest didn't send: The mail server refused the login.");
  });

  it.each([
    { run: { name: 'Cafes', error: 'no key', added: 0 }, text: 'Scheduled search "Cafes" failed: no key', tone: 'error' },
    { run: { name: 'Cafes', note: 'Nothing new nearby.', added: 0 }, text: 'Scheduled search "Cafes": Nothing new nearby.', tone: 'error' },
    { run: { name: 'Cafes', added: 1 }, text: 'Scheduled search "Cafes" found 1 new lead.' },
    { run: { name: 'Cafes', added: 4, audited: true }, text: 'Scheduled search "Cafes" found 4 new leads, sent for half-price audits.' },
  ])('words a saved search: $text', async ({ run, text, tone }) => {
    const { searchReport } = await import('./mainLoop');
    expect(searchReport(run)).toEqual(tone ? { message: text, tone } : { message: text });
  });

  it.each([
    { names: ['Ana'], text: 'Ana' },
    { names: ['Ana', 'Bo'], text: 'Ana and Bo' },
    { names: ['Ana', 'Bo', 'Cy', 'Di', 'Ed'], text: 'Ana and Bo and 3 more' },
  ])('lists names: $text', async ({ names, text }) => {
    const { nameList } = await import('./mainLoop');
    expect(nameList(names)).toBe(text);
  });
});

describe('the update bar', () => {
  it('offers an update until "Later", and only a different version again', async () => {
    let offer = { version: '1.0.1', notes: '' };
    const installUpdate = vi.fn(async (progress: (p: number | null) => void) => {
      progress(40);
      throw 'The download stopped.';
    });
    useJobs({ checkForUpdate: async () => offer, installUpdate });
    await show(DONE);
    await pass(8000);
    expect(screen.getByText('VISTREL 1.0.1 is ready.').parentElement?.textContent).toBe(
      'VISTREL 1.0.1 is ready. Your data stays as it is.',
    );

    fireEvent.click(screen.getByRole('button', { name: 'Update and restart' }));
    await pass();
    expect(screen.getByRole('alert').textContent).toBe("The update didn't install: The download stopped.");
    expect((screen.getByRole('button', { name: 'Update and restart' }) as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByText(/is ready/)).toBeNull();
    await pass(4 * 3_600_000);
    expect(screen.queryByText(/is ready/)).toBeNull();
    offer = { version: '1.0.2', notes: '' };
    await pass(4 * 3_600_000);
    expect(screen.getByText('VISTREL 1.0.2 is ready.')).toBeTruthy();
  });
});

describe('two computers of one business', () => {
  let cloud: string;
  // The hosting as folders under each site's base path; what the sweep deleted.
  let sites: Record<string, string[]>;
  let deleted: string[][];

  const siteOf = (args: Record<string, unknown>) => (args.config as { basePath: string }).basePath;

  // A computer's profile, with the core's sync folder and hosting commands on loopback.
  function computer(name: string, dir?: string): Promise<Page> {
    return openPage(dir, {
      machineKey: `key-${name}`.padEnd(64, '0'),
      commands: {
        ...syncFolderCommands(),
        sync_computer_name: () => name,
        sftp_list_dirs: (args) => sites[siteOf(args)] ?? [],
        sftp_read_many: (args) => (args.reads as unknown[]).map(() => ({ size: 100, text: '' })),
        sftp_delete: (args) => {
          const folders = args.folders as string[];
          deleted.push(folders);
          sites[siteOf(args)] = (sites[siteOf(args)] ?? []).filter((f) => !folders.includes(f));
          return folders.length;
        },
      },
    });
  }

  // Turns sync on through the shared folder, on a page of its own.
  async function joined(name: string): Promise<{ page: Page; runs: typeof import('../backup/syncRuns') }> {
    const p = await computer(name);
    const runs = await import('../backup/syncRuns');
    await runs.enableSync(cloud);
    return { page: p, runs };
  }

  // The desk, main first, opened again after the laptop took the role while it was closed.
  async function deskAfterHandOver(): Promise<Page> {
    const desk = await joined('Desk');
    const laptop = await joined('Laptop');
    await laptop.runs.makeMainComputer();
    laptop.page.close();
    desk.page.close();
    return computer('Desk', desk.page.configDir);
  }

  // Until the window's pass (real file and database work) has ended.
  async function until(done: () => Promise<boolean>): Promise<void> {
    for (let i = 0; i < 200 && !(await done()); i++) {
      await act(() => vi.advanceTimersByTimeAsync(0));
      await new Promise((r) => setImmediate(r));
    }
    expect(await done()).toBe(true);
  }

  const HOSTING = { sftpHost: 'host.example', sftpUsername: 'sam', sftpBasePath: '/www/snap', snapshotBaseUrl: 'https://studio.example/snap/' };
  const PROJECT_PAGE = 'qrstuvwxyz2345678923';
  const LEFTOVER = 'zzzzyyyyxxxxwwwwvvvv';
  const AT = '2026-01-01T00:00:00.000Z';

  beforeEach(() => {
    cloud = newFolder();
    sites = { '/www/snap': [], '/www/clients': [PROJECT_PAGE, LEFTOVER] };
    deleted = [];
    page.close();
  });

  it('a former main computer, off while another became main, sends nothing before its first pass says so', async () => {
    page = await deskAfterHandOver();
    const { runSync } = await import('../backup/syncRuns');
    let start: () => void = () => undefined;
    const started = new Promise<void>((r) => (start = r));
    const sends = {
      checkReplies: vi.fn(async () => ({ scanned: 0, replies: 0, unsubscribes: 0, bounces: 0 })),
      runStudioJobs: vi.fn(async () => []),
      draftFollowUps: vi.fn(async () => 0),
      checkPayments: vi.fn(async () => 0),
      purgeOldLeads: vi.fn(async () => undefined),
    };
    const runBackup = vi.fn(async () => undefined);
    useJobs({ ...sends, runBackup, inboxProblem: () => null, runSync: async () => (await started, runSync()) });
    await show({ ...DONE, inboxCheckMinutes: 0, imapHost: 'imap.test', imapUsername: 'me' });
    expect((await page.settings.loadSettings()).syncMain).toBe(true);

    await pass(6000); // the pass is slow: the inbox check and the jobs are due meanwhile
    expect(runBackup).toHaveBeenCalledTimes(1);
    start();
    await until(async () => (await page.settings.loadSettings()).syncLast !== '');
    await pass(300_000);
    expect((await page.settings.loadSettings()).syncMain).toBe(false);
    for (const [name, job] of Object.entries(sends)) expect(job.mock.calls.length, name).toBe(0);
  });

  it('a main computer that another has just taken over from sends nothing, its pass not yet run', async () => {
    page = await deskAfterHandOver();
    const { isMainComputer } = await import('../backup/syncRuns');
    const sends = {
      pollStudioLog: vi.fn(async () => []),
      checkPayments: vi.fn(async () => 0),
      runStudioJobs: vi.fn(async () => []),
      draftFollowUps: vi.fn(async () => 0),
      purgeOldLeads: vi.fn(async () => undefined),
    };
    // Off the main computer, the five-minute round sends only the unlocks of galleries whose photos are here.
    const resumeUnlocks = vi.fn(async () => 0);
    useJobs({ ...sends, resumeUnlocks, isMainComputer, runSync: async () => null });
    await show(DONE);
    expect((await page.settings.loadSettings()).syncMain).toBe(true);

    await pass(6000);
    await until(async () => resumeUnlocks.mock.calls.length > 0);
    await pass(60_000);
    for (const [name, job] of Object.entries(sends)) expect(job.mock.calls.length, name).toBe(0);
  });

  it('runs the jobs on the stored setting once a first pass fails', async () => {
    page = await computer('Desk');
    let fail: () => void = () => undefined;
    const failed = new Promise<void>((r) => (fail = r));
    const runStudioJobs = vi.fn(async () => []);
    useJobs({ runStudioJobs, runSync: async () => (await failed, Promise.reject(new Error('The sync folder is gone.'))) });
    await show({ ...DONE, syncEnabled: true, syncFolder: cloud, syncMain: true });
    await pass(6000);
    expect(runStudioJobs).not.toHaveBeenCalled();
    fail();
    await pass();
    expect(runStudioJobs).toHaveBeenCalledTimes(1);
  });

  async function sweepJobs(): Promise<void> {
    const { runSync } = await import('../backup/syncRuns');
    const { hostingReady } = await import('../pages/hosting');
    const { sweepOrphanPagesOnce } = await import('../pages/orphans');
    useJobs({ runSync, hostingReady, sweepOrphanPagesOnce });
  }

  it("sweeps leftover pages only after a pass brought the other computer's projects", async () => {
    const desk = await joined('Desk');
    desk.page.close();
    const laptop = await joined('Laptop');
    const db = await laptop.page.db.db();
    await db.execute("INSERT INTO clients (id, name, created_at, updated_at) VALUES ('c1', 'Maya', $1, $1)", [AT]);
    await db.execute(
      "INSERT INTO projects (id, client_id, title, slug, created_at, updated_at) VALUES ('p1', 'c1', 'Headshots', $1, $2, $2)",
      [PROJECT_PAGE, AT],
    );
    await laptop.runs.runSync();
    laptop.page.close();

    page = await computer('Desk', desk.page.configDir);
    await sweepJobs();
    await show({ ...DONE, ...HOSTING });
    await pass(3000);
    await until(async () => deleted.length > 0);
    expect(deleted).toEqual([[LEFTOVER]]);
    expect(screen.getByRole('status').textContent).toBe('Took down 1 leftover page folder from deleted leads and projects.');
  });

  it('sweeps an installation whose hosting is set after it started', async () => {
    sites['/www/clients'] = [LEFTOVER];
    page = await computer('Desk');
    await sweepJobs();
    await show(DONE);
    await pass(10_000);
    expect(deleted).toEqual([]);
    await act(() => page.settings.saveSettings(HOSTING));
    await until(async () => deleted.length > 0);
    expect(deleted).toEqual([[LEFTOVER]]);
  });
});
