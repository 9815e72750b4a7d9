import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePage } from '../../tests/js/page';
import { type Row, insertRow } from '../../tests/js/rows';
import type { CheckSummary } from './check';

// The core's fetch: fails with `refuse` when set, else answers no mail.
let refuse: string | null = null;
const t = usePage({
  commands: {
    imap_fetch: () => {
      if (refuse) throw refuse;
      return { uidValidity: 1, lastUid: 0, scanned: 0, messages: [] };
    },
  },
});

// The check answers `fake.summary` when a test sets it, else runs for real.
const fake = vi.hoisted(() => ({ summary: null as CheckSummary | null, calls: 0 }));
// The background drafting answers `drafting.run` when a test sets it, else runs for real.
const drafting = vi.hoisted(() => ({ run: null as Promise<number> | null, calls: 0 }));

beforeEach(() => {
  refuse = null;
  fake.summary = null;
  fake.calls = 0;
  drafting.run = null;
  drafting.calls = 0;
  vi.doMock('./answers', async (original) => {
    const real = await original<typeof import('./answers')>();
    return {
      ...real,
      draftOpenReplies: () => {
        drafting.calls++;
        return drafting.run ?? real.draftOpenReplies();
      },
    };
  });
  // After the page's reset, so the real check reads this page's database.
  vi.doMock('./check', async (original) => {
    const real = await original<typeof import('./check')>();
    return {
      ...real,
      checkRepliesNow: async () => {
        fake.calls++;
        return fake.summary ?? real.checkRepliesNow();
      },
    };
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const AT = '2026-03-01T10:00:00.000Z';
const INBOX = { imapHost: 'imap.studio.example', smtpUsername: 'me@studio.example' };

async function addReply(id: string, row: Row = {}): Promise<void> {
  await insertRow(await t.page.db.db(), 'replies', {
    id,
    lead_id: null,
    message_id: `${id}@mail.example`,
    from_email: `${id}@sender.example`,
    from_name: `Sender ${id}`,
    subject: 'Your photos',
    received_at: AT,
    body: 'Hello',
    kind: 'question',
    summary: `Summary of ${id}.`,
    next_step: '',
    handled: 0,
    created_at: AT,
    ...row,
  });
}

async function show(settings: Record<string, unknown> = INBOX) {
  await t.page.settings.saveSettings(settings);
  const { ToastProvider } = await import('../core/ui/toast');
  const { RepliesPage } = await import('./RepliesPage');
  const go = vi.fn();
  const onCount = vi.fn();
  render(
    <ToastProvider>
      <RepliesPage go={go} onCount={onCount} />
    </ToastProvider>,
  );
  await waitFor(() => expect(onCount).toHaveBeenCalled());
  return { go, onCount };
}

const tab = (name: RegExp) => screen.getByRole('button', { name });
const summaries = () => [...document.querySelectorAll('.rp-summary')].map((p) => p.textContent);
const checkButton = () => screen.getByRole('button', { name: /^Check(ing…| now)$/ }) as HTMLButtonElement;

describe('tabs', () => {
  it('splits open and handled replies with their counts, newest first', async () => {
    await addReply('old', { received_at: '2026-03-01T09:00:00.000Z' });
    await addReply('new', { received_at: '2026-03-03T09:00:00.000Z' });
    await addReply('mid', { received_at: '2026-03-02T09:00:00.000Z' });
    await addReply('away', { kind: 'out_of_office', handled: 1 });
    await addReply('gone', { kind: 'unsubscribe', handled: 1, received_at: '2026-03-04T09:00:00.000Z' });
    await show();
    expect(tab(/^Needs you/).textContent).toBe('Needs you (3)');
    expect(tab(/^Handled/).textContent).toBe('Handled (2)');
    expect(tab(/^Needs you/).getAttribute('aria-pressed')).toBe('true');
    expect(summaries()).toEqual(['Summary of new.', 'Summary of mid.', 'Summary of old.']);
    fireEvent.click(tab(/^Handled/));
    expect(summaries()).toEqual(['Summary of gone.', 'Summary of away.']);
  });

  it('says so when a tab is empty', async () => {
    await show();
    expect(screen.getByText('No replies waiting.')).toBeTruthy();
    fireEvent.click(tab(/^Handled/));
    expect(screen.getByText('Nothing handled yet.')).toBeTruthy();
  });

  it('moves a reply marked done to Handled, recounts the badge and keeps the focus on the page', async () => {
    await addReply('a');
    const { onCount } = await show();
    const before = onCount.mock.calls.length;
    const done = screen.getByRole('button', { name: 'Done' });
    done.focus();
    fireEvent.click(done);
    await waitFor(() => expect(tab(/^Handled/).textContent).toBe('Handled (1)'));
    expect(tab(/^Needs you/).textContent).toBe('Needs you (0)');
    expect(onCount.mock.calls.length).toBeGreaterThan(before);
    // The card left under the keyboard: the focus goes to the heading, not the page's body (after
    // the render that removed it, which a busy machine may paint first).
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Replies' })));
  });
});

it('reloads 300 ms after the last of a burst of writes elsewhere', async () => {
  const { onCount } = await show();
  // From here on the screen's settle timer runs on the test's clock.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  const pass = async (ms: number) => {
    for (let i = 0; i < 5; i++) await act(() => vi.advanceTimersByTimeAsync(i === 0 ? ms : 0));
  };
  const loads = onCount.mock.calls.length;
  await addReply('late');
  for (let i = 0; i < 2; i++) {
    window.dispatchEvent(new Event('app:counts-changed'));
    await pass(200);
  }
  await pass(99);
  expect(onCount).toHaveBeenCalledTimes(loads);
  expect(screen.queryByText('Summary of late.')).toBeNull();
  await pass(1);
  expect(onCount).toHaveBeenCalledTimes(loads + 1);
  expect(screen.getByText('Summary of late.')).toBeTruthy();
});

describe('Check now', () => {
  it('is off with a notice while the inbox is not set up', async () => {
    await show({});
    expect(screen.getByText('Set up your inbox in Settings → Inbox so VISTREL can see replies.')).toBeTruthy();
    expect(checkButton().disabled).toBe(true);
  });

  it('says why nothing was checked: with nothing sent there is nothing to listen for', async () => {
    await show();
    expect(screen.queryByText(/Set up your inbox/)).toBeNull();
    fireEvent.click(checkButton());
    expect((await screen.findByRole('status')).textContent).toBe("Nothing sent yet, so there's nothing to listen for.");
    expect(fake.calls).toBe(1);
  });

  it('shows the fetch error as an error toast', async () => {
    await insertRow(await t.page.db.db(), 'leads', { id: 'lead1', name: 'Corner Bakery', created_at: AT, updated_at: AT });
    await insertRow(await t.page.db.db(), 'sends', {
      id: 's1',
      lead_id: 'lead1',
      to_email: 'dana@cornerbakery.com',
      subject: 'Photos',
      sent_at: AT,
      message_id: '<abc.vistrel@studio.example>',
    });
    refuse = 'The mailbox refused the login: bad password';
    await show();
    fireEvent.click(checkButton());
    expect((await screen.findByRole('alert')).textContent).toBe('The mailbox refused the login: bad password');
    await waitFor(() => expect(checkButton().disabled).toBe(false));
  });

  it('reports what came in and shows it', async () => {
    await show();
    fake.summary = { scanned: 9, replies: 2, unsubscribes: 1, bounces: 1 };
    await addReply('fresh');
    fireEvent.click(checkButton());
    expect(checkButton().textContent).toBe('Checking…');
    expect((await screen.findByRole('status')).textContent).toBe('2 new replies, 1 unsubscribed, 1 bounced.');
    expect(screen.getByText('Summary of fresh.')).toBeTruthy();
  });

  it.each([
    ['still running', () => new Promise<number>(() => {})],
    ['failing', () => Promise.reject(new Error('Claude is overloaded.'))],
  ])('starts drafting answers without waiting for it, nor telling its failure: %s', async (_, start) => {
    const run = start();
    // Marked as seen here: the page attaches its own handler only once the check is done.
    run.catch(() => undefined);
    await show();
    fake.summary = { scanned: 3, replies: 1, unsubscribes: 0, bounces: 0 };
    drafting.run = run;
    fireEvent.click(checkButton());
    expect((await screen.findByRole('status')).textContent).toBe('1 new reply.');
    expect(drafting.calls).toBe(1);
    await waitFor(() => expect(checkButton().disabled).toBe(false));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

it.each([
  [{ replies: 1, unsubscribes: 0, bounces: 0 }, '1 new reply.'],
  [{ replies: 0, unsubscribes: 2, bounces: 0 }, '2 unsubscribed.'],
  [{ replies: 0, unsubscribes: 0, bounces: 3 }, '3 bounced.'],
  [{ replies: 4, unsubscribes: 0, bounces: 1 }, '4 new replies, 1 bounced.'],
  [{ replies: 0, unsubscribes: 0, bounces: 0 }, 'Nothing new.'],
  [{ replies: 0, unsubscribes: 0, bounces: 0, clients: ['Lena'] }, '1 client email filed.'],
  [{ replies: 1, unsubscribes: 0, bounces: 0, clients: ['Lena', 'Lena'] }, '1 new reply, 2 client emails filed.'],
  [{ replies: 0, unsubscribes: 0, bounces: 1, clients: [], clientBounces: ['Your email “Invoice” didn’t reach a@b.test.'] }, '1 bounced, 1 client email bounced.'],
  [{ replies: 0, unsubscribes: 0, bounces: 0, clients: ['Lena'], clientBounces: ['x', 'y'] }, '1 client email filed, 2 client emails bounced.'],
  [{ replies: 5, unsubscribes: 5, bounces: 5, skipped: 'Add your inbox server in Settings → Inbox.' }, 'Add your inbox server in Settings → Inbox.'],
])('the check %j reads %j', async (counts, text) => {
  const { checkText } = await import('./RepliesPage');
  expect(checkText({ scanned: 12, ...counts })).toBe(text);
});

describe('the lead line', () => {
  it('tells a live watcher and the time of the last check', async () => {
    const last = '2026-03-07T15:04:00.000Z';
    const { setWatchState } = await import('./inbox');
    await show({ ...INBOX, inboxLastCheck: last });
    const line = () => document.querySelector('.rp-lead')?.textContent;
    const clock = new Date(last).toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
    expect(line()).toBe(
      `Answers to your pitches. Unsubscribes and bounces are taken care of automatically. Last checked ${clock}.`,
    );
    act(() => setWatchState('live'));
    expect(line()).toBe(
      'Answers to your pitches. Unsubscribes and bounces are taken care of automatically. ' +
        `Watching your inbox, so new replies show up within seconds. Last checked ${clock}.`,
    );
    act(() => setWatchState('offline'));
    expect(line()).not.toContain('Watching');
  });
});
