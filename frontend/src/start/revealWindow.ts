// Asks the shell to show the hidden main window once the first screen is
// painted. The window may not be ready on the first try, so two more attempts
// follow after 250 and 750 ms; the last failure is logged and handed back.

import { ShellFault } from '../shell';

export const REVEAL_RETRY_DELAYS_MS = [250, 750];

export async function revealMainWindow(
  invoke: (cmd: string) => Promise<unknown>,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<ShellFault | null> {
  let last: unknown;
  for (let attempt = 0; attempt <= REVEAL_RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) await sleep(REVEAL_RETRY_DELAYS_MS[attempt - 1]);
    try {
      await invoke('show_main_window');
      return null;
    } catch (error) {
      last = error;
    }
  }
  console.error('desktop.window.show failed', last);
  return last instanceof ShellFault ? last : null;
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
