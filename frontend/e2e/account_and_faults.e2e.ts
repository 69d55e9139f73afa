// The account trigger in the rail and a command's MCP failure on screen, in
// both languages, against the real back end. The back end has no MCP command
// yet, so the test stands between the page and the shell's WebSocket and
// answers one call with the MCP failure record a command rejects with; every
// other message passes through unchanged.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { backendAndBrowser, screenshot, standBetween, withProbe } from './harness';
import { useLocale } from './pictures';

const shared = backendAndBrowser();

const MCP_COMMAND = 'mcp_server_enable';
const INCIDENT = '3f2c8a1e-5b7d-4e9a-8c6f-1a2b3c4d5e6f';
const MCP_RECORD = {
  code: 'OVX-MCP-6002',
  stage: 'spawn',
  kind: 'process_exit',
  incidentId: INCIDENT,
  retryable: true,
  safeParams: { server: 'filesystem' },
};

// Every command the page sends, in order, and the operations of its automatic reports.
async function openPage(): Promise<{ page: Page; sent: string[]; reported: string[] }> {
  const page = await shared.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const sent: string[] = [];
  const reported: string[] = [];
  await standBetween(page, (call, toPage) => {
    if (call.kind === 'invoke') sent.push(call.cmd);
    if (call.kind === 'invoke' && call.cmd === 'bug_report_capture_frontend_error') reported.push(call.args?.req?.operation);
    if (call.kind === 'invoke' && call.cmd === MCP_COMMAND) {
      toPage({ kind: 'reject', id: call.id, value: MCP_RECORD });
      return true;
    }
  });
  await withProbe(page);
  await page.goto(`${shared.backend.url}#/report-bug`);
  await page.locator('[data-testid=page-title]').waitFor();
  return { page, sent, reported };
}

describe('account trigger', () => {
  it('shows the avatar and the local user name without opening the menu, in both languages', async () => {
    const { page } = await openPage();
    const trigger = page.getByRole('button', { name: '账号菜单' });
    await trigger.waitFor();
    const name = page.locator('[data-testid=account-name]');
    expect(await name.isVisible()).toBe(true);
    expect(await name.innerText()).toBe('本地用户');
    expect(await page.innerText('[data-testid=account-avatar]')).toBe('本地');
    expect(await trigger.getAttribute('aria-expanded')).toBe('false');
    await screenshot(page, 'account-trigger.zh-CN');

    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => name.innerText()).toBe('Local user');
    expect(await name.isVisible()).toBe(true);
    expect(await page.innerText('[data-testid=account-avatar]')).toBe('LO');
    expect(await page.getByRole('button', { name: 'Account menu' }).getAttribute('aria-expanded')).toBe('false');
    await screenshot(page, 'account-trigger.en-US');
    await page.close();
  });
});

describe('an MCP failure from a command', () => {
  it('shows its own code and the back end incident id and sends no automatic report, in both languages', async () => {
    const { page, sent, reported } = await openPage();
    // The bug report page applies the stored language, which the test before left in English.
    await useLocale(page, 'zh-CN');
    await page.evaluate((command) => {
      const probe = (window as any).__orvaneProbe;
      return probe
        .invokeCommand(command, {}, { faultContext: { operation: 'chat.mcp.toggle', sourceKind: 'shell_ipc' } })
        .catch((fault: unknown) => probe.pushFault(fault));
    }, MCP_COMMAND);
    const toast = page.locator('[data-testid=toast]');
    await toast.waitFor();
    expect(await toast.getAttribute('data-code')).toBe('OVX-MCP-6002');
    const reference = INCIDENT.replaceAll('-', '').slice(0, 12).toUpperCase();
    const chinese = await toast.innerText();
    expect(chinese).toContain('MCP 本机进程或依赖启动失败');
    expect(chinese).toContain('错误代码: OVX-MCP-6002');
    expect(chinese).toContain(`参考号: ${reference}`);
    expect(chinese).not.toMatch(/filesystem|spawn|process_exit/);
    await screenshot(page, 'mcp-failure.zh-CN');

    await page.click('[data-testid=lang-switch]');
    await expect.poll(() => toast.innerText()).toContain('The MCP process or dependency could not start');
    const english = await toast.innerText();
    expect(english).toContain('Error code: OVX-MCP-6002');
    expect(english).toContain(reference);
    await screenshot(page, 'mcp-failure.en-US');

    // Start-up reports faults of its own, under other operations.
    await page.waitForTimeout(500);
    expect(sent).toContain(MCP_COMMAND);
    expect(reported).not.toContain('chat.mcp.toggle');
    await page.close();
  });
});
