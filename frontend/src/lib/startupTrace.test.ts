import { describe, expect, it, vi } from 'vitest';

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve(null));
vi.mock('../shell', () => ({ invoke: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args) }));
const { markStartupStep } = await import('./startupTrace');

describe('markStartupStep', () => {
  it('reports each step once per page life, with the wall clock of the step', () => {
    markStartupStep('chat_shown', () => 1_000_000);
    markStartupStep('chat_shown', () => 2_000_000);
    markStartupStep('chat_usable', () => 1_000_050);
    expect(invoke.mock.calls.map(([cmd, args]) => [cmd, args?.step, args?.atMs])).toEqual([
      ['startup_trace_step', 'chat_shown', 1_000_000],
      ['startup_trace_step', 'chat_usable', 1_000_050],
    ]);
  });
});
