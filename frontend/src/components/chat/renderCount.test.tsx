// @vitest-environment happy-dom
// A streaming delta re-renders only the message it belongs to: every message
// component reads its record through useChatMessage once per render, so the
// calls after a delta name the messages that rendered.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { mount, settle } from '../../test/render';

const reads: string[] = [];
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: async () => null,
  listenFileDrop: async () => () => {},
}));
vi.mock('../../stores/chatMessageSubscriptions', async (load) => {
  const actual = await load<typeof import('../../stores/chatMessageSubscriptions')>();
  return {
    ...actual,
    useChatMessage: (id: string, index: number) => {
      reads.push(id);
      return actual.useChatMessage(id, index);
    },
  };
});
const { handleAgentEvent } = await import('../../hooks/shellEventHandlers');
const { ChatLive } = await import('./ChatLive');
const { INITIAL_CHAT_STATE, useChatStore } = await import('../../stores/chatStore');

describe('streaming into a long conversation', () => {
  it('re-renders only the streaming message for each delta', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const messages = Array.from({ length: 40 }, (_, i) => ({
      id: `m${i}`,
      role: (i % 2 ? 'assistant' : 'user') as 'assistant' | 'user',
      content: `message ${i}`,
    }));
    useChatStore.setState({
      ...INITIAL_CHAT_STATE,
      messages: [...messages, { id: 'live', role: 'assistant', content: '', agentExecutionId: 'run' }],
      currentSessionId: 's',
      currentAgentExecutionId: 'run',
      isStreaming: true,
      agentRunsByExecutionId: { run: { executionId: 'run', sessionId: 's', status: 'running' } },
    });
    const view = await mount(<ChatLive draft="" setDraft={() => {}} showList />);
    await settle();
    // Only the newest messages are drawn; the reply being written is one of them.
    expect(reads).toContain('live');
    expect(new Set(reads).size).toBeLessThan(41);
    for (const [n, text] of ['A', 'B', 'C'].entries()) {
      reads.length = 0;
      act(() =>
        handleAgentEvent({
          eventId: `e${n}`,
          executionId: 'run',
          sessionId: 's',
          sequence: n + 1,
          emittedAt: '2026-01-01T00:00:00Z',
          event: { kind: 'message', role: 'assistant', phase: 'update', deltaType: 'text_delta', text },
        }),
      );
      expect(new Set(reads)).toEqual(new Set(['live']));
    }
    expect(view.container.querySelector('[data-testid="message-list"]')?.textContent).toContain('ABC');
    view.unmount();
  });

  it('keeps every message in order, draws the newest, and wakes only a changed drawn message', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const many = (count: number) =>
      Array.from({ length: count }, (_, i) => ({
        id: `m${i}`,
        role: (i % 2 ? 'assistant' : 'user') as 'assistant' | 'user',
        content: `text ${i}`,
      }));
    useChatStore.setState({ ...INITIAL_CHAT_STATE, messages: many(123), currentSessionId: 's' });
    const view = await mount(<ChatLive draft="" setDraft={() => {}} showList />);
    await settle();
    const order = () => [...view.container.querySelectorAll<HTMLElement>('[data-chat-message-id]')].map((e) => e.dataset.chatMessageId);
    const drawn = () => [...view.container.querySelectorAll('.chat-bubble, [data-testid="assistant-body"]')].map((e) => e.textContent);
    expect(order()).toEqual(many(123).map((m) => m.id));
    // The oldest are boxes of their height, not drawn messages.
    expect(drawn().length).toBeLessThan(123);
    expect(drawn().at(-1)).toBe('text 122');
    expect(view.container.querySelector('[data-chat-message-id="m0"]')!.getAttribute('style')).toMatch(/height: \d/);

    reads.length = 0;
    act(() => useChatStore.getState().updateMessage('m120', { content: 'changed 120' }));
    expect(reads).toEqual(['m120']);
    expect(drawn().at(-3)).toBe('changed 120');
    reads.length = 0;
    act(() => useChatStore.getState().updateMessage('m7', { content: 'changed 7' }));
    expect(reads).toEqual([]);

    act(() => {
      useChatStore.getState().addMessage({ id: 'n1', role: 'user', content: 'new user' });
      useChatStore.getState().addMessage({ id: 'n2', role: 'assistant', content: 'new reply' });
    });
    expect(drawn().slice(-3)).toEqual(['text 122', 'new user', 'new reply']);
    expect(order()).toHaveLength(125);
    view.unmount();
  });

  it('shows the minimap from the third user message and follows a changed role', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const turn = (i: number) => [
      { id: `u${i}`, role: 'user' as const, content: `q${i}` },
      { id: `a${i}`, role: 'assistant' as const, content: `r${i}` },
    ];
    useChatStore.setState({ ...INITIAL_CHAT_STATE, messages: [...turn(1), ...turn(2)], currentSessionId: 's' });
    const view = await mount(<ChatLive draft="" setDraft={() => {}} showList slots={{ minimap: () => <i data-testid="minimap" /> }} />);
    const minimap = () => view.container.querySelector('[data-testid="minimap"]') !== null;
    expect(minimap()).toBe(false);
    act(() => useChatStore.getState().addMessage({ id: 'u3', role: 'user', content: 'q3' }));
    expect(minimap()).toBe(true);
    act(() => useChatStore.getState().updateMessage('u3', { role: 'assistant' }));
    expect(minimap()).toBe(false);
    view.unmount();
  });
});
