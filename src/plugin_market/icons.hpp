// Plugin logos as "data:" URLs for an <img> source: fetched once from the
// repository's raw files at the entry's pinned commit, checked (size, no
// active content in SVG), cached under "plugin-market/icons" by the SHA-256
// of the URL, and served from the cache afterwards. Only entries of the
// official repository have icons.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/fwd.hpp"
#include "plugin_market/records.hpp"
#include "runtime/runtime.hpp"

namespace orvane::plugin_market {

inline constexpr std::size_t kMaxIconBytes = 2'097'152;

std::filesystem::path plugin_icon_cache_root(const std::filesystem::path& data_dir);

// (MIME type, cache extension) by the last component's extension.
std::optional<std::pair<std::string, std::string>> plugin_icon_mime(std::string_view logo_path);

Outcome<void> validate_plugin_icon(std::string_view bytes, std::string_view mime);

// A data URL, nothing when the entry has no icon, or a message.
runtime::Task<Outcome<std::optional<std::string>>> load_plugin_icon(http::Client& client,
                                                                   std::filesystem::path data_dir,
                                                                   PluginMarketEntry entry);

}  // namespace orvane::plugin_market
