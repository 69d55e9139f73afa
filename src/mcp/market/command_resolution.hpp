// Where the executable of an MCP launch command is: Node launchers always run
// on the managed Node runtime (a system node, npm or npx is never used);
// other commands are looked up in PATH and a few fixed directories. Also the
// rewrite of a stdio server configuration onto the managed runtime just
// before it is connected. Resolution reads file metadata afresh every call.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/fwd.hpp"
#include "mcp/market/catalog.hpp"

namespace orvane::platform_node_runtime {
struct PreparedPlatformNodeRuntime;
}

namespace orvane::mcp::market {

struct McpNodeRuntime {
  std::filesystem::path node_executable;
  std::filesystem::path npm_cli_path;
  std::filesystem::path npx_cli_path;  // "npx-cli.js" beside the npm script
  std::map<std::string, std::string> environment;

  static Text<McpNodeRuntime> try_from(const platform_node_runtime::PreparedPlatformNodeRuntime& prepared);
};

// "node", "npm", "npx", "node.exe", "npm.cmd" or "npx.cmd" as the command's
// file name, ASCII case ignored.
bool is_managed_node_command(std::string_view command);
// PATH's entries as they are, then HOME's ".local/bin" and ".cargo/bin",
// "/opt/homebrew/bin" and "/usr/local/bin", each of these four only when not
// yet listed.
std::vector<std::filesystem::path> mcp_command_search_paths();
std::optional<std::filesystem::path> resolve_mcp_command(std::string_view command,
                                                         const std::optional<McpNodeRuntime>& runtime);
bool mcp_command_available(std::string_view command, const std::optional<McpNodeRuntime>& runtime);
// Only stdio configurations change; remote ones succeed untouched.
Text<void> apply_managed_node_runtime(mcp::McpServerConfig& config, const std::optional<McpNodeRuntime>& runtime);

}  // namespace orvane::mcp::market
