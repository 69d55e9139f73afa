// A fault shown in place (inside a message, a card or a list): the catalogue's
// title and body, the code and, where the code shows one, the short
// reference, with "Retry" when the caller can retry and the catalogue's
// routed actions ("Report issue", "Check runtime", …).
import { presentFault } from '../lib/faultPresentation';
import { executeFaultAction } from '../lib/faultReport';
import { FaultCodeLine } from './FaultNotice';

const ROUTED_ACTIONS = new Set<string>(['reportIssue', 'openRuntimeDoctor', 'openLogin', 'viewCurrentTask']);

export function FaultPanel({ fault, onRetry, testId = 'run-fault' }: { fault: unknown; onRetry?: () => void; testId?: string }) {
  const p = presentFault(fault, { hasActionHandler: !!onRetry });
  return (
    <div className="agent-run-fault" role="alert" data-testid={testId} data-code={p.code}>
      <strong className="agent-run-fault__title">{p.title}</strong>
      <p className="agent-run-fault__body">{p.body}</p>
      <p className="agent-run-fault__code">
        <FaultCodeLine presentation={p} />
      </p>
      {p.action === 'retry' && onRetry && p.actionLabel && (
        <button type="button" className="btn btn--secondary btn--sm" onClick={onRetry}>
          {p.actionLabel}
        </button>
      )}
      {p.action && ROUTED_ACTIONS.has(p.action) && (
        <button type="button" className="btn btn--secondary btn--sm" onClick={() => executeFaultAction(p.action!, { fault: p.fault })}>
          {p.actionLabel}
        </button>
      )}
    </div>
  );
}
