import { afterEach, expect, it, vi } from 'vitest';
import { setTransport } from '../../framework/js/transport';
import { recordCalls } from '../../tests/js/recordCalls';
import { DEFAULTS } from '../core/settings/defaults';
import { imapConfig, imapDate, inboxProblem, testImap, watchInbox } from './inbox';

afterEach(() => setTransport(null));

const set = { ...DEFAULTS, imapHost: 'imap.studio.test', imapPort: 993 };

it.each([
  { name: 'its own user name', patch: { imapUsername: 'in@studio.test', smtpUsername: 'out@studio.test' }, user: 'in@studio.test' },
  { name: 'the sending user name', patch: { imapUsername: '', smtpUsername: 'out@studio.test' }, user: 'out@studio.test' },
])('reads the inbox with $name', async ({ patch, user }) => {
  const s = { ...set, ...patch };
  expect(inboxProblem(s)).toBeNull();
  const config = { host: 'imap.studio.test', port: 993, username: user };
  expect(imapConfig(s)).toEqual(config);

  const calls = recordCalls('Connected. Your inbox has 3 messages.');
  expect(await testImap(s)).toBe('Connected. Your inbox has 3 messages.');
  await watchInbox(s);
  await watchInbox(null);
  expect(calls).toEqual([
    ['imap_test', { config }],
    ['imap_watch', { config }],
    ['imap_watch', { config: null }],
  ]);
});

it.each([
  { name: 'no server', patch: { imapHost: '', imapUsername: 'in@studio.test' } },
  { name: 'no user name at all', patch: { imapUsername: '', smtpUsername: '' } },
])('asks for the inbox settings with $name', ({ patch }) => {
  expect(inboxProblem({ ...set, ...patch })).toBe('Add your inbox server in Settings → Inbox.');
});

it.each([
  { date: new Date(2026, 0, 5, 0, 0, 1), text: '05-Jan-2026' },
  { date: new Date(2025, 11, 31, 23, 59, 59), text: '31-Dec-2025' },
  { date: new Date(999, 8, 9), text: '09-Sep-0999' },
])('writes the local day $text for IMAP searches', ({ date, text }) => {
  expect(imapDate(date)).toBe(text);
});

it('starts off and tells each listener of a new state until it is removed', async () => {
  // A fresh copy, so the state is that of a new page.
  vi.resetModules();
  const { getWatchState, onWatchState, setWatchState } = await import('./inbox');
  expect(getWatchState()).toBe('off');
  const a = vi.fn();
  const b = vi.fn();
  const stopA = onWatchState(a);
  onWatchState(b);
  setWatchState('live');
  stopA();
  setWatchState('offline');
  expect(getWatchState()).toBe('offline');
  expect(a.mock.calls).toEqual([['live']]);
  expect(b.mock.calls).toEqual([['live'], ['offline']]);
});
