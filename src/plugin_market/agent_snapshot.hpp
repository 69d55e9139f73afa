// What the agent loads from installed plugins: for a selection of plugin ids,
// each plugin's projection folder, the paths of its skills, extensions,
// prompts and themes inside it, the "mcp:" ids of its bundle MCP servers and
// one hash over all of it (the folders' location excluded, so the hash is
// the same on every machine). The selection is strict: a plugin that is not
// installed, not enabled, waiting for install-time authentication, damaged
// or missing a declared resource fails the whole snapshot.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

struct AgentPluginPackageMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string commit;
  std::string content_hash;
  std::filesystem::path root;
};

struct AgentPluginSnapshot {
  std::vector<AgentPluginPackageMetadata> plugins;
  std::vector<std::filesystem::path> skills;
  std::vector<std::filesystem::path> extensions;
  std::vector<std::filesystem::path> prompts;
  std::vector<std::filesystem::path> themes;
  std::vector<std::string> mcp_plugin_ids;
  std::string hash;
};

Outcome<AgentPluginSnapshot> selected_agent_plugin_snapshot(const std::filesystem::path& data_dir,
                                                            const std::vector<std::string>& plugin_ids);
Outcome<AgentPluginSnapshot> enabled_agent_plugin_snapshot(const std::filesystem::path& data_dir);

// (pluginId, name) of every installed plugin that is switched off.
std::vector<std::pair<std::string, std::string>> disabled_agent_plugin_catalog(const std::filesystem::path& data_dir);

}  // namespace orvane::plugin_market
