import { defineConfig } from 'vitest/config';

// Browser tests: the built page in Debian's Chromium, one file at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.js'],
    fileParallelism: false,
    maxConcurrency: 2,
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
