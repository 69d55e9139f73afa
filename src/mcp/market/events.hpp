// The market's persistent event log (mcp_plugin_events, append only) and the
// two records a failed enable leaves: the plugin's row kept as
// "needs_config" with last error "mcp_enable_failed", and one market event
// plus one persistent event.
#pragma once

#include <optional>
#include <string>

#include "mcp/market/catalog.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::mcp::market {

// One row with a fresh UUID; a missing plugin id is stored as NULL.
runtime::Task<Text<void>> record_persistent_event(const storage::write_actor::WriteTx& writer,
                                                  std::optional<std::string> plugin_id, std::string action,
                                                  std::string status, std::string message);

// Keeps the stored inputs and references, takes the current catalog launch.
runtime::Task<Text<void>> save_enable_failure_config(storage::StorageEngine& storage, const McpMarketPlugin& plugin,
                                                     bool auto_connect);

runtime::Task<Text<void>> record_enable_failure_event(const storage::write_actor::WriteTx& writer,
                                                      const McpMarketPlugin& plugin);

}  // namespace orvane::mcp::market
