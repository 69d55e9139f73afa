// Desktop window: calls go out to the web view's script message handler
// "orvane"; the shell answers by calling window.__orvaneShell.receive. When
// the handler lives in the shell's private script world (invisible to the
// page), the page posts to its own window instead and the shell's bridge
// script in that world forwards the text.

import type { Transport, TransportSink } from './bridge';

export const APP_SCHEME = 'orvane:';

export interface WebKitHost {
  webkit?: { messageHandlers?: { orvane?: { postMessage(text: string): void } } };
  __orvaneShell?: { receive(message: unknown): void };
  location?: { protocol: string };
  postMessage?(message: unknown, targetOrigin: string): void;
}

function directHandler(host: WebKitHost) {
  const handler = host.webkit?.messageHandlers?.orvane;
  return typeof handler?.postMessage === 'function' ? handler : null;
}

export function hasWebKitHandler(host: WebKitHost): boolean {
  return directHandler(host) !== null || host.location?.protocol === APP_SCHEME;
}

export function webKitTransport(host: WebKitHost) {
  return (sink: TransportSink): Transport => {
    host.__orvaneShell = { receive: (message) => sink.receive(message) };
    return {
      send(text) {
        const handler = directHandler(host);
        // "/" targets this document's own origin, whatever the scheme serializes to.
        if (handler) handler.postMessage(text);
        else host.postMessage!({ orvaneShell: 'invoke', message: text }, '/');
      },
    };
  };
}
