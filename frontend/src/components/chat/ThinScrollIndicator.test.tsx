// @vitest-environment happy-dom
import { act, useRef } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount } from '../../test/render';
import { indicatorGeometry, SCROLL_INDICATOR_HIDE_MS, ThinScrollIndicator } from './ThinScrollIndicator';

describe('indicatorGeometry', () => {
  it.each([
    { name: 'nothing overflows', visible: 400, content: 400, scrollTop: 0, want: null },
    { name: 'top of a long list', visible: 400, content: 1600, scrollTop: 0, want: { top: 0, height: 100 } },
    { name: 'half way', visible: 400, content: 1600, scrollTop: 600, want: { top: 150, height: 100 } },
    { name: 'bottom', visible: 400, content: 1600, scrollTop: 1200, want: { top: 300, height: 100 } },
    { name: 'at least 24 px', visible: 100, content: 10_000, scrollTop: 9_900, want: { top: 76, height: 24 } },
    { name: 'overscroll is clamped', visible: 400, content: 1600, scrollTop: 1300, want: { top: 300, height: 100 } },
  ])('$name', ({ visible, content, scrollTop, want }) => {
    expect(indicatorGeometry(visible, content, scrollTop)).toEqual(want);
  });
});

function List({ content }: { content: number }) {
  const ref = useRef<HTMLDivElement>(null);
  return (
    <div>
      <div
        ref={(el) => {
          ref.current = el;
          if (!el) return;
          Object.defineProperty(el, 'clientHeight', { configurable: true, value: 200 });
          Object.defineProperty(el, 'scrollHeight', { configurable: true, value: content });
          Object.defineProperty(el, 'offsetTop', { configurable: true, value: 40 });
        }}
        data-testid="list"
      />
      <ThinScrollIndicator target={ref} />
    </div>
  );
}

afterEach(() => vi.useRealTimers());

describe('ThinScrollIndicator', () => {
  it('shows on scroll and wheel input and hides 700 ms after the last', async () => {
    vi.useFakeTimers();
    const view = await mount(<List content={800} />);
    const list = view.container.querySelector('[data-testid="list"]')!;
    const bar = () => view.container.querySelector<HTMLElement>('[data-testid="scroll-indicator"]');
    expect(bar()).toBeNull();
    list.scrollTop = 300;
    act(() => void list.dispatchEvent(new Event('scroll')));
    expect(bar()?.style.top).toBe('115px');
    expect(bar()?.style.height).toBe('50px');
    act(() => void vi.advanceTimersByTime(SCROLL_INDICATOR_HIDE_MS - 100));
    act(() => void list.dispatchEvent(new Event('wheel')));
    act(() => void vi.advanceTimersByTime(SCROLL_INDICATOR_HIDE_MS - 1));
    expect(bar()).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(bar()).toBeNull();
    view.unmount();
  });

  it('stays hidden when nothing overflows', async () => {
    const view = await mount(<List content={200} />);
    act(() => void view.container.querySelector('[data-testid="list"]')!.dispatchEvent(new Event('wheel')));
    expect(view.container.querySelector('[data-testid="scroll-indicator"]')).toBeNull();
    view.unmount();
  });
});
