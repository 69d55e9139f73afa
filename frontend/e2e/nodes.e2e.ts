// The nodes page against the real back end: a rule node and a script node
// written in the code editor, each validated with a problem marked at its
// line, saved, refused to run until confirmed and enabled, then run on a
// sample input (output and input hash shown); a script that loops for ever
// ends with the engine's time-out text while the page keeps answering; the
// maturity commands and the answers to a promotion offer; the pictures of
// the list and the editor; and the app-wide promotion dialog for a node kept
// from an ephemeral conversation, answered on the nodes page and elsewhere.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { createHash } from 'node:crypto';
import { closeToasts, coveredControls, launchChromium, screenshot, startBackend, withProbe, type Backend } from './harness';
import { checkText, LOCALES, matchReference, SIZES, useLocale } from './pictures';

let browser: Browser;
let backend: Backend;
let page: Page;

beforeAll(async () => {
  browser = await launchChromium();
  backend = await startBackend({}, undefined, { sharedNodeRuntime: true });
  page = await browser.newPage({ viewport: SIZES[0] });
  await withProbe(page);
  await page.goto(`${backend.url}#/nodes`);
  await page.locator('[data-testid=nodes-page]').waitFor({ timeout: 90_000 });
  await useLocale(page, 'zh-CN');
}, 120_000);

afterAll(async () => {
  await page?.close();
  await browser?.close();
  await backend?.stop();
});

const editor = () => page.locator('[data-testid=node-editor]');

// Replaces the editor's text the way a person types it.
async function write(source: string) {
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(source);
}

async function problemAt(line: number): Promise<string> {
  const problem = page.locator(`[data-testid=editor-problem][data-line="${line}"]`).first();
  await problem.waitFor();
  // The editor marks the same line, in the text and in its gutter.
  const marked = () =>
    page.locator('.cm-line').evaluateAll((lines) => lines.flatMap((l, i) => (l.querySelector('.cm-lintRange-error') ? [i + 1] : [])));
  await expect.poll(marked).toEqual([line]);
  expect(await page.locator('.cm-lint-marker-error').count()).toBe(1);
  return problem.innerText();
}

async function run(): Promise<void> {
  await page.click('[data-testid=run-node]');
  await expect.poll(() => page.isEnabled('[data-testid=run-node]')).toBe(true);
}

async function saveAndOpen(name: string) {
  await page.click('[data-testid=save-node]');
  await page.locator(`[data-testid=user-node-row]`, { hasText: name }).waitFor();
  await page.locator('[data-testid=node-lifecycle]').waitFor();
}

async function confirmAndEnable() {
  await page.click('[data-testid=confirm-node]');
  await expect.poll(() => page.innerText('[data-testid=node-confirmed]')).toBe('已确认');
  await page.click('[data-testid=toggle-node]');
  await expect.poll(() => page.innerText('[data-testid=node-enabled]')).toBe('已启用');
}

const RULE_BROKEN = `[[rules]]
id = "large"
name = = "Large amount"
`;

const RULE = `[[rules]]
id = "large"
name = "Large amount"
action_payload = { route = "manager" }

[rules.match_conditions]
conditions = [{ field = "amount", op = "gte", value = 1000 }]
`;

const SCRIPT_DENIED = `function compute(ctx) {
  const total = Number(ctx.input.amount);
  const fs = require('fs');
  return { total };
}
`;

const SCRIPT = `function compute(ctx) {
  const total = Number(ctx.input.amount) * 2;
  return { total, large: total >= 1000 };
}
`;

// Where the editor drew its gutter, its lines and their numbers, and the
// colours of the text (the editor's own style elements give both).
function editorLayout() {
  const box = (e: Element) => e.getBoundingClientRect();
  const content = document.querySelector('.cm-content')!;
  const gutter = document.querySelector('.cm-lineNumbers')!;
  const numbers = [...gutter.querySelectorAll('.cm-gutterElement')].filter((e) => getComputedStyle(e).visibility !== 'hidden');
  const lines = [...content.querySelectorAll('.cm-line')];
  return {
    gutter: { left: box(gutter).left, right: box(gutter).right, top: box(gutter).top },
    content: { left: box(content).left, top: box(content).top },
    lineTops: lines.map((l) => Math.round(box(l).top)),
    numberTops: numbers.map((n) => Math.round(box(n).top)),
    plain: getComputedStyle(content).color,
    colours: [...new Set([...content.querySelectorAll('.cm-line span')].map((s) => getComputedStyle(s).color))],
  };
}

describe('user nodes on the nodes page', () => {
  it('draws the code editor with its own styles: numbers beside their lines, the text highlighted', async () => {
    await page.click('[data-testid=new-rule-node]');
    await editor().waitFor();
    await write((RULE + RULE.replace('large', 'small')).trimEnd());
    const layout = await page.evaluate(editorLayout);
    // The gutter stands left of the text, level with it.
    expect(layout.gutter.right).toBeLessThanOrEqual(layout.content.left + 0.5);
    expect(Math.abs(layout.gutter.top - layout.content.top)).toBeLessThan(2);
    // Fourteen lines one under the other, each number level with its line.
    expect(layout.lineTops).toHaveLength(14);
    expect(layout.lineTops.every((top, i) => i === 0 || top > layout.lineTops[i - 1])).toBe(true);
    expect(layout.numberTops).toEqual(layout.lineTops);
    // Keys, strings and numbers in colours of their own.
    expect(layout.colours.filter((c) => c !== layout.plain).length).toBeGreaterThanOrEqual(2);
  });

  it('names each capability node once and in full, its id small beside it, and describes it in words', async () => {
    const row = page.locator('[data-testid=capability-row][data-capability-id=ask_user]');
    expect(await row.locator('.node-row__name').innerText()).toBe('向用户提问');
    expect(await row.locator('.node-row__id').innerText()).toBe('ask_user');
    const rows = await page.locator('[data-testid=capability-row]').evaluateAll((all) =>
      all.map((r) => {
        const [name, id] = [r.querySelector('.node-row__name')!, r.querySelector('.node-row__id')];
        const cut = (e: Element | null) => !!e && e.scrollWidth > e.clientWidth;
        return { name: name.textContent, id: id?.textContent ?? null, cut: cut(name) || cut(id) };
      }),
    );
    expect(rows.length).toBeGreaterThan(20);
    expect(rows.filter((r) => r.name === r.id || r.cut)).toEqual([]);
    await row.click();
    const detail = page.locator('[data-testid=capability-detail]');
    await detail.waitFor();
    expect(await detail.locator('.node-panel__title').innerText()).toBe('向用户提问');
    expect(await detail.locator('[data-testid=capability-inputs] dt').count()).toBeGreaterThan(0);
    expect(await detail.locator('pre').count()).toBe(0);
    for (const locale of LOCALES) {
      await useLocale(page, locale);
      await screenshot(page, `nodes-capability-${locale}-${SIZES[0].width}x${SIZES[0].height}`);
    }
    expect(await detail.locator('.node-panel__title').innerText()).toBe('Ask the user');
    await useLocale(page, 'zh-CN');
  });

  it('shows equal faults as one toast with a count, a few at once, clear of the controls of the page', async () => {
    await page.evaluate(() => (location.hash = '/workflows/all'));
    await page.locator('[data-testid=workflow-list-page]').waitFor();
    await page.evaluate(() => (location.hash = '/nodes'));
    await page.locator('[data-testid=nodes-empty]').waitFor();
    const push = (code: string, incident: number) =>
      page.evaluate(([c, i]) => (window as any).__orvaneProbe.pushFault({ schemaVersion: 1, code: c, incidentId: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}` }), [code, incident] as const);
    for (const [i, code] of ['OVX-AUTH-1005', 'OVX-CLOUD-2102', 'OVX-LLM-2202'].entries()) await push(code, i);
    for (let i = 10; i < 16; i += 1) await push('OVX-STORAGE-4103', i);
    const toasts = page.locator('[data-testid=toast]');
    await expect.poll(() => toasts.count()).toBe(3);
    expect(await toasts.evaluateAll((all) => all.map((t) => [t.getAttribute('data-code'), t.getAttribute('data-count')]))).toEqual([
      ['OVX-CLOUD-2102', '1'],
      ['OVX-LLM-2202', '1'],
      ['OVX-STORAGE-4103', '6'],
    ]);
    expect(await page.locator('[data-testid=toast] .toast__count').innerText()).toBe('6 次');
    expect(await page.innerText('[data-testid=toast-more]')).toContain('更早的通知：1 条');
    expect(await coveredControls(page)).toEqual([]);
    await page.getByRole('button', { name: '全部关闭' }).click();
    await expect.poll(() => toasts.count()).toBe(0);
  });

  it('writes a rule node: a problem at its line, save, confirm, enable and a run with its hashes', async () => {
    await page.click('[data-testid=new-rule-node]');
    await editor().waitFor();
    expect(await page.getAttribute('[data-testid=code-editor]', 'data-language')).toBe('toml');
    await page.fill('[data-testid=node-name-input]', 'Amount router');
    await write(RULE_BROKEN);
    await page.click('[data-testid=validate-node]');
    expect(await problemAt(3)).toMatch(/^第 3 行：规则文档无法读取：\S/);

    await write(RULE);
    await page.click('[data-testid=validate-node]');
    await page.locator('[data-testid=editor-valid]').waitFor();
    await saveAndOpen('Amount router');

    await run();
    expect(await page.innerText('[data-testid=run-error]')).toBe('请先确认节点，再运行。');
    await confirmAndEnable();
    await page.fill('[data-testid=sample-input]', '{ "amount": 1500, "currency": "CNY" }');
    await run();
    expect(JSON.parse(await page.innerText('[data-testid=run-output]'))).toEqual({ route: 'manager' });
    const canonical = JSON.stringify({ amount: 1500, currency: 'CNY' });
    expect(await page.innerText('[data-testid=input-hash]')).toBe(createHash('sha256').update(canonical).digest('hex'));
    expect(await page.innerText('[data-testid=output-hash]')).toBe(createHash('sha256').update('{"route":"manager"}').digest('hex'));
  });

  it('writes a script node: a denied name at its line, a run, and a loop that times out while the page answers', async () => {
    await page.click('[data-testid=new-script-node]');
    await expect.poll(() => page.getAttribute('[data-testid=code-editor]', 'data-language')).toBe('javascript');
    // A script of its own kind, described as one.
    expect(await page.inputValue('[data-testid=node-description]')).toBe('读出金额，并标出是否达到 1000。');
    await page.fill('[data-testid=node-name-input]', 'Doubler');
    await write(SCRIPT_DENIED);
    // A person pauses before checking: the editor's own lint of the new text
    // has then run, and the check's problems must still reach its lines.
    await page.waitForTimeout(1000);
    await page.click('[data-testid=validate-node]');
    await problemAt(3);
    expect(await page.locator('[data-testid=editor-problem]').allInnerTexts()).toEqual(['第 3 行：脚本节点不能使用 require。', '第 3 行：脚本节点不能使用 fs。']);

    await write(SCRIPT);
    await page.click('[data-testid=validate-node]');
    await page.locator('[data-testid=editor-valid]').waitFor();
    await saveAndOpen('Doubler');
    await confirmAndEnable();
    await run();
    expect(JSON.parse(await page.innerText('[data-testid=run-output]'))).toEqual({ total: 2400, large: true });

    // A changed source is saved over the node, which must be confirmed again.
    await write('function compute(ctx) {\n  while (true) {}\n}\n');
    await page.click('[data-testid=save-node]');
    await expect.poll(() => page.innerText('[data-testid=node-confirmed]')).toBe('未确认');
    await confirmAndEnable();
    await page.click('[data-testid=run-node]');
    // The page answers while the engine runs the loop.
    await page.fill('[data-testid=node-description]', '永远循环的脚本');
    expect(await page.inputValue('[data-testid=node-description]')).toBe('永远循环的脚本');
    // The run ends with the engine's time-out in the failure output it left for review.
    await expect.poll(() => page.locator('[data-testid=run-status]').innerText().catch(() => '')).toBe('运行失败，失败输出待审核');
    expect(JSON.parse(await page.innerText('[data-testid=run-output]'))).toEqual({ error: '超时: 脚本超过 100ms fuel 限额', kind: 'execution_failed' });
    const rows = await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('list_user_nodes'));
    expect(rows.find((r: any) => r.name === 'Doubler').execution_count).toBe(2);
  });

  it('moves a node on its maturity ladder and marks it broken and deprecated', async () => {
    await page.locator('[data-testid=user-node-row]', { hasText: 'Amount router' }).click();
    await page.locator('[data-testid=node-lifecycle]').waitFor();
    await page.selectOption('[data-testid=node-lifecycle] select', 'beta');
    await page.fill('[data-testid=node-lifecycle] input', '用得多了');
    await page.getByRole('button', { name: '调整成熟度' }).click();
    await expect.poll(() => page.locator('[data-testid=node-lifecycle] .chip', { hasText: '测试' }).count()).toBe(1);
    // Each answer to the promotion offer is recorded and counted; the maturity stays.
    const promotion = () => page.innerText('[data-testid=promotion-state]');
    expect(await promotion()).toBe('升级提议：无（已提议 0 次）');
    for (const [button, state] of [
      ['接受升级', '升级提议：已接受（已提议 1 次）'],
      ['暂不升级', '升级提议：已拒绝（已提议 2 次）'],
      ['不再提议', '升级提议：不再提议（已提议 3 次）'],
    ]) {
      await page.getByRole('button', { name: button, exact: true }).click();
      await expect.poll(promotion).toBe(state);
    }
    const router = (await page.evaluate(() => (window as any).__orvaneProbe.invokeCommand('list_user_nodes'))).find((r: any) => r.name === 'Amount router');
    expect(router).toMatchObject({ promotion_decision: 'blocked', promotion_offered_count: 3, maturity: 'beta' });
    await page.getByRole('button', { name: '标记为损坏' }).click();
    await page.getByRole('button', { name: '弃用', exact: true }).click();
    await expect.poll(() => page.locator('[data-testid=node-lifecycle] .chip--danger').allInnerTexts()).toEqual(['已损坏', '已弃用']);
  });

  it('pictures the node list and the node editor in both languages', async () => {
    const own = ['.node-row__name', '.cm-content', '[data-testid=run-output]', '[data-testid=capability-row]', '.node-problem'];
    for (const locale of LOCALES) {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await useLocale(page, locale);
        await page.evaluate(() => (location.hash = '/workflows/all'));
        await page.locator('[data-testid=workflow-list-page]').waitFor();
        await closeToasts(page);
        await page.evaluate(() => (location.hash = '/nodes'));
        await page.locator('[data-testid=nodes-empty]').waitFor();
        await page.locator('[data-testid=user-node-row]').nth(1).waitFor();
        await checkText(page, locale, own);
        await matchReference(page, `nodes-list-${locale}-${size.width}x${size.height}.png`, [page.locator('.llm-status')]);

        await page.locator('[data-testid=user-node-row]', { hasText: 'Amount router' }).click();
        await page.locator('[data-testid=node-lifecycle]').waitFor();
        await page.fill('[data-testid=sample-input]', '{ "amount": 1500, "currency": "CNY" }');
        await run();
        await page.locator('[data-testid=run-result]').waitFor();
        await page.evaluate(() => document.querySelector('.wf-page')?.scrollTo(0, 0));
        await checkText(page, locale, own);
        await matchReference(page, `nodes-editor-${locale}-${size.width}x${size.height}.png`, [page.locator('.llm-status'), page.locator('[data-mask=clock]')]);
      }
    }
  }, 180_000);

  it('offers a kept node for promotion after its runs, on any page, and records the answer', async () => {
    const call = (cmd: string, args: Record<string, unknown> = {}) =>
      page.evaluate(([c, a]) => (window as any).__orvaneProbe.invokeCommand(c, a), [cmd, args] as const);
    const stamp = new Date().toISOString();
    const kept = async (id: string, name: string) => {
      const manifest = {
        id, name, version: '0.1.0', kind: 'script', source: SCRIPT, inputs_schema: { type: 'object' }, outputs_schema: { type: 'object' },
        description: '会话里留下的节点', generated_by: `e2e ${stamp}`, confirmed_by_user: false, enabled: false, created_at: stamp, updated_at: stamp,
      };
      await call('save_user_node', { manifest });
      await call('confirm_user_node', { nodeId: id });
      await call('set_user_node_enabled', { nodeId: id, enabled: true });
    };
    await kept('kept-a', 'Kept doubler');
    await kept('kept-b', 'Kept tripler');
    // Kept from an ephemeral conversation, the nodes become library candidates.
    const session = await call('chat_create_session', { title: '临时会话' });
    const sessionId = typeof session === 'string' ? session : session.id;
    await call('mark_session_ephemeral', { sessionId, isEphemeral: true });
    await call('finalize_ephemeral_session', { sessionId, outcome: 'selective_kept', selectedNodeIds: ['kept-a', 'kept-b'] });

    const dialog = page.locator('[data-testid=promotion-dialog]');
    // Through another page, so the list is read afresh.
    const open = async (name: string) => {
      await page.evaluate(() => (location.hash = '/workflows/all'));
      await page.locator('[data-testid=workflow-list-page]').waitFor();
      await page.evaluate(() => (location.hash = '/nodes'));
      await page.locator('[data-testid=user-node-row]', { hasText: name }).click();
      await page.locator('[data-testid=node-lifecycle]').waitFor();
    };
    const promotion = () => page.innerText('[data-testid=promotion-state]');
    const own = ['.node-row__name', '.cm-content', '[data-testid=run-output]', '[data-testid=capability-row]', '.node-problem'];
    // The dialog's title and text, after the texts and the picture of the screen it covers.
    const offered = async (locale: string) => {
      await dialog.waitFor();
      await checkText(page, locale, own);
      await matchReference(page, `nodes-promotion-${locale}-${SIZES[0].width}x${SIZES[0].height}.png`, [page.locator('.llm-status'), page.locator('[data-mask=clock]')]);
      return [await dialog.locator('.chat-dialog__title').innerText(), await dialog.locator('.chat-dialog__text').innerText()];
    };
    await page.setViewportSize(SIZES[0]);

    // Chinese: offered after the third run with one output shape; "later" asks again at the next run.
    await useLocale(page, 'zh-CN');
    await open('Kept doubler');
    await run();
    await run();
    expect(await dialog.count()).toBe(0);
    await run();
    expect(await offered('zh-CN')).toEqual([
      '升级“Kept doubler”？',
      '“Kept doubler”已运行 3 次，最近的输出结构一致，可以从“实验”升级为“测试”。你的决定会记录在节点上，一天内不会再次询问。',
    ]);
    await page.click('[data-testid=promotion-later]');
    await dialog.waitFor({ state: 'detached' });
    expect(await promotion()).toBe('升级提议：无（已提议 0 次）');
    // A run started anywhere is offered where the user is.
    await page.evaluate(() => (location.hash = '/workflows/all'));
    await page.locator('[data-testid=workflow-list-page]').waitFor();
    await call('execute_user_node', { nodeId: 'kept-a', input: { amount: 3 } });
    await dialog.waitFor();
    await page.click('[data-testid=promotion-accept]');
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.toast', { hasText: '已接受“Kept doubler”的升级' }).waitFor();
    await closeToasts(page);
    await open('Kept doubler');
    expect(await promotion()).toBe('升级提议：已接受（已提议 1 次）');

    // English: declined, and the next run within the day offers nothing.
    await useLocale(page, 'en-US');
    await open('Kept tripler');
    for (let i = 0; i < 3; i += 1) await run();
    expect(await offered('en-US')).toEqual([
      'Promote “Kept tripler”?',
      '“Kept tripler” has run 3 times and its recent outputs all had the same shape, so it can move up from Experimental to Beta. Your answer is recorded with the node, and you are not asked again for a day.',
    ]);
    await page.click('[data-testid=promotion-decline]');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(promotion).toBe('Promotion offer: declined (1 offer)');
    await run();
    expect(await dialog.count()).toBe(0);
    const rows = await call('list_user_nodes');
    expect(rows.filter((r: any) => r.id.startsWith('kept-')).map((r: any) => [r.id, r.promotion_decision, r.maturity, r.execution_count]).sort()).toEqual([
      ['kept-a', 'accepted', 'experimental', 4],
      ['kept-b', 'declined', 'experimental', 4],
    ]);
    await useLocale(page, 'zh-CN');
  }, 120_000);
});
