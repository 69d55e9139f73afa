// Where the application keeps its data and logs on Linux: the XDG data
// directory stands in for the macOS application-support folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <optional>

namespace orvane::platform::paths {

inline constexpr const char* kIdentifier = "com.orvanix.desktop";

// $XDG_DATA_HOME/com.orvanix.desktop (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/com.orvanix.desktop; none without either.
std::optional<std::filesystem::path> app_data_dir();

// The application's cache folder: $XDG_CACHE_HOME/com.orvanix.desktop (an
// absolute XDG_CACHE_HOME only), else $HOME/.cache/com.orvanix.desktop;
// created private (0700) when missing. The error text says why not.
std::expected<std::filesystem::path, std::string> app_cache_dir();

// The user's home directory ($HOME when set and absolute); none otherwise.
std::optional<std::filesystem::path> home_dir();

// The application's resource folder: ORVANE_RESOURCE_DIR when set, else the
// folder "resources" beside the executable.
std::expected<std::filesystem::path, std::string> resource_dir();

}  // namespace orvane::platform::paths
