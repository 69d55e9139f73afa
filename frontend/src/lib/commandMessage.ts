// Calls of commands that answer a failure with a message written for the
// user (the workflow, node and workbench commands: a validation text, a
// missing revision, the script engine's time-out) instead of a fault record.
// The page shows that message as it came; a rejection that carries none (a
// dropped connection, a fault record) keeps the usual fault presentation.

import { invoke, ShellFault } from '../shell';
import { normalizeClientFault, type ClientFault } from './clientFault';
import { useToastStore } from '../stores/toastStore';

export class CommandFailure extends Error {
  readonly fault: ClientFault;
  readonly text: string | null;

  constructor(text: string | null, fault: ClientFault) {
    super(text ?? fault.code);
    this.name = 'CommandFailure';
    this.text = text;
    this.fault = fault;
  }
}

// The back end's message of a rejected call, when it sent one.
export function commandMessage(rejection: unknown): string | null {
  if (rejection instanceof CommandFailure) return rejection.text;
  if (rejection instanceof ShellFault && typeof rejection.cause === 'string' && rejection.cause.trim()) return rejection.cause;
  return null;
}

export async function callCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (rejection) {
    throw new CommandFailure(commandMessage(rejection), normalizeClientFault(rejection));
  }
}

// A failure as a toast: its message, else its fault.
export function toastFailure(rejection: unknown): void {
  const text = commandMessage(rejection);
  const toasts = useToastStore.getState();
  if (text) toasts.pushToast(text, 'error');
  else toasts.pushFault(rejection instanceof CommandFailure ? rejection.fault : rejection);
}
