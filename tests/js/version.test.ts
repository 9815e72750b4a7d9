// The window shows the front end's version; the core reports its own. They must be one.

import { readFileSync } from 'node:fs';
import { expect, it } from 'vitest';
import { version } from '../../package.json';

it('gives the core and the front end the same version', () => {
  const config = readFileSync(new URL('../../src/lib/config.hpp', import.meta.url), 'utf8');
  expect(/version = "([^"]+)"/.exec(config)?.[1]).toBe(version);
});
