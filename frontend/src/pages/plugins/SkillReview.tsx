// The review queue of skill changes: every candidate of the active memory
// profile that waits for a decision (approve or reject) or that was approved
// and can still be reverted, each with who proposed it, why, and the diff of
// the files it changes. Decided candidates that are final are not shown.

import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { FaultNotice } from '../../components/FaultNotice';
import { pluginCommands as commands } from '../../hooks/usePluginMarket';
import { cn } from '../../lib/cn';
import { isRow, rows, text, type Row } from '../../lib/pluginCatalog';
import { pushToast } from '../../stores/toastStore';
import { Section } from './parts';
import { runOperation, usePluginStore } from './pluginStore';

const REVERT_WINDOW_MS = 7 * 24 * 3600 * 1000;

export function DiffView({ diff }: { diff: string }) {
  return (
    <pre className="plugins-diff" data-testid="candidate-diff">
      {diff.split('\n').map((line, n) => (
        <span
          key={n}
          className={cn(
            line.startsWith('+') && !line.startsWith('+++') && 'plugins-diff__add',
            line.startsWith('-') && !line.startsWith('---') && 'plugins-diff__del',
            line.startsWith('@@') && 'plugins-diff__hunk',
          )}
        >
          {line}
          {'\n'}
        </span>
      ))}
    </pre>
  );
}

function Candidate({ candidate, onDecided }: { candidate: Row; onDecided(): void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const id = text(candidate.id) ?? '';
  const status = text(candidate.status);
  const source = isRow(candidate.source) ? candidate.source : {};
  const running = usePluginStore((s) => s.running[`candidate:${id}`]);
  const decide = (decision: 'approve' | 'reject' | 'revert') =>
    void runOperation(`candidate:${id}`, decision, () => commands.skillCandidateDecide(decision, id)).then((done) => {
      if (done) pushToast(t(`plugins.review.done.${decision}`, { name: text(candidate.skillName) ?? '' }), 'success');
      onDecided();
    });
  return (
    <li className="plugins-candidate" data-testid="skill-candidate" data-status={status}>
      <div className="plugins-candidate__head">
        <strong data-outside-text>{text(candidate.skillName)}</strong>
        <span className="chip">{t(`plugins.review.operation.${text(candidate.operation) ?? 'edit'}`)}</span>
        <span className={cn('chip chip--dot', status === 'pending' ? 'chip--warn' : 'chip--success')}>{t(`plugins.review.status.${status}`)}</span>
        <span className="plugins-candidate__actor">{t(`plugins.review.actor.${text(source.actor) === 'agent' ? 'agent' : 'user_import'}`)}</span>
        <span className="plugins-candidate__actions">
          <button type="button" className="btn btn--ghost btn--sm" onClick={() => setOpen(!open)} aria-expanded={open} data-testid="candidate-diff-toggle">
            {open ? t('plugins.review.hideDiff') : t('plugins.review.showDiff')}
          </button>
          {status === 'pending' ? (
            <>
              <button type="button" className="btn btn--secondary btn--sm" disabled={!!running} onClick={() => decide('reject')} data-testid="candidate-reject">
                {t('plugins.review.reject')}
              </button>
              <button type="button" className="btn btn--primary btn--sm" disabled={!!running} onClick={() => decide('approve')} data-testid="candidate-approve">
                {t('plugins.review.approve')}
              </button>
            </>
          ) : (
            <button type="button" className="btn btn--secondary btn--sm" disabled={!!running} onClick={() => decide('revert')} data-testid="candidate-revert">
              {t('plugins.review.revert')}
            </button>
          )}
        </span>
      </div>
      {text(source.reason) && (
        <p className="plugins-candidate__reason" data-outside-text>
          {text(source.reason)}
        </p>
      )}
      {open && <DiffView diff={text(candidate.diff) ?? ''} />}
    </li>
  );
}

// `skillName` narrows the queue to one skill (the skill's detail page).
export function SkillReviewQueue({ skillName }: { skillName?: string }) {
  const { t } = useTranslation();
  const [candidates, setCandidates] = useState<Row[] | null>(null);
  const [fault, setFault] = useState<unknown>(null);
  const load = useCallback(() => {
    commands.skillCandidates().then(
      (list) => {
        setFault(null);
        setCandidates(rows(list));
      },
      (failure) => setFault(failure),
    );
  }, []);
  useEffect(load, [load]);
  // Approved changes stay revertable; the list keeps those of the last week
  // (all of them on a skill's own page).
  const since = Date.now() - REVERT_WINDOW_MS;
  const shown = (candidates ?? []).filter((c) => {
    if (skillName && c.skillName !== skillName) return false;
    if (c.status === 'pending') return true;
    return c.status === 'approved' && (!!skillName || (typeof c.decidedAtMs === 'number' && c.decidedAtMs >= since));
  });
  if (fault) return <FaultNotice fault={fault} onAction={load} testId="review-fault" report="action" />;
  if (shown.length === 0) return null;
  const pending = shown.filter((c) => c.status === 'pending').length;
  return (
    <Section title={t('plugins.review.title')} testId="skill-review" extra={<span className="chip chip--warn">{t('plugins.review.pending', { count: pending })}</span>}>
      <ul className="plugins-review__list">
        {shown.map((c) => (
          <Candidate key={text(c.id)} candidate={c} onDecided={load} />
        ))}
      </ul>
    </Section>
  );
}
