// Latest read wins: a screen or card that reads again (a new id, a write elsewhere, its own
// action) shows only what its newest read answered. An older read that comes back later, or any
// read that comes back once the component has gone, is dropped.

import { useCallback, useEffect, useRef } from 'react';
import { afterWritesSettle } from '../data/db';

// Answers `startRead`: call it as a read begins; the check it answers says, when the read comes
// back, whether it is still the newest one and the component still shown. Stable across renders.
export function useLatestRead(): () => () => boolean {
  const count = useRef(0);
  useEffect(
    () => () => {
      count.current++;
    },
    [],
  );
  return useCallback(() => {
    const mine = ++count.current;
    return () => mine === count.current;
  }, []);
}

// Runs `read` now, again whenever it changes (another record), and once a burst of writes
// elsewhere has settled for `settleMs`.
export function useLiveRead(read: () => unknown, settleMs: number): void {
  useEffect(() => {
    void read();
    return afterWritesSettle(() => void read(), settleMs);
  }, [read, settleMs]);
}
