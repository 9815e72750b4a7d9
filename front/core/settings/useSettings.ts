// The settings as a screen sees them: a copy that follows every announced change, and the
// section form on top of it that edits the copy and saves it back.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../lib/errors';
import { type Settings, type SettingsPatch, loadSettings, markStep, onSettings, saveSettings } from './settings';
import { useBusy, useToast } from '../ui/toast';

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

  return { settings, merge };
}

// The current settings (null until loaded) and a merge into this screen's copy only. An
// announced settings object replaces the copy, merged values included.
export function useSettings(): [Settings | null, (patch: SettingsPatch) => void] {
  const { settings, merge } = useSettingsCopy();
  return [settings, merge];
}

export interface SettingsSection {
  // The announced settings with this page's unsaved edits laid over them.
  s: Settings | null;
  set(patch: SettingsPatch): void;
  dirty: boolean;
  // Writes the edited keys only; never rejects: a failure is shown as an error toast instead of "Saved.".
  save(after?: () => void | Promise<void>): Promise<void>;
  // Writes these keys now and drops any edits of them.
  saveKeys(patch: SettingsPatch): Promise<void>;
  // Drops the edits of these keys, so the stored values show again.
  discard(keys: readonly string[]): void;
  // The key of the running action, or null.
  busy: string | null;
  action<T>(key: string, step: (fresh: Settings) => Promise<T>, options?: ActionOptions<T>): Promise<T | undefined>;
}

interface ActionOptions<T> {
  success?: string | ((value: T) => string);
  // The set-up step the action ticks off when it succeeds.
  mark?: string;
  // False for actions that call out without saving the page first.
  save?: boolean;
}

// A settings page: edits lie over the settings as announced, so a job saving meanwhile neither
// wipes them nor gets rolled back by them, and Save writes only what the user changed.
export function useSettingsSection(): SettingsSection {
  const toast = useToast();
  const { run, busy } = useBusy();
  const [announced] = useSettings();
  const [edits, setEditsState] = useState<SettingsPatch>({});
  const latest = useRef<SettingsPatch>({});
  const running = useRef(false);

  const setEdits = useCallback((next: SettingsPatch) => {
    latest.current = next;
    setEditsState(next);
  }, []);

  const set = useCallback((patch: SettingsPatch) => setEdits({ ...latest.current, ...patch }), [setEdits]);

  const discard = useCallback(
    (keys: readonly string[]) => {
      const next = { ...latest.current };
      for (const key of keys) delete next[key];
      setEdits(next);
    },
    [setEdits],
  );

  // Rejects on a failed write. Edits made while the write runs stay unsaved.
  const writeEdits = useCallback(async () => {
    const written = latest.current;
    // Set-up progress is written by the steps themselves.
    const { setupDone: _done, setupDismissed: _dismissed, ...rest } = written;
    if (Object.keys(rest).length) await saveSettings(rest);
    const next = { ...latest.current };
    for (const [key, value] of Object.entries(written)) if (next[key] === value) delete next[key];
    setEdits(next);
  }, [setEdits]);

  const save = useCallback(
    async (after?: () => void | Promise<void>) => {
      try {
        await writeEdits();
        await after?.();
        toast('Saved.');
      } catch (e) {
        toast(errorText(e), 'error');
      }
    },
    [writeEdits, toast],
  );

  const saveKeys = useCallback(
    async (patch: SettingsPatch) => {
      await saveSettings(patch);
      discard(Object.keys(patch));
    },
    [discard],
  );

  const action = useCallback(
    async <T,>(key: string, step: (fresh: Settings) => Promise<T>, options: ActionOptions<T> = {}) => {
      // One at a time: the buttons are disabled while one runs, but a second click can land first.
      if (running.current) return undefined;
      running.current = true;
      try {
        return await run(
          key,
          async () => {
            if (options.save !== false) await writeEdits();
            // What is on screen, as stored, plus whatever a job wrote meanwhile.
            const value = await step(await loadSettings());
            if (options.mark) await markStep(options.mark);
            return value;
          },
          options.success,
        );
      } finally {
        running.current = false;
      }
    },
    [run, writeEdits],
  );

  const s = useMemo(() => (announced ? ({ ...announced, ...edits } as Settings) : null), [announced, edits]);
  const dirty = Object.keys(edits).length > 0;
  return useMemo(
    () => ({ s, set, dirty, save, saveKeys, discard, busy, action }),
    [s, set, dirty, save, saveKeys, discard, busy, action],
  );
}
