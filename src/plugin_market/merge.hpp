// The install state of the user's plugins joined, in memory, to the market's
// entries: an entry and a lock belong together when their names are equal.
// Installed plugins the market no longer lists are appended as entries of
// their own. Nothing here writes a file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

void merge_install_state(const std::filesystem::path& data_dir, std::vector<PluginMarketEntry>& entries);
void merge_removed_installed_entries(const std::filesystem::path& data_dir, std::vector<PluginMarketEntry>& entries);

// Both merges, on the snapshot's entries.
void merge_installed(const std::filesystem::path& data_dir, std::vector<PluginMarketEntry>& entries);

// The first merged entry whose id or name is `text`.
Outcome<PluginMarketEntry> find_market_entry(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace orvane::plugin_market
