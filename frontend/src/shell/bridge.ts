// Transport-independent half of the shell adapter: numbers calls, matches
// answers to pending promises by id, fans events out to listeners. A transport
// only moves JSON text one way and hands parsed messages back the other way.

import { faultFromRejection } from './fault';

export interface Transport {
  // Hands one message to the shell; the transport may queue it.
  send(text: string): void;
}

export interface TransportSink {
  // A message from the shell, already parsed (or raw JSON text).
  receive(message: unknown): void;
  // The channel was lost: every call still waiting is rejected.
  closed(reason: string): void;
}

export type EventHandler = (payload: unknown) => void;

export interface Shell {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): () => void;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

function parse(message: unknown): Record<string, unknown> | null {
  let value = message;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  return value as Record<string, unknown>;
}

export function createShell(connect: (sink: TransportSink) => Transport): Shell {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<EventHandler>>();

  const sink: TransportSink = {
    receive(raw) {
      const message = parse(raw);
      if (!message) return;
      if (message.kind === 'event' && typeof message.event === 'string') {
        for (const handler of [...(listeners.get(message.event) ?? [])]) {
          try {
            handler(message.payload);
          } catch (error) {
            console.error('shell event handler failed', message.event, error);
          }
        }
        return;
      }
      if ((message.kind !== 'resolve' && message.kind !== 'reject') || typeof message.id !== 'number') return;
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.kind === 'resolve') call.resolve(message.value);
      else call.reject(faultFromRejection(message.value));
    },
    closed(reason) {
      const calls = [...pending.values()];
      pending.clear();
      for (const call of calls) call.reject(faultFromRejection(reason));
    },
  };

  const transport = connect(sink);

  return {
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
        try {
          transport.send(JSON.stringify({ kind: 'invoke', id, cmd, args }));
        } catch (error) {
          pending.delete(id);
          reject(faultFromRejection(error));
        }
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(handler);
      return () => {
        listeners.get(event)?.delete(handler);
      };
    },
  };
}
