// The chat page's handler of extension-UI requests. Interactive ones
// (select, confirm, input, editor) of the current conversation are answered
// in a dialog over the chat frame; the rest are applied once: notices become
// toasts, status lines and widgets go to the store, and a title or composer
// text is taken only from the current conversation. An interactive request
// with a time-out is answered cancelled that long after it arrived. Every
// answer, the user's or the timer's, passes one guard, so none is sent twice.
// A tool call's confirmation is titled with the tool's own name and shows
// the absolute path of the file it will touch, which is remembered for the
// call's activity row.

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import type { AgentExtensionUiRequest, AgentExtensionUiResponse } from '../../lib/agentActivity';
import { invokeCommand } from '../../lib/invokeCommand';
import { shownTool } from '../../lib/toolNames';
import { t as translate } from '../../i18n';
import { useChatStore } from '../../stores/chatStore';
import { pushToast } from '../../stores/toastStore';
import { useToolTargetStore } from '../../stores/toolTargetStore';

export const INTERACTIVE_METHODS = new Set(['select', 'confirm', 'input', 'editor']);
export const MAX_APPLIED_REQUESTS = 500;

// Kept for the life of the page.
const sending = new Set<string>();
const applied = new Set<string>();
const arrivals = new Map<string, number>();

export function resetExtensionUiHostMemory(): void {
  sending.clear();
  applied.clear();
  arrivals.clear();
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export async function respondToExtensionUi(response: AgentExtensionUiResponse): Promise<void> {
  if (sending.has(response.id)) return;
  sending.add(response.id);
  try {
    await invokeCommand('agent_extension_ui_respond', { response });
    useChatStore.getState().resolveExtensionUiRequest(response.id);
  } catch {
    pushToast(translate('chat.extensionUi.responseFailed'), 'error');
  } finally {
    sending.delete(response.id);
  }
}

function remember(id: string): void {
  applied.add(id);
  if (applied.size > MAX_APPLIED_REQUESTS) applied.delete(applied.values().next().value as string);
}

// Applies one non-interactive request; a title or composer text only for the current conversation.
function apply(request: AgentExtensionUiRequest, currentSessionId: string | null, putText: (text: string) => void): void {
  const store = useChatStore.getState();
  const current = request.sessionId === currentSessionId;
  switch (request.method) {
    case 'notify':
      pushToast(str(request.message), request.notifyType === 'error' ? 'error' : 'info');
      break;
    case 'setStatus':
      store.setExtensionUiStatus(request);
      break;
    case 'setWidget':
      store.setExtensionUiWidget(request);
      break;
    case 'setTitle':
      if (current && typeof request.title === 'string') document.title = request.title;
      break;
    default:
      if (current && typeof request.text === 'string') putText(request.text);
  }
}

// The answer a timer sends: cancelled, `timeout` ms after the request arrived.
function scheduleTimeouts(queue: readonly AgentExtensionUiRequest[], now: number): () => void {
  const timers: number[] = [];
  for (const r of queue) {
    const timeout = typeof r.timeout === 'number' && r.timeout > 0 ? r.timeout : 0;
    if (!INTERACTIVE_METHODS.has(r.method) || !timeout) continue;
    const delay = Math.max(0, (arrivals.get(r.id) ?? now) + timeout - now);
    timers.push(window.setTimeout(() => void respondToExtensionUi({ id: r.id, cancelled: true }), delay));
  }
  return () => timers.forEach((timer) => window.clearTimeout(timer));
}

// A tool call's confirmation by the tool's shown name; any other by its own title.
function titleOf(t: TFunction, request: AgentExtensionUiRequest): string {
  const toolName = str(request.toolName);
  if (request.method === 'confirm' && toolName && str(request.callId)) {
    const tool = shownTool(t, toolName, str(request.toolServer) || null);
    return tool.server ? t('chat.extensionUi.allowMcpTool', { tool: tool.name, server: tool.server }) : t('chat.extensionUi.allowTool', { tool: tool.name });
  }
  return str(request.title) || t('chat.extensionUi.extensionRequest');
}

function RequestDialog({ request }: { request: AgentExtensionUiRequest }) {
  const { t } = useTranslation();
  const prefill = request.method === 'editor' ? str(request.prefill) : '';
  const [value, setValue] = useState(prefill);
  useEffect(() => setValue(prefill), [request.id, prefill]);
  const answer = (response: AgentExtensionUiResponse) => void respondToExtensionUi(response);
  const cancel = () => answer({ id: request.id, cancelled: true });
  const options = Array.isArray(request.options) ? request.options.map(String) : [];
  const cwd = str(request.cwd);
  const target = str(request.targetPath);
  return (
    <div className="extension-ui__backdrop">
      <section className="extension-ui" role="dialog" aria-modal="true" aria-labelledby="extension-ui-title" data-testid="extension-ui-dialog">
        <h2 id="extension-ui-title" className="extension-ui__title">
          {titleOf(t, request)}
        </h2>
        <div className="extension-ui__from">{t('chat.extensionUi.requestedBy', { extension: request.extensionId })}</div>
        {cwd && (
          <div className="extension-ui__folder" data-testid="extension-ui-folder">
            {cwd}
          </div>
        )}
        {request.method === 'select' && (
          <div className="extension-ui__options">
            {options.map((option) => (
              <button key={option} type="button" className="btn btn--secondary btn--sm" onClick={() => answer({ id: request.id, value: option })}>
                {option}
              </button>
            ))}
            <div className="extension-ui__actions">
              <button type="button" className="btn btn--ghost btn--sm" onClick={cancel}>
                {t('common.cancel')}
              </button>
            </div>
          </div>
        )}
        {request.method === 'confirm' && (
          <>
            {str(request.message) && <p className="extension-ui__message">{str(request.message)}</p>}
            {target && (
              <div className="extension-ui__target">
                <span className="extension-ui__target-label">{t('chat.extensionUi.fileLocation')}</span>
                <div className="extension-ui__folder" data-testid="extension-ui-target" data-mask="path">
                  {target}
                </div>
              </div>
            )}
            <div className="extension-ui__actions">
              <button type="button" className="btn btn--secondary btn--sm" onClick={() => answer({ id: request.id, confirmed: false })}>
                {t('chat.extensionUi.no')}
              </button>
              <button type="button" className="btn btn--primary btn--sm" onClick={() => answer({ id: request.id, confirmed: true })}>
                {t('chat.extensionUi.yes')}
              </button>
            </div>
          </>
        )}
        {(request.method === 'input' || request.method === 'editor') && (
          <>
            {request.method === 'input' ? (
              <input
                className="extension-ui__input"
                value={value}
                placeholder={str(request.placeholder)}
                autoFocus
                data-testid="extension-ui-input"
                onChange={(e) => setValue(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.nativeEvent.isComposing) answer({ id: request.id, value });
                }}
              />
            ) : (
              <textarea className="extension-ui__editor" rows={12} value={value} data-testid="extension-ui-input" onChange={(e) => setValue(e.target.value)} />
            )}
            <div className="extension-ui__actions">
              <button type="button" className="btn btn--ghost btn--sm" onClick={cancel}>
                {t('common.cancel')}
              </button>
              <button type="button" className="btn btn--primary btn--sm" onClick={() => answer({ id: request.id, value })}>
                {t('common.confirm')}
              </button>
            </div>
          </>
        )}
      </section>
    </div>
  );
}

export function AgentExtensionUiHost({ onEditorText }: { onEditorText(text: string): void }) {
  const queue = useChatStore((s) => s.extensionUiRequests);
  const currentSessionId = useChatStore((s) => s.currentSessionId);
  const statuses = useChatStore((s) => s.extensionUiStatuses);
  const widgets = useChatStore((s) => s.extensionUiWidgets);

  useEffect(() => {
    const now = Date.now();
    for (const r of queue) if (!arrivals.has(r.id)) arrivals.set(r.id, now);
    for (const r of queue) if (typeof r.callId === 'string' && typeof r.targetPath === 'string') useToolTargetStore.getState().record(r.callId, r.targetPath);
    for (const id of [...arrivals.keys()]) if (!queue.some((r) => r.id === id)) arrivals.delete(id);
    for (const r of queue) {
      if (INTERACTIVE_METHODS.has(r.method)) continue;
      if (!applied.has(r.id)) {
        remember(r.id);
        apply(r, useChatStore.getState().currentSessionId, onEditorText);
      }
      useChatStore.getState().resolveExtensionUiRequest(r.id);
    }
    return scheduleTimeouts(queue, now);
  }, [queue, onEditorText]);

  const shown = queue.find((r) => r.sessionId === currentSessionId && INTERACTIVE_METHODS.has(r.method));
  const lines = Object.values(statuses).filter((s) => s.sessionId === currentSessionId);
  const ownWidgets = Object.values(widgets).filter((w) => w.sessionId === currentSessionId);
  return (
    <>
      {lines.length > 0 && (
        <div className="extension-status" data-testid="extension-status">
          {lines.map((s) => (
            <span key={`${s.extensionId}:${s.key}`} className="extension-status__item">
              {s.text}
            </span>
          ))}
        </div>
      )}
      {(['aboveEditor', 'belowEditor'] as const).map((placement) => {
        const list = ownWidgets.filter((w) => w.placement === placement);
        if (list.length === 0) return null;
        return (
          <div key={placement} className={`extension-widgets extension-widgets--${placement}`} data-testid={`extension-widgets-${placement}`}>
            {list.map((w) => (
              <div key={`${w.extensionId}:${w.key}`} className="extension-widget">
                {w.lines.map((line, i) => (
                  <div key={i}>{line}</div>
                ))}
              </div>
            ))}
          </div>
        );
      })}
      {shown && <RequestDialog request={shown} />}
    </>
  );
}
