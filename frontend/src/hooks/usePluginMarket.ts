// The plugin market as the page sees it: one catalog of bundles, MCP
// servers, skills and agent packages built from their list commands (each
// source loads on its own, so one failing source leaves the others shown),
// their icons, the managed browser's status, and every command the plugin
// pages and the composer's "+" menu send. Failures reach the caller as
// client faults (invokeCommand).

import type { UnifiedPlugin } from '../lib/agentPluginSelection';
import { invokeCommand } from '../lib/invokeCommand';
import { listen } from '../shell';
import { normalizeClientFault, type ClientFault } from '../lib/clientFault';
import {
  bundleItem,
  isRow,
  mcpItem,
  MCP_BROWSER_ID,
  orderItems,
  packageItem,
  rows,
  skillItems,
  text,
  type CatalogItem,
  type Row,
} from '../lib/pluginCatalog';

export type CatalogSource = 'bundles' | 'mcp' | 'skills' | 'packages';
const SOURCE_COUNT = 4;

export interface Catalog {
  items: CatalogItem[];
  failures: Array<{ source: CatalogSource; fault: ClientFault }>;
  // The market list answered only installed plugins the market does not list
  // (or nothing): there is no market snapshot yet.
  marketNeverSynced: boolean;
}

// Each source gives its rows, or its fault.
async function source<T>(load: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; fault: ClientFault }> {
  try {
    return { ok: true, value: await load() };
  } catch (failure) {
    return { ok: false, fault: normalizeClientFault(failure) };
  }
}

export async function loadCatalog(): Promise<Catalog> {
  const [bundles, mcp, skills, packages, browser] = await Promise.all([
    source(() => invokeCommand<unknown>('plugin_market_list')),
    source(() => invokeCommand<unknown>('mcp_market_list_configured')),
    source(() => Promise.all([invokeCommand<unknown>('skill_list'), invokeCommand<unknown>('skill_catalog_list')])),
    source(() => invokeCommand<unknown>('agent_package_list', { sessionId: null })),
    getBrowserChromeStatus().catch(() => null),
  ]);
  const items: CatalogItem[] = [];
  const failures: Catalog['failures'] = [];
  const add = (made: Array<CatalogItem | null>) => {
    for (const p of made) if (p && !items.some((o) => o.routeId === p.routeId)) items.push(p);
  };
  const entries = bundles.ok ? rows(bundles.value) : [];
  if (bundles.ok) add(entries.map(bundleItem));
  else failures.push({ source: 'bundles', fault: bundles.fault });
  if (mcp.ok) add(rows(mcp.value).map(mcpItem));
  else failures.push({ source: 'mcp', fault: mcp.fault });
  if (skills.ok) add(skillItems(rows(skills.value[0]), rows(skills.value[1])));
  else failures.push({ source: 'skills', fault: skills.fault });
  if (packages.ok) add(rows(packages.value).map(packageItem));
  else failures.push({ source: 'packages', fault: packages.fault });
  const marketNeverSynced = bundles.ok && entries.every((e) => e.removedUpstream === true);
  return { items: withBrowserStatus(orderItems(items), browser), failures, marketNeverSynced };
}

// The composer's list: every plugin the catalog knows (the caller keeps the
// installed ones). A failing source leaves the others listed (the plugins
// page shows its fault); only when none answers does the list fail.
export async function listUnified(): Promise<UnifiedPlugin[]> {
  const catalog = await loadCatalog();
  if (catalog.failures.length === SOURCE_COUNT) throw catalog.failures[0].fault;
  return catalog.items;
}

export async function hydrateIcons<T extends UnifiedPlugin>(items: T[]): Promise<T[]> {
  const bundles = items.filter((p) => p.sourceKind === 'bundle').map((p) => p.id);
  if (bundles.length === 0) return items;
  const answer = await invokeCommand<unknown>('plugin_market_get_icons', { pluginIds: bundles });
  const icons = isRow(answer) ? answer : {};
  return items.map((p) => (typeof icons[p.id] === 'string' ? { ...p, iconDataUrl: icons[p.id] as string } : p));
}

export interface BrowserChromeStatus {
  enabled: boolean;
  state: string;
  profileReady: boolean;
}

const browserStatus = (answer: unknown): BrowserChromeStatus => {
  const row = isRow(answer) ? answer : {};
  return { enabled: row.enabled === true, state: text(row.state) ?? 'connection_failed', profileReady: row.profileReady === true };
};

export async function getBrowserChromeStatus(): Promise<BrowserChromeStatus> {
  return browserStatus(await invokeCommand<unknown>('browser_chrome_status'));
}

// A step of the browser connect as the back end reports it: "running" when
// it begins, "failed" when the connect ended there.
export interface BrowserConnectProgress {
  step: string;
  status: 'running' | 'failed';
}

export function onBrowserConnectProgress(handler: (progress: BrowserConnectProgress) => void): () => void {
  return listen('mcp:browser-connect-progress', (payload) => {
    const row = isRow(payload) ? payload : {};
    const step = text(row.step);
    const status = row.status === 'running' || row.status === 'failed' ? row.status : undefined;
    if (step && status) handler({ step, status });
  });
}

// The browser plugin's row follows the connector's own status (unreadable:
// as failed, the way its card reads it).
export function withBrowserStatus<T extends UnifiedPlugin>(items: T[], status: BrowserChromeStatus | null): T[] {
  return items.map((p) =>
    p.sourceKind === 'mcp' && p.id === MCP_BROWSER_ID
      ? { ...p, enabled: status?.enabled ?? false, connectionState: status?.state ?? 'connection_failed' }
      : p,
  );
}

const call = <T = unknown>(command: string, args?: Record<string, unknown>) => invokeCommand<T>(command, args);

// Every command of the plugin pages, by area.
export const pluginCommands = {
  syncMarket: () => call<Row>('plugin_market_sync', { force: true }),
  syncRegistry: () => call<Row>('mcp_market_sync_remote', { limit: null }),
  bundleDetail: (pluginId: string) => call<Row>('plugin_market_get_detail', { pluginId }),
  bundlePreflight: (pluginId: string) => call<Row>('plugin_preflight', { request: { pluginId } }),
  bundleInstall: (pluginId: string, acknowledgeRisks: boolean) =>
    call<Row>('plugin_install', { request: { pluginId, acknowledgeRisks } }),
  bundleUpdate: (pluginId: string) => call<Row>('plugin_update', { pluginId }),
  bundleUninstall: (pluginId: string) => call<Row>('plugin_uninstall', { pluginId }),
  bundleSetEnabled: (pluginId: string, enabled: boolean) => call<Row>(enabled ? 'plugin_enable' : 'plugin_disable', { pluginId }),
  bundleSetComponent: (pluginId: string, kind: string, path: string, enabled: boolean) =>
    call<Row>('plugin_set_component_enabled', { request: { pluginId, kind, path, enabled } }),

  mcpDraft: (pluginId: string) => call<Row>('mcp_plugin_get_config_draft', { pluginId }),
  mcpReadiness: (pluginId: string) => call<Row>('mcp_plugin_get_enable_readiness', { pluginId }),
  mcpTest: (pluginId: string) => call<Row>('mcp_plugin_test_connection', { pluginId }),
  mcpInstallDraft: (pluginId: string) => call<Row>('mcp_plugin_install_draft', { pluginId }),
  mcpRemoveDraft: (pluginId: string) => call<unknown>('mcp_plugin_remove_draft', { pluginId }),
  // Typed values go to the back end, which keeps secret ones in the Secret
  // Service only; blank fields keep what was stored before.
  mcpEnable: (pluginId: string, inputValues: Record<string, string>, autoConnect = true) =>
    call<Row>('mcp_plugin_enable', { request: { pluginId, inputValues, autoConnect } }),
  mcpDisable: (pluginId: string) => call<unknown>('mcp_plugin_disable', { pluginId }),
  mcpEvents: (limit = 100) => call<unknown>('mcp_market_list_events', { limit }),
  mcpTools: () => call<unknown>('capability_node_list'),
  oauthStatus: (pluginId: string) => call<Row>('mcp_oauth_status', { pluginId }),
  oauthAuthorize: (pluginId: string, remoteUrl: string, clientId: string | null, clientSecret: string | null) =>
    call<Row>('mcp_oauth_authorize', { request: { pluginId, remoteUrl, clientId, clientSecret, scopes: null } }),
  oauthRevoke: (pluginId: string) => call<Row>('mcp_oauth_revoke', { pluginId }),
  browserStatus: getBrowserChromeStatus,
  browserConnect: async () => browserStatus(await call('browser_chrome_connect')),
  browserDisconnect: async () => browserStatus(await call('browser_chrome_disconnect')),
  browserForget: async () => browserStatus(await call('browser_chrome_forget')),

  importPrepare: (source: { kind: 'json'; mcpJson: string } | { kind: 'file'; path: string }) =>
    call<Row>('mcp_config_prepare_import', { request: { source, origin: 'plugin' } }),
  importApply: (previewId: string) => call<unknown>('mcp_config_apply_import', { previewId }),
  importDiscard: (previewId: string) => call<unknown>('mcp_config_discard_import', { previewId }),
  // True when written, false when the save dialog was cancelled.
  saveMcpJson: (configs: unknown[]) => call<boolean>('mcp_config_save_json', { configs }),

  skillCreate: (name: string, description: string) => call<Row>('skill_create_template', { name, description }),
  skillGenerate: (name: string, description: string, instructions: string) =>
    call<Row>('skill_generate_from_description', { name, description, instructions }),
  skillImport: (sourcePath: string) => call<Row>('skill_import_from_path', { sourcePath }),
  skillUninstall: (skillId: string) => call<Row>('skill_uninstall', { skillId }),
  skillInstallOfficial: (skillId: string) => call<Row>('skill_install_official', { request: { skillId } }),
  skillCandidates: () => call<unknown>('skill_candidate_list', { status: null }),
  skillCandidateDecide: (decision: 'approve' | 'reject' | 'revert', candidateId: string) =>
    call<Row>(`skill_candidate_${decision}`, { candidateId }),
  memoryProfiles: () => call<unknown>('memory_v2_list_profiles'),

  packageInstall: (source: string, trustConfirmed: boolean) =>
    call<Row>('agent_package_install', { request: { source, scope: 'user', sessionId: null, trustConfirmed } }),
  packageUpdate: (packageId: string) => call<Row>('agent_package_update', { request: { packageId, sessionId: null } }),
  packageRemove: (packageId: string) => call<unknown>('agent_package_remove', { request: { packageId, sessionId: null } }),
  packageSetEnabled: (packageId: string, enabled: boolean) =>
    call<Row>('agent_package_set_enabled', { request: { packageId, enabled, sessionId: null } }),
};

// One object for the page's life, so callers may keep it in their effects' dependencies.
const market = { listUnified, hydrateIcons, loadCatalog, commands: pluginCommands };

export function usePluginMarket() {
  return market;
}
