// The chat page at "/chat": the conversation list beside the rail, the chat
// view, the URL parameters (sessionId, prefill, workspaceId) and the queue
// dispatch that sends a waiting message once the run before it ended.

import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { AgentExtensionUiHost } from '../components/chat/AgentExtensionUiHost';
import { AgentRuntimeControls } from '../components/chat/AgentRuntimeControls';
import { ChatHistoryDialog, type ChatHistoryDialogProps } from '../components/chat/ChatHistoryDialog';
import { ChatInquiryEntry } from '../components/chat/ChatInquiryEntry';
import { ChatLive, type ChatLiveProps } from '../components/chat/ChatLive';
import { ChatMessageMinimap, type ChatMessageMinimapProps } from '../components/chat/ChatMessageMinimap';
import { ChatWorkflowBar } from '../components/chat/ChatWorkflowBar';
import { RoutePicker } from '../components/chat/RoutePicker';
import { ChatSessionList } from '../components/chat/ChatSessionList';
import { ThinScrollIndicator } from '../components/chat/ThinScrollIndicator';
import { listActivity } from '../components/chat/sessionListRules';
import { Icon } from '../components/Icon';
import { WindowShell } from '../components/WindowShell';
import { useChat } from '../hooks/useChat';
import { useDismiss } from '../hooks/useDismiss';
import { hasActiveTrackedAgentRun } from '../lib/agentActivity';
import { useChatMessageIds, useChatTurnCount } from '../stores/chatMessageSubscriptions';
import { sessionActivity, useChatStore } from '../stores/chatStore';
import { useComposeOnRunEnd, useGenerativeUi, useUiAction } from '../hooks/useGenerativeUi';
import { actionStatus, workspaceLabels } from '../components/generativeUi/workspaceTexts';

const GenerativeUiWorkspace = lazy(() => import('../components/generativeUi/GenerativeUiWorkspace'));

// The new conversation takes the typing: its composer gets the focus once drawn.
function focusComposer(): void {
  window.requestAnimationFrame(() => document.querySelector<HTMLTextAreaElement>('[data-testid=composer-input]')?.focus());
}

function NewConversationMenu({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const chat = useChat();
  const projects = useChatStore((s) => s.projects);
  const choose = (start: () => void) => {
    start();
    onClose();
    focusComposer();
  };
  return (
    <div className="session-menu chat-sidebar__new-menu" role="menu" data-testid="new-conversation-menu">
      <button type="button" role="menuitem" onClick={() => choose(chat.newConversation)}>
        {t('chat.normalConversation')}
      </button>
      <div className="session-menu__heading">{t('chat.projectConversation')}</div>
      {projects.length === 0 ? (
        <div className="session-menu__note">{t('chat.emptyProjects')}</div>
      ) : (
        projects.map((p) => (
          <button key={p.id} type="button" role="menuitem" onClick={() => choose(() => chat.newProjectConversation(p.id))}>
            {p.name || t('chat.untitledProject')}
          </button>
        ))
      )}
    </div>
  );
}

function ChatSecondarySidebar({ onHide, onSelect, onHistory }: { onHide(): void; onSelect(sessionId: string): void; onHistory(): void }) {
  const { t } = useTranslation();
  const chat = useChat();
  const sessions = useChatStore((s) => s.sessions);
  const projects = useChatStore((s) => s.projects);
  const currentSessionId = useChatStore((s) => s.currentSessionId);
  const currentProjectId = useChatStore((s) => s.currentProjectId);
  // A text key keeps the selector's answer stable between store changes.
  const runningKey = useChatStore((s) => JSON.stringify(sessionActivity(s)));
  const requests = useChatStore((s) => s.extensionUiRequests);
  const activity = useMemo(() => listActivity(JSON.parse(runningKey), requests), [runningKey, requests]);
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRoot = useRef<HTMLDivElement>(null);
  useDismiss(menuOpen, menuRoot, () => setMenuOpen(false));
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void chat.loadSessions();
    void chat.loadProjects();
    void chat.loadArchivedSessions();
  }, [chat, currentSessionId]);

  return (
    <div className="chat-sidebar" data-testid="chat-sidebar">
      <div className="chat-sidebar__actions">
        <div className="chat-sidebar__new" ref={menuRoot}>
          <button
            type="button"
            className="btn btn--ghost btn--sm"
            aria-label={t('chat.newConversation')}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            data-testid="new-conversation"
            onClick={() => setMenuOpen((o) => !o)}
          >
            <Icon name="plus" size={15} />
            <span className="chat-sidebar__new-label">{t('chat.newConversation')}</span>
          </button>
          {menuOpen && <NewConversationMenu onClose={() => setMenuOpen(false)} />}
        </div>
        <button
          type="button"
          className="btn btn--ghost btn--icon btn--sm"
          aria-label={t('chat.search')}
          data-slot="history-dialog"
          onClick={() => {
            void chat.loadSessions();
            void chat.loadArchivedSessions();
            onHistory();
          }}
        >
          <Icon name="search" size={15} />
        </button>
        <button type="button" className="btn btn--ghost btn--icon btn--sm" aria-label={t('chat.hideChatList')} onClick={onHide}>
          <Icon name="chevL" size={15} />
        </button>
      </div>
      <div className="chat-sidebar__scroll" ref={scrollRef}>
        <ChatSessionList
          sessions={sessions}
          projects={projects}
          currentSessionId={currentSessionId}
          currentProjectId={currentProjectId}
          sessionActivity={activity}
          onSelect={onSelect}
          onSelectProject={(id) => void chat.selectProject(id)}
          onAddProject={() => void chat.addLocalProject()}
          onNewConversation={chat.newConversation}
          onNewProjectConversation={chat.newProjectConversation}
          onRenameProject={(id, name) => void chat.renameProject(id, name)}
          onDeleteProject={(id) => void chat.deleteProject(id)}
          onArchive={chat.archiveSession}
          onArchiveMany={chat.archiveSessions}
          onRename={(id, title) => void chat.renameSession(id, title)}
        />
      </div>
      <ThinScrollIndicator target={scrollRef} />
    </div>
  );
}

type MinimapProps = Omit<ChatMessageMinimapProps, 'messages' | 'turns'>;

// The rail follows the list of messages, not every streamed delta: its
// records are taken again when a message comes or goes and when a reply ends.
function Minimap(props: MinimapProps) {
  const ids = useChatMessageIds();
  const streaming = useChatStore((s) => s.isStreaming);
  const done = useChatStore((s) => s.assistantDoneSignal);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const messages = useMemo(() => useChatStore.getState().messages, [ids, streaming, done]);
  const turns = useChatTurnCount();
  return <ChatMessageMinimap messages={messages} turns={turns} {...props} />;
}

const CHAT_SLOTS: NonNullable<ChatLiveProps['slots']> = {
  agentControls: <AgentRuntimeControls />,
  modelPicker: (open, choose, route, providers) => <RoutePicker open={open} choose={choose} route={route} providers={providers} />,
  minimap: (list, bottomOffset, scrollToMessage) => <Minimap list={list} bottomOffset={bottomOffset} scrollToMessage={scrollToMessage} />,
  workflowBar: <ChatWorkflowBar />,
};

function ChatHistory(props: Pick<ChatHistoryDialogProps, 'open' | 'setOpen' | 'onOpen'>) {
  const chat = useChat();
  const sessions = useChatStore((s) => s.sessions);
  const archived = useChatStore((s) => s.archivedSessions);
  return <ChatHistoryDialog {...props} sessions={sessions} archived={archived} onRestore={(id) => void chat.restoreSession(id)} />;
}

// Sends the head of the queue once its conversation is current and idle.
function useQueueDispatch(): void {
  const chat = useChat();
  const pending = useChatStore((s) => s.pendingMessage);
  const isStreaming = useChatStore((s) => s.isStreaming);
  const currentSessionId = useChatStore((s) => s.currentSessionId);
  const active = useChatStore((s) => hasActiveTrackedAgentRun(s.currentAgentExecutionId, s.agentRunsByExecutionId));
  useEffect(() => {
    if (!pending || isStreaming || active || pending.sessionId !== currentSessionId) return;
    useChatStore.getState().dequeuePendingMessage();
    void chat.sendMessage(pending.content, pending.modelSettings, {
      modelRoute: pending.modelRoute,
      preferredPluginIds: pending.preferredPluginIds,
      permissionMode: pending.permissionMode,
      fileReferences: pending.fileReferences,
      skipQueue: true,
    });
  }, [pending, isStreaming, active, currentSessionId, chat]);
}

export default function ChatPage() {
  const { t } = useTranslation();
  const chat = useChat();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const [showList, setShowList] = useState(true);
  const [draft, setDraft] = useState('');
  const [historyOpen, setHistoryOpen] = useState(false);
  const currentSessionId = useChatStore((s) => s.currentSessionId);
  const handledSession = useRef<string | null>(null);
  useQueueDispatch();

  const sessionParam = params.get('sessionId');
  useEffect(() => {
    if (!sessionParam || handledSession.current === sessionParam) return;
    handledSession.current = sessionParam;
    if (useChatStore.getState().currentSessionId !== sessionParam) void chat.switchToSession(sessionParam);
  }, [sessionParam, chat]);

  const prefill = params.get('prefill');
  useEffect(() => {
    if (prefill === null) return;
    setDraft(prefill.trim());
    const next = new URLSearchParams(params);
    next.delete('prefill');
    setParams(next, { replace: true });
  }, [prefill, params, setParams]);

  // The workspace parameter names an artifact of this conversation; one the
  // loaded artifacts lack leaves the address.
  const workspaceId = params.get('workspaceId');
  const generativeUi = useGenerativeUi(currentSessionId);
  const uiAction = useUiAction();
  useComposeOnRunEnd(currentSessionId);
  const { artifacts, loaded } = generativeUi;
  useEffect(() => {
    if (!workspaceId || !loaded) return;
    if (!artifacts.some((a) => a.id === workspaceId)) {
      const next = new URLSearchParams(params);
      next.delete('workspaceId');
      setParams(next, { replace: true });
    }
  }, [workspaceId, artifacts, loaded, params, setParams]);
  const { reset: resetUiAction } = uiAction;
  useEffect(() => resetUiAction(), [workspaceId, resetUiAction]);
  const workspaceArtifact = workspaceId ? artifacts.find((a) => a.id === workspaceId) : undefined;

  // The draft belongs to the conversation on screen.
  const previousSession = useRef(currentSessionId);
  useEffect(() => {
    if (previousSession.current !== currentSessionId) setDraft('');
    previousSession.current = currentSessionId;
  }, [currentSessionId]);

  const selectSession = (sessionId: string) => {
    const next = new URLSearchParams(params);
    next.set('sessionId', sessionId);
    next.delete('workspaceId');
    handledSession.current = sessionId;
    navigate(`/chat?${next.toString()}`);
    void chat.switchToSession(sessionId);
  };

  return (
    <WindowShell
      active="chat"
      secondary={
        showList ? <ChatSecondarySidebar onHide={() => setShowList(false)} onSelect={selectSession} onHistory={() => setHistoryOpen(true)} /> : undefined
      }
      secondaryDefaultWidth={220}
      secondaryMinWidth={180}
      secondaryMaxWidth={320}
      onChatRailClick={() => setShowList(true)}
    >
      <div className="chat-frame" data-testid="chat-page">
        <ChatInquiryEntry />
        {workspaceArtifact ? (
          <Suspense fallback={<div className="genui-loading">{t('chat.workspace.loading')}</div>}>
            <GenerativeUiWorkspace
              artifact={workspaceArtifact}
              labels={workspaceLabels(t)}
              backLabel={t('chat.workspace.back')}
              refreshLabel={t('chat.workspace.refresh')}
              actionStatus={actionStatus(uiAction.state, workspaceArtifact.id, t)}
              onBack={() => {
                generativeUi.setActiveArtifact(null);
                const next = new URLSearchParams(params);
                next.delete('workspaceId');
                navigate(`/chat?${next.toString()}`);
              }}
              onRefresh={() => void generativeUi.refresh(true)}
              onActionIntent={(intent) => void uiAction.submit(intent)}
            />
          </Suspense>
        ) : (
          <ChatLive draft={draft} setDraft={setDraft} showList={showList} slots={CHAT_SLOTS} />
        )}
        <AgentExtensionUiHost onEditorText={setDraft} />
      </div>
      <ChatHistory open={historyOpen} setOpen={setHistoryOpen} onOpen={selectSession} />
    </WindowShell>
  );
}
