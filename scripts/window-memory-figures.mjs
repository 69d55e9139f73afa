#!/usr/bin/env node
// The desktop window's memory through a long conversation: the window under a
// virtual X display, answered by the loopback fake provider
// (tests/fakes/fake_llm_server.mjs) with replies of about 2,000 words, every
// fourth after a tool call. Prints scripts/memory-figures.sh's lines (PSS of
// the back end, network and web processes, the agent, their total, the load)
// on the start page and after the chosen numbers of replies, each taken after
// the app has been idle for a while and the web process's memory is steady
// (see figures()).
// Usage: scripts/window-memory-figures.sh [--replies 10,50] [--idle-ms 10000]
//        [--pictures DIR] [--binary PATH]
// --pictures keeps a picture of the screen at each reading (and of a reply
// that never ends) in DIR. The release build's executable by default, or
// ORVANE_BUILD_DIR's.
// A first, headless start on the same data folder (driven from Debian's
// Chromium) stores the own-key account on the fake, the default route and the
// prepared agent runtime; the window's start then types the user's name and
// every message through the X test extension.

import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appEnvironment, option, screenshot, seedLoopbackRoute, startDisplay, windowInput } from './desktop-run.mjs';
import { longConversation } from '../tests/fakes/long_reply.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const marks = option('--replies', '10,50').split(',').map(Number);
const turns = Math.max(...marks);
const idleMs = Number(option('--idle-ms', '10000'));
const pictures = option('--pictures', null);
const binary = path.resolve(option('--binary', path.join(root, process.env.ORVANE_BUILD_DIR ?? 'build', 'orvane')));
// The window's own size is 1280 × 800.
const [WIDTH, HEIGHT, WINDOW_HEIGHT] = [1280, 860, 800];
const URL_LINE = /^ORVANE_SHELL_URL=(\S+)$/m;
const TRACE = /启动步骤 step=(\S+) source=(\S+)/;
const REPLY_MS = 180_000;

const scratch = mkdtempSync(path.join(tmpdir(), 'orvane-window-memory-'));
const database = path.join(scratch, 'data', 'com.orvanix.desktop', 'orvane.db');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts a program and resolves once a line of its standard output matches `pattern`.
function startUntil(program, args, env, pattern, what) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  const lines = [];
  child.stderr.resume();
  const found = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: nothing within 60 s:\n${text.slice(-3000)}`)), 60_000);
    child.once('exit', (code) => reject(new Error(`${what} ended (${code}):\n${text.slice(-3000)}`)));
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      text += chunk;
      lines.push(...chunk.split('\n'));
      const match = pattern.exec(text);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
  });
  return { child, found, lines };
}

async function stop(child) {
  if (child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await ended;
}

// Runs stored as ended: [settled, failed or aborted].
function endedRuns() {
  const query = "SELECT count(*) FILTER (WHERE status = 'settled'), count(*) FILTER (WHERE status IN ('failed', 'aborted')) FROM agent_runs";
  const out = spawnSync('sqlite3', [database, query], { encoding: 'utf8' }).stdout.trim();
  return out ? out.split('|').map(Number) : [0, 0];
}

// Calls the back end's commands over its shell socket from a page of its own
// origin: the loopback account, its route and the agent runtime ready.
async function seed(browser, url, fakeUrl) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.evaluate(async () => {
    const token = new URLSearchParams(location.search).get('token');
    const socket = new WebSocket(`ws://${location.host}/__shell/ws?token=${encodeURIComponent(token)}`);
    await new Promise((resolve, reject) => ((socket.onopen = resolve), (socket.onerror = reject)));
    let id = 1_000_000;
    const waiting = new Map();
    socket.onmessage = (event) => {
      const m = JSON.parse(event.data);
      const call = waiting.get(m.id);
      if (!call) return;
      waiting.delete(m.id);
      if (m.kind === 'resolve') call.resolve(m.value);
      else call.reject(new Error(`${call.cmd}: ${JSON.stringify(m.value)}`));
    };
    window.__invoke = (cmd, args = {}) =>
      new Promise((resolve, reject) => {
        id += 1;
        waiting.set(id, { resolve, reject, cmd });
        socket.send(JSON.stringify({ kind: 'invoke', id, cmd, args }));
      });
  });
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__invoke(c, a), [cmd, args ?? {}]);
  // The storage services come up a little after the socket opens.
  for (let i = 0; !(await invoke('llm_provider_accounts').then(() => true, () => false)); i += 1) {
    if (i === 200) throw new Error('llm_provider_accounts never answered');
    await sleep(100);
  }
  await seedLoopbackRoute(invoke, fakeUrl, 'sk-window-memory');
  await page.close();
}

// The web process's memory moves while it settles: WebKit checks its
// footprint every 5 s and releases caches above a third of its limit, and on
// a machine short of memory the kernel swaps its pages out and in. So a
// reading counts the web process's anonymous pages wherever they are
// (resident or swapped), taken every second until five in a row lie within
// 2 MiB of each other (at most a minute); it prints the median of those five
// with how far they spread.
const STEADY = { readings: 5, spreadMiB: 2, everyMs: 1000, maxMs: 60_000 };
function reading(pid) {
  const out = spawnSync(path.join(here, 'memory-figures.sh'), ['--mappings', String(pid)], { encoding: 'utf8' }).stdout.trim();
  return { out, web: Number(/^web process: .*, the two ([\d.]+)\)/m.exec(out)?.[1] ?? 0) };
}
async function figures(pid, label) {
  const began = Date.now();
  const last = [];
  let spread = Infinity;
  for (;;) {
    last.push(reading(pid));
    if (last.length > STEADY.readings) last.shift();
    const values = last.map((r) => r.web);
    spread = Math.max(...values) - Math.min(...values);
    if ((last.length === STEADY.readings && spread <= STEADY.spreadMiB) || Date.now() - began > STEADY.maxMs) break;
    await sleep(STEADY.everyMs);
  }
  const sorted = [...last].sort((a, b) => a.web - b.web);
  const steady = spread <= STEADY.spreadMiB ? `steady after ${Math.round((Date.now() - began) / 1000)} s` : `NOT steady within ${STEADY.maxMs / 1000} s`;
  console.log(`${label} (web process's anonymous memory, resident and swapped, in the last ${last.length} readings: ${last.map((r) => r.web).join(', ')} MiB; ${steady}):`);
  for (const line of sorted[Math.floor(sorted.length / 2)].out.split('\n')) console.log(`  ${line}`);
}

const display = await startDisplay(WIDTH, HEIGHT);
const script = path.join(scratch, 'script.json');
writeFileSync(script, JSON.stringify({ replies: [{ content: ['ok'] }] }));
const fake = startUntil('node', [path.join(root, 'tests/fakes/fake_llm_server.mjs'), script, path.join(scratch, 'requests.jsonl')], process.env, /listening (\d+)/, 'the fake provider');
let app = null;
try {
  const fakeUrl = `http://127.0.0.1:${(await fake.found)[1]}`;
  const headless = startUntil(binary, [], appEnvironment(scratch, null), URL_LINE, 'the headless back end');
  const url = (await headless.found)[1];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  try {
    await seed(browser, url, fakeUrl);
  } finally {
    await browser.close();
    await stop(headless.child);
  }
  const answer = await fetch(`${fakeUrl}/__script`, { method: 'POST', body: JSON.stringify({ replies: longConversation(turns) }) });
  if (answer.status !== 204) throw new Error(`the fake provider refused the script (${answer.status})`);

  // The window: the name screen follows the runtime's readiness.
  app = startUntil(binary, [], appEnvironment(scratch, display.display), /step=chat_usable source=page/, 'the window');
  const seen = (step) => app.lines.some((line) => TRACE.exec(line)?.[1] === step);
  for (let i = 0; !(seen('runtime_ready') && seen('window_shown')); i += 1) {
    if (i === 600) throw new Error('the window never became ready');
    await sleep(100);
  }
  await sleep(1000);
  windowInput(display.display, [['text', 'li'], ['key', 'Return']]);
  await app.found;
  await sleep(idleMs);
  await figures(app.child.pid, 'start page');
  if (pictures) screenshot(display.display, path.join(pictures, 'window-start.png'));
  for (let n = 0; n < turns; n += 1) {
    // The start page's composer stands in the middle, a conversation's at the bottom.
    const composer = n === 0 ? ['click', 776, 432] : ['click', 776, WINDOW_HEIGHT - 88];
    windowInput(display.display, [composer, ['text', `write part ${n + 1} of the report in detail.`], ['key', 'Return']]);
    const began = Date.now();
    for (let ended = endedRuns(); ended[0] < n + 1; ended = endedRuns()) {
      if (ended[1] > 0) throw new Error(`reply ${n + 1} failed`);
      if (Date.now() - began > REPLY_MS) {
        if (pictures) screenshot(display.display, path.join(pictures, 'window-stuck.png'));
        throw new Error(`reply ${n + 1} did not complete within ${REPLY_MS} ms`);
      }
      await sleep(250);
    }
    // The page draws the settled reply a little after the run is stored.
    await sleep(1500);
    if (marks.includes(n + 1)) {
      await sleep(idleMs);
      await figures(app.child.pid, `after ${n + 1} replies`);
      if (pictures) screenshot(display.display, path.join(pictures, `window-${n + 1}.png`));
    }
    if (pictures && n === 0) screenshot(display.display, path.join(pictures, 'window-first.png'));
  }
} finally {
  if (app) await stop(app.child);
  fake.child.kill();
  display.xvfb.kill();
  rmSync(scratch, { recursive: true, force: true });
}
