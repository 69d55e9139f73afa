// @vitest-environment happy-dom
// The social platforms page against scripted commands: the install card
// without polling, a failed status query that stops the polling, the resume
// button of a failed connected account, the identity card's buttons, and
// switching platforms.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { quietConsole } from '../../test/quietConsole';
import { byText, click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { default: ImRuntimeCenter } = await import('./ImRuntimeCenter');

const runtime = (installStatus: string, processStatus = 'stopped', platforms: string[] = []) => ({
  installStatus,
  processStatus,
  localOnly: true,
  upstreamCommit: '5d4c96dd12774574369e75b60084140101c9a59a',
  runtimeVersion: 'v1.4.1',
  baseUrl: null,
  lastErrorCode: null,
  activeProcesses: platforms.map((platform) => ({ id: `cc-connect-${platform}`, platform, modelAlias: 'orvane' })),
});
const connection = (platform: string, phase: string, errorCode: string | null = null) => ({
  platform,
  phase,
  qrImageDataUrl: null,
  errorCode,
  updatedAt: '2026-01-01T00:00:00Z',
});
const account = { id: 'cc-connect-wechat', platform: 'wechat', provider: 'cc-connect', configured: true, status: 'connected' };

let mounted: Mounted | null = null;
function script(status: unknown, phase: (platform: string) => unknown, accounts: unknown[] = []) {
  fake
    .on('im_runtime_status', status)
    .on('im_runtime_list_accounts', accounts)
    .on('im_runtime_get_storage_consent', { rawMessageStorageEnabled: false, retentionDays: 30 })
    .on('im_runtime_migration_receipts', [])
    .on('im_runtime_connection_status', (args: Record<string, unknown>) => phase(String(args.platform)))
    .on('bug_report_capture_frontend_error', null);
}
async function open(): Promise<HTMLElement> {
  mounted = await mount(<ImRuntimeCenter />, '/social-platforms');
  await settle();
  await settle();
  return mounted.container;
}
const statusQueries = () => fake.calls.filter((c) => c.cmd === 'im_runtime_connection_status');
const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));

beforeEach(quietConsole);
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
  vi.restoreAllMocks();
});

describe('ImRuntimeCenter', () => {
  it('offers the install with a download icon and does not poll', async () => {
    script(runtime('not_installed'), (p) => connection(p, 'disconnected'));
    const page = await open();
    const button = page.querySelector('[data-testid="cc-connect-primary"]')!;
    expect(button.textContent).toBe('安装本机通信组件');
    expect(button.querySelector('[data-icon="download"]')).not.toBeNull();
    const asked = statusQueries().length;
    await wait(900);
    expect(statusQueries().length).toBe(asked);
  });

  it('shows a failed status query by its code and stops polling', async () => {
    let phase = 'waiting_for_qr';
    script(runtime('installed'), (p) => {
      if (phase === 'fail') throw backendFault('OVX-CORE-9001');
      return connection(p, phase);
    });
    const page = await open();
    expect(page.querySelector('[data-testid="cc-connect-card-scan"]')).not.toBeNull();
    phase = 'fail';
    await wait(800);
    expect(page.querySelector('[data-testid="cc-connect-error-code"]')?.textContent).toBe('im_runtime_status_unavailable');
    const asked = statusQueries().length;
    await wait(900);
    expect(statusQueries().length).toBe(asked);
  });

  it('resumes a failed connected account instead of pairing again', async () => {
    script(runtime('installed'), (p) => connection(p, 'failed', 'im_runtime_process_exited'), [account]);
    fake.on('im_runtime_resume_connected_accounts', []);
    const page = await open();
    const button = page.querySelector('[data-testid="cc-connect-primary"]')!;
    expect(button.textContent).toBe('重新启动本机接收服务');
    await click(button);
    await settle();
    expect(fake.names()).toContain('im_runtime_resume_connected_accounts');
    expect(fake.names()).not.toContain('im_runtime_connect');
  });

  it('keeps the identity card honest about the window and the field', async () => {
    script(runtime('installed', 'running', ['wechat']), (p) => connection(p, 'needs_authorization'), [account]);
    const page = await open();
    const windowButton = page.querySelector<HTMLButtonElement>('[data-testid="cc-connect-window"]')!;
    expect(windowButton.textContent).toBe('身份获取窗口已开启');
    expect(windowButton.disabled).toBe(true);
    const field = page.querySelector<HTMLInputElement>('[data-testid="cc-connect-user-id"]')!;
    const confirm = page.querySelector<HTMLButtonElement>('[data-testid="cc-connect-confirm"]')!;
    const type = async (text: string) =>
      act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        setter.call(field, text);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await type('   ');
    expect(confirm.disabled).toBe(true);
    await type('u1');
    expect(confirm.disabled).toBe(false);

    // Lark is asked at once; the field keeps its text.
    fake.on('im_runtime_status', runtime('installed', 'stopped'));
    await click(byText(page, 'button', '飞书'));
    await settle();
    expect(statusQueries().at(-1)?.args).toEqual({ platform: 'lark' });
    const larkWindow = page.querySelector<HTMLButtonElement>('[data-testid="cc-connect-window"]')!;
    expect(larkWindow.textContent).toBe('开启 5 分钟身份获取窗口');
    expect(page.querySelector<HTMLInputElement>('[data-testid="cc-connect-user-id"]')!.value).toBe('u1');
  });
});
