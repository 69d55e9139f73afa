// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../../test/fakeShell';
import { byText, click, mount, settle, type Mounted } from '../../test/render';
import type { InquiryField, InquiryRequest, Translate } from '../../lib/inquiry';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));

const { initI18n } = await import('../../i18n');
const inquiry = await import('../../lib/inquiry');
const { InquiryDialog } = await import('./InquiryDialog');
const { ChatInquiryEntry } = await import('../chat/ChatInquiryEntry');
const { useInquiryStore } = await import('../../stores/inquiryStore');
const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');
const controller = await import('../../lib/chatController');

const zh = initI18n('zh-CN').t as Translate;
const en = initI18n('en-US').t as Translate;
const field = (over: Partial<InquiryField>): InquiryField => ({ id: 'f', label: '问题', type: 'text', ...over });
const request = (fields: InquiryField[], over: Partial<InquiryRequest> = {}): InquiryRequest => ({
  id: 'q1',
  sessionId: 's1',
  title: '需求确认',
  fields,
  ...over,
});

describe('options, titles, defaults and the answer text', () => {
  it.each([
    ['a boolean without options', field({ type: 'boolean' }), [['是', 'true'], ['否', 'false'], ['我不确定', 'unsure']]],
    [
      'a boolean whose options reuse the fallback values',
      field({ type: 'boolean', options: [{ label: 'Yep', value: 'true' }, { label: 'Later', value: 'later' }, { label: 'x', value: 'x' }, { label: 'y', value: 'y' }] }),
      [['是', 'true'], ['Later', 'later'], ['x', 'x']],
    ],
    [
      'a single choice offering "unsure", a repeat and a recommendation',
      field({ type: 'single_choice', options: [{ label: 'A 方案', value: 'a' }, { label: '不确定', value: 'unsure' }, { label: 'A 方案', value: 'b' }, { label: ' 交给你 ', value: '__recommended__' }, { label: '', value: '' }, { label: 'Only label', value: '' }] }),
      [['A 方案', 'a'], ['让 Orvane 按当前证据判断', '__recommended__'], ['Only label', 'Only label']],
    ],
  ])('%s', (_, f, want) => expect(inquiry.displayOptions(f, zh).map((o) => [o.label, o.value])).toEqual(want));

  it.each([
    [field({ id: 'goal', label: '你最终想得到什么结果？' }), zh, '目标'],
    [field({ id: 'goal', label: 'What do you want?' }), en, 'Goal'],
    [field({ title: '  短标题 ' }), zh, '短标题'],
    [field({ label: '输入文件，格式不限' }), zh, '输入文件'],
    [field({ label: '一二，太短的首句会退回整句' }), zh, '一二，太短的首句会退回整句'],
    [field({ label: '一二，这一句比十六个字更长所以会被截断' }), zh, '一二，这一句比十六个字更长所以…'],
    [field({ label: 'x'.repeat(40) }), zh, `${'x'.repeat(15)}…`],
  ])('titles %j', (f, t, want) => expect(inquiry.fieldTitle(f, t)).toBe(want));

  it.each([
    [field({ type: 'multi_choice', defaultValue: ['a', 1] }), ['a', '1']],
    [field({ type: 'multi_choice' }), []],
    [field({ type: 'boolean', defaultValue: ' YES ' }), 'true'],
    [field({ type: 'boolean', defaultValue: '否' }), 'false'],
    [field({ type: 'boolean', defaultValue: 'maybe' }), ''],
    [field({ type: 'number', defaultValue: '42' }), 42],
    [field({ type: 'number' }), null],
    [field({ type: 'odd-kind', defaultValue: 7 }), '7'],
  ])('defaults %j to %j', (f, want) => expect(inquiry.defaultAnswer(f)).toEqual(want));

  it('writes one line per answered field with option labels, and the prefix alone for blank answers', () => {
    const r = request([
      field({ id: 'a', label: 'Goal', type: 'single_choice', options: [{ label: 'Report', value: 'r' }] }),
      field({ id: 'b', label: 'Sure', type: 'boolean' }),
      field({ id: 'c', label: 'Tags', type: 'multi_choice', options: [{ label: 'One', value: '1' }] }),
      field({ id: 'd', label: 'Count', type: 'number' }),
      field({ id: 'e', label: 'Notes' }),
      field({ id: 'g', label: 'Let', type: 'single_choice' }),
    ]);
    expect(inquiry.formatInquiryAnswer(r, { a: 'r', b: 'unsure', c: ['1', 'free'], d: 3, e: '  ', g: '__recommended__' }, en)).toBe(
      'Additional information:\n- Goal: Report\n- Sure: I\'m not sure\n- Tags: One, free\n- Count: 3\n- Let: Let Orvane decide from the current evidence',
    );
    expect(inquiry.formatInquiryAnswer(r, { a: '', c: [], d: null, e: ' ' }, zh)).toBe('补充信息：');
    expect(inquiry.formatInquiryAnswer(request([field({ id: 'b', label: 'B', type: 'text' })]), { b: true as never }, zh)).toBe('补充信息：\n- B: 是');
  });

  it('reads the execution id from the payload and passes it to the draft commands', async () => {
    fake.reset();
    fake.on('inquiry_draft_save', (a: Record<string, unknown>) => a.input).on('inquiry_draft_get', null).on('inquiry_draft_delete', null);
    const r = request([], { payload: { execution_id: ' run-9 ' } });
    expect(inquiry.inquiryExecutionId(r)).toBe('run-9');
    expect(inquiry.inquiryExecutionId(request([], { payload: { executionId: ' ' } }))).toBeNull();
    await inquiry.saveInquiryDraft({ sessionId: 's1', request: r, answers: {}, currentIndex: 0, collapsed: true });
    await inquiry.saveInquiryDraft({ sessionId: 's1', executionId: ' run-1 ', request: r, answers: {}, currentIndex: 0, collapsed: true });
    await inquiry.getInquiryDraft('s1', '  ');
    await inquiry.deleteInquiryDraft('s1', 'run-2');
    expect(fake.calls.map((c) => [c.cmd, (c.args.input as Record<string, unknown>)?.executionId ?? c.args])).toEqual([
      ['inquiry_draft_save', 'run-9'],
      ['inquiry_draft_save', 'run-1'],
      ['inquiry_draft_get', { sessionId: 's1' }],
      ['inquiry_draft_delete', { sessionId: 's1', executionId: 'run-2' }],
    ]);
  });
});

describe('the inquiry store', () => {
  it('queues other requests behind the pending one, replaces by id, and completes in order', () => {
    const s = () => useInquiryStore.getState();
    const a = request([], { id: 'a' });
    s().setPending(a);
    s().setPending(request([], { id: 'b' }));
    s().setPending(request([], { id: 'c' }));
    s().setPending(request([], { id: 'b', title: 'B2' }));
    s().setPending(request([], { id: 'a', title: 'A2' }));
    expect([s().pending?.title, s().queued.map((r) => r.id + r.title)]).toEqual(['A2', ['bB2', 'c需求确认']]);
    s().completePending();
    expect([s().pending?.id, s().queued.map((r) => r.id)]).toEqual(['b', ['c']]);
    s().setPending(null);
    expect([s().pending, s().queued]).toEqual([null, []]);
  });
});

describe('the dialog', () => {
  let view: Mounted | null = null;
  afterEach(() => {
    view?.unmount();
    view = null;
  });
  const fields = [
    field({ id: 'goal', label: '你要什么？', type: 'single_choice', options: [{ label: 'A. 报告', value: 'report' }, { label: 'B、表格', value: 'sheet' }] }),
    field({ id: 'n', label: '份数', type: 'number', required: true, defaultValue: 2 }),
  ];

  it('moves on after choosing an option except on the last question, and blocks submission while a required answer is blank', async () => {
    const states: unknown[] = [];
    const onSubmit = vi.fn(async () => {});
    view = await mount(<InquiryDialog request={request(fields)} onCancel={() => {}} onStateChange={(s) => states.push(s)} onSubmit={onSubmit} />);
    const c = view.container;
    expect(c.textContent).toContain('第 1 条，共 2 条');
    expect([...c.querySelectorAll('.inquiry-option__text')].map((e) => e.textContent)).toEqual(['报告', '表格']);
    expect([...c.querySelectorAll('.inquiry-dialog__letter')].map((e) => e.textContent)).toEqual(['A', 'B', 'C']);
    await click(c.querySelectorAll('[data-testid=inquiry-option]')[1]);
    expect(c.textContent).toContain('第 2 条，共 2 条');
    expect(states.at(-1)).toEqual({ answers: { goal: 'sheet', n: 2 }, currentIndex: 1 });
    const input = c.querySelector('[data-testid=inquiry-free-answer]') as HTMLInputElement;
    expect(input.value).toBe('2');
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, '');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const submit = c.querySelector('[data-testid=inquiry-submit]') as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    await click(byText(c, '[data-testid=inquiry-question]', '目标已完成'));
    await click(c.querySelectorAll('[data-testid=inquiry-option]')[0]);
    expect(states.at(-1)).toEqual({ answers: { goal: 'report', n: null }, currentIndex: 1 });
  });

  it('stays on the last question after choosing, and submits the answers', async () => {
    const onSubmit = vi.fn(async () => {});
    view = await mount(
      <InquiryDialog request={request([fields[0]])} initialAnswers={{ goal: 'report' }} onCancel={() => {}} onSubmit={onSubmit} />,
    );
    await click(view.container.querySelectorAll('[data-testid=inquiry-option]')[1]);
    expect(view.container.querySelector('.inquiry-option--selected')?.textContent).toContain('表格');
    await click(view.container.querySelector('[data-testid=inquiry-submit]'));
    expect(onSubmit).toHaveBeenCalledWith({ goal: 'sheet' });
  });
});

describe('the chat page draft flow', () => {
  let view: Mounted | null = null;
  const stored = (collapsed: boolean) => ({
    sessionId: 's1',
    executionId: null,
    request: request([field({ id: 'goal', label: '目标？' }), field({ id: 'x', label: '其他' })]),
    answers: { goal: '周报' },
    currentIndex: 0,
    collapsed,
    updatedAt: '2026-01-05T09:00:00Z',
  });
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.reset();
    controller.setStoredPermissionMode('default');
    useInquiryStore.setState({ pending: null, queued: [], preparingSessionId: null });
    useChatStore.setState({
      ...INITIAL_CHAT_STATE,
      currentSessionId: 's1',
      sessions: [{ id: 's1', title: 't', updatedAt: '', preview: null, llmAccessMode: 'byok', llmProviderId: 'p', llmAccountId: 'a', llmModel: 'm' }],
    });
    fake
      .on('inquiry_draft_get', stored(false))
      .on('inquiry_draft_save', (a: Record<string, unknown>) => ({ ...(a.input as object), updatedAt: 'now' }))
      .on('inquiry_draft_delete', null)
      .on('chat_ensure_session_workspace', { id: 'p1', name: '会话工作区', root_path: '/d/workspaces/s1/' })
      .on('agent_session_bind', {});
  });
  afterEach(() => {
    view?.unmount();
    view = null;
  });

  it('shows a draft stored open as the banner, resumes it, and deletes it only after the send was taken', async () => {
    fake.on('agent_runtime_run', () => Promise.reject({ schemaVersion: 1, code: 'OVX-CORE-9001', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' }));
    view = await mount(<ChatInquiryEntry />);
    await settle();
    const c = view.container;
    expect(c.querySelector('[data-testid=inquiry-banner]')?.textContent).toContain('还有 2 条需要确认');
    expect(c.querySelector('[data-testid=inquiry-dialog]')).toBeNull();
    await click(c.querySelector('[data-testid=inquiry-resume]'));
    await settle();
    expect(fake.calls.find((x) => x.cmd === 'inquiry_draft_save')?.args.input).toMatchObject({ collapsed: false, answers: { goal: '周报' } });
    await click(c.querySelector('[data-testid=inquiry-submit]'));
    await settle();
    // The send failed: the draft and its dialog stay.
    expect(fake.names()).not.toContain('inquiry_draft_delete');
    expect(c.querySelector('[data-testid=inquiry-dialog]')).not.toBeNull();
    const run = fake.calls.find((x) => x.cmd === 'agent_runtime_run')!.args.request as Record<string, unknown>;
    expect(run).toMatchObject({ prompt: '补充信息：\n- 目标？: 周报', permissionMode: 'default' });

    fake.on('agent_runtime_run', { executionId: 'run2', sessionId: 's1', status: 'running' });
    useChatStore.setState({ isStreaming: false, currentAgentExecutionId: null });
    await click(c.querySelector('[data-testid=inquiry-submit]'));
    await settle();
    const names = fake.names();
    expect(names.lastIndexOf('inquiry_draft_delete')).toBeGreaterThan(names.lastIndexOf('agent_runtime_run'));
    expect(fake.calls.filter((x) => x.cmd === 'inquiry_draft_delete').map((x) => x.args)).toEqual([{ sessionId: 's1' }]);
    expect(c.querySelector('[data-testid=inquiry-dialog]')).toBeNull();
    expect(c.querySelector('[data-testid=inquiry-banner]')).toBeNull();
  });

  it('cancelling saves the draft collapsed; nothing shows while a global inquiry is pending', async () => {
    view = await mount(<ChatInquiryEntry />);
    await settle();
    await click(view.container.querySelector('[data-testid=inquiry-resume]'));
    await click(byText(view.container, 'button', '取消'));
    await settle();
    expect((fake.calls.filter((x) => x.cmd === 'inquiry_draft_save').at(-1)!.args.input as Record<string, unknown>).collapsed).toBe(true);
    expect(view.container.querySelector('[data-testid=inquiry-banner]')).not.toBeNull();
    act(() => useInquiryStore.getState().setPreparingSessionId('s1'));
    expect(view.container.querySelector('[data-testid=inquiry-banner]')).toBeNull();
  });
});
