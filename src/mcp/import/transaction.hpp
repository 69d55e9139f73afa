// Writes of the MCP import and enable paths as one write-actor transaction:
// every statement of the list commits or none does. A failure keeps no
// detail of the database error, only the storage failure record.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mcp/import/failure.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/write_actor.hpp"

namespace orvane::mcp::import {

runtime::Task<std::expected<void, McpFailureV1>> execute_transaction(
    const storage::write_actor::WriteTx& writer, std::vector<storage::write_actor::Statement> statements);

// The failure of an enable on the plugin's row and in its event history: the
// row becomes "needs_config" (a missing credential) or "failed" unless it is
// "enabled", and one "enable"/"error" event with the incident id is added.
// Its own failures are not reported: the caller answers the failure anyway.
runtime::Task<void> persist_enable_failure(storage::StorageEngine& storage, std::string plugin_id,
                                           const McpFailureV1& failure);

}  // namespace orvane::mcp::import
