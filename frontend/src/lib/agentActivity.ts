// The page's model of a running agent: the records the back end reports runs
// in, and the activity list of one run. Streamed text merges into the open
// message or thinking entry and every update of a tool call replaces its
// entry, so thousands of deltas keep a list of a few entries per step. An
// event that changes nothing hands back the very same list, so stores built
// on it notify nobody.

import type { ClientFault } from './clientFault';

export type AgentRunStatus = 'queued' | 'running' | 'completed' | 'failed' | 'cancelled';

export interface AgentRunSummary {
  executionId: string;
  sessionId: string;
  status: AgentRunStatus | string;
  startedAt?: string;
  durationMs?: number | null;
  fault?: ClientFault | null;
  [field: string]: unknown;
}

export interface AgentRuntimeEvent {
  kind: string;
  phase?: string;
  [field: string]: unknown;
}

export interface AgentEventEnvelope {
  eventId: string;
  executionId: string;
  sessionId: string;
  sequence: number;
  emittedAt: string;
  event: AgentRuntimeEvent;
  version?: string;
}

export interface AgentRuntimeLiveness {
  executionId: string;
  sessionId: string;
  phase: string;
  activeToolName: string | null;
  emittedAt: string;
  [field: string]: unknown;
}

export interface AgentExtensionUiRequest {
  id: string;
  sessionId: string;
  executionId: string;
  extensionId: string;
  method: string;
  [field: string]: unknown;
}

export type AgentExtensionUiResponse =
  | { id: string; value: string }
  | { id: string; confirmed: boolean }
  | { id: string; cancelled: true };

const STREAMED = new Set(['message', 'thinking']);

export function agentActivityKey(envelope: AgentEventEnvelope): string {
  const event = envelope.event;
  switch (event.kind) {
    case 'message':
    case 'thinking':
      return `${event.kind}:${envelope.eventId}`;
    case 'turn':
      return `turn:${typeof event.turnIndex === 'number' ? event.turnIndex : 'current'}`;
    case 'tool':
      return `tool:${String(event.toolCallId)}`;
    case 'plan':
      return `plan:${String(event.planId)}`;
    case 'retry':
      return `retry:${String(event.attempt)}`;
    case 'compaction':
      return `compaction:${String(event.reason)}`;
    default:
      return event.kind;
  }
}

const missing = (v: unknown) => v === undefined || v === null;
const text = (v: unknown) => (typeof v === 'string' ? v : '');

function mergeStreamed(list: AgentEventEnvelope[], incoming: AgentEventEnvelope): AgentEventEnvelope[] {
  const kind = incoming.event.kind;
  let open = -1;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    if (list[i].event.kind === kind && list[i].event.phase !== 'end') {
      open = i;
      break;
    }
  }
  if (incoming.event.phase === 'start' || open < 0) return [...list, withShownText(incoming, incoming.event.text)];
  const before = text(list[open].event.text);
  const chunk = text(incoming.event.text);
  const isDelta = typeof incoming.event.deltaType === 'string' && incoming.event.deltaType.endsWith('_delta');
  const merged = isDelta ? before + chunk : chunk || before;
  const next = [...list];
  next[open] = withShownText(incoming, merged);
  return next;
}

// An ended entry keeps its text only where the activity card shows it: the
// explanation a message gives before its tool calls. A reply's text lives in
// its chat message; a second copy in every run's list grew the page with
// every reply of a long conversation.
function withShownText(envelope: AgentEventEnvelope, merged: unknown): AgentEventEnvelope {
  const event = envelope.event;
  const shown = event.phase !== 'end' || (event.kind === 'message' && event.stopReason === 'toolUse');
  const value = shown || !merged ? merged : '';
  return Object.is(event.text, value) ? envelope : { ...envelope, event: { ...event, text: value } };
}

function mergeTool(list: AgentEventEnvelope[], incoming: AgentEventEnvelope, key: string): AgentEventEnvelope[] {
  const at = list.findIndex((e) => e.event.kind === 'tool' && agentActivityKey(e) === key);
  if (at < 0) return [...list.filter((e) => agentActivityKey(e) !== key), incoming];
  const stored = list[at].event;
  const event = { ...incoming.event };
  for (const field of ['title', 'detail', 'isError'] as const) if (missing(event[field])) event[field] = stored[field];
  event.errorCode = missing(event.errorCode) ? (missing(stored.errorCode) ? null : stored.errorCode) : event.errorCode;
  event.startedAt = !missing(stored.startedAt)
    ? stored.startedAt
    : stored.phase === 'start'
      ? list[at].emittedAt
      : missing(incoming.event.startedAt)
        ? null
        : incoming.event.startedAt;
  return [...list.filter((_, i) => i !== at), { ...incoming, event }];
}

function mergeActivityEvent(list: AgentEventEnvelope[], incoming: AgentEventEnvelope): AgentEventEnvelope[] {
  if (STREAMED.has(incoming.event.kind)) return mergeStreamed(list, incoming);
  const key = agentActivityKey(incoming);
  if (incoming.event.kind === 'tool') return mergeTool(list, incoming, key);
  return [...list.filter((e) => agentActivityKey(e) !== key), incoming];
}

const bySequence = (a: AgentEventEnvelope, b: AgentEventEnvelope) => a.sequence - b.sequence;

function ignored(list: AgentEventEnvelope[], incoming: AgentEventEnvelope): boolean {
  if (incoming.event.kind === 'message' && incoming.event.role !== 'assistant') return true;
  return list.some((e) => e.eventId === incoming.eventId);
}

export function recordAgentActivityEvent(
  list: AgentEventEnvelope[],
  incoming: AgentEventEnvelope,
  limit: number,
): AgentEventEnvelope[] {
  if (ignored(list, incoming)) return list;
  const merged = mergeActivityEvent(list, incoming).sort(bySequence);
  return merged.slice(-Math.max(1, limit));
}

export function coalesceAgentActivityEvents(list: readonly AgentEventEnvelope[]): AgentEventEnvelope[] {
  let result: AgentEventEnvelope[] = [];
  for (const envelope of [...list].sort(bySequence)) {
    if (!ignored(result, envelope)) result = mergeActivityEvent(result, envelope);
  }
  return result.sort(bySequence);
}

export function hasActiveTrackedAgentRun(
  executionId: string | null,
  runs: Readonly<Record<string, AgentRunSummary>>,
): boolean {
  if (!executionId) return false;
  const status = runs[executionId]?.status;
  return status === 'queued' || status === 'running';
}

// A payload is an envelope only with the fields the model orders and keys by.
export function isAgentEventEnvelope(value: unknown): value is AgentEventEnvelope {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  const event = v.event as Record<string, unknown> | null;
  return (
    typeof v.eventId === 'string' &&
    typeof v.executionId === 'string' &&
    typeof v.sessionId === 'string' &&
    typeof v.sequence === 'number' &&
    typeof event === 'object' &&
    event !== null &&
    typeof event.kind === 'string'
  );
}
