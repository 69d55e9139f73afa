import { describe, expect, it, vi } from 'vitest';
import { revealMainWindow } from './revealWindow';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn(async () => null) }));

describe('revealMainWindow', () => {
  const cases = [
    { name: 'first try succeeds', failures: 0, calls: 1, sleeps: [] as number[], shown: true },
    { name: 'third try succeeds', failures: 2, calls: 3, sleeps: [250, 750], shown: true },
    { name: 'every try fails', failures: 3, calls: 3, sleeps: [250, 750], shown: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const error = vi.spyOn(console, 'error').mockImplementation(() => {});
      let calls = 0;
      const sleeps: number[] = [];
      const call = async (cmd: string) => {
        expect(cmd).toBe('show_main_window');
        if (calls++ < c.failures) throw 'window not ready';
        return null;
      };
      expect(await revealMainWindow(call, async (ms) => void sleeps.push(ms))).toBe(c.shown);
      expect(calls).toBe(c.calls);
      expect(sleeps).toEqual(c.sleeps);
      expect(error).toHaveBeenCalledTimes(c.shown ? 0 : 1);
      if (!c.shown) expect(error.mock.calls[0][1]).toMatchObject({ operation: 'desktop.window.show', errorCode: 'OVX-CORE-9001' });
      error.mockRestore();
    });
  }
});
