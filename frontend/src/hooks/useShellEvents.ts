// Registers the back-end event listeners once for the life of the page,
// however often the root re-renders or remounts. A failed registration
// removes what it had registered, so a later attempt cannot leave duplicates;
// the hook tries at most three times (now, +250 ms, +500 ms).

import { useEffect } from 'react';
import { listen } from '../shell';
import { logClientFault } from '../lib/faultReport';
import { handlePromotionOffered } from '../stores/promotionStore';
import { SHELL_EVENT_HANDLERS } from './shellEventHandlers';

export type Unlisten = () => void;
export type ListenFn = (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;

export const SHELL_EVENT_RETRY_DELAYS_MS = [250, 500];

const shellListen: ListenFn = async (event, handler) => listen(event, handler);

export function createEventRegistration(
  listenFn: ListenFn,
  handlers: ReadonlyArray<[string, (payload: unknown) => void]>,
  operation = 'agent.runtime.events.listen',
) {
  let registration: Promise<void> | null = null;

  async function registerAll(): Promise<void> {
    const registered: Unlisten[] = [];
    try {
      for (const [event, handler] of handlers) registered.push(await listenFn(event, handler));
    } catch (error) {
      for (const unlisten of registered.reverse()) {
        try {
          unlisten();
        } catch {
          // A listener that cannot be removed is gone with the channel anyway.
        }
      }
      throw error;
    }
  }

  return function registerOnce(): Promise<void> {
    if (registration) return registration;
    const current: Promise<void> = registerAll().catch((error: unknown) => {
      if (registration === current) registration = null;
      throw logClientFault('error', error, { operation, sourceKind: 'shell_event' });
    });
    registration = current;
    return current;
  };
}

const registerOnce = createEventRegistration(shellListen, SHELL_EVENT_HANDLERS);
const registerPromotion = createEventRegistration(
  shellListen,
  [['maturity-promotion-offered', handlePromotionOffered]],
  'promotion.listener.register',
);

// Runs the attempts; returns a cancel that stops further retries only.
export function registerWithRetries(
  register: () => Promise<void>,
  schedule: (work: () => void, ms: number) => () => void = (work, ms) => {
    const timer = setTimeout(work, ms);
    return () => clearTimeout(timer);
  },
): () => void {
  let cancelled = false;
  let cancelTimer: (() => void) | null = null;
  const attempt = (n: number) => {
    register().catch(() => {
      if (cancelled || n >= SHELL_EVENT_RETRY_DELAYS_MS.length) return;
      cancelTimer = schedule(() => attempt(n + 1), SHELL_EVENT_RETRY_DELAYS_MS[n]);
    });
  };
  attempt(0);
  return () => {
    cancelled = true;
    cancelTimer?.();
  };
}

export function useShellEvents(): void {
  useEffect(() => registerWithRetries(registerOnce), []);
}

// The promotion offers, heard on every screen (the root starts it).
export function usePromotionListener(): void {
  useEffect(() => registerWithRetries(registerPromotion), []);
}
