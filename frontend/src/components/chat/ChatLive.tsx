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
import { PromptSelectionChips } from './PromptSelectionChips';
import { PromptTemplatePicker } from './PromptTemplatePicker';

export const CHAT_MINIMAP_MIN_CONVERSATION_TURNS = 3;
const NEAR_BOTTOM_PX = 48;
const OVERFLOW_PX = 32;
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
    minimap?: (list: RefObject<HTMLDivElement | null>, bottomOffset: number) => ReactNode;
    workflowBar?: ReactNode;
  };
}

// A streaming delta makes React walk the siblings of every element on the
// path to the changed message. The newest TAIL messages sit directly in the
// list and the older ones in memoised chunks under one element, so a delta
// to the newest reply costs the same however long the conversation is.
const TAIL = 10;
const CHUNK = 50;

interface MessageRangeProps {
  ids: string[];
  start: number;
  end: number;
  workingFolder: string | null;
  retryFor: (index: number) => (() => void) | undefined;
}

// Equal when the range holds the same ids and the shared props are the same.
function sameRange(a: MessageRangeProps, b: MessageRangeProps): boolean {
  if (a.start !== b.start || a.end !== b.end || a.workingFolder !== b.workingFolder || a.retryFor !== b.retryFor) return false;
  if (a.ids === b.ids) return true;
  for (let i = a.start; i < a.end; i += 1) if (a.ids[i] !== b.ids[i]) return false;
  return true;
}

const MessageChunk = memo(function MessageChunk({ ids, start, end, workingFolder, retryFor }: MessageRangeProps) {
  return (
    <>
      {ids.slice(start, end).map((id, offset) => (
        <ChatLiveMessage key={id} id={id} index={start + offset} running={false} workingFolder={workingFolder} retryFor={retryFor} />
      ))}
    </>
  );
}, sameRange);

const OlderMessages = memo(function OlderMessages({ ids, end, workingFolder, retryFor }: MessageRangeProps) {
  const starts: number[] = [];
  for (let at = 0; at < end; at += CHUNK) starts.push(at);
  return (
    <>
      {starts.map((at) => (
        <MessageChunk key={at} ids={ids} start={at} end={Math.min(at + CHUNK, end)} workingFolder={workingFolder} retryFor={retryFor} />
      ))}
    </>
  );
}, sameRange);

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
  // Whether the list follows the newest answer, and where it last stood: only
  // the reader's own move up stops the following. A scroll event can arrive
  // after the reply grew again, so "not near the end" alone means nothing.
  const follow = useRef({ on: true, top: 0 });
  const messagesRef = useRef<HTMLDivElement>(null);
  const [showJump, setShowJump] = useState(false);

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
  const tailStart = Math.max(0, messageIds.length - TAIL);
  const showMinimap = !props.embedded && turns >= CHAT_MINIMAP_MIN_CONVERSATION_TURNS;
  const workingFolder = session?.agentCwd ?? session?.projectPath ?? project?.rootPath ?? null;
  const bottomOffset = (props.embedded ? 128 : 132) + (inputHeight - MIN_INPUT_HEIGHT) + (!props.embedded && session?.workflowId ? 56 : 0);

  const nearBottom = () => {
    const el = listRef.current;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
  };
  const updateJump = useCallback(() => {
    const el = listRef.current;
    setShowJump(!!el && !showMinimap && el.scrollHeight - el.clientHeight > OVERFLOW_PX && !nearBottom());
  }, [showMinimap]);

  const toEnd = (el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    follow.current = { on: true, top: el.scrollTop };
  };
  const onListScroll = () => {
    const el = listRef.current;
    if (!el) return;
    const movedUp = el.scrollTop < follow.current.top;
    follow.current = { on: nearBottom() || (follow.current.on && !movedUp), top: el.scrollTop };
    updateJump();
  };

  useLayoutEffect(() => {
    const el = listRef.current;
    if (el) toEnd(el);
    else follow.current = { on: true, top: 0 };
  }, [currentSessionId]);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (follow.current.on || nearBottom()) toEnd(el);
    updateJump();
  }, [messageIds, isStreaming, inputHeight, bottomOffset, updateJump]);
  useEffect(() => {
    window.addEventListener('resize', updateJump);
    return () => window.removeEventListener('resize', updateJump);
  }, [updateJump]);
  // A reply grows after its message arrives (streamed text, formulas, its
  // action bar): a reader at the bottom stays there. The list exists only
  // past the start screen, so the observer is attached whenever it appears.
  useEffect(() => {
    const list = listRef.current;
    const content = messagesRef.current;
    if (!list || !content || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (follow.current.on) toEnd(list);
      updateJump();
    });
    observer.observe(content);
    observer.observe(list);
    return () => observer.disconnect();
  }, [startScreen, updateJump]);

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
      >
        {empty && props.embedded && (
          <div className="chat-live__embedded-empty">
            <DuckGlyphColor size={36} />
            <span>{t('app.name')}</span>
          </div>
        )}
        <div className="chat-live__messages" ref={messagesRef}>
          <OlderMessages ids={messageIds} start={0} end={tailStart} workingFolder={workingFolder} retryFor={retryFor} />
          {messageIds.slice(tailStart).map((id, offset) => (
            <ChatLiveMessage
              key={id}
              id={id}
              index={tailStart + offset}
              running={lastRunning && tailStart + offset === messageIds.length - 1}
              workingFolder={workingFolder}
              retryFor={retryFor}
            />
          ))}
        </div>
      </div>
      {showMinimap && props.slots?.minimap?.(listRef, bottomOffset)}
      {showJump && (
        <button
          type="button"
          className="chat-scroll-to-bottom"
          aria-label={t('chat.scrollToBottom')}
          style={{ bottom: bottomOffset + 8 }}
          onClick={() => {
            const el = listRef.current;
            if (!el) return;
            el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
            follow.current = { on: true, top: el.scrollTop };
          }}
        >
          ↓
        </button>
      )}
      <div className="chat-live__composer">{composer(false)}</div>
    </div>
  );
}
