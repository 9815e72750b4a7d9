import { defineConfig } from 'vitest/config';

// The front end's benchmarks: Node, real SQLite, one file at a time so their figures don't
// disturb each other. Each appends its section to the file VISTREL_BENCH_OUT names.
export default defineConfig({
  test: {
    environment: 'node',
    setupFiles: ['tests/js/setup.ts'],
    include: ['bench/**/*.perf.ts'],
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 600_000,
  },
});
