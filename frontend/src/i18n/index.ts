// The message catalogue: Chinese first, English as the second locale. Texts
// interpolate {{name}}; React escapes the result, so i18next does not.

import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import zhCN from './locales/zh-CN.json';
import enUS from './locales/en-US.json';

export const DEFAULT_LOCALE = 'zh-CN';
export const LOCALES = ['zh-CN', 'en-US'] as const;
export const catalogues = { 'zh-CN': zhCN, 'en-US': enUS } as const;

export function initI18n(locale: string = DEFAULT_LOCALE) {
  const instance = i18next.createInstance();
  void instance.use(initReactI18next).init({
    lng: locale,
    fallbackLng: DEFAULT_LOCALE,
    supportedLngs: [...LOCALES],
    resources: Object.fromEntries(LOCALES.map((l) => [l, { translation: catalogues[l] }])),
    interpolation: { escapeValue: false },
    initAsync: false,
  });
  return instance;
}
