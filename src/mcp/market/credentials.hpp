// Secrets typed into the market: the value goes to the MCP secret store under
// "mcp:<plugin>:<key>", and connector_credentials gets a reference row whose
// encrypted_data is only a locator of that entry, never the secret.
#pragma once

#include <string>

#include "mcp/fwd.hpp"
#include "mcp/market/catalog.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::mcp::market {

// The credential id ("mcp:<plugin>:<key>"). A refused secret write writes no
// row; a failed row write leaves the secret stored.
runtime::Task<Text<std::string>> store_mcp_credential(const storage::write_actor::WriteTx& writer,
                                                      mcp::secret_store::McpSecretStore& secrets,
                                                      std::string plugin_id, std::string key, std::string value);

}  // namespace orvane::mcp::market
