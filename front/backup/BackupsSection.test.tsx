import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';

type Args = Record<string, unknown>;
type File = { name: string; path: string; bytes: number; modified: number };

const DEFAULT_FOLDER = '~/Documents/VISTREL Backups';
// Fri, Mar 7 2025, 9:05 AM local.
const MODIFIED = new Date(2025, 2, 7, 9, 5).getTime();

let files: File[] | string;
// What backup_store fails with, when it does.
let storeFails: string | null;
let calls: { name: string; args: Args }[];

const record = (name: string, answer: (args: Args) => unknown) => (args: Args) => {
  calls.push({ name, args });
  return answer(args);
};

const ctx = usePage({
  commands: {
    backup_default_folder: () => DEFAULT_FOLDER,
    backup_tmp_path: () => '/config/backup-in-progress.db',
    backup_list: record('backup_list', () => {
      if (typeof files === 'string') throw files;
      return files;
    }),
    backup_store: record('backup_store', (args) => {
      if (storeFails) throw storeFails;
      const path = `/b/VISTREL backup ${args.name as string}.db`;
      if (typeof files !== 'string') files = [{ name: '', path, bytes: 2048, modified: Date.now() }, ...files];
      return path;
    }),
    restore_db: record('restore_db', () => null),
    pick_folder: record('pick_folder', () => '/media/usb/Backups//'),
    'plugin:opener|reveal_item': record('reveal', () => null),
  },
});

beforeEach(() => {
  calls = [];
  files = [];
  storeFails = null;
});
afterEach(cleanup);

function backups(n: number): File[] {
  return Array.from({ length: n }, (_, i) => ({
    name: `VISTREL backup ${i}.db`,
    path: `/b/${i}.db`,
    bytes: i === 0 ? 3_500_000 : i === 1 ? 300 : 1_048_576,
    modified: MODIFIED - i * 86_400_000,
  }));
}

async function show(settings: Record<string, unknown> = {}) {
  await ctx.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const { BackupsSection } = await import('./BackupsSection');
  render(
    <ToastProvider>
      <BackupsSection />
    </ToastProvider>,
  );
  await screen.findByText('Your backups');
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const rows = () => screen.queryAllByRole('row');
const named = (name: string) => calls.filter((c) => c.name === name);

it('shows its texts, the last backup and the newest ten copies with their sizes', async () => {
  files = backups(12);
  await show({ backupLast: new Date(MODIFIED).toISOString(), backupError: 'The disk was full.' });
  expect(
    screen.getByText(
      'Once a day while VISTREL is open, it saves a full copy of your leads, clients, projects, contracts, emails and settings. The newest 30 copies are kept. Your keys and passwords live in the keyring and aren\'t in the copies, and gallery photos stay in their own folders.',
    ),
  ).toBeTruthy();
  expect((screen.getByRole('checkbox', { name: 'Back up automatically every day' }) as HTMLInputElement).checked).toBe(true);
  expect(screen.getByText("a Dropbox folder means they're off this computer too")).toBeTruthy();
  expect(screen.getByText("The last backup didn't work: The disk was full.")).toBeTruthy();
  expect(screen.getByText('Last backup: Fri, Mar 7, 9:05 AM.')).toBeTruthy();
  await waitFor(() => expect(rows()).toHaveLength(10));
  expect(within(rows()[0]!).getAllByRole('cell').slice(0, 2).map((c) => c.textContent)).toEqual(['Fri, Mar 7, 9:05 AM', '3.3 MB']);
  // 300 bytes round up to 1 KB; exactly 1 MiB is not above it.
  expect(within(rows()[1]!).getByText('1 KB')).toBeTruthy();
  expect(within(rows()[2]!).getByText('1024 KB')).toBeTruthy();
  expect(
    screen.getByText(
      'Restoring swaps this copy in for everything in the app and restarts it. What you have right now is backed up first, so a restore can be undone by restoring that. 2 older copies are in the folder too.',
    ),
  ).toBeTruthy();
  expect((screen.getByRole('textbox') as HTMLInputElement).placeholder).toBe(DEFAULT_FOLDER);
});

it('names the computer each copy came from, where its name says', async () => {
  files = [
    { name: 'VISTREL backup 2025-03-07 0905 (Laptop).db', path: '/b/1.db', bytes: 2048, modified: MODIFIED },
    { name: 'VISTREL backup 2025-03-06 0905.db', path: '/b/2.db', bytes: 2048, modified: MODIFIED - 86_400_000 },
  ];
  await show();
  await waitFor(() => expect(rows()).toHaveLength(2));
  expect(rows().map((r) => within(r).getAllByRole('cell')[2]?.textContent)).toEqual(['from Laptop', '']);
});

it('before any backup: no status date, nothing to show, and a failed listing shows none', async () => {
  files = "Couldn't read the folder.";
  await show();
  expect(screen.getByText('No backups yet.')).toBeTruthy();
  await waitFor(() => expect(named('backup_list')).toHaveLength(1));
  expect(rows()).toHaveLength(0);
  expect(button('Show in file manager').disabled).toBe(true);
  expect(screen.queryByText(/older copies/)).toBeNull();
});

it('Back up now saves the edits, makes a copy in the new folder and lists it', async () => {
  await show();
  fireEvent.click(button('Choose…'));
  await waitFor(() => expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('/media/usb/Backups'));
  expect(named('pick_folder')[0]?.args).toEqual({ prompt: 'Choose where backups go' });

  fireEvent.click(button('Back up now'));
  expect(await screen.findByText('Backed up.')).toBeTruthy();
  expect(named('backup_store')[0]?.args.folder).toBe('/media/usb/Backups');
  expect((await ctx.page.settings.loadSettings()).backupFolder).toBe('/media/usb/Backups');
  await waitFor(() => expect(rows()).toHaveLength(1));
  expect(named('backup_list').at(-1)?.args).toEqual({ folder: '/media/usb/Backups' });
  expect(screen.getByText(/^Last backup: /)).toBeTruthy();

  fireEvent.click(button('Show in file manager'));
  await waitFor(() => expect(named('reveal')).toHaveLength(1));
  expect(named('reveal')[0]?.args.path).toMatch(/^\/b\/VISTREL backup /);
});

it('Restore takes a second click, then backs up what is live and swaps the copy in', async () => {
  files = backups(2);
  await show();
  await waitFor(() => expect(rows()).toHaveLength(2));
  const restore = within(rows()[1]!).getByRole('button', { name: 'Restore' });
  fireEvent.click(restore);
  expect(restore.textContent).toBe('Replace everything with this copy?');
  expect(named('restore_db')).toHaveLength(0);

  fireEvent.click(restore);
  await waitFor(() => expect(named('restore_db')).toEqual([{ name: 'restore_db', args: { file: '/b/1.db' } }]));
  expect(named('backup_store')[0]?.args).toMatchObject({ unique: true, spare: '/b/1.db' });
  await waitFor(() => expect(ctx.page.transport.updater.restarts).toBe(1));
});

it('with sync on, says the other computers follow; without an undo copy it asks again, saying why', async () => {
  files = backups(2);
  storeFails = "Couldn't save the backup: No space left on device";
  await show({ syncEnabled: true, syncFolder: '/sync' });
  await waitFor(() => expect(rows()).toHaveLength(2));
  const restore = within(rows()[1]!).getByRole('button', { name: 'Restore' });
  fireEvent.click(restore);
  expect(restore.textContent).toBe('Replace everything with this copy? Your other computers will follow.');
  fireEvent.click(restore);

  expect(
    await screen.findByText(
      "No undo copy could be made (Couldn't save the backup: No space left on device), so this restore couldn't be undone.",
    ),
  ).toBeTruthy();
  expect(named('restore_db')).toHaveLength(0);
  expect(ctx.page.transport.updater.restarts).toBe(0);

  const anyway = button('Restore without an undo copy');
  fireEvent.click(anyway);
  expect(anyway.textContent).toBe('Replace everything with no way back?');
  fireEvent.click(anyway);
  await waitFor(() => expect(named('restore_db')).toEqual([{ name: 'restore_db', args: { file: '/b/1.db' } }]));
  await waitFor(() => expect(ctx.page.transport.updater.restarts).toBe(1));
});
