// Browser tests: each file in a worker of its own with one back end and one
// Chromium, private data folders and ports. A file's back end, Chromium and
// agent take about two cores between them; at least two files run at once.
// The scripts the tests put into pages are bundled once, before any file.
import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/bundles.ts'],
    setupFiles: ['e2e/guard.setup.ts'],
    environment: 'node',
    fileParallelism: true,
    maxWorkers: Math.max(2, Math.floor(availableParallelism() / 2)),
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
