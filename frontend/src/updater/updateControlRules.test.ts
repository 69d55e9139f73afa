// The top bar control's rules in both catalogues: visibility, labels, glyph,
// busy mark, tooltip, notes, the progress bar and the restart guard.
import { describe, expect, it } from 'vitest';
import { initI18n } from '../i18n';
import type { AutoUpdateState } from './autoUpdate';
import { hasActiveTask, INITIAL_CHAT_STATE } from '../stores/chatStore';
import { updateControlView } from './updateControlRules';

const base: AutoUpdateState = { phase: 'idle', update: null, progress: null, error: null, lastCheckedAt: null };
const fault = (code: string) => ({ schemaVersion: 1 as const, code, incidentId: '0b9d7f64-5a0e-4c1b-9f2e-3d4c5b6a7e8f' });
const update = { version: '0.6.0', body: '修复' };

describe('update control', () => {
  const zh = initI18n('zh-CN');
  const t = (key: string, values?: Record<string, unknown>) => zh.t(key, values ?? {}) as string;

  it('shows itself, its label, glyph and busy mark by state', () => {
    const cases: [string, AutoUpdateState, boolean, Partial<ReturnType<typeof updateControlView>>][] = [
      ['idle', base, false, { visible: false }],
      ['up to date', { ...base, phase: 'upToDate' }, false, { visible: false }],
      ['checking', { ...base, phase: 'checking' }, false, { visible: false }],
      ['downloading without a total', { ...base, phase: 'downloading', update, progress: { downloaded: 5, total: 0, percent: null } }, false,
        { visible: true, label: '下载中', glyph: 'download', busy: true, progressPercent: 0 }],
      ['downloading 42%', { ...base, phase: 'downloading', update, progress: { downloaded: 42, total: 100, percent: 42 } }, false,
        { visible: true, label: '下载 42%', progressPercent: 42 }],
      ['downloaded 100%', { ...base, phase: 'downloading', update, progress: { downloaded: 9, total: 9, percent: 100 } }, false,
        { label: '下载 100%' }],
      ['ready', { ...base, phase: 'ready', update }, false, { visible: true, label: '重启更新', glyph: 'refresh', busy: false, applies: true, progressPercent: null }],
      ['restarting', { ...base, phase: 'ready', update }, true, { visible: true, label: '正在重启...', busy: true }],
      ['check failed', { ...base, phase: 'error', error: fault('OVX-UPDATE-5001') }, false, { visible: true, label: '重试更新', applies: false }],
      ['download failed', { ...base, phase: 'error', error: fault('OVX-UPDATE-5002') }, false, { visible: true, label: '重试更新' }],
      ['signature failed', { ...base, phase: 'error', error: fault('OVX-UPDATE-5003') }, false, { visible: false }],
      ['install failed', { ...base, phase: 'error', error: fault('OVX-UPDATE-5004') }, false, { visible: false }],
    ];
    for (const [what, state, restarting, expected] of cases)
      expect(updateControlView(state, restarting, t), what).toMatchObject(expected);
  });

  it('builds the tooltip and notes from the update', () => {
    expect(updateControlView({ ...base, phase: 'ready', update }, false, t)).toMatchObject({
      tooltip: '版本 0.6.0\n\n更新说明：\n修复',
      notes: '修复',
    });
    expect(updateControlView({ ...base, phase: 'ready', update: { version: '0.6.0', body: '  ' } }, false, t)).toMatchObject({
      tooltip: '版本 0.6.0\n\n更新说明：\n（无说明）',
      notes: null,
    });
    expect(updateControlView(base, false, t).tooltip).toBe('检查更新');
    expect(updateControlView({ ...base, update }, false, t).notes).toBeNull();

    const en = initI18n('en-US');
    const te = (key: string, values?: Record<string, unknown>) => en.t(key, values ?? {}) as string;
    expect(updateControlView({ ...base, phase: 'ready', update: { version: '0.6.0', body: 'Fixes' } }, false, te)).toMatchObject({
      tooltip: 'Version 0.6.0\n\nRelease notes:\nFixes',
      label: 'Restart to update',
    });
    expect(updateControlView({ ...base, phase: 'downloading', update, progress: { downloaded: 1, total: 4, percent: 25 } }, false, te).label).toBe(
      'Downloading 25%',
    );
  });

  it('blocks the restart while a chat task is active', () => {
    const idle = INITIAL_CHAT_STATE;
    const run = (status: string) => ({ r: { ...({} as (typeof idle.agentRunsByExecutionId)[string]), status } });
    const cases: [string, Parameters<typeof hasActiveTask>[0], boolean][] = [
      ['nothing', idle, false],
      ['streaming', { ...idle, isStreaming: true }, true],
      ['a message waiting', { ...idle, pendingMessage: {} as NonNullable<typeof idle.pendingMessage> }, true],
      ['a run running', { ...idle, agentRunsByExecutionId: run('running') as typeof idle.agentRunsByExecutionId }, true],
      ['a run queued', { ...idle, agentRunsByExecutionId: run('queued') as typeof idle.agentRunsByExecutionId }, true],
      ['a finished run', { ...idle, agentRunsByExecutionId: run('completed') as typeof idle.agentRunsByExecutionId }, false],
    ];
    for (const [what, chat, active] of cases) expect(hasActiveTask(chat), what).toBe(active);
  });
});
