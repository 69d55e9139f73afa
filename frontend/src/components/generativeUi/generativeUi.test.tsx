// @vitest-environment happy-dom
// The generative UI page side against a fake bridge: the store and its
// loading rules, the action states, the card, and the renderer's kinds.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { click, mount, settle, type Mounted } from '../../test/render';
import type { UiActionIntentV1, UiArtifactV1, UiNodeV1 } from '../../lib/generativeUi';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));

const { useGenerativeUiStore } = await import('../../stores/generativeUiStore');
const { refreshGenerativeUi, useComposeOnRunEnd, useUiAction } = await import('../../hooks/useGenerativeUi');
const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');
const { GenerativeUiMessageSlot } = await import('./GenerativeUiMessageSlot');
const { GenerativeUiRenderer } = await import('./GenerativeUiRenderer');
const { default: GenerativeUiWorkspace } = await import('./GenerativeUiWorkspace');
const { actionStatus, workspaceLabels } = await import('./workspaceTexts');
const { i18n } = await import('../../i18n');

const node = (id: string, type: string, props: Record<string, unknown> = {}, children: UiNodeV1[] = []): UiNodeV1 => ({ id, type, props, children });
const artifactOf = (root: UiNodeV1, extra: Partial<UiArtifactV1> = {}): UiArtifactV1 => ({
  id: 'art-1',
  sessionId: 's1',
  title: '销售看板',
  summary: '本月',
  status: 'ready',
  documentHash: 'hash-1',
  document: { root, bindings: [] },
  ...extra,
});
const labels = () => workspaceLabels(i18n.t.bind(i18n));

let mounted: Mounted | null = null;
beforeEach(async () => {
  fake.reset();
  await i18n.changeLanguage('zh-CN');
  useGenerativeUiStore.setState({ artifactsById: {}, artifactIdsBySession: {}, activeArtifactId: null, loadingSessionIds: [], loadedSessionIds: [], error: null });
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

async function draw(root: UiNodeV1, bindings: Record<string, unknown> = {}, onActionIntent?: (i: UiActionIntentV1) => void) {
  mounted = await mount(<GenerativeUiRenderer artifact={artifactOf(root)} bindings={bindings} labels={labels()} onActionIntent={onActionIntent} />);
  return mounted.container;
}

describe('generative UI store', () => {
  it('lists a session once unless forced, keeps other artifacts and keeps the list on failure', async () => {
    const a = artifactOf(node('r', 'summary'), { id: 'a' });
    const b = artifactOf(node('r', 'summary'), { id: 'b' });
    fake.on('ui_artifact_list_for_session', [b, a]);
    await refreshGenerativeUi('s1', false);
    await refreshGenerativeUi('s1', false);
    expect(fake.calls).toEqual([{ cmd: 'ui_artifact_list_for_session', args: { sessionId: 's1' } }]);
    expect(useGenerativeUiStore.getState().artifactIdsBySession.s1).toEqual(['b', 'a']);
    expect(useGenerativeUiStore.getState().loadedSessionIds).toEqual(['s1']);

    fake.on('ui_artifact_list_for_session', [a]);
    await refreshGenerativeUi('s1');
    const s = useGenerativeUiStore.getState();
    expect(s.artifactIdsBySession.s1).toEqual(['a']);
    expect(Object.keys(s.artifactsById).sort()).toEqual(['a', 'b']);

    fake.on('ui_artifact_list_for_session', () => Promise.reject(backendFault('OVX-STORAGE-4102')));
    await refreshGenerativeUi('s1');
    expect(useGenerativeUiStore.getState().error).toBe('workspace_unavailable');
    expect(useGenerativeUiStore.getState().artifactIdsBySession.s1).toEqual(['a']);
    expect(useGenerativeUiStore.getState().loadingSessionIds).toEqual([]);
  });
});

describe('UI actions', () => {
  const intent: UiActionIntentV1 = { artifactId: 'art-1', actionId: 'go', documentHash: 'hash-1', input: {} };
  let hook: ReturnType<typeof useUiAction>;
  function Probe() {
    hook = useUiAction();
    return null;
  }

  it('runs one action at a time and names the failure by the answer or the fault', async () => {
    let finish: (v: unknown) => void = () => undefined;
    fake.on('ui_action_execute', () => new Promise((r) => (finish = r)));
    mounted = await mount(<Probe />);
    let first: Promise<unknown> = Promise.resolve();
    await act(async () => {
      first = hook.submit(intent);
    });
    expect(hook.state.status).toBe('running');
    expect(await act(() => hook.submit(intent))).toBeNull();
    expect(fake.names()).toEqual(['ui_action_execute']);
    expect(fake.calls[0].args).toEqual({ request: intent });
    await act(async () => {
      finish({ status: 'completed', success: true });
      await first;
    });
    expect(hook.state.status).toBe('succeeded');

    const cases: [unknown, string][] = [
      [{ status: 'rejected', success: false, errorCode: 'user_rejected' }, 'user_rejected'],
      [{ status: 'failed', success: false, errorCode: null }, 'action_failed'],
    ];
    for (const [answer, code] of cases) {
      fake.on('ui_action_execute', answer);
      await act(() => hook.submit(intent));
      expect(hook.state).toMatchObject({ status: 'failed', code });
    }
    fake.on('ui_action_execute', () => Promise.reject(backendFault('OVX-CORE-9001')));
    await act(() => hook.submit(intent));
    expect(hook.state).toMatchObject({ status: 'failed', code: 'OVX-CORE-9001' });
    expect(actionStatus(hook.state, 'art-1', i18n.t.bind(i18n))).toEqual({ message: '操作未完成（OVX-CORE-9001）。', tone: 'error' });
    expect(actionStatus(hook.state, 'other', i18n.t.bind(i18n))).toBeUndefined();
    act(() => hook.reset());
    expect(hook.state.status).toBe('idle');
  });
});

describe('composing for an ended run', () => {
  it('offers the answer of a run of the conversation once when it ends, and none of a run already ended', async () => {
    fake.on('ui_compose_for_message', { eligible: false, reason: 'plain_text_response', artifact: null });
    const run = (executionId: string, status: string, sessionId = 's1') => ({ executionId, sessionId, status });
    useChatStore.setState({
      ...INITIAL_CHAT_STATE,
      messages: [
        { id: 'm-old', role: 'assistant', content: 'a', agentExecutionId: 'old' },
        { id: 'm-new', role: 'assistant', content: 'b', agentExecutionId: 'new' },
        { id: 'm-other', role: 'assistant', content: 'c', agentExecutionId: 'other' },
      ] as never,
      agentRunsByExecutionId: { old: run('old', 'completed'), new: run('new', 'running'), other: run('other', 'running', 's2') },
    });
    function Probe() {
      useComposeOnRunEnd('s1');
      return null;
    }
    mounted = await mount(<Probe />);
    act(() => useChatStore.getState().upsertAgentRun(run('other', 'completed', 's2')));
    act(() => useChatStore.getState().upsertAgentRun(run('new', 'completed')));
    act(() => useChatStore.getState().upsertAgentRun(run('new', 'completed')));
    await settle();
    expect(fake.calls).toEqual([{ cmd: 'ui_compose_for_message', args: { request: { sessionId: 's1', messageId: 'm-new' } } }]);
  });
});

describe('message card', () => {
  it('opens its artifact by the card and shows nothing for failed or archived ones', async () => {
    const opened: string[] = [];
    mounted = await mount(
      <>
        {(['draft', 'ready', 'failed', 'archived'] as const).map((status) => (
          <GenerativeUiMessageSlot key={status} artifact={artifactOf(node('r', 'summary'), { id: status, status, title: status })} openLabel="打开工作台" onOpen={(id) => opened.push(id)} />
        ))}
      </>,
    );
    const cards = [...mounted.container.querySelectorAll('button')];
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual(['打开工作台: draft', '打开工作台: ready']);
    await click(cards[1]);
    expect(opened).toEqual(['ready']);
  });
});

describe('renderer', () => {
  it('draws 20 of 50 rows, the palette for a bad colour, and the empty text or JSON for an object value', async () => {
    const rows = Array.from({ length: 50 }, (_, i) => ({ a: i, b: null }));
    const root = node('root', 'stack', {}, [
      node('t', 'table', { bindingId: 'rows', columns: [{ key: 'a', label: 'A' }, { key: 'b', label: 'B', align: 'end' }], pageSize: 20 }),
      node('c', 'chart', { title: 'C', variant: 'bar', bindingId: 'rows', xKey: 'a', series: [{ key: 'a', label: 'A', color: 'red' }, { key: 'b', label: 'B', color: '#123456' }] }),
      node('t2', 'table', { bindingId: 'obj', columns: [{ key: 'a', label: 'A' }], pageSize: 20 }),
      node('e', 'evidence_viewer', { title: 'E', bindingId: 'obj' }),
    ]);
    const el = await draw(root, { rows, obj: { k: 1 } });
    const tables = el.querySelectorAll('table');
    expect(tables[0].querySelectorAll('tbody tr').length).toBe(20);
    expect(tables[0].querySelector('tbody td:nth-child(2)')?.textContent).toBe('—');
    expect(el.querySelector('[data-testid="genui-chart"]')?.getAttribute('data-series-colors')).toBe('#4f46e5 #123456');
    expect(tables[1].parentElement?.parentElement?.textContent).toContain('暂无数据');
    expect(el.querySelector('pre')?.textContent).toBe('{\n  "k": 1\n}');
  });

  it('finds actions only in action bars and sends form numbers as numbers', async () => {
    const intents: UiActionIntentV1[] = [];
    const root = node('root', 'stack', {}, [
      node('card-ok', 'approval_card', { title: 'A', detail: 'd', actionId: 'approve' }),
      node('card-no', 'approval_card', { title: 'B', detail: 'd', actionId: 'undeclared' }),
      node('form-no', 'form', { actionId: 'undeclared', submitLabel: '不可提交' }),
      node('form-ok', 'form', { actionId: 'approve', submitLabel: '提交' }, [
        node('n', 'input', { name: 'amount', label: '金额', inputType: 'number', required: false }),
        node('empty', 'input', { name: 'blank', label: '空', inputType: 'number', required: false }),
        node('d', 'input', { name: 'day', label: '日期', inputType: 'text', required: false }),
        node('s', 'select', { name: 'kind', label: '类', required: false, options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'Y' }] }),
      ]),
      node('bar', 'action_bar', { actions: [{ id: 'approve', label: '批准', style: 'primary' }] }),
    ]);
    const el = await draw(root, {}, (i) => intents.push(i));
    const buttons = [...el.querySelectorAll('button')];
    expect(buttons.filter((b) => b.textContent === '批准').length).toBe(2);  // card and bar
    expect(buttons.find((b) => b.textContent === '不可提交')?.disabled).toBe(true);
    (el.querySelector('input[name="amount"]') as HTMLInputElement).value = ' 12.5 ';
    (el.querySelector('input[name="day"]') as HTMLInputElement).value = '2026-01-01';
    await act(async () => {
      (buttons.find((b) => b.textContent === '提交')!.closest('form') as HTMLFormElement).dispatchEvent(
        new Event('submit', { bubbles: true, cancelable: true }),
      );
    });
    await click(buttons[0]);
    expect(intents).toEqual([
      { artifactId: 'art-1', actionId: 'approve', documentHash: 'hash-1', input: { amount: 12.5, day: '2026-01-01', kind: 'x' } },
      { artifactId: 'art-1', actionId: 'approve', documentHash: 'hash-1', input: {} },
    ]);
  });

  it('draws every one of the 23 kinds and nothing for an unknown one', async () => {
    const kinds: [string, Record<string, unknown>, string][] = [
      ['grid', { columns: 2 }, ''],
      ['stack', {}, ''],
      ['tabs', { labels: ['一', '二'], defaultIndex: 5 }, '一二'],
      ['text', { text: '正文', style: 'heading' }, '正文'],
      ['kpi', { label: '收入', value: '12', change: '+3', tone: 'positive' }, '收入12+3'],
      ['chart', { title: '趋势', variant: 'line', bindingId: 'none', xKey: 'x', series: [{ key: 'y', label: 'Y' }] }, '趋势暂无数据'],
      ['table', { bindingId: 'none', columns: [{ key: 'a', label: 'A' }], pageSize: 5 }, '数据A暂无数据'],
      ['filter', { label: '筛选', options: [{ value: 'a', label: '甲' }] }, '筛选全部甲'],
      ['exception_list', { title: '异常', bindingId: 'list', emptyText: '无' }, '异常x · 1'],
      ['summary', { title: '摘要', body: '第一行\n第二行' }, '摘要第一行\n第二行'],
      ['risk_card', { title: '风险', detail: '细节', severity: 'high', evidenceRef: 'E1' }, '风险细节证据：E1'],
      ['comparison', { title: '对比', bindingId: 'text' }, '对比原文'],
      ['evidence_viewer', { title: '证据', bindingId: 'none' }, '证据暂无数据'],
      ['document_preview', { title: '文档', bindingId: 'text' }, '文档原文'],
      ['progress', { label: '进度', value: 140, detail: '快好了' }, '进度快好了100%'],
      ['timeline', { title: '时间线', bindingId: 'text' }, '时间线原文'],
      ['step_detail', { title: '步骤', detail: '说明', status: 'waiting_approval' }, '步骤说明等待确认'],
      ['approval_card', { title: '审批', detail: '请确认', actionId: 'none' }, '审批请确认'],
      ['artifact_gallery', { title: '产物', bindingId: 'text' }, '产物原文'],
      ['form', { actionId: 'none', submitLabel: '提交' }, '提交'],
      ['input', { name: 'n', label: '名称', inputType: 'text', required: true }, '名称'],
      ['select', { name: 's', label: '选择', required: false, options: [{ value: 'a', label: '甲' }] }, '选择甲'],
      ['action_bar', { actions: [{ id: 'a', label: '执行', style: 'secondary' }] }, '执行'],
    ];
    expect(kinds.length).toBe(23);
    for (const [type, props, textContent] of kinds) {
      const el = await draw(node('root', type, props, [node('child', 'text', { text: '' })]), { list: [{ k: 'x', n: 1 }], text: '原文' });
      expect(el.querySelector('[data-testid="genui-renderer"]')?.textContent, type).toBe(textContent);
      expect(el.querySelector('[data-testid="genui-renderer"]')?.children.length, type).toBe(1);
      mounted?.unmount();
      mounted = null;
    }
    const el = await draw(node('root', 'marquee', {}, [node('c', 'text', { text: '不画' })]));
    expect(el.querySelector('[data-testid="genui-renderer"]')?.innerHTML).toBe('');
  });
});

describe('workspace', () => {
  it('reads every binding once, shows the values, and stays empty when a read fails', async () => {
    const root = node('root', 'exception_list', { title: 'L', bindingId: 'list', emptyText: '无' });
    const artifact = { ...artifactOf(root), document: { root, bindings: [{ id: 'list' }, { id: 'other' }] } };
    fake.on('ui_artifact_get_data', (args: Record<string, unknown>) =>
      args.bindingId === 'list' ? { artifactId: 'art-1', bindingId: 'list', value: [{ a: 'x' }] } : null,
    );
    const props = { labels: labels(), backLabel: '返回对话', refreshLabel: '刷新工作台', onBack: () => undefined };
    mounted = await mount(<GenerativeUiWorkspace artifact={artifact} {...props} actionStatus={{ message: '操作已完成。', tone: 'success' }} />);
    await settle();
    expect(fake.calls.map((c) => c.args.bindingId)).toEqual(['list', 'other']);
    expect(mounted.container.querySelector('li')?.textContent).toBe('x');
    expect(mounted.container.querySelector('[role="status"]')?.textContent).toBe('操作已完成。');
    mounted.unmount();

    fake.on('ui_artifact_get_data', (args: Record<string, unknown>) => (args.bindingId === 'list' ? { value: [{ a: 'x' }] } : Promise.reject(backendFault('OVX-CORE-9001'))));
    mounted = await mount(<GenerativeUiWorkspace artifact={artifact} {...props} />);
    await settle();
    expect(mounted.container.querySelector('li')).toBeNull();
    expect(mounted.container.textContent).toContain('无');
  });
});
