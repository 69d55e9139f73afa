// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLocation } from 'react-router';
import { createFakeShell, scriptEmptyChatPage } from '../test/fakeShell';
import { click, mount, settle, type Mounted } from '../test/render';

const fake = createFakeShell();
vi.mock('../shell', async (load) => ({
  ...(await load<typeof import('../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
  listenFileDrop: async () => () => {},
  openPath: (path: string) => fake.invoke('plugin:opener|open_path', { path }),
}));

const { INITIAL_CHAT_STATE, useChatStore } = await import('../stores/chatStore');
const { ChatLiveMessage } = await import('../components/chat/ChatLiveMessage');
const { default: ChatPage } = await import('./Chat');
const { useLocalUserStore } = await import('../stores/localUserStore');
const { useToastStore } = await import('../stores/toastStore');
const { consumeFaultReportHandoff } = await import('../lib/faultReport');

let location = '';
function Where() {
  const l = useLocation();
  location = `${l.pathname}${l.search}`;
  return null;
}

function scriptPage() {
  scriptEmptyChatPage(fake).on('open_local_reference', null).on('open_local_path', null);
}

let mounted: Mounted | null = null;
beforeEach(() => {
  fake.reset();
  scriptPage();
  useChatStore.setState(INITIAL_CHAT_STATE);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  vi.useRealTimers();
});

describe('chat page', () => {
  it('fills the composer from prefill and drops the parameter from the address', async () => {
    mounted = await mount(
      <>
        <ChatPage />
        <Where />
      </>,
      '/chat?prefill=%20hello%20',
    );
    await settle();
    expect((mounted.container.querySelector('[data-testid="composer-input"]') as HTMLTextAreaElement).value).toBe('hello');
    expect(location).toBe('/chat');
  });

  it('switches once for the same sessionId', async () => {
    mounted = await mount(<ChatPage />, '/chat?sessionId=s9');
    await settle();
    mounted.unmount();
    mounted = await mount(<ChatPage />, '/chat?sessionId=s9');
    await settle();
    expect(fake.calls.filter((c) => c.cmd === 'chat_load_history').map((c) => c.args)).toEqual([{ sessionId: 's9', limit: 200 }]);
  });

  it.each([
    [4, 59, null, '夜深了'],
    [5, 0, null, '早上好'],
    [5, 0, 'li', '早上好，li'],
  ])('greets at %i:%i (name %s) with %s', async (hour, minute, name, text) => {
    useLocalUserStore.setState({ userName: name });
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 0, 5, hour, minute));
    mounted = await mount(<ChatPage />);
    await settle();
    expect(mounted.container.querySelector('[data-testid="greeting"]')?.textContent).toBe(text);
  });
});

describe('a message', () => {
  const assistant = (content: string) => ({ id: 'a', role: 'assistant' as const, content });
  // The message component reads its record from the store.
  const shown = (message: import('../stores/chatStore').ChatMessage, extra: Record<string, unknown> = {}) => {
    useChatStore.setState({ messages: [message] });
    return <ChatLiveMessage id={message.id} index={0} running={false} workingFolder={null} {...extra} />;
  };

  it('does not draw internal tool markup', async () => {
    mounted = await mount(shown(assistant('<｜｜DSML｜｜tool_calls>{}')));
    expect(mounted.container.textContent).toBe('');
  });

  it('summarises generated files with links that open them in the working folder', async () => {
    const text = '我已生成了 report.pdf 和 data.xlsx，保存在 /home/a/proj。';
    mounted = await mount(shown(assistant(text), { workingFolder: '/home/a/proj' }));
    const summary = mounted.container.querySelector('[data-testid="file-summary"]')!;
    expect(summary.textContent).toContain('proj');
    expect(summary.textContent).toContain('共2个');
    const links = [...summary.querySelectorAll('.agent-file-summary__file')];
    for (const link of links) await click(link);
    expect(fake.calls.filter((c) => c.cmd === 'open_local_reference').map((c) => c.args.path)).toEqual([
      '/home/a/proj/report.pdf',
      '/home/a/proj/data.xlsx',
    ]);
    // A path both of the back end's openers refuse opens nothing else and shows the first refusal.
    fake.calls.length = 0;
    const refuse = (code: string) => () => {
      throw { schemaVersion: 1, code, incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };
    };
    fake.on('open_local_reference', refuse('OVX-FILE-4001')).on('open_local_path', refuse('OVX-FILE-4002'));
    await click(links[0]);
    await settle();
    expect(fake.names()).toEqual(['open_local_reference', 'open_local_path']);
    expect(useToastStore.getState().toasts.map((t) => t.fault?.code)).toEqual(['OVX-FILE-4001']);
  });

  it('shows four links and the rest count for nine files', async () => {
    const nine = Array.from({ length: 9 }, (_, i) => `f${i}.csv`).join('、');
    mounted = await mount(shown(assistant(`已生成 ${nine}`), { workingFolder: '/w' }));
    const summary = mounted.container.querySelector('[data-testid="file-summary"]')!;
    expect(summary.querySelectorAll('.agent-file-summary__file')).toHaveLength(4);
    expect(summary.textContent).toContain('+5 个');
  });

  it('shows a failed run’s fault panel with the code and a retry only when offered', async () => {
    const fault = { schemaVersion: 1 as const, code: 'OVX-NET-2001', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };
    const message = { ...assistant(''), error: true, fault, agentExecutionId: 'r' };
    const retry = vi.fn();
    mounted = await mount(shown(message, { retryFor: () => retry }));
    const panel = mounted.container.querySelector('.fault-notice[role="alert"]')!;
    expect(panel.textContent).toContain('错误代码：OVX-NET-2001');
    await click(panel.querySelector('button'));
    expect(retry).toHaveBeenCalled();
    mounted.unmount();
    mounted = await mount(shown(message, { retryFor: () => undefined }));
    expect(mounted.container.querySelector('.fault-notice button')).toBeNull();
  });

  it("offers an internal fault's report, which hands the fault to the bug report page", async () => {
    const fault = { schemaVersion: 1 as const, code: 'OVX-CORE-9001', incidentId: '1b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };
    mounted = await mount(shown({ ...assistant(''), error: true, fault, agentExecutionId: 'r' }));
    const report = [...mounted.container.querySelectorAll('.fault-notice button')].find((b) => b.textContent === '报告问题');
    await click(report);
    expect(window.location.hash).toBe('#/report-bug');
    expect(consumeFaultReportHandoff()?.fault).toEqual(fault);
    window.location.hash = '';
  });
});
