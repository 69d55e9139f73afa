// Extension-UI requests for a screen outside the chat workspace (provider
// sign-in on the settings page): its own list, fed by its own listener while
// mounted, answered with agent_extension_ui_respond. The chat store's queue
// is separate; every request reaches both.

import { useCallback, useEffect, useState } from 'react';
import type { AgentExtensionUiRequest, AgentExtensionUiResponse } from '../lib/agentActivity';
import { invokeCommand } from '../lib/invokeCommand';
import { listen } from '../shell';

const MAX_REQUESTS = 20;

const isRequest = (v: unknown): v is AgentExtensionUiRequest =>
  typeof v === 'object' &&
  v !== null &&
  ['id', 'sessionId', 'executionId', 'extensionId', 'method'].every((k) => typeof (v as Record<string, unknown>)[k] === 'string');

export function useAgentRuntime() {
  const [extensionUiRequests, setRequests] = useState<AgentExtensionUiRequest[]>([]);

  useEffect(() => {
    let live = true;
    const stop = listen('agent:extension-ui-request', (payload) => {
      if (!live || !isRequest(payload)) return;
      setRequests((list) => (list.some((r) => r.id === payload.id) ? list : [...list, payload].slice(-MAX_REQUESTS)));
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  const respondToExtensionUi = useCallback(async (response: AgentExtensionUiResponse) => {
    await invokeCommand('agent_extension_ui_respond', { response });
    setRequests((list) => list.filter((r) => r.id !== response.id));
  }, []);

  const dismissExtensionUi = useCallback((id: string) => setRequests((list) => list.filter((r) => r.id !== id)), []);

  return { extensionUiRequests, respondToExtensionUi, dismissExtensionUi };
}
