import { availableParallelism } from 'node:os';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
  test: {
    setupFiles: ['tests/js/setup.ts'],
    // A worker per CPU: the default leaves one out, which on two CPUs halves the run, and the
    // tests spend much of their time waiting on loopback servers and SQLite.
    maxWorkers: availableParallelism(),
    // Logic and the framework run in Node (real SQLite, loopback HTTP); screens get a DOM.
    projects: [
      {
        extends: true,
        test: {
          name: 'node',
          environment: 'node',
          include: ['framework/js/**/*.test.ts', 'front/**/*.test.ts', 'tests/js/**/*.test.ts'],
          // A file's first test opens a page and loads its modules cold: under a full run's load
          // that took over 5 s (the first sync-runs test timed out twice in a day), and a test
          // that times out runs on beside the next one.
          testTimeout: 30_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'dom',
          environment: 'jsdom',
          include: ['front/**/*.test.tsx'],
          setupFiles: ['tests/js/domSetup.ts'],
          // A file's first test loads jsdom, React and the whole screen cold (the screens import
          // theirs when shown): 2 to 7 s on a busy two-CPU machine, over 20 s at a load of three a
          // CPU. A test that times out runs on beside the next one, whose acts it then overlaps, so
          // one slow start failed a whole file.
          testTimeout: 60_000,
        },
      },
    ],
    exclude: ['tests/e2e/**', 'node_modules/**'],
  },
});
