// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../../test/fakeShell';
import { byText, mount, type Mounted } from '../../test/render';
import type { AgentExtensionUiRequest } from '../../lib/agentActivity';

const fake = createFakeShell();
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
}));

const { AgentExtensionUiHost, resetExtensionUiHostMemory } = await import('./AgentExtensionUiHost');
const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');
const { useToastStore } = await import('../../stores/toastStore');

let n = 0;
const req = (method: string, fields: Record<string, unknown> = {}, sessionId = 's1'): AgentExtensionUiRequest => ({
  id: `r${++n}`,
  sessionId,
  executionId: 'run1',
  extensionId: 'pi-extension',
  method,
  ...fields,
});
const enqueue = (r: AgentExtensionUiRequest) => act(() => useChatStore.getState().enqueueExtensionUiRequest(r));
const answers = () => fake.calls.filter((c) => c.cmd === 'agent_extension_ui_respond').map((c) => c.args.response);
const queue = () => useChatStore.getState().extensionUiRequests.map((r) => r.id);
const toasts = () => useToastStore.getState().toasts.map((t) => [t.kind, t.message]);

let view: Mounted | null = null;
let editorText: string[] = [];
beforeEach(async () => {
  n = 0;
  fake.reset();
  fake.on('agent_extension_ui_respond', null);
  resetExtensionUiHostMemory();
  useChatStore.setState({ ...INITIAL_CHAT_STATE, currentSessionId: 's1' });
  useToastStore.setState({ toasts: [] });
  editorText = [];
  document.title = 'Orvane';
  view = await mount(<AgentExtensionUiHost onEditorText={(text) => editorText.push(text)} />);
});
afterEach(() => {
  view?.unmount();
  view = null;
  vi.useRealTimers();
});

const dialog = () => view!.container.querySelector('[data-testid=extension-ui-dialog]');
const button = (label: string) => byText(view!.container, 'button', label) as HTMLElement;
const flush = () => act(async () => {});

describe('the extension-UI host', () => {
  it('answers a confirm with a 600 s time-out cancelled 600 s after it arrived, whatever came and went meanwhile', async () => {
    vi.useFakeTimers();
    const confirm = req('confirm', { title: 'Allow?', message: '{}', timeout: 600_000 });
    enqueue(confirm);
    await act(async () => vi.advanceTimersByTimeAsync(300_000));
    enqueue(req('setStatus', { statusKey: 'k', statusText: 'busy' }));
    await act(async () => vi.advanceTimersByTimeAsync(200_000));
    enqueue(req('setWidget', { widgetKey: 'w', widgetLines: ['a'] }));
    enqueue(req('setStatus', { statusKey: 'k' }));
    await act(async () => vi.advanceTimersByTimeAsync(99_999));
    expect(answers()).toEqual([]);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(answers()).toEqual([{ id: confirm.id, cancelled: true }]);
    expect(queue()).toEqual([]);
  });

  it('sends one answer for a double click, and keeps a request whose answer failed', async () => {
    enqueue(req('confirm', { title: 'Allow?', message: '{"q":1}' }));
    expect(dialog()?.textContent).toContain('来自 pi-extension');
    await act(async () => {
      button('确认').click();
      button('确认').click();
    });
    await flush();
    expect(answers()).toEqual([{ id: 'r1', confirmed: true }]);
    expect(dialog()).toBeNull();

    fake.on('agent_extension_ui_respond', () => Promise.reject(new Error('no longer pending')));
    enqueue(req('confirm', { message: 'again' }));
    expect(dialog()?.textContent).toContain('扩展请求');
    await act(async () => button('拒绝').click());
    await flush();
    expect(answers().at(-1)).toEqual({ id: 'r2', confirmed: false });
    expect(queue()).toEqual(['r2']);
    expect(toasts()).toEqual([['error', '无法将响应发送给扩展。']]);
    expect(dialog()).not.toBeNull();
  });

  it('applies notices of any conversation once, but a title or composer text only from the current one', async () => {
    enqueue(req('notify', { message: 'elsewhere', notifyType: 'error' }, 's2'));
    enqueue(req('notify', { message: 'here' }));
    enqueue(req('setTitle', { title: 'Other' }, 's2'));
    enqueue(req('set_editor_text', { text: 'other text' }, 's2'));
    expect(document.title).toBe('Orvane');
    expect(editorText).toEqual([]);
    enqueue(req('setTitle', { title: 'Mine' }));
    enqueue(req('set_editor_text', { text: 'my text' }));
    expect(document.title).toBe('Mine');
    expect(editorText).toEqual(['my text']);
    expect(toasts()).toEqual([['error', 'elsewhere'], ['info', 'here']]);
    expect(queue()).toEqual([]);
    // The same id again is not applied again.
    await act(() => useChatStore.getState().enqueueExtensionUiRequest({ ...req('notify', { message: 'here' }), id: 'r2' }));
    expect(toasts()).toHaveLength(2);
  });

  it('shows status lines and widgets of the current conversation only', async () => {
    enqueue(req('setStatus', { statusKey: 'a', statusText: 'indexing' }));
    enqueue(req('setStatus', { statusKey: 'b', statusText: 'hidden' }, 's2'));
    enqueue(req('setWidget', { widgetKey: 'w', widgetLines: ['line 1', 'line 2'], widgetPlacement: 'belowEditor' }));
    expect(view!.container.querySelector('[data-testid=extension-status]')?.textContent).toBe('indexing');
    expect(view!.container.querySelector('[data-testid=extension-widgets-belowEditor]')?.textContent).toBe('line 1line 2');
  });

  it('waits with another conversation’s question until it is current, and answers an empty input with the empty text', async () => {
    enqueue(req('input', { title: 'Name?', placeholder: 'type' }, 's2'));
    expect(dialog()).toBeNull();
    act(() => useChatStore.getState().setSessionId('s2'));
    expect(dialog()?.textContent).toContain('Name?');
    await act(async () => button('确认').click());
    await flush();
    expect(answers()).toEqual([{ id: 'r1', value: '' }]);
  });

  it('answers a select with the chosen option and shows the folder a project-trust prompt asks about', async () => {
    enqueue({ ...req('confirm', { title: '信任此项目？', cwd: '/home/a/proj', message: 'load?' }), extensionId: 'pi-project-trust' });
    expect(view!.container.querySelector('[data-testid=extension-ui-folder]')?.textContent).toBe('/home/a/proj');
    expect(dialog()?.textContent).toContain('来自 pi-project-trust');
    await act(async () => button('确认').click());
    await flush();
    enqueue(req('select', { title: 'Pick', options: ['one', 'two'] }));
    await act(async () => button('two').click());
    await flush();
    expect(answers()).toEqual([{ id: 'r1', confirmed: true }, { id: 'r2', value: 'two' }]);
  });
});
