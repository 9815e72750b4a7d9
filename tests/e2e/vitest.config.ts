import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The real window under WebKitWebDriver: one app at a time, and a cold WebKit start can be slow.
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
