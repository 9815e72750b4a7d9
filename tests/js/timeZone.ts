// Runs the tests of the file (or the describe block) it is called in under another local time
// zone, and puts the process's own back after them, for the files that run next in the process.

import { afterAll, beforeAll } from 'vitest';

export function useTimeZone(zone: string): void {
  const own = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = zone;
  });
  afterAll(() => {
    if (own === undefined) delete process.env.TZ;
    else process.env.TZ = own;
  });
}
