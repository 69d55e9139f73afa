// The MCP servers of installed plugin bundles: each declared server becomes a
// stored configuration the bundle owns (source "bundle", its manifest's
// secrets moved into the credential store at once), is connected like any
// plugin, and goes again with its credentials and OAuth entries when the
// bundle stops declaring it. Callers hold the plugin lifecycle lock; the MCP
// lifecycle lock is not taken here. A row whose recorded owner changed is
// never activated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/market/command_resolution.hpp"
#include "mcp/market/drafts.hpp"
#include "mcp/market/services.hpp"
#include "plugin_market/bundle_mcp.hpp"

namespace orvane::mcp::market {

using plugin_market::BundleMcpServerSpec;

// "bundle_env_" + the first 16 hexadecimal digits of SHA-256(name).
std::string bundle_env_input_key(std::string_view variable);

runtime::Task<Text<void>> save_bundle_persisted_config(storage::StorageEngine& storage, const BundleMcpServerSpec& spec,
                                                       const PersistedMcpConfig& row, std::string status,
                                                       std::optional<std::string> last_error);

runtime::Task<Text<void>> reconcile_bundle_mcp_bindings_locked(runtime::Runtime& rt, const platform::Shell& shell,
                                                               const McpServices& services,
                                                               std::vector<BundleMcpServerSpec> declared,
                                                               std::vector<std::string> previously_owned);

runtime::Task<Text<void>> remove_bundle_mcp_server(const McpServices& services, std::string server_id);
runtime::Task<Text<void>> remove_bundle_mcp_bindings_locked(const McpServices& services,
                                                            std::vector<std::string> server_ids);

}  // namespace orvane::mcp::market
