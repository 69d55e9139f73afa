// @vitest-environment happy-dom
// The top bar's update control over the real state machine with fake timers
// and a scripted shell: the download's percent and bar, the restart with its
// tooltip, the guard on an active chat task, a failed relaunch, and the retry
// after failed checks.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({
  checkForUpdate: vi.fn(),
  downloadUpdate: vi.fn(),
  installUpdate: vi.fn(),
  appVersion: vi.fn(),
  relaunch: vi.fn(),
  invoke: vi.fn(),
}));
vi.mock('../shell', async (original) => ({ ...(await original<typeof import('../shell')>()), ...shell }));

const { mount } = await import('../test/render');
const { UpdateControl } = await import('./UpdateControl');
const { Toaster } = await import('../components/Toaster');
const { reloadAutoUpdateForTests, startAutomaticUpdate } = await import('./autoUpdate');
const { useChatStore, INITIAL_CHAT_STATE } = await import('../stores/chatStore');
const { useToastStore } = await import('../stores/toastStore');
import type { DownloadEvent } from '../shell';
import { resetUpdaterShell } from './updaterTestShell';


async function advance(ms = 0) {
  await act(async () => {
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(i === 0 ? ms : 0);
  });
}

let unmount: (() => void) | null = null;
async function show(): Promise<HTMLElement> {
  const mounted = await mount(
    <>
      <UpdateControl />
      <Toaster />
    </>,
  );
  unmount = mounted.unmount;
  return mounted.container;
}
const button = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('[data-testid=update-control-button]');
const bar = (root: HTMLElement) => root.querySelector<HTMLElement>('.update-control__progress-bar');

beforeEach(() => {
  resetUpdaterShell(shell);
  useChatStore.setState(INITIAL_CHAT_STATE);
  useToastStore.setState({ toasts: [] });
  reloadAutoUpdateForTests();
});
afterEach(() => {
  unmount?.();
  unmount = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('update control', () => {
  it('follows the download in percent, then restarts only once no chat task is active', async () => {
    let finish: () => void = () => {};
    shell.downloadUpdate.mockReset().mockImplementation(async (onEvent: (e: DownloadEvent) => void) => {
      onEvent({ event: 'Started', data: { contentLength: 200 } });
      onEvent({ event: 'Progress', data: { chunkLength: 50 } });
      await new Promise<void>((resolve) => (finish = resolve));
      onEvent({ event: 'Progress', data: { chunkLength: 150 } });
      onEvent({ event: 'Finished', data: {} });
    });
    const root = await show();
    expect(button(root)).toBeNull();
    startAutomaticUpdate();
    await advance();
    expect(button(root)!.textContent).toBe('下载 25%');
    expect(button(root)!.disabled).toBe(true);
    expect(bar(root)!.style.width).toBe('25%');
    finish();
    await advance();
    expect(button(root)!.textContent).toBe('重启更新');
    expect(button(root)!.title).toBe('版本 0.6.0\n\n更新说明：\n修复');
    expect(bar(root)).toBeNull();

    act(() => useChatStore.getState().upsertAgentRun({ executionId: 'r1', sessionId: 's1', status: 'running' } as never));
    await act(async () => button(root)!.click());
    expect(root.querySelector('[data-testid=update-control-blocked]')!.textContent).toBe('有任务正在运行，完成后再重启更新。');
    expect(shell.relaunch).not.toHaveBeenCalled();

    act(() => useChatStore.getState().upsertAgentRun({ executionId: 'r1', sessionId: 's1', status: 'completed' } as never));
    await act(async () => button(root)!.click());
    expect(root.querySelector('[data-testid=update-control-blocked]')).toBeNull();
    expect(shell.relaunch).toHaveBeenCalledTimes(1);
  });

  it('reads "下载中" without a length, and a failed relaunch is OVX-UPDATE-5004', async () => {
    let finish: () => void = () => {};
    shell.downloadUpdate.mockReset().mockImplementation(async (onEvent: (e: DownloadEvent) => void) => {
      onEvent({ event: 'Started', data: { contentLength: null } });
      onEvent({ event: 'Progress', data: { chunkLength: 50 } });
      await new Promise<void>((resolve) => (finish = resolve));
      onEvent({ event: 'Finished', data: {} });
    });
    shell.relaunch.mockRejectedValue(new Error('exec failed'));
    const root = await show();
    startAutomaticUpdate();
    await advance();
    expect(button(root)!.textContent).toBe('下载中');
    expect(bar(root)!.style.width).toBe('0%');
    finish();
    await advance();
    await act(async () => button(root)!.click());
    await advance();
    expect(root.querySelector('[data-testid=toast][data-code="OVX-UPDATE-5004"]')).not.toBeNull();
    expect(button(root)!.textContent).toBe('重启更新');
  });

  it('offers "重试更新" after failed checks, with the fault toast, and checks again on a click', async () => {
    shell.checkForUpdate.mockRejectedValue(new Error('feed down'));
    const root = await show();
    startAutomaticUpdate();
    await advance();
    await advance(30_000);
    await advance(60_000);
    expect(shell.checkForUpdate).toHaveBeenCalledTimes(3);
    expect(root.querySelector('[data-testid=toast][data-code="OVX-UPDATE-5001"]')).not.toBeNull();
    await advance(120_000);
    expect(shell.checkForUpdate).toHaveBeenCalledTimes(3);
    expect(button(root)!.textContent).toBe('重试更新');
    shell.checkForUpdate.mockResolvedValue(null);
    await act(async () => button(root)!.click());
    await advance();
    expect(shell.checkForUpdate).toHaveBeenCalledTimes(4);
    // Up to date: the control steps aside.
    expect(button(root)).toBeNull();
  });
});
