// One message of the conversation. It reads from the store only its own
// run, events and heartbeat, so a streaming delta re-renders only the
// message it belongs to.

import { memo, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '../../lib/cn';
import { formatTime } from '../../lib/formatTime';
import { useAgentRunRecord, useChatMessage } from '../../stores/chatMessageSubscriptions';
import type { ChatMessage } from '../../stores/chatStore';
import { FaultNotice } from '../FaultNotice';
import { Icon } from '../Icon';
import { MessageActivity } from './AgentActivityCard';
import { setChatMessageFeedback } from '../../lib/chatController';
import { AssistantMessageBody } from './AssistantMessageBody';
import { UserMessageText } from './UserMessageText';
import { MessageArtifactSlots } from '../generativeUi/MessageArtifactSlots';
import { openLocalReference } from './replyLinks';
import type { TrueSourceBundleSummary } from './TrueSourceDrawer';
import {
  displayDurationMs,
  formatDuration,
  generatedFileSummary,
  isHiddenMessage,
  lastPathSegment,
  resolveInFolder,
  SUMMARY_LINKS,
} from './messageRules';

export interface ChatLiveMessageProps {
  id: string;
  // Where the message usually is, so finding it costs nothing.
  index: number;
  // The reply being produced now (only ever the last message).
  running: boolean;
  workingFolder: string | null;
  retryFor?: (index: number) => (() => void) | undefined;
}

const COPIED_MS = 1600;

function FileSummary({ text, folder }: { text: string; folder: string | null }) {
  const { t } = useTranslation();
  const { files, total } = generatedFileSummary(text);
  if (files.length === 0) return null;
  const root = folder ?? '.';
  const folderName = folder ? lastPathSegment(folder) || t('chat.agentFileSummary.thisFolder') : t('chat.agentFileSummary.thisFolder');
  return (
    <div className="agent-file-summary" data-testid="file-summary">
      {t('chat.agentFileSummary.generatedPrefix')}{' '}
      <button type="button" className="btn--link" onClick={() => void openLocalReference({ path: root })}>
        {folderName}
      </button>
      {t('chat.agentFileSummary.folderSuffix')}
      {t('chat.agentFileSummary.generatedCount', { count: total })}
      {' · '}
      {files.slice(0, SUMMARY_LINKS).map((file) => {
        const full = resolveInFolder(file, folder);
        return (
          <button key={file} type="button" className="btn--link agent-file-summary__file" onClick={() => void openLocalReference({ path: full })}>
            {lastPathSegment(file)}
          </button>
        );
      })}
      {total > SUMMARY_LINKS && <span>{t('chat.agentFileSummary.more', { count: total - SUMMARY_LINKS })}</span>}
    </div>
  );
}

function UserBubble({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard?.writeText(message.content);
      setCopied(true);
      window.setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // Without clipboard access nothing is copied.
    }
  };
  return (
    <div className="chat-message chat-message--user" data-testid="user-message" data-chat-message-id={message.id}>
      <div className="chat-bubble chat-bubble--user" data-outside-text>
        <UserMessageText content={message.content} />
      </div>
      {message.fileReferences?.map((f) => (
        <div key={f.path} className="chat-message__file">
          <Icon name="file" size={13} /> <span data-outside-text>{f.filename}</span>
        </div>
      ))}
      <div className="chat-message__footer">
        <span className="chat-message__time" data-mask="clock">
          {message.timestamp ? formatTime(message.timestamp) : ''}
        </span>
        <button type="button" className="chat-message__copy" aria-label={t('chat.copyMessage')} onClick={() => void copy()}>
          <Icon name={copied ? 'check' : 'copy'} size={13} />
          {copied && <span>{t('chat.copied')}</span>}
        </button>
      </div>
    </div>
  );
}

interface AssistantProps extends Omit<ChatLiveMessageProps, 'id' | 'index' | 'retryFor'> {
  message: ChatMessage;
  onRetry?: () => void;
}

function AssistantMessage({ message, running, workingFolder, onRetry }: AssistantProps) {
  const { t } = useTranslation();
  const runId = message.agentExecutionId;
  const { run, events } = useAgentRunRecord(runId);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running]);

  const isAgent = !!runId || !!run || events.length > 0 || running;
  if (!message.error && !message.content && !message.reasoningContent && !message.contentBlocks?.length && !isAgent) return null;
  // Stopped by the reader: the run's end state, live or as the history stored it.
  const stopped = !running && (run?.status ?? message.agentRunSummary?.status) === 'cancelled';
  const duration = displayDurationMs(message, run, running, now);
  const durationText = duration !== null && (running || isAgent) ? formatDuration(duration) : null;
  return (
    <div
      className={cn('chat-message chat-message--assistant', message.error && 'chat-message--error')}
      data-testid="assistant-message"
      data-chat-message-id={message.id}
      data-running={running ? 'true' : 'false'}
    >
      {!isAgent && typeof message.durationMs === 'number' && (
        <div className="chat-message__thought">{t('chat.thoughtFor', { seconds: Math.max(1, Math.round(message.durationMs / 1000)) })}</div>
      )}
      {(running || runId || events.length > 0) && <MessageActivity message={message} running={running} durationText={durationText} now={now} />}
      {message.fault && <FaultNotice fault={message.fault} onAction={onRetry} report="action" testId="run-fault" />}
      <MessageArtifactSlots messageId={message.id} executionId={runId} />
      <AssistantMessageBody
        content={message.content}
        localPathRoot={workingFolder ?? undefined}
        reasoningContent={isAgent ? undefined : message.reasoningContent}
        contentBlocks={message.contentBlocks}
        time={message.timestamp ? formatTime(message.timestamp) : undefined}
        feedback={message.feedback}
        streaming={running}
        stopped={stopped}
        showActions={!running && !message.error}
        footerBeforeActions={!running && message.content ? <FileSummary text={message.content} folder={workingFolder} /> : undefined}
        onFeedbackChange={(rating) => void setChatMessageFeedback(message.id, rating)}
        trueSourceSummary={message.trueSourceSummary as TrueSourceBundleSummary | undefined}
      />
    </div>
  );
}


export const ChatLiveMessage = memo(function ChatLiveMessage({ id, index, retryFor, ...rest }: ChatLiveMessageProps) {
  const message = useChatMessage(id, index);
  if (!message || isHiddenMessage(message)) return null;
  if (message.role === 'user') return <UserBubble message={message} />;
  return <AssistantMessage {...rest} message={message} onRetry={message.fault ? retryFor?.(index) : undefined} />;
});
