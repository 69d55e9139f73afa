// Password reset: the cloud e-mails a reset link to the address; the screen
// says so without telling whether the address has an account.

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { Icon } from '../../components/Icon';
import { Button } from '../../components/ui/button';
import { AuthCard, AuthFault, Field, useAuthCall, useProblem } from './AuthCard';
import { isEmail, rememberedEmail } from './authRules';

export default function ResetPasswordScreen() {
  const { t } = useTranslation();
  const call = useAuthCall();
  const { problemFor, setProblem } = useProblem();
  const [email, setEmail] = useState(rememberedEmail);
  const [sentTo, setSentTo] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!isEmail(email)) return setProblem('reset-email', 'email');
    setProblem(null);
    const answer = await call.run('send', 'auth_request_password_reset', { req: { email: email.trim() } });
    if (answer !== undefined) setSentTo(email.trim());
  };

  return (
    <AuthCard
      testId="reset-screen"
      title={t('auth.resetPassword.title')}
      subtitle={t('auth.resetPassword.subtitle')}
      footer={<Link to="/auth/login" data-testid="reset-to-login">{t('auth.resetPassword.toLogin')}</Link>}
    >
      {sentTo ? (
        <p className="auth-done" role="status" data-testid="reset-sent">
          <Icon name="check" size={16} />
          {t('auth.resetPassword.sent', { email: sentTo })}
        </p>
      ) : (
        <form className="auth-form" onSubmit={(e) => void submit(e)} noValidate>
          <Field id="reset-email" type="email" autoComplete="email" label={t('auth.fields.email')} value={email} problem={problemFor('reset-email')} onChange={(e) => setEmail(e.target.value)} />
          <AuthFault fault={call.fault} />
          <Button type="submit" className="auth-submit" disabled={call.busy !== null} data-testid="reset-submit">
            {call.busy ? t('auth.register.working') : t('auth.resetPassword.submit')}
          </Button>
        </form>
      )}
    </AuthCard>
  );
}
