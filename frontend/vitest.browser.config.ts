import { defineConfig } from 'vitest/config';

// Drives the built page in Debian's Chromium; one browser for the whole run.
export default defineConfig({
  test: {
    include: ['test/browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
