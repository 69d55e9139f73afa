import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore, type ChatMessage } from '../stores/chatStore';
import { useApprovalStore } from '../stores/approvalStore';
import { useGenerativeUiStore } from '../stores/generativeUiStore';
import { invoke } from '../shell';
import {
  handleAgentEvent,
  handleApprovalNeeded,
  handleRuntimeReadiness,
  handleUiArtifactChanged,
  SHELL_EVENT_HANDLERS,
} from './shellEventHandlers';
import { createEventRegistration, registerWithRetries, type ListenFn } from './useShellEvents';
import { cardModel } from '../lib/activityCard';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn(async () => null) }));

beforeEach(() => {
  vi.stubGlobal('window', { location: { hash: '' } });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

function fakeListen(failAt: number[] = []) {
  const live = new Map<string, number>();
  let calls = 0;
  const listenFn: ListenFn = async (event) => {
    calls += 1;
    if (failAt.includes(calls)) throw 'listen failed';
    live.set(event, (live.get(event) ?? 0) + 1);
    return () => live.set(event, (live.get(event) ?? 1) - 1);
  };
  return { listenFn, live };
}

const EVENTS: Array<[string, () => void]> = ['a', 'b', 'c', 'd'].map((e) => [e, () => {}]);

describe('event registration', () => {
  it('registers once per page life however often it is asked', async () => {
    const { listenFn, live } = fakeListen();
    const registerOnce = createEventRegistration(listenFn, EVENTS);
    await Promise.all([registerOnce(), registerOnce()]);
    await registerOnce();
    expect([...live.values()]).toEqual([1, 1, 1, 1]);
  });

  it('removes partial listeners when the third fails, so the retry leaves exactly one each', async () => {
    const { listenFn, live } = fakeListen([3]);
    const registerOnce = createEventRegistration(listenFn, EVENTS);
    await expect(registerOnce()).rejects.toMatchObject({ code: 'OVX-CORE-9001' });
    expect([...live.values()].every((n) => n === 0)).toBe(true);
    await registerOnce();
    expect([...live.values()]).toEqual([1, 1, 1, 1]);
  });

  it('tries three times at 0, +250 and +500 ms, then stops', async () => {
    const delays: number[] = [];
    let attempts = 0;
    const register = async () => {
      attempts += 1;
      throw 'no';
    };
    const scheduled: Array<() => void> = [];
    registerWithRetries(register, (work, ms) => {
      delays.push(ms);
      scheduled.push(work);
      return () => {};
    });
    // A failure is handled in a microtask; a macrotask runs after all of them.
    const settle = () => new Promise((done) => setTimeout(done, 0));
    for (let i = 0; i < 3; i += 1) {
      await settle();
      scheduled.shift()?.();
    }
    await settle();
    expect(attempts).toBe(3);
    expect(delays).toEqual([250, 500]);
    expect(scheduled).toEqual([]);
  });
});

const SESSION = 's1';
const assistant = (id: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role: 'assistant', content: '', ...extra });
let nextSequence = 0;
const event = (body: Record<string, unknown>, executionId = 'e1', sessionId = SESSION) => {
  nextSequence += 1;
  return { eventId: `ev${nextSequence}`, sequence: nextSequence, emittedAt: '2026-01-01T00:00:00Z', sessionId, executionId, event: body };
};

describe('agent event projection', () => {
  beforeEach(() =>
    useChatStore.setState({
      messages: [{ id: 'u', role: 'user', content: 'hi' }, assistant('a1')],
      currentSessionId: SESSION,
      currentAgentExecutionId: null,
      isStreaming: false,
      agentEventsByExecutionId: {},
      agentRunsByExecutionId: {},
      agentLivenessByExecutionId: { e1: { executionId: 'e1', sessionId: SESSION, phase: 'working', activeToolName: null, emittedAt: '' } },
      assistantDoneSignal: null,
    }),
  );
  const chat = () => useChatStore.getState();

  it('streams a reply into the newest assistant message and settles it', () => {
    handleAgentEvent(event({ kind: 'session', phase: 'start' }));
    expect(chat()).toMatchObject({ currentAgentExecutionId: 'e1', isStreaming: true });
    handleAgentEvent(event({ kind: 'message', role: 'assistant', sourceType: 'message_start', text: '' }));
    handleAgentEvent(event({ kind: 'message', role: 'assistant', deltaType: 'text_delta', text: 'Hel' }));
    handleAgentEvent(event({ kind: 'message', role: 'assistant', deltaType: 'text_delta', text: 'lo' }));
    handleAgentEvent(event({ kind: 'message', role: 'assistant', deltaType: 'done' }));
    handleAgentEvent(event({ kind: 'thinking', text: 'hmm' }));
    expect(chat().messages[1]).toMatchObject({ content: 'Hello', reasoningContent: 'hmm', agentExecutionId: 'e1' });
    const summary = { executionId: 'e1', sessionId: SESSION, status: 'completed', durationMs: 1200, fault: null };
    handleAgentEvent(event({ kind: 'settled', status: 'completed', summary }));
    expect(chat()).toMatchObject({ currentAgentExecutionId: null, isStreaming: false, agentLivenessByExecutionId: {} });
    expect(chat().messages[1]).toMatchObject({ durationMs: 1200, error: false, agentRunSummary: summary });
    expect(chat().messages[1].fault).toBeUndefined();
    expect(chat().assistantDoneSignal).toEqual({ sessionId: SESSION, seq: 1 });
    expect(chat().agentRunsByExecutionId.e1).toEqual(summary);
    expect(chat().agentEventsByExecutionId.e1.map((e) => e.event.kind)).toEqual(['session', 'message', 'thinking', 'settled']);
  });

  // The events in the shapes the back end sends them: a message's start and
  // end, and its text's own start, deltas and end.
  function streamMessage(text: string, stopReason: 'stop' | 'toolUse') {
    const message = { kind: 'message', role: 'assistant' };
    handleAgentEvent(event({ ...message, phase: 'start', deltaType: 'start', sourceType: 'message_start', stopReason: null, text: '' }));
    handleAgentEvent(event({ ...message, phase: 'start', deltaType: 'text_start', sourceType: 'message_update', stopReason: null, text: '' }));
    for (const piece of text.match(/.{1,40}/gs)!)
      handleAgentEvent(event({ ...message, phase: 'update', deltaType: 'text_delta', sourceType: 'message_update', stopReason: null, text: piece }));
    handleAgentEvent(event({ ...message, phase: 'end', deltaType: 'text_end', sourceType: 'message_update', stopReason: null, text: '' }));
    handleAgentEvent(event({ ...message, phase: 'end', deltaType: 'done', sourceType: 'message_end', stopReason, text }));
  }

  it("keeps a finished reply's text in its message only, and an explanation before a tool call in the run's activity", () => {
    const explanation = 'I will search the earlier conversations first.';
    const reply = 'report figure quarter revenue '.repeat(400);
    handleAgentEvent(event({ kind: 'session', phase: 'start' }));
    streamMessage(explanation, 'toolUse');
    handleAgentEvent(event({ kind: 'tool', phase: 'start', toolCallId: 'c1', toolName: 'session_search' }));
    handleAgentEvent(event({ kind: 'tool', phase: 'end', toolCallId: 'c1', toolName: 'session_search', isError: false }));
    streamMessage(reply, 'stop');
    handleAgentEvent(event({ kind: 'settled', status: 'completed', summary: { executionId: 'e1', sessionId: SESSION, status: 'completed' } }));
    expect(chat().messages[1].content).toBe(reply);
    const activity = chat().agentEventsByExecutionId.e1;
    const texts = activity.map((e) => e.event.text).filter((t) => typeof t === 'string' && t !== '');
    expect(texts).toEqual([explanation]);
    expect(cardModel(activity, chat().agentRunsByExecutionId.e1).steps).toMatchObject([{ kind: 'explained', explanation, actions: [{ event: { toolCallId: 'c1' } }] }]);
  });

  it('keeps a settled run settled when the tail of its reply arrives after the settlement', () => {
    handleAgentEvent(event({ kind: 'session', phase: 'start' }));
    handleAgentEvent(event({ kind: 'message', role: 'assistant', deltaType: 'text_delta', text: 'Hel' }));
    const summary = { executionId: 'e1', sessionId: SESSION, status: 'cancelled', durationMs: 800, fault: null };
    handleAgentEvent(event({ kind: 'settled', status: 'cancelled', summary }));
    handleAgentEvent(event({ kind: 'message', role: 'assistant', sourceType: 'message_end', text: 'Hel' }));
    handleAgentEvent(event({ kind: 'thinking', text: 'late' }));
    expect(chat()).toMatchObject({ currentAgentExecutionId: null, isStreaming: false });
  });

  // Opened before the run's row had its text: no message following the run, or its row still empty.
  it.each([
    { opened: [assistant('a1')] },
    { opened: [assistant('a1', { agentExecutionId: 'e1' })] },
  ])('reads the reply from the history when its run settles in a conversation opened while it streamed (%#)', async ({ opened }) => {
    useChatStore.setState({ messages: [{ id: 'u', role: 'user', content: 'hi' }, ...opened] });
    const rows = [
      { id: 'u', role: 'user', content: 'hi', created_at: '2026-01-01T00:00:00Z' },
      { id: 'a1', role: 'assistant', content: '已核对', created_at: '2026-01-01T00:00:01Z', metadata: { agentExecutionId: 'e1' } },
    ];
    vi.mocked(invoke).mockImplementation(async (cmd) => (cmd === 'chat_load_history' ? rows : null));
    const summary = { executionId: 'e1', sessionId: SESSION, status: 'completed', durationMs: 5, fault: null };
    handleAgentEvent(event({ kind: 'settled', status: 'completed', summary }));
    await vi.waitFor(() => expect(chat().messages.map((m) => m.content)).toEqual(['hi', '已核对']));
    vi.mocked(invoke).mockImplementation(async () => null);
  });

  it('changes no message for a run of another session that has no message here, but records it', () => {
    handleAgentEvent(event({ kind: 'message', role: 'assistant', deltaType: 'text_delta', text: 'x' }, 'e9', 'other'));
    expect(chat().messages[1].content).toBe('');
    expect(chat().agentEventsByExecutionId.e9).toHaveLength(1);
  });

  it('clears an earlier error on message_start and leaves streaming alone for a run that is not current', () => {
    useChatStore.setState({
      messages: [assistant('a1', { agentExecutionId: 'e1', error: true, fault: { schemaVersion: 1, code: 'OVX-CORE-9001', incidentId: 'x' } })],
      currentAgentExecutionId: 'e2',
      isStreaming: true,
    });
    handleAgentEvent(event({ kind: 'message', role: 'assistant', sourceType: 'message_start', text: 'a' }));
    expect(chat().messages[0]).toMatchObject({ error: false, fault: undefined, content: 'a' });
    useChatStore.setState({ currentAgentExecutionId: 'e2' });
    const fault = { schemaVersion: 1, code: 'OVX-RUNTIME-3003', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };
    handleAgentEvent(event({ kind: 'settled', status: 'failed', summary: { executionId: 'e1', sessionId: SESSION, status: 'failed', fault } }));
    expect(chat().messages[0]).toMatchObject({ error: true, fault });
    expect(chat()).toMatchObject({ currentAgentExecutionId: 'e2', isStreaming: true });
  });

  const readiness = [
    { payload: { phase: 'running' }, status: 'ready', text: null },
    { payload: { phase: 'ready' }, status: 'ready', text: null },
    { payload: { phase: 'preparing' }, status: 'preparing', text: null },
    { payload: { phase: 'failed' }, status: 'error', text: /OVX-RUNTIME-3001/ },
    {
      payload: { phase: 'error', fault: { schemaVersion: 1, code: 'OVX-RUNTIME-3003', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' } },
      status: 'error',
      text: /OVX-RUNTIME-3003/,
    },
  ];
  it('reads the back end\'s code-only readiness fault as its code, and keeps a preparation\'s own fault over it', () => {
    useChatStore.getState().setRuntimeStatus('preparing');
    handleRuntimeReadiness({ phase: 'error', fault: { code: 'OVX-RUNTIME-3001' } });
    expect(chat()).toMatchObject({ runtimeStatus: 'error', runtimeFault: { code: 'OVX-RUNTIME-3001' } });
    expect(chat().runtimeError).toMatch(/OVX-RUNTIME-3001/);
    const own = { schemaVersion: 1, code: 'OVX-RUNTIME-3003', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' } as const;
    useChatStore.getState().setRuntimeStatus('error', 'damaged', own);
    handleRuntimeReadiness({ phase: 'error', fault: { code: 'OVX-RUNTIME-3001' } });
    expect(chat()).toMatchObject({ runtimeError: 'damaged', runtimeFault: own });
  });

  for (const r of readiness) {
    it(`readiness ${r.payload.phase} gives ${r.status}`, () => {
      handleRuntimeReadiness(r.payload);
      expect(chat().runtimeStatus).toBe(r.status);
      if (r.text) expect(chat().runtimeError).toMatch(r.text);
      else expect(chat().runtimeError).toBeNull();
    });
  }
});

describe('generated UI refresh', () => {
  it('re-lists the named session on "ui-artifact:changed", and a failed list marks the workspace unavailable', async () => {
    useGenerativeUiStore.setState({ artifactsById: {}, artifactIdsBySession: {}, loadedSessionIds: [], error: null });
    const calls = vi.mocked(invoke);
    calls.mockClear();
    calls.mockResolvedValueOnce([{ id: 'ui-1' }, { id: 'ui-2' }]);
    await handleUiArtifactChanged({ sessionId: SESSION, artifactId: 'ui-2' });
    expect(calls).toHaveBeenCalledWith('ui_artifact_list_for_session', { sessionId: SESSION });
    expect(useGenerativeUiStore.getState()).toMatchObject({
      artifactIdsBySession: { [SESSION]: ['ui-1', 'ui-2'] },
      loadedSessionIds: [SESSION],
      error: null,
    });

    await handleUiArtifactChanged({ artifactId: 'ui-3' });
    expect(calls).toHaveBeenCalledTimes(1);

    calls.mockRejectedValueOnce({ schemaVersion: 1, code: 'OVX-CORE-9001', incidentId: 'x' });
    await handleUiArtifactChanged({ sessionId: SESSION });
    expect(useGenerativeUiStore.getState()).toMatchObject({
      artifactIdsBySession: { [SESSION]: ['ui-1', 'ui-2'] },
      error: 'workspace_unavailable',
    });
  });
});

describe('approval requests', () => {
  const needed = (key: unknown, pending: unknown) => ({ pending, sessionId: key });

  it('queues each pending call under its key, a repeated key replacing the older one', () => {
    useApprovalStore.setState({ pending: [] });
    expect(SHELL_EVENT_HANDLERS.filter(([event]) => event === 'approval:needed')).toHaveLength(1);
    handleApprovalNeeded(needed('ui-action:a:1', [{ arguments: { path: '/x' }, id: 'c1', tool_name: 'fs.read' }]));
    handleApprovalNeeded(needed('ui-action:b:2', [{ id: 'c2', tool_name: 'shell' }]));
    handleApprovalNeeded(needed('ui-action:a:1', [{ arguments: 1, id: 'c3', tool_name: 'fs.write' }]));
    for (const bad of [null, 'x', needed('', [{ id: 'c' }]), needed(5, [{ id: 'c' }]), needed('k', []), needed('k', 'x')])
      handleApprovalNeeded(bad);
    expect(useApprovalStore.getState().pending).toEqual([
      { key: 'ui-action:a:1', callId: 'c3', toolName: 'fs.write', arguments: 1 },
      { key: 'ui-action:b:2', callId: 'c2', toolName: 'shell', arguments: null },
    ]);
    useApprovalStore.getState().remove('ui-action:a:1');
    expect(useApprovalStore.getState().pending.map((p) => p.key)).toEqual(['ui-action:b:2']);
  });
});
