// The MCP servers an installed plugin bundle declares (its ".mcp.json" files
// and the agent manifest's "mcpServers"), each normalised into one spec with
// its id, launch data or address, credentials and a verdict. Specs are never
// stored: the lock's "mcpServerIds" records, at installation, the id each
// declared name received. Ids depend only on the plugin id and the declared
// name. A spec has no printed form: its bearer token and env values are
// secrets, and logs name ids only.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

struct BundleMcpResolution {
  enum class Kind { Ready, NeedsInputs, Playwright, Invalid };
  Kind kind = Kind::Ready;
  std::vector<std::string> inputs;  // NeedsInputs: ascending, once each
  std::string message;              // Invalid: shown to the user
  bool operator==(const BundleMcpResolution&) const = default;
};

enum class BundleMcpAuthKind { None, Secrets, OAuth };

struct BundleMcpServerSpec {
  BundleMcpResolution resolution;
  std::string plugin_id;
  std::string name;  // as declared
  std::string id;    // "playwright", or "bundle-" + 32 hexadecimal digits
  std::vector<std::string> args;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::optional<std::string> bearer_token;
  std::map<std::string, std::string> env;
  bool is_http = false;  // Streamable HTTP at `url`
  BundleMcpAuthKind credential_kind = BundleMcpAuthKind::None;
  bool operator==(const BundleMcpServerSpec&) const = default;
};

inline constexpr std::string_view kPlaywrightServerId = "playwright";

bool value_contains_placeholder(std::string_view text);

Outcome<nlohmann::json> read_bundle_mcp_value(const std::filesystem::path& plugin_dir, std::string_view declared_path);

// Adds the document's servers by declared name; a name declared twice must
// be declared identically.
Outcome<void> merge_bundle_mcp_value(std::string_view plugin_id, const nlohmann::json& document,
                                     std::map<std::string, BundleMcpServerSpec>& specs);

// The specs of the plugin's MCP components in effect, by declared name;
// none when the plugin is disabled. The files are checked against the lock.
Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_specs_for_lock(const std::filesystem::path& plugin_dir,
                                                                    const PluginInstallLock& lock);
// The same for a caller that has just checked the owned files itself.
Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_specs_of_checked_files(const std::filesystem::path& plugin_dir,
                                                                            const PluginInstallLock& lock);
Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_specs_for_plugin(const std::filesystem::path& data_dir,
                                                                      std::string_view plugin_id);

// Every server the bundle can contribute: the specs as if the plugin and all
// its MCP components were switched on.
Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_declared_specs(const std::filesystem::path& plugin_dir,
                                                                    const PluginInstallLock& lock);

// Declared name to id for every server the bundle can contribute, as if the
// plugin and all its MCP components were switched on.
Outcome<std::map<std::string, std::string>> bundle_mcp_server_ids_for_install(const std::filesystem::path& plugin_dir,
                                                                              const PluginInstallLock& lock);
// The ids the plugin owns ("playwright" never among them).
Outcome<std::vector<std::string>> bundle_mcp_owned_server_ids(const std::filesystem::path& plugin_dir,
                                                              const PluginInstallLock& lock);
Outcome<std::vector<std::string>> bundle_mcp_owned_server_ids_for_plugin(const std::filesystem::path& data_dir,
                                                                         std::string_view plugin_id);

void collect_mcp_names(const nlohmann::json& document, std::set<std::string>& names);
std::vector<std::string> installed_plugin_mcp_names(const std::filesystem::path& plugin_dir,
                                                    const PluginInstallLock& lock);

}  // namespace orvane::plugin_market
