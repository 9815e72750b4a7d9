// Hands links and files to the desktop: the default browser, mail client or file manager.

import { send } from './transport';

export async function openUrl(url: string | URL): Promise<void> {
  await send('plugin:opener|open_url', { url: String(url) });
}

export async function openPath(path: string): Promise<void> {
  await send('plugin:opener|open_path', { path });
}

// Opens the containing folder with the item selected, where the file manager can.
export async function revealItemInDir(path: string): Promise<void> {
  await send('plugin:opener|reveal_item', { path });
}
