import { expect, it, vi } from 'vitest';
import { invoke } from '../shell';
import { patchSettings } from './settingsRecord';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn() }));

it('applies changes made together one after the other, each on the record the last one stored', async () => {
  // The back end's revision check: a record read before the last save is refused.
  let stored: Record<string, unknown> = { locale: 'zh-CN', agent_permission_mode: 'auto', settings_revision: 3 };
  vi.mocked(invoke).mockImplementation(async (cmd, args) => {
    await new Promise((done) => setTimeout(done, 1));
    if (cmd === 'get_settings') return { ...stored };
    const next = (args as { settings: Record<string, unknown> }).settings;
    if (next.settings_revision !== stored.settings_revision) throw 'settings_revision_conflict';
    stored = { ...next, settings_revision: (next.settings_revision as number) + 1 };
    return { ...stored };
  });
  const [language, mode] = await Promise.all([patchSettings({ locale: 'en-US' }), patchSettings({ agent_permission_mode: 'default' })]);
  expect(language).toMatchObject({ locale: 'en-US', agent_permission_mode: 'auto', settings_revision: 4 });
  expect(mode).toMatchObject({ locale: 'en-US', agent_permission_mode: 'default', settings_revision: 5 });

  // A refused change does not hold up the next one.
  vi.mocked(invoke).mockRejectedValueOnce('offline');
  await expect(patchSettings({ locale: 'zh-CN' })).rejects.toBeTruthy();
  expect(await patchSettings({ locale: 'zh-CN' })).toMatchObject({ locale: 'zh-CN', settings_revision: 6 });
});
