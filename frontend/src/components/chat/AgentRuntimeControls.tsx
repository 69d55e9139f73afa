// The "Agent controls" panel at the top left of a conversation: steer or
// queue a follow-up for the followed run, stop its automatic retry, compact
// the context, switch automatic retry, clone the session, and browse and
// fork its entry tree. One action runs at a time.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { invokeCommand } from '../../lib/invokeCommand';
import { cn } from '../../lib/cn';
import { NO_AGENT_EVENTS, useChatStore } from '../../stores/chatStore';
import { pushToast } from '../../stores/toastStore';
import { Icon } from '../Icon';

export interface AgentSessionState {
  autoRetryEnabled?: boolean;
  currentLeafEntryId?: string;
  [field: string]: unknown;
}

export interface AgentSessionTreeNode {
  entryId: string;
  kind: string;
  label?: string | null;
  preview?: string | null;
  isCurrentLeaf?: boolean;
  children?: AgentSessionTreeNode[];
}

const ENTRY_KINDS = new Set([
  'message',
  'thinking_level_change',
  'model_change',
  'compaction',
  'branch_summary',
  'custom',
  'custom_message',
  'label',
  'session_info',
]);

export function treeHas(nodes: readonly AgentSessionTreeNode[], id: string): boolean {
  return nodes.some((n) => n.entryId === id || treeHas(n.children ?? [], id));
}

// True while the run's most recent retry event is a start.
export function retryRunning(events: readonly { event: { kind: string; phase?: string }; sequence: number }[]): boolean {
  let last: { phase?: string; sequence: number } | null = null;
  for (const e of events) if (e.event.kind === 'retry' && (!last || e.sequence >= last.sequence)) last = { phase: e.event.phase, sequence: e.sequence };
  return last?.phase === 'start';
}

function TreeRows({ nodes, depth, selected, onSelect }: { nodes: AgentSessionTreeNode[]; depth: number; selected: string | null; onSelect(id: string): void }) {
  const { t } = useTranslation();
  return (
    <>
      {nodes.map((n) => (
        <li key={n.entryId}>
          <button
            type="button"
            className={cn('agent-tree__row', selected === n.entryId && 'agent-tree__row--selected')}
            style={{ paddingLeft: 6 + depth * 14 }}
            aria-pressed={selected === n.entryId}
            data-testid="agent-tree-row"
            onClick={() => onSelect(n.entryId)}
          >
            <span className={cn('agent-tree__dot', n.isCurrentLeaf && 'agent-tree__dot--leaf')} />
            <span className="agent-tree__text">
              {n.label?.trim() || n.preview?.trim() || (ENTRY_KINDS.has(n.kind) ? t(`chat.agentControls.entryKinds.${n.kind}`) : n.kind)}
            </span>
            {n.isCurrentLeaf && <span className="agent-tree__leaf">{t('chat.agentControls.currentLeaf')}</span>}
          </button>
          {n.children && n.children.length > 0 && (
            <ul className="agent-tree__children">
              <TreeRows nodes={n.children} depth={depth + 1} selected={selected} onSelect={onSelect} />
            </ul>
          )}
        </li>
      ))}
    </>
  );
}

export function AgentRuntimeControls() {
  const { t } = useTranslation();
  const sessionId = useChatStore((s) => s.currentSessionId);
  const runId = useChatStore((s) => s.currentAgentExecutionId);
  // A boolean, so that the run's every event does not redraw the controls.
  const retrying = useChatStore((s) => !!runId && retryRunning(s.agentEventsByExecutionId[runId] ?? NO_AGENT_EVENTS));
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [state, setState] = useState<AgentSessionState | null>(null);
  const [tree, setTree] = useState<AgentSessionTreeNode[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [action, setAction] = useState<string | null>(null);
  const running = useRef(false);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  // Another conversation: the panel closes and forgets what it held.
  useEffect(() => {
    setOpen(false);
    setText('');
    setState(null);
    setTree([]);
    setSelected(null);
  }, [sessionId]);

  const load = async () => {
    if (!sessionId) return;
    try {
      const [nextState, nextTree] = await Promise.all([
        invokeCommand<AgentSessionState>('agent_session_get_state', { sessionId }),
        invokeCommand<AgentSessionTreeNode[]>('agent_session_get_tree', { sessionId }),
      ]);
      if (useChatStore.getState().currentSessionId !== sessionId) return;
      const roots = Array.isArray(nextTree) ? nextTree : [];
      setState(nextState ?? {});
      setTree(roots);
      const keep = selectedRef.current;
      setSelected(keep && treeHas(roots, keep) ? keep : (nextState?.currentLeafEntryId ?? null));
    } catch {
      pushToast(t('chat.agentControls.loadFailed'), 'error');
    }
  };

  useEffect(() => {
    if (open) void load();
    // Loads once per opening; actions reload themselves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const act = async (name: string, work: () => Promise<void>, success?: string) => {
    if (running.current) return;
    running.current = true;
    setAction(name);
    try {
      await work();
      if (success) pushToast(t(success), 'success');
    } catch {
      pushToast(t('chat.agentControls.actionFailed'), 'error');
    } finally {
      running.current = false;
      setAction(null);
    }
  };

  if (!sessionId) return null;
  const busy = action !== null;
  const message = text.trim();
  const queue = (cmd: 'agent_runtime_steer' | 'agent_runtime_follow_up', success: string) =>
    act(cmd, async () => {
      await invokeCommand(cmd, { request: { executionId: runId, message } });
      setText('');
    }, success);

  return (
    <div className="agent-controls" data-testid="agent-controls">
      <button
        type="button"
        className={cn('agent-controls__toggle', open && 'agent-controls__toggle--open')}
        aria-expanded={open}
        aria-label={t('chat.agentControls.title')}
        title={t('chat.agentControls.title')}
        data-testid="agent-controls-toggle"
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="settings" size={15} />
      </button>
      {open && (
        <div className="agent-controls__panel" role="dialog" aria-label={t('chat.agentControls.title')} data-testid="agent-controls-panel">
          <div className="agent-controls__title">{t('chat.agentControls.title')}</div>
          {runId ? (
            <div className="agent-controls__section">
              <div className="agent-controls__label">{t('chat.agentControls.queueTitle')}</div>
              <textarea
                className="agent-controls__input"
                rows={2}
                value={text}
                placeholder={t('chat.agentControls.queuePlaceholder')}
                onChange={(e) => setText(e.target.value)}
              />
              <div className="agent-controls__row">
                <button type="button" className="btn btn--primary btn--sm" disabled={busy || !message} onClick={() => void queue('agent_runtime_steer', 'chat.agentControls.steerQueued')}>
                  {t('chat.agentControls.steer')}
                </button>
                <button type="button" className="btn btn--secondary btn--sm" disabled={busy || !message} onClick={() => void queue('agent_runtime_follow_up', 'chat.agentControls.followUpQueued')}>
                  {t('chat.agentControls.followUp')}
                </button>
                {retrying && (
                  <button
                    type="button"
                    className="btn btn--secondary btn--sm"
                    disabled={busy}
                    data-testid="abort-retry"
                    onClick={() => void act('abort', async () => void (await invokeCommand('agent_runtime_abort_retry', { executionId: runId })))}
                  >
                    {t('chat.agentControls.abortRetry')}
                  </button>
                )}
              </div>
            </div>
          ) : (
            <div className="agent-controls__note">{t('chat.agentControls.noActiveRun')}</div>
          )}
          <div className="agent-controls__row">
            <button
              type="button"
              className="btn btn--secondary btn--sm"
              disabled={busy}
              onClick={() =>
                void act('compact', async () => {
                  await invokeCommand('agent_runtime_compact', { request: { sessionId } });
                  await load();
                }, 'chat.agentControls.compactionStarted')
              }
            >
              {t('chat.agentControls.compact')}
            </button>
            <button
              type="button"
              className="btn btn--secondary btn--sm"
              role="switch"
              aria-checked={state?.autoRetryEnabled === true}
              disabled={busy || state === null}
              data-testid="auto-retry"
              onClick={() =>
                void act('retry', async () => {
                  const next = await invokeCommand<AgentSessionState>('agent_runtime_set_auto_retry', {
                    request: { sessionId, enabled: !(state?.autoRetryEnabled === true) },
                  });
                  setState(next ?? state);
                })
              }
            >
              {t('chat.agentControls.autoRetry', { state: t(state?.autoRetryEnabled ? 'chat.agentControls.on' : 'chat.agentControls.off') })}
            </button>
            <button
              type="button"
              className="btn btn--secondary btn--sm"
              disabled={busy}
              onClick={() =>
                void act('clone', async () => {
                  await invokeCommand('agent_session_clone', { request: { sessionId } });
                  await load();
                }, 'chat.agentControls.cloned')
              }
            >
              {t('chat.agentControls.clone')}
            </button>
          </div>
          <div className="agent-controls__section">
            <div className="agent-controls__tree-head">
              <span className="agent-controls__label">{t('chat.agentControls.sessionTree')}</span>
              <button type="button" className="btn btn--ghost btn--icon btn--sm" aria-label={t('common.refresh')} title={t('common.refresh')} disabled={busy} onClick={() => void load()}>
                <Icon name="refresh" size={13} />
              </button>
            </div>
            {tree.length === 0 ? (
              <div className="agent-controls__note">{t('chat.agentControls.emptyTree')}</div>
            ) : (
              <ul className="agent-tree" data-testid="agent-tree">
                <TreeRows nodes={tree} depth={0} selected={selected} onSelect={setSelected} />
              </ul>
            )}
            <div className="agent-controls__row">
              <button
                type="button"
                className="btn btn--secondary btn--sm"
                disabled={busy || !selected}
                onClick={() =>
                  void act('fork', async () => {
                    await invokeCommand('agent_session_fork', { request: { sessionId, entryId: selected } });
                    await load();
                  }, 'chat.agentControls.forked')
                }
              >
                {t('chat.agentControls.fork')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
