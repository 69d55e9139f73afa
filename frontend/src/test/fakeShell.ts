// A scripted stand-in for the shell adapter's invoke: each command answers
// from a handler (a value, a function of the arguments, or a rejection), and
// every call is recorded in order.
import { vi } from 'vitest';

export type Handler = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function createFakeShell() {
  const handlers = new Map<string, Handler>();
  const calls: FakeCall[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (!handlers.has(cmd)) throw new Error(`unscripted command ${cmd}`);
    const handler = handlers.get(cmd);
    return typeof handler === 'function' ? await (handler as (a: Record<string, unknown>) => unknown)(args) : handler;
  });
  return {
    invoke,
    calls,
    on(cmd: string, handler: Handler) {
      handlers.set(cmd, handler);
      return this;
    },
    names: () => calls.map((c) => c.cmd),
    reset() {
      handlers.clear();
      calls.length = 0;
    },
  };
}

export const backendFault = (code: string) => ({
  schemaVersion: 1,
  code,
  incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f',
});
