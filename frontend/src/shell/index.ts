// The page's one way to reach the back end: invoke a command, listen to
// events, and the few shell services the page uses (application version, the
// URL opener, window dragging). The transport is chosen once, on first use,
// from what the page finds around it: the desktop web view's message handler,
// else the serving shell's WebSocket.

import { createShell, type EventHandler, type Shell } from './bridge';
import { hasWebKitHandler, webKitTransport, type WebKitHost } from './webkitTransport';
import { socketTransport } from './socketTransport';
import { isPlainRecord } from './fault';

export {
  ShellFault,
  GENERIC_FAULT_CODE,
  parseClientFault,
  isPlainRecord,
  isFaultCode,
  isIncidentId,
  isRetryAfterSeconds,
  uuidV4,
  type ClientFault,
} from './fault';

let shell: Shell | null = null;

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function defaultShell(): Shell {
  if (shell) return shell;
  const host = window as unknown as WebKitHost;
  if (hasWebKitHandler(host)) {
    shell = createShell(webKitTransport(host));
    return shell;
  }
  shell = createShell(
    socketTransport({
      host: window.location.host,
      search: window.location.search,
      storage: sessionStore(),
      openSocket: (url) => new WebSocket(url),
      setTimeout: (work, ms) => window.setTimeout(work, ms),
      clearTimeout: (handle) => window.clearTimeout(handle as number),
    }),
  );
  // The serving shell has no window of its own: the web addresses the back
  // end opens (a sign-in's authorisation page) open beside this tab.
  shell.listen(OPEN_URL_EVENT, (payload) => {
    const url = isPlainRecord(payload) ? payload.url : null;
    if (typeof url === 'string' && /^https?:\/\//i.test(url) && document.visibilityState === 'visible') {
      window.open(url, '_blank', 'noopener,noreferrer');
    }
  });
  // Nor a native save dialog: a save the back end opens (an export) is drawn
  // by every connected page; the first answer counts, and the others close.
  shell.listen(SAVE_DIALOG_EVENT, (payload) => void answerSaveRequest(payload));
  shell.listen(SAVE_DIALOG_CLOSED_EVENT, (payload) => {
    if (isPlainRecord(payload)) saveRequests.get(payload.id as number)?.abort();
  });
  return shell;
}

export const OPEN_URL_EVENT = 'shell:open-url';
export const SAVE_DIALOG_EVENT = 'shell:save-dialog';
export const SAVE_DIALOG_CLOSED_EVENT = 'shell:save-dialog-closed';

// The back end's save requests this page shows, by id.
const saveRequests = new Map<number, AbortController>();

// A page without its chooser (not mounted yet) leaves the request to the others.
async function answerSaveRequest(payload: unknown): Promise<void> {
  if (!isPlainRecord(payload) || typeof payload.id !== 'number' || saveRequests.has(payload.id) || !pageDialog) return;
  const id = payload.id;
  const options = readSaveOptions(payload);
  const done = new AbortController();
  saveRequests.set(id, done);
  try {
    const path = await pageDialog.save(options, done.signal);
    // Answered by another page meanwhile: nothing to say.
    if (!done.signal.aborted) await invoke('plugin:dialog|answer', { id, path }).catch(() => undefined);
  } finally {
    saveRequests.delete(id);
  }
}

function readSaveOptions(record: Record<string, unknown>): SaveDialogOptions {
  const text = (v: unknown) => (typeof v === 'string' ? v : undefined);
  const filters = Array.isArray(record.filters) ? record.filters.filter(isPlainRecord) : [];
  return {
    title: text(record.title) || undefined,
    defaultName: text(record.defaultName) || undefined,
    filters: filters.map((f) => ({
      name: text(f.name) ?? '',
      extensions: Array.isArray(f.extensions) ? f.extensions.filter((e): e is string => typeof e === 'string' && e.length > 0) : [],
    })),
  };
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return defaultShell().invoke<T>(cmd, args);
}

export function listen(event: string, handler: EventHandler): () => void {
  return defaultShell().listen(event, handler);
}

// Picks the transport now, so the desktop shell's receive hook exists before
// the first answer or event can arrive.
export function startShell(): void {
  defaultShell();
}

// True inside the desktop window; false in a plain browser tab of the
// headless transport.
export function isDesktopShell(): boolean {
  return hasWebKitHandler(window as unknown as WebKitHost);
}

// The running application's version, from the back end's own record.
export async function appVersion(): Promise<string> {
  const info = await invoke<{ version?: unknown }>('get_app_info');
  if (typeof info?.version !== 'string' || !info.version) throw new Error('no version');
  return info.version;
}

// Opens a web address in the user's browser: the shell's opener in the
// desktop window, a new tab without opener or referrer elsewhere.
export async function openUrl(url: string): Promise<void> {
  if (isDesktopShell()) {
    await invoke('plugin:shell|open', { path: url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

export function startWindowDrag(): Promise<unknown> {
  return invoke('plugin:window|start_dragging');
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultName?: string;
  filters?: { name: string; extensions: string[] }[];
}

// The choosers drawn by the page, for a tab of the headless shell, which has
// no window to open a native dialog in: the chosen paths (none when
// cancelled), and the path to save to (null when cancelled or `signal` ends it).
export interface PageDialog {
  open(options: OpenDialogOptions): Promise<string[]>;
  save(options: SaveDialogOptions, signal?: AbortSignal): Promise<string | null>;
}
let pageDialog: PageDialog | null = null;

// The page's chooser registers itself once mounted (null when it leaves).
export function setPageDialog(dialog: PageDialog | null): void {
  pageDialog = dialog;
}

// The file or folder chooser: the system's in the desktop window, the page's
// own elsewhere; the chosen absolute paths, none when the user cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  if (!isDesktopShell() && pageDialog) return pageDialog.open(options);
  const chosen = await invoke<unknown>('plugin:dialog|open', { options });
  const list = Array.isArray(chosen) ? chosen : [chosen];
  return list.filter((p): p is string => typeof p === 'string' && p.length > 0);
}

// The save chooser: the system's in the desktop window, the page's own
// elsewhere; the chosen absolute path, null when cancelled.
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  if (!isDesktopShell() && pageDialog) return pageDialog.save(options);
  const chosen = await invoke<unknown>('plugin:dialog|save', { options });
  return typeof chosen === 'string' && chosen.length > 0 ? chosen : null;
}

export interface BrowseEntry {
  name: string;
  path: string;
  directory: boolean;
}

export interface BrowseAnswer {
  // The typed path in its normal form, and what it names.
  path: string;
  kind: 'directory' | 'file' | 'none';
  folder: string;
  entries: BrowseEntry[];
  truncated: boolean;
}

// The back end's completion of a typed absolute path (empty: the home
// folder): what it names and the entries of its folder that complete it,
// folders only when `directory` is set.
export async function browsePath(path: string, directory: boolean): Promise<BrowseAnswer> {
  const answer = await invoke<Record<string, unknown>>('plugin:dialog|browse', { path, directory });
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const kind = answer?.kind === 'directory' || answer?.kind === 'file' ? answer.kind : 'none';
  const entries = Array.isArray(answer?.entries) ? answer.entries : [];
  return {
    path: text(answer?.path),
    kind,
    folder: text(answer?.folder),
    entries: entries.filter(isPlainRecord).map((e) => ({ name: text(e.name), path: text(e.path), directory: e.directory === true })),
    truncated: answer?.truncated === true,
  };
}

// Hands a local path to the shell's opener.
export function openPath(path: string): Promise<unknown> {
  return invoke('plugin:opener|open_path', { path });
}

export type FileDropKind = 'enter' | 'over' | 'drop' | 'leave';
export interface FileDropEvent {
  type: FileDropKind;
  paths: string[];
}

// The window's file drag-and-drop, as events with absolute paths. The
// subscription resolves once the shell listens; the returned function stops it.
export const FILE_DROP_EVENT = 'window:file-drop';

export async function listenFileDrop(
  handler: (event: FileDropEvent) => void,
  listenTo: (event: string, handler: EventHandler) => () => void = listen,
): Promise<() => void> {
  return listenTo(FILE_DROP_EVENT, (payload) => {
    if (typeof payload !== 'object' || payload === null) return;
    const { type, paths } = payload as Record<string, unknown>;
    if (type !== 'enter' && type !== 'over' && type !== 'drop' && type !== 'leave') return;
    handler({ type, paths: Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [] });
  });
}

// The shell's updater: an update newer than the running version, or null.
export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data: Record<string, never> };

export async function checkForUpdate(): Promise<AvailableUpdate | null> {
  const found = await invoke<AvailableUpdate | null>('plugin:updater|check');
  if (found === null || found === undefined) return null;
  if (typeof found !== 'object' || typeof found.version !== 'string' || !found.version) throw new Error('bad update');
  return {
    version: found.version,
    currentVersion: typeof found.currentVersion === 'string' ? found.currentVersion : '',
    body: typeof found.body === 'string' ? found.body : null,
    date: typeof found.date === 'string' ? found.date : null,
  };
}

let downloadCounter = 0;

// Downloads the update the last check found; resolves once its signature
// verified. Progress arrives on `onEvent` in order, before the answer.
export async function downloadUpdate(onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = `dl-${Date.now().toString(36)}-${++downloadCounter}`;
  const stop = listen('plugin:updater:download', (payload) => {
    if (!isPlainRecord(payload) || payload.channel !== channel) return;
    const data = isPlainRecord(payload.data) ? payload.data : {};
    if (payload.event === 'Started')
      onEvent({ event: 'Started', data: { contentLength: typeof data.contentLength === 'number' ? data.contentLength : null } });
    else if (payload.event === 'Progress')
      onEvent({ event: 'Progress', data: { chunkLength: typeof data.chunkLength === 'number' ? data.chunkLength : 0 } });
    else if (payload.event === 'Finished') onEvent({ event: 'Finished', data: {} });
  });
  try {
    await invoke('plugin:updater|download', { channel });
  } finally {
    stop();
  }
}

export function installUpdate(): Promise<unknown> {
  return invoke('plugin:updater|install');
}

// Re-executes the installed copy; the page reconnects to the new process.
export function relaunch(): Promise<unknown> {
  return invoke('plugin:process|restart');
}
