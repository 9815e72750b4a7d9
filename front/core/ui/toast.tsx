// One toast at a time for results and errors, and the busy runner that reports through it.

import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../lib/errors';

export type ShowToast = (msg: string, kind?: string) => void;

interface Toast {
  msg: string;
  kind: string;
}

const ERROR_MS = 7000;
const OTHER_MS = 3500;

const ToastContext = createContext<ShowToast | null>(null);

export function ToastProvider({ children }: { children?: ReactNode }) {
  const [toast, setToast] = useState<Toast | null>(null);
  // A fresh object per call, so showing the same text again restarts its time.
  const show = useCallback<ShowToast>((msg, kind = 'info') => setToast({ msg, kind }), []);

  // The timer belongs to the toast on screen: a replacement or an unmount cancels it, and the
  // time counts from when the toast was committed, not from the first toast of a burst.
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), toast.kind === 'error' ? ERROR_MS : OTHER_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  return (
    <ToastContext.Provider value={show}>
      {children}
      {toast && (
        <div
          className={`toast ${toast.kind}`}
          role={toast.kind === 'error' ? 'alert' : 'status'}
          onClick={() => setToast(null)}
        >
          {toast.msg}
        </div>
      )}
    </ToastContext.Provider>
  );
}

export function useToast(): ShowToast {
  const show = useContext(ToastContext);
  if (!show) throw new Error('useToast must be used inside ToastProvider');
  return show;
}

// Copies a link for the user to paste, saying so; where the clipboard refuses, the toast shows
// the link instead, so it can still be copied by hand.
export function useCopyLink(): (text: string) => Promise<void> {
  const toast = useToast();
  return useCallback(
    async (text: string) => {
      try {
        await navigator.clipboard.writeText(text);
        toast('Link copied.');
      } catch {
        toast(text);
      }
    },
    [toast],
  );
}

export interface Busy {
  // The key of the action running, or null when idle.
  busy: string | null;
  // Never rejects: a failure becomes an error toast and the result undefined.
  run<T>(key: string, step: () => Promise<T>, success?: string | ((value: T) => string)): Promise<T | undefined>;
}

export function useBusy(): Busy {
  const toast = useToast();
  const [busy, setBusy] = useState<string | null>(null);
  // Only the latest run clears the key, so an older run ending cannot hide a newer one still going.
  const latest = useRef(0);

  const run = useCallback(
    async <T,>(key: string, step: () => Promise<T>, success?: string | ((value: T) => string)) => {
      const id = ++latest.current;
      setBusy(key);
      try {
        const value = await step();
        if (success !== undefined) toast(typeof success === 'function' ? success(value) : success);
        return value;
      } catch (e) {
        toast(errorText(e), 'error');
        return undefined;
      } finally {
        if (id === latest.current) setBusy(null);
      }
    },
    [toast],
  );

  return useMemo(() => ({ busy, run }), [busy, run]);
}
