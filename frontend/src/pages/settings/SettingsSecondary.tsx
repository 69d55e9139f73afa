// The settings menu beside every settings page. Items are buttons (Enter and
// Space activate them); the sections of the general page are reached with a
// focus section in the navigation state.

import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Icon, type IconName } from '../../components/Icon';
import { cn } from '../../lib/cn';
import type { SettingsMenuItem } from './settingsRules';

const ITEMS: { key: SettingsMenuItem; label: string; icon: IconName; to: string; focus?: string }[] = [
  { key: 'providers', label: 'llmProviders.title', icon: 'sparkle', to: '/settings/providers' },
  { key: 'general', label: 'settings.menuGeneral', icon: 'settings', to: '/settings/general' },
  { key: 'workspace', label: 'settings.menuWorkspace', icon: 'folder', to: '/settings/general', focus: 'workspace' },
  { key: 'data', label: 'settings.menuData', icon: 'cube', to: '/settings/general', focus: 'data' },
  { key: 'memory', label: 'settings.memory', icon: 'book', to: '/settings/general', focus: 'memory' },
];

export function SettingsSecondary({ activeItem = 'general' }: { activeItem?: SettingsMenuItem }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <nav className="settings-menu" aria-label={t('settings.menuTitle')} data-testid="settings-menu">
      <h2 className="settings-menu__title">{t('settings.menuTitle')}</h2>
      {ITEMS.map((item) => (
        <button
          key={item.key}
          type="button"
          className={cn('settings-menu__item', item.key === activeItem && 'settings-menu__item--active')}
          aria-current={item.key === activeItem ? 'page' : undefined}
          data-testid={`settings-menu-${item.key}`}
          onClick={() => void navigate(item.to, item.focus ? { state: { focusSection: item.focus } } : undefined)}
        >
          <Icon name={item.icon} size={16} />
          <span>{t(item.label)}</span>
        </button>
      ))}
    </nav>
  );
}
