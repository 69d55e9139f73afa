// Lists the back end's pending confirmation requests with their title and
// summary; each is approved only by the user's click.

import { useTranslation } from 'react-i18next';
import { useConfirmationCenter } from '../hooks/useConfirmationCenter';
import { useAuthStore } from '../stores/authStore';
import { Button } from './ui/button';

export function ConfirmationCenter() {
  const { t } = useTranslation();
  const ready = !useAuthStore((s) => s.isInitializing);
  const { pending, busyId, error, resolve } = useConfirmationCenter(ready);
  // A failed load is logged; the list shows only while something awaits the user.
  if (!ready || pending.length === 0) return null;
  return (
    <section className="confirmation-center" aria-label={t('confirmation.title')} data-testid="confirmation-center">
      <header className="confirmation-center__header">{t('confirmation.pendingCount', { count: pending.length })}</header>
      {error && (
        <p className="confirmation-center__error" role="alert">
          {error}
        </p>
      )}
      <ul className="confirmation-center__list">
        {pending.map((request) => (
          <li key={request.id} className="confirmation-center__item">
            <div className="confirmation-center__title">{request.title}</div>
            <div className="confirmation-center__summary">{request.summary}</div>
            <Button size="sm" disabled={busyId !== null} onClick={() => void resolve(request)}>
              {busyId === request.id ? t('confirmation.approving') : t('confirmation.approve')}
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}
