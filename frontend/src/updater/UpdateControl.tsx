// The top bar's update control: shows the download, the waiting restart or a
// retryable failure; pushes the state's fault as a toast when it mounts and
// whenever the fault changes; restarts only when no chat task is active.

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../components/Icon';
import { relaunch } from '../shell';
import { createClientFault } from '../lib/clientFault';
import { hasActiveTask, useChatStore } from '../stores/chatStore';
import { pushFault } from '../stores/toastStore';
import { checkForUpdateNow, useAutoUpdateStatus } from './useAutoUpdate';
import { isRetryableUpdateFault, updateControlView } from './updateControlRules';

export function UpdateControl() {
  const { t } = useTranslation();
  const state = useAutoUpdateStatus();
  const [restarting, setRestarting] = useState(false);
  const [blocked, setBlocked] = useState(false);
  const view = updateControlView(state, restarting, t);

  useEffect(() => {
    if (!state.error) return;
    pushFault(state.error, isRetryableUpdateFault(state.error.code) ? { onAction: () => void checkForUpdateNow() } : {});
  }, [state.error]);

  const apply = async () => {
    if (restarting) return;
    if (hasActiveTask(useChatStore.getState())) {
      setBlocked(true);
      return;
    }
    setBlocked(false);
    setRestarting(true);
    try {
      await relaunch();
    } catch {
      console.warn('[updater] relaunch failed');
      pushFault(createClientFault('OVX-UPDATE-5004'));
      setRestarting(false);
    }
  };

  const onClick = () => {
    if (view.applies) {
      void apply();
      return;
    }
    setBlocked(false);
    void checkForUpdateNow();
  };

  if (!view.visible) return null;
  return (
    <div className="update-control" data-testid="update-control">
      {view.notes && <span className="update-control__notes">{view.notes}</span>}
      <button
        type="button"
        className="update-control__button"
        title={view.tooltip}
        disabled={view.busy}
        aria-busy={view.busy || undefined}
        onClick={onClick}
        data-testid="update-control-button"
      >
        <Icon name={view.glyph} size={14} />
        <span>{view.label}</span>
      </button>
      {view.progressPercent !== null && (
        <span className="update-control__progress" aria-hidden="true">
          <span className="update-control__progress-bar" style={{ width: `${view.progressPercent}%` }} />
        </span>
      )}
      {blocked && (
        <span role="alert" className="update-control__blocked" data-testid="update-control-blocked">
          {t('updater.restartBlockedActiveTask')}
        </span>
      )}
    </div>
  );
}
