// Start-up preparation as the gate sees it: the agent runtime must answer
// that it is usable within its time bound. The chat controller's session
// warm-up joins here once it exists; until then there is nothing to reset.

import { createClientFault, type ClientFault } from './clientFault';
import { invokeCommand } from './invokeCommand';

const PREPARE_BOUND_MS = 180_000;
const USABLE_PHASES = new Set(['ready', 'running']);

export async function prepareStartupEnvironment(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(createClientFault('OVX-RUNTIME-3001')), PREPARE_BOUND_MS);
  });
  try {
    const state = await Promise.race([
      invokeCommand<{ phase?: unknown } | null>('agent_runtime_prepare', undefined, {
        faultContext: { operation: 'agent.runtime.startup_prepare', sourceKind: 'shell_ipc' },
      }),
      bound,
    ]);
    if (typeof state?.phase !== 'string' || !USABLE_PHASES.has(state.phase)) {
      throw createClientFault('OVX-RUNTIME-3001') satisfies ClientFault;
    }
  } finally {
    clearTimeout(timer);
  }
}

export function resetStartupEnvironmentWarmups(): void {}
