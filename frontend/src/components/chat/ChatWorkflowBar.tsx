// The bar above the composer of a conversation bound to a workflow, leading
// to the workflow's canvas. Hidden while there is no workflow, while it
// loads and when the load fails; an answer for a workflow no longer current
// is dropped.

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { invokeCommand } from '../../lib/invokeCommand';
import { useChatStore } from '../../stores/chatStore';
import { Icon } from '../Icon';

interface WorkflowDetail {
  id: string;
  name: string;
  nodeCount: number;
}

export function ChatWorkflowBar() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const workflowId = useChatStore((s) => s.sessions.find((x) => x.id === s.currentSessionId)?.workflowId ?? null);
  const [detail, setDetail] = useState<WorkflowDetail | null>(null);
  useEffect(() => {
    setDetail(null);
    if (!workflowId) return;
    let current = true;
    invokeCommand<Record<string, unknown>>('workflow_get_detail', { workflowId }).then(
      (answer) => {
        if (!current || !answer || typeof answer !== 'object') return;
        const nodeCount = typeof answer.nodeCount === 'number' ? answer.nodeCount : 0;
        setDetail({ id: String(answer.id ?? workflowId), name: String(answer.name ?? ''), nodeCount });
      },
      () => current && setDetail(null),
    );
    return () => {
      current = false;
    };
  }, [workflowId]);
  if (!workflowId || !detail) return null;
  const label = t('chat.workflowBar.openCanvas', { name: detail.name, count: detail.nodeCount });
  return (
    <button
      type="button"
      className="workflow-bar"
      aria-label={label}
      title={label}
      data-testid="workflow-bar"
      onClick={() => navigate(`/workflows/${encodeURIComponent(workflowId)}/builder`)}
    >
      <Icon name="workflow" size={14} />
      <span className="workflow-bar__status">{t('chat.workflowBar.status')}</span>
      <span className="workflow-bar__name" data-outside-text>
        {detail.name}
      </span>
      <span className="workflow-bar__steps">· {t('chat.workflowBar.steps', { count: detail.nodeCount })}</span>
      <span className="workflow-bar__open">
        {t('chat.workflowBar.open')}
        <Icon name="chevR" size={12} />
      </span>
    </button>
  );
}
