// How each back-end event becomes page state. Handlers read the stores'
// current state directly, so consecutive deltas apply in order even before
// the screen re-renders. The page never invents an agent event.

import { deferWhileHistoryLoads, switchToSession } from '../lib/chatController';
import { createClientFault, isClientFault, isClientFaultCode, normalizeClientFault } from '../lib/clientFault';
import { formatFaultText } from '../lib/faultPresentation';
import { logClientFault } from '../lib/faultReport';
import { useApprovalStore } from '../stores/approvalStore';
import { isAgentEventEnvelope, type AgentExtensionUiRequest, type AgentRunSummary, type AgentRuntimeLiveness } from '../lib/agentActivity';
import { useChatStore, type ChatMessage } from '../stores/chatStore';
import { useGenerativeUiStore } from '../stores/generativeUiStore';
import { listUiArtifacts } from '../lib/generativeUi';

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

function findAssistant(messages: ChatMessage[], executionId: string | undefined, isCurrent: boolean): ChatMessage | null {
  let newest: ChatMessage | null = null;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.role !== 'assistant') continue;
    if (executionId && m.agentExecutionId === executionId) return m;
    newest ??= m;
  }
  return isCurrent ? newest : null;
}

const SETTLED_RUN = new Set(['completed', 'failed', 'cancelled']);

const isRunSummary = (v: unknown): v is AgentRunSummary =>
  isRecord(v) && typeof v.executionId === 'string' && typeof v.sessionId === 'string' && typeof v.status === 'string';

export function handleAgentEvent(payload: unknown): void {
  if (!isRecord(payload)) return;
  const envelope = payload;
  if (deferWhileHistoryLoads(envelope.sessionId, () => handleAgentEvent(envelope))) return;
  const chat = useChatStore.getState();
  if (isAgentEventEnvelope(envelope)) chat.recordAgentEvent(envelope);
  const event = isRecord(envelope.event) ? envelope.event : {};
  const executionId = str(envelope.executionId);
  const isCurrent = chat.currentSessionId !== null && chat.currentSessionId === envelope.sessionId;
  const message = findAssistant(chat.messages, executionId, isCurrent);
  const text = str(event.text) ?? '';
  const follow = () => {
    if (!isCurrent || !executionId) return;
    // The tail of a reply that was stopped can arrive after its settlement:
    // it must not make the settled run current again.
    if (SETTLED_RUN.has(chat.agentRunsByExecutionId[executionId]?.status ?? '')) return;
    chat.setCurrentAgentExecutionId(executionId);
    chat.setStreaming(true);
  };
  const adopt = (m: ChatMessage) => {
    if (!m.agentExecutionId && executionId) chat.updateMessage(m.id, { agentExecutionId: executionId });
  };

  switch (event.kind) {
    case 'session':
      if (event.phase !== 'start') return;
      follow();
      if (isCurrent && message) adopt(message);
      return;
    case 'message':
      if (event.role !== 'assistant' || !message) return;
      adopt(message);
      if (event.sourceType === 'message_start') {
        chat.updateMessage(message.id, { content: text, reasoningContent: '', error: false, fault: undefined });
      } else if (event.deltaType === 'text_delta' && text) {
        chat.appendToAssistant(message.id, text);
      } else if ((event.sourceType === 'message_end' || event.deltaType === 'done') && text) {
        chat.replaceAssistantContent(message.id, text);
      } else if (event.deltaType === 'error') {
        chat.updateMessage(message.id, { error: true });
      }
      follow();
      return;
    case 'thinking':
      if (!message || !text) return;
      chat.appendReasoningToAssistant(message.id, text);
      follow();
      return;
    case 'settled': {
      if (executionId) chat.clearAgentLiveness(executionId);
      const summary = isRunSummary(event.summary) ? event.summary : undefined;
      if (summary) chat.upsertAgentRun(summary);
      if (message) {
        const patch: Partial<ChatMessage> = { error: event.status === 'failed' };
        if (executionId) patch.agentExecutionId = executionId;
        if (typeof summary?.durationMs === 'number') patch.durationMs = summary.durationMs;
        if (summary?.fault != null) patch.fault = normalizeClientFault(summary.fault);
        if (summary) patch.agentRunSummary = summary;
        chat.updateMessage(message.id, patch);
      }
      const now = useChatStore.getState();
      if (isCurrent && executionId && now.currentAgentExecutionId === executionId) {
        now.setCurrentAgentExecutionId(null);
        now.setStreaming(false);
        now.markAssistantDone(envelope.sessionId as string);
      }
      // The conversation was opened while its reply streamed (a run started
      // elsewhere): the text that went by is in the history once settled.
      if (isCurrent && event.status === 'completed' && (message?.agentExecutionId !== executionId || !message?.content))
        void switchToSession(envelope.sessionId as string);
      return;
    }
    default:
      return;
  }
}

export function handleRuntimeReadiness(payload: unknown): void {
  const record = isRecord(payload) ? payload : {};
  const chat = useChatStore.getState();
  if (record.phase === 'ready' || record.phase === 'running') chat.setRuntimeStatus('ready');
  else if (record.phase === 'preparing') chat.setRuntimeStatus('preparing');
  else {
    // The back end's event names only a code ({"code": …}); a failed
    // preparation's own fault, already shown, says more about the same
    // failure and stays.
    if (!isClientFault(record.fault) && chat.runtimeStatus === 'error' && chat.runtimeFault) return;
    const code = isRecord(record.fault) ? record.fault.code : undefined;
    const fault = isClientFault(record.fault) ? record.fault : createClientFault(isClientFaultCode(code) ? code : 'OVX-RUNTIME-3001');
    chat.setRuntimeStatus('error', formatFaultText(fault), fault);
  }
}

export async function handleUiArtifactChanged(payload: unknown): Promise<void> {
  const sessionId = isRecord(payload) ? str(payload.sessionId) : undefined;
  if (!sessionId) return;
  const store = useGenerativeUiStore.getState();
  try {
    store.putArtifacts(sessionId, await listUiArtifacts(sessionId));
  } catch (fault) {
    store.setError('workspace_unavailable');
    logClientFault('error', fault, { operation: 'ui_artifact.event_refresh', sourceKind: 'shell_event' });
  }
}

// "approval:needed": {sessionId: the approval key, pending: [{id, tool_name, arguments}]}.
export function handleApprovalNeeded(payload: unknown): void {
  if (!isRecord(payload)) return;
  const key = str(payload.sessionId);
  const call = Array.isArray(payload.pending) ? payload.pending.find(isRecord) : undefined;
  if (!key || !call) return;
  useApprovalStore.getState().enqueue({
    key,
    callId: str(call.id) ?? '',
    toolName: str(call.tool_name) ?? '',
    arguments: call.arguments ?? null,
  });
}

const isLiveness = (v: unknown): v is AgentRuntimeLiveness =>
  isRecord(v) && typeof v.executionId === 'string' && typeof v.sessionId === 'string';
const isExtensionUiRequest = (v: unknown): v is AgentExtensionUiRequest =>
  isRecord(v) && ['id', 'sessionId', 'executionId', 'extensionId', 'method'].every((k) => typeof v[k] === 'string');

export const SHELL_EVENT_HANDLERS: ReadonlyArray<[string, (payload: unknown) => void]> = [
  ['agent:event', handleAgentEvent],
  ['agent:liveness', (p) => isLiveness(p) && useChatStore.getState().upsertAgentLiveness(p)],
  ['agent:runtime-readiness', handleRuntimeReadiness],
  ['agent:extension-ui-request', (p) => isExtensionUiRequest(p) && useChatStore.getState().enqueueExtensionUiRequest(p)],
  ['agent:package-event', (p) => useChatStore.getState().recordPackageEvent(p)],
  ['ui-artifact:changed', (p) => void handleUiArtifactChanged(p)],
  ['approval:needed', handleApprovalNeeded],
];
