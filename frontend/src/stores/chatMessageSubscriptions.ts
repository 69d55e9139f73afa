// Per-message and per-run subscriptions to the chat store. One store
// listener compares the changed parts by identity and wakes only the readers
// of the message or run that changed, so a streaming delta costs one
// message's render however long the conversation is.

import { useMemo, useSyncExternalStore } from 'react';
import { lastMessagePatch, NO_AGENT_EVENTS, useChatStore, type AgentEventEnvelope, type AgentRunSummary, type ChatMessage, type ChatState } from './chatStore';

type Listeners = Map<string, Set<() => void>>;
const messageListeners: Listeners = new Map();
const runListeners: Listeners = new Map();
const idListeners = new Set<() => void>();
const turnListeners = new Set<() => void>();
let ids: string[] = useChatStore.getState().messages.map((m) => m.id);
let turns = countTurns(useChatStore.getState().messages);
let previous: ChatState = useChatStore.getState();

function countTurns(messages: ChatMessage[]): number {
  let n = 0;
  for (const m of messages) if (m.role === 'user') n += 1;
  return n;
}

function wake(listeners: Listeners, key: string): void {
  for (const listener of [...(listeners.get(key) ?? [])]) listener();
}

function sameIds(messages: ChatMessage[]): boolean {
  return messages.length === ids.length && messages.every((m, i) => m.id === ids[i]);
}

function recount(messages: ChatMessage[]): void {
  const next = countTurns(messages);
  if (next === turns) return;
  turns = next;
  for (const listener of [...turnListeners]) listener();
}

// A change the store made to one message in place of the list before: only
// that message's readers (and the turn count, if its role changed) wake.
function wakeOnePatched(state: ChatState, before: ChatState): boolean {
  const patch = lastMessagePatch();
  if (!patch || patch.from !== before.messages || patch.to !== state.messages) return false;
  const now = state.messages[patch.index];
  const was = before.messages[patch.index];
  if (now.id !== was.id) return false;
  if (now.role !== was.role) recount(state.messages);
  wake(messageListeners, now.id);
  return true;
}

useChatStore.subscribe((state) => {
  const before = previous;
  previous = state;
  if (state.messages !== before.messages && !wakeOnePatched(state, before)) {
    if (!sameIds(state.messages)) {
      ids = state.messages.map((m) => m.id);
      for (const listener of [...idListeners]) listener();
      for (const m of state.messages) wake(messageListeners, m.id);
    } else {
      state.messages.forEach((m, i) => m !== before.messages[i] && wake(messageListeners, m.id));
    }
    recount(state.messages);
  }
  if (state.agentRunsByExecutionId !== before.agentRunsByExecutionId || state.agentEventsByExecutionId !== before.agentEventsByExecutionId) {
    for (const runId of runListeners.keys()) {
      if (
        state.agentRunsByExecutionId[runId] !== before.agentRunsByExecutionId[runId] ||
        state.agentEventsByExecutionId[runId] !== before.agentEventsByExecutionId[runId]
      )
        wake(runListeners, runId);
    }
  }
});

function subscriber(listeners: Listeners, key: string) {
  return (listener: () => void) => {
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    set.add(listener);
    return () => {
      set!.delete(listener);
      if (set!.size === 0) listeners.delete(key);
    };
  };
}

const subscribeIds = (listener: () => void) => {
  idListeners.add(listener);
  return () => idListeners.delete(listener);
};

export function useChatMessageIds(): string[] {
  return useSyncExternalStore(subscribeIds, () => ids);
}

const subscribeTurns = (listener: () => void) => {
  turnListeners.add(listener);
  return () => turnListeners.delete(listener);
};

// The conversation's number of user messages.
export function useChatTurnCount(): number {
  return useSyncExternalStore(subscribeTurns, () => turns);
}

// `index` is where the message usually is, so finding it costs nothing.
export function useChatMessage(id: string, index: number): ChatMessage | undefined {
  const read = () => {
    const messages = useChatStore.getState().messages;
    return messages[index]?.id === id ? messages[index] : messages.find((m) => m.id === id);
  };
  const subscribe = useMemo(() => subscriber(messageListeners, id), [id]);
  return useSyncExternalStore(subscribe, read);
}

const NO_RUN = '';

export function useAgentRunRecord(runId: string | undefined): { run: AgentRunSummary | undefined; events: readonly AgentEventEnvelope[] } {
  const subscribe = useMemo(() => subscriber(runListeners, runId ?? NO_RUN), [runId]);
  const run = useSyncExternalStore(subscribe, () => (runId ? useChatStore.getState().agentRunsByExecutionId[runId] : undefined));
  const events = useSyncExternalStore(subscribe, () =>
    runId ? (useChatStore.getState().agentEventsByExecutionId[runId] ?? NO_AGENT_EVENTS) : NO_AGENT_EVENTS,
  );
  return { run, events };
}
