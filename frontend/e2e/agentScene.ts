// The scene of the browser tests that talk to the real agent: the real back
// end over the headless transport, the agent package answering from the
// loopback fake provider (tests/fakes/fake_llm_server.mjs, scripted per
// test), reached through an "openai_compatible" own-key account and the
// default route that the scene sets with the real commands before a page
// opens. A page's WebSocket traffic is recorded: every command, answer and
// event, and answers can be held back where a check needs it.

import { afterAll, beforeAll, expect } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { ChildProcess } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { useLocale, type Size } from './chatPictures';
import { call, commandPage, launchChromium, startBackend, startFakeProgram, withProbe, type Backend } from './harness';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_LLM = path.resolve(here, '../../tests/fakes/fake_llm_server.mjs');
// The first page of a back end waits for the real runtime preparation.
export const READY_MS = 150_000;
// The agent retries a failed provider call three times, 2, 4 and 8 s apart;
// its own settings file shortens the waits, never the tries.
const QUICK_AGENT_RETRIES = { 'agent-runtime/settings.json': JSON.stringify({ retry: { baseDelayMs: 50 } }) };

export interface Reply {
  content?: string[];
  pauseMs?: number;
  status?: number;
  error?: string;
  toolCalls?: Array<{ id?: string; name: string; arguments?: unknown }>;
  finishReason?: string;
}

let root: string;
let fake: ChildProcess;
let fakeUrl: string;
let backend: Backend;
let browser: Browser;
export let storedPermissionMode: string;

async function startFake(): Promise<void> {
  const script = path.join(root, 'script.json');
  await writeFile(script, JSON.stringify({ replies: [] }));
  ({ child: fake, url: fakeUrl } = await startFakeProgram([FAKE_LLM, script, path.join(root, 'requests.jsonl')], 'the fake provider'));
}

// The replies of the provider's next chat requests, in order.
export async function script(replies: Reply[], repeatLast = false): Promise<void> {
  const answer = await fetch(`${fakeUrl}/__script`, { method: 'POST', body: JSON.stringify({ replies, repeatLast }) });
  expect(answer.status).toBe(204);
}

// The agent's chat requests the provider received so far, oldest first
// (the back end's own JSON-object requests left out).
export async function providerRequests(): Promise<any[]> {
  const text = await readFile(path.join(root, 'requests.jsonl'), 'utf8').catch(() => '');
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((r) => String(r.path).endsWith('/chat/completions') && r.body?.response_format?.type !== 'json_object');
}

// The back end's application data folder (its database "orvane.db" is there).
export const appDataFolder = () => path.join(backend.dataHome, 'com.orvanix.desktop');

// The file's page for commands the tests call themselves, opened at the first.
let commands: Promise<Page> | null = null;

// Calls a command from that page.
export async function backendCall(cmd: string, args: Record<string, unknown> = {}): Promise<any> {
  commands ??= commandPage(browser, backend, 'chat_list_sessions');
  return call(await commands, cmd, args);
}

// The own-key account on the fake and the default route, through the real commands.
async function seed(): Promise<void> {
  const page = await commandPage(browser, backend, 'llm_provider_accounts');
  const account = await call(page, 'llm_provider_account_upsert', {
    request: {
      providerId: 'openai_compatible',
      displayName: 'Loopback',
      authKind: 'api_key',
      nonSecretConfig: { baseUrl: `${fakeUrl}/v1` },
      secretValues: { apiKey: 'sk-e2e-chat' },
      enabled: true,
    },
  });
  // A route needs a verified account: the account test's one small request.
  await script([{ content: ['ok'] }]);
  const tested = await call(page, 'llm_provider_account_test', { accountId: account.id, modelId: 'fake-model' });
  expect(tested.ok, JSON.stringify(tested)).toBe(true);
  await call(page, 'llm_default_route_set', {
    route: { accessMode: 'byok', providerId: 'openai_compatible', accountId: account.id, modelId: 'fake-model' },
  });
  storedPermissionMode = (await call(page, 'get_settings')).agent_permission_mode;
  // The runtime's first preparation unpacks the Node runtime; done here, the
  // page's own start-up check stays well inside its bounds on a busy machine.
  await call(page, 'agent_runtime_prepare').catch(() => null);
  for (let i = 0; (await call(page, 'agent_runtime_state').then((s) => s?.phase, () => null)) !== 'ready'; i += 1) {
    if (i === 240) throw new Error('the agent runtime never became ready');
    await page.waitForTimeout(500);
  }
  await page.close();
}

// Starts the fake provider, the back end and Chromium once for the file, and
// stops them after it; `backendEnv` adds settings of the back end made in the
// file's scratch folder.
export function useAgentScene(backendEnv?: (root: string) => Promise<Record<string, string>>): void {
  beforeAll(async () => {
    root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-agent-'));
    await startFake();
    backend = await startBackend(backendEnv ? await backendEnv(root) : undefined, undefined, {
      files: QUICK_AGENT_RETRIES,
      sharedNodeRuntime: true,
    });
    browser = await launchChromium();
    await seed();
  }, READY_MS);

  afterAll(async () => {
    await browser?.close();
    await backend?.stop();
    fake?.kill();
    await rm(root, { recursive: true, force: true });
  });
}

export interface Invoke {
  id: number;
  cmd: string;
  args: any;
  at: number;
}
export interface Wire {
  page: Page;
  invokes: Invoke[];
  answers: Map<number, { value: any; at: number }>;
  events: Array<{ event: string; payload: any; at: number }>;
  hold(on: boolean): void;
  // Answers a command in the back end's place from now on: one that would
  // start a program of the desktop (an opener), which a test must not.
  stub(cmd: string, value: unknown): void;
  since(mark: number): Invoke[];
  settled(executionId?: string, ms?: number): Promise<any>;
}

// A page on "/chat" whose WebSocket traffic is recorded; answers and events
// can be held back and let through later in their order. Content-security
// violations are recorded in `__policyViolations`. Without the probe the page
// runs exactly as built, its chunks and fonts from the asset map.
export async function openChat(size: Size, locale: string, { probe = true } = {}): Promise<Wire> {
  const page = await browser.newPage({ viewport: size });
  const invokes: Invoke[] = [];
  const answers: Wire['answers'] = new Map();
  const events: Wire['events'] = [];
  let holding = false;
  let held: Array<() => void> = [];
  const stubs = new Map<string, unknown>();
  await page.routeWebSocket(/\/__shell\/ws/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const m = JSON.parse(String(message));
      if (m.kind === 'invoke') invokes.push({ id: m.id, cmd: m.cmd, args: m.args, at: Date.now() });
      if (m.kind === 'invoke' && stubs.has(m.cmd)) {
        answers.set(m.id, { value: stubs.get(m.cmd), at: Date.now() });
        ws.send(JSON.stringify({ kind: 'resolve', id: m.id, value: stubs.get(m.cmd) }));
        return;
      }
      server.send(message);
    });
    server.onMessage((message) => {
      const deliver = () => {
        const m = JSON.parse(String(message));
        if (m.kind === 'event') events.push({ event: m.event, payload: m.payload, at: Date.now() });
        else answers.set(m.id, { value: m.value, at: Date.now() });
        ws.send(message);
      };
      if (holding) held.push(deliver);
      else deliver();
    });
  });
  await page.addInitScript(() => localStorage.setItem('orvane:local-user-name:v1', 'li'));
  await page.clock.setFixedTime(new Date(2026, 0, 5, 9, 30));
  await page.addInitScript(() => {
    const seen: unknown[] = ((window as any).__policyViolations = []);
    document.addEventListener('securitypolicyviolation', (e) =>
      seen.push({ directive: e.violatedDirective, blocked: e.blockedURI, at: `${e.sourceFile}:${e.lineNumber}:${e.columnNumber}`, sample: e.sample }),
    );
  });
  if (probe) await withProbe(page);
  await page.goto(`${backend.url}#/chat`);
  await page
    .locator('[data-testid=chat-start]')
    .waitFor({ timeout: READY_MS - 30_000 })
    .catch(async (error) => {
      throw new Error(`${error}\nthe page shows: ${await page.innerText('body')}\n${JSON.stringify(invokes.slice(-20))}`);
    });
  // Sending waits for the default route, which the view loads after it shows.
  const answered = (cmd: string) => invokes.some((i) => i.cmd === cmd && answers.has(i.id));
  await expect.poll(() => answered('llm_default_route_get'), { timeout: 30_000 }).toBe(true);
  await useLocale(page, locale);
  const settledOf = (executionId?: string) =>
    events.find(
      (e) => e.event === 'agent:event' && e.payload?.event?.kind === 'settled' && (!executionId || e.payload.executionId === executionId),
    );
  return {
    page,
    invokes,
    answers,
    events,
    hold(on) {
      holding = on;
      if (!on) {
        const queued = held;
        held = [];
        for (const deliver of queued) deliver();
      }
    },
    stub: (cmd, value) => void stubs.set(cmd, value),
    since: (mark) => invokes.slice(mark),
    async settled(executionId, ms = 60_000) {
      try {
        await expect.poll(() => settledOf(executionId), { timeout: ms, interval: 100 }).toBeTruthy();
      } catch (error) {
        // What the run did meanwhile, for a failure seen only in a whole run.
        const kinds = events.filter((e) => e.event === 'agent:event').slice(-15).map((e) => e.payload?.event?.kind);
        const commands = invokes.slice(-10).map((i) => `${i.cmd}${answers.has(i.id) ? '' : ' (unanswered)'}`);
        throw new Error(
          `${error}\nlast agent events: ${JSON.stringify(kinds)}\nlast commands: ${JSON.stringify(commands)}` +
            `\nprovider requests: ${(await providerRequests()).length}\nBACKEND ${backend.output().slice(-6000)}`,
        );
      }
      return settledOf(executionId)!.payload;
    },
  };
}

export const runsOf = (wire: Wire) => wire.invokes.filter((i) => i.cmd === 'agent_runtime_run');
export const executionOf = (wire: Wire, run: Invoke) => wire.answers.get(run.id)?.value?.executionId as string | undefined;

// The execution id of the page's n-th run, once its start has answered.
export async function execution(wire: Wire, n: number): Promise<string> {
  await expect.poll(() => runsOf(wire)[n] && executionOf(wire, runsOf(wire)[n]), { timeout: 30_000 }).toBeTruthy();
  return executionOf(wire, runsOf(wire)[n])!;
}

export async function send(page: Page, text: string): Promise<void> {
  await page.fill('[data-testid=composer-input]', text);
  await page.press('[data-testid=composer-input]', 'Enter');
}

// The text of the newest reply, sampled until it reads `final`.
export async function watchReply(page: Page, final: string, ms = 60_000): Promise<string[]> {
  const seen: string[] = [];
  const deadline = Date.now() + ms;
  const body = page.locator('[data-testid=assistant-body]').last();
  while (Date.now() < deadline) {
    const text = await body.innerText().catch(() => '');
    if (seen.at(-1) !== text) seen.push(text);
    if (text === final) return seen;
    await page.waitForTimeout(50);
  }
  throw new Error(`the reply never read "${final}"; seen: ${JSON.stringify(seen)}`);
}

// Each picture shows only its own conversation in the list.
export async function archiveAll(): Promise<void> {
  for (const session of await backendCall('chat_list_sessions')) await backendCall('chat_archive_session', { sessionId: session.id });
}

