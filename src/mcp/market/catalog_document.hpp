// One catalog entry as a standard mcp.json document, for the agent's catalog
// install tool: the entry as this user's market shows it, its launch from the
// resolved draft, and "${NAME}" placeholders wherever a secret belongs, so no
// secret value ever enters the document. Compact JSON, keys in ascending
// order. Host-managed servers (the browser connector, bundle servers) are
// refused.
#pragma once

#include <string>
#include <string_view>

#include "mcp/market/catalog.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::mcp::market {

bool is_reserved_plugin_id(std::string_view id);

runtime::Task<Text<std::string>> catalog_mcp_json(storage::StorageEngine& storage, std::string plugin_id);

}  // namespace orvane::mcp::market
