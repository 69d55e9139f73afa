// A long conversation with the real agent (the scene of agentScene.ts): fifty
// streamed replies of about 2,000 words each, one after another. Each reply
// is followed to its end; a reader who scrolled up stays where they are and
// gets the "jump to latest" control; the page's memory grows by a bounded
// amount per reply once the conversation is long; a stopped reply says so,
// also after a reload.

import { describe, expect, it } from 'vitest';
import type { CDPSession, Page } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import { archiveAll, execution, openChat, script, send, useAgentScene, type Wire } from './agentScene';
import { LOCALES, picture, SIZES } from './chatPictures';
import { longConversation, longReply } from '../../tests/fakes/long_reply.mjs';

useAgentScene();

const list = (page: Page) => page.locator('[data-testid=message-list]');
const below = (page: Page) => list(page).evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight);

// The newest reply's bottom lies inside the list's visible part.
async function lastReplyInView(page: Page): Promise<boolean> {
  return page.evaluate(() => {
    const l = document.querySelector('[data-testid=message-list]')!.getBoundingClientRect();
    const replies = document.querySelectorAll('[data-testid=assistant-message]');
    const r = replies[replies.length - 1]?.getBoundingClientRect();
    return !!r && r.bottom <= l.bottom + 1 && r.bottom >= l.top;
  });
}

async function sendAndSettle(wire: Wire, n: number, text: string): Promise<void> {
  await send(wire.page, text);
  const settled = await wire.settled(await execution(wire, n), 120_000);
  expect(settled.event.status).toBe('completed');
}

// The page's live JS heap after a full collection, and its DOM node count.
async function heap(cdp: CDPSession): Promise<{ heap: number; nodes: number }> {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name: string) => metrics.find((m) => m.name === name)!.value;
  return { heap: value('JSHeapUsedSize'), nodes: value('Nodes') };
}

// The PSS of the page's renderer process in MiB (the heaviest renderer: the scene keeps no other page open).
async function rendererPss(page: Page): Promise<number> {
  const browserCdp = await page.context().browser()!.newBrowserCDPSession();
  const { processInfo } = (await browserCdp.send('SystemInfo.getProcessInfo')) as { processInfo: Array<{ type: string; id: number }> };
  await browserCdp.detach();
  let most = 0;
  for (const p of processInfo.filter((x) => x.type === 'renderer')) {
    const rollup = await readFile(`/proc/${p.id}/smaps_rollup`, 'utf8').catch(() => '');
    most = Math.max(most, Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0));
  }
  return Math.round(most / 1024);
}

const MIB = 1024 * 1024;

describe('fifty long replies in one conversation', () => {
  it('completes every turn, tool calls among them, follows every reply to its end, and grows by a bounded amount per reply after the tenth', async () => {
    // Every fourth turn the agent searches the conversations first, then answers.
    await script(longConversation(50));
    await archiveAll();
    // The page exactly as built (the probe would add its own bundle to the heap).
    const wire = await openChat(SIZES[0], 'en-US', { probe: false });
    const { page } = wire;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const figures: Record<number, { heap: number; nodes: number; pss: number }> = {};
    for (let n = 0; n < 50; n += 1) {
      await sendAndSettle(wire, n, `Write part ${n + 1} of the report in detail.`);
      // The reply's end, its action row included, is in view: the list followed it.
      await expect.poll(() => lastReplyInView(page), { timeout: 10_000 }).toBe(true);
      await expect.poll(() => below(page)).toBeLessThanOrEqual(48);
      await expect.poll(() => page.locator('[data-testid=assistant-body]').last().innerText()).toContain(`Part ${n + 1}`);
      if (n === 9 || n === 49) figures[n + 1] = { ...(await heap(cdp)), pss: await rendererPss(page) };
    }
    const [at10, at50] = [figures[10], figures[50]];
    console.log(
      `page after 10 replies: heap ${(at10.heap / MIB).toFixed(1)} MiB, ${at10.nodes} nodes, renderer PSS ${at10.pss} MiB; ` +
        `after 50: heap ${(at50.heap / MIB).toFixed(1)} MiB, ${at50.nodes} nodes, renderer PSS ${at50.pss} MiB`,
    );
    // Each further reply adds its text (about 14 KB, kept in the store's
    // message; its run's activity list keeps no copy) and its records, not a
    // drawn message (about 44 KB in all here): at most
    // 96 KB of heap and 40 DOM nodes per reply (it was 600 KB and 625 nodes).
    const perReply = (at50.heap - at10.heap) / 40;
    expect(perReply, `heap growth per reply, bytes`).toBeLessThanOrEqual(96 * 1024);
    expect((at50.nodes - at10.nodes) / 40, 'DOM nodes per reply').toBeLessThanOrEqual(40);
    // Every reply can still be reached and reads as it arrived.
    // A hundred markers lie 3 px apart, closer than a pointer's reach: by the keyboard.
    await page.locator('[data-testid=minimap-marker]').first().focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => list(page).evaluate((l) => l.scrollTop)).toBe(0);
    await expect.poll(() => page.getByText('Part 1', { exact: true }).isVisible()).toBe(true);
    await page.locator('[data-testid=minimap-marker]').last().focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByText('Part 50', { exact: true }).isVisible()).toBe(true);
    await page.close();
  }, 40 * 60_000);
});

const asks = {
  'zh-CN': (n: number) => `详细写出报告的第 ${n + 1} 部分。`,
  'en-US': (n: number) => `Write part ${n + 1} of the report in detail.`,
} as const;

describe.each(LOCALES)('a reader of a long conversation in %s', (locale) => {
  it('keeps their place while a reply streams, offers "jump to latest", and marks a stopped reply, also after a reload', async () => {
    const stopText = ['The figures for the first quarter ', 'show steady growth across teams. ', 'Revenue rose in every market.'];
    await script([
      ...[0, 1, 2].map((n) => ({ content: longReply(n, 600) })),
      { content: longReply(3), pauseMs: 150 },
      // Pieces far apart: the stop comes after the first one.
      { content: stopText, pauseMs: 4000 },
    ]);
    await archiveAll();
    const wire = await openChat(SIZES[0], locale);
    const { page } = wire;
    for (let n = 0; n < 3; n += 1) {
      await sendAndSettle(wire, n, asks[locale](n));
      await expect.poll(() => lastReplyInView(page), { timeout: 10_000 }).toBe(true);
    }
    const jump = page.locator('[data-testid=jump-to-latest]');
    expect(await jump.count(), 'no jump control at the end').toBe(0);

    // The reader scrolls up while the fourth reply streams: the view stays where they put it.
    await send(page, asks[locale](3));
    const live = page.locator('[data-testid=assistant-body]').last();
    await expect.poll(() => live.innerText().then((t) => t.length), { timeout: 60_000 }).toBeGreaterThan(400);
    const box = (await list(page).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -1500);
    await expect.poll(() => list(page).evaluate((l) => l.scrollTop), { timeout: 5000 }).toBeGreaterThan(0);
    // Then to a place in the finished replies, the same in every run (the wheel's depends on the
    // stream, an offset on how many earlier replies were measured yet): the first reply's heading.
    await list(page).evaluate((l) => (l.scrollTop = 900));
    const heading = list(page).getByText('Part 1', { exact: true });
    // Until it stays put: a reply above measured late moves what is below it.
    const settle = () =>
      expect
        .poll(async () => {
          const at = await heading.evaluate((h) => (h.scrollIntoView({ block: 'start' }), h.getBoundingClientRect().top));
          await page.waitForTimeout(300);
          return (await heading.evaluate((h) => h.getBoundingClientRect().top)) - at;
        }, { timeout: 15_000 })
        .toBe(0);
    await settle();
    const top = await list(page).evaluate((l) => l.scrollTop);
    const grown = (await live.innerText()).length;
    await page.waitForTimeout(1500);
    expect((await live.innerText()).length, 'the reply went on').toBeGreaterThan(grown);
    expect(Math.abs((await list(page).evaluate((l) => l.scrollTop)) - top), 'no jump while reading').toBeLessThanOrEqual(1);
    await jump.waitFor();
    expect(await jump.innerText()).toBe(locale === 'zh-CN' ? '跳到最新回答' : 'Jump to the latest answer');
    await settle();
    await picture(page, 'long-scrolled-up', locale, SIZES[0]);

    // "Jump to latest" goes to the end and follows the stream again to its end.
    await jump.click();
    await expect.poll(() => below(page), { timeout: 10_000 }).toBeLessThanOrEqual(48);
    await wire.settled(await execution(wire, 3), 120_000);
    await expect.poll(() => lastReplyInView(page), { timeout: 10_000 }).toBe(true);
    await expect.poll(() => jump.count()).toBe(0);
    await picture(page, 'long-conversation', locale, SIZES[0]);

    // A stopped reply says so.
    await send(page, asks[locale](4));
    await expect.poll(() => live.innerText(), { timeout: 60_000 }).toContain('first quarter');
    await page.locator('[data-testid=stop-button]').click();
    expect((await wire.settled(await execution(wire, 4))).event.status).toBe('cancelled');
    const stopped = page.locator('[data-testid=assistant-message]').last().locator('[data-testid=reply-stopped]');
    await stopped.waitFor();
    const mark = locale === 'zh-CN' ? '回答已停止' : 'Reply stopped';
    expect(await stopped.innerText()).toBe(mark);
    expect(await page.locator('[data-testid=reply-stopped]').count(), 'only the stopped reply').toBe(1);
    await expect.poll(() => lastReplyInView(page), { timeout: 10_000 }).toBe(true);
    await picture(page, 'reply-stopped', locale, SIZES[0]);

    // The history stores the run's end: after a reload the mark is still there.
    const sessionId = (await execution(wire, 4)) && wire.invokes.find((i) => i.cmd === 'agent_runtime_run')!.args.request.sessionId;
    await page.reload({ waitUntil: 'domcontentloaded', timeout: 120_000 });
    await page.locator(`[data-testid=session-row][data-session-id="${sessionId}"] .session-row__main`).click({ timeout: 120_000 });
    await page.locator('[data-testid=reply-stopped]').waitFor({ timeout: 30_000 });
    expect(await page.locator('[data-testid=reply-stopped]').count()).toBe(1);
    expect(await page.locator('[data-testid=assistant-message]').last().locator('[data-testid=reply-stopped]').innerText()).toBe(mark);

    // Reopened, the earlier replies are boxes of estimated heights until they are drawn. The reader
    // goes up to the third reply's box, 40 px below the list's top: it and the messages above it are
    // drawn, and the reply's heading stays where its box began. Then the reader moves up by 1,400 px,
    // so that the first reply is drawn: the second reply's heading moves by those 1,400 px only.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -600);
    await expect.poll(() => below(page)).toBeGreaterThan(300);
    const third = await list(page).evaluate((l) => {
      const boxes = l.querySelectorAll<HTMLElement>('[data-chat-message-id]');
      // Five questions and five replies; the third reply not drawn yet.
      if (boxes.length !== 10 || boxes[5].dataset.testid) throw new Error(`${boxes.length} messages, the sixth ${boxes[5]?.dataset.testid ?? 'a box'}`);
      l.scrollTop += boxes[5].getBoundingClientRect().top - l.getBoundingClientRect().top - 40;
      return boxes[5].dataset.chatMessageId!;
    });
    const reply = list(page).locator(`[data-chat-message-id="${third}"]`);
    const title = reply.getByText('Part 3', { exact: true });
    await title.waitFor();
    const fromTop = (at: typeof reply) => at.evaluate((n) => n.getBoundingClientRect().top - n.closest('[data-testid=message-list]')!.getBoundingClientRect().top);
    await page.waitForTimeout(1000);
    expect(Math.abs((await fromTop(reply)) - 40), 'the third reply begins where its box did').toBeLessThanOrEqual(2);
    await picture(page, 'long-reopened', locale, SIZES[0]);
    const second = list(page).getByText('Part 2', { exact: true });
    const first = list(page).getByText('Part 1', { exact: true });
    expect(await first.count(), 'the first reply not drawn yet').toBe(0);
    const read = await fromTop(second);
    await list(page).evaluate((l) => (l.scrollTop -= 1400));
    await first.waitFor();
    await page.waitForTimeout(1000);
    expect(Math.abs((await fromTop(second)) - read - 1400), 'the heading moved by the reader\'s 1,400 px only').toBeLessThanOrEqual(2);
    await page.close();
  }, 15 * 60_000);
});
