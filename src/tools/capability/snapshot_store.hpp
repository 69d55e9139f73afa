// Capability snapshots in the database: the checked way in (descriptor and
// node must belong together, the hash must be the canonical one, the node
// must be exactly the compilation of the descriptor) and the re-verified way
// out. Both work on the storage engine: writes through its write actor, reads
// on its read pool. Rows that do not read or do not verify are skipped with a
// warning, never repaired or deleted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "tools/capability/descriptor.hpp"
#include "tools/capability/executable_node.hpp"

namespace orvane::tools::capability {

struct StoredToolCapabilitySnapshot {
  ToolCapabilityDescriptorV1 descriptor;
  ExecutableToolNodeV1 node;
};

// Validation errors, in this order: "capability descriptor/node identity
// mismatch", "capability schema hash mismatch", "capability node is not the
// generated descriptor projection"; then the actor's answer.
runtime::Task<Result<void>> upsert_tool_capability_snapshot(storage::StorageEngine& engine,
                                                            ToolCapabilityDescriptorV1 descriptor,
                                                            ExecutableToolNodeV1 node);

// The same checks for each pair, then all of them in one transaction; a pair
// that fails its checks stores nothing.
runtime::Task<Result<void>> upsert_tool_capability_snapshots(storage::StorageEngine& engine,
                                                             std::vector<StoredToolCapabilitySnapshot> snapshots);

// A current row as stored, not read yet.
struct StoredToolCapabilityRow {
  std::string capability_id, capability_version, schema_hash, descriptor_json, node_json;
};

// The current rows, ascending by capability id.
runtime::Task<Result<std::vector<StoredToolCapabilityRow>>> load_tool_capability_rows(storage::StorageEngine& engine);

// The current rows of these capabilities (those that have one), ascending.
runtime::Task<Result<std::vector<StoredToolCapabilityRow>>> load_tool_capability_rows(
    storage::StorageEngine& engine, std::vector<std::string> capability_ids);

// A capability that has a current row, and whether that row is in the index
// of rows not registered after a restart: its descriptor text then passes
// row_has_availability for that availability without being read.
struct CurrentToolCapability {
  std::string capability_id;
  bool not_registered = false;
};

// Every capability with a current row, ascending by id; answered from the
// indexes alone, no row text is read.
runtime::Task<Result<std::vector<CurrentToolCapability>>> load_current_tool_capabilities(
    storage::StorageEngine& engine);

// The row's pair when it reads and verifies; otherwise a warning and nothing.
std::optional<StoredToolCapabilitySnapshot> read_tool_capability_row(const StoredToolCapabilityRow& row);

// Whether the row holds exactly the text the writer makes of this pair.
bool row_holds(const StoredToolCapabilityRow& row, const ToolCapabilityDescriptorV1& descriptor,
               const ExecutableToolNodeV1& node);

// Whether the row's descriptor, if it reads at all, has `availability`,
// decided from the end of its text without reading it.
bool row_has_availability(const StoredToolCapabilityRow& row, const CapabilityAvailabilityV1& availability);

// The current snapshots that verify, ascending by capability id.
runtime::Task<Result<std::vector<StoredToolCapabilitySnapshot>>> load_tool_capability_snapshots(
    storage::StorageEngine& engine);

}  // namespace orvane::tools::capability
