// The page's one way to reach the back end: invoke a command, listen to
// events, and the few shell services the page uses (application version, the
// URL opener, window dragging). The transport is chosen once, on first use,
// from what the page finds around it: the desktop web view's message handler,
// else the serving shell's WebSocket.

import { createShell, type EventHandler, type Shell } from './bridge';
import { hasWebKitHandler, webKitTransport, type WebKitHost } from './webkitTransport';
import { socketTransport } from './socketTransport';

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
  shell = hasWebKitHandler(host)
    ? createShell(webKitTransport(host))
    : createShell(
        socketTransport({
          host: window.location.host,
          search: window.location.search,
          storage: sessionStore(),
          openSocket: (url) => new WebSocket(url),
          setTimeout: (work, ms) => window.setTimeout(work, ms),
          clearTimeout: (handle) => window.clearTimeout(handle as number),
        }),
      );
  return shell;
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
