// Switching an installed plugin on or off as a whole, or one of its
// components, in its lock file. Enabling switches every component on and
// builds the plugin's projection first, so a plugin that cannot be projected
// cannot be enabled. Callers hold the plugin lifecycle lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

Outcome<PluginOperationResult> set_enabled(const std::filesystem::path& data_dir, std::string_view plugin_id,
                                           bool enabled);
Outcome<PluginOperationResult> set_component_enabled(const std::filesystem::path& data_dir,
                                                     const PluginComponentStateRequest& request);

}  // namespace orvane::plugin_market
