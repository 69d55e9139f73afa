// The screens of start-up: the loading card (the first screen of every
// launch, so the one that makes the window visible), the card shown while the
// runtime is not ready, and the fallback while a lazy page loads.

import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import { AuthPageShell } from './AuthPageShell';
import { OrvaneBrand } from './brand/OrvaneBrand';
import { Button } from './ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from './ui/card';

export function StartupLoadingScreen() {
  const { t } = useTranslation();
  return (
    <AuthPageShell>
      <Card className="orvane-login-card startup-card" data-testid="startup-loading">
        <CardHeader>
          <OrvaneBrand size="sm" />
          <CardTitle>{t('auth.startupLoadingTitle')}</CardTitle>
          <CardDescription>{t('auth.startupLoadingSubtitle')}</CardDescription>
        </CardHeader>
        <CardContent>
          <div className="startup-progress" role="progressbar" aria-label={t('auth.startupLoadingIndicator')}>
            <div className="startup-progress__fill" />
          </div>
        </CardContent>
      </Card>
    </AuthPageShell>
  );
}

export function StartupFallback() {
  return <StartupLoadingScreen />;
}

export function StartupRuntimeErrorScreen({ message, onRetry }: { message: string; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <AuthPageShell>
      <Card className="orvane-login-card startup-card" data-testid="startup-runtime-error">
        <CardHeader>
          <OrvaneBrand size="sm" />
          <CardTitle>{t('auth.startupRuntimeErrorTitle')}</CardTitle>
          <CardDescription>{t('auth.startupRuntimeErrorSubtitle')}</CardDescription>
        </CardHeader>
        <CardContent>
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
        </CardContent>
      </Card>
    </AuthPageShell>
  );
}
