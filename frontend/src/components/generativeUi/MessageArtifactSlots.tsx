// The cards of the current conversation's artifacts that belong to one
// assistant message: made for that message or from its agent run.
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { useShallow } from 'zustand/react/shallow';
import { useChatStore } from '../../stores/chatStore';
import { sessionArtifacts, useGenerativeUiStore } from '../../stores/generativeUiStore';
import { GenerativeUiMessageSlot } from './GenerativeUiMessageSlot';

export function MessageArtifactSlots({ messageId, executionId }: { messageId: string; executionId?: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const sessionId = useChatStore((s) => s.currentSessionId);
  const artifacts = useGenerativeUiStore(
    useShallow((s) =>
      sessionArtifacts(s, sessionId).filter((a) => a.messageId === messageId || (!!executionId && a.executionId === executionId)),
    ),
  );
  if (artifacts.length === 0) return null;
  const open = (artifactId: string) => {
    useGenerativeUiStore.getState().setActiveArtifact(artifactId);
    const next = new URLSearchParams(params);
    next.set('workspaceId', artifactId);
    navigate(`/chat?${next.toString()}`);
  };
  return (
    <>
      {artifacts.map((artifact) => (
        <GenerativeUiMessageSlot key={artifact.id} artifact={artifact} openLabel={t('chat.workspace.open')} onOpen={open} />
      ))}
    </>
  );
}
