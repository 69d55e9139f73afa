// A fault shown in place (a screen's panel, or inside a message, a card or a
// list): the catalogue's title and body for the fault's code, the code and
// (where the code shows one) the short reference, the code's action, and
// "Report issue" as the report choice says. Like the toast it never shows
// anything of the original rejection.

import { useTranslation } from 'react-i18next';
import { cn } from '../lib/cn';
import { labelSeparator, presentFault, type ErrorPresentation } from '../lib/faultPresentation';
import { executeFaultAction } from '../lib/faultReport';

export interface FaultNoticeProps {
  fault: unknown;
  // Runs the "retry", "chooseFile" and "chooseExportLocation" actions.
  onAction?: () => void;
  context?: unknown;
  // "offer": "Report issue" beside the code's action wherever the code may be
  // reported (a screen's panel); "action": only where reporting is the code's
  // own action (a fault inside a message, a card or a list); "none": never
  // (the bug report page itself).
  report?: 'offer' | 'action' | 'none';
  className?: string;
  testId?: string;
}

// "Error code: X · Reference: Y", the reference only where the code shows one
// (or always, with `reference`).
export function FaultCodeLine({ presentation: p, reference = p.showIncident }: { presentation: ErrorPresentation; reference?: boolean }) {
  const { t } = useTranslation();
  const sep = labelSeparator();
  return (
    <>
      {t('desktopFaults.labels.errorCode')}
      {sep}
      {p.code}
      {reference && (
        <>
          {' · '}
          {t('desktopFaults.labels.reference')}
          {sep}
          <span className="fault-reference">{p.shortIncidentId}</span>
        </>
      )}
    </>
  );
}

export function FaultNotice({ fault, onAction, context, report = 'offer', className, testId = 'fault-notice' }: FaultNoticeProps) {
  const { t } = useTranslation();
  const p = presentFault(fault, { hasActionHandler: onAction !== undefined });
  const action = p.action === 'reportIssue' && report === 'none' ? null : p.action;
  const offersReport = report === 'offer' && action !== 'reportIssue' && p.reportPolicy !== 'never';
  const run = (what: typeof p.action) => what && executeFaultAction(what, { onAction, fault: p.fault, context });
  return (
    <div className={cn('fault-notice', className)} role="alert" data-code={p.code} data-testid={testId}>
      <strong className="fault-notice__title">{p.title}</strong>
      <p className="fault-notice__body">{p.body}</p>
      <p className="fault-notice__code">
        <FaultCodeLine presentation={p} />
      </p>
      {((action && action !== 'dismiss') || offersReport) && (
        <div className="fault-notice__actions">
          {action && action !== 'dismiss' && (
            <button type="button" className="btn btn--secondary btn--sm" onClick={() => run(action)} data-testid={`${testId}-action`}>
              {p.actionLabel}
            </button>
          )}
          {offersReport && (
            <button type="button" className="btn btn--ghost btn--sm" onClick={() => run('reportIssue')} data-testid={`${testId}-report`}>
              {t('desktopFaults.actions.reportIssue')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
