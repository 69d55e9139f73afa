// The message catalogue: Chinese by default, English second and the fallback
// for a missing message. Texts interpolate {{name}} without escaping; screens
// render them as plain text. One instance serves the whole page, so code
// outside React (fault texts) reads the same language as the screens.

import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import zhCN from './locales/zh-CN.json';
import enUS from './locales/en-US.json';

type Catalogue = { [key: string]: string | Catalogue };

// A page area may keep its texts in its own file per locale
// (`locales/<locale>/<area>.json`, a partial catalogue), so areas grow apart.
const areaFiles = import.meta.glob<Catalogue>('./locales/*/*.json', { eager: true, import: 'default' });

function merge(into: Catalogue, from: Catalogue, file: string, path = ''): Catalogue {
  for (const [key, value] of Object.entries(from)) {
    const here = path ? `${path}.${key}` : key;
    const existing = into[key];
    if (typeof value === 'object' && (existing === undefined || typeof existing === 'object')) {
      into[key] = merge(existing ?? {}, value, file, here);
    } else if (existing !== undefined) {
      throw new Error(`${file} repeats the text key ${here}`);
    } else {
      into[key] = value;
    }
  }
  return into;
}

function catalogue(locale: string, base: Catalogue): Catalogue {
  const whole = structuredClone(base);
  for (const [file, part] of Object.entries(areaFiles).sort(([a], [b]) => a.localeCompare(b))) {
    if (file.startsWith(`./locales/${locale}/`)) merge(whole, part, file);
  }
  return whole;
}

export const DEFAULT_LOCALE = 'zh-CN';
export const FALLBACK_LOCALE = 'en-US';
export const LOCALES = ['zh-CN', 'en-US'] as const;
export type Locale = (typeof LOCALES)[number];
export const catalogues = { 'zh-CN': catalogue('zh-CN', zhCN), 'en-US': catalogue('en-US', enUS) } as const;

export function initI18n(locale: string = DEFAULT_LOCALE): I18n {
  const instance = i18next.createInstance();
  void instance.use(initReactI18next).init({
    lng: locale,
    fallbackLng: FALLBACK_LOCALE,
    resources: Object.fromEntries(LOCALES.map((l) => [l, { translation: catalogues[l] }])),
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  return instance;
}

export const i18n = initI18n();

export function t(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {}) as string;
}

export function currentLanguage(): string {
  return i18n.resolvedLanguage ?? i18n.language ?? DEFAULT_LOCALE;
}
