// What the activity card of one agent run shows, worked out from the run's
// coalesced events, its summary and its heartbeat: the steps (an explanation
// with the tool calls it introduced, or one event alone), the status of each
// row, the current stage, the heartbeat's health and the plan card's phase.
// Texts are left to the card; this module only names the catalogue keys.

import { coalesceAgentActivityEvents, type AgentEventEnvelope, type AgentRunSummary, type AgentRuntimeLiveness } from './agentActivity';

export const DEFAULT_VISIBLE_STEPS = 16;
export const STALE_HEARTBEAT_MS = 15_000;

export type RowStatus = 'queued' | 'running' | 'awaitingApproval' | 'completed' | 'failed' | 'cancelled' | 'declined' | 'updated' | string;

// A tool call of the run that waits for the user's answer in the approval dialog.
export interface AwaitingCall {
  callId: string;
  toolName: string;
  toolServer: string | null;
}

export interface ExplainedStep {
  kind: 'explained';
  key: string;
  number: number;
  explanation: string;
  actions: AgentEventEnvelope[];
}
export interface SingleStep {
  kind: 'single';
  key: string;
  event: AgentEventEnvelope;
}
export type ActivityStep = ExplainedStep | SingleStep;

const ROW_KINDS = new Set(['tool', 'retry', 'compaction', 'queue']);
const TERMINAL = new Set(['completed', 'failed', 'cancelled']);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export const isExplanation = (e: AgentEventEnvelope) =>
  e.event.kind === 'message' && e.event.stopReason === 'toolUse' && str(e.event.text).trim() !== '';

export function shownEvents(events: readonly AgentEventEnvelope[]): AgentEventEnvelope[] {
  return events.filter((e) => isExplanation(e) || ROW_KINDS.has(e.event.kind));
}

// Groups the shown events into steps; explained steps are numbered over the whole run.
export function buildSteps(shown: readonly AgentEventEnvelope[]): ActivityStep[] {
  const steps: ActivityStep[] = [];
  let open: ExplainedStep | null = null;
  let explained = 0;
  for (const e of shown) {
    if (isExplanation(e)) {
      explained += 1;
      open = { kind: 'explained', key: e.eventId, number: explained, explanation: plainText(str(e.event.text)), actions: [] };
      steps.push(open);
    } else if (open && e.event.kind === 'tool') {
      open.actions.push(e);
    } else {
      open = null;
      steps.push({ kind: 'single', key: e.eventId, event: e });
    }
  }
  return steps;
}

export interface CardModel {
  events: AgentEventEnvelope[];
  plan: AgentEventEnvelope | null;
  steps: ActivityStep[];
  hidden: number;
  status: string;
  terminal: boolean;
  awaiting: readonly AwaitingCall[];
  declined: number;
}

// A tool call waiting for approval has started as far as the agent is
// concerned; the card marks it as waiting until the user answers.
function markAwaiting(events: AgentEventEnvelope[], awaiting: readonly AwaitingCall[]): AgentEventEnvelope[] {
  if (awaiting.length === 0) return events;
  const ids = new Set(awaiting.map((a) => a.callId));
  return events.map((e) =>
    e.event.kind === 'tool' && e.event.phase !== 'end' && ids.has(str(e.event.toolCallId)) ? { ...e, event: { ...e.event, awaitingApproval: true } } : e,
  );
}

export function cardModel(
  events: readonly AgentEventEnvelope[],
  summary: AgentRunSummary | undefined,
  visible = DEFAULT_VISIBLE_STEPS,
  awaiting: readonly AwaitingCall[] = [],
): CardModel {
  const status = summary?.status ?? 'running';
  const terminal = TERMINAL.has(status);
  const coalesced = terminal ? coalesceAgentActivityEvents(events) : markAwaiting(coalesceAgentActivityEvents(events), awaiting);
  const plan = [...coalesced].reverse().find((e) => e.event.kind === 'plan') ?? null;
  const all = buildSteps(shownEvents(coalesced));
  const keep = Math.max(1, Math.floor(visible));
  return {
    events: coalesced,
    plan,
    steps: all.slice(-keep),
    hidden: Math.max(0, all.length - keep),
    status,
    terminal,
    awaiting: terminal ? [] : awaiting,
    declined: coalesced.filter((e) => e.event.kind === 'tool' && rowStatus(e) === 'declined').length,
  };
}

// The card's own tone: a run that ended with a step the user refused is
// neither a plain success nor a failure.
export const cardTone = (model: CardModel) =>
  model.status === 'completed' && model.declined > 0 ? 'muted' : model.awaiting.length > 0 ? 'waiting' : statusTone(model.status);

export function rowStatus(e: AgentEventEnvelope): RowStatus {
  const ev = e.event;
  const end = ev.phase === 'end';
  switch (ev.kind) {
    case 'settled':
      return str(ev.status) || 'completed';
    case 'queue':
      return 'updated';
    case 'tool':
      if (!end) return ev.awaitingApproval === true ? 'awaitingApproval' : 'running';
      // A call the user refused in the approval prompt did not fail.
      if (ev.errorCode === 'declined') return 'declined';
      return ev.isError === true ? 'failed' : 'completed';
    case 'compaction':
      if (!end) return 'running';
      if (ev.aborted === true) return 'cancelled';
      return str(ev.errorMessage) ? 'failed' : 'completed';
    case 'retry':
      return end ? (ev.success === true ? 'completed' : 'failed') : 'running';
    default:
      return end ? 'completed' : 'running';
  }
}

export function statusTone(status: string): 'success' | 'danger' | 'muted' | 'active' | 'waiting' {
  if (status === 'completed') return 'success';
  if (status === 'failed') return 'danger';
  if (status === 'cancelled' || status === 'declined') return 'muted';
  if (status === 'awaitingApproval') return 'waiting';
  return 'active';
}

export type Stage =
  | { key: 'awaitingApproval'; call: AwaitingCall }
  | { key: 'runningTool'; event: AgentEventEnvelope | null; tool: string }
  | { key: 'waitingModel' }
  | { key: 'working' }
  | null;

// A call waiting for approval, else the last tool that has not ended, else
// the heartbeat's view of the run (which names a waiting tool as running).
export function currentStage(model: CardModel, heartbeat: AgentRuntimeLiveness | undefined): Stage {
  if (model.terminal) return null;
  if (model.awaiting.length > 0) return { key: 'awaitingApproval', call: model.awaiting[0] };
  const running = [...model.events].reverse().find((e) => e.event.kind === 'tool' && e.event.phase !== 'end');
  if (running) return { key: 'runningTool', event: running, tool: str(running.event.toolName) };
  if (!heartbeat) return null;
  if (heartbeat.activeToolName) return { key: 'runningTool', event: null, tool: heartbeat.activeToolName };
  return heartbeat.phase === 'waiting_model' ? { key: 'waitingModel' } : { key: 'working' };
}

export function heartbeatHealth(model: CardModel, heartbeat: AgentRuntimeLiveness | undefined, now: number): 'healthy' | 'stale' | null {
  if (model.terminal || !heartbeat) return null;
  const at = Date.parse(heartbeat.emittedAt);
  return Number.isFinite(at) && now - at <= STALE_HEARTBEAT_MS ? 'healthy' : 'stale';
}

// Whole seconds as "1m 15s" from a minute on, "42s" below.
export function elapsedText(ms: number): string {
  const total = Math.floor(ms / 1000);
  return total >= 60 ? `${Math.floor(total / 60)}m ${total % 60}s` : `${total}s`;
}

// How long a running tool has run, or null when its start is unreadable or ahead.
export function toolElapsed(e: AgentEventEnvelope, now: number): string | null {
  if (e.event.kind !== 'tool' || rowStatus(e) !== 'running') return null;
  const start = Date.parse(str(e.event.startedAt) || e.emittedAt);
  if (!Number.isFinite(start) || start > now) return null;
  return elapsedText(now - start);
}

export function rowDetail(e: AgentEventEnvelope): string {
  const ev = e.event;
  switch (ev.kind) {
    case 'tool':
      return str(ev.detail);
    case 'queue':
      return [...(Array.isArray(ev.steering) ? ev.steering : []), ...(Array.isArray(ev.followUp) ? ev.followUp : [])].map(String).join('\n');
    case 'compaction':
      return str(ev.summary);
    case 'session':
      return str(ev.sessionName);
    default:
      return '';
  }
}

// Status of an explained step: that of its last action.
export const explainedStatus = (step: ExplainedStep): RowStatus => (step.actions.length ? rowStatus(step.actions.at(-1)!) : 'running');

export function actionCounts(actions: readonly AgentEventEnvelope[]) {
  const statuses = actions.map(rowStatus);
  return {
    total: actions.length,
    completed: statuses.filter((s) => s === 'completed').length,
    failed: statuses.filter((s) => s === 'failed').length,
    running: statuses.filter((s) => s === 'running' || s === 'awaitingApproval').length,
  };
}

// Explanations and plans as plain text: no bold markers, code quotes or heading marks.
export function plainText(text: string): string {
  return text
    .replace(/\*\*(.+?)\*\*/gs, '$1')
    .replace(/__(.+?)__/gs, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/^[ \t]*#{1,6}[ \t]+/gm, '')
    .trim();
}

export interface PlanStep {
  id: string;
  title: string;
  status: string;
}

export function planSteps(plan: AgentEventEnvelope): PlanStep[] {
  const steps = Array.isArray(plan.event.steps) ? plan.event.steps : [];
  return steps
    .filter((s): s is Record<string, unknown> => typeof s === 'object' && s !== null)
    .map((s, i) => ({ id: str(s.id) || String(i), title: str(s.title), status: str(s.status) || 'pending' }));
}

export function planPhase(plan: AgentEventEnvelope, runStatus: string): string {
  const own = str(plan.event.phase);
  if (own === 'completed') return own;
  if (runStatus === 'failed' || runStatus === 'cancelled') return runStatus;
  return own || 'planning';
}
