// Starts the real back end in headless-browser mode with private data and log
// folders, waits for the URL it prints, and drives Debian's Chromium at it.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { build } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY =
  process.env.ORVANE_BINARY ?? path.resolve(here, '../..', process.env.ORVANE_BUILD_DIR ?? 'build', 'orvane');
const URL_LINE = /^ORVANE_SHELL_URL=(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z]+)$/m;
const STARTUP_MS = 30_000;

export interface Backend {
  url: string;
  dataHome: string;
  output(): string;
  stop(): Promise<void>;
}

// `env` is added to the back end's environment.
export async function startBackend(env: Record<string, string> = {}): Promise<Backend> {
  const root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-'));
  const dataHome = path.join(root, 'data');
  const child: ChildProcess = spawn(BINARY, [], {
    env: {
      ...process.env,
      ...env,
      ORVANE_SHELL: 'browser',
      // Every start syncs the plugin market; nothing listens on this port.
      ORVANE_GITHUB_API_URL: process.env.ORVANE_GITHUB_API_URL ?? 'http://127.0.0.1:9',
      XDG_DATA_HOME: dataHome,
      ORVANE_DIAGNOSTIC_LOG_DIR: path.join(root, 'logs'),
      NO_COLOR: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout!.setEncoding('utf8').on('data', (chunk: string) => (stdout += chunk));
  child.stderr!.setEncoding('utf8').on('data', (chunk: string) => (stderr += chunk));
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    await rm(root, { recursive: true, force: true });
  };

  try {
    const url = await new Promise<string>((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`${BINARY} printed no ORVANE_SHELL_URL line within ${STARTUP_MS} ms:\n${stdout}${stderr}`)),
        STARTUP_MS,
      );
      const check = () => {
        const match = URL_LINE.exec(stdout);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      };
      child.stdout!.on('data', check);
      child.once('error', (error) => {
        clearTimeout(timer);
        reject(new Error(`cannot start ${BINARY}: ${error.message}`));
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`${BINARY} exited (${code ?? signal}) before printing its URL:\n${stdout}${stderr}`));
      });
    });
    return { url, dataHome, output: () => stdout, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

export function launchChromium(): Promise<Browser> {
  // launch() gives every run a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

async function bundle(entry: string, name: string): Promise<string> {
  const result = await build({
    configFile: false,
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

// The page's own shell adapter, bundled as a script that publishes invoke and
// listen on window, for tests that call commands the page never calls.
export function adapterScript(): Promise<string> {
  return bundle('../src/shell/index.ts', '__orvaneE2E');
}

let probe: Promise<string> | null = null;

// Serves the page's entry script as the page plus a test handle
// (window.__orvaneProbe); the document, styles and back end stay the real ones.
export async function withProbe(page: Page): Promise<void> {
  probe ??= bundle('probe.ts', '__orvaneProbeBundle');
  const code = await probe;
  await page.route(/\/assets\/index-[^/]+\.js$/, (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: code }),
  );
}

// Waits until the back end's output contains the text.
export async function waitForOutput(backend: Backend, text: string, ms = 10_000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!backend.output().includes(text)) {
    if (Date.now() > deadline) throw new Error(`back end never printed "${text}":\n${backend.output()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Screenshots of screens a person looks at, kept for review beside the build.
export const SCREENSHOT_DIR =
  process.env.ORVANE_SCREENSHOT_DIR ?? path.resolve(here, '../..', process.env.ORVANE_BUILD_DIR ?? 'build', 'e2e-screenshots');

export async function screenshot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
}
