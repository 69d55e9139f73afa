// The start-up phase "desktop.startup.capability_catalog": creates the tool
// registry, attaches the storage (restoring stored capability snapshots) and
// logs the outcome. Never fatal: on a failed restore the same registry is
// returned and this run's registrations go on.
#pragma once

#include <memory>

#include "runtime/runtime.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::tools::registry {

inline constexpr std::string_view kCapabilityCatalogOperation = "desktop.startup.capability_catalog";

runtime::Task<std::shared_ptr<ToolRegistry>> restore_capability_catalog(std::shared_ptr<storage::StorageEngine> storage);

}  // namespace orvane::tools::registry
