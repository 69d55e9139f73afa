// The true-source drawer: the claims of a reply with their verdicts and
// references, a recheck of a reference and a report of a citation problem.
// Resolved references and reported claims live only while it is drawn.

import { useState } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { invokeCommand } from '../../lib/invokeCommand';
import { openUrl } from '../../shell';
import { pushFault } from '../../stores/toastStore';

export type TrueSourceVerdict = 'supported' | 'partially_supported' | 'conflicting' | 'unsupported' | 'source_changed' | 'unable';

export interface TrueSourceReference {
  referenceId: string;
  title?: string;
  publisher?: string;
  authorityLevel?: string;
  locatorKind?: string;
  locator?: string;
  checkedAt?: string;
  publicUrl?: string;
  excerpt?: string;
}

export interface TrueSourceClaim {
  claimId: string;
  text: string;
  verdict: TrueSourceVerdict;
  references: TrueSourceReference[];
}

export interface TrueSourceBundleSummary {
  sourceCount: number;
  claimCount: number;
  verifiedClaimCount: number;
  claims: TrueSourceClaim[];
}

interface Resolved {
  reference: TrueSourceReference;
  verdict: TrueSourceVerdict;
}

function Reference({ reference, verdict, onRecheck }: { reference: TrueSourceReference; verdict: TrueSourceVerdict; onRecheck: () => void }) {
  const { t } = useTranslation();
  const meta = [reference.authorityLevel, [reference.locatorKind, reference.locator].filter(Boolean).join(' '), reference.checkedAt].filter(Boolean);
  return (
    <div className="true-sources__reference">
      <div className="true-sources__reference-title">{reference.title || reference.publisher || t('chat.trueSources.untitled')}</div>
      {meta.length > 0 && <div className="true-sources__meta">{meta.join(' · ')}</div>}
      {verdict === 'source_changed' ? (
        <p className="true-sources__changed">{t('chat.trueSources.sourceChanged')}</p>
      ) : (
        reference.excerpt && <blockquote className="true-sources__excerpt">{reference.excerpt}</blockquote>
      )}
      {reference.publicUrl ? (
        <button type="button" className="btn btn--secondary btn--sm" onClick={() => openUrl(reference.publicUrl!).catch(pushFault)}>
          {t('chat.trueSources.openOriginal')}
        </button>
      ) : (
        <button type="button" className="btn btn--secondary btn--sm" onClick={onRecheck}>
          {t('chat.trueSources.recheckLocal')}
        </button>
      )}
    </div>
  );
}

export function TrueSourceDrawer({ summary, onClose }: { summary: TrueSourceBundleSummary; onClose: () => void }) {
  const { t } = useTranslation();
  const [resolved, setResolved] = useState<Record<string, Resolved>>({});
  const [reported, setReported] = useState<Record<string, boolean>>({});
  const recheck = async (referenceId: string) => {
    try {
      const answer = await invokeCommand<Resolved>('true_sources_resolve_reference', { referenceId });
      setResolved((r) => ({ ...r, [referenceId]: answer }));
    } catch (rejection) {
      pushFault(rejection);
    }
  };
  const report = async (claimId: string) => {
    try {
      await invokeCommand('true_sources_record_feedback', { claimId, reason: 'source_not_supporting' });
      setReported((r) => ({ ...r, [claimId]: true }));
    } catch (rejection) {
      pushFault(rejection);
    }
  };
  // On the document body, so no frame of the chat page clips the drawer.
  return createPortal(
    <div className="true-sources__backdrop" data-testid="true-sources" onClick={onClose}>
      <aside className="true-sources" role="dialog" aria-modal="true" aria-label={t('chat.trueSources.title')} onClick={(e) => e.stopPropagation()}>
        <header className="true-sources__header">
          <div>
            <h2 className="true-sources__title">{t('chat.trueSources.title')}</h2>
            <p className="true-sources__summary">
              {t('chat.trueSources.summary', { verified: summary.verifiedClaimCount, count: summary.claimCount })}
            </p>
          </div>
          <button type="button" className="btn btn--secondary btn--sm" onClick={onClose}>
            {t('common.close')}
          </button>
        </header>
        <div className="true-sources__claims">
          {summary.claims.map((claim, index) => (
            <section key={claim.claimId} className="true-sources__claim">
              <div className="true-sources__claim-head">
                <span className="true-sources__number">[{index + 1}]</span>
                <span className="true-sources__claim-text">{claim.text}</span>
                <span className={`true-sources__verdict true-sources__verdict--${claim.verdict}`}>{t(`chat.trueSources.status.${claim.verdict}`)}</span>
              </div>
              {claim.references.map((ref) => {
                const fresh = resolved[ref.referenceId];
                return (
                  <Reference
                    key={ref.referenceId}
                    reference={fresh?.reference ?? ref}
                    verdict={fresh?.verdict ?? claim.verdict}
                    onRecheck={() => void recheck(ref.referenceId)}
                  />
                );
              })}
              <button type="button" className="btn--link true-sources__report" disabled={reported[claim.claimId]} onClick={() => void report(claim.claimId)}>
                {reported[claim.claimId] ? t('chat.trueSources.reported') : t('chat.trueSources.reportProblem')}
              </button>
            </section>
          ))}
        </div>
      </aside>
    </div>,
    document.body,
  );
}
