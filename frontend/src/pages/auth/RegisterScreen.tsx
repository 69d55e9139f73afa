// Registration by e-mail code: the address and a password first (the cloud
// e-mails a code), then the code, which also signs the new account in and
// leads to the display-name confirmation.

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { Button } from '../../components/ui/button';
import type { SignInResult } from '../../stores/authStore';
import { AuthCard, AuthFault, CodeField, Field, useAuthCall, useProblem } from './AuthCard';
import { isCode, isEmail, passwordProblem, rememberEmail } from './authRules';
import { useCodeRequest, useFinishSignIn } from './useSignIn';

export default function RegisterScreen() {
  const { t } = useTranslation();
  const finish = useFinishSignIn();
  const call = useAuthCall();
  const { problemFor, setProblem } = useProblem();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [code, setCode] = useState('');
  const codes = useCodeRequest();
  const sentTo = codes.sentTo;

  const sendCode = async () => {
    if (!isEmail(email)) return setProblem('register-email', 'email');
    const problem = passwordProblem(password, confirm);
    if (problem) return setProblem(problem === 'passwordMismatch' ? 'register-confirm' : 'register-password', problem);
    setProblem(null);
    const sent = await call.run('send', 'auth_start_email_registration', { req: { email: email.trim(), password } });
    if (sent === undefined) return;
    codes.sent(email.trim());
  };

  const verify = async () => {
    if (!sentTo) return;
    if (!isCode(code)) return setProblem('register-code', 'code');
    setProblem(null);
    const result = await call.run<SignInResult>('submit', 'auth_verify_email_code', { req: { email: sentTo, password, code: code.trim() } });
    if (!result) return;
    rememberEmail(sentTo);
    finish(result);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void (sentTo ? verify() : sendCode());
  };

  const busy = call.busy !== null;
  return (
    <AuthCard
      testId="register-screen"
      title={t('auth.register.title')}
      subtitle={sentTo ? t('auth.register.codeSubtitle', { email: sentTo }) : t('auth.register.subtitle')}
      footer={
        <>
          <span>{t('auth.register.haveAccount')}</span>
          <Link to="/auth/login">{t('auth.register.toLogin')}</Link>
        </>
      }
    >
      <form className="auth-form" onSubmit={submit} noValidate>
        {!sentTo ? (
          <>
            <Field id="register-email" type="email" autoComplete="email" label={t('auth.fields.email')} value={email} problem={problemFor('register-email')} onChange={(e) => setEmail(e.target.value)} />
            <Field
              id="register-password"
              type="password"
              autoComplete="new-password"
              label={t('auth.fields.newPassword')}
              placeholder={t('auth.fields.newPasswordHint')}
              value={password}
              problem={problemFor('register-password')}
              onChange={(e) => setPassword(e.target.value)}
            />
            <Field
              id="register-confirm"
              type="password"
              autoComplete="new-password"
              label={t('auth.fields.confirmPassword')}
              value={confirm}
              problem={problemFor('register-confirm')}
              onChange={(e) => setConfirm(e.target.value)}
            />
          </>
        ) : (
          <CodeField
            id="register-code"
            label={t('auth.fields.code')}
            value={code}
            problem={problemFor('register-code')}
            onChange={(e) => setCode(e.target.value)}
            sent
            resendIn={codes.resendIn}
            busy={busy}
            onSend={sendCode}
            sendTestId="register-resend"
          />
        )}
        <AuthFault fault={call.fault} />
        <Button type="submit" className="auth-submit" disabled={busy} data-testid="register-submit">
          {busy ? t('auth.register.working') : t(sentTo ? 'auth.register.verify' : 'auth.register.sendCode')}
        </Button>
        {sentTo && (
          <Button variant="ghost" onClick={codes.reset} data-testid="register-change-email">
            {t('auth.register.changeEmail')}
          </Button>
        )}
      </form>
    </AuthCard>
  );
}
