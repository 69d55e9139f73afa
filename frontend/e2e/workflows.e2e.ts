// The workflows pages against the real back end, with the agent on the
// loopback model (the scene of agentScene.ts): a workflow made from a
// conversation whose reply proposed its steps, opened on its canvas beside
// its chat, a step renamed and the draft saved, a revision created,
// published and restored, a run on an added project's folder, the chat
// page's workflow bar, the export as an HTML page opened in a browser, the
// workbench's kanban, goals, reviews, confirmations and adapters, the
// redirects of "/kanban" and "/goals", a canvas of 200 steps laid out and
// panned while the longest frame is measured, a step dragged on it and a
// connection drawn once zoomed in, a ten-step workflow reopened after a drag
// with every step in view and readable, its steps' kinds, bindings and
// revisions in the interface language, the side chat's composer at wide
// windows, and the pictures of the list, the canvas with its chat, the
// revisions and the kanban.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { appDataFolder, openChat, READY_MS, script, send, useAgentScene, type Wire } from './agentScene';
import { closeToasts, screenshot } from './harness';
import { checkText, LOCALES, matchReference, overlap, SIZES, useLocale, type Size } from './pictures';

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
  wire.page.evaluate(([c, a]) => (window as any).__orvaneProbe.invokeCommand(c, a), [cmd, args] as const).catch((e) => { throw new Error(`${cmd}: ${e}`); });

const go = async (page: Page, route: string) => {
  await page.evaluate((r) => (location.hash = r), route);
};
const hashOf = (page: Page) => page.evaluate(() => location.hash);
const nodeLabels = (page: Page) => page.locator('.wf-node__label').allInnerTexts();
// What a person wrote (names, steps, the conversation) may be in either language.
const OWN = ['.chat-message__body', '.chat-bubble', '.wf-node__label', '.wf-node__sub', '.wf-name', '.wf-table__name', '.wf-table__description', '.wf-revision__note', '.wf-recent__name', '.react-flow__attribution', '.wf-task__title', '.wf-task__description'];

async function picture(page: Page, name: string, locale: string, size: Size) {
  await closeToasts(page);
  await page.waitForTimeout(200);
  const scroll = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: window.innerWidth }));
  expect(scroll.sw, 'no horizontal scroll').toBeLessThanOrEqual(scroll.w);
  await checkText(page, locale, OWN);
  await matchReference(page, `workflows-${name}-${locale}-${size.width}x${size.height}.png`, [
    page.locator('[data-mask=clock]'),
    page.locator('.llm-status'),
  ]);
}

// Rows no command creates (the board's tasks, the adapters), written the way
// another program would: straight into the back end's database.
async function seedDatabase(sql: string): Promise<void> {
  await promisify(execFile)('sqlite3', ['-cmd', '.timeout 10000', path.join(appDataFolder(), 'orvane.db'), sql]);
}

// Counts the page's animation frames from now and keeps the longest gap
// between two, and the frames the browser itself reports as long (over 50 ms).
// The scene's fixed clock replaces the page's requestAnimationFrame with a
// timer of its own (whose gaps are not frames); its original is kept in
// `__pwClock.builtins`, and the frame's own time comes with each call.
async function measureFrames(page: Page): Promise<{ stop(): Promise<{ longest: number; count: number; long: number }> }> {
  await page.evaluate(() => {
    const w = window as any;
    const frame: typeof requestAnimationFrame = w.__pwClock ? w.__pwClock.builtins.requestAnimationFrame : requestAnimationFrame;
    const observer = new PerformanceObserver((list) => (f.long += list.getEntries().length));
    const f = (w.__frames = { longest: 0, count: 0, last: 0, on: true, long: 0, observer, frame });
    observer.observe({ type: 'long-animation-frame' });
    const tick = (now: number) => {
      if (f.last) f.longest = Math.max(f.longest, now - f.last);
      f.count += 1;
      f.last = now;
      if (f.on) frame(tick);
    };
    frame(tick);
  });
  return {
    stop: () =>
      page.evaluate(async () => {
        const f = (window as any).__frames;
        // The frame that holds the last change (and React Flow's measure of it) ends after the change is seen.
        await new Promise((settled) => f.frame(() => f.frame(settled)));
        f.on = false;
        f.long += f.observer.takeRecords().length;
        f.observer.disconnect();
        return { longest: f.longest, count: f.count, long: f.long };
      }),
  };
}

let workflowId = '';
let originSession = '';
let wire: Wire;

// A chain of ten steps (a workflow fitted at its natural size, wrapped into rows), and the wide windows.
const TEN_STEPS = ['收取发票', '识别抬头', '登记台账', '核对金额', '主管审批', '生成凭证', '入账', '银行对账', '归档', '月度汇总'];
const WIDE = [
  { width: 1280, height: 800 },
  { width: 1440, height: 900 },
];
let tenSteps = '';
const openTenSteps = async (page: Page) => {
  await go(page, '/workflows/all');
  await page.locator('[data-testid=workflow-list-page]').waitFor();
  await go(page, `/workflows/${tenSteps}/builder`);
  await page.locator('.react-flow__node').first().waitFor({ state: 'attached' });
};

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

    // The user's bubble shows the request, with the workflow's definition folded
    // under its step count; the stored prompt is the back end's own, unchanged.
    const bubble = page.locator('[data-testid=workflow-chat] [data-testid=user-message]').last();
    await expect.poll(() => bubble.innerText()).toContain('请在当前项目目录的真实文件上执行工作流「');
    const definition = bubble.locator('[data-testid=workflow-definition]');
    expect(await definition.getAttribute('open')).toBeNull();
    expect(await definition.locator('summary').innerText()).toBe('工作流定义 · 3 个步骤');
    expect(await bubble.innerText()).not.toContain('"nodes"');
    const history = await backendCall('chat_load_history', { sessionId: result.sessionId, limit: 50 });
    const prompt: string = history.find((m: any) => m.role === 'user').content;
    expect(prompt).toMatch(/^请在当前项目目录的真实文件上执行工作流「[^」]+」。\n每月核对银行流水和账簿\n\n工作流定义：\n```json\n\{.*\}\n```\n像真实员工一样：[^\n]+$/s);
    await definition.locator('summary').click();
    expect(JSON.parse(await definition.locator('pre').innerText())).toEqual(JSON.parse(/```json\n(.*)\n```/s.exec(prompt)![1]));

    // The list names the run as the workflow's last.
    await go(page, '/workflows/all');
    const lastRun = page.locator(`[data-testid=workflow-row][data-workflow-id="${workflowId}"] [data-testid=workflow-last-run]`);
    await expect.poll(() => lastRun.innerText()).toMatch(/^\d{4}年\d{1,2}月\d{1,2}日 \d{2}:\d{2}$/);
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

  it('exports the workflow as an HTML page that reaches the local runtime, and opens it', async () => {
    const { page } = wire;
    const status = await backendCall('workflow_html_runtime_status');
    expect(status).toMatchObject({ available: true, host: '127.0.0.1' });
    await page.click('[data-testid=export-html]');
    const runtime = page.locator('[data-testid=runtime-status]');
    await expect.poll(() => runtime.locator('.chip').innerText()).toBe('本机 Runtime 已就绪');
    expect(await runtime.locator('.wf-code').innerText()).toBe(status.base_url);
    await page.click('[data-testid=confirm-export]');
    const exported = page.locator('[data-testid=export-result] .wf-code');
    await exported.waitFor();
    const htmlPath = await exported.innerText();
    const manifest = JSON.parse(await readFile(path.join(path.dirname(htmlPath), 'manifest.json'), 'utf8'));
    expect(manifest).toMatchObject({ name: '把每月的银行对账整理成一个工作流', version: '0.1.0', summary: '每月核对银行流水和账簿' });
    expect(manifest.steps.map((step: any) => [step.user_name, step.python_entry])).toEqual([
      ['收集流水', 'step_1'],
      ['逐笔核对', 'step_2'],
      ['生成差异报告', 'step_3'],
    ]);

    // Opening hands the page to the desktop's browser; the test's own browser stands in for it.
    wire.stub('open_local_path', null);
    await page.click('[data-testid=open-export]');
    await expect.poll(() => wire.invokes.filter((i) => i.cmd === 'open_local_path').map((i) => i.args)).toEqual([{ path: htmlPath }]);
    const opened = await page.context().browser()!.newPage();
    await opened.goto(pathToFileURL(htmlPath).href);
    expect(await opened.locator('h2').allInnerTexts()).toEqual(['步骤 1：收集流水', '步骤 2：逐笔核对', '步骤 3：生成差异报告']);
    await expect.poll(() => opened.innerText('#runtime-status')).toBe('已连接本机 Orvane Runtime，可以执行这个工作流。');
    await opened.close();
    await page.locator('.chat-dialog__actions').getByRole('button', { name: '关闭' }).click();
  }, READY_MS);

  it('works the workbench: a kanban move, the goals, a node output to review, a confirmation and an adapter', async () => {
    const { page } = wire;
    await seedDatabase(`
      INSERT INTO tasks (id, board_id, title, detail, status, priority) VALUES
        ('t1', 'b1', '核对招商银行流水', '{"description":"一月的 42 笔"}', 'todo', 2),
        ('t2', 'b1', '整理发票', NULL, 'doing', 0);
      INSERT INTO adapters (id, name, adapter_type, config) VALUES ('a1', '银行流水导入', 'input',
        '{"description":"把银行导出的 CSV 读成流水记录","mappings":[{"source":"amount","target":"金额","required":true}],"source_fields":["date","amount"],"target_fields":["日期","金额"]}');`);
    // A new goal cancels the active one: the agent works on one goal at a time.
    const newGoal = (title: string, planSteps: string[]) =>
      backendCall('goal_create', { input: { title, description: null, successCriteria: ['没有差异'], planSteps } });
    await newGoal('整理供应商合同', ['列出合同']);
    await newGoal('一月银行对账', ['收集流水', '逐笔核对', '出报告']);
    await backendCall('confirmation_create', {
      input: { sourceType: 'workflow', sourceId: workflowId, kind: 'artifact_generation', title: '导出对账报告', summary: '把差异报告写成 Excel', payloadJson: {} },
    });
    // A node's run puts its output into the review queue.
    const stamp = '2026-01-05T09:30:00Z';
    const node = {
      id: 'wb-router', name: '金额分流', version: '0.1.0', kind: 'dsl', description: '按金额决定谁审批', generated_by: `e2e ${stamp}`,
      source: '[[rules]]\nid = "big"\nname = "Big"\naction_payload = { route = "manager" }\n[rules.match_conditions]\nconditions = [{ field = "amount", op = "gte", value = 1 }]\n',
      inputs_schema: { type: 'object' }, outputs_schema: { type: 'object' }, confirmed_by_user: false, enabled: false, created_at: stamp, updated_at: stamp,
    };
    await backendCall('save_user_node', { manifest: node, allowOverwrite: false });
    await backendCall('confirm_user_node', { nodeId: node.id });
    await backendCall('set_user_node_enabled', { nodeId: node.id, enabled: true });
    await backendCall('execute_user_node', { nodeId: node.id, input: { amount: 1 } });

    await go(page, '/workflows/builder');
    const column = (id: string) => page.locator(`[data-testid=kanban-column][data-column-id=${id}]`);
    await column('todo').locator('[data-testid=kanban-task]').waitFor();
    expect(await page.locator('[data-testid=kanban-column] .wf-kanban__head').allInnerTexts()).toEqual(['待处理\n1', '进行中\n1', '待审核\n0', '已完成\n0']);
    await column('todo').locator('[data-testid=kanban-move]').selectOption('review');
    await expect.poll(() => column('review').locator('.wf-task__title').allInnerTexts()).toEqual(['核对招商银行流水']);
    const board = await backendCall('kanban_get_columns');
    expect(board.tasks.find((task: any) => task.id === 't1').columnId).toBe('review');

    await page.click('[data-testid=tabs-goals]');
    const goal = (title: string) => page.locator('[data-testid=goal]', { hasText: title });
    const goalStates = () => page.locator('[data-testid=goal] .chip').allInnerTexts();
    await goal('一月银行对账').waitFor();
    expect(await goalStates()).toEqual(['进行中', '已取消']);
    expect(await goal('一月银行对账').getAttribute('class')).toContain('wf-card--active');
    expect(await goal('一月银行对账').locator('.wf-muted').innerText()).toBe('第 1/3 步 · 收集流水');
    await goal('一月银行对账').getByRole('button', { name: '标记卡住' }).click();
    await goal('一月银行对账').locator('input').fill('等银行回单');
    await goal('一月银行对账').locator('.wf-inline').getByRole('button', { name: '标记卡住' }).click();
    await expect.poll(() => goal('一月银行对账').locator('.chip').innerText()).toBe('已卡住');
    expect(await goal('一月银行对账').innerText()).toContain('卡住原因：等银行回单');
    await goal('一月银行对账').getByRole('button', { name: '恢复' }).click();
    await expect.poll(() => goal('一月银行对账').locator('.chip').innerText()).toBe('进行中');
    await goal('一月银行对账').getByRole('button', { name: '完成' }).click();
    await expect.poll(() => goal('一月银行对账').locator('.chip').innerText()).toBe('已完成');
    await newGoal('核对备用金', ['清点']);
    await page.click('[data-testid=tabs-kanban]');
    await page.click('[data-testid=tabs-goals]');
    await goal('核对备用金').getByRole('button', { name: '取消目标' }).click();
    await expect.poll(goalStates).toEqual(['已取消', '已完成', '已取消']);
    expect((await backendCall('goal_list')).map((g: any) => [g.title, g.status])).toEqual([
      ['核对备用金', 'cancelled'],
      ['一月银行对账', 'completed'],
      ['整理供应商合同', 'cancelled'],
    ]);

    await page.click('[data-testid=tabs-reviews]');
    const item = page.locator('[data-testid=review-item]');
    await expect.poll(() => item.locator('[data-testid=review-node]').allInnerTexts()).toEqual(['金额分流']);
    await item.locator('[data-testid=review-node]').click();
    expect(await page.innerText('[data-testid=review-history] code')).toBe('{"route":"manager"}');
    await item.locator('[data-testid=review-approve]').click();
    await page.getByText('没有待审核的节点输出。').waitFor();
    expect((await backendCall('list_script_review_history', { nodeId: node.id })).map((h: any) => h.status)).toEqual(['approved']);

    await page.click('[data-testid=tabs-confirmations]');
    const request = page.locator('[data-testid=confirmations] .wf-card', { hasText: '导出对账报告' });
    expect(await request.innerText()).toContain('把差异报告写成 Excel');
    await request.getByRole('button', { name: '拒绝' }).click();
    await page.getByText('没有等待确认的请求。').waitFor();
    expect(await backendCall('confirmation_list_pending')).toEqual([]);

    await page.click('[data-testid=tabs-adapters]');
    const adapter = page.locator('[data-testid=adapters] .wf-card', { hasText: '银行流水导入' });
    expect(await adapter.locator('.wf-card__head').innerText()).toBe('银行流水导入\n输入\n1 个映射');
    await adapter.locator('.wf-card__head').click();
    expect(await adapter.locator('.wf-adapter-detail > .wf-muted').innerText()).toBe('来源字段：date, amount；目标字段：日期, 金额');
    expect((await adapter.locator('.wf-adapter-detail li').allInnerTexts()).map((m) => m.split(/\s+/).join(' '))).toEqual(['amount → 金额 必填']);
    await page.click('[data-testid=tabs-kanban]');
  }, READY_MS);

  it('lays out and pans a canvas of 200 steps as boxes (the longest frame is reported), drags a step, zooms in and connects two', async () => {
    const { page } = wire;
    const nodes = Array.from({ length: 200 }, (_, i) => ({ id: `s${i}`, label: `Step ${i + 1}`, type: i % 3 ? 'agent' : 'tool' }));
    const connections = nodes.slice(1).map((n, i) => ({ from: i % 10 === 0 ? 's0' : `s${i}`, to: n.id }));
    const big = await backendCall('workflow_create_template', {
      name: 'Two hundred steps',
      description: null,
      draftDocument: { name: 'Two hundred steps', description: null, nodes, connections, settings: {}, tests: [], openQuestions: [] },
      sourceChatSessionId: null,
    });
    // The longest frame from opening the canvas until every step is placed and measured, then while panning.
    const layout = await measureFrames(page);
    await go(page, `/workflows/${big}/builder`);
    const placed = () =>
      page.evaluate(() => {
        const shown = [...document.querySelectorAll<HTMLElement>('.react-flow__node')].filter((n) => getComputedStyle(n).visibility !== 'hidden');
        return shown.length;
      });
    await expect.poll(placed, { timeout: 20_000 }).toBe(200);
    const laidOut = await layout.stop();
    // Fitted to 200 steps, the text would be too small to read: every step is a plain box.
    const viewZoom = async () => Number(/scale\(([\d.]+)\)/.exec((await page.locator('.react-flow__viewport').getAttribute('style')) ?? '')?.[1]);
    expect(await viewZoom()).toBeLessThan(0.5);
    expect(await page.locator('.react-flow__node .wf-node--box').count()).toBe(200);
    expect(await page.locator('.react-flow__node .wf-node__label').count()).toBe(0);
    expect(await page.locator('.react-flow__handle').count()).toBe(0);
    // The connections are drawn from the handles given up front.
    expect(await page.locator('.react-flow__edge path.react-flow__edge-path[d^=M]').count()).toBe(199);
    const pane = (await page.locator('.react-flow__pane').boundingBox())!;
    const translation = async () => {
      const style = (await page.locator('.react-flow__viewport').getAttribute('style')) ?? '';
      const [, x, y] = /translate\((-?[\d.]+)px, (-?[\d.]+)px\)/.exec(style) ?? [];
      return [Number(x), Number(y)];
    };
    const [x0, y0] = await translation();
    const panning = await measureFrames(page);
    // A corner of the pane, clear of the steps (fitted with a margin) and of the zoom controls.
    const x = pane.x + pane.width - 12;
    const y = pane.y + 12;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 30; i += 1) await page.mouse.move(x - i * 12, y + i * 4);
    for (let i = 1; i <= 30; i += 1) await page.mouse.move(x - 360 + i * 6, y + 120 - i * 2);
    await page.mouse.up();
    const panned = await panning.stop();
    console.log(
      `200-step canvas: longest frame ${laidOut.longest.toFixed(1)} ms while laying out (${laidOut.count} frames, ${laidOut.long} over 50 ms), ` +
        `${panned.longest.toFixed(1)} ms while panning (${panned.count} frames, ${panned.long} over 50 ms)`,
    );
    expect(panned.count).toBeGreaterThan(10);
    // The view followed the pointer: 180 px left and 60 px down in all.
    const [x1, y1] = await translation();
    expect([Math.round(x1 - x0), Math.round(y1 - y0)]).toEqual([-180, 60]);

    // A step dragged and a connection drawn by hand are the draft's, marked as the user's.
    const zoom = await viewZoom();
    const step = page.locator('.react-flow__node[data-id=s199]');
    const placedAt = async () => (/translate\((-?[\d.]+)px, ?(-?[\d.]+)px\)/.exec((await step.getAttribute('style')) ?? '') ?? []).slice(1).map(Number);
    const [sx, sy] = await placedAt();
    const box = (await step.locator('.wf-node').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(box.x + box.width / 2 + i * 4, box.y + box.height / 2 + i * 2);
    await page.mouse.up();
    const centre = async (selector: string) => {
      const b = (await page.locator(selector).boundingBox())!;
      return [b.x + b.width / 2, b.y + b.height / 2];
    };
    const stepsShown = () => page.locator('.react-flow__node').count();

    // Zoomed in to a readable size around a step in the middle of the graph (clear of the pane's
    // edges, where drawing a connection pans the view), the steps are drawn whole and only those in view are mounted.
    const [cx, cy] = await centre('.react-flow__node[data-id=s106] .wf-node');
    await page.mouse.move(cx, cy);
    for (let i = 0; i < 12 && (await viewZoom()) < 0.6; i += 1) await page.mouse.wheel(0, -200);
    expect(await viewZoom()).toBeGreaterThanOrEqual(0.6);
    await expect.poll(() => page.locator('.react-flow__node[data-id=s106] .wf-node__label').innerText()).toBe('Step 107');
    expect(await stepsShown()).toBeLessThan(100);
    expect(await page.locator('.wf-node--box').count()).toBe(0);
    const [fx, fy] = await centre('.react-flow__node[data-id=s105] .react-flow__handle.source');
    const [tx, ty] = await centre('.react-flow__node[data-id=s107] .react-flow__handle.target');
    await page.mouse.move(fx, fy);
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(fx + ((tx - fx) * i) / 10, fy + ((ty - fy) * i) / 10);
    await page.mouse.up();
    await expect.poll(() => page.locator('.react-flow__edge').count()).toBeGreaterThan(0);

    // Fitted again, every step is a box once more, and the drawn connection is among the 200.
    await page.click('.react-flow__controls-fitview');
    await expect.poll(stepsShown).toBe(200);
    expect(await page.locator('.wf-node--box').count()).toBe(200);
    await expect.poll(() => page.locator('.react-flow__edge').count()).toBe(200);
    await page.click('[data-testid=save-draft]');
    await page.locator('[data-testid=unsaved]').waitFor({ state: 'detached' });
    const drawn = (await backendCall('workflow_get_detail', { workflowId: big })).draftDocument;
    expect(drawn.userEdited).toBe(true);
    expect(drawn.connections).toContainEqual({ from: 's105', to: 's107' });
    // Where the step was dropped (the drag starts at the first move past its threshold).
    const [dx, dy] = await placedAt();
    expect(drawn.nodes.find((n: any) => n.id === 's199').position).toEqual({ x: Math.round(dx), y: Math.round(dy) });
    expect([(dx - sx) * zoom, (dy - sy) * zoom].map(Math.round)).toEqual([36, 18]);
  }, READY_MS);

  it('reopens a ten-step workflow with one step dragged and saved with every step in view and named readably, in both languages at 1280 and 1440 wide', async () => {
    const { page } = wire;
    const nodes = TEN_STEPS.map((label, i) => ({ id: `t${i}`, label, type: i % 2 ? 'rule' : 'agent' }));
    const connections = nodes.slice(1).map((n, i) => ({ from: `t${i}`, to: n.id }));
    tenSteps = await backendCall('workflow_create_template', {
      name: '发票入账',
      description: null,
      draftDocument: { name: '发票入账', description: null, nodes, connections, settings: {}, tests: [], openQuestions: [] },
      sourceChatSessionId: null,
    });
    // Where each step is drawn, whether it lies inside the canvas, and its name as rendered with its size on the screen.
    const steps = () =>
      page.evaluate(() => {
        const canvas = document.querySelector('[data-testid=workflow-canvas]')!.getBoundingClientRect();
        const viewport = document.querySelector<HTMLElement>('.react-flow__viewport');
        const zoom = Number(/scale\(([\d.]+)\)/.exec(viewport?.style.transform ?? '')?.[1] ?? 0);
        return [...document.querySelectorAll<HTMLElement>('.react-flow__node .wf-node')].map((n) => {
          const box = n.getBoundingClientRect();
          const label = n.querySelector<HTMLElement>('.wf-node__label');
          return {
            inView: box.left >= canvas.left && box.top >= canvas.top && box.right <= canvas.right && box.bottom <= canvas.bottom,
            name: label?.innerText ?? '',
            readable: !!label && parseFloat(getComputedStyle(label).fontSize) * zoom >= 10,
          };
        });
      });
    const everyStepShown = TEN_STEPS.map((name) => ({ inView: true, name, readable: true }));

    await page.setViewportSize(SIZES[0]);
    await useLocale(page, 'zh-CN');
    await openTenSteps(page);
    await expect.poll(steps).toEqual(everyStepShown);
    // One step dragged a little and the draft saved: only that step has a place of its own.
    const box = (await page.locator('.react-flow__node[data-id=t4] .wf-node').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(box.x + box.width / 2 + i * 3, box.y + box.height / 2 + i * 2);
    await page.mouse.up();
    await page.click('[data-testid=save-draft]');
    await page.locator('[data-testid=unsaved]').waitFor({ state: 'detached' });
    const stored = (await backendCall('workflow_get_detail', { workflowId: tenSteps })).draftDocument;
    expect(stored.nodes.filter((n: any) => n.position).map((n: any) => n.id)).toEqual(['t4']);

    for (const size of WIDE) {
      for (const locale of LOCALES) {
        await page.setViewportSize(size);
        await openTenSteps(page);
        await useLocale(page, locale);
        await expect.poll(steps).toEqual(everyStepShown);
        await closeToasts(page);
        await screenshot(page, `workflows-ten-steps-${locale}-${size.width}x${size.height}`);
      }
    }
  }, READY_MS);

  it("names each step's kind and what it is bound to, and a revision's note and time, in the interface language", async () => {
    const { page } = wire;
    await page.setViewportSize(SIZES[0]);
    await openTenSteps(page);
    await page.locator('.react-flow__node[data-id=t1]').click();
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      const zh = locale === 'zh-CN';
      await expect.poll(() => page.innerText('[data-testid=node-kind]')).toBe(zh ? '规则' : 'Rule');
      expect(await page.innerText('[data-testid=node-binding]')).toBe(zh ? '未绑定' : 'Not bound');
      expect(new Set(await page.locator('.wf-node__type').allInnerTexts())).toEqual(new Set(zh ? ['智能体', '规则'] : ['Agent', 'Rule']));
    }
    await useLocale(page, 'zh-CN');
    await page.click('[data-testid=publish]');
    await expect.poll(() => page.innerText('.wf-builder__bar [data-testid=workflow-status]')).toBe('已发布');
    await page.click('[data-testid=sideTabs-revisions]');
    const notes = () => page.locator('[data-testid=revision-row] .wf-revision__note').allInnerTexts();
    const times = () => page.locator('[data-testid=revision-row] .wf-revision__meta').allInnerTexts();
    await expect.poll(notes).toEqual(['在工作流编辑器中发布', '初始草稿']);
    for (const time of await times()) expect(time).toMatch(/^\d{4}年\d{1,2}月\d{1,2}日 \d{2}:\d{2}$/);
    await closeToasts(page);
    await screenshot(page, 'workflows-ten-steps-revisions-zh-CN-1280x800');
    await useLocale(page, 'en-US');
    await expect.poll(notes).toEqual(['Published from the workflow builder', 'Initial draft']);
    for (const time of await times()) expect(time).toMatch(/^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2}\s[AP]M$/);
    await screenshot(page, 'workflows-ten-steps-revisions-en-US-1280x800');
    // A note the user wrote is shown as it came.
    await page.fill('[data-testid=revision-note]', 'Publish from Workflow Builder, by hand');
    await page.click('[data-testid=create-revision]');
    await expect.poll(notes).toEqual(['Publish from Workflow Builder, by hand', 'Published from the workflow builder', 'Initial draft']);
    await useLocale(page, 'zh-CN');
  }, READY_MS);

  it("lays the side chat's composer out with every control on one line and none over another, in both languages at 1280 and 1440 wide", async () => {
    const { page } = wire;
    for (const size of WIDE) {
      for (const locale of LOCALES) {
        await page.setViewportSize(size);
        await openTenSteps(page);
        await useLocale(page, locale);
        const tools = page.locator('[data-testid=workflow-chat] .composer__tools');
        await tools.waitFor();
        const controls = await tools.evaluate((row) =>
          [...row.children]
            .filter((c) => !c.classList.contains('composer__gap'))
            .map((c) => {
              const b = c.getBoundingClientRect();
              const el = c.querySelector<HTMLElement>('button') ?? (c as HTMLElement);
              return { name: c.className, x: b.x, y: b.y, width: b.width, height: b.height, wrapped: el.scrollHeight > el.clientHeight + 1 };
            }),
        );
        const row = (await tools.boundingBox())!;
        for (const c of controls) {
          expect(c.wrapped, `${c.name} keeps its text on one line at ${size.width} in ${locale}`).toBe(false);
          expect(c.x >= row.x - 0.5 && c.x + c.width <= row.x + row.width + 0.5, `${c.name} inside the row`).toBe(true);
        }
        for (let i = 0; i < controls.length; i += 1)
          for (let j = i + 1; j < controls.length; j += 1) expect(overlap(controls[i], controls[j]), `${controls[i].name} clear of ${controls[j].name}`).toBe(false);
      }
    }
    await page.setViewportSize(SIZES[0]);
    await useLocale(page, 'zh-CN');
    await backendCall('workflow_delete', { workflowId: tenSteps });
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
