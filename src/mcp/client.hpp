// One connection to one MCP server, as the manager and the tool handler see
// it. connect and disconnect need exclusive access; list_tools and call_tool
// may run at once from several tasks. A server's tools/call error is a result
// with is_error set, not an OrvaneError.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/records.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp {

class McpClient {
 public:
  virtual ~McpClient() = default;
  virtual runtime::Task<Result<McpServerCapabilities>> connect(const McpServerConfig& config) = 0;
  virtual runtime::Task<Result<void>> disconnect() = 0;
  virtual runtime::Task<Result<std::vector<McpToolInfo>>> list_tools() = 0;
  virtual runtime::Task<Result<McpToolResult>> call_tool(std::string name, Json arguments) = 0;
  virtual bool is_connected() const = 0;
  virtual const std::string& server_name() const = 0;
};

}  // namespace orvane::mcp
