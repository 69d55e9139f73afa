// The chat page talking to the real agent: the real back end over the
// headless transport, the agent package answering from the loopback fake
// provider (tests/fakes/fake_llm_server.mjs, scripted per test), reached
// through an "openai_compatible" own-key account and the default route that
// the test sets with the real commands before the page opens. The test
// stands between the page and the shell's WebSocket to record every command,
// answer and event, and to hold answers back where a check needs it.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import JSZip from 'jszip';
import { DESKTOP_ERROR_CATALOG, isDesktopErrorCode } from '../src/lib/faultCatalog';
import { LOCALES, picture, SIZES, useLocale, type Size } from './chatPictures';
import { call, commandPage, launchChromium, startBackend, withProbe, type Backend } from './harness';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_LLM = path.resolve(here, '../../tests/fakes/fake_llm_server.mjs');
const MESSAGE_ID = /^\d+-[0-9a-z]{1,7}$/;
// The first page of a back end waits for the real runtime preparation.
const READY_MS = 150_000;

const zh = JSON.parse(await readFile(path.resolve(here, '../src/i18n/locales/zh-CN.json'), 'utf8'));

interface Reply {
  content?: string[];
  pauseMs?: number;
  status?: number;
  error?: string;
}

let root: string;
let fake: ChildProcess;
let fakeUrl: string;
let backend: Backend;
let browser: Browser;
let storedPermissionMode: string;
const EXPORT_FORMATS = ['pdf', 'docx', 'xlsx', 'pptx'] as const;
// Where the scripted save dialogs put each export, one per format in this order.
const savedFile = (format: string) => path.join(root, 'saved', `answer.${format}`);

async function startFake(): Promise<void> {
  const script = path.join(root, 'script.json');
  await writeFile(script, JSON.stringify({ replies: [] }));
  fake = spawn('node', [FAKE_LLM, script, path.join(root, 'requests.jsonl')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise<string>((resolve, reject) => {
    let out = '';
    fake.stdout!.setEncoding('utf8').on('data', (chunk: string) => {
      out += chunk;
      const match = /^listening (\d+)$/m.exec(out);
      if (match) resolve(match[1]);
    });
    fake.once('exit', (code) => reject(new Error(`the fake provider exited (${code})`)));
  });
  fakeUrl = `http://127.0.0.1:${port}`;
}

// The replies of the provider's next chat requests, in order.
async function script(replies: Reply[], repeatLast = false): Promise<void> {
  const answer = await fetch(`${fakeUrl}/__script`, { method: 'POST', body: JSON.stringify({ replies, repeatLast }) });
  expect(answer.status).toBe(204);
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

beforeAll(async () => {
  root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-agent-'));
  await startFake();
  await mkdir(path.join(root, 'saved'));
  const answers = path.join(root, 'save-answers.txt');
  await writeFile(answers, EXPORT_FORMATS.map((f) => `${savedFile(f)}\n`).join(''));
  backend = await startBackend({ ORVANE_HEADLESS_SAVE_ANSWERS: answers });
  browser = await launchChromium();
  await seed();
}, READY_MS);

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  fake?.kill();
  await rm(root, { recursive: true, force: true });
});

interface Invoke {
  id: number;
  cmd: string;
  args: any;
  at: number;
}
interface Wire {
  page: Page;
  invokes: Invoke[];
  answers: Map<number, { value: any; at: number }>;
  events: Array<{ event: string; payload: any; at: number }>;
  hold(on: boolean): void;
  since(mark: number): Invoke[];
  settled(executionId?: string, ms?: number): Promise<any>;
}

// A page on "/chat" whose WebSocket traffic is recorded; answers and events
// can be held back and let through later in their order.
// Without the probe the page runs exactly as built, its chunks and fonts from
// the asset map under the served policy.
async function openChat(size: Size, locale: string, { probe = true } = {}): Promise<Wire> {
  const page = await browser.newPage({ viewport: size });
  const invokes: Invoke[] = [];
  const answers: Wire['answers'] = new Map();
  const events: Wire['events'] = [];
  let holding = false;
  let held: Array<() => void> = [];
  await page.routeWebSocket(/\/__shell\/ws/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const m = JSON.parse(String(message));
      if (m.kind === 'invoke') invokes.push({ id: m.id, cmd: m.cmd, args: m.args, at: Date.now() });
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
  await page.addInitScript(() => {
    const seen: unknown[] = ((window as any).__policyViolations = []);
    document.addEventListener('securitypolicyviolation', (e) =>
      seen.push({ directive: e.violatedDirective, blocked: e.blockedURI, at: `${e.sourceFile}:${e.lineNumber}:${e.columnNumber}`, sample: e.sample }),
    );
  });
  await page.clock.setFixedTime(new Date(2026, 0, 5, 9, 30));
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
    since: (mark) => invokes.slice(mark),
    async settled(executionId, ms = 60_000) {
      await expect.poll(() => settledOf(executionId), { timeout: ms, interval: 100 }).toBeTruthy();
      return settledOf(executionId)!.payload;
    },
  };
}

const runsOf = (wire: Wire) => wire.invokes.filter((i) => i.cmd === 'agent_runtime_run');
const executionOf = (wire: Wire, run: Invoke) => wire.answers.get(run.id)?.value?.executionId as string | undefined;

// The execution id of the page's n-th run, once its start has answered.
async function execution(wire: Wire, n: number): Promise<string> {
  await expect.poll(() => runsOf(wire)[n] && executionOf(wire, runsOf(wire)[n]), { timeout: 30_000 }).toBeTruthy();
  return executionOf(wire, runsOf(wire)[n])!;
}

async function send(page: Page, text: string): Promise<void> {
  await page.fill('[data-testid=composer-input]', text);
  await page.press('[data-testid=composer-input]', 'Enter');
}

// The text of the newest reply, sampled until it reads `final`.
async function watchReply(page: Page, final: string, ms = 60_000): Promise<string[]> {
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

describe('a conversation with the real agent', () => {
  it('paints the first send at once, streams the reply, lists the conversation and reloads it', async () => {
    const pieces = ['你好！', '我是', ' Orvane，', '很高兴见到你。'];
    const final = pieces.join('');
    await script([{ content: pieces, pauseMs: 700 }]);
    const wire = await openChat(SIZES[0], 'zh-CN');
    const { page } = wire;

    await page.fill('[data-testid=composer-input]', '你好');
    const mark = wire.invokes.length;
    wire.hold(true);
    await page.press('[data-testid=composer-input]', 'Enter');
    // Both bubbles are on the screen while every answer is still held back.
    await expect.poll(() => page.locator('[data-testid=user-message] .chat-bubble').allInnerTexts()).toEqual(['你好']);
    expect(await page.locator('[data-testid=assistant-message]').count()).toBe(1);
    expect(await page.innerText('[data-testid=assistant-body]')).toBe('');
    expect(wire.since(mark).every((i) => !wire.answers.has(i.id))).toBe(true);
    wire.hold(false);

    const seen = await watchReply(page, final);
    expect(seen.some((text) => text !== '' && text !== final), `growing text: ${JSON.stringify(seen)}`).toBe(true);

    const sent = wire.since(mark);
    const at = (cmd: string) => sent.findIndex((i) => i.cmd === cmd);
    expect(at('chat_claim_prepared_session')).toBeGreaterThanOrEqual(0);
    expect(at('agent_session_bind')).toBeGreaterThan(at('chat_claim_prepared_session'));
    expect(at('agent_runtime_run')).toBeGreaterThan(at('agent_session_bind'));
    const bind = sent[at('agent_session_bind')].args.request;
    expect(bind).toMatchObject({ permissionMode: storedPermissionMode, responseLocale: 'zh-CN' });
    const run = sent[at('agent_runtime_run')];
    expect(run.args.request).toMatchObject({ prompt: '你好', thinkingLevel: 'off', sessionId: bind.sessionId });
    expect(run.args.request.clientUserMessageId).toMatch(MESSAGE_ID);
    expect(run.args.request.clientAssistantMessageId).toMatch(MESSAGE_ID);

    const settled = await wire.settled(executionOf(wire, run));
    expect(settled.event.status).toBe('completed');
    await expect.poll(() => page.innerText('[data-testid=send-button]')).toBe('发送');
    const row = page.locator(`[data-testid=session-row][data-session-id="${bind.sessionId}"]`);
    await expect.poll(() => row.innerText()).toContain('你好');

    await page.reload();
    await page.locator('[data-testid=chat-start]').waitFor({ timeout: READY_MS });
    const reloaded = wire.invokes.length;
    await row.locator('.session-row__main').click();
    await expect.poll(() => page.locator('[data-testid=assistant-body]').allInnerTexts()).toEqual([final]);
    expect(await page.locator('[data-testid=user-message] .chat-bubble').allInnerTexts()).toEqual(['你好']);
    expect(wire.since(reloaded).filter((i) => i.cmd === 'chat_load_history').map((i) => i.args)).toEqual([
      { sessionId: bind.sessionId, limit: 200 },
    ]);
    await page.close();
  }, READY_MS);

  it('queues a message sent while the reply streams, sends it after "settled", and stops with "停止"', async () => {
    await script([
      { content: ['一', '二', '三', '四', '五', '六'], pauseMs: 500 },
      { content: Array.from({ length: 60 }, (_, i) => `第${i}段。`), pauseMs: 500 },
    ]);
    const wire = await openChat(SIZES[0], 'zh-CN');
    const { page } = wire;
    await send(page, '第一条');
    await expect.poll(() => page.locator('[data-testid=assistant-body]').last().innerText(), { timeout: 60_000 }).not.toBe('');

    await page.fill('[data-testid=composer-input]', '第二条');
    expect(await page.innerText('[data-testid=send-button]')).toBe('排队发送');
    const mark = wire.invokes.length;
    await page.press('[data-testid=composer-input]', 'Enter');
    await page.waitForTimeout(300);
    expect(wire.since(mark).map((i) => i.cmd)).toEqual([]);
    expect(await page.locator('[data-testid=user-message]').count()).toBe(1);

    const [first] = runsOf(wire);
    const firstSettled = await wire.settled(await execution(wire, 0));
    expect(firstSettled.event.status).toBe('completed');
    await expect.poll(() => runsOf(wire).length, { timeout: 10_000 }).toBe(2);
    const second = runsOf(wire)[1];
    expect(second.args.request.prompt).toBe('第二条');
    const settledAt = wire.events.find((e) => e.payload?.executionId === executionOf(wire, first) && e.payload.event?.kind === 'settled')!.at;
    expect(second.at).toBeGreaterThanOrEqual(settledAt);
    await expect.poll(() => page.locator('[data-testid=user-message] .chat-bubble').allInnerTexts()).toEqual(['第一条', '第二条']);

    await expect.poll(() => page.locator('[data-testid=assistant-body]').last().innerText(), { timeout: 60_000 }).not.toBe('');
    const executionId = await execution(wire, 1);
    await page.getByRole('button', { name: '停止' }).click();
    await expect.poll(() => wire.invokes.filter((i) => i.cmd === 'agent_runtime_cancel').map((i) => i.args)).toEqual([{ executionId }]);
    await page.locator('[data-testid=stop-button]').waitFor({ state: 'detached' });
    expect(await page.innerText('[data-testid=send-button]')).toBe('发送');
    expect((await wire.settled(executionId)).event.status).toBe('cancelled');
    await page.close();
  }, READY_MS);

  it('shows the fault panel of a run the provider failed with HTTP 500, and a retry only while idle', async () => {
    await script([{ status: 500, error: 'upstream exploded' }], true);
    const wire = await openChat(SIZES[0], 'zh-CN');
    const { page } = wire;
    await send(page, '你好');
    const settled = await wire.settled(await execution(wire, 0), 120_000);
    expect(settled.event.status).toBe('failed');
    const code: string = settled.event.summary.fault.code;
    expect(isDesktopErrorCode(code), code).toBe(true);

    const panel = page.locator('[data-testid=run-fault]');
    await panel.waitFor();
    expect(await panel.getAttribute('role')).toBe('alert');
    expect(await panel.getAttribute('class')).toContain('agent-run-fault');
    const texts = zh.desktopFaults.codes[code];
    expect(texts, `catalogue texts for ${code}`).toBeTruthy();
    expect(await panel.locator('.agent-run-fault__title').innerText()).toBe(texts.title);
    expect(await panel.locator('.agent-run-fault__body').innerText()).toBe(texts.body);
    expect(await panel.locator('.agent-run-fault__code').innerText()).toMatch(new RegExp(`^错误代码：${code}( · 参考号：[0-9A-F]+)?$`));
    const retries = page.getByRole('button', { name: zh.desktopFaults.actions.retry });
    const offersRetry = DESKTOP_ERROR_CATALOG[code as keyof typeof DESKTOP_ERROR_CATALOG].action === 'retry';
    expect(await retries.count(), `${code}: ${await panel.innerText()}`).toBe(offersRetry ? 1 : 0);

    // A rate limit's fault offers a retry: while idle only. It sends the question again.
    await script([{ status: 429, error: 'slow down' }], true);
    await send(page, '再试一次');
    const limited = await wire.settled(await execution(wire, 1), 120_000);
    const limitedCode: string = limited.event.summary.fault.code;
    expect(DESKTOP_ERROR_CATALOG[limitedCode as keyof typeof DESKTOP_ERROR_CATALOG].action, limitedCode).toBe('retry');
    const retry = page.locator('[data-testid=run-fault]').last().getByRole('button', { name: zh.desktopFaults.actions.retry });
    await retry.waitFor();
    const offered = await retries.count();
    wire.hold(true);
    await retry.click();
    await expect.poll(() => retries.count()).toBe(0);
    wire.hold(false);
    const again = await execution(wire, 2);
    expect(runsOf(wire)[2].args.request.prompt).toBe('再试一次');
    expect((await wire.settled(again, 120_000)).event.status).toBe('failed');
    await expect.poll(() => retries.count()).toBe(offered + 1);
    await page.close();
  }, READY_MS);
});

// Each picture shows only its own conversation in the list.
async function archiveAll(): Promise<void> {
  const page = await commandPage(browser, backend, 'chat_list_sessions');
  for (const session of await call(page, 'chat_list_sessions')) await call(page, 'chat_archive_session', { sessionId: session.id });
  await page.close();
}

const cases = LOCALES.flatMap((locale) => SIZES.map((size) => ({ locale, size })));
const words = {
  'zh-CN': { ask: '帮我列出今天的三件事', answer: '好的：一、回邮件；二、写周报；三、整理文件。', next: '再详细一点', queued: '顺便提醒我喝水' },
  'en-US': { ask: 'List three things for today', answer: 'Sure: reply to mail, write the weekly report, tidy the files.', next: 'More detail, please', queued: 'Remind me to drink water' },
} as const;

describe.each(cases)('agent conversation pictures in $locale at $size.width×$size.height', ({ locale, size }) => {
  it('shows a finished reply, a running one and a queued message', async () => {
    const w = words[locale];
    // The second reply holds its first piece back for longer than the test runs.
    await script([{ content: [w.answer] }, { content: ['…'], pauseMs: 120_000 }, { content: ['OK'] }]);
    await archiveAll();
    const wire = await openChat(size, locale);
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    await expect.poll(() => page.locator('[data-testid=assistant-body]').last().innerText()).toBe(w.answer);
    await send(page, w.next);
    await execution(wire, 1);
    await send(page, w.queued);
    await expect.poll(() => page.evaluate(() => (window as any).__orvaneProbe.pendingCount())).toBe(1);
    await picture(page, 'conversation-queued', locale, size);
    // Stopping sends the queued message, which the provider answers at once.
    await page.locator('[data-testid=stop-button]').click();
    await wire.settled(await execution(wire, 1));
    await wire.settled(await execution(wire, 2));
    await page.close();
  }, READY_MS);

  it("shows a failed run's fault panel", async () => {
    await script([{ status: 500, error: 'upstream exploded' }], true);
    await archiveAll();
    const wire = await openChat(size, locale);
    const { page } = wire;
    await send(page, words[locale].ask);
    await wire.settled(await execution(wire, 0), 120_000);
    await page.locator('[data-testid=run-fault]').waitFor();
    await picture(page, 'run-fault', locale, size);
    await page.close();
  }, READY_MS);
});

// Replies drawn from Markdown: one per locale with a heading, a table, code,
// math, a local path and a Sources section; the same without math takes the
// block road.
const rich = {
  'zh-CN': {
    ask: '写一份季度报告',
    heading: '季度报告',
    reply: (math: boolean) =>
      [
        '## 季度报告',
        math ? '本季度面积公式为 $x^2 + y^2$，收入稳定。' : '本季度收入稳定。',
        '',
        '| 项目 | 数值 |',
        '|:---|---:|',
        '| 收入 | 100 |',
        '| 成本 | 60 |',
        '',
        '```ts',
        'const margin = 100 - 60;',
        '```',
        '',
        '明细见 `/home/dev/report.md:3`。',
        '',
        'Sources:',
        '- [Orvane 文档](https://example.com/docs)',
        '- 年报：https://example.com/annual',
      ].join('\n'),
    claim: '收入稳定。',
  },
  'en-US': {
    ask: 'Write a quarterly report',
    heading: 'Quarterly report',
    reply: (math: boolean) =>
      [
        '## Quarterly report',
        math ? 'The area is $x^2 + y^2$ and revenue is stable.' : 'Revenue is stable.',
        '',
        '| Item | Value |',
        '|:---|---:|',
        '| Revenue | 100 |',
        '| Cost | 60 |',
        '',
        '```ts',
        'const margin = 100 - 60;',
        '```',
        '',
        'Details in `/home/dev/report.md:3`.',
        '',
        'Sources:',
        '- [Orvane docs](https://example.com/docs)',
        '- Annual report: https://example.com/annual',
      ].join('\n'),
    claim: 'revenue is stable.',
  },
} as const;

// The reply text in small pieces, as a provider streams it.
const pieces = (text: string) => text.match(/[\s\S]{1,24}/g) ?? [];
const violations = (page: Page) => page.evaluate(() => (window as any).__policyViolations as unknown[]);

async function unzipText(file: string, entry: string): Promise<string> {
  const zip = await JSZip.loadAsync(await readFile(file));
  const found = zip.file(entry);
  if (!found) throw new Error(`${file} has no ${entry}; it holds ${Object.keys(zip.files).join(', ')}`);
  return found.async('string');
}

describe('rendered replies', () => {
  it('draws Markdown with math and the block road without it, links a local path, and breaks no policy', async () => {
    const w = rich['zh-CN'];
    await script([{ content: pieces(w.reply(true)), pauseMs: 20 }, { content: pieces(w.reply(false)), pauseMs: 20 }]);
    const wire = await openChat(SIZES[0], 'zh-CN', { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    const body = page.locator('[data-testid=assistant-body]').last();
    await expect.poll(() => body.getAttribute('data-road')).toBe('markdown');
    await body.locator('.katex').first().waitFor();
    expect(await body.locator('.katex').count()).toBe(1);
    expect(await body.locator('.reply-heading').first().innerText()).toBe(w.heading);
    expect(await body.locator('table th').allInnerTexts()).toEqual(['项目', '数值']);
    expect(await body.locator('[data-testid=code-panel] pre').innerText()).toBe('const margin = 100 - 60;');
    expect(await body.locator('.reply-code__language').innerText()).toBe('ts');
    expect(await body.innerText()).not.toContain('example.com');
    // The math faces come from the asset map.
    const katexFaces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.includes('KaTeX') && f.status === 'loaded').length;
    });
    expect(katexFaces).toBeGreaterThan(0);

    await page.locator('[data-testid=reply-sources] summary').last().click();
    expect(await page.locator('[data-testid=reply-sources] .reply-sources__link').allInnerTexts()).toEqual(['Orvane 文档', '年报']);

    // The path does not exist: both of the back end's openers refuse it, and the first refusal shows.
    const link = body.locator('a.reply-link--code');
    expect(await link.getAttribute('title')).toBe('/home/dev/report.md:3');
    const mark = wire.invokes.length;
    await link.click();
    await expect.poll(() => wire.since(mark).map((i) => [i.cmd, i.args])).toEqual([
      ['open_local_reference', { path: '/home/dev/report.md', line: 3 }],
      ['open_local_path', { path: '/home/dev/report.md' }],
    ]);
    await page.locator('.toast').first().waitFor();

    await send(page, '不要公式');
    await wire.settled(await execution(wire, 1));
    await expect.poll(() => body.getAttribute('data-road')).toBe('blocks');
    expect(await body.locator('table th').allInnerTexts()).toEqual(['项目', '数值']);
    expect(await body.locator('[data-testid=code-panel] pre').innerText()).toBe('const margin = 100 - 60;');
    expect(await body.locator('a.reply-link--code').getAttribute('title')).toBe('/home/dev/report.md:3');
    expect(await violations(page)).toEqual([]);
    await page.close();
  }, READY_MS);

  it('saves the reply in each format and the files read back', async () => {
    const w = rich['zh-CN'];
    await script([{ content: [w.reply(true)] }]);
    const wire = await openChat(SIZES[0], 'zh-CN', { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    for (const format of EXPORT_FORMATS) {
      const mark = wire.invokes.length;
      await page.locator(`[data-testid=reply-actions] button[data-format=${format}]`).last().click();
      await expect.poll(() => wire.since(mark).find((i) => i.cmd === 'export_save_files' && wire.answers.has(i.id)), { timeout: 120_000 }).toBeTruthy();
      const call = wire.since(mark).find((i) => i.cmd === 'export_save_files')!;
      expect(call.args.files).toHaveLength(1);
      expect(Object.keys(call.args.files[0]).sort()).toEqual(['bytesBase64', 'filename']);
      expect(call.args.files[0].filename).toMatch(new RegExp(`^##-季度报告-本季度面积公式为-\\$x\\^2-\\+-y\\^2\\$，收入稳定。-[^/]*\\.${format}$`));
      expect(wire.answers.get(call.id)!.value).toBe(true);
    }
    const pdf = savedFile('pdf');
    expect(execFileSync('pdffonts', [pdf], { encoding: 'utf8' })).toMatch(/NotoSansCJK\S*\s.*\syes\s/);
    const text = execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' });
    for (const part of ['季度报告', '收入', 'const margin = 100 - 60;']) expect(text).toContain(part);
    const docx = await unzipText(savedFile('docx'), 'word/document.xml');
    for (const part of ['季度报告', '<w:tbl>', '收入', 'const margin = 100 - 60;']) expect(docx, docx.slice(0, 4000)).toContain(part);
    expect(await unzipText(savedFile('xlsx'), 'xl/workbook.xml')).toMatch(/<sheet [^>]*name="Table 1"/);
    expect(await unzipText(savedFile('xlsx'), 'xl/sharedStrings.xml')).toContain('收入');
    const slides = await unzipText(savedFile('pptx'), 'ppt/slides/slide2.xml');
    expect(slides).toContain('季度报告');
    expect(await violations(page)).toEqual([]);
    await page.close();
  }, READY_MS);
});

const trueSources = (locale: keyof typeof rich) => ({
  sourceCount: 2,
  claimCount: 2,
  verifiedClaimCount: 1,
  claims: [
    {
      claimId: 'c1',
      text: rich[locale].claim,
      verdict: 'supported',
      references: [
        {
          referenceId: 'r1',
          title: locale === 'zh-CN' ? '年度报告' : 'Annual report',
          publisher: 'Orvane',
          authorityLevel: locale === 'zh-CN' ? '官方' : 'Official',
          locatorKind: 'page',
          locator: '12',
          checkedAt: '2026-01-05',
          publicUrl: 'https://example.com/annual',
          excerpt: locale === 'zh-CN' ? '收入与上季度持平。' : 'Revenue matched the last quarter.',
        },
      ],
    },
    {
      claimId: 'c2',
      text: 'x^2 + y^2',
      verdict: 'source_changed',
      references: [{ referenceId: 'r2', title: '', publisher: '', authorityLevel: 'web', locatorKind: 'url', locator: 'example.com', checkedAt: '2026-01-04' }],
    },
  ],
});

describe.each(cases)('rendered reply pictures in $locale at $size.width×$size.height', ({ locale, size }) => {
  it('shows a Markdown reply with its Sources popover open', async () => {
    const w = rich[locale];
    await script([{ content: [w.reply(true)] }]);
    await archiveAll();
    const wire = await openChat(size, locale, { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    await page.locator('[data-testid=assistant-body] .katex').first().waitFor();
    await page.locator('[data-testid=reply-sources] summary').click();
    const panel = await page.locator('.reply-sources__panel').boundingBox();
    expect(panel && panel.y >= 0 && panel.x + panel.width <= size.width).toBe(true);
    await picture(page, 'markdown-reply', locale, size);
    expect(await violations(page)).toEqual([]);
    await page.close();
  }, READY_MS);

  it('shows the true-source drawer', async () => {
    const w = rich[locale];
    await script([{ content: [w.reply(false)] }]);
    await archiveAll();
    const wire = await openChat(size, locale);
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    await page.evaluate((summary) => (window as any).__orvaneProbe.patchLastReply({ trueSourceSummary: summary }), trueSources(locale));
    await page.locator('[data-testid=reply-actions] .reply-action--text', { hasText: /2/ }).click();
    const drawer = page.locator('[data-testid=true-sources] [role=dialog]');
    await drawer.waitFor();
    const box = await drawer.boundingBox();
    expect(box!.width).toBeLessThanOrEqual(Math.min(520, size.width * 0.92) + 0.5);
    expect(box!.x + box!.width).toBeLessThanOrEqual(size.width + 0.5);
    expect(await page.locator('[data-testid=assistant-body]').last().innerText()).toContain(`${w.claim} [1]`);
    await picture(page, 'true-sources', locale, size);
    await page.close();
  }, READY_MS);
});
