// What the page calls a tool: a built-in tool by its name in the catalogue,
// an MCP tool by its own name and its server (never the registry's joined
// alias), anything else as it came.

import type { TFunction } from 'i18next';
import { mcpAliasPart } from './pluginCatalog';

const BUILT_IN = new Set(['read', 'bash', 'edit', 'write', 'ls', 'grep', 'find', 'internet_search', 'session_search']);

export interface ShownTool {
  name: string;
  server: string | null;
}

// `server` is the MCP server's own name where the caller knows it; else the
// alias's middle part stands for it.
export function shownTool(t: TFunction, id: string, server?: string | null): ShownTool {
  if (BUILT_IN.has(id)) return { name: t(`chat.agentRuntime.tools.${id}`), server: null };
  if (server) {
    const prefix = `mcp__${mcpAliasPart(server)}__`;
    if (id.startsWith(prefix) && id.length > prefix.length) return { name: id.slice(prefix.length), server };
  }
  const alias = /^mcp__(.+?)__(.+)$/.exec(id);
  return alias ? { name: alias[2], server: alias[1] } : { name: id, server: null };
}

export const toolLabel = (t: TFunction, id: string, server?: string | null) => shownTool(t, id, server).name;
