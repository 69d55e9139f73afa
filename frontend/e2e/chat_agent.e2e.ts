// The chat page talking to the real agent (the scene of agentScene.ts): the
// first send, streaming, the queue, stopping, run faults and their pictures.

import { describe, expect, it } from 'vitest';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DESKTOP_ERROR_CATALOG, isDesktopErrorCode } from '../src/lib/faultCatalog';
import {
  archiveAll,
  execution,
  executionOf,
  openChat,
  READY_MS,
  runsOf,
  script,
  send,
  storedPermissionMode,
  useAgentScene,
  watchReply,
} from './agentScene';
import { LOCALES, picture, SIZES } from './chatPictures';

const here = path.dirname(fileURLToPath(import.meta.url));
const MESSAGE_ID = /^\d+-[0-9a-z]{1,7}$/;

const zh = JSON.parse(await readFile(path.resolve(here, '../src/i18n/locales/zh-CN.json'), 'utf8'));

useAgentScene();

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
    expect(await panel.getAttribute('class')).toContain('fault-notice');
    const texts = zh.desktopFaults.codes[code];
    expect(texts, `catalogue texts for ${code}`).toBeTruthy();
    expect(await panel.locator('.fault-notice__title').innerText()).toBe(texts.title);
    expect(await panel.locator('.fault-notice__body').innerText()).toBe(texts.body);
    expect(await panel.locator('.fault-notice__code').innerText()).toMatch(new RegExp(`^错误代码：${code}( · 参考号：[0-9A-F]+)?$`));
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
