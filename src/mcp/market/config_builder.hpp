// The stored configuration a plugin enable builds from the catalog entry, its
// resolved draft, the row stored before and the values the user typed. Secret
// values go to the MCP secret store with their reference rows on the way; the
// row itself is left to the caller to save.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "mcp/market/drafts.hpp"
#include "mcp/market/services.hpp"

namespace orvane::mcp::market {

struct McpPluginEnableRequest {
  std::string plugin_id;
  std::map<std::string, std::string> input_values;
  bool auto_connect = true;
};

struct BuiltPersistedConfig {
  PersistedMcpConfig config;
  // Every secret account this build overwrote, with the value it held before
  // (none when there was no entry), so a failed enable can put them back.
  std::map<std::string, std::optional<std::string>> replaced_secrets;
};

runtime::Task<Text<BuiltPersistedConfig>> build_persisted_config(storage::StorageEngine& storage,
                                                                 mcp::secret_store::McpSecretStore& secrets,
                                                                 const McpMarketPlugin& plugin,
                                                                 const McpPluginEnableRequest& request);

}  // namespace orvane::mcp::market
