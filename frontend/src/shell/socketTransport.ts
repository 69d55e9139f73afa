// Headless browser: one WebSocket to the serving shell, authorised by the
// token that came in the page URL. Calls made while the socket is not open wait
// in a queue; when it drops, waiting calls fail with the network fault and the
// socket is reopened with a growing delay. A call without an answer within its
// deadline fails with the time-out fault, so no call waits for ever.

import type { Transport, TransportSink } from './bridge';
import { uuidV4 } from './fault';

export const TOKEN_STORAGE_KEY = 'orvane.shellToken';
const FIRST_RETRY_MS = 250;
const MAX_RETRY_MS = 5_000;
export const CALL_DEADLINE_MS = 300_000;
export const CLOSED_FAULT_CODE = 'OVX-NET-2001';
export const DEADLINE_FAULT_CODE = 'OVX-NET-2002';

export type SocketLike = Pick<WebSocket, 'readyState' | 'send' | 'onopen' | 'onmessage' | 'onclose' | 'onerror'>;

export interface SocketEnvironment {
  host: string;
  search: string;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  openSocket(url: string): SocketLike;
  setTimeout(work: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const OPEN = 1;

// The id of an invoke or an answer text; null for anything else.
function messageId(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  try {
    const id = (JSON.parse(text) as { id?: unknown }).id;
    return typeof id === 'number' ? id : null;
  } catch {
    return null;
  }
}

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
    // Calls sent or queued and not yet answered, with their deadline timers.
    const waiting = new Map<number, unknown>();

    const fail = (id: number, code: string) => {
      const timer = waiting.get(id);
      if (!waiting.delete(id)) return;
      env.clearTimeout(timer);
      sink.receive({ kind: 'reject', id, value: { schemaVersion: 1, code, incidentId: uuidV4() } });
    };

    const open = () => {
      socket = env.openSocket(url);
      socket.onopen = () => {
        retryMs = FIRST_RETRY_MS;
        const queued = queue;
        queue = [];
        for (const text of queued) socket.send(text);
      };
      socket.onmessage = (event) => {
        const id = messageId(event.data);
        if (id !== null && waiting.has(id)) {
          env.clearTimeout(waiting.get(id));
          waiting.delete(id);
        }
        sink.receive(event.data);
      };
      socket.onerror = () => {};
      socket.onclose = () => {
        queue = [];
        for (const id of [...waiting.keys()]) fail(id, CLOSED_FAULT_CODE);
        sink.closed('shell connection closed');
        env.setTimeout(open, retryMs);
        retryMs = Math.min(retryMs * 2, MAX_RETRY_MS);
      };
    };
    open();

    return {
      send(text) {
        const id = messageId(text);
        if (id !== null) waiting.set(id, env.setTimeout(() => fail(id, DEADLINE_FAULT_CODE), CALL_DEADLINE_MS));
        if (socket.readyState === OPEN) socket.send(text);
        else queue.push(text);
      },
    };
  };
}
