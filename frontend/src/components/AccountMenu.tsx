// The account block at the foot of the rail: who is using the page, the
// settings and help links, and signing in or out.

import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { useCurrentUserName } from '../hooks/useCurrentUserName';
import { useDismiss } from '../hooks/useDismiss';
import { outsideMark } from '../lib/outsideText';
import { websiteUrl } from '../lib/website';
import { openUrl } from '../shell';
import { AccountProfileDialog } from '../pages/auth/AccountProfileDialog';
import { useAuthStore } from '../stores/authStore';
import { Icon, type IconName } from './Icon';

const HELP_LINKS: Array<{ key: string; icon: IconName; path: string }> = [
  { key: 'accountMenu.helpCenter', icon: 'book', path: '/faq' },
  { key: 'accountMenu.releaseNotes', icon: 'history', path: '/changelog' },
  { key: 'accountMenu.downloadApp', icon: 'download', path: '/download' },
  { key: 'accountMenu.terms', icon: 'doc', path: '/terms' },
  { key: 'accountMenu.privacy', icon: 'shield', path: '/privacy' },
];

function MenuItem({ icon, label, onClick }: { icon: IconName; label: string; onClick(): void }) {
  return (
    <button type="button" role="menuitem" className="account__item" onClick={onClick}>
      <Icon name={icon} size={16} />
      {label}
    </button>
  );
}

export function AccountMenu() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const userName = useCurrentUserName();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const userEmail = useAuthStore((s) => s.userEmail);
  const [open, setOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [profileOpen, setProfileOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  const name = userName ?? (isAuthenticated ? (userEmail ?? '') : t('accountMenu.guest'));
  const avatar = [...name].slice(0, 2).join('').toUpperCase();
  // A user's own name or address is shown as it came; the guest label is the page's.
  const theirs = outsideMark(name !== t('accountMenu.guest'));
  const close = () => {
    setOpen(false);
    setHelpOpen(false);
  };

  useDismiss(open, root, close);

  const go = (path: string, state?: unknown) => {
    close();
    navigate(path, state === undefined ? undefined : { state });
  };
  const openWebsite = (path: string) => {
    close();
    openUrl(websiteUrl(path, i18n.language)).catch(() => {});
  };

  return (
    <div className="account" ref={root}>
      <button
        type="button"
        className="account__trigger"
        aria-label={t('accountMenu.open')}
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <span className="account__avatar" data-testid="account-avatar" {...theirs}>
          {avatar}
        </span>
        <span className="account__name" data-testid="account-name" {...theirs}>
          {name}
        </span>
      </button>
      {open && (
        <div className="account__menu" role="menu">
          <div className="account__identity">
            <span className="account__avatar" {...theirs}>
              {avatar}
            </span>
            <span className="account__name" data-testid="account-menu-name" {...theirs}>
              {name}
            </span>
          </div>
          <div className="account__group">
            <button type="button" role="menuitem" className="account__item" onClick={() => go('/settings/providers')}>
              <Icon name="settings" size={16} />
              {t('accountMenu.settings')}
            </button>
            <button type="button" role="menuitem" className="account__item" onClick={() => setHelpOpen((v) => !v)}>
              <Icon name="book" size={16} />
              {t('accountMenu.help')}
              <Icon name="chevR" size={14} className="account__chev" />
            </button>
          </div>
          <div className="account__group">
            {isAuthenticated ? (
              <>
                <MenuItem
                  icon="user"
                  label={t('auth.profile.menuItem')}
                  onClick={() => {
                    close();
                    setProfileOpen(true);
                  }}
                />
                <MenuItem
                  icon="arrow"
                  label={t('accountMenu.logout')}
                  onClick={() => {
                    close();
                    useAuthStore.getState().logout();
                    navigate('/chat', { replace: true });
                  }}
                />
              </>
            ) : (
              <MenuItem icon="user" label={t('accountMenu.login')} onClick={() => go('/auth/login', { returnTo: location.pathname })} />
            )}
          </div>
          {helpOpen && (
            <div className="account__submenu" role="menu">
              {HELP_LINKS.map((link) => (
                <button key={link.key} type="button" role="menuitem" className="account__item" onClick={() => openWebsite(link.path)}>
                  <Icon name={link.icon} size={16} />
                  {t(link.key)}
                </button>
              ))}
              <button type="button" role="menuitem" className="account__item" onClick={() => go('/report-bug')}>
                <Icon name="bug" size={16} />
                {t('accountMenu.reportBug')}
              </button>
            </div>
          )}
        </div>
      )}
      {profileOpen && <AccountProfileDialog onClose={() => setProfileOpen(false)} />}
    </div>
  );
}
