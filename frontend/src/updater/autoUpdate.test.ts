// The update state machine with fake timers and a scripted shell: nothing
// newer, retries after failed checks and downloads, the signature and install
// faults, progress, and what the page keeps across loads.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => {
  class MemoryStorage {
    private items = new Map<string, string>();
    getItem(key: string) {
      return this.items.has(key) ? this.items.get(key)! : null;
    }
    setItem(key: string, value: string) {
      this.items.set(key, String(value));
    }
    removeItem(key: string) {
      this.items.delete(key);
    }
    clear() {
      this.items.clear();
    }
  }
  const target = new EventTarget();
  Object.assign(globalThis, {
    localStorage: new MemoryStorage(),
    sessionStorage: new MemoryStorage(),
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
  });
  return {
    checkForUpdate: vi.fn(),
    downloadUpdate: vi.fn(),
    installUpdate: vi.fn(),
    appVersion: vi.fn(),
    invoke: vi.fn(),
  };
});

vi.mock('../shell', async (original) => ({ ...(await original<typeof import('../shell')>()), ...shell }));

import {
  ERROR_EVENT,
  LAST_ERROR_DIAGNOSTIC_KEY,
  LAST_ERROR_KEY,
  PENDING_EVENT,
  PENDING_RESTART_KEY,
  checkForUpdateNow,
  getAutoUpdateState,
  reloadAutoUpdateForTests,
  startAutomaticUpdate,
  subscribeAutoUpdate,
} from './autoUpdate';
import type { DownloadEvent } from '../shell';
import { RUNNING, resetUpdaterShell } from './updaterTestShell';

const INCIDENT = '0b9d7f64-5a0e-4c1b-9f2e-3d4c5b6a7e8f';

// A download that sends these events and then settles.
function downloadWith(events: DownloadEvent[], fail = false) {
  return async (onEvent: (e: DownloadEvent) => void) => {
    for (const e of events) onEvent(e);
    if (fail) throw new Error('shell refused');
  };
}

const started = (contentLength: number | null): DownloadEvent => ({ event: 'Started', data: { contentLength } });
const progress = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });
const finished: DownloadEvent = { event: 'Finished', data: {} };

function reports() {
  return shell.invoke.mock.calls.filter(([cmd]) => cmd === 'bug_report_capture_frontend_error');
}

async function settle() {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  resetUpdaterShell(shell);
  shell.downloadUpdate.mockReset().mockImplementation(downloadWith([started(10), progress(10), finished]));
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('a run', () => {
  it('ends automatic runs in idle and manual ones in upToDate when nothing is newer, dropping a stale record', async () => {
    for (const [start, phase] of [
      [() => startAutomaticUpdate(), 'idle'],
      [() => void checkForUpdateNow(), 'upToDate'],
    ] as const) {
      localStorage.setItem(PENDING_RESTART_KEY, JSON.stringify({ version: '0.7.0', body: null, downloaded_at: 'x' }));
      reloadAutoUpdateForTests();
      expect(getAutoUpdateState().phase).toBe('ready');
      shell.checkForUpdate.mockResolvedValue(null);
      start();
      await settle();
      expect(getAutoUpdateState()).toMatchObject({ phase, update: null, progress: null, error: null });
      expect(localStorage.getItem(PENDING_RESTART_KEY)).toBeNull();
    }
  });

  it('retries a cut-short download 30 s and then 60 s later, then stays in error', async () => {
    reloadAutoUpdateForTests();
    shell.downloadUpdate.mockImplementation(downloadWith([started(100), progress(40)], true));
    startAutomaticUpdate();
    await settle();
    expect(getAutoUpdateState().phase).toBe('error');
    expect(getAutoUpdateState().error?.code).toBe('OVX-UPDATE-5002');
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(29_999);
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(3);
    expect(getAutoUpdateState().phase).toBe('error');
    expect(reports()).toHaveLength(0);
  });

  it('retries failed checks three times at most; a manual run never retries', async () => {
    reloadAutoUpdateForTests();
    shell.checkForUpdate.mockRejectedValue(new Error('offline'));
    startAutomaticUpdate();
    await vi.advanceTimersByTimeAsync(30_000 + 60_000 + 1);
    await settle();
    expect(shell.checkForUpdate).toHaveBeenCalledTimes(3);
    expect(getAutoUpdateState().error?.code).toBe('OVX-UPDATE-5001');
    await checkForUpdateNow();
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(shell.checkForUpdate).toHaveBeenCalledTimes(4);
  });

  it('reports a failed signature once, never retries it and installs nothing', async () => {
    reloadAutoUpdateForTests();
    shell.downloadUpdate.mockImplementation(downloadWith([started(10), progress(10), finished], true));
    startAutomaticUpdate();
    await settle();
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    const state = getAutoUpdateState();
    expect(state.error?.code).toBe('OVX-UPDATE-5003');
    expect(shell.downloadUpdate).toHaveBeenCalledTimes(1);
    expect(shell.installUpdate).not.toHaveBeenCalled();
    expect(reports()).toHaveLength(1);
    expect(reports()[0][1]).toMatchObject({
      req: { event_type: 'updater_error', error_code: 'OVX-UPDATE-5003', operation: 'update.signature_verify' },
    });
    const diagnostic = JSON.parse(localStorage.getItem(LAST_ERROR_DIAGNOSTIC_KEY)!);
    expect(diagnostic).toEqual({
      schema_version: 1,
      occurred_at: expect.stringMatching(/Z$/),
      phase: 'downloading',
      error_code: 'OVX-UPDATE-5003',
      incident_id: state.error?.incidentId,
      operation: 'update.signature_verify',
      source_kind: 'shell_updater_plugin',
    });
    expect(JSON.parse(sessionStorage.getItem(LAST_ERROR_KEY)!)).toEqual(state.error);
  });

  it('reports a failed install as OVX-UPDATE-5004 and keeps no pending record', async () => {
    reloadAutoUpdateForTests();
    shell.installUpdate.mockRejectedValue(new Error('read-only'));
    startAutomaticUpdate();
    await settle();
    expect(getAutoUpdateState().error?.code).toBe('OVX-UPDATE-5004');
    expect(reports()).toHaveLength(1);
    expect(localStorage.getItem(PENDING_RESTART_KEY)).toBeNull();
  });

  it('follows progress with and without a total and ends ready with the stored record', async () => {
    const cases = [
      { events: [started(200), progress(50), progress(101), progress(49), finished], percents: [0, 25, 76, 100, 100] },
      { events: [started(null), progress(50), progress(50), finished], percents: [null, null, null, null] },
    ];
    for (const { events, percents } of cases) {
      localStorage.clear();
      reloadAutoUpdateForTests();
      const seen: (number | null)[] = [];
      shell.downloadUpdate.mockImplementation(async (onEvent: (e: DownloadEvent) => void) => {
        for (const e of events) {
          onEvent(e);
          seen.push(getAutoUpdateState().progress?.percent ?? null);
        }
      });
      const pendingEvents = vi.fn();
      addEventListener(PENDING_EVENT, pendingEvents);
      await checkForUpdateNow();
      removeEventListener(PENDING_EVENT, pendingEvents);
      expect(seen).toEqual(percents);
      expect(getAutoUpdateState()).toMatchObject({ phase: 'ready', progress: null, update: { version: '0.6.0', body: '修复' } });
      const record = JSON.parse(localStorage.getItem(PENDING_RESTART_KEY)!);
      expect(record).toEqual({ version: '0.6.0', body: '修复', downloaded_at: getAutoUpdateState().update?.downloadedAt });
      expect(pendingEvents).toHaveBeenCalled();
    }
  });

  it('ignores a run that begins while another is checking', async () => {
    reloadAutoUpdateForTests();
    let answer!: (v: unknown) => void;
    shell.checkForUpdate.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const first = checkForUpdateNow();
    await checkForUpdateNow();
    expect(shell.checkForUpdate).toHaveBeenCalledTimes(1);
    answer(null);
    await first;
    expect(getAutoUpdateState().phase).toBe('upToDate');
  });
});

describe('at load', () => {
  const diagnostic = {
    schema_version: 1,
    occurred_at: '2026-12-01T10:00:00.000Z',
    phase: 'checking',
    error_code: 'OVX-UPDATE-5001',
    incident_id: INCIDENT,
    operation: 'update.check',
    source_kind: 'shell_updater_plugin',
  };

  it('keeps only a diagnostic of exactly the right shape', () => {
    const cases: [string, unknown, boolean][] = [
      ['as written', diagnostic, true],
      ['whole seconds', { ...diagnostic, occurred_at: '2026-12-01T10:00:00Z' }, true],
      ['an extra key', { ...diagnostic, message: 'x' }, false],
      ['no Z', { ...diagnostic, occurred_at: '2026-12-01T10:00:00.000' }, false],
      ['another code', { ...diagnostic, error_code: 'OVX-CORE-9001' }, false],
      ['a key missing', { ...diagnostic, source_kind: undefined }, false],
      ['not JSON', '{', false],
    ];
    for (const [what, value, kept] of cases) {
      localStorage.setItem(LAST_ERROR_DIAGNOSTIC_KEY, typeof value === 'string' ? value : JSON.stringify(value));
      reloadAutoUpdateForTests();
      expect(localStorage.getItem(LAST_ERROR_DIAGNOSTIC_KEY) !== null, what).toBe(kept);
    }
  });

  it('drops a pending record naming the running version and normalises the stored failure', async () => {
    localStorage.setItem(PENDING_RESTART_KEY, JSON.stringify({ version: RUNNING, body: null, downloaded_at: 'x' }));
    localStorage.setItem(LAST_ERROR_KEY, '{"old":true}');
    sessionStorage.setItem(LAST_ERROR_KEY, 'plain text');
    reloadAutoUpdateForTests();
    expect(localStorage.getItem(LAST_ERROR_KEY)).toBeNull();
    const normalised = JSON.parse(sessionStorage.getItem(LAST_ERROR_KEY)!);
    expect(normalised.code).toBe('OVX-CORE-9001');
    expect(getAutoUpdateState().error).toEqual(normalised);

    let answer!: (v: unknown) => void;
    shell.checkForUpdate.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    startAutomaticUpdate();
    await settle();
    expect(localStorage.getItem(PENDING_RESTART_KEY)).toBeNull();
    expect(getAutoUpdateState().phase).not.toBe('ready');
    answer(null);
    await settle();
    expect(getAutoUpdateState().phase).toBe('idle');
  });

  it('re-reads storage when another window changes it', () => {
    reloadAutoUpdateForTests();
    const changes = vi.fn();
    const stop = subscribeAutoUpdate(changes);
    const fault = { schemaVersion: 1, code: 'OVX-UPDATE-5002', incidentId: INCIDENT };
    sessionStorage.setItem(LAST_ERROR_KEY, JSON.stringify(fault));
    dispatchEvent(new Event('storage'));
    expect(getAutoUpdateState()).toMatchObject({ phase: 'error', error: fault });
    localStorage.setItem(PENDING_RESTART_KEY, JSON.stringify({ version: '0.7.0', body: 'n', downloaded_at: 't' }));
    dispatchEvent(new Event(ERROR_EVENT));
    expect(getAutoUpdateState()).toMatchObject({ phase: 'ready', update: { version: '0.7.0', body: 'n' } });
    expect(changes).toHaveBeenCalled();
    stop();
  });
});
