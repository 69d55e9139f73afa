// Stands in for a sign-in screen until the account screens arrive.
import { useTranslation } from 'react-i18next';
import { AuthPageShell } from '../components/AuthPageShell';
import { Card, CardDescription, CardHeader, CardTitle } from '../components/ui/card';

export default function AuthScreen({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <AuthPageShell showBackToChat>
      <Card className="orvane-login-card startup-card">
        <CardHeader>
          <CardTitle data-testid="page-title">{t(titleKey)}</CardTitle>
          <CardDescription>{t('shell.pageUnavailable')}</CardDescription>
        </CardHeader>
      </Card>
    </AuthPageShell>
  );
}
