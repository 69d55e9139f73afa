// Headless browser: one WebSocket to the serving shell, authorised by the
// token that came in the page URL. Calls made while the socket is not open wait
// in a queue; when it drops, waiting calls fail and the socket is reopened
// with a growing delay.

import type { Transport, TransportSink } from './bridge';

export const TOKEN_STORAGE_KEY = 'orvane.shellToken';
const FIRST_RETRY_MS = 250;
const MAX_RETRY_MS = 5_000;

export type SocketLike = Pick<WebSocket, 'readyState' | 'send' | 'onopen' | 'onmessage' | 'onclose' | 'onerror'>;

export interface SocketEnvironment {
  host: string;
  search: string;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  openSocket(url: string): SocketLike;
  setTimeout(work: () => void, ms: number): unknown;
}

const OPEN = 1;

// The token from the URL, remembered for the tab so later navigation keeps it.
export function shellToken(env: Pick<SocketEnvironment, 'search' | 'storage'>): string | null {
  const fromUrl = new URLSearchParams(env.search).get('token');
  if (fromUrl) {
    env.storage?.setItem(TOKEN_STORAGE_KEY, fromUrl);
    return fromUrl;
  }
  return env.storage?.getItem(TOKEN_STORAGE_KEY) ?? null;
}

export function socketTransport(env: SocketEnvironment) {
  return (sink: TransportSink): Transport => {
    const token = shellToken(env) ?? '';
    const url = `ws://${env.host}/__shell/ws?token=${encodeURIComponent(token)}`;
    let socket: SocketLike;
    let queue: string[] = [];
    let retryMs = FIRST_RETRY_MS;

    const open = () => {
      socket = env.openSocket(url);
      socket.onopen = () => {
        retryMs = FIRST_RETRY_MS;
        const waiting = queue;
        queue = [];
        for (const text of waiting) socket.send(text);
      };
      socket.onmessage = (event) => sink.receive(event.data);
      socket.onerror = () => {};
      socket.onclose = () => {
        queue = [];
        sink.closed('shell connection closed');
        env.setTimeout(open, retryMs);
        retryMs = Math.min(retryMs * 2, MAX_RETRY_MS);
      };
    };
    open();

    return {
      send(text) {
        if (socket.readyState === OPEN) socket.send(text);
        else queue.push(text);
      },
    };
  };
}
