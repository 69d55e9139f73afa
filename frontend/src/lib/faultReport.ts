// Where faults go besides the screen: the safe console line, the automatic
// report to the back end (once per incident, only for codes whose policy is
// "automatic" and only under an allow-listed context), the hand-off slot for
// the bug report page, and the fixed fault actions. Operations and routes
// come from fixed lists here, never from a command name or the back end.

import { invoke, uuidV4 } from '../shell';
import { catalogEntry, type FaultAction } from './faultCatalog';
import { normalizeClientFault, type ClientFault } from './clientFault';

export const CLIENT_FAULT_OPERATIONS = [
  'approval.approve', 'approval.listener.register', 'approval.reject', 'auth.logout', 'agent.runtime.cancel',
  'agent.runtime.events.listen', 'agent.runtime.startup_prepare', 'agent.runtime.readiness.listen',
  'chat.archived.list', 'chat.attachments.drag_drop.listen', 'chat.cloud.archive', 'chat.cloud.sync',
  'chat.feedback.save', 'chat.history.load', 'chat.mcp.list', 'chat.mcp.toggle', 'chat.plugins.list',
  'chat.session.archive', 'chat.session.rename', 'chat.session.restore', 'chat.sessions.list', 'chat.skills.list',
  'clipboard.code.copy', 'clipboard.selection.copy', 'confirmation.auto_resolve', 'confirmation.create',
  'desktop.startup.react_render', 'desktop.window.show', 'frontend.unhandled_rejection', 'frontend.window_error',
  'locale.settings.persist', 'project.delete', 'project.list', 'project.rename', 'promotion.listener.register',
  'python_runtime.download', 'settings.save', 'selection.explain', 'settings.load', 'tool.approve', 'tool.reject',
  'tool_plugins.status.list', 'true_sources.bundle.get', 'ui_artifact.event_refresh', 'ui_artifact.compose',
  'update.check', 'update.download', 'update.install', 'update.signature_verify', 'workflow.promote',
] as const;

export const CLIENT_FAULT_SOURCE_KINDS = [
  'browser_api', 'frontend', 'frontend_state', 'local_storage', 'react_render', 'shell_event', 'shell_ipc',
  'shell_plugin', 'shell_updater_plugin',
] as const;

export const CLIENT_FAULT_EVENT_TYPES = [
  'desktop_client_fault', 'react_render_error', 'startup_show_window_error', 'unhandled_rejection', 'updater_error',
  'window_error',
] as const;

export type ClientFaultOperation = (typeof CLIENT_FAULT_OPERATIONS)[number];
export type ClientFaultSourceKind = (typeof CLIENT_FAULT_SOURCE_KINDS)[number];
export type ClientFaultEventType = (typeof CLIENT_FAULT_EVENT_TYPES)[number];

export interface ClientFaultContext {
  operation: ClientFaultOperation;
  sourceKind: ClientFaultSourceKind;
}

export const DEFAULT_CLIENT_FAULT_CONTEXT: ClientFaultContext = {
  operation: 'frontend.window_error',
  sourceKind: 'frontend',
};

const OPERATIONS = new Set<string>(CLIENT_FAULT_OPERATIONS);
const SOURCE_KINDS = new Set<string>(CLIENT_FAULT_SOURCE_KINDS);
const EVENT_TYPES = new Set<string>(CLIENT_FAULT_EVENT_TYPES);

export function sanitizeClientFaultContext(value: unknown): ClientFaultContext | null {
  try {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
    const { operation, sourceKind } = value as Record<string, unknown>;
    if (typeof operation !== 'string' || !OPERATIONS.has(operation)) return null;
    if (typeof sourceKind !== 'string' || !SOURCE_KINDS.has(sourceKind)) return null;
    return { operation: operation as ClientFaultOperation, sourceKind: sourceKind as ClientFaultSourceKind };
  } catch {
    return null;
  }
}

export const SAFE_DIAGNOSTIC_ROUTES = [
  '/', '/adapters', '/auth/forgot-password', '/auth/login', '/auth/register', '/auth/verify-otp', '/chat', '/goals',
  '/kanban', '/nodes', '/report-bug', '/settings', '/settings/general', '/skills', '/tool-plugins', '/workflows',
  '/workflows/all', '/workflows/builder', '/workflows/editor',
] as const;
const SAFE_ROUTES = new Set<string>(SAFE_DIAGNOSTIC_ROUTES);
const WORKFLOW_BUILDER = /^\/workflows\/[A-Za-z0-9_-]{1,128}\/builder$/;

// The page name a report may carry: a known path or pattern, never an id or a query.
export function diagnosticPageName(hash: string): string {
  let path = hash.startsWith('#') ? hash.slice(1) : hash;
  const query = path.indexOf('?');
  if (query >= 0) path = path.slice(0, query);
  while (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  if (!path.startsWith('/') || path.length > 160 || path.includes('%') || path.includes('\\') || path.includes('//')) {
    return '/';
  }
  if (SAFE_ROUTES.has(path)) return path;
  if (WORKFLOW_BUILDER.test(path)) return '/workflows/:workflowId/builder';
  if (path.startsWith('/onboarding/')) return '/onboarding/*';
  if (path.startsWith('/workflows/')) return '/workflows/*';
  return '/';
}

const MAX_REMEMBERED_INCIDENTS = 512;
const reportedIncidents = new Set<string>();

function traceId(): string {
  try {
    return uuidV4();
  } catch {
    return `frontend-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  }
}

function currentHash(): string {
  try {
    return window.location.hash;
  } catch {
    return '';
  }
}

export function reportClientFaultAutomatically(
  value: unknown,
  context: unknown,
  eventType: ClientFaultEventType = 'desktop_client_fault',
): ClientFault {
  const fault = normalizeClientFault(value);
  const allowed = sanitizeClientFaultContext(context);
  if (catalogEntry(fault.code).reportPolicy !== 'automatic' || !allowed) return fault;
  if (reportedIncidents.has(fault.incidentId)) return fault;
  if (reportedIncidents.size >= MAX_REMEMBERED_INCIDENTS) {
    const oldest = reportedIncidents.values().next().value;
    if (oldest !== undefined) reportedIncidents.delete(oldest);
  }
  reportedIncidents.add(fault.incidentId);
  const req = {
    current_page: diagnosticPageName(currentHash()),
    message: 'desktop operation failed',
    stack: null,
    trace_id: traceId(),
    event_type: EVENT_TYPES.has(eventType) ? eventType : 'desktop_client_fault',
    incident_id: fault.incidentId,
    error_code: fault.code,
    operation: allowed.operation,
    source_kind: allowed.sourceKind,
  };
  // Sent through the raw adapter: a failed report must never become a fault of its own.
  invoke('bug_report_capture_frontend_error', { req }).catch(() => {
    console.warn('[desktop-fault] automatic report failed');
  });
  return fault;
}

export type LogLevel = 'error' | 'warn';

export function logClientFault(level: LogLevel, value: unknown, context: unknown): ClientFault {
  const fault = normalizeClientFault(value);
  const ctx = sanitizeClientFaultContext(context);
  const record = {
    errorCode: fault.code,
    incidentId: fault.incidentId,
    operation: ctx?.operation ?? null,
    sourceKind: ctx?.sourceKind ?? null,
  };
  if (level === 'warn') console.warn('[desktop-fault]', record);
  else console.error('[desktop-fault]', record);
  reportClientFaultAutomatically(fault, context);
  return fault;
}

export interface FaultReportHandoff {
  fault: ClientFault;
  context: ClientFaultContext;
}

let handoff: FaultReportHandoff | null = null;

export function stageFaultReportHandoff(value: unknown, context?: unknown): FaultReportHandoff {
  handoff = {
    fault: normalizeClientFault(value),
    context: sanitizeClientFaultContext(context) ?? DEFAULT_CLIENT_FAULT_CONTEXT,
  };
  return handoff;
}

export function consumeFaultReportHandoff(): FaultReportHandoff | null {
  const staged = handoff;
  handoff = null;
  return staged;
}

export const FAULT_ACTION_ROUTES: Partial<Record<FaultAction, string>> = {
  openLogin: '/auth/login',
  openRuntimeDoctor: '/settings/general?focusSection=runtime',
  viewCurrentTask: '/chat',
  reportIssue: '/report-bug',
};

export function executeFaultAction(
  action: FaultAction,
  options: { onAction?: () => void; fault?: unknown; context?: unknown } = {},
): boolean {
  switch (action) {
    case 'retry':
    case 'chooseFile':
    case 'chooseExportLocation':
      if (!options.onAction) return false;
      options.onAction();
      return true;
    case 'dismiss':
      return true;
    case 'openLogin':
    case 'openRuntimeDoctor':
    case 'viewCurrentTask':
    case 'reportIssue':
      if (action === 'reportIssue') {
        if (options.fault !== undefined) stageFaultReportHandoff(options.fault, options.context);
        else handoff = null;
      }
      window.location.hash = `#${FAULT_ACTION_ROUTES[action]}`;
      return true;
    default:
      return false;
  }
}

// Subsystem 2's entry for page-side failures: always under the "frontend" source kind.
export function captureClientFault(
  value: unknown,
  operation: ClientFaultOperation,
  eventType: ClientFaultEventType = 'desktop_client_fault',
): ClientFault {
  return reportClientFaultAutomatically(value, { operation, sourceKind: 'frontend' }, eventType);
}
