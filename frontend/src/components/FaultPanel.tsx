// A fault shown in place (inside a message, a card or a list): the catalogue's
// title and body, the code and, where the code shows one, the short
// reference, with "Retry" when the caller can retry.
import { useTranslation } from 'react-i18next';
import { labelSeparator, presentFault } from '../lib/faultPresentation';

export function FaultPanel({ fault, onRetry, testId = 'run-fault' }: { fault: unknown; onRetry?: () => void; testId?: string }) {
  const { t } = useTranslation();
  const p = presentFault(fault, { hasActionHandler: !!onRetry });
  const sep = labelSeparator();
  return (
    <div className="agent-run-fault" role="alert" data-testid={testId} data-code={p.code}>
      <strong className="agent-run-fault__title">{p.title}</strong>
      <p className="agent-run-fault__body">{p.body}</p>
      <p className="agent-run-fault__code">
        {t('desktopFaults.labels.errorCode')}
        {sep}
        {p.code}
        {p.showIncident && (
          <>
            {' · '}
            {t('desktopFaults.labels.reference')}
            {sep}
            {p.shortIncidentId}
          </>
        )}
      </p>
      {p.action === 'retry' && onRetry && p.actionLabel && (
        <button type="button" className="btn btn--secondary btn--sm" onClick={onRetry}>
          {p.actionLabel}
        </button>
      )}
    </div>
  );
}
