// Page entry: opens the shell channel, sets up the catalogue and replaces the
// boot picture with the start screen.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { initI18n } from './i18n';
import { startShell } from './shell';
import { StartScreen } from './start/StartScreen';

startShell();
const i18n = initI18n();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <StartScreen />
    </I18nextProvider>
  </StrictMode>,
);
