// The screens of start-up: the loading card (the first screen of every
// launch, so the one that makes the window visible), the card shown while the
// runtime is not ready, and the fallback while a lazy page loads.

import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import type { ClientFault } from '../lib/clientFault';
import { labelSeparator, presentFault } from '../lib/faultPresentation';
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

// What is wrong (the fault's title), what to do (its body), and the code and
// reference for support, each on a line of its own in the page's language.
export function StartupRuntimeErrorScreen({ fault, onRetry }: { fault: ClientFault; onRetry: () => void }) {
  const { t } = useTranslation();
  const shown = presentFault(fault);
  const separator = labelSeparator();
  return (
    <StartupCard
      testId="startup-runtime-error"
      title={t('auth.startupRuntimeErrorTitle')}
      subtitle={t('auth.startupRuntimeErrorSubtitle')}
    >
      <div className="startup-card__message" role="alert" data-testid="startup-runtime-message" data-code={shown.code}>
        <strong className="startup-card__problem">{shown.title}</strong>
        <p className="startup-card__remedy">{shown.body}</p>
        <p className="startup-card__reference">
          {t('desktopFaults.labels.errorCode')}
          {separator}
          {shown.code}
          {shown.showIncident && (
            <>
              {' · '}
              {t('desktopFaults.labels.reference')}
              {separator}
              {shown.shortIncidentId}
            </>
          )}
        </p>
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
