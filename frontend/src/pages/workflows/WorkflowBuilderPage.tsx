// One workflow's canvas ("/workflows/<id>/builder"): the toolbar (name,
// status, save draft, publish, run on files, export), the canvas, and a side
// column with the workflow's chat, the selected node, the document and the
// revision history. The page owns the draft document until it is saved; a
// revision is always made of the stored draft, so unsaved edits are saved
// first.

import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useParams } from 'react-router';
import { Dialog } from '../../components/Dialog';
import { Icon } from '../../components/Icon';
import { WindowShell } from '../../components/WindowShell';
import { cn } from '../../lib/cn';
import { listen } from '../../shell';
import { pushFault, useToastStore } from '../../stores/toastStore';
import { ExportDialog, RunOnFilesDialog } from './WorkflowDialogs';
import { StatusChip } from './StatusChip';
import { WorkflowCanvas } from './WorkflowCanvas';
import { useWorkflowChatSession, WorkflowChat } from './WorkflowChat';
import { workflows, type RunOnFilesResult, type WorkflowDetail, type WorkflowRevision } from './workflowCommands';
import { PUBLISH_NOTE, readDraft, type DraftDocument, type DraftNode } from './workflowDocument';
import { DocumentPanel, NodeInspector, RevisionPanel } from './WorkflowPanels';
import { TabRow } from './WorkflowsHeader';

type Tab = 'chat' | 'node' | 'document' | 'revisions';
const TABS: Tab[] = ['chat', 'node', 'document', 'revisions'];

const record = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {});

function NameField({ name, onRename }: { name: string; onRename(name: string): void }) {
  const { t } = useTranslation();
  const [text, setText] = useState(name);
  useEffect(() => setText(name), [name]);
  const commit = () => {
    if (text.trim() && text.trim() !== name) onRename(text.trim());
    else setText(name);
  };
  return (
    <input
      className="wf-name"
      value={text}
      aria-label={t('workflows.builder.name')}
      data-testid="workflow-name"
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
    />
  );
}

export function WorkflowBuilderPage() {
  const { t } = useTranslation();
  const workflowId = useParams().workflowId ?? '';
  const [detail, setDetail] = useState<WorkflowDetail | null>(null);
  const [failed, setFailed] = useState(false);
  const [draft, setDraft] = useState<DraftDocument | null>(null);
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('chat');
  const [statuses, setStatuses] = useState<Record<string, string>>({});
  const [runSession, setRunSession] = useState<string | null>(null);
  const [dialog, setDialog] = useState<'run' | 'export' | null>(null);
  const [restoring, setRestoring] = useState<WorkflowRevision | null>(null);
  const chatSessionId = useWorkflowChatSession(workflowId, detail?.name ?? '', runSession);

  const load = useCallback(async () => {
    try {
      const d = await workflows.detail(workflowId);
      setDetail(d);
      setDraft(readDraft(d.draftDocument, d.name, d.description));
      setDirty(false);
      setFailed(false);
    } catch (failure) {
      pushFault(failure);
      setFailed(true);
    }
  }, [workflowId]);
  useEffect(() => {
    setDetail(null);
    setDraft(null);
    setSelectedId(null);
    void load();
  }, [load]);

  // The back end may announce an applied change or a node's run state.
  useEffect(() => {
    const stops = [
      listen('workflow:maintenance-applied', (payload) => {
        if (record(payload).workflowId === workflowId) void load();
      }),
      listen('workflow-loop:event', (payload) => {
        const p = record(payload);
        if (p.workflowId === workflowId && typeof p.nodeId === 'string' && typeof p.status === 'string') {
          setStatuses((all) => ({ ...all, [p.nodeId as string]: p.status as string }));
        }
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [workflowId, load]);

  const edit = (next: DraftDocument) => {
    setDraft(next);
    setDirty(true);
  };
  const editNode = (next: DraftNode) => draft && edit({ ...draft, nodes: draft.nodes.map((n) => (n.id === next.id ? next : n)) });

  // Runs one step of work against the back end with the page busy; a failure shows its message.
  const act = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      pushFault(failure);
    } finally {
      setBusy(false);
    }
  };
  const notify = (key: string, values?: Record<string, unknown>) => useToastStore.getState().pushToast(t(key, values), 'success');
  const saveIfDirty = async () => {
    if (draft && dirty) await workflows.saveDraft(workflowId, draft, chatSessionId);
  };

  const save = () =>
    act(async () => {
      if (!draft) return;
      await workflows.saveDraft(workflowId, draft, chatSessionId);
      await load();
      notify('workflows.builder.saved');
    });
  const createRevision = (note: string) =>
    act(async () => {
      await saveIfDirty();
      const made = await workflows.createRevision(workflowId, note || null, chatSessionId);
      await load();
      notify('workflows.revisions.created', { version: made.versionNumber });
    });
  const publishDraft = () =>
    act(async () => {
      if (draft) await workflows.saveDraft(workflowId, draft, chatSessionId);
      const made = await workflows.createRevision(workflowId, PUBLISH_NOTE, chatSessionId);
      await workflows.publish(workflowId, made.revisionId);
      await load();
      notify('workflows.revisions.publishedToast', { version: made.versionNumber });
    });
  const publishRevision = (r: WorkflowRevision) =>
    act(async () => {
      await workflows.publish(workflowId, r.id);
      await load();
      notify('workflows.revisions.publishedToast', { version: r.versionNumber });
    });
  const restore = (r: WorkflowRevision) =>
    act(async () => {
      setRestoring(null);
      await workflows.restore(workflowId, r.id);
      await load();
      notify('workflows.revisions.restored', { version: r.versionNumber });
    });
  const rename = (name: string) =>
    act(async () => {
      await workflows.rename(workflowId, name);
      setDetail((d) => (d ? { ...d, name } : d));
      setDraft((d) => (d ? { ...d, name } : d));
    });
  const started = (result: RunOnFilesResult) => {
    setDialog(null);
    setRunSession(result.sessionId);
    setTab('chat');
    window.dispatchEvent(new Event('orvane:confirmations-changed'));
    notify('workflows.run.started', { project: result.projectName });
  };

  const addStep = () => {
    if (!draft) return;
    const ids = new Set(draft.nodes.map((n) => n.id));
    let n = draft.nodes.length + 1;
    while (ids.has(`step-${n}`)) n += 1;
    const node: DraftNode = { id: `step-${n}`, label: t('workflows.builder.newStep'), type: 'agent' };
    edit({ ...draft, nodes: [...draft.nodes, node] });
    setSelectedId(node.id);
    setTab('node');
  };
  const relayout = () =>
    draft && edit({ ...draft, userEdited: false, nodes: draft.nodes.map(({ position: _placed, ...rest }) => rest as DraftNode) });
  const select = (id: string | null) => {
    setSelectedId(id);
    if (id) setTab('node');
  };

  if (failed && !detail) {
    return (
      <WindowShell active="workflows">
        <div className="wf-empty-card" role="alert">
          <strong>{t('workflows.builder.loadFailed')}</strong>
          <Link to="/workflows/all" className="btn btn--secondary btn--sm">
            {t('workflows.builder.backToList')}
          </Link>
        </div>
      </WindowShell>
    );
  }
  if (!detail || !draft) {
    return (
      <WindowShell active="workflows">
        <p className="wf-empty">{t('workflows.common.loading')}</p>
      </WindowShell>
    );
  }
  const selected = draft.nodes.find((n) => n.id === selectedId) ?? null;

  return (
    <WindowShell active="workflows">
      <div className="wf-builder" data-testid="workflow-builder" data-workflow-id={workflowId}>
        <div className="wf-builder__bar">
          <Link to="/workflows/all" className="btn btn--ghost btn--icon btn--sm" aria-label={t('workflows.builder.backToList')}>
            <Icon name="chevL" size={16} />
          </Link>
          <NameField name={detail.name} onRename={(name) => void rename(name)} />
          <StatusChip status={detail.workflowStatus} />
          {dirty && (
            <span className="wf-unsaved" data-testid="unsaved">
              {t('workflows.builder.unsaved')}
            </span>
          )}
          <span className="wf-builder__spacer" />
          <button type="button" className="btn btn--ghost btn--sm" onClick={addStep} data-testid="add-step">
            <Icon name="plus" size={14} />
            {t('workflows.builder.addStep')}
          </button>
          <button type="button" className="btn btn--ghost btn--sm" onClick={relayout} disabled={draft.nodes.length === 0}>
            {t('workflows.builder.autoLayout')}
          </button>
          <button type="button" className="btn btn--ghost btn--sm" onClick={() => setDialog('export')} data-testid="export-html">
            {t('workflows.builder.export')}
          </button>
          <button type="button" className="btn btn--secondary btn--sm" onClick={() => setDialog('run')} data-testid="run-on-files">
            <Icon name="play" size={14} />
            {t('workflows.builder.runOnFiles')}
          </button>
          <button type="button" className="btn btn--secondary btn--sm" disabled={busy || !dirty} onClick={() => void save()} data-testid="save-draft">
            {t('workflows.builder.save')}
          </button>
          <button type="button" className="btn btn--primary btn--sm" disabled={busy} onClick={() => void publishDraft()} data-testid="publish">
            {t('workflows.builder.publish')}
          </button>
        </div>
        <div className="wf-builder__body">
          <WorkflowCanvas
            draft={draft}
            selectedId={selectedId}
            statuses={statuses}
            onSelect={select}
            onMove={(id, position) => edit({ ...draft, userEdited: true, nodes: draft.nodes.map((n) => (n.id === id ? { ...n, position } : n)) })}
            onConnect={(from, to) => {
              if (draft.connections.some((c) => c.from === from && c.to === to)) return;
              edit({ ...draft, userEdited: true, connections: [...draft.connections, { from, to }] });
            }}
          />
          <aside className="wf-side" data-testid="workflow-side">
            <TabRow<Tab> tabs={TABS} current={tab} prefix="sideTabs" className="wf-side__tabs" onPick={setTab} />
            <div className={cn('wf-side__body', tab === 'chat' && 'wf-side__body--chat')}>
              {tab === 'chat' && <WorkflowChat sessionId={chatSessionId} draft={draft} onApply={edit} />}
              {tab === 'node' && (
                <NodeInspector
                  draft={draft}
                  node={selected}
                  onChange={editNode}
                  onRemove={(id) => {
                    setSelectedId(null);
                    edit({ ...draft, nodes: draft.nodes.filter((n) => n.id !== id), connections: draft.connections.filter((c) => c.from !== id && c.to !== id) });
                  }}
                />
              )}
              {tab === 'document' && <DocumentPanel draft={draft} onChange={edit} />}
              {tab === 'revisions' && (
                <RevisionPanel revisions={detail.revisions} busy={busy} onCreate={(note) => void createRevision(note)} onPublish={(r) => void publishRevision(r)} onRestore={setRestoring} />
              )}
            </div>
          </aside>
        </div>
      </div>
      {dialog === 'run' && (
        <RunOnFilesDialog
          onClose={() => setDialog(null)}
          onRun={async (folder) => {
            try {
              await saveIfDirty();
              started(await workflows.runOnFiles(workflowId, folder));
              void load();
            } catch (failure) {
              pushFault(failure);
            }
          }}
        />
      )}
      {dialog === 'export' && <ExportDialog draft={draft} onClose={() => setDialog(null)} />}
      {restoring && (
        <Dialog title={t('workflows.revisions.restoreTitle')} onClose={() => setRestoring(null)}>
          <p className="chat-dialog__text">
            {t(dirty ? 'workflows.revisions.restoreConfirmUnsaved' : 'workflows.revisions.restoreConfirm', { version: restoring.versionNumber })}
          </p>
          <div className="chat-dialog__actions">
            <button type="button" className="btn btn--secondary btn--sm" onClick={() => setRestoring(null)}>
              {t('workflows.common.cancel')}
            </button>
            <button type="button" className="btn btn--primary btn--sm" data-testid="confirm-restore" onClick={() => void restore(restoring)}>
              {t('workflows.revisions.restore')}
            </button>
          </div>
        </Dialog>
      )}
    </WindowShell>
  );
}
