// A workflow's status as a chip: published, draft, or the stored text.

import { useTranslation } from 'react-i18next';

export function StatusChip({ status }: { status: string }) {
  const { t } = useTranslation();
  const known = status === 'published' || status === 'draft';
  return (
    <span className={`chip chip--dot ${status === 'published' ? 'chip--success' : 'chip--warn'}`} data-testid="workflow-status">
      {known ? t(`workflows.status.${status}`) : status || t('workflows.status.idle')}
    </span>
  );
}
