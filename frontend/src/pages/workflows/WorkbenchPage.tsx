// The workbench ("/workflows/builder", where "/goals" and "/kanban" lead):
// the recent workflows to open on their canvas, and the kanban board, the
// agent's goals, the review queue of node outputs, pending confirmations
// and the data adapters, one tab each.

import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { Icon } from '../../components/Icon';
import { WindowShell } from '../../components/WindowShell';
import { formatTime } from '../../lib/formatTime';
import { invokeCommand } from '../../lib/invokeCommand';
import { pushFault } from '../../stores/toastStore';
import { cn } from '../../lib/cn';
import type { UserNodeRow } from '../nodes/nodeRules';
import { StatusChip } from './StatusChip';
import { workflows, type WorkflowSummary } from './workflowCommands';
import { TabRow, WorkflowsHeader } from './WorkflowsHeader';

const TABS = ['kanban', 'goals', 'reviews', 'confirmations', 'adapters'] as const;
type Tab = (typeof TABS)[number];

// One command's answer, reloaded on demand; a failure shows its message.
function useLoad<T>(command: string, args?: Record<string, unknown>) {
  const [value, setValue] = useState<T | null>(null);
  const [failed, setFailed] = useState(false);
  const key = JSON.stringify(args ?? {});
  const reload = useCallback(() => {
    invokeCommand<T>(command, JSON.parse(key)).then(
      (v) => {
        setValue(v);
        setFailed(false);
      },
      (failure) => {
        pushFault(failure);
        setFailed(true);
      },
    );
  }, [command, key]);
  useEffect(reload, [reload]);
  return { value, failed, reload };
}

// Runs an action, then reloads; a failure shows its message.
async function act(work: Promise<unknown>, reload: () => void): Promise<void> {
  try {
    await work;
  } catch (failure) {
    pushFault(failure);
  }
  reload();
}

function Loading({ failed, onRetry }: { failed: boolean; onRetry(): void }) {
  const { t } = useTranslation();
  if (!failed) return <p className="wf-empty">{t('workflows.common.loading')}</p>;
  return (
    <p className="wf-empty" role="alert">
      {t('workflows.workbench.loadFailed')}{' '}
      <button type="button" className="btn btn--link btn--sm" onClick={onRetry}>
        {t('workflows.common.retry')}
      </button>
    </p>
  );
}

function Empty({ children }: { children: ReactNode }) {
  return <p className="wf-empty wf-empty--boxed">{children}</p>;
}

interface KanbanColumn {
  id: string;
  title: string;
  accent: string | null;
}
interface KanbanTask {
  id: string;
  columnId: string;
  title: string;
  description: string | null;
  priority: string;
  nodeId: string | null;
  workflowId: string | null;
}

// The board's four default columns read in the page's language; a board's own columns keep their titles.
const DEFAULT_COLUMNS: Record<string, string> = { todo: '待处理', doing: '进行中', review: '待审核', done: '已完成' };

function Kanban() {
  const { t } = useTranslation();
  const { value, failed, reload } = useLoad<{ columns: KanbanColumn[]; tasks: KanbanTask[] }>('kanban_get_columns');
  const [dragging, setDragging] = useState<string | null>(null);
  if (!value) return <Loading failed={failed} onRetry={reload} />;
  const move = (taskId: string, targetColumn: string) => void act(invokeCommand('kanban_move_task', { taskId, targetColumn }), reload);
  return (
    <div className="wf-kanban" data-testid="kanban">
      {value.columns.map((column) => {
        const tasks = value.tasks.filter((task) => task.columnId === column.id);
        return (
          <section
            key={column.id}
            className={cn('wf-kanban__column', column.accent && `wf-kanban__column--${column.accent}`)}
            data-testid="kanban-column"
            data-column-id={column.id}
            onDragOver={(e) => dragging && e.preventDefault()}
            onDrop={() => {
              if (dragging) move(dragging, column.id);
              setDragging(null);
            }}
          >
            <header className="wf-kanban__head">
              <span>{DEFAULT_COLUMNS[column.id] === column.title ? t(`workflows.kanban.columns.${column.id}`) : column.title}</span>
              <span className="wf-kanban__count">{tasks.length}</span>
            </header>
            {tasks.length === 0 && <p className="wf-muted wf-kanban__empty">{t('workflows.kanban.emptyColumn')}</p>}
            {tasks.map((task) => (
              <article key={task.id} className="wf-task" draggable onDragStart={() => setDragging(task.id)} data-testid="kanban-task">
                <div className="wf-task__title">{task.title}</div>
                {task.description && <div className="wf-task__description">{task.description}</div>}
                <div className="wf-task__meta">
                  <span className={cn('chip', task.priority === 'P0' ? 'chip--danger' : task.priority === 'P1' ? 'chip--warn' : 'chip--info')}>{task.priority}</span>
                  <select
                    className="wf-select"
                    aria-label={t('workflows.kanban.moveTo')}
                    value={task.columnId}
                    data-testid="kanban-move"
                    onChange={(e) => move(task.id, e.target.value)}
                  >
                    {value.columns.map((c) => (
                      <option key={c.id} value={c.id}>
                        {DEFAULT_COLUMNS[c.id] === c.title ? t(`workflows.kanban.columns.${c.id}`) : c.title}
                      </option>
                    ))}
                  </select>
                </div>
              </article>
            ))}
          </section>
        );
      })}
    </div>
  );
}

interface Goal {
  id: string;
  title: string;
  description: string | null;
  status: 'active' | 'completed' | 'blocked' | 'cancelled';
  successCriteria: string[];
  planSteps: string[];
  currentStepIndex: number;
  blockedReason: string | null;
  updatedAt: string;
}

function Goals() {
  const { t } = useTranslation();
  const { value, failed, reload } = useLoad<Goal[]>('goal_list');
  const active = useLoad<Goal | null>('goal_get_active');
  const [blocking, setBlocking] = useState<string | null>(null);
  const [reason, setReason] = useState('');
  const refresh = () => {
    reload();
    active.reload();
  };
  if (!value) return <Loading failed={failed} onRetry={reload} />;
  if (value.length === 0) return <Empty>{t('workflows.goals.empty')}</Empty>;
  const run = (command: string, args: Record<string, unknown>) => void act(invokeCommand(command, args), refresh);
  return (
    <ul className="wf-cards" data-testid="goals">
      {value.map((goal) => (
        <li key={goal.id} className={cn('wf-card', active.value?.id === goal.id && 'wf-card--active')} data-testid="goal">
          <div className="wf-card__head">
            <strong>{goal.title}</strong>
            <span className={cn('chip', goal.status === 'active' ? 'chip--info' : goal.status === 'completed' ? 'chip--success' : goal.status === 'blocked' ? 'chip--danger' : '')}>
              {t(`workflows.goals.status.${goal.status}`)}
            </span>
          </div>
          {goal.description && <p className="wf-card__text">{goal.description}</p>}
          <p className="wf-muted">
            {t('workflows.goals.progress', { step: Math.min(goal.currentStepIndex + 1, goal.planSteps.length), count: goal.planSteps.length })}
            {goal.planSteps[goal.currentStepIndex] ? ` · ${goal.planSteps[goal.currentStepIndex]}` : ''}
          </p>
          {goal.blockedReason && <p className="wf-card__text">{t('workflows.goals.blockedBecause', { reason: goal.blockedReason })}</p>}
          <div className="wf-card__actions">
            {goal.status === 'blocked' && (
              <button type="button" className="btn btn--secondary btn--sm" onClick={() => run('goal_resume', { id: goal.id })}>
                {t('workflows.goals.resume')}
              </button>
            )}
            {goal.status === 'active' && (
              <>
                <button type="button" className="btn btn--secondary btn--sm" onClick={() => run('goal_complete', { id: goal.id })}>
                  {t('workflows.goals.complete')}
                </button>
                <button type="button" className="btn btn--ghost btn--sm" onClick={() => setBlocking(goal.id)}>
                  {t('workflows.goals.block')}
                </button>
              </>
            )}
            {(goal.status === 'active' || goal.status === 'blocked') && (
              <button type="button" className="btn btn--ghost btn--sm wf-danger" onClick={() => run('goal_cancel', { id: goal.id })}>
                {t('workflows.goals.cancel')}
              </button>
            )}
          </div>
          {blocking === goal.id && (
            <div className="wf-inline">
              <input className="input" autoFocus value={reason} placeholder={t('workflows.goals.reasonPlaceholder')} onChange={(e) => setReason(e.target.value)} />
              <button
                type="button"
                className="btn btn--primary btn--sm"
                disabled={!reason.trim()}
                onClick={() => {
                  run('goal_block', { id: goal.id, reason: reason.trim() });
                  setBlocking(null);
                  setReason('');
                }}
              >
                {t('workflows.goals.block')}
              </button>
            </div>
          )}
        </li>
      ))}
    </ul>
  );
}

interface ReviewItem {
  id: string;
  time: string;
  node: string;
  type: string;
  risk: string;
  state: string;
}
interface ReviewHistoryItem {
  id: string;
  status: string;
  created_at: string;
  review_notes: string | null;
  output_data: string;
}

function ReviewHistory({ nodeId }: { nodeId: string }) {
  const { t } = useTranslation();
  const { value } = useLoad<ReviewHistoryItem[]>('list_script_review_history', { nodeId, limit: 10 });
  if (!value) return null;
  return (
    <ul className="wf-history" data-testid="review-history">
      {value.map((h) => (
        <li key={h.id}>
          <span className="chip">{t(`workflows.reviews.state.${h.status === 'pending' ? 'pending_review' : h.status}`, { defaultValue: h.status })}</span>
          <code className="wf-code">{h.output_data}</code>
        </li>
      ))}
    </ul>
  );
}

function Reviews() {
  const { t } = useTranslation();
  const { value, failed, reload } = useLoad<{ items: ReviewItem[] }>('review_get_data', {});
  // The queue names nodes by id; the user knows them by name.
  const nodes = useLoad<UserNodeRow[]>('list_user_nodes');
  const nodeName = (id: string) => nodes.value?.find((n) => n.id === id)?.name ?? id;
  const [history, setHistory] = useState<string | null>(null);
  if (!value) return <Loading failed={failed} onRetry={reload} />;
  if (value.items.length === 0) return <Empty>{t('workflows.reviews.empty')}</Empty>;
  return (
    <table className="wf-table" data-testid="reviews">
      <thead>
        <tr>
          <th>{t('workflows.reviews.columns.time')}</th>
          <th>{t('workflows.reviews.columns.node')}</th>
          <th>{t('workflows.reviews.columns.type')}</th>
          <th>{t('workflows.reviews.columns.risk')}</th>
          <th>{t('workflows.reviews.columns.state')}</th>
          <th aria-label={t('workflows.list.columns.actions')} />
        </tr>
      </thead>
      <tbody>
        {value.items.map((item) => (
          <tr key={item.id} data-testid="review-item">
            <td className="wf-table__number" data-mask="clock">
              {formatTime(item.time)}
            </td>
            <td>
              <button type="button" className="btn btn--link btn--sm" data-testid="review-node" onClick={() => setHistory(history === item.node ? null : item.node)}>
                {nodeName(item.node)}
              </button>
              {history === item.node && <ReviewHistory nodeId={item.node} />}
            </td>
            <td>{item.type === 'LLM' ? t('workflows.reviews.typeScript') : t('workflows.reviews.typeRule')}</td>
            <td>
              <span className={cn('chip', item.risk === 'high' ? 'chip--danger' : 'chip--warn')}>{t(`workflows.reviews.risk.${item.risk === 'high' ? 'high' : 'med'}`)}</span>
            </td>
            <td>{t(`workflows.reviews.state.${item.state}`, { defaultValue: item.state })}</td>
            <td className="wf-table__actions">
              <button type="button" className="btn btn--secondary btn--sm" data-testid="review-approve" onClick={() => void act(invokeCommand('review_approve', { ids: [item.id] }), reload)}>
                {t('workflows.reviews.approve')}
              </button>
              <button type="button" className="btn btn--ghost btn--sm wf-danger" onClick={() => void act(invokeCommand('review_reject', { ids: [item.id], reason: null }), reload)}>
                {t('workflows.reviews.reject')}
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

interface Confirmation {
  id: string;
  kind: string;
  title: string;
  summary: string;
  createdAt: string;
}

function Confirmations() {
  const { t } = useTranslation();
  const { value, failed, reload } = useLoad<Confirmation[]>('confirmation_list_pending');
  useEffect(() => {
    window.addEventListener('orvane:confirmations-changed', reload);
    return () => window.removeEventListener('orvane:confirmations-changed', reload);
  }, [reload]);
  if (!value) return <Loading failed={failed} onRetry={reload} />;
  const pending = value.filter((c) => c.kind !== 'chat_tool');
  if (pending.length === 0) return <Empty>{t('workflows.confirmations.empty')}</Empty>;
  const resolve = (id: string, decision: 'approved' | 'rejected') =>
    void act(invokeCommand('confirmation_resolve', { id, decision, reason: null }), () => {
      reload();
      window.dispatchEvent(new Event('orvane:confirmations-changed'));
    });
  return (
    <ul className="wf-cards" data-testid="confirmations">
      {pending.map((c) => (
        <li key={c.id} className="wf-card">
          <div className="wf-card__head">
            <strong>{c.title}</strong>
            <span className="chip">{c.kind}</span>
          </div>
          {c.summary && <p className="wf-card__text">{c.summary}</p>}
          <div className="wf-card__actions">
            <button type="button" className="btn btn--primary btn--sm" onClick={() => resolve(c.id, 'approved')}>
              {t('workflows.confirmations.approve')}
            </button>
            <button type="button" className="btn btn--ghost btn--sm wf-danger" onClick={() => resolve(c.id, 'rejected')}>
              {t('workflows.confirmations.reject')}
            </button>
          </div>
        </li>
      ))}
    </ul>
  );
}

interface AdapterSummary {
  id: string;
  name: string;
  type: string;
  status: string;
  description: string | null;
  mappingCount: number | null;
}
interface AdapterDetail extends AdapterSummary {
  mappings: Array<{ source: string; target: string; required?: boolean; transform?: string }>;
  sourceFields: string[];
  targetFields: string[];
}

function AdapterDetailView({ adapterId }: { adapterId: string }) {
  const { t } = useTranslation();
  const { value } = useLoad<AdapterDetail>('adapter_get_detail', { adapterId });
  if (!value) return null;
  return (
    <div className="wf-adapter-detail">
      <p className="wf-muted">
        {t('workflows.adapters.fields', { source: value.sourceFields.join(', ') || '—', target: value.targetFields.join(', ') || '—' })}
      </p>
      <ul className="wf-history">
        {value.mappings.map((m, i) => (
          <li key={i}>
            <code className="wf-code">
              {m.source} → {m.target}
            </code>
            {m.required && <span className="chip chip--warn">{t('workflows.adapters.required')}</span>}
            {m.transform && <span className="wf-muted">{m.transform}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

function Adapters() {
  const { t } = useTranslation();
  const { value, failed, reload } = useLoad<AdapterSummary[]>('adapter_list');
  const [open, setOpen] = useState<string | null>(null);
  if (!value) return <Loading failed={failed} onRetry={reload} />;
  if (value.length === 0) return <Empty>{t('workflows.adapters.empty')}</Empty>;
  return (
    <ul className="wf-cards" data-testid="adapters">
      {value.map((a) => (
        <li key={a.id} className="wf-card">
          <button type="button" className="wf-card__head wf-card__toggle" onClick={() => setOpen(open === a.id ? null : a.id)}>
            <strong>{a.name}</strong>
            <span className="chip">{a.type === 'output' ? t('workflows.adapters.output') : t('workflows.adapters.input')}</span>
            <span className="wf-muted">{t('workflows.adapters.mappings', { count: a.mappingCount ?? 0 })}</span>
          </button>
          {a.description && <p className="wf-card__text">{a.description}</p>}
          {open === a.id && <AdapterDetailView adapterId={a.id} />}
        </li>
      ))}
    </ul>
  );
}

function RecentWorkflows() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [rows, setRows] = useState<WorkflowSummary[] | null>(null);
  useEffect(() => {
    workflows.list().then(setRows, (failure) => {
      pushFault(failure);
      setRows([]);
    });
  }, []);
  if (!rows) return null;
  return (
    <section className="wf-recent" data-testid="recent-workflows">
      <h2 className="wf-section-title">{t('workflows.workbench.recent')}</h2>
      {rows.length === 0 ? (
        <p className="wf-muted">{t('workflows.workbench.noWorkflows')}</p>
      ) : (
        <div className="wf-recent__row">
          {rows.slice(0, 4).map((row) => (
            <button key={row.id} type="button" className="wf-recent__card" onClick={() => navigate(`/workflows/${encodeURIComponent(row.id)}/builder`)}>
              <Icon name="workflow" size={16} />
              {row.name ? (
                <span className="wf-recent__name" data-outside-text>
                  {row.name}
                </span>
              ) : (
                <span className="wf-recent__name">{t('workflows.common.untitled')}</span>
              )}
              <StatusChip status={row.templateStatus} />
              <span className="wf-muted">{t('workflows.workbench.steps', { count: row.nodeCount })}</span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

export function WorkbenchPage() {
  const { t } = useTranslation();
  const [params, setParams] = useSearchParams();
  const asked = params.get('tab');
  const tab: Tab = TABS.includes(asked as Tab) ? (asked as Tab) : 'kanban';
  return (
    <WindowShell active="workflows">
      <div className="wf-page" data-testid="workbench-page">
        <WorkflowsHeader title={t('workflows.workbench.title')} subtitle={t('workflows.workbench.subtitle')} />
        <div className="wf-body">
          <RecentWorkflows />
          <TabRow tabs={TABS} current={tab} prefix="tabs" className="wf-subtabs" onPick={(key) => setParams({ tab: key }, { replace: true })} />
          {tab === 'kanban' && <Kanban />}
          {tab === 'goals' && <Goals />}
          {tab === 'reviews' && <Reviews />}
          {tab === 'confirmations' && <Confirmations />}
          {tab === 'adapters' && <Adapters />}
        </div>
      </div>
    </WindowShell>
  );
}
