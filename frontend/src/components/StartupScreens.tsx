// The screens of start-up: the loading card (the first screen of every
// launch, so the one that makes the window visible), the card shown while the
// runtime is not ready, and the fallback while a lazy page loads.

import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { AuthPageShell } from './AuthPageShell';
import { OrvaneBrand } from './brand/OrvaneBrand';
import { Button } from './ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from './ui/card';

// The card every start-up screen is: the brand, a title and a line under it.
function StartupCard(props: { testId: string; title: string; subtitle: string; children: ReactNode }) {
  const { testId, title, subtitle, children } = props;
  return (
    <AuthPageShell>
      <Card className="orvane-login-card startup-card" data-testid={testId}>
        <CardHeader>
          <OrvaneBrand size="sm" />
          <CardTitle>{title}</CardTitle>
          <CardDescription>{subtitle}</CardDescription>
        </CardHeader>
        <CardContent>{children}</CardContent>
      </Card>
    </AuthPageShell>
  );
}

export function StartupLoadingScreen() {
  const { t } = useTranslation();
  return (
    <StartupCard testId="startup-loading" title={t('auth.startupLoadingTitle')} subtitle={t('auth.startupLoadingSubtitle')}>
      <div className="startup-progress" role="progressbar" aria-label={t('auth.startupLoadingIndicator')}>
        <div className="startup-progress__fill" />
      </div>
    </StartupCard>
  );
}

export function StartupFallback() {
  return <StartupLoadingScreen />;
}

export function StartupRuntimeErrorScreen({ message, onRetry }: { message: string; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <StartupCard
      testId="startup-runtime-error"
      title={t('auth.startupRuntimeErrorTitle')}
      subtitle={t('auth.startupRuntimeErrorSubtitle')}
    >
      <div className="startup-card__message" role="alert" data-testid="startup-runtime-message">
        {message}
      </div>
      <Button className="startup-card__retry" onClick={onRetry} data-testid="startup-retry">
        {t('auth.startupRuntimeRetry')}
      </Button>
      <div className="startup-card__links">
        <Link to="/settings/general?focusSection=runtime">{t('desktopFaults.actions.openRuntimeDoctor')}</Link>
        <Link to="/report-bug">{t('desktopFaults.actions.reportIssue')}</Link>
      </div>
    </StartupCard>
  );
}
