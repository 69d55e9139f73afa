// Desktop window: the page posts each call to its own window; the shell's
// bridge script, which lives in a private script world of the top frame,
// forwards it to the native handler. The shell answers by calling
// window.__orvaneShell.receive.

import type { Transport, TransportSink } from './bridge';

export const APP_SCHEME = 'orvane:';

export interface WebKitHost {
  __orvaneShell?: { receive(message: unknown): void };
  location?: { protocol: string };
  postMessage?(message: unknown, targetOrigin: string): void;
}

export function hasWebKitHandler(host: WebKitHost): boolean {
  return host.location?.protocol === APP_SCHEME;
}

export function webKitTransport(host: WebKitHost) {
  return (sink: TransportSink): Transport => {
    host.__orvaneShell = { receive: (message) => sink.receive(message) };
    return {
      send(text) {
        // "/" targets this document's own origin, whatever the scheme serializes to.
        host.postMessage!({ orvaneShell: 'invoke', message: text }, '/');
      },
    };
  };
}
