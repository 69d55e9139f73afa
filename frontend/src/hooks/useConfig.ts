// The back end's settings record for screens that show or change it. Loading
// applies the record's language to the whole page.

import { useCallback, useEffect, useState } from 'react';
import { formatError } from '../lib/faultPresentation';
import { logClientFault } from '../lib/faultReport';
import { invokeCommand } from '../lib/invokeCommand';
import { patchSettings, type AppSettings } from '../lib/settingsRecord';
import { applyLocale, localeChangeCount } from './useLocale';

export function useConfig() {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(async () => {
    setError(null);
    const changes = localeChangeCount();
    try {
      const record = await invokeCommand<AppSettings>('get_settings', undefined, {
        faultContext: { operation: 'settings.load', sourceKind: 'shell_ipc' },
      });
      setSettings(record);
      if (changes === localeChangeCount() && typeof record.locale === 'string' && record.locale) void applyLocale(record.locale);
    } catch (rejection) {
      const fault = logClientFault('error', rejection, { operation: 'settings.load', sourceKind: 'shell_ipc' });
      setError(formatError(fault));
      setSettings(null);
    }
  }, []);

  // A few fields on the fresh record; its language is the page's already.
  const patch = useCallback(async (fields: AppSettings) => {
    const stored = await patchSettings(fields);
    setSettings(stored);
    return stored;
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { settings, error, patchSettings: patch, reload };
}
