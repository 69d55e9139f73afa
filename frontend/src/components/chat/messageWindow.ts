// Which messages of a long conversation are mounted: those within a margin
// of the visible part of the list, by their measured heights (or an estimate
// from their text until they were first drawn). The others stay in the store
// as text and are drawn as empty boxes of their height, so the list keeps its
// length, its scroll position and its minimap.

import type { ChatMessage } from '../../stores/chatStore';

export interface MessageRange {
  start: number;
  end: number; // exclusive
}

// The body's type and the bubble's parts, in px (the style sheet's sizes).
const LINE = 23.5;
const REPLY_CHROME = 72;
const USER_CHROME = 56;
const CHAR_PX = 7.6;

// A first guess at a message's drawn height at `width`, before it was drawn.
export function estimateHeight(message: ChatMessage | undefined, width: number): number {
  if (!message || message.role === 'tool_call' || message.messageKind === 'assistant_clarification') return 0;
  const user = message.role === 'user';
  const perLine = Math.max(20, Math.floor(Math.min(user ? 620 : width, width) / CHAR_PX));
  let lines = 0;
  for (const paragraph of message.content.split('\n')) lines += Math.max(1, Math.ceil(paragraph.length / perLine));
  return (user ? USER_CHROME : REPLY_CHROME) + lines * LINE;
}

// The messages whose boxes come within `margin` px of the visible part
// [top, top + view) of a column of `heights` separated by `gap`; a `top`
// beyond the end means the end. At least the last message is in.
export function windowRange(heights: readonly number[], gap: number, top: number, view: number, margin: number): MessageRange {
  const n = heights.length;
  if (n === 0) return { start: 0, end: 0 };
  let total = -gap;
  for (const h of heights) total += h + gap;
  const at = Math.max(0, Math.min(top, total - view));
  const from = at - margin;
  const to = at + view + margin;
  let start = -1;
  let end = 0;
  let y = 0;
  for (let i = 0; i < n; i += 1) {
    const bottom = y + heights[i];
    if (bottom >= from && y <= to) {
      if (start < 0) start = i;
      end = i + 1;
    }
    y = bottom + gap;
  }
  return start < 0 ? { start: n - 1, end: n } : { start, end };
}

export function sameRange(a: MessageRange, b: MessageRange): boolean {
  return a.start === b.start && a.end === b.end;
}

const GLIDE_MS = 320;

// A smooth scroll of `el` towards `target()`, read again on every frame: the
// boxes drawn on the way change the list's length and move the view, which
// stops the web view's own smooth scrolling half-way. Reduced motion jumps.
export function glideTo(el: HTMLElement, target: () => number | null): void {
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  const start = performance.now();
  const step = () => {
    const to = target();
    if (to === null) return;
    const goal = Math.max(0, Math.min(to, el.scrollHeight - el.clientHeight));
    const done = Math.min(1, (performance.now() - start) / GLIDE_MS);
    if (reduced || done === 1) {
      el.scrollTop = goal;
      return;
    }
    el.scrollTop += (goal - el.scrollTop) * done;
    window.requestAnimationFrame(step);
  };
  if (reduced) step();
  else window.requestAnimationFrame(step);
}
