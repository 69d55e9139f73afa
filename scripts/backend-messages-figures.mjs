#!/usr/bin/env node
// The back end's memory over many chat messages. Starts a lone headless back
// end (its own copy of the executable, so no other instance shares its pages;
// a fresh data folder) with the loopback model of tests/fakes/ behind an
// own-key account, then sends chat messages over the shell's WebSocket as the
// page does (a prepared conversation claimed, bound, run, its settlement
// awaited), a few per conversation. Prints the back end's PSS and anonymous
// memory with its swapped-out part (MiB, from smaps_rollup; the second is what
// the process itself wrote: its heap, stacks and libraries' written pages)
// idle after start-up, once the account and the agent runtime are ready,
// along the way, and idle after the messages (after a settle each), with the
// load.
// Run through scripts/memory-figures.sh --messages (a private D-Bus session
// and keyring). Options: --messages N (1000), --per-conversation K (10),
// --every E (250: a figure after every E messages), --settle S (20 seconds),
// --linger S (0: a last figure S seconds after the settle), --binary PATH
// (build/orvane).

import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { option, seedLoopbackRoute } from './desktop-run.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const count = (name, fallback) => {
  const value = Number(option(name, String(fallback)));
  if (!Number.isInteger(value) || value < 0) throw new Error(`${name} takes a whole number, not "${option(name)}"`);
  return value;
};
const messages = count('--messages', 1000);
const perConversation = Math.max(1, count('--per-conversation', 10));
const every = Math.max(1, count('--every', 250));
const settleMs = count('--settle', 20) * 1000;
// A last figure that much later: past the ten minutes settled runs are kept, say.
const lingerMs = count('--linger', 0) * 1000;
const built = path.resolve(option('--binary', path.join(root, process.env.ORVANE_BUILD_DIR ?? 'build', 'orvane')));
const FAKE_LLM = path.join(root, 'tests', 'fakes', 'fake_llm_server.mjs');
const URL_LINE = /^ORVANE_SHELL_URL=(http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z]+))$/m;
const RUN_LIMIT_MS = 120_000;
// A reply of some length in many chunks, as a model streams it.
const REPLY = Array.from({ length: 40 }, (_, i) => `Part ${i + 1} of a streamed answer, a sentence of ordinary length. `);

const scratch = mkdtempSync(path.join(tmpdir(), 'orvane-messages-'));
const children = [];

function load() {
  return loadavg().map((v) => v.toFixed(2)).join(', ');
}

// PSS, anonymous memory and its swapped-out part of a process, in MiB. On a
// machine short of memory the kernel swaps idle heap pages out: the anonymous
// part then shrinks, while what the process wrote is the two together.
function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const mib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0) / 1024;
  const m = { pss: mib('Pss'), anonymous: mib('Anonymous'), swapped: mib('SwapPss') };
  return { ...m, written: m.anonymous + m.swapped };
}

function startFake() {
  const script = path.join(scratch, 'script.json');
  writeFileSync(script, JSON.stringify({ replies: [{ content: REPLY }], repeatLast: true }));
  const child = spawn('node', [FAKE_LLM, script, '/dev/null'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      const match = /^listening (\d+)$/m.exec(out);
      if (match) resolve(`http://127.0.0.1:${match[1]}`);
    });
    child.once('exit', (code) => reject(new Error(`the fake model ended (${code})`)));
  });
}

// The back end from its own copy of the executable, on the build's resources.
function startBackend() {
  const binary = path.join(scratch, 'orvane');
  copyFileSync(built, binary);
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      ORVANE_SHELL: 'browser',
      ORVANE_RESOURCE_DIR: path.join(path.dirname(built), 'resources'),
      XDG_DATA_HOME: path.join(scratch, 'data'),
      XDG_CACHE_HOME: path.join(scratch, 'cache'),
      ORVANE_DIAGNOSTIC_LOG_DIR: path.join(scratch, 'logs'),
      NO_COLOR: '1',
      // Nothing leaves the machine: the market and update feeds point at a closed port.
      ORVANE_GITHUB_API_URL: 'http://127.0.0.1:9',
      ORVANE_UPDATER_ENDPOINTS: 'http://127.0.0.1:9/feed.json',
      ORVANE_UPDATER_ALLOW_LOOPBACK_HTTP: '1',
      ORVANE_WORKFLOW_HTML_RUNTIME_PORT: '0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  let text = '';
  child.stderr.resume();
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the back end ended (${code}):\n${text.slice(-3000)}`)));
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      text += chunk;
      const url = URL_LINE.exec(text);
      if (url) resolve({ child, port: url[2], token: url[3] });
    });
  });
}

// The page's side of the shell's WebSocket: invokes answered by id, events
// handed to whoever waits for them.
async function connect({ port, token }) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/__shell/ws?token=${token}`);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('the shell refused the WebSocket'));
  });
  const calls = new Map();
  const watchers = new Set();
  let next = 0;
  socket.onmessage = ({ data }) => {
    const m = JSON.parse(String(data));
    if (m.kind === 'event') for (const watch of watchers) watch(m.event, m.payload);
    const call = calls.get(m.id);
    if (!call || (m.kind !== 'resolve' && m.kind !== 'reject')) return;
    calls.delete(m.id);
    if (m.kind === 'resolve') call.resolve(m.value);
    else call.reject(new Error(`${call.cmd} refused: ${JSON.stringify(m.value)}`));
  };
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      next += 1;
      calls.set(next, { cmd, resolve, reject });
      socket.send(JSON.stringify({ kind: 'invoke', id: next, cmd, args }));
    });
  // Resolves with the first event for which `match` is true.
  const event = (match, ms, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        watchers.delete(watch);
        reject(new Error(`no ${what} within ${ms} ms`));
      }, ms);
      const watch = (name, payload) => {
        if (!match(name, payload)) return;
        clearTimeout(timer);
        watchers.delete(watch);
        resolve(payload);
      };
      watchers.add(watch);
    });
  return { invoke, event, close: () => socket.close() };
}

// The loopback account, its route and the agent runtime ready, and the
// permission mode a send carries.
async function seed(shell, modelUrl) {
  const route = await seedLoopbackRoute(shell.invoke, modelUrl, 'sk-memory-figures');
  const permissionMode = (await shell.invoke('get_settings')).agent_permission_mode;
  return { route, permissionMode };
}

let sent = 0;
// One message as the page sends it; resolves once its run has settled.
async function send(shell, { route, permissionMode }, sessionId) {
  sent += 1;
  const prompt = `Message ${sent}: tell me something about memory.`;
  const request = { sessionId, modelRoute: route, preferredPluginIds: [], permissionMode };
  await shell.invoke('agent_session_bind', { request: { ...request, responseLocale: 'en-US' } });
  const id = (side) => `${Date.now()}-${side}${sent}`;
  const settled = shell.event(
    (name, payload) => name === 'agent:event' && payload?.sessionId === sessionId && payload?.event?.kind === 'settled',
    RUN_LIMIT_MS,
    `settlement of message ${sent}`,
  );
  const run = await shell
    .invoke('agent_runtime_run', {
      request: { ...request, prompt, clientUserMessageId: id('u'), clientAssistantMessageId: id('a'), thinkingLevel: 'off' },
    })
    .catch((error) => {
      settled.catch(() => {});
      throw error;
    });
  const end = await settled;
  if (end?.event?.status && end.event.status !== 'completed') throw new Error(`message ${sent} ended ${JSON.stringify(end.event)} (${run?.executionId})`);
}

async function conversation(shell) {
  const prepared = await shell.invoke('chat_prepare_claimed_session_workspace');
  if ((await shell.invoke('chat_claim_prepared_session', { sessionId: prepared.sessionId })) !== true)
    throw new Error('the prepared conversation could not be claimed');
  await shell.invoke('chat_ensure_session_workspace', { sessionId: prepared.sessionId });
  return prepared.sessionId;
}

const show = (label, pid) => {
  const m = memory(pid);
  const mib = (value) => value.toFixed(1);
  console.log(
    `${label}: PSS ${mib(m.pss)} MiB, anonymous ${mib(m.anonymous)} + swapped ${mib(m.swapped)} = ${mib(m.written)} MiB  (load ${load()})`,
  );
  return m;
};

try {
  const modelUrl = await startFake();
  const backend = await startBackend();
  const pid = backend.child.pid;
  const shell = await connect(backend);
  console.log(`lone headless back end ${built}, ${messages} messages, ${perConversation} per conversation`);
  show('idle after start-up, at once', pid);
  await sleep(settleMs);
  show(`idle after start-up, after ${settleMs / 1000} s (goal <= 25 MB)`, pid);
  const seeded = await seed(shell, modelUrl);
  await sleep(settleMs);
  const before = show(`with the account and the agent runtime ready, after ${settleMs / 1000} s`, pid);
  if (messages > 0) {
    const began = performance.now();
    let sessionId = null;
    for (let i = 0; i < messages; i += 1) {
      if (i % perConversation === 0) sessionId = await conversation(shell);
      await send(shell, seeded, sessionId);
      if ((i + 1) % every === 0 && i + 1 < messages) show(`after ${i + 1} messages`, pid);
    }
    const each = (performance.now() - began) / Math.max(1, messages);
    show(`after ${messages} messages (${Math.round(each)} ms each), at once`, pid);
    await sleep(settleMs);
    const after = show(`after ${messages} messages, after ${settleMs / 1000} s`, pid);
    // Shared pages' PSS moves with what else runs and swapping with the
    // machine's memory; anonymous memory with its swapped part does neither.
    const growth = (key) => (after[key] - before[key]).toFixed(1);
    console.log(
      `growth over the messages: ${growth('pss')} MiB PSS, ${growth('written')} MiB anonymous with its swapped part (goal <= 10 MB)`,
    );
    if (lingerMs > 0) {
      await sleep(lingerMs);
      show(`after ${messages} messages, after ${(settleMs + lingerMs) / 1000} s`, pid);
    }
  }
  shell.close();
} finally {
  for (const child of children.reverse()) {
    if (child.exitCode !== null) continue;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await Promise.race([ended, sleep(10_000)]);
  }
  rmSync(scratch, { recursive: true, force: true });
}
