// A plugin's icon: its own picture when the market has one, else a glyph by
// kind.
import type { UnifiedPlugin } from '../lib/agentPluginSelection';
import { Icon } from './Icon';

export function PluginArtwork({ plugin, size = 20 }: { plugin: UnifiedPlugin; size?: number }) {
  if (plugin.iconDataUrl) return <img src={plugin.iconDataUrl} width={size} height={size} alt="" className="plugin-artwork" />;
  return <Icon name={plugin.sourceKind === 'mcp' ? 'plug' : plugin.sourceKind === 'skill' ? 'sparkle' : 'cube'} size={size} />;
}
