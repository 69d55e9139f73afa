// The plugin store: one folder per installed plugin under "plugins" of the
// data directory, each with its lock file "orvane.lock.json"; hidden folders
// are working folders of the plugin commands and never count as installed.
// Every JSON file others read is replaced whole by write_json_atomic, so
// readers take no lock; changes hold the plugin lifecycle lock, which is the
// MCP runtime's own.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "plugin_market/records.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::plugin_market {

inline constexpr std::string_view kLockFileName = "orvane.lock.json";

std::filesystem::path installed_plugins_root(const std::filesystem::path& data_dir);

Outcome<PluginInstallLock> read_install_lock(const std::filesystem::path& plugin_dir);

using InstalledLock = std::pair<std::filesystem::path, PluginInstallLock>;

// Readable installed plugins, folders in ascending byte order of their names.
std::vector<InstalledLock> installed_locks(const std::filesystem::path& data_dir);
// "<folder>: <reader's text>" for every plugin folder whose lock fails.
std::vector<std::string> installed_lock_issues(const std::filesystem::path& data_dir);

// Pretty JSON into a hidden sibling, flushed, renamed over the target, and
// the folder flushed: the target is always either the old or the new whole
// content, also across a power loss.
Outcome<void> write_json_atomic(const std::filesystem::path& target, const ordered_json& value);

// A working folder away with all its content; a failure leaves it for the
// start-up clean-up or the next run.
void remove_quietly(const std::filesystem::path& path);

runtime::AsyncMutex& plugin_lifecycle_lock();

}  // namespace orvane::plugin_market
