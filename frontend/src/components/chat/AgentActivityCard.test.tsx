// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../../test/fakeShell';
import { byText, click, mount, settle, type Mounted } from '../../test/render';
import type { AgentEventEnvelope, AgentRuntimeLiveness } from '../../lib/agentActivity';
import type { AwaitingCall } from '../../lib/activityCard';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));

const { AgentActivityCard } = await import('./AgentActivityCard');
const { AgentRuntimeControls } = await import('./AgentRuntimeControls');
const { plainText } = await import('../../lib/activityCard');
const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');

const NOW = Date.parse('2026-01-05T09:30:00Z');
const iso = (ms: number) => new Date(ms).toISOString();
let seq = 0;
const env = (event: Record<string, unknown>, at = NOW): AgentEventEnvelope => ({
  eventId: `e${++seq}`,
  executionId: 'run1',
  sessionId: 's1',
  sequence: seq,
  emittedAt: iso(at),
  event: event as AgentEventEnvelope['event'],
});
const beat = (ageMs: number): AgentRuntimeLiveness => ({ executionId: 'run1', sessionId: 's1', phase: 'working', activeToolName: null, emittedAt: iso(NOW - ageMs) });
const plan = (phase: string, statuses: string[]) =>
  env({ kind: 'plan', planId: 'p1', goal: '整理**报告**', phase, steps: statuses.map((status, i) => ({ id: `s${i}`, title: `第${i + 1}步`, status })) });

let view: Mounted | null = null;
beforeEach(() => {
  seq = 0;
  fake.reset();
  useChatStore.setState(INITIAL_CHAT_STATE);
});
afterEach(() => {
  view?.unmount();
  view = null;
});

const text = () => view!.container.textContent ?? '';
const q = (id: string) => view!.container.querySelector(`[data-testid=${id}]`);

describe('the activity card', () => {
  const cases: Array<{
    name: string;
    events: AgentEventEnvelope[];
    summary?: string;
    heartbeat?: AgentRuntimeLiveness;
    awaiting?: AwaitingCall[];
    tone?: string;
    has: string[];
    lacks?: string[];
  }> = [
    {
      name: 'a write waiting for approval, named by the heartbeat too',
      events: [env({ kind: 'tool', toolCallId: 'c1', toolName: 'write', phase: 'start' }, NOW - 5_000)],
      heartbeat: { ...beat(1_000), activeToolName: 'write' },
      awaiting: [{ callId: 'c1', toolName: 'write', toolServer: null }],
      tone: 'waiting',
      has: ['写入文件', '等待批准', '等待你批准：写入文件'],
      lacks: ['执行中', '正在执行', '已运行'],
    },
    {
      name: 'an MCP call waiting before its start arrived',
      events: [env({ kind: 'turn', phase: 'start' })],
      awaiting: [{ callId: 'c2', toolName: 'mcp__everything__echo', toolServer: 'everything' }],
      has: ['等待你批准：echo'],
      lacks: ['mcp__'],
    },
    {
      name: 'a run that ended with a declined write',
      events: [env({ kind: 'tool', toolCallId: 'c1', toolName: 'write', phase: 'end', isError: true, errorCode: 'declined' })],
      summary: 'completed',
      tone: 'muted',
      has: ['已完成 · 1 项操作被你拒绝', '已拒绝', '你拒绝了这次工具调用，它没有运行。'],
      lacks: ['失败'],
    },
    {
      name: 'a tool running for 75 s',
      events: [env({ kind: 'tool', toolCallId: 'c1', toolName: 'bash', phase: 'start' }, NOW - 75_000)],
      has: ['运行命令', '执行中', '已运行 1m 15s', '正在执行：运行命令'],
    },
    {
      name: 'a heartbeat 16 s old',
      events: [env({ kind: 'turn', phase: 'start' })],
      heartbeat: beat(16_000),
      has: ['执行环境暂时无响应', '正在处理下一步'],
      lacks: ['运行正常'],
    },
    { name: 'a fresh heartbeat', events: [env({ kind: 'turn', phase: 'start' })], heartbeat: { ...beat(15_000), phase: 'waiting_model' }, has: ['运行正常', '正在等待模型响应'] },
    { name: 'no heartbeat line once settled', events: [env({ kind: 'turn', phase: 'end' })], heartbeat: beat(16_000), summary: 'completed', has: ['已完成'], lacks: ['执行环境暂时无响应', '运行正常'] },
    {
      name: 'a completed plan with 3 of 5 steps unconfirmed',
      events: [plan('completed', ['completed', 'completed', 'pending', 'in_progress', 'pending'])],
      summary: 'completed',
      has: ['任务计划', '2 / 5', '执行已结束，3 项状态未确认', '整理报告'],
    },
    { name: 'an executing plan in a failed run', events: [plan('executing', ['pending'])], summary: 'failed', has: ['失败'], lacks: ['执行中'] },
    { name: 'a plan without steps while planning', events: [plan('planning', [])], has: ['正在分析任务并编制执行计划…'] },
    { name: 'no events yet', events: [], has: ['暂无运行活动'] },
    {
      name: 'a failed tool with its error code and a retry',
      events: [
        env({ kind: 'tool', toolCallId: 'c1', toolName: 'session_search', phase: 'end', isError: true, errorCode: 'execution_failed' }),
        env({ kind: 'retry', attempt: 2, phase: 'end', success: false, errorMessage: 'rate limited' }),
      ],
      has: ['搜索历史对话', '失败', '工具执行失败', 'rate limited', '第 2 次尝试'],
    },
  ];
  it.each(cases)('$name', async ({ events, summary, heartbeat, awaiting, tone, has, lacks }) => {
    const run = summary ? { executionId: 'run1', sessionId: 's1', status: summary } : undefined;
    view = await mount(<AgentActivityCard events={events} summary={run} durationText="5s" heartbeat={heartbeat} now={NOW} awaiting={awaiting} />);
    // A terminal card starts collapsed: open it to read it.
    if (summary) await click(view.container.querySelector('.answer-section__header'));
    for (const s of has) expect(text(), s).toContain(s);
    for (const s of lacks ?? []) expect(text(), s).not.toContain(s);
    if (tone) expect(q('activity-card')?.getAttribute('data-tone')).toBe(tone);
    // A declined call's note is not drawn as an error.
    expect(view.container.querySelector('.activity-row__error')?.textContent ?? '').not.toContain('你拒绝了');
  });

  it('shows the last 16 of 20 steps, numbered from the start of the run', async () => {
    const events = Array.from({ length: 20 }, (_, i) => [
      env({ kind: 'message', role: 'assistant', stopReason: 'toolUse', text: `**第 ${i + 1} 步**说明`, phase: 'end' }),
      env({ kind: 'tool', toolCallId: `c${i}`, toolName: 'read', phase: 'end' }),
    ]).flat();
    view = await mount(<AgentActivityCard events={events} durationText={null} now={NOW} />);
    const steps = view.container.querySelectorAll('[data-testid=activity-step]');
    expect(steps).toHaveLength(16);
    expect(steps[0].textContent).toContain('步骤 5');
    expect(steps[0].textContent).toContain('第 5 步说明');
    expect(q('activity-recent-only')?.textContent).toBe('仅显示最近 16 条活动');
  });

  it('collapses once when the run ends and opens again on a click', async () => {
    const events = [env({ kind: 'tool', toolCallId: 'c1', toolName: 'read', phase: 'start' })];
    let setStatus: (status: string) => void = () => {};
    function Card() {
      const [status, set] = useState<string | undefined>();
      setStatus = set;
      return <AgentActivityCard events={events} summary={status ? { executionId: 'run1', sessionId: 's1', status } : undefined} durationText={null} now={NOW} />;
    }
    view = await mount(<Card />);
    expect(view.container.querySelector('.answer-section')?.getAttribute('data-expanded')).toBe('true');
    await act(async () => setStatus('completed'));
    expect(view.container.querySelector('.answer-section')?.getAttribute('data-expanded')).toBe('false');
    await click(view.container.querySelector('.answer-section__header'));
    expect(view.container.querySelector('.answer-section')?.getAttribute('data-expanded')).toBe('true');
  });

  it.each([
    ['**bold** and __also__', 'bold and also'],
    ['## 标题\n用 `read` 读取', '标题\n用 read 读取'],
    ['  plain  ', 'plain'],
  ])('reads %j as plain text', (input, want) => expect(plainText(input)).toBe(want));
});

describe('the agent controls', () => {
  beforeEach(() => {
    fake
      .on('agent_session_get_state', { autoRetryEnabled: false, currentLeafEntryId: 'b' })
      .on('agent_session_get_tree', [
        { entryId: 'a', kind: 'message', preview: '你好', isCurrentLeaf: false, children: [{ entryId: 'b', kind: 'compaction', isCurrentLeaf: true, children: [] }] },
      ])
      .on('agent_runtime_set_auto_retry', { autoRetryEnabled: true, currentLeafEntryId: 'b' })
      .on('agent_session_fork', {});
    useChatStore.setState({ currentSessionId: 's1', currentAgentExecutionId: 'run1' });
  });

  it('shows "停止重试" while the latest retry is a start', async () => {
    view = await mount(<AgentRuntimeControls />);
    await click(q('agent-controls-toggle'));
    await settle();
    const record = (phase: string, attempt: number) => act(() => useChatStore.getState().recordAgentEvent(env({ kind: 'retry', attempt, phase })));
    expect(q('abort-retry')).toBeNull();
    record('start', 1);
    expect(q('abort-retry')?.textContent).toBe('停止重试');
    record('end', 1);
    expect(q('abort-retry')).toBeNull();
    record('start', 2);
    expect(q('abort-retry')).not.toBeNull();
  });

  it('loads the tree with the leaf selected, switches auto retry and forks one action at a time', async () => {
    view = await mount(<AgentRuntimeControls />);
    await click(q('agent-controls-toggle'));
    await settle();
    const rows = [...view.container.querySelectorAll('[data-testid=agent-tree-row]')];
    expect(rows.map((r) => r.textContent)).toEqual(['你好', '上下文压缩当前']);
    expect(rows[1].getAttribute('aria-pressed')).toBe('true');
    expect((rows[1] as HTMLElement).style.paddingLeft).toBe('20px');
    await click(q('auto-retry'));
    await settle();
    expect(fake.calls.find((c) => c.cmd === 'agent_runtime_set_auto_retry')?.args).toEqual({ request: { sessionId: 's1', enabled: true } });
    expect(q('auto-retry')?.textContent).toBe('自动重试：开启');
    await click(rows[0]);
    const fork = byText(view.container, 'button', '从此分支')!;
    await act(async () => {
      (fork as HTMLElement).click();
      (fork as HTMLElement).click();
    });
    await settle();
    expect(fake.calls.filter((c) => c.cmd === 'agent_session_fork').map((c) => c.args)).toEqual([{ request: { sessionId: 's1', entryId: 'a' } }]);
  });
});
