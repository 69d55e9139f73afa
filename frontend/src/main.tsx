// Page entry: the catalogue (Chinese first), the style sheet, the platform
// mark on the root element, the shell channel, then the first render, which
// replaces the boot document's static card.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { i18n } from './i18n';
import './styles/index.css';
import { App } from './App';
import { detectPlatform, markPlatform } from './lib/platform';
import { startShell } from './shell';
import { markStartupStep } from './lib/startupTrace';

markPlatform(document.documentElement, detectPlatform(navigator as Navigator & { userAgentData?: { platform?: string } }));
startShell();
markStartupStep('script');

// The crash boundary logs its own safe record; React's default would print the raw error.
createRoot(document.getElementById('root')!, { onCaughtError: () => {} }).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <App />
    </I18nextProvider>
  </StrictMode>,
);
