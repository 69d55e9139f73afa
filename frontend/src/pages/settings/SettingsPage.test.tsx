// @vitest-environment happy-dom
// The general settings page's Python download: a failed download's fault
// toast offers "重试" only for "OVX-RUNTIME-3002", and that retry downloads
// again. Every field is read-only, so there is nothing to save or discard.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { quietConsole } from '../../test/quietConsole';
import { byText, click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));
const { default: SettingsPage } = await import('./SettingsPage');
const { Toaster } = await import('../../components/Toaster');
const { useToastStore } = await import('../../stores/toastStore');

const READY = { status: 'ready', source: 'system', version: '3.12.4', pip_ok: true };
const MANAGED = { status: 'managed_ready', source: 'managed', version: '3.12.8', pip_ok: true };

let mounted: Mounted | null = null;
beforeEach(() => {
  fake
    .on('get_settings', { locale: 'zh-CN', revision: 1 })
    .on('get_app_info', { version: '0.5.1-rc.18', data_dir: '/x/y/' })
    .on('python_runtime_get_status', READY)
    .on('bug_report_capture_frontend_error', null);
  quietConsole();
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
  useToastStore.setState({ toasts: [] });
  vi.restoreAllMocks();
});

async function open(): Promise<HTMLElement> {
  mounted = await mount(
    <>
      <SettingsPage />
      <Toaster />
    </>,
    '/settings/general',
  );
  await settle();
  return mounted.container;
}

const downloads = () => fake.calls.filter((c) => c.cmd === 'python_runtime_download').length;
const toast = (root: HTMLElement, code: string) => root.querySelector(`[data-testid=toast][data-code="${code}"]`);

describe('general settings page', () => {
  it('retries a download that failed with OVX-RUNTIME-3002 from its toast', async () => {
    let answers = 0;
    fake.on('python_runtime_download', () => (answers++ === 0 ? Promise.reject(backendFault('OVX-RUNTIME-3002')) : MANAGED));
    const root = await open();
    expect(root.querySelector('[data-testid=python-chip]')!.textContent).toBe('正常');
    await click(root.querySelector('[data-testid=python-download]'));
    await settle();
    expect(downloads()).toBe(1);
    expect(root.querySelector('[data-testid=python-status]')!.textContent).toBe('下载失败');
    const failed = toast(root, 'OVX-RUNTIME-3002')!;
    expect(failed).not.toBeNull();
    await click(byText(failed, 'button', '重试'));
    await settle();
    expect(downloads()).toBe(2);
    expect(toast(root, 'OVX-RUNTIME-3002')).toBeNull();
    expect(root.querySelector('[data-testid=python-status]')!.textContent).toBe('正常');
    expect(root.querySelector('[data-testid=python-download]')).toBeNull();
  });

  it('offers no retry for another download fault, and no save or discard at all', async () => {
    fake.on('python_runtime_download', () => Promise.reject(backendFault('OVX-RUNTIME-3001')));
    const root = await open();
    expect(root.querySelector('[data-testid=settings-save], [data-testid=settings-discard]')).toBeNull();
    // Only the local memory section, which saves on its own, takes input.
    expect([...root.querySelectorAll('input')].filter((input) => !input.closest('#memory')).every((input) => input.readOnly)).toBe(true);
    await click(root.querySelector('[data-testid=python-download]'));
    await settle();
    const failed = toast(root, 'OVX-RUNTIME-3001')!;
    expect(failed).not.toBeNull();
    expect(byText(failed, 'button', '重试')).toBeNull();
    expect(downloads()).toBe(1);
  });
});
