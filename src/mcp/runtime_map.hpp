// The live clients by server name behind one fair read-write lock, shared by
// the manager and every MCP tool handler. A tool call holds the read side for
// its whole duration, so installing or removing a client waits for calls in
// flight and later calls queue behind it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mcp/client.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::mcp {

struct McpRuntime {
  runtime::AsyncRwLock lock;
  std::map<std::string, std::unique_ptr<McpClient>> clients;  // guarded by `lock`
};

// The tool call through the live client of `server`, read side held throughout.
runtime::Task<Result<McpToolResult>> call_runtime_tool(std::shared_ptr<McpRuntime> runtime, std::string server,
                                                       std::string tool, Json arguments);

}  // namespace orvane::mcp
