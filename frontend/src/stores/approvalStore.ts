// Tool calls waiting for the user's approval, in arrival order, each under the
// approval key the back end answers by. A new request under a key already
// queued replaces it (the back end dropped the older waiter).
import { create } from 'zustand';
import { upsertByKey } from '../lib/keyedList';

export interface PendingApproval {
  key: string;
  callId: string;
  toolName: string;
  arguments: unknown;
}

interface ApprovalState {
  pending: PendingApproval[];
  enqueue(approval: PendingApproval): void;
  remove(key: string): void;
}

export const useApprovalStore = create<ApprovalState>((set) => ({
  pending: [],
  enqueue: (approval) => set((s) => ({ pending: upsertByKey(s.pending, approval, (p) => p.key) })),
  remove: (key) => set((s) => ({ pending: s.pending.filter((p) => p.key !== key) })),
}));
