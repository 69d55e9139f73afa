// The least of the plugin market the composer needs: one unified list of the
// installed bundles, MCP servers, skills and agent packages, their icons, and
// the managed browser's status. Any failing source fails the list.

import { agentPluginSelectionId, type UnifiedPlugin } from '../lib/agentPluginSelection';
import { invokeCommand } from '../lib/invokeCommand';

type Row = Record<string, unknown>;
const rows = (v: unknown): Row[] => (Array.isArray(v) ? v.filter((r): r is Row => typeof r === 'object' && r !== null) : []);
const text = (v: unknown) => (typeof v === 'string' ? v : null);

function unified(kind: UnifiedPlugin['sourceKind'], row: Row): UnifiedPlugin | null {
  const id = text(row.id) ?? text(row.name);
  if (!id) return null;
  const skills = Array.isArray(row.skillNames) ? row.skillNames.filter((s): s is string => typeof s === 'string') : undefined;
  const plugin: UnifiedPlugin = {
    id,
    sourceKind: kind,
    routeId: `${encodeURIComponent(kind)}:${id}`,
    name: text(row.name) ?? text(row.displayName) ?? id,
    description: text(row.description),
    provider: text(row.provider),
    installed: row.installed !== false,
    enabled: row.enabled !== false,
  };
  if (skills) plugin.skillNames = skills;
  if (kind === 'skill') plugin.skillNames ??= [plugin.name];
  if (kind === 'mcp') plugin.mcp = { status: text(row.status) ?? undefined };
  return plugin;
}

export async function listUnified(): Promise<UnifiedPlugin[]> {
  const [bundles, mcp, skills, packages] = await Promise.all([
    invokeCommand<unknown>('plugin_market_list'),
    invokeCommand<unknown>('mcp_market_list_configured'),
    invokeCommand<unknown>('skill_list'),
    invokeCommand<unknown>('agent_package_list', { sessionId: null }),
  ]);
  const out: UnifiedPlugin[] = [];
  const add = (kind: UnifiedPlugin['sourceKind'], list: unknown) => {
    for (const row of rows(isRowWith(list, 'items') ?? list)) {
      const p = unified(kind, row);
      if (p && !out.some((o) => agentPluginSelectionId(o) === agentPluginSelectionId(p))) out.push(p);
    }
  };
  add('bundle', bundles);
  add('mcp', mcp);
  add('skill', skills);
  add('pi_package', packages);
  return out;
}

function isRowWith(v: unknown, key: string): unknown {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Row)[key] : undefined;
}

export async function hydrateIcons(items: UnifiedPlugin[]): Promise<UnifiedPlugin[]> {
  const bundles = items.filter((p) => p.sourceKind === 'bundle').map((p) => p.id);
  if (bundles.length === 0) return items;
  const answer = await invokeCommand<unknown>('plugin_market_get_icons', { pluginIds: bundles });
  const icons = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  return items.map((p) => (typeof icons[p.id] === 'string' ? { ...p, iconDataUrl: icons[p.id] as string } : p));
}

export async function getBrowserChromeStatus(): Promise<{ enabled: boolean; state: string }> {
  const answer = await invokeCommand<Row>('browser_chrome_status');
  return { enabled: answer?.enabled === true, state: text(answer?.state) ?? 'connection_failed' };
}

export function usePluginMarket() {
  return { listUnified, hydrateIcons, getBrowserChromeStatus };
}
