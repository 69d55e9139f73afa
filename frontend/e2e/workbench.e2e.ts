// The confirmation centre and the tool-approval dialog against the real back
// end. Confirmation requests are made with the real command; for approvals
// the test stands between the page and the shell's WebSocket to deliver the
// "approval:needed" event a waiting UI action would emit, and records the
// answer the page sends on to the real back end.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { backendAndBrowser, screenshot, standBetween, withProbe } from './harness';
import { useLocale } from './pictures';

const shared = backendAndBrowser();

interface Opened {
  page: Page;
  sent: Array<{ cmd: string; args: any }>;
  emit(event: string, payload: unknown): void;
}

async function openPage(): Promise<Opened> {
  const page = await shared.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const sent: Opened['sent'] = [];
  const toPage = await standBetween(page, (call) => {
    if (call.kind === 'invoke') sent.push({ cmd: call.cmd, args: call.args });
  });
  await withProbe(page);
  await page.goto(`${shared.backend.url}#/report-bug`);
  await page.locator('[data-testid=page-title]').waitFor();
  // The bug report page applies the stored language, which a test before may have left in English.
  await useLocale(page, 'zh-CN');
  const emit = (event: string, payload: unknown) => toPage({ kind: 'event', event, payload });
  return { page, sent, emit };
}

const invoke = (page: Page, cmd: string, args: Record<string, unknown> = {}) =>
  page.evaluate(([c, a]) => (window as any).__orvaneProbe.invokeCommand(c, a), [cmd, args] as const);

describe('confirmation centre', () => {
  it('shows a request made with confirmation_create and drops it once approved, in both languages', async () => {
    const { page } = await openPage();
    const created: any = await invoke(page, 'confirmation_create', {
      input: {
        sourceType: 'workflow',
        sourceId: 'wf-1',
        kind: 'workflow_review',
        title: '  发布工作流 “月结” ',
        summary: '将草稿发布为第 3 版',
        payloadJson: { version: 3 },
      },
    });
    expect(created.status).toBe('pending');
    await page.evaluate(() => window.dispatchEvent(new Event('orvane:confirmations-changed')));

    const center = page.locator('[data-testid=confirmation-center]');
    await center.waitFor();
    const chinese = await center.innerText();
    expect(chinese).toContain('1 个请求等待你的确认');
    expect(chinese).toContain('发布工作流 “月结”');
    expect(chinese).toContain('将草稿发布为第 3 版');
    await screenshot(page, 'confirmation-center.zh-CN');
    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => center.innerText()).toContain('1 request awaits your confirmation');
    await screenshot(page, 'confirmation-center.en-US');

    await center.getByRole('button', { name: 'Approve' }).click();
    await center.waitFor({ state: 'detached' });
    expect(await invoke(page, 'confirmation_list_pending')).toEqual([]);
    await page.close();
  });
});

describe('tool approval dialog', () => {
  it('shows each pending call and answers it by its key, in both languages', async () => {
    const { page, sent, emit } = await openPage();
    const key = 'ui-action:artifact-1:call-1';
    emit('approval:needed', {
      pending: [{ arguments: { path: '/tmp/report.csv', rows: 3 }, id: 'call-1', tool_name: 'fs.write_file' }],
      sessionId: key,
    });
    const dialog = page.locator('[data-testid=tool-approval]');
    await dialog.waitFor();
    expect(await dialog.getByRole('heading').innerText()).toBe('工具调用待批准');
    expect(await page.innerText('[data-testid=tool-approval-tool]')).toBe('fs.write_file');
    expect(JSON.parse(await page.innerText('[data-testid=tool-approval-arguments]'))).toEqual({
      path: '/tmp/report.csv',
      rows: 3,
    });
    await screenshot(page, 'tool-approval.zh-CN');

    // Nothing waits under the key in this back end, so its answer is the not-found text.
    await dialog.getByRole('button', { name: '批准' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(sent.filter((c) => c.cmd === 'tool_approve')).toEqual([{ cmd: 'tool_approve', args: { sessionId: key } }]);
    await page.locator('[data-testid=toast]').first().waitFor();

    // The dialog is modal, so the language changes while nothing is pending.
    await page.click('[data-testid=lang-switch]');
    emit('approval:needed', { pending: [{ arguments: {}, id: 'call-2', tool_name: 'shell' }], sessionId: 'ui-action:a:2' });
    await dialog.waitFor();
    expect(await dialog.getByRole('heading').innerText()).toBe('Tool call awaiting approval');
    await screenshot(page, 'tool-approval.en-US');
    await dialog.getByRole('button', { name: 'Reject' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(sent.filter((c) => c.cmd === 'tool_reject')).toEqual([
      { cmd: 'tool_reject', args: { sessionId: 'ui-action:a:2', reason: null } },
    ]);
    await page.close();
  });
});
