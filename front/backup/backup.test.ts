import { existsSync, statSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';

type Args = Record<string, unknown>;

const HOUR = 3_600_000;
const TMP = '/config/backup-in-progress.db';
const DEFAULT_FOLDER = '~/Documents/VISTREL Backups';

// What the core was asked, in order, and what its backup and restore answer next.
let calls: { name: string; args: Args }[];
let storeAnswer: (args: Args) => unknown;
let restoreAnswer: (args: Args) => unknown;
let walAtRestore: number | null;
// The computer's name as the core answers it; null: the command fails.
let computerName: string | null;

const ctx = usePage({
  commands: {
    backup_tmp_path: () => TMP,
    backup_default_folder: () => DEFAULT_FOLDER,
    sync_computer_name: () => {
      if (computerName === null) throw "Couldn't read this computer's name.";
      return computerName;
    },
    backup_store: (args) => {
      calls.push({ name: 'backup_store', args });
      return storeAnswer(args);
    },
    restore_db: (args) => {
      calls.push({ name: 'restore_db', args });
      const wal = `${ctx.page.dbFile}-wal`;
      walAtRestore = existsSync(wal) ? statSync(wal).size : null;
      return restoreAnswer(args);
    },
  },
});

beforeEach(() => {
  calls = [];
  walAtRestore = null;
  storeAnswer = (args) => `/backups/VISTREL backup ${args.name as string}.db`;
  restoreAnswer = () => null;
  computerName = null;
});

afterEach(() => {
  vi.useRealTimers();
});

const backup = () => import('./backup');
const settings = () => ctx.page.settings.loadSettings();
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const stores = () => calls.filter((c) => c.name === 'backup_store');

// A backup_store that waits until the test lets it answer.
function holdStore(): () => void {
  let release = () => {};
  const held = new Promise<void>((resolve) => {
    release = resolve;
  });
  storeAnswer = async (args) => {
    await held;
    return `/backups/VISTREL backup ${args.name as string}.db`;
  };
  return release;
}

describe('runBackup', () => {
  it.each([
    { name: 'never backed up', s: {}, force: false, runs: true },
    { name: 'switched off', s: { backupEnabled: false }, force: false, runs: false },
    { name: 'switched off, forced', s: { backupEnabled: false }, force: true, runs: true },
    { name: 'last success 19 h ago', s: { backupLast: ago(19 * HOUR) }, force: false, runs: false },
    { name: 'last success 21 h ago', s: { backupLast: ago(21 * HOUR) }, force: false, runs: true },
    { name: 'last try 59 min ago', s: { backupTried: ago(59 * 60_000) }, force: false, runs: false },
    { name: 'last try 61 min ago', s: { backupTried: ago(61 * 60_000) }, force: false, runs: true },
    { name: 'unreadable times', s: { backupLast: 'soon', backupTried: 'never' }, force: false, runs: true },
    { name: 'both waits, forced', s: { backupLast: ago(60_000), backupTried: ago(60_000) }, force: true, runs: true },
    // The clock was set back since: those times lie ahead and would hold backups back for days.
    { name: 'last success 5 days ahead', s: { backupLast: ago(-5 * 24 * HOUR) }, force: false, runs: true },
    { name: 'last try 3 h ahead', s: { backupTried: ago(-3 * HOUR) }, force: false, runs: true },
  ])('$name: runs $runs', async ({ s, force, runs }) => {
    await ctx.page.settings.saveSettings(s);
    const { runBackup } = await backup();
    const stored = await runBackup({ force });
    expect(stores()).toHaveLength(runs ? 1 : 0);
    expect(stored === null).toBe(!runs);
  });

  it('names the copy by local time, stores it in the folder with the keep count, and notes the success', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const at = new Date(2025, 2, 7, 9, 5, 40);
    vi.setSystemTime(at);
    await ctx.page.settings.saveSettings({ backupError: 'The disk was full.' });
    const { runBackup } = await backup();

    expect(await runBackup()).toBe('/backups/VISTREL backup 2025-03-07 0905.db');
    expect(stores()[0]?.args).toEqual({
      tmp: TMP,
      folder: DEFAULT_FOLDER,
      name: '2025-03-07 0905',
      keep: 30,
      unique: null,
      spare: null,
    });
    expect(await settings()).toMatchObject({
      backupLast: at.toISOString(),
      backupTried: at.toISOString(),
      backupError: '',
    });
  });

  // Computers that share a backup folder tell their copies apart, and two made in one minute on
  // two computers both stay.
  it.each([
    { name: 'its plain name', computer: 'Studio', stored: '2025-03-07 0905 (Studio)' },
    { name: 'a name a file name could not hold', computer: ' Mac/Book ..\tPro ', stored: '2025-03-07 0905 (Mac Book . Pro)' },
  ])('names the copy after the computer that made it: $name', async ({ computer, stored }) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 2, 7, 9, 5, 40));
    computerName = computer;
    const { runBackup, backupOrigin } = await backup();
    await runBackup();
    expect(stores()[0]?.args.name).toBe(stored);
    // Read back from the file's name, a restore's " 2" after it or not; older copies name none.
    const origin = stored.slice('2025-03-07 0905 ('.length, -1);
    for (const end of ['', ' 2']) expect(backupOrigin(`VISTREL backup ${stored}${end}.db`)).toBe(origin);
    expect(backupOrigin('VISTREL backup 2025-03-07 0905.db')).toBe('');
  });

  it.each([
    { name: 'a chosen folder', folder: '/media/usb/Backups', sent: '/media/usb/Backups' },
    { name: 'a blank folder', folder: '   ', sent: DEFAULT_FOLDER },
  ])('stores in $name', async ({ folder, sent }) => {
    await ctx.page.settings.saveSettings({ backupFolder: folder });
    const { runBackup, currentBackupFolder } = await backup();
    await runBackup();
    expect(stores()[0]?.args.folder).toBe(sent);
    expect(await currentBackupFolder()).toBe(sent);
  });

  it('keeps a failure for the page, tries again only after an hour, and clears it on the next success', async () => {
    storeAnswer = () => {
      throw "Couldn't save the backup: No space left on device";
    };
    const { runBackup } = await backup();
    await expect(runBackup()).rejects.toBe("Couldn't save the backup: No space left on device");
    const failed = await settings();
    expect(failed.backupError).toBe("Couldn't save the backup: No space left on device");
    expect(failed.backupLast).toBe('');
    expect(failed.backupTried).not.toBe('');

    expect(await runBackup()).toBeNull();
    expect(stores()).toHaveLength(1);

    storeAnswer = () => '/backups/VISTREL backup x.db';
    expect(await runBackup({ force: true })).toBe('/backups/VISTREL backup x.db');
    expect((await settings()).backupError).toBe('');
  });

  it('runs one at a time: a second caller, forced or not, gets null at once', async () => {
    const release = holdStore();
    const { runBackup } = await backup();
    const first = runBackup();
    await vi.waitFor(() => expect(stores()).toHaveLength(1));
    expect(await runBackup({ force: true })).toBeNull();
    expect(await runBackup()).toBeNull();
    release();
    expect(await first).toMatch(/^\/backups\//);
    expect(stores()).toHaveLength(1);
    // Free again once it ended.
    expect(await runBackup({ force: true })).not.toBeNull();
  });

  it('"Back up now" waits for a running backup, then makes its own copy; two such clicks take turns', async () => {
    const release = holdStore();
    const { runBackup, backUpNow } = await backup();
    const timer = runBackup();
    await vi.waitFor(() => expect(stores()).toHaveLength(1));
    const clicks = [backUpNow(), backUpNow()];
    await new Promise((r) => setTimeout(r, 20));
    expect(stores()).toHaveLength(1);
    release();
    await timer;
    for (const click of clicks) expect(await click).toMatch(/^\/backups\//);
    expect(stores()).toHaveLength(3);
  });

  it('a backup made by the timer ticks off the Backups set-up step', async () => {
    const { runBackup } = await backup();
    const [{ SETUP_STEPS }, { stepDone }] = await Promise.all([import('../app/setupSteps'), import('../app/settingsPages')]);
    const step = SETUP_STEPS.find((s) => s.id === 'backups')!;
    const counts = { services: 0, sessionTypes: 0 };
    expect(stepDone(step, await settings(), counts)).toBe(false);
    await runBackup();
    expect(stepDone(step, await settings(), counts)).toBe(true);
    // It loads every settings page, cold.
  }, 20_000);
});

describe('restoreBackup', () => {
  const PATH = '/backups/VISTREL backup 2025-03-07 0905.db';

  // The core calls of a restore, in order, with the page's closing of its database and the restart.
  function trace() {
    const seen: string[] = [];
    const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
    vi.spyOn(ctx.page.transport, 'invoke').mockImplementation((name, args) => {
      const other = name === 'plugin:sql|close' && (args as { db?: unknown }).db !== 'sqlite:vistrel.db';
      if (!other && ['backup_store', 'restore_db', 'plugin:sql|close', 'plugin:process|restart'].includes(name)) seen.push(name);
      return invoke(name, args);
    });
    return seen;
  }

  it('backs up what is live under a name of its own, closes the database, swaps the copy in and restarts', async () => {
    await (await ctx.page.db.db()).execute("INSERT INTO suppression (value, kind, created_at) VALUES ('a@b.c', 'email', 'now')");
    const seen = trace();
    const { restoreBackup } = await backup();
    await restoreBackup(PATH);

    expect(seen).toEqual(['backup_store', 'plugin:sql|close', 'restore_db', 'plugin:process|restart']);
    expect(stores()[0]?.args).toMatchObject({ unique: true, spare: PATH, keep: 30 });
    expect(calls.find((c) => c.name === 'restore_db')?.args).toEqual({ file: PATH });
    // The connection closed before the swap, so its log went back into the file.
    expect(walAtRestore ?? 0).toBe(0);
    expect(ctx.page.transport.updater.restarts).toBe(1);
  });

  it('stops with the reason when the safety copy fails, and goes on only when asked again', async () => {
    storeAnswer = () => {
      throw "Couldn't save the backup: No space left on device";
    };
    const { restoreBackup, NoUndoCopy } = await backup();
    const stopped = await restoreBackup(PATH).catch((e: unknown) => e);
    expect(stopped).toBeInstanceOf(NoUndoCopy);
    expect((stopped as InstanceType<typeof NoUndoCopy>).reason).toBe("Couldn't save the backup: No space left on device");
    expect(calls.map((c) => c.name)).toEqual(['backup_store']);
    expect(ctx.page.transport.updater.restarts).toBe(0);

    // Asked again: the copy is still tried, and its failure no longer stops the restore.
    await restoreBackup(PATH, { withoutUndo: true });
    expect(calls.map((c) => c.name)).toEqual(['backup_store', 'backup_store', 'restore_db']);
    expect(ctx.page.transport.updater.restarts).toBe(1);
  });

  it('on a refused swap keeps the live database open for the page and passes the error on', async () => {
    restoreAnswer = () => {
      throw 'That backup is damaged, so nothing was changed.';
    };
    const { restoreBackup } = await backup();
    await expect(restoreBackup(PATH)).rejects.toBe('That backup is damaged, so nothing was changed.');
    expect(ctx.page.transport.updater.restarts).toBe(0);
    await ctx.page.settings.saveSettings({ backupFolder: '/after' });
    const rows = await (await ctx.page.db.db()).select<{ value: string }>("SELECT value FROM settings WHERE key = 'backupFolder'");
    expect(rows).toEqual([{ value: '"/after"' }]);
  });

  it('waits for a backup already running, then still makes its own copy', async () => {
    const release = holdStore();
    const { restoreBackup, runBackup } = await backup();
    const timer = runBackup();
    await vi.waitFor(() => expect(stores()).toHaveLength(1));
    const restoring = restoreBackup(PATH);
    await new Promise((r) => setTimeout(r, 20));
    expect(stores()).toHaveLength(1);
    release();
    await timer;
    await restoring;
    expect(stores().map((c) => c.args.unique)).toEqual([null, true]);
    expect(calls.at(-1)?.name).toBe('restore_db');
  });

  it('holds the backup slot until the swap is done', async () => {
    const { restoreBackup, runBackup } = await backup();
    let during: string | null | undefined;
    restoreAnswer = async () => {
      during = await runBackup({ force: true });
      return null;
    };
    await restoreBackup(PATH);
    expect(during).toBeNull();
    expect(stores()).toHaveLength(1);
  });

  it('lets the page wait on its database while the swap runs, then reopens it', async () => {
    let reached = false;
    restoreAnswer = async () => {
      // A screen asking for the database now must not reopen it under the swap.
      const early = ctx.page.db.db().then(() => {
        reached = true;
      });
      await new Promise((r) => setTimeout(r, 20));
      expect(reached).toBe(false);
      void early;
      throw 'Couldn\'t put the backup in place: Permission denied';
    };
    const { restoreBackup } = await backup();
    await expect(restoreBackup(PATH)).rejects.toMatch(/^Couldn't put the backup in place/);
    await vi.waitFor(() => expect(reached).toBe(true));
  });
});
