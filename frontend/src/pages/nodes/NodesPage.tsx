// The nodes page ("/nodes"): the user's rule and script nodes and the
// capability nodes of the tool registry. A user node is written in the code
// editor, validated (problems at their lines), saved, confirmed, enabled,
// run on a sample input (its output and the run's hashes shown), and moved
// on its maturity ladder with the six maturity commands.

import { Fragment, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { TFunction } from 'i18next';
import { Trans, useTranslation } from 'react-i18next';
import { WindowShell } from '../../components/WindowShell';
import { invokeCommand } from '../../lib/invokeCommand';
import { cn } from '../../lib/cn';
import { outsideMark } from '../../lib/outsideText';
import { usePromotionStore } from '../../stores/promotionStore';
import { pushFault, useToastStore } from '../../stores/toastStore';
import { WorkflowsHeader } from '../workflows/WorkflowsHeader';
import { capabilityIdOf, capabilityLabel, type CapabilityLabel, type CapabilityNode } from './capabilityLabel';
import { CodeEditor } from './CodeEditor';
import {
  checkProblems,
  contentHash,
  DraftProblem,
  draftOf,
  failureOutput,
  manifestOf,
  newDraft,
  parseJsonField,
  type LineProblem,
  type NodeCheck,
  type NodeDraft,
  type NodeKind,
  type ReviewHistoryItem,
  type UserNodeRow,
} from './nodeRules';

// Enough recent review items to hold every run of a node within one second.
const RECENT_REVIEWS = 20;

// A run's answer, or the failure output a run that failed in its engine
// left for review (then without executor and audit id).
interface RunResult {
  failed: boolean;
  executor: string | null;
  audit_id: string | null;
  output: unknown;
  inputHash: string | null;
  outputHash: string | null;
}

const MATURITIES = ['experimental', 'beta', 'production', 'mandatory_human'] as const;
const DECISIONS = ['accepted', 'declined', 'blocked'] as const;


function NodeList({
  nodes,
  capabilities,
  selected,
  onSelect,
}: {
  nodes: UserNodeRow[] | null;
  capabilities: CapabilityNode[] | null;
  selected: string | null;
  onSelect(key: string): void;
}) {
  const { t } = useTranslation();
  return (
    <nav className="node-list" aria-label={t('nodes.list.label')} data-testid="node-list">
      <h2 className="wf-section-title">{t('nodes.list.mine')}</h2>
      {nodes === null && <p className="wf-muted">{t('workflows.common.loading')}</p>}
      {nodes?.length === 0 && <p className="wf-muted">{t('nodes.list.noNodes')}</p>}
      {nodes?.map((n) => (
        <button
          key={n.id}
          type="button"
          className={cn('node-row', selected === `user:${n.id}` && 'node-row--active')}
          data-testid="user-node-row"
          data-node-id={n.id}
          onClick={() => onSelect(`user:${n.id}`)}
        >
          <span className="node-row__name" data-outside-text>
            {n.name}
          </span>
          <span className="node-row__meta">
            <span className="chip">{t(`nodes.kind.${n.kind}`)}</span>
            <span className="chip chip--info">{t(`nodes.maturity.${n.maturity}`, { defaultValue: n.maturity })}</span>
            <span className={cn('chip', n.enabled ? 'chip--success' : 'chip--warn')}>{n.enabled ? t('nodes.flags.enabled') : t('nodes.flags.disabled')}</span>
            <span className="node-row__count">{t('nodes.list.runs', { count: n.execution_count })}</span>
          </span>
        </button>
      ))}
      <h2 className="wf-section-title">{t('nodes.list.capabilities')}</h2>
      {capabilities === null && <p className="wf-muted">{t('workflows.common.loading')}</p>}
      {capabilities?.length === 0 && <p className="wf-muted">{t('nodes.list.noCapabilities')}</p>}
      {capabilities?.map((c) => {
        const id = capabilityIdOf(c);
        const label = capabilityLabel(t, c);
        return (
          <button
            key={id}
            type="button"
            className={cn('node-row', selected === `cap:${id}` && 'node-row--active')}
            data-testid="capability-row"
            data-capability-id={id}
            onClick={() => onSelect(`cap:${id}`)}
          >
            <span className="node-row__name" {...outsideMark(label.external)}>
              {label.name}
            </span>
            {label.server !== null ? (
              <span className="node-row__id">
                <McpServerLine server={label.server} />
              </span>
            ) : (
              label.detail && (
                <span className="node-row__id" data-outside-text>
                  {label.detail}
                </span>
              )
            )}
          </button>
        );
      })}
    </nav>
  );
}

interface CapabilityPort {
  id: string;
  label: string;
  valueType: string;
  required: boolean;
}

// "MCP · <server>", the server's name as the user gave it.
function McpServerLine({ server }: { server: string }) {
  return <Trans i18nKey="nodes.capability.mcp" values={{ server }} components={[<span key="server" data-outside-text />]} />;
}

function sourceLine(t: TFunction, node: CapabilityNode, label: CapabilityLabel): ReactNode {
  if (node.source?.category === 'mcp') return label.server === null ? label.detail : <McpServerLine server={label.server} />;
  if (node.source?.category === 'node_package') return t('nodes.capability.node_package', { provider: String(node.source.providerId ?? '').replace(/^tool-plugin:/, '') });
  return t('nodes.capability.builtin');
}

function CapabilityDetail({ id }: { id: string }) {
  const { t } = useTranslation();
  const [node, setNode] = useState<CapabilityNode | null | undefined>(undefined);
  useEffect(() => {
    setNode(undefined);
    invokeCommand<CapabilityNode | null>('capability_node_get', { capabilityId: id }).then(setNode, (fault) => {
      pushFault(fault);
      setNode(null);
    });
  }, [id]);
  if (node === undefined) return <p className="wf-empty">{t('workflows.common.loading')}</p>;
  if (node === null) return <p className="wf-empty">{t('nodes.capability.missing')}</p>;
  const label = capabilityLabel(t, node);
  const ports = Array.isArray(node.inputPorts) ? (node.inputPorts as CapabilityPort[]) : [];
  const safety = (node.safety ?? {}) as { requiresApproval?: boolean; readOnly?: boolean | null };
  return (
    <section className="node-panel" data-testid="capability-detail">
      <div>
        <h2 className="node-panel__title" {...outsideMark(label.external)}>
          {label.name}
        </h2>
        <p className="node-row__id" data-outside-text>
          {id}
        </p>
      </div>
      <div className="node-chips">
        <span className="chip">{sourceLine(t, node, label)}</span>
        {safety.requiresApproval && <span className="chip chip--warn">{t('nodes.capability.approval')}</span>}
        {safety.readOnly && <span className="chip chip--info">{t('nodes.capability.readOnly')}</span>}
      </div>
      {typeof node.description === 'string' && node.description && (
        <div>
          <h3 className="node-panel__subtitle">{t('nodes.capability.description')}</h3>
          <p className="node-capability__text" data-outside-text="true">
            {node.description}
          </p>
        </div>
      )}
      <div>
        <h3 className="node-panel__subtitle">{t('nodes.capability.inputs')}</h3>
        {ports.length === 0 && <p className="wf-muted">{t('nodes.capability.noInputs')}</p>}
        {ports.length > 0 && (
          <dl className="wf-facts" data-testid="capability-inputs">
            {ports.map((p) => (
              <Fragment key={p.id}>
                <dt className="wf-code" data-outside-text="true">
                  {p.label}
                </dt>
                <dd>
                  {t(`nodes.valueType.${p.valueType}`, { defaultValue: t('nodes.valueType.any') })}
                  {p.required && ` · ${t('nodes.capability.required')}`}
                </dd>
              </Fragment>
            ))}
          </dl>
        )}
      </div>
    </section>
  );
}

function Lifecycle({ row, onDone }: { row: UserNodeRow; onDone(): void }) {
  const { t } = useTranslation();
  const [target, setTarget] = useState<string>('experimental');
  const [reason, setReason] = useState('');
  const run = async (command: string, args: Record<string, unknown>, done: string) => {
    try {
      await invokeCommand(command, { nodeId: row.id, ...args });
      useToastStore.getState().pushToast(t(done), 'success');
    } catch (fault) {
      pushFault(fault);
    }
    onDone();
  };
  return (
    <section className="node-panel" data-testid="node-lifecycle">
      <h3 className="node-panel__subtitle">{t('nodes.lifecycle.title')}</h3>
      <div className="node-chips">
        <span className={cn('chip', row.confirmed_by_user ? 'chip--success' : 'chip--warn')} data-testid="node-confirmed">
          {row.confirmed_by_user ? t('nodes.flags.confirmed') : t('nodes.flags.unconfirmed')}
        </span>
        <span className={cn('chip', row.enabled ? 'chip--success' : 'chip--warn')} data-testid="node-enabled">
          {row.enabled ? t('nodes.flags.enabled') : t('nodes.flags.disabled')}
        </span>
        <span className="chip chip--info">{t(`nodes.maturity.${row.maturity}`, { defaultValue: row.maturity })}</span>
        {row.compliance_status === 'invalid' && <span className="chip chip--danger">{t('nodes.flags.broken')}</span>}
        {row.deprecated_at && <span className="chip chip--danger">{t('nodes.flags.deprecated')}</span>}
        <span className="wf-muted">{t('nodes.list.runs', { count: row.execution_count })}</span>
      </div>
      <div className="wf-card__actions">
        <button type="button" className="btn btn--secondary btn--sm" data-testid="confirm-node" onClick={() => void run('confirm_user_node', {}, 'nodes.lifecycle.confirmed')}>
          {t('nodes.lifecycle.confirm')}
        </button>
        <button
          type="button"
          className="btn btn--secondary btn--sm"
          data-testid="toggle-node"
          onClick={() => void run('set_user_node_enabled', { enabled: !row.enabled }, row.enabled ? 'nodes.lifecycle.disabledToast' : 'nodes.lifecycle.enabledToast')}
        >
          {row.enabled ? t('nodes.lifecycle.disable') : t('nodes.lifecycle.enable')}
        </button>
      </div>
      <h3 className="node-panel__subtitle">{t('nodes.maturityPanel.title')}</h3>
      <p className="wf-muted" data-testid="promotion-state">
        {t('nodes.maturityPanel.promotion', {
          decision: row.promotion_decision ? t(`nodes.decision.${row.promotion_decision}`) : t('nodes.decision.none'),
          count: row.promotion_offered_count,
        })}
      </p>
      <div className="wf-card__actions">
        {DECISIONS.map((decision) => (
          <button key={decision} type="button" className="btn btn--ghost btn--sm" onClick={() => void run('handle_promotion_decision', { decision }, 'nodes.maturityPanel.recorded')}>
            {t(`nodes.maturityPanel.${decision}`)}
          </button>
        ))}
      </div>
      <div className="wf-inline">
        <select className="wf-select" value={target} aria-label={t('nodes.maturityPanel.target')} onChange={(e) => setTarget(e.target.value)}>
          {MATURITIES.map((m) => (
            <option key={m} value={m}>
              {t(`nodes.maturity.${m}`)}
            </option>
          ))}
        </select>
        <input className="input" value={reason} placeholder={t('nodes.maturityPanel.reason')} onChange={(e) => setReason(e.target.value)} />
      </div>
      <div className="wf-card__actions">
        <button type="button" className="btn btn--secondary btn--sm" disabled={!reason.trim()} onClick={() => void run('demote_node', { targetMaturity: target, reason: reason.trim() }, 'nodes.maturityPanel.moved')}>
          {t('nodes.maturityPanel.demote')}
        </button>
        <button type="button" className="btn btn--ghost btn--sm wf-danger" disabled={!reason.trim()} onClick={() => void run('mark_node_broken', { reason: reason.trim() }, 'nodes.maturityPanel.markedBroken')}>
          {t('nodes.maturityPanel.markBroken')}
        </button>
        <button type="button" className="btn btn--ghost btn--sm wf-danger" onClick={() => void run('deprecate_node', {}, 'nodes.maturityPanel.deprecated')}>
          {t('nodes.maturityPanel.deprecate')}
        </button>
      </div>
    </section>
  );
}

function NodeEditor({ initial, row, onSaved, onChanged }: { initial: NodeDraft; row: UserNodeRow | null; onSaved(id: string): void; onChanged(): void }) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState(initial);
  const [problems, setProblems] = useState<LineProblem[]>([]);
  const [general, setGeneral] = useState<string | null>(null);
  const [checked, setChecked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<RunResult | null>(null);
  const [runError, setRunError] = useState<string | null>(null);
  useEffect(() => {
    setDraft(initial);
    setProblems([]);
    setGeneral(null);
    setChecked(false);
    setResult(null);
    setRunError(null);
  }, [initial]);
  const set = (patch: Partial<NodeDraft>) => {
    setDraft((d) => ({ ...d, ...patch }));
    setChecked(false);
  };

  // A check the page or the back end refused: lines in the editor, the rest under it.
  const showProblems = (problems: Array<{ line: number | null; message: string }>) => {
    setProblems(problems.filter((p): p is LineProblem => p.line !== null));
    setGeneral(problems.find((p) => p.line === null)?.message ?? null);
    setChecked(false);
  };
  // The back end's check of the draft; true when it passed, else its problems are shown.
  const check = async (): Promise<boolean> => {
    const answer = await invokeCommand<NodeCheck>('validate_user_node', { manifest: manifestOf(draft) });
    showProblems(checkProblems(answer).map((p) => ({ line: p.line, message: t(`nodes.problem.${p.code}`, { subject: p.subject }) })));
    return answer.ok;
  };
  const step = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      if (failure instanceof DraftProblem) showProblems([{ line: null, message: t(`nodes.editor.draft.${failure.field}`) }]);
      else pushFault(failure);
    } finally {
      setBusy(false);
    }
  };
  const validate = () =>
    step(async () => {
      setChecked(await check());
    });
  const save = () =>
    step(async () => {
      if (!(await check())) return;
      await invokeCommand('save_user_node', { manifest: manifestOf(draft), allowOverwrite: draft.stored });
      useToastStore.getState().pushToast(t('nodes.editor.saved'), 'success');
      setDraft((d) => ({ ...d, stored: true }));
      onSaved(draft.id);
    });
  // The node's latest review items: a run that failed in its engine leaves its failure output there. Items
  // of one second are listed in no set order, so the run's own item is the one that was not there before.
  const latestReviews = async () =>
    (await invokeCommand<ReviewHistoryItem[]>('list_script_review_history', { nodeId: draft.id, limit: RECENT_REVIEWS })) ?? [];
  const runNode = async () => {
    setResult(null);
    setRunError(null);
    if (row && !row.confirmed_by_user) return setRunError(t('nodes.run.confirmFirst'));
    if (row && !row.enabled) return setRunError(t('nodes.run.enableFirst'));
    setBusy(true);
    try {
      const input = parseJsonField(draft.sampleInput, 'sampleInput');
      const before = new Set((await latestReviews()).map((item) => item.id));
      let answer: { executor: string | null; audit_id: string | null; output: unknown; failed: boolean };
      try {
        answer = { ...(await invokeCommand<{ executor: string; audit_id: string; output: unknown }>('execute_user_node', { nodeId: draft.id, input })), failed: false };
      } catch (fault) {
        const output = failureOutput((await latestReviews()).find((item) => !before.has(item.id)));
        if (!output) throw fault;
        answer = { executor: null, audit_id: null, output, failed: true };
      }
      const [inputHash, outputHash] = await Promise.all([contentHash(input), contentHash(answer.output)]);
      setResult({ ...answer, inputHash, outputHash });
    } catch (failure) {
      if (failure instanceof DraftProblem) setRunError(t('nodes.editor.draft.sampleInput'));
      else pushFault(failure);
    } finally {
      setBusy(false);
      onChanged();
    }
  };

  return (
    <div className="node-editor" data-testid="node-editor" data-node-id={draft.id}>
      <section className="node-panel">
        <div className="node-editor__head">
          <span className="chip chip--brand">{t(`nodes.kind.${draft.kind}`)}</span>
          <span className="wf-muted wf-code">{draft.id}</span>
        </div>
        <div className="node-fields">
          <label className="wf-field">
            <span>{t('nodes.editor.name')}</span>
            <input className="input" value={draft.name} data-testid="node-name-input" onChange={(e) => set({ name: e.target.value })} />
          </label>
          <label className="wf-field node-fields__narrow">
            <span>{t('nodes.editor.version')}</span>
            <input className="input" value={draft.version} onChange={(e) => set({ version: e.target.value })} />
          </label>
        </div>
        <label className="wf-field">
          <span>{t('nodes.editor.description')}</span>
          <input className="input" value={draft.description} placeholder={t('nodes.editor.descriptionHint')} data-testid="node-description" onChange={(e) => set({ description: e.target.value })} />
        </label>
        <CodeEditor
          kind={draft.kind}
          value={draft.source}
          problems={problems}
          syntaxMessage={t('nodes.editor.syntaxError')}
          label={t(draft.kind === 'dsl' ? 'nodes.editor.ruleSource' : 'nodes.editor.scriptSource')}
          onChange={(source) => set({ source })}
        />
        {problems.map((p) => (
          <p key={`${p.line}-${p.message}`} className="node-problem" role="alert" data-testid="editor-problem" data-line={p.line}>
            {t('nodes.editor.atLine', { line: p.line, message: p.message })}
          </p>
        ))}
        {general && (
          <p className="node-problem" role="alert" data-testid="editor-problem">
            {general}
          </p>
        )}
        {checked && (
          <p className="node-ok" data-testid="editor-valid">
            {t('nodes.editor.valid')}
          </p>
        )}
        <details className="node-schemas">
          <summary>{t('nodes.editor.schemas')}</summary>
          <div className="node-fields">
            <label className="wf-field">
              <span>{t('nodes.editor.inputsSchema')}</span>
              <textarea className="input wf-textarea wf-code" rows={4} value={draft.inputsSchema} onChange={(e) => set({ inputsSchema: e.target.value })} />
            </label>
            <label className="wf-field">
              <span>{t('nodes.editor.outputsSchema')}</span>
              <textarea className="input wf-textarea wf-code" rows={4} value={draft.outputsSchema} onChange={(e) => set({ outputsSchema: e.target.value })} />
            </label>
          </div>
        </details>
        <div className="wf-card__actions">
          <button type="button" className="btn btn--secondary btn--sm" disabled={busy} data-testid="validate-node" onClick={() => void validate()}>
            {t('nodes.editor.validate')}
          </button>
          <button type="button" className="btn btn--primary btn--sm" disabled={busy} data-testid="save-node" onClick={() => void save()}>
            {t('nodes.editor.save')}
          </button>
        </div>
      </section>
      {row && <Lifecycle row={row} onDone={onChanged} />}
      {draft.stored && (
        <section className="node-panel" data-testid="node-run">
          <h3 className="node-panel__subtitle">{t('nodes.run.title')}</h3>
          <label className="wf-field">
            <span>{t('nodes.run.sampleInput')}</span>
            <textarea className="input wf-textarea wf-code" rows={4} value={draft.sampleInput} data-testid="sample-input" onChange={(e) => setDraft((d) => ({ ...d, sampleInput: e.target.value }))} />
          </label>
          <div className="wf-card__actions">
            <button type="button" className="btn btn--primary btn--sm" disabled={busy} data-testid="run-node" onClick={() => void runNode()}>
              {busy ? t('nodes.run.running') : t('nodes.run.run')}
            </button>
          </div>
          {runError && (
            <p className="node-problem" role="alert" data-testid="run-error">
              {runError}
            </p>
          )}
          {result && (
            <div className="node-result" data-testid="run-result">
              <dl className="wf-facts">
                <dt>{t('nodes.run.executor')}</dt>
                <dd>{result.executor ?? '—'}</dd>
                <dt>{t('nodes.run.status')}</dt>
                <dd className={cn(result.failed && 'wf-danger')} data-testid="run-status">
                  {t(result.failed ? 'nodes.run.failedReview' : 'nodes.run.pendingReview')}
                </dd>
                <dt>{t('nodes.run.audit')}</dt>
                <dd className="wf-code" data-mask="clock">
                  {result.audit_id ?? '—'}
                </dd>
                <dt>{t('nodes.run.inputHash')}</dt>
                <dd className="wf-code" data-testid="input-hash">
                  {result.inputHash ?? '—'}
                </dd>
                <dt>{t('nodes.run.outputHash')}</dt>
                <dd className="wf-code" data-testid="output-hash">
                  {result.outputHash ?? '—'}
                </dd>
              </dl>
              <pre className="node-output" data-testid="run-output">
                {JSON.stringify(result.output, null, 2)}
              </pre>
            </div>
          )}
        </section>
      )}
    </div>
  );
}

export default function NodesPage() {
  const { t } = useTranslation();
  const [nodes, setNodes] = useState<UserNodeRow[] | null>(null);
  const [capabilities, setCapabilities] = useState<CapabilityNode[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [fresh, setFresh] = useState<NodeDraft | null>(null);

  const reload = useCallback(() => {
    invokeCommand<UserNodeRow[]>('list_user_nodes').then(
      (rows) => setNodes(Array.isArray(rows) ? rows : []),
      (fault) => {
        pushFault(fault);
        setNodes([]);
      },
    );
  }, []);
  useEffect(() => {
    reload();
    invokeCommand<CapabilityNode[]>('capability_node_list').then(
      (list) => setCapabilities(Array.isArray(list) ? list : []),
      (fault) => {
        pushFault(fault);
        setCapabilities([]);
      },
    );
  }, [reload]);
  // An answer given in the app-wide promotion dialog changes a listed node.
  const answered = usePromotionStore((s) => s.answered);
  useEffect(() => {
    if (answered) reload();
  }, [answered, reload]);

  const row = selected?.startsWith('user:') ? (nodes?.find((n) => `user:${n.id}` === selected) ?? null) : null;
  // The editor starts again only when another node is opened, not when the list reloads.
  const rowId = row?.id;
  const initial = useMemo(() => (fresh && !row ? fresh : row ? draftOf(row) : null), [fresh, rowId]); // eslint-disable-line react-hooks/exhaustive-deps
  const start = (kind: NodeKind) => {
    setSelected(null);
    const [name, description] =
      kind === 'dsl' ? ['nodes.editor.newRuleName', 'nodes.editor.newDescription'] : ['nodes.editor.newScriptName', 'nodes.editor.newScriptDescription'];
    setFresh(newDraft(kind, t(name), t(description)));
  };

  return (
    <WindowShell active="workflows">
      <div className="wf-page" data-testid="nodes-page">
        <WorkflowsHeader
          title={t('nodes.pageTitle')}
          subtitle={t('nodes.subtitle')}
          actions={
            <>
              <button type="button" className="btn btn--secondary btn--sm" data-testid="new-rule-node" onClick={() => start('dsl')}>
                {t('nodes.newRule')}
              </button>
              <button type="button" className="btn btn--primary btn--sm" data-testid="new-script-node" onClick={() => start('script')}>
                {t('nodes.newScript')}
              </button>
            </>
          }
        />
        <div className="node-layout">
          <NodeList nodes={nodes} capabilities={capabilities} selected={selected} onSelect={(key) => (setFresh(null), setSelected(key))} />
          <div className="node-main">
            {selected?.startsWith('cap:') && <CapabilityDetail id={selected.slice(4)} />}
            {initial && (
              <NodeEditor
                initial={initial}
                row={row}
                onSaved={(id) => {
                  setFresh(null);
                  setSelected(`user:${id}`);
                  reload();
                }}
                onChanged={reload}
              />
            )}
            {!initial && !selected?.startsWith('cap:') && (
              <div className="wf-empty-card" data-testid="nodes-empty">
                <strong>{t('nodes.emptyTitle')}</strong>
                <span>{t('nodes.emptyBody')}</span>
              </div>
            )}
          </div>
        </div>
      </div>
    </WindowShell>
  );
}
