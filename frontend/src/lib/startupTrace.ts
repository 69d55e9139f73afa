// The page's own start-up steps, each reported once per page life to the back
// end's start-up trace (a debug line of its log). The time sent is the wall
// clock of the step itself, so a report that waits for the back end's
// services still says when the step happened.

import { invoke } from '../shell';

export type StartupStep = 'script' | 'first_render' | 'sign_in_checked' | 'runtime_ready' | 'chat_shown' | 'chat_usable' | 'window_shown';

const reported = new Set<StartupStep>();

export function markStartupStep(step: StartupStep, now: () => number = () => performance.timeOrigin + performance.now()): void {
  if (reported.has(step)) return;
  reported.add(step);
  const at = now();
  invoke('startup_trace_step', { step, atMs: at, pageMs: at - performance.timeOrigin }).catch(() => {});
}
