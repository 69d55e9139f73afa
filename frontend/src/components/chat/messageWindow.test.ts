import { describe, expect, it } from 'vitest';
import { estimateHeight, windowRange } from './messageWindow';

describe('the mounted window of a long conversation', () => {
  // Ten boxes of 100 px, 10 px apart: box i spans [110 i, 110 i + 100).
  const ten = Array(10).fill(100);
  it.each([
    { name: 'at the end (top beyond it)', top: Infinity, view: 200, margin: 0, want: { start: 8, end: 10 } },
    { name: 'at the start', top: 0, view: 200, margin: 0, want: { start: 0, end: 2 } },
    { name: 'in the middle, with a margin of one view', top: 440, view: 200, margin: 200, want: { start: 2, end: 8 } },
    { name: 'past the end clamps to the end', top: 5000, view: 200, margin: 0, want: { start: 8, end: 10 } },
    { name: 'a view taller than everything', top: 0, view: 5000, margin: 0, want: { start: 0, end: 10 } },
  ])('$name', ({ top, view, margin, want }) => {
    expect(windowRange(ten, 10, top, view, margin)).toEqual(want);
  });

  it('keeps hidden (zero-height) messages out of the way and always holds one message', () => {
    expect(windowRange([], 10, 0, 200, 0)).toEqual({ start: 0, end: 0 });
    expect(windowRange([0, 0, 0], 10, Infinity, 200, 0)).toEqual({ start: 0, end: 3 });
  });

  it('guesses a height from the text, none for messages that are never drawn', () => {
    const reply = (content: string) => ({ id: 'a', role: 'assistant' as const, content });
    expect(estimateHeight(reply('x'.repeat(10_000)), 880)).toBeGreaterThan(estimateHeight(reply('short'), 880) * 10);
    expect(estimateHeight({ id: 't', role: 'tool_call', content: 'x' }, 880)).toBe(0);
    expect(estimateHeight({ id: 'c', role: 'assistant', content: 'x', messageKind: 'assistant_clarification' }, 880)).toBe(0);
  });
});
