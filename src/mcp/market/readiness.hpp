// What still stands between the user and a running plugin, answered without
// starting anything: the readiness checklist (installed, transport, launch
// command, local dependency, required inputs, the recorded authentication
// requirement of an imported configuration, real start) and the connection
// test. For a catalog plugin the test only checks that the catalog's launch
// command can be found on this machine; a server the catalog does not list
// (imported, or from a bundle) is started from its stored configuration,
// asked for its tools and stopped again, apart from the live servers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/market/command_resolution.hpp"
#include "mcp/market/drafts.hpp"
#include "mcp/market/services.hpp"

namespace orvane::mcp::market {

struct McpReadinessItem {
  std::string key;
  std::string label;
  std::string status;  // "done", "needs_action" or "blocked"
  std::string help;
};

struct McpPluginEnableReadiness {
  std::string plugin_id;
  bool configuration_ready = false;
  bool runtime_enable_available = false;
  std::vector<McpReadinessItem> checklist;
};

nlohmann::ordered_json to_json(const McpPluginEnableReadiness& readiness);

McpPluginEnableReadiness plugin_enable_readiness(const McpMarketPlugin& plugin,
                                                 const std::optional<McpNodeRuntime>& node_runtime,
                                                 const std::optional<PersistedMcpConfig>& stored,
                                                 const McpPluginConfigDraft& draft,
                                                 const RegisteredAuthRequirement& requirement);

struct McpConnectionCheckResult {
  std::string plugin_id;
  // "ready", "needs_draft", "missing_dependency", "needs_config", "unsupported";
  // a started server also "needs_inputs" or "connection_failed".
  std::string status;
  std::string message;
  std::vector<std::string> missing_dependencies;
  std::optional<std::string> command_preview;
  std::optional<std::uint32_t> tool_count;  // only when the server was started and answered
};

nlohmann::ordered_json to_json(const McpConnectionCheckResult& result);

// The first white-space separated word, stripped of double then single quotes.
std::optional<std::string> first_command_token(std::string_view preview);

void push_connection_event(const McpConnectionCheckResult& result);

runtime::Task<Text<McpPluginEnableReadiness>> mcp_plugin_get_enable_readiness_impl(
    runtime::Runtime& rt, const platform::Shell& shell, storage::StorageEngine* storage, std::string plugin_id);
// Without `live` (before the services are handed over) every plugin gets
// the catalog's check.
runtime::Task<Text<McpConnectionCheckResult>> mcp_plugin_test_connection_impl(runtime::Runtime& rt,
                                                                              const platform::Shell& shell,
                                                                              storage::StorageEngine* storage,
                                                                              const McpServices* live,
                                                                              std::string plugin_id);

}  // namespace orvane::mcp::market
