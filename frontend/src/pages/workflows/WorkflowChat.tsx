// The workflow's chat beside its canvas: the conversation where it continues
// (the newest run on a real folder, else the conversation it was made from,
// else one bound to the workflow), shown with the chat page's own view and
// controller. Every message carries the workflow's definition; when the
// agent's newest reply proposes a changed workflow, the user may apply it to
// the draft.

import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ChatLive, type ChatLiveProps } from '../../components/chat/ChatLive';
import { RoutePicker } from '../../components/chat/RoutePicker';
import { useChat } from '../../hooks/useChat';
import { pushFault } from '../../stores/toastStore';
import { useChatStore } from '../../stores/chatStore';
import { workflows } from './workflowCommands';
import { chatPrefix, proposedWorkflow, type DraftDocument } from './workflowDocument';

const SLOTS: NonNullable<ChatLiveProps['slots']> = {
  modelPicker: (open, choose, route, providers) => <RoutePicker open={open} choose={choose} route={route} providers={providers} />,
};

// The session the chat shows: `preferred` when given (a run just started),
// else the one the back end names for the workflow.
export function useWorkflowChatSession(workflowId: string, title: string, preferred: string | null): string | null {
  const chat = useChat();
  const [sessionId, setSessionId] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    (async () => {
      const id =
        preferred ?? (await workflows.continueSession(workflowId))?.sessionId ?? (await workflows.chatSession(workflowId, title || null));
      // The controller reuses a conversation only when it is listed.
      await Promise.all([chat.loadSessions(), chat.loadProjects()]);
      if (!current) return;
      setSessionId(id);
      if (useChatStore.getState().currentSessionId !== id) await chat.switchToSession(id);
    })().catch((failure) => current && pushFault(failure));
    return () => {
      current = false;
    };
    // The title only names a new conversation; it does not pick another one.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workflowId, preferred, chat]);
  return sessionId;
}

export function WorkflowChat({ sessionId, draft, onApply }: { sessionId: string | null; draft: DraftDocument; onApply(doc: DraftDocument): void }) {
  const { t } = useTranslation();
  const [text, setText] = useState('');
  const current = useChatStore((s) => s.currentSessionId);
  const streaming = useChatStore((s) => s.isStreaming);
  const lastReply = useChatStore((s) => [...s.messages].reverse().find((m) => m.role === 'assistant')?.content ?? '');
  const [applied, setApplied] = useState<string | null>(null);
  const proposal = useMemo(() => (streaming ? null : proposedWorkflow(lastReply, draft)), [lastReply, draft, streaming]);
  const prefix = useMemo(() => chatPrefix(draft, t('workflows.chat.prefix', { name: draft.name })), [draft, t]);

  if (!sessionId || current !== sessionId) return <p className="wf-empty">{t('workflows.chat.opening')}</p>;
  return (
    <div className="wf-chat" data-testid="workflow-chat">
      {proposal && applied !== lastReply && (
        <div className="wf-proposal" data-testid="workflow-proposal">
          <span>{t('workflows.chat.proposal', { count: proposal.nodes.length })}</span>
          <button
            type="button"
            className="btn btn--primary btn--sm"
            data-testid="apply-proposal"
            onClick={() => {
              setApplied(lastReply);
              onApply(proposal);
            }}
          >
            {t('workflows.chat.apply')}
          </button>
        </div>
      )}
      <ChatLive draft={text} setDraft={setText} showList={false} embedded messagePrefix={prefix} slots={SLOTS} />
    </div>
  );
}
