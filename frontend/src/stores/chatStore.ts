// The chat state the back-end event listeners and the start-up gate project
// into: messages of the open session, the run being streamed, run summaries,
// liveness, queued extension prompts and the runtime status. A cache only;
// the back end stays the record.

import { create } from 'zustand';
import type { ClientFault } from '../lib/clientFault';

export type RuntimeStatus = 'preparing' | 'ready' | 'error';

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  reasoningContent?: string;
  agentExecutionId?: string;
  isError?: boolean;
  fault?: ClientFault;
  durationMs?: number;
  runSummary?: Record<string, unknown>;
  done?: boolean;
}

export interface AgentEventEnvelope {
  sessionId?: string;
  executionId?: string;
  event?: Record<string, unknown>;
  [key: string]: unknown;
}

interface ChatState {
  messages: ChatMessage[];
  currentSessionId: string | null;
  currentAgentExecutionId: string | null;
  isStreaming: boolean;
  runtimeStatus: RuntimeStatus;
  runtimeError: string | null;
  agentEvents: AgentEventEnvelope[];
  agentRuns: Record<string, Record<string, unknown>>;
  agentLiveness: Record<string, Record<string, unknown>>;
  extensionUiRequests: Record<string, unknown>[];
  packageEvents: unknown[];
  setRuntimeStatus(status: RuntimeStatus, error?: string | null): void;
  recordAgentEvent(envelope: AgentEventEnvelope): void;
  setCurrentAgentExecutionId(id: string | null): void;
  setStreaming(on: boolean): void;
  updateMessage(id: string, patch: Partial<ChatMessage>): void;
  appendToAssistant(id: string, text: string): void;
  replaceAssistantContent(id: string, text: string): void;
  appendReasoningToAssistant(id: string, text: string): void;
  upsertAgentRun(summary: Record<string, unknown>): void;
  markAssistantDone(): void;
  upsertAgentLiveness(payload: Record<string, unknown>): void;
  clearAgentLiveness(executionId: string): void;
  enqueueExtensionUiRequest(payload: Record<string, unknown>): void;
  recordPackageEvent(payload: unknown): void;
}

const patchMessage = (messages: ChatMessage[], id: string, patch: (m: ChatMessage) => Partial<ChatMessage>) =>
  messages.map((m) => (m.id === id ? { ...m, ...patch(m) } : m));

export const useChatStore = create<ChatState>((set) => ({
  messages: [],
  currentSessionId: null,
  currentAgentExecutionId: null,
  isStreaming: false,
  runtimeStatus: 'preparing',
  runtimeError: null,
  agentEvents: [],
  agentRuns: {},
  agentLiveness: {},
  extensionUiRequests: [],
  packageEvents: [],
  setRuntimeStatus: (runtimeStatus, runtimeError = null) => set({ runtimeStatus, runtimeError }),
  recordAgentEvent: (envelope) => set((s) => ({ agentEvents: [...s.agentEvents, envelope] })),
  setCurrentAgentExecutionId: (currentAgentExecutionId) => set({ currentAgentExecutionId }),
  setStreaming: (isStreaming) => set({ isStreaming }),
  updateMessage: (id, patch) => set((s) => ({ messages: patchMessage(s.messages, id, () => patch) })),
  appendToAssistant: (id, text) => set((s) => ({ messages: patchMessage(s.messages, id, (m) => ({ content: m.content + text })) })),
  replaceAssistantContent: (id, text) => set((s) => ({ messages: patchMessage(s.messages, id, () => ({ content: text })) })),
  appendReasoningToAssistant: (id, text) =>
    set((s) => ({
      messages: patchMessage(s.messages, id, (m) => ({ reasoningContent: (m.reasoningContent ?? '') + text })),
    })),
  upsertAgentRun: (summary) => {
    const id = summary.executionId;
    if (typeof id !== 'string') return;
    set((s) => ({ agentRuns: { ...s.agentRuns, [id]: summary } }));
  },
  markAssistantDone: () =>
    set((s) => {
      const last = [...s.messages].reverse().find((m) => m.role === 'assistant');
      return last ? { messages: patchMessage(s.messages, last.id, () => ({ done: true })) } : {};
    }),
  upsertAgentLiveness: (payload) => {
    const id = payload.executionId;
    if (typeof id !== 'string') return;
    set((s) => ({ agentLiveness: { ...s.agentLiveness, [id]: payload } }));
  },
  clearAgentLiveness: (executionId) =>
    set((s) => {
      if (!(executionId in s.agentLiveness)) return {};
      const next = { ...s.agentLiveness };
      delete next[executionId];
      return { agentLiveness: next };
    }),
  enqueueExtensionUiRequest: (payload) => set((s) => ({ extensionUiRequests: [...s.extensionUiRequests, payload] })),
  recordPackageEvent: (payload) => set((s) => ({ packageEvents: [...s.packageEvents, payload] })),
}));
