import { describe, expect, it, vi } from 'vitest';
import { revealMainWindow } from './revealWindow';
import { ShellFault } from '../shell';
import { faultFromRejection } from '../shell/fault';

describe('revealMainWindow', () => {
  const cases = [
    { name: 'first try succeeds', failures: 0, calls: 1, sleeps: [] as number[], fails: false },
    { name: 'third try succeeds', failures: 2, calls: 3, sleeps: [250, 750], fails: false },
    { name: 'every try fails', failures: 3, calls: 3, sleeps: [250, 750], fails: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const error = vi.spyOn(console, 'error').mockImplementation(() => {});
      let calls = 0;
      const sleeps: number[] = [];
      const invoke = async (cmd: string) => {
        expect(cmd).toBe('show_main_window');
        if (calls++ < c.failures) throw faultFromRejection('window not ready');
        return null;
      };
      const result = await revealMainWindow(invoke, async (ms) => void sleeps.push(ms));
      expect(calls).toBe(c.calls);
      expect(sleeps).toEqual(c.sleeps);
      expect(result instanceof ShellFault).toBe(c.fails);
      expect(error).toHaveBeenCalledTimes(c.fails ? 1 : 0);
      error.mockRestore();
    });
  }
});
