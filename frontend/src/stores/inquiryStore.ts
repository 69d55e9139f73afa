// The page-wide inquiry in progress: the pending request, those waiting
// behind it, and the session for which one is being prepared. While any of
// these is set, the chat page shows no stored draft.

import { create } from 'zustand';
import type { InquiryRequest } from '../lib/inquiry';

interface InquiryState {
  pending: InquiryRequest | null;
  queued: InquiryRequest[];
  preparingSessionId: string | null;
  setPending(request: InquiryRequest | null): void;
  completePending(): void;
  setPreparingSessionId(sessionId: string | null): void;
}

export const useInquiryStore = create<InquiryState>((set) => ({
  pending: null,
  queued: [],
  preparingSessionId: null,
  setPending: (request) =>
    set((s) => {
      if (!request) return { pending: null, queued: [] };
      if (!s.pending || s.pending.id === request.id) return { pending: request };
      const at = s.queued.findIndex((r) => r.id === request.id);
      if (at < 0) return { queued: [...s.queued, request] };
      const queued = [...s.queued];
      queued[at] = request;
      return { queued };
    }),
  completePending: () => set((s) => ({ pending: s.queued[0] ?? null, queued: s.queued.slice(1) })),
  setPreparingSessionId: (preparingSessionId) => set({ preparingSessionId }),
}));
