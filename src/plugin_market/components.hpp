// A plugin's components as found in the repository archive at sync time, and
// whether each is in effect for an installed plugin: the plugin switched on
// and the component's key not switched off in "componentStates".
#pragma once

#include <string_view>
#include <vector>

#include "plugin_market/archive.hpp"
#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

// At most one per kind, in kind order, every one switched off.
std::vector<PluginComponent> discover_components(const ArchiveFiles& files, std::string_view plugin_dir,
                                                 const PluginManifest& manifest);

bool component_is_enabled(const PluginInstallLock& lock, const PluginComponent& component);

void apply_component_states(PluginMarketEntry& entry, const PluginInstallLock& lock);

}  // namespace orvane::plugin_market
