// The page's side of the automatic update: one state per page life, runs that
// check, download (verified by the shell) and install, automatic retries after
// a failed check or download, and what is remembered across reloads: the
// installed update waiting for a restart, the last failure of this browsing
// session and a message-free diagnostic record for support. Storage failures
// never stop a run; the state in memory carries on.

import { appVersion, checkForUpdate, downloadUpdate, installUpdate, isIncidentId, parseClientFault } from '../shell';
import { createClientFault, type ClientFault } from '../lib/clientFault';
import { reportClientFaultAutomatically, type ClientFaultOperation } from '../lib/faultReport';
import { compareVersions } from './versionOrder';

export type AutoUpdatePhase = 'idle' | 'checking' | 'downloading' | 'ready' | 'upToDate' | 'error';

export interface AutoUpdateInfo {
  version: string;
  body: string | null;
  downloadedAt?: string;
}

export interface AutoUpdateProgress {
  downloaded: number;
  total: number;
  percent: number | null;
}

export interface AutoUpdateState {
  phase: AutoUpdatePhase;
  update: AutoUpdateInfo | null;
  progress: AutoUpdateProgress | null;
  error: ClientFault | null;
  lastCheckedAt: string | null;
}

export const MAX_ATTEMPTS = 3;
export const RETRY_BASE_DELAY_MS = 30_000;

export const PENDING_RESTART_KEY = 'orvane:auto-update:pending-restart';
export const LAST_ERROR_KEY = 'orvane:auto-update:last-error';
export const LAST_ERROR_DIAGNOSTIC_KEY = 'orvane:auto-update:last-error-diagnostic';
export const PENDING_EVENT = 'orvane:auto-update-pending';
export const ERROR_EVENT = 'orvane:auto-update-error';
export const STATE_EVENT = 'orvane:auto-update-state';

const PHASES: readonly string[] = ['idle', 'checking', 'downloading', 'ready', 'upToDate', 'error'];
const UPDATE_CODES: readonly string[] = ['OVX-UPDATE-5001', 'OVX-UPDATE-5002', 'OVX-UPDATE-5003', 'OVX-UPDATE-5004'];
const UPDATE_OPERATIONS: readonly string[] = ['update.check', 'update.download', 'update.signature_verify', 'update.install'];
const DIAGNOSTIC_KEYS = ['schema_version', 'occurred_at', 'phase', 'error_code', 'incident_id', 'operation', 'source_kind'];
const UTC_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3})?Z$/;

// --- storage, every access guarded --------------------------------------------

function local(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function session(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

function read(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: Storage | null, key: string, value: string): boolean {
  try {
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function remove(storage: Storage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // The state in memory carries on.
  }
}

function announce(event: string): void {
  try {
    globalThis.dispatchEvent?.(new Event(event));
  } catch {
    // No window to tell.
  }
}

function parseJson(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isValidDiagnostic(value: unknown): boolean {
  if (!isRecord(value)) return false;
  const keys = Object.keys(value);
  if (keys.length !== DIAGNOSTIC_KEYS.length || !DIAGNOSTIC_KEYS.every((k) => keys.includes(k))) return false;
  return (
    value.schema_version === 1 &&
    typeof value.occurred_at === 'string' &&
    UTC_TIME.test(value.occurred_at) &&
    !Number.isNaN(Date.parse(value.occurred_at)) &&
    typeof value.phase === 'string' &&
    (PHASES.includes(value.phase) || value.phase === 'disabled') &&
    typeof value.error_code === 'string' &&
    UPDATE_CODES.includes(value.error_code) &&
    isIncidentId(value.incident_id) &&
    typeof value.operation === 'string' &&
    UPDATE_OPERATIONS.includes(value.operation) &&
    value.source_kind === 'shell_updater_plugin'
  );
}

function storedPending(): AutoUpdateInfo | null {
  const value = parseJson(read(local(), PENDING_RESTART_KEY));
  if (!isRecord(value) || typeof value.version !== 'string' || !value.version) return null;
  const info: AutoUpdateInfo = { version: value.version, body: typeof value.body === 'string' ? value.body : null };
  if (typeof value.downloaded_at === 'string') info.downloadedAt = value.downloaded_at;
  return info;
}

// The session's stored failure, normalised and written back in that form.
function storedFailure(): ClientFault | null {
  const text = read(session(), LAST_ERROR_KEY);
  if (text === null) return null;
  const fault = parseClientFault(parseJson(text)) ?? createClientFault('OVX-CORE-9001');
  const normalised = JSON.stringify(fault);
  if (normalised !== text) write(session(), LAST_ERROR_KEY, normalised);
  return fault;
}

// --- state ---------------------------------------------------------------------

let state: AutoUpdateState = initialState();
const subscribers = new Set<() => void>();
let automaticStarted = false;

function initialState(): AutoUpdateState {
  // Earlier versions kept the failure in persistent storage.
  remove(local(), LAST_ERROR_KEY);
  if (read(local(), LAST_ERROR_DIAGNOSTIC_KEY) !== null && !isValidDiagnostic(parseJson(read(local(), LAST_ERROR_DIAGNOSTIC_KEY))))
    remove(local(), LAST_ERROR_DIAGNOSTIC_KEY);
  const pending = storedPending();
  return {
    phase: pending ? 'ready' : 'idle',
    update: pending,
    progress: null,
    error: storedFailure(),
    lastCheckedAt: null,
  };
}

function setState(patch: Partial<AutoUpdateState>): void {
  state = { ...state, ...patch };
  for (const notify of [...subscribers]) notify();
  announce(STATE_EVENT);
}

export function getAutoUpdateState(): AutoUpdateState {
  return state;
}

export function subscribeAutoUpdate(listener: () => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

// Another window or this one changed what is stored.
function resync(): void {
  const pending = storedPending();
  if (pending) setState({ phase: 'ready', update: pending });
  else {
    const failure = storedFailure();
    if (failure) setState({ phase: 'error', error: failure });
  }
}

function listenForStorage(): void {
  try {
    for (const event of [PENDING_EVENT, ERROR_EVENT, 'storage']) globalThis.addEventListener?.(event, resync);
  } catch {
    // No window: nothing else can change storage.
  }
}
listenForStorage();

function recordFault(code: string, operation: ClientFaultOperation, phase: AutoUpdatePhase): void {
  const fault = createClientFault(code);
  write(session(), LAST_ERROR_KEY, JSON.stringify(fault));
  const diagnostic = {
    schema_version: 1,
    occurred_at: new Date().toISOString(),
    phase,
    error_code: fault.code,
    incident_id: fault.incidentId,
    operation,
    source_kind: 'shell_updater_plugin',
  };
  write(local(), LAST_ERROR_DIAGNOSTIC_KEY, JSON.stringify(diagnostic));
  reportClientFaultAutomatically(fault, { operation, sourceKind: 'shell_updater_plugin' }, 'updater_error');
  setState({ phase: 'error', error: fault });
  announce(ERROR_EVENT);
}

function clearStoredFailure(): void {
  remove(session(), LAST_ERROR_KEY);
  setState({ error: null });
  announce(ERROR_EVENT);
}

type RunMode = 'automatic' | 'manual';

function scheduleRetry(mode: RunMode, attempt: number): void {
  if (mode !== 'automatic' || attempt >= MAX_ATTEMPTS) return;
  setTimeout(() => void run(mode, attempt + 1), RETRY_BASE_DELAY_MS * attempt);
}

async function run(mode: RunMode, attempt: number): Promise<void> {
  if (state.phase === 'checking' || state.phase === 'downloading') return;
  setState({ phase: 'checking', progress: null, error: null, lastCheckedAt: new Date().toISOString() });

  let found;
  try {
    found = await checkForUpdate();
  } catch {
    console.warn(`[updater] 检查更新失败（第 ${attempt}/${MAX_ATTEMPTS} 次）`);
    recordFault('OVX-UPDATE-5001', 'update.check', 'checking');
    scheduleRetry(mode, attempt);
    return;
  }
  if (!found) {
    remove(local(), PENDING_RESTART_KEY);
    clearStoredFailure();
    setState({ phase: mode === 'manual' ? 'upToDate' : 'idle', update: null, progress: null });
    announce(PENDING_EVENT);
    console.info('[updater] 已是最新版本');
    return;
  }

  const update: AutoUpdateInfo = { version: found.version, body: found.body };
  setState({ phase: 'downloading', update, progress: { downloaded: 0, total: 0, percent: null } });
  let finished = false;
  try {
    await downloadUpdate((event) => {
      const progress = state.progress ?? { downloaded: 0, total: 0, percent: null };
      if (event.event === 'Started') {
        const total = event.data.contentLength ?? 0;
        console.info(`[updater] 开始下载更新，共 ${total} 字节`);
        setState({ progress: { downloaded: 0, total, percent: total > 0 ? 0 : null } });
      } else if (event.event === 'Progress') {
        const downloaded = progress.downloaded + event.data.chunkLength;
        const percent = progress.total > 0 ? Math.min(100, Math.round((downloaded / progress.total) * 100)) : null;
        if (progress.total > 0) console.info(`[updater] 下载进度 ${((downloaded / progress.total) * 100).toFixed(1)}%`);
        setState({ progress: { ...progress, downloaded, percent } });
      } else {
        finished = true;
        console.info('[updater] 下载完成，正在验证更新包');
        setState({ progress: { ...progress, percent: progress.total > 0 ? 100 : null } });
      }
    });
  } catch {
    if (finished) {
      console.warn(`[updater] 更新包签名验证失败（第 ${attempt}/${MAX_ATTEMPTS} 次）`);
      recordFault('OVX-UPDATE-5003', 'update.signature_verify', 'downloading');
    } else {
      console.warn(`[updater] 下载更新失败（第 ${attempt}/${MAX_ATTEMPTS} 次）`);
      recordFault('OVX-UPDATE-5002', 'update.download', 'downloading');
      scheduleRetry(mode, attempt);
    }
    return;
  }

  try {
    await installUpdate();
  } catch {
    console.warn('[updater] 更新安装失败');
    recordFault('OVX-UPDATE-5004', 'update.install', 'downloading');
    return;
  }

  const downloadedAt = new Date().toISOString();
  const record = JSON.stringify({ version: update.version, body: update.body, downloaded_at: downloadedAt });
  if (!write(local(), PENDING_RESTART_KEY, record)) console.warn('[updater] 更新 ready 状态同步失败');
  clearStoredFailure();
  setState({ phase: 'ready', update: { ...update, downloadedAt }, progress: null });
  announce(PENDING_EVENT);
}

// A pending record is dropped when its version is not newer than the running
// one: the restart into it has happened (or it never applied).
async function dropStalePending(): Promise<void> {
  const pending = storedPending();
  if (!pending) return;
  let running: string;
  try {
    running = await appVersion();
  } catch {
    return;
  }
  const order = compareVersions(pending.version, running);
  if (order !== null && order > 0) return;
  remove(local(), PENDING_RESTART_KEY);
  if (state.phase === 'ready') setState({ phase: 'idle', update: null });
  announce(PENDING_EVENT);
}

// The automatic flow, once per page life.
export function startAutomaticUpdate(): void {
  if (automaticStarted) return;
  automaticStarted = true;
  void dropStalePending().then(() => run('automatic', 1));
}

export function checkForUpdateNow(): Promise<void> {
  return run('manual', 1);
}

// Tests only: the state as a fresh page load would build it.
export function reloadAutoUpdateForTests(): void {
  automaticStarted = false;
  state = initialState();
}
