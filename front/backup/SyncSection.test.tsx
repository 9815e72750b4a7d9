import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { newFolder, usePage } from '../../tests/js/page';
import { syncFolderCommands } from '../../tests/js/syncFolder';
import { useTimeZone } from '../../tests/js/timeZone';

let cloud = '';
const failing: Record<string, string> = {};
const prompts: unknown[] = [];

const ctx = usePage(() => ({
  commands: {
    ...syncFolderCommands([], failing),
    sync_computer_name: () => 'Studio',
    sync_default_folder: () => '~/Dropbox/VISTREL Sync',
    pick_folder: (args) => {
      prompts.push(args.prompt);
      return `${cloud}//`;
    },
  },
}));
useTimeZone('America/New_York');

beforeEach(() => {
  cloud = newFolder();
  for (const key of Object.keys(failing)) delete failing[key];
  prompts.length = 0;
});
afterEach(cleanup);

const writeJson = (path: string, value: unknown) => {
  mkdirSync(dirname(join(cloud, path)), { recursive: true });
  writeFileSync(join(cloud, path), JSON.stringify(value));
};

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { SyncSection } = await import('./SyncSection');
  render(
    <ToastProvider>
      <SyncSection />
    </ToastProvider>,
  );
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const folderInput = () => screen.getByRole('textbox', { name: /Sync through this folder/ }) as HTMLInputElement;

it('turns sync on through the chosen folder, shows the set, and turns off on a second click', async () => {
  await show();
  await waitFor(() => expect(folderInput().value).toBe('~/Dropbox/VISTREL Sync'));
  expect(screen.getByText(/like Dropbox or OneDrive\. They never go to me or to a server of mine\.$/)).toBeTruthy();
  expect(screen.getByText(/Each computer needs the cloud app installed and finished syncing/)).toBeTruthy();
  expect(screen.getByText(/Do a backup first if you like \(Backups, above\)\.$/)).toBeTruthy();
  expect(screen.getByText(/live in each computer's keyring/)).toBeTruthy();
  expect(screen.getByText(/e-mail or gallery both stay; other items are replaced whole\.$/)).toBeTruthy();
  for (const lead of [
    'Passwords and keys stay on each computer.',
    'If you change the same item on two computers, the later edit wins.',
    "Photos don't move.",
    'Some things are rebuilt on each computer',
    "Keep both computers' clocks right",
  ]) {
    expect(screen.getByText(lead).tagName).toBe('B');
  }

  fireEvent.change(folderInput(), { target: { value: '  ' } });
  expect(button('Turn on sync').disabled).toBe(true);
  fireEvent.click(button('Choose…'));
  await waitFor(() => expect(folderInput().value).toBe(cloud));
  expect(prompts).toEqual(['Choose the cloud folder to sync through']);
  fireEvent.change(folderInput(), { target: { value: ` ${cloud} ` } });

  fireEvent.click(button('Turn on sync'));
  expect(await screen.findByText('Sync is on.')).toBeTruthy();
  expect(await ctx.page.settings.loadSettings()).toMatchObject({ syncEnabled: true, syncFolder: cloud, syncMain: true });
  expect(screen.getByText(cloud).tagName).toBe('B');
  expect(screen.getByText(/^Syncing through \. Last synced \w{3}, \w{3} \d+, \d+:\d\d\s[AP]M\. It checks every couple of minutes/)).toBeTruthy();
  expect(await screen.findByText('Studio (this computer)')).toBeTruthy();
  expect(screen.getByText('Main computer')).toBeTruthy();
  expect(screen.getByText(/^This is the main computer: it sends your scheduled emails/)).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Make this the main computer' })).toBeNull();

  fireEvent.click(button('Turn off sync here'));
  expect(button('Stop syncing this computer?')).toBeTruthy();
  expect((await ctx.page.settings.loadSettings()).syncEnabled).toBe(true);
  fireEvent.click(button('Stop syncing this computer?'));
  expect(await screen.findByText('Sync is off on this computer. Your data here stays as it is.')).toBeTruthy();
  expect(await ctx.page.settings.loadSettings()).toMatchObject({ syncEnabled: false, syncMain: true });
  expect(button('Turn on sync')).toBeTruthy();
});

it('on another computer shows the last problem, then takes over as main', async () => {
  writeJson('main.json', { id: 'deskdeskdesk', name: 'Desk', at: '2026-03-01T12:00:00.000Z' });
  writeJson('devices/deskdeskdesk/meta.json', { id: 'deskdeskdesk', name: 'Desk', seen: '2026-03-09T19:04:00.000Z', app: '1.0.0', snap: 0 });
  await ctx.page.settings.saveSettings({ syncEnabled: true, syncFolder: cloud, syncMain: false, syncError: "Couldn't read devices: gone" });
  await show();

  expect(await screen.findByText(/^Syncing through \. Not synced yet\. It checks every couple of minutes/)).toBeTruthy();
  expect(screen.getByText("The last sync had a problem: Couldn't read devices: gone")).toBeTruthy();
  expect(screen.getByText(/^This computer shows your data but leaves scheduled emails/)).toBeTruthy();
  // The folder's devices show before this computer's first pass.
  expect(await screen.findByText('Desk')).toBeTruthy();
  expect(screen.getByText('Mon, Mar 9, 3:04 PM')).toBeTruthy();

  fireEvent.click(button('Make this the main computer'));
  expect(await screen.findByText("Sync hasn't run on this computer yet.")).toBeTruthy();

  fireEvent.click(button('Sync now'));
  expect(await screen.findByText('Synced.')).toBeTruthy();
  expect(await screen.findByText('Studio (this computer)')).toBeTruthy();
  expect(screen.queryByText(/The last sync had a problem/)).toBeNull();
  expect(screen.getByText('Main computer').closest('tr')?.textContent).toContain('Desk');

  fireEvent.click(button('Make this the main computer'));
  expect(await screen.findByText('This is the main computer now.')).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Make this the main computer' })).toBeNull();
  expect(screen.getByText(/^This is the main computer: it sends your scheduled emails/)).toBeTruthy();
  await waitFor(() => expect(screen.getByText('Main computer').closest('tr')?.textContent).toContain('Studio'));
});

it('stays off and says why when the first pass fails', async () => {
  failing.sync_list = "Couldn't read the folder";
  await show();
  await waitFor(() => expect(folderInput().value).toBe('~/Dropbox/VISTREL Sync'));
  fireEvent.change(folderInput(), { target: { value: cloud } });
  fireEvent.click(button('Turn on sync'));
  expect(await screen.findByText("Couldn't read the folder")).toBeTruthy();
  expect(button('Turn on sync').disabled).toBe(false);
  expect(await ctx.page.settings.loadSettings()).toMatchObject({ syncEnabled: false, syncMain: true, syncError: '' });
});
