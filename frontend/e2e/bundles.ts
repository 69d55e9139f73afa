// What the browser test files share, made once per run before any file starts
// (the run's global setup): a folder for the agent scenes' managed Node
// runtime, and the scripts the tests put into pages, bundled into a folder
// the workers read:
// the page's shell adapter, which publishes invoke and listen on window, and
// the probe, the page's entry with a test handle (window.__orvaneProbe).

import { readdirSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, type Plugin } from 'vite';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    bundleDir: string;
    nodeRuntimeDir: string;
  }
}

export const ADAPTER_BUNDLE = 'adapter.js';
export const PROBE_BUNDLE = 'probe.js';

const here = path.dirname(fileURLToPath(import.meta.url));

// A library build inlines every imported asset and chunk; the probe instead
// points the page's font import at the file the real build put into the
// asset map, and leaves the document writers out: they never run in probe
// pages, and without them the probe stays small enough to load quickly.
const WRITERS = /^(?:pdfmake\/build\/(?:pdfmake|vfs_fonts)|docx|exceljs|pptxgenjs)$/;
// It runs before Vite's own asset handling, which would inline the font.
const builtAssets: Plugin = {
  name: 'orvane-built-assets',
  enforce: 'pre',
  resolveId(id) {
    return WRITERS.test(id) ? `\0probe-without:${id}` : null;
  },
  load(id) {
    if (id.startsWith('\0probe-without:')) return 'export default {};';
    const match = /\/([\w-]+)\.otf\?url$/.exec(id);
    if (!match) return null;
    const dist = path.resolve(here, '../dist/assets');
    const built = readdirSync(dist).find((f) => f.startsWith(`${match[1]}-`) && f.endsWith('.otf'));
    if (!built) throw new Error(`no built ${match[1]}.otf in ${dist}: build the page first`);
    return `export default ${JSON.stringify(`/assets/${built}`)};`;
  },
};

// A library build would inline a worker as a blob, which the page's
// content policy refuses; the probe starts the worker file of the real build.
const builtWorkers: Plugin = {
  name: 'orvane-built-workers',
  enforce: 'pre',
  resolveId(id) {
    const match = /([\w-]+)(?:\.ts)?\?worker$/.exec(id);
    return match ? `\0probe-worker:${match[1]}` : null;
  },
  load(id) {
    if (!id.startsWith('\0probe-worker:')) return null;
    const name = id.slice('\0probe-worker:'.length);
    const dist = path.resolve(here, '../dist/assets');
    const built = readdirSync(dist).find((f) => f.startsWith(`${name}-`) && f.endsWith('.js'));
    if (!built) throw new Error(`no built ${name} worker in ${dist}: build the page first`);
    return `export default function Built() { return new Worker(${JSON.stringify(`/assets/${built}`)}); }`;
  },
};

async function bundle(entry: string, name: string): Promise<string> {
  const result = await build({
    configFile: false,
    plugins: [builtWorkers, builtAssets],
    logLevel: 'silent',
    root: path.resolve(here, '..'),
    mode: 'production',
    oxc: { jsx: { runtime: 'automatic', development: false } },
    // Library builds leave this to the host; the page runs as the production build does.
    define: { 'process.env.NODE_ENV': JSON.stringify('production') },
    build: {
      write: false,
      lib: { entry: path.resolve(here, entry), formats: ['iife'], name },
    },
  });
  const outputs = Array.isArray(result) ? result : [result];
  for (const output of outputs) {
    if (!('output' in output)) continue;
    const chunk = output.output.find((item) => item.type === 'chunk');
    if (chunk && chunk.type === 'chunk') return chunk.code;
  }
  throw new Error(`${entry} bundle produced no script`);
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const dir = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-bundles-'));
  await writeFile(path.join(dir, ADAPTER_BUNDLE), await bundle('../src/shell/index.ts', '__orvaneE2E'));
  const probe = await bundle('probe.ts', '__orvaneProbeBundle');
  // Inlined, the font made every probe page 28 MB to hand over and parse.
  if (probe.includes('data:font/')) throw new Error('the probe bundle inlined a font');
  await writeFile(path.join(dir, PROBE_BUNDLE), probe);
  project.provide('bundleDir', dir);
  // Where the agent scenes' back ends share their managed Node runtime.
  const nodeRuntime = path.join(dir, 'platform-node-runtime');
  await mkdir(nodeRuntime);
  project.provide('nodeRuntimeDir', nodeRuntime);
  return () => rm(dir, { recursive: true, force: true });
}
