// The start-up phase "desktop.startup.capability_catalog", in two steps: the
// tool registry is created first, and the storage is attached (restoring the
// stored capability snapshots) after the start-up's own registrations, so a
// start whose tools did not change writes no snapshot. Never fatal: on a
// failed restore the registry keeps this run's registrations.
#pragma once

#include <memory>

#include "runtime/runtime.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::tools::registry {

inline constexpr std::string_view kCapabilityCatalogOperation = "desktop.startup.capability_catalog";

std::shared_ptr<ToolRegistry> create_tool_registry();

// Attaches `storage` to `registry` and logs the outcome.
runtime::Task<void> restore_capability_catalog(std::shared_ptr<ToolRegistry> registry,
                                               std::shared_ptr<storage::StorageEngine> storage);

}  // namespace orvane::tools::registry
