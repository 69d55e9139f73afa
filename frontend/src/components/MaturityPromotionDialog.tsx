// Offers the oldest announced promotion: the node, how often it ran, and the
// step up. Accepting or declining is recorded with the node by the back end
// (which starts a day's quiet); "later" only closes, so a later run offers again.

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { invokeCommand } from '../lib/invokeCommand';
import { usePromotionStore, type PromotionOffer } from '../stores/promotionStore';
import { useToastStore } from '../stores/toastStore';
import { Dialog } from './Dialog';

type Answer = 'accepted' | 'declined';

export function MaturityPromotionDialog() {
  const { t } = useTranslation();
  const offer = usePromotionStore((s) => s.offers[0] ?? null);
  const [busy, setBusy] = useState(false);

  const answer = async (current: PromotionOffer, decision: Answer) => {
    setBusy(true);
    let recorded = false;
    try {
      await invokeCommand('handle_promotion_decision', { nodeId: current.nodeId, decision });
      recorded = true;
      useToastStore.getState().pushToast(t(`promotion.${decision}`, { name: current.nodeName }), 'success');
    } catch (fault) {
      useToastStore.getState().pushFault(fault);
    } finally {
      usePromotionStore.getState().settle(current.nodeId, recorded);
      setBusy(false);
    }
  };

  if (!offer) return null;
  const later = () => !busy && usePromotionStore.getState().settle(offer.nodeId, false);
  return (
    <Dialog title={t('promotion.title', { name: offer.nodeName })} onClose={later} testId="promotion-dialog">
      <p className="chat-dialog__text">
        {t('promotion.body', {
          name: offer.nodeName,
          count: offer.frequencyCount,
          from: t(`nodes.maturity.${offer.from}`, { defaultValue: offer.from }),
          to: t(`nodes.maturity.${offer.to}`, { defaultValue: offer.to }),
        })}
      </p>
      <div className="chat-dialog__actions">
        <button type="button" className="btn btn--ghost btn--sm" disabled={busy} onClick={later} data-testid="promotion-later">
          {t('promotion.later')}
        </button>
        <button type="button" className="btn btn--secondary btn--sm" disabled={busy} onClick={() => void answer(offer, 'declined')} data-testid="promotion-decline">
          {t('promotion.decline')}
        </button>
        <button type="button" className="btn btn--primary btn--sm" disabled={busy} onClick={() => void answer(offer, 'accepted')} data-testid="promotion-accept">
          {t('promotion.accept')}
        </button>
      </div>
    </Dialog>
  );
}
