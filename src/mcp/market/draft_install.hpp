// Adding a catalog plugin to the configured plugins without connecting it (a
// draft row with no inputs and no references), and taking an unconnected one
// away with its credential references and the secrets they point to. Both
// run under the MCP lifecycle lock.
#pragma once

#include <string>

#include "mcp/market/catalog.hpp"
#include "mcp/market/services.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::market {

runtime::Task<Text<McpMarketPlugin>> install_draft_persisted(storage::StorageEngine& storage, std::string plugin_id);
runtime::Task<Text<McpMarketPlugin>> remove_draft_persisted(storage::StorageEngine& storage,
                                                            mcp::secret_store::McpSecretStore& secrets,
                                                            std::string plugin_id);

}  // namespace orvane::mcp::market
