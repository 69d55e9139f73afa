// Draws a UI document by component kind. Only grid, stack, tabs and form
// draw their children; an unknown kind draws nothing. Actions are found in
// the document's action bars only, and every action leaves as an intent
// naming the artifact, the action and the document hash drawn.
import { useMemo, useState, type FormEvent, type ReactNode } from 'react';
import { Area, AreaChart, Bar, BarChart, CartesianGrid, Legend, Line, LineChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import {
  actionCatalog,
  bindingRows,
  cellText,
  formInput,
  panelText,
  seriesColor,
  type GenerativeUiLabels,
  type ResolvedUiBindings,
  type UiActionIntentV1,
  type UiActionV1,
  type UiArtifactV1,
  type UiNodeV1,
} from '../../lib/generativeUi';
import { cn } from '../../lib/cn';

export interface GenerativeUiRendererProps {
  artifact: UiArtifactV1;
  bindings: ResolvedUiBindings;
  labels: GenerativeUiLabels;
  onActionIntent?(intent: UiActionIntentV1): void;
}

interface Ctx {
  bindings: ResolvedUiBindings;
  labels: GenerativeUiLabels;
  catalog: Map<string, UiActionV1>;
  emit(actionId: string, input: Record<string, unknown>): void;
}

type Props = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const GAPS: Record<string, number> = { small: 8, medium: 16, large: 24 };
const gapOf = (p: Props) => GAPS[text(p.gap)] ?? 16;

function Panel({ title, children, className }: { title?: string; children: ReactNode; className?: string }) {
  return (
    <div className={cn('genui-panel', className)}>
      {title && <div className="genui-panel__title">{title}</div>}
      {children}
    </div>
  );
}

function Tabs({ node, ctx }: { node: UiNodeV1; ctx: Ctx }) {
  const labels = Array.isArray(node.props.labels) ? (node.props.labels as unknown[]).map(text) : [];
  const [index, setIndex] = useState(typeof node.props.defaultIndex === 'number' ? node.props.defaultIndex : 0);
  const child = node.children?.[index];
  return (
    <div className="genui-tabs">
      <div className="genui-tabs__row" role="tablist">
        {labels.map((label, i) => (
          <button key={i} type="button" role="tab" aria-selected={i === index} className={cn('genui-tab', i === index && 'genui-tab--active')} onClick={() => setIndex(i)}>
            {label}
          </button>
        ))}
      </div>
      {child && <Node node={child} ctx={ctx} />}
    </div>
  );
}

function Chart({ p, ctx }: { p: Props; ctx: Ctx }) {
  const rows = bindingRows(ctx.bindings[text(p.bindingId)]);
  const series = Array.isArray(p.series) ? (p.series as Props[]) : [];
  const variant = text(p.variant);
  const body =
    rows.length === 0 ? (
      <div className="genui-empty">{ctx.labels.empty}</div>
    ) : (
      <div className="genui-chart">
        <ResponsiveContainer width="100%" height={256}>
          {variant === 'bar' ? (
            <BarChart data={rows}>
              <CartesianGrid strokeDasharray="3 3" vertical={false} />
              <XAxis dataKey={text(p.xKey)} />
              <YAxis />
              <Tooltip />
              <Legend />
              {series.map((s, i) => (
                <Bar key={i} dataKey={text(s.key)} name={text(s.label)} fill={seriesColor(s.color, i)} radius={[4, 4, 0, 0]} isAnimationActive={false} />
              ))}
            </BarChart>
          ) : variant === 'area' ? (
            <AreaChart data={rows}>
              <CartesianGrid strokeDasharray="3 3" vertical={false} />
              <XAxis dataKey={text(p.xKey)} />
              <YAxis />
              <Tooltip />
              <Legend />
              {series.map((s, i) => (
                <Area key={i} type="monotone" dataKey={text(s.key)} name={text(s.label)} stroke={seriesColor(s.color, i)} fill={seriesColor(s.color, i)} fillOpacity={0.14} isAnimationActive={false} />
              ))}
            </AreaChart>
          ) : (
            <LineChart data={rows}>
              <CartesianGrid strokeDasharray="3 3" vertical={false} />
              <XAxis dataKey={text(p.xKey)} />
              <YAxis />
              <Tooltip />
              <Legend />
              {series.map((s, i) => (
                <Line key={i} type="monotone" dataKey={text(s.key)} name={text(s.label)} stroke={seriesColor(s.color, i)} strokeWidth={2} dot={false} isAnimationActive={false} />
              ))}
            </LineChart>
          )}
        </ResponsiveContainer>
      </div>
    );
  return (
    <Panel title={text(p.title)}>
      <div data-testid="genui-chart" data-series-colors={series.map((s, i) => seriesColor(s.color, i)).join(' ')}>
        {body}
      </div>
    </Panel>
  );
}

function Table({ p, ctx }: { p: Props; ctx: Ctx }) {
  const columns = Array.isArray(p.columns) ? (p.columns as Props[]) : [];
  const pageSize = typeof p.pageSize === 'number' ? p.pageSize : 20;
  const rows = bindingRows(ctx.bindings[text(p.bindingId)]).slice(0, pageSize);
  const align = (c: Props) => (c.align === 'end' ? 'right' : c.align === 'center' ? 'center' : 'left');
  return (
    <Panel title={text(p.title) || ctx.labels.data}>
      <div className="genui-table-wrap">
        <table className="genui-table">
          <thead>
            <tr>
              {columns.map((c, i) => (
                <th key={i} style={{ textAlign: align(c) }}>
                  {text(c.label)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, r) => (
              <tr key={r}>
                {columns.map((c, i) => (
                  <td key={i} style={{ textAlign: align(c) }}>
                    {cellText(row[text(c.key)])}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {rows.length === 0 && <div className="genui-empty">{ctx.labels.empty}</div>}
    </Panel>
  );
}

function Form({ node, ctx }: { node: UiNodeV1; ctx: Ctx }) {
  const p = node.props;
  const action = ctx.catalog.get(text(p.actionId));
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (action) ctx.emit(action.id, formInput(event.currentTarget));
  };
  return (
    <form className="genui-panel genui-form" onSubmit={submit}>
      {text(p.title) && <div className="genui-panel__title">{text(p.title)}</div>}
      {(node.children ?? []).map((child) => (
        <Node key={child.id} node={child} ctx={ctx} />
      ))}
      <div>
        <button type="submit" className="genui-button genui-button--primary" disabled={!action}>
          {text(p.submitLabel)}
        </button>
      </div>
    </form>
  );
}

function Node({ node, ctx }: { node: UiNodeV1; ctx: Ctx }): ReactNode {
  const p = node.props ?? {};
  const children = () => (node.children ?? []).map((child) => <Node key={child.id} node={child} ctx={ctx} />);
  const bound = () => ctx.bindings[text(p.bindingId)];
  switch (node.type) {
    case 'grid': {
      const columns = typeof p.columns === 'number' && p.columns >= 1 && p.columns <= 12 ? p.columns : 1;
      return (
        <div className={cn('genui-grid', columns >= 2 && 'genui-grid--multi')} style={{ gap: gapOf(p), ['--genui-columns' as string]: columns }}>
          {children()}
        </div>
      );
    }
    case 'stack':
      return (
        <div className={cn('genui-stack', p.direction === 'horizontal' && 'genui-stack--row')} style={{ gap: gapOf(p) }}>
          {children()}
        </div>
      );
    case 'tabs':
      return <Tabs node={node} ctx={ctx} />;
    case 'text':
      if (p.style === 'heading') return <h3 className={cn('genui-heading', p.tone === 'muted' && 'genui-muted')}>{text(p.text)}</h3>;
      return <p className={cn(p.style === 'caption' ? 'genui-caption' : 'genui-body', p.tone === 'muted' && 'genui-muted')}>{text(p.text)}</p>;
    case 'kpi':
      return (
        <div className="genui-panel genui-kpi">
          <div className="genui-kpi__label">{text(p.label)}</div>
          <div className="genui-kpi__value">{text(p.value)}</div>
          {text(p.change) && (
            <div className={cn('genui-kpi__change', p.tone === 'negative' ? 'genui-negative' : p.tone === 'positive' ? 'genui-positive' : 'genui-muted')}>
              {text(p.change)}
            </div>
          )}
        </div>
      );
    case 'chart':
      return <Chart p={p} ctx={ctx} />;
    case 'table':
      return <Table p={p} ctx={ctx} />;
    case 'filter':
      return (
        <label className="genui-field">
          <span>{text(p.label)}</span>
          <select defaultValue="">
            <option value="">{ctx.labels.all}</option>
            {(Array.isArray(p.options) ? (p.options as Props[]) : []).map((o, i) => (
              <option key={i} value={text(o.value)}>
                {text(o.label)}
              </option>
            ))}
          </select>
        </label>
      );
    case 'exception_list': {
      const rows = bindingRows(bound());
      return (
        <Panel title={text(p.title)}>
          {rows.length === 0 ? (
            <div className="genui-empty">{text(p.emptyText)}</div>
          ) : (
            <ul className="genui-list">
              {rows.map((row, i) => (
                <li key={i}>{Object.values(row).map(cellText).join(' · ')}</li>
              ))}
            </ul>
          )}
        </Panel>
      );
    }
    case 'summary':
      return (
        <Panel title={text(p.title)}>
          <p className="genui-body genui-pre-line">{text(p.body)}</p>
        </Panel>
      );
    case 'risk_card':
      return (
        <div className={cn('genui-panel genui-risk', p.severity === 'critical' || p.severity === 'high' ? 'genui-risk--high' : 'genui-risk--medium')}>
          <div className="genui-panel__title">{text(p.title)}</div>
          <p className="genui-body">{text(p.detail)}</p>
          {text(p.evidenceRef) && <p className="genui-caption">{ctx.labels.evidencePrefix + text(p.evidenceRef)}</p>}
        </div>
      );
    case 'comparison':
    case 'evidence_viewer':
    case 'document_preview':
    case 'timeline':
    case 'artifact_gallery': {
      const value = bound();
      return (
        <Panel title={text(p.title)}>
          {value === undefined || value === null ? <div className="genui-empty">{ctx.labels.empty}</div> : <pre className="genui-pre">{panelText(value)}</pre>}
        </Panel>
      );
    }
    case 'progress': {
      const value = Math.min(100, Math.max(0, typeof p.value === 'number' ? p.value : 0));
      return (
        <Panel title={text(p.label)}>
          <div className="genui-progress" role="progressbar" aria-valuenow={value} aria-valuemin={0} aria-valuemax={100}>
            <div className="genui-progress__fill" style={{ width: `${value}%` }} />
          </div>
          <div className="genui-progress__foot">
            <span>{text(p.detail)}</span>
            <span>{value}%</span>
          </div>
        </Panel>
      );
    }
    case 'step_detail':
      return (
        <Panel title={text(p.title)}>
          <p className="genui-body">{text(p.detail)}</p>
          <span className="genui-badge">{ctx.labels.stepStatus[text(p.status) as keyof GenerativeUiLabels['stepStatus']] ?? text(p.status)}</span>
        </Panel>
      );
    case 'approval_card': {
      const action = ctx.catalog.get(text(p.actionId));
      return (
        <Panel title={text(p.title)}>
          <p className="genui-body">{text(p.detail)}</p>
          {action && (
            <div>
              <button type="button" className="genui-button genui-button--primary" onClick={() => ctx.emit(action.id, {})}>
                {action.label}
              </button>
            </div>
          )}
        </Panel>
      );
    }
    case 'form':
      return <Form node={node} ctx={ctx} />;
    case 'input':
      return (
        <label className="genui-field">
          <span>{text(p.label)}</span>
          <input name={text(p.name)} type={text(p.inputType) || 'text'} required={p.required === true} placeholder={text(p.placeholder) || undefined} />
        </label>
      );
    case 'select': {
      const options = Array.isArray(p.options) ? (p.options as Props[]) : [];
      return (
        <label className="genui-field">
          <span>{text(p.label)}</span>
          <select name={text(p.name)} required={p.required === true} defaultValue={options[0] ? text(options[0].value) : undefined}>
            {options.map((o, i) => (
              <option key={i} value={text(o.value)}>
                {text(o.label)}
              </option>
            ))}
          </select>
        </label>
      );
    }
    case 'action_bar':
      return (
        <div className="genui-actions">
          {(Array.isArray(p.actions) ? (p.actions as UiActionV1[]) : []).map((action) => (
            <button
              key={action.id}
              type="button"
              className={cn('genui-button', (action.style ?? 'primary') === 'primary' ? 'genui-button--primary' : 'genui-button--outline')}
              onClick={() => ctx.emit(action.id, {})}
            >
              {action.label}
            </button>
          ))}
        </div>
      );
    default:
      return null;
  }
}

export function GenerativeUiRenderer({ artifact, bindings, labels, onActionIntent }: GenerativeUiRendererProps) {
  const root = artifact.document.root;
  const catalog = useMemo(() => actionCatalog(root), [root]);
  const ctx: Ctx = {
    bindings,
    labels,
    catalog,
    emit: (actionId, input) => onActionIntent?.({ artifactId: artifact.id, actionId, documentHash: artifact.documentHash, input }),
  };
  return (
    <div className="genui-renderer" data-testid="genui-renderer">
      <Node node={root} ctx={ctx} />
    </div>
  );
}
