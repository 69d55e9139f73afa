// Enabling and disabling an MCP plugin: the one market operation that changes
// the runtime and the database together. Enable prepares the new server
// (hidden tools), saves the row as enabled, then commits; each failing step
// undoes what came before, in the runtime and in the database, so a plugin
// that was enabled keeps its row, its secrets and its earlier server.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mcp/import/failure.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/config_builder.hpp"
#include "mcp/market/services.hpp"

namespace orvane::mcp::market {

struct McpNodeRuntime;

// An object with pluginId, inputValues and autoConnect, or an array of the
// three in that order.
Result<McpPluginEnableRequest> read_enable_request(const nlohmann::json& value);

struct McpPluginEnableResult {
  McpMarketPlugin plugin;
  std::string server_name;
  std::uint32_t tool_count = 0;
};

nlohmann::ordered_json to_json(const McpPluginEnableResult& result);

inline constexpr std::string_view kZeroToolsMessage =
    "MCP initialize 成功，但 tools/list 未返回任何工具；插件不会标记为已启用。";

struct PrepareFailure {
  std::string text;
  bool rollback_failed = false;  // the zero-tools rollback itself failed
};

// Prepares the activation (caller holds the manager's lock) and keeps it only
// when it offers a tool; with none it is rolled back and the zero-tools text
// (or the rollback's own) is the failure.
runtime::Task<std::expected<mcp::McpServerActivation, PrepareFailure>> prepare_activation_with_tools(
    mcp::McpManager& manager, mcp::McpServerConfig server);

runtime::Task<Text<McpPluginEnableResult>> mcp_plugin_enable_impl(const McpServices& services,
                                                                  McpPluginEnableRequest request,
                                                                  std::optional<McpNodeRuntime> node_runtime,
                                                                  std::optional<std::filesystem::path> profile_dir);

// The plugin's catalog entry with status "draft".
runtime::Task<Text<McpMarketPlugin>> mcp_plugin_disable_impl(const McpServices& services, std::string plugin_id);

// The enable command's work: the managed Node runtime, the browser profile
// for "playwright", the heart, and on failure the classified record, kept on
// the row and in the event history.
runtime::Task<std::expected<McpPluginEnableResult, mcp::import::McpFailureV1>> mcp_plugin_enable_command(
    const McpServices& services, runtime::Runtime& rt, const platform::Shell& shell, McpPluginEnableRequest request);

}  // namespace orvane::mcp::market
