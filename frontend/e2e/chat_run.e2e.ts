// The chat page's run screens with the real agent (the scene of
// agentScene.ts): tool approvals answered in the extension-UI dialog, the
// activity card, the agent controls, the model picker, the history dialog,
// the minimap and the inquiry drafts, and their pictures.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  appDataFolder,
  archiveAll,
  backendCall,
  execution,
  openChat,
  providerRequests,
  READY_MS,
  script,
  send,
  useAgentScene,
  type Reply,
  type Wire,
} from './agentScene';
import { LOCALES, picture, SIZES, type Size } from './chatPictures';

useAgentScene();

const respondsOf = (wire: Wire) => wire.invokes.filter((i) => i.cmd === 'agent_extension_ui_respond');
const searchCall = (query: string) => ({ toolCalls: [{ id: 'call-search', name: 'session_search', arguments: { query } }] });

async function askEveryTime(page: Page): Promise<void> {
  await page.selectOption('[data-testid=permission-select]', 'default');
}

// Every open dialog and pop-over lies inside the viewport, and none covers another.
async function overlaysInside(page: Page, size: Size): Promise<void> {
  const boxes = await page
    .locator('[role=dialog]')
    .evaluateAll((els) => els.map((e) => ({ name: e.getAttribute('data-testid'), ...e.getBoundingClientRect().toJSON() })));
  for (const b of boxes) {
    expect(b.x >= 0 && b.y >= 0 && b.x + b.width <= size.width + 0.5 && b.y + b.height <= size.height + 0.5, `${b.name} inside: ${JSON.stringify(b)}`).toBe(true);
  }
  for (let i = 0; i < boxes.length; i += 1)
    for (let j = i + 1; j < boxes.length; j += 1) {
      const [a, b] = [boxes[i], boxes[j]];
      const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
      expect(apart, `${a.name} and ${b.name} apart`).toBe(true);
    }
}

async function shot(page: Page, name: string, locale: string, size: Size): Promise<void> {
  await overlaysInside(page, size);
  await picture(page, name, locale, size);
}

// The activity card of the newest reply, opened once the run ended.
async function openActivity(page: Page): Promise<void> {
  const section = page.locator('.activity-section').last();
  await section.waitFor();
  if ((await section.getAttribute('data-expanded')) !== 'true') await section.locator('.answer-section__header').click();
}

// A tool call the agent asks about first ("每次询问"; a search unless `call`
// says otherwise), answered afterwards with `reply`; resolves once the dialog shows.
async function approvalAsked(reply: string, call: Reply = searchCall('周报')) {
  await script([call, { content: [reply] }]);
  const wire = await openChat(SIZES[0], 'zh-CN');
  const { page } = wire;
  await askEveryTime(page);
  await send(page, '帮我找一下周报');
  const dialog = page.locator('[data-testid=extension-ui-dialog]');
  await dialog.waitFor({ timeout: 60_000 });
  return { wire, page, dialog };
}

describe('tool approvals with the real agent', () => {
  it('sends one answer for a double click on "确认"; the tool runs and the run completes', async () => {
    const { wire, page, dialog } = await approvalAsked('找到了相关记录。');
    expect(await dialog.innerText()).toContain('来自 pi-extension');
    // What the tool will do, not its arguments as JSON.
    expect(await dialog.locator('.extension-ui__message').innerText()).toBe('搜索：周报');
    expect(await dialog.locator('button').allInnerTexts()).toEqual(['拒绝', '确认']);
    const request = wire.events.find((e) => e.event === 'agent:extension-ui-request' && e.payload.method === 'confirm')!.payload;
    await dialog.getByRole('button', { name: '确认' }).dblclick();
    const settled = await wire.settled(await execution(wire, 0));
    expect(settled.event.status).toBe('completed');
    expect(respondsOf(wire).map((i) => i.args)).toEqual([{ response: { id: request.id, confirmed: true } }]);
    await openActivity(page);
    const row = page.locator('[data-testid=activity-row]').filter({ hasText: '搜索历史对话' });
    expect(await row.locator('[data-testid=activity-row-status]').innerText()).toBe('已完成');
    await expect.poll(() => page.locator('[data-testid=assistant-body]').last().innerText()).toBe('找到了相关记录。');
    // The tool's own answer went back to the model.
    const second = (await providerRequests()).at(-1)!.body.messages.at(-1);
    expect(second.role).toBe('tool');
    expect(JSON.stringify(second.content)).not.toContain('declined');
    await page.close();
  }, READY_MS);

  it('asks for a write with its file and a preview; after "拒绝" it never runs and its row says it was declined', async () => {
    const content = Array.from({ length: 14 }, (_, i) => `第 ${i + 1} 行`).join('\n');
    const { wire, page, dialog } = await approvalAsked('好的，不写了。', {
      toolCalls: [{ id: 'call-write', name: 'write', arguments: { path: 'notes/周报.md', content } }],
    });
    expect(await dialog.locator('.extension-ui__message').innerText()).toBe(
      ['写入文件：notes/周报.md', '内容预览：', ...content.split('\n').slice(0, 12), '……（另有 2 行）'].join('\n'),
    );
    await dialog.getByRole('button', { name: '拒绝' }).click();
    const settled = await wire.settled(await execution(wire, 0));
    expect(settled.event.status).toBe('completed');
    expect(respondsOf(wire).map((i) => i.args.response.confirmed)).toEqual([false]);
    await openActivity(page);
    const row = page.locator('[data-testid=activity-row]').filter({ hasText: '写入文件' });
    expect(await row.locator('[data-testid=activity-row-status]').innerText()).toBe('已拒绝');
    expect(await row.getAttribute('data-tone')).toBe('muted');
    expect(await row.innerText()).toContain('你拒绝了这次工具调用，它没有运行。');
    expect(await row.innerText()).not.toContain('失败');
    const second = (await providerRequests()).at(-1)!.body.messages.at(-1);
    expect(JSON.stringify(second.content)).toContain('The user declined this tool call.');
    await page.close();
  }, READY_MS);
});

describe.each(LOCALES)('a file tool call in %s', (locale) => {
  const zh = locale === 'zh-CN';
  const writeCall = (name: string): Reply => ({
    toolCalls: [{ id: `call-${name}-${locale}`, name: 'write', arguments: { path: `notes/${name}.md`, content: 'first line\nsecond line' } }],
  });
  // The write asked about in a conversation of its own; where the tool will put the file.
  async function writeAsked(name: string, reply: string) {
    await archiveAll();
    await script([writeCall(name), { content: [reply] }]);
    const wire = await openChat(SIZES[0], locale);
    await askEveryTime(wire.page);
    await send(wire.page, zh ? '把计划写进文件' : 'Write the plan to a file');
    const dialog = wire.page.locator('[data-testid=extension-ui-dialog]');
    await dialog.waitFor({ timeout: 60_000 });
    const target = path.join(appDataFolder(), 'workspaces', runsOf0(wire).args.request.sessionId, 'notes', `${name}.md`);
    return { wire, page: wire.page, dialog, target };
  }
  const writeRow = (page: Page) => page.locator('[data-testid=activity-row]').filter({ hasText: zh ? '写入文件' : 'Write file' });

  it('names the tool, shows where the file will be, waits for the answer, and opens the written file', async () => {
    const { wire, page, dialog, target } = await writeAsked('plan', zh ? '已写好。' : 'Written.');
    expect(await dialog.locator('#extension-ui-title').innerText()).toBe(zh ? '允许运行“写入文件”？' : 'Allow “Write file” to run?');
    expect(await dialog.locator('[data-testid=extension-ui-target]').innerText()).toBe(target);
    // Behind the dialog the reply's card waits for the answer, not running yet.
    const card = page.locator('[data-testid=activity-card]').last();
    await expect.poll(() => card.locator('[data-testid=activity-headline]').innerText(), { timeout: 30_000 }).toBe(zh ? '等待批准' : 'Waiting for approval');
    expect(await card.locator('[data-testid=activity-stage]').innerText()).toBe(zh ? '等待你批准：写入文件' : 'Waiting for your approval: Write file');
    expect(await card.getAttribute('data-tone')).toBe('waiting');
    expect(await card.innerText()).not.toContain(zh ? '执行中' : 'Running');
    await shot(page, 'approval-write', locale, SIZES[0]);
    await dialog.locator('.btn--primary').click();
    await wire.settled(await execution(wire, 0));
    // The file is where the dialog said, and its row opens it.
    expect(readFileSync(target, 'utf8')).toBe('first line\nsecond line');
    await openActivity(page);
    expect(await writeRow(page).locator('[data-testid=activity-row-target]').innerText()).toContain(target);
    await shot(page, 'activity-written', locale, SIZES[0]);
    wire.stub('open_local_path', null);
    await writeRow(page).locator('[data-testid=activity-row-open]').click();
    await expect.poll(() => wire.invokes.filter((i) => i.cmd === 'open_local_path').map((i) => i.args)).toEqual([{ path: target }]);
    await page.close();
  }, READY_MS);

  it('draws a declined call neither as an error nor under a plain success', async () => {
    const { wire, page, dialog } = await writeAsked('declined', zh ? '好的，不写了。' : 'Fine, no file.');
    await dialog.locator('.btn--secondary').click();
    await wire.settled(await execution(wire, 0));
    await openActivity(page);
    const card = page.locator('[data-testid=activity-card]').last();
    expect(await card.locator('[data-testid=activity-headline]').innerText()).toBe(zh ? '已完成 · 1 项操作被你拒绝' : 'Completed · you declined 1 step');
    expect(await card.getAttribute('data-tone')).toBe('muted');
    expect(await writeRow(page).locator('.activity-row__error').count()).toBe(0);
    expect(await writeRow(page).locator('.activity-row__note').innerText()).toBe(zh ? '你拒绝了这次工具调用，它没有运行。' : 'You declined this tool call; it did not run.');
    expect(await writeRow(page).locator('[data-testid=activity-row-open]').count()).toBe(0);
    await shot(page, 'activity-declined', locale, SIZES[0]);
    await page.close();
  }, READY_MS);
});

const inquiryRequest = (sessionId: string, locale: string, over: Record<string, unknown> = {}) => {
  const zh = locale === 'zh-CN';
  return {
    id: `inq-${sessionId}`,
    sessionId,
    title: zh ? '确认周报的要求' : 'Confirm the weekly report',
    description: zh ? '回答后 Orvane 会按你的要求整理周报。' : 'Orvane will write the report the way you answer.',
    fields: [
      {
        id: 'goal',
        label: zh ? '这份周报主要给谁看？' : 'Who reads this report?',
        type: 'single_choice',
        required: true,
        options: zh
          ? [{ label: 'A. 直属上级', value: 'lead' }, { label: 'B. 整个团队', value: 'team' }, { label: '交给 Orvane 判断', value: '__recommended__' }]
          : [{ label: 'A. My manager', value: 'lead' }, { label: 'B. The whole team', value: 'team' }, { label: 'Let Orvane decide', value: '__recommended__' }],
      },
      { id: 'outputs', label: zh ? '需要输出成什么格式？' : 'Which format do you need?', type: 'textarea', placeholder: zh ? '例如：Markdown 表格' : 'For example: a Markdown table' },
      { id: 'charts', label: zh ? '要不要附图表？' : 'Add charts?', type: 'boolean' },
      { id: 'pages', label: zh ? '篇幅上限（页）' : 'Page limit', type: 'number' },
    ],
    ...over,
  };
};

describe('inquiry drafts against the real back end', () => {
  it('shows a draft of another run not at all, one stored open as the banner, and deletes it after the answer was sent', async () => {
    await script([{ content: ['先回答几个问题。'] }, { content: ['收到。'] }]);
    const wire = await openChat(SIZES[0], 'zh-CN');
    const { page } = wire;
    await askEveryTime(page);
    await send(page, '帮我写周报');
    const runB = await execution(wire, 0);
    await wire.settled(runB);
    const sessionId = runsOf0(wire).args.request.sessionId as string;
    const reopen = async () => {
      await page.locator('[data-testid=new-conversation]').click();
      await page.getByRole('menuitem', { name: '普通对话' }).click();
      await page.locator(`[data-testid=session-row][data-session-id="${sessionId}"] .session-row__main`).click();
      await page.locator('[data-testid=user-message]').first().waitFor();
    };
    await backendCall('inquiry_draft_save', {
      input: { sessionId, executionId: 'run-A', request: inquiryRequest(sessionId, 'zh-CN'), answers: {}, currentIndex: 0, collapsed: true },
    });
    await reopen();
    await page.waitForTimeout(1_000);
    expect(await page.locator('[data-testid=inquiry-banner]').count()).toBe(0);

    await backendCall('inquiry_draft_save', {
      input: { sessionId, executionId: runB, request: inquiryRequest(sessionId, 'zh-CN'), answers: { goal: 'team' }, currentIndex: 1, collapsed: false },
    });
    await reopen();
    const banner = page.locator('[data-testid=inquiry-banner]');
    await banner.waitFor();
    expect(await banner.innerText()).toContain('还有 4 条需要确认。不会自动弹出，你可以继续回答。');
    expect(await page.locator('[data-testid=inquiry-dialog]').count()).toBe(0);
    await banner.getByRole('button', { name: '继续回答' }).click();
    const dialog = page.locator('[data-testid=inquiry-dialog]');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('第 2 条，共 4 条');
    await dialog.locator('[data-testid=inquiry-free-answer]').fill('Markdown 表格');
    await dialog.locator('[data-testid=inquiry-submit]').click();
    const run = await execution(wire, 1);
    expect(runsOf0(wire, 1).args.request).toMatchObject({
      prompt: '补充信息：\n- 这份周报主要给谁看？: B. 整个团队\n- 需要输出成什么格式？: Markdown 表格',
      permissionMode: 'default',
    });
    await wire.settled(run);
    await expect.poll(() => backendCall('inquiry_draft_get', { sessionId })).toBeNull();
    expect(await dialog.count()).toBe(0);
    await page.close();
  }, READY_MS);
});

const runsOf0 = (wire: Wire, n = 0) => wire.invokes.filter((i) => i.cmd === 'agent_runtime_run')[n];

const cases = LOCALES.flatMap((locale) => SIZES.map((size) => ({ locale, size })));
const words = {
  'zh-CN': {
    ask: '帮我查一下上周的周报',
    explain: '我先查一下相关的会话记录。',
    answer: '上周的周报已经找到：共三项进展，一项风险。',
    more: ['把风险展开说说', '再列一下下周计划'],
    replies: [
      '风险是供应商交付可能延期。\n\n应对：提前确认排期，并准备备选方案。\n\n负责人：采购组。',
      '下周计划：\n\n一、完成接口联调；\n二、整理测试报告；\n三、准备评审材料。',
    ],
    query: '周报',
    title: '周报 汇总',
    plan: { goal: '找到上周的周报并总结要点', steps: ['检索会话记录', '读取周报内容', '整理要点'] },
  },
  'en-US': {
    ask: 'Find last week’s weekly report',
    explain: 'Let me look through the related chats first.',
    answer: 'Found last week’s weekly report: three items of progress and one risk.',
    more: ['Tell me more about the risk', 'List next week’s plan as well'],
    replies: [
      'The risk is that the supplier may deliver late.\n\nResponse: confirm the schedule early and prepare a fallback.\n\nOwner: purchasing.',
      'Next week:\n\n1. Finish the interface tests;\n2. Write up the test report;\n3. Prepare the review material.',
    ],
    query: 'weekly',
    title: 'Weekly digest',
    plan: { goal: 'Find last week’s report and sum it up', steps: ['Search the chats', 'Read the report', 'Sum up the points'] },
  },
} as const;

describe.each(cases)('run pictures in $locale at $size.width×$size.height', ({ locale, size }) => {
  it('shows the approval dialog, the activity card, the controls, the picker, the minimap, the history and an inquiry', async () => {
    const w = words[locale];
    await archiveAll();
    await script([
      { content: [w.explain], ...searchCall(w.query) },
      { content: [w.answer] },
      { content: [w.replies[0]] },
      { content: [w.replies[1]] },
    ]);
    const wire = await openChat(size, locale);
    const { page } = wire;
    await askEveryTime(page);
    await send(page, w.ask);
    const dialog = page.locator('[data-testid=extension-ui-dialog]');
    await dialog.waitFor({ timeout: 60_000 });
    await shot(page, 'approval-dialog', locale, size);
    await dialog.locator('.btn--primary').click();
    const first = await execution(wire, 0);
    await wire.settled(first);
    // The agent has no planning tool yet: its plan comes through the test handle.
    await page.evaluate(([executionId, sessionId, p]) => {
      (window as any).__orvaneProbe.recordAgentEvent({
        eventId: 'plan-picture', executionId, sessionId, sequence: 0, emittedAt: new Date().toISOString(),
        event: { kind: 'plan', planId: 'plan-1', phase: 'completed', goal: p.goal, steps: p.steps.map((title: string, i: number) => ({ id: `s${i}`, title, status: i < 2 ? 'completed' : 'pending' })) },
      });
    }, [first, runsOf0(wire).args.request.sessionId, w.plan] as const);
    await openActivity(page);
    await expect.poll(() => page.locator('[data-testid=assistant-body]').last().innerText()).toBe(w.answer);
    await page.locator('[data-testid=plan-card]').waitFor();
    await shot(page, 'activity-card', locale, size);

    await page.locator('[data-testid=agent-controls-toggle]').click();
    await page.locator('[data-testid=agent-tree-row]').first().waitFor();
    await shot(page, 'agent-controls', locale, size);
    await page.locator('[data-testid=agent-controls-toggle]').click();

    await page.locator('[data-testid=model-picker-trigger]').click();
    await page.locator('[data-testid=model-picker]').waitFor();
    await shot(page, 'model-picker', locale, size);
    await page.keyboard.press('Escape');

    const sessionId = runsOf0(wire).args.request.sessionId as string;
    for (let i = 0; i < 2; i += 1) {
      await send(page, w.more[i]);
      await wire.settled(await execution(wire, i + 1));
    }
    await page.locator('[data-testid=minimap-marker]').nth(5).waitFor();
    await page.mouse.move(0, 0);
    await shot(page, 'minimap', locale, size);

    // A title of this picture's own, so the query finds no conversation of another test.
    const title = `${w.title} ${size.width}`;
    await backendCall('chat_rename_session', { sessionId, title });
    await page.locator('[data-slot=history-dialog]').click();
    await page.locator('[data-testid=history-search]').fill(title.split(' ').slice(1).join(' ') || title);
    await page.locator('[data-testid=history-row]', { hasText: title }).waitFor();
    await shot(page, 'history-dialog', locale, size);
    await page.keyboard.press('Escape');

    await backendCall('inquiry_draft_save', {
      input: { sessionId, request: inquiryRequest(sessionId, locale), answers: { goal: 'lead' }, currentIndex: 1, collapsed: true },
    });
    // Another conversation and back: the page loads the draft of this one.
    await page.locator('[data-testid=new-conversation]').click();
    await page.locator('.chat-sidebar__new-menu [role=menuitem]').first().click();
    await page.locator(`[data-testid=session-row][data-session-id="${sessionId}"] .session-row__main`).click();
    await page.locator('[data-testid=inquiry-resume]').click();
    await page.locator('[data-testid=inquiry-dialog]').waitFor();
    await shot(page, 'inquiry-dialog', locale, size);
    await page.close();
  }, READY_MS * 2);
});
