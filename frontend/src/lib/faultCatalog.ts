// The 33 fault codes the page knows and how each is presented: surface,
// recommended action, whether the short reference shows, report policy.
// Texts live in the catalogue under "desktopFaults.codes.<code>".

export type FaultSurface = 'inline' | 'toast' | 'persistent';
export type FaultAction =
  | 'retry'
  | 'openLogin'
  | 'openRuntimeDoctor'
  | 'chooseFile'
  | 'chooseExportLocation'
  | 'viewCurrentTask'
  | 'reportIssue'
  | 'dismiss';
export type ReportPolicy = 'never' | 'onRequest' | 'automatic';

export interface FaultCatalogEntry {
  surface: FaultSurface;
  action: FaultAction;
  showIncident: boolean;
  reportPolicy: ReportPolicy;
}

const entry = (surface: FaultSurface, action: FaultAction, showIncident: boolean, reportPolicy: ReportPolicy) => ({
  surface,
  action,
  showIncident,
  reportPolicy,
});

export const DESKTOP_ERROR_CATALOG = {
  'OVX-AUTH-1005': entry('persistent', 'openLogin', false, 'never'),
  'OVX-AUTH-1006': entry('persistent', 'openLogin', false, 'onRequest'),
  'OVX-AUTH-1008': entry('inline', 'retry', false, 'never'),
  'OVX-NET-2001': entry('toast', 'retry', false, 'onRequest'),
  'OVX-NET-2002': entry('toast', 'retry', false, 'onRequest'),
  'OVX-CLOUD-2101': entry('toast', 'retry', false, 'onRequest'),
  'OVX-CLOUD-2102': entry('persistent', 'reportIssue', true, 'automatic'),
  'OVX-LLM-2201': entry('toast', 'retry', false, 'onRequest'),
  'OVX-LLM-2202': entry('persistent', 'reportIssue', true, 'automatic'),
  'OVX-RUNTIME-3001': entry('persistent', 'openRuntimeDoctor', true, 'onRequest'),
  'OVX-RUNTIME-3002': entry('persistent', 'retry', true, 'onRequest'),
  'OVX-RUNTIME-3003': entry('persistent', 'openRuntimeDoctor', true, 'automatic'),
  'OVX-AGENT-3101': entry('persistent', 'viewCurrentTask', false, 'never'),
  'OVX-AGENT-3102': entry('persistent', 'retry', true, 'onRequest'),
  'OVX-AGENT-3103': entry('persistent', 'retry', true, 'onRequest'),
  'OVX-AGENT-3104': entry('persistent', 'retry', true, 'onRequest'),
  'OVX-FILE-4001': entry('inline', 'chooseFile', false, 'never'),
  'OVX-FILE-4002': entry('inline', 'chooseFile', false, 'never'),
  'OVX-FILE-4003': entry('inline', 'chooseFile', false, 'never'),
  'OVX-FILE-4004': entry('persistent', 'chooseExportLocation', true, 'onRequest'),
  'OVX-STORAGE-4101': entry('persistent', 'reportIssue', true, 'automatic'),
  'OVX-STORAGE-4102': entry('persistent', 'reportIssue', true, 'automatic'),
  'OVX-STORAGE-4103': entry('persistent', 'reportIssue', true, 'automatic'),
  // The system keyring (Secret Service) missing or locked: the user can start
  // or unlock it and try again; nothing to report.
  'OVX-STORAGE-4104': entry('persistent', 'retry', false, 'never'),
  'OVX-UPDATE-5001': entry('toast', 'retry', false, 'onRequest'),
  'OVX-UPDATE-5002': entry('toast', 'retry', true, 'onRequest'),
  'OVX-UPDATE-5003': entry('persistent', 'reportIssue', true, 'automatic'),
  'OVX-UPDATE-5004': entry('persistent', 'reportIssue', true, 'automatic'),
  'OVX-MCP-6001': entry('inline', 'dismiss', true, 'never'),
  'OVX-MCP-6002': entry('persistent', 'retry', true, 'onRequest'),
  'OVX-MCP-6003': entry('persistent', 'retry', true, 'onRequest'),
  'OVX-MCP-6004': entry('persistent', 'dismiss', true, 'never'),
  'OVX-CORE-9001': entry('persistent', 'reportIssue', true, 'automatic'),
} as const satisfies Record<string, FaultCatalogEntry>;

export type DesktopErrorCode = keyof typeof DESKTOP_ERROR_CATALOG;
export const DESKTOP_ERROR_CODES = Object.keys(DESKTOP_ERROR_CATALOG) as DesktopErrorCode[];

export const FAULT_ACTIONS: readonly FaultAction[] = [
  'retry',
  'openLogin',
  'openRuntimeDoctor',
  'chooseFile',
  'chooseExportLocation',
  'viewCurrentTask',
  'reportIssue',
  'dismiss',
];

export const FAULT_LABELS = ['errorCode', 'reference', 'copyDetails', 'copied'] as const;

export function isDesktopErrorCode(value: unknown): value is DesktopErrorCode {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(DESKTOP_ERROR_CATALOG, value);
}

// Unknown but well-formed codes are presented like the generic internal fault.
export function catalogEntry(code: string): FaultCatalogEntry {
  return isDesktopErrorCode(code) ? DESKTOP_ERROR_CATALOG[code] : DESKTOP_ERROR_CATALOG['OVX-CORE-9001'];
}

export function catalogCode(code: string): DesktopErrorCode {
  return isDesktopErrorCode(code) ? code : 'OVX-CORE-9001';
}
