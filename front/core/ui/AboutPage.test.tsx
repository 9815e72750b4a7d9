import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openUrl } from '../../../framework/js/opener';
import { AboutPage } from './AboutPage';
import { ToastProvider } from './toast';
import { appVersion, checkForUpdateNow, installUpdate, updatesConfigured } from './updates';

vi.mock('../../../framework/js/opener', () => ({ openUrl: vi.fn(async () => {}) }));
vi.mock('./updates', () => ({
  appVersion: vi.fn(),
  checkForUpdateNow: vi.fn(),
  installUpdate: vi.fn(),
  updatesConfigured: vi.fn(),
}));

beforeEach(() => {
  vi.mocked(appVersion).mockResolvedValue('1.2.3');
  vi.mocked(updatesConfigured).mockResolvedValue(true);
  vi.mocked(checkForUpdateNow).mockResolvedValue({ version: '9.9.9', notes: '' });
  vi.mocked(installUpdate).mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

function show() {
  const go = vi.fn();
  render(
    <ToastProvider>
      <AboutPage go={go} />
    </ToastProvider>,
  );
  return go;
}

const status = () => screen.getByRole('status');

async function checkFindsUpdate() {
  show();
  fireEvent.click(await screen.findByRole('button', { name: 'Check for updates' }));
  await screen.findByText('Version 9.9.9 is ready.');
}

describe('version and update check', () => {
  it('shows version 1.0.0 when the version cannot be read', async () => {
    vi.mocked(appVersion).mockRejectedValue('no core');
    show();
    expect(await screen.findByText('Version 1.0.0 · US only')).toBeTruthy();
  });

  it('says so when the check finds nothing newer', async () => {
    vi.mocked(checkForUpdateNow).mockResolvedValue(null);
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Check for updates' }));
    expect(await screen.findByText("You're on the latest version (1.2.3).")).toBeTruthy();
  });

  it('tells a failed check apart from finding nothing', async () => {
    vi.mocked(checkForUpdateNow).mockRejectedValue("Couldn't reach the update server.");
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Check for updates' }));
    expect(await screen.findByText("Couldn't check for updates: Couldn't reach the update server.")).toBeTruthy();
    expect(status().textContent).not.toMatch(/latest version/);
    expect(screen.getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', false);
  });

  it('disables the button while checking', async () => {
    let answer: (offer: null) => void = () => {};
    vi.mocked(checkForUpdateNow).mockReturnValue(new Promise((resolve) => (answer = resolve)));
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Check for updates' }));
    expect(screen.getByRole('button', { name: 'Checking…' })).toHaveProperty('disabled', true);
    await act(async () => answer(null));
  });

  it('offers no check in a build without an update key', async () => {
    vi.mocked(updatesConfigured).mockResolvedValue(false);
    show();
    expect(await screen.findByText("Updates aren't set up in this build.")).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
  });
});

describe('installing', () => {
  it('shows the download, with an ellipsis while its size is unknown', async () => {
    let report: (percent: number | null) => void = () => {};
    vi.mocked(installUpdate).mockImplementation((progress) => {
      report = progress ?? report;
      return new Promise(() => {});
    });
    await checkFindsUpdate();
    fireEvent.click(screen.getByRole('button', { name: 'Update and restart' }));
    act(() => report(null));
    expect(status().textContent).toBe('Downloading… Check for updates');
    expect(within(status()).getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', true);
    act(() => report(42));
    expect(status().textContent).toBe('Downloading 42% Check for updates');
  });

  it('returns to the offer and says why when the install fails', async () => {
    vi.mocked(installUpdate).mockRejectedValue("The update's signature doesn't match, so nothing was changed.");
    await checkFindsUpdate();
    fireEvent.click(screen.getByRole('button', { name: 'Update and restart' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      "The update didn't install: The update's signature doesn't match, so nothing was changed.",
    );
    expect(screen.getByText('Version 9.9.9 is ready.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Update and restart' })).toHaveProperty('disabled', false);
  });
});

it('credits the map data, closes with the CAN-SPAM note, and leads back to Set-up and Settings', async () => {
  const go = show();
  await screen.findByText('Version 1.2.3 · US only');
  const headings = screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent);
  expect(headings).toEqual(['What it does', 'Finding work', 'Pitching', 'Once they book', 'Under the hood']);

  fireEvent.click(screen.getByRole('button', { name: 'OpenStreetMap contributors' }));
  expect(openUrl).toHaveBeenCalledWith('https://www.openstreetmap.org/copyright');
  expect(
    screen.getByText(
      "Outreach rules built in follow CAN-SPAM: every email carries your postal address and a way to opt out. That's guidance, not legal advice.",
    ),
  ).toBeTruthy();

  fireEvent.click(screen.getByRole('button', { name: 'Run setup again' }));
  expect(go).toHaveBeenLastCalledWith({ page: 'setup' });
  fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
  expect(go).toHaveBeenLastCalledWith({ page: 'settings' });
});
