// The sign-in screen: e-mail and password (with the remembered password and
// the remembered session), e-mail code, phone code, and Google and WeChat
// through the browser. Each failure shows as its fault; wrong details are
// OVX-AUTH-1008. A sign-in without a display name leads to its confirmation.

import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { Icon } from '../../components/Icon';
import { Button } from '../../components/ui/button';
import { Tabs } from '../../components/ui/tabs';
import type { SignInResult } from '../../stores/authStore';
import { AuthCard, AuthFault, CodeField, Divider, Field, useAuthCall, useProblem } from './AuthCard';
import { isCode, isEmail, mainlandPhone, rememberEmail, rememberedEmail } from './authRules';
import { RESEND_SECONDS, useCodeRequest, useFinishSignIn } from './useSignIn';

type Method = 'password' | 'emailCode' | 'phone';
const METHODS: Method[] = ['password', 'emailCode', 'phone'];

export default function LoginScreen() {
  const { t } = useTranslation();
  const finish = useFinishSignIn();
  const call = useAuthCall();
  const { problemFor, setProblem } = useProblem();
  const [method, setMethod] = useState<Method>('password');
  const [email, setEmail] = useState(rememberedEmail);
  const [password, setPassword] = useState('');
  const [rememberPassword, setRememberPassword] = useState(false);
  const [rememberSession, setRememberSession] = useState(true);
  const [code, setCode] = useState('');
  const [phone, setPhone] = useState('');
  const [challenge, setChallenge] = useState<string | null>(null);
  const codes = useCodeRequest();
  const codeSentTo = codes.sentTo;

  // The password remembered for the e-mail the screen remembers.
  useEffect(() => {
    const remembered = rememberedEmail();
    if (!remembered) return;
    void call
      .run<{ password?: unknown }>('load', 'auth_get_remembered_login_password', { req: { email: remembered } })
      .then((answer) => {
        if (typeof answer?.password === 'string' && answer.password) {
          setPassword((current) => current || (answer.password as string));
          setRememberPassword(true);
        }
      });
    // Once, for the address stored when the screen opened.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const choose = (next: Method) => {
    setMethod(next);
    setCode('');
    codes.reset();
    setProblem(null);
    call.setFault(null);
  };

  const checkEmailAndPassword = (): boolean => {
    if (!isEmail(email)) return setProblem('login-email', 'email'), false;
    if (!password) return setProblem('login-password', 'passwordMissing'), false;
    setProblem(null);
    return true;
  };

  const signInWithPassword = async () => {
    if (!checkEmailAndPassword()) return;
    const result = await call.run<SignInResult>('submit', 'auth_login', {
      req: { email: email.trim(), password, remember_session: rememberSession },
    });
    if (!result) return;
    rememberEmail(email.trim());
    const req = { email: email.trim(), password };
    // The sign-in stands even when the credential store refuses the password.
    if (rememberPassword) await call.run('remember', 'auth_save_remembered_login_password', { req }).catch(() => undefined);
    else await call.run('remember', 'auth_clear_remembered_login_password', { req: { email: req.email } });
    finish(result);
  };

  const sendEmailCode = async () => {
    if (!checkEmailAndPassword()) return;
    const sent = await call.run('send', 'auth_start_email_registration', { req: { email: email.trim(), password } });
    if (sent === undefined) return;
    codes.sent(email.trim());
  };

  const signInWithEmailCode = async () => {
    if (!checkEmailAndPassword()) return;
    if (!isCode(code)) return setProblem('login-code', 'code');
    const result = await call.run<SignInResult>('submit', 'auth_verify_email_code', {
      req: { email: email.trim(), password, code: code.trim() },
    });
    if (!result) return;
    rememberEmail(email.trim());
    finish(result);
  };

  const sendPhoneCode = async () => {
    const number = mainlandPhone(phone);
    if (!number) return setProblem('login-phone', 'phone');
    setProblem(null);
    const sent = await call.run<{ challenge_token?: unknown; expires_in?: unknown }>('send', 'auth_phone_send_code', { req: { phone: number } });
    if (typeof sent?.challenge_token !== 'string') return;
    setChallenge(sent.challenge_token);
    const lifetime = typeof sent.expires_in === 'number' && sent.expires_in > 0 ? sent.expires_in : RESEND_SECONDS;
    codes.sent(number, Math.min(lifetime, RESEND_SECONDS));
  };

  const signInWithPhone = async () => {
    const number = mainlandPhone(phone);
    if (!number) return setProblem('login-phone', 'phone');
    if (!challenge || codeSentTo !== number) return setProblem('login-code', 'sendCodeFirst');
    if (!isCode(code)) return setProblem('login-code', 'code');
    setProblem(null);
    const result = await call.run<SignInResult>('submit', 'auth_phone_login', {
      req: { phone: number, otp_code: code.trim(), challenge_token: challenge },
    });
    if (result) finish(result);
  };

  const browserSignIn = async (command: 'auth_google_login' | 'auth_wechat_login', what: 'google' | 'wechat') => {
    const result = await call.run<SignInResult | null>(what, command);
    // Null: the user declined at Google; nothing happened.
    if (result) finish(result);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (method === 'password') void signInWithPassword();
    else if (method === 'emailCode') void signInWithEmailCode();
    else void signInWithPhone();
  };

  const busy = call.busy !== null && call.busy !== 'load';
  const codeField = (label: string, send: () => Promise<void>) => (
    <CodeField
      id="login-code"
      label={label}
      value={code}
      problem={problemFor('login-code')}
      onChange={(e) => setCode(e.target.value)}
      sent={codeSentTo !== null}
      resendIn={codes.resendIn}
      busy={busy}
      onSend={send}
      sendTestId="login-send-code"
    />
  );

  return (
    <AuthCard
      testId="login-screen"
      title={t('auth.login.title')}
      subtitle={t('auth.login.subtitle')}
      footer={
        <>
          <span>{t('auth.login.noAccount')}</span>
          <Link to="/auth/register" data-testid="login-to-register">
            {t('auth.login.toRegister')}
          </Link>
        </>
      }
    >
      <Tabs
        keys={METHODS}
        selected={method}
        onSelect={choose}
        label={(m) => t(`auth.login.methods.${m}`)}
        className="auth-tabs"
        itemClass="auth-tabs__item"
        activeClass="auth-tabs__item--active"
        testId={(m) => `login-method-${m}`}
      />
      <form className="auth-form" onSubmit={submit} noValidate>
        {method !== 'phone' && (
          <>
            <Field id="login-email" type="email" autoComplete="email" label={t('auth.fields.email')} value={email} problem={problemFor('login-email')} onChange={(e) => setEmail(e.target.value)} />
            <Field
              id="login-password"
              type="password"
              autoComplete="current-password"
              label={t('auth.fields.password')}
              value={password}
              problem={problemFor('login-password')}
              onChange={(e) => setPassword(e.target.value)}
            />
          </>
        )}
        {method === 'emailCode' && (
          <>
            <p className="auth-note">{codeSentTo ? t('auth.login.emailCodeSent', { email: codeSentTo }) : t('auth.login.emailCodeHint')}</p>
            {codeField(t('auth.fields.code'), sendEmailCode)}
          </>
        )}
        {method === 'phone' && (
          <>
            <Field
              id="login-phone"
              type="tel"
              inputMode="numeric"
              autoComplete="tel-national"
              label={t('auth.fields.phone')}
              placeholder={t('auth.fields.phonePlaceholder')}
              value={phone}
              problem={problemFor('login-phone')}
              onChange={(e) => setPhone(e.target.value)}
              aside={<span className="auth-field__prefix">+86</span>}
            />
            {codeSentTo && <p className="auth-note">{t('auth.login.phoneCodeSent', { phone: codeSentTo })}</p>}
            {codeField(t('auth.fields.smsCode'), sendPhoneCode)}
          </>
        )}
        {method === 'password' && (
          <div className="auth-options">
            <label className="auth-check">
              <input type="checkbox" checked={rememberSession} onChange={(e) => setRememberSession(e.target.checked)} data-testid="login-remember-session" />
              {t('auth.login.rememberSession')}
            </label>
            <label className="auth-check">
              <input type="checkbox" checked={rememberPassword} onChange={(e) => setRememberPassword(e.target.checked)} data-testid="login-remember-password" />
              {t('auth.login.rememberPassword')}
            </label>
            <Link to="/auth/forgot-password" className="auth-link" data-testid="login-to-reset">
              {t('auth.login.forgotPassword')}
            </Link>
          </div>
        )}
        <AuthFault fault={call.fault} />
        <Button type="submit" className="auth-submit" disabled={busy} data-testid="login-submit">
          {call.busy === 'submit' ? t('auth.login.signingIn') : t('auth.login.submit')}
        </Button>
      </form>
      <Divider label={t('auth.login.or')} />
      {(call.busy === 'google' || call.busy === 'wechat') && (
        <p className="auth-waiting" role="status" data-testid="login-waiting">
          <Icon name="clock" size={16} />
          {t(call.busy === 'google' ? 'auth.login.googleWaiting' : 'auth.login.wechatWaiting')}
        </p>
      )}
      <div className="auth-providers">
        <Button variant="outline" disabled={busy} onClick={() => void browserSignIn('auth_google_login', 'google')} data-testid="login-google">
          <span className="auth-providers__google" aria-hidden="true">
            G
          </span>
          {t('auth.login.google')}
        </Button>
        <Button variant="outline" disabled={busy} onClick={() => void browserSignIn('auth_wechat_login', 'wechat')} data-testid="login-wechat">
          <Icon name="wechat" size={16} />
          {t('auth.login.wechat')}
        </Button>
      </div>
    </AuthCard>
  );
}
