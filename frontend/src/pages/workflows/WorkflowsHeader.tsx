// The header the workflows list, the workbench and the nodes page share:
// the page's title, the three places as tabs, and the page's own actions.

import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { NavLink } from 'react-router';
import { PageTitles } from '../../components/PageHeader';
import { Tabs } from '../../components/ui/tabs';
import { cn } from '../../lib/cn';

const PLACES = [
  { to: '/workflows/all', key: 'workflows.nav.all' },
  { to: '/workflows/builder', key: 'workflows.nav.workbench' },
  { to: '/nodes', key: 'workflows.nav.nodes' },
];

export function WorkflowsHeader({ title, subtitle, actions }: { title: string; subtitle: string; actions?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <header className="wf-header">
      <div className="wf-header__row">
        <div className="wf-header__titles">
          <PageTitles title={title} subtitle={subtitle} />
        </div>
        {actions && <div className="wf-header__actions">{actions}</div>}
      </div>
      <nav className="wf-tabs" aria-label={t('workflows.nav.label')}>
        {PLACES.map((p) => (
          <NavLink key={p.to} to={p.to} end className={({ isActive }) => cn('tab', isActive && 'tab--active')}>
            {t(p.key)}
          </NavLink>
        ))}
      </nav>
    </header>
  );
}

// A row of tabs that switch a view in place; `prefix` names their test ids and texts.
export function TabRow<T extends string>({ tabs, current, prefix, className, onPick }: { tabs: readonly T[]; current: T; prefix: string; className: string; onPick(tab: T): void }) {
  const { t } = useTranslation();
  return (
    <Tabs
      keys={tabs}
      selected={current}
      onSelect={onPick}
      label={(key) => t(`workflows.${prefix}.${key}`)}
      className={className}
      itemClass="tab"
      activeClass="tab--active"
      testId={(key) => `${prefix}-${key}`}
    />
  );
}
