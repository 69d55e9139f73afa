import { beforeEach, expect, it, vi } from 'vitest';
import { i18n } from '../i18n';
import { invoke } from '../shell';
import { setLocale } from './useLocale';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn() }));
const shell = vi.mocked(invoke);

beforeEach(() => {
  shell.mockReset();
  vi.stubGlobal('window', { location: { hash: '' } });
  vi.stubGlobal('document', { documentElement: { lang: 'zh-CN' } });
});

it('switches the language even when the back end refuses, with one warning', async () => {
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  shell.mockImplementation(async (cmd) => {
    if (cmd === 'get_settings') throw 'unknown command get_settings';
    return null;
  });
  await setLocale('en-US');
  expect(i18n.language).toBe('en-US');
  expect(document.documentElement.lang).toBe('en-US');
  expect(warn).toHaveBeenCalledTimes(1);
  expect(warn.mock.calls[0][1]).toMatchObject({ operation: 'locale.settings.persist' });
  warn.mockRestore();
  await i18n.changeLanguage('zh-CN');
});

it('stores the choice on the freshly read record', async () => {
  shell.mockImplementation(async (cmd) => (cmd === 'get_settings' ? { locale: 'zh-CN', settings_revision: 7, theme: 'x' } : null));
  await setLocale('en-US');
  expect(shell).toHaveBeenLastCalledWith('save_settings', { settings: { locale: 'en-US', settings_revision: 7, theme: 'x' } });
  await i18n.changeLanguage('zh-CN');
});
