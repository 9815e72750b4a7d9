// Facts about the running application, and documents shown in frames.

import { send } from './transport';

// The core's version, e.g. "1.0.0".
export async function getVersion(): Promise<string> {
  return (await send('plugin:app|version')) as string;
}

// Hands a whole HTML document (at most 8 MiB of UTF-8) to the core and answers the address a frame
// loads it from, app://…/frames/N.html. It is served under a policy of its own: its inline script
// and styles run, fonts, images and style sheets come from https, and nothing else loads or
// connects; it runs sandboxed in an origin of its own, out of reach of the window. Show it in
// <iframe sandbox="allow-scripts">, never with allow-same-origin. The core keeps the newest 16.
export async function frameDocument(html: string): Promise<string> {
  return (await send('plugin:app|frame_document', { html })) as string;
}

// A stable key for this computer and this app's profile (64 lower-case hex digits): it stays the
// same across starts, differs between computers and profiles, and never reveals the machine id.
export async function machineKey(): Promise<string> {
  return (await send('plugin:app|machine_key')) as string;
}
