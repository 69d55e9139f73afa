// How an MCP server's tools become registry tools: their aliases, which are
// published and which ask for approval under the server's policy, their
// capability records, the handler that calls the live client, and the
// conversion of a call result into the tool output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/records.hpp"
#include "mcp/runtime_map.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::mcp::discovery {

inline constexpr std::size_t kMaxAliasBytes = 128;

std::string sanitize_tool_name_part(std::string_view part);
std::string format_mcp_tool_name(std::string_view server, std::string_view tool);
std::string source_tag(std::string_view server);

// true: needs approval; false: runs without; nullopt: not published.
std::optional<bool> tool_approval_requirement(McpToolSecurityPolicy policy, const McpToolInfo& tool);

Result<std::vector<std::string>> validate_mcp_tool_aliases(std::string_view server, const std::vector<McpToolInfo>& tools,
                                                           McpToolSecurityPolicy policy);

runtime::Task<Result<void>> register_mcp_tools_with_version(std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                            std::shared_ptr<McpRuntime> runtime, std::string server,
                                                            std::vector<McpToolInfo> tools,
                                                            McpToolSecurityPolicy policy,
                                                            std::optional<std::string> version);

Result<Json> mcp_result_to_tool_output_with_policy(McpToolResult result, bool browser_scoped);

}  // namespace orvane::mcp::discovery
