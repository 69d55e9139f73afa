// The session's generated UI artifacts (listed once per session unless a
// reload is forced) and the action boundary: one UI action in flight at a
// time, run by the back end from the artifact, action id and hash alone.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { normalizeClientFault } from '../lib/clientFault';
import { invokeCommand } from '../lib/invokeCommand';
import { listUiArtifacts, type UiActionIntentV1 } from '../lib/generativeUi';
import { logClientFault } from '../lib/faultReport';
import { useChatStore } from '../stores/chatStore';
import { sessionArtifacts, useGenerativeUiStore } from '../stores/generativeUiStore';

export async function refreshGenerativeUi(sessionId: string | null, force = true): Promise<void> {
  if (!sessionId) return;
  const store = useGenerativeUiStore.getState();
  if (!force && store.loadedSessionIds.includes(sessionId)) return;
  store.setSessionLoading(sessionId, true);
  store.setError(null);
  try {
    store.putArtifacts(sessionId, await listUiArtifacts(sessionId));
  } catch {
    store.setError('workspace_unavailable');
  } finally {
    useGenerativeUiStore.getState().setSessionLoading(sessionId, false);
  }
}

export function useGenerativeUi(sessionId: string | null) {
  const artifacts = useGenerativeUiStore(useShallow((s) => sessionArtifacts(s, sessionId)));
  const activeArtifact = useGenerativeUiStore((s) => (s.activeArtifactId ? s.artifactsById[s.activeArtifactId] ?? null : null));
  const loading = useGenerativeUiStore((s) => !!sessionId && s.loadingSessionIds.includes(sessionId));
  const loaded = useGenerativeUiStore((s) => !!sessionId && s.loadedSessionIds.includes(sessionId));
  const error = useGenerativeUiStore((s) => s.error);
  const setActiveArtifact = useGenerativeUiStore((s) => s.setActiveArtifact);
  const refresh = useCallback((force = true) => refreshGenerativeUi(sessionId, force), [sessionId]);
  useEffect(() => {
    void refreshGenerativeUi(sessionId, false);
  }, [sessionId]);
  return { artifacts, activeArtifact, loading, loaded, error, refresh, setActiveArtifact };
}

export interface UiActionResultV1 {
  success: boolean;
  errorCode?: string | null;
  [key: string]: unknown;
}

export type UiActionState =
  | { status: 'idle' }
  | { status: 'running'; intent: UiActionIntentV1 }
  | { status: 'succeeded'; intent: UiActionIntentV1; result: UiActionResultV1 }
  | { status: 'failed'; intent: UiActionIntentV1; code: string; result?: UiActionResultV1 };

export function useUiAction() {
  const [state, setState] = useState<UiActionState>({ status: 'idle' });
  const inFlight = useRef(false);
  const submit = useCallback(async (intent: UiActionIntentV1): Promise<UiActionResultV1 | null> => {
    if (inFlight.current) return null;
    inFlight.current = true;
    setState({ status: 'running', intent });
    try {
      const result = await invokeCommand<UiActionResultV1>('ui_action_execute', { request: intent });
      if (result.success) setState({ status: 'succeeded', intent, result });
      else setState({ status: 'failed', intent, code: result.errorCode || 'action_failed', result });
      return result;
    } catch (rejection) {
      setState({ status: 'failed', intent, code: normalizeClientFault(rejection).code });
      return null;
    } finally {
      inFlight.current = false;
    }
  }, []);
  const reset = useCallback(() => {
    if (!inFlight.current) setState({ status: 'idle' });
  }, []);
  return useMemo(() => ({ state, submit, reset }), [state, submit, reset]);
}


// The page's run states; a run has ended once it leaves these.
const ACTIVE_RUN = new Set(['queued', 'running']);

// When a run of the conversation on screen ends, asks the back end once
// whether its answer gets a workspace; a failure is only logged.
export function useComposeOnRunEnd(sessionId: string | null): void {
  const runs = useChatStore((s) => s.agentRunsByExecutionId);
  const seen = useRef<Record<string, string>>({});
  useEffect(() => {
    for (const run of Object.values(runs)) {
      const before = seen.current[run.executionId];
      seen.current[run.executionId] = String(run.status);
      if (run.sessionId !== sessionId || ACTIVE_RUN.has(String(run.status)) || before === undefined || !ACTIVE_RUN.has(before)) continue;
      const message = useChatStore.getState().messages.find((m) => m.role === 'assistant' && m.agentExecutionId === run.executionId);
      if (!message) continue;
      invokeCommand('ui_compose_for_message', { request: { sessionId, messageId: message.id } }).catch((fault) =>
        logClientFault('warn', fault, { operation: 'ui_artifact.compose', sourceKind: 'shell_ipc' }),
      );
    }
  }, [runs, sessionId]);
}
