// Changes of a few settings fields. Each reads the fresh record and writes it
// back with the change, one change at a time: a record held since a screen
// opened would write older fields back (the language among them), and two
// changes read at once would refuse each other on the revision check.

import { invokeCommand } from './invokeCommand';

export interface AppSettings {
  locale?: string;
  settings_revision?: number;
  [field: string]: unknown;
}

let queue: Promise<unknown> = Promise.resolve();

export function patchSettings(patch: AppSettings): Promise<AppSettings> {
  const change = queue.then(async () => {
    const fresh = await invokeCommand<AppSettings>('get_settings');
    if (typeof fresh !== 'object' || fresh === null) throw new Error('no settings record');
    return invokeCommand<AppSettings>('save_settings', { settings: { ...fresh, ...patch } });
  });
  queue = change.catch(() => undefined);
  return change;
}
