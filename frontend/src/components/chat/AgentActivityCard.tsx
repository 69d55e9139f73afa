// The "execution" section at the top of an agent reply: the run's status,
// current stage, heartbeat and duration, its task plan and the steps the
// agent took. Everything is derived from the run's events (lib/activityCard).

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import {
  actionCounts,
  cardModel,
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
} from '../../lib/activityCard';
import type { AgentEventEnvelope, AgentRunSummary, AgentRuntimeLiveness } from '../../lib/agentActivity';
import { useAgentRunRecord } from '../../stores/chatMessageSubscriptions';
import { useChatStore, type ChatMessage } from '../../stores/chatStore';
import { ChatAnswerSection } from './ChatAnswerSection';

export interface AgentActivityCardProps {
  events: readonly AgentEventEnvelope[];
  summary?: AgentRunSummary;
  durationText: string | null;
  heartbeat?: AgentRuntimeLiveness;
  now: number;
  visibleSteps?: number;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const TOOL_TEXTS = new Set(['read', 'bash', 'edit', 'write', 'internet_search']);
const TOOL_ERRORS = new Set(['invalid_arguments', 'cancelled', 'execution_failed', 'declined']);
const KINDS = new Set(['message', 'thinking', 'turn', 'tool', 'plan', 'queue', 'compaction', 'retry', 'session', 'settled']);
const STATUSES = new Set(['queued', 'running', 'completed', 'failed', 'cancelled', 'declined', 'updated']);

export const statusText = (t: TFunction, status: string) => (STATUSES.has(status) ? t(`chat.agentRuntime.status.${status}`) : status);
const kindText = (t: TFunction, kind: string) => (KINDS.has(kind) ? t(`chat.agentRuntime.kinds.${kind}`) : kind);

const toolName = (t: TFunction, name: string) => (TOOL_TEXTS.has(name) ? t(`chat.agentRuntime.tools.${name}`) : name);

export function toolTitle(t: TFunction, e: AgentEventEnvelope): string {
  return str(e.event.title) || toolName(t, str(e.event.toolName));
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
          <div className="activity-row__error">{TOOL_ERRORS.has(code) ? t(`chat.agentRuntime.toolErrors.${code}`) : code}</div>
        )}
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

export function AgentActivityCard({ events, summary, durationText, heartbeat, now, visibleSteps = DEFAULT_VISIBLE_STEPS }: AgentActivityCardProps) {
  const { t } = useTranslation();
  const model = cardModel(events, summary, visibleSteps);
  const stage = currentStage(model, heartbeat);
  const health = heartbeatHealth(model, heartbeat, now);
  const headline = model.events.length === 0 ? t('chat.agentRuntime.noActivity') : statusText(t, model.status);
  return (
    <ChatAnswerSection title={t('chat.agentRuntime.sections.timeline')} defaultExpanded={!model.terminal} collapseOnTransition={model.terminal} className="activity-section">
      <div className="activity-card" data-tone={statusTone(model.status)} aria-live="polite" data-testid="activity-card">
        <div className="activity-card__head">
          <span className="activity-card__headline" data-testid="activity-headline">
            {headline}
          </span>
          {stage && (
            <span className="activity-card__stage" data-testid="activity-stage">
              {stage.key === 'runningTool'
                ? t('chat.agentRuntime.current.runningTool', { tool: stage.event ? toolTitle(t, stage.event) : toolName(t, stage.tool) })
                : t(`chat.agentRuntime.current.${stage.key}`)}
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

// The card of one reply, read from the store by the reply's run; `now` is
// the reply's own ticker, which moves while it runs.
export function MessageActivity({ message, running, durationText, now }: { message: ChatMessage; running: boolean; durationText: string | null; now: number }) {
  const runId = message.agentExecutionId;
  const { run, events } = useAgentRunRecord(runId);
  const heartbeat = useChatStore((s) => (runId ? s.agentLivenessByExecutionId[runId] : undefined));
  return (
    <AgentActivityCard events={events} summary={run ?? message.agentRunSummary} durationText={durationText} heartbeat={heartbeat} now={running ? now : Date.now()} />
  );
}
