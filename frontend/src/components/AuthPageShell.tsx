// The sign-in frame: the animated background, the language switch, an
// optional way back to the chat, and the content centred. Its first mount in
// the page life asks the shell to show the still hidden window.

import { useEffect, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { requestRevealOnce } from '../lib/revealWindow';
import { LanguageSwitch } from './LanguageSwitch';
import { Button } from './ui/button';

export function AuthPageShell({ children, showBackToChat = false }: { children: ReactNode; showBackToChat?: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  useEffect(() => requestRevealOnce(), []);
  return (
    <div className="orvane-auth-bg auth-page">
      <div className="orvane-bg-grain" aria-hidden="true" />
      <div className="orvane-bg-orb" data-orb="1" aria-hidden="true" />
      <div className="orvane-bg-orb" data-orb="2" aria-hidden="true" />
      <div className="orvane-bg-orb" data-orb="3" aria-hidden="true" />
      <header className="auth-page__bar">
        {showBackToChat && (
          <Button variant="ghost" size="sm" onClick={() => navigate('/chat')}>
            {t('auth.backToChat')}
          </Button>
        )}
        <LanguageSwitch />
      </header>
      <main className="auth-page__main">{children}</main>
    </div>
  );
}
