import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type Page, openPage, removeFolders } from '../../../tests/js/page';

let page: Page;
let notifications: typeof import('./notify');

beforeEach(async () => {
  page = await openPage();
  notifications = await import('./notify');
});

afterEach(() => {
  vi.unstubAllGlobals();
  page.close();
  removeFolders();
});

const focused = (yes: boolean) => vi.stubGlobal('document', { hasFocus: () => yes });

describe('notify', () => {
  it.each([
    { name: 'a reply, with the defaults', settings: {}, kind: 'replies', posts: true },
    { name: 'a finished audit, with the defaults', settings: {}, kind: 'other', posts: false },
    { name: 'a finished audit once "other" is on', settings: { notifyOther: true }, kind: 'other', posts: true },
    { name: 'a client event with its kind off', settings: { notifyClients: false }, kind: 'clients', posts: false },
    { name: 'anything with notifications off', settings: { notifyEnabled: false }, kind: 'replies', posts: false },
    { name: 'a kind outside the list', settings: { notifyOther: false }, kind: 'update', posts: true },
    { name: 'a kind outside the list, all off', settings: { notifyEnabled: false }, kind: 'update', posts: false },
  ])('$name: posts $posts', async ({ settings, kind, posts }) => {
    await page.settings.saveSettings(settings);
    await notifications.notify(kind, 'Ana replied', 'New reply');
    expect(page.transport.desktop.notifications).toEqual(posts ? [{ title: 'New reply', body: 'Ana replied' }] : []);
  });

  it('stays quiet while the window is in front, unless asked not to', async () => {
    focused(true);
    for (const kind of ['replies', 'clients', 'views', 'other']) await notifications.notify(kind, 'x');
    expect(page.transport.desktop.notifications).toEqual([]);
    await page.settings.saveSettings({ notifyWhenFocused: true });
    await notifications.notify('replies', 'Ana replied');
    expect(page.transport.desktop.notifications).toEqual([{ title: 'VISTREL', body: 'Ana replied' }]);
  });

  it('never fails, and posts nothing without permission', async () => {
    const invoke = page.transport.invoke.bind(page.transport);
    const refused: Record<string, unknown> = {
      'plugin:notification|is_permission_granted': false,
      'plugin:notification|request_permission': 'denied',
    };
    page.transport.invoke = (name, args) => (name in refused ? Promise.resolve(refused[name]) : invoke(name, args));
    await notifications.notify('replies', 'x');
    expect(await notifications.ensureNotifyPermission(true)).toBe(false);
    expect(page.transport.desktop.notifications).toEqual([]);

    page.transport.invoke = () => Promise.reject('The bus is gone.');
    await expect(notifications.notify('replies', 'x')).resolves.toBeUndefined();
    await expect(notifications.setDockBadge(3)).resolves.toBeUndefined();
  });
});

describe('ensureNotifyPermission', () => {
  it('asks the core once unless told to ask again, and caches a failure as false', async () => {
    const invoke = vi.spyOn(page.transport, 'invoke');
    expect(await notifications.ensureNotifyPermission()).toBe(true);
    expect(await notifications.ensureNotifyPermission()).toBe(true);
    expect(await notifications.ensureNotifyPermission(true)).toBe(true);
    expect(invoke.mock.calls.map(([name]) => name)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|is_permission_granted',
    ]);
    invoke.mockImplementation(() => Promise.reject('no service'));
    expect(await notifications.ensureNotifyPermission(true)).toBe(false);
    expect(await notifications.ensureNotifyPermission()).toBe(false);
  });
});

describe('setDockBadge', () => {
  it.each([
    { name: 'shows a count', settings: {}, count: 4, badge: 4 },
    { name: 'clears for 0', settings: {}, count: 0, badge: 0 },
    { name: 'clears with the badge off', settings: { notifyBadge: false }, count: 4, badge: 0 },
    { name: 'clears with notifications off', settings: { notifyEnabled: false }, count: 4, badge: 0 },
  ])('$name', async ({ settings, count, badge }) => {
    await notifications.setDockBadge(9);
    await page.settings.saveSettings(settings);
    await notifications.setDockBadge(count);
    expect(page.transport.desktop.badge).toBe(badge);
  });
});
