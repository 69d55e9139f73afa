// How a capability node is named on the page: a built-in tool by its name in
// the catalogue, an MCP tool by its own name with its server beside it, any
// other by its title. The id is kept as the secondary line only where it
// says more than the name does; an MCP tool's line names its server.

import type { TFunction } from 'i18next';

export interface CapabilityNode {
  capabilityId?: string;
  title?: string;
  source?: { category?: string; providerId?: string };
  [key: string]: unknown;
}

export interface CapabilityLabel {
  name: string;
  // A line under the name: the id where it differs from the name.
  detail: string | null;
  // The MCP server the tool comes from, named on that line in its place.
  server: string | null;
  // The name came from outside the app (an MCP server's own tool name).
  external: boolean;
}

const MCP_ID = /^mcp::(.+?)::(.+)$/;

export const capabilityIdOf = (node: CapabilityNode): string => String(node.capabilityId ?? '');

export function capabilityLabel(t: TFunction, node: CapabilityNode): CapabilityLabel {
  const id = capabilityIdOf(node);
  const mcp = MCP_ID.exec(id);
  if (mcp) return { name: mcp[2], detail: null, server: mcp[1], external: true };
  // Catalogue keys cannot hold the dots of an id.
  const key = `nodes.tools.${id.replaceAll('.', '_')}`;
  const known = t(key, { defaultValue: '' });
  if (known) return { name: known, detail: id, server: null, external: false };
  const title = typeof node.title === 'string' && node.title.trim() ? node.title.trim() : id;
  return { name: title, detail: title === id ? null : id, server: null, external: true };
}
