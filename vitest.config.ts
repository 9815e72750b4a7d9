import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
  test: {
    // Logic and the framework run in Node (real SQLite, loopback HTTP); screens get a DOM.
    projects: [
      {
        extends: true,
        test: {
          name: 'node',
          environment: 'node',
          include: ['framework/js/**/*.test.ts', 'front/**/*.test.ts', 'tests/js/**/*.test.ts'],
        },
      },
      {
        extends: true,
        test: {
          name: 'dom',
          environment: 'jsdom',
          include: ['front/**/*.test.tsx'],
        },
      },
    ],
    exclude: ['tests/e2e/**', 'node_modules/**'],
  },
});
