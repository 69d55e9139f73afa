// A thin scroll indicator in place of the system scroll bar of a list: it
// shows while the list scrolls or takes wheel input and hides 700 ms after
// the last of them, and never shows when nothing overflows.

import { useEffect, useState, type RefObject } from 'react';

export const SCROLL_INDICATOR_HIDE_MS = 700;
const MIN_HEIGHT = 24;

export interface IndicatorGeometry {
  top: number;
  height: number;
}

// `top` counts from the list's own top; null when nothing overflows.
export function indicatorGeometry(visible: number, content: number, scrollTop: number): IndicatorGeometry | null {
  const maxScroll = content - visible;
  if (visible <= 0 || maxScroll <= 0) return null;
  const height = Math.max(MIN_HEIGHT, (visible * visible) / content);
  const at = Math.min(Math.max(scrollTop / maxScroll, 0), 1);
  return { top: at * (visible - height), height };
}

// Placed in a positioned parent of the list; follows the list in `target`.
export function ThinScrollIndicator({ target }: { target: RefObject<HTMLElement | null> }) {
  const [shown, setShown] = useState<IndicatorGeometry | null>(null);
  useEffect(() => {
    const el = target.current;
    if (!el) return;
    let timer: number | undefined;
    const show = () => {
      const geometry = indicatorGeometry(el.clientHeight, el.scrollHeight, el.scrollTop);
      setShown(geometry && { top: el.offsetTop + geometry.top, height: geometry.height });
      window.clearTimeout(timer);
      timer = window.setTimeout(() => setShown(null), SCROLL_INDICATOR_HIDE_MS);
    };
    el.addEventListener('scroll', show, { passive: true });
    el.addEventListener('wheel', show, { passive: true });
    return () => {
      window.clearTimeout(timer);
      el.removeEventListener('scroll', show);
      el.removeEventListener('wheel', show);
    };
  }, [target]);
  if (!shown) return null;
  return <div className="thin-scroll" aria-hidden="true" data-testid="scroll-indicator" style={{ top: shown.top, height: shown.height }} />;
}
