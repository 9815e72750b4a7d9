// Desktop notifications for what happens while the photographer works elsewhere, and the count
// of waiting replies on the dock icon. With the window in front, the screens' toasts are enough.

import { isPermissionGranted, requestPermission, sendNotification, setBadgeCount } from '../../../framework/js/notification';
import { loadSettings } from '../settings/settings';

export const NOTIFY_KINDS = [
  { kind: 'replies', key: 'notifyReplies', label: 'Replies to pitches', hint: 'Someone answered a pitch or a follow-up.' },
  {
    kind: 'clients',
    key: 'notifyClients',
    label: 'Clients',
    hint: 'Booking requests from your site, signed contracts, payments, booked times and gallery favorites.',
  },
  {
    kind: 'views',
    key: 'notifyViews',
    label: 'Snapshots and shoot briefs',
    hint: 'A lead opened their Snapshot or sent their shoot brief.',
  },
  {
    kind: 'other',
    key: 'notifyOther',
    label: 'Everything else',
    hint: "Finished audits, scheduled searches, follow-ups drafted and backups that didn't work.",
  },
] as const;

export type NotifyKind = (typeof NOTIFY_KINDS)[number]['kind'];

// The last answer about permission, for the life of the page; null until first asked.
let permission: boolean | null = null;

// True when notifications may be shown. With ask, asks again and requests permission if needed.
export async function ensureNotifyPermission(ask = false): Promise<boolean> {
  try {
    if (permission === null || ask) permission = await isPermissionGranted();
    if (!permission && ask) permission = (await requestPermission()) === 'granted';
  } catch {
    permission = false;
  }
  return permission;
}

function windowFocused(): boolean {
  return typeof document !== 'undefined' && document.hasFocus();
}

// Posts a notification unless the settings or the window's focus say not to. Never fails. A kind
// outside NOTIFY_KINDS follows the global switches only.
export async function notify(kind: NotifyKind | string, body: string, title = 'VISTREL'): Promise<void> {
  try {
    const s = await loadSettings();
    if (s.notifyEnabled === false) return;
    const known = NOTIFY_KINDS.find((k) => k.kind === kind);
    if (known && s[known.key] === false) return;
    if (!s.notifyWhenFocused && windowFocused()) return;
    if (!(await ensureNotifyPermission())) return;
    await sendNotification({ title, body });
  } catch {
    // Nothing to report: the event itself is shown in the window.
  }
}

// Shows count on the dock icon when the settings allow it, else clears it. Never fails.
export async function setDockBadge(count: number): Promise<void> {
  try {
    const s = await loadSettings();
    await setBadgeCount(s.notifyEnabled && s.notifyBadge && count > 0 ? count : 0);
  } catch {
    // A dock that cannot be reached just shows no count.
  }
}
