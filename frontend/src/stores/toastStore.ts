// The toast stack: short notices and faults, oldest first. A fault already on
// screen (same code and incident) is not shown twice; it keeps the handler
// and context it had, or takes the new ones when it had none.

import { create } from 'zustand';
import { normalizeClientFault, type ClientFault } from '../lib/clientFault';
import { reportClientFaultAutomatically, sanitizeClientFaultContext, type ClientFaultContext } from '../lib/faultReport';

export type ToastKind = 'error' | 'success' | 'info';

export interface ToastItem {
  id: string;
  message: string;
  kind: ToastKind;
  fault?: ClientFault;
  context?: ClientFaultContext;
  onAction?: () => void;
}

interface ToastState {
  toasts: ToastItem[];
  pushToast(message: string, kind?: ToastKind): string;
  pushFault(value: unknown, options?: { onAction?: () => void; context?: unknown }): string;
  dismissToast(id: string): void;
}

let counter = 0;
const nextId = () => `toast-${++counter}`;

export const useToastStore = create<ToastState>((set, get) => ({
  toasts: [],
  pushToast(message, kind = 'error') {
    const id = nextId();
    set({ toasts: [...get().toasts, { id, message, kind }] });
    return id;
  },
  pushFault(value, options = {}) {
    const id = nextId();
    const fault = normalizeClientFault(value);
    const context = sanitizeClientFaultContext(options.context) ?? undefined;
    if (context) reportClientFaultAutomatically(fault, context);
    const toasts = get().toasts;
    const same = toasts.find((t) => t.fault?.code === fault.code && t.fault.incidentId === fault.incidentId);
    if (same) {
      const merged: ToastItem = {
        ...same,
        onAction: same.onAction ?? options.onAction,
        context: same.context ?? context,
      };
      if (merged.onAction !== same.onAction || merged.context !== same.context) {
        set({ toasts: toasts.map((t) => (t === same ? merged : t)) });
      }
      return same.id;
    }
    const toast: ToastItem = { id, message: '', kind: 'error', fault };
    if (context) toast.context = context;
    if (options.onAction) toast.onAction = options.onAction;
    set({ toasts: [...toasts, toast] });
    return id;
  },
  dismissToast(id) {
    set({ toasts: get().toasts.filter((t) => t.id !== id) });
  },
}));

export const pushToast = (message: string, kind?: ToastKind) => useToastStore.getState().pushToast(message, kind);
export const pushFault = (value: unknown, options?: { onAction?: () => void; context?: unknown }) =>
  useToastStore.getState().pushFault(value, options);
