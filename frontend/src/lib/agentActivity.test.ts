import { describe, expect, it } from 'vitest';
import {
  agentActivityKey,
  coalesceAgentActivityEvents,
  hasActiveTrackedAgentRun,
  recordAgentActivityEvent,
  type AgentEventEnvelope,
  type AgentRunSummary,
} from './agentActivity';

let seq = 0;
const env = (event: Record<string, unknown>, extra: Partial<AgentEventEnvelope> = {}): AgentEventEnvelope => {
  seq += 1;
  return {
    eventId: `ev${seq}`,
    executionId: 'run',
    sessionId: 's',
    sequence: seq,
    emittedAt: `2026-01-01T00:00:${String(seq % 60).padStart(2, '0')}Z`,
    event: { kind: 'message', ...event },
    ...extra,
  };
};
const msg = (phase: string, text: string, deltaType = 'text_delta', stopReason?: string) =>
  env({ kind: 'message', role: 'assistant', phase, text, deltaType, ...(stopReason ? { stopReason } : {}) });
const record = (events: AgentEventEnvelope[], limit = 500) =>
  events.reduce<AgentEventEnvelope[]>((list, e) => recordAgentActivityEvent(list, e, limit), []);
const texts = (list: AgentEventEnvelope[]) => list.map((e) => [e.event.kind, e.event.text ?? e.event.attempt ?? e.event.toolCallId]);

describe('activity merging', () => {
  const cases: Array<{ name: string; events: () => AgentEventEnvelope[]; expected: unknown[] }> = [
    {
      name: 'deltas extend the open message, an end replaces its text',
      events: () => [msg('start', ''), msg('update', 'A'), msg('update', 'B')],
      expected: [['message', 'AB']],
    },
    {
      name: 'an explanation whose end carries the full text closes with that text',
      events: () => [msg('start', ''), msg('update', 'A'), msg('update', 'B'), msg('end', 'C', 'done', 'toolUse')],
      expected: [['message', 'C']],
    },
    {
      name: 'an explanation whose end has empty text keeps the streamed text',
      events: () => [msg('start', ''), msg('update', 'AB'), msg('end', '', 'done', 'toolUse')],
      expected: [['message', 'AB']],
    },
    {
      // The reply's text is the chat message's; the card shows none of it.
      name: 'an ended answer keeps no text, streamed or carried by its end',
      events: () => [msg('start', ''), msg('update', 'A'), msg('end', 'AB', 'done', 'stop'), msg('end', 'CD', 'done', 'stop')],
      expected: [['message', ''], ['message', '']],
    },
    {
      name: 'ended thinking keeps no text; an answer still streaming keeps its own',
      events: () => [
        env({ kind: 'thinking', phase: 'update', text: 't1', deltaType: 'thinking_delta' }),
        env({ kind: 'thinking', phase: 'end', text: '', deltaType: 'done' }),
        msg('start', ''),
        msg('update', 'A'),
      ],
      expected: [['thinking', ''], ['message', 'A']],
    },
    {
      name: 'a start while a message is open appends a second entry',
      events: () => [msg('start', 'x'), msg('start', 'y')],
      expected: [['message', 'x'], ['message', 'y']],
    },
    {
      name: 'thinking between message deltas merges into its own open entry',
      events: () => [
        msg('start', ''),
        msg('update', 'A'),
        env({ kind: 'thinking', phase: 'update', text: 't1', deltaType: 'thinking_delta' }),
        env({ kind: 'thinking', phase: 'update', text: 't2', deltaType: 'thinking_delta' }),
        msg('update', 'B'),
      ],
      expected: [['thinking', 't1t2'], ['message', 'AB']],
    },
    {
      name: 'retries with one attempt keep the later, different attempts are two entries',
      events: () => [
        env({ kind: 'retry', attempt: 2, phase: 'start' }),
        env({ kind: 'retry', attempt: 2, phase: 'end' }),
        env({ kind: 'retry', attempt: 1, phase: 'start' }),
      ],
      expected: [['retry', 2], ['retry', 1]],
    },
    {
      name: 'non-assistant messages are ignored',
      events: () => [env({ kind: 'message', role: 'user', text: 'hi', phase: 'start' })],
      expected: [],
    },
  ];
  for (const c of cases) it(c.name, () => expect(texts(record(c.events()))).toEqual(c.expected));

  it('a tool end without title keeps the start title and takes its emission time as start', () => {
    const start = env({ kind: 'tool', toolCallId: 't1', toolName: 'read', title: 'Read a.txt', phase: 'start', detail: null });
    const between = msg('start', 'x');
    const end = env({ kind: 'tool', toolCallId: 't1', toolName: 'read', phase: 'end', isError: true, errorCode: null });
    const list = record([start, between, end]);
    expect(list.map((e) => e.event.kind)).toEqual(['message', 'tool']);
    expect(list[1].event).toMatchObject({ title: 'Read a.txt', isError: true, errorCode: null, startedAt: start.emittedAt, phase: 'end' });
    expect(list[1].eventId).toBe(end.eventId);
  });

  it('orders by sequence whatever the arrival order', () => {
    const tool = (n: number) => env({ kind: 'tool', toolCallId: `c${n}` }, { sequence: n, eventId: `e${n}` });
    expect(record([tool(5), tool(3), tool(4)]).map((e) => e.sequence)).toEqual([3, 4, 5]);
  });

  it('keeps the last n entries: the 501st tool call drops the lowest sequence', () => {
    const calls = Array.from({ length: 501 }, (_, i) => env({ kind: 'tool', toolCallId: `c${i}` }, { sequence: i + 1 }));
    const list = record(calls);
    expect(list).toHaveLength(500);
    expect(list[0].sequence).toBe(2);
    expect(recordAgentActivityEvent([], calls[0], 0)).toHaveLength(1);
  });

  it('hands back the very same list for a repeated event id or a user message', () => {
    const list = record([msg('start', 'a')]);
    expect(recordAgentActivityEvent(list, { ...list[0] }, 500)).toBe(list);
    expect(recordAgentActivityEvent(list, env({ kind: 'message', role: 'user', text: 'x' }), 500)).toBe(list);
  });

  it('coalescing sorts, de-duplicates and merges, and changes nothing on a recorded list', () => {
    const a = msg('start', '');
    const b = msg('update', 'A');
    const c = msg('update', 'B');
    const raw = [c, a, b, b];
    expect(texts(coalesceAgentActivityEvents(raw))).toEqual([['message', 'AB']]);
    const recorded = record([a, b, c]);
    expect(coalesceAgentActivityEvents(recorded)).toEqual(recorded);
  });
});

describe('activity keys and the followed run', () => {
  it.each([
    [{ kind: 'turn', turnIndex: 2 }, 'turn:2'],
    [{ kind: 'turn' }, 'turn:current'],
    [{ kind: 'tool', toolCallId: 'x' }, 'tool:x'],
    [{ kind: 'plan', planId: 'p' }, 'plan:p'],
    [{ kind: 'compaction', reason: 'overflow' }, 'compaction:overflow'],
    [{ kind: 'settled' }, 'settled'],
  ])('%j keys as %s', (event, key) => expect(agentActivityKey(env(event))).toBe(key));

  it('counts only queued and running runs as active', () => {
    const run = (status: string): AgentRunSummary => ({ executionId: 'r', sessionId: 's', status });
    expect(hasActiveTrackedAgentRun(null, { r: run('running') })).toBe(false);
    expect(hasActiveTrackedAgentRun('x', { r: run('running') })).toBe(false);
    expect(['queued', 'running', 'cancelled', 'completed', 'odd'].map((s) => hasActiveTrackedAgentRun('r', { r: run(s) }))).toEqual([
      true, true, false, false, false,
    ]);
  });
});
