// The chat view: the start screen of an empty conversation or the message
// list with the composer fixed below it. It owns the composer's settings,
// the selected plugins, the permission mode and the model route, and keeps
// the list scrolled to the newest answer while the user has not scrolled
// away.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { useChat } from '../../hooks/useChat';
import { useConfig } from '../../hooks/useConfig';
import { useCurrentUserName } from '../../hooks/useCurrentUserName';
import { isModelRoute, setSessionLlmRoute, useLlmProviders, type LlmProviders } from '../../hooks/useLlmProviders';
import { agentPluginSelectionId } from '../../lib/agentPluginSelection';
import { hasActiveTrackedAgentRun } from '../../lib/agentActivity';
import { setStoredPermissionMode } from '../../lib/chatController';
import { useChatMessageIds, useChatTurnCount } from '../../stores/chatMessageSubscriptions';
import { cn } from '../../lib/cn';
import { logClientFault } from '../../lib/faultReport';
import { markStartupStep } from '../../lib/startupTrace';
import { useAuthStore } from '../../stores/authStore';
import { useChatStore, type ChatFileReference, type ModelRoute, type PermissionMode } from '../../stores/chatStore';
import { usePromptPickerStore } from '../../stores/promptPickerStore';
import { DuckGlyphColor } from '../brand/DuckGlyphColor';
import { ChatComposer, useComposerControls } from './ChatComposer';
import { ChatLiveMessage } from './ChatLiveMessage';
import { MIN_CENTERED_INPUT_HEIGHT, MIN_INPUT_HEIGHT } from './composerRules';
import { greetingKey } from './messageRules';
import { estimateHeight, glideTo, sameRange, windowRange, type MessageRange } from './messageWindow';
import { Icon } from '../Icon';
import { PromptSelectionChips } from './PromptSelectionChips';
import { PromptTemplatePicker } from './PromptTemplatePicker';

export const CHAT_MINIMAP_MIN_CONVERSATION_TURNS = 3;
const NEAR_BOTTOM_PX = 48;
const OVERFLOW_PX = 32;
// Scroll events this long after the reader's input are theirs.
const USER_SCROLL_MS = 400;
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);
const PERMISSION_MODES = new Set<PermissionMode>(['default', 'auto_review', 'full_access', 'custom']);

export interface ChatLiveProps {
  draft: string;
  setDraft(text: string): void;
  onSubmitted?(sessionId: string, text: string): void;
  showList: boolean;
  embedded?: boolean;
  messagePrefix?: string;
  messageFileReferences?: ChatFileReference[];
  // Named places the chat page fills: run controls, model picker, minimap
  // and workflow bar.
  slots?: {
    agentControls?: ReactNode;
    modelPicker?: (open: number, choose: (route: ModelRoute) => Promise<void>, route: ModelRoute | null, providers: LlmProviders) => ReactNode;
    minimap?: (list: RefObject<HTMLDivElement | null>, bottomOffset: number, scrollToMessage: (id: string, line: number) => void) => ReactNode;
    workflowBar?: ReactNode;
  };
}

// A long conversation mounts only the messages near the visible part of the
// list and the newest two (the reply being written and its question); every
// other message is an empty box of its measured height (an estimate until it
// was first drawn) that carries its id for the minimap. A box that changes
// height above the reader's first visible line moves the scroll position by
// as much, so what the reader looks at stays in place.
const KEEP = 2;

interface SlotProps {
  id: string;
  index: number;
  running: boolean;
  workingFolder: string | null;
  retryFor: (index: number) => (() => void) | undefined;
  observer: ResizeObserver | null;
  // Drawn before: its blocks do not fade in again.
  again: boolean;
}

const MessageSlot = memo(function MessageSlot({ observer, again, ...message }: SlotProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [drawnBefore] = useState(again);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !observer) return;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div ref={ref} className={cn('chat-live__slot', drawnBefore && 'chat-live__slot--again')} data-slot-id={message.id}>
      <ChatLiveMessage {...message} />
    </div>
  );
});

function Greeting() {
  const { t } = useTranslation();
  const name = useCurrentUserName();
  const greeting = t(greetingKey(new Date().getHours()));
  return (
    <div className="chat-start__greeting">
      <DuckGlyphColor size={44} />
      <h1 className="chat-start__title" data-testid="greeting">
        {name ? t('chat.greetingWithName', { greeting, name }) : greeting}
      </h1>
    </div>
  );
}

export function ChatLive(props: ChatLiveProps) {
  const { t } = useTranslation();
  const { sendMessage } = useChat();
  // Ids only: a streaming delta changes one message's text, not this list.
  const messageIds = useChatMessageIds();
  // The last reply is running while busy with no run yet, the followed run, or an active one.
  const lastRunning = useChatStore((s) => {
    const last = s.messages.at(-1);
    if (!last || last.role !== 'assistant' || !s.isStreaming) return false;
    const runId = last.agentExecutionId;
    return !runId || runId === s.currentAgentExecutionId || hasActiveTrackedAgentRun(runId, s.agentRunsByExecutionId);
  });
  const turns = useChatTurnCount();
  const isStreaming = useChatStore((s) => s.isStreaming);
  const currentSessionId = useChatStore((s) => s.currentSessionId);
  const session = useChatStore((s) => s.sessions.find((x) => x.id === s.currentSessionId));
  const project = useChatStore((s) => s.projects.find((p) => p.id === s.currentProjectId));
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const providers = useLlmProviders();
  const { settings: config, patchSettings } = useConfig();

  const controls = useComposerControls();
  const { inputHeight, setInputHeight, settings, setSettings, selectedPlugins: plugins, permissionMode, setPermissionMode: keepPermissionMode } = controls;
  const [route, setRoute] = useState<ModelRoute | null>(null);
  const [pickerRequests, setPickerRequests] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);
  // Whether the list follows the newest answer. Only the reader's own
  // scrolling (wheel, touch, keys, the scroll bar) changes it: scroll events
  // of the page's own moves and of layout (a reply shrinking as its Markdown
  // settles, a box drawn at its real height) arrive late in some web views
  // and say nothing of what the reader wants.
  const follow = useRef({ on: true, userUntil: 0, pointer: false });
  const messagesRef = useRef<HTMLDivElement>(null);
  const [showJump, setShowJump] = useState(false);
  // Heights of the messages as the list last drew them, by id.
  const heights = useRef(new Map<string, number>());
  const idsRef = useRef(messageIds);
  idsRef.current = messageIds;
  const [range, setRange] = useState<MessageRange & { ids: string[] }>({ start: 0, end: 0, ids: [] });

  // The conversation's stored route, else the default one.
  const sessionRoute = useMemo<ModelRoute | null>(() => {
    if (session?.llmAccessMode && session.llmProviderId && session.llmModel) {
      return { accessMode: session.llmAccessMode, providerId: session.llmProviderId, accountId: session.llmAccountId ?? null, modelId: session.llmModel };
    }
    return null;
  }, [session?.llmAccessMode, session?.llmProviderId, session?.llmAccountId, session?.llmModel]);
  useEffect(() => setRoute(sessionRoute ?? providers.defaultRoute), [sessionRoute, providers.defaultRoute]);

  useEffect(() => {
    if (!session) return;
    setSettings({ model: session.llmModel ?? 'default', reasoningMode: session.reasoningMode ?? 'disabled' });
    // Only when the conversation changes; later edits of the entry keep the composer's choice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session?.id]);

  useEffect(() => {
    const mode = config?.agent_permission_mode;
    if (typeof mode === 'string' && PERMISSION_MODES.has(mode as PermissionMode)) {
      keepPermissionMode(mode as PermissionMode);
      setStoredPermissionMode(mode as PermissionMode);
    }
  }, [config?.agent_permission_mode, keepPermissionMode]);

  const setPermissionMode = (mode: PermissionMode) => {
    keepPermissionMode(mode);
    setStoredPermissionMode(mode);
    patchSettings({ agent_permission_mode: mode }).catch((rejection) =>
      logClientFault('error', rejection, { operation: 'settings.save', sourceKind: 'shell_ipc' }),
    );
  };

  const chooseRoute = useCallback(
    async (next: ModelRoute) => {
      if (currentSessionId) await setSessionLlmRoute(currentSessionId, next);
      else await providers.setDefaultRoute(next);
      setRoute(next);
      setSettings((s) => ({ ...s, model: next.modelId }));
    },
    [currentSessionId, providers],
  );

  const routeReady = !!route && isModelRoute(route) && (route.accessMode === 'byok' || isAuthenticated);
  const empty = messageIds.length === 0;
  const startScreen = empty && !props.embedded;
  const showMinimap = !props.embedded && turns >= CHAT_MINIMAP_MIN_CONVERSATION_TURNS;
  const workingFolder = session?.agentCwd ?? session?.projectPath ?? project?.rootPath ?? null;
  const bottomOffset = (props.embedded ? 128 : 132) + (inputHeight - MIN_INPUT_HEIGHT) + (!props.embedded && session?.workflowId ? 56 : 0);

  const nearBottom = () => {
    const el = listRef.current;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
  };
  const updateJump = useCallback(() => {
    const el = listRef.current;
    setShowJump(!!el && el.scrollHeight - el.clientHeight > OVERFLOW_PX && !nearBottom());
  }, []);

  const toEnd = (el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    follow.current.on = true;
  };

  // The height a message's box has, drawn or not.
  const heightOf = (id: string, index: number, width: number): number => {
    const known = heights.current.get(id);
    if (known !== undefined) return known;
    const messages = useChatStore.getState().messages;
    return estimateHeight(messages[index]?.id === id ? messages[index] : messages.find((m) => m.id === id), width);
  };
  const rangeFor = (ids: string[]): MessageRange => {
    const el = listRef.current;
    const content = messagesRef.current;
    const view = el?.clientHeight || window.innerHeight;
    const width = content?.clientWidth || 880;
    const gap = content ? parseFloat(getComputedStyle(content).rowGap) || 0 : 0;
    const top = follow.current.on || !el || !content ? Infinity : el.scrollTop - content.offsetTop;
    return windowRange(ids.map((id, i) => heightOf(id, i, width)), gap, top, view, view);
  };
  const shown = range.ids === messageIds ? range : rangeFor(messageIds);
  const updateRange = () => {
    const ids = idsRef.current;
    const next = rangeFor(ids);
    setRange((r) => (r.ids === ids && sameRange(r, next) ? r : { ...next, ids }));
  };
  const rangeFrame = useRef(0);
  const scheduleRange = () => {
    if (!rangeFrame.current) rangeFrame.current = window.requestAnimationFrame(() => {
      rangeFrame.current = 0;
      updateRange();
    });
  };
  useEffect(() => () => window.cancelAnimationFrame(rangeFrame.current), []);

  // The reader's own scrolling: what it ends near decides the following.
  const userScrolls = (event?: { deltaY?: number }) => {
    follow.current.userUntil = performance.now() + USER_SCROLL_MS;
    if (event?.deltaY !== undefined && event.deltaY < 0) follow.current.on = false;
  };
  const onListScroll = () => {
    const el = listRef.current;
    if (!el) return;
    if (follow.current.pointer || performance.now() < follow.current.userUntil) follow.current.on = nearBottom();
    scheduleRange();
    updateJump();
  };

  // Measured boxes move the view by their change when it lies above the
  // reader's first visible line: a drawn box wholly above the visible part,
  // or one first drawn in place of an estimated box that began above it (the
  // reader saw no words in that box). Neither web view anchors the list
  // itself (WebKitGTK has no scroll anchoring; Chromium's is turned off on
  // the list, as it would move the view a second time). A list that follows
  // stays at its end.
  const [observer] = useState(() =>
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver((entries) => {
          const el = listRef.current;
          if (!el) return;
          const top = el.getBoundingClientRect().top;
          const width = messagesRef.current?.clientWidth || 880;
          let changed = false;
          // In document order (entries come in the order the boxes were first
          // observed), so that each box's place already holds the moves made for those above it.
          const ordered = [...entries].sort((a, b) => (a.target.compareDocumentPosition(b.target) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
          for (const entry of ordered) {
            const slot = entry.target as HTMLElement;
            const id = slot.dataset.slotId;
            if (!id || !slot.isConnected) continue;
            const now = slot.offsetHeight;
            const known = heights.current.get(id);
            if (known === now) continue;
            const was = known ?? heightOf(id, -1, width);
            heights.current.set(id, now);
            changed = true;
            if (follow.current.on) continue;
            const box = slot.getBoundingClientRect();
            if (known === undefined ? box.top < top : box.bottom - (now - was) <= top) el.scrollTop += now - was;
          }
          if (follow.current.on) toEnd(el);
          if (changed) scheduleRange();
          updateJump();
        }),
  );
  useEffect(() => () => observer?.disconnect(), [observer]);
  useEffect(() => {
    const released = () => {
      follow.current.pointer = false;
    };
    window.addEventListener('pointerup', released);
    window.addEventListener('pointercancel', released);
    return () => {
      window.removeEventListener('pointerup', released);
      window.removeEventListener('pointercancel', released);
    };
  }, []);

  useLayoutEffect(() => {
    const el = listRef.current;
    heights.current.clear();
    follow.current.on = true;
    if (el) toEnd(el);
  }, [currentSessionId]);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (follow.current.on || nearBottom()) toEnd(el);
    updateRange();
    updateJump();
    // updateRange reads only refs and the store.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messageIds, isStreaming, inputHeight, bottomOffset, updateJump]);
  useEffect(() => {
    const resized = () => {
      scheduleRange();
      updateJump();
    };
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [updateJump]);
  // The list itself resizes with the window and the composer; a list that
  // follows stays at its end. It exists only past the start screen.
  useEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === 'undefined') return;
    const resized = new ResizeObserver(() => {
      if (follow.current.on) toEnd(list);
      scheduleRange();
      updateJump();
    });
    resized.observe(list);
    return () => resized.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [startScreen, updateJump]);

  const jumpToLatest = () => {
    const el = listRef.current;
    if (!el) return;
    follow.current.on = true;
    glideTo(el, () => el.scrollHeight);
  };
  // A message's top to `line` (a share of the visible height) below the list's top.
  const scrollToMessage = useCallback((id: string, line: number) => {
    const el = listRef.current;
    if (!el) return;
    follow.current.on = false;
    glideTo(el, () => {
      const node = el.querySelector<HTMLElement>(`[data-chat-message-id="${CSS.escape(id)}"]`);
      if (!node) return null;
      return node.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - line * el.clientHeight;
    });
  }, []);

  // Retry sends the nearest earlier user message again; offered only while idle.
  const retryFor = useCallback(
    (index: number): (() => void) | undefined => {
      if (isStreaming) return undefined;
      const messages = useChatStore.getState().messages;
      const earlier = [...messages.slice(0, index)].reverse().find((m) => m.role === 'user');
      if (!earlier) return undefined;
      return () =>
        void sendMessage(earlier.content, settings, {
          fileReferences: earlier.fileReferences,
          modelRoute: route ?? undefined,
          preferredPluginIds: plugins.map(agentPluginSelectionId),
          permissionMode,
        });
    },
    [isStreaming, sendMessage, settings, route, plugins, permissionMode],
  );

  // The start screen: its text also goes to the prompt picker's draft, which
  // comes back into an empty composer (the selection outlives a switch
  // between empty conversations); a sent message ends the selection.
  const sessionEmpty = startScreen && !session?.messageCount;
  const pickerDraft = usePromptPickerStore((s) => s.draft);
  const [pickerShown, setPickerShown] = useState(false);
  useEffect(() => setPickerShown(false), [currentSessionId]);
  // Usable once a message can go: its route is known, or the lists a missing one is picked from.
  useEffect(() => {
    if (!startScreen) return;
    markStartupStep('chat_shown');
    if (route || providers.listed) markStartupStep('chat_usable');
  }, [startScreen, route, providers.listed]);
  const { draft, setDraft: setComposerText } = props;
  useEffect(() => {
    if (sessionEmpty && draft === '' && pickerDraft) setComposerText(pickerDraft);
  }, [sessionEmpty, draft, pickerDraft, setComposerText]);
  const setDraft = (text: string) => {
    setComposerText(text);
    if (startScreen) usePromptPickerStore.getState().setDraft(text);
  };
  const onSubmitted = (sessionId: string, text: string) => {
    if (!props.embedded) usePromptPickerStore.getState().reset();
    props.onSubmitted?.(sessionId, text);
  };

  const composer = (centered: boolean) => (
    <ChatComposer
      text={props.draft}
      setText={setDraft}
      onSubmitted={onSubmitted}
      embedded={props.embedded}
      centered={centered}
      messagePrefix={props.messagePrefix}
      messageFileReferences={props.messageFileReferences}
      controls={{ ...controls, setPermissionMode }}
      routeReady={routeReady}
      route={route}
      modelPicker={props.slots?.modelPicker?.(pickerRequests, chooseRoute, route, providers)}
      onRequestRoute={() => setPickerRequests((n) => n + 1)}
      onFocus={centered ? () => setPickerShown(true) : undefined}
      chips={centered ? <PromptSelectionChips onDraftChange={setDraft} /> : undefined}
      workflowBar={props.slots?.workflowBar}
    />
  );

  if (startScreen) {
    return (
      <div className="chat-live chat-live--start" data-testid="chat-start">
        {currentSessionId && props.slots?.agentControls}
        <div className={cn('chat-start', pickerShown && 'chat-start--with-picker')}>
          <Greeting />
          {composer(true)}
        </div>
        {pickerShown && (
          <div className="chat-start__picker">
            <PromptTemplatePicker onDraftChange={setDraft} onTemplateSelected={() => setInputHeight(2 * MIN_CENTERED_INPUT_HEIGHT)} />
          </div>
        )}
      </div>
    );
  }

  return (
    <div className={cn('chat-live', props.embedded && 'chat-live--embedded')} data-testid="chat-live">
      {!props.embedded && currentSessionId && props.slots?.agentControls}
      <div
        ref={listRef}
        className={cn('chat-live__list', showMinimap && 'chat-live__list--minimap')}
        style={{ bottom: bottomOffset }}
        data-testid="message-list"
        onScroll={onListScroll}
        onWheel={userScrolls}
        onTouchMove={() => userScrolls()}
        onKeyDown={(event) => SCROLL_KEYS.has(event.key) && userScrolls(event.key === 'ArrowUp' || event.key === 'PageUp' || event.key === 'Home' ? { deltaY: -1 } : undefined)}
        onPointerDown={(event) => {
          // The scroll bar: the pointer pressed on the list itself, beside its content.
          if (event.target === event.currentTarget) follow.current.pointer = true;
        }}
      >
        {empty && props.embedded && (
          <div className="chat-live__embedded-empty">
            <DuckGlyphColor size={36} />
            <span>{t('app.name')}</span>
          </div>
        )}
        <div className="chat-live__messages" ref={messagesRef}>
          {messageIds.map((id, i) => {
            if ((i >= shown.start && i < shown.end) || i >= messageIds.length - KEEP) {
              return (
                <MessageSlot
                  key={id}
                  id={id}
                  index={i}
                  running={lastRunning && i === messageIds.length - 1}
                  workingFolder={workingFolder}
                  retryFor={retryFor}
                  observer={observer}
                  again={heights.current.has(id)}
                />
              );
            }
            const height = heightOf(id, i, messagesRef.current?.clientWidth || 880);
            return height > 0 ? <div key={id} className="chat-live__placeholder" data-chat-message-id={id} style={{ height }} /> : null;
          })}
        </div>
      </div>
      {showMinimap && props.slots?.minimap?.(listRef, bottomOffset, scrollToMessage)}
      {showJump && (
        <button
          type="button"
          className="chat-scroll-to-bottom"
          aria-label={t('chat.scrollToBottom')}
          style={{ bottom: bottomOffset + 8 }}
          data-testid="jump-to-latest"
          onClick={jumpToLatest}
        >
          <Icon name="chevD" size={14} />
          <span>{t('chat.scrollToBottom')}</span>
        </button>
      )}
      <div className="chat-live__composer">{composer(false)}</div>
    </div>
  );
}
