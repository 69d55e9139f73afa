// Reconnecting at start-up the plugins the user left enabled: each stored row
// that is enabled, connects automatically and had tools goes through the same
// two-phase activation as an enable. A plugin that cannot be connected is
// marked "needs_config" with the reason, so the market shows it; nothing
// here sets a plugin "enabled".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "mcp/market/command_resolution.hpp"
#include "mcp/market/drafts.hpp"
#include "mcp/market/services.hpp"

namespace orvane::mcp::market {

runtime::Task<Text<std::vector<PersistedMcpConfig>>> load_auto_connect_configs(storage::read_pool::ReadPool& pool);

// The number of tools committed, or why the row could not be connected.
runtime::Task<Text<std::uint32_t>> connect_persisted_config(const McpServices& services,
                                                            const PersistedMcpConfig& config,
                                                            const std::optional<McpNodeRuntime>& node_runtime);

// Runs with the activation prepared (its tool count given) and the manager's
// mutex held; a failure rolls the activation back instead of committing it.
using BeforeCommit = std::function<runtime::Task<Text<void>>(std::uint32_t tool_count)>;
runtime::Task<Text<std::uint32_t>> connect_persisted_config(const McpServices& services,
                                                            const PersistedMcpConfig& config,
                                                            const std::optional<McpNodeRuntime>& node_runtime,
                                                            BeforeCommit before_commit);

runtime::Task<Text<void>> mcp_connect_auto_enabled_plugins(runtime::Runtime& rt, const platform::Shell& shell,
                                                           const McpServices& services);

// The start-up's detached task: the run above, its failure logged as one
// warning without its text.
runtime::Task<void> auto_connect_at_startup(runtime::Runtime& rt, const platform::Shell& shell,
                                            std::shared_ptr<storage::StorageEngine> storage,
                                            std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                            std::shared_ptr<mcp::SharedMcpManager> manager);

}  // namespace orvane::mcp::market
