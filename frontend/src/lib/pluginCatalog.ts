// One row per plugin a user can have, whatever its source: market bundles,
// MCP servers (catalog, registry and configured ones), skills (installed and
// official) and agent packages. Each row keeps its source's own record; the
// state is derived here once, so the list, the detail page and the composer
// read the same answer. Every record from the back end is read defensively.

import type { UnifiedPlugin } from './agentPluginSelection';

export type Row = Record<string, unknown>;
export const isRow = (v: unknown): v is Row => typeof v === 'object' && v !== null && !Array.isArray(v);
export const rows = (v: unknown): Row[] => (Array.isArray(v) ? v.filter(isRow) : []);
export const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
export const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);

export type SourceKind = UnifiedPlugin['sourceKind'];
export type PluginState = 'not_installed' | 'installed' | 'enabled' | 'disabled' | 'needs_config' | 'failed' | 'unavailable';
export const PLUGIN_FILTERS = ['all', 'mcp', 'skill', 'installed'] as const;
export type PluginFilter = (typeof PLUGIN_FILTERS)[number];

export interface CatalogItem extends UnifiedPlugin {
  state: PluginState;
  category: string | null;
  version: string | null;
  updateAvailable: boolean;
  official: boolean;
  // The source's own record: a market entry, an MCP plugin, a skill summary
  // (with its official catalog row under `catalog`) or a package record.
  record: Row;
}

export const routeIdOf = (kind: SourceKind, id: string) => `${encodeURIComponent(kind)}:${id}`;

// The detail page's path; the whole routeId is encoded so ids with "/" or
// "?" stay one path segment.
export const detailPath = (routeId: string) => `/plugins/${encodeURIComponent(routeId)}`;

export function parseFilter(value: string | null): PluginFilter {
  return (PLUGIN_FILTERS as readonly string[]).includes(value ?? '') ? (value as PluginFilter) : 'all';
}

function item(kind: SourceKind, id: string, record: Row, fields: Partial<CatalogItem> & Pick<CatalogItem, 'name' | 'state'>): CatalogItem {
  const installed = fields.state !== 'not_installed' && fields.state !== 'unavailable';
  return {
    id,
    sourceKind: kind,
    routeId: routeIdOf(kind, id),
    description: null,
    provider: null,
    installed,
    enabled: fields.state === 'enabled',
    category: null,
    version: null,
    updateAvailable: false,
    official: false,
    record,
    ...fields,
  };
}

export function bundleItem(entry: Row): CatalogItem | null {
  const id = text(entry.id);
  if (!id) return null;
  const installed = entry.installed === true;
  return item('bundle', id, entry, {
    name: text(entry.displayName) ?? text(entry.name) ?? id,
    description: text(entry.description),
    provider: text(entry.author),
    state: !installed ? 'not_installed' : entry.enabled === true ? 'enabled' : 'disabled',
    skillNames: texts(entry.skillNames),
    category: text(entry.category),
    version: text(entry.installedVersion) ?? text(entry.version),
    updateAvailable: installed && entry.updateAvailable === true,
    official: isRow(entry.source) && entry.source.official === true,
  });
}

const MCP_STATES: Record<string, PluginState> = {
  market: 'not_installed',
  draft: 'installed',
  enabled: 'enabled',
  needs_config: 'needs_config',
  failed: 'failed',
  unavailable: 'unavailable',
};
export const MCP_BROWSER_ID = 'playwright';

export function mcpItem(plugin: Row): CatalogItem | null {
  const id = text(plugin.id);
  if (!id) return null;
  const status = text(plugin.status) ?? 'market';
  return item('mcp', id, plugin, {
    name: text(plugin.displayName) ?? id,
    description: text(plugin.description),
    provider: text(plugin.provider),
    state: MCP_STATES[status] ?? 'unavailable',
    mcp: { status },
    category: text(plugin.category),
    official: plugin.officialStatus === 'official' || plugin.officialStatus === 'verified',
  });
}

// Installed skills by name; official catalog rows join the installed skill of
// the same name (or id) and are rows of their own until installed.
export function skillItems(installed: Row[], catalog: Row[]): CatalogItem[] {
  const out: CatalogItem[] = [];
  const byName = new Map<string, CatalogItem>();
  for (const summary of installed) {
    const name = text(summary.name);
    if (!name || byName.has(name.toLowerCase())) continue;
    const skill = item('skill', name, { summary }, { name, description: text(summary.description), state: 'enabled', skillNames: [name] });
    byName.set(name.toLowerCase(), skill);
    out.push(skill);
  }
  for (const row of catalog) {
    const id = text(row.id);
    if (!id) continue;
    const source = isRow(row.source) ? row.source : {};
    const name = text(row.name) ?? id;
    const same = row.installed === true ? (byName.get(name.toLowerCase()) ?? byName.get(id.toLowerCase())) : undefined;
    if (same) {
      Object.assign(same, { official: true, provider: text(source.name), category: text(row.category), record: { ...same.record, catalog: row } });
      continue;
    }
    out.push(
      item('skill', id, { catalog: row }, {
        name,
        description: text(row.description),
        provider: text(source.name),
        state: row.installed === true ? 'enabled' : 'not_installed',
        skillNames: row.installed === true ? [name] : [],
        category: text(row.category),
        official: true,
      }),
    );
  }
  return out;
}

export function packageItem(record: Row): CatalogItem | null {
  const id = text(record.packageId);
  if (!id) return null;
  return item('pi_package', id, record, {
    name: text(record.source) ?? id,
    provider: text(record.scope),
    state: record.enabled === false ? 'disabled' : 'enabled',
  });
}

// Installed first, each group in source order.
export function orderItems(items: CatalogItem[]): CatalogItem[] {
  return [...items.filter((i) => i.installed), ...items.filter((i) => !i.installed)];
}

export function filterItems(items: CatalogItem[], filter: PluginFilter, search: string): CatalogItem[] {
  const needle = search.trim().toLowerCase();
  return items.filter((i) => {
    if (filter === 'mcp' && i.sourceKind !== 'mcp') return false;
    if (filter === 'skill' && i.sourceKind !== 'skill') return false;
    if (filter === 'installed' && !i.installed) return false;
    if (!needle) return true;
    return [i.name, i.description, i.provider, i.id, i.category].some((f) => f?.toLowerCase().includes(needle));
  });
}

// The registry name part of an MCP server, as tool aliases carry it.
export function mcpAliasPart(name: string): string {
  const part = name
    .replace(/[A-Z]/g, (c) => c.toLowerCase())
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
  return part || 'unknown';
}

export interface McpTool {
  alias: string;
  title: string;
  description: string;
}

// The tools an MCP server published, out of the capability nodes.
export function mcpToolsOf(nodes: unknown, serverName: string): McpTool[] {
  const prefix = `mcp__${mcpAliasPart(serverName)}__`;
  return rows(nodes)
    .filter((n) => {
      const source = isRow(n.source) ? n.source : {};
      // The registry names an MCP tool's provider "mcp:" + the server name.
      if (source.category === 'mcp' && text(source.providerId)) return source.providerId === `mcp:${serverName}`;
      return (text(n.llmAlias) ?? '').startsWith(prefix);
    })
    .map((n) => ({ alias: text(n.llmAlias) ?? text(n.runtimeToolId) ?? '', title: text(n.title) ?? '', description: text(n.description) ?? '' }));
}

// An enable failure record of an MCP server ("OVX-MCP-600x" and its stage).
export function mcpFailureCode(value: unknown): string | null {
  const code = isRow(value) ? text(value.code) : null;
  return code && /^OVX-MCP-\d{4}$/.test(code) ? code : null;
}
