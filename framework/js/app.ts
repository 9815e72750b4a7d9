// Facts about the running application.

import { send } from './transport';

// The core's version, e.g. "1.0.0".
export async function getVersion(): Promise<string> {
  return (await send('plugin:app|version')) as string;
}
