import { describe, expect, it } from 'vitest';
import { catalogues, initI18n, LOCALES } from '.';

function keys(value: unknown, prefix = ''): string[] {
  if (typeof value !== 'object' || value === null) return [prefix];
  return Object.entries(value).flatMap(([k, v]) => keys(v, prefix ? `${prefix}.${k}` : k));
}

describe('catalogue', () => {
  it('defaults to Chinese and interpolates {{name}}', () => {
    const i18n = initI18n();
    expect(i18n.language).toBe('zh-CN');
    expect(i18n.t('start.version', { name: 'Orvane', version: '0.5.1-rc.18' })).toBe('Orvane 版本 0.5.1-rc.18');
    expect(i18n.t('start.dataDir', { path: '<dir>' })).toBe('数据目录：<dir>');
  });

  it('has the same keys in every locale', () => {
    const reference = keys(catalogues['zh-CN']).sort();
    for (const locale of LOCALES) expect(keys(catalogues[locale]).sort()).toEqual(reference);
  });

  it('switches to English', () => {
    expect(initI18n('en-US').t('start.version', { name: 'Orvane', version: '1.0' })).toBe('Orvane version 1.0');
  });
});
