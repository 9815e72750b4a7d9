// The settings as a screen sees them: a copy that follows every announced change, and the
// section form on top of it that edits the copy and saves it back.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from './errors';
import { type Settings, type SettingsPatch, loadSettings, onSettings, saveSettings } from './settings';
import { useToast } from './toast';

// The copy, plus a ref that holds it as of the last change, for handlers that set and save in
// one go (state in their closure is a render behind).
function useSettingsCopy() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const latest = useRef<Settings | null>(null);

  useEffect(() => {
    let live = true;
    const follow = (next: Settings) => {
      if (!live) return;
      latest.current = next;
      setSettings(next);
    };
    // Listening first: an object announced while the load runs is the newer one.
    const stop = onSettings(follow);
    loadSettings().then(
      (loaded) => {
        if (!latest.current) follow(loaded);
      },
      // The app root reports a failed load; the screen stays in its loading state.
      () => undefined,
    );
    return () => {
      live = false;
      stop();
    };
  }, []);

  const merge = useCallback((patch: SettingsPatch) => {
    if (!latest.current) return;
    const next = { ...latest.current, ...patch } as Settings;
    latest.current = next;
    setSettings(next);
  }, []);

  return { settings, merge, latest };
}

// The current settings (null until loaded) and a merge into this screen's copy only. An
// announced settings object replaces the copy, unsaved edits included.
export function useSettings(): [Settings | null, (patch: SettingsPatch) => void] {
  const { settings, merge } = useSettingsCopy();
  return [settings, merge];
}

export interface SettingsSection {
  s: Settings | null;
  set(patch: SettingsPatch): void;
  // Never rejects: a failure is shown as an error toast instead of "Saved.".
  save(after?: () => void | Promise<void>): Promise<void>;
  dirty: boolean;
}

export function useSettingsSection(): SettingsSection {
  const toast = useToast();
  const { settings, merge, latest } = useSettingsCopy();
  const [dirty, setDirty] = useState(false);

  const set = useCallback(
    (patch: SettingsPatch) => {
      merge(patch);
      setDirty(true);
    },
    [merge],
  );

  const save = useCallback(
    async (after?: () => void | Promise<void>) => {
      const copy = latest.current;
      if (!copy) return;
      // Set-up progress is written by the steps themselves; a section's copy of it may be stale.
      const { setupDone: _done, setupDismissed: _dismissed, ...rest } = copy;
      try {
        await saveSettings(rest);
        setDirty(false);
        await after?.();
        toast('Saved.');
      } catch (e) {
        toast(errorText(e), 'error');
      }
    },
    [latest, toast],
  );

  return useMemo(() => ({ s: settings, set, save, dirty }), [settings, set, save, dirty]);
}
