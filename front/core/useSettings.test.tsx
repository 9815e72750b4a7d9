import { act, cleanup, renderHook, screen, waitFor } from '@testing-library/react';
import BetterSqlite from 'better-sqlite3';
import type { ReactNode } from 'react';
import { afterEach, expect, it } from 'vitest';
import { usePage } from '../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

function storedRows(): Record<string, string> {
  const file = new BetterSqlite(ctx.page.dbFile, { readonly: true });
  try {
    const rows = file.prepare('SELECT key, value FROM settings').all() as { key: string; value: string }[];
    return Object.fromEntries(rows.map((r) => [r.key, r.value]));
  } finally {
    file.close();
  }
}

// The section hook on this page's modules, in StrictMode as in the app, once loaded.
async function section() {
  const { useSettingsSection } = await import('./useSettings');
  const { ToastProvider } = await import('./toast');
  const wrapper = ({ children }: { children: ReactNode }) => <ToastProvider>{children}</ToastProvider>;
  // The option puts StrictMode at the root; inside a wrapper React 19 runs effects only once.
  const { result } = renderHook(useSettingsSection, { wrapper, reactStrictMode: true });
  await waitFor(() => expect(result.current.s).not.toBeNull());
  return result;
}

it('set edits only the copy; save writes every key but the set-up progress, then runs after, then says so', async () => {
  const result = await section();
  expect(result.current.dirty).toBe(false);

  act(() => result.current.set({ fromName: 'Ana' }));
  expect(result.current.dirty).toBe(true);
  expect(result.current.s?.fromName).toBe('Ana');
  expect(storedRows()).not.toHaveProperty('fromName');

  const seen: string[] = [];
  await act(() =>
    result.current.save(async () => {
      seen.push(storedRows().fromName ?? 'not written', screen.queryByRole('status')?.textContent ?? 'no toast');
    }),
  );
  expect(seen).toEqual(['"Ana"', 'no toast']);
  expect(screen.getByRole('status').textContent).toBe('Saved.');
  expect(result.current.dirty).toBe(false);

  const { DEFAULTS } = ctx.page.settings;
  const rows = storedRows();
  const written = Object.keys(DEFAULTS).filter((k) => k in rows);
  expect(written).toEqual(Object.keys(DEFAULTS).filter((k) => k !== 'setupDone' && k !== 'setupDismissed'));
  expect(rows.dailySendCap).toBe('30');
});

it('a save does not undo set-up progress made elsewhere before its copy heard of it', async () => {
  const result = await section();
  // Both are queued ahead of the section's save, which still holds the old values. Setting and
  // saving in one handler must save the edit all the same.
  await act(async () => {
    result.current.set({ fromName: 'Ana' });
    void ctx.page.settings.markStep('sending');
    void ctx.page.settings.saveSettings({ setupDismissed: true });
    await result.current.save();
  });
  expect(storedRows()).toMatchObject({ setupDone: '{"sending":true}', setupDismissed: 'true', fromName: '"Ana"' });
});

it('a save made elsewhere replaces the copy, unsaved edits included', async () => {
  const result = await section();
  act(() => result.current.set({ fromName: 'Ana', radiusKm: 80 }));
  await act(() => ctx.page.settings.saveSettings({ radiusKm: 25 }));
  expect(result.current.s).toMatchObject({ fromName: '', radiusKm: 25 });
});

it('a failed save shows the error and stays dirty', async () => {
  const result = await section();
  act(() => result.current.set({ fromName: 'Ana' }));
  ctx.page.transport.invoke = () => Promise.reject('The disk is full.');
  await act(() => result.current.save());
  expect(screen.getByRole('alert').textContent).toBe('The disk is full.');
  expect(result.current.dirty).toBe(true);
});
