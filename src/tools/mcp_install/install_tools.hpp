// The agent's two MCP install tools, "orvane.mcp.install_config" (a .mcp.json
// document) and "orvane.mcp.install_catalog" (a catalog entry rendered as one).
// A first call only prepares a preview under the agent origin (no literal
// secrets) and answers it with a host-approval block; a second call with the
// preview id discards it, or applies it when the host's grant for exactly
// that preview marks the call's context. The agent's own claim of approval
// never applies anything.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/import/service.hpp"
#include "tools/capability/descriptor.hpp"
#include "tools/fwd.hpp"
#include "tools/registered_tool.hpp"

namespace orvane::tools::mcp_install {

inline constexpr std::string_view kConfigToolName = "orvane.mcp.install_config";
inline constexpr std::string_view kCatalogToolName = "orvane.mcp.install_catalog";
inline constexpr std::string_view kSourceTag = "mcp_install";
inline constexpr std::string_view kCapabilityVersion = "mcp-config-import-v1";
// The runtime kind of tools implemented inside the application process.
inline constexpr std::string_view kInProcessRuntimeKind = "in_process";

using Service = std::shared_ptr<mcp::import::McpConfigImportService>;

runtime::Task<Result<void>> register_mcp_install_tools(registry::ToolRegistry& registry, Service service);
runtime::Task<Result<void>> register_install_config(registry::ToolRegistry& registry, Service service);
runtime::Task<Result<void>> register_install_catalog(registry::ToolRegistry& registry, Service service);
runtime::Task<Result<void>> register_tool(registry::ToolRegistry& registry, RegisteredTool tool,
                                          std::vector<capability::ToolDirectIntentExampleV1> examples);

nlohmann::json install_schema(std::string_view main_field);
nlohmann::json approval_output(const mcp::import::McpConfigImportPreview& preview, std::string_view tool_name);
runtime::Task<Result<nlohmann::json>> finish_preview(Service service, std::string preview_id, nlohmann::json arguments,
                                                     std::optional<ToolRuntimeContext> context);

Result<std::string> required_string(const nlohmann::json& arguments, std::string_view key);
std::optional<std::string> internal_preview_id(const nlohmann::json& arguments);
OrvaneError import_failure(const mcp::import::McpFailureV1& failure);

}  // namespace orvane::tools::mcp_install
