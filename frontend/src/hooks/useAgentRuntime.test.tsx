// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createShell, type TransportSink } from '../shell/bridge';
import { backendFault, createFakeShell } from '../test/fakeShell';
import { mount, type Mounted } from '../test/render';

const fake = createFakeShell();
let sink: TransportSink | null = null;
const adapter = createShell((s) => {
  sink = s;
  return { send: () => {} };
});
vi.mock('../shell', async (load) => ({
  ...(await load<typeof import('../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
  listen: (event: string, handler: (payload: unknown) => void) => adapter.listen(event, handler),
}));
const { useAgentRuntime } = await import('./useAgentRuntime');

let hook: ReturnType<typeof useAgentRuntime>;
function Probe() {
  hook = useAgentRuntime();
  return null;
}
const request = (id: string) => ({ id, sessionId: 's', executionId: 'r', extensionId: 'pi-provider-auth', method: 'input', title: 'Code' });
const deliver = (payload: unknown) => act(() => sink!.receive({ kind: 'event', event: 'agent:extension-ui-request', payload }));

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  fake.reset();
});

describe('useAgentRuntime', () => {
  it('holds a request delivered twice once, answers it, and keeps it when the answer fails', async () => {
    mounted = await mount(<Probe />);
    deliver(request('q1'));
    deliver(request('q1'));
    deliver(request('q2'));
    deliver({ id: 'bad' });
    expect(hook.extensionUiRequests.map((r) => r.id)).toEqual(['q1', 'q2']);
    fake.on('agent_extension_ui_respond', null);
    await act(() => hook.respondToExtensionUi({ id: 'q1', value: '1234' }));
    expect(fake.calls).toEqual([{ cmd: 'agent_extension_ui_respond', args: { response: { id: 'q1', value: '1234' } } }]);
    expect(hook.extensionUiRequests.map((r) => r.id)).toEqual(['q2']);
    fake.on('agent_extension_ui_respond', () => {
      throw backendFault('OVX-AGENT-3102');
    });
    await expect(act(() => hook.respondToExtensionUi({ id: 'q2', cancelled: true }))).rejects.toMatchObject({ code: 'OVX-AGENT-3102' });
    expect(hook.extensionUiRequests.map((r) => r.id)).toEqual(['q2']);
    act(() => hook.dismissExtensionUi('q2'));
    expect(hook.extensionUiRequests).toEqual([]);
  });

  it('stops listening when unmounted', async () => {
    mounted = await mount(<Probe />);
    mounted.unmount();
    mounted = null;
    deliver(request('late'));
    expect(hook.extensionUiRequests).toEqual([]);
  });
});
