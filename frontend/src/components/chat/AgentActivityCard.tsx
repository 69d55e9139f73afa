// The "execution" section at the top of an agent reply: the run's status,
// current stage, heartbeat and duration, its task plan and the steps the
// agent took. Everything is derived from the run's events (lib/activityCard).

import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import {
  actionCounts,
  cardModel,
  cardTone,
  currentStage,
  DEFAULT_VISIBLE_STEPS,
  explainedStatus,
  heartbeatHealth,
  plainText,
  planPhase,
  planSteps,
  rowDetail,
  rowStatus,
  statusTone,
  toolElapsed,
  type ActivityStep,
  type AwaitingCall,
} from '../../lib/activityCard';
import type { AgentEventEnvelope, AgentRunSummary, AgentRuntimeLiveness } from '../../lib/agentActivity';
import { invokeCommand } from '../../lib/invokeCommand';
import { toolLabel } from '../../lib/toolNames';
import { useAgentRunRecord } from '../../stores/chatMessageSubscriptions';
import { useChatStore, type ChatMessage } from '../../stores/chatStore';
import { pushFault } from '../../stores/toastStore';
import { useToolTargetStore } from '../../stores/toolTargetStore';
import { ChatAnswerSection } from './ChatAnswerSection';

export interface AgentActivityCardProps {
  events: readonly AgentEventEnvelope[];
  summary?: AgentRunSummary;
  durationText: string | null;
  heartbeat?: AgentRuntimeLiveness;
  now: number;
  visibleSteps?: number;
  awaiting?: readonly AwaitingCall[];
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const TOOL_ERRORS = new Set(['invalid_arguments', 'cancelled', 'execution_failed', 'declined']);
const KINDS = new Set(['message', 'thinking', 'turn', 'tool', 'plan', 'queue', 'compaction', 'retry', 'session', 'settled']);
const STATUSES = new Set(['queued', 'running', 'awaitingApproval', 'completed', 'failed', 'cancelled', 'declined', 'updated']);

export const statusText = (t: TFunction, status: string) => (STATUSES.has(status) ? t(`chat.agentRuntime.status.${status}`) : status);
const kindText = (t: TFunction, kind: string) => (KINDS.has(kind) ? t(`chat.agentRuntime.kinds.${kind}`) : kind);

export function toolTitle(t: TFunction, e: AgentEventEnvelope): string {
  return str(e.event.title) || toolLabel(t, str(e.event.toolName));
}

// The file a finished call wrote or read, where its approval said it would be.
function OpenTarget({ path }: { path: string }) {
  const { t } = useTranslation();
  return (
    <div className="activity-row__target" data-testid="activity-row-target">
      <span className="activity-row__path" title={path} data-mask="path">
        {path}
      </span>
      <button type="button" className="btn--link activity-row__open" onClick={() => void invokeCommand('open_local_path', { path }).catch(pushFault)} data-testid="activity-row-open">
        {t('chat.agentRuntime.openFile')}
      </button>
    </div>
  );
}

function rowTitle(t: TFunction, e: AgentEventEnvelope): string {
  if (e.event.kind === 'tool') return toolTitle(t, e);
  if (e.event.kind === 'retry') return str(e.event.errorMessage) || kindText(t, 'retry');
  return kindText(t, e.event.kind);
}

function Row({ event, now }: { event: AgentEventEnvelope; now: number }) {
  const { t } = useTranslation();
  const status = rowStatus(event);
  const elapsed = toolElapsed(event, now);
  const detail = rowDetail(event);
  const code = str(event.event.errorCode);
  const target = useToolTargetStore((st) => (event.event.kind === 'tool' ? st.byCall[str(event.event.toolCallId)] : undefined));
  return (
    <li className="activity-row" data-status={status} data-tone={statusTone(status)} data-testid="activity-row">
      <span className="activity-row__dot" />
      <div className="activity-row__main">
        <div className="activity-row__head">
          <span className="activity-row__title">{rowTitle(t, event)}</span>
          <span className="activity-row__status" data-testid="activity-row-status">
            {statusText(t, status)}
          </span>
          {elapsed && (
            <span className="activity-row__elapsed" data-mask="clock">
              {t('chat.agentRuntime.elapsed', { duration: elapsed })}
            </span>
          )}
        </div>
        {detail && <div className="activity-row__detail">{detail}</div>}
        {event.event.kind === 'tool' && code && (
          <div className={code === 'declined' ? 'activity-row__note' : 'activity-row__error'}>
            {TOOL_ERRORS.has(code) ? t(`chat.agentRuntime.toolErrors.${code}`) : code}
          </div>
        )}
        {target && status === 'completed' && <OpenTarget path={target} />}
        {event.event.kind === 'retry' && typeof event.event.attempt === 'number' && (
          <div className="activity-row__detail">{t('chat.agentRuntime.retryAttempt', { count: event.event.attempt })}</div>
        )}
      </div>
    </li>
  );
}

function Step({ step, now }: { step: ActivityStep; now: number }) {
  const { t } = useTranslation();
  if (step.kind === 'single') return <Row event={step.event} now={now} />;
  const status = explainedStatus(step);
  const counts = actionCounts(step.actions);
  return (
    <li className="activity-step" data-tone={statusTone(status)} data-testid="activity-step">
      <div className="activity-step__head">
        <span className="activity-step__number">{t('chat.agentRuntime.stepNumber', { count: step.number })}</span>
        <span className="activity-row__status">{statusText(t, status)}</span>
      </div>
      <div className="activity-step__explanation">{step.explanation}</div>
      {/* Shown from two actions on, so the text needs no singular. */}
      {counts.total > 1 && <div className="activity-step__summary">{t('chat.agentRuntime.actionSummary', counts)}</div>}
      {step.actions.length > 0 && (
        <ul className="activity-step__actions">
          {step.actions.map((a) => (
            <Row key={a.eventId} event={a} now={now} />
          ))}
        </ul>
      )}
    </li>
  );
}

export function PlanCard({ plan, runStatus }: { plan: AgentEventEnvelope; runStatus: string }) {
  const { t } = useTranslation();
  const planId = str(plan.event.planId);
  const [expanded, setExpanded] = useState(true);
  const [full, setFull] = useState(false);
  const seen = useRef(planId);
  useEffect(() => {
    if (seen.current === planId) return;
    seen.current = planId;
    setExpanded(true);
    setFull(false);
  }, [planId]);
  const phase = planPhase(plan, runStatus);
  const steps = planSteps(plan);
  const done = steps.filter((s) => s.status === 'completed').length;
  const markdown = plainText(str(plan.event.planMarkdown));
  const phaseKey = ['planning', 'ready', 'executing', 'completed', 'failed', 'cancelled'].includes(phase) ? phase : 'planning';
  return (
    <div className="plan-card" data-phase={phase} data-tone={statusTone(phase)} data-testid="plan-card">
      <button type="button" className="plan-card__header" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
        <span className="plan-card__glyph" />
        <span className="plan-card__title">{t('chat.agentRuntime.plan.title')}</span>
        <span className="plan-card__phase" data-testid="plan-phase">
          {t(`chat.agentRuntime.plan.phase.${phaseKey}`)}
        </span>
        {steps.length > 0 && (
          <span className="plan-card__progress">{t('chat.agentRuntime.plan.progress', { completed: done, total: steps.length })}</span>
        )}
      </button>
      {expanded && (
        <div className="plan-card__body">
          {str(plan.event.goal) && (
            <div className="plan-card__goal">
              <span className="plan-card__label">{t('chat.agentRuntime.plan.goal')}</span>
              <span>{plainText(str(plan.event.goal))}</span>
            </div>
          )}
          {phase === 'completed' && steps.length > done && (
            <div className="plan-card__notice" data-testid="plan-unconfirmed">
              {t('chat.agentRuntime.plan.completedWithUnconfirmed', { count: steps.length - done })}
            </div>
          )}
          {steps.length > 0 ? (
            <ol className="plan-card__steps">
              {steps.map((s) => (
                <li key={s.id} className="plan-card__step" data-status={s.status}>
                  <span className="plan-card__dot" />
                  <span className="plan-card__step-title">{s.title}</span>
                  <span className="plan-card__step-status">
                    {t(`chat.agentRuntime.plan.stepStatus.${['pending', 'in_progress', 'completed'].includes(s.status) ? s.status : 'pending'}`)}
                  </span>
                </li>
              ))}
            </ol>
          ) : (
            <div className="plan-card__placeholder">
              {t(phase === 'planning' ? 'chat.agentRuntime.plan.planning' : 'chat.agentRuntime.plan.awaitingSteps')}
            </div>
          )}
          {markdown &&
            (steps.length === 0 ? (
              <div className="plan-card__text">{markdown}</div>
            ) : (
              <>
                <button type="button" className="btn--link plan-card__toggle" onClick={() => setFull((f) => !f)}>
                  {t(full ? 'chat.agentRuntime.plan.hideFullPlan' : 'chat.agentRuntime.plan.showFullPlan')}
                </button>
                {full && <div className="plan-card__text">{markdown}</div>}
              </>
            ))}
        </div>
      )}
    </div>
  );
}

function headlineOf(t: TFunction, model: ReturnType<typeof cardModel>): string {
  if (model.awaiting.length > 0) return statusText(t, 'awaitingApproval');
  if (model.events.length === 0) return t('chat.agentRuntime.noActivity');
  if (model.status === 'completed' && model.declined > 0) return t('chat.agentRuntime.completedWithDeclined', { count: model.declined });
  return statusText(t, model.status);
}

function stageText(t: TFunction, stage: NonNullable<ReturnType<typeof currentStage>>): string {
  if (stage.key === 'awaitingApproval') return t('chat.agentRuntime.current.awaitingApproval', { tool: toolLabel(t, stage.call.toolName, stage.call.toolServer) });
  if (stage.key === 'runningTool') return t('chat.agentRuntime.current.runningTool', { tool: stage.event ? toolTitle(t, stage.event) : toolLabel(t, stage.tool) });
  return t(`chat.agentRuntime.current.${stage.key}`);
}

export function AgentActivityCard({ events, summary, durationText, heartbeat, now, visibleSteps = DEFAULT_VISIBLE_STEPS, awaiting }: AgentActivityCardProps) {
  const { t } = useTranslation();
  const model = cardModel(events, summary, visibleSteps, awaiting);
  const stage = currentStage(model, heartbeat);
  const health = heartbeatHealth(model, heartbeat, now);
  const headline = headlineOf(t, model);
  return (
    <ChatAnswerSection title={t('chat.agentRuntime.sections.timeline')} defaultExpanded={!model.terminal} collapseOnTransition={model.terminal} className="activity-section">
      <div className="activity-card" data-tone={cardTone(model)} aria-live="polite" data-testid="activity-card">
        <div className="activity-card__head">
          <span className="activity-card__headline" data-testid="activity-headline">
            {headline}
          </span>
          {stage && (
            <span className="activity-card__stage" data-testid="activity-stage">
              {stageText(t, stage)}
            </span>
          )}
        </div>
        {(health || durationText) && (
          <div className="activity-card__pulse">
            {health && (
              <span className="activity-card__health" data-health={health} data-testid="activity-health">
                {t(`chat.agentRuntime.liveness.${health}`)}
              </span>
            )}
            {durationText && (
              <span className="activity-card__duration" data-mask="clock" data-testid="run-duration">
                {durationText}
              </span>
            )}
          </div>
        )}
        {model.plan && <PlanCard plan={model.plan} runStatus={model.status} />}
        {model.steps.length > 0 && (
          <ul className="activity-card__steps">
            {model.steps.map((s) => (
              <Step key={s.key} step={s} now={now} />
            ))}
          </ul>
        )}
        {model.hidden > 0 && (
          <div className="activity-card__note" data-testid="activity-recent-only">
            {t('chat.agentRuntime.recentOnly', { count: model.steps.length })}
          </div>
        )}
      </div>
    </ChatAnswerSection>
  );
}

// The tool calls of the run that the approval dialog asks about.
function awaitingCalls(requests: ReturnType<typeof useChatStore.getState>['extensionUiRequests'], runId: string | null | undefined): AwaitingCall[] {
  if (!runId) return [];
  return requests
    .filter((r) => r.executionId === runId && r.method === 'confirm' && typeof r.callId === 'string' && typeof r.toolName === 'string')
    .map((r) => ({ callId: r.callId as string, toolName: r.toolName as string, toolServer: typeof r.toolServer === 'string' ? r.toolServer : null }));
}

// The card of one reply, read from the store by the reply's run; `now` is
// the reply's own ticker, which moves while it runs.
export function MessageActivity({ message, running, durationText, now }: { message: ChatMessage; running: boolean; durationText: string | null; now: number }) {
  const runId = message.agentExecutionId;
  const { run, events } = useAgentRunRecord(runId);
  const heartbeat = useChatStore((s) => (runId ? s.agentLivenessByExecutionId[runId] : undefined));
  const requests = useChatStore((s) => s.extensionUiRequests);
  const awaiting = useMemo(() => awaitingCalls(requests, runId), [requests, runId]);
  return (
    <AgentActivityCard
      events={events}
      summary={run ?? message.agentRunSummary}
      durationText={durationText}
      heartbeat={heartbeat}
      now={running ? now : Date.now()}
      awaiting={awaiting}
    />
  );
}
