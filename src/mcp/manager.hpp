// The live MCP connections and their tools in the registry. A server is added
// or replaced in two phases: prepare connects a new client and registers its
// tools under the hidden source "mcp:" + name (the old client keeps serving);
// commit installs the client and shows the tools, rollback restores what was
// there. Callers hold plugin_lifecycle_lock() and the manager's mutex; the
// runtime lock is only ever held for one map operation here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/runtime_map.hpp"
#include "runtime/async_mutex.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::mcp {

inline constexpr std::size_t kMaxDiscoveredTools = 512;
inline constexpr std::size_t kMaxToolListBytes = 1u << 20;

struct McpToolRegistrationSnapshot {
  McpServerCapabilities server;
  std::vector<McpToolInfo> tools;
  McpToolSecurityPolicy tool_security_policy = McpToolSecurityPolicy::AllAsk;
};

struct McpServerActivation {
  std::string server_name;
  McpServerCapabilities server_info;
  McpToolRegistrationSnapshot snapshot;
  std::optional<McpToolRegistrationSnapshot> previous_snapshot;
  std::unique_ptr<McpClient> client;
};

// Makes a fresh, unconnected client for each activation.
using McpClientFactory = std::function<std::unique_ptr<McpClient>()>;

class McpManager {
 public:
  McpManager(std::shared_ptr<tools::registry::ToolRegistry> registry, McpClientFactory make_client);

  runtime::Task<Result<McpServerActivation>> prepare_server_activation(McpServerConfig config);
  runtime::Task<Result<void>> commit_server_activation(McpServerActivation activation);
  runtime::Task<Result<void>> rollback_server_activation(McpServerActivation activation);
  runtime::Task<Result<void>> disconnect_server(std::string name);
  // Connects a fresh client apart from the live ones, lists its tools and
  // disconnects it: what a connection test needs. Nothing is registered.
  runtime::Task<Result<std::vector<McpToolInfo>>> probe_server(McpServerConfig config);
  runtime::Task<std::vector<std::string>> list_connected();
  runtime::Task<Result<McpToolResult>> call_tool(std::string server, std::string tool, Json arguments);

  const std::shared_ptr<McpRuntime>& runtime_map() const { return runtime_; }

 private:
  struct Discovered {
    std::unique_ptr<McpClient> client;
    McpServerCapabilities info;
    std::vector<McpToolInfo> tools;
  };
  // A fresh client connected, with its tool list; a failing one is dropped.
  runtime::Task<Result<Discovered>> discover(const McpServerConfig& config);
  runtime::Task<Result<McpServerActivation>> prepare_discovered_client_activation(
      McpServerConfig config, McpServerCapabilities info, std::vector<McpToolInfo> tools,
      std::unique_ptr<McpClient> client);
  runtime::Task<Result<void>> register_snapshot(const std::string& name, const McpToolRegistrationSnapshot& snapshot);

  std::shared_ptr<McpRuntime> runtime_;
  std::shared_ptr<tools::registry::ToolRegistry> registry_;
  std::map<std::string, McpToolRegistrationSnapshot> snapshots_;
  McpClientFactory make_client_;
};

// The manager as the shared state holds it: one instance behind its mutex.
struct SharedMcpManager {
  explicit SharedMcpManager(McpManager m) : manager(std::move(m)) {}
  runtime::AsyncMutex mutex;
  McpManager manager;
};

// The process-wide lock that serialises MCP server changes.
runtime::AsyncMutex& plugin_lifecycle_lock();

}  // namespace orvane::mcp
