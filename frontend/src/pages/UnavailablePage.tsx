// Stands in for a page whose screen arrives with its own feature: the window
// shell with the page's title and a note that it is not available yet.

import { useTranslation } from 'react-i18next';
import { WindowShell } from '../components/WindowShell';

export default function UnavailablePage({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <WindowShell>
      <div className="page-header">
        <h1 className="page-header__title" data-testid="page-title">
          {t(titleKey)}
        </h1>
      </div>
      <div className="page-body">
        <p className="page-body__note">{t('shell.pageUnavailable')}</p>
      </div>
    </WindowShell>
  );
}
