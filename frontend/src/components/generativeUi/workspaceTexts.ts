// The chat.workspace texts the chat page hands to the workspace, and the
// banner of the action state for the artifact on screen.
import type { TFunction } from 'i18next';
import type { UiActionState } from '../../hooks/useGenerativeUi';
import type { GenerativeUiLabels } from '../../lib/generativeUi';

type Translate = TFunction;

export function workspaceLabels(t: Translate): GenerativeUiLabels {
  return {
    all: t('chat.workspace.all'),
    data: t('chat.workspace.data'),
    empty: t('chat.workspace.empty'),
    evidencePrefix: t('chat.workspace.evidencePrefix'),
    stepStatus: {
      pending: t('chat.workspace.stepStatus.pending'),
      running: t('chat.workspace.stepStatus.running'),
      completed: t('chat.workspace.stepStatus.completed'),
      failed: t('chat.workspace.stepStatus.failed'),
      waiting_approval: t('chat.workspace.stepStatus.waitingApproval'),
    },
  };
}

// The action state, shown only for the artifact on screen.
export function actionStatus(state: UiActionState, artifactId: string, t: Translate) {
  if (state.status === 'idle' || state.intent.artifactId !== artifactId) return undefined;
  if (state.status === 'running') return { message: t('chat.workspace.actionRunning'), tone: 'neutral' as const };
  if (state.status === 'succeeded') return { message: t('chat.workspace.actionSucceeded'), tone: 'success' as const };
  return { message: t('chat.workspace.actionFailed', { code: state.code }), tone: 'error' as const };
}
