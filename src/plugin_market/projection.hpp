// The agent's view of an installed plugin: a content-addressed copy of its
// owned files under "plugin-runtime/<name>/<16 hex>", without the files of
// switched-off components and with the agent manifest trimmed to match. The
// folder name digests the plugin's identity, switches and file hashes, so an
// unchanged state reuses its folder and a committed folder is never changed.
// The copy writes the bytes it hashed against the lock, not a second read.
// Also the skill folders of loadable plugins and their skill names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

// Enabled, and not waiting for install-time authentication without an MCP component.
bool is_loadable(const PluginInstallLock& lock);

std::string projection_digest(const PluginInstallLock& lock);

// The owned files a projection of this lock keeps: safe paths not under a
// switched-off component's path. Resource selection draws from these only.
std::vector<std::string> projected_file_paths(const PluginInstallLock& lock);

Outcome<std::filesystem::path> runtime_projection(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& plugin_dir,
                                                  const PluginInstallLock& lock);
// The same for a caller that has just checked the owned files itself (the
// agent snapshot): the check is not repeated; copied bytes are still verified.
Outcome<std::filesystem::path> runtime_projection_of_checked_files(const std::filesystem::path& data_dir,
                                                                   const std::filesystem::path& plugin_dir,
                                                                   const PluginInstallLock& lock);

// A finished staging folder renamed to `target`. When the rename fails
// because `target` now exists (another binding committed the same digest
// first), that projection is reused. The staging folder never outlives it.
Outcome<std::filesystem::path> commit_runtime_projection(const std::filesystem::path& staging,
                                                         const std::filesystem::path& target);

std::vector<std::filesystem::path> installed_skill_roots(const std::filesystem::path& data_dir);

std::vector<std::string> installed_plugin_skill_names(const std::filesystem::path& plugin_dir,
                                                      const PluginInstallLock& lock);

}  // namespace orvane::plugin_market
