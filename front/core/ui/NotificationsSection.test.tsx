import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { usePage } from '../../../tests/js/page';

const ctx = usePage();
afterEach(cleanup);

async function show() {
  const { ToastProvider } = await import('./toast');
  const { NotificationsSection } = await import('./NotificationsSection');
  render(
    <ToastProvider>
      <NotificationsSection />
    </ToastProvider>,
  );
  return (await screen.findByRole('checkbox', { name: /Send desktop notifications/ })) as HTMLInputElement;
}

function box(name: RegExp): HTMLInputElement {
  return screen.getByRole('checkbox', { name }) as HTMLInputElement;
}

it('hides the kinds while notifications are off and keeps their values', async () => {
  await ctx.page.settings.saveSettings({ notifyViews: false });
  const enable = await show();
  expect(box(/Snapshots and shoot briefs/).checked).toBe(false);
  expect(box(/Replies to pitches · Someone answered a pitch/).checked).toBe(true);

  fireEvent.click(enable);
  expect(screen.queryByRole('checkbox', { name: /Snapshots and shoot briefs/ })).toBeNull();
  expect(screen.queryByRole('checkbox', { name: /dock icon/ })).toBeNull();
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await screen.findByText('Saved.');
  const saved = await ctx.page.settings.loadSettings();
  expect(saved).toMatchObject({ notifyEnabled: false, notifyViews: false, notifyReplies: true });
});

it('sends a test notification whatever the kind and focus switches say', async () => {
  await ctx.page.settings.saveSettings({ notifyReplies: false, notifyOther: false, notifyWhenFocused: false });
  await show();
  fireEvent.click(screen.getByRole('button', { name: 'Send a test notification' }));
  await waitFor(() =>
    expect(ctx.page.transport.desktop.notifications).toEqual([{ title: 'VISTREL', body: 'Notifications are working.' }]),
  );
});

it('says how to switch notifications on when the desktop refuses them', async () => {
  const invoke = ctx.page.transport.invoke.bind(ctx.page.transport);
  let refused = 0;
  ctx.page.transport.invoke = (name, args) => {
    if (!name.startsWith('plugin:notification|') || name === 'plugin:notification|notify') return invoke(name, args);
    refused++;
    return Promise.reject('no notification service');
  };
  await show();
  expect(
    await screen.findByText(
      "Your desktop has notifications switched off for VISTREL. Turn them on in your desktop's notification settings.",
    ),
  ).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Open Notifications settings' })).toBeNull();
  const before = refused;
  fireEvent.click(screen.getByRole('button', { name: 'Send a test notification' }));
  // The click asks for permission again; once refused, what follows runs in microtasks, done by
  // the next task.
  await waitFor(() => expect(refused).toBeGreaterThan(before));
  await new Promise((r) => setTimeout(r, 0));
  expect(ctx.page.transport.desktop.notifications).toEqual([]);
});
