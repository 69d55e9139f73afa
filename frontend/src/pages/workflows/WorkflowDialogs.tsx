// The builder's two dialogs: running the workflow on the files of a folder
// (an added project, or one picked with the system dialog), and exporting it
// as an HTML page that the local runtime serves.

import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog, DialogActions } from '../../components/Dialog';
import { Icon } from '../../components/Icon';
import { useChat } from '../../hooks/useChat';
import { pushFault } from '../../stores/toastStore';
import { invokeCommand } from '../../lib/invokeCommand';
import { isSessionWorkspace } from '../../lib/chatController';
import { openDialog } from '../../shell';
import { useChatStore } from '../../stores/chatStore';
import { workflows, type ExportResult, type RuntimeStatus } from './workflowCommands';
import { htmlExportRequest, type DraftDocument } from './workflowDocument';

export function RunOnFilesDialog({ onClose, onRun }: { onClose(): void; onRun(folder: string): Promise<void> }) {
  const { t } = useTranslation();
  const chat = useChat();
  const all = useChatStore((s) => s.projects);
  const projects = useMemo(() => all.filter((p) => !isSessionWorkspace(p) && !p.rootPath?.includes('/workflow-workspaces/')), [all]);
  const [busy, setBusy] = useState(false);
  useEffect(() => void chat.loadProjects(), [chat]);
  const run = async (folder: string) => {
    setBusy(true);
    await onRun(folder);
    setBusy(false);
  };
  const pick = async () => {
    try {
      const [folder] = await openDialog({ directory: true, multiple: false, title: t('workflows.run.pickTitle') });
      if (folder) await run(folder);
    } catch (failure) {
      pushFault(failure);
    }
  };
  return (
    <Dialog title={t('workflows.run.title')} onClose={onClose}>
      <p className="chat-dialog__text">{t('workflows.run.hint')}</p>
      <div className="wf-pick-list" data-testid="run-folders">
        {projects.length === 0 && <p className="wf-empty">{t('workflows.run.noProjects')}</p>}
        {projects.map((p) => (
          <button key={p.id} type="button" className="wf-pick" disabled={busy} data-testid="run-folder" onClick={() => void run(p.rootPath ?? '')}>
            <Icon name="folder" size={14} />
            <span className="wf-pick__name">{p.name || t('chat.untitledProject')}</span>
            <span className="wf-pick__meta wf-code">{p.rootPath}</span>
          </button>
        ))}
      </div>
      <DialogActions onCancel={onClose} label={t('workflows.run.pick')} disabled={busy} onConfirm={() => void pick()} />
    </Dialog>
  );
}

export function ExportDialog({ draft, onClose }: { draft: DraftDocument; onClose(): void }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [version, setVersion] = useState('0.1.0');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ExportResult | null>(null);
  useEffect(() => {
    workflows.runtimeStatus().then(setStatus, () => setStatus(null));
  }, []);
  const exportNow = async () => {
    setBusy(true);
    try {
      setResult(await workflows.exportHtml(htmlExportRequest(draft, version.trim() || '0.1.0', t('workflows.export.actionLabel'))));
    } catch (failure) {
      pushFault(failure);
    } finally {
      setBusy(false);
    }
  };
  const openPage = (path: string) => invokeCommand('open_local_path', { path }).catch(pushFault);
  return (
    <Dialog title={t('workflows.export.title')} onClose={onClose}>
      <p className="chat-dialog__text">{t('workflows.export.hint', { count: draft.nodes.length })}</p>
      <div className="wf-runtime" data-testid="runtime-status">
        <span className={`chip chip--dot ${status?.available ? 'chip--success' : 'chip--warn'}`}>
          {status?.available ? t('workflows.export.runtimeUp') : t('workflows.export.runtimeDown')}
        </span>
        {status && <span className="wf-code">{status.base_url}</span>}
      </div>
      <label className="chat-dialog__label">
        {t('workflows.export.version')}
        <input className="input" value={version} onChange={(e) => setVersion(e.target.value)} />
      </label>
      {result && (
        <div className="wf-export-result" data-testid="export-result">
          <span>{t('workflows.export.done')}</span>
          <span className="wf-code">{result.html_path}</span>
        </div>
      )}
      <div className="chat-dialog__actions">
        <button type="button" className="btn btn--secondary btn--sm" onClick={onClose}>
          {t('workflows.common.close')}
        </button>
        {result ? (
          <button type="button" className="btn btn--primary btn--sm" data-testid="open-export" onClick={() => void openPage(result.html_path)}>
            {t('workflows.export.open')}
          </button>
        ) : (
          <button type="button" className="btn btn--primary btn--sm" disabled={busy || draft.nodes.length === 0} data-testid="confirm-export" onClick={() => void exportNow()}>
            {t('workflows.export.run')}
          </button>
        )}
      </div>
    </Dialog>
  );
}
