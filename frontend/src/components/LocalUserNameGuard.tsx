// Asks a user without a name for one before the chat opens; saving the name
// re-renders the guard, which then shows the chat at once.

import { useState, type FormEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useCurrentUserName } from '../hooks/useCurrentUserName';
import { normalizeDisplayName } from '../lib/displayName';
import { useLocalUserStore } from '../stores/localUserStore';
import { useAuthInit } from './AuthGuard';
import { AuthPageShell } from './AuthPageShell';
import { StartupLoadingScreen } from './StartupScreens';
import { Button } from './ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from './ui/card';
import { Input } from './ui/input';
import { Label } from './ui/label';

export function LocalUserNameScreen() {
  const { t } = useTranslation();
  const setUserName = useLocalUserStore((s) => s.setUserName);
  const [value, setValue] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!normalizeDisplayName(value)) return setProblem('auth.localName.invalid');
    if (!setUserName(value)) setProblem('auth.localName.saveFailed');
  };
  return (
    <AuthPageShell>
      <Card className="orvane-login-card startup-card" data-testid="local-name-screen">
        <CardHeader>
          <CardTitle>{t('auth.localName.title')}</CardTitle>
          <CardDescription>{t('auth.localName.subtitle')}</CardDescription>
        </CardHeader>
        <CardContent>
          <form onSubmit={submit} className="local-name-form">
            <Label htmlFor="local-user-name">{t('auth.localName.label')}</Label>
            <Input id="local-user-name" value={value} onChange={(e) => setValue(e.target.value)} autoFocus />
            {problem && (
              <p className="local-name-form__problem" role="alert">
                {t(problem)}
              </p>
            )}
            <Button type="submit">{t('auth.localName.submit')}</Button>
          </form>
        </CardContent>
      </Card>
    </AuthPageShell>
  );
}

export function LocalUserNameGuard({ children }: { children: ReactNode }) {
  const initializing = useAuthInit();
  const name = useCurrentUserName();
  if (initializing) return <StartupLoadingScreen />;
  if (!name) return <LocalUserNameScreen />;
  return children;
}
