// The hooks over the update state: `useAutoUpdate` (mounted once by App)
// starts the automatic flow; `useAutoUpdateStatus` re-renders on every change.

import { useEffect, useSyncExternalStore } from 'react';
import { getAutoUpdateState, startAutomaticUpdate, subscribeAutoUpdate, type AutoUpdateState } from './autoUpdate';

export { checkForUpdateNow } from './autoUpdate';

export function useAutoUpdateStatus(): AutoUpdateState {
  return useSyncExternalStore(subscribeAutoUpdate, getAutoUpdateState, getAutoUpdateState);
}

export function useAutoUpdate(): AutoUpdateState {
  useEffect(() => {
    startAutomaticUpdate();
  }, []);
  return useAutoUpdateStatus();
}
