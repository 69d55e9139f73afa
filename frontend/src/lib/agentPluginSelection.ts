// The plugins a user picked for the next message, in the order picked. The
// ids sent to the back end are the source kind, ":" and the plugin id.

export interface UnifiedPlugin {
  id: string;
  sourceKind: 'bundle' | 'mcp' | 'skill' | 'pi_package';
  routeId: string;
  name: string;
  description?: string | null;
  provider?: string | null;
  installed: boolean;
  enabled: boolean;
  skillNames?: string[];
  mcp?: { status?: string } | null;
  connectionState?: string | null;
  iconDataUrl?: string | null;
}

export const agentPluginSelectionId = (plugin: UnifiedPlugin) => `${plugin.sourceKind}:${plugin.id}`;

export const agentPluginIsSelected = (selection: UnifiedPlugin[], plugin: UnifiedPlugin) =>
  selection.some((p) => p.routeId === plugin.routeId);

export function setAgentPluginSelected(selection: UnifiedPlugin[], plugin: UnifiedPlugin, on: boolean): UnifiedPlugin[] {
  const rest = selection.filter((p) => p.routeId !== plugin.routeId);
  return on ? [...rest, plugin] : rest;
}
