import { beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../shell';
import { createClientFault } from './clientFault';
import {
  consumeFaultReportHandoff,
  diagnosticPageName,
  executeFaultAction,
  logClientFault,
  reportClientFaultAutomatically,
  sanitizeClientFaultContext,
  stageFaultReportHandoff,
} from './faultReport';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn(async () => null) }));
const sent = vi.mocked(invoke);
const CONTEXT = { operation: 'settings.load', sourceKind: 'shell_ipc' };

beforeEach(() => {
  sent.mockClear();
  vi.stubGlobal('window', { location: { hash: '#/plugins/secret-id?x=1' } });
});

describe('automatic reports', () => {
  it('sends one safe report per incident, for automatic codes under an allowed context only', () => {
    const fault = createClientFault('OVX-CORE-9001');
    reportClientFaultAutomatically(fault, CONTEXT);
    reportClientFaultAutomatically(fault, CONTEXT);
    expect(sent).toHaveBeenCalledTimes(1);
    expect(sent.mock.calls[0]).toEqual([
      'bug_report_capture_frontend_error',
      {
        req: {
          current_page: '/',
          message: 'desktop operation failed',
          stack: null,
          trace_id: expect.any(String),
          event_type: 'desktop_client_fault',
          incident_id: fault.incidentId,
          error_code: 'OVX-CORE-9001',
          operation: 'settings.load',
          source_kind: 'shell_ipc',
        },
      },
    ]);
  });

  const silent = [
    { name: 'onRequest policy', fault: () => createClientFault('OVX-NET-2001'), context: CONTEXT },
    { name: 'never policy', fault: () => createClientFault('OVX-AUTH-1005'), context: CONTEXT },
    { name: 'operation off the list', fault: () => createClientFault('OVX-CORE-9001'), context: { operation: 'get_settings', sourceKind: 'shell_ipc' } },
    { name: 'source kind off the list', fault: () => createClientFault('OVX-CORE-9001'), context: { operation: 'settings.load', sourceKind: 'x' } },
    { name: 'no context', fault: () => createClientFault('OVX-CORE-9001'), context: undefined },
  ];
  for (const c of silent) {
    it(`sends nothing for ${c.name}`, () => {
      reportClientFaultAutomatically(c.fault(), c.context);
      expect(sent).not.toHaveBeenCalled();
    });
  }

  it('forgets the oldest of 512 remembered incidents', () => {
    const first = createClientFault('OVX-CORE-9001');
    reportClientFaultAutomatically(first, CONTEXT);
    for (let i = 0; i < 512; i++) reportClientFaultAutomatically(createClientFault('OVX-CORE-9001'), CONTEXT);
    sent.mockClear();
    reportClientFaultAutomatically(first, CONTEXT);
    expect(sent).toHaveBeenCalledTimes(1);
  });

  it('swallows a failed report with one warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    sent.mockRejectedValueOnce('no such command');
    reportClientFaultAutomatically(createClientFault('OVX-CORE-9001'), CONTEXT);
    await new Promise((r) => setTimeout(r, 0));
    expect(warn).toHaveBeenCalledWith('[desktop-fault] automatic report failed');
    warn.mockRestore();
  });

  it('logs only code, incident, operation and source kind', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fault = logClientFault('error', new Error('/home/user/secret'), CONTEXT);
    expect(error).toHaveBeenCalledWith('[desktop-fault]', {
      errorCode: 'OVX-CORE-9001',
      incidentId: fault.incidentId,
      operation: 'settings.load',
      sourceKind: 'shell_ipc',
    });
    error.mockRestore();
  });
});

describe('diagnosticPageName', () => {
  const cases: Array<[string, string]> = [
    ['#/chat', '/chat'],
    ['#/chat/', '/chat'],
    ['#/plugins/abc?x=1', '/'],
    ['#/workflows/wf_1-a/builder', '/workflows/:workflowId/builder'],
    ['#/workflows/a%2Fb/builder', '/'],
    ['#/workflows/all', '/workflows/all'],
    ['#/workflows/other/page', '/workflows/*'],
    ['#/onboarding/step', '/onboarding/*'],
    ['#/settings/general?focusSection=runtime', '/settings/general'],
    ['#//evil', '/'],
    ['#/a\\b', '/'],
    ['chat', '/'],
    [`#/${'a'.repeat(170)}`, '/'],
  ];
  for (const [hash, page] of cases) it(`${hash.slice(0, 40)} → ${page}`, () => expect(diagnosticPageName(hash)).toBe(page));
});

describe('fault actions', () => {
  it('runs handlers, navigates to fixed routes and stages the fault for the bug report page', () => {
    const onAction = vi.fn();
    expect(executeFaultAction('retry')).toBe(false);
    expect(executeFaultAction('retry', { onAction })).toBe(true);
    expect(onAction).toHaveBeenCalledOnce();
    expect(executeFaultAction('openRuntimeDoctor')).toBe(true);
    expect(window.location.hash).toBe('#/settings/general?focusSection=runtime');

    const fault = createClientFault('OVX-CORE-9001');
    expect(executeFaultAction('reportIssue', { fault, context: CONTEXT })).toBe(true);
    expect(window.location.hash).toBe('#/report-bug');
    expect(consumeFaultReportHandoff()).toEqual({ fault, context: CONTEXT });
    expect(consumeFaultReportHandoff()).toBeNull();
  });

  it('empties an earlier hand-off when reporting without a fault', () => {
    stageFaultReportHandoff(createClientFault('OVX-CORE-9001'), { operation: 'nope' });
    executeFaultAction('reportIssue');
    expect(consumeFaultReportHandoff()).toBeNull();
  });

  it('sanitises contexts to the two allowed fields', () => {
    expect(sanitizeClientFaultContext({ ...CONTEXT, extra: 1 })).toEqual(CONTEXT);
    expect(sanitizeClientFaultContext([CONTEXT])).toBeNull();
  });
});
