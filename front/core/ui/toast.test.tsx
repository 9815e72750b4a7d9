import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type ShowToast, ToastProvider, useBusy, useToast } from './toast';

const wrapper = ({ children }: { children: ReactNode }) => <ToastProvider>{children}</ToastProvider>;

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function toastText(): string | null {
  return document.querySelector('.toast')?.textContent ?? null;
}

describe('toasts', () => {
  let show: ShowToast;

  beforeEach(() => {
    vi.useFakeTimers();
    show = renderHook(useToast, { wrapper }).result.current;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it.each([
    { kind: undefined, role: 'status', ms: 3500, className: 'toast info' },
    { kind: 'success', role: 'status', ms: 3500, className: 'toast success' },
    { kind: 'error', role: 'alert', ms: 7000, className: 'toast error' },
  ])('a $className toast stays $ms ms', ({ kind, role, ms, className }) => {
    act(() => show('Done.', kind));
    expect(screen.getByRole(role).className).toBe(className);
    advance(ms - 1);
    expect(toastText()).toBe('Done.');
    advance(1);
    expect(toastText()).toBeNull();
  });

  it('a second toast replaces the first and stays its own full time', () => {
    act(() => show('First', 'error'));
    advance(2000);
    act(() => show('Second'));
    expect(screen.getAllByText(/First|Second/).map((e) => e.textContent)).toEqual(['Second']);
    // Past the first one's end (7 s) would be too late; past 3.5 s from the first too early.
    advance(3499);
    expect(toastText()).toBe('Second');
    advance(1);
    expect(toastText()).toBeNull();
  });

  it('the same text shown again restarts its time', () => {
    act(() => show('Saved.'));
    advance(3000);
    act(() => show('Saved.'));
    advance(3000);
    expect(toastText()).toBe('Saved.');
  });

  it('a click closes it at once', () => {
    act(() => show('Oops', 'error'));
    fireEvent.click(screen.getByRole('alert'));
    expect(toastText()).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('useBusy.run', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it.each<{
    name: string;
    settle: (d: ReturnType<typeof deferred<number>>) => void;
    success?: string | ((n: number) => string);
    value: number | undefined;
    toast: string | null;
    role?: string;
  }>([
    { name: 'success with a text', settle: (d) => d.resolve(3), success: 'Sent.', value: 3, toast: 'Sent.' },
    { name: 'success with a function of the value', settle: (d) => d.resolve(3), success: (n) => `${n} sent.`, value: 3, toast: '3 sent.' },
    { name: 'success without a text', settle: (d) => d.resolve(3), value: 3, toast: null },
    { name: 'rejection with a bare text', settle: (d) => d.reject('The server said no.'), success: 'Sent.', value: undefined, toast: 'The server said no.', role: 'alert' },
    { name: 'thrown Error', settle: (d) => d.reject(new Error('Disk full.')), value: undefined, toast: 'Disk full.', role: 'alert' },
  ])('$name', async ({ settle, success, value, toast, role }) => {
    const { result } = renderHook(useBusy, { wrapper });
    const step = deferred<number>();
    let outcome!: Promise<number | undefined>;
    act(() => {
      outcome = result.current.run('send', () => step.promise, success);
    });
    expect(result.current.busy).toBe('send');
    await act(async () => settle(step));
    await expect(outcome).resolves.toBe(value);
    expect(result.current.busy).toBeNull();
    expect(toastText()).toBe(toast);
    if (role) expect(screen.getByRole(role).textContent).toBe(toast);
  });

  it('a step that throws before its promise still resolves and clears busy', async () => {
    const { result } = renderHook(useBusy, { wrapper });
    let outcome!: Promise<unknown>;
    await act(async () => {
      outcome = result.current.run('load', () => {
        throw new Error('No connection.');
      });
      await outcome;
    });
    await expect(outcome).resolves.toBeUndefined();
    expect(result.current.busy).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe('No connection.');
  });

  it('an older run ending keeps the newer key until that one ends', async () => {
    const { result } = renderHook(useBusy, { wrapper });
    const first = deferred<void>();
    const second = deferred<void>();
    act(() => {
      void result.current.run('test', () => first.promise);
      void result.current.run('save', () => second.promise);
    });
    await act(async () => first.resolve());
    expect(result.current.busy).toBe('save');
    await act(async () => second.resolve());
    expect(result.current.busy).toBeNull();
  });
});

it('useToast outside a provider says so', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  expect(() => render(<Outside />)).toThrow('useToast must be used inside ToastProvider');
});

function Outside() {
  useToast();
  return null;
}
