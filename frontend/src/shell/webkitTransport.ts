// Desktop window: calls go out through the web view's script message handler
// "orvane"; the shell answers by calling window.__orvaneShell.receive.

import type { Transport, TransportSink } from './bridge';

export interface WebKitHost {
  webkit?: { messageHandlers?: { orvane?: { postMessage(text: string): void } } };
  __orvaneShell?: { receive(message: unknown): void };
}

export function hasWebKitHandler(host: WebKitHost): boolean {
  return typeof host.webkit?.messageHandlers?.orvane?.postMessage === 'function';
}

export function webKitTransport(host: WebKitHost) {
  return (sink: TransportSink): Transport => {
    host.__orvaneShell = { receive: (message) => sink.receive(message) };
    return {
      send(text) {
        host.webkit!.messageHandlers!.orvane!.postMessage(text);
      },
    };
  };
}
