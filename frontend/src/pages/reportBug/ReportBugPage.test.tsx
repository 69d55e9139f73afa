// @vitest-environment happy-dom
// The bug report page: a fault handed over by "Report issue" shows once and
// goes out with the report (and stays out once removed); the list of what the
// report carries follows the form; a failed send shows its fault and keeps
// the text; the history reads only complete items.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../../test/fakeShell';
import { click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { default: ReportBugPage } = await import('./ReportBugPage');
const { stageFaultReportHandoff } = await import('../../lib/faultReport');

const FAULT = { schemaVersion: 1, code: 'OVX-CLOUD-2102', incidentId: '7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d' };
const RECEIPT = { id: 'br-9', status: 'received', accepted_at: '2026-01-02T03:04:05Z' };

let mounted: Mounted | null = null;
beforeEach(() => {
  fake
    .on('get_settings', { locale: 'zh-CN' })
    .on('bug_report_track_page', null)
    .on('bug_report_list_history', [
      { id: 'a', title: '旧报告', source: 'manual', trigger_kind: 'manual_feedback', status: 'received', created_at: 't1', updated_at: 't1' },
      { id: 'b', source: 'auto', status: 'received', created_at: 't2', updated_at: 't2' },
    ])
    .on('bug_report_submit_manual', RECEIPT)
    .on('support_message_submit', { ...RECEIPT, id: 'sm-1' });
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
});

async function open(): Promise<HTMLElement> {
  mounted = await mount(<ReportBugPage />, '/report-bug');
  await settle();
  return mounted.container;
}

async function type(root: HTMLElement, testId: string, value: string) {
  const field = root.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[data-testid=${testId}]`)!;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value')!.set!;
    setter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const carried = (root: HTMLElement) => [...root.querySelectorAll('[data-testid=report-contents] li')].map((li) => li.getAttribute('data-item'));
const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args.req as Record<string, unknown>);

describe('report bug page', () => {
  it('takes the handed-over fault once and sends it with the report', async () => {
    stageFaultReportHandoff(FAULT, { operation: 'chat.cloud.sync', sourceKind: 'shell_ipc' });
    let root = await open();
    expect(root.querySelector('[data-testid=report-staged-fault]')?.getAttribute('data-code')).toBe('OVX-CLOUD-2102');
    expect(carried(root)).toContain('fault');
    await type(root, 'report-title', '  同步失败 ');
    await type(root, 'report-description', '打开后同步一直失败');
    await type(root, 'report-contact', 'me@example.com');
    await click(root.querySelector('[data-testid=report-send]'));
    await settle();
    expect(sent('bug_report_submit_manual')).toEqual([
      {
        title: '同步失败',
        description: '打开后同步一直失败\n\n联系方式：me@example.com',
        current_page: '/report-bug',
        locale: 'zh-CN',
        context: null,
        report_kind: 'manual',
        incident_id: FAULT.incidentId,
        error_code: 'OVX-CLOUD-2102',
        operation: 'chat.cloud.sync',
        source_kind: 'shell_ipc',
      },
    ]);
    expect(root.querySelector('[data-testid=report-sent]')?.textContent).toContain('br-9');
    expect(root.querySelector('[data-testid=report-staged-fault]')).toBeNull();

    // The slot is empty now: a second visit shows no fault.
    mounted!.unmount();
    root = await open();
    expect(root.querySelector('[data-testid=report-staged-fault]')).toBeNull();
    expect(carried(root)).not.toContain('fault');
  });

  it('leaves a removed fault out, and carries the log bundle only for a system report', async () => {
    stageFaultReportHandoff(FAULT);
    const root = await open();
    await click(root.querySelector('[data-testid=report-fault-remove]'));
    await click(root.querySelector('[data-testid=report-system-logs]'));
    expect(carried(root)).toEqual(expect.arrayContaining(['systemLogs', 'pseudonymousInstall']));
    expect(carried(root)).not.toContain('email');
    await type(root, 'report-title', 't');
    await type(root, 'report-description', 'd');
    await click(root.querySelector('[data-testid=report-send]'));
    await settle();
    expect(sent('bug_report_submit_manual')[0]).toMatchObject({ report_kind: 'system', incident_id: null, error_code: null });
  });

  it('sends a support message and keeps the text when sending fails', async () => {
    fake.on('support_message_submit', () => Promise.reject('客服反馈提交失败: connection refused'));
    const root = await open();
    await click(root.querySelector('[data-testid=report-kind-support]'));
    expect(carried(root)).not.toContain('recentLogs');
    expect(root.querySelector('[data-testid=report-history]')).toBeNull();
    expect(root.querySelector<HTMLButtonElement>('[data-testid=report-send]')!.disabled).toBe(true);
    await type(root, 'report-title', '问题');
    await type(root, 'report-description', '  ');
    expect(root.querySelector<HTMLButtonElement>('[data-testid=report-send]')!.disabled).toBe(true);
    await type(root, 'report-description', '请联系我');
    await click(root.querySelector('[data-testid=report-send]'));
    await settle();
    expect(sent('support_message_submit')).toEqual([{ title: '问题', description: '请联系我', current_page: '/report-bug', locale: 'zh-CN' }]);
    const notice = root.querySelector('[data-testid=report-send-fault]')!;
    expect(notice.getAttribute('data-code')).toBe('OVX-CORE-9001');
    expect(notice.textContent).not.toContain('connection refused');
    expect(root.querySelector<HTMLTextAreaElement>('[data-testid=report-description]')!.value).toBe('请联系我');
  });

  it('lists only complete history items', async () => {
    const root = await open();
    const items = [...root.querySelectorAll('[data-testid=report-history-item]')];
    expect(items).toHaveLength(1);
    expect(items[0].textContent).toContain('旧报告');
    expect(items[0].textContent).toContain('已收到');
  });
});
