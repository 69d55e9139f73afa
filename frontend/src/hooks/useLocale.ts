// The interface language. A change applies at once, before it is stored, so
// the screen answers even without the back end.

import { useTranslation } from 'react-i18next';
import { i18n } from '../i18n';
import { logClientFault } from '../lib/faultReport';
import { patchSettings } from '../lib/settingsRecord';

export async function applyLocale(locale: string): Promise<void> {
  await i18n.changeLanguage(locale);
  document.documentElement.lang = locale;
}

// Counts the user's language changes, so a settings record read before one
// does not put the page back in the older language.
let localeChanges = 0;
export const localeChangeCount = (): number => localeChanges;

export async function setLocale(locale: string): Promise<void> {
  localeChanges += 1;
  await applyLocale(locale);
  try {
    await patchSettings({ locale });
  } catch (fault) {
    logClientFault('warn', fault, { operation: 'locale.settings.persist', sourceKind: 'shell_ipc' });
  }
}

export function useLocale(): { locale: string; setLocale: (locale: string) => Promise<void> } {
  const { i18n: instance } = useTranslation();
  return { locale: instance.language, setLocale };
}
