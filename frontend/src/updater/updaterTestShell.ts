// The start both updater test files share: fake timers, a quiet console,
// empty storage, and a scripted shell that runs RUNNING and offers UPDATE.
import { type Mock, vi } from 'vitest';

export const RUNNING = '0.5.1-rc.18';
export const UPDATE = { version: '0.6.0', currentVersion: RUNNING, body: '修复', date: null };

interface UpdaterShell {
  checkForUpdate: Mock;
  installUpdate: Mock;
  appVersion: Mock;
  invoke: Mock;
  relaunch?: Mock;
}

export function resetUpdaterShell(shell: UpdaterShell) {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
  sessionStorage.clear();
  shell.checkForUpdate.mockReset().mockResolvedValue(UPDATE);
  shell.installUpdate.mockReset().mockResolvedValue(null);
  shell.appVersion.mockReset().mockResolvedValue(RUNNING);
  shell.relaunch?.mockReset().mockResolvedValue(null);
  shell.invoke.mockReset().mockResolvedValue(null);
}
