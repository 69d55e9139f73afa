// The one way screens call the back end. Whatever the call rejects with, the
// caller receives a ClientFault; with a fault context the fault is also
// reported automatically when its code's policy says so.

import { invoke } from '../shell';
import { normalizeClientFault } from './clientFault';
import { reportClientFaultAutomatically, type ClientFaultContext, type ClientFaultEventType } from './faultReport';

export interface InvokeOptions {
  faultContext?: ClientFaultContext;
  faultEventType?: ClientFaultEventType;
}

export async function invokeCommand<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
  options: InvokeOptions = {},
): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (rejection) {
    const fault = normalizeClientFault(rejection);
    if (options.faultContext) reportClientFaultAutomatically(fault, options.faultContext, options.faultEventType);
    throw fault;
  }
}
