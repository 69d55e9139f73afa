// What the top bar's update control shows for a state: whether it is there,
// its label, glyph, busy mark and tooltip; and whether a chat task blocks the
// restart. Kept apart from the component so each rule is testable alone.

import type { AutoUpdateState } from './autoUpdate';

type Translate = (key: string, values?: Record<string, unknown>) => string;

const RETRYABLE = new Set(['OVX-UPDATE-5001', 'OVX-UPDATE-5002']);

export function isRetryableUpdateFault(code: string | undefined): boolean {
  return code !== undefined && RETRYABLE.has(code);
}

export interface UpdateControlView {
  visible: boolean;
  label: string;
  glyph: 'download' | 'refresh';
  busy: boolean;
  tooltip: string;
  notes: string | null;
  progressPercent: number | null; // the bar while downloading (0 while unknown)
  applies: boolean; // a click restarts into the installed update
}

export function updateControlView(state: AutoUpdateState, restarting: boolean, t: Translate): UpdateControlView {
  const waiting = state.phase === 'ready' && state.update !== null;
  const downloading = state.phase === 'downloading';
  const retryable = state.phase === 'error' && isRetryableUpdateFault(state.error?.code);
  const percent = state.progress?.percent ?? null;

  let label = t('updater.checkAction');
  if (restarting) label = t('updater.restartingAction');
  else if (waiting) label = t('updater.restartAction');
  else if (downloading)
    label = percent === null ? t('updater.downloadingAction') : t('updater.downloadProgressAction', { percent });
  else if (retryable) label = t('updater.retryAction');

  const body = state.update?.body?.trim() ?? '';
  const tooltip = state.update
    ? t('updater.versionNotesTitle', { version: state.update.version, body: body || t('updater.noNotes') })
    : t('updater.checkAction');

  return {
    visible: restarting || waiting || downloading || retryable,
    label,
    glyph: downloading ? 'download' : 'refresh',
    busy: restarting || downloading,
    tooltip,
    notes: body && state.phase !== 'idle' ? body : null,
    progressPercent: downloading ? (percent ?? 0) : null,
    applies: waiting,
  };
}
