import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { DESKTOP_ERROR_CODES, FAULT_ACTIONS, FAULT_LABELS } from '../lib/faultCatalog';
import { CLIENT_FAULT_OPERATIONS } from '../lib/faultReport';
import { catalogues, initI18n, LOCALES } from '.';

function keys(value: unknown, prefix = ''): string[] {
  if (typeof value !== 'object' || value === null) return [prefix];
  return Object.entries(value).flatMap(([k, v]) => keys(v, prefix ? `${prefix}.${k}` : k));
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) && !name.includes('.test.') ? [full] : [];
  });
}

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const KEY_LITERAL = new RegExp(`['"\`]((?:${Object.keys(catalogues['zh-CN']).join('|')})\\.[A-Za-z0-9_.-]+)['"\`]`, 'g');

// A key less its plural suffix: the two locales hold the plural forms their
// language's rules ask for, and otherwise the same keys.
const PLURAL = /_(zero|one|two|few|many|other)$/;
const base = (key: string) => key.replace(PLURAL, '');
const textAt = (locale: (typeof LOCALES)[number], key: string) =>
  key.split('.').reduce<any>((node, part) => node?.[part], catalogues[locale]) as unknown;

describe('catalogue', () => {
  const reference = [...new Set(keys(catalogues['zh-CN']).map(base))].sort();

  it('has the same keys in both locales, every value a non-empty text', () => {
    for (const locale of LOCALES) {
      const own = keys(catalogues[locale]);
      expect([...new Set(own.map(base))].sort(), locale).toEqual(reference);
      for (const key of own) {
        const value = textAt(locale, key);
        expect(typeof value === 'string' && value.length > 0, `${locale} ${key}`).toBe(true);
      }
    }
  });

  it('gives every count the plural forms of each language, and only those', () => {
    for (const locale of LOCALES) {
      const forms = new Intl.PluralRules(locale).resolvedOptions().pluralCategories;
      const own = keys(catalogues[locale]);
      const counted = new Set(own.filter((k) => String(textAt(locale, k)).includes('{{count}}')).map(base));
      expect(counted.size, locale).toBeGreaterThan(20);
      for (const key of own) {
        if (counted.has(base(key))) expect(PLURAL.test(key), `${locale} ${key} is a plural form`).toBe(true);
      }
      for (const key of counted) {
        const present = own.filter((k) => base(k) === key).map((k) => PLURAL.exec(k)![1]).sort();
        expect(present, `${locale} ${key}`).toEqual([...forms].sort());
      }
    }
  });

  it.each([
    ['nodes.list.runs', {}, '1 run', '3 runs', '运行 1 次'],
    ['chat.trueSources.summary', { verified: 1 }, '1 of 1 claim directly verified', '1 of 3 claims directly verified', '1 / 1 条主张已直接核实'],
    ['settings.memoryV2.runDuplicates', {}, '1 duplicate', '3 duplicates', '重复 1'],
    ['settings.memoryV2.runTokens', {}, '1 token', '3 tokens', 'Token 1'],
    ['settings.fullEnvironmentCheckNotPassed', {}, 'The full environment check did not pass (1 item).', 'The full environment check did not pass (3 items).', '完整环境检测未通过（1 项）。'],
  ])('reads %s in the English singular and plural and the Chinese form for one', (key, values, one, three, zh) => {
    expect(initI18n('en-US').t(key, { ...values, count: 1 })).toBe(one);
    expect(initI18n('en-US').t(key, { ...values, count: 3 })).toBe(three);
    expect(initI18n('zh-CN').t(key, { ...values, count: 1 })).toBe(zh);
  });

  it('holds the 78 fault keys', () => {
    const expected = [
      ...FAULT_LABELS.map((l) => `desktopFaults.labels.${l}`),
      ...FAULT_ACTIONS.map((a) => `desktopFaults.actions.${a}`),
      ...DESKTOP_ERROR_CODES.flatMap((c) => [`desktopFaults.codes.${c}.title`, `desktopFaults.codes.${c}.body`]),
    ].sort();
    expect(expected).toHaveLength(78);
    expect(reference.filter((k) => k.startsWith('desktopFaults.'))).toEqual(expected);
  });

  it('has every key the page names in its code', () => {
    const used = new Set<string>();
    for (const file of sources(SRC)) {
      for (const match of readFileSync(file, 'utf8').matchAll(KEY_LITERAL)) {
        const operation = (CLIENT_FAULT_OPERATIONS as readonly string[]).includes(match[1]);
        if (!match[1].endsWith('.') && !operation) used.add(match[1]);
      }
    }
    expect(used.size).toBeGreaterThan(50);
    const known = new Set(reference);
    // A count's text is found through its plural forms.
    const found = (k: string) => known.has(k) || known.has(`${k}_other`) || reference.some((r) => r.startsWith(`${k}.`));
    expect([...used].filter((k) => !found(k))).toEqual([]);
  });

  it('translates every chat text into English, leaving no Chinese behind', () => {
    const chatKeys = reference.filter((k) => k.startsWith('chat.') || k.startsWith('plugins.browserChrome.'));
    expect(chatKeys.length).toBeGreaterThan(100);
    const plural = (locale: (typeof LOCALES)[number], key: string) => (textAt(locale, key) === undefined ? `${key}_other` : key);
    const text = (locale: (typeof LOCALES)[number], key: string) => textAt(locale, plural(locale, key)) as string;
    expect(chatKeys.filter((k) => /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/.test(text('en-US', k)))).toEqual([]);
    expect(chatKeys.filter((k) => !/[\u4e00-\u9fff]|^[{}\s+，；:：.]*$/.test(text('zh-CN', k)) && text('zh-CN', k) === text('en-US', k))).toEqual([]);
  });

  it('defaults to Chinese, falls back to English, and inserts values without escaping', () => {
    const zh = initI18n();
    expect(zh.language).toBe('zh-CN');
    expect(zh.t('chat.exportGenerated', { time: '<b>2</b>' })).toBe('生成于 <b>2</b>');
    expect(initI18n('fr-FR').t('common.close')).toBe('Close');
    expect(zh.t('no.such.key')).toBe('no.such.key');
  });
});
