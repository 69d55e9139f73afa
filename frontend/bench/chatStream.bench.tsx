// @vitest-environment happy-dom
// Deltas per second from the "agent:event" listener into the store and onto
// the screen, with 10 and with 2,000 messages in the conversation. The ratio
// of the two rates shows whether the cost of a delta stays flat as the
// conversation grows (each delta should re-render only its own message).
// Run with NODE_ENV=production for React's production build.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { MemoryRouter } from 'react-router';
import { bench, describe, vi } from 'vitest';

vi.mock('../src/shell', async (load) => ({
  ...(await load<typeof import('../src/shell')>()),
  invoke: async () => null,
  listenFileDrop: async () => () => {},
}));

const { i18n } = await import('../src/i18n');
const { handleAgentEvent } = await import('../src/hooks/shellEventHandlers');
const { ChatLive } = await import('../src/components/chat/ChatLive');
const { INITIAL_CHAT_STATE, useChatStore } = await import('../src/stores/chatStore');
type ChatMessage = import('../src/stores/chatStore').ChatMessage;

function conversation(count: number): ChatMessage[] {
  const messages: ChatMessage[] = [];
  for (let i = 0; i < count - 1; i += 1)
    messages.push({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `message ${i} with some words in it`, timestamp: 0 });
  messages.push({ id: 'live', role: 'assistant', content: '', agentExecutionId: 'run', timestamp: 0 });
  return messages;
}

function setup(count: number) {
  useChatStore.setState({
    ...INITIAL_CHAT_STATE,
    messages: conversation(count),
    currentSessionId: 's',
    currentAgentExecutionId: 'run',
    isStreaming: true,
    agentRunsByExecutionId: { run: { executionId: 'run', sessionId: 's', status: 'running' } },
  });
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  flushSync(() =>
    root.render(
      <I18nextProvider i18n={i18n}>
        <MemoryRouter initialEntries={['/chat']}>
          <ChatLive draft="" setDraft={() => {}} showList />
        </MemoryRouter>
      </I18nextProvider>,
    ),
  );
  let sequence = 0;
  return {
    delta() {
      sequence += 1;
      flushSync(() =>
        handleAgentEvent({
          eventId: `e${sequence}`,
          executionId: 'run',
          sessionId: 's',
          sequence,
          emittedAt: '2026-01-01T00:00:00Z',
          event: { kind: 'message', role: 'assistant', phase: 'update', deltaType: 'text_delta', text: 'x' },
        }),
      );
    },
    teardown() {
      flushSync(() => root.unmount());
      container.remove();
    },
  };
}

describe('agent:event deltas into the store and the screen', () => {
  for (const count of [10, 2000]) {
    let live: ReturnType<typeof setup> | null = null;
    bench(`${count} messages`, () => live!.delta(), {
      time: 1500,
      setup: () => {
        live = setup(count);
      },
      teardown: () => {
        live?.teardown();
        live = null;
      },
    });
  }
});
