// The panels beside the canvas: the selected node's details, the document's
// description, settings, tests and open questions, and the revision history
// with create, publish and restore.

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { formatTime } from '../../lib/formatTime';
import { kindKey, nodeBinding, noteKey, type DraftDocument, type DraftNode } from './workflowDocument';
import type { WorkflowRevision } from './workflowCommands';

export function NodeInspector({
  draft,
  node,
  onChange,
  onRemove,
}: {
  draft: DraftDocument;
  node: DraftNode | null;
  onChange(next: DraftNode): void;
  onRemove(id: string): void;
}) {
  const { t } = useTranslation();
  if (!node) return <p className="wf-empty">{t('workflows.node.none')}</p>;
  const label = (id: string) => draft.nodes.find((n) => n.id === id)?.label || id;
  const inputs = draft.connections.filter((c) => c.to === node.id).map((c) => label(c.from));
  const outputs = draft.connections.filter((c) => c.from === node.id).map((c) => label(c.to));
  const binding = nodeBinding(node);
  return (
    <div className="wf-panel" data-testid="node-inspector">
      <dl className="wf-facts">
        <dt>{t('workflows.node.kind')}</dt>
        <dd data-testid="node-kind">{kindKey(node.type) ? t(kindKey(node.type)!) : node.type}</dd>
        {node.sub && (
          <>
            <dt>{t('workflows.node.sub')}</dt>
            <dd>{node.sub}</dd>
          </>
        )}
        <dt>{t('workflows.node.binding')}</dt>
        {binding ? (
          <dd className="wf-code" data-testid="node-binding">{binding}</dd>
        ) : (
          <dd className="wf-muted" data-testid="node-binding">{t('workflows.node.notBound')}</dd>
        )}
        <dt>{t('workflows.node.inputs')}</dt>
        <dd data-testid="node-inputs">{inputs.length ? inputs.join(', ') : t('workflows.node.noInputs')}</dd>
        <dt>{t('workflows.node.outputs')}</dt>
        <dd data-testid="node-outputs">{outputs.length ? outputs.join(', ') : t('workflows.node.noOutputs')}</dd>
      </dl>
      <label className="wf-field">
        <span>{t('workflows.node.name')}</span>
        <input className="input" value={node.label ?? ''} data-testid="node-name" onChange={(e) => onChange({ ...node, label: e.target.value })} />
      </label>
      <label className="wf-field">
        <span>{t('workflows.node.description')}</span>
        <textarea className="input wf-textarea" rows={4} value={node.notes ?? ''} data-testid="node-notes" onChange={(e) => onChange({ ...node, notes: e.target.value })} />
      </label>
      <label className="wf-check">
        <input type="checkbox" checked={node.requiresApproval === true} onChange={(e) => onChange({ ...node, requiresApproval: e.target.checked })} />
        {t('workflows.node.requiresApproval')}
      </label>
      <button type="button" className="btn btn--ghost btn--sm wf-danger" onClick={() => onRemove(node.id)}>
        {t('workflows.node.remove')}
      </button>
    </div>
  );
}

// A JSON member edited as text; a text that does not parse, or is of the
// wrong shape, is kept in the field with a note and not applied.
function JsonField({ label, value, accept, onApply }: { label: string; value: unknown; accept(v: unknown): boolean; onApply(v: unknown): void }) {
  const { t } = useTranslation();
  const shown = JSON.stringify(value, null, 2);
  const [text, setText] = useState(shown);
  const [bad, setBad] = useState(false);
  useEffect(() => {
    setText(shown);
    setBad(false);
  }, [shown]);
  const apply = () => {
    try {
      const parsed: unknown = JSON.parse(text);
      if (!accept(parsed)) throw new Error('shape');
      setBad(false);
      if (JSON.stringify(parsed, null, 2) !== shown) onApply(parsed);
    } catch {
      setBad(true);
    }
  };
  return (
    <label className="wf-field">
      <span>{label}</span>
      <textarea className="input wf-textarea wf-code" rows={5} value={text} spellCheck={false} onChange={(e) => setText(e.target.value)} onBlur={apply} />
      {bad && <span className="wf-field__problem">{t('workflows.document.badJson')}</span>}
    </label>
  );
}

const isObject = (v: unknown) => typeof v === 'object' && v !== null && !Array.isArray(v);

export function DocumentPanel({ draft, onChange }: { draft: DraftDocument; onChange(next: DraftDocument): void }) {
  const { t } = useTranslation();
  const [question, setQuestion] = useState('');
  const addQuestion = () => {
    if (!question.trim()) return;
    onChange({ ...draft, openQuestions: [...draft.openQuestions, question.trim()] });
    setQuestion('');
  };
  return (
    <div className="wf-panel" data-testid="document-panel">
      <label className="wf-field">
        <span>{t('workflows.document.description')}</span>
        <textarea className="input wf-textarea" rows={3} value={draft.description ?? ''} onChange={(e) => onChange({ ...draft, description: e.target.value })} />
      </label>
      <JsonField label={t('workflows.document.settings')} value={draft.settings} accept={isObject} onApply={(v) => onChange({ ...draft, settings: v as Record<string, unknown> })} />
      <JsonField label={t('workflows.document.tests')} value={draft.tests} accept={Array.isArray} onApply={(v) => onChange({ ...draft, tests: v as unknown[] })} />
      <div className="wf-field">
        <span>{t('workflows.document.openQuestions')}</span>
        {draft.openQuestions.length === 0 && <span className="wf-muted">{t('workflows.document.noQuestions')}</span>}
        <ul className="wf-questions">
          {draft.openQuestions.map((q, i) => (
            <li key={`${i}-${q}`}>
              <span>{q}</span>
              <button
                type="button"
                className="btn btn--ghost btn--sm"
                aria-label={t('workflows.document.removeQuestion')}
                onClick={() => onChange({ ...draft, openQuestions: draft.openQuestions.filter((_, j) => j !== i) })}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
        <div className="wf-inline">
          <input className="input" value={question} placeholder={t('workflows.document.questionPlaceholder')} onChange={(e) => setQuestion(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && addQuestion()} />
          <button type="button" className="btn btn--secondary btn--sm" disabled={!question.trim()} onClick={addQuestion}>
            {t('workflows.document.addQuestion')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function RevisionPanel({
  revisions,
  busy,
  onCreate,
  onPublish,
  onRestore,
}: {
  revisions: WorkflowRevision[];
  busy: boolean;
  onCreate(note: string): void;
  onPublish(r: WorkflowRevision): void;
  onRestore(r: WorkflowRevision): void;
}) {
  const { t } = useTranslation();
  const [note, setNote] = useState('');
  const revisionNote = (stored: string | null) => {
    if (!stored) return t('workflows.revisions.noNote');
    const key = noteKey(stored);
    return key ? t(key) : stored;
  };
  return (
    <div className="wf-panel" data-testid="revision-panel">
      <div className="wf-inline">
        <input className="input" value={note} placeholder={t('workflows.revisions.notePlaceholder')} data-testid="revision-note" onChange={(e) => setNote(e.target.value)} />
        <button
          type="button"
          className="btn btn--secondary btn--sm"
          disabled={busy}
          data-testid="create-revision"
          onClick={() => {
            onCreate(note.trim());
            setNote('');
          }}
        >
          {t('workflows.revisions.create')}
        </button>
      </div>
      <ol className="wf-revisions">
        {revisions.map((r) => (
          <li key={r.id} className="wf-revision" data-testid="revision-row" data-version={r.versionNumber}>
            <div className="wf-revision__head">
              <strong>{t('workflows.revisions.version', { version: r.versionNumber })}</strong>
              {r.isPublished && <span className="chip chip--success">{t('workflows.revisions.published')}</span>}
              {r.isCurrentDraft && <span className="chip chip--info">{t('workflows.revisions.currentDraft')}</span>}
            </div>
            <div className="wf-revision__note">{revisionNote(r.note)}</div>
            <time className="wf-revision__meta" data-mask="clock" dateTime={r.createdAt}>
              {formatTime(r.createdAt)}
            </time>
            <div className="wf-revision__actions">
              <button type="button" className="btn btn--ghost btn--sm" disabled={busy || r.isPublished} data-testid="publish-revision" onClick={() => onPublish(r)}>
                {t('workflows.revisions.publish')}
              </button>
              <button type="button" className="btn btn--ghost btn--sm" disabled={busy} data-testid="restore-revision" onClick={() => onRestore(r)}>
                {t('workflows.revisions.restore')}
              </button>
            </div>
          </li>
        ))}
      </ol>
    </div>
  );
}
