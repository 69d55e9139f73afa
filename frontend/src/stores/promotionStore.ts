// Promotion offers the back end announced after a node's run, oldest first,
// one per node: a later offer for the same node replaces the earlier one.
import { create } from 'zustand';
import { upsertByKey } from '../lib/keyedList';

export interface PromotionOffer {
  nodeId: string;
  nodeName: string;
  from: string;
  to: string;
  frequencyCount: number;
}

interface PromotionState {
  offers: PromotionOffer[];
  // Raised by every recorded answer, so a page that lists nodes reloads.
  answered: number;
  offer(offer: PromotionOffer): void;
  settle(nodeId: string, recorded: boolean): void;
}

export const usePromotionStore = create<PromotionState>((set) => ({
  offers: [],
  answered: 0,
  offer: (offer) => set((s) => ({ offers: upsertByKey(s.offers, offer, (o) => o.nodeId) })),
  settle: (nodeId, recorded) =>
    set((s) => ({ offers: s.offers.filter((o) => o.nodeId !== nodeId), answered: s.answered + (recorded ? 1 : 0) })),
}));

const text = (v: unknown): v is string => typeof v === 'string' && v.length > 0;

// "maturity-promotion-offered": {nodeId, nodeName, from, to, scope, recurrence, stabilityScore, frequencyCount}.
export function handlePromotionOffered(payload: unknown): void {
  if (typeof payload !== 'object' || payload === null) return;
  const p = payload as Record<string, unknown>;
  if (!text(p.nodeId) || !text(p.from) || !text(p.to)) return;
  usePromotionStore.getState().offer({
    nodeId: p.nodeId,
    nodeName: text(p.nodeName) ? p.nodeName : p.nodeId,
    from: p.from,
    to: p.to,
    frequencyCount: typeof p.frequencyCount === 'number' ? p.frequencyCount : 0,
  });
}
