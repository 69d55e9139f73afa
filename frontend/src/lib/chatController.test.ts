import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../test/fakeShell';

const fake = createFakeShell();
vi.mock('../shell', async (load) => ({
  ...(await load<typeof import('../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
  openDialog: vi.fn(async () => ['/home/a/proj']),
}));

const { INITIAL_CHAT_STATE, useChatStore } = await import('../stores/chatStore');
const { useToastStore } = await import('../stores/toastStore');
const controller = await import('./chatController');
const { handleAgentEvent } = await import('../hooks/shellEventHandlers');

const chat = () => useChatStore.getState();
const workspace = (n: number) => ({ id: `p${n}`, name: '会话工作区', root_path: `/d/workspaces/s${n}/` });
let prepared = 0;
const route = { accessMode: 'byok' as const, providerId: 'openai_compatible', accountId: 'acc', modelId: 'm1' };
const run = (status = 'running') => ({ executionId: 'run1', sessionId: 's1', status, startedAt: '2026-01-01T00:00:00Z', durationMs: null, fault: null });

function scriptHappyBackend() {
  prepared = 0;
  fake
    .on('chat_prepare_claimed_session_workspace', () => {
      prepared += 1;
      return { sessionId: `s${prepared}`, project: workspace(prepared) };
    })
    .on('chat_claim_prepared_session', true)
    .on('agent_session_bind', {})
    .on('agent_runtime_run', run())
    .on('agent_session_binding', null)
    .on('agent_session_unbind', null)
    .on('chat_release_failed_claimed_session', true)
    .on('chat_sync_archive_session', null)
    .on('chat_archive_session', null)
    .on('chat_list_archived_sessions', []);
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  fake.reset();
  controller.resetCloudSyncThrottle();
  controller.setStoredPermissionMode('default');
  useChatStore.setState(INITIAL_CHAT_STATE);
  useToastStore.setState({ toasts: [] });
  scriptHappyBackend();
});
afterEach(() => vi.useRealTimers());

const ID = /^\d+-[0-9a-z]{1,7}$/;

describe('sending', () => {
  it('paints both messages before any command answers, then claims, binds and runs with the page ids', async () => {
    const pending = controller.sendMessage('  你好 ', undefined, { modelRoute: route });
    expect(chat().messages.map((m) => [m.role, m.content])).toEqual([['user', '你好'], ['assistant', '']]);
    expect(chat().isStreaming).toBe(true);
    expect(await pending).toBe('s1');
    expect(fake.names().slice(0, 5)).toEqual([
      'chat_prepare_claimed_session_workspace', 'chat_prepare_claimed_session_workspace', 'chat_prepare_claimed_session_workspace',
      'chat_claim_prepared_session', 'agent_session_bind',
    ]);
    const bind = fake.calls.find((c) => c.cmd === 'agent_session_bind')!.args.request;
    expect(bind).toEqual({ sessionId: 's1', modelRoute: route, preferredPluginIds: [], permissionMode: 'default', responseLocale: 'zh-CN' });
    const request = fake.calls.find((c) => c.cmd === 'agent_runtime_run')!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({ sessionId: 's1', prompt: '你好', thinkingLevel: 'off', permissionMode: 'default' });
    expect(request.clientUserMessageId).toMatch(ID);
    expect(request.clientAssistantMessageId).toMatch(ID);
    expect(chat().messages.map((m) => m.id)).toEqual([request.clientUserMessageId, request.clientAssistantMessageId]);
    expect(chat().messages[1].agentExecutionId).toBe('run1');
    expect(chat()).toMatchObject({ currentSessionId: 's1', currentAgentExecutionId: 'run1', isStreaming: true });
    expect(chat().sessions[0]).toMatchObject({ id: 's1', preview: '你好', pendingSync: true, llmProviderId: 'openai_compatible' });
  });

  it('queues a message while busy without any command; skipQueue sends at once', async () => {
    await controller.sendMessage('first', undefined, { modelRoute: route });
    const before = fake.calls.length;
    expect(await controller.sendMessage('second', undefined, { modelRoute: route, permissionMode: 'auto_review' })).toBe('s1');
    expect(fake.calls.length).toBe(before);
    expect(chat().pendingMessage).toMatchObject({ sessionId: 's1', content: 'second', permissionMode: 'auto_review' });
    fake.on('agent_runtime_run', { ...run(), executionId: 'run2' });
    expect(await controller.sendMessage('third', { model: 'm', reasoningMode: 'high' }, { modelRoute: route, skipQueue: true })).toBe('s1');
    const last = fake.calls.filter((c) => c.cmd === 'agent_runtime_run').at(-1)!.args.request as Record<string, unknown>;
    expect(last).toMatchObject({ prompt: 'third', thinkingLevel: 'high' });
  });

  it('does not queue while the first send of a new conversation is still being prepared', async () => {
    useChatStore.setState({ isStreaming: true });
    expect(await controller.sendMessage('x', undefined, { modelRoute: route })).toBe('s1');
    expect(chat().pendingMessage).toBeNull();
  });

  it('fails with the generic fault after two warm-ups when every claim answers false', async () => {
    fake.on('chat_claim_prepared_session', false);
    expect(await controller.sendMessage('hi', undefined, { modelRoute: route })).toBeNull();
    expect(fake.names().filter((n) => n === 'chat_prepare_claimed_session_workspace')).toHaveLength(6);
    expect(chat().messages[1]).toMatchObject({ error: true });
    expect(chat().messages[1].content).toContain('OVX-CORE-9001');
    expect(chat().isStreaming).toBe(false);
  });

  it('releases a session it claimed when the bind fails, and keeps a reused one', async () => {
    fake.on('agent_session_bind', () => {
      throw backendFault('OVX-RUNTIME-3003');
    });
    expect(await controller.sendMessage('hi', undefined, { modelRoute: route })).toBeNull();
    const names = fake.names();
    expect(names.slice(names.indexOf('agent_session_bind'), names.indexOf('agent_session_bind') + 3)).toEqual([
      'agent_session_bind', 'agent_session_unbind', 'chat_release_failed_claimed_session',
    ]);
    expect(chat().sessions).toEqual([]);
    expect(chat().currentSessionId).toBeNull();
    expect(chat().messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(chat().messages[1].content).toContain('OVX-RUNTIME-3003');

    useChatStore.setState({ currentSessionId: 'kept', sessions: [{ id: 'kept', title: null, updatedAt: '', preview: 'x', source: 'local' }] });
    fake.on('chat_ensure_session_workspace', workspace(9));
    await controller.sendMessage('again', undefined, { modelRoute: route });
    expect(fake.calls.filter((c) => c.cmd === 'agent_session_unbind')).toHaveLength(1);
    expect(chat().sessions.map((s) => s.id)).toEqual(['kept']);
  });

  it('falls back to the stored permission mode and fails without a route', async () => {
    controller.setStoredPermissionMode('auto_review');
    useChatStore.setState({
      sessions: [{ id: 'r', title: null, updatedAt: '', preview: 'p', source: 'local', llmAccessMode: 'managed', llmProviderId: 'orvane', llmAccountId: null, llmModel: 'deepseek-chat' }],
      currentSessionId: 'r',
    });
    fake.on('chat_ensure_session_workspace', workspace(7));
    await controller.sendMessage('hello', { model: 'x', reasoningMode: 'max' });
    const request = fake.calls.find((c) => c.cmd === 'agent_runtime_run')!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({
      permissionMode: 'auto_review', thinkingLevel: 'max',
      modelRoute: { accessMode: 'managed', providerId: 'orvane', accountId: null, modelId: 'x' },
    });
    useChatStore.setState({ sessions: [{ id: 'r', title: null, updatedAt: '', preview: 'p', source: 'local' }], isStreaming: false, currentAgentExecutionId: null });
    expect(await controller.sendMessage('no route')).toBeNull();
    expect(chat().messages.at(-1)!.content).toContain('OVX-CORE-9001');
  });
});

describe('lists', () => {
  it('fetches the cloud snapshot at most once a minute', async () => {
    vi.useFakeTimers();
    fake.on('chat_list_sessions', []).on('chat_sync_snapshot', { enabled: true, sessions: [{ id: 'c1', title: 'cloud', updated_at: '2026-01-01T00:00:00Z', pinned_at: null }] });
    const snapshots = () => fake.names().filter((n) => n === 'chat_sync_snapshot').length;
    await controller.loadSessions();
    vi.advanceTimersByTime(10_000);
    await controller.loadSessions();
    expect(snapshots()).toBe(1);
    expect(chat().sessions).toMatchObject([{ id: 'c1', source: 'cloud', title: 'cloud' }]);
    vi.advanceTimersByTime(51_000);
    await controller.loadSessions();
    expect(snapshots()).toBe(2);
  });

  it('keeps cloud entries when the snapshot says sync is off, and maps stored sessions', async () => {
    useChatStore.setState({ sessions: [{ id: 'c0', title: 't', updatedAt: '2026-01-01T00:00:00Z', preview: null, source: 'cloud' }] });
    fake.on('chat_sync_snapshot', { enabled: false, sessions: [] }).on('chat_list_sessions', [
      { id: 'a', updated_at: '2025-01-02T09:00:00Z', thinking_type: 'enabled', reasoning_effort: 'xhigh', project_id: 'p', project_name: '会话工作区', project_path: '/d/workspaces/x/' },
      { id: 'b', updated_at: '2025-01-02T10:00:00+08:00', thinking_type: 'enabled', reasoning_effort: 'high', llm_model: ' ' },
      { id: 'c', updated_at: '2025-01-01T00:00:00Z', thinking_type: 'disabled', reasoning_effort: 'high', project_id: 'q', project_name: 'Mine', project_path: '/home/a/mine' },
    ]);
    await controller.loadSessions();
    const byId = Object.fromEntries(chat().sessions.map((s) => [s.id, s]));
    expect(byId.a).toMatchObject({ reasoningMode: 'medium', projectId: null, projectName: null, projectPath: null, agentCwd: '/d/workspaces/x/', messageCount: 0, llmModel: 'default', source: 'local' });
    expect(byId.b).toMatchObject({ reasoningMode: 'high', llmModel: 'default' });
    expect(byId.c).toMatchObject({ reasoningMode: 'disabled', projectId: 'q', agentCwd: '/home/a/mine' });
    // 10:00+08:00 is 02:00Z, before 09:00Z: instants, not text.
    expect(chat().sessions.map((s) => s.id)).toEqual(['c0', 'a', 'b', 'c']);
  });

  it('lists projects without session workspaces', async () => {
    fake.on('project_context_list_projects', [workspace(1), { id: 'real', name: 'Real', root_path: '/home/a/real' }]);
    await controller.loadProjects();
    expect(chat().projects).toEqual([{ id: 'real', name: 'Real', rootPath: '/home/a/real' }]);
    fake.on('project_context_list_projects', { not: 'a list' });
    await controller.loadProjects();
    expect(chat().projects).toEqual([]);
  });

  it('archives cloud entries in the cloud only, local ones in both, and answers the failed ids', async () => {
    useChatStore.setState({
      sessions: [
        { id: 'cloud', title: null, updatedAt: '', preview: null, source: 'cloud' },
        { id: 'local', title: null, updatedAt: '', preview: null, source: 'local' },
        { id: 'bad', title: null, updatedAt: '', preview: null, source: 'local' },
      ],
    });
    fake.on('chat_archive_session', (args: Record<string, unknown>) => {
      if (args.sessionId === 'bad') throw backendFault('OVX-CORE-9001');
      return null;
    });
    expect(await controller.archiveSessions(['cloud', 'local', 'bad', 'local'])).toEqual({ failedIds: ['bad'] });
    expect(fake.calls.filter((c) => c.cmd.includes('archive_session')).map((c) => `${c.cmd}:${c.args.sessionId}`)).toEqual([
      'chat_sync_archive_session:cloud', 'chat_sync_archive_session:local', 'chat_archive_session:local',
      'chat_sync_archive_session:bad', 'chat_archive_session:bad',
    ]);
    expect(chat().sessions.map((s) => s.id)).toEqual(['bad']);
    expect(useToastStore.getState().toasts).toHaveLength(1);
  });

  it('says the cloud copy was kept when sync is on and the cloud archive failed', async () => {
    fake.on('chat_list_sessions', []).on('chat_sync_snapshot', { enabled: true, sessions: [] });
    await controller.loadSessions();
    useChatStore.setState({ sessions: [{ id: 'l', title: null, updatedAt: '', preview: null, source: 'local' }] });
    fake.on('chat_sync_archive_session', () => {
      throw backendFault('OVX-CORE-9001');
    });
    expect(await controller.archiveSessions(['l'])).toEqual({ failedIds: [] });
    expect(useToastStore.getState().toasts).toMatchObject([{ kind: 'info', message: '云端副本未能删除，已保留在云端。' }]);
  });

  it('drops a history answer that arrives after the user switched away', async () => {
    let answer: (rows: unknown) => void = () => {};
    fake.on('chat_load_history', () => new Promise((resolve) => (answer = resolve))).on('agent_runtime_active_run', null);
    const first = controller.switchToSession('old');
    useChatStore.setState({ currentSessionId: 'new' });
    answer([{ id: 'm', role: 'user', content: 'late', created_at: '2026-01-01T00:00:00Z' }]);
    await first;
    expect(chat().messages).toEqual([]);
    expect(fake.calls.find((c) => c.cmd === 'chat_load_history')!.args).toEqual({ sessionId: 'old', limit: 200 });
  });

  it('hands the events that arrive while the history is read to the message the history brings', async () => {
    let answer: (rows: unknown) => void = () => {};
    fake.on('chat_load_history', () => new Promise((resolve) => (answer = resolve))).on('agent_runtime_active_run', null);
    const switching = controller.switchToSession('s1');
    const envelope = (sequence: number, event: Record<string, unknown>) => ({ eventId: `e${sequence}`, executionId: 'run1', sessionId: 's1', sequence, emittedAt: '', event });
    handleAgentEvent(envelope(1, { kind: 'message', role: 'assistant', sourceType: 'message_start', text: '' }));
    handleAgentEvent(envelope(2, { kind: 'message', role: 'assistant', sourceType: 'message_update', deltaType: 'text_delta', text: 'all checked' }));
    handleAgentEvent(envelope(3, { kind: 'settled', status: 'completed', summary: run('completed') }));
    await vi.waitFor(() => expect(fake.names()).toContain('chat_load_history'));
    answer([
      { id: 'u', role: 'user', content: 'q', created_at: '2026-01-01T00:00:00Z' },
      { id: 'a', role: 'assistant', content: '', metadata: { agentExecutionId: 'run1' } },
    ]);
    await switching;
    expect(chat().messages[1]).toMatchObject({ content: 'all checked', agentRunSummary: { status: 'completed' } });
    expect(chat()).toMatchObject({ isStreaming: false, currentAgentExecutionId: null });
    // Once the conversation is on screen, events are handled as they come.
    handleAgentEvent(envelope(4, { kind: 'message', role: 'assistant', sourceType: 'message_end', deltaType: 'done', text: 'all checked.' }));
    expect(chat().messages[1].content).toBe('all checked.');
  });

  it('maps stored messages and follows an active run on switch', async () => {
    fake
      .on('chat_load_history', [
        { id: 'sys', role: 'system', content: 'x' },
        { id: 'u', role: 'user', content: 'q', created_at: '2026-01-01T00:00:00Z' },
        { id: 't', role: 'tool', content: '{}' },
        { id: 'a', role: 'assistant', content: 'r', reasoning_duration_ms: -5, metadata: { execution_id: 'e1', fault: backendFault('OVX-RUNTIME-3003'), agentRunSummary: run('failed') } },
      ])
      .on('agent_runtime_active_run', run('running'));
    await controller.switchToSession('s1');
    expect(chat().messages.map((m) => m.role)).toEqual(['user', 'tool_call', 'assistant']);
    expect(chat().messages[2]).toMatchObject({ agentExecutionId: 'e1', durationMs: 0, error: true, messageKind: 'normal' });
    expect(chat()).toMatchObject({ currentAgentExecutionId: 'run1', isStreaming: true });
  });
});

describe('pools and start-up', () => {
  it('rejects with the runtime fault at 180 s when the prepare never answers', async () => {
    vi.useFakeTimers();
    fake.on('agent_runtime_prepare', () => new Promise(() => {}));
    const outcome = controller.prepareStartupEnvironment().then(() => 'resolved', (f: { code: string }) => f.code);
    await vi.advanceTimersByTimeAsync(179_999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('OVX-RUNTIME-3001');
  });

  it('needs a usable phase and a prepared session, then checks that session’s binding', async () => {
    fake.on('agent_runtime_prepare', { phase: 'error' });
    await expect(controller.prepareStartupEnvironment()).rejects.toMatchObject({ code: 'OVX-RUNTIME-3001' });
    fake.calls.length = 0;
    fake.on('agent_runtime_prepare', { phase: 'running' });
    await controller.prepareStartupEnvironment();
    expect(fake.calls.find((c) => c.cmd === 'agent_session_binding')?.args).toEqual({ sessionId: `s${prepared - 2}` });
    expect(fake.names().filter((n) => n === 'chat_prepare_claimed_session_workspace').length).toBeGreaterThanOrEqual(1);
  });

  it('rejects when the binding check outlasts its 90 s bound', async () => {
    vi.useFakeTimers();
    fake.on('agent_runtime_prepare', { phase: 'ready' }).on('agent_session_binding', () => new Promise(() => {}));
    const outcome = controller.prepareStartupEnvironment().catch((f: { code: string }) => f.code);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(await outcome).toBe('OVX-RUNTIME-3001');
  });

  it('remembers at most 100 warmed session projects', async () => {
    fake.on('chat_claim_prepared_session', false);
    for (let i = 0; i < 20; i += 1) {
      useChatStore.setState({ isStreaming: false, currentSessionId: null });
      await controller.sendMessage(`m${i}`, undefined, { modelRoute: route });
    }
    expect(prepared).toBeGreaterThan(100);
    expect(controller.warmedProjectCount()).toBeLessThanOrEqual(100);
  });

  it('adds a chosen folder as a project', async () => {
    fake.on('project_context_add_project', null).on('project_context_list_projects', [{ id: 'p', name: 'proj', root_path: '/home/a/proj' }]);
    await controller.addLocalProject();
    expect(fake.calls.find((c) => c.cmd === 'project_context_add_project')?.args).toEqual({ path: '/home/a/proj' });
    expect(chat().projects).toHaveLength(1);
  });

  it('restores the previous rating when saving it fails', async () => {
    useChatStore.setState({ messages: [{ id: 'a', role: 'assistant', content: 'x', feedback: 'up' }] });
    fake.on('chat_set_message_feedback', () => {
      throw backendFault('OVX-CORE-9001');
    });
    const saving = controller.setChatMessageFeedback('a', 'down');
    expect(chat().messages[0].feedback).toBe('down');
    await saving;
    expect(chat().messages[0].feedback).toBe('up');
  });
});
