// The Notifications settings page: the global switch, one switch per kind, focus and badge.

import { useEffect, useState } from 'react';
import { sendNotification } from '../../../framework/js/notification';
import { openUrl } from '../../../framework/js/opener';
import { Notice, SaveButton } from './kit';
import { NOTIFY_KINDS, ensureNotifyPermission } from './notify';
import { isLinux, isMac } from './platform';
import { useSettingsSection } from '../settings/useSettings';

// What the page calls the notifications and where they are switched on, by desktop. Only macOS
// has an address that opens its notification settings.
const WORDING = isMac
  ? {
      notification: 'a Mac notification',
      enable: ' Send Mac notifications',
      switchedOff: 'macOS has notifications switched off for VISTREL. Turn them on in System Settings → Notifications → VISTREL.',
      settingsAddress: 'x-apple.systempreferences:com.apple.Notifications-Settings.extension',
      badge: ' Show the number of waiting replies on the Dock icon',
    }
  : isLinux
    ? {
        notification: 'a desktop notification',
        enable: ' Send desktop notifications',
        switchedOff:
          "Your desktop has notifications switched off for VISTREL. Turn them on in your desktop's notification settings.",
        settingsAddress: '',
        badge: ' Show the number of waiting replies on the dock icon',
      }
    : {
        notification: 'a notification',
        enable: ' Send notifications',
        switchedOff: 'Windows has notifications switched off for VISTREL. Turn them on in Settings → System → Notifications.',
        settingsAddress: '',
        badge: ' Show the number of waiting replies on the taskbar icon',
      };

export function NotificationsSection() {
  const { s, set, save, dirty } = useSettingsSection();
  // null until the desktop has answered.
  const [allowed, setAllowed] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    ensureNotifyPermission(true).then((ok) => live && setAllowed(ok));
    return () => {
      live = false;
    };
  }, []);

  // Ignores the kind and focus switches: it shows whether notifications get through at all.
  const sendTest = async () => {
    const ok = await ensureNotifyPermission(true);
    setAllowed(ok);
    if (ok) await sendNotification({ title: 'VISTREL', body: 'Notifications are working.' }).catch(() => undefined);
  };

  if (!s) return null;
  return (
    <div className="notifications">
      <p>
        When something happens while you're in another app, {WORDING.notification} tells you. With VISTREL in front,
        you get the usual note at the bottom of the window instead. Notifications only come while the app is open, even
        if its window is hidden.
      </p>
      {allowed === false && (
        <Notice kind="error">
          {WORDING.switchedOff}
          {WORDING.settingsAddress && (
            <>
              {' '}
              <button type="button" className="link" onClick={() => openUrl(WORDING.settingsAddress).catch(() => undefined)}>
                Open Notifications settings
              </button>
            </>
          )}
        </Notice>
      )}
      <label className="check">
        <input type="checkbox" checked={s.notifyEnabled} onChange={(e) => set({ notifyEnabled: e.target.checked })} />
        {WORDING.enable}
      </label>
      {s.notifyEnabled && (
        <div className="indent">
          {NOTIFY_KINDS.map((k) => (
            <label className="check" key={k.kind}>
              <input type="checkbox" checked={s[k.key] !== false} onChange={(e) => set({ [k.key]: e.target.checked })} />{' '}
              {k.label} · <span className="hint">{k.hint}</span>
            </label>
          ))}
          <label className="check">
            <input
              type="checkbox"
              checked={s.notifyWhenFocused}
              onChange={(e) => set({ notifyWhenFocused: e.target.checked })}
            />
            {' Notify me even when VISTREL is in front'}
          </label>
          <label className="check">
            <input type="checkbox" checked={s.notifyBadge} onChange={(e) => set({ notifyBadge: e.target.checked })} />
            {WORDING.badge}
          </label>
        </div>
      )}
      <SaveButton dirty={dirty} onSave={() => void save()}>
        <button type="button" onClick={() => void sendTest()}>
          Send a test notification
        </button>
      </SaveButton>
    </div>
  );
}
