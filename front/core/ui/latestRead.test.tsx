import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { COUNTS_EVENT } from '../data/db';
import { useLatestRead, useLiveRead } from './latestRead';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function deferred(): { promise: Promise<string>; resolve: (value: string) => void } {
  let resolve!: (value: string) => void;
  const promise = new Promise<string>((r) => (resolve = r));
  return { promise, resolve };
}

// Each click starts the next of `answers`; what a read still newest answers goes to `shown`.
function Reader({ answers, shown }: { answers: ReturnType<typeof deferred>[]; shown: (value: string) => void }) {
  const startRead = useLatestRead();
  const next = useRef(0);
  const read = () => {
    const latest = startRead();
    void answers[next.current++]!.promise.then((value) => latest() && shown(value));
  };
  return (
    <button type="button" onClick={read}>
      Read
    </button>
  );
}

function startTwo() {
  const answers = [deferred(), deferred()];
  const shown = vi.fn();
  const view = render(<Reader answers={answers} shown={shown} />);
  fireEvent.click(screen.getByRole('button', { name: 'Read' }));
  fireEvent.click(screen.getByRole('button', { name: 'Read' }));
  const [older, newer] = answers as [ReturnType<typeof deferred>, ReturnType<typeof deferred>];
  const answer = async (which: 'older' | 'newer') => {
    await act(async () => (which === 'older' ? older : newer).resolve(which));
  };
  return { shown, view, answer };
}

describe('useLatestRead', () => {
  it.each([
    { name: 'coming back last', order: ['newer', 'older'] as const },
    { name: 'coming back first', order: ['older', 'newer'] as const },
  ])('only the newer of two reads shows, the older one $name', async ({ order }) => {
    const { shown, answer } = startTwo();
    for (const which of order) await answer(which);
    expect(shown.mock.calls).toEqual([['newer']]);
  });

  it('drops every read in flight once the component has gone', async () => {
    const { shown, view, answer } = startTwo();
    view.unmount();
    await answer('newer');
    await answer('older');
    expect(shown).not.toHaveBeenCalled();
  });

  it('keeps one starter across renders, so a render drops nothing in flight', () => {
    const { result, rerender } = renderHook(() => useLatestRead());
    const first = result.current;
    const latest = first();
    rerender();
    expect(result.current).toBe(first);
    expect(latest()).toBe(true);
  });
});

describe('useLiveRead', () => {
  const writes = () => act(() => void window.dispatchEvent(new Event(COUNTS_EVENT)));

  it('reads at once, again for another read, and once per settled burst of writes until unmounted', () => {
    vi.useFakeTimers();
    const first = vi.fn();
    const second = vi.fn();
    const { rerender, unmount } = renderHook(({ read }) => useLiveRead(read, 300), { initialProps: { read: first } });
    expect(first).toHaveBeenCalledTimes(1);

    writes();
    act(() => vi.advanceTimersByTime(200));
    writes();
    act(() => vi.advanceTimersByTime(299));
    expect(first).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(1));
    expect(first).toHaveBeenCalledTimes(2);

    rerender({ read: second });
    expect(second).toHaveBeenCalledTimes(1);
    writes();
    act(() => vi.advanceTimersByTime(300));
    expect(second).toHaveBeenCalledTimes(2);
    expect(first).toHaveBeenCalledTimes(2);

    unmount();
    writes();
    act(() => vi.advanceTimersByTime(300));
    expect(second).toHaveBeenCalledTimes(2);
  });
});
