// Asks the shell to show the hidden main window once the first screen is
// painted and its background picture has arrived (or 2 s have passed). The
// window may not be ready on the first try, so two more attempts follow after
// 250 and 750 ms; the last failure is logged and reported. Once per page life.

import { invoke } from '../shell';
import { logClientFault, reportClientFaultAutomatically } from './faultReport';
import { markStartupStep } from './startupTrace';

export const REVEAL_RETRY_DELAYS_MS = [250, 750];
export const BACKGROUND_WAIT_MS = 2_000;
export const SETTLE_MS = 50;
export const BACKGROUND_IMAGE = '/assets/orvane-bg-mesh.svg';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function revealMainWindow(
  call: (cmd: string) => Promise<unknown>,
  wait: (ms: number) => Promise<void> = sleep,
): Promise<boolean> {
  let last: unknown;
  for (let attempt = 0; attempt <= REVEAL_RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) await wait(REVEAL_RETRY_DELAYS_MS[attempt - 1]);
    try {
      await call('show_main_window');
      markStartupStep('window_shown');
      return true;
    } catch (error) {
      last = error;
    }
  }
  const context = { operation: 'desktop.window.show', sourceKind: 'shell_ipc' } as const;
  const fault = reportClientFaultAutomatically(last, context, 'startup_show_window_error');
  logClientFault('error', fault, context);
  return false;
}

// Runs `work` once the committed screen has been painted. A hidden window (the
// desktop window starts hidden) gets no animation frames, so there the commit
// itself is as painted as it gets and a plain task follows it. Returns a cancel.
export function afterFirstPaint(work: () => void, doc: Pick<Document, 'visibilityState'> = document): () => void {
  if (doc.visibilityState === 'hidden') {
    const timer = setTimeout(work, 0);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => work());
  return () => cancelAnimationFrame(frame);
}

function backgroundLoaded(): Promise<void> {
  return new Promise((resolve) => {
    const image = new Image();
    const timer = setTimeout(resolve, BACKGROUND_WAIT_MS);
    image.onload = image.onerror = () => {
      clearTimeout(timer);
      resolve();
    };
    image.src = BACKGROUND_IMAGE;
  });
}

let requested = false;

// The first sign-in frame of the page life calls this once it has mounted.
export function requestRevealOnce(): void {
  if (requested) return;
  requested = true;
  afterFirstPaint(() => {
    void backgroundLoaded()
      .then(() => sleep(SETTLE_MS))
      .then(() => revealMainWindow((cmd) => invoke(cmd)));
  });
}
