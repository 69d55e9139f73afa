// The pieces every sign-in screen is built from: the card inside the sign-in
// frame (brand, title, subtitle, content, footer links), a labelled field
// with its problem line, a code's field with its send button, and the one way a screen calls a sign-in command:
// busy while it runs, its fault kept for the inline fault notice. Also the
// display name's save, which the name confirmation and the profile share.

import { useCallback, useRef, useState, type InputHTMLAttributes, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AuthPageShell } from '../../components/AuthPageShell';
import { OrvaneBrand } from '../../components/brand/OrvaneBrand';
import { FaultNotice } from '../../components/FaultNotice';
import { Button } from '../../components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui/card';
import { Input } from '../../components/ui/input';
import { normalizeDisplayName } from '../../lib/displayName';
import { invokeCommand } from '../../lib/invokeCommand';
import { useAuthStore, type SignInResult } from '../../stores/authStore';

export function AuthCard({
  title,
  subtitle,
  children,
  footer,
  testId,
}: {
  title: string;
  subtitle?: string;
  children: ReactNode;
  footer?: ReactNode;
  testId: string;
}) {
  return (
    <AuthPageShell showBackToChat>
      <Card className="orvane-login-card auth-card" data-testid={testId}>
        <CardHeader>
          <OrvaneBrand size="sm" />
          <CardTitle data-testid="page-title">{title}</CardTitle>
          {subtitle && <CardDescription>{subtitle}</CardDescription>}
        </CardHeader>
        <CardContent className="auth-card__content">{children}</CardContent>
        {footer && <div className="auth-card__footer">{footer}</div>}
      </Card>
    </AuthPageShell>
  );
}

export function Field({
  id,
  label,
  problem,
  aside,
  ...input
}: { id: string; label: string; problem?: string | null; aside?: ReactNode } & InputHTMLAttributes<HTMLInputElement>) {
  return (
    <div className="auth-field">
      <label className="label" htmlFor={id}>
        {label}
      </label>
      <div className="auth-field__row">
        <Input id={id} data-testid={id} aria-invalid={problem ? true : undefined} {...input} />
        {aside}
      </div>
      {problem && (
        <p className="auth-field__problem" role="alert" data-testid={`${id}-problem`}>
          {problem}
        </p>
      )}
    </div>
  );
}

// A code's field with its send button: "Send code", the seconds of the wait
// once sent, then "Resend code".
export function CodeField({
  resendIn,
  sent,
  busy,
  onSend,
  sendTestId,
  ...field
}: {
  resendIn: number;
  sent: boolean;
  busy: boolean;
  onSend(): Promise<void>;
  sendTestId: string;
} & Parameters<typeof Field>[0]) {
  const { t } = useTranslation();
  return (
    <Field
      inputMode="numeric"
      maxLength={6}
      autoComplete="one-time-code"
      {...field}
      aside={
        <Button variant="outline" disabled={busy || resendIn > 0} onClick={() => void onSend()} data-testid={sendTestId}>
          {resendIn > 0 ? t('auth.login.resendIn', { seconds: resendIn }) : t(sent ? 'auth.login.resendCode' : 'auth.login.sendCode')}
        </Button>
      }
    />
  );
}

// Runs a command; `busy` and the fault to show belong to the latest call, so a
// call that started earlier (the remembered password's load while the user
// starts a WeChat sign-in) neither ends the latest one's busy state nor shows
// its own rejection over it.
export function useAuthCall() {
  const [busy, setBusy] = useState<string | null>(null);
  const [fault, setFault] = useState<unknown>(null);
  const latest = useRef(0);
  const run = useCallback(async <T,>(what: string, command: string, args?: Record<string, unknown>): Promise<T | undefined> => {
    const call = ++latest.current;
    setBusy(what);
    setFault(null);
    try {
      return await invokeCommand<T>(command, args);
    } catch (rejection) {
      if (call === latest.current) setFault(rejection);
      return undefined;
    } finally {
      if (call === latest.current) setBusy(null);
    }
  }, []);
  return { busy, fault, setFault, run };
}

export function AuthFault({ fault, onRetry }: { fault: unknown; onRetry?: () => void }) {
  if (!fault) return null;
  return <FaultNotice fault={fault} onAction={onRetry} testId="auth-fault" />;
}

export function Divider({ label }: { label: string }) {
  return (
    <div className="auth-divider" role="separator">
      <span>{label}</span>
    </div>
  );
}

export function useProblem() {
  const { t } = useTranslation();
  const [key, setKey] = useState<{ field: string; problem: string } | null>(null);
  return {
    problemFor: (field: string) => (key?.field === field ? t(`auth.problems.${key.problem}`) : null),
    setProblem: (field: string | null, problem?: string) => setKey(field && problem ? { field, problem } : null),
  };
}

// Stores the name typed in `field` with the account: the name as stored, or
// undefined when it is no name (the field shows why) or the call failed.
export async function saveDisplayName(
  call: ReturnType<typeof useAuthCall>,
  setProblem: ReturnType<typeof useProblem>['setProblem'],
  what: string,
  field: string,
  typed: string,
): Promise<string | undefined> {
  const normalized = normalizeDisplayName(typed);
  if (!normalized) return void setProblem(field, 'displayName');
  setProblem(null);
  const profile = await call.run<SignInResult>(what, 'auth_update_profile', { req: { display_name: normalized } });
  if (!profile) return undefined;
  useAuthStore.getState().profileChanged(profile);
  return normalized;
}
