// Asks the user about the oldest tool call waiting for approval: the tool's
// shown name (an MCP tool's own name and its server) and arguments, approve
// or reject. The answer goes to the back end by
// the call's approval key; when it cannot be delivered (the waiter has gone)
// the request is dropped and the fault shown.

import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { invokeCommand } from '../lib/invokeCommand';
import { shownTool } from '../lib/toolNames';
import { useApprovalStore, type PendingApproval } from '../stores/approvalStore';
import { useToastStore } from '../stores/toastStore';
import { Button } from './ui/button';

function argumentsText(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? 'null';
  } catch {
    return String(value);
  }
}

export function ToolApprovalDialog() {
  const { t } = useTranslation();
  const current = useApprovalStore((s) => s.pending[0] ?? null);
  const [busy, setBusy] = useState(false);
  const answering = useRef(false);

  const answer = async (approval: PendingApproval, approved: boolean) => {
    if (answering.current) return;
    answering.current = true;
    setBusy(true);
    try {
      if (approved) await invokeCommand('tool_approve', { sessionId: approval.key });
      else await invokeCommand('tool_reject', { sessionId: approval.key, reason: null });
    } catch (fault) {
      useToastStore.getState().pushFault(fault);
    } finally {
      useApprovalStore.getState().remove(approval.key);
      answering.current = false;
      setBusy(false);
    }
  };

  if (!current) return null;
  const tool = shownTool(t, current.toolName);
  return (
    <div className="tool-approval__backdrop">
      <section
        className="tool-approval"
        role="dialog"
        aria-modal="true"
        aria-labelledby="tool-approval-title"
        data-testid="tool-approval"
      >
        <h2 id="tool-approval-title" className="tool-approval__title">
          {t('toolApproval.title')}
        </h2>
        <div className="tool-approval__label">{t('toolApproval.tool')}</div>
        <div className="tool-approval__tool" data-testid="tool-approval-tool">
          {tool.server ? t('toolApproval.mcpTool', { tool: tool.name, server: tool.server }) : tool.name}
        </div>
        <div className="tool-approval__label">{t('toolApproval.arguments')}</div>
        <pre className="tool-approval__arguments" data-testid="tool-approval-arguments">
          {argumentsText(current.arguments)}
        </pre>
        <div className="tool-approval__actions">
          <Button variant="outline" disabled={busy} onClick={() => void answer(current, false)}>
            {t('toolApproval.reject')}
          </Button>
          <Button disabled={busy} onClick={() => void answer(current, true)}>
            {t('toolApproval.approve')}
          </Button>
        </div>
      </section>
    </div>
  );
}
