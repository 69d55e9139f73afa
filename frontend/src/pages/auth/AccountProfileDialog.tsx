// The account profile, opened from the account menu: the display name (saved
// with the account), the e-mail, and the user's invitation: code, link,
// state, statistics and the invitation this account came with.

import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { FaultNotice } from '../../components/FaultNotice';
import { Icon } from '../../components/Icon';
import { invokeCommand } from '../../lib/invokeCommand';
import { useAuthStore } from '../../stores/authStore';
import { Field, saveDisplayName, useAuthCall, useProblem } from './AuthCard';

interface Referral {
  code: string;
  link: string;
  status: string;
  boundCode: string | null;
  stats: { total: number; successful: number; pending: number; paid: number };
}

function readReferral(value: unknown): Referral | null {
  const r = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const stats = (typeof r.stats === 'object' && r.stats !== null ? r.stats : {}) as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === 'number' ? v : 0);
  if (typeof r.code !== 'string' || typeof r.link !== 'string') return null;
  const bound = r.bound_referral as Record<string, unknown> | null | undefined;
  return {
    code: r.code,
    link: r.link,
    status: typeof r.status === 'string' ? r.status : '',
    boundCode: bound && typeof bound.code === 'string' ? bound.code : null,
    stats: { total: n(stats.total_invites), successful: n(stats.successful_invites), pending: n(stats.pending_invites), paid: n(stats.paid_invites) },
  };
}

export function AccountProfileDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const email = useAuthStore((s) => s.userEmail);
  const current = useAuthStore((s) => s.displayName);
  const call = useAuthCall();
  const { problemFor, setProblem } = useProblem();
  const [name, setName] = useState(current ?? '');
  const [saved, setSaved] = useState(false);
  const [referral, setReferral] = useState<Referral | null | 'loading'>('loading');
  const [referralFault, setReferralFault] = useState<unknown>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    invokeCommand('referrals_get_me').then(
      (value) => setReferral(readReferral(value)),
      (fault) => {
        setReferral(null);
        setReferralFault(fault);
      },
    );
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    setSaved(false);
    const normalized = await saveDisplayName(call, setProblem, 'save', 'profile-name', name);
    if (!normalized) return;
    setName(normalized);
    setSaved(true);
  };

  const copy = async (text: string) => {
    await navigator.clipboard?.writeText(text).then(() => setCopied(true), () => {});
  };

  return (
    <div className="profile-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="profile-dialog" role="dialog" aria-modal="true" aria-label={t('auth.profile.title')} data-testid="account-profile">
        <header className="profile-dialog__head">
          <h2>{t('auth.profile.title')}</h2>
          <button type="button" className="btn btn--ghost btn--icon" aria-label={t('common.close')} onClick={onClose}>
            <Icon name="x" size={16} />
          </button>
        </header>
        <form className="auth-form" onSubmit={(e) => void save(e)} noValidate>
          <Field
            id="profile-name"
            label={t('auth.fields.displayName')}
            value={name}
            maxLength={80}
            problem={problemFor('profile-name')}
            onChange={(e) => {
              setName(e.target.value);
              setSaved(false);
            }}
            aside={
              <button type="submit" className="btn btn--secondary" disabled={call.busy !== null || name === current} data-testid="profile-save">
                {t('common.save')}
              </button>
            }
          />
          {saved && (
            <p className="auth-note" role="status" data-testid="profile-saved">
              {t('auth.profile.saved')}
            </p>
          )}
          <div className="profile-dialog__row">
            <span className="label">{t('auth.fields.email')}</span>
            <span data-testid="profile-email">{email || t('auth.profile.noEmail')}</span>
          </div>
          {call.fault ? <FaultNotice fault={call.fault} testId="profile-fault" /> : null}
        </form>
        <section className="profile-dialog__invite" data-testid="profile-referral">
          <h3>{t('auth.profile.inviteTitle')}</h3>
          <p className="auth-note">{t('auth.profile.inviteHint')}</p>
          {referral === 'loading' && <p className="auth-note">{t('common.loading')}</p>}
          {referralFault ? <FaultNotice fault={referralFault} testId="profile-referral-fault" /> : null}
          {referral && referral !== 'loading' && (
            <>
              <div className="profile-dialog__code">
                <code data-testid="profile-referral-code">{referral.code}</code>
                <button type="button" className="btn btn--secondary btn--sm" onClick={() => void copy(referral.link)} data-testid="profile-referral-copy">
                  <Icon name="copy" size={14} />
                  {copied ? t('auth.profile.copied') : t('auth.profile.copyLink')}
                </button>
              </div>
              <dl className="profile-dialog__stats">
                {(['total', 'successful', 'pending', 'paid'] as const).map((key) => (
                  <div key={key}>
                    <dt>{t(`auth.profile.stats.${key}`)}</dt>
                    <dd data-testid={`profile-referral-${key}`}>{referral.stats[key]}</dd>
                  </div>
                ))}
              </dl>
              {referral.boundCode && <p className="auth-note">{t('auth.profile.invitedWith', { code: referral.boundCode })}</p>}
            </>
          )}
        </section>
      </div>
    </div>
  );
}
