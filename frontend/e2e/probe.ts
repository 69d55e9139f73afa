// The real page plus a handle for browser tests: the command wrapper, the
// toast stack and the start-up gate's status, so a test can drive what the
// back end of today cannot yet (a ready runtime) and watch how a failure
// reaches the screen. Only ever built by the harness.

import '../src/main';
import { startupPreparationSettled } from '../src/lib/chatController';
import { invokeCommand } from '../src/lib/invokeCommand';
import { pushFault } from '../src/stores/toastStore';
import { useChatStore, type AgentEventEnvelope, type AgentRunSummary } from '../src/stores/chatStore';

Object.assign(window, {
  __orvaneProbe: {
    invokeCommand,
    pushFault,
    // After the page's own preparation has ended, which would else overwrite it.
    setRuntimeStatus: async (status: 'preparing' | 'ready' | 'error') => {
      await startupPreparationSettled();
      useChatStore.getState().setRuntimeStatus(status);
    },
    upsertAgentRun: (summary: AgentRunSummary) => useChatStore.getState().upsertAgentRun(summary),
    pendingCount: () => useChatStore.getState().pendingMessageQueue.length,
    // Events the agent of today never emits (a task plan), for pictures.
    recordAgentEvent: (envelope: AgentEventEnvelope) => useChatStore.getState().recordAgentEvent(envelope),
    // Puts fields on the newest assistant message (what later subsystems attach).
    patchLastReply: (patch: Record<string, unknown>) => {
      const last = useChatStore.getState().messages.filter((m) => m.role === 'assistant').at(-1);
      if (last) useChatStore.getState().updateMessage(last.id, patch);
    },
  },
});
