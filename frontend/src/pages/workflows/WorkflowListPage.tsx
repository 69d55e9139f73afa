// The list of workflows ("/workflows", "/workflows/all"): the overview
// figures, search, one row per workflow with its status, latest revision
// and last run, and new, from-a-conversation, rename and delete.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useNavigate } from 'react-router';
import { NameDialog } from '../../components/chat/ChatSessionList';
import { Dialog, DialogActions } from '../../components/Dialog';
import { Icon } from '../../components/Icon';
import { WindowShell } from '../../components/WindowShell';
import { useChat } from '../../hooks/useChat';
import { formatTime } from '../../lib/formatTime';
import { invokeCommand } from '../../lib/invokeCommand';
import { outsideMark } from '../../lib/outsideText';
import { useChatStore } from '../../stores/chatStore';
import { pushFault, useToastStore } from '../../stores/toastStore';
import { StatusChip } from './StatusChip';
import { workflows, type OverviewStats, type WorkflowDetail, type WorkflowSummary } from './workflowCommands';
import { proposedWorkflow, readDraft } from './workflowDocument';
import { WorkflowsHeader } from './WorkflowsHeader';

type Load = { state: 'loading' } | { state: 'failed' } | { state: 'ready'; rows: WorkflowSummary[] };

// Latest revision and published version of each listed workflow, read after the list.
function useRevisionInfo(rows: WorkflowSummary[] | null) {
  const [info, setInfo] = useState<Record<string, { latest: number | null; published: number | null }>>({});
  useEffect(() => {
    if (!rows) return;
    let current = true;
    for (const row of rows) {
      workflows.detail(row.id).then(
        (d: WorkflowDetail) => {
          if (!current) return;
          const latest = d.revisions[0]?.versionNumber ?? null;
          const published = d.revisions.find((r) => r.isPublished)?.versionNumber ?? null;
          setInfo((all) => ({ ...all, [row.id]: { latest, published } }));
        },
        () => {},
      );
    }
    return () => {
      current = false;
    };
  }, [rows]);
  return info;
}

function StatTiles() {
  const { t } = useTranslation();
  const [stats, setStats] = useState<OverviewStats | null>(null);
  useEffect(() => {
    workflows.stats().then(setStats, () => setStats(null));
  }, []);
  const tiles = [
    { key: 'totalProcessed', value: stats?.totalProcessed },
    { key: 'ruleHitRate', value: stats ? `${Math.round(stats.ruleHitRate * 100)}%` : undefined },
    { key: 'openTasks', value: stats?.openTasks },
    { key: 'cashOnHand', value: stats?.cashOnHand },
  ];
  return (
    <div className="wf-stats" data-testid="workflow-stats">
      {tiles.map((tile) => (
        <div key={tile.key} className="wf-stat">
          <span className="wf-stat__label">{t(`workflows.stats.${tile.key}`)}</span>
          <span className="wf-stat__value">{tile.value ?? '—'}</span>
        </div>
      ))}
    </div>
  );
}

function FromConversationDialog({ onClose, onCreated }: { onClose(): void; onCreated(id: string): void }) {
  const { t } = useTranslation();
  const chat = useChat();
  const all = useChatStore((s) => s.sessions);
  const sessions = useMemo(() => all.filter((x) => x.source !== 'cloud'), [all]);
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => void chat.loadSessions(), [chat]);
  const create = async (sessionId: string, title: string) => {
    setBusy(sessionId);
    try {
      // A reply that proposed a workflow gives the new draft its steps.
      const rows = await invokeCommand<unknown>('chat_load_history', { sessionId, limit: 200 });
      const base = readDraft(null, title);
      let draft = null;
      for (const row of Array.isArray(rows) ? rows : []) {
        if (row && typeof row === 'object' && (row as { role?: unknown }).role === 'assistant') {
          draft = proposedWorkflow(String((row as { content?: unknown }).content ?? ''), base) ?? draft;
        }
      }
      const id = await workflows.create(title, draft ? { ...draft, name: title } : null, sessionId);
      onCreated(id);
    } catch (failure) {
      pushFault(failure);
      setBusy(null);
    }
  };
  return (
    <Dialog title={t('workflows.list.fromConversationTitle')} onClose={onClose}>
      <p className="chat-dialog__text">{t('workflows.list.fromConversationHint')}</p>
      <div className="wf-pick-list" data-testid="conversation-choices">
        {sessions.length === 0 && <p className="wf-empty">{t('workflows.list.noConversations')}</p>}
        {sessions.map((s) => {
          const title = s.title?.trim() || s.preview?.trim() || t('workflows.list.untitledConversation');
          return (
            <button
              key={s.id}
              type="button"
              className="wf-pick"
              disabled={busy !== null}
              data-testid="conversation-choice"
              onClick={() => void create(s.id, title.slice(0, 60))}
            >
              <Icon name="chat" size={14} />
              <span className="wf-pick__name">{title}</span>
              {busy === s.id && <span className="wf-pick__meta">{t('workflows.list.creating')}</span>}
            </button>
          );
        })}
      </div>
      <div className="chat-dialog__actions">
        <button type="button" className="btn btn--secondary btn--sm" onClick={onClose}>
          {t('workflows.common.cancel')}
        </button>
      </div>
    </Dialog>
  );
}

function NewWorkflowDialog({ onClose, onCreated }: { onClose(): void; onCreated(id: string): void }) {
  const { t } = useTranslation();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const create = async () => {
    if (!name.trim() || busy) return;
    setBusy(true);
    try {
      onCreated(await workflows.create(name.trim(), null, null));
    } catch (failure) {
      pushFault(failure);
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('workflows.list.newTitle')} onClose={onClose}>
      <label className="chat-dialog__label">
        {t('workflows.list.nameLabel')}
        <input
          className="input"
          autoFocus
          value={name}
          data-testid="new-workflow-name"
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && void create()}
        />
      </label>
      <DialogActions onCancel={onClose} label={t('workflows.list.create')} disabled={!name.trim() || busy} onConfirm={() => void create()} />
    </Dialog>
  );
}

export function WorkflowListPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [query, setQuery] = useState('');
  const [dialog, setDialog] = useState<'new' | 'conversation' | null>(null);
  const [renaming, setRenaming] = useState<WorkflowSummary | null>(null);
  const [deleting, setDeleting] = useState<WorkflowSummary | null>(null);

  const reload = useCallback(() => {
    workflows.list().then(
      (rows) => setLoad({ state: 'ready', rows: Array.isArray(rows) ? rows : [] }),
      (failure) => {
        pushFault(failure);
        setLoad({ state: 'failed' });
      },
    );
  }, []);
  useEffect(reload, [reload]);
  const rows = load.state === 'ready' ? load.rows : null;
  const revisions = useRevisionInfo(rows);

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    if (!rows || !q) return rows ?? [];
    return rows.filter((r) => `${r.name} ${r.description ?? ''}`.toLowerCase().includes(q));
  }, [rows, query]);

  const open = (id: string) => navigate(`/workflows/${encodeURIComponent(id)}/builder`);
  const rename = async (row: WorkflowSummary, name: string) => {
    try {
      await workflows.rename(row.id, name);
      reload();
    } catch (failure) {
      pushFault(failure);
    }
  };
  const remove = async (row: WorkflowSummary) => {
    setDeleting(null);
    try {
      await workflows.remove(row.id);
      useToastStore.getState().pushToast(t('workflows.list.deleted', { name: row.name }), 'success');
      reload();
    } catch (failure) {
      pushFault(failure);
    }
  };

  return (
    <WindowShell active="workflows">
      <div className="wf-page" data-testid="workflow-list-page">
        <WorkflowsHeader
          title={t('workflows.list.title')}
          subtitle={t('workflows.list.subtitle')}
          actions={
            <>
              <button type="button" className="btn btn--secondary btn--sm" data-testid="from-conversation" onClick={() => setDialog('conversation')}>
                <Icon name="chat" size={14} />
                {t('workflows.list.fromConversation')}
              </button>
              <button type="button" className="btn btn--primary btn--sm" data-testid="new-workflow" onClick={() => setDialog('new')}>
                <Icon name="plus" size={14} />
                {t('workflows.list.new')}
              </button>
            </>
          }
        />
        <div className="wf-body">
          <StatTiles />
          <div className="wf-toolbar">
            <input
              className="input input--search wf-search"
              type="search"
              placeholder={t('workflows.list.search')}
              aria-label={t('workflows.list.search')}
              value={query}
              data-testid="workflow-search"
              onChange={(e) => setQuery(e.target.value)}
            />
          </div>
          {load.state === 'loading' && <p className="wf-empty">{t('workflows.common.loading')}</p>}
          {load.state === 'failed' && (
            <div className="wf-empty" role="alert">
              {t('workflows.list.loadFailed')}{' '}
              <button type="button" className="btn btn--link btn--sm" onClick={reload}>
                {t('workflows.common.retry')}
              </button>
            </div>
          )}
          {rows && rows.length === 0 && (
            <div className="wf-empty-card" data-testid="workflow-list-empty">
              <Icon name="workflow" size={28} />
              <strong>{t('workflows.list.emptyTitle')}</strong>
              <span>{t('workflows.list.emptyBody')}</span>
            </div>
          )}
          {rows && rows.length > 0 && shown.length === 0 && <p className="wf-empty">{t('workflows.list.noMatch')}</p>}
          {shown.length > 0 && (
            <table className="wf-table" data-testid="workflow-table">
              <thead>
                <tr>
                  <th>{t('workflows.list.columns.name')}</th>
                  <th>{t('workflows.list.columns.status')}</th>
                  <th>{t('workflows.list.columns.revision')}</th>
                  <th>{t('workflows.list.columns.steps')}</th>
                  <th>{t('workflows.list.columns.lastRun')}</th>
                  <th aria-label={t('workflows.list.columns.actions')} />
                </tr>
              </thead>
              <tbody>
                {shown.map((row) => {
                  const info = revisions[row.id];
                  return (
                    <tr key={row.id} data-testid="workflow-row" data-workflow-id={row.id}>
                      <td>
                        <Link className="wf-table__name" to={`/workflows/${encodeURIComponent(row.id)}/builder`} {...outsideMark(!!row.name)}>
                          {row.name || t('workflows.common.untitled')}
                        </Link>
                        {row.description && (
                          <div className="wf-table__description" data-outside-text>
                            {row.description}
                          </div>
                        )}
                      </td>
                      <td>
                        <StatusChip status={row.templateStatus} />
                      </td>
                      <td className="wf-table__number" data-testid="workflow-revision">
                        {info?.latest ? t('workflows.list.revision', { version: info.latest }) : '—'}
                        {info?.published ? <div className="wf-table__description">{t('workflows.list.published', { version: info.published })}</div> : null}
                      </td>
                      <td className="wf-table__number">{row.nodeCount}</td>
                      <td className="wf-table__number" data-testid="workflow-last-run">
                        {row.lastRun ? (
                          <time dateTime={row.lastRun} data-mask="clock">
                            {formatTime(row.lastRun)}
                          </time>
                        ) : (
                          t('workflows.list.neverRun')
                        )}
                      </td>
                      <td className="wf-table__actions">
                        <button type="button" className="btn btn--ghost btn--sm" onClick={() => open(row.id)}>
                          {t('workflows.list.open')}
                        </button>
                        <button type="button" className="btn btn--ghost btn--sm" data-testid="rename-workflow" onClick={() => setRenaming(row)}>
                          {t('workflows.list.rename')}
                        </button>
                        <button type="button" className="btn btn--ghost btn--sm wf-danger" data-testid="delete-workflow" onClick={() => setDeleting(row)}>
                          {t('workflows.list.delete')}
                        </button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      </div>
      {dialog === 'new' && <NewWorkflowDialog onClose={() => setDialog(null)} onCreated={open} />}
      {dialog === 'conversation' && <FromConversationDialog onClose={() => setDialog(null)} onCreated={open} />}
      {renaming && (
        <NameDialog
          title={t('workflows.list.renameTitle')}
          label={t('workflows.list.nameLabel')}
          initial={renaming.name}
          onSave={(name) => void rename(renaming, name)}
          onClose={() => setRenaming(null)}
        />
      )}
      {deleting && (
        <Dialog title={t('workflows.list.deleteTitle')} onClose={() => setDeleting(null)}>
          <p className="chat-dialog__text">{t('workflows.list.deleteConfirm', { name: deleting.name })}</p>
          <DialogActions onCancel={() => setDeleting(null)} label={t('workflows.list.delete')} danger testId="confirm-delete-workflow" onConfirm={() => void remove(deleting)} />
        </Dialog>
      )}
    </WindowShell>
  );
}
