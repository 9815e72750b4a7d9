import { act, cleanup, renderHook, screen, waitFor } from '@testing-library/react';
import BetterSqlite from 'better-sqlite3';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';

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
  const { ToastProvider } = await import('../ui/toast');
  const wrapper = ({ children }: { children: ReactNode }) => <ToastProvider>{children}</ToastProvider>;
  // The option puts StrictMode at the root; inside a wrapper React 19 runs effects only once.
  const { result } = renderHook(useSettingsSection, { wrapper, reactStrictMode: true });
  await waitFor(() => expect(result.current.s).not.toBeNull());
  return result;
}

it('set edits only the copy; save writes only the edited keys, then runs after, then says so', async () => {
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
  expect(storedRows()).not.toHaveProperty('dailySendCap');
});

it("a job's counter saved while the page has edits is not rolled back by the page's save", async () => {
  const result = await section();
  act(() => result.current.set({ fromName: 'Ana' }));
  await act(() => ctx.page.settings.saveSettings({ inboxLastUid: 41 }));
  await act(() => result.current.save());
  expect(storedRows()).toMatchObject({ fromName: '"Ana"', inboxLastUid: '41' });
  expect(result.current.s?.inboxLastUid).toBe(41);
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

it('a save made elsewhere shows through, while unsaved edits stay on top and are the only keys saved', async () => {
  const result = await section();
  act(() => result.current.set({ fromName: 'Ana' }));
  await act(() => ctx.page.settings.saveSettings({ radiusKm: 25 }));
  expect(result.current.s).toMatchObject({ fromName: 'Ana', radiusKm: 25 });
  expect(result.current.dirty).toBe(true);

  await act(() => ctx.page.settings.saveSettings({ radiusKm: 30 }));
  await act(() => result.current.save());
  expect(storedRows()).toMatchObject({ fromName: '"Ana"', radiusKm: '30' });
});

it('saveKeys writes at once and drops the edits of those keys; discard drops edits', async () => {
  const result = await section();
  act(() => result.current.set({ homeLabel: 'typed', fromName: 'Ana' }));
  await act(() => result.current.saveKeys({ homeLabel: 'Austin, TX' }));
  expect(storedRows().homeLabel).toBe('"Austin, TX"');
  expect(result.current.s?.homeLabel).toBe('Austin, TX');
  expect(storedRows()).not.toHaveProperty('fromName');
  act(() => result.current.discard(['fromName']));
  expect(result.current.dirty).toBe(false);
  expect(result.current.s?.fromName).toBe('');
});

it('a failed save shows the error and stays dirty', async () => {
  const result = await section();
  act(() => result.current.set({ fromName: 'Ana' }));
  ctx.page.transport.invoke = () => Promise.reject('The disk is full.');
  await act(() => result.current.save());
  expect(screen.getByRole('alert').textContent).toBe('The disk is full.');
  expect(result.current.dirty).toBe(true);
});

describe('page actions', () => {
  it.each([
    { name: 'success: saves first, reads afresh, marks, toasts', fails: false, save: true, toast: 'Found it.', done: true },
    { name: 'failure: error toast, no mark', fails: true, save: true, toast: 'No answer.', done: false },
    { name: 'no save: calls out on the stored settings', fails: false, save: false, toast: 'Found it.', done: true },
  ])('$name', async ({ fails, save, toast, done }) => {
    const result = await section();
    act(() => result.current.set({ fromName: 'Ana' }));
    const seen: string[] = [];
    const value = await act(() =>
      result.current.action(
        'test',
        async (fresh) => {
          seen.push(fresh.fromName, storedRows().fromName ?? 'unsaved');
          if (fails) throw 'No answer.';
          return 'it';
        },
        { success: (v) => `Found ${v}.`, mark: 'sending', save },
      ),
    );
    expect(seen).toEqual(save ? ['Ana', '"Ana"'] : ['', 'unsaved']);
    expect(value).toBe(fails ? undefined : 'it');
    expect(screen.getByRole(fails ? 'alert' : 'status').textContent).toBe(toast);
    expect(storedRows().setupDone ?? '{}').toBe(done ? '{"sending":true}' : '{}');
    expect(result.current.dirty).toBe(!save);
    expect(result.current.busy).toBeNull();
  });

  it('runs one at a time and shows which one is running', async () => {
    const result = await section();
    let release = () => {};
    const calls: string[] = [];
    let first: Promise<unknown> = Promise.resolve();
    act(() => {
      first = result.current.action('one', () => {
        calls.push('one');
        return new Promise<void>((r) => (release = r));
      });
    });
    await waitFor(() => expect(calls).toEqual(['one']));
    expect(result.current.busy).toBe('one');
    await act(() => result.current.action('two', async () => void calls.push('two')));
    await act(async () => {
      release();
      await first;
    });
    expect(calls).toEqual(['one']);
    expect(result.current.busy).toBeNull();
  });
});
