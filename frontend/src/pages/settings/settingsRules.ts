// The general settings page's rules, apart from the screen: the focus
// section, the highlighted menu item, the database path, the Python chip, the
// full environment report and its result line, and the disk line's figures.

export const FOCUS_SECTIONS = ['runtime', 'workspace', 'social-platforms', 'data', 'memory'] as const;
export type FocusSection = (typeof FOCUS_SECTIONS)[number];
export type SettingsMenuItem = 'providers' | 'general' | 'workspace' | 'data' | 'memory';

export function isFocusSection(value: unknown): value is FocusSection {
  return typeof value === 'string' && (FOCUS_SECTIONS as readonly string[]).includes(value);
}

// The navigation state wins over the query when it is valid.
export function focusSectionFrom(state: unknown, search: string): FocusSection | null {
  const fromState = typeof state === 'object' && state !== null ? (state as Record<string, unknown>).focusSection : undefined;
  if (isFocusSection(fromState)) return fromState;
  const fromQuery = new URLSearchParams(search).get('focusSection');
  return isFocusSection(fromQuery) ? fromQuery : null;
}

export function highlightedMenuItem(focus: FocusSection | null): SettingsMenuItem {
  if (focus === null || focus === 'runtime' || focus === 'social-platforms') return 'general';
  return focus;
}

// null: no directory known ("Unavailable").
export function databaseLocation(dataDir: string | null | undefined): string | null {
  if (dataDir === null || dataDir === undefined) return null;
  const trimmed = dataDir.replace(/[\\/]+$/, '');
  if (!trimmed) return 'orvane.db';
  return `${trimmed}${dataDir.includes('\\') ? '\\' : '/'}orvane.db`;
}

export const PYTHON_STATUSES = [
  'ready', 'managed_ready', 'checking', 'needs_download', 'download_failed', 'broken_managed', 'blocked',
] as const;
export type PythonRuntimeStatusName = (typeof PYTHON_STATUSES)[number];
export const PYTHON_SOURCES = ['managed', 'system', 'user', 'none'] as const;

export interface PythonRuntimeStatus {
  status: PythonRuntimeStatusName;
  source: string;
  version: string | null;
  pip_ok: boolean;
  [field: string]: unknown;
}

export function pythonChipClass(status: string): string {
  if (status === 'ready' || status === 'managed_ready') return 'chip chip--success chip--dot';
  if (status === 'checking') return 'chip chip--info chip--dot';
  if (status === 'needs_download' || status === 'broken_managed') return 'chip chip--warn chip--dot';
  return 'chip chip--danger chip--dot';
}

export function showsPythonDownload(status: PythonRuntimeStatus | null): boolean {
  return status !== null && status.status !== 'managed_ready';
}

// An answer of `python_runtime_get_status` or `python_runtime_download`; null
// when it is not one.
export function readPythonStatus(value: unknown): PythonRuntimeStatus | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (!(PYTHON_STATUSES as readonly unknown[]).includes(record.status)) return null;
  return {
    ...record,
    status: record.status as PythonRuntimeStatusName,
    source: (PYTHON_SOURCES as readonly unknown[]).includes(record.source) ? (record.source as string) : 'none',
    version: typeof record.version === 'string' ? record.version : null,
    pip_ok: record.pip_ok === true,
  };
}

export interface EnvironmentCheck {
  id: string;
  ok: boolean;
  required: boolean;
  message: string;
}

export interface EnvironmentReport {
  ok: boolean;
  checkedAt: string | null;
  runtimeVersion: string | null;
  checks: EnvironmentCheck[];
}

export function buildEnvironmentReport(runtime: unknown, office: unknown): EnvironmentReport {
  const rt = (typeof runtime === 'object' && runtime !== null ? runtime : {}) as Record<string, unknown>;
  const of = (typeof office === 'object' && office !== null ? office : {}) as Record<string, unknown>;
  const phase = typeof rt.phase === 'string' ? rt.phase : '';
  const ready = phase === 'ready' || phase === 'running';
  const code = typeof rt.lastErrorCode === 'string' && rt.lastErrorCode ? rt.lastErrorCode : null;
  const officeChecks: EnvironmentCheck[] = Array.isArray(of.checks)
    ? of.checks
        .filter((c): c is Record<string, unknown> => typeof c === 'object' && c !== null)
        .map((c) => ({
          id: String(c.id ?? ''),
          ok: c.ok === true,
          required: c.required === true,
          message: typeof c.message === 'string' ? c.message : '',
        }))
    : [];
  return {
    ok: ready && of.ok === true,
    checkedAt: typeof of.checkedAt === 'string' ? of.checkedAt : null,
    runtimeVersion: typeof rt.version === 'string' ? rt.version : null,
    checks: [{ id: 'agent-runtime', ok: ready, required: true, message: ready ? 'ready' : (code ?? phase) }, ...officeChecks],
  };
}

export type ResultLine =
  | { key: 'settings.fullEnvironmentCheckFailed'; values: { reason: string } }
  | { key: 'settings.fullEnvironmentCheckPassed' }
  | { key: 'settings.fullEnvironmentCheckNotPassed'; values: { count: number } }
  | { key: 'settings.fullEnvironmentCheckManualHint' };

export function resultLine(report: EnvironmentReport | null, error: string | null): ResultLine {
  if (error !== null) return { key: 'settings.fullEnvironmentCheckFailed', values: { reason: error } };
  if (report === null) return { key: 'settings.fullEnvironmentCheckManualHint' };
  if (report.ok) return { key: 'settings.fullEnvironmentCheckPassed' };
  return {
    key: 'settings.fullEnvironmentCheckNotPassed',
    values: { count: report.checks.filter((c) => c.required && !c.ok).length },
  };
}

// The checks a failed full check lists: required and not ok, in the report's
// order. A message that is a stable code (no spaces, ASCII) is shown as such;
// any other message is free text of the back end and stays off the screen.
export const KNOWN_CHECKS = [
  'agent-runtime', 'officecli', 'office-skills', 'managed-python', 'python-office', 'pdfium', 'office-ocr',
  'office-browser-render', 'office-preparation',
] as const;

// The reason codes the checks answer, each read as one sentence of the page
// ("settings.fullEnvironmentCheckReasons." + the sentence); an unknown code
// reads as its item's own reason. The code itself stays in a tooltip.
const REASONS: Record<string, string> = {
  'OVX-RUNTIME-3001': 'runtimeNotReady',
  'OVX-RUNTIME-3003': 'damaged',
  office_runtime_binary_missing: 'missing',
  office_runtime_manifest_missing: 'missing',
  office_runtime_license_missing: 'missing',
  office_runtime_command_empty: 'missing',
  office_skills_missing: 'missing',
  office_browser_binary_missing: 'missing',
  office_browser_alias_missing: 'missing',
  office_runtime_hash_mismatch: 'damaged',
  office_runtime_size_mismatch: 'damaged',
  office_runtime_manifest_invalid: 'damaged',
  office_runtime_license_mismatch: 'damaged',
  office_browser_archive_hash_mismatch: 'damaged',
  office_browser_archive_size_mismatch: 'damaged',
  office_browser_binary_hash_mismatch: 'damaged',
  office_browser_binary_size_mismatch: 'damaged',
  office_browser_archive_layout_invalid: 'damaged',
  office_browser_layout_invalid: 'damaged',
  office_runtime_version_mismatch: 'outdated',
  pdfium_component_upgrade_required: 'outdated',
  pdfium_component_preparing: 'preparing',
  ocr_component_preparing: 'preparing',
  ocr_offline_models_missing: 'ocrModels',
  office_runtime_not_executable: 'notExecutable',
  office_runtime_health_check_failed: 'unhealthy',
  office_browser_probe_add_failed: 'unhealthy',
  office_browser_probe_create_failed: 'unhealthy',
  office_browser_probe_pdf_failed: 'unhealthy',
  office_browser_probe_render_failed: 'unhealthy',
  office_browser_post_install_probe_failed: 'unhealthy',
  office_runtime_timeout: 'timeout',
  office_browser_download_timeout: 'timeout',
  office_browser_download_failed: 'download',
  office_browser_download_client_failed: 'download',
  office_browser_install_failed: 'install',
  office_browser_extract_failed: 'install',
  office_browser_install_path_invalid: 'install',
  office_browser_path_invalid: 'install',
  office_browser_app_data_unavailable: 'install',
  office_runtime_unsupported_target: 'unsupported',
  office_browser_unsupported_target: 'unsupported',
  office_runtime_unavailable: 'unavailable',
};

export interface FailedCheck {
  id: string;
  known: boolean;
  code: string | null;
  // The sentence for the code, when the code is a known one.
  reason: string | null;
}

export function failedChecks(report: EnvironmentReport | null): FailedCheck[] {
  if (report === null || report.ok) return [];
  return report.checks
    .filter((c) => c.required && !c.ok)
    .map((c) => ({
      id: c.id,
      known: (KNOWN_CHECKS as readonly string[]).includes(c.id),
      code: /^[A-Za-z][A-Za-z0-9_-]{0,79}$/.test(c.message) ? c.message : null,
      reason: Object.hasOwn(REASONS, c.message) ? `settings.fullEnvironmentCheckReasons.${REASONS[c.message]}` : null,
    }));
}

// Byte counts as the disk line shows them ("412 MB", "50 GB").
export function formatBytes(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 || value >= 100 ? Math.round(value) : value.toFixed(1)} ${units[unit]}`;
}
