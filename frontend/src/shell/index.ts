// The page's one way to reach the back end: invoke a command, listen to
// events. The transport is chosen once, on first use, from what the page finds
// around it: the desktop web view's message handler, else the serving shell's
// WebSocket.

import { createShell, type EventHandler, type Shell } from './bridge';
import { hasWebKitHandler, webKitTransport, type WebKitHost } from './webkitTransport';
import { socketTransport } from './socketTransport';

export { ShellFault, GENERIC_FAULT_CODE, type ClientFault } from './fault';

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
