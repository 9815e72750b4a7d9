import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The real window under WebKitWebDriver, and a cold WebKit start can be slow. One app at a time,
// whatever the CPU count: the apps share the keyring's entries, the test web proxy's route for a
// host name (several files route api.anthropic.com to stubs of their own) and the count of running
// helpers that helper.test.ts takes.
export default defineConfig({
  root: fileURLToPath(new URL('../..', import.meta.url)),
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
