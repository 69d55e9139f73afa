// "Refresh": the plugin market sync and the MCP registry sync side by side.
// The market falls back to its last snapshot on its own (then it answers a
// warning); a failure of either shows its fault with "Retry". The state lives
// with the page, so leaving and coming back keeps the progress on screen, and
// the time the market last synced as its sync answered it (the market list
// carries no time, and opening the page does not sync).

import { create } from 'zustand';
import { pluginCommands as commands } from '../../hooks/usePluginMarket';
import { t } from '../../i18n';
import { text } from '../../lib/pluginCatalog';
import { pushFault, pushToast } from '../../stores/toastStore';
import { usePluginStore } from './pluginStore';

export const useSyncStore = create<{ syncing: boolean; syncedAt: string | null }>(() => ({ syncing: false, syncedAt: null }));

export async function syncAll(): Promise<void> {
  if (useSyncStore.getState().syncing) return;
  useSyncStore.setState({ syncing: true });
  try {
    const [market, registry] = await Promise.allSettled([commands.syncMarket(), commands.syncRegistry()]);
    const retry = () => void syncAll();
    if (market.status === 'rejected') pushFault(market.reason, { onAction: retry });
    else {
      useSyncStore.setState((s) => ({ syncedAt: text(market.value?.syncedAt) ?? s.syncedAt }));
      if (text(market.value?.warning)) pushToast(t('plugins.sync.stale'), 'info');
    }
    if (registry.status === 'rejected') pushFault(registry.reason, { onAction: retry });
    if (market.status === 'fulfilled' && registry.status === 'fulfilled' && !text(market.value?.warning))
      pushToast(t('plugins.sync.done'), 'success');
  } finally {
    useSyncStore.setState({ syncing: false });
    await usePluginStore.getState().reload();
  }
}
