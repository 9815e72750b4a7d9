// The running application itself.

import { send } from './transport';

// Starts a new instance of the application and ends this one.
export async function relaunch(): Promise<void> {
  await send('plugin:process|restart');
}
