#!/usr/bin/env node
// Starts the release build N times on one prepared data folder (a first,
// unmeasured start creates the database and unpacks the Node runtime) and
// prints the median of: exec to the printed URL (headless shell), exec to the
// page's ready report (it asks for its window), exec to a usable chat page;
// then the median time of every step of the start-up trace (the back end's
// phases and the page's own steps, debug lines of its log).
// Usage: scripts/startup-figures.sh [--window] [--runs N] [--binary PATH]
// Headless, the page is opened in Debian's Chromium (started before the
// clock); --window runs the desktop window under a virtual X display.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appEnvironment, option, startDisplay, windowInput } from './desktop-run.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const argv = process.argv.slice(2);
const windowed = argv.includes('--window');
const runs = Number(option('--runs', '7'));
const binary = path.resolve(option('--binary', path.join(root, process.env.ORVANE_BUILD_DIR ?? 'build', 'orvane')));
const LIMIT_MS = 60_000;
const NAME_KEY = 'orvane:local-user-name:v1';
const TRACE = /启动步骤 step=(\S+) source=(\S+) since_exec_ms=([\d.-]+)(?: duration_ms=([\d.]+))?/;
const URL_LINE = /^ORVANE_SHELL_URL=(\S+)$/m;

const scratch = mkdtempSync(path.join(tmpdir(), 'orvane-startup-'));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.floor((sorted.length - 1) / 2)];
};

// Types the local user's name into the name screen of a fresh data folder.
const typeName = (display) => windowInput(display, [['text', 'li'], ['key', 'Return']]);

// One start: resolves with the times since exec once the chat is usable.
async function start({ browser, display, prepare }) {
  const page = browser ? await (await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' })).newPage() : null;
  if (page) await page.addInitScript(([key]) => localStorage.setItem(key, 'li'), [NAME_KEY]);
  const commands = new Map();
  const began = performance.now();
  // With --commands: when the page sent each start-up command and when its answer came, since exec.
  page?.on('websocket', (ws) => {
    const sent = new Map();
    ws.on('framesent', ({ payload }) => {
      const m = JSON.parse(String(payload));
      if (m.kind === 'invoke') sent.set(m.id, { cmd: m.cmd, at: performance.now() - began });
    });
    ws.on('framereceived', ({ payload }) => {
      const m = JSON.parse(String(payload));
      const call = sent.get(m.id);
      if (m.kind !== 'event' && call && !commands.has(call.cmd)) commands.set(call.cmd, [call.at, performance.now() - began]);
    });
  });
  const child = spawn(binary, [], { env: appEnvironment(scratch, display), stdio: ['ignore', 'pipe', 'pipe'] });
  const steps = new Map();
  const figures = {};
  let text = '';
  let typed = false;
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no usable chat within ${LIMIT_MS} ms:\n${text.slice(-3000)}`)), LIMIT_MS);
    child.once('exit', (code) => reject(new Error(`the back end ended (${code}):\n${text.slice(-3000)}`)));
    child.stderr.resume();
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      const at = performance.now() - began;
      text += chunk;
      for (const line of chunk.split('\n')) {
        const url = URL_LINE.exec(line);
        if (url && page) {
          figures.url = at;
          page.goto(`${url[1]}#/chat`).catch(() => {});
        }
        const trace = TRACE.exec(line);
        if (!trace) continue;
        const [, step, source, since, duration] = trace;
        steps.set(`${source} ${step}`, duration === undefined ? Number(since) : Number(duration));
        if (source === 'page' && step === 'window_shown') figures.ready = Number(since);
        if (source === 'page' && step === 'chat_usable') figures.usable = Number(since);
        // The name screen follows the runtime's preparation.
        if (prepare && display && step === 'runtime_ready' && !typed) {
          typed = true;
          setTimeout(() => typeName(display), 1000);
        }
        if (figures.usable !== undefined && figures.ready !== undefined) {
          clearTimeout(timer);
          resolve();
        }
      }
    });
  });
  try {
    await done;
  } finally {
    const ended = new Promise((resolve) => (child.exitCode === null ? child.once('exit', resolve) : resolve()));
    child.kill('SIGTERM');
    await ended;
    await page?.context().close();
  }
  return { figures, steps, commands };
}

const display = windowed ? await startDisplay() : null;
const browser = windowed
  ? null
  : await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
try {
  await start({ browser, display: display?.display, prepare: true });
  const results = [];
  for (let i = 0; i < runs; i += 1) results.push(await start({ browser, display: display?.display, prepare: false }));
  const show = (label, key) => {
    const values = results.map((r) => r.figures[key]).filter((v) => v !== undefined);
    if (values.length) console.log(`${label}: ${Math.round(median(values))} ms (median of ${values.length}; ${values.map(Math.round).join(', ')})`);
  };
  console.log(`${windowed ? 'desktop window' : 'headless shell'}, ${runs} starts of ${binary}`);
  if (!windowed) show('exec → URL printed', 'url');
  show('exec → page ready', 'ready');
  show('exec → chat usable', 'usable');
  console.log('start-up trace (median; back end: since exec, or duration of a phase; page: since exec):');
  const names = [...new Set(results.flatMap((r) => [...r.steps.keys()]))];
  for (const name of names) {
    const values = results.map((r) => r.steps.get(name)).filter((v) => v !== undefined);
    console.log(`  ${name}: ${median(values).toFixed(1)} ms`);
  }
  if (argv.includes('--commands')) {
    console.log('page commands (median since exec: sent → answered):');
    const names = [...new Set(results.flatMap((r) => [...r.commands.keys()]))];
    const rows = names.map((name) => {
      const of = (i) => median(results.map((r) => r.commands.get(name)?.[i]).filter((v) => v !== undefined));
      return [name, of(0), of(1)];
    });
    for (const [name, sent, answered] of rows.sort((a, b) => a[1] - b[1]))
      console.log(`  ${name}: ${Math.round(sent)} → ${Math.round(answered)} ms`);
  }
} finally {
  await browser?.close();
  display?.xvfb.kill();
  rmSync(scratch, { recursive: true, force: true });
}
