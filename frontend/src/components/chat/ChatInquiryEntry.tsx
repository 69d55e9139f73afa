// The chat page's inquiry entry: the stored draft of the current
// conversation and its latest run, shown collapsed as a banner that never
// opens by itself; the dialog over it once the user resumes, saved on every
// change; and the submission, which sends the answers as a user message and
// deletes the draft only once that send was taken.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useChat } from '../../hooks/useChat';
import {
  deleteInquiryDraft,
  formatInquiryAnswer,
  getInquiryDraft,
  inquiryExecutionId,
  saveInquiryDraft,
  type InquiryAnswers,
  type InquiryDialogState,
  type InquiryDraft,
  type InquiryRequest,
} from '../../lib/inquiry';
import { useChatStore, type AgentRunSummary } from '../../stores/chatStore';
import { useInquiryStore } from '../../stores/inquiryStore';
import { InquiryDialog } from '../inquiry/InquiryDialog';

const isRequest = (v: unknown): v is InquiryRequest => {
  const r = v as InquiryRequest | null;
  return typeof r === 'object' && r !== null && typeof r.id === 'string' && Array.isArray(r.fields);
};

// The conversation's run with the latest start, as its id.
export function latestRunId(sessionId: string | null, runs: Readonly<Record<string, AgentRunSummary>>): string | null {
  if (!sessionId) return null;
  let best: { id: string; at: number } | null = null;
  for (const run of Object.values(runs)) {
    if (run.sessionId !== sessionId) continue;
    const at = Date.parse(run.startedAt ?? '');
    const when = Number.isFinite(at) ? at : -Infinity;
    if (!best || when > best.at) best = { id: run.executionId, at: when };
  }
  return best?.id ?? null;
}

export function ChatInquiryEntry() {
  const { t } = useTranslation();
  const { sendMessage } = useChat();
  const sessionId = useChatStore((s) => s.currentSessionId);
  const runId = useChatStore((s) => latestRunId(s.currentSessionId, s.agentRunsByExecutionId));
  const globalBusy = useInquiryStore((s) => s.pending !== null || s.preparingSessionId !== null);
  const [draft, setDraft] = useState<InquiryDraft | null>(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const lastSave = useRef<Promise<unknown>>(Promise.resolve());
  // Inquiries answered in this visit: a load racing their deletion is dropped.
  const answered = useRef(new Set<string>());

  useEffect(() => {
    setDraft(null);
    if (!sessionId) return;
    let current = true;
    getInquiryDraft(sessionId, runId).then(
      (found) => {
        if (!current || !found || !isRequest(found.request) || answered.current.has(`${found.sessionId}:${found.request.id}`)) return;
        setDraft({ ...found, collapsed: true });
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [sessionId, runId]);

  const save = (state: InquiryDialogState, collapsed: boolean) => {
    const base = draftRef.current;
    if (!base) return;
    const local: InquiryDraft = {
      ...base,
      executionId: inquiryExecutionId(base.request),
      answers: state.answers,
      currentIndex: state.currentIndex,
      collapsed,
      updatedAt: new Date().toISOString(),
    };
    setDraft(local);
    draftRef.current = local;
    const saving = saveInquiryDraft({
      sessionId: local.sessionId,
      executionId: local.executionId,
      request: local.request,
      answers: local.answers,
      currentIndex: local.currentIndex,
      collapsed,
    }).then(
      (stored) => {
        const now = draftRef.current;
        if (!now || !stored || !isRequest(stored.request)) return;
        // A late answer never rolls back newer edits of the same inquiry.
        const same = now.sessionId === stored.sessionId && now.request.id === stored.request.id;
        const next = same ? { ...stored, answers: now.answers, currentIndex: now.currentIndex, collapsed: now.collapsed } : stored;
        if (now.sessionId === next.sessionId) {
          draftRef.current = next;
          setDraft(next);
        }
      },
      () => {},
    );
    lastSave.current = saving;
  };

  const resume = () => {
    const base = draftRef.current;
    if (!base) return;
    const open = { ...base, collapsed: false };
    draftRef.current = open;
    setDraft(open);
    void saveInquiryDraft({ ...open, executionId: open.executionId ?? null }).catch(() => {});
  };

  const submit = async (answers: InquiryAnswers) => {
    const base = draftRef.current;
    if (!base) return;
    await lastSave.current.catch(() => {});
    const sent = await sendMessage(formatInquiryAnswer(base.request, answers, t));
    if (!sent) return;
    answered.current.add(`${base.sessionId}:${base.request.id}`);
    if (draftRef.current?.sessionId === base.sessionId) {
      draftRef.current = null;
      setDraft(null);
    }
    await deleteInquiryDraft(base.sessionId, inquiryExecutionId(base.request)).catch(() => {});
  };

  if (!draft || globalBusy || draft.sessionId !== sessionId) return null;
  if (draft.collapsed) {
    return (
      <div className="inquiry-banner" role="status" data-testid="inquiry-banner">
        <div className="inquiry-banner__text">
          <strong>{t('chat.clarification.incompleteTitle')}</strong>
          <span>{t('chat.clarification.incompleteBody', { count: draft.request.fields.length })}</span>
        </div>
        <button type="button" className="btn btn--primary btn--sm" data-testid="inquiry-resume" onClick={resume}>
          {t('chat.clarification.resume')}
        </button>
      </div>
    );
  }
  return (
    <InquiryDialog
      key={draft.request.id}
      request={draft.request}
      initialAnswers={draft.answers}
      initialIndex={draft.currentIndex}
      onStateChange={(state) => save(state, false)}
      onCancel={(state) => save(state, true)}
      onSubmit={submit}
    />
  );
}
