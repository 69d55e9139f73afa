// The files that tool calls were asked about, by call id: where the approval
// dialog said each file would be, so the call's activity row can open it
// afterwards. Kept for the page's life, the newest few hundred.
import { create } from 'zustand';

const KEPT = 200;

interface ToolTargetState {
  byCall: Record<string, string>;
  record(callId: string, path: string): void;
}

export const useToolTargetStore = create<ToolTargetState>((set, get) => ({
  byCall: {},
  record(callId, path) {
    if (get().byCall[callId] === path) return;
    const entries = Object.entries({ ...get().byCall, [callId]: path });
    set({ byCall: Object.fromEntries(entries.slice(-KEPT)) });
  },
}));
