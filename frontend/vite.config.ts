// Page build: one entry (index.html) into dist/, hashed chunk names so the
// asset map can serve every file with a long-lived path. JSX goes through the
// bundler's own transform (Oxc, which replaced esbuild in this Vite major);
// no plugin is needed.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { defineConfig, type Plugin } from 'vitest/config';

// The CJK face exported PDFs embed, taken out of Debian's Noto CJK collection
// once per checkout; the page imports it as a hashed asset.
function cjkFont(): Plugin {
  return {
    name: 'orvane-cjk-font',
    buildStart() {
      const out = path.resolve(import.meta.dirname, 'generated/NotoSansSC-Regular.otf');
      if (existsSync(out)) return;
      mkdirSync(path.dirname(out), { recursive: true });
      execFileSync(path.resolve(import.meta.dirname, '../scripts/make-cjk-font.py'), [out], { stdio: 'inherit' });
    },
  };
}

// The prompt-card images and their provenance, drawn by the build script (it
// skips an unchanged catalogue) and served under their fixed names.
function promptCards(): Plugin {
  const dir = path.resolve(import.meta.dirname, 'generated/prompt-cards');
  return {
    name: 'orvane-prompt-cards',
    apply: 'build',
    buildStart() {
      execFileSync(process.execPath, [path.resolve(import.meta.dirname, 'scripts/make-prompt-cards.mjs'), dir], { stdio: 'inherit' });
    },
    generateBundle() {
      for (const name of readdirSync(dir).filter((n) => !n.startsWith('.'))) {
        this.emitFile({ type: 'asset', fileName: `assets/prompt-cards/${name}`, source: readFileSync(path.join(dir, name)) });
      }
    },
  };
}

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic' } },
  plugins: [cjkFont(), promptCards()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    // The served policy admits no data: fonts; every font stays a file of the asset map.
    assetsInlineLimit: (file: string) => (/\.(?:woff2?|ttf|otf)$/.test(file) ? false : undefined),
    target: 'es2022',
    rolldownOptions: {
      // The router marks itself for server components, which this page does not use.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'shared-ui/src/**/*.test.ts'],
    environment: 'node',
  },
});
