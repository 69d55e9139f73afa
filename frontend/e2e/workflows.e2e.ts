// The workflows pages against the real back end, with the agent on the
// loopback model (the scene of agentScene.ts): a workflow made from a
// conversation whose reply proposed its steps, opened on its canvas beside
// its chat, a step renamed and the draft saved, a revision created,
// published and restored, a run on an added project's folder, the chat
// page's workflow bar, the redirects of "/kanban" and "/goals", a canvas of
// 200 steps panned while the longest frame is measured, and the pictures of
// the list, the canvas with its chat, the revisions and the kanban.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openChat, READY_MS, script, send, useAgentScene, type Wire } from './agentScene';
import { checkText, LOCALES, matchReference, SIZES, useLocale, type Size } from './pictures';

useAgentScene();

const STEPS = {
  name: '月结对账',
  description: '每月核对银行流水和账簿',
  nodes: [
    { id: 'collect', label: '收集流水', type: 'tool', sub: 'read_files' },
    { id: 'match', label: '逐笔核对', type: 'agent' },
    { id: 'report', label: '生成差异报告', type: 'agent', sub: 'xlsx' },
  ],
  connections: [
    { from: 'collect', to: 'match' },
    { from: 'match', to: 'report' },
  ],
};
const PROPOSAL = `可以，我把它整理成了三个步骤：\n\n\`\`\`json\n${JSON.stringify(STEPS)}\n\`\`\``;

// Commands from the page under test: a page of its own would run the start-up
// preparation again, whose readiness events close this page behind the loading screen.
const backendCall = (cmd: string, args: Record<string, unknown> = {}) =>
  wire.page.evaluate(([c, a]) => (window as any).__orvaneProbe.invokeCommand(c, a), [cmd, args] as const);

const go = async (page: Page, route: string) => {
  await page.evaluate((r) => (location.hash = r), route);
};
const hashOf = (page: Page) => page.evaluate(() => location.hash);
const nodeLabels = (page: Page) => page.locator('.wf-node__label').allInnerTexts();
const dismissToasts = async (page: Page) => {
  for (const close of await page.locator('.toast__close').all()) await close.click({ timeout: 1_000 }).catch(() => {});
};
// What a person wrote (names, steps, the conversation) may be in either language.
const OWN = ['.chat-message__body', '.chat-bubble', '.wf-node__label', '.wf-node__sub', '.wf-name', '.wf-table__name', '.wf-table__description', '.wf-revision__note', '.wf-recent__name', '.react-flow__attribution'];

async function picture(page: Page, name: string, locale: string, size: Size) {
  await dismissToasts(page);
  await page.waitForTimeout(200);
  const scroll = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: window.innerWidth }));
  expect(scroll.sw, 'no horizontal scroll').toBeLessThanOrEqual(scroll.w);
  await checkText(page, locale, OWN);
  await matchReference(page, `workflows-${name}-${locale}-${size.width}x${size.height}.png`, [
    page.locator('[data-mask=clock]'),
    page.locator('.llm-status'),
  ]);
}

let workflowId = '';
let originSession = '';
let wire: Wire;

describe('the workflows pages with the real agent', () => {
  it('makes a workflow from a conversation, edits, saves, revises, publishes and restores it', async () => {
    await script([{ content: [PROPOSAL] }]);
    wire = await openChat(SIZES[0], 'zh-CN');
    const { page } = wire;

    // The two old routes land on the workbench.
    for (const route of ['#/kanban', '#/goals']) {
      await go(page, route.slice(1));
      await expect.poll(() => hashOf(page)).toBe('#/workflows/builder');
      await page.locator('[data-testid=workbench-page]').waitFor();
    }

    await go(page, '/chat');
    await page.locator('[data-testid=chat-start]').waitFor();
    await send(page, '把每月的银行对账整理成一个工作流');
    await wire.settled();
    originSession = (await backendCall('chat_list_sessions'))[0].id;

    await go(page, '/workflows/all');
    await page.locator('[data-testid=workflow-list-page]').waitFor();
    await page.click('[data-testid=from-conversation]');
    await page.locator('[data-testid=conversation-choice]').first().click();
    await expect.poll(() => hashOf(page), { timeout: 15_000 }).toMatch(/^#\/workflows\/[0-9a-f-]{36}\/builder$/);
    workflowId = (await hashOf(page)).split('/')[2];
    await expect.poll(() => nodeLabels(page)).toEqual(['收集流水', '逐笔核对', '生成差异报告']);
    const made = await backendCall('workflow_get_detail', { workflowId });
    expect(made.linkedChatSessionId).toBe(originSession);
    expect(made.revisions.map((r: any) => r.versionNumber)).toEqual([1]);

    // The chat beside the canvas is the conversation the workflow came from.
    await page.locator('[data-testid=workflow-chat]').waitFor();
    await expect.poll(() => page.locator('[data-testid=workflow-chat] [data-testid=user-message]').count()).toBe(1);

    // Rename a step and save the draft.
    await page.locator('[data-testid=canvas-node]', { hasText: '逐笔核对' }).click();
    await expect.poll(() => page.inputValue('[data-testid=node-name]')).toBe('逐笔核对');
    expect(await page.innerText('[data-testid=node-inputs]')).toBe('收集流水');
    await page.fill('[data-testid=node-name]', '逐笔核对金额');
    await page.locator('[data-testid=unsaved]').waitFor();
    await page.click('[data-testid=save-draft]');
    await page.locator('[data-testid=unsaved]').waitFor({ state: 'detached' });
    const saved = await backendCall('workflow_get_detail', { workflowId });
    expect(saved.nodes.map((n: any) => n.label)).toEqual(['收集流水', '逐笔核对金额', '生成差异报告']);
    expect(saved.workflowStatus).toBe('draft');
    expect(saved.draftRevisionId).toBeNull();

    // A revision of the saved draft, published, then the first one restored.
    await page.click('[data-testid=sideTabs-revisions]');
    await page.fill('[data-testid=revision-note]', '核对金额');
    await page.click('[data-testid=create-revision]');
    await expect.poll(() => page.locator('[data-testid=revision-row]').count()).toBe(2);
    await page.locator('[data-testid=revision-row][data-version="2"] [data-testid=publish-revision]').click();
    await expect.poll(() => page.innerText('.wf-builder__bar [data-testid=workflow-status]')).toBe('已发布');
    const published = await backendCall('workflow_get_detail', { workflowId });
    expect(published.publishedRevisionId).toBe(`${workflowId}:v2`);
    expect(published.revisions[0]).toMatchObject({ versionNumber: 2, note: '核对金额', isPublished: true, isCurrentDraft: true });

    await page.locator('[data-testid=revision-row][data-version="1"] [data-testid=restore-revision]').click();
    await page.click('[data-testid=confirm-restore]');
    await expect.poll(() => nodeLabels(page)).toEqual(['收集流水', '逐笔核对', '生成差异报告']);
    const restored = await backendCall('workflow_get_detail', { workflowId });
    expect(restored.draftRevisionId).toBe(`${workflowId}:v1`);
    expect(restored.publishedRevisionId).toBe(`${workflowId}:v2`);
  }, READY_MS);

  it('runs the workflow on an added project folder and follows the run in its chat', async () => {
    const { page } = wire;
    const folder = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-books-'));
    await writeFile(path.join(folder, 'bank.csv'), 'date,amount\n2026-01-02,120\n');
    await backendCall('project_context_add_project', { path: folder });
    await script([{ content: ['已核对 bank.csv，没有差异。'] }]);
    await page.evaluate(() => {
      (window as any).__confirmationsChanged = 0;
      window.addEventListener('orvane:confirmations-changed', () => ((window as any).__confirmationsChanged += 1));
    });

    await page.click('[data-testid=run-on-files]');
    await page.locator('[data-testid=run-folder]', { hasText: path.basename(folder) }).click();
    await expect.poll(() => wire.invokes.filter((i) => i.cmd === 'workflow_run_on_files').map((i) => i.args)).toEqual([
      { workflowId, folderPath: folder },
    ]);
    const run = wire.invokes.find((i) => i.cmd === 'workflow_run_on_files')!;
    await expect.poll(() => wire.answers.get(run.id)?.value, { timeout: 30_000 }).toBeTruthy();
    expect(wire.answers.get(run.id)!.value.sessionId, JSON.stringify(wire.answers.get(run.id)!.value)).toBeTruthy();
    const result = wire.answers.get(run.id)!.value;
    expect(result.projectPath).toBe(folder);
    expect(await page.evaluate(() => (window as any).__confirmationsChanged)).toBe(1);
    expect((await wire.settled(result.executionId)).event.status).toBe('completed');
    // The canvas chat now shows the run's conversation with its reply.
    await expect.poll(() => page.locator('[data-testid=workflow-chat] [data-testid=assistant-body]').last().innerText()).toBe('已核对 bank.csv，没有差异。');
    expect((await backendCall('workflow_resolve_continue_session', { workflowId })).sessionId).toBe(result.sessionId);
  }, READY_MS);

  it("opens the workflow's canvas from the chat page's workflow bar", async () => {
    const { page } = wire;
    await go(page, `/chat?sessionId=${originSession}`);
    const bar = page.locator('[data-testid=workflow-bar]');
    await expect.poll(() => bar.innerText(), { timeout: 15_000 }).toContain('3 步');
    await bar.click();
    await expect.poll(() => hashOf(page)).toBe(`#/workflows/${workflowId}/builder`);
    await page.locator('[data-testid=workflow-canvas]').waitFor();
  }, READY_MS);

  it('lays out and pans a canvas of 200 steps (the longest frame is reported)', async () => {
    const { page } = wire;
    const nodes = Array.from({ length: 200 }, (_, i) => ({ id: `s${i}`, label: `Step ${i + 1}`, type: i % 3 ? 'agent' : 'tool' }));
    const connections = nodes.slice(1).map((n, i) => ({ from: i % 10 === 0 ? 's0' : `s${i}`, to: n.id }));
    const big = await backendCall('workflow_create_template', {
      name: 'Two hundred steps',
      description: null,
      draftDocument: { name: 'Two hundred steps', description: null, nodes, connections, settings: {}, tests: [], openQuestions: [] },
      sourceChatSessionId: null,
    });
    await go(page, `/workflows/${big}/builder`);
    await page.locator('.react-flow__node').first().waitFor({ timeout: 20_000 });
    const pane = (await page.locator('.react-flow__pane').boundingBox())!;
    await page.evaluate(() => {
      const w = window as any;
      w.__frames = { longest: 0, count: 0, last: performance.now(), on: true };
      const tick = (now: number) => {
        const f = w.__frames;
        f.longest = Math.max(f.longest, now - f.last);
        f.count += 1;
        f.last = now;
        if (f.on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // A corner of the pane, clear of the steps (fitted with a margin) and of the zoom controls.
    const x = pane.x + pane.width - 12;
    const y = pane.y + 12;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 30; i += 1) await page.mouse.move(x - i * 12, y + i * 4);
    for (let i = 1; i <= 30; i += 1) await page.mouse.move(x - 360 + i * 6, y + 120 - i * 2);
    await page.mouse.up();
    const frames = await page.evaluate(() => {
      const f = (window as any).__frames;
      f.on = false;
      return { longest: f.longest, count: f.count };
    });
    console.log(`200-step canvas: longest frame while panning ${frames.longest.toFixed(1)} ms over ${frames.count} frames`);
    expect(frames.count).toBeGreaterThan(10);
    const moved = await page.locator('.react-flow__viewport').getAttribute('style');
    expect(moved).toContain('translate');
  }, READY_MS);

  it('pictures the list, the canvas with its chat, the revisions and the kanban in both languages', async () => {
    const { page } = wire;
    await backendCall('workflow_delete', {
      workflowId: (await backendCall('workflow_list')).find((w: any) => w.name === 'Two hundred steps').id,
    });
    for (const locale of LOCALES) {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await useLocale(page, locale);
        await go(page, '/workflows/all');
        await page.locator('[data-testid=workflow-row]').first().waitFor();
        await expect.poll(() => page.locator('[data-testid=workflow-revision]').first().innerText()).not.toBe('—');
        await picture(page, 'list', locale, size);

        await go(page, `/workflows/${workflowId}/builder`);
        await page.locator('[data-testid=workflow-chat] [data-testid=assistant-body]').last().waitFor();
        await page.locator('.react-flow__node').nth(2).waitFor();
        await picture(page, 'canvas', locale, size);

        await page.click('[data-testid=sideTabs-revisions]');
        await page.locator('[data-testid=revision-row]').nth(1).waitFor();
        await picture(page, 'revisions', locale, size);

        await go(page, '/workflows/builder');
        await page.locator('[data-testid=kanban-column]').first().waitFor();
        await picture(page, 'kanban', locale, size);
      }
    }
  }, READY_MS);
});
