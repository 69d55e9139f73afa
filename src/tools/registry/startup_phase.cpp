/*
 * Creates the registry as its abstract type, and later attaches storage to it through that same
 * interface and logs how that went. An error returned by the attach ends in the log, so the
 * awaiting caller gets no result to check.
 */
#include "tools/registry/startup_phase.hpp"

#include "logging/logger.hpp"
#include "tools/registry/default_tool_registry.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::registry {

std::shared_ptr<ToolRegistry> create_tool_registry() { return DefaultToolRegistry::create(); }

runtime::Task<void> restore_capability_catalog(std::shared_ptr<ToolRegistry> registry,
                                               std::shared_ptr<storage::StorageEngine> storage) {
  // Awaited here, so whoever awaits this task continues only after the attach has finished.
  auto restored = co_await registry->attach_capability_storage(std::move(storage));
  if (restored) {
    logging::info("orvane::startup", "工具能力快照已恢复",
                  {{"restored", static_cast<std::uint32_t>(*restored)}, {"operation", kCapabilityCatalogOperation}});
  } else {
    logging::warn("orvane::startup", "工具能力快照恢复失败，继续使用本次运行时注册",
                  {{"error", restored.error().display()}, {"operation", kCapabilityCatalogOperation}});
  }
}

}  // namespace orvane::tools::registry
