// A plugin's components as found in the repository archive at sync time, and
// whether each is in effect for an installed plugin: the plugin switched on
// and the component's key not switched off in "componentStates".
#pragma once

#include <string_view>
#include <vector>

#include "commands/plugin_market/archive.hpp"
#include "commands/plugin_market/records.hpp"

namespace orvane::commands::plugin_market {

// At most one per kind, in kind order, every one switched off.
std::vector<PluginComponent> discover_components(const ArchiveFiles& files, std::string_view plugin_dir,
                                                 const PluginManifest& manifest);

bool component_is_enabled(const PluginInstallLock& lock, const PluginComponent& component);

void apply_component_states(PluginMarketEntry& entry, const PluginInstallLock& lock);

}  // namespace orvane::commands::plugin_market
