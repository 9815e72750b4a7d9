import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';
import type { RecordedCall } from '../../tests/js/recordCalls';
// The keyring and the core's inbox test: recorded, failing with `refuse` when it is set.
// One map throughout: the page opens (in usePage's beforeEach) before this file's beforeEach runs.
const secrets = new Map<string, string>();
let calls: RecordedCall[] = [];
let refuse: string | null = null;

const ctx = usePage({
  secrets,
  commands: {
    imap_test: (args) => {
      calls.push(['imap_test', args]);
      if (refuse) throw refuse;
      return 'Connected. Your inbox has 3 messages.';
    },
  },
});

beforeEach(() => {
  secrets.clear();
  calls = [];
  refuse = null;
});
afterEach(cleanup);

const TICK = /This inbox uses a different password from sending/;

async function show() {
  const { ToastProvider } = await import('../core/ui/toast');
  const { InboxSection } = await import('./InboxSection');
  render(
    <ToastProvider>
      <InboxSection />
    </ToastProvider>,
  );
  const tick = (await screen.findByRole('checkbox', { name: TICK })) as HTMLInputElement;
  await waitFor(() => expect(tick.disabled).toBe(false));
  return tick;
}

const passwordField = () => screen.queryByLabelText(/^Inbox password/);

it.each([
  { name: 'a saved inbox password starts ticked; unticking deletes it', saved: 'hunter2', start: true, clicks: 1, field: false, kept: undefined },
  { name: 'without one it starts unticked; ticking only shows the field', saved: null, start: false, clicks: 1, field: true, kept: undefined },
  { name: 'ticking and unticking again stores nothing', saved: null, start: false, clicks: 2, field: false, kept: undefined },
  { name: 'an empty entry is not in use, so it starts unticked', saved: '', start: false, clicks: 0, field: false, kept: '' },
])('$name', async ({ saved, start, clicks, field, kept }) => {
  if (saved !== null) secrets.set('imap_password', saved);
  const tick = await show();
  expect(tick.checked).toBe(start);
  expect(!!passwordField()).toBe(start);
  for (let i = 0; i < clicks; i++) {
    const was = tick.checked;
    fireEvent.click(tick);
    await waitFor(() => expect(tick.checked).toBe(!was));
  }
  expect(!!passwordField()).toBe(field);
  expect(secrets.get('imap_password')).toBe(kept);
});

it('tests the inbox with what is on screen and ticks off the step only on success', async () => {
  await show();
  fireEvent.change(screen.getByRole('textbox', { name: /^IMAP server/ }), { target: { value: 'imap.studio.example' } });

  refuse = 'The server refused the login.';
  fireEvent.click(screen.getByRole('button', { name: 'Test connection' }));
  expect((await screen.findByRole('alert')).textContent).toBe('The server refused the login.');
  expect((await ctx.page.settings.loadSettings()).setupDone.inbox).toBeUndefined();

  refuse = null;
  const button = screen.getByRole('button', { name: 'Test connection' }) as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  fireEvent.click(button);
  await screen.findByText('Connected. Your inbox has 3 messages.');
  expect((await ctx.page.settings.loadSettings()).setupDone.inbox).toBe(true);
  expect(calls.map(([, args]) => (args as { config: { host: string } }).config.host)).toEqual([
    'imap.studio.example',
    'imap.studio.example',
  ]);
});

it('shows the last check in the settings time zone, and no Check now before the check exists', async () => {
  await ctx.page.settings.saveSettings({ inboxLastCheck: '2026-03-07T15:04:00.000Z', timezone: 'America/Chicago' });
  await show();
  expect(screen.getByText('Last checked Mar 7, 2026, 9:04 AM.')).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Check now' })).toBeNull();
});

describe('Check now', () => {
  async function showWith(checkReplies: () => Promise<import('./check').CheckSummary>) {
    const { ToastProvider } = await import('../core/ui/toast');
    const { InboxSection } = await import('./InboxSection');
    render(
      <ToastProvider>
        <InboxSection checkReplies={checkReplies} />
      </ToastProvider>,
    );
    return screen.findByRole('button', { name: 'Check now' });
  }

  it.each([
    [{ scanned: 5, replies: 2, unsubscribes: 1, bounces: 0 }, 'Checked 5 new emails: 2 replies, 1 unsubscribes, 0 bounces.'],
    [{ scanned: 0, replies: 0, unsubscribes: 0, bounces: 0, skipped: 'Add your inbox server in Settings → Inbox.' }, 'Add your inbox server in Settings → Inbox.'],
  ])('saves the page, then reports %j as %j', async (summary, text) => {
    let hostAtCheck = '';
    const button = await showWith(async () => {
      hostAtCheck = (await ctx.page.settings.loadSettings()).imapHost;
      return summary;
    });
    fireEvent.change(screen.getByRole('textbox', { name: /^IMAP server/ }), { target: { value: 'imap.studio.example' } });
    fireEvent.click(button);
    expect((await screen.findByText(text)).getAttribute('role')).toBe('status');
    expect(hostAtCheck).toBe('imap.studio.example');
  });

  it('runs the real check, which says why it skipped, and shows a failure as an error', async () => {
    await ctx.page.settings.saveSettings({ imapHost: 'imap.studio.example', smtpUsername: 'me@studio.example' });
    const { checkReplies } = await import('./check');
    const button = await showWith(checkReplies);
    fireEvent.click(button);
    expect((await screen.findByRole('status')).textContent).toBe("Nothing sent yet, so there's nothing to listen for.");
    cleanup();
    const failing = await showWith(async () => {
      throw new Error('The mailbox refused the login: bad password');
    });
    fireEvent.click(failing);
    expect((await screen.findByRole('alert')).textContent).toBe('The mailbox refused the login: bad password');
  });
});
