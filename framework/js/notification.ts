// Desktop notifications and the count on the dock icon. Linux has no permission model, so the
// core reports "granted".

import { send } from './transport';

type Permission = 'granted' | 'denied' | 'default';

interface Options {
  title: string;
  body?: string;
}

export async function isPermissionGranted(): Promise<boolean> {
  return (await send('plugin:notification|is_permission_granted')) === true;
}

export async function requestPermission(): Promise<Permission> {
  return (await send('plugin:notification|request_permission')) as Permission;
}

export async function sendNotification(options: Options | string): Promise<void> {
  const { title, body } = typeof options === 'string' ? { title: options, body: undefined } : options;
  await send('plugin:notification|notify', body === undefined ? { title } : { title, body });
}

// Shows count on the application's dock icon; 0 hides it. Docks that show no counts ignore it.
export async function setBadgeCount(count: number): Promise<void> {
  await send('plugin:notification|set_badge', { count });
}
