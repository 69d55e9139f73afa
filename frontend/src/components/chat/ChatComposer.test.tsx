// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createShell, type TransportSink } from '../../shell/bridge';
import { createFakeShell } from '../../test/fakeShell';
import { byText, click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
// The real adapter over a transport the test feeds shell events into.
let sink: TransportSink | null = null;
const adapter = createShell((s) => {
  sink = s;
  return { send: () => {} };
});
vi.mock('../../shell', async (load) => {
  const actual = await load<typeof import('../../shell')>();
  return {
    ...actual,
    invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
    listenFileDrop: (handler: Parameters<typeof actual.listenFileDrop>[0]) => actual.listenFileDrop(handler, adapter.listen),
  };
});

const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');
const { useToastStore } = await import('../../stores/toastStore');
const { ChatComposer, useComposerControls } = await import('./ChatComposer');
type Settings = import('../../stores/chatStore').ChatModelSettings;

const route = { accessMode: 'byok' as const, providerId: 'openai_compatible', accountId: 'a', modelId: 'm' };
let lastSettings: Settings = { model: 'default', reasoningMode: 'high' };

function Harness({
  initialText = '',
  routeReady = true,
  onRequestRoute = () => {},
}: {
  initialText?: string;
  routeReady?: boolean;
  onRequestRoute?: () => void;
}) {
  const [text, setText] = useState(initialText);
  const controls = useComposerControls({ model: 'default', reasoningMode: 'high' });
  lastSettings = controls.settings;
  return (
    <ChatComposer
      text={text}
      setText={setText}
      controls={controls}
      routeReady={routeReady}
      route={routeReady ? route : null}
      onRequestRoute={onRequestRoute}
    />
  );
}

let mounted: Mounted | null = null;
beforeEach(() => {
  fake.reset();
  useChatStore.setState(INITIAL_CHAT_STATE);
  useToastStore.setState({ toasts: [] });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const feed = (payload: unknown) => act(() => sink!.receive({ kind: 'event', event: 'window:file-drop', payload }));
const q = (id: string) => mounted!.container.querySelector(`[data-testid="${id}"]`);

describe('ChatComposer', () => {
  it('turning thinking off and on again restores "high"', async () => {
    mounted = await mount(<Harness />);
    await click(q('thinking-toggle'));
    expect(lastSettings.reasoningMode).toBe('disabled');
    await click(q('thinking-toggle'));
    expect(lastSettings.reasoningMode).toBe('high');
  });

  it('sends nothing on Enter while the first message of a new conversation is prepared', async () => {
    useChatStore.setState({ isStreaming: true, currentSessionId: null });
    mounted = await mount(<Harness initialText="hello" />);
    const input = q('composer-input') as HTMLTextAreaElement;
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    expect(fake.calls).toHaveLength(0);
    expect((q('send-button') as HTMLButtonElement).disabled).toBe(true);
    expect(q('send-button')?.textContent).toBe('排队发送');
  });

  it('opens the model picker instead of sending while no route is ready, and keeps the text', async () => {
    const requested = vi.fn();
    mounted = await mount(<Harness initialText="hello" routeReady={false} onRequestRoute={requested} />);
    await click(q('send-button'));
    expect(requested).toHaveBeenCalledTimes(1);
    expect(fake.calls).toHaveLength(0);
    expect((q('composer-input') as HTMLTextAreaElement).value).toBe('hello');
  });

  it('shows the drop overlay while files are dragged and attaches the dropped ones', async () => {
    fake.on('chat_preflight_attachments', ({ paths }: Record<string, unknown>) =>
      (paths as string[]).map((p) => ({ inputPath: p, accepted: true, path: p, filename: p.split('/').pop(), mimeType: 'text/plain' })),
    );
    mounted = await mount(<Harness />);
    await settle();
    await feed({ type: 'over', paths: [] });
    expect(q('drop-overlay')?.textContent).toContain('松开即可添加到当前对话');
    expect(q('drop-overlay')?.textContent).toContain('每轮最多 9 个文件，每个文件最大 50MB');
    await feed({ type: 'drop', paths: ['/home/a/notes.md', '/home/a/plan.txt'] });
    await settle();
    expect(q('drop-overlay')).toBeNull();
    expect(fake.calls.map((c) => c.args.paths)).toEqual([['/home/a/notes.md', '/home/a/plan.txt']]);
    expect([...mounted.container.querySelectorAll('[data-testid="attachment-chip"]')].map((c) => c.textContent)).toEqual([
      'notes.md',
      'plan.txt',
    ]);
    await feed({ type: 'drop', paths: ['/home/a/notes.md'] });
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['这些文件已经添加到当前消息。']);
    await feed({ type: 'leave', paths: [] });
    expect(q('drop-overlay')).toBeNull();
  });

  it('shows the plugin-list failure in the "+" menu as a toast and offers files', async () => {
    fake.on('plugin_market_list', () => {
      throw { schemaVersion: 1, code: 'OVX-CORE-9001', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };
    });
    mounted = await mount(<Harness />);
    await click(q('composer-plus'));
    await settle();
    expect(byText(mounted.container, '[role="menuitem"]', '文件和文件夹')).not.toBeNull();
    expect(useToastStore.getState().toasts.map((t) => t.message)).toContain('加载插件列表失败，请重试。');
  });

  it('lists the installed plugins of the sources that answer, not the catalog entries', async () => {
    fake
      .on('plugin_market_list', [
        { id: 'deck@m', name: 'deck', displayName: 'Deck', installed: true, enabled: true, source: {} },
        { id: 'draw@m', name: 'draw', displayName: 'Draw', installed: false, enabled: false, source: {} },
      ])
      .on('plugin_market_get_icons', {})
      .on('mcp_market_list_configured', [
        { id: 'context7', displayName: 'Context7', status: 'market' },
        { id: 'everything', displayName: 'Everything', status: 'enabled' },
      ])
      .on('skill_list', [{ name: 'Notes', description: 'meeting notes' }])
      .on('skill_catalog_list', [{ id: 'pdf-ocr', name: 'PDF OCR', installed: false, source: {} }]);
    mounted = await mount(<Harness />);
    await click(q('composer-plus'));
    await settle();
    await settle();
    const rows = [...mounted.container.querySelectorAll('.composer-menu__item')].map((r) => r.textContent);
    expect(rows.some((r) => r?.includes('Everything'))).toBe(true);
    expect(rows.some((r) => r?.includes('Notes'))).toBe(true);
    expect(rows.some((r) => r?.includes('Deck'))).toBe(true);
    expect(rows.some((r) => r?.includes('Context7') || r?.includes('PDF OCR') || r?.includes('Draw'))).toBe(false);
    expect(useToastStore.getState().toasts).toEqual([]);
  });
});
