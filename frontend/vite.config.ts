// Page build: one entry (index.html) into dist/, hashed chunk names so the
// asset map can serve every file with a long-lived path. JSX goes through the
// bundler's own transform (Oxc, which replaced esbuild in this Vite major);
// no plugin is needed.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    target: 'es2022',
    rolldownOptions: {
      // The router marks itself for server components, which this page does not use.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
