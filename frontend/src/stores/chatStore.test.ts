import { beforeEach, describe, expect, it } from 'vitest';
import { hasActiveTask, INITIAL_CHAT_STATE, sessionActivity, useChatStore, type PendingChatMessage } from './chatStore';
import type { AgentEventEnvelope, AgentExtensionUiRequest } from '../lib/agentActivity';

const chat = () => useChatStore.getState();
beforeEach(() => useChatStore.setState(INITIAL_CHAT_STATE));

const envelope = (eventId: string, event: AgentEventEnvelope['event'], sequence = 1): AgentEventEnvelope => ({
  eventId, executionId: 'run1', sessionId: 's1', sequence, emittedAt: '2026-01-01T00:00:00Z', event,
});
const request = (id: string, extra: Record<string, unknown> = {}): AgentExtensionUiRequest => ({
  id, sessionId: 's1', executionId: 'run1', extensionId: 'pi-extension', method: 'select', ...extra,
});

function notifications(work: () => void): number {
  let count = 0;
  const stop = useChatStore.subscribe(() => (count += 1));
  work();
  stop();
  return count;
}

describe('chat store', () => {
  it('changes messages by id, streaming only into assistant messages', () => {
    const s = chat();
    s.addMessage({ id: 'u', role: 'user', content: 'hi' });
    s.addMessage({ id: 'a', role: 'assistant', content: '' });
    s.appendToAssistant('a', 'Hel');
    s.appendToAssistant('a', 'lo');
    s.appendToAssistant('u', '!');
    s.appendReasoningToAssistant('a', 'why');
    s.replaceAssistantContent('u', 'no');
    s.updateMessage('a', { durationMs: 5 });
    expect(chat().messages).toEqual([
      { id: 'u', role: 'user', content: 'hi' },
      { id: 'a', role: 'assistant', content: 'Hello', reasoningContent: 'why', durationMs: 5 },
    ]);
    expect(notifications(() => {
      s.updateMessage('missing', { content: 'x' });
      s.appendToAssistant('u', 'x');
      s.clearAgentLiveness('none');
      s.resolveExtensionUiRequest('none');
    })).toBe(0);
  });

  it('records activity per run and ignores repeats and user messages without notifying', () => {
    chat().recordAgentEvent(envelope('e1', { kind: 'message', role: 'assistant', phase: 'start', text: 'a' }));
    const list = chat().agentEventsByExecutionId.run1;
    expect(list).toHaveLength(1);
    expect(notifications(() => {
      chat().recordAgentEvent(envelope('e1', { kind: 'message', role: 'assistant', phase: 'start', text: 'a' }));
      chat().recordAgentEvent(envelope('e2', { kind: 'message', role: 'user', phase: 'start', text: 'b' }));
    })).toBe(0);
    expect(chat().agentEventsByExecutionId.run1).toBe(list);
  });

  it('queues pending messages head first', () => {
    const p = (content: string): PendingChatMessage => ({ sessionId: 's1', content });
    chat().queuePendingMessage(p('one'));
    chat().queuePendingMessage(p('two'));
    expect(chat().pendingMessage?.content).toBe('one');
    chat().dequeuePendingMessage();
    expect(chat().pendingMessage?.content).toBe('two');
    chat().dequeuePendingMessage();
    expect(chat()).toMatchObject({ pendingMessage: null, pendingMessageQueue: [] });
    chat().queuePendingMessage(p('a'));
    chat().queuePendingMessage(p('b'));
    chat().queuePendingMessage(null);
    expect(chat()).toMatchObject({ pendingMessage: null, pendingMessageQueue: [] });
  });

  it('keeps the last 20 distinct extension requests and the last 100 package events', () => {
    for (let i = 1; i <= 21; i += 1) chat().enqueueExtensionUiRequest(request(`r${i}`));
    chat().enqueueExtensionUiRequest(request('r5', { title: 'again' }));
    expect(chat().extensionUiRequests.map((r) => r.id)).toEqual(Array.from({ length: 20 }, (_, i) => `r${i + 2}`));
    expect(chat().extensionUiRequests.find((r) => r.id === 'r5')?.title).toBeUndefined();
    for (let i = 0; i < 105; i += 1) chat().recordPackageEvent({ n: i });
    expect(chat().packageEvents).toHaveLength(100);
    expect(chat().packageEvents[0]).toEqual({ n: 5 });
  });

  it('sets and clears extension statuses and widgets by session, extension and key', () => {
    chat().setExtensionUiStatus(request('x', { method: 'setStatus', statusKey: 'git', statusText: '' }));
    expect(chat().extensionUiStatuses['s1:pi-extension:git']).toEqual({
      key: 'git', sessionId: 's1', executionId: 'run1', extensionId: 'pi-extension', text: '',
    });
    chat().setExtensionUiStatus(request('y', { method: 'setStatus', statusKey: 'git' }));
    expect(chat().extensionUiStatuses).toEqual({});
    chat().setExtensionUiWidget(request('w', { method: 'setWidget', widgetKey: 'todo', widgetLines: ['a', 'b'] }));
    expect(chat().extensionUiWidgets['s1:pi-extension:todo']).toMatchObject({ lines: ['a', 'b'], placement: 'aboveEditor' });
    chat().setExtensionUiWidget(request('w2', { method: 'setWidget', widgetKey: 'todo' }));
    expect(chat().extensionUiWidgets).toEqual({});
  });

  it('clears a session’s runs and heartbeats, and the followed run only when it was that session’s', () => {
    const run = (executionId: string, sessionId: string) => ({ executionId, sessionId, status: 'running' });
    chat().upsertAgentRun(run('r1', 's1'));
    chat().upsertAgentRun(run('r2', 's2'));
    chat().upsertAgentLiveness({ executionId: 'r1', sessionId: 's1', phase: 'working', activeToolName: null, emittedAt: '' });
    chat().recordAgentEvent({ ...envelope('e', { kind: 'turn' }), executionId: 'r1' });
    chat().setCurrentAgentExecutionId('r2');
    chat().clearAgentSession('s1');
    expect(Object.keys(chat().agentRunsByExecutionId)).toEqual(['r2']);
    expect(chat().agentLivenessByExecutionId).toEqual({});
    expect(chat().agentEventsByExecutionId.r1).toHaveLength(1);
    expect(chat().currentAgentExecutionId).toBe('r2');
    chat().clearAgentSession('s2');
    expect(chat().currentAgentExecutionId).toBeNull();
  });

  it('counts done signals, runtime errors and the readings', () => {
    chat().markAssistantDone('s1');
    chat().markAssistantDone('s2');
    expect(chat().assistantDoneSignal).toEqual({ sessionId: 's2', seq: 2 });
    chat().setRuntimeStatus('error', 'broken');
    chat().setRuntimeStatus('ready');
    expect(chat()).toMatchObject({ runtimeStatus: 'ready', runtimeError: null });
    expect(hasActiveTask(chat())).toBe(false);
    chat().upsertAgentRun({ executionId: 'r', sessionId: 's9', status: 'queued' });
    useChatStore.setState({ isStreaming: true, currentSessionId: 's1' });
    expect(hasActiveTask(chat())).toBe(true);
    expect(sessionActivity(chat())).toEqual({ s9: 'running', s1: 'running' });
  });
});
