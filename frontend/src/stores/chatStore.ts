// The chat workspace's one page-wide store: a rebuildable cache of display
// state (messages, conversation and project lists, runs with their activity,
// queued messages, extension-UI state). Every action replaces what it changes
// with new records, and an action that finds nothing to change keeps the old
// state so that nobody is notified. The store calls no command.

import { create } from 'zustand';
import {
  recordAgentActivityEvent,
  type AgentEventEnvelope,
  type AgentExtensionUiRequest,
  type AgentRunSummary,
  type AgentRuntimeLiveness,
} from '../lib/agentActivity';
import type { ClientFault } from '../lib/clientFault';

export type { AgentEventEnvelope, AgentExtensionUiRequest, AgentRunSummary, AgentRuntimeLiveness };

export type ChatReasoningMode = 'disabled' | 'low' | 'medium' | 'high' | 'max';
export type ChatRuntimeStatus = 'preparing' | 'ready' | 'error';
export type PermissionMode = 'default' | 'auto_review' | 'full_access' | 'custom';

export interface ChatFileReference {
  filename: string;
  path: string;
  mimeType: string;
}

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant' | 'tool_call';
  content: string;
  messageKind?: 'normal' | 'assistant_clarification';
  reasoningContent?: string;
  timestamp?: number;
  durationMs?: number;
  feedback?: 'up' | 'down';
  contentBlocks?: unknown[];
  agentExecutionId?: string;
  fileReferences?: ChatFileReference[];
  error?: boolean;
  fault?: ClientFault;
  agentRunSummary?: AgentRunSummary;
  trueSourceSummary?: Record<string, unknown>;
}

export interface SessionSummary {
  id: string;
  title: string | null;
  updatedAt: string;
  preview: string | null;
  messageCount?: number;
  llmModel?: string;
  llmAccessMode?: 'byok' | 'managed' | null;
  llmProviderId?: string | null;
  llmAccountId?: string | null;
  reasoningMode?: ChatReasoningMode;
  source?: 'local' | 'cloud';
  pendingSync?: boolean;
  pinnedAt?: string | null;
  projectId?: string | null;
  projectName?: string | null;
  projectPath?: string | null;
  agentCwd?: string | null;
  workflowId?: string | null;
  workflowMaintenanceSessionId?: string | null;
}

export interface ChatProjectSummary {
  id: string;
  name: string;
  rootPath: string;
}

export interface ChatModelSettings {
  model: string;
  reasoningMode: ChatReasoningMode;
}

export const DEFAULT_CHAT_MODEL_SETTINGS: ChatModelSettings = { model: 'default', reasoningMode: 'disabled' };

export interface ModelRoute {
  accessMode: 'byok' | 'managed';
  providerId: string;
  accountId: string | null;
  modelId: string;
}

export interface PendingChatMessage {
  sessionId: string;
  content: string;
  modelSettings?: ChatModelSettings;
  modelRoute?: ModelRoute;
  preferredPluginIds?: string[];
  permissionMode?: PermissionMode;
  fileReferences?: ChatFileReference[];
}

export interface AgentExtensionStatus {
  key: string;
  sessionId: string;
  executionId: string;
  extensionId: string;
  text: string;
}

export interface AgentExtensionWidget {
  key: string;
  sessionId: string;
  executionId: string;
  extensionId: string;
  lines: string[];
  placement: 'aboveEditor' | 'belowEditor';
}

export const AGENT_EVENTS_PER_RUN = 500;
export const MAX_EXTENSION_UI_REQUESTS = 20;
export const MAX_PACKAGE_EVENTS = 100;

interface ChatData {
  messages: ChatMessage[];
  isStreaming: boolean;
  currentSessionId: string | null;
  currentProjectId: string | null;
  currentAgentExecutionId: string | null;
  agentEventsByExecutionId: Record<string, AgentEventEnvelope[]>;
  agentLivenessByExecutionId: Record<string, AgentRuntimeLiveness>;
  agentRunsByExecutionId: Record<string, AgentRunSummary>;
  extensionUiRequests: AgentExtensionUiRequest[];
  extensionUiStatuses: Record<string, AgentExtensionStatus>;
  extensionUiWidgets: Record<string, AgentExtensionWidget>;
  sessions: SessionSummary[];
  projects: ChatProjectSummary[];
  archivedSessions: SessionSummary[];
  pendingMessage: PendingChatMessage | null;
  pendingMessageQueue: PendingChatMessage[];
  runtimeStatus: ChatRuntimeStatus;
  runtimeError: string | null;
  // The fault behind `runtimeError`, which the gate's screen presents.
  runtimeFault: ClientFault | null;
  assistantDoneSignal: { sessionId: string; seq: number } | null;
  packageEvents: unknown[];
}

interface ChatActions {
  addMessage(message: ChatMessage): void;
  updateMessage(id: string, patch: Partial<ChatMessage>): void;
  appendToAssistant(id: string, chunk: string): void;
  appendReasoningToAssistant(id: string, chunk: string): void;
  replaceAssistantContent(id: string, content: string): void;
  setMessages(messages: ChatMessage[]): void;
  clearMessages(): void;
  recordAgentEvent(envelope: AgentEventEnvelope): void;
  upsertAgentLiveness(liveness: AgentRuntimeLiveness): void;
  clearAgentLiveness(executionId: string): void;
  upsertAgentRun(summary: AgentRunSummary): void;
  setCurrentAgentExecutionId(id: string | null): void;
  clearAgentSession(sessionId: string): void;
  setStreaming(on: boolean): void;
  markAssistantDone(sessionId: string): void;
  recordPackageEvent(event: unknown): void;
  enqueueExtensionUiRequest(request: AgentExtensionUiRequest): void;
  resolveExtensionUiRequest(id: string): void;
  setExtensionUiStatus(request: AgentExtensionUiRequest): void;
  setExtensionUiWidget(request: AgentExtensionUiRequest): void;
  setSessionId(id: string | null): void;
  setCurrentProjectId(id: string | null): void;
  setSessions(sessions: SessionSummary[]): void;
  setProjects(projects: ChatProjectSummary[]): void;
  setArchivedSessions(sessions: SessionSummary[]): void;
  queuePendingMessage(message: PendingChatMessage | null): void;
  dequeuePendingMessage(): void;
  setRuntimeStatus(status: ChatRuntimeStatus, error?: string | null, fault?: ClientFault | null): void;
}

export type ChatState = ChatData & ChatActions;

export const INITIAL_CHAT_STATE: ChatData = {
  messages: [],
  isStreaming: false,
  currentSessionId: null,
  currentProjectId: null,
  currentAgentExecutionId: null,
  agentEventsByExecutionId: {},
  agentLivenessByExecutionId: {},
  agentRunsByExecutionId: {},
  extensionUiRequests: [],
  extensionUiStatuses: {},
  extensionUiWidgets: {},
  sessions: [],
  projects: [],
  archivedSessions: [],
  pendingMessage: null,
  pendingMessageQueue: [],
  runtimeStatus: 'preparing',
  runtimeError: null,
  runtimeFault: null,
  assistantDoneSignal: null,
  packageEvents: [],
};

// One shared empty list for messages without a run, so their readers keep
// an identical value across store changes.
export const NO_AGENT_EVENTS: readonly AgentEventEnvelope[] = Object.freeze([]);

type Patch = Partial<ChatData> | ChatData;

// The last replacement of one message: the list before and after and the
// place, so the per-message subscriptions wake that message's readers
// without comparing the whole list on every streaming delta.
export interface MessagePatch {
  from: ChatMessage[];
  to: ChatMessage[];
  index: number;
}
let lastPatch: MessagePatch | null = null;
export const lastMessagePatch = (): MessagePatch | null => lastPatch;

function patchMessage(s: ChatData, id: string, change: (m: ChatMessage) => Partial<ChatMessage> | null): Patch {
  // Ids are unique and the message being changed is nearly always the newest.
  let at = s.messages.length - 1;
  while (at >= 0 && s.messages[at].id !== id) at -= 1;
  if (at < 0) return s;
  const patch = change(s.messages[at]);
  if (!patch) return s;
  const messages = s.messages.slice();
  messages[at] = { ...messages[at], ...patch };
  lastPatch = { from: s.messages, to: messages, index: at };
  return { messages };
}

const assistantOnly = (s: ChatData, id: string, change: (m: ChatMessage) => Partial<ChatMessage>) =>
  patchMessage(s, id, (m) => (m.role === 'assistant' ? change(m) : null));

function without<T>(map: Record<string, T>, keys: string[]): Record<string, T> {
  const next = { ...map };
  for (const key of keys) delete next[key];
  return next;
}

// The same state when every field already has its value, so nobody is notified.
function unchanged(s: ChatData, patch: Partial<ChatData>): Patch {
  return (Object.keys(patch) as Array<keyof ChatData>).every((k) => Object.is(s[k], patch[k])) ? s : patch;
}

const extensionKey = (r: AgentExtensionUiRequest, field: unknown) => `${r.sessionId}:${r.extensionId}:${String(field)}`;

export const useChatStore = create<ChatState>((set) => ({
  ...INITIAL_CHAT_STATE,

  addMessage: (message) => set((s) => ({ messages: [...s.messages, message] })),
  updateMessage: (id, patch) => set((s) => patchMessage(s, id, () => patch)),
  appendToAssistant: (id, chunk) => set((s) => assistantOnly(s, id, (m) => ({ content: m.content + chunk }))),
  appendReasoningToAssistant: (id, chunk) =>
    set((s) => assistantOnly(s, id, (m) => ({ reasoningContent: (m.reasoningContent ?? '') + chunk }))),
  replaceAssistantContent: (id, content) => set((s) => assistantOnly(s, id, () => ({ content }))),
  setMessages: (messages) => set({ messages }),
  clearMessages: () => set((s) => (s.messages.length === 0 ? s : { messages: [] })),

  recordAgentEvent: (envelope) =>
    set((s) => {
      const before = s.agentEventsByExecutionId[envelope.executionId] ?? [];
      const after = recordAgentActivityEvent(before, envelope, AGENT_EVENTS_PER_RUN);
      if (after === before) return s;
      return { agentEventsByExecutionId: { ...s.agentEventsByExecutionId, [envelope.executionId]: after } };
    }),
  upsertAgentLiveness: (liveness) =>
    set((s) => ({ agentLivenessByExecutionId: { ...s.agentLivenessByExecutionId, [liveness.executionId]: liveness } })),
  clearAgentLiveness: (executionId) =>
    set((s) =>
      executionId in s.agentLivenessByExecutionId
        ? { agentLivenessByExecutionId: without(s.agentLivenessByExecutionId, [executionId]) }
        : s,
    ),
  upsertAgentRun: (summary) =>
    set((s) => ({ agentRunsByExecutionId: { ...s.agentRunsByExecutionId, [summary.executionId]: summary } })),
  setCurrentAgentExecutionId: (currentAgentExecutionId) => set((s) => unchanged(s, { currentAgentExecutionId })),
  clearAgentSession: (sessionId) =>
    set((s) => {
      const runIds = Object.keys(s.agentRunsByExecutionId).filter((id) => s.agentRunsByExecutionId[id].sessionId === sessionId);
      const liveIds = Object.keys(s.agentLivenessByExecutionId).filter(
        (id) => s.agentLivenessByExecutionId[id].sessionId === sessionId,
      );
      const followed = s.currentAgentExecutionId;
      const followedHere = followed !== null && s.agentRunsByExecutionId[followed]?.sessionId === sessionId;
      if (runIds.length === 0 && liveIds.length === 0 && !followedHere) return s;
      return {
        agentRunsByExecutionId: without(s.agentRunsByExecutionId, runIds),
        agentLivenessByExecutionId: without(s.agentLivenessByExecutionId, liveIds),
        currentAgentExecutionId: followedHere ? null : followed,
      };
    }),
  setStreaming: (isStreaming) => set((s) => unchanged(s, { isStreaming })),
  markAssistantDone: (sessionId) =>
    set((s) => ({ assistantDoneSignal: { sessionId, seq: (s.assistantDoneSignal?.seq ?? 0) + 1 } })),
  recordPackageEvent: (event) => set((s) => ({ packageEvents: [...s.packageEvents, event].slice(-MAX_PACKAGE_EVENTS) })),

  enqueueExtensionUiRequest: (request) =>
    set((s) =>
      s.extensionUiRequests.some((r) => r.id === request.id)
        ? s
        : { extensionUiRequests: [...s.extensionUiRequests, request].slice(-MAX_EXTENSION_UI_REQUESTS) },
    ),
  resolveExtensionUiRequest: (id) =>
    set((s) =>
      s.extensionUiRequests.some((r) => r.id === id)
        ? { extensionUiRequests: s.extensionUiRequests.filter((r) => r.id !== id) }
        : s,
    ),
  setExtensionUiStatus: (request) =>
    set((s) => {
      const key = extensionKey(request, request.statusKey);
      if (typeof request.statusText !== 'string')
        return key in s.extensionUiStatuses ? { extensionUiStatuses: without(s.extensionUiStatuses, [key]) } : s;
      const status: AgentExtensionStatus = {
        key: String(request.statusKey),
        sessionId: request.sessionId,
        executionId: request.executionId,
        extensionId: request.extensionId,
        text: request.statusText,
      };
      return { extensionUiStatuses: { ...s.extensionUiStatuses, [key]: status } };
    }),
  setExtensionUiWidget: (request) =>
    set((s) => {
      const key = extensionKey(request, request.widgetKey);
      if (!Array.isArray(request.widgetLines))
        return key in s.extensionUiWidgets ? { extensionUiWidgets: without(s.extensionUiWidgets, [key]) } : s;
      const widget: AgentExtensionWidget = {
        key: String(request.widgetKey),
        sessionId: request.sessionId,
        executionId: request.executionId,
        extensionId: request.extensionId,
        lines: request.widgetLines.map(String),
        placement: request.widgetPlacement === 'belowEditor' ? 'belowEditor' : 'aboveEditor',
      };
      return { extensionUiWidgets: { ...s.extensionUiWidgets, [key]: widget } };
    }),

  setSessionId: (currentSessionId) => set((s) => unchanged(s, { currentSessionId })),
  setCurrentProjectId: (currentProjectId) => set((s) => unchanged(s, { currentProjectId })),
  setSessions: (sessions) => set({ sessions }),
  setProjects: (projects) => set({ projects }),
  setArchivedSessions: (archivedSessions) => set({ archivedSessions }),
  queuePendingMessage: (message) =>
    set((s) => {
      if (message === null) return { pendingMessage: null, pendingMessageQueue: [] };
      const pendingMessageQueue = [...s.pendingMessageQueue, message];
      return { pendingMessageQueue, pendingMessage: pendingMessageQueue[0] };
    }),
  dequeuePendingMessage: () =>
    set((s) => {
      const pendingMessageQueue = s.pendingMessageQueue.slice(1);
      return { pendingMessageQueue, pendingMessage: pendingMessageQueue[0] ?? null };
    }),
  setRuntimeStatus: (runtimeStatus, runtimeError = null, runtimeFault = null) =>
    set((s) => unchanged(s, { runtimeStatus, runtimeError, runtimeFault })),
}));

// Readings other screens take from the store.

const ACTIVE = new Set(['queued', 'running']);

export function hasActiveTask(s: ChatData): boolean {
  return s.isStreaming || s.pendingMessage !== null || Object.values(s.agentRunsByExecutionId).some((r) => ACTIVE.has(r.status));
}

export function sessionActivity(s: ChatData): Record<string, 'running'> {
  const activity: Record<string, 'running'> = {};
  for (const run of Object.values(s.agentRunsByExecutionId)) if (ACTIVE.has(run.status)) activity[run.sessionId] = 'running';
  if (s.isStreaming && s.currentSessionId) activity[s.currentSessionId] = 'running';
  return activity;
}
