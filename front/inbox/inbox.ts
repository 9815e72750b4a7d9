// The photographer's mailbox as the settings describe it, and the core's watcher on it: the
// connection record every inbox command takes, whether the inbox is set up, and the watcher's
// state for the screens that show it.

import type { ImapConfig } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import type { Settings } from '../core/settings/settings';

type InboxSettings = Pick<Settings, 'imapHost' | 'imapPort' | 'imapUsername' | 'smtpUsername'>;

// Most mailboxes log in with the same name for reading as for sending.
export function imapConfig(s: InboxSettings): ImapConfig {
  return { host: s.imapHost, port: s.imapPort, username: s.imapUsername || s.smtpUsername };
}

// Every inbox caller checks this first.
export function inboxProblem(s: InboxSettings): string | null {
  if (!s.imapHost || (!s.imapUsername && !s.smtpUsername)) return 'Add your inbox server in Settings → Inbox.';
  return null;
}

// The login test of the Inbox page; resolves to the core's message.
export function testImap(s: InboxSettings): Promise<string> {
  return invoke('imap_test', { config: imapConfig(s) });
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// The date form of IMAP searches ("07-Mar-2026"), for the local calendar day.
export function imapDate(d: Date): string {
  const day = String(d.getDate()).padStart(2, '0');
  return `${day}-${MONTHS[d.getMonth()]}-${String(d.getFullYear()).padStart(4, '0')}`;
}

// Starts the core's watcher on this mailbox, replacing any running one; null stops it.
export function watchInbox(s: InboxSettings | null): Promise<null> {
  return invoke('imap_watch', { config: s ? imapConfig(s) : null });
}

// ---- the watcher's state: "off", "live", "offline" or "unsupported" ----

type WatchStateListener = (state: string) => void;

// One watcher per app, so one state for the page.
let watchState = 'off';
const watchListeners = new Set<WatchStateListener>();

export function getWatchState(): string {
  return watchState;
}

// Returns the function that removes the listener.
export function onWatchState(listener: WatchStateListener): () => void {
  watchListeners.add(listener);
  return () => {
    watchListeners.delete(listener);
  };
}

export function setWatchState(state: string): void {
  watchState = state;
  for (const listener of [...watchListeners]) listener(state);
}
