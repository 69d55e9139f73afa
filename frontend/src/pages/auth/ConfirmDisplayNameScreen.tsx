// The display-name confirmation after a first sign-in: the cloud's
// suggestion (or the local name) to start from, checked as the back end
// checks it, stored with the account; later is allowed.

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Button } from '../../components/ui/button';
import { useAuthStore } from '../../stores/authStore';
import { useLocalUserStore } from '../../stores/localUserStore';
import { AuthCard, AuthFault, Field, saveDisplayName, useAuthCall, useProblem } from './AuthCard';

export default function ConfirmDisplayNameScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const call = useAuthCall();
  const { problemFor, setProblem } = useProblem();
  const suggestion = useAuthStore((s) => s.displayName ?? s.nameSuggestion);
  const email = useAuthStore((s) => s.userEmail);
  const localName = useLocalUserStore((s) => s.userName);
  const [name, setName] = useState(() => suggestion ?? localName ?? '');

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (await saveDisplayName(call, setProblem, 'submit', 'confirm-name', name)) void navigate('/chat', { replace: true });
  };

  return (
    <AuthCard
      testId="confirm-name-screen"
      title={t('auth.confirmName.title')}
      subtitle={email ? t('auth.confirmName.subtitleFor', { email }) : t('auth.confirmName.subtitle')}
    >
      <form className="auth-form" onSubmit={(e) => void submit(e)} noValidate>
        <Field id="confirm-name" autoComplete="nickname" maxLength={80} label={t('auth.fields.displayName')} value={name} problem={problemFor('confirm-name')} onChange={(e) => setName(e.target.value)} />
        <p className="auth-note">{t('auth.confirmName.hint')}</p>
        <AuthFault fault={call.fault} />
        <Button type="submit" className="auth-submit" disabled={call.busy !== null} data-testid="confirm-name-submit">
          {call.busy ? t('auth.register.working') : t('auth.confirmName.submit')}
        </Button>
        <Button variant="ghost" onClick={() => void navigate('/chat', { replace: true })} data-testid="confirm-name-later">
          {t('auth.confirmName.later')}
        </Button>
      </form>
    </AuthCard>
  );
}
