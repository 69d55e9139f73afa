import { describe, expect, it } from 'vitest';
import { createShell, type TransportSink } from './bridge';
import { faultFromRejection, GENERIC_FAULT_CODE, isClientFault, ShellFault } from './fault';
import {
  CALL_DEADLINE_MS,
  CLOSED_FAULT_CODE,
  DEADLINE_FAULT_CODE,
  socketTransport,
  TOKEN_STORAGE_KEY,
  type SocketLike,
} from './socketTransport';
import { webKitTransport, hasWebKitHandler, type WebKitHost } from './webkitTransport';

const FAULT = { schemaVersion: 1, code: 'OVX-FILE-4002', incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f' };

function fakeTransport() {
  const sent: Array<Record<string, unknown>> = [];
  let sink!: TransportSink;
  const shell = createShell((s) => {
    sink = s;
    return { send: (text) => sent.push(JSON.parse(text)) };
  });
  return { shell, sent, sink: () => sink };
}

describe('fault records', () => {
  const cases: Array<{ name: string; value: unknown; fault: boolean }> = [
    { name: 'a full record', value: FAULT, fault: true },
    { name: 'with retry delay', value: { ...FAULT, retryAfterSeconds: 30 }, fault: true },
    { name: 'retry delay over a day', value: { ...FAULT, retryAfterSeconds: 86_401 }, fault: false },
    { name: 'an extra key', value: { ...FAULT, message: 'x' }, fault: false },
    { name: 'schema version 2', value: { ...FAULT, schemaVersion: 2 }, fault: false },
    { name: 'lower-case area', value: { ...FAULT, code: 'OVX-file-4002' }, fault: false },
    { name: 'three digits', value: { ...FAULT, code: 'OVX-FILE-402' }, fault: false },
    { name: 'incident id not a UUID', value: { ...FAULT, incidentId: 'abc' }, fault: false },
    { name: 'plain text', value: 'unknown command get_app', fault: false },
    { name: 'null', value: null, fault: false },
  ];
  for (const c of cases) {
    it(`${c.name} → ${c.fault ? 'kept' : 'generic'}`, () => {
      expect(isClientFault(c.value)).toBe(c.fault);
      const error = faultFromRejection(c.value);
      expect(error).toBeInstanceOf(ShellFault);
      if (c.fault) expect(error.fault).toEqual(c.value);
      else {
        expect(error.code).toBe(GENERIC_FAULT_CODE);
        expect(isClientFault(error.fault)).toBe(true);
        expect(error.cause).toBe(c.value);
      }
    });
  }
});

describe('bridge', () => {
  it('numbers invokes and settles each by its id, in any order', async () => {
    const { shell, sent, sink } = fakeTransport();
    const a = shell.invoke('get_app_info');
    const b = shell.invoke('open_local_path', { path: '/tmp' });
    expect(sent).toEqual([
      { kind: 'invoke', id: 1, cmd: 'get_app_info', args: {} },
      { kind: 'invoke', id: 2, cmd: 'open_local_path', args: { path: '/tmp' } },
    ]);
    sink().receive({ kind: 'reject', id: 2, value: FAULT });
    sink().receive(JSON.stringify({ kind: 'resolve', id: 1, value: { name: 'Orvane' } }));
    await expect(a).resolves.toEqual({ name: 'Orvane' });
    await expect(b).rejects.toMatchObject({ fault: FAULT });
  });

  it('turns a plain-text rejection into the generic fault', async () => {
    const { shell, sink } = fakeTransport();
    const call = shell.invoke('GET_APP_INFO');
    sink().receive({ kind: 'reject', id: 1, value: 'unknown command GET_APP_INFO' });
    const error = (await call.catch((e: unknown) => e)) as ShellFault;
    expect(error).toBeInstanceOf(ShellFault);
    expect(error.code).toBe(GENERIC_FAULT_CODE);
  });

  it('ignores answers to unknown ids, duplicates and malformed messages', async () => {
    const { shell, sink } = fakeTransport();
    const call = shell.invoke('get_app_info');
    for (const junk of ['not json', '[1]', { kind: 'resolve', id: '1' }, { kind: 'resolve', id: 9, value: 0 }, null]) {
      sink().receive(junk);
    }
    sink().receive({ kind: 'resolve', id: 1, value: 'first' });
    sink().receive({ kind: 'reject', id: 1, value: 'second' });
    await expect(call).resolves.toBe('first');
  });

  it('rejects every waiting call when the channel closes', async () => {
    const { shell, sink } = fakeTransport();
    const calls = [shell.invoke('a'), shell.invoke('b')];
    sink().closed('gone');
    for (const call of calls) await expect(call).rejects.toMatchObject({ code: GENERIC_FAULT_CODE });
  });

  it('delivers events to current listeners only', () => {
    const { shell, sink } = fakeTransport();
    const seen: unknown[] = [];
    const stop = shell.listen('run-event', (p) => seen.push(p));
    shell.listen('other', () => seen.push('wrong'));
    sink().receive({ kind: 'event', event: 'run-event', payload: { n: 1 } });
    stop();
    sink().receive({ kind: 'event', event: 'run-event', payload: { n: 2 } });
    expect(seen).toEqual([{ n: 1 }]);
  });
});

describe('WebKit transport', () => {
  it('posts to its own window on the app scheme and installs the receive hook', async () => {
    const posted: Array<{ message: any; target: string }> = [];
    const host: WebKitHost = {
      location: { protocol: 'orvane:' },
      postMessage: (message, target) => posted.push({ message, target }),
    };
    expect(hasWebKitHandler(host)).toBe(true);
    expect(hasWebKitHandler({ location: { protocol: 'http:' } })).toBe(false);
    const shell = createShell(webKitTransport(host));
    const call = shell.invoke('get_app_info');
    expect(posted).toHaveLength(1);
    expect(posted[0].target).toBe('/');
    expect(posted[0].message.orvaneShell).toBe('invoke');
    expect(JSON.parse(posted[0].message.message)).toEqual({ kind: 'invoke', id: 1, cmd: 'get_app_info', args: {} });
    host.__orvaneShell!.receive({ kind: 'resolve', id: 1, value: { name: 'Orvane' } });
    await expect(call).resolves.toEqual({ name: 'Orvane' });
  });
});

class FakeSocket {
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(text);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

function socketHarness(search: string, stored: Record<string, string> = {}) {
  const sockets: FakeSocket[] = [];
  const timers: Array<{ work: () => void; ms: number }> = [];
  // Call deadlines apart from the reconnect delays; cleared ones are dropped.
  const deadlines = new Map<number, () => void>();
  let nextTimer = 1;
  const storage = {
    getItem: (k: string) => stored[k] ?? null,
    setItem: (k: string, v: string) => void (stored[k] = v),
  };
  const shell = createShell(
    socketTransport({
      host: '127.0.0.1:4321',
      search,
      storage,
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s as unknown as SocketLike;
      },
      setTimeout: (work, ms) => {
        const handle = nextTimer++;
        if (ms === CALL_DEADLINE_MS) deadlines.set(handle, work);
        else timers.push({ work, ms });
        return handle;
      },
      clearTimeout: (handle) => deadlines.delete(handle as number),
    }),
  );
  return { shell, sockets, timers, stored, deadlines };
}

describe('WebSocket transport', () => {
  it('connects with the URL token and remembers it for the tab', () => {
    const h = socketHarness('?token=abc123');
    expect(h.sockets[0].url).toBe('ws://127.0.0.1:4321/__shell/ws?token=abc123');
    expect(h.stored[TOKEN_STORAGE_KEY]).toBe('abc123');
    const later = socketHarness('', { [TOKEN_STORAGE_KEY]: 'abc123' });
    expect(later.sockets[0].url).toBe('ws://127.0.0.1:4321/__shell/ws?token=abc123');
  });

  it('queues invokes until the socket opens, then sends them in order', async () => {
    const h = socketHarness('?token=t');
    const a = h.shell.invoke('a');
    const b = h.shell.invoke('b');
    expect(h.sockets[0].sent).toEqual([]);
    h.sockets[0].open();
    expect(h.sockets[0].sent.map((t) => JSON.parse(t).cmd)).toEqual(['a', 'b']);
    h.sockets[0].onmessage!({ data: JSON.stringify({ kind: 'resolve', id: 2, value: 'B' }) });
    h.sockets[0].onmessage!({ data: JSON.stringify({ kind: 'resolve', id: 1, value: 'A' }) });
    await expect(Promise.all([a, b])).resolves.toEqual(['A', 'B']);
  });

  it('rejects pending calls on close and reconnects with growing delays', async () => {
    const h = socketHarness('?token=t');
    h.sockets[0].open();
    const sentBeforeDrop = h.shell.invoke('slow');
    h.sockets[0].drop();
    await expect(sentBeforeDrop).rejects.toMatchObject({ code: CLOSED_FAULT_CODE });

    const queuedWhileDown = h.shell.invoke('queued');
    h.timers.shift()!.work();
    expect(h.sockets).toHaveLength(2);
    h.sockets[1].drop();
    await expect(queuedWhileDown).rejects.toMatchObject({ code: CLOSED_FAULT_CODE });
    h.timers.shift()!.work();
    h.sockets[2].drop();
    expect(h.timers[0].ms).toBeGreaterThan(500);

    h.timers.shift()!.work();
    h.sockets[3].open();
    const after = h.shell.invoke('again');
    expect(JSON.parse(h.sockets[3].sent[0])).toMatchObject({ cmd: 'again' });
    h.sockets[3].onmessage!({ data: JSON.stringify({ kind: 'resolve', id: 3, value: 'ok' }) });
    await expect(after).resolves.toBe('ok');
    h.sockets[3].drop();
    expect(h.timers[0].ms).toBe(250);
  });

  it('fails a call without an answer at its deadline and forgets answered ones', async () => {
    const h = socketHarness('?token=t');
    h.sockets[0].open();
    const silent = h.shell.invoke('silent');
    const answered = h.shell.invoke('answered');
    expect(h.deadlines.size).toBe(2);
    h.sockets[0].onmessage!({ data: JSON.stringify({ kind: 'resolve', id: 2, value: 'ok' }) });
    await expect(answered).resolves.toBe('ok');
    expect(h.deadlines.size).toBe(1);
    for (const expire of [...h.deadlines.values()]) expire();
    await expect(silent).rejects.toMatchObject({ code: DEADLINE_FAULT_CODE });
    // A late answer after the deadline changes nothing.
    h.sockets[0].onmessage!({ data: JSON.stringify({ kind: 'resolve', id: 1, value: 'late' }) });
    h.sockets[0].drop();
    expect(h.deadlines.size).toBe(0);
  });
});

