import { beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../shell';
import { faultFromRejection } from '../shell/fault';
import { invokeCommand } from './invokeCommand';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn() }));
const shell = vi.mocked(invoke);
const ID = '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f';

beforeEach(() => {
  shell.mockReset();
  vi.stubGlobal('window', { location: { hash: '#/chat' } });
});

describe('invokeCommand', () => {
  it('resolves with the command result', async () => {
    shell.mockResolvedValueOnce({ ok: 1 });
    await expect(invokeCommand('get_app_info')).resolves.toEqual({ ok: 1 });
    expect(shell).toHaveBeenCalledWith('get_app_info', undefined);
  });

  const rejections = [
    { name: 'a plain text from the shell', value: faultFromRejection('unknown command nope'), code: 'OVX-CORE-9001' },
    { name: 'a raw exception', value: new TypeError('x is undefined'), code: 'OVX-CORE-9001' },
    {
      name: 'a fault with a retry delay',
      value: faultFromRejection({ schemaVersion: 1, code: 'OVX-NET-2002', incidentId: ID, retryAfterSeconds: 30 }),
      code: 'OVX-NET-2002',
      retryAfterSeconds: 30,
    },
  ];
  for (const c of rejections) {
    it(`rejects ${c.name} as a plain ClientFault`, async () => {
      shell.mockRejectedValueOnce(c.value);
      const fault = await invokeCommand('cmd').catch((f: unknown) => f);
      expect(Object.getPrototypeOf(fault)).toBe(Object.prototype);
      expect(fault).toMatchObject({ schemaVersion: 1, code: c.code });
      if (c.retryAfterSeconds) expect(fault).toMatchObject({ retryAfterSeconds: c.retryAfterSeconds });
    });
  }

  it("keeps an MCP failure record's code and incident id through the adapter and never reports it", async () => {
    const record = { code: 'OVX-MCP-6002', stage: 'spawn', kind: 'process', incidentId: ID, retryable: true, safeParams: { server: 'fs' } };
    shell.mockImplementation(async (cmd) => {
      if (cmd === 'bug_report_capture_frontend_error') return null;
      throw faultFromRejection(record);
    });
    const context = { operation: 'chat.mcp.toggle', sourceKind: 'shell_ipc' } as const;
    const fault = await invokeCommand('mcp_enable', undefined, { faultContext: context }).catch((f: unknown) => f);
    expect(fault).toEqual({ schemaVersion: 1, code: 'OVX-MCP-6002', incidentId: ID });
    expect(shell.mock.calls.map((c) => c[0])).toEqual(['mcp_enable']);
  });

  it('reports automatically only when given a fault context', async () => {
    shell.mockImplementation(async (cmd) => {
      if (cmd === 'bug_report_capture_frontend_error') return null;
      throw 'boom';
    });
    await invokeCommand('a').catch(() => {});
    expect(shell).toHaveBeenCalledTimes(1);
    await invokeCommand('b', undefined, { faultContext: { operation: 'settings.load', sourceKind: 'shell_ipc' } }).catch(() => {});
    expect(shell.mock.calls.map((c) => c[0])).toEqual(['a', 'b', 'bug_report_capture_frontend_error']);
  });
});
