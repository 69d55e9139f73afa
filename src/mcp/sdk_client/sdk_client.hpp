// The one MCP client: connects over the configured transport (bounded stdio,
// streamable HTTP, legacy SSE) within its deadlines, retries the streamable
// HTTP phases that fail transiently, maps the library's records, and makes
// sure a local server's process group is killed whenever a start or listing
// fails or the client goes away.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/manager.hpp"
#include "mcp/sdk_client/http_target.hpp"
#include "mcp/sdk_client/legacy_sse.hpp"
#include "mcp/sdk_client/service.hpp"
#include "mcp/sdk_client/stdio_transport.hpp"

namespace orvane::mcp::sdk_client {

using Millis = std::chrono::milliseconds;

// The client's limits; the defaults are the product's, tests shorten them.
struct SdkClientOptions {
  ResolverContext resolver;
  Millis stdio_startup{30000};
  Millis stdio_launcher_startup{180000};  // npx and uvx fetch the server first
  Millis remote_initialize{30000};
  Millis list_tools{30000};
  Millis call_tool{120000};
  std::array<Millis, 2> http_retry_pauses{Millis(250), Millis(1000)};
  StdioCloseTimings stdio_close{};
  LegacySseTimings sse{};
};

// 180 s (launcher) when the command's file stem is exactly npx or uvx, or
// when the command runs the managed runtime's npx script ("npx-cli.js" as its
// first argument: the launch of "npx" after its move onto that runtime).
Millis stdio_startup_deadline(const std::string& command, const SdkClientOptions& options,
                              const std::vector<std::string>& args = {});

class SdkMcpClient final : public McpClient {
 public:
  explicit SdkMcpClient(SdkClientOptions options) : options_(std::move(options)) {}
  ~SdkMcpClient() override;

  runtime::Task<Result<McpServerCapabilities>> connect(const McpServerConfig& config) override;
  runtime::Task<Result<void>> disconnect() override;
  runtime::Task<Result<std::vector<McpToolInfo>>> list_tools() override;
  runtime::Task<Result<McpToolResult>> call_tool(std::string name, Json arguments) override;
  bool is_connected() const override { return connected_.load(); }
  const std::string& server_name() const override { return server_name_; }

 private:
  struct Connection {
    std::shared_ptr<RunningService> service;
    std::shared_ptr<StdioProcessTree> tree;
  };
  runtime::Task<Result<Connection>> connect_stdio_with_timeout(const McpServerConfig& config,
                                                              const StdioTransport& transport);
  runtime::Task<Result<Connection>> connect_http(const StreamableHttpTransport& transport);
  runtime::Task<Result<Connection>> connect_sse(const SseTransport& transport);
  void kill_process_group(const std::shared_ptr<StdioProcessTree>& tree);

  SdkClientOptions options_;
  std::string server_name_;
  std::shared_ptr<RunningService> service_;
  std::shared_ptr<StdioProcessTree> tree_;
  std::atomic<bool> connected_ = false;
  bool http_retry_ = false;
};

// A factory of fresh clients for the manager.
McpClientFactory sdk_client_factory(SdkClientOptions options);

}  // namespace orvane::mcp::sdk_client
