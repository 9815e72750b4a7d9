import { afterEach, expect, it } from 'vitest';
import { isPermissionGranted, requestPermission, sendNotification, setBadgeCount } from './notification';
import { openPath, openUrl, revealItemInDir } from './opener';
import { getVersion, machineKey } from './app';
import { nodeTransport } from './node';
import { relaunch } from './process';
import { check, downloadAndInstall, updaterConfigured } from './updater';
import { setTransport } from './transport';

afterEach(() => setTransport(null));

// The operation names and argument keys are the contract with the core's bridges.
it.each([
  { name: 'openUrl', call: () => openUrl(new URL('https://example.com/a?b=1')), op: 'plugin:opener|open_url', args: { url: 'https://example.com/a?b=1' } },
  { name: 'openPath', call: () => openPath('/home/u/Pictures'), op: 'plugin:opener|open_path', args: { path: '/home/u/Pictures' } },
  { name: 'revealItemInDir', call: () => revealItemInDir('/tmp/a.zip'), op: 'plugin:opener|reveal_item', args: { path: '/tmp/a.zip' } },
  { name: 'isPermissionGranted', call: () => isPermissionGranted(), op: 'plugin:notification|is_permission_granted', args: {} },
  { name: 'requestPermission', call: () => requestPermission(), op: 'plugin:notification|request_permission', args: {} },
  { name: 'sendNotification', call: () => sendNotification({ title: 'Done', body: '3 files' }), op: 'plugin:notification|notify', args: { title: 'Done', body: '3 files' } },
  { name: 'sendNotification with a bare title', call: () => sendNotification('Done'), op: 'plugin:notification|notify', args: { title: 'Done' } },
  { name: 'setBadgeCount', call: () => setBadgeCount(4), op: 'plugin:notification|set_badge', args: { count: 4 } },
  { name: 'relaunch', call: () => relaunch(), op: 'plugin:process|restart', args: {} },
  { name: 'getVersion', call: () => getVersion(), op: 'plugin:app|version', args: {} },
  { name: 'machineKey', call: () => machineKey(), op: 'plugin:app|machine_key', args: {} },
  { name: 'updaterConfigured', call: () => updaterConfigured(), op: 'plugin:updater|configured', args: {} },
  { name: 'check', call: () => check(), op: 'plugin:updater|check', args: {} },
  { name: 'downloadAndInstall', call: () => downloadAndInstall(), op: 'plugin:updater|install', args: {} },
])('$name sends $op', async ({ call, op, args }) => {
  const calls: [string, unknown][] = [];
  setTransport({ invoke: async (n, a) => void calls.push([n, a]), listen: () => () => {} });
  await call();
  expect(calls).toEqual([[op, args]]);
});

it('passes the core’s refusal on as its bare text', async () => {
  setTransport({ invoke: async () => Promise.reject('Only http, https and mailto links open.'), listen: () => () => {} });
  await expect(openUrl('file:///etc/passwd')).rejects.toBe('Only http, https and mailto links open.');
});

it('gives each Node profile a machine key of its own unless a test sets one', async () => {
  const keyOf = async (options: Parameters<typeof nodeTransport>[0]) => {
    const t = nodeTransport(options);
    setTransport(t);
    try {
      return await machineKey();
    } finally {
      t.close();
    }
  };
  const a = await keyOf({ configDir: '/tmp/profile-a' });
  expect(a).toMatch(/^[0-9a-f]{64}$/);
  expect(await keyOf({ configDir: '/tmp/profile-a' })).toBe(a);
  expect(await keyOf({ configDir: '/tmp/profile-b' })).not.toBe(a);
  expect(await keyOf({ configDir: '/tmp/profile-b', machineKey: a })).toBe(a);
});
